// Time conversions, the calendar, and the NTP clock discipline.
#include <gtest/gtest.h>

#include <cstdarg>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "kept_messages.h"
#include "time_kernel.h"

namespace {

bool may_set_time = true;

} // namespace

extern "C" bool capable(int cap)
{
	return cap == 25 ? may_set_time : false;
}

// The timer and clocks behind the battery-clock write.
extern "C" {
struct timer_list;
void init_timer_key(struct timer_list *, unsigned int, const char *, void *) {}
int mod_timer(struct timer_list *, unsigned long) { return 0; }
void getnstimeofday(struct kern_timespec *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}
int update_persistent_clock(struct kern_timespec) { return 0; }
int rtc_set_ntp_time(struct kern_timespec) { return -19; }
}

namespace {

constexpr unsigned long MAX_TIMEOUT = 0x3ffffffffffffffeUL;

// A count of units given to a conversion to jiffies, and its answer.
struct ToJiffies {
	unsigned int given;
	unsigned long jiffies;
};

template <size_t N>
void expect_jiffies(unsigned long (*convert)(unsigned int), const ToJiffies (&cases)[N])
{
	for (const ToJiffies &c : cases)
		EXPECT_EQ(convert(c.given), c.jiffies) << "given " << c.given;
}

TEST(TimeConversions, MillisecondsToJiffiesRoundUpAndNegativeMeansNoLimit)
{
	const ToJiffies cases[] = {
		{0, 0UL}, {1, 1UL}, {4, 1UL}, {5, 2UL}, {0x7fffffffU, (0x7fffffffUL + 3) / 4},
		{0x80000000U, MAX_TIMEOUT}, {~0U, MAX_TIMEOUT},
	};
	expect_jiffies(msecs_to_jiffies, cases);
}

TEST(TimeConversions, MicrosecondsToJiffiesSaturateAboveTheLargestTimeout)
{
	const ToJiffies cases[] = {
		{0, 0UL}, {1, 1UL}, {4000, 1UL}, {4001, 2UL}, {4294959296U, (4294959296UL + 3999) / 4000},
		{4294959297U, MAX_TIMEOUT}, {~0U, MAX_TIMEOUT},
	};
	expect_jiffies(usecs_to_jiffies, cases);
}

TEST(TimeConversions, JiffiesToMillisecondsAndMicrosecondsAre32Bit)
{
	EXPECT_EQ(jiffies_to_msecs(250), 1000U);
	EXPECT_EQ(jiffies_to_usecs(3), 12000U);
	// 32-bit results wrap.
	EXPECT_EQ(jiffies_to_msecs(0x40000000UL), 0U);
}

TEST(TimeConversions, TimespecAndTimevalToJiffiesRoundUpAndSaturate)
{
	struct kern_timespec ts = {0, 1};
	EXPECT_EQ(timespec_to_jiffies(&ts), 1UL);
	ts = {1, 0};
	EXPECT_EQ(timespec_to_jiffies(&ts), 250UL);
	ts = {1, 4000000};
	EXPECT_EQ(timespec_to_jiffies(&ts), 251UL);
	ts = {1, 4000001};
	EXPECT_EQ(timespec_to_jiffies(&ts), 252UL);
	ts = {2199023254L, 999999999};
	EXPECT_EQ(timespec_to_jiffies(&ts), 2199023254UL * 250 + 250);
	ts = {2199023255L, 0};
	EXPECT_EQ(timespec_to_jiffies(&ts), 549755813750UL);
	ts = {0x7fffffffffffffffL, 999999999};
	EXPECT_EQ(timespec_to_jiffies(&ts), 549755813750UL);

	struct kern_timeval tv = {0, 1};
	EXPECT_EQ(timeval_to_jiffies(&tv), 1UL);
	tv = {3, 4000};
	EXPECT_EQ(timeval_to_jiffies(&tv), 751UL);
	tv = {2199023255L, 0};
	EXPECT_EQ(timeval_to_jiffies(&tv), 549755813750UL);
}

TEST(TimeConversions, JiffiesToTimespecAndTimeval)
{
	struct kern_timespec ts;
	jiffies_to_timespec(251, &ts);
	EXPECT_EQ(ts.tv_sec, 1);
	EXPECT_EQ(ts.tv_nsec, 4000000);
	struct kern_timeval tv;
	jiffies_to_timeval(0xffffffffUL, &tv);
	EXPECT_EQ(tv.tv_sec, 17179869);
	EXPECT_EQ(tv.tv_usec, 180000);
	// The product is 64-bit: no wrap at the 32-bit jiffies boundary.
	jiffies_to_timespec(0x100000000UL, &ts);
	EXPECT_EQ(ts.tv_sec, 17179869);
	EXPECT_EQ(ts.tv_nsec, 184000000);
}

TEST(TimeConversions, ClockTicks)
{
	EXPECT_EQ(jiffies_to_clock_t(250), 100);
	EXPECT_EQ(jiffies_to_clock_t(3), 1);
	EXPECT_EQ(jiffies_64_to_clock_t(5), 2U);
	EXPECT_EQ(jiffies_64_to_clock_t(7), 2U);
	// Far past where j * 4,000,000 wraps 64 bits.
	EXPECT_EQ(jiffies_64_to_clock_t(~0ULL), static_cast<unsigned long long>((static_cast<unsigned __int128>(~0ULL) * 2) / 5));
	EXPECT_EQ(clock_t_to_jiffies(100), 250UL);
	EXPECT_EQ(clock_t_to_jiffies(1), 2UL);
	EXPECT_EQ(clock_t_to_jiffies(3), 7UL);
	// Just below the limit the product would wrap; the result must not.
	unsigned long limit = ~0UL / 250 * 100;
	EXPECT_EQ(limit, 7378697629483820600UL);
	EXPECT_EQ(clock_t_to_jiffies(limit - 1), static_cast<unsigned long>((static_cast<unsigned __int128>(limit - 1) * 250) / 100));
	EXPECT_EQ(clock_t_to_jiffies(limit), ~0UL);
	EXPECT_EQ(nsec_to_clock_t(25000000), 2U);
	EXPECT_EQ(nsecs_to_jiffies(7999999), 1UL);
	EXPECT_EQ(nsecs_to_jiffies64(8000000), 2U);
}

TEST(TimeConversions, NanosecondsToTimespecKeepNanosecondsInRange)
{
	struct {
		long long ns;
		long sec, nsec;
	} cases[] = {
		{0, 0, 0},
		{-1, -1, 999999999},
		{1, 0, 1},
		{1000000000, 1, 0},
		{-1000000000, -1, 0},
		{-1500000000, -2, 500000000},
		{0x7fffffffffffffffLL, 9223372036, 854775807},
	};
	for (auto &c : cases) {
		struct kern_timespec ts = ns_to_timespec(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
	}
	struct kern_timeval tv = ns_to_timeval(-1);
	EXPECT_EQ(tv.tv_sec, -1);
	EXPECT_EQ(tv.tv_usec, 999999);
}

TEST(TimeConversions, NormalisedTimespecs)
{
	struct kern_timespec ts;
	set_normalized_timespec(&ts, 1, 2500000000LL);
	EXPECT_EQ(ts.tv_sec, 3);
	EXPECT_EQ(ts.tv_nsec, 500000000);
	set_normalized_timespec(&ts, 1, -1);
	EXPECT_EQ(ts.tv_sec, 0);
	EXPECT_EQ(ts.tv_nsec, 999999999);
	set_normalized_timespec(&ts, 0, -2000000001LL);
	EXPECT_EQ(ts.tv_sec, -3);
	EXPECT_EQ(ts.tv_nsec, 999999999);

	struct kern_timespec a = {0x7ffffffffffffff0L, 900000000}, b = {0x20, 200000000};
	ts = timespec_add_safe(a, b);
	EXPECT_EQ(ts.tv_sec, 0x7fffffffffffffffL);
	a = {5, 900000000};
	b = {1, 200000000};
	ts = timespec_add_safe(a, b);
	EXPECT_EQ(ts.tv_sec, 7);
	EXPECT_EQ(ts.tv_nsec, 100000000);

	struct kern_timespec valid = {0, 999999999}, big = {0, 1000000000}, neg = {-1, 0}, negns = {0, -1};
	EXPECT_TRUE(timespec_valid(&valid));
	EXPECT_FALSE(timespec_valid(&big));
	EXPECT_FALSE(timespec_valid(&neg));
	EXPECT_FALSE(timespec_valid(&negns));
	struct kern_timespec strict_max = {9223372035L, 0}, strict_over = {9223372036L, 0};
	EXPECT_TRUE(timespec_valid_strict(&strict_max));
	EXPECT_FALSE(timespec_valid_strict(&strict_over));
}

TEST(TimeConversions, TimespecTruncation)
{
	struct kern_timespec t = {5, 123456789};
	EXPECT_EQ(timespec_trunc(t, 1).tv_nsec, 123456789);
	EXPECT_EQ(timespec_trunc(t, 4000000).tv_nsec, 123456789);
	EXPECT_EQ(timespec_trunc(t, 1000000000).tv_nsec, 0);
	EXPECT_EQ(timespec_trunc(t, 100000000).tv_nsec, 100000000);
}

TEST(Calendar, MktimeAcrossLeapYearsAnd2038)
{
	struct {
		unsigned y, mo, d, h, mi, s;
		long long expect;
	} cases[] = {
		{1970, 1, 1, 0, 0, 0, 0},
		{2000, 1, 1, 0, 0, 0, 946684800},
		{2000, 2, 29, 0, 0, 0, 951782400},
		{2000, 3, 1, 0, 0, 0, 951868800},
		{1900, 3, 1, 0, 0, 0, -2203891200LL},
		{2100, 3, 1, 0, 0, 0, 4107542400LL},
		{2038, 1, 19, 3, 14, 7, 2147483647},
		{2038, 1, 19, 3, 14, 8, 2147483648LL},
		{2106, 2, 7, 6, 28, 16, 4294967296LL},
		{2030, 1, 2, 3, 4, 5, 1893553445},
		// Hour 24 is the next day's midnight.
		{1999, 12, 31, 24, 0, 0, 946684800},
	};
	for (auto &c : cases)
		EXPECT_EQ(mktime64(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expect) << c.y << "-" << c.mo << "-" << c.d;
}

TEST(Calendar, TimeToTmBreaksDownDates)
{
	struct kern_tm tm;
	time_to_tm(951782400, 0, &tm);
	EXPECT_EQ(tm.tm_year, 100);
	EXPECT_EQ(tm.tm_mon, 1);
	EXPECT_EQ(tm.tm_mday, 29);
	EXPECT_EQ(tm.tm_wday, 2);
	EXPECT_EQ(tm.tm_yday, 59);

	time_to_tm(2147483648LL, 0, &tm);
	EXPECT_EQ(tm.tm_year, 138);
	EXPECT_EQ(tm.tm_mon, 0);
	EXPECT_EQ(tm.tm_mday, 19);
	EXPECT_EQ(tm.tm_hour, 3);
	EXPECT_EQ(tm.tm_min, 14);
	EXPECT_EQ(tm.tm_sec, 8);

	// Before the epoch, and an offset that crosses midnight backwards.
	time_to_tm(-1, 0, &tm);
	EXPECT_EQ(tm.tm_year, 69);
	EXPECT_EQ(tm.tm_mon, 11);
	EXPECT_EQ(tm.tm_mday, 31);
	EXPECT_EQ(tm.tm_hour, 23);
	EXPECT_EQ(tm.tm_wday, 3);
	time_to_tm(0, -60, &tm);
	EXPECT_EQ(tm.tm_year, 69);
	EXPECT_EQ(tm.tm_yday, 364);
	EXPECT_EQ(tm.tm_min, 59);

	// Round trip over many days, leap years and century rules included.
	for (long long t = -5000LL * 86400; t < 60000LL * 86400; t += 86400 * 7 + 3601) {
		time_to_tm(t, 0, &tm);
		EXPECT_EQ(mktime64(static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
				   static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
				   static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)),
			  t);
	}
}

// The NTP state is global: every test starts from a cleared clock.
class Ntp : public ::testing::Test {
protected:
	void SetUp() override
	{
		may_set_time = true;
		messages.clear();
		// Back to the boot state: PLL off, no leap, tick 10,000 µs.
		struct kern_timex txc = {};
		txc.modes = ADJ_STATUS | ADJ_FREQUENCY | ADJ_TICK | ADJ_TIMECONST | ADJ_MICRO;
		txc.status = STA_UNSYNC;
		txc.tick = 10000;
		txc.constant = -2; // +4 in microsecond mode: 2
		adjtimex(&txc);
		ntp_clear();
		// Let a leap state machine in progress settle.
		for (int i = 0; i < 3; i++)
			second_overflow(1);
	}

	int adjtimex(struct kern_timex *txc)
	{
		int err = ntp_validate_timex(txc);
		if (err)
			return err;
		return __do_adjtimex(txc, &now, &tai);
	}

	// One request with the modes and one of its fields set; the record as
	// it comes back.
	kern_timex adjust(unsigned int modes, long kern_timex::*field, long value)
	{
		struct kern_timex txc = {};
		txc.modes = modes;
		txc.*field = value;
		adjtimex(&txc);
		return txc;
	}

	struct kern_timespec now = {1000000, 500000000};
	s32 tai = 0;
};

TEST_F(Ntp, DefaultTickLengthIsFourMillisecondsNtpScaled)
{
	EXPECT_EQ(ntp_tick_length(), 4000000ULL << 32);
	EXPECT_EQ(tick_nsec, 4000000UL);
	EXPECT_EQ(tick_usec, 10000UL);
	EXPECT_EQ(second_overflow(5), 0);
	EXPECT_EQ(ntp_tick_length(), 4000000ULL << 32);
}

TEST_F(Ntp, TickModeChangesTheTickLengthAtOnce)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_TICK;
	txc.tick = 10100;
	EXPECT_EQ(adjtimex(&txc), TIME_ERROR);
	EXPECT_EQ(ntp_tick_length(), 4040000ULL << 32);
	EXPECT_EQ(tick_nsec, 4040000UL);
}

TEST_F(Ntp, ModeValidation)
{
	struct {
		unsigned modes;
		long tick;
		long freq;
		bool privileged;
		int expect;
	} cases[] = {
		{0, 0, 0, false, 0},
		{ADJ_TICK, 8999, 0, true, -EINVAL},
		{ADJ_TICK, 9000, 0, true, 0},
		{ADJ_TICK, 11000, 0, true, 0},
		{ADJ_TICK, 11001, 0, true, -EINVAL},
		{ADJ_TICK, 10000, 0, false, -EPERM},
		{ADJ_STATUS, 0, 0, false, -EPERM},
		{ADJ_FREQUENCY, 0, 140737488355L, true, 0},
		{ADJ_FREQUENCY, 0, -140737488355L, true, 0},
		{ADJ_FREQUENCY, 0, 140737488356L, true, -EINVAL},
		{ADJ_FREQUENCY, 0, -140737488356L, true, -EINVAL},
		// adjtime: the single-shot bit must be there; the query needs
		// no privilege, the slew does.
		{0x8000, 0, 0, true, -EINVAL},
		{ADJ_OFFSET_SINGLESHOT, 0, 0, false, -EPERM},
		{ADJ_OFFSET_SS_READ, 0, 0, false, 0},
		{ADJ_OFFSET_SINGLESHOT, 0, 0, true, 0},
		{ADJ_OFFSET_SS_READ | ADJ_SETOFFSET, 0, 0, false, -EPERM},
	};
	for (auto &c : cases) {
		struct kern_timex txc = {};
		txc.modes = c.modes;
		txc.tick = c.tick;
		txc.freq = c.freq;
		may_set_time = c.privileged;
		EXPECT_EQ(ntp_validate_timex(&txc), c.expect) << std::hex << c.modes;
	}
}

TEST_F(Ntp, FrequencyIsClampedTo500Ppm)
{
	const kern_timex fast = adjust(ADJ_FREQUENCY, &kern_timex::freq, 600L * 65536);
	EXPECT_EQ(fast.freq, 32768000);
	EXPECT_EQ(fast.tolerance, 32768000);
	// 500 ppm faster: the tick is 2,000 ns longer.
	EXPECT_EQ(ntp_tick_length(), (4000000ULL << 32) + (2000ULL << 32));

	EXPECT_EQ(adjust(ADJ_FREQUENCY, &kern_timex::freq, -100L * 65536).freq, -100L * 65536);
}

TEST_F(Ntp, TimeConstantClampedAfterMicrosecondScaling)
{
	EXPECT_EQ(adjust(ADJ_TIMECONST, &kern_timex::constant, 12).constant, 10);
	const kern_timex nano = adjust(ADJ_TIMECONST | ADJ_NANO, &kern_timex::constant, 3);
	EXPECT_EQ(nano.constant, 3);
	EXPECT_TRUE(nano.status & STA_NANO);
	EXPECT_EQ(adjust(ADJ_TIMECONST | ADJ_NANO, &kern_timex::constant, -5).constant, 0);
}

TEST_F(Ntp, AdjtimeSlewSpreadsOverSeconds)
{
	EXPECT_EQ(adjust(ADJ_OFFSET_SINGLESHOT, &kern_timex::offset, 1200).offset, 0);

	const unsigned long long base = 4000000ULL << 32;
	second_overflow(10);
	EXPECT_EQ(ntp_tick_length(), base + (2000ULL << 32));
	second_overflow(11);
	EXPECT_EQ(ntp_tick_length(), base + (2000ULL << 32));
	second_overflow(12);
	EXPECT_EQ(ntp_tick_length(), base + (800ULL << 32)); // 200 µs over 250 ticks
	second_overflow(13);
	EXPECT_EQ(ntp_tick_length(), base);

	// The query reports what is left without changing it.
	adjust(ADJ_OFFSET_SINGLESHOT, &kern_timex::offset, -700);
	second_overflow(14);
	EXPECT_EQ(ntp_tick_length(), base - (2000ULL << 32));
	struct kern_timex txc = {};
	txc.modes = ADJ_OFFSET_SS_READ;
	may_set_time = false;
	EXPECT_EQ(adjtimex(&txc), TIME_ERROR);
	EXPECT_EQ(txc.offset, -200);
	second_overflow(15);
	EXPECT_EQ(ntp_tick_length(), base - (800ULL << 32));
}

TEST_F(Ntp, OffsetWithPllOffChangesOnlyTheReport)
{
	const kern_timex txc = adjust(ADJ_OFFSET, &kern_timex::offset, 1000);
	EXPECT_EQ(txc.offset, 0);
	EXPECT_EQ(txc.freq, 0);
	EXPECT_EQ(ntp_tick_length(), 4000000ULL << 32);
}

TEST_F(Ntp, PllOffsetIsAppliedAsPhaseOverTheFollowingSeconds)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_NANO;
	txc.status = STA_PLL;
	EXPECT_EQ(adjtimex(&txc), TIME_OK);

