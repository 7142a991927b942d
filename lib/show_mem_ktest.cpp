// The memory summary: its page counts over a node's populated zones, and
// the poisoned-page count it reports.
#include <varno/atomic.h>
#include <varno/dump_stack.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>

extern "C" void show_mem_node_pages(struct pglist_data *pgdat, unsigned long *total,
				    unsigned long *reserved);

KTEST(show_mem, reserved_pages_add_up_over_populated_zones)
{
	auto *pgdat = static_cast<struct pglist_data *>(kzalloc(sizeof(struct pglist_data), GFP_KERNEL));
	KT_ASSERT(pgdat != nullptr);
	spin_lock_init(&pgdat->node_size_lock);
	const struct {
		int zone;
		unsigned long present, managed;
	} zones[] = {
		{ZONE_DMA32, 1000, 900}, // 100 reserved
		{ZONE_NORMAL, 500, 450}, // 50 reserved
		{ZONE_MOVABLE, 0, 7},	 // not populated: counts nothing
	};
	for (const auto &z : zones) {
		pgdat->node_zones[z.zone].present_pages = z.present;
		pgdat->node_zones[z.zone].managed_pages = z.managed;
	}
	// The counts add to what the caller has gathered from earlier nodes.
	unsigned long total = 10, reserved = 1;
	show_mem_node_pages(pgdat, &total, &reserved);
	KT_EXPECT_EQ(total, 1510UL);
	KT_EXPECT_EQ(reserved, 151UL);
	KT_EXPECT(!spin_is_locked(&pgdat->node_size_lock));
	kfree(pgdat);
}

KTEST(show_mem, summary_reports_the_poisoned_page_count)
{
	// A count no other line of the summary shows.
	constexpr long marker = 987651;
	atomic_long_add(marker, &num_poisoned_pages);
	char needle[48];
	snprintf(needle, sizeof(needle), "%ld pages hwpoisoned", atomic_long_read(&num_poisoned_pages));
	const int before = ktest_log_count(needle);
	show_mem(0);
	const int after = ktest_log_count(needle);
	atomic_long_sub(marker, &num_poisoned_pages);
	KT_ASSERT(before >= 0);
	KT_EXPECT_EQ(after, before + 1);
}
