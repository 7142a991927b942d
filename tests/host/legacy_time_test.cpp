// The rules of the legacy clocks apart from their hardware: the CMOS
// clock's BCD fields and two-digit year, the calendar conversions of the
// RTC library, and the TSC calibration arithmetic.
#include <gtest/gtest.h>

#include "kapi.h"
#include "clocks_kernel.h"

TEST(CmosClock, bcd_fields_round_trip)
{
	for (unsigned int v = 0; v < 100; v++) {
		SCOPED_TRACE(v);
		EXPECT_EQ(cmos_calc::bcd2bin(cmos_calc::bin2bcd(v)), v);
	}
	EXPECT_EQ(cmos_calc::bcd2bin(0x59), 59u);
	EXPECT_EQ(cmos_calc::bin2bcd(69), 0x69);
}

TEST(CmosClock, year_window_with_and_without_a_century_register)
{
	struct Case {
		u8 year, century;
		bool has_century;
		unsigned int expect;
	};
	const Case cases[] = {
		{0x30, 0x00, false, 2030}, // no century register: always 20xx
		{0x99, 0x00, false, 2099},
		{0x00, 0x00, false, 2000},
		{0x99, 0x19, true, 1999}, // the firmware's century wins
		{0x38, 0x20, true, 2038},
		{0x05, 0x21, true, 2105},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.expect);
		EXPECT_EQ(cmos_calc::full_year(c.year, c.has_century, c.century), c.expect);
	}
}

TEST(CmosClock, writing_accepts_1900_to_2069_only)
{
	struct Case {
		int years_since_1900;
		int expect;
	};
	const Case cases[] = {
		{0, 0}, {99, 99}, {100, 0}, {169, 69}, // 2069 is stored as 69
		{170, -1},                             // 2070 does not fit
		{255, -1}, {256, -1}, {-1, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.years_since_1900);
		EXPECT_EQ(cmos_calc::two_digit_year(c.years_since_1900), c.expect);
	}
}

TEST(RtcLib, seconds_to_calendar)
{
	struct rtc_time tm;
	rtc_time_to_tm(0, &tm);
	EXPECT_EQ(tm.tm_year, 70);
	EXPECT_EQ(tm.tm_mon, 0);
	EXPECT_EQ(tm.tm_mday, 1);
	EXPECT_EQ(tm.tm_wday, 4); // a Thursday
	EXPECT_EQ(tm.tm_hour, 0);

	rtc_time_to_tm(951782400, &tm); // 2000-02-29
	EXPECT_EQ(tm.tm_year, 100);
	EXPECT_EQ(tm.tm_mon, 1);
	EXPECT_EQ(tm.tm_mday, 29);
	EXPECT_EQ(tm.tm_wday, 2);

	rtc_time_to_tm(2147483647UL, &tm); // 2038-01-19 03:14:07
	EXPECT_EQ(tm.tm_year, 138);
	EXPECT_EQ(tm.tm_mon, 0);
	EXPECT_EQ(tm.tm_mday, 19);
	EXPECT_EQ(tm.tm_hour, 3);
	EXPECT_EQ(tm.tm_min, 14);
	EXPECT_EQ(tm.tm_sec, 7);

	// Every day of four years round-trips through the calendar.
	for (unsigned long t = 946684800UL; t < 946684800UL + 4 * 366 * 86400UL; t += 86400 + 3661) {
		rtc_time_to_tm(t, &tm);
		EXPECT_EQ(rtc_valid_tm(&tm), 0);
		unsigned long back = 0;
		rtc_tm_to_time(&tm, &back);
		ASSERT_EQ(back, t);
	}
}

TEST(RtcLib, validity)
{
	struct rtc_time tm = {};
	tm.tm_year = 69;
	tm.tm_mon = 11;
	tm.tm_mday = 31;
	EXPECT_EQ(rtc_valid_tm(&tm), -EINVAL); // 1969
	tm = {};
	tm.tm_year = 200; // 2100 is not a leap year
	tm.tm_mon = 1;
	tm.tm_mday = 29;
	EXPECT_EQ(rtc_valid_tm(&tm), -EINVAL);
	tm.tm_year = 100; // 2000 is
	EXPECT_EQ(rtc_valid_tm(&tm), 0);
	tm.tm_sec = 60;
	EXPECT_EQ(rtc_valid_tm(&tm), -EINVAL);
}