	txc = {};
	txc.modes = ADJ_OFFSET;
	txc.offset = 1000000; // 1 ms, nanoseconds
	adjtimex(&txc);
	EXPECT_EQ(txc.offset, 1000000);
	// secs is 0 (just switched on): no frequency change.
	EXPECT_EQ(txc.freq, 0);

	// Time constant 2: 1/16 of the remaining offset per second.
	second_overflow(2);
	unsigned long long base = 4000000ULL << 32;
	long long offset_per_tick = (1000000LL << 32) / 250;
	EXPECT_EQ(ntp_tick_length(), base + static_cast<unsigned long long>(offset_per_tick >> 4));

	// A too large offset is clamped to half a second.
	txc = {};
	txc.modes = ADJ_OFFSET;
	txc.offset = 900000000;
	adjtimex(&txc);
	EXPECT_EQ(txc.offset, 500000000);
	txc = {};
	txc.modes = ADJ_OFFSET;
	txc.offset = -900000000;
	adjtimex(&txc);
	EXPECT_EQ(txc.offset, -500000000);
}

TEST_F(Ntp, ClearingPllReturnsTheStateToOk)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MAXERROR; // synchronised, small error
	txc.status = STA_PLL | STA_INS;
	EXPECT_EQ(adjtimex(&txc), TIME_OK);
	second_overflow(100); // OK -> insert pending
	txc = {};
	EXPECT_EQ(adjtimex(&txc), TIME_INS);
	txc.modes = ADJ_STATUS;
	txc.status = STA_CLOCKERR; // read-only: ignored
	EXPECT_EQ(adjtimex(&txc), TIME_OK);
	EXPECT_EQ(txc.status & STA_CLOCKERR, 0);
}

