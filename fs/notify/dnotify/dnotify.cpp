// Directory notification: fcntl(F_NOTIFY) asks for the file owner's signal
// when entries of an open directory change. Every registration lives in one
// system-wide group; a watched directory has one mark whose list holds the
// registrations, one per descriptor table and open file.
//
// Locks: the group's mark_mutex serialises registration against close; a
// mark's lock guards its registration list against the signalling, which
// runs in the task that caused the event.
#include <uapi/varno/fcntl.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/sysctl.h>

#include "dnotify_rules.h"

namespace {
struct dnotify_struct {
	struct dnotify_struct *dn_next;
	u32 dn_mask;
	int dn_fd;
	struct file *dn_filp;
	void *dn_owner; // the registering task's descriptor table
};

struct dnotify_mark {
	struct fsnotify_mark fsn_mark;
	struct dnotify_struct *dn; // fsn_mark.lock
};
} // namespace

int dir_notify_enable = 1;

static struct kmem_cache *dnotify_struct_cache;
static struct kmem_cache *dnotify_mark_cache;
static struct fsnotify_group *dnotify_group;

static struct dnotify_mark *to_dn_mark(struct fsnotify_mark *mark)
{
	return container_of(mark, struct dnotify_mark, fsn_mark);
}

// The mark's mask from its registrations; the mark's lock held. Refreshes
// the directory's summary when it changed.
static void dnotify_recalc_inode_mask_locked(struct fsnotify_mark *fsn_mark)
{
	lockdep_assert_held(&fsn_mark->lock);
	u32 new_mask = 0;
	for (struct dnotify_struct *dn = to_dn_mark(fsn_mark)->dn; dn; dn = dn->dn_next)
		new_mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
	if (fsn_mark->mask == new_mask)
		return;
	fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
	if (fsn_mark->i.inode)
		fsnotify_recalc_inode_mask(fsn_mark->i.inode);
}

static int dnotify_handle_event(struct fsnotify_group *, struct inode *inode, struct fsnotify_mark *inode_mark,
				struct fsnotify_mark *vfsmount_mark, u32 mask, void *, int, const unsigned char *, u32)
{
	BUG_ON(vfsmount_mark);
	if (!inode_mark || !S_ISDIR(inode->i_mode))
		return 0;
	const u32 test_mask = mask & ~FSN_EVENT_ON_CHILD;
	struct dnotify_mark *dn_mark = to_dn_mark(inode_mark);
	struct dnotify_struct *freed = nullptr;
	{
		SpinLockGuard guard(inode_mark->lock);
		struct dnotify_struct **prev = &dn_mark->dn;
		while (struct dnotify_struct *dn = *prev) {
			if (!(dn->dn_mask & test_mask)) {
				prev = &dn->dn_next;
				continue;
			}
			send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
			if (dn->dn_mask & FSN_DN_MULTISHOT) {
				prev = &dn->dn_next;
			} else {
				*prev = dn->dn_next;
				dn->dn_next = freed;
				freed = dn;
			}
		}
		if (freed)
			dnotify_recalc_inode_mask_locked(inode_mark);
	}
	while (freed) {
		struct dnotify_struct *next = freed->dn_next;
		kmem_cache_free(dnotify_struct_cache, freed);
		freed = next;
	}
	return 0;
}

static void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(dnotify_mark_cache, to_dn_mark(fsn_mark));
}

static const struct fsnotify_ops dnotify_fsnotify_ops = {
	.handle_event = dnotify_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = nullptr,
};

// Unlinks the first registration of (owner, filp) from the mark, which
// must be destroyed when nothing is left; mark_mutex held. The unlinked
// registration, or none.
static struct dnotify_struct *unlink_registration_locked(struct fsnotify_mark *fsn_mark, struct file *filp, void *owner,
							 bool *now_empty)
{
	lockdep_assert_held(&dnotify_group->mark_mutex);
	SpinLockGuard guard(fsn_mark->lock);
	struct dnotify_struct *found = nullptr;
	for (struct dnotify_struct **prev = &to_dn_mark(fsn_mark)->dn; *prev; prev = &(*prev)->dn_next) {
		struct dnotify_struct *dn = *prev;
		if (dn->dn_owner == owner && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			found = dn;
			dnotify_recalc_inode_mask_locked(fsn_mark);
			break;
		}
	}
	*now_empty = !to_dn_mark(fsn_mark)->dn;
	return found;
}