// An alarm for a nanosecond time is programmed for the second it falls
// in rounded up, never the truncated second before it is due.
TEST(RtcLib, nanosecond_times_round_up_and_saturate)
{
	struct Case {
		long long kt;
		unsigned long seconds;
	} cases[] = {
		{0, 0},
		{1, 1},
		{999999999LL, 1},
		{1000000000LL, 1},
		{1000000001LL, 2},
		{951782400LL * 1000000000LL + 500000000LL, 951782401},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.kt);
		struct rtc_time tm = rtc_ktime_to_tm(c.kt);
		unsigned long back = 0;
		rtc_tm_to_time(&tm, &back);
		EXPECT_EQ(back, c.seconds);
		EXPECT_EQ(rtc_tm_to_ktime(tm), static_cast<long long>(c.seconds) * 1000000000LL);
	}
	// The year 9999 is beyond the largest nanosecond time (2262).
	struct rtc_time far = {};
	far.tm_year = 9999 - 1900;
	far.tm_mday = 1;
	EXPECT_EQ(rtc_tm_to_ktime(far), 0x7fffffffffffffffLL);
}

TEST(TscCalibration, reference_timers_wrap_and_convert)
{
	// HPET at 10 MHz (period 100,000,000 fs... 100 ns): 100,000 ticks = 10 ms,
	// also across the 32-bit wrap.
	EXPECT_EQ(tsc_calc::ref_elapsed_ns(1000, 101000, true, 100000000), 10000000u);
	EXPECT_EQ(tsc_calc::ref_elapsed_ns(0xffffffffULL - 49999, 50000, true, 100000000), 10000000u);
	// PM timer: 35,795 ticks is 9.99998 ms; a 24-bit wrap adds 2^24.
	EXPECT_EQ(tsc_calc::ref_elapsed_ns(100, 100 + 35795, false, 0), 9999874u);
	EXPECT_EQ(tsc_calc::ref_elapsed_ns(0xffffff - 35794, 0, false, 0), 9999874u);
	// No PM timer: both readings 0.
	EXPECT_EQ(tsc_calc::ref_elapsed_ns(0, 0, false, 0), ~0ULL);
}

TEST(TscCalibration, rates_from_the_measurements)
{
	// 20,000,000 TSC cycles in 10 ms: 2 GHz.
	EXPECT_EQ(tsc_calc::khz_from(20000000, 10000000), 2000000u);
	EXPECT_EQ(tsc_calc::khz_from(1, 0), ~0ULL);
	// The fast PIT method: 233 steps of 256 PIT ticks (50 ms) at 2 GHz.
	u64 delta = 2000000000ULL * 233 * 256 / 1193182;
	u64 khz = tsc_calc::quick_pit_khz(delta, 233);
	EXPECT_NEAR(static_cast<double>(khz), 2000000.0, 1.0);
}

TEST(TscCalibration, cyc2ns_scale)
{
	// At 2 GHz, half a nanosecond per cycle: mul 512 with shift 10.
	EXPECT_EQ(tsc_calc::cyc2ns_mul(2000000), 512u);
	EXPECT_EQ(tsc_calc::cycles_to_ns(2000000000ULL, 512, 0), 1000000000ULL);
	// The offset carries a scale change; 128-bit products do not overflow.
	EXPECT_EQ(tsc_calc::cycles_to_ns(1ULL << 62, 512, 7), (1ULL << 61) + 7);
	// 2.4 GHz rounds to the nearest multiplier.
	EXPECT_EQ(tsc_calc::cyc2ns_mul(2400000), 427u);
}

TEST(TscCalibration, frequency_msrs_give_the_rate_and_the_apic_timer_frequency)
{
	// Processors without a row go on to the PIT methods.
	EXPECT_EQ(tsc_calc::find_freq_desc(0xf, 0x6b), nullptr);
	EXPECT_EQ(tsc_calc::find_freq_desc(6, 0x36), nullptr);

	struct Case {
		u8 model;
		u64 platform_info, perf_status;
		unsigned int id;
		u32 ratio, bus_khz;
		unsigned int lapic_frequency;
	};
	const Case cases[] = {
		// The ratio from the performance-status MSR, bits 44..40.
		{0x27, ~0ULL, 0x0cULL << 40 | 0xffULL << 32, 7, 0x0c, 83200, 332800},
		// From the platform-information MSR, bits 12..8.
		{0x37, 0x1000 | 0xe0ff, ~0ULL, 1, 0x10, 99840, 399360},
		{0x5a, 0x1f00, ~0ULL, 3, 0x1f, 99840, 399360},
		{0x4a, 0x0a00, ~0ULL, 2, 0x0a, 133200, 532800},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.model);
		const tsc_calc::freq_desc *desc = tsc_calc::find_freq_desc(6, c.model);
		ASSERT_NE(desc, nullptr);
		EXPECT_EQ(tsc_calc::msr_ratio(*desc, c.platform_info, c.perf_status), c.ratio);
		EXPECT_EQ(desc->freqs[c.id], c.bus_khz);
		EXPECT_EQ(tsc_calc::lapic_timer_frequency_from_bus(desc->freqs[c.id]), c.lapic_frequency);
	}
}
