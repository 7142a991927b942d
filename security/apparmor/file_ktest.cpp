// File mediation and path names with profiles loaded through the policy
// loader: decoding of owner and other permissions, path requests on real
// files, delegation of open deleted files, naming of long, deleted and
// directory paths, and the hard-link rule.
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_printk.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/path.h>
#include <varno/pid.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

#include "apparmor.h"
#include "audit.h"
#include "dfa_ktest_builder.h"
#include "file.h"
#include "file_domain_ktest.h"
#include "match.h"
#include "path.h"
#include "policy.h"

namespace {

using namespace file_domain_ktest;
using policy_ktest_builder::profile_desc;

constexpr const char DIR[] = "/aa_ktest_f";

// The files the tests name, made empty under DIR and removed again.
class test_tree {
public:
	explicit test_tree(const char *const *files, size_t n, const char *const *dirs = nullptr, size_t ndirs = 0)
		: files_(files), n_(n), dirs_(dirs), ndirs_(ndirs)
	{
		ok_ = sys_mkdir(DIR, 0755) == 0;
		for (size_t i = 0; i < ndirs_; i++)
			ok_ = ok_ && sys_mkdir(dirs_[i], 0755) == 0;
		for (size_t i = 0; i < n_; i++) {
			long fd = sys_open(files_[i], O_CREAT | O_WRONLY, 0644);
			ok_ = ok_ && fd >= 0;
			if (fd >= 0)
				sys_close(static_cast<unsigned int>(fd));
		}
	}
	~test_tree()
	{
		for (size_t i = 0; i < n_; i++)
			sys_unlink(files_[i]);
		for (size_t i = ndirs_; i > 0; i--)
			sys_rmdir(dirs_[i - 1]);
		sys_rmdir(DIR);
	}
	test_tree(const test_tree &) = delete;
	test_tree &operator=(const test_tree &) = delete;
	bool ok() const { return ok_; }

private:
	const char *const *files_;
	size_t n_;
	const char *const *dirs_;
	size_t ndirs_;
	bool ok_ = false;
};

// A looked-up path, put at scope exit.
struct held_path {
	struct path path = {};
	int error;
	explicit held_path(const char *name) : error(kern_path(name, 0, &path)) {}
	held_path(const held_path &) = delete;
	held_path &operator=(const held_path &) = delete;
	~held_path()
	{
		if (!error)
			path_put(&path);
	}
};

// The name aa_path_name gives, copied out (empty on error).
struct named {
	int error;
	char name[512];
	const char *info;
};

named name_of(const struct path *path, int flags)
{
	named n = {};
	char *buffer;
	const char *name;
	n.error = aa_path_name(path, flags, &buffer, &name, &n.info);
	if (name)
		strlcpy(n.name, name, sizeof(n.name));
	kfree(buffer);
	return n;
}

} // namespace

KTEST(apparmor_file, owner_and_other_permissions_decode_apart)
{
	// The owner may read and write /o, anyone else only read it.
	const dfa_test_entry rules[] = {{"/o", 0, W | R | (R << 14), 0}};
	struct aa_dfa *dfa = dfa_ktest_dfa(rules, 1);
	KT_ASSERT(dfa && !IS_ERR(dfa));
	struct file_perms perms;
	struct path_cond mine = {current_fsuid(), S_IFREG};
	struct path_cond theirs = {KUIDT_INIT(current_fsuid().val + 1), S_IFREG};
	KT_EXPECT(aa_str_perms(dfa, 1, "/o", &mine, &perms) != 0);
	KT_EXPECT(perms.allow & AA_MAY_WRITE);
	KT_EXPECT(perms.allow & AA_MAY_META_READ);
	aa_str_perms(dfa, 1, "/o", &theirs, &perms);
	KT_EXPECT(!(perms.allow & AA_MAY_WRITE));
	KT_EXPECT(perms.allow & AA_MAY_READ);
	// A name the rules do not hold grants only meta read.
	KT_EXPECT_EQ(aa_str_perms(dfa, 1, "/other", &mine, &perms), 0u);
	KT_EXPECT_EQ(perms.allow, AA_MAY_META_READ);
	aa_put_dfa(dfa);
	// Without a DFA: state 0 and nothing granted.
	KT_EXPECT_EQ(aa_str_perms(nullptr, 1, "/o", &mine, &perms), 0u);
	KT_EXPECT_EQ(perms.allow, 0u);
}

