// The GART IOMMU's pure rules: the words of "iommu=", the entry form, the
// area's size in the aperture, the allocator's search and flush rule, the
// scatter-list merge decision and the overflow verdict.
#include <asm/gart_rules.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace gart_rules;

namespace {

struct Switches {
	unsigned long iommu_size = 0;
	int iommu_fullflush = 1, no_agp = 0, fix_aperture = 1, allowed = 0, force = 0, order = 1;
};

Switches parse(const char *item)
{
	Switches s;
	parse_gart_option(
		item,
		{s.iommu_size, s.iommu_fullflush, s.no_agp, s.fix_aperture, s.allowed, s.force, s.order},
		[](const char *p, const char **end) {
			char *e;
			const unsigned long long n = strtoull(p, &e, 0);
			*end = e;
			return n;
		});
	return s;
}

TEST(GartOption, Words)
{
	EXPECT_EQ(parse("nofullflush").iommu_fullflush, 0);
	EXPECT_EQ(parse("fullflush").iommu_fullflush, 1);
	EXPECT_EQ(parse("noagp").no_agp, 1);
	EXPECT_EQ(parse("noaperture").fix_aperture, 0);
	EXPECT_EQ(parse("allowed").allowed, 1);
	EXPECT_EQ(parse("forcesac").allowed, 1); // "force" by prefix
	EXPECT_EQ(parse("soft").allowed, 0);
}

TEST(GartOption, LeadingNumberIsTheAreaSizeAndTheRestIsMatched)
{
	Switches s = parse("0x4000000noagp");
	EXPECT_EQ(s.iommu_size, 0x4000000ul);
	EXPECT_EQ(s.no_agp, 1);
	EXPECT_EQ(parse("67108864").iommu_size, 67108864ul);
}

TEST(GartOption, AreaSizeIsInBytesAndTheWordsFollowIt)
{
	// "memaper" right after the number: no letter is taken as a suffix.
	Switches s = parse("33554432memaper=3");
	EXPECT_EQ(s.iommu_size, 33554432ul);
	EXPECT_EQ(s.force, 1);
	EXPECT_EQ(s.order, 3);
	s = parse("64M");
	EXPECT_EQ(s.iommu_size, 64ul);
}

TEST(GartOption, MemaperForcesTheFallbackAndMaySetItsOrder)
{
	Switches s = parse("memaper");
	EXPECT_EQ(s.force, 1);
	EXPECT_EQ(s.order, 1);
	s = parse("memaper=7");
	EXPECT_EQ(s.force, 1);
	EXPECT_EQ(s.order, 7);
	s = parse("memaper=x");
	EXPECT_EQ(s.force, 1);
	EXPECT_EQ(s.order, 1);
}

TEST(GartEntry, EncodesAddressBits39To32InBits11To4)
{
	struct Case {
		u64 phys;
		u32 entry;
	} cases[] = {
		{0x0, 0x3},
		{0x12345000, 0x12345003},
		{0x12345678, 0x12345003}, // the offset is not part of the entry
		{0x12345678000ULL, 0x45678233},
		{0xff00001000ULL, 0x00001ff3},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(gart_entry(c.phys), c.entry) << std::hex << c.phys;
	}
	EXPECT_TRUE(mappable(GART_MAX_PHYS_ADDR - 4096, 4096));
	EXPECT_FALSE(mappable(GART_MAX_PHYS_ADDR - 4096, 4097));
}

TEST(GartArea, PagesTouched)
{
	EXPECT_EQ(pages_touched(0x1000, 1), 1ul);
	EXPECT_EQ(pages_touched(0x1000, 4096), 1ul);
	EXPECT_EQ(pages_touched(0x1fff, 2), 2ul);
	EXPECT_EQ(pages_touched(0x1800, 8192), 3ul);
}

TEST(GartArea, SizeInTheAperture)
{
	constexpr u64 M = 1ULL << 20;
	struct Case {
		u64 base, size;
		bool agp;
		u64 option, expect;
	} cases[] = {
		{0xd0000000, 64 * M, false, 0, 64 * M}, // whole aperture
		{0xd0000000, 64 * M, true, 0, 32 * M},	// AGP keeps the lower half
		{0xd0000000, 64 * M, false, 16 * M, 16 * M},
		// The area's end rounded up to 2 MiB costs the distance.
		{0xd0000000, 64 * M, false, 3 * M, 2 * M},
		// An option beyond the aperture is held to it.
		{0xd0000000, 32 * M, false, 1024 * M, 32 * M},
		// Nothing beyond the emergency pages is no area.
		{0xd0000000, 32 * M, false, 1 * M, 0},
		{0xd0000000, 32 * M, false, 2 * M + 64 * 1024, 0}, // 128 KiB left
		{0xd0000000, 32 * M, false, 2 * M + EMERGENCY_BYTES, 256 * 1024},
	};
	for (const Case &c : cases)
		EXPECT_EQ(iommu_area_size(c.base, c.size, c.agp, c.option), c.expect) << c.option;
}

TEST(GartArea, BoundaryWindow)
{
	AreaWindow w = area_window(0xd2000000, 0);
	EXPECT_EQ(w.base_index, 0xd2000ul);
	EXPECT_EQ(w.boundary_pages, 0x100000ul);
	w = area_window(0xd2000000, 0xffff);
	EXPECT_EQ(w.base_index, 0ul);
	EXPECT_EQ(w.boundary_pages, 16ul);
	w = area_window(0xd2000800, 0xffffffff);
	EXPECT_EQ(w.base_index, 0xd2001ul); // rounded up to a page
	w = area_window(0, ~0UL);
	EXPECT_EQ(w.boundary_pages, 1UL << 52);
}

// A first-fit search over a small map, as the area allocator does.
struct Map {
	std::vector<bool> used;
	unsigned long search(unsigned long start, unsigned long pages)
	{
		for (unsigned long i = start; i + pages <= used.size(); i++) {
			bool free = true;
			for (unsigned long j = i; j < i + pages && free; j++)
				free = !used[j];
			if (free) {
				for (unsigned long j = i; j < i + pages; j++)
					used[j] = true;
				return i;
			}
		}
		return ALLOC_FAILED;
	}
};

TEST(GartAllocator, NextBitAdvancesAndFlushesOnlyOnWrap)
{
	Map m{std::vector<bool>(16)};
	AllocState s = {0, false};
	auto alloc = [&](unsigned long pages) {
		return alloc_area(s, pages, 16, false, [&](unsigned long start) { return m.search(start, pages); });
	};
	EXPECT_EQ(alloc(4), 0ul);
	EXPECT_EQ(s.next_bit, 4ul);
	EXPECT_FALSE(s.need_flush);
	EXPECT_EQ(alloc(4), 4ul);
	// Freed behind the search position: the search does not go back.
	for (int i = 0; i < 4; i++)
		m.used[i] = false;
	release_area(s, 0, 4);
	EXPECT_EQ(s.next_bit, 8ul);
	EXPECT_EQ(alloc(8), 8ul);
	// Reaching the end wraps to 0 and owes a flush.
	EXPECT_EQ(s.next_bit, 0ul);
	EXPECT_TRUE(s.need_flush);
}

TEST(GartAllocator, SearchAgainFromZeroOwesAFlush)
{
	Map m{std::vector<bool>(16)};
	for (int i = 8; i < 16; i++)
		m.used[i] = true;
	AllocState s = {10, false};
	const unsigned long off = alloc_area(s, 2, 16, false, [&](unsigned long start) { return m.search(start, 2); });
	EXPECT_EQ(off, 0ul);
	EXPECT_TRUE(s.need_flush);
	EXPECT_EQ(s.next_bit, 2ul);
	// Nothing anywhere: all ones, the position kept.
	s.need_flush = false;
	EXPECT_EQ(alloc_area(s, 16, 16, false, [&](unsigned long start) { return m.search(start, 16); }),
		  ALLOC_FAILED);
	EXPECT_TRUE(s.need_flush);
	EXPECT_EQ(s.next_bit, 2ul);
}

TEST(GartAllocator, FullflushOwesAFlushForEveryMapping)
{
	Map m{std::vector<bool>(16)};
	AllocState s = {0, false};
	alloc_area(s, 1, 16, true, [&](unsigned long start) { return m.search(start, 1); });
	EXPECT_TRUE(s.need_flush);
}

TEST(GartAllocator, FreeAtOrAfterNextBitMovesItToTheEnd)
{
	AllocState s = {5, false};
	release_area(s, 4, 2);
	EXPECT_EQ(s.next_bit, 5ul);
	release_area(s, 5, 3);
	EXPECT_EQ(s.next_bit, 8ul);
}

TEST(GartUnmap, OnlyTheAreaPastTheEmergencyPages)
{
	constexpr u64 base = 0xd0000000, size = 32ULL << 20;
	EXPECT_FALSE(in_mapped_area(base, base, size));
	EXPECT_FALSE(in_mapped_area(base + EMERGENCY_BYTES - 1, base, size));
	EXPECT_TRUE(in_mapped_area(base + EMERGENCY_BYTES, base, size));
	EXPECT_TRUE(in_mapped_area(base + size - 1, base, size));
	EXPECT_FALSE(in_mapped_area(base + size, base, size));
	EXPECT_FALSE(in_mapped_area(0x1000, base, size));
}

TEST(GartMerge, ElementJoinsOnlyATranslatedPageAlignedRun)
{
	const MergeCandidate ok = {true, true, true, 0, 4096, 4096, DEFAULT_MAX_SEGMENT, true};
	EXPECT_TRUE(may_join_run(ok));
	struct Case {
		const char *why;
		MergeCandidate c;
	} refused[] = {
		{"merging off", {false, true, true, 0, 4096, 4096, DEFAULT_MAX_SEGMENT, true}},
		{"run direct", {true, false, true, 0, 4096, 4096, DEFAULT_MAX_SEGMENT, true}},
		{"element direct", {true, true, false, 0, 4096, 4096, DEFAULT_MAX_SEGMENT, true}},
		{"element offset", {true, true, true, 8, 4096, 4096, DEFAULT_MAX_SEGMENT, true}},
		{"segment too long", {true, true, true, 0, 61441, 4096, DEFAULT_MAX_SEGMENT, true}},
		{"previous ends mid-page", {true, true, true, 0, 4096, 4096, DEFAULT_MAX_SEGMENT, false}},
	};
	for (const Case &r : refused)
		EXPECT_FALSE(may_join_run(r.c)) << r.why;
	EXPECT_TRUE(may_join_run({true, true, true, 0, 61440, 4096, DEFAULT_MAX_SEGMENT, true}));
}

TEST(GartOverflow, VerdictBySizeAndDirection)
{
	EXPECT_EQ(overflow_verdict(64 << 10, DMA_FROM_DEVICE), Overflow::Report);
	EXPECT_EQ(overflow_verdict(EMERGENCY_BYTES, DMA_BIDIRECTIONAL), Overflow::Report);
	EXPECT_EQ(overflow_verdict(200 << 10, DMA_FROM_DEVICE), Overflow::MemoryCorrupted);
	EXPECT_EQ(overflow_verdict(200 << 10, DMA_BIDIRECTIONAL), Overflow::MemoryCorrupted);
	EXPECT_EQ(overflow_verdict(200 << 10, DMA_TO_DEVICE), Overflow::RandomMemory);
	EXPECT_EQ(overflow_verdict(200 << 10, DMA_NONE), Overflow::Report);
}

TEST(GartNorthbridge, TranslationWordsAndApertureDecode)
{
	EXPECT_EQ(gatt_base_word(0x12345000), 0x00123450u);
	EXPECT_EQ(gatt_base_word(0xab12345000ULL), 0xab123450u);
	// GARTEN and the probe switch on, CPU and I/O disables off.
	EXPECT_EQ(enabled_aperture_ctl(0x30 | (2 << 1)), 0x41u | (2 << 1));
	NodeAperture a = read_aperture(1 << 1, 0xd0000000 >> 25);
	EXPECT_EQ(a.base, 0xd0000000ull);
	EXPECT_EQ(a.size, 64ull << 20);
	// Past 4 GiB: refused.
	a = read_aperture(3 << 1, 0xf8000000 >> 25);
	EXPECT_EQ(a.base, 0ull);
	EXPECT_EQ(read_aperture(0, 0x8000 | 0x68).base, 0xd0000000ull); // bits above 14 ignored
}

} // namespace
