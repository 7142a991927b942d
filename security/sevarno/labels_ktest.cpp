// SEVarno's object labels and mount options with the module active: the
// attribute interfaces, the mount-data extraction and option grammar, the
// refusal of options before the first policy load, and, after a policy of
// the test's own is loaded as the active one, the labelling of inodes from
// their attributes, from fs_use and from the proc genfs rules, the inodes
// that waited for their superblock, and the second-mount, remount and
// display rules of the context options. Needs "security=sevarno"
// (permissive: nothing here is denied).
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_seq.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/xattr.h>

#include "../../tests/user/sevarno_policy.h"
#include "hooks.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/policy_ktest.h"
#include "include/security.h"
#include "ss/policydb_rules.h"

namespace {

// The module is registered and its labelling hooks are in its table.
bool module_active()
{
	return sevarno_enabled && security_ops == &sevarno_ops &&
	       sevarno_ops.sb_alloc_security == sevarno_sb_alloc_security &&
	       sevarno_ops.inode_alloc_security == sevarno_inode_alloc_security;
}

// A page the test writes strings into, freed with it.
struct TestPage {
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	TestPage() = default;
	TestPage(const TestPage &) = delete;
	TestPage &operator=(const TestPage &) = delete;
	~TestPage() { kfree(buf); }
};

// A private mount of a file system, taken down with the test.
struct KernMount {
	struct vfsmount *mnt = nullptr;
	KernMount(const char *type_name, const char *data)
	{
		struct file_system_type *type = get_fs_type(type_name);
		if (!type)
			return;
		// The mount path moves SEVarno's options out of its own copy.
		char *copy = data ? kstrdup(data, GFP_KERNEL) : nullptr;
		struct vfsmount *m = kern_mount_data(type, copy);
		kfree(copy);
		put_filesystem(type);
		if (!IS_ERR(m))
			mnt = m;
		else
			error = static_cast<int>(PTR_ERR(m));
	}
	KernMount(const KernMount &) = delete;
	KernMount &operator=(const KernMount &) = delete;
	~KernMount()
	{
		if (mnt)
			kern_unmount(mnt);
	}
	int error = 0;
	struct super_block *sb() const { return mnt->mnt_sb; }
	struct superblock_security_struct *sbsec() const
	{
		return static_cast<struct superblock_security_struct *>(sb()->s_security);
	}
};

u32 inode_sid(const struct inode *inode)
{
	return static_cast<const struct inode_security_struct *>(inode->i_security)->sid;
}

// Whether a SID's context string is want; a mismatch is printed.
bool context_is(u32 sid, const char *want)
{
	char *text = nullptr;
	u32 len;
	if (security_sid_to_context(sid, &text, &len)) {
		pr_info("sevarno_labels: SID %u has no context\n", sid);
		return false;
	}
	const bool same = !strcmp(text, want);
	if (!same)
		pr_info("sevarno_labels: SID %u is \"%s\", expected \"%s\"\n", sid, text, want);
	kfree(text);
	return same;
}

// Options parsed from a string, freed with them.
struct ParsedOpts {
	struct security_mnt_opts opts = {};
	int rc;
	explicit ParsedOpts(const char *text)
	{
		char *copy = kstrdup(text, GFP_KERNEL);
		rc = copy ? sevarno_parse_opts_str(copy, &opts) : -ENOMEM;
		kfree(copy);
	}
	ParsedOpts(const ParsedOpts &) = delete;
	ParsedOpts &operator=(const ParsedOpts &) = delete;
	~ParsedOpts()
	{
		for (int i = 0; i < opts.num_mnt_opts; i++)
			kfree(opts.mnt_opts[i]);
		kfree(opts.mnt_opts);
		kfree(opts.mnt_opts_flags);
	}
};

} // namespace

KTEST(sevarno_labels, listsecurity_writes_only_into_room_for_the_name)
{
	char buf[32];
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sevarno_inode_listsecurity(nullptr, buf, 16), 17);
	KT_EXPECT_EQ(buf[0], 'x');
	KT_EXPECT_EQ(sevarno_inode_listsecurity(nullptr, nullptr, 0), 17);
	KT_EXPECT_EQ(sevarno_inode_listsecurity(nullptr, buf, 17), 17);
	KT_EXPECT_STREQ(buf, "security.sevarno");
}

