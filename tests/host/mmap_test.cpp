// The mapping tree against a page-by-page model: random maps and unmaps
// keep the list, the tree, the gap augmentation and the counts right;
// free-range searches against a brute-force walk of the gaps; the merge
// cases; commit accounting in every overcommit mode; refused requests.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "mmap_support.h"

#include "mmap_kernel.h"

extern "C" {
extern struct percpu_counter vm_committed_as;
extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;
extern atomic_long_t vm_stat[];
}

using namespace mmap_host;

namespace {

constexpr unsigned long PG = 4096;

class MmapTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		sysctl_overcommit_memory = COMMIT_ALWAYS;
		sysctl_max_map_count = 65530;
		vm_committed_as.count = 0;
		mm = new_mm();
	}
	void TearDown() override { free_mm(mm); }

	unsigned long map(unsigned long addr, unsigned long len, unsigned long prot,
			  unsigned long flags = MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED)
	{
		unsigned long populate;
		return do_mmap_pgoff(nullptr, addr, len, prot, flags, 0, &populate);
	}

	std::vector<std::pair<unsigned long, unsigned long>> ranges()
	{
		std::vector<std::pair<unsigned long, unsigned long>> out;
		for (auto *v = mm->mmap; v; v = v->vm_next)
			out.emplace_back(v->vm_start, v->vm_end);
		return out;
	}

	struct mm_struct *mm;
};

// Every node's stored gap against the maximum found by walking its subtree.
unsigned long check_subtree(struct rb_node *rb, int *count)
{
	if (!rb)
		return 0;
	auto *v = rb_entry(rb, struct vm_area_struct, vm_rb);
	(*count)++;
	unsigned long gap = v->vm_start - (v->vm_prev ? v->vm_prev->vm_end : 0);
	const unsigned long l = check_subtree(rb->rb_left, count);
	const unsigned long r = check_subtree(rb->rb_right, count);
	unsigned long max = std::max(gap, std::max(l, r));
	EXPECT_EQ(v->rb_subtree_gap, max) << "node at " << std::hex << v->vm_start;
	return max;
}

void check_invariants(struct mm_struct *mm)
{
	int n = 0;
	struct vm_area_struct *prev = nullptr;
	for (auto *v = mm->mmap; v; v = v->vm_next) {
		EXPECT_EQ(v->vm_prev, prev);
		EXPECT_LT(v->vm_start, v->vm_end);
		EXPECT_EQ(v->vm_start % PG, 0u);
		EXPECT_EQ(v->vm_end % PG, 0u);
		if (prev) {
			EXPECT_LE(prev->vm_end, v->vm_start);
		}
		EXPECT_EQ(v->vm_mm, mm);
		prev = v;
		n++;
	}
	EXPECT_EQ(mm->map_count, n);
	EXPECT_EQ(mm->highest_vm_end, prev ? prev->vm_end : 0);
	// The tree in order is the list.
	auto *v = mm->mmap;
	for (struct rb_node *rb = rb_first(&mm->mm_rb); rb; rb = rb_next(rb)) {
		EXPECT_EQ(rb_entry(rb, struct vm_area_struct, vm_rb), v);
		if (v)
			v = v->vm_next;
	}
	EXPECT_EQ(v, nullptr);
	int tree_count = 0;
	check_subtree(mm->mm_rb.rb_node, &tree_count);
	EXPECT_EQ(tree_count, n);
}

TEST_F(MmapTest, EmptyAddressSpace)
{
	struct vm_area_struct *prev = reinterpret_cast<struct vm_area_struct *>(1);
	EXPECT_EQ(find_vma(mm, 0x1000), nullptr);
	EXPECT_EQ(find_vma_prev(mm, 0x1000, &prev), nullptr);
	EXPECT_EQ(prev, nullptr);
	EXPECT_EQ(mm->highest_vm_end, 0u);
}

