// Decisions of the frequency-scaling core that need no lock or list: which
// drivers may register, how names compare, which governor events a
// governor's state admits, where a target lands within the limits, and
// the bounds of the list files. drivers/cpufreq/cpufreq.cpp calls these;
// the host tests drive them.
#pragma once

#include <varno/types.h>

namespace cpufreq_rules {

// Length of driver and governor names, the terminating NUL included.
inline constexpr unsigned int name_len = 16;

// Governor events.
inline constexpr unsigned int gov_start = 1;
inline constexpr unsigned int gov_stop = 2;
inline constexpr unsigned int gov_limits = 3;

// A page less the room for the last entry and the newline: the processor
// lists and the governor list stop once they have written this much.
inline constexpr unsigned long cpu_list_limit = 4096 - 5;
inline constexpr unsigned long governor_list_limit = 4096 - (name_len + 2);

// A driver has verify and init, exactly one kind of setting operation, and
// the intermediate pair whole or not at all.
constexpr bool driver_ops_valid(bool verify, bool init, bool setpolicy, bool target, bool get_intermediate,
				bool target_intermediate)
{
	if (!verify || !init)
		return false;
	if (setpolicy == target)
		return false;
	return get_intermediate == target_intermediate;
}

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Governor and policy names compare without regard to case over their
// first name_len characters.
constexpr bool same_name(const char *a, const char *b)
{
	for (unsigned int i = 0; i < name_len; i++) {
		if (lower(a[i]) != lower(b[i]))
			return false;
		if (!a[i])
			return true;
	}
	return true;
}

// A governor starts only when stopped, and is stopped or told of new
// limits only while it runs; other events always pass.
constexpr bool governor_event_allowed(bool enabled, unsigned int event)
{
	if (event == gov_start)
		return !enabled;
	if (event == gov_stop || event == gov_limits)
		return enabled;
	return true;
}

// A target frequency brought within [min, max]: the upper bound first, so
// that crossed limits give min.
constexpr unsigned int clamp_target(unsigned int target, unsigned int min, unsigned int max)
{
	if (target > max)
		target = max;
	if (target < min)
		target = min;
	return target;
}

// Tick counts in microseconds.
constexpr u64 ticks_to_usecs(u64 ticks, unsigned int hz) { return ticks * (1000000u / hz); }

} // namespace cpufreq_rules
