// The security server's decision translation, constraint stack and object
// context matching.
#include <gtest/gtest.h>

#include "../../security/sevarno/ss/services_rules.h"

namespace {

using namespace services_rules;

TEST(SevarnoServicesRules, DecisionTranslatesPolicyBitsToSystemBits)
{
	// System bit 0 is policy bit 3, bit 1 is missing, bit 2 is policy bit 0.
	const u32 perms[3] = {1U << 3, 0, 1U << 0};
	const struct {
		av_masks policy;
		bool allow_unknown;
		av_masks want;
	} cases[] = {
		// Missing permission denied and audited without allow-unknown;
		// bits from num_perms on are always audited.
		{{1U << 3, 0, 0}, false, {0x1, 0, 0xfffffffa}},
		{{1U << 3, 0, 0}, true, {0x3, 0, 0xfffffff8}},
		{{0x9, 0x9, 0xffffffff}, false, {0x5, 0x5, 0xffffffff}},
		{{0, 0, 0xffffffff}, true, {0x2, 0, 0xfffffffd}},
	};
	for (const auto &c : cases) {
		const av_masks got = map_decision_masks(perms, 3, c.policy, c.allow_unknown);
		EXPECT_EQ(got.allowed, c.want.allowed);
		EXPECT_EQ(got.auditallow, c.want.auditallow);
		EXPECT_EQ(got.auditdeny, c.want.auditdeny);
	}
}

TEST(SevarnoServicesRules, DecisionOfAFullClassAuditsNoExtraBits)
{
	u32 perms[32];
	for (unsigned int i = 0; i < 32; i++)
		perms[i] = 1U << (31 - i);
	const av_masks got = map_decision_masks(perms, 32, {0x80000000U, 0, 0}, false);
	EXPECT_EQ(got.allowed, 1U);
	EXPECT_EQ(got.auditdeny, 0U);
}

TEST(SevarnoServicesRules, ConstraintStackHoldsFiveValues)
{
	cexpr_stack s;
	for (int i = 0; i < 5; i++)
		EXPECT_TRUE(s.push(1));
	EXPECT_TRUE(s.full());
	EXPECT_FALSE(s.push(1));
	EXPECT_EQ(s.result(), 0); // overflow fails the expression
}

TEST(SevarnoServicesRules, ConstraintStackCombines)
{
	cexpr_stack a;
	a.push(1);
	a.push(0);
	a.combine(false);
	EXPECT_EQ(a.result(), 1);
	cexpr_stack b;
	b.push(1);
	b.push(0);
	b.combine(true);
	EXPECT_EQ(b.result(), 0);
	b.negate();
	EXPECT_EQ(b.result(), 1);
	// Operators short of operands and leftovers are malformed.
	cexpr_stack c;
	c.push(1);
	c.combine(true);
	EXPECT_EQ(c.result(), 0);
	cexpr_stack d;
	d.negate();
	EXPECT_EQ(d.result(), 0);
	cexpr_stack e;
	e.push(1);
	e.push(1);
	EXPECT_EQ(e.result(), 0);
}

TEST(SevarnoServicesRules, GenfsPathsCollapseSlashesAndMatchBytePrefixes)
{
	EXPECT_STREQ(genfs_collapse_slashes("//sys/x"), "/sys/x");
	EXPECT_STREQ(genfs_collapse_slashes("/sys"), "/sys");
	EXPECT_STREQ(genfs_collapse_slashes("///"), "/");
	EXPECT_TRUE(genfs_path_has_prefix("/sys/x", "/sys"));
	EXPECT_TRUE(genfs_path_has_prefix("/sysfoo", "/sys"));
	EXPECT_TRUE(genfs_path_has_prefix("/kernel/x", "/"));
	EXPECT_FALSE(genfs_path_has_prefix("/sy", "/sys"));
	EXPECT_FALSE(genfs_path_has_prefix("/proc", "/sys"));
}

TEST(SevarnoServicesRules, PortRangesIncludeTheirEndsForTheirProtocol)
{
	EXPECT_TRUE(port_matches(6, 1024, 6, 1024, 65535));
	EXPECT_TRUE(port_matches(6, 65535, 6, 1024, 65535));
	EXPECT_FALSE(port_matches(6, 1023, 6, 1024, 65535));
	EXPECT_FALSE(port_matches(17, 2000, 6, 1024, 65535));
}

TEST(SevarnoServicesRules, NodesMatchUnderTheirMask)
{
	const u32 net = __builtin_bswap32(0x0a000000); // 10.0.0.0/8
	const u32 mask = __builtin_bswap32(0xff000000);
	const u32 inside = __builtin_bswap32(0x0a010203);
	const u32 outside = __builtin_bswap32(0x0b010203);
	EXPECT_TRUE(node_matches(&inside, &net, &mask, 1));
	EXPECT_FALSE(node_matches(&outside, &net, &mask, 1));
	const u32 a6[4] = {1, 2, 3, 4};
	const u32 n6[4] = {1, 2, 0, 0};
	const u32 m6[4] = {~0U, ~0U, 0, 0};
	EXPECT_TRUE(node_matches(a6, n6, m6, 4));
	const u32 b6[4] = {1, 5, 3, 4};
	EXPECT_FALSE(node_matches(b6, n6, m6, 4));
}

TEST(SevarnoServicesRules, AuditLevelOperators)
{
	// (op, eq, rule dominates, level dominates) -> match
	const struct {
		u32 op;
		bool eq, rule_dom, level_dom, want;
	} cases[] = {
		{Audit_equal, true, true, true, true},	   {Audit_not_equal, true, true, true, false},
		{Audit_lt, false, true, false, true},	   {Audit_lt, true, true, true, false},
		{Audit_le, true, true, true, true},	   {Audit_gt, false, false, true, true},
		{Audit_gt, true, true, true, false},	   {Audit_ge, true, true, true, true},
		{Audit_ge, false, true, false, false},	   {2 /* bitmask */, true, true, true, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audit_level_match(c.op, c.eq, c.rule_dom, c.level_dom), c.want) << c.op;
	EXPECT_TRUE(audit_value_match(Audit_equal, 3, 3));
	EXPECT_TRUE(audit_value_match(Audit_not_equal, 3, 4));
	EXPECT_FALSE(audit_value_match(Audit_lt, 3, 4));
}

TEST(SevarnoServicesRules, UserSidListGrowsInStepsOf25)
{
	EXPECT_EQ(user_sids_grow(25), 50U);
	EXPECT_EQ(user_sids_grow(50), 75U);
}

} // namespace
