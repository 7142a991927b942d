// Per-entity load tracking arithmetic: geometrically decaying sums of
// runnable time. Time counts in units of 1024 ns, a period is 1024 units,
// and a period n periods back weighs y^n with y^32 = 1/2.
#include <varno/kernel.h>

#include "fair_time.h"

// floor((2^32 - 1) * y^n).
static constexpr u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb,
	0xdbfbb796, 0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9,
	0xbd08a39e, 0xb8fbaf46, 0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9,
	0xa2704302, 0x9ef5325f, 0x9b8d39b9, 0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a,
	0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

// The sum of 1024 * y^i for i = 1..n, rounded down at each step.
static constexpr u32 runnable_avg_yN_sum[LOAD_AVG_PERIOD + 1] = {
	0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
	9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
	17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

// Each sum entry follows from the one before it; check the table against
// that rule where it is written down.
constexpr bool sum_table_follows_rule()
{
	for (int n = 1; n <= LOAD_AVG_PERIOD; n++) {
		u64 expect = ((static_cast<u64>(runnable_avg_yN_sum[n - 1]) + 1024) *
			      runnable_avg_yN_inv[1]) >> 32;
		if (expect != runnable_avg_yN_sum[n])
			return false;
	}
	return true;
}
static_assert(sum_table_follows_rule());

// val * y^n.
u64 decay_load(u64 val, u64 n)
{
	if (!n)
		return val;
	if (unlikely(n > LOAD_AVG_PERIOD * 63))
		return 0;
	if (unlikely(n >= LOAD_AVG_PERIOD)) {
		val >>= n / LOAD_AVG_PERIOD;
		n %= LOAD_AVG_PERIOD;
	}
	return (val * runnable_avg_yN_inv[n]) >> 32;
}

// The sum of 1024 * y^i for i = 1..n.
u32 __compute_runnable_contrib(u64 n)
{
	if (likely(n <= LOAD_AVG_PERIOD))
		return runnable_avg_yN_sum[n];
	if (unlikely(n >= LOAD_AVG_MAX_N))
		return LOAD_AVG_MAX;

	u32 contrib = 0;
	do {
		contrib /= 2;
		contrib += runnable_avg_yN_sum[LOAD_AVG_PERIOD];
		n -= LOAD_AVG_PERIOD;
	} while (n > LOAD_AVG_PERIOD);
	return static_cast<u32>(decay_load(contrib, n)) + runnable_avg_yN_sum[n];
}

// The rest of __update_entity_runnable_avg when the delta units since
// the last update reach a period boundary: the current period is
// completed, the sums decay by the periods passed, and the full periods
// and the start of the new one are added. Returns 1.
int runnable_avg_cross_periods(struct sched_avg *sa, u64 delta, int runnable)
{
	u32 delta_w = 1024 - sa->runnable_avg_period % 1024;
	if (runnable)
		sa->runnable_avg_sum += delta_w;
	sa->runnable_avg_period += delta_w;
	delta -= delta_w;

	u64 periods = delta / 1024;
	delta %= 1024;
	sa->runnable_avg_sum = static_cast<u32>(decay_load(sa->runnable_avg_sum, periods + 1));
	sa->runnable_avg_period = static_cast<u32>(decay_load(sa->runnable_avg_period, periods + 1));

	u32 runnable_contrib = __compute_runnable_contrib(periods);
	if (runnable)
		sa->runnable_avg_sum += runnable_contrib;
	sa->runnable_avg_period += runnable_contrib;

	if (runnable)
		sa->runnable_avg_sum += static_cast<u32>(delta);
	sa->runnable_avg_period += static_cast<u32>(delta);
	return 1;
}
