// Zone sizing from the boot memory map, the Movable zone options, zone-list
// order, the allocation-flag zone table, section arithmetic and the boot
// hash tables.
#include <gtest/gtest.h>

#include "case_names.h"

#include <cstring>
#include <string>
#include <vector>

#include "kapi.h"
#include "memory_map_support.h"
#include "zones_kernel.h"

// The kernel globals and memory-map stand-ins are page_alloc_support.cpp's.
extern "C" {
extern struct page *host_vmemmap;
}

namespace {

constexpr unsigned long MiB = 1UL << 20;
constexpr unsigned long GiB = 1UL << 30;
constexpr unsigned long window = 64 * MiB;

struct range {
	unsigned long start, end; // bytes
};

// A fresh boot memory map on node 0, node 0 the only online node, and the
// sizing globals as the image starts with them.
void boot_map(const std::vector<range> &ranges)
{
	memblock_host_reset();
	host_phys_window_set(window);
	for (const range &r : ranges)
		ASSERT_EQ(memblock_add(r.start, r.end - r.start), 0);
	ASSERT_EQ(memblock_set_node(0, ~0UL, &memblock.memory, 0), 0);
	memblock_set_current_limit(window);
	std::memset(mem_section, 0, sizeof(mem_section));
	std::memset(&contig_page_data, 0, sizeof(contig_page_data));
	for (int n = 1; n < MAX_NUMNODES; n++)
		node_data[n] = nullptr;
	nodes_clear(node_states[N_ONLINE]);
	nodes_clear(node_states[N_MEMORY]);
	nodes_clear(node_states[N_CPU]);
	node_set_online(0);
	required_kernelcore = 0;
	required_movablecore = 0;
	nr_kernel_pages = 0;
	nr_all_pages = 0;
	dma_reserve = 0;
	mminit_loglevel = 0;
	user_zonelist_order = 0;
	policy_zone = 0;
}

void size_zones(unsigned long max_pfn)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {0x1000, 0x100000, max_pfn, 0};
	free_area_init_nodes(max_zone_pfns);
}

const struct zone &zone(int type) { return contig_page_data.node_zones[type]; }

struct zone_expect {
	unsigned long start, spanned, present;
};

struct sizing_case {
	const char *name;
	std::vector<range> map;
	unsigned long max_pfn;
	zone_expect dma, dma32, normal;
	const char *ranges_text;
};

// Memory maps as QEMU gives them, and the frame counts each zone must get.
const sizing_case sizing_cases[] = {
	{"pc_128M",
	 {{0x1000, 0x9f000}, {0x100000, 0x7fe0000}},
	 0x7fe0,
	 {1, 0xfff, 0x9e + 0xf00},
	 {0x1000, 0x7fe0 - 0x1000, 0x7fe0 - 0x1000},
	 {0, 0, 0},
	 "Zone ranges:\n  DMA      [mem 0x00001000-0x00ffffff]\n  DMA32    [mem 0x01000000-0xffffffff]\n"
	 "  Normal   empty\nMovable zone start for each node\nEarly memory node ranges\n"
	 "  node   0: [mem 0x00001000-0x0009efff]\n  node   0: [mem 0x00100000-0x07fdffff]\n"},
	{"q35_4G_split_at_2G",
	 {{0x1000, 0x9f000}, {0x100000, 0x7ffdf000}, {4 * GiB, 6 * GiB}},
	 0x180000,
	 {1, 0xfff, 0x9e + 0xf00},
	 {0x1000, 0x100000 - 0x1000, 0x7ffdf - 0x1000},
	 {0x100000, 0x80000, 0x80000},
	 "Zone ranges:\n  DMA      [mem 0x00001000-0x00ffffff]\n  DMA32    [mem 0x01000000-0xffffffff]\n"
	 "  Normal   [mem 0x100000000-0x17fffffff]\nMovable zone start for each node\n"
	 "Early memory node ranges\n  node   0: [mem 0x00001000-0x0009efff]\n"
	 "  node   0: [mem 0x00100000-0x7ffdefff]\n  node   0: [mem 0x100000000-0x17fffffff]\n"},
	{"hole_inside_dma32",
	 {{0x1000, 0x9f000}, {0x100000, 512 * MiB}, {768 * MiB, 1 * GiB}},
	 0x40000,
	 {1, 0xfff, 0x9e + 0xf00},
	 {0x1000, 0x40000 - 0x1000, 0x40000 - 0x1000 - 0x10000},
	 {0, 0, 0},
	 nullptr},
	{"mem_limit_shrinks_dma32",
	 {{0x1000, 0x9f000}, {0x100000, 64 * MiB}},
	 0x4000,
	 {1, 0xfff, 0x9e + 0xf00},
	 {0x1000, 0x3000, 0x3000},
	 {0, 0, 0},
	 nullptr},
};

