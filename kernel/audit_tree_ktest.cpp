// Directory trees over a directory of the start-up root with three ramfs
// mounts below it: the tagging of the directory and of every mount root,
// the tree two rules share, its pruning with the last rule, trimming after
// a mount left the tree, the death of a tree whose directory is unmounted,
// the refusals, the make-equivalent request, and the match of a name
// looked up below the tree during a call.
#include "audit.h"
#include "audit_ktest_rules.h"
#include "auditsc_ktest_context.h"

#include <asm/audit_classes.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_wait.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <uapi/varno/fs.h>

namespace {

char tree_dir[] = "/ktest_audittree";
char mount_dirs[3][32] = {"/ktest_audittree/m1", "/ktest_audittree/m2", "/ktest_audittree/m3"};
char equiv_dir[] = "/ktest_audittree_eq";
char tree_file[] = "/ktest_audittree/f";
char outside_file[] = "/ktest_audittree_eq/f";

// The tree directory with a ramfs on each of its three subdirectories,
// and a directory beside it; all gone at the end.
struct TreeDirs {
	bool ok = true;
	bool mounted[3] = {};
	TreeDirs()
	{
		ok = sys_mkdir(tree_dir, 0755) == 0 && sys_mkdir(equiv_dir, 0755) == 0;
		for (int i = 0; ok && i < 3; i++) {
			ok = sys_mkdir(mount_dirs[i], 0755) == 0;
			mounted[i] = ok && sys_mount(const_cast<char *>("none"), mount_dirs[i], const_cast<char *>("ramfs"),
						     0, nullptr) == 0;
			ok = mounted[i];
		}
	}
	~TreeDirs()
	{
		flush_delayed_fput();
		for (int i = 0; i < 3; i++) {
			if (mounted[i])
				sys_umount(mount_dirs[i], 0);
			sys_rmdir(mount_dirs[i]);
		}
		sys_unlink(tree_file);
		sys_unlink(outside_file);
		sys_rmdir(tree_dir);
		sys_rmdir(equiv_dir);
	}
	void unmount(int i, int flags)
	{
		if (mounted[i] && !sys_umount(mount_dirs[i], flags))
			mounted[i] = false;
	}
};

// The tree of the loaded rule with this key, or none.
struct audit_tree *tree_of(const char *key)
{
	MutexGuard guard(audit_filter_mutex);
	struct audit_krule *r;
	list_for_each_entry(r, &audit_rules_list[AUDIT_FILTER_EXIT], list) {
		if (r->tree && r->filterkey && !strcmp(r->filterkey, key))
			return r->tree;
	}
	return nullptr;
}

bool rule_listed(const char *key)
{
	MutexGuard guard(audit_filter_mutex);
	struct audit_krule *r;
	list_for_each_entry(r, &audit_rules_list[AUDIT_FILTER_EXIT], list) {
		if (r->filterkey && !strcmp(r->filterkey, key))
			return true;
	}
	return false;
}

// Whether the loaded rule with this key lists its directory back.
bool lists_dir(const char *key, const char *path)
{
	MutexGuard guard(audit_filter_mutex);
	struct audit_krule *r;
	list_for_each_entry(r, &audit_rules_list[AUDIT_FILTER_EXIT], list) {
		if (!r->filterkey || strcmp(r->filterkey, key))
			continue;
		struct audit_rule_data *data = audit_krule_to_data(r);
		if (!data)
			return false;
		const size_t len = strlen(path);
		const bool same = data->fields[0] == AUDIT_DIR && data->values[0] == len && data->buflen >= len &&
				  !memcmp(data->buf, path, len);
		kfree(data);
		return same;
	}
	return false;
}

// The inode at the path, mounts crossed; only compared, never used.
const struct inode *inode_at(const char *path)
{
	struct path p;
	if (kern_path(path, 0, &p))
		return nullptr;
	PathGuard release(p);
	return p.dentry->d_inode;
}

bool has_chunk(const struct inode *inode)
{
	RcuReadGuard rcu;
	struct audit_chunk *chunk = audit_tree_lookup(inode);
	if (chunk)
		audit_put_chunk(chunk);
	return chunk;
}

bool owns(const struct inode *inode, const struct audit_tree *tree)
{
	if (!inode || !tree)
		return false;
	RcuReadGuard rcu;
	struct audit_chunk *chunk = audit_tree_lookup(inode);
	if (!chunk)
		return false;
	const bool owned = audit_tree_match(chunk, tree);
	audit_put_chunk(chunk);
	return owned;
}

bool owns_path(const char *path, const struct audit_tree *tree)
{
	return owns(inode_at(path), tree);
}

// Whether the chunks a stand-in call collected include one of the tree.
bool collected(const struct audit_context *ctx, const struct audit_tree *tree)
{
	const struct audit_tree_refs *p = ctx->first_trees;
	for (; p; p = p->next) {
		const int from = p == ctx->trees ? ctx->tree_count : 0;
		for (int n = from; n < AUDIT_TREE_REFS_PER_BLOCK; n++) {
			if (p->c[n] && audit_tree_match(p->c[n], tree))
				return true;
		}
		if (p == ctx->trees)
			break;
	}
	return false;
}

// The chunk references a stand-in call still holds, in every slot of
// every block it has: the end of a call puts each and empties its slot.
int held_chunk_refs(const struct audit_context *ctx)
{
	int held = 0;
	for (const struct audit_tree_refs *p = ctx->first_trees; p; p = p->next) {
		for (const struct audit_chunk *c : p->c)
			held += c != nullptr;
	}
	return held;
}

} // namespace