TEST_F(MmapTest, LookupsAboveInsideAndBetween)
{
	ASSERT_EQ(map(0x100000, 2 * PG, PROTF_READ), 0x100000u);
	ASSERT_EQ(map(0x200000, 2 * PG, PROTF_READ | PROTF_WRITE), 0x200000u);
	struct vm_area_struct *prev;
	// Inside a hole: the mapping above it.
	EXPECT_EQ(find_vma(mm, 0x150000)->vm_start, 0x200000u);
	EXPECT_EQ(find_vma(mm, 0x100fff)->vm_start, 0x100000u);
	// Above everything: none, and the highest as predecessor.
	EXPECT_EQ(find_vma_prev(mm, 0x300000, &prev), nullptr);
	EXPECT_EQ(prev->vm_start, 0x200000u);
	EXPECT_EQ(find_vma_intersection(mm, 0x102000, 0x200000), nullptr);
	EXPECT_NE(find_vma_intersection(mm, 0x102000, 0x200001), nullptr);
	// The lowest mapping's gap counts from address 0.
	EXPECT_EQ(mm->mmap->rb_subtree_gap >= 0x100000u, true);
}

// Random fixed maps and unmaps against a page model: the set of mapped
// pages and their protections, and full merging of equal neighbours.
TEST_F(MmapTest, RandomMapsAndUnmapsKeepTheInvariants)
{
	std::mt19937_64 rng(12345);
	constexpr unsigned long base = 0x10000000, pages = 512;
	std::map<unsigned long, unsigned long> model; // page -> prot
	for (int step = 0; step < 3000; step++) {
		const unsigned long first = rng() % pages;
		const unsigned long count = 1 + rng() % 24;
		const unsigned long last = std::min(pages, first + count);
		const unsigned long addr = base + first * PG, len = (last - first) * PG;
		if (rng() % 3) {
			const unsigned long prot = 1 + rng() % 3;
			ASSERT_EQ(map(addr, len, prot), addr);
			for (unsigned long p = first; p < last; p++)
				model[p] = prot;
		} else {
			ASSERT_EQ(do_munmap(mm, addr, len), 0);
			for (unsigned long p = first; p < last; p++)
				model.erase(p);
		}
		if (step % 50 == 0 || step > 2900) {
			check_invariants(mm);
			for (unsigned long p = 0; p < pages; p++) {
				auto *v = find_vma(mm, base + p * PG);
				const bool mapped = v && v->vm_start <= base + p * PG;
				ASSERT_EQ(mapped, model.count(p) == 1) << "page " << p << " step " << step;
				if (mapped) {
					ASSERT_EQ(v->vm_flags & 7, model[p]);
				}
			}
			// Equal touching neighbours always merged.
			for (auto *v = mm->mmap; v && v->vm_next; v = v->vm_next) {
				if (v->vm_end == v->vm_next->vm_start) {
					ASSERT_NE((v->vm_flags ^ v->vm_next->vm_flags) & ~VMA_SOFT_DIRTY, 0u);
				}
			}
		}
	}
	// Every page charged for private writable memory is still charged.
	unsigned long writable = 0;
	for (auto &[p, prot] : model)
		writable += (prot & PROTF_WRITE) ? 1 : 0;
	EXPECT_EQ(percpu_counter_read_positive(&vm_committed_as), static_cast<long>(writable));
	unsigned long total = 0;
	for (auto *v = mm->mmap; v; v = v->vm_next)
		total += vma_pages(v);
	EXPECT_EQ(mm->total_vm, total);
	EXPECT_EQ(total, model.size());
}

// Brute-force searches over the gaps, in the order the tree searches take.
// What both take from the request: the length with its alignment slack,
// the highest gap start and the lowest gap end that can hold it; false
// when no gap can.
struct SearchBounds {
	unsigned long length, high, low;
};

bool search_bounds(const struct vm_unmapped_area_info &info, SearchBounds &b)
{
	b.length = info.length + info.align_mask;
	if (b.length < info.length || info.high_limit < b.length)
		return false;
	b.high = info.high_limit - b.length;
	if (info.low_limit > b.high)
		return false;
	b.low = info.low_limit + b.length;
	return true;
}

unsigned long model_bottom_up(struct mm_struct *mm, const struct vm_unmapped_area_info &info)
{
	SearchBounds b;
	if (!search_bounds(info, b))
		return -ENOMEM;
	const unsigned long length = b.length, high = b.high, low = b.low;
	unsigned long gap_start = 0;
	bool found = false;
	for (auto *v = mm->mmap; v; v = v->vm_next) {
		gap_start = v->vm_prev ? v->vm_prev->vm_end : 0;
		const unsigned long gap_end = v->vm_start;
		if (gap_end - gap_start < length)
			continue;
		if (gap_start > high)
			return -ENOMEM;
		if (gap_end >= low) {
			found = true;
			break;
		}
	}
	if (!found) {
		gap_start = mm->highest_vm_end;
		if (gap_start > high)
			return -ENOMEM;
	}
	gap_start = std::max(gap_start, info.low_limit);
	return gap_start + ((info.align_offset - gap_start) & info.align_mask);
}