class ZoneSizing : public ::testing::TestWithParam<sizing_case> {};

TEST_P(ZoneSizing, zones_span_their_limits_and_subtract_holes)
{
	const sizing_case &c = GetParam();
	boot_map(c.map);
	size_zones(c.max_pfn);

	const zone_expect *want[] = {&c.dma, &c.dma32, &c.normal};
	for (int z = 0; z < 3; z++) {
		SCOPED_TRACE(zone_names[z]);
		EXPECT_EQ(zone(z).spanned_pages, want[z]->spanned);
		EXPECT_EQ(zone(z).present_pages, want[z]->present);
		if (want[z]->spanned) {
			EXPECT_EQ(zone(z).zone_start_pfn, want[z]->start);
		}
		EXPECT_EQ(zone(z).managed_pages,
			  want[z]->present ? want[z]->present - (std::min(want[z]->spanned,
									   want[z]->spanned > want[z]->present + want[z]->present / 16
										   ? want[z]->present
										   : want[z]->spanned) *
								 56 + 4095) / 4096
					   : 0);
	}
	EXPECT_EQ(zone(ZONE_MOVABLE).spanned_pages, 0UL);
	EXPECT_EQ(contig_page_data.node_present_pages,
		  c.dma.present + c.dma32.present + c.normal.present);
	EXPECT_TRUE(node_state(0, N_MEMORY));
	if (c.ranges_text) {
		EXPECT_EQ(kernel_log().substr(0, std::strlen(c.ranges_text)), c.ranges_text);
	}
}

INSTANTIATE_TEST_SUITE_P(QemuMaps, ZoneSizing, ::testing::ValuesIn(sizing_cases),
			 CaseName{});

TEST(ZoneSizing, page_array_cost_follows_present_pages_when_holes_are_many)
{
	// 1,000,000 frames all present cost 13,672 pages of descriptors. (The
	// low megabyte gives the boot allocator memory for the wait tables.)
	boot_map({{MiB, 2 * MiB}, {4 * GiB, 4 * GiB + 1000000UL * 4096}});
	size_zones(0x100000 + 1000000);
	EXPECT_EQ(zone(ZONE_NORMAL).present_pages, 1000000UL);
	EXPECT_EQ(zone(ZONE_NORMAL).managed_pages, 1000000UL - 13672);

	// 600,000 present out of 1,000,000 spanned: more than 1/16 holes.
	boot_map({{MiB, 2 * MiB}, {4 * GiB, 4 * GiB + 300000UL * 4096}, {4 * GiB + 700000UL * 4096, 4 * GiB + 1000000UL * 4096}});
	size_zones(0x100000 + 1000000);
	EXPECT_EQ(zone(ZONE_NORMAL).spanned_pages, 1000000UL);
	EXPECT_EQ(zone(ZONE_NORMAL).present_pages, 600000UL);
	EXPECT_EQ(zone(ZONE_NORMAL).managed_pages, 600000UL - 8204);
}

