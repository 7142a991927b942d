// The per-CPU first chunk: unit and group layout, and the embedded chunk
// built in boot memory.
#include <gtest/gtest.h>

#include "case_names.h"

#include <string>
#include <vector>

#include "kapi.h"
#include "memory_map_support.h"
#include <asm/pgtable.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/memblock.h>
#include <varno/percpu.h>

// A per-CPU template of 80,832 bytes, as the image's would be.
asm(".data\n"
    ".balign 4096\n"
    ".globl __per_cpu_start, __per_cpu_load, __per_cpu_end\n"
    "__per_cpu_start:\n"
    "__per_cpu_load:\n"
    ".rept 80832\n.byte 0x5a\n.endr\n"
    "__per_cpu_end:\n"
    ".text\n");

extern "C" {
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
// The kernel page tables and supported bits the page-mapped chunk uses.
pgd_t init_level4_pgt[PTRS_PER_PGD];
pteval_t __supported_pte_mask = ~0UL;
}

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;
constexpr size_t TEMPLATE_SIZE = 80832;

// Possible processors 0..n-1; nr_cpu_ids follows.
void set_possible_cpus(unsigned int n)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		set_cpu_possible(cpu, cpu < n);
	nr_cpu_ids = static_cast<int>(n);
}

// Processor distances: node of each processor.
std::vector<int> cpu_node;

int node_distance(unsigned int from, unsigned int to)
{
	return cpu_node[from] == cpu_node[to] ? 10 : 20;
}

// Remote one way only: 1 sees 0 as remote, 0 sees 1 as local.
int lopsided_distance(unsigned int from, unsigned int to)
{
	return from == 1 && to == 0 ? 11 : 10;
}

class PercpuFirstChunk : public ::testing::Test {
protected:
	void SetUp() override
	{
		memblock_host_reset();
		host_phys_window_set(64 * MiB);
		ASSERT_EQ(memblock_add(0, 64 * MiB), 0);
		memblock_set_current_limit(64 * MiB);
	}
	void TearDown() override { memblock_host_reset(); }

	std::vector<std::vector<unsigned int>> groups(const pcpu_alloc_info *ai)
	{
		std::vector<std::vector<unsigned int>> out;
		for (int g = 0; g < ai->nr_groups; g++)
			out.emplace_back(ai->groups[g].cpu_map, ai->groups[g].cpu_map + ai->groups[g].nr_units);
		return out;
	}
};

struct LayoutCase {
	const char *name;
	unsigned int cpus;
	std::vector<int> nodes; // empty: no distance callback
	size_t reserved, dyn, atom;
	size_t want_dyn, want_unit;
	std::vector<std::vector<unsigned int>> want_groups;
	std::vector<unsigned long> want_offsets;
};

class PercpuLayout : public PercpuFirstChunk, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(PercpuLayout, UnitsAndGroups)
{
	const LayoutCase &c = GetParam();
	set_possible_cpus(c.cpus);
	cpu_node = c.nodes;
	pcpu_alloc_info *ai = pcpu_build_alloc_info(c.reserved, c.dyn, c.atom,
						    c.nodes.empty() ? nullptr : node_distance);
	ASSERT_FALSE(IS_ERR_OR_NULL(ai));
	EXPECT_EQ(ai->static_size, TEMPLATE_SIZE);
	EXPECT_EQ(ai->reserved_size, c.reserved);
	EXPECT_EQ(ai->dyn_size, c.want_dyn);
	EXPECT_EQ(ai->unit_size, c.want_unit);
	EXPECT_EQ(ai->atom_size, c.atom);
	EXPECT_EQ(groups(ai), c.want_groups);
	std::vector<unsigned long> offsets;
	for (int g = 0; g < ai->nr_groups; g++)
		offsets.push_back(ai->groups[g].base_offset);
	EXPECT_EQ(offsets, c.want_offsets);
	pcpu_free_alloc_info(ai);
}

constexpr unsigned int NONE = NR_CPUS;

INSTANTIATE_TEST_SUITE_P(
	Cases, PercpuLayout,
	::testing::Values(
		// 27 pages per unit; 16 units would fit the 2 MiB atom, 4 are
		// chosen: one allocation without waste.
		LayoutCase{"four_cpus_one_group", 4, {}, 8 * KiB, 20 * KiB, 2 * MiB, 21568, 512 * KiB,
			   {{0, 1, 2, 3}}, {0}},
		LayoutCase{"three_cpus_pad_one_unit", 3, {}, 8 * KiB, 20 * KiB, 2 * MiB, 21568, 512 * KiB,
			   {{0, 1, 2, NONE}}, {0}},
		LayoutCase{"one_cpu_takes_the_whole_atom", 1, {}, 8 * KiB, 20 * KiB, 2 * MiB, 21568, 2 * MiB,
			   {{0}}, {0}},
		LayoutCase{"two_nodes_two_groups", 4, {0, 0, 1, 1}, 8 * KiB, 20 * KiB, 2 * MiB, 21568,
			   1 * MiB, {{0, 1}, {2, 3}}, {0, 2 * MiB}},
		LayoutCase{"interleaved_nodes_group_by_node", 4, {0, 1, 0, 1}, 8 * KiB, 20 * KiB, 2 * MiB,
			   21568, 1 * MiB, {{0, 2}, {1, 3}}, {0, 2 * MiB}},
		// Page atoms: no dynamic size asked, the early minimum is kept.
		LayoutCase{"page_atoms_minimum_dynamic_area", 2, {}, 8 * KiB, 0, 4 * KiB, 13376, 100 * KiB,
			   {{0, 1}}, {0}},
		LayoutCase{"no_reserved_area", 2, {}, 0, 20 * KiB, 2 * MiB, 21568, 1 * MiB, {{0, 1}}, {0}}),
	CaseName{});