KTEST(sevarno_labels, attribute_names_other_than_sevarno_are_not_ours)
{
	KernMount tmp("tmpfs", nullptr);
	KT_ASSERT(tmp.mnt);
	struct inode *root = tmp.sb()->s_root->d_inode;
	void *buffer = nullptr;
	KT_EXPECT_EQ(sevarno_inode_getsecurity(root, "selinux", &buffer, true), -EOPNOTSUPP);
	KT_EXPECT_EQ(sevarno_inode_getsecurity(root, "sevarnox", &buffer, true), -EOPNOTSUPP);
	KT_EXPECT_EQ(sevarno_inode_setsecurity(root, "capability", "x", 1, 0), -EOPNOTSUPP);
	KT_EXPECT_EQ(sevarno_inode_setsecurity(root, "sevarno", nullptr, 0, 0), -EACCES);
	KT_EXPECT_EQ(sevarno_inode_setsecurity(root, "sevarno", "x", 0, 0), -EACCES);
	KT_EXPECT_EQ(sevarno_ismaclabel("sevarno"), 1);
	KT_EXPECT_EQ(sevarno_ismaclabel("sevarno2"), 0);
	KT_EXPECT_EQ(sevarno_ismaclabel("security.sevarno"), 0);
}

KTEST(sevarno_labels, quoted_context_keeps_its_comma_out_of_the_mount_data)
{
	TestPage orig, copy;
	KT_ASSERT(orig.buf && copy.buf);
	strcpy(orig.buf, "mode=700,context=\"u:r:t:s0:c1,c2\",size=1m,seclabel");
	KT_ASSERT_EQ(sevarno_sb_copy_data(orig.buf, copy.buf), 0);
	KT_EXPECT_STREQ(orig.buf, "mode=700,size=1m");
	KT_EXPECT_STREQ(copy.buf, "context=u:r:t:s0:c1,c2|seclabel");
}

KTEST(sevarno_labels, option_grammar_refuses_conflicts_and_stores_in_order)
{
	struct Case {
		const char *text;
		int rc;
		int num;
		int flags[4];
		const char *values[4];
	} cases[] = {
		{"context=a|defcontext=b", -EINVAL, 0, {}, {}},
		{"defcontext=a|context=b", -EINVAL, 0, {}, {}},
		{"context=a|context=a", -EINVAL, 0, {}, {}},
		{"fscontext=a|fscontext=b", -EINVAL, 0, {}, {}},
		{"rootcontext=a|rootcontext=b", -EINVAL, 0, {}, {}},
		{"bogus=1", -EINVAL, 0, {}, {}},
		{"seclabel", 0, 0, {}, {}},
		{"||seclabel||", 0, 0, {}, {}},
		{"defcontext=d|rootcontext=r|fscontext=f", 0, 3, {0x02, 0x04, 0x08}, {"f", "r", "d"}},
		{"rootcontext=r|context=c|fscontext=f", 0, 3, {0x02, 0x01, 0x04}, {"f", "c", "r"}},
	};
	for (const auto &c : cases) {
		ParsedOpts parsed(c.text);
		KT_EXPECT_EQ(parsed.rc, c.rc);
		if (parsed.rc)
			continue;
		KT_EXPECT_EQ(parsed.opts.num_mnt_opts, c.num);
		for (int i = 0; i < c.num && i < parsed.opts.num_mnt_opts; i++) {
			KT_EXPECT_EQ(parsed.opts.mnt_opts_flags[i], c.flags[i]);
			KT_EXPECT_STREQ(parsed.opts.mnt_opts[i], c.values[i]);
		}
	}
}