TEST_F(Ntp, InsertedLeapSecondAtMidnight)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MAXERROR;
	txc.status = STA_INS;
	EXPECT_EQ(adjtimex(&txc), TIME_OK);

	const unsigned long midnight = 86400UL * 20000;
	EXPECT_EQ(second_overflow(midnight - 2), 0); // OK -> insert pending
	EXPECT_EQ(second_overflow(midnight - 1), 0);
	EXPECT_EQ(second_overflow(midnight), -1);
	ASSERT_EQ(messages.size(), 1U);
	EXPECT_EQ(messages[0], "\0015Clock: inserting leap second 23:59:60 UTC\n");
	txc = {};
	EXPECT_EQ(adjtimex(&txc), TIME_OOP);
	EXPECT_EQ(second_overflow(midnight), 0);
	EXPECT_EQ(adjtimex(&txc), TIME_WAIT);
	EXPECT_EQ(second_overflow(midnight + 1), 0);
	EXPECT_EQ(adjtimex(&txc), TIME_WAIT);
	// Only clearing the bit returns the state to OK.
	txc.modes = ADJ_STATUS;
	txc.status = 0;
	adjtimex(&txc);
	second_overflow(midnight + 2);
	txc = {};
	EXPECT_EQ(adjtimex(&txc), TIME_OK);
	EXPECT_EQ(messages.size(), 1U);
}

