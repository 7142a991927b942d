// What the files of a device's "power" directory show and accept: the
// state words, the exact words a store takes, and how the numbers written
// to them are read. The kernel's show and store operations call these.
#pragma once

#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/pm_qos_rules.h>
#include <varno/types.h>

namespace power_sysfs_rules {

// Whether the text up to the first newline (or all of it) is exactly
// `word`: "auto\n" and "auto" match "auto", "auto " does not.
constexpr bool word_is(const char *buf, size_t n, const char *word)
{
	size_t len = 0;
	while (len < n && buf[len] != '\n')
		len++;
	size_t i = 0;
	for (; i < len; i++)
		if (word[i] == '\0' || word[i] != buf[i])
			return false;
	return word[i] == '\0';
}

// The words the "async" and "wakeup" files take: "enabled" sets *enable,
// "disabled" clears it, anything else is -EINVAL and leaves it alone.
constexpr int parse_enabled_word(const char *buf, size_t n, bool *enable)
{
	if (word_is(buf, n, "enabled"))
		*enable = true;
	else if (word_is(buf, n, "disabled"))
		*enable = false;
	else
		return -EINVAL;
	return 0;
}

// The runtime state word, indexed by the runtime status; null for a
// status outside the table (the file then fails with -EIO).
constexpr const char *runtime_status_word(bool error, bool disabled, unsigned int status)
{
	if (error)
		return "error\n";
	if (disabled)
		return "unsupported\n";
	constexpr const char *words[] = {"active\n", "resuming\n", "suspended\n", "suspending\n"};
	return status < sizeof(words) / sizeof(words[0]) ? words[status] : nullptr;
}

// Whether runtime PM is enabled, and whether user space forbids it.
constexpr const char *runtime_enabled_word(bool disabled, bool allowed)
{
	if (disabled)
		return allowed ? "disabled\n" : "disabled & forbidden\n";
	return allowed ? "enabled\n" : "forbidden\n";
}

// A wakeup source's time, in nanoseconds, as whole milliseconds: whole
// seconds times 1000 plus the microseconds divided by 1000.
constexpr s64 time_ms(s64 ns)
{
	const s64 sec = ns / 1000000000LL;
	const s64 usec = (ns % 1000000000LL) / 1000;
	return sec * 1000 + usec / 1000;
}

// The autosuspend delay written: a signed decimal that fits in an int.
inline int parse_autosuspend_delay(const char *buf, int *delay)
{
	long long value;
	if (kstrtoll(buf, 10, &value) || static_cast<long long>(static_cast<int>(value)) != value)
		return -EINVAL;
	*delay = static_cast<int>(value);
	return 0;
}

// A resume latency limit written: a number in any base, not negative.
inline int parse_resume_latency(const char *buf, s32 *value)
{
	int v;
	if (kstrtoint(buf, 0, &v) || v < 0)
		return -EINVAL;
	*value = v;
	return 0;
}

// A latency tolerance written: a number in any base, or the words "auto"
// (no constraint) and "any", each with or without a newline.
inline int parse_latency_tolerance(const char *buf, s32 *value)
{
	int v;
	if (!kstrtoint(buf, 0, &v)) {
		*value = v;
		return 0;
	}
	constexpr struct {
		const char *text;
		s32 value;
	} words[] = {{"auto", DEVQOS_LATENCY_TOLERANCE_NO_CONSTRAINT}, {"auto\n", DEVQOS_LATENCY_TOLERANCE_NO_CONSTRAINT}, {"any", DEVQOS_LATENCY_ANY}, {"any\n", DEVQOS_LATENCY_ANY}};
	for (const auto &w : words) {
		size_t i = 0;
		while (w.text[i] && buf[i] == w.text[i])
			i++;
		if (!w.text[i] && !buf[i]) {
			*value = w.value;
			return 0;
		}
	}
	return -EINVAL;
}

// How a latency tolerance reads: "auto" for none, "any", or null when it
// reads as its number.
constexpr const char *latency_tolerance_word(s32 value)
{
	if (value < 0)
		return "auto\n";
	if (value == DEVQOS_LATENCY_ANY)
		return "any\n";
	return nullptr;
}

// A flag file's value written: 0 or 1, in any base.
inline int parse_flag(const char *buf, bool *set)
{
	int v;
	if (kstrtoint(buf, 0, &v) || (v != 0 && v != 1))
		return -EINVAL;
	*set = v == 1;
	return 0;
}

} // namespace power_sysfs_rules
