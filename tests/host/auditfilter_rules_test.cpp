// The audit rules' pure parts: the operator words and the comparison under
// each operator, the checks of a rule's list, action and fields, the old
// login-user form both ways, the class bits, the string area, the
// path-name helpers and the decisions of the two message filters.
#include <gtest/gtest.h>

#include "../../kernel/auditfilter_rules.h"

namespace {

using namespace auditfilter_rules;

TEST(AuditRuleOps, WireWordsMapExactlyAndOthersAreBad)
{
	const struct {
		u32 wire;
		AuditOp op;
	} cases[] = {
		{0x40000000, AuditOp::Audit_equal},   {0x30000000, AuditOp::Audit_not_equal},
		{0x08000000, AuditOp::Audit_bitmask}, {0x48000000, AuditOp::Audit_bittest},
		{0x10000000, AuditOp::Audit_lt},      {0x20000000, AuditOp::Audit_gt},
		{0x50000000, AuditOp::Audit_le},      {0x60000000, AuditOp::Audit_ge},
		{0x40000001, AuditOp::Audit_bad},     {0, AuditOp::Audit_bad},
		{0x70000000, AuditOp::Audit_bad},     {0xffffffff, AuditOp::Audit_bad},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(audit_to_op(c.wire), c.op) << std::hex << c.wire;
		if (c.op != AuditOp::Audit_bad) {
			EXPECT_EQ(audit_op_to_wire(c.op), c.wire);
		}
	}
}

TEST(AuditRuleOps, ComparisonUnderEachOperatorIsUnsigned)
{
	const struct {
		u32 left;
		AuditOp op;
		u32 right;
		int result;
	} cases[] = {
		{5, AuditOp::Audit_equal, 5, 1},	  {5, AuditOp::Audit_equal, 6, 0},
		{5, AuditOp::Audit_not_equal, 6, 1},	  {5, AuditOp::Audit_not_equal, 5, 0},
		{0x6, AuditOp::Audit_bitmask, 0x2, 1},	  {0x4, AuditOp::Audit_bitmask, 0x3, 0},
		{0x7, AuditOp::Audit_bittest, 0x3, 1},	  {0x5, AuditOp::Audit_bittest, 0x3, 0},
		{1, AuditOp::Audit_lt, 2, 1},		  {2, AuditOp::Audit_lt, 2, 0},
		{0xffffffff, AuditOp::Audit_lt, 1, 0},	  {0xffffffff, AuditOp::Audit_gt, 1, 1},
		{2, AuditOp::Audit_le, 2, 1},		  {3, AuditOp::Audit_le, 2, 0},
		{2, AuditOp::Audit_ge, 2, 1},		  {1, AuditOp::Audit_ge, 2, 0},
		{1, AuditOp::Audit_bad, 1, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audit_comparator(c.left, c.op, c.right), c.result)
			<< c.left << " op " << static_cast<int>(c.op) << " " << c.right;
	EXPECT_EQ(audit_uid_comparator(kuid_t{1000}, AuditOp::Audit_ge, kuid_t{500}), 1);
	EXPECT_EQ(audit_gid_comparator(kgid_t{10}, AuditOp::Audit_not_equal, kgid_t{10}), 0);
	EXPECT_EQ(audit_uid_comparator(kuid_t{3}, AuditOp::Audit_bitmask, kuid_t{1}), 0);
}

TEST(AuditRuleHeader, ListsActionsAndFieldCount)
{
	const struct {
		u32 flags, action, count;
		int result;
		bool deprecated;
	} cases[] = {
		{AUDIT_FILTER_USER, AUDIT_ALWAYS, 0, 0, false},
		{AUDIT_FILTER_TASK, AUDIT_NEVER, 1, 1, false},
		{AUDIT_FILTER_ENTRY, AUDIT_NEVER, 1, 2, false},
		{AUDIT_FILTER_ENTRY, AUDIT_ALWAYS, 1, -EINVAL, false},
		{AUDIT_FILTER_WATCH, AUDIT_ALWAYS, 1, -EINVAL, false},
		{AUDIT_FILTER_EXIT | AUDIT_FILTER_PREPEND, AUDIT_ALWAYS, 64, 4, false},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 65, -EINVAL, false},
		{AUDIT_FILTER_TYPE, AUDIT_NEVER, 1, 5, false},
		{6, AUDIT_ALWAYS, 1, -EINVAL, false},
		{AUDIT_FILTER_EXIT | 0x20, AUDIT_ALWAYS, 1, -EINVAL, false},
		{AUDIT_FILTER_EXIT, AUDIT_POSSIBLE, 1, -EINVAL, true},
		{AUDIT_FILTER_EXIT, 3, 1, -EINVAL, false},
	};
	for (const auto &c : cases) {
		bool deprecated = true;
		EXPECT_EQ(audit_rule_header(c.flags, c.action, c.count, deprecated), c.result)
			<< c.flags << " " << c.action << " " << c.count;
		EXPECT_EQ(deprecated, c.deprecated);
	}
}

TEST(AuditRuleFields, LoadChecksByTypeOperatorListAndValue)
{
	constexpr AuditOp eq = AuditOp::Audit_equal, ne = AuditOp::Audit_not_equal, bm = AuditOp::Audit_bitmask,
			  bt = AuditOp::Audit_bittest, lt = AuditOp::Audit_lt, gt = AuditOp::Audit_gt;
	constexpr u32 exit = AUDIT_FILTER_EXIT, user = AUDIT_FILTER_USER, type = AUDIT_FILTER_TYPE;
	const struct {
		u32 list, field;
		AuditOp op;
		u32 val;
		int result;
	} cases[] = {
		{exit, AUDIT_PID, gt, 1, 0},		 {exit, AUDIT_PID, bm, 1, -EINVAL},
		{exit, AUDIT_UID, lt, 1000, 0},		 {exit, AUDIT_EGID, bt, 1, -EINVAL},
		{exit, AUDIT_LOGINUID, eq, 0, 0},	 {exit, AUDIT_ARCH, eq, 0xc000003e, 0},
		{exit, AUDIT_ARCH, gt, 0xc000003e, -EINVAL}, {user, AUDIT_MSGTYPE, eq, 1100, 0},
		{type, AUDIT_MSGTYPE, ne, 1100, 0},	 {exit, AUDIT_MSGTYPE, eq, 1100, -EINVAL},
		{type, AUDIT_MSGTYPE, bm, 1100, -EINVAL}, {exit, AUDIT_LOGINUID_SET, eq, 1, 0},
		{exit, AUDIT_LOGINUID_SET, eq, 2, -EINVAL}, {exit, AUDIT_LOGINUID_SET, lt, 1, -EINVAL},
		{exit, AUDIT_INODE, ne, 12, 0},		 {AUDIT_FILTER_TASK, AUDIT_INODE, eq, 12, -EINVAL},
		{exit, AUDIT_INODE, gt, 12, -EINVAL},	 {AUDIT_FILTER_TASK, AUDIT_WATCH, eq, 4, -EINVAL},
		{exit, AUDIT_PERM, eq, 0xf, 0},		 {exit, AUDIT_PERM, eq, 0x10, -EINVAL},
		{exit, AUDIT_FILETYPE, eq, 0x8000, 0},	 {exit, AUDIT_FILETYPE, eq, 0x8001, -EINVAL},
		{exit, AUDIT_FIELD_COMPARE, eq, 25, 0},	 {exit, AUDIT_FIELD_COMPARE, eq, 26, -EINVAL},
		{exit, AUDIT_ARG0, bt, 3, 0},		 {exit, AUDIT_ARG3, bm, 3, 0},
		{exit, AUDIT_FILTERKEY, eq, 256, 0},	 {exit, AUDIT_FILTERKEY, eq, 257, -EINVAL},
		{exit, AUDIT_SUBJ_USER, eq, 4, 0},	 {exit, AUDIT_OBJ_LEV_HIGH, eq, 4, 0},
		{exit, 25, eq, 0, -EINVAL},		 {exit, 99, eq, 0, -EINVAL},
		{exit, 204, eq, 0, -EINVAL},		 {exit, AUDIT_PID, AuditOp::Audit_bad, 0, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audit_field_valid(c.list, c.field, c.op, c.val), c.result)
			<< "field " << c.field << " op " << static_cast<int>(c.op) << " val " << c.val;
}

TEST(AuditRuleFields, UnsetLoginUidOldFormGoesBothWays)
{
	EXPECT_TRUE(audit_loginuid_old_form(AUDIT_LOGINUID, 0xffffffff));
	EXPECT_FALSE(audit_loginuid_old_form(AUDIT_LOGINUID, 0));
	EXPECT_FALSE(audit_loginuid_old_form(AUDIT_UID, 0xffffffff));
	u32 type = AUDIT_LOGINUID_SET, val = 0;
	audit_field_to_wire(AUDIT_LOGINUID_LEGACY, type, val);
	EXPECT_EQ(type, static_cast<u32>(AUDIT_LOGINUID));
	EXPECT_EQ(val, 0xffffffffu);
	// A rule given in the new form lists back as given.
	type = AUDIT_LOGINUID_SET;
	val = 0;
	audit_field_to_wire(0, type, val);
	EXPECT_EQ(type, static_cast<u32>(AUDIT_LOGINUID_SET));
	type = AUDIT_LOGINUID_SET;
	val = 1;
	audit_field_to_wire(AUDIT_LOGINUID_LEGACY, type, val);
	EXPECT_EQ(type, static_cast<u32>(AUDIT_LOGINUID_SET));
	EXPECT_EQ(val, 1u);
}

TEST(AuditRuleClasses, ClassBitsAreReplacedByTheirCalls)
{
	static u32 signal[AUDIT_BITMASK_WORDS] = {};
	signal[62 / 32] |= 1U << (62 % 32); // one call of class 8
	u32 mask[AUDIT_BITMASK_WORDS] = {};
	mask[2039 / 32] |= 1U << (2039 % 32); // class 8
	mask[2047 / 32] |= 1U << (2047 % 32); // class 0, not registered
	mask[1] = 0x10;
	audit_expand_classes(mask, [](int cls) -> const u32 * { return cls == 8 ? signal : nullptr; });
	EXPECT_EQ(mask[63], 0u);
	EXPECT_EQ(mask[1], 0x10u | (1U << 30));
	for (int w = 2; w < 63; w++)
		EXPECT_EQ(mask[w], 0u);
}

TEST(AuditRuleStrings, StringAreaChecks)
{
	EXPECT_EQ(audit_unpack_check(true, 10, 10), 0);
	EXPECT_EQ(audit_unpack_check(false, 10, 1), -EINVAL);
	EXPECT_EQ(audit_unpack_check(true, 10, 0), -EINVAL);
	EXPECT_EQ(audit_unpack_check(true, 10, 11), -EINVAL);
	EXPECT_EQ(audit_unpack_check(true, 5000, 4096), 0);
	EXPECT_EQ(audit_unpack_check(true, 5000, 4097), -ENAMETOOLONG);
	EXPECT_TRUE(audit_is_string_field(AUDIT_FILTERKEY));
	EXPECT_TRUE(audit_is_string_field(AUDIT_WATCH));
	EXPECT_TRUE(audit_is_string_field(AUDIT_OBJ_ROLE));
	EXPECT_FALSE(audit_is_string_field(AUDIT_PPID));
}

TEST(AuditRulePaths, ParentLengthAndLastComponent)
{
	const struct {
		const char *path;
		int len;
	} parents[] = {
		{"", 0}, {"abc", 0}, {"/", 1}, {"/a", 1}, {"a/b", 2}, {"a/b/", 2}, {"/usr/bin//", 5}, {"//x", 2},
	};
	for (const auto &c : parents)
		EXPECT_EQ(parent_len(c.path), c.len) << c.path;
	EXPECT_EQ(audit_compare_dname_path("bin", "/usr/bin", -1), 0);
	EXPECT_EQ(audit_compare_dname_path("bin", "/usr/bin/", -1), 0);
	EXPECT_EQ(audit_compare_dname_path("bi", "/usr/bin", -1), 1);
	EXPECT_EQ(audit_compare_dname_path("bin", "/usr/bins", -1), 1);
	EXPECT_EQ(audit_compare_dname_path("usr/bin", "/usr/bin", 1), 0);
	EXPECT_EQ(audit_compare_dname_path("x", "/a", 5), 1);
}

TEST(AuditRulePaths, WatchPathMustBeAbsoluteWithoutTrailingSlash)
{
	const struct {
		const char *path;
		bool ok;
	} cases[] = {
		{"/tmp/f", true}, {"/a", true},	   {"/", false},  {"/tmp/d/", false},
		{"tmp/f", false}, {"./f", false}, {"", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audit_watch_path_valid(c.path, __builtin_strlen(c.path)), c.ok) << c.path;
	// Only the given bytes count: a longer buffer's tail is not looked at.
	EXPECT_TRUE(audit_watch_path_valid("/tmp/f/", 6));
}

struct TestField {
	u32 type;
	u32 val;
	kuid_t uid;
	kgid_t gid;
	AuditOp op;
};

TEST(AuditFilterType, ExcludesOnlyWithRecordTypeFieldsAllAccepting)
{
	const TestField only_other[] = {{AUDIT_PID, 1, {0}, {0}, AuditOp::Audit_equal}};
	EXPECT_FALSE(audit_type_rule_matches(only_other, 1, 1100));
	const TestField one[] = {{AUDIT_MSGTYPE, 1100, {0}, {0}, AuditOp::Audit_equal}};
	EXPECT_TRUE(audit_type_rule_matches(one, 1, 1100));
	EXPECT_FALSE(audit_type_rule_matches(one, 1, 1101));
	EXPECT_FALSE(audit_type_rule_matches(one, 0, 1100));
	const TestField range[] = {{AUDIT_MSGTYPE, 1100, {0}, {0}, AuditOp::Audit_ge},
				   {AUDIT_PID, 7, {0}, {0}, AuditOp::Audit_equal},
				   {AUDIT_MSGTYPE, 1199, {0}, {0}, AuditOp::Audit_le}};
	EXPECT_TRUE(audit_type_rule_matches(range, 3, 1150));
	EXPECT_FALSE(audit_type_rule_matches(range, 3, 1200));
	EXPECT_FALSE(audit_type_rule_matches(range, 3, 1000));
}

TEST(AuditFilterUser, EveryFieldMustAcceptAndUnknownFieldsNeverMatch)
{
	const UserMsgSender s = {42, kuid_t{1000}, kgid_t{100}, INVALID_UID};
	auto no_lsm = [](const TestField &) { return false; };
	auto lsm_yes = [](const TestField &) { return true; };
	const struct {
		TestField f;
		bool match;
	} cases[] = {
		{{AUDIT_PID, 42, {0}, {0}, AuditOp::Audit_equal}, true},
		{{AUDIT_PID, 42, {0}, {0}, AuditOp::Audit_not_equal}, false},
		{{AUDIT_UID, 0, {1000}, {0}, AuditOp::Audit_equal}, true},
		{{AUDIT_UID, 0, {0}, {0}, AuditOp::Audit_equal}, false},
		{{AUDIT_GID, 0, {0}, {100}, AuditOp::Audit_equal}, true},
		{{AUDIT_LOGINUID, 0, {1000}, {0}, AuditOp::Audit_equal}, false},
		{{AUDIT_LOGINUID_SET, 0, {0}, {0}, AuditOp::Audit_equal}, true},
		{{AUDIT_LOGINUID_SET, 1, {0}, {0}, AuditOp::Audit_equal}, false},
		{{AUDIT_MSGTYPE, 1105, {0}, {0}, AuditOp::Audit_equal}, true},
		{{AUDIT_MSGTYPE, 1106, {0}, {0}, AuditOp::Audit_equal}, false},
		{{AUDIT_SUBJ_USER, 4, {0}, {0}, AuditOp::Audit_equal}, false},
		{{AUDIT_EUID, 0, {1000}, {0}, AuditOp::Audit_equal}, false},
		{{AUDIT_PPID, 1, {0}, {0}, AuditOp::Audit_equal}, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audit_user_rule_matches(&c.f, 1, s, 1105, no_lsm), c.match) << "field " << c.f.type;
	const TestField subj = {AUDIT_SUBJ_ROLE, 4, {0}, {0}, AuditOp::Audit_equal};
	EXPECT_TRUE(audit_user_rule_matches(&subj, 1, s, 1105, lsm_yes));
	EXPECT_TRUE(audit_user_rule_matches(&subj, 0, s, 1105, no_lsm));
	const TestField two[] = {{AUDIT_PID, 42, {0}, {0}, AuditOp::Audit_equal},
				 {AUDIT_MSGTYPE, 1106, {0}, {0}, AuditOp::Audit_equal}};
	EXPECT_FALSE(audit_user_rule_matches(two, 2, s, 1105, no_lsm));
	EXPECT_EQ(audit_user_rule_decision(AUDIT_ALWAYS), 1);
	EXPECT_EQ(audit_user_rule_decision(AUDIT_NEVER), 0);
}

} // namespace