TEST(ZoneSizing, dma_reserve_comes_out_of_dma_unless_it_is_larger)
{
	boot_map({{0x1000, 0x9f000}, {0x100000, 128 * MiB}});
	dma_reserve = 100;
	size_zones(0x8000);
	EXPECT_EQ(zone(ZONE_DMA).managed_pages, 0xf9eUL - 56 - 100);

	boot_map({{0x1000, 0x9f000}, {0x100000, 128 * MiB}});
	dma_reserve = 100000;
	size_zones(0x8000);
	EXPECT_EQ(zone(ZONE_DMA).managed_pages, 0xf9eUL - 56);
	EXPECT_EQ(kernel_log().find("pages reserved"), std::string::npos);
}

// ---- The Movable zone --------------------------------------------------

TEST(MovableZone, absent_without_kernelcore_or_movablecore)
{
	boot_map({{0x100000, 1 * GiB}, {4 * GiB, 5 * GiB}});
	size_zones(0x140000);
	EXPECT_EQ(zone_movable_pfn[0], 0UL);
	EXPECT_EQ(zone(ZONE_MOVABLE).spanned_pages, 0UL);
	EXPECT_NE(kernel_log().find("Movable zone start for each node\nEarly memory"), std::string::npos);
}

TEST(MovableZone, movablecore_met_below_normal_leaves_normal_empty)
{
	// 3 GiB below the Normal zone's first frame, 1 GiB above it.
	boot_map({{0x1000, 3 * GiB + 0x1000}, {4 * GiB, 5 * GiB}});
	required_movablecore = GiB >> 12;
	size_zones(0x140000);
	EXPECT_EQ(zone_movable_pfn[0], 0x100000UL);
	EXPECT_EQ(zone(ZONE_NORMAL).spanned_pages, 0UL);
	EXPECT_EQ(zone(ZONE_MOVABLE).spanned_pages, 0x40000UL);
	EXPECT_EQ(zone(ZONE_MOVABLE).zone_start_pfn, 0x100000UL);
	EXPECT_NE(kernel_log().find("  Node 0: 0x100000000\n"), std::string::npos);
}

TEST(MovableZone, kernelcore_splits_normal_at_a_max_order_boundary)
{
	boot_map({{0x100000, 1 * GiB}, {4 * GiB, 8 * GiB}});
	required_kernelcore = (2 * GiB + 12345 * 4096) >> 12;
	size_zones(0x200000);
	// 1 GiB less 1 MiB below 4 GiB is kernel memory; the rest comes from Normal,
	// rounded up to 1024 pages.
	const unsigned long expect = (0x100000UL + (1 * GiB >> 12) + 0x100 + 12345 + 1023) / 1024 * 1024;
	EXPECT_EQ(zone_movable_pfn[0], expect);
	EXPECT_EQ(zone(ZONE_NORMAL).spanned_pages, expect - 0x100000);
	EXPECT_EQ(zone(ZONE_MOVABLE).zone_start_pfn, expect);
	EXPECT_EQ(zone(ZONE_MOVABLE).spanned_pages, 0x200000 - expect);
}

struct absurd_case {
	const char *name;
	unsigned long kernelcore, movablecore;
};

class MovableAbsurd : public ::testing::TestWithParam<absurd_case> {};

TEST_P(MovableAbsurd, every_frame_stays_in_exactly_one_zone)
{
	const absurd_case &c = GetParam();
	boot_map({{0x1000, 0x9f000}, {0x100000, 2 * GiB}, {4 * GiB, 6 * GiB}});
	required_kernelcore = c.kernelcore;
	required_movablecore = c.movablecore;
	size_zones(0x180000);

	unsigned long present = 0, spanned = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		present += zone(z).present_pages;
		spanned += zone(z).spanned_pages;
		EXPECT_LE(zone(z).present_pages, zone(z).spanned_pages);
	}
	EXPECT_EQ(present, 0x9eUL + (2 * GiB >> 12) - 0x100 + (2 * GiB >> 12));
	EXPECT_EQ(spanned, contig_page_data.node_spanned_pages);
	EXPECT_EQ(zone_movable_pfn[0] % 1024, 0UL);
}

