// Node discovery rules as the kernel runs them: the clean-up of the node
// memory blocks (trim, merge, overlap, gaps held by another node), the
// coverage check, the distance table, proximity-domain mapping, SLIT
// validation, the SRAT entry callbacks on byte fixtures, and the AMD
// northbridge's DRAM register decoding over tables of register values.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "case_names.h"
#include "kapi.h"

#include "kapi_rename_on.h"
#include <asm/apic.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include "../../arch/x86/mm/numa_emulation_rules.h"
#include "../../arch/x86/mm/numa_internal.h"
#include "kapi_rename_off.h"

// ---- The surroundings the routines read --------------------------------

namespace {

std::string kernel_log;
// Absent pages per node and page range, as the boot allocator would count
// them: a list of holes, each owned by every node.
std::vector<std::pair<unsigned long, unsigned long>> holes;
bool distance_alloc_fails;
std::vector<std::vector<u8>> distance_tables;
std::map<std::tuple<u8, u8, u8>, u32> pci_space;
bool pci_allowed = true;
// The firmware tables acpi_table_parse finds, by signature.
std::map<std::string, std::vector<u8>> firmware_tables;
std::vector<std::pair<u64, u64>> hotplug_marked;

} // namespace

struct cpuinfo_x86 boot_cpu_data;

extern "C" {
unsigned long max_pfn;
unsigned int boot_cpu_physical_apicid = -1U;
struct apic *apic;

int printk(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	// Skip the level prefix (SOH and a digit).
	if (fmt[0] == '\001' && fmt[1])
		fmt += 2;
	// The kernel's own formatting, as the log would show it.
	const int n = kern_vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	kernel_log += line;
	return n;
}

unsigned long __absent_pages_in_range(int, unsigned long start, unsigned long end)
{
	unsigned long absent = 0;
	for (auto [hs, he] : holes) {
		const unsigned long s = std::max(hs, start), e = std::min(he, end);
		if (s < e)
			absent += e - s;
	}
	return absent;
}

u8 *numa_alloc_distance_table(size_t size)
{
	if (distance_alloc_fails)
		return nullptr;
	distance_tables.emplace_back(size);
	return distance_tables.back().data();
}

void numa_free_distance_table(u8 *, size_t) {}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	hotplug_marked.emplace_back(base, size);
	return 0;
}

bool early_pci_allowed(void) { return pci_allowed; }

u32 read_pci_config(u8, u8 slot, u8 func, u8 offset)
{
	auto it = pci_space.find({slot, func, offset});
	return it == pci_space.end() ? 0xffffffffu : it->second;
}

int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	auto it = firmware_tables.find(id);
	if (it == firmware_tables.end())
		return -ENODEV;
	handler(reinterpret_cast<struct acpi_table_header *>(it->second.data()));
	return 0;
}

// The table layer's walk over subtables of one type, as the kernel's.
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	auto it = firmware_tables.find(id);
	if (it == firmware_tables.end())
		return -ENODEV;
	std::vector<u8> &t = it->second;
	const unsigned long end = reinterpret_cast<unsigned long>(t.data()) + t.size();
	unsigned int count = 0;
	for (size_t off = table_size; off + 2 <= t.size();) {
		auto *h = reinterpret_cast<struct acpi_subtable_header *>(&t[off]);
		if (!h->length)
			return -EINVAL;
		if (h->type == entry_id) {
			if (!max_entries || count < max_entries)
				if (handler(h, end))
					return -EINVAL;
			count++;
		}
		off += h->length;
	}
	return max_entries ? static_cast<int>(std::min(count, max_entries)) : 0;
}
}

