// Notification marks: one group's interest in one inode or mount, on the
// group's list and on the object's list at once.
//
// Lock order: the group's mark_mutex, then the mark's lock, then the
// object's lock (inode i_lock, or the mount root dentry's d_lock).
// destroy_lock is taken alone.
//
// Lifetime: a mark has its creator's reference, and one for the lists
// while it is attached. Destruction takes it off both lists at once but
// leaves its forward link, so that a dispatch walk standing on it goes on;
// the list reference is dropped by the "fsnotify_mark" thread after a grace
// period of fsnotify_mark_srcu, when no walk can still see the mark.
#include "../mount.h"

#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/srcu.h>
#include <varno/string.h>
#include <varno/wait.h>

static DEFINE_SPINLOCK(destroy_lock);
static LIST_HEAD(destroy_list); // destroy_lock
static DECLARE_WAIT_QUEUE_HEAD(destroy_waitq);

namespace {
spinlock_t &mount_marks_lock(struct vfsmount *mnt)
{
	return mnt->mnt_root->d_lock;
}

struct hlist_head &mount_marks(struct vfsmount *mnt)
{
	return real_mount(mnt)->mnt_fsnotify_marks;
}
} // namespace

extern "C" void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *mark))
{
	memset(mark, 0, sizeof(*mark));
	spin_lock_init(&mark->lock);
	atomic_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->g_list);
	INIT_LIST_HEAD(&mark->destroy_list);
	mark->free_mark = free_mark;
}
EXPORT_SYMBOL_GPL(fsnotify_init_mark);

extern "C" void fsnotify_get_mark(struct fsnotify_mark *mark)
{
	atomic_inc(&mark->refcnt);
}
EXPORT_SYMBOL_GPL(fsnotify_get_mark);

extern "C" void fsnotify_put_mark(struct fsnotify_mark *mark)
{
	if (!atomic_dec_and_test(&mark->refcnt))
		return;
	if (mark->group)
		fsnotify_put_group(mark->group);
	mark->free_mark(mark);
}
EXPORT_SYMBOL_GPL(fsnotify_put_mark);

static u32 marks_mask(struct hlist_head *head, bool inode_list)
{
	u32 mask = 0;
	struct hlist_node *node;
	for (node = head->first; node; node = node->next) {
		struct fsnotify_mark *mark = inode_list ? hlist_entry(node, struct fsnotify_mark, i.i_list)
							: hlist_entry(node, struct fsnotify_mark, m.m_list);
		mask |= mark->mask;
	}
	return mask;
}

extern "C" void fsnotify_recalc_inode_mask(struct inode *inode)
{
	{
		SpinLockGuard guard(inode->i_lock);
		inode->i_fsnotify_mask = marks_mask(&inode->i_fsnotify_marks, true);
	}
	__fsnotify_update_child_dentry_flags(inode);
}
EXPORT_SYMBOL_GPL(fsnotify_recalc_inode_mask);

extern "C" void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt)
{
	SpinLockGuard guard(mount_marks_lock(mnt));
	real_mount(mnt)->mnt_fsnotify_mask = marks_mask(&mount_marks(mnt), false);
}
EXPORT_SYMBOL_GPL(fsnotify_recalc_vfsmount_mask);

extern "C" void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
	lockdep_assert_held(&mark->lock);
	mark->mask = mask;
	if ((mark->flags & MARK_FLAG_INODE) && mask && mark->i.inode && !(mark->flags & MARK_FLAG_OBJECT_PINNED)) {
		// The inode is in memory: the caller reached it through a
		// reference, or it is on the inode's list.
		ihold(mark->i.inode);
		mark->flags |= MARK_FLAG_OBJECT_PINNED;
	}
}
EXPORT_SYMBOL_GPL(fsnotify_set_mark_mask_locked);

extern "C" void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
	lockdep_assert_held(&mark->lock);
	mark->ignored_mask = mask;
}
EXPORT_SYMBOL_GPL(fsnotify_set_mark_ignored_mask_locked);

