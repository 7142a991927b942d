// The CMOS real-time clock (MC146818-compatible) as the persistent clock.
#pragma once

#include <varno/errno.h>
#include <varno/rtc.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct timespec;

// CMOS registers.
constexpr u8 RTC_SECONDS = 0x00;
constexpr u8 RTC_SECONDS_ALARM = 0x01;
constexpr u8 RTC_MINUTES = 0x02;
constexpr u8 RTC_MINUTES_ALARM = 0x03;
constexpr u8 RTC_HOURS = 0x04;
constexpr u8 RTC_HOURS_ALARM = 0x05;
constexpr u8 RTC_DAY_OF_MONTH = 0x07;
constexpr u8 RTC_MONTH = 0x08;
constexpr u8 RTC_YEAR = 0x09;
constexpr u8 RTC_FREQ_SELECT = 0x0a; // status A
constexpr u8 RTC_CONTROL = 0x0b;     // status B
constexpr u8 RTC_UIP = 0x80;         // status A: update in progress
constexpr u8 RTC_DIV_RESET2 = 0x70;  // status A: divider held in reset
constexpr u8 RTC_SET = 0x80;         // status B: updates stopped
constexpr u8 RTC_DM_BINARY = 0x04;   // status B: binary, not BCD
constexpr u8 RTC_PIE = 0x40;         // status B: periodic interrupt enable
constexpr u8 RTC_AIE = 0x20;         // status B: alarm interrupt enable
constexpr u8 RTC_UIE = 0x10;         // status B: update interrupt enable
constexpr u8 RTC_24H = 0x02;         // status B: 24-hour mode
constexpr u8 RTC_DST_EN = 0x01;      // status B: daylight saving
constexpr u8 RTC_INTR_FLAGS = 0x0c;  // status C: flags, cleared by reading
constexpr u8 RTC_VALID = 0x0d;       // status D
constexpr u8 RTC_VRT = 0x80;         // status D: time and memory valid
constexpr u8 RTC_REF_CLCK_32KHZ = 0x20; // status A: 32.768 kHz reference
// The battery-backed memory after the clock's registers.
constexpr u8 RTC_NVRAM_FIRST = 0x0e;

constexpr u16 RTC_PORT_INDEX = 0x70;
constexpr u16 RTC_PORT_DATA = 0x71;
// Indices 128 to 255 of the chips that have them.
constexpr u16 RTC_PORT_BANK2_INDEX = 0x72;
constexpr u16 RTC_PORT_BANK2_DATA = 0x73;

extern "C" {
// Serialises every CMOS index/data access; taken with interrupts saved.
extern spinlock_t rtc_lock;

unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);
void mach_get_cmos_time(struct timespec *ts);
int mach_set_rtc_mmss(const struct timespec *ts);
void read_persistent_clock(struct timespec *ts);
int update_persistent_clock(struct timespec now);
}

// The rules for the two-digit CMOS year, apart from the hardware.
namespace cmos_calc {

constexpr unsigned int bcd2bin(u8 v) { return (v & 0x0f) + (v >> 4) * 10; }
constexpr u8 bin2bcd(unsigned int v) { return static_cast<u8>(((v / 10) << 4) + v % 10); }

// The full year from the CMOS year byte and, when the firmware names a
// century register, its byte (both BCD); without one the year is 20xx.
constexpr unsigned int full_year(u8 year, bool has_century, u8 century)
{
	unsigned int y = bcd2bin(year);
	return has_century ? y + bcd2bin(century) * 100 : y + 2000;
}

// The CMOS year byte's binary value for `years_since_1900`, or -1 when
// the two-digit year cannot hold it (before 1900 or after 2069).
constexpr int two_digit_year(int years_since_1900)
{
	if (years_since_1900 < 0 || years_since_1900 > 255)
		return -1;
	if (years_since_1900 > 169)
		return -1;
	return years_since_1900 >= 100 ? years_since_1900 - 100 : years_since_1900;
}

// The time registers, as the chip holds them (BCD).
struct CmosTime {
	u8 sec, min, hour, mday, mon, year;
};

// The registers for `tm`, the year as two digits; -EINVAL for a year the
// two digits cannot hold (before 1900, after 2069).
constexpr int registers_from_time(const struct rtc_time &tm, CmosTime &r)
{
	const int year = two_digit_year(tm.tm_year);
	if (year < 0)
		return -EINVAL;
	r.sec = bin2bcd(static_cast<unsigned int>(tm.tm_sec));
	r.min = bin2bcd(static_cast<unsigned int>(tm.tm_min));
	r.hour = bin2bcd(static_cast<unsigned int>(tm.tm_hour));
	r.mday = bin2bcd(static_cast<unsigned int>(tm.tm_mday));
	r.mon = bin2bcd(static_cast<unsigned int>(tm.tm_mon + 1));
	r.year = bin2bcd(static_cast<unsigned int>(year));
	return 0;
}

} // namespace cmos_calc

// The one reading and the one writing of the clock's time, for the
// persistent clock, the CMOS RTC driver and the HPET's emulation of the
// clock's interrupts.
extern "C" {
// Reads the time registers in one hold of rtc_lock, once the clock is
// not updating them, and the century from `century_reg` when it is not 0
// (into `*century`). Returns register B. Spins, so it serves interrupt
// context too; a caller that may sleep waits out an update beforehand.
u8 mc146818_read_time_registers(cmos_calc::CmosTime *r, u8 century_reg, u8 *century);
// Writes `time` with updates stopped and the divider held: 0, or -EINVAL
// for a year the two digits cannot hold. No century register is written.
int mc146818_set_time(const struct rtc_time *time);
}