const absurd_case absurd_cases[] = {
	{"movablecore_above_all_memory", 0, ~0UL >> 12},
	{"movablecore_equal_to_memory", 0, (4 * GiB) >> 12},
	{"kernelcore_above_all_memory", ~0UL >> 12, 0},
	{"kernelcore_one_page", 1, 0},
	{"both_given", 1 * GiB >> 12, 3 * GiB >> 12},
};

INSTANTIATE_TEST_SUITE_P(Options, MovableAbsurd, ::testing::ValuesIn(absurd_cases),
			 CaseName{});

// ---- Zone lists ----------------------------------------------------------

void set_zone(pg_data_t *pgdat, int nid, int type, unsigned long pages)
{
	struct zone *z = &pgdat->node_zones[type];
	z->zone_pgdat = pgdat;
	z->node = nid;
	z->present_pages = pages;
	z->managed_pages = pages;
	z->spanned_pages = pages;
	z->name = zone_names[type];
}

std::vector<std::pair<int, int>> list_of(const pg_data_t *pgdat, int which)
{
	std::vector<std::pair<int, int>> out;
	for (const struct zoneref *z = pgdat->node_zonelists[which]._zonerefs; z->zone; z++)
		out.emplace_back(z->zone->node, z->zone_idx);
	return out;
}

// Node 0 alone, with memory in its DMA, DMA32 and (most of it) normal
// zones; the zone lists are not built yet.
void one_node_with_much_normal_memory()
{
	boot_map({});
	for (int t = 0; t < MAX_NR_ZONES; t++)
		contig_page_data.node_zones[t].zone_pgdat = &contig_page_data;
	set_zone(&contig_page_data, 0, ZONE_DMA, 3975);
	set_zone(&contig_page_data, 0, ZONE_DMA32, 750000);
	set_zone(&contig_page_data, 0, ZONE_NORMAL, 3000000);
	node_set_state(0, N_MEMORY);
}

TEST(Zonelists, one_node_with_much_normal_memory_takes_zone_order)
{
	one_node_with_much_normal_memory();
	build_all_zonelists(nullptr, nullptr);

	EXPECT_EQ(current_zonelist_order, 2);
	const std::vector<std::pair<int, int>> want = {{0, 2}, {0, 1}, {0, 0}};
	EXPECT_EQ(list_of(&contig_page_data, 0), want);
	EXPECT_EQ(list_of(&contig_page_data, 1), want);
	EXPECT_EQ(policy_zone, ZONE_NORMAL);
	EXPECT_NE(kernel_log().find("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: 3753975\n"
				    "Policy zone: Normal\n"),
		  std::string::npos);
}

TEST(Zonelists, empty_normal_zone_forces_node_order_and_tiny_memory_disables_grouping)
{
	boot_map({});
	for (int t = 0; t < MAX_NR_ZONES; t++)
		contig_page_data.node_zones[t].zone_pgdat = &contig_page_data;
	set_zone(&contig_page_data, 0, ZONE_DMA, 1000);
	set_zone(&contig_page_data, 0, ZONE_DMA32, 1000);
	node_set_state(0, N_MEMORY);
	build_all_zonelists(nullptr, nullptr);
	EXPECT_EQ(current_zonelist_order, 1);
	EXPECT_EQ(page_group_by_mobility_disabled, 1);
	EXPECT_NE(kernel_log().find("in Node order, mobility grouping off.  Total pages: 2000\nPolicy zone: DMA32\n"),
		  std::string::npos);
}

class TwoNodes : public ::testing::Test {
protected:
	pg_data_t node1{};