TEST_F(PercpuFirstChunk, RemoteInEitherDirectionStartsANewGroup)
{
	set_possible_cpus(2);
	pcpu_alloc_info *ai = pcpu_build_alloc_info(8 * KiB, 20 * KiB, 2 * MiB, lopsided_distance);
	ASSERT_FALSE(IS_ERR_OR_NULL(ai));
	EXPECT_EQ(ai->nr_groups, 2);
	pcpu_free_alloc_info(ai);
}

// Boot memory for units, counting calls; fails from call fail_at on.
int alloc_calls, fail_at = -1;
std::vector<std::pair<unsigned long, size_t>> freed;

void *alloc_unit(unsigned int, size_t size, size_t align)
{
	if (alloc_calls++ == fail_at)
		return nullptr;
	return memblock_virt_alloc_try_nid_nopanic(size, align, 16 * MiB, BOOTMEM_ALLOC_ACCESSIBLE,
						   NUMA_NO_NODE);
}

void free_unit(void *ptr, size_t size)
{
	freed.emplace_back(__pa(ptr), size);
	memblock_free_early(__pa(ptr), size);
}

TEST_F(PercpuFirstChunk, EmbeddedChunkCopiesTheTemplateAndGivesBackTheRest)
{
	set_possible_cpus(3);
	alloc_calls = 0;
	fail_at = -1;
	freed.clear();
	phys_addr_t reserved_before = memblock.reserved.total_size;

	ASSERT_EQ(pcpu_embed_first_chunk(8 * KiB, 20 * KiB, 2 * MiB, nullptr, alloc_unit, free_unit), 0);
	EXPECT_EQ(alloc_calls, 1);

	unsigned long base = __pa(pcpu_base_addr);
	EXPECT_EQ(base % (2 * MiB), 0u);
	EXPECT_NE(kernel_log().find("PERCPU: Embedded 27 pages/cpu @"), std::string::npos);
	EXPECT_NE(kernel_log().find(" s80832 r8192 d21568 u524288\n"), std::string::npos);
	EXPECT_NE(kernel_log().find("pcpu-alloc: s80832 r8192 d21568 u524288 alloc=1*2097152\n"
				    "pcpu-alloc: [0] 0 1 2 - \n"),
		  std::string::npos);

	const size_t size_sum = 27 * 4096;
	for (unsigned int cpu = 0; cpu < 3; cpu++) {
		EXPECT_EQ(pcpu_unit_offsets[cpu], cpu * 512 * KiB);
		const unsigned char *unit = static_cast<unsigned char *>(__va(base + cpu * 512 * KiB));
		EXPECT_EQ(unit[0], 0x5a);
		EXPECT_EQ(unit[TEMPLATE_SIZE - 1], 0x5a);
		// Past the template the unit's areas start zeroed.
		EXPECT_EQ(unit[TEMPLATE_SIZE], 0);
		EXPECT_TRUE(memblock_is_region_reserved(base + cpu * 512 * KiB, size_sum));
		EXPECT_FALSE(memblock_is_region_reserved(base + cpu * 512 * KiB + size_sum, 512 * KiB - size_sum));
	}
	// The unused fourth unit goes back whole.
	EXPECT_FALSE(memblock_is_region_reserved(base + 3 * 512 * KiB, 512 * KiB));
	// Only the units' areas and the first chunk's own records stay taken.
	EXPECT_LT(memblock.reserved.total_size - reserved_before, 3 * size_sum + 64 * KiB);
}

TEST_F(PercpuFirstChunk, EmbeddingGivesBackEveryGroupWhenOneAllocationFails)
{
	set_possible_cpus(4);
	cpu_node = {0, 0, 1, 1};
	alloc_calls = 0;
	fail_at = 1;
	freed.clear();
	phys_addr_t reserved_before = memblock.reserved.total_size;

	EXPECT_EQ(pcpu_embed_first_chunk(8 * KiB, 20 * KiB, 2 * MiB, node_distance, alloc_unit, free_unit),
		  -ENOMEM);
	ASSERT_EQ(freed.size(), 1u);
	EXPECT_EQ(freed[0].second, 2 * MiB);
	EXPECT_EQ(memblock.reserved.total_size, reserved_before);
}

TEST_F(PercpuFirstChunk, DumpWrapsAllocationsPerLine)
{
	// 40 processors in 20 groups of two: each group is one allocation of
	// two units, and four allocations fit a line.
	set_possible_cpus(40);
	cpu_node.clear();
	for (int cpu = 0; cpu < 40; cpu++)
		cpu_node.push_back(cpu / 2);
	pcpu_alloc_info *ai = pcpu_build_alloc_info(8 * KiB, 20 * KiB, 2 * MiB, node_distance);
	ASSERT_FALSE(IS_ERR_OR_NULL(ai));
	EXPECT_EQ(ai->nr_groups, 20);
	EXPECT_EQ(ai->unit_size, 1 * MiB);
	kernel_messages.clear();
	alloc_calls = 0;
	fail_at = -1;
	void *base = alloc_unit(0, 40 * MiB, 2 * MiB);
	ASSERT_NE(base, nullptr);
	EXPECT_EQ(pcpu_setup_first_chunk(ai, base), 0);
	std::string log = kernel_log();
	EXPECT_NE(log.find("pcpu-alloc: [00] 00 01 [01] 02 03 [02] 04 05 [03] 06 07 \n"
			   "pcpu-alloc: [04] 08 09 "),
		  std::string::npos)
		<< log;
	EXPECT_EQ(pcpu_unit_offsets[39], 39 * MiB);
	pcpu_free_alloc_info(ai);
}

} // namespace
