// The RTC text files' rules (numbers in any base, the three "wakealarm"
// forms and what each does to the alarm, the max_user_freq limit) and the
// CMOS clock's register rules (BCD time and year window, alarm fields with
// their match-any values).
#include <gtest/gtest.h>

#include "kapi.h"
#include "clocks_kernel.h"
#include "kapi_rename_on.h"
#include "../../drivers/rtc/cmos_rules.h"
#include "../../drivers/rtc/rtc_rules.h"
#include "kapi_rename_off.h"

namespace {

bool parse(const char *text, unsigned long &out) { return rtc_rules::parse_number(text, strlen(text), out); }

} // namespace

TEST(RtcRules, numbers_take_any_base_prefix)
{
	struct Case {
		const char *text;
		bool ok;
		unsigned long value;
	};
	const Case cases[] = {
		{"60", true, 60},     {"60\n", true, 60},     {"0x3c", true, 60}, {"0X3C\n", true, 60},
		{"074", true, 60},    {"0", true, 0},         {"", false, 0},     {"\n", false, 0},
		{"0x", false, 0},     {"12x", false, 0},      {"-1", false, 0},   {"08", false, 0},
		{"60\n\n", false, 0}, {" 60", false, 0},      {"18446744073709551615", true, ~0UL},
		{"18446744073709551616", false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		unsigned long v = 12345;
		EXPECT_EQ(parse(c.text, v), c.ok);
		if (c.ok) {
			EXPECT_EQ(v, c.value);
		}
	}
}

TEST(RtcRules, max_user_freq_is_1_to_4095)
{
	EXPECT_FALSE(rtc_rules::max_user_freq_valid(0));
	EXPECT_TRUE(rtc_rules::max_user_freq_valid(1));
	EXPECT_TRUE(rtc_rules::max_user_freq_valid(4095));
	EXPECT_FALSE(rtc_rules::max_user_freq_valid(4096));
}

TEST(RtcRules, wakealarm_forms)
{
	using rtc_rules::WakealarmForm;
	struct Case {
		const char *text;
		int err;
		WakealarmForm form;
		unsigned long seconds;
	};
	const Case cases[] = {
		{"1000", 0, WakealarmForm::at, 1000},
		{"+60", 0, WakealarmForm::from_now, 60},
		{"+=60\n", 0, WakealarmForm::extend, 60},
		{"+0x10", 0, WakealarmForm::from_now, 16},
		{"+", -EINVAL, WakealarmForm::at, 0},
		{"+=", -EINVAL, WakealarmForm::at, 0},
		{"=60", -EINVAL, WakealarmForm::at, 0},
		{"soon", -EINVAL, WakealarmForm::at, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		rtc_rules::WakealarmRequest req{};
		EXPECT_EQ(rtc_rules::parse_wakealarm(c.text, strlen(c.text), req), c.err);
		if (!c.err) {
			EXPECT_EQ(req.form, c.form);
			EXPECT_EQ(req.seconds, c.seconds);
		}
	}
}

TEST(RtcRules, wakealarm_plans)
{
	using rtc_rules::WakealarmForm;
	constexpr unsigned long now = 1000000;
	struct Case {
		const char *what;
		WakealarmForm form;
		unsigned long seconds;
		bool alarm_on;
		unsigned long alarm_at;
		int err;
		bool enabled;
		unsigned long time;
	};
	const Case cases[] = {
		{"+60 arms a minute ahead", WakealarmForm::from_now, 60, false, 0, 0, true, now + 60},
		{"+60 again is busy", WakealarmForm::from_now, 60, true, now + 60, -EBUSY, false, 0},
		{"+=60 moves it on", WakealarmForm::extend, 60, true, now + 60, 0, true, now + 120},
		{"+=60 without an alarm", WakealarmForm::extend, 60, false, 0, -EINVAL, false, 0},
		{"an absolute time ahead", WakealarmForm::at, now + 5, false, 0, 0, true, now + 5},
		{"an absolute time over an active alarm", WakealarmForm::at, now + 5, true, now + 9, -EBUSY, false, 0},
		{"0 switches it off", WakealarmForm::at, 0, true, now + 9, 0, false, now + 300},
		{"now itself switches it off", WakealarmForm::at, now, false, 0, 0, false, now + 300},
		{"+0 switches it off", WakealarmForm::from_now, 0, false, 0, 0, false, now + 300},
		{"+huge saturates", WakealarmForm::from_now, ~0UL, false, 0, 0, true, ~0UL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const auto plan = rtc_rules::wakealarm_plan(now, {c.form, c.seconds}, c.alarm_on, c.alarm_at);
		EXPECT_EQ(plan.error, c.err);
		if (!c.err) {
			EXPECT_EQ(plan.enabled, c.enabled);
			EXPECT_EQ(plan.time, c.time);
		}
	}
}

TEST(CmosRules, time_registers_to_calendar)
{
	struct Case {
		cmos_calc::CmosTime regs;
		int year, mon, mday, hour, min, sec;
	};
	const Case cases[] = {
		{{0x59, 0x59, 0x23, 0x31, 0x12, 0x99}, 99, 11, 31, 23, 59, 59}, // 1999-12-31 23:59:59
		{{0x00, 0x00, 0x00, 0x01, 0x01, 0x05}, 105, 0, 1, 0, 0, 0},     // 2005
		{{0x00, 0x00, 0x00, 0x01, 0x01, 0x69}, 169, 0, 1, 0, 0, 0},     // 2069
		{{0x00, 0x00, 0x00, 0x01, 0x01, 0x70}, 70, 0, 1, 0, 0, 0},      // 1970
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.year);
		const struct rtc_time tm = cmos_rules::time_from_registers(c.regs);
		EXPECT_EQ(tm.tm_year, c.year);
		EXPECT_EQ(tm.tm_mon, c.mon);
		EXPECT_EQ(tm.tm_mday, c.mday);
		EXPECT_EQ(tm.tm_hour, c.hour);
		EXPECT_EQ(tm.tm_min, c.min);
		EXPECT_EQ(tm.tm_sec, c.sec);
	}
}

TEST(CmosRules, setting_refuses_years_after_2069)
{
	struct rtc_time tm = {};
	tm.tm_mday = 31;
	tm.tm_mon = 11;
	tm.tm_year = 169; // 2069-12-31
	tm.tm_hour = 23;
	tm.tm_min = 59;
	tm.tm_sec = 58;
	cmos_calc::CmosTime r{};
	ASSERT_EQ(cmos_calc::registers_from_time(tm, r), 0);
	EXPECT_EQ(r.year, 0x69);
	EXPECT_EQ(r.mon, 0x12);
	EXPECT_EQ(r.mday, 0x31);
	EXPECT_EQ(r.hour, 0x23);
	EXPECT_EQ(r.sec, 0x58);
	tm.tm_year = 170; // 2070-01-01
	tm.tm_mon = 0;
	tm.tm_mday = 1;
	EXPECT_EQ(cmos_calc::registers_from_time(tm, r), -EINVAL);
	tm.tm_year = 256;
	EXPECT_EQ(cmos_calc::registers_from_time(tm, r), -EINVAL);
	tm.tm_year = 99;
	ASSERT_EQ(cmos_calc::registers_from_time(tm, r), 0);
	EXPECT_EQ(r.year, 0x99);
}

TEST(CmosRules, alarm_fields_out_of_range_match_any)
{
	struct rtc_time tm = {};
	tm.tm_sec = -1;
	tm.tm_min = 30;
	tm.tm_hour = 5;
	tm.tm_mday = -1;
	tm.tm_mon = -1;
	cmos_rules::CmosAlarm r = cmos_rules::alarm_to_registers(tm);
	EXPECT_EQ(r.sec, 0xff);
	EXPECT_EQ(r.min, 0x30);
	EXPECT_EQ(r.hour, 0x05);
	EXPECT_EQ(r.mday, 0xff);
	EXPECT_EQ(r.mon, 0x00); // a missing month is written as 0
	tm.tm_hour = 24;
	tm.tm_min = 60;
	tm.tm_mday = 32;
	tm.tm_mon = 12;
	r = cmos_rules::alarm_to_registers(tm);
	EXPECT_EQ(r.hour, 0xff);
	EXPECT_EQ(r.min, 0xff);
	EXPECT_EQ(r.mday, 0xff);
	EXPECT_EQ(r.mon, 0xff);
	tm.tm_mday = 31;
	tm.tm_mon = 11;
	r = cmos_rules::alarm_to_registers(tm);
	EXPECT_EQ(r.mday, 0x31);
	EXPECT_EQ(r.mon, 0x12);
}

TEST(CmosRules, alarm_registers_read_back)
{
	// Seconds written as match-any read back as -1.
	struct rtc_time tm = cmos_rules::alarm_from_registers({0xff, 0x30, 0x05, 0x15, 0x03}, false, false);
	EXPECT_EQ(tm.tm_sec, -1);
	EXPECT_EQ(tm.tm_min, 30);
	EXPECT_EQ(tm.tm_hour, 5);
	EXPECT_EQ(tm.tm_mday, -1); // no day register
	EXPECT_EQ(tm.tm_mon, -1);
	EXPECT_EQ(tm.tm_year, -1);

	tm = cmos_rules::alarm_from_registers({0x00, 0x60, 0x24, 0xd5, 0x03}, true, true);
	EXPECT_EQ(tm.tm_sec, 0);
	EXPECT_EQ(tm.tm_min, -1);
	EXPECT_EQ(tm.tm_hour, -1);
	EXPECT_EQ(tm.tm_mday, 15); // bits 0 to 5 only
	EXPECT_EQ(tm.tm_mon, 2);

	// A month only with a day register; 0 means missing.
	tm = cmos_rules::alarm_from_registers({0, 0, 0, 0x00, 0x03}, true, true);
	EXPECT_EQ(tm.tm_mday, -1);
	EXPECT_EQ(tm.tm_mon, 2);
	tm = cmos_rules::alarm_from_registers({0, 0, 0, 0x10, 0x00}, true, true);
	EXPECT_EQ(tm.tm_mon, -1);
	tm = cmos_rules::alarm_from_registers({0, 0, 0, 0x10, 0x13}, true, true);
	EXPECT_EQ(tm.tm_mon, -1);

	// A round trip of every valid time of day.
	for (int h = 0; h < 24; h++) {
		for (int m = 0; m < 60; m += 7) {
			struct rtc_time in = {};
			in.tm_hour = h;
			in.tm_min = m;
			in.tm_sec = (h * m) % 60;
			in.tm_mday = -1;
			in.tm_mon = -1;
			const struct rtc_time out =
				cmos_rules::alarm_from_registers(cmos_rules::alarm_to_registers(in), false, false);
			EXPECT_EQ(out.tm_hour, h);
			EXPECT_EQ(out.tm_min, m);
			EXPECT_EQ(out.tm_sec, in.tm_sec);
		}
	}
}

TEST(cmos_rules, pnp_clock_without_an_irq_at_the_standard_ports_uses_irq_8)
{
	struct Case {
		u64 port;
		bool has_irq;
		int irq;
		int expected;
	} cases[] = {{0x70, false, -1, 8}, {0x70, true, 5, 5}, {0x170, false, -1, -1}, {0x170, true, 8, 8}};
	for (const Case &c : cases)
		EXPECT_EQ(cmos_rules::pnp_probe_irq(c.port, c.has_irq, c.irq), c.expected);
}
