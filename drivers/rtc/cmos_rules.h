// The rules of the MC146818 clock's registers apart from the chip, as the
// RTC driver sees them: the time fields' two-digit year window, and the
// alarm fields with their "match any" values. The registers written for
// a time are the platform's (cmos_calc::registers_from_time).
#pragma once

#include <asm/rtc.h>
#include <varno/errno.h>
#include <varno/rtc.h>
#include <varno/types.h>

namespace cmos_rules {

// An alarm register that matches any value.
inline constexpr u8 CMOS_ALARM_ANY = 0xff;
// The day-alarm register holds the day in bits 0 to 5.
inline constexpr u8 CMOS_DAY_ALARM_MASK = 0x3f;

// Years 69 and less of the two-digit year are 2000 to 2069.
constexpr struct rtc_time time_from_registers(const cmos_calc::CmosTime &r)
{
	struct rtc_time tm = {};
	tm.tm_sec = static_cast<int>(cmos_calc::bcd2bin(r.sec));
	tm.tm_min = static_cast<int>(cmos_calc::bcd2bin(r.min));
	tm.tm_hour = static_cast<int>(cmos_calc::bcd2bin(r.hour));
	tm.tm_mday = static_cast<int>(cmos_calc::bcd2bin(r.mday));
	tm.tm_mon = static_cast<int>(cmos_calc::bcd2bin(r.mon)) - 1;
	tm.tm_year = static_cast<int>(cmos_calc::bcd2bin(r.year));
	if (tm.tm_year <= 69)
		tm.tm_year += 100;
	return tm;
}

// The alarm registers; day and month only where the firmware names them.
struct CmosAlarm {
	u8 sec, min, hour, mday, mon;
};

// A field taken as an unsigned byte, in BCD when below `limit` (and at
// least `first`), else "match any".
constexpr u8 alarm_register(int value, unsigned int first, unsigned int limit)
{
	const u8 v = static_cast<u8>(value);
	return v >= first && v < limit ? cmos_calc::bin2bcd(v) : CMOS_ALARM_ANY;
}

// A missing month (-1) becomes 1 + -1 = 0, written as 0x00.
constexpr CmosAlarm alarm_to_registers(const struct rtc_time &tm)
{
	return {alarm_register(tm.tm_sec, 0, 60), alarm_register(tm.tm_min, 0, 60), alarm_register(tm.tm_hour, 0, 24),
		alarm_register(tm.tm_mday, 1, 32), alarm_register(tm.tm_mon + 1, 0, 13)};
}

constexpr int alarm_field(u8 reg, u8 limit_bcd)
{
	return reg < limit_bcd ? static_cast<int>(cmos_calc::bcd2bin(reg)) : -1;
}

// The alarm as the class sees it, -1 for every field the chip does not
// match; without a day (or month) register the field is -1. The year is
// never matched.
constexpr struct rtc_time alarm_from_registers(const CmosAlarm &r, bool has_day, bool has_month)
{
	struct rtc_time tm = {};
	tm.tm_sec = alarm_field(r.sec, 0x60);
	tm.tm_min = alarm_field(r.min, 0x60);
	tm.tm_hour = alarm_field(r.hour, 0x24);
	tm.tm_mday = -1;
	tm.tm_mon = -1;
	tm.tm_year = -1;
	if (has_day) {
		const u8 day = r.mday & CMOS_DAY_ALARM_MASK;
		if (day)
			tm.tm_mday = alarm_field(day, 0x32);
		if (has_month && r.mon) {
			const int mon = alarm_field(r.mon, 0x13);
			tm.tm_mon = mon < 0 ? -1 : mon - 1;
		}
	}
	return tm;
}

// The interrupt a PnP clock is probed with: its first IRQ resource, or,
// for the standard ports at 0x70 that describe none, the standard IRQ 8;
// -1 for none.
constexpr int pnp_probe_irq(u64 port_start, bool has_irq, int irq)
{
	if (has_irq)
		return irq;
	return port_start == 0x70 ? 8 : -1;
}

} // namespace cmos_rules