namespace {

// The test policy: every system class, a handful of file types, tmpfs
// labelled from attributes, and proc by path.
const char *const system_r_types[] = {"kernel_t", 0};
const struct svp_type types[] = {{"kernel_t"}, {"unlabeled_t"}, {"file_t"},   {"fs_t"},      {"tmpfs_t"},
				 {"ctx_t"},    {"other_t"},     {"def_t"},    {"xattr_t"},   {"proc_t"},
				 {"procnet_t"}, {"ramfs_t"},    {0}};
const struct svp_role roles[] = {{"system_r", system_r_types}, {0}};
const char *const user_roles[] = {"system_r", 0};
const struct svp_user users[] = {{"system_u", user_roles}, {0}};
// Nothing here is enforced; one rule keeps the access table from being
// empty.
const char *const read_perm[] = {"read", 0};
const struct svp_rule rules[] = {{SVP_ALLOW, "kernel_t", "file_t", "file", read_perm}, {0}};
const struct svp_fs_use fs_uses[] = {{"tmpfs", SVP_FS_USE_XATTR, "system_u:object_r:tmpfs_t"}, {0}};
const struct svp_genfs genfs[] = {{"proc", "/", 0, "system_u:object_r:proc_t"},
				  {"proc", "/net", 0, "system_u:object_r:procnet_t"},
				  {"ramfs", "/", 0, "system_u:object_r:ramfs_t"},
				  {0}};

// Initial SIDs 1..27: the kernel, unlabelled objects, file systems and
// files get their own types, the rest the kernel's.
struct svp_isid isids[28];

const char *isid_context(u32 sid)
{
	switch (sid) {
	case SECINITSID_UNLABELED:
		return "system_u:object_r:unlabeled_t";
	case SECINITSID_FS:
		return "system_u:object_r:fs_t";
	case SECINITSID_FILE:
		return "system_u:object_r:file_t";
	default:
		return "system_u:system_r:kernel_t";
	}
}

// What the first load found before it: a tmpfs mounted without options
// (kept mounted for the case that checks it) and the answer to a mount
// with a context option. Cases run in any order, so the load that comes
// first records them.
// Kept for the life of the boot (a test boot ends with the suite).
struct vfsmount *early_mnt;
bool early_root_was_waiting;
int early_context_mount_error = 1;

struct superblock_security_struct *early_sbsec()
{
	return static_cast<struct superblock_security_struct *>(early_mnt->mnt_sb->s_security);
}

struct inode_security_struct *early_isec()
{
	return static_cast<struct inode_security_struct *>(early_mnt->mnt_sb->s_root->d_inode->i_security);
}

// Builds and loads the policy once; later cases find it loaded.
int load_test_policy()
{
	static bool loaded;
	if (loaded)
		return 0;
	if (!ss_initialized) {
		struct file_system_type *type = get_fs_type("tmpfs");
		struct vfsmount *m = type ? kern_mount_data(type, nullptr) : nullptr;
		if (type)
			put_filesystem(type);
		if (m && !IS_ERR(m)) {
			early_mnt = m;
			early_root_was_waiting = !early_isec()->initialized && !(early_sbsec()->flags & SEVARNO_SB_INITIALIZED);
		}
		KernMount with_context("tmpfs", "context=system_u:object_r:ctx_t");
		early_context_mount_error = with_context.mnt ? 0 : with_context.error;
	}
	for (u32 sid = 1; sid <= SECINITSID_NUM; sid++)
		isids[sid - 1] = {sid, isid_context(sid)};
	isids[SECINITSID_NUM] = {0, nullptr};
	struct svp_policy p = {};
	p.all_system_classes = 1;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.rules = rules;
	p.isids = isids;
	p.fs_use = fs_uses;
	p.genfs = genfs;
	const int rc = sevarno_ktest::load_test_policy(p);
	if (rc)
		return rc;
	loaded = true;
	// The security server sets up the superblocks that waited, as the
	// first load does (a second set-up of one changes nothing).
	if (early_mnt && !(early_sbsec()->flags & SEVARNO_SB_INITIALIZED))
		sevarno_complete_init();
	return 0;
}

} // namespace