KTEST(apparmor_file, path_requests_follow_the_rules)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	KtestPrivateFiles files;
	const char *const names[] = {"/aa_ktest_f/r", "/aa_ktest_f/rw", "/aa_ktest_f/none"};
	const char *const dirs[] = {"/aa_ktest_f/d"};
	test_tree tree(names, 3, dirs, 1);
	KT_ASSERT(tree.ok());
	const dfa_test_entry rules[] = {
		{"/aa_ktest_f/r", 0, both(R), 0},
		{"/aa_ktest_f/rw", 0, both(R | W), 0},
		{"/aa_ktest_f/d/", 0, both(R), 0},
	};
	profile_desc enforce = {};
	enforce.name = "/aa_ktest_file";
	enforce.file_rules = rules;
	enforce.file_rule_count = 3;
	profile_desc complain = enforce;
	complain.name = "/aa_ktest_file_complain";
	complain.mode = 1;
	const profile_desc both_profiles[] = {enforce, complain};
	loaded_policy policy(both_profiles, 2);
	KT_ASSERT(policy.ok());
	held_profile profile(policy.find("/aa_ktest_file"));
	held_profile learning(policy.find("/aa_ktest_file_complain"));
	KT_ASSERT(profile.p && learning.p);

	struct Case {
		const char *path;
		u32 request;
		int enforce, complain;
	} cases[] = {
		{"/aa_ktest_f/r", AA_MAY_READ, 0, 0},
		{"/aa_ktest_f/r", AA_MAY_WRITE, -EACCES, 0},
		{"/aa_ktest_f/r", AA_MAY_READ | AA_MAY_APPEND, -EACCES, 0},
		{"/aa_ktest_f/rw", AA_MAY_READ | AA_MAY_WRITE | AA_MAY_CHMOD, 0, 0},
		{"/aa_ktest_f/none", AA_MAY_READ, -EACCES, 0},
		// Meta read is always granted.
		{"/aa_ktest_f/none", AA_MAY_META_READ, 0, 0},
		// A directory is named with its slash.
		{"/aa_ktest_f/d", AA_MAY_READ, 0, 0},
	};
	for (const Case &c : cases) {
		held_path p(c.path);
		KT_ASSERT_EQ(p.error, 0);
		struct inode *inode = p.path.dentry->d_inode;
		struct path_cond cond = {inode->i_uid, inode->i_mode};
		KT_EXPECT_EQ(aa_path_perm(OP_OPEN, profile.p, &p.path, 0, c.request, &cond), c.enforce);
		KT_EXPECT_EQ(aa_path_perm(OP_OPEN, learning.p, &p.path, 0, c.request, &cond), c.complain);
	}
}

KTEST(apparmor_file, open_deleted_file_is_delegated)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	KtestPrivateFiles files;
	test_tree tree(nullptr, 0);
	KT_ASSERT(tree.ok());
	profile_desc desc = {};
	desc.name = "/aa_ktest_file_deleted";
	// Deleted objects are not mediated by name (no PATH_MEDIATE_DELETED).
	desc.has_path_flags = true;
	desc.path_flags = 0;
	loaded_policy policy(&desc, 1);
	KT_ASSERT(policy.ok());
	held_profile profile(policy.find(desc.name));
	KT_ASSERT(profile.p);

	long fd = sys_open("/aa_ktest_f/gone", O_CREAT | O_RDWR, 0644);
	KT_ASSERT(fd >= 0);
	struct file *file = fget(static_cast<unsigned int>(fd));
	KT_ASSERT(file);
	// While it has a name, the profile (which grants nothing) refuses.
	KT_EXPECT_EQ(aa_file_perm(OP_FPERM, profile.p, file, AA_MAY_READ), -EACCES);
	KT_EXPECT_EQ(sys_unlink("/aa_ktest_f/gone"), 0L);
	// Unlinked and without links: whoever holds it open may use it.
	KT_EXPECT_EQ(aa_file_perm(OP_FPERM, profile.p, file, AA_MAY_READ | AA_MAY_WRITE), 0);
	// Naming it without mediating deleted objects is refused.
	named n = name_of(&file->f_path, 0);
	KT_EXPECT_EQ(n.error, -ENOENT);
	KT_EXPECT(n.info && strcmp(n.info, "Failed name lookup - deleted entry") == 0);
	KT_EXPECT_EQ(name_of(&file->f_path, PATH_MEDIATE_DELETED).error, 0);
	fput(file);
	sys_close(static_cast<unsigned int>(fd));
}

KTEST(apparmor_file, long_names_double_their_buffer_up_to_the_limit)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	KtestPrivateFiles files;
	// Three levels of 90 characters: a name of more than 256 bytes.
	char level[91];
	memset(level, 'n', 90);
	level[90] = '\0';
	char d1[128], d2[256], d3[384];
	snprintf(d1, sizeof(d1), "%s/%s", DIR, level);
	snprintf(d2, sizeof(d2), "%s/%s", d1, level);
	snprintf(d3, sizeof(d3), "%s/%s", d2, level);
	const char *const dirs[] = {d1, d2, d3};
	test_tree tree(nullptr, 0, dirs, 3);
	KT_ASSERT(tree.ok());
	held_path p(d3);
	KT_ASSERT_EQ(p.error, 0);
	named n = name_of(&p.path, 0);
	KT_EXPECT_EQ(n.error, 0);
	KT_EXPECT_STREQ(n.name, d3);
	n = name_of(&p.path, PATH_IS_DIR);
	KT_EXPECT_EQ(strlen(n.name), strlen(d3) + 1);

	unsigned int saved = aa_param_path_max;
	aa_param_path_max = 256;
	n = name_of(&p.path, 0);
	aa_param_path_max = saved;
	KT_EXPECT_EQ(n.error, -ENAMETOOLONG);
	KT_EXPECT(n.info && strcmp(n.info, "Failed name lookup - name too long") == 0);
}

