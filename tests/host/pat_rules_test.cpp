// Memory types on plain values: names, the grant without PAT, which
// changed grants a caller may live with, the protection of an I/O mapping
// of each type, and the rule that lays a new reservation over the ones
// already made (given in start order, as the tree walks them).
#include <gtest/gtest.h>

#include <vector>

#include <asm/pat_rules.h>

using namespace pat_rules;

namespace {

// Runs the rule over reservations sorted by start, the first overlap
// found the way the tree finds it (the lowest start that overlaps).
memtype_verdict check(const std::vector<memtype_span> &tree, u64 start, u64 end, unsigned long req, bool accept)
{
	const memtype_span *first = nullptr;
	for (const memtype_span &s : tree) {
		if (ranges_overlap(start, end, s.start, s.end)) {
			first = &s;
			break;
		}
	}
	const auto next = [&](const memtype_span *s) -> const memtype_span * {
		const memtype_span *n = s + 1;
		return n < tree.data() + tree.size() ? n : nullptr;
	};
	return memtype_check(start, end, req, accept, first, next);
}

} // namespace

TEST(PatRules, TypeNamesAndTheRegisterValue)
{
	EXPECT_STREQ(memtype_name(MT_WB), "write-back");
	EXPECT_STREQ(memtype_name(MT_WC), "write-combining");
	EXPECT_STREQ(memtype_name(MT_UC_MINUS), "uncached-minus");
	EXPECT_STREQ(memtype_name(MT_UC), "uncached");
	EXPECT_STREQ(memtype_name(0x4), "broken");
	EXPECT_EQ(PAT_VALUE, 0x0007010600070106ULL);
}

TEST(PatRules, WithoutPatWriteCombiningBecomesUncachedMinus)
{
	EXPECT_EQ(memtype_without_pat(MT_WC), MT_UC_MINUS);
	EXPECT_EQ(memtype_without_pat(MT_WB), MT_WB);
	EXPECT_EQ(memtype_without_pat(MT_UC), MT_UC);
	EXPECT_EQ(memtype_without_pat(MT_UC_MINUS | 0x1000), MT_UC_MINUS);
}

TEST(PatRules, UncachedRequestsOfTrackedRangesNeverBecomeWriteBack)
{
	struct row {
		bool tracked;
		unsigned long req, granted;
		bool allowed;
	};
	const row rows[] = {
		{true, MT_UC_MINUS, MT_WB, false}, {true, MT_WC, MT_WB, false},
		{true, MT_WB, MT_UC_MINUS, true},  {true, MT_WC, MT_UC_MINUS, true},
		{true, MT_UC, MT_WB, true},        {false, MT_UC_MINUS, MT_WB, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(memtype_change_allowed(r.tracked, r.req, r.granted), r.allowed)
			<< r.tracked << " " << r.req << " " << r.granted;
}

TEST(PatRules, IoMappingProtectionOfEachType)
{
	EXPECT_EQ(ioremap_prot_bits(MT_WB), 0x8000000000000563ULL);
	EXPECT_EQ(ioremap_prot_bits(MT_WC), 0x800000000000056bULL);
	EXPECT_EQ(ioremap_prot_bits(MT_UC_MINUS), 0x8000000000000573ULL);
	EXPECT_EQ(ioremap_prot_bits(MT_UC), 0x800000000000057bULL);
	EXPECT_EQ(ioremap_prot_bits(0x4), 0x800000000000057bULL);
}

TEST(PatRules, RangesTouchingEndToStartDoNotOverlap)
{
	EXPECT_FALSE(ranges_overlap(0, 0x1000, 0x1000, 0x2000));
	EXPECT_FALSE(ranges_overlap(0x1000, 0x2000, 0, 0x1000));
	EXPECT_TRUE(ranges_overlap(0, 0x1001, 0x1000, 0x2000));
	EXPECT_TRUE(ranges_overlap(0x1000, 0x2000, 0x1800, 0x1900));
}

TEST(PatRules, NewReservationOverExistingOnes)
{
	const u64 A = 0xfed00000;
	struct row {
		const char *what;
		std::vector<memtype_span> tree;
		u64 start, end;
		unsigned long req;
		bool accept;
		bool conflict;
		unsigned long granted_or_conflicting;
	};
	const std::vector<row> rows = {
		{"nothing there", {}, A, A + 0x1000, MT_WC, false, false, MT_WC},
		{"neighbours only", {{A - 0x1000, A, MT_WB}, {A + 0x1000, A + 0x2000, MT_WB}}, A, A + 0x1000, MT_UC_MINUS,
		 false, false, MT_UC_MINUS},
		{"same type twice", {{A, A + 0x1000, MT_UC_MINUS}}, A, A + 0x1000, MT_UC_MINUS, false, false, MT_UC_MINUS},
		{"other type, change refused", {{A, A + 0x1000, MT_UC_MINUS}, {A, A + 0x1000, MT_UC_MINUS}}, A,
		 A + 0x1000, MT_WC, false, true, MT_UC_MINUS},
		{"other type, change accepted", {{A, A + 0x1000, MT_UC_MINUS}, {A, A + 0x1000, MT_UC_MINUS}}, A,
		 A + 0x1000, MT_WC, true, false, MT_UC_MINUS},
		{"later overlap disagrees with the adopted type",
		 {{A, A + 0x1000, MT_UC_MINUS}, {A + 0x1000, A + 0x2000, MT_WC}}, A, A + 0x2000, MT_WC, true, true, MT_WC},
		{"later overlap agrees", {{A, A + 0x1000, MT_WC}, {A + 0x1000, A + 0x2000, MT_WC}}, A + 0x800, A + 0x1800,
		 MT_WC, false, false, MT_WC},
		{"a later start that ends before the new range is no overlap",
		 {{A - 0x4000, A + 0x1000, MT_UC_MINUS}, {A - 0x3000, A - 0x2000, MT_WB}}, A, A + 0x1000, MT_UC_MINUS,
		 false, false, MT_UC_MINUS},
		{"the walk stops at the first start at or past the end",
		 {{A, A + 0x1000, MT_WB}, {A + 0x1000, A + 0x2000, MT_UC}}, A, A + 0x1000, MT_WB, false, false, MT_WB},
	};
	for (const row &r : rows) {
		const memtype_verdict v = check(r.tree, r.start, r.end, r.req, r.accept);
		EXPECT_EQ(v.conflict, r.conflict) << r.what;
		EXPECT_EQ(v.conflict ? v.conflicting_type : v.granted, r.granted_or_conflicting) << r.what;
	}
}

TEST(PatRules, AdoptedOverlapIsReportedWithItsRange)
{
	const std::vector<memtype_span> tree = {{0x1000, 0x3000, MT_UC_MINUS}};
	const memtype_verdict v = check(tree, 0x2000, 0x4000, MT_WC, true);
	EXPECT_FALSE(v.conflict);
	EXPECT_TRUE(v.adopted);
	EXPECT_EQ(v.granted, MT_UC_MINUS);
	EXPECT_EQ(v.adopted_start, 0x1000u);
	EXPECT_EQ(v.adopted_end, 0x3000u);
}
