// File watches: a rule on one path name, kept whether or not the file
// exists. The parent directory carries a notification mark in the audit
// watch group; creations, deletions and renames of the watched name inside
// it move the watch's rules to the inode-hash bucket of the file now at
// the path, where system-call filtering finds them.
//
// Watches, parents and their rule lists change under audit_filter_mutex.
// Path lookups run with it released; the event handler runs in the
// notifying task and takes it itself. A parent lives as long as its mark
// is referenced: by each attached watch, and for a while by lookups and
// removal.
#include "audit.h"

#include <varno/atomic.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

#include <varno/audit.h>
#include <varno/errno.h>

struct audit_parent {
	struct list_head watches; // audit_watch.wlist
	struct fsnotify_mark mark;
};

namespace {

// Every parent mark hears of its children's creation, deletion and moves,
// and of the directory's own deletion and move.
constexpr u32 AUDIT_FS_WATCH = FSN_MOVE | FSN_CREATE | FSN_DELETE | FSN_DELETE_SELF | FSN_MOVE_SELF |
			       FSN_EVENT_ON_CHILD;
static_assert(AUDIT_FS_WATCH == 0x08000FC0);

constinit struct fsnotify_group *audit_watch_group = nullptr;

struct audit_parent *parent_of(struct fsnotify_mark *mark)
{
	return container_of(mark, struct audit_parent, mark);
}

void audit_get_parent(struct audit_parent *parent)
{
	if (parent)
		fsnotify_get_mark(&parent->mark);
}

void audit_put_parent(struct audit_parent *parent)
{
	if (parent)
		fsnotify_put_mark(&parent->mark);
}

void audit_watch_free_mark(struct fsnotify_mark *mark)
{
	kfree(parent_of(mark));
}

// The audit mark on the directory, with a reference, or none.
struct audit_parent *audit_find_parent(struct inode *inode)
{
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(audit_watch_group, inode);
	return mark ? parent_of(mark) : nullptr;
}

// A new parent marked on the directory; the caller holds the reference
// the mark is born with.
struct audit_parent *audit_init_parent(struct inode *inode)
{
	auto *parent = static_cast<struct audit_parent *>(kzalloc(sizeof(struct audit_parent), GFP_KERNEL));
	if (!parent)
		return ERR_PTR<struct audit_parent>(-ENOMEM);
	INIT_LIST_HEAD(&parent->watches);
	fsnotify_init_mark(&parent->mark, audit_watch_free_mark);
	parent->mark.mask = AUDIT_FS_WATCH;
	if (int err = fsnotify_add_mark(&parent->mark, audit_watch_group, inode, nullptr, 0)) {
		// Never attached: the mark's own reference frees the parent.
		fsnotify_put_mark(&parent->mark);
		return ERR_PTR<struct audit_parent>(err);
	}
	return parent;
}

struct audit_watch *audit_init_watch(char *path)
{
	auto *watch = static_cast<struct audit_watch *>(kzalloc(sizeof(struct audit_watch), GFP_KERNEL));
	if (!watch)
		return ERR_PTR<struct audit_watch>(-ENOMEM);
	INIT_LIST_HEAD(&watch->rules);
	INIT_LIST_HEAD(&watch->wlist);
	atomic_set(&watch->count, 1);
	watch->path = path;
	watch->dev = AUDIT_DEV_UNSET;
	watch->ino = AUDIT_INO_UNSET;
	return watch;
}

// A copy of the watch with its own path text, in the same directory.
struct audit_watch *audit_dupe_watch(const struct audit_watch *old)
{
	char *path = kstrdup(old->path, GFP_KERNEL);
	if (!path)
		return ERR_PTR<struct audit_watch>(-ENOMEM);
	struct audit_watch *watch = audit_init_watch(path);
	if (IS_ERR(watch)) {
		kfree(path);
		return watch;
	}
	watch->dev = old->dev;
	watch->ino = old->ino;
	audit_get_parent(old->parent);
	watch->parent = old->parent;
	return watch;
}

void audit_watch_log_rule_change(const struct audit_krule *r, const struct audit_watch *w, const char *op)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_NOFS, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_format(ab, "auid=%u ses=%u op=", from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 audit_get_sessionid(current));
	audit_log_string(ab, op);
	audit_log_format(ab, " path=");
	audit_log_untrustedstring(ab, w->path);
	audit_log_key(ab, r->filterkey);
	audit_log_format(ab, " list=%d res=1", static_cast<int>(r->listnr));
	audit_log_end(ab);
}

// Detaches a watch from its directory and drops its initial reference.
void audit_remove_watch(struct audit_watch *watch)
{
	list_del(&watch->wlist);
	audit_put_parent(watch->parent);
	watch->parent = nullptr;
	audit_put_watch(watch);
}

