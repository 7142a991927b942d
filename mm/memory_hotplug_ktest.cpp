// Memory hot-plug as the device core drives it: ranges refused before any
// work, the online callback replaced once, and a block of the Movable zone
// that goes offline and online again, except while a page of it is held
// by someone off the LRU lists (the balloon-style online callback here
// keeps one), when offlining fails with -EBUSY and leaves it online.
#include <asm/setup.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>

namespace {

constexpr u64 section_bytes = 1ULL << SECTION_SIZE_BITS;

// The page the test callback held back from the allocator.
struct page *held_page;

// Onlines every page but the first, which stays in use off the LRU lists.
void hold_first_page(struct page *page)
{
	if (held_page) {
		generic_online_page(page);
		return;
	}
	held_page = page;
	__online_page_increment_counters(page);
	ClearPageReserved(page);
	init_page_count(page);
}

void other_callback(struct page *page) { generic_online_page(page); }

// The device core's online and offline, as the "state" file calls them.
int set_block_online(struct memory_block *mem, bool online)
{
	lock_device_hotplug();
	if (online)
		mem->online_type = ONLINE_KEEP;
	const int ret = online ? device_online(&mem->dev) : device_offline(&mem->dev);
	unlock_device_hotplug();
	return ret;
}

// The first online block of the Movable zone that goes offline (boot
// allocations at the top of memory keep some busy), left offline; null
// when there is none.
struct memory_block *offline_some_movable_block()
{
	for (unsigned long pfn = 0; pfn < max_pfn; pfn += PAGES_PER_SECTION) {
		if (!pfn_valid(pfn) || page_zonenum(pfn_to_page(pfn)) != ZONE_MOVABLE)
			continue;
		struct memory_block *mem = find_memory_block(__pfn_to_section(pfn));
		if (!mem)
			continue;
		if (mem->state == MEMSTATE_ONLINE && set_block_online(mem, false) == 0)
			return mem;
		put_device(&mem->dev);
	}
	return nullptr;
}

} // namespace

KTEST(memory_hotplug, ranges_refused_before_any_work)
{
	struct {
		u64 start, size;
		int result;
	} const cases[] = {
		{4ULL << 30, section_bytes / 2, -EINVAL},		  // half a section
		{(4ULL << 30) + (1ULL << 20), section_bytes, -EINVAL},	  // start inside a section
		{4ULL << 30, 0, -EINVAL},				  // nothing
		{(4ULL << 30) + 1, section_bytes, -EINVAL},		  // start below a page off
		{4ULL << 30, section_bytes + 1, -EINVAL},		  // size a byte past a section
		{0, section_bytes, -EEXIST},				  // boot RAM: its resource is taken
		{1ULL << MAX_PHYSMEM_BITS, section_bytes, -EINVAL},	  // past the section table
		{(1ULL << MAX_PHYSMEM_BITS) - section_bytes, 2 * section_bytes, -EINVAL}, // ends past it
		{0ULL - section_bytes, section_bytes, -EINVAL},		  // the last section of 64 bits
	};
	const int nodes = num_online_nodes();
	for (const auto &c : cases)
		KT_EXPECT_EQ(add_memory(0, c.start, c.size), c.result);
	KT_EXPECT_EQ(num_online_nodes(), nodes);
}

KTEST(memory_hotplug, online_callback_is_replaced_once_and_restored_by_its_owner)
{
	KT_ASSERT_EQ(set_online_page_callback(hold_first_page), 0);
	KT_EXPECT_EQ(set_online_page_callback(other_callback), -EINVAL);
	KT_EXPECT_EQ(restore_online_page_callback(other_callback), -EINVAL);
	KT_ASSERT_EQ(restore_online_page_callback(hold_first_page), 0);
	KT_EXPECT_EQ(set_online_page_callback(other_callback), 0);
	KT_EXPECT_EQ(restore_online_page_callback(other_callback), 0);
}

KTEST(memory_hotplug, block_sizes_follow_the_memory)
{
	KT_EXPECT_EQ(memory_block_size_bytes(), 0x8000000UL);
	struct memory_block *mem = find_memory_block(__nr_to_section(0));
	KT_ASSERT(mem);
	KT_EXPECT_EQ(mem->start_section_nr, 0UL);
	KT_EXPECT_EQ(mem->end_section_nr, 0UL);
	KT_EXPECT_EQ(mem->state, MEMSTATE_ONLINE);
	KT_EXPECT_EQ(mem->online_type, -1);
	put_device(&mem->dev);
}

KTEST(memory_hotplug, pinned_page_keeps_a_movable_block_online)
{
	const unsigned long managed = totalram_pages;
	// Nothing pinned: the block goes offline and comes back.
	struct memory_block *mem = offline_some_movable_block();
	if (!mem)
		KT_SKIP("no Movable block goes offline (boot with movablecore=)");
	KT_EXPECT_EQ(mem->state, MEMSTATE_OFFLINE);
	KT_EXPECT(mem->dev.offline);
	KT_EXPECT(totalram_pages < managed);

	held_page = nullptr;
	KT_ASSERT_EQ(set_online_page_callback(hold_first_page), 0);
	const int online = set_block_online(mem, true);
	restore_online_page_callback(hold_first_page);
	KT_ASSERT_EQ(online, 0);
	KT_ASSERT(held_page);
	KT_EXPECT_EQ(mem->state, MEMSTATE_ONLINE);

	// A page in use that no LRU list holds cannot be migrated away.
	KT_EXPECT_EQ(set_block_online(mem, false), -EBUSY);
	KT_EXPECT_EQ(mem->state, MEMSTATE_ONLINE);
	KT_EXPECT(!mem->dev.offline);

	// Let go of it, and the block goes offline and online again.
	__free_page(held_page);
	held_page = nullptr;
	KT_EXPECT_EQ(set_block_online(mem, false), 0);
	KT_EXPECT_EQ(set_block_online(mem, true), 0);
	KT_EXPECT_EQ(mem->state, MEMSTATE_ONLINE);
	KT_EXPECT_EQ(totalram_pages, managed);
	put_device(&mem->dev);
}
