// The writer's side of the vvar page's time data: the steps of
// update_vsyscall on plain values, so that host tests run them against a
// reader model. The kernel passes its timekeeper's values and a write
// barrier.
#pragma once

#include <asm/vvar.h>

// What the timekeeper hands over.
struct vgtod_source {
	int vclock_mode;
	__UINT64_TYPE__ cycle_last;
	__UINT64_TYPE__ mask;
	__UINT32_TYPE__ mult;
	__UINT32_TYPE__ shift;
	__INT64_TYPE__ xtime_sec;
	__UINT64_TYPE__ xtime_nsec; // shifted nanoseconds
	__INT64_TYPE__ wtm_sec;     // wall to monotonic
	__INT64_TYPE__ wtm_nsec;
};

inline constexpr __UINT64_TYPE__ VGTOD_NSEC_PER_SEC = 1000000000ULL;

// Rewrites g under the sequence count: odd while the fields change, even
// (and advanced by two) once they are consistent again. wmb orders the
// count against the fields.
template <typename Barrier>
void vgtod_update(volatile vsyscall_gtod_data &g, const vgtod_source &s, Barrier wmb)
{
	g.seq = g.seq + 1;
	wmb();
	g.vclock_mode = s.vclock_mode;
	g.cycle_last = s.cycle_last;
	g.mask = s.mask;
	g.mult = s.mult;
	g.shift = s.shift;

	g.wall_time_sec = s.xtime_sec;
	g.wall_time_snsec = s.xtime_nsec;

	__INT64_TYPE__ mono_sec = s.xtime_sec + s.wtm_sec;
	__UINT64_TYPE__ mono_snsec = s.xtime_nsec + (static_cast<__UINT64_TYPE__>(s.wtm_nsec) << s.shift);
	while (mono_snsec >= (VGTOD_NSEC_PER_SEC << s.shift)) {
		mono_snsec -= VGTOD_NSEC_PER_SEC << s.shift;
		mono_sec++;
	}
	g.monotonic_time_sec = mono_sec;
	g.monotonic_time_snsec = mono_snsec;

	const __INT64_TYPE__ coarse_nsec = static_cast<__INT64_TYPE__>(s.xtime_nsec >> s.shift);
	g.wall_time_coarse_sec = s.xtime_sec;
	g.wall_time_coarse_nsec = coarse_nsec;
	__INT64_TYPE__ mc_sec = s.xtime_sec + s.wtm_sec;
	__INT64_TYPE__ mc_nsec = coarse_nsec + s.wtm_nsec;
	while (mc_nsec >= static_cast<__INT64_TYPE__>(VGTOD_NSEC_PER_SEC)) {
		mc_nsec -= VGTOD_NSEC_PER_SEC;
		mc_sec++;
	}
	while (mc_nsec < 0) {
		mc_nsec += VGTOD_NSEC_PER_SEC;
		mc_sec--;
	}
	g.monotonic_time_coarse_sec = mc_sec;
	g.monotonic_time_coarse_nsec = mc_nsec;
	wmb();
	g.seq = g.seq + 1;
}