TEST_F(Ntp, DeletedLeapSecondOneSecondEarlier)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MAXERROR;
	txc.status = STA_DEL;
	adjtimex(&txc);
	const unsigned long midnight = 86400UL * 20001;
	EXPECT_EQ(second_overflow(midnight - 3), 0);
	EXPECT_EQ(second_overflow(midnight - 2), 0);
	EXPECT_EQ(second_overflow(midnight - 1), 1);
	ASSERT_EQ(messages.size(), 1U);
	EXPECT_EQ(messages[0], "\0015Clock: deleting leap second 23:59:59 UTC\n");
	txc = {};
	EXPECT_EQ(adjtimex(&txc), TIME_WAIT);
}

TEST_F(Ntp, MaxErrorGrowsAndMarksTheClockUnsynchronised)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MAXERROR;
	txc.status = 0;
	txc.maxerror = 15999000;
	EXPECT_EQ(adjtimex(&txc), TIME_OK);
	second_overflow(1);
	second_overflow(2);
	txc = {};
	EXPECT_EQ(adjtimex(&txc), TIME_OK);
	EXPECT_EQ(txc.maxerror, 16000000);
	second_overflow(3);
	EXPECT_EQ(adjtimex(&txc), TIME_ERROR);
	EXPECT_TRUE(txc.status & STA_UNSYNC);
}

