// The memory map of a paravirtual Xen guest's start-up: released and
// repopulated pages, identity ranges, extra memory and the kernel's map,
// over a hypervisor and a physical-to-machine map of the test's own.
#include "../../arch/x86/xen/setup_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace xen_setup_rules;

namespace {

constexpr u64 MiB = 1ull << 20;

struct Region {
	u64 start;
	u64 size;
	u32 type;
	bool operator==(const Region &o) const { return start == o.start && size == o.size && type == o.type; }
};

std::ostream &operator<<(std::ostream &os, const Region &r)
{
	return os << std::hex << "{" << r.start << "+" << r.size << " type " << std::dec << r.type << "}";
}

// A guest of `pages` pages with machine frames 0x10000 + pfn, and a
// hypervisor that hands out frames from 0x80000 upward.
struct FakeGuest {
	std::map<unsigned long, unsigned long> p2m;
	std::map<unsigned long, unsigned long> m2p;
	unsigned long next_mfn = 0x80000;
	bool initial = false;
	long reservation_max = 0;
	unsigned long mapped = 0;
	long populate_refusals_after = -1; // populate calls answered before refusing
	bool p2m_refuses = false;
	std::vector<unsigned long> remapped, remapped_identity;
	std::vector<unsigned long> given_back;
	std::vector<Region> kernel_map;
	std::vector<Region> extra;
	std::vector<std::pair<unsigned long, unsigned long>> identity_ranges;
	int failures = 0;

	explicit FakeGuest(unsigned long pages)
	{
		for (unsigned long pfn = 0; pfn < pages; pfn++) {
			p2m[pfn] = 0x10000 + pfn;
			m2p[0x10000 + pfn] = pfn;
		}
		mapped = pages - 1;
	}

	// The environment of do_chunk.
	unsigned long pfn_to_mfn(unsigned long pfn)
	{
		auto it = p2m.find(pfn);
		return it == p2m.end() ? INVALID_FRAME : it->second;
	}
	unsigned long mfn_to_pfn(unsigned long mfn)
	{
		auto it = m2p.find(mfn);
		return it == m2p.end() ? INVALID_FRAME : it->second;
	}
	long reservation(bool release, unsigned long *frame)
	{
		if (release) {
			given_back.push_back(*frame);
			m2p.erase(*frame);
			return 1;
		}
		if (populate_refusals_after == 0)
			return -12;
		if (populate_refusals_after > 0)
			populate_refusals_after--;
		const unsigned long pfn = *frame;
		*frame = next_mfn++;
		m2p[*frame] = pfn;
		return 1;
	}
	bool early_set_p2m(unsigned long pfn, unsigned long mfn)
	{
		if (p2m_refuses)
			return false;
		if (mfn == INVALID_FRAME)
			p2m.erase(pfn);
		else
			p2m[pfn] = mfn;
		return true;
	}
	void chunk_failed(bool, unsigned long, long) { failures++; }

