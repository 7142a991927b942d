// Deadline bandwidth: fractions of a processor in 20-bit fixed point, and
// the admission test that keeps the admitted deadline tasks of a root
// domain within the real-time limit times its active processors. Pure
// arithmetic, shared by the deadline class, the policy calls, the
// real-time sysctl handler and the host tests.
#pragma once

#include <varno/spinlock_types.h>
#include <varno/types.h>

// An unlimited runtime, or an unlimited per-processor bandwidth.
constexpr u64 RUNTIME_INF = ~0ULL;
constexpr unsigned BW_SHIFT = 20;
constexpr u64 BW_UNIT = 1ULL << BW_SHIFT;

constexpr u64 to_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return BW_UNIT;
	if (period == 0)
		return 0;
	return (runtime << BW_SHIFT) / period;
}
static_assert(to_ratio(1000000, 950000) == 996147);
static_assert(to_ratio(0, 5) == 0 && to_ratio(7, RUNTIME_INF) == BW_UNIT);

// The admission state of one root domain.
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw; // allowed per processor, RUNTIME_INF for no limit; lock
	u64 total_bw; // admitted so far; lock
};

// total_bw without old_bw. A task's share is always in its domain's total,
// except when the domains were rebuilt while its policy changed: then the
// total is short of it, and it stops at zero rather than wrapping.
constexpr u64 dl_total_without(u64 total_bw, u64 old_bw)
{
	return total_bw > old_bw ? total_bw - old_bw : 0;
}

// Whether replacing old_bw by new_bw in total_bw would exceed bw on cpus
// processors.
constexpr bool __dl_overflow(u64 bw, u64 total_bw, int cpus, u64 old_bw, u64 new_bw)
{
	return bw != RUNTIME_INF && bw * static_cast<u64>(cpus) < dl_total_without(total_bw, old_bw) + new_bw;
}

// What a policy change asks of the admission test.
enum class DlChange {
	enter, // a task enters the deadline policy
	change, // a deadline task gets new parameters
	leave, // a deadline task leaves the policy
	other, // boosted into the class without the policy: refused
};

// The new total when admitted, or false. Leaving always succeeds.
constexpr bool dl_admit(DlChange change, u64 bw, int cpus, u64 *total_bw, u64 old_bw, u64 new_bw)
{
	switch (change) {
	case DlChange::enter:
		if (__dl_overflow(bw, *total_bw, cpus, 0, new_bw))
			return false;
		*total_bw += new_bw;
		return true;
	case DlChange::change:
		if (__dl_overflow(bw, *total_bw, cpus, old_bw, new_bw))
			return false;
		*total_bw = dl_total_without(*total_bw, old_bw) + new_bw;
		return true;
	case DlChange::leave:
		*total_bw = dl_total_without(*total_bw, old_bw);
		return true;
	case DlChange::other:
		break;
	}
	return false;
}