KTEST(apparmor_file, directories_get_a_slash_but_root_stays)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	KtestPrivateFiles files;
	test_tree tree(nullptr, 0);
	KT_ASSERT(tree.ok());
	held_path root("/");
	KT_ASSERT_EQ(root.error, 0);
	named root_dir = name_of(&root.path, PATH_IS_DIR);
	KT_EXPECT_STREQ(root_dir.name, "/");
	held_path dir(DIR);
	KT_ASSERT_EQ(dir.error, 0);
	named with_slash = name_of(&dir.path, PATH_IS_DIR);
	KT_EXPECT_STREQ(with_slash.name, "/aa_ktest_f/");
	named plain = name_of(&dir.path, 0);
	KT_EXPECT_STREQ(plain.name, "/aa_ktest_f");
}

KTEST(apparmor_file, hard_links_follow_the_pair_rules)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	KtestPrivateFiles files;
	const char *const names[] = {"/aa_ktest_f/t", "/aa_ktest_f/wide", "/aa_ktest_f/nosubset",
				     "/aa_ktest_f/narrow", "/aa_ktest_f/nolink", "/aa_ktest_f/nopair"};
	test_tree tree(names, 6);
	KT_ASSERT(tree.ok());
	// Link and target are paired across a NUL; the pair's lock bit asks
	// for the link to be a subset of the target.
	const dfa_test_entry rules[] = {
		{"/aa_ktest_f/t", 0, both(R), 0},
		{"/aa_ktest_f/wide", 0, both(L | R | W), 0},
		{"/aa_ktest_f/wide\0/aa_ktest_f/t", 30, both(L | K), 0},
		{"/aa_ktest_f/nosubset", 0, both(L | R | W), 0},
		{"/aa_ktest_f/nosubset\0/aa_ktest_f/t", 34, both(L), 0},
		{"/aa_ktest_f/narrow", 0, both(L | R), 0},
		{"/aa_ktest_f/narrow\0/aa_ktest_f/t", 32, both(L | K), 0},
		{"/aa_ktest_f/nolink", 0, both(R), 0},
		{"/aa_ktest_f/nopair", 0, both(L | R), 0},
	};
	profile_desc desc = {};
	desc.name = "/aa_ktest_link";
	desc.file_rules = rules;
	desc.file_rule_count = sizeof(rules) / sizeof(rules[0]);
	loaded_policy policy(&desc, 1);
	KT_ASSERT(policy.ok());
	held_profile profile(policy.find(desc.name));
	KT_ASSERT(profile.p);
	held_path dir(DIR), target("/aa_ktest_f/t");
	KT_ASSERT(dir.error == 0 && target.error == 0);

	struct Case {
		const char *link;
		int error;
	} cases[] = {
		{"/aa_ktest_f/wide", -EACCES},   // would grant write where the target grants read
		{"/aa_ktest_f/nosubset", 0},     // no subset asked: wider is fine
		{"/aa_ktest_f/narrow", 0},       // no wider than the target
		{"/aa_ktest_f/nolink", -EACCES}, // no link permission
		{"/aa_ktest_f/nopair", -EACCES}, // no rule for this target
	};
	for (const Case &c : cases) {
		held_path link(c.link);
		KT_ASSERT_EQ(link.error, 0);
		KT_EXPECT_EQ(aa_path_link(profile.p, target.path.dentry, &dir.path, link.path.dentry), c.error);
	}

	// The record of the wide link shows what it would add to the target.
	KtestPrintkUnlimitedGuard unlimited;
	char needle[160];
	int uid = static_cast<int>(from_kuid(&init_user_ns, current_fsuid()));
	int ouid = static_cast<int>(from_kuid(&init_user_ns, target.path.dentry->d_inode->i_uid));
	snprintf(needle, sizeof(needle),
		 "requested_mask=\"wcd\" denied_mask=\"wcd\" fsuid=%d ouid=%d target=\"/aa_ktest_f/t\"", uid, ouid);
	int before = ktest_log_count(needle);
	held_path wide("/aa_ktest_f/wide");
	KT_ASSERT_EQ(wide.error, 0);
	KT_EXPECT_EQ(aa_path_link(profile.p, target.path.dentry, &dir.path, wide.path.dentry), -EACCES);
	KT_EXPECT_EQ(ktest_log_count(needle), before + 1);
}

KTEST(apparmor_file, internal_proc_mount_names_sys_under_proc)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	// The initial PID namespace's proc mount is mounted nowhere.
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	KT_ASSERT(mnt && (mnt->mnt_flags & MNT_INTERNAL));
	struct path path;
	KT_ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "sys/kernel", 0, &path), 0);
	named n = name_of(&path, 0);
	path_put(&path);
	KT_EXPECT_EQ(n.error, 0);
	KT_EXPECT_STREQ(n.name, "/proc/sys/kernel");
}
