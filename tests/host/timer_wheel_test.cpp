// The timer wheel's slot choice and cascading, slack and rounding, the
// next-expiry search; hrtimer_forward's overrun counting; the clock event
// devices' delta conversions.

#include <gtest/gtest.h>

#include <vector>

#include "timer_kernel.h"

namespace {

using namespace timer_wheel;

struct Wheel {
	struct tvec_base base;
	explicit Wheel(unsigned long now) { init_wheel(&base, now); }
};

// A timer with an identity, so that expiry order can be checked.
struct TestTimer {
	struct timer_list t = {};
	int id = 0;
};

std::vector<int> *fired_log;

void record_fire(unsigned long data)
{
	fired_log->push_back(static_cast<int>(data));
}

void arm(Wheel &w, TestTimer &tt, unsigned long expires, int id, unsigned int flags = 0)
{
	tt.id = id;
	tt.t.entry.next = nullptr;
	tt.t.base = reinterpret_cast<struct tvec_base *>(reinterpret_cast<unsigned long>(&w.base) | flags);
	tt.t.function = record_fire;
	tt.t.data = static_cast<unsigned long>(id);
	tt.t.slack = -1;
	tt.t.expires = expires;
	internal_add_timer(&w.base, &tt.t, w.base.timer_jiffies);
}

// Which level and slot a pending timer lies in: level 1 for tv1.
struct Place {
	int level;
	int slot;
	bool operator==(const Place &o) const { return level == o.level && slot == o.slot; }
};

Place place_of(Wheel &w, struct timer_list *t)
{
	auto within = [&](struct list_head *vec, int n) -> int {
		for (int i = 0; i < n; i++)
			for (struct list_head *p = vec[i].next; p != &vec[i]; p = p->next)
				if (p == &t->entry)
					return i;
		return -1;
	};
	int s = within(w.base.tv1.vec, TVR_SIZE);
	if (s >= 0)
		return {1, s};
	for (int n = 2; n <= 5; n++) {
		s = within(level(&w.base, n)->vec, TVN_SIZE);
		if (s >= 0)
			return {n, s};
	}
	return {0, -1};
}

struct RunOps {
	unsigned long jiffies_now;
	struct tvec_base *base;
	int wrong = 0;
	unsigned long now() const { return jiffies_now; }
	void run(struct timer_list *, void (*fn)(unsigned long), unsigned long data, bool) { fn(data); }
	void wrong_wheel(struct timer_list *) { wrong++; }
};

// Runs the wheel to `to`, one jiffy at a time as the tick would.
std::vector<int> run_to(Wheel &w, unsigned long from, unsigned long to)
{
	std::vector<int> fired;
	fired_log = &fired;
	RunOps ops{from, &w.base};
	for (unsigned long j = from;; j++) {
		ops.jiffies_now = j;
		run_timers(&w.base, ops);
		if (j == to)
			break;
	}
	EXPECT_EQ(ops.wrong, 0);
	fired_log = nullptr;
	return fired;
}

TEST(TimerWheelSlots, PlacementByDistance)
{
	const unsigned long now = 0x1000;
	struct Case {
		unsigned long delta;
		Place where;
	};
	const Case cases[] = {
		{0, {1, static_cast<int>(now & 255)}},
		{255, {1, static_cast<int>((now + 255) & 255)}},
		{256, {2, static_cast<int>(((now + 256) >> 8) & 63)}},
		{(1UL << 14) - 1, {2, static_cast<int>(((now + (1UL << 14) - 1) >> 8) & 63)}},
		{1UL << 14, {3, static_cast<int>(((now + (1UL << 14)) >> 14) & 63)}},
		{(1UL << 20) - 1, {3, static_cast<int>(((now + (1UL << 20) - 1) >> 14) & 63)}},
		{1UL << 20, {4, static_cast<int>(((now + (1UL << 20)) >> 20) & 63)}},
		{1UL << 26, {5, static_cast<int>(((now + (1UL << 26)) >> 26) & 63)}},
		{0xffffffffUL, {5, static_cast<int>(((now + 0xffffffffUL) >> 26) & 63)}},
	};
	for (const Case &c : cases) {
		Wheel w(now);
		TestTimer t;
		arm(w, t, now + c.delta, 1);
		EXPECT_EQ(place_of(w, &t.t), c.where) << "delta " << c.delta;
	}
}

TEST(TimerWheelSlots, ExpiryInThePastRunsAtTheNextJiffy)
{
	const unsigned long now = 5000;
	Wheel w(now);
	TestTimer t;
	arm(w, t, now - 10, 7);
	EXPECT_EQ(place_of(w, &t.t), (Place{1, static_cast<int>(now & 255)}));
	EXPECT_EQ(run_to(w, now, now), std::vector<int>{7});
	EXPECT_FALSE(timer_pending(&t.t));
	EXPECT_EQ(w.base.all_timers, 0UL);
}

TEST(TimerWheelSlots, VeryFarTimerKeepsItsExpiryAndCascadesDown)
{
	const unsigned long now = 0;
	Wheel w(now);
	TestTimer t;
	const unsigned long far = now + (1UL << 33);
	arm(w, t, far, 3);
	// Parked as if 0xffffffff jiffies away.
	EXPECT_EQ(place_of(w, &t.t), (Place{5, static_cast<int>(((now + MAX_TVAL) >> 26) & 63)}));
	EXPECT_EQ(t.t.expires, far);

	// Jump the wheel close to the parked slot's cascade point: cascading
	// re-parks it, still at its expiry.
	w.base.timer_jiffies = 0xfc000000UL;
	std::vector<int> fired = run_to(w, w.base.timer_jiffies, w.base.timer_jiffies);
	EXPECT_TRUE(fired.empty());
	EXPECT_TRUE(timer_pending(&t.t));
	EXPECT_EQ(t.t.expires, far);
}

// Runs the wheel straight to `to` in one call, as a late softirq would.
std::vector<int> run_once_to(Wheel &w, unsigned long to)
{
	std::vector<int> fired;
	fired_log = &fired;
	RunOps ops{to, &w.base};
	run_timers(&w.base, ops);
	EXPECT_EQ(ops.wrong, 0);
	fired_log = nullptr;
	return fired;
}

TEST(TimerWheelCascade, AllFourLevelsAtTheirBoundary)
{
	// At 0x4000000 bits 0-25 are zero: that jiffy cascades tv2 to tv5.
	const unsigned long T = 0x4000000UL;
	Wheel w(0);
	TestTimer t2, t3, t4, t5;
	// Each timer is armed early enough to land in its level's slot that
	// the boundary cascades.
	arm(w, t5, T + 5, 5);
	EXPECT_EQ(place_of(w, &t5.t), (Place{5, 1}));
	EXPECT_TRUE(run_once_to(w, T - (1UL << 20) - 5).empty());
	arm(w, t4, T + 7, 4);
	EXPECT_EQ(place_of(w, &t4.t), (Place{4, 0}));
	EXPECT_TRUE(run_once_to(w, T - (1UL << 14) - 5).empty());
	arm(w, t3, T + 9, 3);
	EXPECT_EQ(place_of(w, &t3.t), (Place{3, 0}));
	EXPECT_TRUE(run_once_to(w, T - (1UL << 8) - 5).empty());
	arm(w, t2, T + 11, 2);
	EXPECT_EQ(place_of(w, &t2.t), (Place{2, 0}));
	EXPECT_EQ(place_of(w, &t5.t), (Place{5, 1}));

	// Up to the jiffy before the boundary nothing moves.
	EXPECT_TRUE(run_once_to(w, T - 1).empty());
	EXPECT_EQ(place_of(w, &t5.t).level, 5);
	// Processing the boundary jiffy brings all four down to tv1.
	EXPECT_TRUE(run_once_to(w, T).empty());
	for (TestTimer *t : {&t2, &t3, &t4, &t5})
		EXPECT_EQ(place_of(w, &t->t).level, 1) << t->id;
	EXPECT_EQ(w.base.all_timers, 4UL);
	EXPECT_EQ(run_once_to(w, T + 11), (std::vector<int>{5, 4, 3, 2}));
}

TEST(TimerWheelCascade, TimersFireNoEarlierThanAskedAndInOrder)
{
	const unsigned long start = 0xfffedb08UL; // the boot value of jiffies
	Wheel w(start);
	const unsigned long deltas[] = {1, 255, 256, 257, 300, 1000, 16383, 16384, 20000, 70000};
	std::vector<TestTimer> timers(std::size(deltas));
	for (size_t i = 0; i < std::size(deltas); i++)
		arm(w, timers[i], start + deltas[i], static_cast<int>(i));

	std::vector<int> all;
	for (size_t i = 0; i < std::size(deltas); i++) {
		unsigned long due = start + deltas[i];
		// Nothing fires the jiffy before it is due...
		if (time_after_eq(due - 1, w.base.timer_jiffies)) {
			std::vector<int> early = run_to(w, w.base.timer_jiffies, due - 1);
			EXPECT_TRUE(early.empty()) << "timer " << i;
		}
		// ...and it fires when due.
		std::vector<int> now = run_to(w, w.base.timer_jiffies, due);
		EXPECT_EQ(now, std::vector<int>{static_cast<int>(i)});
	}
	EXPECT_EQ(w.base.all_timers, 0UL);
	EXPECT_EQ(w.base.active_timers, 0UL);
}

TEST(TimerWheelCascade, OneSlotRunsInQueueingOrder)
{
	Wheel w(100);
	TestTimer a, b, c;
	arm(w, a, 110, 1);
	arm(w, b, 110, 2);
	arm(w, c, 110, 3);
	EXPECT_EQ(run_to(w, 100, 110), (std::vector<int>{1, 2, 3}));
}

TEST(TimerWheelCounters, RemovalAndDeferrable)
{
	Wheel w(1000);
	TestTimer a, d;
	arm(w, a, 1500, 1);
	arm(w, d, 1200, 2, TIMER_DEFERRABLE);
	EXPECT_EQ(w.base.all_timers, 2UL);
	EXPECT_EQ(w.base.active_timers, 1UL);
	EXPECT_EQ(w.base.next_timer, 1500UL);

	EXPECT_EQ(detach_if_pending(&a.t, &w.base, true, 1000), 1);
	EXPECT_EQ(a.t.entry.next, nullptr);
	EXPECT_EQ(reinterpret_cast<unsigned long>(a.t.entry.prev), 0xdead000000200200UL);
	EXPECT_EQ(w.base.next_timer, w.base.timer_jiffies);
	EXPECT_EQ(detach_if_pending(&a.t, &w.base, true, 1000), 0);

	// The last removal lets the idle wheel jump to now.
	EXPECT_EQ(detach_if_pending(&d.t, &w.base, true, 4000), 1);
	EXPECT_EQ(w.base.all_timers, 0UL);
	EXPECT_EQ(w.base.timer_jiffies, 4000UL);
}

TEST(TimerWheelSearch, NextExpirySkipsDeferrableTimers)
{
	Wheel w(1000);
	EXPECT_EQ(next_timer_interrupt(&w.base), 1000 + NEXT_TIMER_MAX_DELTA);
	TestTimer d;
	arm(w, d, 1010, 1, TIMER_DEFERRABLE);
	EXPECT_EQ(next_timer_interrupt(&w.base), 1000 + NEXT_TIMER_MAX_DELTA);

	const unsigned long targets[] = {1005, 1255, 1300, 5000, 40000, 2000000, 100000000};
	for (unsigned long target : targets) {
		Wheel w2(1000);
		TestTimer t, later;
		arm(w2, later, target + 77, 2);
		arm(w2, t, target, 1);
		EXPECT_EQ(next_timer_interrupt(&w2.base), target) << target;
	}
}

TEST(TimerSlack, AutomaticAndExplicit)
{
	struct timer_list t = {};
	t.slack = -1;
	const unsigned long now = 0x100000;
	// Under 256 jiffies: no slack.
	EXPECT_EQ(apply_slack(&t, now + 255, now), now + 255);
	// 1000 jiffies: the limit is 3 later; the result keeps the bits above
	// the highest one in which expiry and limit differ.
	unsigned long e = now + 1000;
	unsigned long limit = e + 1000 / 256;
	unsigned long mask = e ^ limit;
	int bit = 63 - __builtin_clzl(mask);
	unsigned long expect = limit & ~((1UL << bit) - 1);
	EXPECT_EQ(apply_slack(&t, e, now), expect);
	EXPECT_GE(apply_slack(&t, e, now), e);
	EXPECT_LE(apply_slack(&t, e, now), limit);
	// Explicit slack 0: none at all.
	t.slack = 0;
	EXPECT_EQ(apply_slack(&t, now + 100000, now), now + 100000);
	t.slack = 16;
	unsigned long r = apply_slack(&t, now + 17, now);
	EXPECT_GE(r, now + 17);
	EXPECT_LE(r, now + 33);
	EXPECT_EQ(r % 32, 0UL);
}

TEST(TimerRounding, QuarterSecondRuleAndPastValues)
{
	const unsigned long now = 1000;
	// Processor 0: 61 past a second rounds down, 62 rounds up.
	EXPECT_EQ(round_jiffies_common(250 * 10 + 61, 0, false, now), 250UL * 10);
	EXPECT_EQ(round_jiffies_common(250 * 10 + 62, 0, false, now), 250UL * 11);
	// Forced up.
	EXPECT_EQ(round_jiffies_common(250 * 10 + 1, 0, true, now), 250UL * 11);
	// Processor 2 is skewed by 6 jiffies.
	EXPECT_EQ(round_jiffies_common(250 * 10 + 61, 2, false, now), 250UL * 10 + 244);
	// A rounded value not in the future gives j back.
	EXPECT_EQ(round_jiffies_common(1010, 0, false, now), 1010UL);
}

TEST(HrtimerForward, OverrunCounts)
{
	const ktime_t res = 4000000;
	struct Case {
		ktime_t expires, now, interval;
		u64 overrun;
		ktime_t new_expires;
	};
	const Case cases[] = {
		{1000, 999, 100, 0, 1000},               // not expired yet
		{1000, 1000, 4000000, 1, 4001000},       // due now: one interval
		{0, 12000000, 4000000, 4, 16000000},     // exactly on an interval
		{0, 12000001, 4000000, 4, 16000000},     // just past one
		{0, 3999999, 4000000, 1, 4000000},       // below one interval
		{0, 10000000, 1000, 3, 12000000},        // interval raised to the resolution
	};
	for (const Case &c : cases) {
		ktime_t e = c.expires, s = c.expires;
		EXPECT_EQ(hrtimer_math::forward(&e, &s, c.now, c.interval, res), c.overrun)
			<< c.expires << " " << c.now << " " << c.interval;
		EXPECT_EQ(e, c.new_expires);
		EXPECT_EQ(s, c.new_expires);
		if (c.overrun) {
			EXPECT_GT(e, c.now);
		}
	}
	// Near the end of the range the last interval saturates.
	ktime_t e = KTIME_MAX - 10, s = e;
	EXPECT_EQ(hrtimer_math::forward(&e, &s, KTIME_MAX - 5, 100, 1), 1ULL);
	EXPECT_EQ(e, KTIME_MAX);
}

TEST(KtimeArithmetic, AddSafeSaturates)
{
	EXPECT_EQ(ktime_add_safe(KTIME_MAX - 1, 5), KTIME_MAX);
	EXPECT_EQ(ktime_add_safe(100, 5), 105);
	EXPECT_EQ(ktime_set(KTIME_SEC_MAX, 0), KTIME_MAX);
}

TEST(ClockeventsMath, DeltaConversions)
{
	using namespace clockevents_math;
	// 1 GHz-ish: mult 2^32 / 1 with shift 32 means 1 tick per ns.
	EXPECT_EQ(delta2ns(1, 1U << 31, 31, false), 1000ULL); // a minimum of one tick is 1 us
	// PIT-like 1193182 Hz with shift 32: mult = 1193182 * 2^32 / 1e9.
	u32 mult = static_cast<u32>((1193182ULL << 32) / 1000000000ULL);
	u64 ns = delta2ns(0x7fff, mult, 32, true);
	// Converting back stays within the limit.
	EXPECT_LE((ns * mult) >> 32, 0x7fffULL);
	u64 min_ns = delta2ns(0xf, mult, 32, false);
	EXPECT_GE((min_ns * mult) >> 32, 0xfULL - 1);
	// Overflowing shifts saturate.
	EXPECT_EQ(delta2ns(~0UL, 1, 32, true), ~0ULL);

	// Sleep range: 2^32 ticks at 1 Hz is capped at 600 s; at least 1 s.
	EXPECT_EQ(config_range_seconds(1UL << 32, 1), 600U);
	EXPECT_EQ(config_range_seconds(100, 1000), 1U);
	EXPECT_EQ(config_range_seconds(0xffffffffUL, 1000), 4294967U);

	// Clamping.
	EXPECT_EQ(ns2ticks(1, 1000, 1000000, 1U << 31, 31), 1000UL);
	EXPECT_EQ(ns2ticks(5000000, 1000, 1000000, 1U << 31, 31), 1000000UL);
}

TEST(ClockeventsMath, MinDeltaWidening)
{
	using namespace clockevents_math;
	std::vector<u64> seq;
	for (u64 cur = 1000; cur; cur = widen_min_delta(cur))
		seq.push_back(cur);
	ASSERT_GE(seq.size(), 4U);
	EXPECT_EQ(seq[1], 5000ULL);
	EXPECT_EQ(seq[2], 7500ULL);
	EXPECT_EQ(seq[3], 11250ULL);
	EXPECT_EQ(seq.back(), 4000000ULL);
	EXPECT_EQ(widen_min_delta(4000000), 0ULL);
}

} // namespace