TEST_F(Ntp, TaiOffsetOnlyFromPositiveConstants)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_TAI;
	txc.constant = 37;
	adjtimex(&txc);
	EXPECT_EQ(tai, 37);
	EXPECT_EQ(txc.tai, 37);
	txc = {};
	txc.modes = ADJ_TAI;
	txc.constant = -1;
	adjtimex(&txc);
	EXPECT_EQ(tai, 37);
}

TEST_F(Ntp, ResultsReportTimeAndFixedFields)
{
	struct kern_timex txc = {};
	txc.jitter = 5;
	adjtimex(&txc);
	EXPECT_EQ(txc.time.tv_sec, 1000000);
	EXPECT_EQ(txc.time.tv_usec, 500000);
	EXPECT_EQ(txc.precision, 1);
	EXPECT_EQ(txc.tick, 10000);
	EXPECT_EQ(txc.jitter, 0);
	txc.modes = ADJ_NANO;
	adjtimex(&txc);
	EXPECT_EQ(txc.time.tv_usec, 500000000);
}

// Values at the ends of their types are clamped or stored as given, never
// wrapped into small ones of the other sign by the scaling or the bias
// applied to them.
TEST_F(Ntp, ExtremeRequestsAreClampedNotWrapped)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MICRO;
	txc.status = STA_PLL;
	adjtimex(&txc);

	struct {
		unsigned int modes;
		long kern_timex::*field;
		long value;
		long expect;
	} cases[] = {
		// Microseconds times 1,000 would wrap LONG_MAX to -1,000 ns.
		{ADJ_OFFSET, &kern_timex::offset, LONG_MAX, 500000},
		{ADJ_OFFSET, &kern_timex::offset, LONG_MIN, -500000},
		// LONG_MAX plus the microsecond bias of 4 would wrap below 0.
		{ADJ_TIMECONST, &kern_timex::constant, LONG_MAX, 10},
		{ADJ_TIMECONST, &kern_timex::constant, LONG_MIN, 0},
		// Errors are stored as given, at both ends of long.
		{ADJ_MAXERROR, &kern_timex::maxerror, LONG_MAX, LONG_MAX},
		{ADJ_MAXERROR, &kern_timex::maxerror, -5, -5},
		{ADJ_ESTERROR, &kern_timex::esterror, LONG_MAX, LONG_MAX},
		{ADJ_ESTERROR, &kern_timex::esterror, LONG_MIN, LONG_MIN},
	};
	for (auto &c : cases) {
		kern_timex out = adjust(c.modes, c.field, c.value);
		EXPECT_EQ(out.*c.field, c.expect) << std::hex << c.modes << " " << c.value;
	}
}

