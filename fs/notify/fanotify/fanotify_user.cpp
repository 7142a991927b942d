// fanotify: notification for privileged monitors. A listener is a group
// with these operations behind an anonymous-inode file "[fanotify]"; its
// marks cover inodes or whole mounts, with ignored masks per object; each
// event read comes with a new descriptor open on the object and the thread
// group that caused it. Permission events are not provided: their bits are
// refused when marking and the descriptor cannot be written.
//
// Locks: the group's mark_mutex serialises mark changes, a mark's lock its
// masks, notification_mutex the queue (the merge walk runs under it).
#include "../read_events.h"
#include "../../mount.h"

#include <uapi/varno/fanotify.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <varno/anon_inodes.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#include "fanotify_rules.h"

namespace {
// A queued event: the object's path and the causing thread group, both
// referenced (the overflow event has no path).
struct fanotify_event_info {
	struct fsnotify_event fse;
	struct path path;
	struct pid *tgid;
};

constexpr unsigned int fanotify_max_listeners = 128;
constexpr unsigned int fanotify_default_max_events = 16384;
constexpr unsigned int fanotify_default_max_marks = 8192;
constexpr unsigned int fanotify_unlimited = 0xFFFFFFFFu;
constexpr size_t metadata_len = sizeof(struct fanotify_event_metadata);
} // namespace

static struct kmem_cache *fanotify_mark_cache;
static struct kmem_cache *fanotify_event_cachep;

extern const struct file_operations fanotify_fops;

static struct fanotify_event_info *to_info(struct fsnotify_event *event)
{
	return container_of(event, struct fanotify_event_info, fse);
}

// Folds the new event into a queued one of the same object and process,
// newest first.
static int fanotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	struct fanotify_event_info *cur = to_info(event);
	struct fsnotify_event *test;
	list_for_each_entry_reverse(test, list, list) {
		struct fanotify_event_info *old = to_info(test);
		if (test->inode == event->inode && old->tgid == cur->tgid && old->path.mnt == cur->path.mnt &&
		    old->path.dentry == cur->path.dentry) {
			test->mask |= event->mask;
			return 1;
		}
	}
	return 0;
}

static struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask, struct path *path)
{
	auto *event = static_cast<struct fanotify_event_info *>(kmem_cache_alloc(fanotify_event_cachep, GFP_KERNEL));
	if (!event)
		return nullptr;
	fsnotify_init_event(&event->fse, inode, mask);
	event->tgid = get_pid(task_tgid(current));
	if (path) {
		event->path = *path;
		path_get(&event->path);
	} else {
		event->path.mnt = nullptr;
		event->path.dentry = nullptr;
	}
	return event;
}

static int fanotify_handle_event(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
				 struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_type,
				 const unsigned char *, u32)
{
	if (data_type != FSN_DATA_PATH)
		return 0;
	auto *path = static_cast<struct path *>(data);
	struct inode *object = path->dentry ? path->dentry->d_inode : nullptr;
	if (!object || (!S_ISREG(object->i_mode) && !S_ISDIR(object->i_mode)))
		return 0;

	u32 marks_mask;
	u32 ignored;
	if (inode_mark && vfsmount_mark) {
		marks_mask = inode_mark->mask | vfsmount_mark->mask;
		ignored = inode_mark->ignored_mask | vfsmount_mark->ignored_mask;
	} else if (inode_mark) {
		if ((mask & FSN_EVENT_ON_CHILD) && !(inode_mark->mask & FSN_EVENT_ON_CHILD))
			return 0;
		marks_mask = inode_mark->mask;
		ignored = inode_mark->ignored_mask;
	} else {
		marks_mask = vfsmount_mark->mask;
		ignored = vfsmount_mark->ignored_mask;
	}
	if (S_ISDIR(object->i_mode) && (ignored & FSN_ISDIR))
		return 0;
	if (!(mask & ~FSN_EVENT_ON_CHILD & marks_mask & ~ignored))
		return 0;

	struct fanotify_event_info *event = fanotify_alloc_event(inode, mask, path);
	if (!event)
		return -ENOMEM;
	if (fsnotify_add_notify_event(group, &event->fse, fanotify_merge))
		fsnotify_destroy_event(group, &event->fse);
	return 0;
}

static void fanotify_free_group_priv(struct fsnotify_group *group)
{
	struct user_struct *user = group->fanotify_data.user;
	if (!user)
		return;
	atomic_dec(&user->fanotify_listeners);
	free_uid(user);
}

static void fanotify_free_event(struct fsnotify_event *fse)
{
	struct fanotify_event_info *event = to_info(fse);
	if (event->path.dentry)
		path_put(&event->path);
	put_pid(event->tgid);
	kmem_cache_free(fanotify_event_cachep, event);
}

