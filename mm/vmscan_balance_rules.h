// The arithmetic of reclaim's scan balance: which kinds of page a pass
// scans, how the anonymous and file lists are weighed by swappiness and by
// how often recently scanned pages proved to be in use, how many pages of
// each list a priority asks for, and how the remaining work is cut once
// the goal is met. Pure functions over plain numbers, used by the kernel's
// shrink_lruvec and checked on the host.
#pragma once

#include <varno/types.h>

namespace vmscan_rules {

enum class scan_balance : int {
	SCAN_EQUAL = 0, // scan the lists by size alone
	SCAN_FRACT = 1, // weigh anonymous against file pages
	SCAN_ANON = 2,	// anonymous pages only
	SCAN_FILE = 3,	// file pages only
};

// Pages taken from a list at once.
inline constexpr unsigned long SWAP_CLUSTER_MAX = 32;
inline constexpr int DEF_PRIORITY = 12;

// What the choice of balance looks at.
struct balance_inputs {
	bool may_swap;
	long nr_swap_pages; // free swap slots
	bool cgroup_reclaim;
	int swappiness;
	int priority;
	unsigned long anon; // both anonymous lists
	unsigned long file; // both file lists
	unsigned long zone_free;
	unsigned long zone_high_wmark;
	bool inactive_file_is_low;
};

// The first rule that matches wins.
constexpr scan_balance choose_scan_balance(const balance_inputs &in)
{
	if (!in.may_swap || in.nr_swap_pages <= 0)
		return scan_balance::SCAN_FILE;
	if (in.cgroup_reclaim && in.swappiness == 0)
		return scan_balance::SCAN_FILE;
	if (in.priority == 0 && in.swappiness != 0)
		return scan_balance::SCAN_EQUAL;
	// Global reclaim with the file pages nearly gone: anonymous pages must go.
	if (!in.cgroup_reclaim && in.file + in.zone_free <= in.zone_high_wmark)
		return scan_balance::SCAN_ANON;
	if (!in.inactive_file_is_low)
		return scan_balance::SCAN_FILE;
	return scan_balance::SCAN_FRACT;
}

// Halves the recent counts of a kind once they exceed a quarter of its
// lists, so that old history fades.
constexpr void decay_reclaim_stat(unsigned long &recent_scanned, unsigned long &recent_rotated,
				  unsigned long lru_pages)
{
	if (recent_scanned > lru_pages / 4) {
		recent_scanned /= 2;
		recent_rotated /= 2;
	}
}

struct scan_fraction {
	u64 fraction[2]; // index 0 anonymous, 1 file
	u64 denominator;
};

// The share of each kind: its priority (swappiness for anonymous pages,
// 200 - swappiness for file pages) times the scans per rotation.
constexpr scan_fraction fraction_by_use(int swappiness, const unsigned long recent_scanned[2],
					const unsigned long recent_rotated[2])
{
	const u64 anon_prio = static_cast<u64>(swappiness);
	const u64 file_prio = static_cast<u64>(200 - swappiness);
	const u64 ap = anon_prio * (recent_scanned[0] + 1) / (recent_rotated[0] + 1);
	const u64 fp = file_prio * (recent_scanned[1] + 1) / (recent_rotated[1] + 1);
	return scan_fraction{{ap, fp}, ap + fp + 1};
}

// The pages asked of one list of size pages. The second pass, taken only
// when the first asked for nothing, lets a forced scan look at up to 32.
constexpr unsigned long list_scan_count(unsigned long size, int priority, bool second_pass, bool force_scan,
					scan_balance balance, const scan_fraction &fraction, bool file)
{
	unsigned long scan = size >> priority;
	if (second_pass && scan == 0 && force_scan)
		scan = size < SWAP_CLUSTER_MAX ? size : SWAP_CLUSTER_MAX;
	switch (balance) {
	case scan_balance::SCAN_EQUAL:
		break;
	case scan_balance::SCAN_FRACT:
		scan = static_cast<unsigned long>(static_cast<u64>(scan) * fraction.fraction[file] /
						  fraction.denominator);
		break;
	case scan_balance::SCAN_FILE:
	case scan_balance::SCAN_ANON:
		if ((balance == scan_balance::SCAN_FILE) != file)
			scan = 0;
		break;
	}
	return scan;
}

// The lists in scan order: inactive anon, active anon, inactive file,
// active file (the enum lru_list values 0 to 3).
inline constexpr int NR_EVICTABLE_LISTS = 4;

// Once the goal is met with both kinds left, the smaller kind stops and
// the larger is cut to the share of its target not yet done. nr and
// targets are indexed as the lists; answers false when either kind has
// nothing left (the scan then just finishes).
constexpr bool proportional_cut(unsigned long nr[NR_EVICTABLE_LISTS],
				const unsigned long targets[NR_EVICTABLE_LISTS])
{
	const unsigned long nr_anon = nr[0] + nr[1];
	const unsigned long nr_file = nr[2] + nr[3];
	if (!nr_file || !nr_anon)
		return false;
	int stop; // first list of the kind that stops
	int cut;  // first list of the kind that is cut
	unsigned long percentage;
	if (nr_file > nr_anon) {
		const unsigned long anon_targets = targets[0] + targets[1] + 1;
		percentage = nr_anon * 100 / anon_targets;
		stop = 0;
		cut = 2;
	} else {
		const unsigned long file_targets = targets[2] + targets[3] + 1;
		percentage = nr_file * 100 / file_targets;
		stop = 2;
		cut = 0;
	}
	nr[stop] = 0;
	nr[stop + 1] = 0;
	for (int lru = cut; lru < cut + 2; lru++) {
		const unsigned long scanned = targets[lru] - nr[lru];
		unsigned long remaining = targets[lru] * (100 - percentage) / 100;
		remaining -= remaining < scanned ? remaining : scanned;
		nr[lru] = remaining;
	}
	return true;
}

// A zone scanned six times over since a page was last freed in it is left
// alone until one is.
constexpr bool zone_reclaimable_by_scans(unsigned long pages_scanned, unsigned long reclaimable_pages)
{
	return pages_scanned < reclaimable_pages * 6;
}

} // namespace vmscan_rules
