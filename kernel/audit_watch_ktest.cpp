// File watches on a directory of the start-up root: a rule on a name that
// does not exist yet, its move to the file's inode on creation and rename,
// its invalidation on deletion and rename away, the removal of every rule
// with the directory, the shared watch of two rules, the refusals and the
// listing of the path.
#include "audit.h"
#include "audit_ktest_rules.h"
#include "auditsc_ktest_context.h"

#include <asm/audit_classes.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <uapi/varno/stat.h>

namespace {

char watch_dir[] = "/ktest_auditwatch";
char watched_file[] = "/ktest_auditwatch/f";
char moved_file[] = "/ktest_auditwatch/g";

// What the loaded watch rule with this key looks like now.
struct Seen {
	bool found = false;
	unsigned long ino = 0;
	dev_t dev = 0;
	bool on_bucket = false; // on the bucket of its watch's inode
	struct audit_watch *watch = nullptr;
	bool attached = false;
	bool lists_path = false;
};

Seen seen(const char *key, const char *path)
{
	Seen s;
	MutexGuard guard(audit_filter_mutex);
	struct audit_krule *r;
	list_for_each_entry(r, &audit_rules_list[AUDIT_FILTER_EXIT], list) {
		if (!r->watch || !r->filterkey || strcmp(r->filterkey, key))
			continue;
		s.found = true;
		s.watch = r->watch;
		s.ino = r->watch->ino;
		s.dev = r->watch->dev;
		s.attached = r->watch->parent;
		const struct audit_entry *e = container_of(r, struct audit_entry, rule);
		const struct list_head *bucket = &audit_inode_hash[audit_hash_ino(static_cast<u32>(s.ino))];
		for (const struct list_head *p = bucket->next; p != bucket; p = p->next)
			s.on_bucket |= p == &e->list;
		struct audit_rule_data *data = audit_krule_to_data(r);
		if (data) {
			const size_t len = strlen(path);
			s.lists_path = data->fields[0] == AUDIT_WATCH && data->values[0] == len &&
				       data->buflen >= len && !memcmp(data->buf, path, len);
			kfree(data);
		}
		break;
	}
	return s;
}

// The inode number and device of the file at path, or all ones.
void inode_of(const char *path, unsigned long *ino, dev_t *dev)
{
	*ino = AUDIT_INO_UNSET;
	*dev = AUDIT_DEV_UNSET;
	struct path p;
	if (kern_path(path, 0, &p))
		return;
	PathGuard release(p);
	*ino = p.dentry->d_inode->i_ino;
	*dev = p.dentry->d_inode->i_sb->s_dev;
}

// The watched directory, gone at the end with whatever it holds.
struct WatchDir {
	long made;
	WatchDir() : made(sys_mkdir(watch_dir, 0755)) {}
	~WatchDir()
	{
		sys_unlink(watched_file);
		sys_unlink(moved_file);
		sys_rmdir(watch_dir);
	}
};

// The rule follows the file at the path: it is on the bucket of the
// inode now there, attached to its directory, and lists its path.
bool follows(const char *key, const char *path)
{
	unsigned long ino;
	dev_t dev;
	inode_of(path, &ino, &dev);
	const Seen s = seen(key, path);
	return s.found && s.ino == ino && s.dev == dev && s.on_bucket && s.attached && s.lists_path;
}

} // namespace