unsigned long model_top_down(struct mm_struct *mm, const struct vm_unmapped_area_info &info)
{
	SearchBounds b;
	if (!search_bounds(info, b))
		return -ENOMEM;
	const unsigned long length = b.length, high = b.high, low = b.low;
	unsigned long gap_end;
	if (mm->highest_vm_end <= high) {
		gap_end = info.high_limit;
	} else {
		std::vector<struct vm_area_struct *> all;
		for (auto *v = mm->mmap; v; v = v->vm_next)
			all.push_back(v);
		bool found = false;
		for (auto it = all.rbegin(); it != all.rend(); ++it) {
			auto *v = *it;
			const unsigned long gap_start = v->vm_prev ? v->vm_prev->vm_end : 0;
			gap_end = v->vm_start;
			if (gap_end - gap_start < length)
				continue;
			if (gap_end < low)
				return -ENOMEM;
			if (gap_start <= high) {
				found = true;
				break;
			}
		}
		if (!found)
			return -ENOMEM;
		gap_end = std::min(gap_end, info.high_limit);
	}
	unsigned long start = gap_end - info.length;
	start -= (start - info.align_offset) & info.align_mask;
	return start;
}

TEST_F(MmapTest, SearchesMatchTheBruteForceWalk)
{
	std::mt19937_64 rng(777);
	for (int layout = 0; layout < 40; layout++) {
		// A random layout with holes of random sizes.
		while (mm->mmap)
			ASSERT_EQ(do_munmap(mm, mm->mmap->vm_start, mm->mmap->vm_end - mm->mmap->vm_start), 0);
		unsigned long addr = 0x10000 + PG * (rng() % 64);
		const int n = static_cast<int>(rng() % 40);
		for (int i = 0; i < n; i++) {
			const unsigned long len = PG * (1 + rng() % 16);
			// Alternate protections so that neighbours do not merge.
			ASSERT_EQ(map(addr, len, 1 + (i & 1)), addr);
			addr += len + PG * (rng() % 4 == 0 ? 0 : rng() % 64);
		}
		check_invariants(mm);
		for (int q = 0; q < 300; q++) {
			struct vm_unmapped_area_info info = {};
			info.length = PG * (1 + rng() % 48);
			info.low_limit = PG * (rng() % 256);
			info.high_limit = info.low_limit + PG * (rng() % 1024);
			if (rng() % 4 == 0) {
				info.align_mask = (PG << (rng() % 4)) - 1;
				info.align_mask &= ~(PG - 1);
				info.align_offset = PG * (rng() % 8);
			}
			struct vm_unmapped_area_info copy = info;
			const unsigned long up = unmapped_area(&copy);
			ASSERT_EQ(up, model_bottom_up(mm, info)) << "layout " << layout << " query " << q;
			const unsigned long down = unmapped_area_topdown(&copy);
			ASSERT_EQ(down, model_top_down(mm, info)) << "layout " << layout << " query " << q;
			for (unsigned long r : {up, down}) {
				if (IS_ERR_VALUE(r))
					continue;
				EXPECT_GE(r, info.low_limit);
				EXPECT_LE(r + info.length, info.high_limit);
				EXPECT_EQ((r - info.align_offset) & info.align_mask, 0u);
				EXPECT_EQ(find_vma_intersection(mm, r, r + info.length), nullptr);
			}
		}
	}
}