// The registrations of a closing owner on a watched directory, out of
// line from the test most closes stop at.
static noinline void flush_registrations(struct file *filp, void *id, struct inode *inode)
{
	struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
	if (!fsn_mark)
		return;
	struct dnotify_struct *dn;
	{
		MutexGuard guard(dnotify_group->mark_mutex);
		bool empty;
		dn = unlink_registration_locked(fsn_mark, filp, id, &empty);
		if (empty)
			fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
	}
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	fsnotify_put_mark(fsn_mark);
}

extern "C" void dnotify_flush(struct file *filp, void *id)
{
	struct inode *inode = file_inode(filp);
	// Most closes: a directory nobody watches.
	if (!S_ISDIR(inode->i_mode) || !dnotify_group || hlist_empty(&inode->i_fsnotify_marks))
		return;
	flush_registrations(filp, id, inode);
}

extern "C" int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
	if (!dir_notify_enable)
		return -EINVAL;
	void *owner = current->files;
	if ((static_cast<u32>(arg) & ~DIRN_MULTISHOT) == 0) {
		dnotify_flush(filp, owner);
		return 0;
	}
	struct inode *inode = file_inode(filp);
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;

	auto *dn = static_cast<struct dnotify_struct *>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
	if (!dn)
		return -ENOMEM;
	auto *new_dn_mark = static_cast<struct dnotify_mark *>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
	if (!new_dn_mark) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return -ENOMEM;
	}
	const u32 mask = dnotify_rules::convert_arg(static_cast<u32>(arg));
	fsnotify_init_mark(&new_dn_mark->fsn_mark, dnotify_free_mark);
	new_dn_mark->fsn_mark.mask = mask;
	new_dn_mark->dn = nullptr;
	// The creation reference of the new mark, and the registration when
	// it was not linked, are released on the way out.
	struct fsnotify_mark *new_mark = &new_dn_mark->fsn_mark;
	struct Unused {
		struct dnotify_struct *&dn;
		struct fsnotify_mark *&new_mark;
		~Unused()
		{
			if (dn)
				kmem_cache_free(dnotify_struct_cache, dn);
			if (new_mark)
				fsnotify_put_mark(new_mark);
		}
	} unused{dn, new_mark};

	MutexGuard guard(dnotify_group->mark_mutex);
	struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
	bool added = false;
	if (!fsn_mark) {
		if (const int error = fsnotify_add_mark_locked(new_mark, dnotify_group, inode, nullptr, 0))
			return error;
		fsn_mark = new_mark;
		fsnotify_get_mark(fsn_mark); // as the lookup would have given
		added = true;
	}
	struct MarkRef {
		struct fsnotify_mark *m;
		~MarkRef() { fsnotify_put_mark(m); }
	} lookup_ref{fsn_mark};

	// The descriptor was closed meanwhile: its close found nothing to
	// remove, so nothing may be left registered for it.
	bool still_open;
	{
		RcuReadGuard rcu;
		still_open = fcheck(static_cast<unsigned int>(fd)) == filp;
	}
	if (!still_open) {
		if (added)
			fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
		return 0;
	}
	if (const int error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0)) {
		if (added)
			fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
		return error;
	}

	SpinLockGuard mark_guard(fsn_mark->lock);
	struct dnotify_mark *dn_mark = to_dn_mark(fsn_mark);
	struct dnotify_struct *existing = nullptr;
	for (struct dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
		if (odn->dn_owner == owner && odn->dn_filp == filp) {
			existing = odn;
			break;
		}
	}
	if (existing) {
		existing->dn_mask |= mask;
		existing->dn_fd = fd;
	} else {
		dn->dn_mask = mask;
		dn->dn_fd = fd;
		dn->dn_filp = filp;
		dn->dn_owner = owner;
		dn->dn_next = dn_mark->dn;
		dn_mark->dn = dn;
		dn = nullptr;
	}
	// Recomputed from the registrations, so a mark made just now starts
	// from its own list too.
	fsn_mark->mask = 0;
	dnotify_recalc_inode_mask_locked(fsn_mark);
	return 0;
}

static struct ctl_table dnotify_table[] = {
	{"dir-notify-enable", &dir_notify_enable, sizeof(int), 0644, nullptr, proc_dointvec},
	{},
};

static int __init dnotify_init(void)
{
	dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0, SLAB_PANIC, nullptr);
	dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0, SLAB_PANIC, nullptr);
	struct fsnotify_group *group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
	if (IS_ERR(group))
		panic("unable to allocate fsnotify group for dnotify\n");
	dnotify_group = group;
	register_sysctl("fs", dnotify_table);
	return 0;
}
device_initcall(dnotify_init);