static void fanotify_free_mark(struct fsnotify_mark *mark)
{
	kmem_cache_free(fanotify_mark_cache, mark);
}

static const struct fsnotify_ops fanotify_fsnotify_ops = {
	.handle_event = fanotify_handle_event,
	.free_group_priv = fanotify_free_group_priv,
	.freeing_mark = nullptr,
	.free_event = fanotify_free_event,
};

// ---- The descriptor ----

// Fills the record of one event, opening its object for the reader: the
// new descriptor is reserved, not yet installed, in *fd_out (-1 for none),
// and its file in *file_out.
static int fill_event_metadata(struct fsnotify_group *group, struct fanotify_event_metadata *metadata,
			       struct fsnotify_event *fse, struct file **file_out)
{
	struct fanotify_event_info *event = to_info(fse);
	*metadata = {};
	metadata->event_len = metadata_len;
	metadata->vers = FANOTIFY_METADATA_VERSION;
	metadata->metadata_len = metadata_len;
	metadata->mask = fanotify_rules::record_mask(fse->mask);
	metadata->pid = pid_vnr(event->tgid);
	*file_out = nullptr;
	if (fse->mask == FSN_Q_OVERFLOW) {
		metadata->fd = -1;
		return 0;
	}
	if (!event->path.dentry || !event->path.mnt)
		return -EOVERFLOW;
	const unsigned int f_flags = group->fanotify_data.f_flags;
	const int fd = get_unused_fd_flags(f_flags);
	if (fd < 0)
		return fd;
	struct file *file = dentry_open(&event->path, static_cast<int>(f_flags | FMODE_NONOTIFY), current_cred());
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(file));
	}
	metadata->fd = fd;
	*file_out = file;
	return 0;
}

static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *event, char __user *buf)
{
	struct fanotify_event_metadata metadata;
	struct file *file;
	if (const int error = fill_event_metadata(group, &metadata, event, &file))
		return error;
	if (copy_to_user(buf, &metadata, metadata_len)) {
		if (file) {
			put_unused_fd(static_cast<unsigned int>(metadata.fd));
			fput(file);
		}
		return -EFAULT;
	}
	if (file)
		fd_install(static_cast<unsigned int>(metadata.fd), file);
	return static_cast<ssize_t>(metadata_len);
}

static ssize_t fanotify_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	return fsnotify_read_events(
		file, group, buf, count, [](struct fsnotify_event *, size_t room) { return room >= metadata_len; },
		[&](struct fsnotify_event *event, char __user *to) { return copy_event_to_user(group, event, to); });
}

static ssize_t fanotify_write(struct file *, const char __user *, size_t, loff_t *)
{
	return -EINVAL;
}

static unsigned int fanotify_poll(struct file *file, poll_table *wait) { return fsnotify_poll_queue(file, wait); }

static long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return fsnotify_queued_bytes_ioctl(file, cmd, arg, [](struct fsnotify_event *) { return metadata_len; });
}

static int fanotify_release(struct inode *, struct file *file)
{
	fsnotify_destroy_group(static_cast<struct fsnotify_group *>(file->private_data));
	return 0;
}

static int fanotify_show_fdinfo(struct seq_file *m, struct file *file)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	unsigned int flags = 0;
	if (group->priority == 1)
		flags |= FANI_CLASS_CONTENT;
	else if (group->priority == 2)
		flags |= FANI_CLASS_PRE_CONTENT;
	if (group->max_events == fanotify_unlimited)
		flags |= FANI_UNLIMITED_QUEUE;
	if (group->fanotify_data.max_marks == fanotify_unlimited)
		flags |= FANI_UNLIMITED_MARKS;
	seq_printf(m, "fanotify flags:%x event-flags:%x\n", flags, group->fanotify_data.f_flags);

	MutexGuard guard(group->mark_mutex);
	struct fsnotify_mark *mark;
	list_for_each_entry(mark, &group->marks_list, g_list) {
		const unsigned int mflags = (mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY) ? FANM_IGNORED_SURV_MODIFY : 0;
		if (mark->flags & MARK_FLAG_INODE) {
			struct inode *inode = mark->i.inode ? igrab(mark->i.inode) : nullptr;
			if (!inode)
				continue;
			seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", inode->i_ino,
				   static_cast<unsigned int>(inode->i_sb->s_dev), mflags, mark->mask, mark->ignored_mask);
			fsnotify_show_fhandle(m, inode);
			seq_putc(m, '\n');
			iput(inode);
		} else if ((mark->flags & MARK_FLAG_VFSMOUNT) && mark->m.mnt) {
			seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
				   static_cast<unsigned int>(real_mount(mark->m.mnt)->mnt_id), mflags, mark->mask,
				   mark->ignored_mask);
		}
	}
	return 0;
}

