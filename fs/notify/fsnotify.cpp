// The dispatch of file events: from the inode (and the mount) an event
// happened on, to every group whose mark asked for it, in the object lists'
// order. The walk takes no lock: it runs inside fsnotify_mark_srcu, whose
// grace period the mark destruction waits for before a mark is freed.
#include "fsnotify_file.h"
#include "../mount.h"

#include <varno/atomic.h>
#include <varno/dcache.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/panic.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/spinlock.h>
#include <varno/srcu.h>

struct srcu_struct fsnotify_mark_srcu;
static atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

extern "C" u32 fsnotify_get_cookie(void)
{
	return static_cast<u32>(atomic_inc_return(&fsnotify_sync_cookie));
}
EXPORT_SYMBOL_GPL(fsnotify_get_cookie);

extern "C" void __fsnotify_inode_delete(struct inode *inode)
{
	fsnotify_clear_marks_by_inode(inode);
}
EXPORT_SYMBOL_GPL(__fsnotify_inode_delete);

extern "C" void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
	fsnotify_clear_marks_by_mount(mnt);
}

static bool watches_children(u32 mask)
{
	return (mask & FSN_EVENT_ON_CHILD) && (mask & FSN_EVENTS_POSS_ON_CHILD);
}

extern "C" void __fsnotify_update_child_dentry_flags(struct inode *inode)
{
	if (!S_ISDIR(inode->i_mode))
		return;
	SpinLockGuard inode_guard(inode->i_lock);
	const bool watched = watches_children(inode->i_fsnotify_mask);
	struct dentry *alias;
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		SpinLockGuard alias_guard(alias->d_lock);
		struct dentry *child;
		list_for_each_entry(child, &alias->d_subdirs, d_child) {
			if (!child->d_inode)
				continue;
			SpinLockGuard child_guard(child->d_lock);
			if (watched)
				child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
			else
				child->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
		}
	}
}

// The event to a watching parent, out of line from the flag test that
// most events stop at.
static noinline int notify_parent(struct path *path, struct dentry *dentry, u32 mask)
{
	struct dentry *parent = dget_parent(dentry);
	struct inode *p_inode = parent->d_inode;
	int ret = 0;
	if (!watches_children(READ_ONCE(p_inode->i_fsnotify_mask))) {
		// The parent's interest went: clear the stale flags.
		__fsnotify_update_child_dentry_flags(p_inode);
	} else if (READ_ONCE(p_inode->i_fsnotify_mask) & mask) {
		// The name cannot change under us while the parent is held
		// and we read it for the event only.
		const unsigned char *name = reinterpret_cast<const unsigned char *>(dentry->d_name.name);
		mask |= FSN_EVENT_ON_CHILD;
		if (path)
			ret = fsnotify(p_inode, mask, path, FSN_DATA_PATH, name, 0);
		else
			ret = fsnotify(p_inode, mask, dentry->d_inode, FSN_DATA_INODE, name, 0);
	}
	dput(parent);
	return ret;
}

extern "C" int __fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask)
{
	if (!dentry)
		dentry = path->dentry;
	// Files made by the kernel without a name have no parent to tell.
	if (!dentry || !(READ_ONCE(dentry->d_flags) & DCACHE_FSNOTIFY_PARENT_WATCHED))
		return 0;
	return notify_parent(path, dentry, mask);
}
EXPORT_SYMBOL_GPL(__fsnotify_parent);

// The order of an object's list: descending priority, then descending
// group address. True when a comes strictly before b.
static bool group_before(const struct fsnotify_group *a, const struct fsnotify_group *b)
{
	if (a->priority != b->priority)
		return a->priority > b->priority;
	return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b);
}

static int send_to_group(struct inode *to_tell, struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			 u32 mask, void *data, int data_is, u32 cookie, const unsigned char *file_name)
{
	// Modify events clear the ignored masks that do not survive them;
	// the field is written without the mark's lock.
	if (mask & FSN_MODIFY) {
		if (inode_mark && !(inode_mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY))
			WRITE_ONCE(inode_mark->ignored_mask, 0u);
		if (vfsmount_mark && !(vfsmount_mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY))
			WRITE_ONCE(vfsmount_mark->ignored_mask, 0u);
	}
	const u32 test_mask = mask & ~FSN_EVENT_ON_CHILD;
	u32 inode_test_mask = 0;
	u32 vfsmount_test_mask = 0;
	if (inode_mark)
		inode_test_mask = test_mask & inode_mark->mask & ~inode_mark->ignored_mask;
	if (vfsmount_mark) {
		vfsmount_test_mask = test_mask & vfsmount_mark->mask & ~vfsmount_mark->ignored_mask;
		if (inode_mark)
			vfsmount_test_mask &= ~inode_mark->ignored_mask;
	}
	if (!inode_test_mask && !vfsmount_test_mask)
		return 0;
	struct fsnotify_group *group = vfsmount_mark ? vfsmount_mark->group : inode_mark->group;
	return group->ops->handle_event(group, to_tell, inode_mark, vfsmount_mark, mask, data, data_is, file_name,
					cookie);
}

static struct fsnotify_mark *first_mark(struct hlist_head *head)
{
	struct hlist_node *node = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
	return node ? hlist_entry(node, struct fsnotify_mark, i.i_list) : nullptr;
}

static struct fsnotify_mark *next_inode_mark(struct fsnotify_mark *mark)
{
	struct hlist_node *node = __atomic_load_n(&mark->i.i_list.next, __ATOMIC_ACQUIRE);
	return node ? hlist_entry(node, struct fsnotify_mark, i.i_list) : nullptr;
}