	// The environment of memory_setup.
	bool initial_domain() { return initial; }
	long max_reservation() { return reservation_max; }
	unsigned long max_pfn_mapped() { return mapped; }
	void remap_direct(unsigned long pfn, bool identity)
	{
		(identity ? remapped_identity : remapped).push_back(pfn);
	}
	unsigned long do_chunk(unsigned long s, unsigned long e, bool release)
	{
		return xen_setup_rules::do_chunk(*this, s, e, release);
	}
	unsigned long set_identity(unsigned long s, unsigned long e)
	{
		identity_ranges.push_back({s, e});
		return e - s;
	}
	void add_region(u64 start, u64 size, u32 type) { kernel_map.push_back({start, size, type}); }
	void add_extra(u64 start, u64 size) { extra.push_back({start, size, E820_RAM}); }
};

TEST(XenMemoryMap, HypervisorWithoutMapGivesOneRamEntryWithSlack)
{
	struct e820entry map[MAP_ROOM] = {};
	u32 nr = 0;
	fallback_map(map, &nr, 1000);
	ASSERT_EQ(nr, 1u);
	EXPECT_EQ(map[0].addr, 0u);
	EXPECT_EQ(map[0].size, 1000 * 4096 + 8 * MiB);
	EXPECT_EQ(map[0].type, static_cast<u32>(E820_RAM));
}

TEST(XenMemoryMap, MaximumPagesAndExtraCap)
{
	EXPECT_EQ(max_pages(false, 5000), MAX_DOMAIN_PAGES);
	EXPECT_EQ(max_pages(true, 5000), 5000u);
	EXPECT_EQ(max_pages(true, 0), MAX_DOMAIN_PAGES);
	EXPECT_EQ(max_pages(true, -38), MAX_DOMAIN_PAGES);
	EXPECT_EQ(max_pages(true, 200000000), MAX_DOMAIN_PAGES);
	EXPECT_EQ(capped_domain_pages(200000000), MAX_DOMAIN_PAGES);
	EXPECT_EQ(cap_extra_pages(1000, 50), 500u);
	EXPECT_EQ(cap_extra_pages(100, 50), 100u);
	EXPECT_EQ(cap_extra_pages(~0ul, 1ul << 40), 10ul << 34);
}

TEST(XenMemoryMap, UnusableBecomesRamForTheInitialDomain)
{
	struct e820entry map[2] = {{0, 4096, E820_UNUSABLE}, {4096, 4096, E820_RESERVED}};
	xen_ignore_unusable(map, 2);
	EXPECT_EQ(map[0].type, static_cast<u32>(E820_RAM));
	EXPECT_EQ(map[1].type, static_cast<u32>(E820_RESERVED));
}

TEST(XenMemoryMap, NonRamRunsCombineHolesAndGapsAndRoundOutward)
{
	struct {
		std::vector<e820entry> map;
		std::vector<std::pair<unsigned long, unsigned long>> runs;
	} cases[] = {
		// RAM only: nothing.
		{{{0, 64 * MiB, E820_RAM}}, {}},
		// A gap and a reserved entry between two RAM entries are one run.
		{{{0, 0x9f000, E820_RAM}, {0xf0000, 0x10000, E820_RESERVED}, {1 * MiB, 15 * MiB, E820_RAM}},
		 {{0x9f, 0x100}}},
		// A non-RAM last entry ends the last run with its end, rounded up.
		{{{0, 16 * MiB, E820_RAM}, {0xfc000000, 0x1800, E820_RESERVED}}, {{0x1000, 0xfc002}}},
		// An unaligned RAM start: the run stops at its first page, rounded up.
		{{{0, 0x1800, E820_RAM}, {0x3800, 0x1000, E820_RAM}}, {{0x1, 0x4}}},
	};
	for (const auto &c : cases) {
		std::vector<std::pair<unsigned long, unsigned long>> runs;
		for_each_non_ram_range(c.map.data(), static_cast<u32>(c.map.size()),
				       [&](unsigned long s, unsigned long e) { runs.push_back({s, e}); });
		EXPECT_EQ(runs, c.runs);
	}
}

TEST(XenMemoryMap, HoleInRamReleasesItsPagesAndRepopulatesThemAfterTheEnd)
{
	// 32 MiB guest; the hypervisor's map has RAM to 64 MiB with a 1 MiB
	// hole at 16 MiB.
	const unsigned long pages = 8192;
	FakeGuest g(pages);
	const struct e820entry map[] = {
		{0, 16 * MiB, E820_RAM}, {16 * MiB, 1 * MiB, E820_RESERVED}, {17 * MiB, 47 * MiB, E820_RAM}};
	const auto r = memory_setup(g, map, 3, pages);

	EXPECT_EQ(r.released, 256u);
	EXPECT_EQ(r.populated, 256u);
	EXPECT_EQ(r.released_left, 0u);
	EXPECT_EQ(r.max_pfn, pages + 256);
	EXPECT_EQ(g.given_back.size(), 256u);
	EXPECT_EQ(g.given_back.front(), 0x10000u + 4096);
	for (unsigned long pfn = 4096; pfn < 4352; pfn++)
		EXPECT_EQ(g.pfn_to_mfn(pfn), INVALID_FRAME) << pfn;
	for (unsigned long pfn = pages; pfn < pages + 256; pfn++)
		EXPECT_NE(g.pfn_to_mfn(pfn), INVALID_FRAME) << pfn;
	EXPECT_EQ(g.pfn_to_mfn(pages + 256), INVALID_FRAME);
	// The hole is mapped away from the direct map (not identity: above 1 MiB).
	EXPECT_EQ(g.remapped.size(), 256u);
	EXPECT_TRUE(g.remapped_identity.empty());
	EXPECT_EQ(g.identity_ranges, (std::vector<std::pair<unsigned long, unsigned long>>{{4096, 4352}}));

	const u64 end = static_cast<u64>(pages + 256) * 4096;
	EXPECT_EQ(g.kernel_map, (std::vector<Region>{{0, 16 * MiB, E820_RAM},
						     {16 * MiB, 1 * MiB, E820_RESERVED},
						     {17 * MiB, end - 17 * MiB, E820_RAM},
						     {end, 64 * MiB - end, E820_RAM}}));
	EXPECT_EQ(g.extra, (std::vector<Region>{{end, 64 * MiB - end, E820_RAM}}));
	EXPECT_EQ(g.failures, 0);
}

TEST(XenMemoryMap, IsaHoleStaysIdentityMappedInTheDirectMap)
{
	FakeGuest g(4096);
	g.initial = true;
	g.reservation_max = 4096;
	const struct e820entry map[] = {{0, 0xa0000, E820_RAM}, {0xa0000, 0x60000, E820_RESERVED},
					{1 * MiB, 31 * MiB, E820_RAM}};
	const auto r = memory_setup(g, map, 3, 4096);
	EXPECT_EQ(g.remapped_identity.size(), 0x60u);
	EXPECT_TRUE(g.remapped.empty());
	EXPECT_EQ(r.released, 0x60u);
	EXPECT_EQ(r.populated, 0x60u);
}

TEST(XenMemoryMap, WithoutExtraPagesRamAboveTheEndIsUnusable)
{
	// An initial domain whose maximum is its size: nothing released, no
	// extra pages; RAM past its end is unusable.
	FakeGuest g(4096);
	g.initial = true;
	g.reservation_max = 4096;
	const struct e820entry map[] = {{0, 64 * MiB, E820_RAM}};
	const auto r = memory_setup(g, map, 1, 4096);
	EXPECT_EQ(r.extra_pages, 0u);
	EXPECT_TRUE(g.extra.empty());
	EXPECT_EQ(g.kernel_map, (std::vector<Region>{{0, 16 * MiB, E820_RAM}, {16 * MiB, 48 * MiB, E820_UNUSABLE}}));
}

TEST(XenMemoryMap, ExtraMemoryStopsAtTheGuestsMaximum)
{
	FakeGuest g(4096);
	g.initial = true;
	g.reservation_max = 4096 + 1024;
	const struct e820entry map[] = {{0, 64 * MiB, E820_RAM}};
	memory_setup(g, map, 1, 4096);
	EXPECT_EQ(g.kernel_map, (std::vector<Region>{{0, 16 * MiB, E820_RAM},
						     {16 * MiB, 4 * MiB, E820_RAM},
						     {20 * MiB, 44 * MiB, E820_UNUSABLE}}));
	EXPECT_EQ(g.extra, (std::vector<Region>{{16 * MiB, 4 * MiB, E820_RAM}}));
}

TEST(XenMemoryMap, RamPiecesAreRoundedInward)
{
	unsigned long extra = 0;
	std::vector<Region> out;
	const struct e820entry map[] = {{0x800, 0x3000, E820_RAM}, {0x5000, 0x10, E820_RESERVED}, {0x6000, 0x800, E820_RAM}};
	build_kernel_map(map, 3, 1 * MiB, &extra, [&](u64 s, u64 n, u32 t) { out.push_back({s, n, t}); },
			 [](u64, u64) {});
	EXPECT_EQ(out, (std::vector<Region>{{0x1000, 0x2000, E820_RAM}, {0x5000, 0x10, E820_RESERVED}}));
}

TEST(XenMemoryMap, ReleaseSkipsFramesThatAreNotTheGuestsOwn)
{
	FakeGuest g(16);
	g.p2m.erase(3);		 // no frame
	g.m2p[0x10000 + 5] = 9;	 // the frame maps back elsewhere
	EXPECT_EQ(do_chunk(g, 2, 7, true), 3u);
	EXPECT_EQ(g.given_back, (std::vector<unsigned long>{0x10002, 0x10004, 0x10006}));
	EXPECT_EQ(g.pfn_to_mfn(5), 0x10005u);
	EXPECT_EQ(g.pfn_to_mfn(2), INVALID_FRAME);
}

TEST(XenMemoryMap, RefusedPopulateEndsTheChunkAndTheAccountingKeepsWhatWasDone)
{
	FakeGuest g(16);
	g.populate_refusals_after = 2;
	EXPECT_EQ(do_chunk(g, 16, 20, false), 2u);
	EXPECT_EQ(g.failures, 1);

	// A short chunk stops the repopulation: the rest stays released.
	FakeGuest h(8192);
	h.populate_refusals_after = 100;
	const struct e820entry map[] = {
		{0, 16 * MiB, E820_RAM}, {16 * MiB, 1 * MiB, E820_RESERVED}, {17 * MiB, 47 * MiB, E820_RAM}};
	const auto r = memory_setup(h, map, 3, 8192);
	EXPECT_EQ(r.released, 256u);
	EXPECT_EQ(r.populated, 100u);
	EXPECT_EQ(r.released_left, 156u);
	EXPECT_EQ(r.max_pfn, 8292u);
}

TEST(XenMemoryMap, PopulatedFrameTheMapCannotRecordIsGivenBack)
{
	FakeGuest g(16);
	g.p2m_refuses = true;
	EXPECT_EQ(do_chunk(g, 16, 20, false), 0u);
	EXPECT_EQ(g.given_back, (std::vector<unsigned long>{0x80000}));
	// A release the map cannot record ends the chunk too.
	EXPECT_EQ(do_chunk(g, 0, 4, true), 0u);
}

TEST(XenMemoryMap, ExtraRegionsAppendOrExtendAndRunOut)
{
	struct R {
		u64 start, size;
	};
	R regions[3] = {};
	EXPECT_TRUE(add_extra_region(regions, 3, 0x1000, 0x1000));
	EXPECT_TRUE(add_extra_region(regions, 3, 0x2000, 0x3000)); // extends the first
	EXPECT_EQ(regions[0].size, 0x4000u);
	EXPECT_TRUE(add_extra_region(regions, 3, 0x10000, 0x1000));
	EXPECT_TRUE(add_extra_region(regions, 3, 0x20000, 0x1000));
	EXPECT_FALSE(add_extra_region(regions, 3, 0x30000, 0x1000));
	EXPECT_TRUE(add_extra_region(regions, 3, 0x21000, 0x1000)); // still extends the third
	EXPECT_EQ(regions[2].size, 0x2000u);
}

} // namespace