	void SetUp() override
	{
		boot_map({});
		node_data[1] = &node1;
		contig_page_data.node_id = 0;
		node1.node_id = 1;
		for (int t = 0; t < MAX_NR_ZONES; t++) {
			contig_page_data.node_zones[t].zone_pgdat = &contig_page_data;
			node1.node_zones[t].zone_pgdat = &node1;
		}
		set_zone(&contig_page_data, 0, ZONE_DMA, 3975);
		set_zone(&contig_page_data, 0, ZONE_DMA32, 750000);
		set_zone(&contig_page_data, 0, ZONE_NORMAL, 1000000);
		set_zone(&node1, 1, ZONE_NORMAL, 2000000);
		node_set_online(1);
		node_set_state(0, N_MEMORY);
		node_set_state(1, N_MEMORY);
	}
	void TearDown() override
	{
		node_set_offline(1);
		node_data[1] = nullptr;
		user_zonelist_order = 0;
	}
};

TEST_F(TwoNodes, zone_and_node_orders_as_chosen)
{
	char zone_opt[] = "Zone";
	ASSERT_EQ(__parse_numa_zonelist_order(zone_opt), 0);
	build_all_zonelists(nullptr, nullptr);
	const std::vector<std::pair<int, int>> zone_order = {{0, 2}, {1, 2}, {0, 1}, {0, 0}};
	EXPECT_EQ(list_of(&contig_page_data, 0), zone_order);

	char node_opt[] = "n";
	ASSERT_EQ(__parse_numa_zonelist_order(node_opt), 0);
	build_all_zonelists(nullptr, nullptr);
	const std::vector<std::pair<int, int>> node_order = {{0, 2}, {0, 1}, {0, 0}, {1, 2}};
	EXPECT_EQ(list_of(&contig_page_data, 0), node_order);
	const std::vector<std::pair<int, int>> own = {{0, 2}, {0, 1}, {0, 0}};
	EXPECT_EQ(list_of(&contig_page_data, 1), own);
	// Node 1's own list starts at home.
	EXPECT_EQ(list_of(&node1, 0).front(), std::make_pair(1, 2));

	// The fallback list has a cache mapping entries to nodes; the other none.
	const struct zonelist &l0 = contig_page_data.node_zonelists[0];
	EXPECT_EQ(l0.zlcache_ptr, &l0.zlcache);
	EXPECT_EQ(l0.zlcache.z_to_n[3], 1);
	EXPECT_EQ(contig_page_data.node_zonelists[1].zlcache_ptr, nullptr);
}

TEST_F(TwoNodes, walker_skips_zones_above_the_limit_and_outside_the_nodes)
{
	build_all_zonelists(nullptr, nullptr);
	struct zonelist *list = &contig_page_data.node_zonelists[0];
	struct zone *z;
	struct zoneref *ref = first_zones_zonelist(list, ZONE_DMA32, nullptr, &z);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(zone_idx(z), ZONE_DMA32);

	nodemask_t only1 = nodemask_of_node(1);
	ref = first_zones_zonelist(list, ZONE_NORMAL, &only1, &z);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(z->node, 1);
	ref = next_zones_zonelist(ref + 1, ZONE_NORMAL, &only1, &z);
	EXPECT_EQ(z, nullptr);
}

TEST(Zonelists, invalid_order_value_is_refused_and_keeps_the_old_choice)
{
	user_zonelist_order = 2;
	char bad[] = "xyz";
	kernel_messages.clear();
	EXPECT_EQ(__parse_numa_zonelist_order(bad), -EINVAL);
	EXPECT_EQ(user_zonelist_order, 2);
	EXPECT_EQ(kernel_log(), "Ignoring invalid numa_zonelist_order value:  xyz\n");
	char def[] = "D";
	EXPECT_EQ(__parse_numa_zonelist_order(def), 0);
	EXPECT_EQ(user_zonelist_order, 0);
}

// Writes text to the zone-list order file as the sysctl table would.
int write_zonelist_order(const char *text)
{
	struct ctl_table table = {};
	table.procname = "numa_zonelist_order";
	table.data = numa_zonelist_order;
	table.maxlen = NUMA_ZONELIST_ORDER_LEN;
	table.mode = 0644;
	table.proc_handler = numa_zonelist_order_handler;
	size_t len = std::strlen(text);
	loff_t pos = 0;
	return numa_zonelist_order_handler(&table, 1, const_cast<char *>(text), &len, &pos);
}

