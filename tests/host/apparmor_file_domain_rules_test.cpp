// AppArmor's file, path and process-attribute rules on plain values: how
// an accept state decodes for the owner and for others, the exec index,
// the record letters, the link subset test, which file decisions make a
// record, the naming limits and flags, and parsing attribute writes.
#include <gtest/gtest.h>

#include <string>

#include "kapi.h"

#include "../../security/apparmor/file_rules.h"
#include "../../security/apparmor/path_rules.h"
#include "../../security/apparmor/procattr_rules.h"

namespace {

using namespace aa_file_perm_rules;

std::string letters(u32 mask)
{
	char buf[16];
	perm_mask_to_str(buf, mask);
	return buf;
}

TEST(AppArmorFilePerms, old_permission_bits_widen_as_documented)
{
	struct Case {
		u32 old, mask;
	} cases[] = {
		{0x1, AA_MAY_EXEC},
		{0x2, AA_MAY_WRITE | AA_MAY_META_WRITE | AA_MAY_CREATE | AA_MAY_DELETE | AA_MAY_CHMOD | AA_MAY_CHOWN},
		{0x4, AA_MAY_READ | AA_MAY_META_READ},
		{0x8, AA_MAY_APPEND},
		{0x10, AA_MAY_LINK},
		{0x20, AA_MAY_LOCK},
		{0x40, AA_EXEC_MMAP},
		{0x0, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(map_old_perms(c.old), c.mask) << std::hex << c.old;
}

TEST(AppArmorFilePerms, exec_index_types_and_flags)
{
	struct Case {
		u32 old;
		u16 xindex;
	} cases[] = {
		{0x100, AA_X_UNSAFE},
		{0x200, AA_X_INHERIT},
		{0x80, AA_X_UNCONFINED},
		{1u << 10, AA_X_UNCONFINED},
		{2u << 10, AA_X_NAME},
		{3u << 10, AA_X_NAME | AA_X_CHILD},
		{4u << 10, AA_X_TABLE | 0},
		{7u << 10 | 0x100, AA_X_TABLE | AA_X_UNSAFE | 3},
		{15u << 10, AA_X_TABLE | 11},
	};
	for (const Case &c : cases)
		EXPECT_EQ(map_old_xindex(c.old), c.xindex) << std::hex << c.old;
}

TEST(AppArmorFilePerms, owner_and_other_halves_decode_apart)
{
	// Owner may read and write, others only read; owner audits write,
	// others quiet read; change-profile for anyone.
	u32 accept = 0x6 | (0x4u << 14) | (1u << 31);
	u32 accept2 = 0x2 | ((0x4u << 7) << 14);
	file_perms owner = compute_perms(accept, accept2, true);
	file_perms other = compute_perms(accept, accept2, false);
	EXPECT_EQ(owner.allow, map_old_perms(0x6) | AA_MAY_CHANGE_PROFILE);
	EXPECT_EQ(owner.audit, map_old_perms(0x2));
	EXPECT_EQ(owner.quiet, 0u);
	EXPECT_EQ(other.allow, AA_MAY_READ | AA_MAY_META_READ | AA_MAY_CHANGE_PROFILE);
	EXPECT_EQ(other.audit, 0u);
	EXPECT_EQ(other.quiet, AA_MAY_READ | AA_MAY_META_READ);
	EXPECT_EQ(owner.kill, 0u);
	// An empty state still grants meta read; on-exec comes from bit 30.
	file_perms none = compute_perms(1u << 30, 0, false);
	EXPECT_EQ(none.allow, AA_MAY_META_READ | AA_MAY_ONEXEC);
	// The exec index is the whole 14-bit half.
	file_perms x = compute_perms(0x1 | 0x200 | (4u << 10), 0, true);
	EXPECT_EQ(x.xindex, AA_X_TABLE | AA_X_INHERIT);
}

TEST(AppArmorFilePerms, record_letters_in_order_each_once)
{
	EXPECT_EQ(letters(AA_MAY_READ), "r");
	EXPECT_EQ(letters(AA_MAY_META_READ | AA_MAY_READ), "r");
	EXPECT_EQ(letters(AA_MAY_APPEND), "a");
	EXPECT_EQ(letters(AA_MAY_APPEND | AA_MAY_WRITE), "w");
	EXPECT_EQ(letters(AA_MAY_CHOWN), "w");
	EXPECT_EQ(letters(AA_AUDIT_FILE_MASK), "mrwcdlkx");
	EXPECT_EQ(letters(AA_MAY_ONEXEC | AA_MAY_CHANGE_PROFILE), "");
}

TEST(AppArmorFilePerms, link_exec_index_subset)
{
	EXPECT_TRUE(xindex_is_subset(AA_X_NAME, AA_X_NAME));
	EXPECT_TRUE(xindex_is_subset(AA_X_NAME, AA_X_NAME | AA_X_UNSAFE));
	EXPECT_FALSE(xindex_is_subset(AA_X_NAME | AA_X_UNSAFE, AA_X_NAME));
	EXPECT_FALSE(xindex_is_subset(AA_X_TABLE | 1, AA_X_TABLE | 2));
}

TEST(AppArmorFilePerms, link_wider_than_target_asks_for_the_extra_bits)
{
	file_perms link = {AA_MAY_LINK | map_old_perms(0x6), 0, 0, 0, 0};
	file_perms target = {map_old_perms(0x4), 0, 0, 0, 0};
	u32 request = link_subset_request(link, target);
	EXPECT_TRUE(request & AA_MAY_WRITE);
	EXPECT_EQ(link.allow, AA_MAY_LINK | AA_MAY_READ | AA_MAY_META_READ);
	EXPECT_NE(request & ~link.allow, 0u);
	// A link no wider than its target passes.
	file_perms narrow = {AA_MAY_LINK | AA_MAY_READ, 0, 0, 0, 0};
	u32 r2 = link_subset_request(narrow, target);
	EXPECT_EQ(r2 & ~narrow.allow, 0u);
}

TEST(AppArmorFilePerms, which_decisions_make_a_record)
{
	struct Case {
		const char *name;
		u32 request;
		file_perms perms;
		int error;
		bool all, noquiet;
		audit_choice choice;
		u32 left;
	} cases[] = {
		{"allowed, not audited", AA_MAY_READ, {AA_MAY_READ, 0, 0, 0, 0}, 0, false, false, audit_choice::none, 0},
		{"allowed, audited", AA_MAY_READ, {AA_MAY_READ, AA_MAY_READ, 0, 0, 0}, 0, false, false,
		 audit_choice::audit, AA_MAY_READ},
		{"allowed, audit all", AA_MAY_READ, {AA_MAY_READ, 0, 0, 0, 0}, 0, true, true, audit_choice::audit,
		 AA_MAY_READ},
		{"denied", AA_MAY_READ | AA_MAY_WRITE, {AA_MAY_READ, 0, 0, 0, 0}, -EACCES, false, false,
		 audit_choice::automatic, AA_MAY_WRITE},
		{"denied, quiet", AA_MAY_WRITE, {0, 0, AA_MAY_WRITE, 0, 0}, -EACCES, false, false, audit_choice::none,
		 0},
		{"denied, quiet but noquiet", AA_MAY_WRITE, {0, 0, AA_MAY_WRITE, 0, 0}, -EACCES, false, true,
		 audit_choice::automatic, AA_MAY_WRITE},
		{"denied, kill", AA_MAY_WRITE, {0, 0, 0, AA_MAY_WRITE, 0}, -EACCES, false, false, audit_choice::kill,
		 AA_MAY_WRITE},
	};
	for (const Case &c : cases) {
		u32 request = c.request;
		EXPECT_EQ(file_audit_choice(request, c.perms, c.error, c.all, c.noquiet), c.choice) << c.name;
		if (c.choice != audit_choice::none) {
			EXPECT_EQ(request, c.left) << c.name;
		}
	}
}

using namespace aa_path_rules;

TEST(AppArmorPathRules, buffer_doubles_until_the_limit)
{
	EXPECT_EQ(next_buffer_size(256, 8192), 512u);
	EXPECT_EQ(next_buffer_size(4096, 8192), 8192u);
	EXPECT_EQ(next_buffer_size(8192, 8192), 0u);
	EXPECT_EQ(next_buffer_size(256, 300), 0u);
}

TEST(AppArmorPathRules, disconnected_names_and_flags)
{
	EXPECT_FALSE(disconnected_allowed(0, true));
	EXPECT_TRUE(disconnected_allowed(PATH_CONNECT_PATH, false));
	EXPECT_TRUE(disconnected_allowed(PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT, true));
	EXPECT_FALSE(disconnected_allowed(PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT, false));
	EXPECT_FALSE(disconnected_allowed(PATH_CHROOT_NSCONNECT, true));
	EXPECT_STREQ(strip_leading_slash("/tmp/x"), "tmp/x");
	EXPECT_STREQ(error_info(-ENAMETOOLONG), "Failed name lookup - name too long");
	EXPECT_STREQ(error_info(-EINVAL), "Failed name lookup");
	EXPECT_EQ(PATH_IS_DIR | PATH_CONNECT_PATH | PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT, 0x1D);
	EXPECT_EQ(PATH_DELEGATE_DELETED | PATH_MEDIATE_DELETED, 0x18000);
}

TEST(AppArmorPathRules, proc_names_and_directory_slash)
{
	char buf[16] = {};
	char *name = buf + 6;
	strcpy(name, "/sys/k");
	EXPECT_TRUE(needs_proc_prefix(PROC_MAGIC, name));
	EXPECT_FALSE(needs_proc_prefix(PROC_MAGIC, "/system"));
	EXPECT_FALSE(needs_proc_prefix(0x1234, "/sys/k"));
	const char *n = name;
	EXPECT_TRUE(add_proc_prefix(buf, &n));
	EXPECT_STREQ(n, "/proc/sys/k");
	const char *tight = buf + 4;
	EXPECT_FALSE(add_proc_prefix(buf, &tight));

	char root[3] = "/";
	append_dir_slash(root, root + 1);
	EXPECT_STREQ(root, "/");
	char dir[8] = "/tmp";
	append_dir_slash(dir, dir + 4);
	EXPECT_STREQ(dir, "/tmp/");
}

using namespace aa_procattr_rules;

struct Split {
	int error;
	std::string command, args;
	size_t args_size;
};

Split split(std::string text)
{
	std::string storage = text;
	storage.push_back('\0');
	request r = {};
	int err = split_request(storage.data(), text.size(), &r);
	if (err)
		return {err, "", "", 0};
	return {0, r.command, r.args, r.args_size};
}

TEST(AppArmorProcattrRules, command_and_argument)
{
	Split s = split("  changehat 12^foo \n");
	EXPECT_EQ(s.error, 0);
	EXPECT_EQ(s.command, "changehat");
	EXPECT_EQ(s.args, "12^foo");
	// Counted from the argument's start to the end of the written value.
	EXPECT_EQ(s.args_size, std::string("12^foo \n").size());
	EXPECT_EQ(split("changeprofile    /bin/x").args, "/bin/x");
	EXPECT_EQ(split("changehat").error, -EINVAL);
	EXPECT_EQ(split("changehat    ").error, -EINVAL);
	EXPECT_EQ(split("").error, -EINVAL);
}

TEST(AppArmorProcattrRules, command_words_per_attribute)
{
	EXPECT_EQ(parse_command("current", "changehat"), command::changehat);
	EXPECT_EQ(parse_command("current", "permhat"), command::permhat);
	EXPECT_EQ(parse_command("current", "changeprofile"), command::changeprofile);
	EXPECT_EQ(parse_command("current", "permprofile"), command::permprofile);
	EXPECT_EQ(parse_command("current", "exec"), command::unknown);
	EXPECT_EQ(parse_command("exec", "exec"), command::exec);
	EXPECT_EQ(parse_command("exec", "changehat"), command::unknown);
}

TEST(AppArmorProcattrRules, change_hat_argument)
{
	const char *hats[16];
	changehat_args a = {};
	{
		char text[] = "1f^foo\0bar";
		ASSERT_EQ(parse_changehat(text, sizeof(text) - 1, hats, 16, &a), changehat_error::none);
		EXPECT_EQ(a.token, 0x1fu);
		ASSERT_EQ(a.count, 2);
		EXPECT_STREQ(hats[0], "foo");
		EXPECT_STREQ(hats[1], "bar");
	}
	{
		// Leaving a hat: token and an empty list.
		char text[] = "DEADbeef^";
		ASSERT_EQ(parse_changehat(text, sizeof(text) - 1, hats, 16, &a), changehat_error::none);
		EXPECT_EQ(a.token, 0xdeadbeefu);
		EXPECT_EQ(a.hat, nullptr);
		EXPECT_EQ(a.count, 0);
	}
	struct Bad {
		const char *text;
		changehat_error error;
	} bad[] = {
		{"^foo", changehat_error::invalid_input},
		{"12foo", changehat_error::invalid_input},
		{"12", changehat_error::invalid_input},
		{"0^", changehat_error::null_hat_and_magic},
		{"11112222333344445^x", changehat_error::invalid_input},
	};
	for (const Bad &b : bad) {
		std::string text = b.text;
		EXPECT_EQ(parse_changehat(text.data(), text.size(), hats, 16, &a), b.error) << b.text;
	}
	{
		// At most `max` names; the rest are ignored.
		char text[] = "1^a\0b\0c\0d";
		ASSERT_EQ(parse_changehat(text, sizeof(text) - 1, hats, 3, &a), changehat_error::none);
		EXPECT_EQ(a.count, 3);
		EXPECT_STREQ(hats[2], "c");
	}
}

} // namespace