// Inserts mark into an object list in its order: before the first mark
// whose group comes after it (lower priority, or equal priority and a
// lower or equal address). -EEXIST for a second mark of one group unless
// duplicates are allowed. The object lock is held.
template <typename NodeOf>
static int insert_ordered_locked(struct hlist_head *head, struct fsnotify_mark *mark, bool allow_dups,
				 NodeOf node_of)
{
	struct hlist_node *node = node_of(mark);
	if (!head->first) {
		hlist_add_head_rcu(node, head);
		return 0;
	}
	struct hlist_node *pos = head->first;
	struct hlist_node *last = nullptr;
	const struct fsnotify_group *group = mark->group;
	for (; pos; last = pos, pos = pos->next) {
		struct fsnotify_mark *cur = node_of.mark_of(pos);
		if (cur->group == group && !allow_dups)
			return -EEXIST;
		if (cur->group->priority < group->priority ||
		    (cur->group->priority == group->priority &&
		     reinterpret_cast<uintptr_t>(cur->group) <= reinterpret_cast<uintptr_t>(group))) {
			hlist_add_before_rcu(node, pos);
			return 0;
		}
	}
	hlist_add_behind_rcu(node, last);
	return 0;
}

namespace {
struct InodeNode {
	struct hlist_node *operator()(struct fsnotify_mark *m) const { return &m->i.i_list; }
	struct fsnotify_mark *mark_of(struct hlist_node *n) const { return hlist_entry(n, struct fsnotify_mark, i.i_list); }
};
struct MountNode {
	struct hlist_node *operator()(struct fsnotify_mark *m) const { return &m->m.m_list; }
	struct fsnotify_mark *mark_of(struct hlist_node *n) const { return hlist_entry(n, struct fsnotify_mark, m.m_list); }
};
} // namespace

static int fsnotify_add_inode_mark_locked(struct fsnotify_mark *mark, struct inode *inode, bool allow_dups)
{
	mark->flags |= MARK_FLAG_INODE;
	SpinLockGuard guard(inode->i_lock);
	mark->i.inode = inode;
	const int ret = insert_ordered_locked(&inode->i_fsnotify_marks, mark, allow_dups, InodeNode{});
	if (ret)
		mark->i.inode = nullptr;
	inode->i_fsnotify_mask = marks_mask(&inode->i_fsnotify_marks, true);
	return ret;
}

static int fsnotify_add_vfsmount_mark_locked(struct fsnotify_mark *mark, struct vfsmount *mnt, bool allow_dups)
{
	mark->flags |= MARK_FLAG_VFSMOUNT;
	SpinLockGuard guard(mount_marks_lock(mnt));
	mark->m.mnt = mnt;
	const int ret = insert_ordered_locked(&mount_marks(mnt), mark, allow_dups, MountNode{});
	if (ret)
		mark->m.mnt = nullptr;
	real_mount(mnt)->mnt_fsnotify_mask = marks_mask(&mount_marks(mnt), false);
	return ret;
}

// Hands a detached mark to the destruction thread, which drops the list
// reference after a grace period.
static void queue_mark_destruction(struct fsnotify_mark *mark)
{
	{
		SpinLockGuard guard(destroy_lock);
		list_add(&mark->destroy_list, &destroy_list);
	}
	wake_up(&destroy_waitq);
}

extern "C" int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
					struct vfsmount *mnt, int allow_dups)
{
	BUG_ON(inode && mnt);
	BUG_ON(!inode && !mnt);
	lockdep_assert_held(&group->mark_mutex);

	SpinLockGuard mark_guard(mark->lock);
	mark->flags |= MARK_FLAG_ALIVE;
	fsnotify_get_group(group);
	mark->group = group;
	list_add(&mark->g_list, &group->marks_list);
	atomic_inc(&group->num_marks);
	fsnotify_get_mark(mark); // the lists' reference

	const int ret = inode ? fsnotify_add_inode_mark_locked(mark, inode, allow_dups)
			      : fsnotify_add_vfsmount_mark_locked(mark, mnt, allow_dups);
	if (ret) {
		mark->flags &= ~MARK_FLAG_ALIVE;
		list_del_init(&mark->g_list);
		mark->group = nullptr;
		atomic_dec(&group->num_marks);
		mark_guard.unlock();
		fsnotify_put_group(group);
		queue_mark_destruction(mark);
		return ret;
	}
	fsnotify_set_mark_mask_locked(mark, mark->mask);
	mark_guard.unlock();
	if (inode)
		__fsnotify_update_child_dentry_flags(inode);
	return 0;
}
EXPORT_SYMBOL_GPL(fsnotify_add_mark_locked);