TEST(Zonelists, order_file_keeps_the_old_text_on_bad_input_and_rebuilds_only_on_a_change)
{
	one_node_with_much_normal_memory();
	std::strcpy(numa_zonelist_order, "default");
	build_all_zonelists(nullptr, nullptr);
	ASSERT_EQ(current_zonelist_order, 2);

	kernel_messages.clear();
	EXPECT_EQ(write_zonelist_order("x\n"), -EINVAL);
	EXPECT_STREQ(numa_zonelist_order, "default");
	EXPECT_EQ(user_zonelist_order, 0);
	EXPECT_EQ(kernel_log().find("Built"), std::string::npos);

	EXPECT_EQ(write_zonelist_order("Node\n"), 0);
	EXPECT_STREQ(numa_zonelist_order, "Node");
	EXPECT_EQ(current_zonelist_order, 1);
	EXPECT_NE(kernel_log().find("Built 1 zonelists in Node order"), std::string::npos);

	// The same order again changes the text but rebuilds nothing.
	kernel_messages.clear();
	EXPECT_EQ(write_zonelist_order("n"), 0);
	EXPECT_STREQ(numa_zonelist_order, "n");
	EXPECT_EQ(kernel_log().find("Built"), std::string::npos);

	// Longer text than the file holds is cut to fifteen characters.
	EXPECT_EQ(write_zonelist_order("zone-order-that-is-long"), 0);
	EXPECT_STREQ(numa_zonelist_order, "zone-order-that");
	EXPECT_EQ(current_zonelist_order, 2);
	user_zonelist_order = 0;
}

// ---- Allocation flags to zones -------------------------------------------

TEST(GfpZone, zone_modifiers_pick_the_highest_usable_zone)
{
	const struct {
		unsigned bits;
		enum zone_type zone;
	} table[] = {
		{0x0, ZONE_NORMAL}, {0x1, ZONE_DMA},    {0x2, ZONE_NORMAL}, {0x3, ZONE_DMA},
		{0x4, ZONE_DMA32},  {0x5, ZONE_DMA},    {0x6, ZONE_DMA},    {0x7, ZONE_DMA},
		{0x8, ZONE_NORMAL}, {0x9, ZONE_DMA},    {0xa, ZONE_MOVABLE}, {0xb, ZONE_DMA},
		{0xc, ZONE_DMA32},  {0xd, ZONE_DMA},    {0xe, ZONE_DMA},    {0xf, ZONE_DMA},
	};
	for (const auto &row : table)
		EXPECT_EQ(gfp_zone(row.bits | GFP_KERNEL), row.zone) << "modifiers " << row.bits;
	EXPECT_EQ(gfp_zone(GFP_HIGHUSER_MOVABLE), ZONE_MOVABLE);
}

// ---- Sections --------------------------------------------------------------

TEST(Sections, memory_present_rounds_down_to_a_section)
{
	boot_map({{0, 32 * MiB}});
	memory_present(3, 0x8001, 0x10000);
	EXPECT_FALSE(present_section_nr(0));
	EXPECT_TRUE(present_section_nr(1));
	EXPECT_FALSE(present_section_nr(2));
	EXPECT_EQ(__nr_to_section(1)->section_mem_map, (3UL << 2) | 1);
	EXPECT_EQ(__section_nr(__nr_to_section(1)), 1UL);
	EXPECT_FALSE(pfn_valid(0x8001));
	EXPECT_TRUE(pfn_present(0x8001));

	// A section far up lands in another root page.
	memory_present(0, 300UL * 32768, 301UL * 32768);
	EXPECT_TRUE(present_section_nr(300));
	EXPECT_EQ(__section_nr(__nr_to_section(300)), 300UL);
}

