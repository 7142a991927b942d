// Refault detection: the shadow entry left by an eviction, and the
// activation decision taken from it when the page comes back.
#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/workingset_rules.h>

namespace {

using namespace workingset_rules;

struct TestPage {
	struct page *page = alloc_page(GFP_KERNEL);
	~TestPage()
	{
		if (page)
			__free_page(page);
	}
};

} // namespace

KTEST(workingset, shadow_entry_holds_clock_node_and_zone)
{
	TestPage t;
	KT_ASSERT(t.page);
	struct zone *zone = page_zone(t.page);
	const unsigned long before = static_cast<unsigned long>(atomic_long_read(&zone->inactive_age));
	const auto shadow = reinterpret_cast<unsigned long>(workingset_eviction(nullptr, t.page));
	const unsigned long after = static_cast<unsigned long>(atomic_long_read(&zone->inactive_age));
	// An exceptional entry, never mistaken for a page pointer.
	KT_EXPECT_EQ(shadow & 3UL, 2UL);
	const unpacked_shadow unpacked = unpack_shadow(shadow);
	KT_EXPECT_EQ(unpacked.zid, static_cast<int>(zone_idx(zone)));
	KT_EXPECT_EQ(unpacked.nid, zone->node);
	// The clock after this eviction's own step.
	KT_EXPECT(unpacked.eviction > (before & EVICTION_MASK) && unpacked.eviction <= (after & EVICTION_MASK));
}

// The distance from eviction to refault, against the zone's active file
// list: close refaults come back active, far ones do not, and both count
// as refaults. The clock is 54 bits wide, so a full turn looks close.
KTEST(workingset, refault_is_activated_only_within_the_active_file_list)
{
	TestPage t;
	KT_ASSERT(t.page);
	struct zone *zone = page_zone(t.page);
	struct Case {
		const char *name;
		long far_beyond_active; // added to the clock beyond the active list's size
		long extra;
		bool activated;
	};
	const Case cases[] = {
		{"no eviction in between", 0, 0, true},
		{"more evictions than active pages", 1, 1000000, false},
		{"clock turned a full 2^54", 0, 1L << 54, true},
	};
	for (const Case &c : cases) {
		// A shadow left `advance` clock steps before now, built from a
		// snapshot: the zone's live clock is never moved, so real
		// evictions and refaults meanwhile keep their distances. Those
		// can only lengthen this one's distance by a few steps.
		const long advance =
			c.far_beyond_active ? static_cast<long>(zone_page_state(zone, NR_ACTIVE_FILE)) + c.extra : c.extra;
		const unsigned long now = static_cast<unsigned long>(atomic_long_read(&zone->inactive_age));
		void *shadow = reinterpret_cast<void *>(
			pack_shadow((now - static_cast<unsigned long>(advance)) & EVICTION_MASK, zone->node, zone_idx(zone)));
		const unsigned long refaults = zone_page_state_snapshot(zone, WORKINGSET_REFAULT);
		const unsigned long activations = zone_page_state_snapshot(zone, WORKINGSET_ACTIVATE);
		const bool activated = workingset_refault(shadow);
		KT_EXPECT_EQ(activated, c.activated);
		// Other refaults in the zone may add to both counts.
		KT_EXPECT(zone_page_state_snapshot(zone, WORKINGSET_REFAULT) >= refaults + 1);
		if (c.activated)
			KT_EXPECT(zone_page_state_snapshot(zone, WORKINGSET_ACTIVATE) >= activations + 1);
	}
}

// Activation advances the clock as eviction does.
KTEST(workingset, activation_advances_the_zone_clock)
{
	TestPage t;
	KT_ASSERT(t.page);
	struct zone *zone = page_zone(t.page);
	const long before = atomic_long_read(&zone->inactive_age);
	workingset_activation(t.page);
	KT_EXPECT(atomic_long_read(&zone->inactive_age) > before);
}