KTEST(sevarno_labels, before_the_first_load_options_are_refused_and_inodes_wait)
{
	if (!module_active())
		KT_SKIP("needs security=sevarno and the labelling hooks");
	const bool first = !ss_initialized;
	KT_ASSERT_EQ(load_test_policy(), 0);
	if (!first && !early_mnt)
		KT_SKIP("a policy was loaded before the suite");
	KT_ASSERT(early_mnt);
	KT_EXPECT_EQ(early_context_mount_error, -EINVAL);
	KT_EXPECT(early_root_was_waiting);
	KT_EXPECT(early_sbsec()->flags & SEVARNO_SB_INITIALIZED);
	KT_EXPECT_EQ(early_sbsec()->behavior, SECURITY_FS_USE_XATTR);
	KT_EXPECT(early_isec()->initialized);
	// No attribute on the root: the superblock's default, "file".
	KT_EXPECT(context_is(early_isec()->sid, "system_u:object_r:file_t"));
	KT_EXPECT(context_is(early_sbsec()->sid, "system_u:object_r:tmpfs_t"));
}

KTEST(sevarno_labels, setting_the_attribute_relabels_the_inode)
{
	if (!module_active())
		KT_SKIP("needs security=sevarno and the labelling hooks");
	KT_ASSERT_EQ(load_test_policy(), 0);
	KernMount tmp("tmpfs", nullptr);
	KT_ASSERT(tmp.mnt);
	struct dentry *root = tmp.sb()->s_root;
	// Setting the attribute relabels at once.
	const char xattr_ctx[] = "system_u:object_r:xattr_t";
	KT_ASSERT_EQ(vfs_setxattr(root, XATTR_NAME_SEVARNO, xattr_ctx, sizeof(xattr_ctx) - 1, 0), 0);
	KT_EXPECT(context_is(inode_sid(root->d_inode), xattr_ctx));
	// Reading it back through the module's interface.
	void *value = nullptr;
	const int len = sevarno_inode_getsecurity(root->d_inode, "sevarno", &value, true);
	KT_EXPECT_EQ(len, static_cast<int>(sizeof(xattr_ctx)));
	if (value)
		KT_EXPECT_STREQ(static_cast<char *>(value), xattr_ctx);
	kfree(value);
	u32 secid = 0;
	KT_EXPECT_EQ(sevarno_secctx_to_secid(xattr_ctx, sizeof(xattr_ctx) - 1, &secid), 0);
	KT_EXPECT_EQ(secid, inode_sid(root->d_inode));
}

KTEST(sevarno_labels, context_mount_labels_the_superblock_and_checks_second_mounts)
{
	if (!module_active())
		KT_SKIP("needs security=sevarno and the labelling hooks");
	KT_ASSERT_EQ(load_test_policy(), 0);
	KernMount tmp("tmpfs", "context=system_u:object_r:ctx_t");
	KT_ASSERT(tmp.mnt);
	struct superblock_security_struct *sbsec = tmp.sbsec();
	KT_EXPECT_EQ(sbsec->behavior, SECURITY_FS_USE_MNTPOINT);
	KT_EXPECT(sbsec->flags & SEVARNO_CONTEXT_MNT);
	KT_EXPECT(context_is(sbsec->mntpoint_sid, "system_u:object_r:ctx_t"));
	KT_EXPECT(context_is(sbsec->sid, "system_u:object_r:ctx_t"));
	KT_EXPECT(context_is(inode_sid(tmp.sb()->s_root->d_inode), "system_u:object_r:ctx_t"));

	// The same superblock again: equal options pass, others and none fail.
	{
		ParsedOpts same("context=system_u:object_r:ctx_t");
		KT_ASSERT_EQ(same.rc, 0);
		KT_EXPECT_EQ(sevarno_set_mnt_opts(tmp.sb(), &same.opts, 0, nullptr), 0);
		ParsedOpts other("context=system_u:object_r:other_t");
		KT_ASSERT_EQ(other.rc, 0);
		KT_EXPECT_EQ(sevarno_set_mnt_opts(tmp.sb(), &other.opts, 0, nullptr), -EINVAL);
		ParsedOpts none("");
		KT_ASSERT_EQ(none.rc, 0);
		KT_EXPECT_EQ(sevarno_set_mnt_opts(tmp.sb(), &none.opts, 0, nullptr), -EINVAL);
	}
	// Remount may repeat the context but not change it.
	{
		TestPage data;
		KT_ASSERT(data.buf);
		strcpy(data.buf, "context=system_u:object_r:ctx_t");
		KT_EXPECT_EQ(sevarno_sb_remount(tmp.sb(), data.buf), 0);
		strcpy(data.buf, "size=1m,context=system_u:object_r:other_t");
		KT_EXPECT_EQ(sevarno_sb_remount(tmp.sb(), data.buf), -EINVAL);
	}
	// The mount table shows the option (no label support with context=).
	char *shown = ktest_seq_show(256, [&](struct seq_file *m) { sevarno_sb_show_options(m, tmp.sb()); });
	KT_ASSERT(shown);
	KT_EXPECT_STREQ(shown, ",context=system_u:object_r:ctx_t");
	kfree(shown);
}