TEST(Sections, ranges_beyond_the_model_are_clipped_with_a_report)
{
	boot_map({});
	mminit_loglevel = 1;
	unsigned long start = 5, end = (1UL << 34) + 1;
	mminit_validate_memmodel_limits(&start, &end);
	EXPECT_EQ(end, 1UL << 34);
	EXPECT_EQ(start, 5UL);
	EXPECT_NE(kernel_log().find("mminit::pfnvalidation End of range 5 -> 17179869185 exceeds SPARSEMEM max 17179869184\n"),
		  std::string::npos);

	start = (1UL << 34) + 7;
	end = start + 10;
	mminit_validate_memmodel_limits(&start, &end);
	EXPECT_EQ(start, 1UL << 34);
	EXPECT_EQ(end, 1UL << 34);
	mminit_loglevel = 0;
}

TEST(Sections, memmap_size_counts_the_nodes_present_sections)
{
	boot_map({{0, 3 * 128 * MiB}});
	memory_present(0, 0, 3 * 32768);
	EXPECT_EQ(node_memmap_size_bytes(0, 0, 5 * 32768), 5505024UL);
	EXPECT_EQ(usemap_size(), 32UL);
}

TEST(Sections, coded_page_array_finds_each_frame)
{
	// The coded address is the first descriptor minus the section's first
	// frame times 56.
	const unsigned long base = 0x100000;
	const unsigned long pnum = 7;
	const unsigned long coded = base - pnum * 32768 * 56;
	struct page *first = sparse_decode_mem_map(coded | SECTION_HAS_MEM_MAP | SECTION_MARKED_PRESENT, pnum);
	EXPECT_EQ(reinterpret_cast<unsigned long>(first), base);
}

// A walk over present sections sees the same sections whatever its end,
// and the search for the next one answers its limit when none is below
// it, never more than the number of sections.
TEST(Sections, present_section_walk_stops_at_its_end)
{
	boot_map({{0, 32 * MiB}});
	for (unsigned long section : {0ul, 3ul, 300ul})
		memory_present(0, section * PAGES_PER_SECTION, (section + 1) * PAGES_PER_SECTION);
	struct Walk {
		unsigned long start, end;
		std::vector<unsigned long> seen;
	};
	for (const Walk &w : {Walk{0, 4, {0, 3}}, Walk{0, 301, {0, 3, 300}}, Walk{1, 300, {3}},
			      Walk{4, 300, {}}, Walk{0, NR_MEM_SECTIONS, {0, 3, 300}}}) {
		std::vector<unsigned long> seen;
		for_each_present_section_nr(w.start, nr, w.end)
			seen.push_back(nr);
		EXPECT_EQ(seen, w.seen) << w.start << " to " << w.end;
	}
	EXPECT_EQ(next_present_section_nr(4, 300), 300ul);
	EXPECT_EQ(next_present_section_nr(4), 300ul);
	EXPECT_EQ(next_present_section_nr(301), static_cast<unsigned long>(NR_MEM_SECTIONS));
	EXPECT_EQ(next_present_section_nr(301, NR_MEM_SECTIONS + 5), static_cast<unsigned long>(NR_MEM_SECTIONS));
}

TEST(Sections, removing_a_section_whose_backing_failed_touches_no_page_array)
{
	// Section 1 is present on node 3 but never got a page array: its
	// record still holds the node id, which is no coded address.
	boot_map({{0, 32 * MiB}});
	memory_present(3, 32768, 2 * 32768);
	contig_page_data.node_zones[ZONE_NORMAL].zone_pgdat = &contig_page_data;
	spin_lock_init(&contig_page_data.node_size_lock);
	struct mem_section *ms = __nr_to_section(1);
	ASSERT_FALSE(valid_section(ms));
	sparse_remove_one_section(&contig_page_data.node_zones[ZONE_NORMAL], ms);
	EXPECT_EQ(ms->section_mem_map, 0UL);
	EXPECT_EQ(ms->pageblock_flags, nullptr);
}