TEST_F(MmapTest, SearchEdges)
{
	struct vm_unmapped_area_info info = {};
	// Empty space: bottom-up gives the low limit aligned up, top-down the
	// high limit less the length aligned down.
	info.length = 3 * PG;
	info.low_limit = 0x10000 + PG;
	info.high_limit = 0x100000;
	info.align_mask = 0x3fff & ~(PG - 1);
	EXPECT_EQ(unmapped_area(&info), 0x14000u);
	EXPECT_EQ(unmapped_area_topdown(&info), 0xfc000u);
	// Length plus mask overflowing.
	info.length = ~0UL - PG + 1;
	info.align_mask = 2 * PG;
	EXPECT_EQ(unmapped_area(&info), static_cast<unsigned long>(-ENOMEM));
	EXPECT_EQ(unmapped_area_topdown(&info), static_cast<unsigned long>(-ENOMEM));

	// A gap exactly as large as the request is used; one page too small
	// is not.
	ASSERT_EQ(map(0x20000, PG, PROTF_READ), 0x20000u);
	ASSERT_EQ(map(0x24000, PG, PROTF_WRITE), 0x24000u);
	info = {};
	info.length = 3 * PG;
	info.low_limit = 0x21000;
	info.high_limit = 0x24000;
	EXPECT_EQ(unmapped_area(&info), 0x21000u);
	EXPECT_EQ(unmapped_area_topdown(&info), 0x21000u);
	info.length = 4 * PG;
	EXPECT_EQ(unmapped_area(&info), static_cast<unsigned long>(-ENOMEM));
	// Only room above the highest mapping: highest_vm_end raised to the
	// low limit.
	info.low_limit = 0x21000;
	info.high_limit = 0x40000;
	EXPECT_EQ(unmapped_area(&info), 0x25000u);
	info.low_limit = 0x30000;
	EXPECT_EQ(unmapped_area(&info), 0x30000u);
}

TEST_F(MmapTest, GetUnmappedAreaChecksTheLimit)
{
	task_limit = 0x100000;
	EXPECT_EQ(get_unmapped_area(nullptr, 0, task_limit + 1, 0, 0), static_cast<unsigned long>(-ENOMEM));
	// A fixed request ending above the limit.
	EXPECT_EQ(get_unmapped_area(nullptr, 0xff000, 2 * PG, 0, MAPF_FIXED), static_cast<unsigned long>(-ENOMEM));
	EXPECT_EQ(get_unmapped_area(nullptr, 0xfe000, 2 * PG, 0, MAPF_FIXED), 0xfe000u);
	// Below the minimum address without the raw-I/O capability.
	EXPECT_EQ(get_unmapped_area(nullptr, 0x1000, PG, 0, MAPF_FIXED), static_cast<unsigned long>(-EPERM));
}

TEST_F(MmapTest, BadRequestsGetThePartsErrors)
{
	unsigned long populate;
	const unsigned long anon = MAPF_PRIVATE | MAPF_ANONYMOUS;
	struct {
		unsigned long addr, len, prot, flags, pgoff, expect;
	} cases[] = {
		{0, 0, PROTF_READ, anon, 0, static_cast<unsigned long>(-EINVAL)},
		{0, ~0UL - 100, PROTF_READ, anon, 0, static_cast<unsigned long>(-ENOMEM)},
		{0, 2 * PG, PROTF_READ, MAPF_ANONYMOUS, 0, static_cast<unsigned long>(-EINVAL)},
		{0, 2 * PG, PROTF_READ, MAPF_ANONYMOUS | 3, 0, static_cast<unsigned long>(-EINVAL)},
		{0, 2 * PG, PROTF_READ, MAPF_ANONYMOUS | MAPF_SHARED | MAPF_GROWSDOWN, 0,
		 static_cast<unsigned long>(-EINVAL)},
		{0x1000, PG, PROTF_READ, anon | MAPF_FIXED, 0, static_cast<unsigned long>(-EPERM)},
		{0x7ffffffff000UL, 2 * PG, PROTF_READ, anon | MAPF_FIXED, 0, static_cast<unsigned long>(-ENOMEM)},
		{0x100000, PG, PROTF_READ, anon, ~0UL, static_cast<unsigned long>(-EOVERFLOW)},
	};
	for (auto &c : cases)
		EXPECT_EQ(do_mmap_pgoff(nullptr, c.addr, c.len, c.prot, c.flags, c.pgoff, &populate), c.expect)
			<< std::hex << c.addr << " " << c.len << " " << c.flags;
	EXPECT_EQ(mm->map_count, 0);
	// Unmapping: misaligned, zero and wrapping lengths.
	EXPECT_EQ(do_munmap(mm, 0x100001, PG), -EINVAL);
	EXPECT_EQ(do_munmap(mm, 0x100000, 0), -EINVAL);
	EXPECT_EQ(do_munmap(mm, 0x100000, ~0UL - PG), -EINVAL);
	EXPECT_EQ(do_munmap(mm, 0x100000, PG), 0);
	// A hint below the minimum address moves up to it; hint 0 is free.
	const unsigned long a = do_mmap_pgoff(nullptr, 0x2000, PG, PROTF_READ, anon, 0, &populate);
	EXPECT_EQ(a, mmap_min_addr);
	check_invariants(mm);
}