KTEST(sevarno_labels, defcontext_and_seclabel_follow_the_labelling_behaviour)
{
	if (!module_active())
		KT_SKIP("needs security=sevarno and the labelling hooks");
	KT_ASSERT_EQ(load_test_policy(), 0);
	KernMount xattr("tmpfs", "defcontext=system_u:object_r:def_t");
	KT_ASSERT(xattr.mnt);
	KT_EXPECT(context_is(xattr.sbsec()->def_sid, "system_u:object_r:def_t"));
	char *shown = ktest_seq_show(256, [&](struct seq_file *m) { sevarno_sb_show_options(m, xattr.sb()); });
	KT_ASSERT(shown);
	KT_EXPECT_STREQ(shown, ",defcontext=system_u:object_r:def_t,seclabel");
	kfree(shown);
	// ramfs is labelled by genfs rules: a default file context means nothing.
	KernMount genfs("ramfs", "defcontext=system_u:object_r:def_t");
	KT_EXPECT(!genfs.mnt);
	KT_EXPECT_EQ(genfs.error, -EINVAL);
	KernMount ramfs("ramfs", nullptr);
	KT_ASSERT(ramfs.mnt);
	KT_EXPECT_EQ(ramfs.sbsec()->behavior, SECURITY_FS_USE_GENFS);
	KT_EXPECT(context_is(ramfs.sbsec()->sid, "system_u:object_r:ramfs_t"));
	KT_EXPECT(!(ramfs.sbsec()->flags & SEVARNO_SBLABEL_MNT));
}

KTEST(sevarno_labels, proc_entries_of_a_process_are_labelled_by_their_path)
{
	if (!module_active())
		KT_SKIP("needs security=sevarno and the labelling hooks");
	KT_ASSERT_EQ(load_test_policy(), 0);
	// Nothing is mounted at /proc while the in-kernel tests run: go
	// through the initial PID namespace's own proc mount.
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	KT_ASSERT(mnt);
	const auto *sbsec = static_cast<const struct superblock_security_struct *>(mnt->mnt_sb->s_security);
	KT_EXPECT(sbsec->flags & SEVARNO_SB_PROC);
	KT_EXPECT(sbsec->flags & SEVARNO_SB_INITIALIZED);
	// /1/net/dev is looked up as //net/dev, /net/dev as itself.
	constexpr const char *names[] = {"1/net/dev", "net/dev"};
	for (const char *name : names) {
		struct path path;
		KT_ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path), 0);
		u32 sid = 0;
		KT_EXPECT_EQ(sevarno_proc_get_sid(path.dentry, SECCLASS_FILE, &sid), 0);
		KT_EXPECT(context_is(sid, "system_u:object_r:procnet_t"));
		path_put(&path);
	}
	// A symbolic link of proc keeps the superblock's SID.
	struct path self;
	KT_ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "self", 0, &self), 0);
	KT_EXPECT(S_ISLNK(self.dentry->d_inode->i_mode));
	const auto *isec = static_cast<const struct inode_security_struct *>(self.dentry->d_inode->i_security);
	KT_EXPECT_EQ(isec->sid, sbsec->sid);
	path_put(&self);
}
