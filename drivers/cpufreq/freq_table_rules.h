// Frequency-table arithmetic: the hardware limits a table gives, the limits
// a policy may keep, and the entry that best meets a target. The table
// code (drivers/cpufreq/freq_table.cpp) calls these on policy fields; the
// host tests drive them with plain tables.
//
// An entry is any record with `flags` and `frequency`; a table ends at the
// first entry whose frequency is the end marker, and entries marked invalid
// are skipped.
#pragma once

#include <varno/types.h>

namespace freq_table_rules {

inline constexpr u32 entry_invalid = 0xFFFFFFFFu;
inline constexpr u32 table_end = 0xFFFFFFFEu;
inline constexpr u32 boost_flag = 1u << 0;
inline constexpr unsigned int relation_l = 0;
inline constexpr unsigned int relation_h = 1;

// Calls visit(index, entry) for every valid entry up to the end marker.
template <typename Entry, typename Visit>
constexpr void for_each_valid_entry(const Entry *table, Visit visit)
{
	for (unsigned int i = 0; table[i].frequency != table_end; i++) {
		if (table[i].frequency == entry_invalid)
			continue;
		visit(i, table[i]);
	}
}

struct hw_limits {
	u32 min_freq; // the smallest counted frequency; all ones when none
	u32 max_freq; // the largest; 0 when none
	bool any;     // some entry counted
};

// The limits of a table; boost entries count only while boost is on.
// counted(entry) is told of each entry that counts.
template <typename Entry, typename Counted>
constexpr hw_limits table_limits(const Entry *table, bool boost_enabled, Counted counted)
{
	hw_limits l{0xFFFFFFFFu, 0, false};
	for_each_valid_entry(table, [&](unsigned int, const Entry &e) {
		if (!boost_enabled && (e.flags & boost_flag))
			return;
		counted(e);
		if (e.frequency < l.min_freq)
			l.min_freq = e.frequency;
		if (e.frequency > l.max_freq)
			l.max_freq = e.frequency;
		l.any = true;
	});
	return l;
}

// Brings min and max inside the hardware limits, in the order that decides
// the result when they are crossed.
constexpr void clamp_to_hardware(u32 hw_min, u32 hw_max, u32 &min, u32 &max)
{
	if (min < hw_min)
		min = hw_min;
	if (max < hw_min)
		max = hw_min;
	if (min > hw_max)
		min = hw_max;
	if (max > hw_max)
		max = hw_max;
	if (min > max)
		min = max;
}

// Adjusts min and max so that at least one entry (boost ones included)
// lies between them: when none does, max rises to the next entry above it.
template <typename Entry>
constexpr void verify_limits(const Entry *table, u32 hw_min, u32 hw_max, u32 &min, u32 &max)
{
	clamp_to_hardware(hw_min, hw_max, min, max);
	bool inside = false;
	u32 next_larger = 0xFFFFFFFFu;
	for_each_valid_entry(table, [&](unsigned int, const Entry &e) {
		if (e.frequency >= min && e.frequency <= max)
			inside = true;
		if (e.frequency > max && e.frequency < next_larger)
			next_larger = e.frequency;
	});
	if (!inside) {
		max = next_larger;
		clamp_to_hardware(hw_min, hw_max, min, max);
	}
}

// The index of the entry that best meets target within [min, max]: an
// exact match (the first), else for relation L the lowest above (the
// highest below when none is above), for relation H the highest below
// (the lowest above when none is below); ties go to the later entry.
// -1 when no entry lies within the limits.
template <typename Entry>
constexpr int find_target(const Entry *table, u32 min, u32 max, u32 target, unsigned int relation)
{
	int optimal = -1, suboptimal = -1;
	u32 optimal_freq = relation == relation_l ? 0xFFFFFFFFu : 0;
	u32 suboptimal_freq = relation == relation_l ? 0 : 0xFFFFFFFFu;
	for (unsigned int i = 0; table[i].frequency != table_end; i++) {
		const u32 freq = table[i].frequency;
		if (freq == entry_invalid || freq < min || freq > max)
			continue;
		if (freq == target)
			return static_cast<int>(i);
		if (relation == relation_h) {
			if (freq < target) {
				if (freq >= optimal_freq) {
					optimal_freq = freq;
					optimal = static_cast<int>(i);
				}
			} else if (freq <= suboptimal_freq) {
				suboptimal_freq = freq;
				suboptimal = static_cast<int>(i);
			}
		} else {
			if (freq > target) {
				if (freq <= optimal_freq) {
					optimal_freq = freq;
					optimal = static_cast<int>(i);
				}
			} else if (freq >= suboptimal_freq) {
				suboptimal_freq = freq;
				suboptimal = static_cast<int>(i);
			}
		}
	}
	return optimal >= 0 ? optimal : suboptimal;
}

// The index of the first valid entry at exactly freq, or -1.
template <typename Entry>
constexpr int find_index(const Entry *table, u32 freq)
{
	int found = -1;
	for_each_valid_entry(table, [&](unsigned int i, const Entry &e) {
		if (found < 0 && e.frequency == freq)
			found = static_cast<int>(i);
	});
	return found;
}

} // namespace freq_table_rules