// The watched name in the directory now names the inode ino of device
// dev (all ones: nothing). Every rule of its watch is replaced by a copy
// on the new inode's bucket, so that RCU readers see a whole rule.
void audit_update_watch(struct audit_parent *parent, const char *dname, dev_t dev, unsigned long ino,
			bool invalidating)
{
	{
		MutexGuard guard(audit_filter_mutex);
		struct audit_watch *owatch = nullptr;
		struct audit_watch *w;
		list_for_each_entry(w, &parent->watches, wlist) {
			if (!audit_compare_dname_path(dname, w->path, -1)) {
				owatch = w;
				break;
			}
		}
		if (!owatch)
			return;
		// The deleting call is judged by the rules that still name
		// the old inode.
		struct audit_context *ctx = current->audit_context;
		if (invalidating && ctx && !ctx->dummy)
			audit_filter_inodes(current, ctx);
		struct audit_watch *nwatch = audit_dupe_watch(owatch);
		if (!IS_ERR(nwatch)) {
			nwatch->dev = dev;
			nwatch->ino = ino;
			struct audit_krule *r, *nextr;
			list_for_each_entry_safe(r, nextr, &owatch->rules, rlist) {
				struct audit_entry *oentry = container_of(r, struct audit_entry, rule);
				list_del_init(&r->rlist);
				// Copied while still on its bucket: a reader standing
				// on the old entry must keep finding its way on, so
				// the entry is only ever taken off through RCU.
				struct audit_entry *nentry = audit_dupe_rule(r);
				if (IS_ERR(nentry)) {
					audit_unlist_rule(oentry);
					audit_panic("error updating watch, removing");
				} else {
					list_del_rcu(&oentry->list);
					audit_put_watch(nentry->rule.watch);
					audit_get_watch(nwatch);
					nentry->rule.watch = nwatch;
					list_add(&nentry->rule.rlist, &nwatch->rules);
					list_add_rcu(&nentry->list, &audit_inode_hash[audit_hash_ino(static_cast<u32>(ino))]);
					list_replace(&oentry->rule.list, &nentry->rule.list);
				}
				audit_watch_log_rule_change(r, owatch, "updated rules");
				call_rcu(&oentry->rcu, audit_free_rule_rcu);
			}
			audit_remove_watch(owatch);
			list_add(&nwatch->wlist, &parent->watches);
			return;
		}
	}
	audit_panic("error updating watch, skipping");
}

// The directory went: every rule on a name in it goes too.
void audit_remove_parent_watches(struct audit_parent *parent)
{
	{
		MutexGuard guard(audit_filter_mutex);
		struct audit_watch *w, *nextw;
		list_for_each_entry_safe(w, nextw, &parent->watches, wlist) {
			struct audit_krule *r, *nextr;
			list_for_each_entry_safe(r, nextr, &w->rules, rlist) {
				struct audit_entry *e = container_of(r, struct audit_entry, rule);
				audit_watch_log_rule_change(r, w, "remove rule");
				list_del_init(&r->rlist);
				audit_unlist_rule(e);
				call_rcu(&e->rcu, audit_free_rule_rcu);
			}
			audit_remove_watch(w);
		}
	}
	fsnotify_destroy_mark(&parent->mark, audit_watch_group);
}

// Looks up the watch's directory, noting the file now at the path. On
// success parent holds the directory with a reference.
int audit_get_nd(struct audit_watch *watch, struct path *parent)
{
	struct dentry *d = kern_path_locked(watch->path, parent);
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	{
		// Held by kern_path_locked; only the names are wanted.
		MutexGuard locked(parent->dentry->d_inode->i_mutex, adopt_lock);
	}
	if (d->d_inode) {
		watch->dev = d->d_inode->i_sb->s_dev;
		watch->ino = d->d_inode->i_ino;
	}
	dput(d);
	return 0;
}

// Attaches a new rule's watch to the parent, or merges it into the watch
// the parent already has for the same path.
void audit_add_to_parent(struct audit_krule *krule, struct audit_parent *parent)
{
	struct audit_watch *watch = krule->watch;
	struct audit_watch *w;
	list_for_each_entry(w, &parent->watches, wlist) {
		if (strcmp(watch->path, w->path))
			continue;
		// The rule's reference and the initial one.
		audit_put_watch(watch);
		audit_put_watch(watch);
		audit_get_watch(w);
		krule->watch = watch = w;
		break;
	}
	if (!watch->parent) {
		audit_get_parent(parent);
		watch->parent = parent;
		list_add(&watch->wlist, &parent->watches);
	}
	list_add(&krule->rlist, &watch->rules);
}

