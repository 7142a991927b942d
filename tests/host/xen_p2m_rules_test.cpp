// The physical-to-machine tree on trees of the test's own: entry values,
// index arithmetic, shared missing and identity pages, stores that need a
// private leaf, run-time and boot-time allocation, the frame list and the
// identity ranges.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../arch/x86/xen/p2m_rules.h"

using namespace p2m_rules;

namespace {

struct Fatal {
	std::string what;
};

struct TestEnv {
	std::vector<void *> pages;
	std::vector<std::string> warnings, debugs;
	int alloc_left = 1 << 30; // run-time pages still to be had
	unsigned allocated = 0, freed = 0;

	void *page()
	{
		void *p = std::aligned_alloc(4096, 4096);
		std::memset(p, 0x5a, 4096); // pages are not handed out clean
		pages.push_back(p);
		return p;
	}
	void *early_page() { return page(); }
	void *alloc_page()
	{
		if (alloc_left <= 0)
			return nullptr;
		alloc_left--;
		allocated++;
		return page();
	}
	void free_page(void *) { freed++; }
	void relax() {}
	unsigned long frame_of(const void *p) { return reinterpret_cast<uintptr_t>(p) >> 12; }
	[[noreturn]] void fatal(const char *what) { throw Fatal{what}; }
	void warn(const char *fmt, ...)
	{
		char buf[200];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		warnings.push_back(buf);
	}
	void debug(const char *fmt, ...)
	{
		char buf[200];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		debugs.push_back(buf);
	}
	~TestEnv()
	{
		for (void *p : pages)
			std::free(p);
	}
};

// A guest of `nr` pages whose frame list says pfn n is machine frame
// 0x100000 + n, in whole stretches as the builder hands it out.
struct Guest {
	TestEnv env;
	p2m_tree tree{};
	std::vector<unsigned long> mfn_list;
	explicit Guest(unsigned long nr, bool frame_list = true)
	    : mfn_list((nr + P2M_PER_PAGE - 1) / P2M_PER_PAGE * P2M_PER_PAGE + P2M_PER_PAGE)
	{
		for (unsigned long i = 0; i < mfn_list.size(); i++)
			mfn_list[i] = i < nr ? 0x100000 + i : 0xdead;
		build_tree(tree, env, mfn_list.data(), nr);
		if (frame_list)
			build_mfn_list_list(tree, env);
	}
	unsigned long get(unsigned long pfn) const { return p2m_lookup(tree, pfn); }
};

TEST(XenP2mRules, IndexArithmeticAndValues)
{
	struct Case {
		unsigned long pfn, top, mid, idx;
	} cases[] = {
		{0, 0, 0, 0},
		{511, 0, 0, 511},
		{512, 0, 1, 0},
		{262143, 0, 511, 511},
		{262144, 1, 0, 0},
		{MAX_P2M_PFN - 1, 511, 511, 511},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(p2m_top_index(c.pfn), c.top) << c.pfn;
		EXPECT_EQ(p2m_mid_index(c.pfn), c.mid) << c.pfn;
		EXPECT_EQ(p2m_index(c.pfn), c.idx) << c.pfn;
	}
	EXPECT_EQ(IDENTITY_FRAME(5), (1ul << 62) | 5);
	EXPECT_EQ(FOREIGN_FRAME(5), (1ul << 63) | 5);
	EXPECT_EQ(entry_to_mfn(IDENTITY_FRAME(5)), 5u);
	EXPECT_EQ(entry_to_mfn(FOREIGN_FRAME(7)), 7u);
	EXPECT_EQ(entry_to_mfn(INVALID_P2M_ENTRY), INVALID_P2M_ENTRY);
	EXPECT_FALSE(is_identity_value(INVALID_P2M_ENTRY));
	EXPECT_FALSE(is_foreign_value(INVALID_P2M_ENTRY));
	EXPECT_TRUE(is_foreign_value(FOREIGN_FRAME(0)));
}

TEST(XenP2mRules, OverrideBucketIsTheTopTenBitsOfTheHash)
{
	EXPECT_EQ(m2p_override_bucket(0), 0u);
	EXPECT_EQ(m2p_override_bucket(1), static_cast<unsigned>(0x9e37fffffffc0001ul >> 54));
	for (unsigned long mfn : {1ul, 0x1234ul, 0xfffffffful, ~0ul})
		EXPECT_LT(m2p_override_bucket(mfn), M2P_OVERRIDE_HASH);
}

TEST(XenP2mRules, BuiltTreeFollowsTheBuildersList)
{
	Guest g(1000);
	EXPECT_EQ(g.tree.xen_max_p2m_pfn, 1000u);
	EXPECT_EQ(g.get(0), 0x100000u);
	EXPECT_EQ(g.get(999), 0x100000u + 999);
	// The tail of the last stretch was cleared; beyond it the missing leaf.
	EXPECT_EQ(g.get(1000), INVALID_P2M_ENTRY);
	EXPECT_EQ(g.get(1023), INVALID_P2M_ENTRY);
	EXPECT_EQ(g.get(1024), INVALID_P2M_ENTRY);
	EXPECT_EQ(g.get(5000000), INVALID_P2M_ENTRY);
	// The leaves are the list itself.
	EXPECT_EQ(g.tree.p2m_top[0][1], &g.mfn_list[512]);
	EXPECT_EQ(g.tree.p2m_top[1], g.tree.p2m_mid_missing);
}

TEST(XenP2mRules, LookupBeyondTheTreeIsIdentity)
{
	Guest g(512);
	EXPECT_EQ(g.get(MAX_P2M_PFN), IDENTITY_FRAME(MAX_P2M_PFN));
	EXPECT_EQ(g.get(MAX_P2M_PFN + 77), IDENTITY_FRAME(MAX_P2M_PFN + 77));
	// Storing no frame there is accepted; a frame is a fatal stop.
	EXPECT_TRUE(set_entry(g.tree, g.env, MAX_P2M_PFN, INVALID_P2M_ENTRY));
	EXPECT_THROW(set_entry(g.tree, g.env, MAX_P2M_PFN, 42), Fatal);
}

TEST(XenP2mRules, StoreIntoMissingLeaf)
{
	Guest g(512);
	const unsigned long pfn = 3 * 512 + 7;
	// No frame needs no page.
	EXPECT_TRUE(p2m_set(g.tree, g.env, pfn, INVALID_P2M_ENTRY));
	EXPECT_EQ(g.env.allocated, 0u);
	// A real frame needs a leaf (the middle page is private already).
	EXPECT_FALSE(set_entry(g.tree, g.env, pfn, 0x4242));
	EXPECT_TRUE(p2m_set(g.tree, g.env, pfn, 0x4242));
	EXPECT_EQ(g.env.allocated, 1u);
	EXPECT_EQ(g.get(pfn), 0x4242u);
	EXPECT_EQ(g.get(pfn + 1), INVALID_P2M_ENTRY);
	// The shared leaf stays all ones, and the frame list names the new leaf.
	for (unsigned long i = 0; i < P2M_PER_PAGE; i++)
		ASSERT_EQ(g.tree.p2m_missing[i], INVALID_P2M_ENTRY);
	EXPECT_EQ(g.tree.p2m_top_mfn_p[0][3], g.env.frame_of(g.tree.p2m_top[0][3]));
}

TEST(XenP2mRules, StoreInAMissingMiddleAllocatesMiddleFrameListAndLeaf)
{
	Guest g(512);
	const unsigned long pfn = 5 * P2M_MID_SPAN + 1030;
	EXPECT_TRUE(p2m_set(g.tree, g.env, pfn, 0x777));
	EXPECT_EQ(g.env.allocated, 3u);
	EXPECT_EQ(g.get(pfn), 0x777u);
	EXPECT_NE(g.tree.p2m_top[5], g.tree.p2m_mid_missing);
	EXPECT_NE(g.tree.p2m_top_mfn_p[5], g.tree.p2m_mid_missing_mfn);
	EXPECT_EQ(g.tree.p2m_top_mfn[5], g.env.frame_of(g.tree.p2m_top_mfn_p[5]));
	EXPECT_EQ(g.tree.p2m_top_mfn_p[5][2], g.env.frame_of(g.tree.p2m_top[5][2]));
	EXPECT_EQ(g.tree.p2m_top_mfn_p[5][3], g.env.frame_of(g.tree.p2m_missing));
	// The shared pages kept their contents.
	for (unsigned long i = 0; i < P2M_MID_PER_PAGE; i++) {
		ASSERT_EQ(g.tree.p2m_mid_missing[i], g.tree.p2m_missing);
		ASSERT_EQ(g.tree.p2m_mid_missing_mfn[i], g.env.frame_of(g.tree.p2m_missing));
	}
}

TEST(XenP2mRules, FailedAllocationReportsFalseAndKeepsTheTree)
{
	Guest g(512);
	g.env.alloc_left = 1; // the middle page, not the frame list
	const unsigned long pfn = 7 * P2M_MID_SPAN;
	EXPECT_FALSE(p2m_set(g.tree, g.env, pfn, 0x99));
	EXPECT_EQ(g.get(pfn), INVALID_P2M_ENTRY);
	// What was installed stays; the next try completes.
	g.env.alloc_left = 10;
	EXPECT_TRUE(p2m_set(g.tree, g.env, pfn, 0x99));
	EXPECT_EQ(g.get(pfn), 0x99u);
}

TEST(XenP2mRules, AlignedRunBecomesTheSharedIdentityLeaf)
{
	Guest g(512);
	const unsigned long s = 4 * 512, e = 5 * 512;
	EXPECT_EQ(p2m_set_identity_range(g.tree, g.env, s, e), 512u);
	EXPECT_EQ(g.tree.p2m_top[0][4], g.tree.p2m_identity);
	for (unsigned long pfn : {s, s + 1, e - 1})
		EXPECT_EQ(g.get(pfn), IDENTITY_FRAME(pfn));
	EXPECT_EQ(g.get(e), INVALID_P2M_ENTRY);
	ASSERT_EQ(g.env.debugs.size(), 1u);
	EXPECT_EQ(g.env.debugs[0], "1-1 mapping on 800->a00\n");
	EXPECT_TRUE(g.env.warnings.empty());
}

TEST(XenP2mRules, IdentityRangeSplitsItsEndsAndSkipsWholePages)
{
	Guest g(512);
	// From inside a leaf of the first middle page to inside the third.
	const unsigned long s = 600, e = 2 * P2M_MID_SPAN + 100;
	EXPECT_EQ(p2m_set_identity_range(g.tree, g.env, s, e), e - s);
	EXPECT_EQ(g.get(599), INVALID_P2M_ENTRY);
	for (unsigned long pfn : {s, 1023ul, 1024ul, P2M_MID_SPAN, P2M_MID_SPAN + 12345, e - 1})
		EXPECT_EQ(g.get(pfn), IDENTITY_FRAME(pfn)) << pfn;
	EXPECT_EQ(g.get(e), INVALID_P2M_ENTRY);
	EXPECT_EQ(g.tree.p2m_top[1], g.tree.p2m_mid_identity);
	// The builder's frames stay.
	EXPECT_EQ(g.get(0), 0x100000u);
	EXPECT_EQ(g.get(511), 0x100000u + 511);
}

TEST(XenP2mRules, IdentityRangeEdges)
{
	Guest g(512);
	EXPECT_EQ(p2m_set_identity_range(g.tree, g.env, MAX_P2M_PFN, MAX_P2M_PFN + 10), 0u);
	EXPECT_EQ(p2m_set_identity_range(g.tree, g.env, 100, 50), 0u);
	// An end beyond the tree is capped at it.
	EXPECT_EQ(p2m_set_identity_range(g.tree, g.env, MAX_P2M_PFN - P2M_MID_SPAN, MAX_P2M_PFN + 5), P2M_MID_SPAN);
	EXPECT_EQ(g.tree.p2m_top[511], g.tree.p2m_mid_identity);
}

TEST(XenP2mRules, RealFrameInsideAnIdentityLeafGetsAPrivateLeaf)
{
	Guest g(512);
	p2m_set_identity_range(g.tree, g.env, 1024, 1536);
	ASSERT_EQ(g.tree.p2m_top[0][2], g.tree.p2m_identity);
	EXPECT_FALSE(set_entry(g.tree, g.env, 1030, 0x55));
	EXPECT_TRUE(p2m_set(g.tree, g.env, 1030, 0x55));
	EXPECT_EQ(g.get(1030), 0x55u);
	// Its neighbours stay 1:1 and the shared identity leaf was not written.
	EXPECT_EQ(g.get(1031), IDENTITY_FRAME(1031));
	EXPECT_EQ(g.tree.p2m_identity[6], INVALID_P2M_ENTRY);
}

TEST(XenP2mRules, EarlyStoreAllocatesFromTheBreakArea)
{
	Guest g(512);
	const size_t before = g.env.pages.size();
	EXPECT_TRUE(p2m_early_set(g.tree, g.env, 3 * P2M_MID_SPAN + 9, 0x1234));
	EXPECT_EQ(g.get(3 * P2M_MID_SPAN + 9), 0x1234u);
	EXPECT_EQ(g.env.allocated, 0u);
	EXPECT_EQ(g.env.pages.size(), before + 3); // middle, frame-list middle, leaf
	EXPECT_EQ(g.tree.p2m_top_mfn[3], g.env.frame_of(g.tree.p2m_top_mfn_p[3]));
	EXPECT_TRUE(g.env.warnings.empty());
}

TEST(XenP2mRules, EarlyStoreReusesAnEmptiedLeaf)
{
	Guest g(2048);
	// Memory set-up released the frames of the second leaf.
	for (unsigned long pfn = 512; pfn < 1024; pfn++)
		ASSERT_TRUE(set_entry(g.tree, g.env, pfn, INVALID_P2M_ENTRY));
	unsigned long *emptied = g.tree.p2m_top[0][1];
	const size_t before = g.env.pages.size();
	EXPECT_TRUE(p2m_early_set(g.tree, g.env, 8192, 0xabc));
	EXPECT_EQ(g.env.pages.size(), before);
	EXPECT_EQ(g.tree.p2m_top[0][16], emptied);
	EXPECT_EQ(g.tree.p2m_top[0][1], g.tree.p2m_missing);
	EXPECT_EQ(g.tree.p2m_top_mfn_p[0][1], g.env.frame_of(g.tree.p2m_missing));
	EXPECT_EQ(g.tree.p2m_top_mfn_p[0][16], g.env.frame_of(emptied));
	EXPECT_EQ(g.get(8192), 0xabcu);
	EXPECT_EQ(g.get(8193), INVALID_P2M_ENTRY);
	EXPECT_EQ(g.get(600), INVALID_P2M_ENTRY);
	EXPECT_EQ(g.get(1024), 0x100000u + 1024);
}

TEST(XenP2mRules, ReuseNeedsALeafStart)
{
	Guest g(512);
	EXPECT_FALSE(early_can_reuse_p2m_middle(g.tree, g.env, 513));
}

TEST(XenP2mRules, FrameListMatchesTheTree)
{
	Guest g(3 * P2M_MID_SPAN / 2);
	// Top slot 0 and 1 are private: every leaf's frame is listed.
	for (unsigned long mid = 0; mid < P2M_MID_PER_PAGE; mid++)
		ASSERT_EQ(g.tree.p2m_top_mfn_p[0][mid], g.env.frame_of(g.tree.p2m_top[0][mid]));
	EXPECT_EQ(g.tree.p2m_top_mfn_p[1][255], g.env.frame_of(g.tree.p2m_top[1][255]));
	EXPECT_EQ(g.tree.p2m_top_mfn_p[1][256], g.env.frame_of(g.tree.p2m_missing));
	EXPECT_EQ(g.tree.p2m_top_mfn[2], g.env.frame_of(g.tree.p2m_mid_missing_mfn));
	// Built again (a resume) it stays the same.
	const unsigned long top0 = g.tree.p2m_top_mfn[0];
	build_mfn_list_list(g.tree, g.env);
	EXPECT_EQ(g.tree.p2m_top_mfn[0], top0);
}

TEST(XenP2mRules, FrameListOutOfStepIsFatal)
{
	Guest g(512);
	g.tree.p2m_top_mfn[4] = 12345;
	EXPECT_THROW(p2m_set(g.tree, g.env, 4 * P2M_MID_SPAN, 1), Fatal);
}

// Another processor wins the frame-list exchange of top slot `topidx`
// while this one allocates its own page, and stores its pointer only after
// `late` rounds of this one's waiting.
struct LateWinnerEnv : TestEnv {
	p2m_tree *tree = nullptr;
	unsigned long topidx = 0, late = 0, waited = 0;
	unsigned long *winner = nullptr;
	void *alloc_page()
	{
		void *p = TestEnv::alloc_page();
		if (allocated == 2) { // the frame-list page
			winner = static_cast<unsigned long *>(page());
			p2m_mid_mfn_init(*this, winner, tree->p2m_missing);
			tree->p2m_top_mfn[topidx] = frame_of(winner);
		}
		return p;
	}
	void relax()
	{
		if (++waited == late)
			tree->p2m_top_mfn_p[topidx] = winner;
	}
};

TEST(XenP2mRules, LoserOfAFrameListInstallWaitsForTheWinnersPointer)
{
	Guest g(512);
	LateWinnerEnv env;
	env.tree = &g.tree;
	env.topidx = 6;
	env.late = 1ul << 10;
	const unsigned long pfn = 6 * P2M_MID_SPAN + 3;
	EXPECT_TRUE(p2m_set(g.tree, env, pfn, 0x999));
	EXPECT_EQ(env.waited, env.late);
	EXPECT_EQ(g.get(pfn), 0x999u);
	// The winner's page is the frame list; this one's went back.
	EXPECT_EQ(g.tree.p2m_top_mfn_p[6], env.winner);
	EXPECT_EQ(env.winner[0], env.frame_of(g.tree.p2m_top[6][0]));
	EXPECT_EQ(env.freed, 1u);
}

TEST(XenP2mRules, EarlyAllocOnIdentityLeafWarns)
{
	Guest g(512);
	p2m_set_identity_range(g.tree, g.env, 1024, 1536);
	g.env.warnings.clear();
	EXPECT_FALSE(early_alloc_p2m(g.tree, g.env, 1030));
	ASSERT_EQ(g.env.warnings.size(), 1u);
	EXPECT_EQ(g.env.warnings[0], "P2M[0][2] == IDENTITY, should be MISSING (or alloced)!\n");
}

TEST(XenP2mRules, ClassifyLeaf)
{
	unsigned long leaf[P2M_PER_PAGE];
	p2m_init(leaf);
	EXPECT_EQ(classify_leaf(leaf, 0), leaf_kind::missing);
	p2m_init_identity(leaf, 1024);
	EXPECT_EQ(classify_leaf(leaf, 1024), leaf_kind::identity);
	EXPECT_EQ(classify_leaf(leaf, 512), leaf_kind::other);
	leaf[511] = 3;
	EXPECT_EQ(classify_leaf(leaf, 1024), leaf_kind::other);
}

} // namespace