TEST_F(MmapTest, UnmapInsideOneMappingCutsItInTwo)
{
	ASSERT_EQ(map(0x100000, 8 * PG, PROTF_READ | PROTF_WRITE), 0x100000u);
	ASSERT_EQ(mm->map_count, 1);
	ASSERT_EQ(do_munmap(mm, 0x102000, 2 * PG), 0);
	EXPECT_EQ(mm->map_count, 2);
	auto r = ranges();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0], std::make_pair(0x100000UL, 0x102000UL));
	EXPECT_EQ(r[1], std::make_pair(0x104000UL, 0x108000UL));
	// The upper piece keeps its offset in the object.
	EXPECT_EQ(mm->mmap->vm_next->vm_pgoff, 0x104u);
	EXPECT_EQ(percpu_counter_read_positive(&vm_committed_as), 6);
	check_invariants(mm);

	// With no room for one more mapping the three-way cut is refused.
	sysctl_max_map_count = 2;
	EXPECT_EQ(do_munmap(mm, 0x105000, PG), -ENOMEM);
	// A cut at an end needs no extra mapping.
	EXPECT_EQ(do_munmap(mm, 0x104000, PG), 0);
	// Across two mappings: the upper part of one and the lower of the next.
	sysctl_max_map_count = 65530;
	EXPECT_EQ(do_munmap(mm, 0x101000, 5 * PG), 0);
	r = ranges();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0], std::make_pair(0x100000UL, 0x101000UL));
	EXPECT_EQ(r[1], std::make_pair(0x106000UL, 0x108000UL));
	check_invariants(mm);
}

TEST_F(MmapTest, AdjacentCompatibleRequestExtendsTheMapping)
{
	ASSERT_EQ(map(0x100000, 2 * PG, PROTF_READ), 0x100000u);
	ASSERT_EQ(map(0x102000, 2 * PG, PROTF_READ), 0x102000u);
	EXPECT_EQ(mm->map_count, 1);
	ASSERT_EQ(map(0x106000, 2 * PG, PROTF_READ), 0x106000u);
	ASSERT_EQ(map(0x104000, 2 * PG, PROTF_READ), 0x104000u);
	EXPECT_EQ(mm->map_count, 1);
	EXPECT_EQ(mm->mmap->vm_end, 0x108000u);
	EXPECT_TRUE(mm->mmap->vm_flags & VMA_SOFT_DIRTY);
	check_invariants(mm);
}