KTEST(audit_tree, tree_rule_tags_its_directory_and_every_mount_below_it)
{
	KtestPrivateFiles files;
	TreeDirs dirs;
	KT_ASSERT(dirs.ok);
	AuditPathRule rule(AUDIT_DIR, tree_dir, "kt-tree");
	KT_ASSERT(rule.ok());
	const int rules = audit_n_rules;
	KT_ASSERT_EQ(rule.add(), 0);
	KT_EXPECT_EQ(audit_n_rules, rules + 1);
	struct audit_tree *tree = tree_of("kt-tree");
	KT_ASSERT(tree);
	KT_EXPECT_STREQ(audit_tree_path(tree), tree_dir);
	KT_EXPECT(lists_dir("kt-tree", tree_dir));
	// Its own directory and the root of each mount below it.
	KT_EXPECT(owns_path(tree_dir, tree));
	for (const char *m : mount_dirs)
		KT_EXPECT(owns_path(m, tree));
	// The same rule again is refused, and leaves the tree as it was.
	KT_EXPECT_EQ(rule.add(), -EEXIST);
	KT_EXPECT_EQ(tree_of("kt-tree"), tree);
	const struct inode *dir_inode = inode_at(tree_dir);
	KT_EXPECT_EQ(rule.del(), 0);
	KT_EXPECT_EQ(audit_n_rules, rules);
	KT_EXPECT(!rule_listed("kt-tree"));
	// The pruning thread untags every chunk of the dead tree.
	KT_EXPECT(ktest_wait_bounded([&] { return !has_chunk(dir_inode); }));
	for (const char *m : mount_dirs) {
		const struct inode *root = inode_at(m);
		KT_EXPECT(ktest_wait_bounded([&] { return !has_chunk(root); }));
	}
}

KTEST(audit_tree, two_rules_on_one_directory_share_a_tree)
{
	KtestPrivateFiles files;
	TreeDirs dirs;
	KT_ASSERT(dirs.ok);
	AuditPathRule a(AUDIT_DIR, tree_dir, "kt-share-a");
	AuditPathRule b(AUDIT_DIR, tree_dir, "kt-share-b");
	KT_ASSERT(a.ok() && b.ok());
	KT_ASSERT_EQ(a.add(), 0);
	KT_ASSERT_EQ(b.add(), 0);
	struct audit_tree *tree = tree_of("kt-share-a");
	KT_ASSERT(tree);
	KT_EXPECT_EQ(tree_of("kt-share-b"), tree);
	// One rule gone: the tree stays tagged for the other.
	KT_EXPECT_EQ(a.del(), 0);
	KT_EXPECT_EQ(tree_of("kt-share-b"), tree);
	KT_EXPECT(owns_path(tree_dir, tree));
	KT_EXPECT(owns_path(mount_dirs[1], tree));
	const struct inode *dir_inode = inode_at(tree_dir);
	KT_EXPECT_EQ(b.del(), 0);
	KT_EXPECT_EQ(b.del(), -ENOENT);
	KT_EXPECT(ktest_wait_bounded([&] { return !has_chunk(dir_inode); }));
}

