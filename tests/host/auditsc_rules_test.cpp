// System-call auditing's pure parts: the fields of a rule against a call,
// the return code a record shows, the identity comparisons, the
// permission classes, the splitting of program arguments over records and
// the trim of a process title.
#include <gtest/gtest.h>

#include <vector>

#include "../../kernel/auditsc_rules.h"

namespace {

using namespace auditsc_rules;
using auditfilter_rules::AuditOp;

struct Field {
	u32 type;
	u32 val;
	kuid_t uid;
	kgid_t gid;
	AuditOp op;
	void *lsm_rule;
};

struct Rule {
	const Field *fields;
	u32 field_count;
	void *watch;
	void *tree;
};

struct FakeEnv {
	std::vector<AuditObject> objects;
	std::vector<u32> groups;
	std::vector<int> classes;
	u32 parent = 1;
	int missing = 0;

	u32 ppid() { return parent; }
	bool in_group(kgid_t g)
	{
		for (u32 x : groups)
			if (x == __kgid_val(g))
				return true;
		return false;
	}
	bool in_egroup(kgid_t g) { return in_group(g); }
	template <typename F>
	bool for_each_object(F f)
	{
		for (const auto &o : objects)
			if (f(o))
				return true;
		return false;
	}
	bool lsm_subject(const Field &f) { return f.lsm_rule != nullptr; }
	bool lsm_object(const Field &f, const AuditObject &) { return f.lsm_rule != nullptr; }
	bool ipc_lsm_object(const Field &) { return false; }
	bool watch_matches(const Rule &r) { return r.watch != nullptr; }
	bool tree_matches(const Rule &r) { return r.tree != nullptr; }
	bool in_class(int cls)
	{
		for (int c : classes)
			if (c == cls)
				return true;
		return false;
	}
	void missing_compare() { missing++; }
};

AuditSubject call()
{
	AuditSubject s = {};
	s.has_context = true;
	s.pid = 42;
	s.uid = kuid_t{1000};
	s.euid = kuid_t{0};
	s.suid = kuid_t{1000};
	s.fsuid = kuid_t{0};
	s.gid = kgid_t{100};
	s.egid = kgid_t{100};
	s.sgid = kgid_t{100};
	s.fsgid = kgid_t{100};
	s.loginuid = kuid_t{1000};
	s.arch = 0xc000003e;
	s.return_valid = AUDITSC_SUCCESS;
	s.return_code = 3;
	s.argv[0] = 7;
	s.major = 39;
	return s;
}

Field field(u32 type, AuditOp op, u32 val)
{
	return {type, val, kuid_t{val}, kgid_t{val}, op, nullptr};
}

bool matches(const Field &f, const AuditSubject &s, FakeEnv &env)
{
	const Rule r = {&f, 1, nullptr, nullptr};
	return audit_fields_match(r, s, env);
}

TEST(AuditscFields, EachFieldTypeAgainstACall)
{
	const AuditObject file = {1234, (8U << 20) | 1, 0, 0100644, kuid_t{1000}, kgid_t{50}, 0};
	const struct {
		Field f;
		bool result;
	} cases[] = {
		{field(AUDIT_PID, AuditOp::Audit_equal, 42), true},
		{field(AUDIT_PID, AuditOp::Audit_equal, 43), false},
		{field(AUDIT_PPID, AuditOp::Audit_equal, 1), true},
		{field(AUDIT_UID, AuditOp::Audit_equal, 1000), true},
		{field(AUDIT_EUID, AuditOp::Audit_equal, 1000), false},
		{field(AUDIT_FSUID, AuditOp::Audit_equal, 0), true},
		{field(AUDIT_LOGINUID, AuditOp::Audit_ge, 1000), true},
		{field(AUDIT_LOGINUID_SET, AuditOp::Audit_equal, 1), true},
		{field(AUDIT_ARCH, AuditOp::Audit_equal, 0xc000003e), true},
		{field(AUDIT_PERS, AuditOp::Audit_equal, 0), true},
		{field(AUDIT_EXIT, AuditOp::Audit_equal, 3), true},
		{field(AUDIT_SUCCESS, AuditOp::Audit_equal, 1), true},
		{field(AUDIT_SUCCESS, AuditOp::Audit_equal, 0), false},
		{field(AUDIT_ARG0, AuditOp::Audit_equal, 7), true},
		{field(AUDIT_ARG1, AuditOp::Audit_equal, 7), false},
		{field(AUDIT_INODE, AuditOp::Audit_equal, 1234), true},
		{field(AUDIT_DEVMAJOR, AuditOp::Audit_equal, 8), true},
		{field(AUDIT_DEVMINOR, AuditOp::Audit_equal, 1), true},
		{field(AUDIT_OBJ_UID, AuditOp::Audit_equal, 1000), true},
		{field(AUDIT_OBJ_GID, AuditOp::Audit_equal, 51), false},
		{field(AUDIT_FILETYPE, AuditOp::Audit_equal, 0100000), true},
		{field(AUDIT_FILETYPE, AuditOp::Audit_equal, 0040000), false},
		{field(AUDIT_FILTERKEY, AuditOp::Audit_equal, 3), true},
		// No label matcher, no watch, no tree: the field refuses.
		{field(AUDIT_SUBJ_USER, AuditOp::Audit_equal, 0), false},
		{field(AUDIT_OBJ_TYPE, AuditOp::Audit_equal, 0), false},
		{field(AUDIT_WATCH, AuditOp::Audit_equal, 0), false},
		{field(AUDIT_DIR, AuditOp::Audit_equal, 0), false},
		{field(AUDIT_MSGTYPE, AuditOp::Audit_equal, 0), false},
		{field(999, AuditOp::Audit_equal, 0), false},
	};
	for (const auto &c : cases) {
		FakeEnv env;
		env.objects.push_back(file);
		EXPECT_EQ(matches(c.f, call(), env), c.result) << "type " << c.f.type << " val " << c.f.val;
	}
}

TEST(AuditscFields, CallFieldsRefuseWithoutAContextOrAKnownResult)
{
	AuditSubject fork = call();
	fork.has_context = false;
	FakeEnv env;
	for (u32 type : {AUDIT_PPID, AUDIT_LOGINUID, AUDIT_ARCH, AUDIT_EXIT, AUDIT_ARG0, AUDIT_PERM})
		EXPECT_FALSE(matches(field(type, AuditOp::Audit_ge, 0), fork, env)) << type;
	// The task's own ids need no call.
	EXPECT_TRUE(matches(field(AUDIT_UID, AuditOp::Audit_equal, 1000), fork, env));
	AuditSubject entry = call();
	entry.return_valid = AUDITSC_RESULT_UNKNOWN;
	EXPECT_FALSE(matches(field(AUDIT_EXIT, AuditOp::Audit_equal, 3), entry, env));
	EXPECT_FALSE(matches(field(AUDIT_SUCCESS, AuditOp::Audit_equal, 0), entry, env));
	// Object fields with no object refuse.
	EXPECT_FALSE(matches(field(AUDIT_INODE, AuditOp::Audit_not_equal, 1), call(), env));
}

TEST(AuditscFields, GroupFieldsLookAtSupplementaryGroups)
{
	FakeEnv env;
	env.groups = {20, 30};
	// The real group differs, the supplementary group holds the id.
	EXPECT_TRUE(matches(field(AUDIT_GID, AuditOp::Audit_equal, 30), call(), env));
	EXPECT_TRUE(matches(field(AUDIT_EGID, AuditOp::Audit_equal, 20), call(), env));
	EXPECT_FALSE(matches(field(AUDIT_GID, AuditOp::Audit_equal, 40), call(), env));
	// Not equal turns a success into a failure for a member.
	EXPECT_FALSE(matches(field(AUDIT_GID, AuditOp::Audit_not_equal, 30), call(), env));
	EXPECT_TRUE(matches(field(AUDIT_GID, AuditOp::Audit_not_equal, 40), call(), env));
}

TEST(AuditscFields, AllFieldsMustAcceptInOrder)
{
	FakeEnv env;
	const Field both[] = {field(AUDIT_PID, AuditOp::Audit_equal, 42), field(AUDIT_UID, AuditOp::Audit_equal, 5)};
	EXPECT_FALSE(audit_fields_match(Rule{both, 2, nullptr, nullptr}, call(), env));
	EXPECT_TRUE(audit_fields_match(Rule{both, 1, nullptr, nullptr}, call(), env));
	EXPECT_TRUE(audit_fields_match(Rule{both, 0, nullptr, nullptr}, call(), env));
}

TEST(AuditscCompare, EachComparisonNumberPicksItsPair)
{
	AuditSubject s = call(); // uid 1000 euid 0 suid 1000 fsuid 0, loginuid 1000, groups 100
	s.sgid = kgid_t{7};
	const AuditObject owned = {1, 0, 0, 0100600, kuid_t{1000}, kgid_t{100}, 0};
	const struct {
		u32 which;
		bool equal;
	} cases[] = {
		{1, true},   {2, true},	  {3, false},  {4, true},   {5, true},	 {6, true},   {7, false},
		{8, false},  {9, true},	  {10, true},  {11, false}, {12, false}, {13, true},  {14, false},
		{15, true},  {16, false}, {17, false}, {18, true},  {19, false}, {20, true},  {21, true},
		{22, false}, {23, true},  {24, false}, {25, false},
	};
	for (const auto &c : cases) {
		FakeEnv env;
		env.objects.push_back(owned);
		EXPECT_EQ(matches(field(AUDIT_FIELD_COMPARE, AuditOp::Audit_equal, c.which), s, env), c.equal)
			<< c.which;
		EXPECT_EQ(env.missing, 0);
	}
	FakeEnv env;
	EXPECT_FALSE(matches(field(AUDIT_FIELD_COMPARE, AuditOp::Audit_equal, 26), s, env));
	EXPECT_FALSE(matches(field(AUDIT_FIELD_COMPARE, AuditOp::Audit_equal, 0), s, env));
	EXPECT_EQ(env.missing, 2);
	// An object comparison without any object refuses quietly.
	EXPECT_FALSE(matches(field(AUDIT_FIELD_COMPARE, AuditOp::Audit_equal, 1), s, env));
	EXPECT_EQ(env.missing, 2);
}

TEST(AuditscPerm, ClassesOpenModesSocketAndExec)
{
	const struct {
		int kind;
		unsigned long a0, a1, a2;
		std::vector<int> classes;
		u32 mask;
		bool result;
	} cases[] = {
		{AUDIT_KIND_NATIVE, 0, 0, 0, {6}, AUDIT_PERM_WRITE, true},
		{AUDIT_KIND_NATIVE, 0, 0, 0, {6}, AUDIT_PERM_READ, false},
		{AUDIT_KIND_NATIVE, 0, 0, 0, {4}, AUDIT_PERM_READ, true},
		{AUDIT_KIND_NATIVE, 0, 0, 0, {2}, AUDIT_PERM_ATTR, true},
		{AUDIT_KIND_NATIVE, 0, 0, 0, {7}, AUDIT_PERM_WRITE, false},
		{AUDIT_KIND_COMPAT, 0, 0, 0, {7}, AUDIT_PERM_WRITE, true},
		{AUDIT_KIND_COMPAT, 0, 0, 0, {5}, AUDIT_PERM_READ, true},
		{AUDIT_KIND_COMPAT, 0, 0, 0, {3}, AUDIT_PERM_ATTR, true},
		{AUDIT_KIND_OPEN, 0, 0 /* read-only */, 0, {}, AUDIT_PERM_READ, true},
		{AUDIT_KIND_OPEN, 0, 0, 0, {}, AUDIT_PERM_WRITE, false},
		{AUDIT_KIND_OPEN, 0, 1 /* write-only */, 0, {}, AUDIT_PERM_WRITE, true},
		{AUDIT_KIND_OPEN, 0, 3, 0, {}, AUDIT_PERM_READ, true},
		{AUDIT_KIND_OPENAT, 0, 0, 2 /* read-write */, {}, AUDIT_PERM_WRITE, true},
		{AUDIT_KIND_OPENAT, 0, 2, 0, {}, AUDIT_PERM_WRITE, false},
		{AUDIT_KIND_SOCKETCALL, 2, 0, 0, {}, AUDIT_PERM_WRITE, true},
		{AUDIT_KIND_SOCKETCALL, 3, 0, 0, {}, AUDIT_PERM_WRITE, false},
		{AUDIT_KIND_EXECVE, 0, 0, 0, {}, AUDIT_PERM_EXEC, true},
		{AUDIT_KIND_EXECVE, 0, 0, 0, {}, AUDIT_PERM_READ, false},
		{9, 0, 0, 0, {6}, AUDIT_PERM_WRITE, false},
	};
	for (const auto &c : cases) {
		AuditSubject s = call();
		s.call_kind = c.kind;
		s.argv[0] = c.a0;
		s.argv[1] = c.a1;
		s.argv[2] = c.a2;
		FakeEnv env;
		env.classes = c.classes;
		EXPECT_EQ(matches(field(AUDIT_PERM, AuditOp::Audit_equal, c.mask), s, env), c.result)
			<< "kind " << c.kind << " mask " << c.mask;
	}
}

TEST(AuditscState, ActionsAndReturnCodes)
{
	EXPECT_EQ(audit_state_of_action(AUDIT_ALWAYS), AUDIT_RECORD_CONTEXT);
	EXPECT_EQ(audit_state_of_action(AUDIT_NEVER), AUDIT_DISABLED);
	const struct {
		long in, out;
	} codes[] = {{-512, -4}, {-513, -4}, {-514, -4}, {-516, -4}, {-515, -515}, {-2, -2}, {0, 0}, {7, 7}};
	for (const auto &c : codes)
		EXPECT_EQ(audit_stored_return_code(c.in), c.out) << c.in;
}

TEST(AuditscState, MaskHoldsOnlyNumbersInsideTheBitMap)
{
	u32 mask[AUDIT_BITMASK_WORDS] = {};
	mask[0] = 1U << 5;
	mask[AUDIT_BITMASK_WORDS - 1] = 1U << 31;
	EXPECT_TRUE(audit_in_mask(mask, 5));
	EXPECT_FALSE(audit_in_mask(mask, 6));
	EXPECT_TRUE(audit_in_mask(mask, 2047));
	EXPECT_FALSE(audit_in_mask(mask, 2048));
	EXPECT_FALSE(audit_in_mask(mask, 5 + (1ULL << 32)));
}

// The records the argument writer would make for arguments of the given
// lengths, by the same room rule the kernel uses.
struct Split {
	int records;
	long longest;
};

Split split_args(const std::vector<long> &lens, bool hex)
{
	Split out = {1, 0};
	long len_sent = 0;
	for (size_t i = 0; i < lens.size(); i++) {
		const long overhead = audit_execve_overhead(static_cast<int>(i));
		const long piece_size = audit_execve_piece_size(hex);
		long rest = lens[i];
		do {
			const long piece = rest < piece_size ? rest : piece_size;
			if (!audit_execve_fits(overhead, len_sent, piece, hex)) {
				out.records++;
				len_sent = 0;
			}
			len_sent += audit_execve_piece_cost(overhead, piece, hex);
			if (len_sent > out.longest)
				out.longest = len_sent;
			rest -= piece;
		} while (rest > 0);
	}
	return out;
}

TEST(AuditscExecve, OverheadCountsTheDigitsOfTheArgumentNumber)
{
	EXPECT_EQ(audit_execve_overhead(0), 6);
	EXPECT_EQ(audit_execve_overhead(9), 6);
	EXPECT_EQ(audit_execve_overhead(10), 7);
	EXPECT_EQ(audit_execve_overhead(1000), 9);
	EXPECT_EQ(audit_execve_piece_size(false), 7500);
	EXPECT_EQ(audit_execve_piece_size(true), 3750);
}

TEST(AuditscExecve, TwentyArgumentsOfAThousandBytesSplitOverRecords)
{
	const Split s = split_args(std::vector<long>(20, 1000), false);
	EXPECT_GE(s.records, 3);
	EXPECT_LE(s.longest, 7500);
}

TEST(AuditscExecve, LongArgumentInPiecesPlainAndHex)
{
	// Ten thousand printable bytes: pieces of 7,500 and 2,500. A whole
	// piece never fits beside its overhead, so each piece opens a record
	// of its own after the one that holds the count.
	EXPECT_EQ((10000 + audit_execve_piece_size(false) - 1) / audit_execve_piece_size(false), 2);
	const Split plain = split_args({10000}, false);
	EXPECT_EQ(plain.records, 3);
	EXPECT_EQ(plain.longest, 7500 + audit_execve_overhead(0));
	// In hexadecimal: pieces of 3,750 bytes, 7,500 digits each.
	const Split hex = split_args({10000}, true);
	EXPECT_EQ(hex.records, 4);
	EXPECT_EQ(hex.longest, 7500 + audit_execve_overhead(0));
	EXPECT_FALSE(audit_execve_fits(6, 0, 3750, true));
	EXPECT_TRUE(audit_execve_fits(0, 0, 3750, true));
	EXPECT_TRUE(audit_execve_fits(6, 0, 2500, false));
	EXPECT_FALSE(audit_execve_fits(6, 5000, 2500, false));
}

TEST(AuditscProctitle, TrailingNonPrintingBytesAreDropped)
{
	auto is_print = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
	const unsigned char title[] = {'s', 'h', 0, '-', 'c', 0};
	EXPECT_EQ(audit_proctitle_rtrim(title, sizeof(title), is_print), 5u);
	const unsigned char only[] = {0};
	EXPECT_EQ(audit_proctitle_rtrim(only, 1, is_print), 0u);
	const unsigned char none[] = {1, 2, 3};
	EXPECT_EQ(audit_proctitle_rtrim(none, 3, is_print), 0u);
	EXPECT_EQ(audit_proctitle_rtrim(title, 0, is_print), 0u);
}

} // namespace