TEST_F(Ntp, HugeMaxErrorStillMarksTheClockUnsynchronised)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MAXERROR;
	txc.status = 0;
	txc.maxerror = LONG_MAX;
	adjtimex(&txc);
	second_overflow(1);
	txc = {};
	EXPECT_EQ(adjtimex(&txc), TIME_ERROR);
	EXPECT_EQ(txc.maxerror, 16000000);
}

TEST_F(Ntp, StatusBitsAboveTheDefinedOnesAreNotKept)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS;
	txc.status = static_cast<int>(0x80010000u | STA_PLL | STA_FLL);
	adjtimex(&txc);
	EXPECT_EQ(txc.status & ~0xffff, 0);
	EXPECT_EQ(txc.status & (STA_PLL | STA_FLL), STA_PLL | STA_FLL);
}

// A clock stepped back gives a negative interval, bounded like a long one
// by the loop's time constant: a step of 30 years steers the frequency
// exactly as one of the bound does, instead of overflowing the product.
TEST_F(Ntp, OffsetAfterTheClockWentBackIsBoundedNotWrapped)
{
	auto freq_after_back_step = [this](long back) {
		struct kern_timex txc = {};
		txc.modes = ADJ_STATUS;
		txc.status = 0;
		adjtimex(&txc);
		txc = {};
		txc.modes = ADJ_STATUS | ADJ_NANO | ADJ_FREQUENCY;
		txc.status = STA_PLL;
		adjtimex(&txc); // PLL turned on: time_reftime = now, frequency 0
		now.tv_sec -= back;
		txc = {};
		txc.modes = ADJ_OFFSET;
		txc.offset = 1000;
		adjtimex(&txc);
		now.tv_sec += back;
		return txc.freq;
	};
	// Time constant 2: intervals are bounded to 2^5 seconds either way.
	long bounded = freq_after_back_step(32);
	EXPECT_LT(bounded, 0);
	EXPECT_GT(bounded, -32768000); // within the frequency limit, not clamped
	EXPECT_EQ(freq_after_back_step(1000000000L), bounded);
	EXPECT_EQ(freq_after_back_step(LONG_MAX / 2), bounded);
	// A small back step is applied as it is.
	long small = freq_after_back_step(4);
	EXPECT_LT(small, 0);
	EXPECT_GT(small, bounded);

	// The next update measures from the stepped clock as usual.
	freq_after_back_step(1000000000L);
	now.tv_sec -= 1000000000L - 4;
	struct kern_timex txc = {};
	txc.modes = ADJ_OFFSET;
	txc.offset = 1000000;
	adjtimex(&txc);
	EXPECT_GT(txc.freq, 0);
	now.tv_sec += 1000000000L - 4;
}