extern "C" int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
				 struct vfsmount *mnt, int allow_dups)
{
	MutexGuard guard(group->mark_mutex);
	return fsnotify_add_mark_locked(mark, group, inode, mnt, allow_dups);
}
EXPORT_SYMBOL_GPL(fsnotify_add_mark);

extern "C" void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	lockdep_assert_held(&group->mark_mutex);
	struct inode *pinned = nullptr;
	{
		SpinLockGuard mark_guard(mark->lock);
		if (!(mark->flags & MARK_FLAG_ALIVE))
			return;
		mark->flags &= ~MARK_FLAG_ALIVE;
		if (mark->flags & MARK_FLAG_INODE) {
			struct inode *inode = mark->i.inode;
			SpinLockGuard guard(inode->i_lock);
			hlist_del_init_rcu(&mark->i.i_list);
			mark->i.inode = nullptr;
			inode->i_fsnotify_mask = marks_mask(&inode->i_fsnotify_marks, true);
			if (mark->flags & MARK_FLAG_OBJECT_PINNED) {
				mark->flags &= ~MARK_FLAG_OBJECT_PINNED;
				pinned = inode;
			}
		} else if (mark->flags & MARK_FLAG_VFSMOUNT) {
			struct vfsmount *mnt = mark->m.mnt;
			SpinLockGuard guard(mount_marks_lock(mnt));
			hlist_del_init_rcu(&mark->m.m_list);
			mark->m.mnt = nullptr;
			real_mount(mnt)->mnt_fsnotify_mask = marks_mask(&mount_marks(mnt), false);
		} else {
			BUG();
		}
		list_del_init(&mark->g_list);
	}
	if (pinned)
		iput(pinned);

	// The back end's hook may queue events and take its own locks.
	MutexDrop unlocked(group->mark_mutex);
	queue_mark_destruction(mark);
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
	atomic_dec(&group->num_marks);
}
EXPORT_SYMBOL_GPL(fsnotify_destroy_mark_locked);

extern "C" void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	MutexGuard guard(group->mark_mutex);
	fsnotify_destroy_mark_locked(mark, group);
}
EXPORT_SYMBOL_GPL(fsnotify_destroy_mark);

extern "C" struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock);
	struct fsnotify_mark *mark;
	hlist_for_each_entry(mark, &inode->i_fsnotify_marks, i.i_list) {
		if (mark->group == group) {
			fsnotify_get_mark(mark);
			return mark;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(fsnotify_find_inode_mark);

extern "C" struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group, struct vfsmount *mnt)
{
	SpinLockGuard guard(mount_marks_lock(mnt));
	struct fsnotify_mark *mark;
	hlist_for_each_entry(mark, &mount_marks(mnt), m.m_list) {
		if (mark->group == group) {
			fsnotify_get_mark(mark);
			return mark;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(fsnotify_find_vfsmount_mark);

extern "C" void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags)
{
	MutexGuard guard(group->mark_mutex);
	// Destruction drops the mutex: start again from the head after each.
	for (;;) {
		struct fsnotify_mark *found = nullptr;
		struct fsnotify_mark *mark;
		list_for_each_entry(mark, &group->marks_list, g_list) {
			if (mark->flags & flags) {
				found = mark;
				break;
			}
		}
		if (!found)
			return;
		fsnotify_get_mark(found);
		fsnotify_destroy_mark_locked(found, group);
		fsnotify_put_mark(found);
	}
}
EXPORT_SYMBOL_GPL(fsnotify_clear_marks_by_group_flags);

extern "C" void fsnotify_clear_marks_by_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group_flags(group, ~0u);
}

extern "C" void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group_flags(group, MARK_FLAG_INODE);
}

extern "C" void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group_flags(group, MARK_FLAG_VFSMOUNT);
}

// Destroys the marks gathered on a private list (each with a reference).
static void destroy_gathered(struct list_head *gathered, bool inode_list)
{
	while (!list_empty(gathered)) {
		struct fsnotify_mark *mark = inode_list
						     ? list_first_entry(gathered, struct fsnotify_mark, i.free_i_list)
						     : list_first_entry(gathered, struct fsnotify_mark, m.free_m_list);
		list_del_init(inode_list ? &mark->i.free_i_list : &mark->m.free_m_list);
		struct fsnotify_group *group;
		{
			SpinLockGuard guard(mark->lock);
			group = mark->group;
			if (group)
				fsnotify_get_group(group);
		}
		if (group) {
			fsnotify_destroy_mark(mark, group);
			fsnotify_put_group(group);
		}
		fsnotify_put_mark(mark);
	}
}