KTEST(audit_watch, follows_creation_rename_and_deletion_of_the_name)
{
	KtestPrivateFiles files;
	WatchDir d;
	KT_ASSERT_EQ(d.made, 0L);
	AuditPathRule w(AUDIT_WATCH, watched_file, "kt-watch");
	KT_ASSERT(w.ok());
	const int rules = audit_n_rules;
	KT_ASSERT_EQ(w.add(), 0);
	KT_EXPECT_EQ(audit_n_rules, rules + 1);
	// Not there yet: an unknown inode, on the last bucket.
	Seen s = seen("kt-watch", watched_file);
	KT_ASSERT(s.found);
	KT_EXPECT_EQ(s.ino, AUDIT_INO_UNSET);
	KT_EXPECT(s.on_bucket);
	KT_EXPECT(s.lists_path);
	KT_ASSERT(ktest_write_file(watched_file, "", 0, 0644));
	KT_EXPECT(follows("kt-watch", watched_file));
	// Renamed away: nothing at the path.
	KT_ASSERT_EQ(sys_rename(watched_file, moved_file), 0L);
	s = seen("kt-watch", watched_file);
	KT_ASSERT(s.found);
	KT_EXPECT_EQ(s.ino, AUDIT_INO_UNSET);
	KT_EXPECT(s.on_bucket);
	// Renamed back: the same file again.
	KT_ASSERT_EQ(sys_rename(moved_file, watched_file), 0L);
	KT_EXPECT(follows("kt-watch", watched_file));
	KT_ASSERT_EQ(sys_unlink(watched_file), 0L);
	s = seen("kt-watch", watched_file);
	KT_ASSERT(s.found);
	KT_EXPECT_EQ(s.ino, AUDIT_INO_UNSET);
	// Made anew: a new inode.
	KT_ASSERT(ktest_write_file(watched_file, "", 0, 0644));
	KT_EXPECT(follows("kt-watch", watched_file));
	KT_EXPECT_EQ(w.del(), 0);
	KT_EXPECT(!seen("kt-watch", watched_file).found);
	KT_EXPECT_EQ(audit_n_rules, rules);
}

KTEST(audit_watch, removing_the_directory_removes_its_rules)
{
	KtestPrivateFiles files;
	WatchDir d;
	KT_ASSERT_EQ(d.made, 0L);
	KT_ASSERT(ktest_write_file(watched_file, "", 0, 0644));
	AuditPathRule a(AUDIT_WATCH, watched_file, "kt-dir-a");
	AuditPathRule b(AUDIT_WATCH, moved_file, "kt-dir-b");
	KT_ASSERT(a.ok() && b.ok());
	const int rules = audit_n_rules;
	KT_ASSERT_EQ(a.add(), 0);
	KT_ASSERT_EQ(b.add(), 0);
	KT_EXPECT_EQ(audit_n_rules, rules + 2);
	KT_ASSERT_EQ(sys_unlink(watched_file), 0L);
	KT_ASSERT_EQ(sys_rmdir(watch_dir), 0L);
	KT_EXPECT(!seen("kt-dir-a", watched_file).found);
	KT_EXPECT(!seen("kt-dir-b", moved_file).found);
	KT_EXPECT_EQ(audit_n_rules, rules);
	// Already gone with the directory.
	KT_EXPECT_EQ(a.del(), -ENOENT);
}

KTEST(audit_watch, two_rules_on_one_path_share_a_watch)
{
	KtestPrivateFiles files;
	WatchDir d;
	KT_ASSERT_EQ(d.made, 0L);
	KT_ASSERT(ktest_write_file(watched_file, "", 0, 0644));
	AuditPathRule a(AUDIT_WATCH, watched_file, "kt-share-a");
	AuditPathRule b(AUDIT_WATCH, watched_file, "kt-share-b");
	KT_ASSERT(a.ok() && b.ok());
	KT_ASSERT_EQ(a.add(), 0);
	KT_ASSERT_EQ(b.add(), 0);
	// The same rule twice is refused.
	KT_EXPECT_EQ(b.add(), -EEXIST);
	const Seen sa = seen("kt-share-a", watched_file);
	const Seen sb = seen("kt-share-b", watched_file);
	KT_ASSERT(sa.found && sb.found);
	KT_EXPECT_EQ(sa.watch, sb.watch);
	KT_EXPECT_EQ(a.del(), 0);
	// The other rule keeps the watch and follows the file.
	KT_ASSERT_EQ(sys_unlink(watched_file), 0L);
	KT_ASSERT(ktest_write_file(watched_file, "", 0, 0644));
	KT_EXPECT(follows("kt-share-b", watched_file));
	KT_EXPECT_EQ(b.del(), 0);
	KT_EXPECT_EQ(b.del(), -ENOENT);
}