int audit_watch_handle_event(struct fsnotify_group *, struct inode *, struct fsnotify_mark *inode_mark,
			     struct fsnotify_mark *, u32 mask, void *data, int data_type,
			     const unsigned char *file_name, u32)
{
	struct audit_parent *parent = parent_of(inode_mark);
	const struct inode *inode = nullptr;
	if (data_type == FSN_DATA_PATH)
		inode = static_cast<struct path *>(data)->dentry->d_inode;
	else if (data_type == FSN_DATA_INODE)
		inode = static_cast<struct inode *>(data);
	const char *dname = reinterpret_cast<const char *>(file_name);
	if ((mask & (FSN_CREATE | FSN_MOVED_TO)) && inode) {
		if (dname)
			audit_update_watch(parent, dname, inode->i_sb->s_dev, inode->i_ino, false);
	} else if (mask & (FSN_DELETE | FSN_MOVED_FROM)) {
		if (dname)
			audit_update_watch(parent, dname, AUDIT_DEV_UNSET, AUDIT_INO_UNSET, true);
	} else if (mask & (FSN_DELETE_SELF | FSN_UNMOUNT | FSN_MOVE_SELF)) {
		audit_remove_parent_watches(parent);
	}
	return 0;
}

constexpr struct fsnotify_ops audit_watch_fsnotify_ops = {
	.handle_event = audit_watch_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = nullptr,
};

} // namespace

int audit_to_watch(struct audit_krule *krule, char *path, int len, auditfilter_rules::AuditOp op)
{
	if (!audit_watch_group)
		return -EOPNOTSUPP;
	if (len < 0 || !auditfilter_rules::audit_watch_path_valid(path, static_cast<size_t>(len)) ||
	    krule->listnr != AUDIT_FILTER_EXIT || op != auditfilter_rules::AuditOp::Audit_equal || krule->inode_f ||
	    krule->watch || krule->tree)
		return -EINVAL;
	struct audit_watch *watch = audit_init_watch(path);
	if (IS_ERR(watch))
		return static_cast<int>(PTR_ERR(watch));
	audit_get_watch(watch);
	krule->watch = watch;
	return 0;
}

char *audit_watch_path(const struct audit_watch *watch)
{
	return watch->path;
}

int audit_watch_compare(const struct audit_watch *watch, unsigned long ino, dev_t dev)
{
	return watch->ino != AUDIT_INO_UNSET && watch->ino == ino && watch->dev == dev;
}

void audit_get_watch(struct audit_watch *watch)
{
	atomic_inc(&watch->count);
}

void audit_put_watch(struct audit_watch *watch)
{
	if (!atomic_dec_and_test(&watch->count))
		return;
	WARN_ON(watch->parent);
	WARN_ON(!list_empty(&watch->rules));
	kfree(watch->path);
	kfree(watch);
}

int audit_add_watch(struct audit_krule *krule, struct list_head **list, MutexGuard &filter, struct path *dir)
{
	lockdep_assert_held(&audit_filter_mutex);
	struct audit_watch *watch = krule->watch;
	if (int err = filter.call_unlocked([&] { return audit_get_nd(watch, dir); })) {
		*dir = {}; // a failed lookup holds nothing for the caller to put
		audit_put_watch(watch); // the initial reference: never attached
		return err;
	}
	// dir stays held by the caller, past its hold of the mutex.
	struct audit_parent *parent = audit_find_parent(dir->dentry->d_inode);
	if (!parent) {
		parent = audit_init_parent(dir->dentry->d_inode);
		if (IS_ERR(parent)) {
			audit_put_watch(watch);
			return static_cast<int>(PTR_ERR(parent));
		}
	}
	audit_add_to_parent(krule, parent);
	audit_put_parent(parent);
	*list = &audit_inode_hash[audit_hash_ino(static_cast<u32>(krule->watch->ino))];
	return 0;
}

void audit_remove_watch_rule(struct audit_krule *krule)
{
	lockdep_assert_held(&audit_filter_mutex);
	struct audit_watch *watch = krule->watch;
	list_del_init(&krule->rlist);
	if (!list_empty(&watch->rules))
		return;
	struct audit_parent *parent = watch->parent;
	if (!parent) {
		audit_put_watch(watch);
		return;
	}
	audit_get_parent(parent);
	audit_remove_watch(watch);
	if (list_empty(&parent->watches))
		fsnotify_destroy_mark(&parent->mark, audit_watch_group);
	audit_put_parent(parent);
}

// At the device level, after audit_init: the link order within a level
// puts audit.cpp before this file.
static int __init audit_watch_init(void)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&audit_watch_fsnotify_ops);
	if (IS_ERR(group)) {
		audit_panic("cannot create audit fsnotify group");
		return 0;
	}
	audit_watch_group = group;
	return 0;
}
device_initcall(audit_watch_init);
