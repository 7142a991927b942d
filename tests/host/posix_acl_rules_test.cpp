// POSIX access control lists: validity, the equivalent mode and the
// permission walk over one table of lists, then the masking on create and
// the rewrite on chmod, and the size rule of the attribute form.
#include <gtest/gtest.h>

#include <vector>

#include <varno/posix_acl_rules.h>

namespace {

constexpr unsigned short R = ACL_READ, W = ACL_WRITE, X = ACL_EXECUTE;
constexpr u32 OWNER = 100, NAMED = 200, STRANGER = 300;
constexpr u32 OWNING_GROUP = 10, NAMED_GROUP = 20, OTHER_GROUP = 30;

posix_acl_entry e(short tag, unsigned short perm, u32 id = ACL_UNDEFINED_ID)
{
	posix_acl_entry entry{};
	entry.e_tag = tag;
	entry.e_perm = perm;
	entry.e_uid = kuid_t{id};
	return entry;
}

// A caller: its file-system uid and the groups it is in.
struct Caller {
	u32 uid;
	std::vector<u32> groups;
	bool is_owner() const { return uid == OWNER; }
	bool is_user(kuid_t u) const { return u.val == uid; }
	bool in_group(kgid_t g) const
	{
		for (u32 gid : groups)
			if (gid == g.val)
				return true;
		return false;
	}
	bool in_owning_group() const { return in_group(kgid_t{OWNING_GROUP}); }
};

const Caller owner{OWNER, {}};
const Caller named_user{NAMED, {}};
const Caller group_member{STRANGER, {OWNING_GROUP}};
const Caller named_group_member{STRANGER, {NAMED_GROUP}};
const Caller both_groups{STRANGER, {OWNING_GROUP, NAMED_GROUP}};
const Caller stranger{STRANGER, {OTHER_GROUP}};

struct Access {
	const Caller *who;
	int want;
	int expected;
};

struct AclCase {
	const char *what;
	std::vector<posix_acl_entry> entries;
	int valid;
	int equiv;	    // posix_acl_rules::equiv_mode's result
	unsigned int mode;  // the nine bits it gives
	std::vector<Access> checks;
};

const std::vector<AclCase> &cases()
{
	static const std::vector<AclCase> table = {
		{"owner, group and other only: a mode",
		 {e(ACL_USER_OBJ, R | W), e(ACL_GROUP_OBJ, R), e(ACL_OTHER, 0)},
		 0, 0, 0640,
		 {{&owner, R | W, 0}, {&owner, X, -EACCES}, {&group_member, R, 0}, {&group_member, W, -EACCES},
		  {&stranger, R, -EACCES}}},
		{"a named user decides through the mask",
		 {e(ACL_USER_OBJ, R | W), e(ACL_USER, R | W, NAMED), e(ACL_GROUP_OBJ, R), e(ACL_MASK, R),
		  e(ACL_OTHER, 0)},
		 0, 1, 0640,
		 {{&named_user, R, 0}, {&named_user, W, -EACCES}, {&owner, W, 0}, {&stranger, R, -EACCES}}},
		{"a named user with a full mask",
		 {e(ACL_USER_OBJ, R), e(ACL_USER, R | W | X, NAMED), e(ACL_GROUP_OBJ, 0), e(ACL_MASK, R | W | X),
		  e(ACL_OTHER, R)},
		 0, 1, 0474,
		 {{&named_user, R | W | X, 0}, {&owner, W, -EACCES}, {&stranger, R, 0}}},
		{"a group member refused by its entry is not given other's bits",
		 {e(ACL_USER_OBJ, R | W), e(ACL_GROUP_OBJ, 0), e(ACL_GROUP, W, NAMED_GROUP), e(ACL_MASK, R | W),
		  e(ACL_OTHER, R)},
		 0, 1, 0664,
		 {{&group_member, R, -EACCES}, {&named_group_member, W, 0}, {&named_group_member, R, -EACCES},
		  {&both_groups, W, 0}, {&stranger, R, 0}}},
		{"the mask limits the owning group",
		 {e(ACL_USER_OBJ, R | W | X), e(ACL_GROUP_OBJ, R | W), e(ACL_MASK, R), e(ACL_OTHER, 0)},
		 0, 1, 0740,
		 {{&group_member, R, 0}, {&group_member, W, -EACCES}}},
		{"a named user without a mask", {e(ACL_USER_OBJ, R), e(ACL_USER, R, NAMED), e(ACL_GROUP_OBJ, R), e(ACL_OTHER, 0)},
		 -EINVAL, 1, 0440, {}},
		{"no entries", {}, -EINVAL, 0, 0, {}},
		{"the owner entry not first", {e(ACL_GROUP_OBJ, R), e(ACL_USER_OBJ, R), e(ACL_OTHER, 0)}, -EINVAL, 0, 0440, {}},
		{"no other entry", {e(ACL_USER_OBJ, R), e(ACL_GROUP_OBJ, R)}, -EINVAL, 0, 0440, {}},
		{"a named user with the undefined id",
		 {e(ACL_USER_OBJ, R), e(ACL_USER, R, ACL_UNDEFINED_ID), e(ACL_GROUP_OBJ, R), e(ACL_MASK, R), e(ACL_OTHER, 0)},
		 -EINVAL, 1, 0440, {}},
		{"a permission bit above execute", {e(ACL_USER_OBJ, 8), e(ACL_GROUP_OBJ, R), e(ACL_OTHER, 0)}, -EINVAL, 0, 0040, {}},
		{"two owner entries", {e(ACL_USER_OBJ, R), e(ACL_USER_OBJ, R), e(ACL_GROUP_OBJ, R), e(ACL_OTHER, 0)},
		 -EINVAL, 0, 0440, {}},
		{"an unknown tag", {e(ACL_USER_OBJ, R), e(0x40, R), e(ACL_GROUP_OBJ, R), e(ACL_OTHER, 0)}, -EINVAL, -EINVAL, 0, {}},
	};
	return table;
}

TEST(PosixAclRules, ValidityEquivalentModeAndPermissionWalk)
{
	for (const AclCase &c : cases()) {
		SCOPED_TRACE(c.what);
		const auto *entries = c.entries.data();
		auto count = static_cast<unsigned int>(c.entries.size());
		EXPECT_EQ(posix_acl_rules::valid(entries, count), c.valid);
		unsigned int mode = 0100000 | 07000;
		int equiv = posix_acl_rules::equiv_mode(entries, count, &mode);
		EXPECT_EQ(equiv, c.equiv);
		if (equiv >= 0) {
			EXPECT_EQ(mode, 0100000u | 07000u | c.mode); // type and special bits kept
		}
		for (const Access &a : c.checks) {
			SCOPED_TRACE(testing::Message() << "caller uid " << a.who->uid << " want " << a.want);
			EXPECT_EQ(posix_acl_rules::permission(entries, count, *a.who, a.want), a.expected);
		}
	}
}

TEST(PosixAclRules, CreateLimitsTheListByTheModeAndTheModeByTheList)
{
	// A default list with a mask: the new file's group bits are the
	// mask's, limited by the requested mode; no umask takes part.
	std::vector<posix_acl_entry> acl = {e(ACL_USER_OBJ, R | W | X), e(ACL_USER, R | W, NAMED), e(ACL_GROUP_OBJ, R | X),
					    e(ACL_MASK, R | W), e(ACL_OTHER, R)};
	unsigned int mode = 0100000 | 0666;
	EXPECT_EQ(posix_acl_rules::create_masq(acl.data(), 5, &mode), 1);
	EXPECT_EQ(mode, 0100000u | 0664u);
	EXPECT_EQ(acl[0].e_perm, R | W);
	EXPECT_EQ(acl[1].e_perm, R | W); // named entries untouched
	EXPECT_EQ(acl[2].e_perm, R | X); // the owning group is not the limit
	EXPECT_EQ(acl[3].e_perm, R | W);
	EXPECT_EQ(acl[4].e_perm, R);

	// Without a mask the owning group takes the limit: a mode again.
	std::vector<posix_acl_entry> plain = {e(ACL_USER_OBJ, R | W), e(ACL_GROUP_OBJ, R | W), e(ACL_OTHER, R)};
	mode = 0040000 | 0750;
	EXPECT_EQ(posix_acl_rules::create_masq(plain.data(), 3, &mode), 0);
	EXPECT_EQ(mode, 0040000u | 0640u);

	std::vector<posix_acl_entry> no_group = {e(ACL_USER_OBJ, R), e(ACL_OTHER, R)};
	EXPECT_EQ(posix_acl_rules::create_masq(no_group.data(), 2, &mode), -EIO);
}

TEST(PosixAclRules, ChmodRewritesTheMaskNotTheOwningGroup)
{
	std::vector<posix_acl_entry> acl = {e(ACL_USER_OBJ, R), e(ACL_USER, R | W, NAMED), e(ACL_GROUP_OBJ, R | W | X),
					    e(ACL_MASK, R), e(ACL_OTHER, 0)};
	EXPECT_EQ(posix_acl_rules::chmod_masq(acl.data(), 5, 0751), 0);
	EXPECT_EQ(acl[0].e_perm, R | W | X);
	EXPECT_EQ(acl[1].e_perm, R | W);
	EXPECT_EQ(acl[2].e_perm, R | W | X);
	EXPECT_EQ(acl[3].e_perm, R | X);
	EXPECT_EQ(acl[4].e_perm, X);

	std::vector<posix_acl_entry> plain = {e(ACL_USER_OBJ, R), e(ACL_GROUP_OBJ, R), e(ACL_OTHER, 0)};
	EXPECT_EQ(posix_acl_rules::chmod_masq(plain.data(), 3, 0604), 0);
	EXPECT_EQ(plain[1].e_perm, 0);
	EXPECT_EQ(plain[2].e_perm, R);
}

TEST(PosixAclRules, AttributeSizeIsFourPlusEightPerEntry)
{
	EXPECT_EQ(posix_acl_xattr_count(4), 0);
	EXPECT_EQ(posix_acl_xattr_count(12), 1);
	EXPECT_EQ(posix_acl_xattr_count(44), 5);
	EXPECT_EQ(posix_acl_xattr_count(8), -1);
	EXPECT_EQ(posix_acl_xattr_count(3), -1);
	EXPECT_EQ(posix_acl_xattr_size(5), 44u);
}

} // namespace