namespace {

void reset_discovery()
{
	kernel_log.clear();
	holes.clear();
	distance_alloc_fails = false;
	pci_space.clear();
	pci_allowed = true;
	firmware_tables.clear();
	hotplug_marked.clear();
	numa_reset_distance();
	distance_tables.clear();
	std::memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	nodes_clear(numa_nodes_parsed);
	acpi_numa = 0;
	for (auto &n : __apicid_to_node)
		n = NUMA_NO_NODE;
	for (auto &n : pxm_to_node_map)
		n = NUMA_NO_NODE;
	for (auto &p : node_to_pxm_map)
		p = -1;
	nodes_found_map = 0;
	parsed_numa_memblks = 0;
	acpi_srat_revision = 2;
	max_pfn = 0x40000; // 1 GiB
	boot_cpu_data.x86_coreid_bits = 0;
	boot_cpu_physical_apicid = -1U;
}

class Numa : public ::testing::Test {
protected:
	void SetUp() override { reset_discovery(); }
	void TearDown() override { reset_discovery(); }
};

constexpr u64 MiB = 1ULL << 20;

struct Block {
	u64 start, end;
	int nid;
	bool operator==(const Block &o) const { return start == o.start && end == o.end && nid == o.nid; }
};
std::ostream &operator<<(std::ostream &os, const Block &b)
{
	return os << "[" << std::hex << b.start << "-" << b.end << std::dec << " n" << b.nid << "]";
}

std::vector<Block> blocks(const struct numa_meminfo &mi)
{
	std::vector<Block> out;
	for (int i = 0; i < mi.nr_blks; i++)
		out.push_back({mi.blk[i].start, mi.blk[i].end, mi.blk[i].nid});
	return out;
}

// ---- Block clean-up -----------------------------------------------------

struct CleanupCase {
	const char *name;
	std::vector<Block> in;
	int result;
	std::vector<Block> out; // when the result is 0
};
void PrintTo(const CleanupCase &c, std::ostream *os) { *os << c.name; }

class NumaCleanup : public Numa, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(NumaCleanup, CleansBlocksAsTheTableSays)
{
	const CleanupCase &c = GetParam();
	struct numa_meminfo mi{};
	for (const Block &b : c.in)
		ASSERT_EQ(numa_add_memblk_to(b.nid, b.start, b.end, &mi), 0);
	EXPECT_EQ(numa_cleanup_meminfo(&mi), c.result) << kernel_log;
	if (c.result)
		return;
	EXPECT_EQ(blocks(mi), c.out) << kernel_log;
	for (int i = mi.nr_blks; i < NR_NODE_MEMBLKS; i++) {
		EXPECT_EQ(mi.blk[i].nid, NUMA_NO_NODE);
		EXPECT_EQ(mi.blk[i].start, mi.blk[i].end);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, NumaCleanup,
	::testing::Values(
		CleanupCase{"same node gap merges", {{0, 16 * MiB, 0}, {32 * MiB, 48 * MiB, 0}}, 0, {{0, 48 * MiB, 0}}},
		CleanupCase{"gap held by another node keeps them apart",
			    {{0, 16 * MiB, 0}, {32 * MiB, 48 * MiB, 0}, {16 * MiB, 32 * MiB, 1}},
			    0,
			    {{0, 16 * MiB, 0}, {32 * MiB, 48 * MiB, 0}, {16 * MiB, 32 * MiB, 1}}},
		CleanupCase{"overlap of two nodes fails", {{0, 32 * MiB, 0}, {16 * MiB, 48 * MiB, 1}}, -EINVAL, {}},
		CleanupCase{"overlap within one node merges", {{0, 32 * MiB, 0}, {16 * MiB, 48 * MiB, 0}}, 0, {{0, 48 * MiB, 0}}},
		CleanupCase{"blocks past the end of memory are trimmed or dropped",
			    {{0, 512 * MiB, 0}, {512 * MiB, 2048 * MiB, 1}, {2048 * MiB, 3072 * MiB, 2}},
			    0,
			    {{0, 512 * MiB, 0}, {512 * MiB, 1024 * MiB, 1}}},
		CleanupCase{"three blocks of one node become one",
			    {{0, 1 * MiB, 0}, {8 * MiB, 9 * MiB, 0}, {4 * MiB, 5 * MiB, 0}}, 0, {{0, 9 * MiB, 0}}}),
	[](const auto &info) { return case_name(info.param.name); });

TEST_F(Numa, AddMemblkIgnoresEmptyAndInvalidBlocksAndRefusesTheBlockPastTheTable)
{
	struct numa_meminfo mi{};
	EXPECT_EQ(numa_add_memblk_to(0, 5 * MiB, 5 * MiB, &mi), 0);
	EXPECT_EQ(numa_add_memblk_to(0, 6 * MiB, 5 * MiB, &mi), 0);
	EXPECT_EQ(numa_add_memblk_to(64, 0, MiB, &mi), 0);
	EXPECT_EQ(numa_add_memblk_to(-1, 0, MiB, &mi), 0);
	EXPECT_EQ(mi.nr_blks, 0);
	EXPECT_NE(kernel_log.find("NUMA: Warning: invalid memblk node 64 [mem 0x00000000-0x000fffff]"),
		  std::string::npos)
		<< kernel_log;
	for (int i = 0; i < NR_NODE_MEMBLKS; i++)
		ASSERT_EQ(numa_add_memblk_to(i % 64, u64(i) * MiB, u64(i + 1) * MiB, &mi), 0);
	EXPECT_EQ(numa_add_memblk_to(0, 200 * MiB, 201 * MiB, &mi), -EINVAL);
	EXPECT_EQ(mi.nr_blks, NR_NODE_MEMBLKS);
	EXPECT_NE(kernel_log.find("NUMA: too many memblk ranges"), std::string::npos);
}

// ---- Coverage ---------------------------------------------------------

TEST_F(Numa, NodesMayMissLessThanOneMebibyteOfMemory)
{
	constexpr unsigned long pages_per_mib = MiB >> 12;
	struct Case {
		const char *name;
		u64 node_end; // the node holds [0, node_end), the machine [0, 1 GiB)
		bool covered;
	} cases[] = {
		{"all memory", 1024 * MiB, true},
		{"one page short of 1 MiB missing", 1023 * MiB + 4096, true},
		{"1 MiB missing", 1023 * MiB, false},
	};
	for (const Case &c : cases) {
		struct numa_meminfo mi{};
		ASSERT_EQ(numa_add_memblk_to(0, 0, c.node_end, &mi), 0);
		kernel_log.clear();
		EXPECT_EQ(numa_meminfo_cover_memory(&mi), c.covered) << c.name;
		if (!c.covered) {
			EXPECT_NE(kernel_log.find("NUMA: nodes only cover 1023MB of your 1024MB e820 RAM. Not used."),
				  std::string::npos)
				<< kernel_log;
		}
	}
	// A hole counts against neither side.
	holes = {{0x100, 0x100 + 4 * pages_per_mib}};
	struct numa_meminfo mi{};
	ASSERT_EQ(numa_add_memblk_to(0, 0, 1024 * MiB, &mi), 0);
	EXPECT_TRUE(numa_meminfo_cover_memory(&mi));
}

// ---- Distances ----------------------------------------------------------

TEST_F(Numa, DistanceTableTakesValidDistancesOnly)
{
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	numa_set_distance(0, 1, 21);
	numa_set_distance(1, 0, 21);
	EXPECT_EQ(numa_distance_cnt, 2);
	EXPECT_EQ(__node_distance(0, 1), 21);
	EXPECT_EQ(__node_distance(1, 0), 21);
	EXPECT_EQ(__node_distance(0, 0), 10);
	numa_set_distance(1, 1, 11); // a node is 10 from itself
	numa_set_distance(0, 1, 256); // does not fit a byte
	numa_set_distance(0, 2, 30); // outside the table
	numa_set_distance(-1, 0, 30);
	EXPECT_EQ(__node_distance(1, 1), 10);
	EXPECT_EQ(__node_distance(0, 1), 21);
	// Nodes beyond the table: local or remote.
	EXPECT_EQ(__node_distance(0, 2), 20);
	EXPECT_EQ(__node_distance(5, 5), 10);
}

TEST_F(Numa, FailedDistanceTableRefusesEveryValue)
{
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	distance_alloc_fails = true;
	numa_set_distance(0, 1, 21);
	EXPECT_NE(kernel_log.find("NUMA: Warning: can't allocate distance table!"), std::string::npos);
	distance_alloc_fails = false;
	// Not retried until the table is reset.
	numa_set_distance(0, 1, 21);
	EXPECT_TRUE(distance_tables.empty());
	EXPECT_EQ(__node_distance(0, 1), 20);
	EXPECT_EQ(__node_distance(1, 1), 10);
}

TEST_F(Numa, HotAddedAddressGoesToTheNodeOfItsBlock)
{
	ASSERT_EQ(numa_add_memblk(1, 0, 256 * MiB), 0);
	ASSERT_EQ(numa_add_memblk(0, 256 * MiB, 512 * MiB), 0);
	EXPECT_EQ(memory_add_physaddr_to_nid(300 * MiB), 0);
	EXPECT_EQ(memory_add_physaddr_to_nid(0), 1);
	// Outside every block: the first block's node.
	EXPECT_EQ(memory_add_physaddr_to_nid(4096 * MiB), 1);
}

// ---- Proximity domains and the SLIT -----------------------------------

TEST_F(Numa, DomainsMapToTheLowestFreeNodes)
{
	EXPECT_EQ(acpi_map_pxm_to_node(5), 0);
	EXPECT_EQ(acpi_map_pxm_to_node(2), 1);
	EXPECT_EQ(acpi_map_pxm_to_node(5), 0);
	EXPECT_EQ(pxm_to_node(2), 1);
	EXPECT_EQ(node_to_pxm(0), 5);
	EXPECT_EQ(node_to_pxm(1), 2);
	EXPECT_EQ(pxm_to_node(7), NUMA_NO_NODE);
	EXPECT_EQ(pxm_to_node(-1), NUMA_NO_NODE);
	EXPECT_EQ(pxm_to_node(256), NUMA_NO_NODE);
	EXPECT_EQ(node_to_pxm(-1), -1);
	EXPECT_EQ(acpi_map_pxm_to_node(256), NUMA_NO_NODE);
	EXPECT_EQ(acpi_map_pxm_to_node(-3), NUMA_NO_NODE);
}

TEST_F(Numa, SixtyFifthDomainHasNoNode)
{
	for (int pxm = 0; pxm < 64; pxm++)
		ASSERT_EQ(acpi_map_pxm_to_node(pxm + 100), pxm);
	EXPECT_EQ(acpi_map_pxm_to_node(200), NUMA_NO_NODE);
	EXPECT_EQ(acpi_map_pxm_to_node(100), 0);
}

std::vector<u8> slit_bytes(u64 count, const std::vector<u8> &matrix, int cut = 0)
{
	std::vector<u8> t(44 + matrix.size());
	std::memcpy(t.data(), "SLIT", 4);
	const u32 length = static_cast<u32>(t.size() - cut);
	std::memcpy(&t[4], &length, 4);
	t[8] = 1;
	std::memcpy(&t[36], &count, 8);
	std::memcpy(&t[44], matrix.data(), matrix.size());
	return t;
}

TEST_F(Numa, SlitValidation)
{
	struct Case {
		const char *name;
		u64 count;
		std::vector<u8> matrix;
		int cut;
		bool valid;
	} cases[] = {
		{"10 20 / 20 10", 2, {10, 20, 20, 10}, 0, true},
		{"10 10 / 10 10", 2, {10, 10, 10, 10}, 0, false},
		{"diagonal 11", 2, {11, 20, 20, 10}, 0, false},
		{"remote below local", 2, {10, 9, 20, 10}, 0, false},
		{"matrix past the table", 2, {10, 20, 20, 10}, 1, false},
		{"count beyond any table", 1ULL << 33, {10, 20, 20, 10}, 0, false},
		{"one locality", 1, {10}, 0, true},
	};
	for (const Case &c : cases) {
		std::vector<u8> t = slit_bytes(c.count, c.matrix, c.cut);
		EXPECT_EQ(slit_valid(reinterpret_cast<const struct acpi_table_slit *>(t.data())), c.valid) << c.name;
	}
}

TEST_F(Numa, SlitOfOnlyAHeaderIsInvalidAndItsCountIsNeverRead)
{
	// 36 bytes: the locality count would lie past the table's end.
	std::vector<u8> t(36);
	std::memcpy(t.data(), "SLIT", 4);
	const u32 length = 36;
	std::memcpy(&t[4], &length, 4);
	EXPECT_FALSE(slit_valid(reinterpret_cast<const struct acpi_table_slit *>(t.data())));
}

// ---- SRAT entries -------------------------------------------------------

std::vector<u8> cpu_entry(u32 pxm, u8 apic_id, u32 flags = 1, u8 length = 16)
{
	std::vector<u8> e(length);
	e[0] = 0;
	e[1] = length;
	e[2] = static_cast<u8>(pxm);
	e[3] = apic_id;
	std::memcpy(&e[4], &flags, 4);
	e[9] = static_cast<u8>(pxm >> 8);
	e[10] = static_cast<u8>(pxm >> 16);
	e[11] = static_cast<u8>(pxm >> 24);
	return e;
}

std::vector<u8> x2apic_entry(u32 pxm, u32 apic_id, u32 flags = 1)
{
	std::vector<u8> e(24);
	e[0] = 2;
	e[1] = 24;
	std::memcpy(&e[4], &pxm, 4);
	std::memcpy(&e[8], &apic_id, 4);
	std::memcpy(&e[12], &flags, 4);
	return e;
}

std::vector<u8> mem_entry(u32 pxm, u64 base, u64 length, u32 flags = 1)
{
	std::vector<u8> e(40);
	e[0] = 1;
	e[1] = 40;
	std::memcpy(&e[2], &pxm, 4);
	std::memcpy(&e[8], &base, 8);
	std::memcpy(&e[16], &length, 8);
	std::memcpy(&e[28], &flags, 4);
	return e;
}

void add_srat(u8 revision, const std::vector<std::vector<u8>> &entries)
{
	std::vector<u8> t(48);
	std::memcpy(t.data(), "SRAT", 4);
	t[8] = revision;
	for (const auto &e : entries)
		t.insert(t.end(), e.begin(), e.end());
	const u32 length = static_cast<u32>(t.size());
	std::memcpy(&t[4], &length, 4);
	firmware_tables["SRAT"] = t;
}

TEST_F(Numa, TwoNodeSratAndSlitFillNodesProcessorsAndDistances)
{
	add_srat(3, {cpu_entry(0, 0), cpu_entry(1, 1), mem_entry(0, 0, 0xa0000),
		     mem_entry(0, MiB, 255 * MiB), mem_entry(1, 256 * MiB, 256 * MiB, 3)});
	firmware_tables["SLIT"] = slit_bytes(2, {10, 21, 21, 10});
	EXPECT_EQ(x86_acpi_numa_init(), 0) << kernel_log;
	EXPECT_EQ(acpi_numa, 1);
	EXPECT_EQ(parsed_numa_memblks, 3);
	EXPECT_EQ(__apicid_to_node[0], 0);
	EXPECT_EQ(__apicid_to_node[1], 1);
	EXPECT_TRUE(node_isset(0, numa_nodes_parsed));
	EXPECT_TRUE(node_isset(1, numa_nodes_parsed));
	EXPECT_EQ(blocks(numa_meminfo),
		  (std::vector<Block>{{0, 0xa0000, 0}, {MiB, 256 * MiB, 0}, {256 * MiB, 512 * MiB, 1}}));
	EXPECT_EQ(hotplug_marked, (std::vector<std::pair<u64, u64>>{{256 * MiB, 256 * MiB}}));
	EXPECT_EQ(__node_distance(0, 1), 21);
	EXPECT_EQ(__node_distance(1, 0), 21);
	EXPECT_NE(kernel_log.find("SRAT: PXM 1 -> APIC 0x01 -> Node 1\n"), std::string::npos) << kernel_log;
	EXPECT_NE(kernel_log.find("SRAT: Node 1 PXM 1 [mem 0x10000000-0x1fffffff] hotplug\n"), std::string::npos)
		<< kernel_log;
}

TEST_F(Numa, NoSratMeansNoAcpiNodes)
{
	EXPECT_EQ(x86_acpi_numa_init(), -ENOENT);
}

TEST_F(Numa, BadProcessorEntryDisablesTheSrat)
{
	add_srat(2, {cpu_entry(0, 0, 1, 20), mem_entry(0, 0, 512 * MiB)});
	EXPECT_LT(x86_acpi_numa_init(), 0);
	EXPECT_EQ(acpi_numa, -1);
	EXPECT_EQ(numa_meminfo.nr_blks, 0);
	EXPECT_NE(kernel_log.find("SRAT: SRAT not used.\n"), std::string::npos);
}

TEST_F(Numa, DisabledMemoryEntryIsSkippedWithoutHarm)
{
	add_srat(2, {mem_entry(0, 0, 256 * MiB, 0), mem_entry(0, 256 * MiB, 256 * MiB)});
	EXPECT_EQ(x86_acpi_numa_init(), 0);
	EXPECT_EQ(parsed_numa_memblks, 1);
	EXPECT_EQ(blocks(numa_meminfo), (std::vector<Block>{{256 * MiB, 512 * MiB, 0}}));
}

TEST_F(Numa, OldSratRevisionCutsMemoryDomainsToOneByte)
{
	add_srat(1, {mem_entry(0x105, 0, 512 * MiB)});
	EXPECT_EQ(x86_acpi_numa_init(), 0);
	EXPECT_EQ(node_to_pxm(0), 5);
	EXPECT_EQ(pxm_to_node(5), 0);
}

TEST_F(Numa, WideProcessorDomainFromRevisionTwo)
{
	acpi_srat_revision = 2;
	std::vector<u8> e = cpu_entry(0x0105, 3);
	acpi_numa_processor_affinity_init(reinterpret_cast<struct acpi_srat_cpu_affinity *>(e.data()));
	// 0x105 is beyond the 256 domains mapped: the SRAT goes bad.
	EXPECT_EQ(acpi_numa, -1);
	EXPECT_NE(kernel_log.find("SRAT: Too many proximity domains 105"), std::string::npos) << kernel_log;
}

TEST_F(Numa, X2apicIdTooBigIsSkipped)
{
	std::vector<u8> e = x2apic_entry(4, 40000);
	acpi_numa_x2apic_affinity_init(reinterpret_cast<struct acpi_srat_x2apic_cpu_affinity *>(e.data()));
	EXPECT_FALSE(node_isset(0, numa_nodes_parsed));
	EXPECT_EQ(acpi_numa, 0);
	EXPECT_NE(kernel_log.find("SRAT: PXM 4 -> APIC 0x9c40 -> Node 0 skipped apicid that is too big"),
		  std::string::npos)
		<< kernel_log;
	std::vector<u8> ok = x2apic_entry(4, 0x300);
	acpi_numa_x2apic_affinity_init(reinterpret_cast<struct acpi_srat_x2apic_cpu_affinity *>(ok.data()));
	EXPECT_EQ(__apicid_to_node[0x300], 0);
	EXPECT_EQ(acpi_numa, 1);
}

TEST_F(Numa, InvalidSlitLeavesDefaultDistances)
{
	add_srat(2, {mem_entry(0, 0, 256 * MiB), mem_entry(1, 256 * MiB, 256 * MiB)});
	firmware_tables["SLIT"] = slit_bytes(2, {10, 10, 10, 10});
	EXPECT_EQ(x86_acpi_numa_init(), 0);
	EXPECT_NE(kernel_log.find("ACPI: SLIT table looks invalid. Not used.\n"), std::string::npos);
	EXPECT_EQ(__node_distance(0, 1), 20);
}

// ---- AMD northbridge ----------------------------------------------------

void northbridge(u8 slot, unsigned int nodes, const std::vector<std::pair<u32, u32>> &dram)
{
	pci_space[{slot, 0, 0}] = 0x11001022;
	pci_space[{slot, 1, 0}] = 0x11011022;
	pci_space[{slot, 0, 0x60}] = (nodes - 1) << 4;
	for (size_t i = 0; i < dram.size(); i++) {
		pci_space[{slot, 1, static_cast<u8>(0x40 + 8 * i)}] = dram[i].first;
		pci_space[{slot, 1, static_cast<u8>(0x44 + 8 * i)}] = dram[i].second;
	}
}

TEST_F(Numa, AmdNorthbridgeDecoding)
{
	struct Case {
		const char *name;
		unsigned int nodes;
		std::vector<std::pair<u32, u32>> dram; // base, limit registers
		int result;
		std::vector<Block> blocks;
		const char *message;
	} cases[] = {
		{"two nodes",
		 2,
		 {{0x00000003, 0x000f0000}, {0x00100003, 0x001f0001}},
		 0,
		 {{0, 256 * MiB, 0}, {256 * MiB, 512 * MiB, 1}},
		 "Node 1 MemBase 0000000010000000 Limit 0000000020000000"},
		{"limit lowered to the end of memory",
		 2,
		 {{0x00000003, 0x001f0000}, {0x00200003, 0x00ff0001}},
		 0,
		 {{0, 512 * MiB, 0}, {512 * MiB, 1024 * MiB, 1}},
		 nullptr},
		{"disabled and excess entries skipped",
		 2,
		 {{0x00000000, 0x000f0000}, {0x00000003, 0x000f0000}, {0x00100003, 0x001f0005}, {0x00100003, 0x001f0001}},
		 0,
		 {{0, 256 * MiB, 0}, {256 * MiB, 512 * MiB, 1}},
		 "Ignoring excess node 5"},
		{"one node", 1, {{0x00000003, 0x000f0000}}, -ENOENT, {}, nullptr},
		{"interleaving", 2, {{0x00000103, 0x000f0000}}, -EINVAL, {}, "Node 0 using interleaving mode"},
		{"map not sorted",
		 2,
		 {{0x00100003, 0x001f0000}, {0x00000003, 0x000f0001}},
		 -EINVAL,
		 {},
		 "Node map not sorted 0,10000000"},
		{"bogus limit below base",
		 2,
		 {{0x00200003, 0x000f0000}, {0x00100003, 0x001f0001}},
		 0,
		 {{256 * MiB, 512 * MiB, 1}},
		 "Node 0 bogus settings"},
		{"no entry enabled", 2, {{0, 0}, {0, 0}}, -ENOENT, {}, "Skipping disabled node 1"},
	};
	for (const Case &c : cases) {
		reset_discovery();
		northbridge(3, c.nodes, c.dram);
		EXPECT_EQ(amd_numa_init(), c.result) << c.name << "\n" << kernel_log;
		if (!c.result) {
			EXPECT_EQ(blocks(numa_meminfo), c.blocks) << c.name;
		}
		if (c.message) {
			EXPECT_NE(kernel_log.find(c.message), std::string::npos) << c.name << "\n" << kernel_log;
		}
	}
}

TEST_F(Numa, AmdNodesOwnTheirCoresApicIds)
{
	boot_cpu_data.x86_coreid_bits = 2;
	northbridge(24, 2, {{0x00000003, 0x000f0000}, {0x00100003, 0x001f0001}});
	ASSERT_EQ(amd_numa_init(), 0) << kernel_log;
	EXPECT_NE(kernel_log.find("Scanning NUMA topology in Northbridge 24"), std::string::npos);
	for (int id = 0; id < 4; id++)
		EXPECT_EQ(__apicid_to_node[id], 0) << id;
	for (int id = 4; id < 8; id++)
		EXPECT_EQ(__apicid_to_node[id], 1) << id;
	EXPECT_EQ(__apicid_to_node[8], NUMA_NO_NODE);
}

TEST_F(Numa, AmdMethodWithoutNorthbridgeOrEarlyPci)
{
	EXPECT_EQ(amd_numa_init(), -ENOENT);
	pci_allowed = false;
	northbridge(3, 2, {{0x00000003, 0x000f0000}, {0x00100003, 0x001f0001}});
	EXPECT_EQ(amd_numa_init(), -EINVAL);
}

} // namespace

// ---- Node emulation ("numa=fake=") --------------------------------------

TEST(NumaEmulationRules, TextFormAndShares)
{
	EXPECT_TRUE(numa_emu::cmdline_is_size("64M"));
	EXPECT_TRUE(numa_emu::cmdline_is_size("1G:10,20"));
	EXPECT_FALSE(numa_emu::cmdline_is_size("4"));
	EXPECT_FALSE(numa_emu::cmdline_is_size("0x10"));
	struct {
		u64 pages, n, size, big;
	} const shares[] = {
		{0x40000, 4, 256 * MiB, 0},
		{0x40000, 3, 320 * MiB, 1},   // 341.33 MiB: 21.33 MiB over the grain, a third of 3 nodes
		{0x40000, 64, 0, 32},         // 16 MiB each: below the grain
		{0x40000 + 0x2000, 2, 512 * MiB, 1},
	};
	for (const auto &c : shares) {
		const numa_emu::count_plan plan = numa_emu::plan_count_split(c.pages, c.n);
		EXPECT_EQ(plan.size, c.size) << c.pages << "/" << c.n;
		EXPECT_EQ(plan.big, c.big) << c.pages << "/" << c.n;
	}
	EXPECT_EQ(numa_emu::size_split_minimum(1024 * MiB), 32 * MiB);
	EXPECT_EQ(numa_emu::size_split_minimum(4096 * MiB), 64 * MiB);
	// 104 MiB, rounded up to the grain.
	EXPECT_EQ(numa_emu::size_split_minimum(4096 * MiB + 64 * 40 * MiB), 128 * MiB);
}

struct EmulationCase {
	const char *name;
	u64 mem_mib;		    // max_pfn
	std::vector<Block> phys;    // the cleaned physical blocks
	const char *cmdline;
	std::vector<Block> out;     // the blocks afterwards
	const char *message;	    // in the log, or null
};
void PrintTo(const EmulationCase &c, std::ostream *os) { *os << c.name; }

class NumaEmulation : public Numa, public ::testing::WithParamInterface<EmulationCase> {
protected:
	void TearDown() override
	{
		numa_emu_cmdline(nullptr);
		Numa::TearDown();
	}
};

std::vector<Block> even_blocks(int count, u64 size, int nodes = 1)
{
	std::vector<Block> out;
	for (int i = 0; i < count; i++)
		out.push_back({i * size, (i + 1) * size, i % nodes});
	return out;
}

TEST_P(NumaEmulation, SplitsAsTheTableSays)
{
	const EmulationCase &c = GetParam();
	max_pfn = static_cast<unsigned long>(c.mem_mib * MiB >> 12);
	for (const Block &b : c.phys) {
		ASSERT_EQ(numa_add_memblk(b.nid, b.start, b.end), 0);
		node_set(b.nid, numa_nodes_parsed);
	}
	std::string text = c.cmdline;
	numa_emu_cmdline(text.data());
	numa_emulation(&numa_meminfo, 0);
	EXPECT_EQ(blocks(numa_meminfo), c.out) << kernel_log;
	if (c.message) {
		EXPECT_NE(kernel_log.find(c.message), std::string::npos) << kernel_log;
	}
	if (c.out == c.phys) {
		for (int i = 0; i < MAX_NUMNODES; i++)
			ASSERT_EQ(emu_nid_to_phys[i], i);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, NumaEmulation,
	::testing::Values(
		EmulationCase{"two by count", 1024, {{0, 1024 * MiB, 0}}, "2", even_blocks(2, 512 * MiB, 2),
			      "Faking node 1 at [mem 0x0000000020000000-0x000000003fffffff] (512MB)"},
		EmulationCase{"four by count", 1024, {{0, 1024 * MiB, 0}}, "4", even_blocks(4, 256 * MiB, 4), nullptr},
		EmulationCase{"four over two physical nodes interleave",
			      1024,
			      {{0, 512 * MiB, 0}, {512 * MiB, 1024 * MiB, 1}},
			      "4",
			      {{0, 256 * MiB, 0}, {512 * MiB, 768 * MiB, 1}, {256 * MiB, 512 * MiB, 2}, {768 * MiB, 1024 * MiB, 3}},
			      nullptr},
		EmulationCase{"by size", 1024, {{0, 1024 * MiB, 0}}, "256M", even_blocks(4, 256 * MiB, 4), nullptr},
		EmulationCase{"size below the minimum is raised", 1024, {{0, 1024 * MiB, 0}}, "16M",
			      even_blocks(32, 32 * MiB, 32), "Fake node size 16MB too small, increasing to 32MB"},
		EmulationCase{"size rounded down to the grain", 1024, {{0, 1024 * MiB, 0}}, "300M",
			      {{0, 288 * MiB, 0}, {288 * MiB, 576 * MiB, 1}, {576 * MiB, 1024 * MiB, 2}}, nullptr},
		EmulationCase{"count above 64 is cut to 64", 4096, {{0, 4096 * MiB, 0}}, "100",
			      even_blocks(64, 64 * MiB, 64), "numa=fake=100 too large, reducing to 64"},
		EmulationCase{"share below the grain disables", 1024, {{0, 1024 * MiB, 0}}, "64", {{0, 1024 * MiB, 0}},
			      "Not enough memory for each node.  NUMA emulation disabled."},
		EmulationCase{"zero nodes disables", 1024, {{0, 1024 * MiB, 0}}, "0", {{0, 1024 * MiB, 0}}, nullptr},
		EmulationCase{"text is no count", 1024, {{0, 1024 * MiB, 0}}, "four", {{0, 1024 * MiB, 0}}, nullptr},
		EmulationCase{"zero size disables", 1024, {{0, 1024 * MiB, 0}}, "0M", {{0, 1024 * MiB, 0}}, nullptr}),
	[](const auto &info) { return case_name(info.param.name); });

TEST_F(Numa, EmulationWithoutCommandLineIsTheIdentity)
{
	max_pfn = static_cast<unsigned long>(1024 * MiB >> 12);
	ASSERT_EQ(numa_add_memblk(0, 0, 1024 * MiB), 0);
	numa_emu_cmdline(nullptr);
	numa_emulation(&numa_meminfo, 0);
	EXPECT_EQ(blocks(numa_meminfo), (std::vector<Block>{{0, 1024 * MiB, 0}}));
	for (int i = 0; i < MAX_NUMNODES; i++)
		EXPECT_EQ(emu_nid_to_phys[i], i);
}

TEST_F(Numa, EmulatedDistancesFromTheListThenDerived)
{
	struct {
		const char *cmdline;
		int d00, d01, d10, d11;
	} const cases[] = {
		{"2:10,30,30,10,", 10, 30, 30, 10},
		// The last value has no comma after it: derived.
		{"2:10,30,40", 10, 30, 20, 10},
		{"2", 10, 20, 20, 10},
	};
	for (const auto &c : cases) {
		reset_discovery();
		max_pfn = static_cast<unsigned long>(1024 * MiB >> 12);
		node_set(0, numa_nodes_parsed);
		ASSERT_EQ(numa_add_memblk(0, 0, 1024 * MiB), 0);
		std::string text = c.cmdline;
		numa_emu_cmdline(text.data());
		numa_emulation(&numa_meminfo, 0);
		EXPECT_EQ(__node_distance(0, 0), c.d00) << c.cmdline;
		EXPECT_EQ(__node_distance(0, 1), c.d01) << c.cmdline;
		EXPECT_EQ(__node_distance(1, 0), c.d10) << c.cmdline;
		EXPECT_EQ(__node_distance(1, 1), c.d11) << c.cmdline;
	}
	numa_emu_cmdline(nullptr);
}

TEST_F(Numa, EmulationKeepsPhysicalDistancesAndMovesProcessors)
{
	max_pfn = static_cast<unsigned long>(1024 * MiB >> 12);
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	ASSERT_EQ(numa_add_memblk(0, 0, 512 * MiB), 0);
	ASSERT_EQ(numa_add_memblk(1, 512 * MiB, 1024 * MiB), 0);
	numa_set_distance(0, 1, 21);
	numa_set_distance(1, 0, 21);
	__apicid_to_node[0] = 0;
	__apicid_to_node[1] = 1;
	__apicid_to_node[2] = 7; // no emulated node comes from node 7
	std::string text = "4";
	numa_emu_cmdline(text.data());
	numa_emulation(&numa_meminfo, numa_distance_cnt);
	EXPECT_EQ(__apicid_to_node[0], 0);
	EXPECT_EQ(__apicid_to_node[1], 1);
	EXPECT_EQ(__apicid_to_node[2], 0);
	EXPECT_EQ(numa_distance_cnt, 4);
	// Emulated nodes 0 and 1 keep their physical nodes' distance.
	EXPECT_EQ(__node_distance(0, 1), 21);
	EXPECT_EQ(__node_distance(2, 3), 20);
	EXPECT_EQ(__node_distance(3, 3), 10);
	numa_emu_cmdline(nullptr);
}

TEST_F(Numa, EmulatedNodeEndingJustBelowFourGibRunsUpToIt)
{
	// A node of 4064 MiB from 16 MiB would end 16 MiB below 4 GiB.
	max_pfn = static_cast<unsigned long>(12288 * MiB >> 12);
	ASSERT_EQ(numa_add_memblk(0, 16 * MiB, 12288 * MiB), 0);
	std::string text = "4064M";
	numa_emu_cmdline(text.data());
	numa_emulation(&numa_meminfo, 0);
	EXPECT_EQ(blocks(numa_meminfo), (std::vector<Block>{{16 * MiB, 4096 * MiB, 0},
							     {4096 * MiB, 8160 * MiB, 1},
							     {8160 * MiB, 12288 * MiB, 2}}))
		<< kernel_log;
	numa_emu_cmdline(nullptr);
}