TEST(Sections, removing_a_section_clears_its_poison_and_keeps_a_boot_bit_map)
{
	boot_map({{0, 32 * MiB}});
	// The bit map sits in boot memory of the window, whose descriptors
	// say it is no slab object: it must stay where it is.
	std::vector<struct page> window_map(window >> PAGE_SHIFT);
	std::vector<struct page> section_map(32768);
	host_vmemmap = window_map.data();
	memory_present(0, 32768, 2 * 32768);
	struct mem_section *ms = __nr_to_section(1);
	ms->section_mem_map = (reinterpret_cast<unsigned long>(section_map.data()) - 32768UL * sizeof(struct page)) |
			      SECTION_HAS_MEM_MAP | SECTION_MARKED_PRESENT;
	auto *usemap = static_cast<unsigned long *>(__va(20 * MiB));
	usemap[0] = 0x5a;
	ms->pageblock_flags = usemap;
	SetPageHWPoison(&section_map[5]);
	SetPageHWPoison(&section_map[32767]);
	// One more poisoned frame elsewhere stays counted.
	atomic_long_set(&num_poisoned_pages, 3);
	contig_page_data.node_zones[ZONE_NORMAL].zone_pgdat = &contig_page_data;
	spin_lock_init(&contig_page_data.node_size_lock);

	sparse_remove_one_section(&contig_page_data.node_zones[ZONE_NORMAL], ms);
	EXPECT_EQ(ms->section_mem_map, 0UL);
	EXPECT_EQ(ms->pageblock_flags, nullptr);
	EXPECT_FALSE(PageHWPoison(&section_map[5]));
	EXPECT_FALSE(PageHWPoison(&section_map[32767]));
	EXPECT_EQ(atomic_long_read(&num_poisoned_pages), 1);
	EXPECT_EQ(usemap[0], 0x5aUL);
	atomic_long_set(&num_poisoned_pages, 0);
	host_vmemmap = nullptr;
}

// ---- Page flags ------------------------------------------------------------

TEST(PageFlags, node_zone_and_last_cpupid_fields_do_not_overlap)
{
	struct page p {};
	host_vmemmap = &p - 1234;
	set_page_links(&p, ZONE_DMA32, 37, 1234);
	page_cpupid_reset_last(&p);
	SetPageReserved(&p);
	EXPECT_EQ(page_zonenum(&p), ZONE_DMA32);
	EXPECT_EQ(page_to_nid(&p), 37);
	EXPECT_EQ(page_cpupid_last(&p), 0x1ffff);
	EXPECT_EQ(page_cpupid_xchg_last(&p, 0x12345), 0x1ffff);
	EXPECT_EQ(page_cpupid_last(&p), 0x12345 & 0x1ffff);
	EXPECT_TRUE(PageReserved(&p));
	EXPECT_EQ(p.flags >> 56, (37UL << 2) | 1);
	EXPECT_EQ(page_to_pfn(&p), 1234UL);
	EXPECT_EQ(pfn_to_page(1234), &p);
}

// ---- Hash tables -----------------------------------------------------------

TEST(LargeHash, size_follows_kernel_memory_and_limits)
{
	boot_map({{0, window}});
	nr_kernel_pages = 1UL << 20; // 4 GiB
	nr_all_pages = 1UL << 20;
	unsigned int shift = 0, mask = 0;
	void *table = alloc_large_system_hash("Test", 8, 0, 14, HASH_EARLY, &shift, &mask, 0, 1UL << 16);
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(shift, 16U);
	EXPECT_EQ(mask, 65535U);
	EXPECT_EQ(kernel_log(), "Test hash table entries: 65536 (order: 7, 524288 bytes)\n");

	// Without a high limit the scale gives 2^18 buckets, capped at a
	// sixteenth of memory.
	kernel_messages.clear();
	nr_all_pages = 1UL << 20;
	table = alloc_large_system_hash("Big", 1, 0, 14, HASH_EARLY, &shift, &mask, 0, 0);
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(shift, 18U);
}

} // namespace
