// The paravirtual Xen guest's page-table arithmetic: entry conversions,
// fixed-map slots, user-root twins, flush requests and the tree walk.
#include "../../arch/x86/xen/mmu_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

using namespace xen_mmu_rules;

namespace {

// pfn n has machine frame 0x1000 + n below 16; 16 has none; 17 is an
// identity frame; 18 a foreign frame 0x777.
unsigned long test_p2m(u64 pfn)
{
	if (pfn < 16)
		return 0x1000 + pfn;
	if (pfn == 16)
		return INVALID_FRAME;
	if (pfn == 17)
		return IDENTITY_FRAME_BIT | 17;
	if (pfn == 18)
		return FOREIGN_FRAME_BIT | 0x777;
	return INVALID_FRAME;
}

unsigned long test_m2p(u64 mfn)
{
	if (mfn >= 0x1000 && mfn < 0x1010)
		return mfn - 0x1000;
	return INVALID_FRAME;
}

TEST(XenPteConversion, PseudoPhysicalToMachine)
{
	struct {
		u64 in, out;
	} cases[] = {
		{0x0, 0x0},				    // not present: unchanged
		{0x5000, 0x5000},			    // not present with a frame: unchanged
		{0x3063, 0x1003063},			    // RAM frame
		{0x8000000000003063, 0x8000000001003063},   // no-execute kept
		{0x10063, 0},				    // no machine frame: gone
		{0x11063, 0x11463},			    // identity: I/O bit set
		{0x12067, 0x777067},			    // foreign: bit 63 dropped
	};
	for (const auto &c : cases)
		EXPECT_EQ(pte_pfn_to_mfn(c.in, false, test_p2m), c.out) << std::hex << c.in;
	// Auto-translated: the frame is the machine frame.
	EXPECT_EQ(pte_pfn_to_mfn(0x10063, true, test_p2m), 0x10063u);
}

TEST(XenPteConversion, MachineToPseudoPhysical)
{
	EXPECT_EQ(pte_mfn_to_pfn(0x1003063, false, test_m2p), 0x3063u);
	EXPECT_EQ(pte_mfn_to_pfn(0x8000000001003063, false, test_m2p), 0x8000000000003063u);
	// No pfn: the flags alone, not present.
	EXPECT_EQ(pte_mfn_to_pfn(0x9999063, false, test_m2p), 0x62u);
	EXPECT_EQ(pte_mfn_to_pfn(0x9999000, false, test_m2p), 0x9999000u);
	EXPECT_EQ(pte_mfn_to_pfn(0x9999063, true, test_m2p), 0x9999063u);
}

TEST(XenPteConversion, IdentityFrameRoundTripsInTheInitialDomain)
{
	const u64 machine = pte_pfn_to_mfn(0x11063, false, test_p2m);
	EXPECT_TRUE(machine & IOMAP);
	EXPECT_TRUE(pte_val_keeps_machine(machine, true));
	EXPECT_FALSE(pte_val_keeps_machine(machine, false));
	EXPECT_FALSE(pte_val_keeps_machine(0x11063, true));
}

TEST(XenPteConversion, IoEntriesStayMachineAboveOneMegabyteOrInTheInitialDomain)
{
	EXPECT_TRUE(make_pte_keeps_machine(0xfee00473, false));
	EXPECT_TRUE(make_pte_keeps_machine(0x100473, false));
	EXPECT_FALSE(make_pte_keeps_machine(0xff473, false));
	EXPECT_TRUE(make_pte_keeps_machine(0xb8473, true));
	EXPECT_FALSE(make_pte_keeps_machine(0xfee00073, true));
}

TEST(XenFixmap, SlotsByIndex)
{
	constexpr FixmapSlots s{511, 522, 523, 650, 651, 652, 653, 654, 1024, 1535};
	struct {
		unsigned int idx;
		FixmapEntry entry;
	} cases[] = {
		{511, FixmapEntry::local},   {522, FixmapEntry::dummy},	  {523, FixmapEntry::dummy},
		{650, FixmapEntry::dummy},   {651, FixmapEntry::local},	  {652, FixmapEntry::machine},
		{653, FixmapEntry::local},   {654, FixmapEntry::local},	  {1024, FixmapEntry::local},
		{1535, FixmapEntry::local},  {520, FixmapEntry::io},	  {655, FixmapEntry::io},
		{1536, FixmapEntry::io},     {512, FixmapEntry::io},
	};
	for (const auto &c : cases)
		EXPECT_EQ(fixmap_entry(c.idx, s), c.entry) << c.idx;
}

TEST(XenUserRoot, OnlyTheUserHalfIsMirrored)
{
	EXPECT_EQ(user_pgd_index(0xffff888000001000), 0);
	EXPECT_EQ(user_pgd_index(0xffff888000001008), 1);
	EXPECT_EQ(user_pgd_index(0xffff8880000017f8), 255);
	EXPECT_EQ(user_pgd_index(0xffff888000001800), -1);
	EXPECT_EQ(user_pgd_index(0xffff888000001ff8), -1);
}

TEST(XenFlushOthers, OnePageOrEverything)
{
	EXPECT_TRUE(flush_others_single_page(0x400000, 0x401000));
	EXPECT_TRUE(flush_others_single_page(0x400000, 0x400000));
	EXPECT_FALSE(flush_others_single_page(0x400000, 0x401001));
	EXPECT_FALSE(flush_others_single_page(0, FLUSH_ALL));
	EXPECT_EQ(flush_mask_bytes(1), 8u);
	EXPECT_EQ(flush_mask_bytes(64), 8u);
	EXPECT_EQ(flush_mask_bytes(65), 16u);
	EXPECT_EQ(flush_mask_bytes(512), 64u);
}

// A tree of tables numbered by their index in a pool; an entry is
// (table number << 12) | 1, 0 when empty.
struct Pool {
	std::vector<std::vector<u64>> tables;
	unsigned int add()
	{
		tables.emplace_back(512, 0);
		return static_cast<unsigned int>(tables.size() - 1);
	}
	void link(unsigned int from, unsigned int slot, unsigned int to) { tables[from][slot] = (u64(to) << 12) | 1; }
	const u64 *table(unsigned int n) const { return tables[n].data(); }
	unsigned int number(const u64 *t) const
	{
		for (unsigned int i = 0; i < tables.size(); i++)
			if (tables[i].data() == t)
				return i;
		return ~0u;
	}
};

std::vector<std::pair<unsigned int, WalkLevel>> walk(const Pool &p, unsigned long limit, int *result = nullptr)
{
	std::vector<std::pair<unsigned int, WalkLevel>> seen;
	const int r = pgd_walk(
		p.table(0), limit, [&](u64 e) { return p.table(static_cast<unsigned int>(e >> 12)); },
		[&](const u64 *t, WalkLevel l) {
			seen.push_back({p.number(t), l});
			return l == WalkLevel::pte ? 2 : 0;
		});
	if (result)
		*result = r;
	return seen;
}

TEST(XenPgdWalk, VisitsLowerLevelsInOrderAndTheTopLast)
{
	Pool p;
	const unsigned int pgd = p.add(), pud = p.add(), pmd = p.add(), pte = p.add(), pte2 = p.add();
	p.link(pgd, 0, pud);
	p.link(pud, 3, pmd);
	p.link(pmd, 7, pte);
	p.link(pmd, 9, pte2);
	int r = 0;
	const auto seen = walk(p, 0x800000000000, &r);
	using V = std::vector<std::pair<unsigned int, WalkLevel>>;
	EXPECT_EQ(seen, (V{{pud, WalkLevel::pud},
			   {pmd, WalkLevel::pmd},
			   {pte, WalkLevel::pte},
			   {pte2, WalkLevel::pte},
			   {pgd, WalkLevel::pgd}}));
	EXPECT_EQ(r, 2);
}

TEST(XenPgdWalk, SkipsTheHypervisorSlotsAndStopsAtTheLimit)
{
	Pool p;
	const unsigned int pgd = p.add(), hv = p.add(), kern = p.add(), pmd = p.add(), pte = p.add(), late = p.add();
	p.link(pgd, 256, hv);
	p.link(pgd, 271, hv);
	p.link(pgd, 272, kern);
	p.link(kern, 0, pmd);
	p.link(pmd, 0, pte);
	p.link(pmd, 1, late); // maps 0xffff880000200000, past the limit
	using V = std::vector<std::pair<unsigned int, WalkLevel>>;
	EXPECT_EQ(walk(p, 0xffff880000200000),
		  (V{{kern, WalkLevel::pud}, {pmd, WalkLevel::pmd}, {pte, WalkLevel::pte}, {pgd, WalkLevel::pgd}}));
	// The user half only: nothing but the top.
	EXPECT_EQ(walk(p, 0x800000000000), (V{{pgd, WalkLevel::pgd}}));
}

TEST(XenBuilderTables, FreedPagesAtEitherEndShrinkTheReservedArea)
{
	struct {
		unsigned long pages[3];
		unsigned long base, end;
	} cases[] = {
		// The builder's top, level-3 and level-2 pages first in the area.
		{{100, 101, 102}, 103, 110},
		// Last in the area, top last of all.
		{{109, 108, 107}, 100, 107},
		// In the middle: nothing moves.
		{{104, 105, 106}, 100, 110},
		// The top first, the others last.
		{{100, 109, 108}, 101, 108},
	};
	for (const auto &c : cases) {
		unsigned long base = 100, end = 110;
		for (unsigned long pfn : c.pages)
			shrink_pt_area(&base, &end, pfn);
		EXPECT_EQ(base, c.base) << c.pages[0];
		EXPECT_EQ(end, c.end) << c.pages[0];
	}
	unsigned long base = 5, end = 5;
	shrink_pt_area(&base, &end, 5);
	EXPECT_EQ(base, 5u);
	EXPECT_EQ(end, 5u);
}

} // namespace
