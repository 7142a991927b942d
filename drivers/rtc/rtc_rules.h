// The rules of the RTC class's text files apart from the devices: numbers
// in any base, the three forms of a "wakealarm" write and what each does
// to the alarm, and the limit on the unprivileged periodic rate.
#pragma once

#include <varno/digit_value.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace rtc_rules {

// Highest limit "max_user_freq" takes.
inline constexpr unsigned long RTC_MAX_USER_FREQ_LIMIT = 4095;
// An alarm switched off keeps a time this far ahead.
inline constexpr unsigned long WAKEALARM_OFF_DELAY = 300;

// An unsigned number of the whole text (one trailing newline allowed):
// "0x" hexadecimal, a leading 0 octal, else decimal. False for anything
// else, an empty number and an overflow.
constexpr bool parse_number(const char *buf, size_t n, unsigned long &out)
{
	if (n && buf[n - 1] == '\n')
		n--;
	size_t i = 0;
	unsigned int base = 10;
	if (n >= 2 && buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X')) {
		base = 16;
		i = 2;
	} else if (n >= 2 && buf[0] == '0') {
		base = 8;
		i = 1;
	}
	if (i >= n)
		return false;
	unsigned long value = 0;
	for (; i < n; i++) {
		const int d = digit_value(buf[i]);
		if (d >= static_cast<int>(base))
			return false;
		if (value > (~0UL - static_cast<unsigned long>(d)) / base)
			return false;
		value = value * base + static_cast<unsigned long>(d);
	}
	out = value;
	return true;
}

constexpr bool max_user_freq_valid(unsigned long value) { return value >= 1 && value <= RTC_MAX_USER_FREQ_LIMIT; }

enum class WakealarmForm {
	at,       // seconds since 1970
	from_now, // "+N": N seconds from now
	extend,   // "+=N": N seconds added to the alarm already set
};

struct WakealarmRequest {
	WakealarmForm form;
	unsigned long seconds;
};

// -EINVAL for a text that is none of the three forms.
constexpr int parse_wakealarm(const char *buf, size_t n, WakealarmRequest &out)
{
	WakealarmForm form = WakealarmForm::at;
	size_t skip = 0;
	if (n >= 2 && buf[0] == '+' && buf[1] == '=') {
		form = WakealarmForm::extend;
		skip = 2;
	} else if (n >= 1 && buf[0] == '+') {
		form = WakealarmForm::from_now;
		skip = 1;
	}
	unsigned long seconds = 0;
	if (!parse_number(buf + skip, n - skip, seconds))
		return -EINVAL;
	out = {form, seconds};
	return 0;
}

// The alarm a write leaves: an error, or whether it is on and when.
struct WakealarmPlan {
	int error;
	bool enabled;
	unsigned long time;
};

// now: the RTC's seconds; the alarm as it is set (enabled, at).
constexpr WakealarmPlan wakealarm_plan(unsigned long now, WakealarmRequest req, bool alarm_enabled,
				       unsigned long alarm_at)
{
	unsigned long wanted = req.seconds;
	if (req.form == WakealarmForm::from_now)
		wanted = now + req.seconds < now ? ~0UL : now + req.seconds;
	if (req.form == WakealarmForm::extend) {
		// Only an alarm that is on can be moved later.
		if (!alarm_enabled)
			return {-EINVAL, false, 0};
		const unsigned long later = alarm_at + req.seconds;
		return {0, true, later < alarm_at ? ~0UL : later};
	}
	if (wanted > now) {
		// An active alarm is not overwritten.
		if (alarm_enabled)
			return {-EBUSY, false, 0};
		return {0, true, wanted};
	}
	// A time not in the future switches the alarm off.
	return {0, false, now + WAKEALARM_OFF_DELAY};
}

} // namespace rtc_rules