// The merge cases as protection changes make them: the range lies inside
// existing mappings and takes new flags.
TEST_F(MmapTest, MergeCases)
{
	const unsigned long rw = VMA_READ | VMA_WRITE | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC | VMA_ACCOUNT;
	// A | B | C where B changes to A's flags: one mapping, two removed.
	ASSERT_EQ(map(0x100000, PG, PROTF_READ | PROTF_WRITE), 0x100000u);
	ASSERT_EQ(map(0x101000, PG, PROTF_READ), 0x101000u);
	ASSERT_EQ(map(0x102000, PG, PROTF_READ | PROTF_WRITE), 0x102000u);
	ASSERT_EQ(mm->map_count, 3);
	auto *a = mm->mmap;
	ASSERT_EQ(a->vm_flags & ~VMA_SOFT_DIRTY, rw);
	const u64 generation = mm->vmacache_seqnum;
	auto *merged = vma_merge(mm, a, 0x101000, 0x102000, rw, nullptr, nullptr, 0x101, nullptr);
	EXPECT_EQ(merged, a);
	EXPECT_EQ(mm->map_count, 1);
	EXPECT_EQ(a->vm_end, 0x103000u);
	EXPECT_NE(mm->vmacache_seqnum, generation);
	check_invariants(mm);

	// The first part of B changes to A's flags: the boundary moves.
	ASSERT_EQ(do_munmap(mm, 0x100000, 3 * PG), 0);
	ASSERT_EQ(map(0x100000, PG, PROTF_READ | PROTF_WRITE), 0x100000u);
	ASSERT_EQ(map(0x101000, 4 * PG, PROTF_READ), 0x101000u);
	a = mm->mmap;
	merged = vma_merge(mm, a, 0x101000, 0x102000, rw, nullptr, nullptr, 0x101, nullptr);
	EXPECT_EQ(merged, a);
	EXPECT_EQ(mm->map_count, 2);
	EXPECT_EQ(a->vm_end, 0x102000u);
	EXPECT_EQ(a->vm_next->vm_start, 0x102000u);
	EXPECT_EQ(a->vm_next->vm_pgoff, 0x102u);
	check_invariants(mm);

	// The last part of B changes to C's flags: C grows down, and the
	// collapse daemon hears of it as of any merged mapping.
	ASSERT_EQ(map(0x105000, PG, PROTF_READ | PROTF_EXEC), 0x105000u);
	auto *b = a->vm_next, *c = b->vm_next;
	collapse_told = nullptr;
	merged = vma_merge(mm, b, 0x104000, 0x105000, c->vm_flags, nullptr, nullptr, 0x104, nullptr);
	EXPECT_EQ(merged, c);
	EXPECT_EQ(collapse_told, c);
	EXPECT_EQ(c->vm_start, 0x104000u);
	EXPECT_EQ(c->vm_pgoff, 0x104u);
	EXPECT_EQ(b->vm_end, 0x104000u);
	check_invariants(mm);

	// Flags differing only in soft-dirty still merge; special ones never.
	EXPECT_EQ(vma_merge(mm, c, 0x106000, 0x107000, c->vm_flags & ~VMA_SOFT_DIRTY, nullptr, nullptr, 0x106,
			    nullptr),
		  c);
	EXPECT_EQ(vma_merge(mm, c, 0x107000, 0x108000, c->vm_flags | VMA_IO, nullptr, nullptr, 0x107, nullptr),
		  nullptr);
	check_invariants(mm);
}

TEST_F(MmapTest, MappingsWithDifferentAnonVmasDoNotMerge)
{
	ASSERT_EQ(map(0x100000, PG, PROTF_READ | PROTF_WRITE), 0x100000u);
	auto *a = mm->mmap;
	struct anon_vma av1 = {}, av2 = {};
	av1.root = &av1;
	av2.root = &av2;
	auto *fake1 = &av1, *fake2 = &av2;
	a->anon_vma = fake1;
	// One chain record: a mapping with pages of one anon_vma.
	struct anon_vma_chain avc = {};
	avc.vma = a;
	avc.anon_vma = fake1;
	list_add(&avc.same_vma, &a->anon_vma_chain);
	anon_vma_interval_tree_insert(&avc, &av1.rb_root);
	// A range with other pages does not join it.
	EXPECT_EQ(vma_merge(mm, a, 0x101000, 0x102000, a->vm_flags, fake2, nullptr, 0x101, nullptr), nullptr);
	// A range without pages does.
	EXPECT_EQ(vma_merge(mm, a, 0x101000, 0x102000, a->vm_flags, nullptr, nullptr, 0x101, nullptr), a);
	EXPECT_EQ(anon_vma_interval_tree_iter_first(&av1.rb_root, 0x101, 0x101), &avc);
	anon_vma_interval_tree_remove(&avc, &av1.rb_root);
	list_del(&avc.same_vma);
	a->anon_vma = nullptr;
	check_invariants(mm);
}

// A split whose new piece cannot join the anon_vmas gives everything back
// and leaves the mapping whole.
TEST_F(MmapTest, SplitThatCannotCloneTheAnonVmaLeavesTheMappingWhole)
{
	ASSERT_EQ(map(0x100000, 4 * PG, PROTF_READ | PROTF_WRITE), 0x100000u);
	fail_anon_vma_clone = 1;
	EXPECT_EQ(split_vma(mm, mm->mmap, 0x102000, 0), -ENOMEM);
	fail_anon_vma_clone = 0;
	EXPECT_EQ(mm->map_count, 1);
	EXPECT_EQ(ranges(), (std::vector<std::pair<unsigned long, unsigned long>>{{0x100000, 0x104000}}));
	check_invariants(mm);
}