extern "C" void fsnotify_clear_marks_by_inode(struct inode *inode)
{
	LIST_HEAD(gathered);
	{
		SpinLockGuard guard(inode->i_lock);
		struct fsnotify_mark *mark;
		hlist_for_each_entry(mark, &inode->i_fsnotify_marks, i.i_list) {
			list_add(&mark->i.free_i_list, &gathered);
			fsnotify_get_mark(mark);
		}
	}
	destroy_gathered(&gathered, true);
}

extern "C" void fsnotify_clear_marks_by_mount(struct vfsmount *mnt)
{
	LIST_HEAD(gathered);
	{
		SpinLockGuard guard(mount_marks_lock(mnt));
		struct fsnotify_mark *mark;
		hlist_for_each_entry(mark, &mount_marks(mnt), m.m_list) {
			list_add(&mark->m.free_m_list, &gathered);
			fsnotify_get_mark(mark);
		}
	}
	destroy_gathered(&gathered, false);
}

// Whether the unmount walk may take a reference on inode; inode_sb_list_lock
// held.
static bool unmount_walk_usable(struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock);
	if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW))
		return false;
	if (!atomic_read(&inode->i_count))
		return false;
	atomic_inc(&inode->i_count);
	return true;
}

extern "C" void fsnotify_unmount_inodes(struct list_head *list)
{
	struct inode *held_next = nullptr;
	SpinLockGuard list_guard(inode_sb_list_lock);
	struct inode *inode = list_first_entry_or_null(list, struct inode, i_sb_list);
	while (inode) {
		bool have_ref = inode == held_next;
		if (!have_ref && !unmount_walk_usable(inode)) {
			inode = list_is_last(&inode->i_sb_list, list) ? nullptr : list_next_entry(inode, i_sb_list);
			continue;
		}
		// Find and hold the next usable inode, so that the walk can go
		// on after the lock is dropped.
		struct inode *next = nullptr;
		for (struct inode *n = inode; !list_is_last(&n->i_sb_list, list);) {
			n = list_next_entry(n, i_sb_list);
			if (unmount_walk_usable(n)) {
				next = n;
				break;
			}
		}
		held_next = next;
		list_guard.unlock();
		fsnotify(inode, FSN_UNMOUNT, inode, FSN_DATA_INODE, nullptr, 0);
		fsnotify_clear_marks_by_inode(inode);
		iput(inode);
		list_guard.relock();
		inode = next;
	}
}

extern "C" void fsnotify_duplicate_mark(struct fsnotify_mark *new_mark, struct fsnotify_mark *old)
{
	lockdep_assert_held(&old->lock);
	new_mark->i.inode = old->i.inode;
	new_mark->m.mnt = old->m.mnt;
	if (old->group)
		fsnotify_get_group(old->group);
	new_mark->group = old->group;
	new_mark->mask = old->mask;
	new_mark->free_mark = old->free_mark;
}
EXPORT_SYMBOL_GPL(fsnotify_duplicate_mark);

// ---- Deferred destruction ----

static int fsnotify_mark_destroy(void *)
{
	for (;;) {
		LIST_HEAD(private_destroy_list);
		{
			SpinLockGuard guard(destroy_lock);
			list_replace_init(&destroy_list, &private_destroy_list);
		}
		if (!list_empty(&private_destroy_list)) {
			synchronize_srcu(&fsnotify_mark_srcu);
			while (!list_empty(&private_destroy_list)) {
				struct fsnotify_mark *mark =
					list_first_entry(&private_destroy_list, struct fsnotify_mark, destroy_list);
				list_del_init(&mark->destroy_list);
				fsnotify_put_mark(mark);
			}
		}
		(void)wait_event_interruptible(destroy_waitq, !list_empty(&destroy_list));
	}
	return 0;
}

static int __init fsnotify_mark_init(void)
{
	struct task_struct *thread = kthread_run(fsnotify_mark_destroy, nullptr, "fsnotify_mark");
	if (IS_ERR(thread))
		panic("unable to start fsnotify mark destruction thread.");
	return 0;
}
device_initcall(fsnotify_mark_init);