const struct file_operations fanotify_fops = {
	.llseek = noop_llseek,
	.read = fanotify_read,
	.write = fanotify_write,
	.poll = fanotify_poll,
	.unlocked_ioctl = fanotify_ioctl,
	.compat_ioctl = fanotify_ioctl,
	.release = fanotify_release,
	.show_fdinfo = fanotify_show_fdinfo,
};

// ---- Marks ----

// ORs the bits into the mark's mask or ignored mask; the bits newly added
// to the mask.
static u32 fanotify_mark_add_to_mask(struct fsnotify_mark *mark, u32 mask, unsigned int flags)
{
	SpinLockGuard guard(mark->lock);
	u32 added = 0;
	if (flags & FANM_IGNORED_MASK) {
		fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask | mask);
		if (flags & FANM_IGNORED_SURV_MODIFY)
			mark->flags |= MARK_FLAG_IGNORED_SURV_MODIFY;
	} else {
		const u32 old = mark->mask;
		fsnotify_set_mark_mask_locked(mark, old | mask);
		added = (old | mask) & ~old;
	}
	if (!(flags & FANM_ONDIR))
		fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask | FSN_ISDIR);
	return added;
}

// Clears the bits; whether the changed mask became empty, and the bits
// taken out of the mask in *removed.
static bool fanotify_mark_remove_from_mask(struct fsnotify_mark *mark, u32 mask, unsigned int flags, u32 *removed)
{
	SpinLockGuard guard(mark->lock);
	*removed = 0;
	if (flags & FANM_IGNORED_MASK) {
		fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask & ~mask);
		return mark->ignored_mask == 0;
	}
	const u32 old = mark->mask;
	fsnotify_set_mark_mask_locked(mark, old & ~mask);
	*removed = old & mask;
	return mark->mask == 0;
}

// The group's mark on the object, made when missing; -ENOSPC past the
// group's limit. Holds a reference for the caller; mark_mutex held.
static struct fsnotify_mark *fanotify_get_mark_locked(struct fsnotify_group *group, struct inode *inode,
						      struct vfsmount *mnt)
{
	struct fsnotify_mark *mark =
		inode ? fsnotify_find_inode_mark(group, inode) : fsnotify_find_vfsmount_mark(group, mnt);
	if (mark)
		return mark;
	if (static_cast<unsigned int>(atomic_read(&group->num_marks)) > group->fanotify_data.max_marks)
		return ERR_PTR<struct fsnotify_mark>(-ENOSPC);
	mark = static_cast<struct fsnotify_mark *>(kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL));
	if (!mark)
		return ERR_PTR<struct fsnotify_mark>(-ENOMEM);
	fsnotify_init_mark(mark, fanotify_free_mark);
	if (const int error = fsnotify_add_mark_locked(mark, group, inode, mnt, 0)) {
		fsnotify_put_mark(mark);
		return ERR_PTR<struct fsnotify_mark>(error);
	}
	return mark;
}

static int fanotify_add_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt, u32 mask,
			     unsigned int flags)
{
	// Ignoring events of a file open for writing would be undone by its
	// next write.
	if (inode && (flags & FANM_IGNORED_MASK) && !(flags & FANM_IGNORED_SURV_MODIFY) &&
	    atomic_read(&inode->i_writecount) > 0)
		return 0;
	u32 added;
	{
		MutexGuard guard(group->mark_mutex);
		struct fsnotify_mark *mark = fanotify_get_mark_locked(group, inode, mnt);
		if (IS_ERR(mark))
			return static_cast<int>(PTR_ERR(mark));
		added = fanotify_mark_add_to_mask(mark, mask, flags);
		fsnotify_put_mark(mark);
	}
	if (inode) {
		if (added & ~READ_ONCE(inode->i_fsnotify_mask))
			fsnotify_recalc_inode_mask(inode);
	} else if (added & ~READ_ONCE(real_mount(mnt)->mnt_fsnotify_mask)) {
		fsnotify_recalc_vfsmount_mask(mnt);
	}
	return 0;
}

static int fanotify_remove_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt, u32 mask,
				unsigned int flags)
{
	u32 removed;
	{
		MutexGuard guard(group->mark_mutex);
		struct fsnotify_mark *mark =
			inode ? fsnotify_find_inode_mark(group, inode) : fsnotify_find_vfsmount_mark(group, mnt);
		if (!mark)
			return -ENOENT;
		if (fanotify_mark_remove_from_mask(mark, mask, flags, &removed))
			fsnotify_destroy_mark_locked(mark, group);
		fsnotify_put_mark(mark);
	}
	if (inode) {
		if (removed & READ_ONCE(inode->i_fsnotify_mask))
			fsnotify_recalc_inode_mask(inode);
	} else if (removed & READ_ONCE(real_mount(mnt)->mnt_fsnotify_mask)) {
		fsnotify_recalc_vfsmount_mask(mnt);
	}
	return 0;
}