TEST_F(MmapTest, SplitRefusedAtTheMapCountLimit)
{
	ASSERT_EQ(map(0x100000, 4 * PG, PROTF_READ), 0x100000u);
	sysctl_max_map_count = 1;
	EXPECT_EQ(split_vma(mm, mm->mmap, 0x102000, 0), -ENOMEM);
	sysctl_max_map_count = 65530;
	EXPECT_EQ(split_vma(mm, mm->mmap, 0x102000, 1), 0);
	EXPECT_EQ(mm->mmap->vm_end, 0x102000u);
	EXPECT_EQ(mm->mmap->vm_next->vm_pgoff, 0x102u);
	check_invariants(mm);
}

TEST_F(MmapTest, RemovedMappingsLeaveNoCacheEntry)
{
	// The cache serves the current thread for its own address space.
	ASSERT_EQ(map(0x100000, 4 * PG, PROTF_READ), 0x100000u);
	ASSERT_NE(find_vma(mm, 0x101000), nullptr);
	ASSERT_EQ(vmacache_find(mm, 0x101000), mm->mmap);
	ASSERT_EQ(do_munmap(mm, 0x100000, 4 * PG), 0);
	EXPECT_EQ(vmacache_find(mm, 0x101000), nullptr);
	EXPECT_EQ(find_vma(mm, 0x101000), nullptr);
	// The generation is 64 bits: passing 2^32 does not wrap to 0.
	mm->vmacache_seqnum = 0xffffffffULL;
	vmacache_invalidate(mm);
	EXPECT_EQ(mm->vmacache_seqnum, 0x100000000ULL);
}

TEST_F(MmapTest, HeapGrowsAndShrinks)
{
	mm->start_brk = mm->brk = 0x600000;
	EXPECT_EQ(sys_brk(0x500000), 0x600000);
	EXPECT_EQ(sys_brk(0x603010), 0x603010);
	ASSERT_NE(find_vma(mm, 0x603000), nullptr);
	EXPECT_EQ(find_vma(mm, 0x600000)->vm_end, 0x604000u);
	// Inside the same last page: only the break moves.
	EXPECT_EQ(sys_brk(0x603ff0), 0x603ff0);
	EXPECT_EQ(mm->map_count, 1);
	EXPECT_EQ(sys_brk(0x601000), 0x601000);
	EXPECT_EQ(find_vma(mm, 0x600000)->vm_end, 0x601000u);
	// Growing up to one page short of the next mapping is refused.
	ASSERT_EQ(map(0x610000, PG, PROTF_READ), 0x610000u);
	EXPECT_EQ(sys_brk(0x60f800), 0x601000);
	EXPECT_EQ(sys_brk(0x60f000), 0x60f000);
	EXPECT_EQ(sys_brk(0x600000), 0x600000);
	EXPECT_EQ(find_vma(mm, 0x600000)->vm_start, 0x610000u);
	check_invariants(mm);
}

TEST_F(MmapTest, StackGrowsOnlyAboveTheMappingBelow)
{
	ASSERT_EQ(map(0x200000, PG, PROTF_READ), 0x200000u);
	ASSERT_EQ(map(0x210000, 2 * PG, PROTF_READ | PROTF_WRITE,
		      MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED | MAPF_GROWSDOWN),
		  0x210000u);
	auto *stack = find_vma(mm, 0x210000);
	ASSERT_TRUE(stack->vm_flags & VMA_GROWS_DOWN);
	EXPECT_EQ(expand_stack(stack, 0x20f800), 0);
	EXPECT_EQ(stack->vm_start, 0x20f000u);
	EXPECT_EQ(stack->vm_pgoff, 0x20fu);
	check_invariants(mm);
	// Never into the mapping right below.
	EXPECT_EQ(expand_stack(stack, 0x201000), -ENOMEM);
	EXPECT_EQ(expand_stack(stack, 0x202000), 0);
	// The size limit allows one extra page for the guard.
	EXPECT_EQ(find_extend_vma(mm, 0x1ff000), nullptr);
	check_invariants(mm);
}