static struct fsnotify_mark *first_vfsmount_mark(struct hlist_head *head)
{
	struct hlist_node *node = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
	return node ? hlist_entry(node, struct fsnotify_mark, m.m_list) : nullptr;
}

static struct fsnotify_mark *next_vfsmount_mark(struct fsnotify_mark *mark)
{
	struct hlist_node *node = __atomic_load_n(&mark->m.m_list.next, __ATOMIC_ACQUIRE);
	return node ? hlist_entry(node, struct fsnotify_mark, m.m_list) : nullptr;
}

namespace {
// A read-side section of fsnotify_mark_srcu.
class MarkSrcuReader {
public:
	MarkSrcuReader() : idx_(srcu_read_lock(&fsnotify_mark_srcu)) {}
	~MarkSrcuReader() { srcu_read_unlock(&fsnotify_mark_srcu, idx_); }
	MarkSrcuReader(const MarkSrcuReader &) = delete;
	MarkSrcuReader &operator=(const MarkSrcuReader &) = delete;

private:
	int idx_;
};
} // namespace

static struct mount *event_mount(void *data, int data_is)
{
	if (data_is == FSN_DATA_PATH && static_cast<struct path *>(data)->mnt)
		return real_mount(static_cast<struct path *>(data)->mnt);
	return nullptr;
}

// The walk of the marks, out of line from the summary-mask tests that
// most events stop at; it takes fsnotify's own arguments, so that those
// tests end in a jump to it.
static noinline int deliver(struct inode *to_tell, u32 mask, void *data, int data_is, const unsigned char *file_name,
			    u32 cookie)
{
	const u32 test_mask = mask & ~FSN_EVENT_ON_CHILD;
	const bool modify = mask & FSN_MODIFY;
	struct mount *mnt = event_mount(data, data_is);
	const u32 inode_mask = READ_ONCE(to_tell->i_fsnotify_mask);
	const u32 mnt_mask = mnt ? READ_ONCE(mnt->mnt_fsnotify_mask) : 0;
	MarkSrcuReader reader;
	struct fsnotify_mark *inode_mark = nullptr;
	struct fsnotify_mark *vfsmount_mark = nullptr;
	if (modify || (test_mask & inode_mask))
		inode_mark = first_mark(&to_tell->i_fsnotify_marks);
	if (mnt && (modify || (test_mask & mnt_mask))) {
		vfsmount_mark = first_vfsmount_mark(&mnt->mnt_fsnotify_marks);
		inode_mark = first_mark(&to_tell->i_fsnotify_marks);
	}

	while (inode_mark || vfsmount_mark) {
		struct fsnotify_mark *im = nullptr;
		struct fsnotify_mark *vm = nullptr;
		if (inode_mark && vfsmount_mark && inode_mark->group == vfsmount_mark->group) {
			im = inode_mark;
			vm = vfsmount_mark;
		} else if (inode_mark && (!vfsmount_mark || group_before(inode_mark->group, vfsmount_mark->group))) {
			im = inode_mark;
		} else {
			vm = vfsmount_mark;
		}
		const int ret = send_to_group(to_tell, im, vm, mask, data, data_is, cookie, file_name);
		if (ret && (mask & FSN_ALL_PERM_EVENTS))
			return ret;
		if (im)
			inode_mark = next_inode_mark(inode_mark);
		if (vm)
			vfsmount_mark = next_vfsmount_mark(vfsmount_mark);
	}
	return 0;
}

// The body of fsnotify, in line in the events of an open file.
static __always_inline int do_fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is,
				       const unsigned char *file_name, u32 cookie)
{
	if (!fsnotify_object_may_hear(to_tell, event_mount(data, data_is), mask))
		return 0;
	return deliver(to_tell, mask, data, data_is, file_name, cookie);
}

extern "C" int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is, const unsigned char *file_name,
			u32 cookie)
{
	return do_fsnotify(to_tell, mask, data, data_is, file_name, cookie);
}
EXPORT_SYMBOL_GPL(fsnotify);

// Out of line, so that the common file, whose parent nobody watches and
// which nobody marks, runs its tests without a frame. Only the parent's
// flag tells which test let the event through; it is read again here
// rather than handed over, for carrying it across the call lengthens the
// write path's exit when nobody listens. A watch added or removed in
// between gives one of the two orders the event could have met anyway.
extern "C" noinline int fsnotify_file_heard(struct file *file, u32 mask)
{
	struct path *path = &file->f_path;
	if (likely(!fsnotify_parent_watched(path->dentry)))
		return deliver(file_inode(file), mask, path, FSN_DATA_PATH, nullptr, 0);
	// The parent hears it first; the file's own marks were not tested.
	if (const int ret = notify_parent(path, path->dentry, mask))
		return ret;
	return do_fsnotify(file_inode(file), mask, path, FSN_DATA_PATH, nullptr, 0);
}

extern "C" int fsnotify_file(struct file *file, u32 mask)
{
	if (!fsnotify_file_may_be_heard(file, mask))
		return 0;
	return fsnotify_file_heard(file, mask);
}
EXPORT_SYMBOL_GPL(fsnotify_file);

static int __init fsnotify_init(void)
{
	if (init_srcu_struct(&fsnotify_mark_srcu))
		panic("initializing fsnotify_mark_srcu");
	return 0;
}
core_initcall(fsnotify_init);