// The object a mark call names: dfd's own file with no path name, else the
// name looked up from dfd.
static int fanotify_find_path(int dfd, const char __user *filename, struct path *path, unsigned int flags)
{
	if (!filename) {
		FdGuard f(static_cast<unsigned int>(dfd));
		if (!f)
			return -EBADF;
		if ((flags & FANM_ONLYDIR) && !S_ISDIR(file_inode(f.file())->i_mode))
			return -ENOTDIR;
		*path = f.file()->f_path;
		path_get(path);
	} else {
		unsigned int lookup_flags = 0;
		if (!(flags & FANM_DONT_FOLLOW))
			lookup_flags |= LOOKUP_FOLLOW;
		if (flags & FANM_ONLYDIR)
			lookup_flags |= LOOKUP_DIRECTORY;
		if (const int error = user_path_at(dfd, filename, lookup_flags, path))
			return error;
	}
	if (const int error = inode_permission(path->dentry->d_inode, MAY_READ)) {
		path_put(path);
		return error;
	}
	return 0;
}

extern "C" long sys_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd, const char __user *pathname)
{
	const fanotify_rules::MarkArgs args = fanotify_rules::check_mark(flags, mask);
	if (args.error)
		return args.error;
	FdGuard f(static_cast<unsigned int>(fanotify_fd));
	if (!f)
		return -EBADF;
	if (f.file()->f_op != &fanotify_fops)
		return -EINVAL;
	auto *group = static_cast<struct fsnotify_group *>(f.file()->private_data);

	if (args.flags & FANM_FLUSH) {
		if (args.flags & FANM_MOUNT)
			fsnotify_clear_vfsmount_marks_by_group(group);
		else
			fsnotify_clear_inode_marks_by_group(group);
		return 0;
	}
	struct path path;
	if (const int error = fanotify_find_path(dfd, pathname, &path, args.flags))
		return error;
	struct PathPut {
		struct path &p;
		~PathPut() { path_put(&p); }
	} put_path{path};
	struct inode *inode = (args.flags & FANM_MOUNT) ? nullptr : path.dentry->d_inode;
	struct vfsmount *mnt = (args.flags & FANM_MOUNT) ? path.mnt : nullptr;
	if (args.flags & FANM_ADD)
		return fanotify_add_mark(group, inode, mnt, args.mask, args.flags);
	return fanotify_remove_mark(group, inode, mnt, args.mask, args.flags);
}

extern "C" long sys_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (const int error = fanotify_rules::check_init(flags, event_f_flags))
		return error;
	struct user_struct *user = get_uid(current_user());
	if (static_cast<unsigned int>(atomic_read(&user->fanotify_listeners)) > fanotify_max_listeners) {
		free_uid(user);
		return -EMFILE;
	}
	int f_flags = O_RDWR | FMODE_NONOTIFY;
	if (flags & FANI_CLOEXEC)
		f_flags |= O_CLOEXEC;
	if (flags & FANI_NONBLOCK)
		f_flags |= O_NONBLOCK;

	struct fsnotify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops);
	if (IS_ERR(group)) {
		free_uid(user);
		return PTR_ERR(group);
	}
	group->fanotify_data.user = user;
	atomic_inc(&user->fanotify_listeners);
	// From here on the group's tear-down releases what it holds.
	auto fail = [group](long error) {
		fsnotify_destroy_group(group);
		return error;
	};
	struct fanotify_event_info *oevent = fanotify_alloc_event(nullptr, FSN_Q_OVERFLOW, nullptr);
	if (!oevent)
		return fail(-ENOMEM);
	group->overflow_event = &oevent->fse;
	group->fanotify_data.f_flags = event_f_flags | O_LARGEFILE;
	group->priority = fanotify_rules::class_priority(flags);
	if (flags & FANI_UNLIMITED_QUEUE) {
		if (!capable(CAP_SYS_ADMIN))
			return fail(-EPERM);
		group->max_events = fanotify_unlimited;
	} else {
		group->max_events = fanotify_default_max_events;
	}
	if (flags & FANI_UNLIMITED_MARKS) {
		if (!capable(CAP_SYS_ADMIN))
			return fail(-EPERM);
		group->fanotify_data.max_marks = fanotify_unlimited;
	} else {
		group->fanotify_data.max_marks = fanotify_default_max_marks;
	}
	const int fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
	if (fd < 0)
		return fail(fd);
	return fd;
}

static int __init fanotify_user_setup(void)
{
	fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0, SLAB_PANIC, nullptr);
	fanotify_event_cachep =
		kmem_cache_create("fanotify_event_info", sizeof(struct fanotify_event_info), 0, SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(fanotify_user_setup);