TEST_F(MmapTest, StackLimitCountsAGuardPage)
{
	current_task->signal->rlim[RLIMIT_STACK].rlim_cur = 4 * PG;
	ASSERT_EQ(map(0x210000, 2 * PG, PROTF_READ | PROTF_WRITE,
		      MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED | MAPF_GROWSDOWN),
		  0x210000u);
	auto *stack = find_vma(mm, 0x210000);
	EXPECT_EQ(expand_stack(stack, 0x20d000), 0); // 5 pages, one of them the guard
	EXPECT_EQ(expand_stack(stack, 0x20c000), -ENOMEM);
	current_task->signal->rlim[RLIMIT_STACK].rlim_cur = 8UL << 20;
}

class CommitTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		vm_committed_as.count = 0;
		totalram_pages = 1UL << 20; // 4 GiB
		totalreserve_pages = 0;
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			atomic_long_set(&vm_stat[i], 0);
		sysctl_overcommit_ratio = 50;
		sysctl_overcommit_kbytes = 0;
		sysctl_admin_reserve_kbytes = 8192;
		sysctl_user_reserve_kbytes = 131072;
	}
	void TearDown() override { sysctl_overcommit_memory = COMMIT_ALWAYS; }
};

TEST_F(CommitTest, AlwaysAcceptsAndCounts)
{
	sysctl_overcommit_memory = COMMIT_ALWAYS;
	EXPECT_EQ(__vm_enough_memory(nullptr, 1L << 40, 0), 0);
	EXPECT_EQ(vm_memory_committed(), 1UL << 40);
}

TEST_F(CommitTest, StrictLimitWithReserves)
{
	sysctl_overcommit_memory = COMMIT_STRICT;
	// 524288 pages of limit less 2048 pages of the administrator's reserve.
	const long allowed = 524288 - 2048;
	EXPECT_EQ(__vm_enough_memory(nullptr, allowed, 0), -ENOMEM);
	EXPECT_EQ(vm_memory_committed(), 0u);
	EXPECT_EQ(__vm_enough_memory(nullptr, allowed - 1, 0), 0);
	EXPECT_EQ(vm_memory_committed(), static_cast<unsigned long>(allowed - 1));
	vm_committed_as.count = 0;
	// The administrator may use the reserve.
	EXPECT_EQ(__vm_enough_memory(nullptr, allowed + 100, 1), 0);
	vm_committed_as.count = 0;
	// The per-process reserve: total_vm / 32 when smaller.
	struct mm_struct fake = {};
	fake.total_vm = 3200;
	EXPECT_EQ(__vm_enough_memory(&fake, allowed - 100, 0), -ENOMEM);
	EXPECT_EQ(__vm_enough_memory(&fake, allowed - 101, 0), 0);
	vm_committed_as.count = 0;
	// A fixed size instead of the ratio.
	sysctl_overcommit_kbytes = 4096;
	EXPECT_EQ(__vm_enough_memory(nullptr, 1, 1), 0);
	EXPECT_EQ(__vm_enough_memory(nullptr, 1024, 1), -ENOMEM);
}

TEST_F(CommitTest, HeuristicCountsFreeAndCache)
{
	sysctl_overcommit_memory = COMMIT_HEURISTIC;
	atomic_long_set(&vm_stat[NR_FREE_PAGES], 10000);
	atomic_long_set(&vm_stat[NR_FILE_PAGES], 5000);
	atomic_long_set(&vm_stat[NR_SHMEM], 1000);
	totalreserve_pages = 500;
	// 10000 + 5000 - 1000 - 500 = 13500, less 2048 without the capability.
	EXPECT_EQ(__vm_enough_memory(nullptr, 11451, 0), 0);
	EXPECT_EQ(__vm_enough_memory(nullptr, 11452, 0), -ENOMEM);
	EXPECT_EQ(vm_memory_committed(), 11451u);
	EXPECT_EQ(__vm_enough_memory(nullptr, 13499, 1), 0);
	// Nothing left above the reserve: refused, counter unchanged.
	totalreserve_pages = 20000;
	EXPECT_EQ(__vm_enough_memory(nullptr, 1, 1), -ENOMEM);
	EXPECT_EQ(vm_memory_committed(), 11451u + 13499u);
}

} // namespace
