// The paravirtual clock's arithmetic: the scaled TSC delta, the frequency
// a record implies, the monotonic guard and the wall clock.
#include <asm/kvm_para_rules.h>
#include <asm/pvclock_rules.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace pvclock_rules;

namespace {

TEST(PvclockScale, ShiftThenMultiplyAt128Bits)
{
	struct {
		u64 delta;
		u32 mul;
		s8 shift;
		u64 expect;
	} cases[] = {
		// Shift -1 and multiplier one half: four ticks are one nanosecond.
		{4, 0x80000000u, -1, 1},
		{4, 0x80000000u, 0, 2},
		{4, 0x80000000u, 1, 4},
		{1000, 0xffffffffu, 0, 999},
		// A delta whose product needs more than 64 bits.
		{1ull << 40, 0xffffffffu, 2, ((1ull << 42) >> 32) * 0xffffffffull},
		{0, 0x12345678u, 3, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pvclock_scale_delta(c.delta, c.mul, c.shift), c.expect) << c.delta << " " << int(c.shift);
	EXPECT_EQ(pvclock_time(1004, 1000, 500, 0x80000000u, -1), 501u);
}

TEST(PvclockTscKhz, FromMultiplierAndShift)
{
	EXPECT_EQ(pvclock_tsc_khz(0x80000000u, 0), 2000000ul);
	EXPECT_EQ(pvclock_tsc_khz(0x80000000u, -1), 4000000ul);
	EXPECT_EQ(pvclock_tsc_khz(0x80000000u, 1), 1000000ul);
	// A record without multiplier is no frequency, not a division fault.
	EXPECT_EQ(pvclock_tsc_khz(0, 0), 0ul);
}

TEST(PvclockMonotonic, NeverBelowATimeAlreadyReturned)
{
	std::atomic<u64> last{0};
	auto load = [&] { return last.load(); };
	auto cmpxchg = [&](u64 old, u64 now) {
		last.compare_exchange_strong(old, now);
		return old;
	};
	EXPECT_EQ(pvclock_monotonic(100, load, cmpxchg), 100u);
	// A later reader computing a smaller time gets the first one.
	EXPECT_EQ(pvclock_monotonic(90, load, cmpxchg), 100u);
	EXPECT_EQ(pvclock_monotonic(100, load, cmpxchg), 100u);
	EXPECT_EQ(pvclock_monotonic(150, load, cmpxchg), 150u);
	EXPECT_EQ(last.load(), 150u);
}

TEST(PvclockMonotonic, ConcurrentReadersNeverSeeTimeGoBack)
{
	std::atomic<u64> last{0};
	auto worker = [&](u64 start, bool *ok) {
		u64 prev = 0;
		for (u64 i = 0; i < 20000; i++) {
			// Each reader's own clock is a little behind or ahead.
			const u64 got = pvclock_monotonic(
				start + i * 3, [&] { return last.load(); },
				[&](u64 old, u64 now) {
					last.compare_exchange_strong(old, now);
					return old;
				});
			if (got < prev || got < start + i * 3)
				*ok = false;
			prev = got;
		}
	};
	bool ok1 = true, ok2 = true;
	std::thread a(worker, 0, &ok1), b(worker, 7, &ok2);
	a.join();
	b.join();
	EXPECT_TRUE(ok1);
	EXPECT_TRUE(ok2);
}

TEST(PvclockWall, BootWallClockPlusTimeSinceBootNormalised)
{
	const wall_time w = pvclock_wall_time(1000, 999999999, 2);
	EXPECT_EQ(w.sec, 1001u);
	EXPECT_EQ(w.nsec, 1u);
	const wall_time z = pvclock_wall_time(0, 0, 5 * NSEC_PER_SEC_U64 + 7);
	EXPECT_EQ(z.sec, 5u);
	EXPECT_EQ(z.nsec, 7u);
}

} // namespace