KTEST(audit_watch, bad_watch_paths_are_refused)
{
	KtestPrivateFiles files;
	WatchDir d;
	KT_ASSERT_EQ(d.made, 0L);
	const struct {
		const char *path;
		int err;
	} cases[] = {
		{"ktest_auditwatch/f", -EINVAL},
		{"/ktest_auditwatch/", -EINVAL},
		{"/", -EINVAL},
		// The directory itself is missing: the lookup's error.
		{"/ktest_auditwatch/none/f", -ENOENT},
	};
	const int rules = audit_n_rules;
	for (const auto &c : cases) {
		AuditPathRule w(AUDIT_WATCH, c.path, "kt-bad");
		KT_ASSERT(w.ok());
		KT_EXPECT_EQ(w.add(), c.err);
	}
	KT_EXPECT_EQ(audit_n_rules, rules);
	KT_EXPECT(!seen("kt-bad", "").found);
}

// A creation refused because the watched name exists collects the name as
// a created child, so the watch matches the refused call; and a watch
// field matches only the name it is given, never the call as a whole.
KTEST(audit_watch, a_refused_creation_on_the_watched_name_matches_the_watch)
{
	KtestPrivateFiles files;
	WatchDir d;
	KT_ASSERT_EQ(d.made, 0L);
	KT_ASSERT(ktest_write_file(watched_file, "", 0, 0644));
	AuditPathRule w(AUDIT_WATCH, watched_file, "kt-refused");
	KT_ASSERT(w.ok());
	KT_ASSERT_EQ(w.add(), 0);
	KT_ASSERT(follows("kt-refused", watched_file));
	struct path existing;
	KT_ASSERT_EQ(kern_path(watched_file, 0, &existing), 0);
	PathGuard release(existing);
	struct inode *dir = existing.dentry->d_parent->d_inode;
	// Every creating operation, onto the existing name (a link of the
	// file to its own name).
	using Create = int (*)(struct inode *dir, struct dentry *existing);
	const Create refusals[] = {
		[](struct inode *i, struct dentry *e) { return vfs_mkdir(i, e, 0755); },
		[](struct inode *i, struct dentry *e) { return vfs_mknod(i, e, S_IFREG | 0644, 0); },
		[](struct inode *i, struct dentry *e) { return vfs_symlink(i, e, "target"); },
		[](struct inode *i, struct dentry *e) { return vfs_link(e, i, e, nullptr); },
		[](struct inode *i, struct dentry *e) { return vfs_create(i, e, 0644, true); },
	};
	for (const Create create : refusals) {
		AuditContextGuard guard;
		struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
		KT_ASSERT(ctx);
		__audit_syscall_entry(static_cast<int>(AUDIT_ARCH_X86_64), 2000, 0, 0, 0, 0);
		KT_EXPECT_EQ(create(dir, existing.dentry), -EEXIST);
		const struct audit_names *child = nullptr;
		const struct audit_names *n;
		list_for_each_entry(n, &ctx->names_list, list) {
			if (n->type == AUDIT_TYPE_CHILD_CREATE)
				child = n;
		}
		KT_ASSERT(child);
		KT_EXPECT_EQ(child->ino, existing.dentry->d_inode->i_ino);
		audit_filter_inodes(current, ctx);
		KT_EXPECT_EQ(ctx->current_state, auditsc_rules::AUDIT_RECORD_CONTEXT);
		KT_EXPECT(ctx->filterkey && !strcmp(ctx->filterkey, "kt-refused"));
		// The same watch as a field: the call-wide pass has no name.
		struct audit_field field = {};
		field.type = AUDIT_WATCH;
		field.op = auditfilter_rules::AuditOp::Audit_equal;
		struct audit_krule by_watch = {};
		by_watch.fields = &field;
		by_watch.field_count = 1;
		by_watch.action = AUDIT_ALWAYS;
		by_watch.prio = ~0ULL;
		by_watch.watch = seen("kt-refused", watched_file).watch;
		KT_ASSERT(by_watch.watch);
		auditsc_rules::audit_state state = auditsc_rules::AUDIT_BUILD_CONTEXT;
		KT_EXPECT_EQ(audit_filter_rules(current, &by_watch, ctx, nullptr, &state), 0);
		KT_EXPECT_EQ(audit_filter_rules(current, &by_watch, ctx, child, &state), 1);
		__audit_syscall_exit(1, 0);
	}
	KT_EXPECT_EQ(w.del(), 0);
}