KTEST(audit_tree, trimming_removes_the_slot_of_a_mount_gone_from_the_tree)
{
	KtestPrivateFiles files;
	TreeDirs dirs;
	KT_ASSERT(dirs.ok);
	AuditPathRule rule(AUDIT_DIR, tree_dir, "kt-trim");
	KT_ASSERT(rule.ok());
	KT_ASSERT_EQ(rule.add(), 0);
	struct audit_tree *tree = tree_of("kt-trim");
	KT_ASSERT(tree);
	// Detached while a directory of it is open: its root inode lives on,
	// marked, but is no longer below the tree.
	const long fd = sys_open(mount_dirs[1], O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(fd >= 0);
	struct file *f = fget(static_cast<unsigned int>(fd));
	KT_ASSERT(f);
	const struct inode *detached = file_inode(f);
	dirs.unmount(1, MNT_DETACH);
	KT_EXPECT(!dirs.mounted[1]);
	KT_EXPECT(owns(detached, tree));
	audit_trim_trees();
	KT_EXPECT(!owns(detached, tree));
	KT_EXPECT(owns_path(tree_dir, tree));
	KT_EXPECT(owns_path(mount_dirs[0], tree));
	KT_EXPECT(owns_path(mount_dirs[2], tree));
	KT_EXPECT_EQ(tree_of("kt-trim"), tree);
	fput(f);
	sys_close(static_cast<unsigned int>(fd));
	const struct inode *dir_inode = inode_at(tree_dir);
	KT_EXPECT_EQ(rule.del(), 0);
	KT_EXPECT(ktest_wait_bounded([&] { return !has_chunk(dir_inode); }));
}

KTEST(audit_tree, unmounting_the_tree_directory_removes_its_rules)
{
	KtestPrivateFiles files;
	KtestPrintkUnlimitedGuard printk_all;
	TreeDirs dirs;
	KT_ASSERT(dirs.ok);
	const int enabled = audit_enabled;
	audit_enabled = 1;
	AuditPathRule rule(AUDIT_DIR, mount_dirs[0], "kt-umount");
	KT_ASSERT(rule.ok());
	const int rules = audit_n_rules;
	KT_ASSERT_EQ(rule.add(), 0);
	KT_ASSERT(tree_of("kt-umount"));
	const char *record = "op=\"remove rule\" dir=\"/ktest_audittree/m1\" key=\"kt-umount\" list=4 res=1";
	const int before = ktest_log_count(record);
	dirs.unmount(0, 0);
	KT_EXPECT(!dirs.mounted[0]);
	KT_EXPECT(!rule_listed("kt-umount"));
	KT_EXPECT_EQ(audit_n_rules, rules);
	KT_EXPECT(ktest_wait_bounded([&] { return ktest_log_count(record) > before; }));
	KT_EXPECT_EQ(rule.del(), -ENOENT);
	audit_enabled = enabled;
}

KTEST(audit_tree, a_tree_whose_root_goes_during_a_call_dies_at_the_end_of_the_call)
{
	KtestPrivateFiles files;
	TreeDirs dirs;
	KT_ASSERT(dirs.ok);
	AuditPathRule rule(AUDIT_DIR, mount_dirs[2], "kt-postponed");
	KT_ASSERT(rule.ok());
	const int rules = audit_n_rules;
	KT_ASSERT_EQ(rule.add(), 0);
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	__audit_syscall_entry(static_cast<int>(AUDIT_ARCH_X86_64), 2000, 0, 0, 0, 0);
	dirs.unmount(2, 0);
	KT_EXPECT(!dirs.mounted[2]);
	// The call's records still see the rule; its tree waits on the call.
	KT_EXPECT(rule_listed("kt-postponed"));
	KT_EXPECT(!list_empty(&ctx->killed_trees));
	__audit_syscall_exit(1, 0);
	KT_EXPECT(list_empty(&ctx->killed_trees));
	KT_EXPECT(!rule_listed("kt-postponed"));
	KT_EXPECT_EQ(audit_n_rules, rules);
}

KTEST(audit_tree, bad_tree_paths_are_refused_and_leave_no_tree)
{
	KtestPrivateFiles files;
	TreeDirs dirs;
	KT_ASSERT(dirs.ok);
	const struct {
		const char *path;
		int err;
	} cases[] = {
		{"ktest_audittree", -EINVAL},
		// The directory is missing: the lookup's error.
		{"/ktest_audittree/none", -ENOENT},
	};
	const int rules = audit_n_rules;
	for (const auto &c : cases) {
		AuditPathRule rule(AUDIT_DIR, c.path, "kt-tree-bad");
		KT_ASSERT(rule.ok());
		KT_EXPECT_EQ(rule.add(), c.err);
	}
	KT_EXPECT_EQ(audit_n_rules, rules);
	KT_EXPECT(!rule_listed("kt-tree-bad"));
	// The tree of the refused rule is off the tree list: a good rule on
	// the same path, once it exists, gets a tree of its own and tags the
	// directory, instead of joining the dead one untagged.
	char missing_dir[] = "/ktest_audittree/none";
	KT_ASSERT_EQ(sys_mkdir(missing_dir, 0755), 0L);
	{
		AuditPathRule good(AUDIT_DIR, missing_dir, "kt-tree-good");
		KT_ASSERT(good.ok());
		KT_EXPECT_EQ(good.add(), 0);
		struct audit_tree *tree = tree_of("kt-tree-good");
		KT_EXPECT(tree && owns_path(missing_dir, tree));
		const struct inode *dir_inode = inode_at(missing_dir);
		KT_EXPECT_EQ(good.del(), 0);
		KT_EXPECT(ktest_wait_bounded([&] { return !has_chunk(dir_inode); }));
	}
	KT_EXPECT_EQ(sys_rmdir(missing_dir), 0L);
}

KTEST(audit_tree, make_equivalent_tags_the_new_path_for_trees_holding_the_old)
{
	KtestPrivateFiles files;
	TreeDirs dirs;
	KT_ASSERT(dirs.ok);
	AuditPathRule holder(AUDIT_DIR, tree_dir, "kt-equiv");
	AuditPathRule other(AUDIT_DIR, mount_dirs[2], "kt-equiv-other");
	KT_ASSERT(holder.ok() && other.ok());
	KT_ASSERT_EQ(holder.add(), 0);
	KT_ASSERT_EQ(other.add(), 0);
	struct audit_tree *tree = tree_of("kt-equiv");
	struct audit_tree *tree2 = tree_of("kt-equiv-other");
	KT_ASSERT(tree && tree2);
	KT_EXPECT(!owns_path(equiv_dir, tree));
	char old_path[] = "/ktest_audittree/m1";
	KT_EXPECT_EQ(audit_tag_tree(old_path, equiv_dir), 0);
	// Only the tree whose path holds the old one covers the new path.
	KT_EXPECT(owns_path(equiv_dir, tree));
	KT_EXPECT(!owns_path(equiv_dir, tree2));
	// Confirmed: a trim keeps nothing but the tree's own mounts, and the
	// new path is not one of them.
	char missing[] = "/ktest_audittree/none";
	KT_EXPECT_EQ(audit_tag_tree(missing, equiv_dir), -ENOENT);
	KT_EXPECT_EQ(audit_tag_tree(old_path, missing), -ENOENT);
	audit_trim_trees();
	KT_EXPECT(!owns_path(equiv_dir, tree));
	KT_EXPECT(owns_path(tree_dir, tree));
	const struct inode *dir_inode = inode_at(tree_dir);
	const struct inode *m3 = inode_at(mount_dirs[2]);
	KT_EXPECT_EQ(holder.del(), 0);
	KT_EXPECT_EQ(other.del(), 0);
	KT_EXPECT(ktest_wait_bounded([&] { return !has_chunk(dir_inode) && !has_chunk(m3); }));
}

KTEST(audit_tree, a_name_below_the_tree_matches_its_rule)
{
	KtestPrivateFiles files;
	TreeDirs dirs;
	KT_ASSERT(dirs.ok);
	KT_ASSERT(ktest_write_file(tree_file, "", 0, 0644));
	KT_ASSERT(ktest_write_file(outside_file, "", 0, 0644));
	AuditPathRule rule(AUDIT_DIR, tree_dir, "kt-match");
	KT_ASSERT(rule.ok());
	KT_ASSERT_EQ(rule.add(), 0);
	struct audit_tree *tree = tree_of("kt-match");
	KT_ASSERT(tree);
	struct audit_field dir_field = {};
	dir_field.type = AUDIT_DIR;
	dir_field.op = auditfilter_rules::AuditOp::Audit_equal;
	struct audit_krule by_tree = {};
	by_tree.fields = &dir_field;
	by_tree.field_count = 1;
	by_tree.action = AUDIT_ALWAYS;
	by_tree.prio = 5;
	by_tree.tree = tree;
	const struct {
		const char *path;
		bool below;
	} cases[] = {
		{tree_file, true},
		{"/ktest_audittree/m2", true},
		{outside_file, false},
	};
	for (const auto &c : cases) {
		AuditContextGuard guard;
		struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
		KT_ASSERT(ctx);
		__audit_syscall_entry(static_cast<int>(AUDIT_ARCH_X86_64), 2000, 0, 0, 0, 0);
		struct path p;
		KT_ASSERT_EQ(kern_path(c.path, 0, &p), 0);
		__audit_inode(nullptr, p.dentry, 0);
		path_put(&p);
		KT_EXPECT_EQ(collected(ctx, tree), c.below);
		auditsc_rules::audit_state state = auditsc_rules::AUDIT_BUILD_CONTEXT;
		KT_EXPECT_EQ(audit_filter_rules(current, &by_tree, ctx, nullptr, &state), c.below ? 1 : 0);
		__audit_syscall_exit(1, 0);
		// The references go with the call.
		KT_EXPECT_EQ(held_chunk_refs(ctx), 0);
	}
	// More chunk references than one block holds: a second block is
	// chained, and both are emptied at the end of the call.
	{
		AuditContextGuard guard;
		struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
		KT_ASSERT(ctx);
		// Looked up before the call, whose own lookups collect too.
		struct path p;
		KT_ASSERT_EQ(kern_path(tree_file, 0, &p), 0);
		PathGuard release(p);
		__audit_syscall_entry(static_cast<int>(AUDIT_ARCH_X86_64), 2000, 0, 0, 0, 0);
		for (int i = 0; i < AUDIT_TREE_REFS_PER_BLOCK + 9; i++)
			__audit_inode(nullptr, p.dentry, 0);
		KT_ASSERT(ctx->first_trees);
		KT_EXPECT(ctx->first_trees->next != nullptr);
		KT_EXPECT(ctx->trees == ctx->first_trees->next);
		KT_EXPECT_EQ(ctx->tree_count, AUDIT_TREE_REFS_PER_BLOCK - 9);
		KT_EXPECT(collected(ctx, tree));
		__audit_syscall_exit(1, 0);
		KT_EXPECT(ctx->trees == ctx->first_trees);
		KT_EXPECT_EQ(ctx->tree_count, AUDIT_TREE_REFS_PER_BLOCK);
		KT_EXPECT_EQ(held_chunk_refs(ctx), 0);
	}
	const struct inode *dir_inode = inode_at(tree_dir);
	KT_EXPECT_EQ(rule.del(), 0);
	KT_EXPECT(ktest_wait_bounded([&] { return !has_chunk(dir_inode); }));
}