// The boot option's correction is in ns per second, spread over 250 ticks;
// values that do not parse, or whose scaling by 2^32 would not fit, leave
// it as it was.
TEST_F(Ntp, TickAdjustBootOption)
{
	struct {
		const char *text;
		long long per_tick_scaled; // the tick length's excess, NTP-scaled
	} cases[] = {
		{"1000", 4LL << 32},
		{"junk", 4LL << 32},
		{"0x80000000", 4LL << 32},
		{"-2147483648", 4LL << 32},
		{"-1000", -(4LL << 32)},
		{"2147483647", (2147483647LL << 32) / 250},
		{"0", 0},
	};
	for (auto &c : cases) {
		char text[32];
		snprintf(text, sizeof(text), "%s", c.text);
		EXPECT_EQ(ntp_tick_adj_setup(text), 1);
		ntp_clear();
		EXPECT_EQ(static_cast<long long>(ntp_tick_length() - (4000000ULL << 32)), c.per_tick_scaled) << c.text;
	}
}

TEST(NtpBatteryClock, NextWriteAtTheHalfSecond)
{
	struct {
		long now_nsec;
		int fail;
		long sec, nsec;
	} cases[] = {
		// Written just after the half second: 659 s minus half a tick on.
		{500001000, 0, 659, 999999000 - 2000000},
		// No device: as long.
		{500000000, -ENODEV, 659, 998000000},
		// Not near the half second, or failed: the next half second.
		{100000000, 1, 0, 398000000},
		{900000000, -EIO, 0, 598000000},
		// Exactly half a tick before the half second wraps to a second.
		{498000000, 1, 1, 0},
	};
	for (auto &c : cases) {
		struct kern_timespec now = {1000, c.now_nsec};
		struct kern_timespec next = ntp_sync_cmos_next(now, c.fail);
		EXPECT_EQ(next.tv_sec, c.sec) << c.now_nsec;
		EXPECT_EQ(next.tv_nsec, c.nsec) << c.now_nsec;
	}
}

} // namespace
