// inotify: watches on single files and directories through a descriptor.
// An instance is a notification group with these operations behind an
// anonymous-inode file named "inotify"; a watch is an inode mark named by
// a small integer, the watch descriptor; events are read as inotify_event
// records.
//
// Locks: the group's mark_mutex serialises watch changes, idr_lock (taken
// inside it) guards the descriptor table, notification_mutex the queue.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/inotify.h>
#include <uapi/varno/ioctls.h>
#include <varno/anon_inodes.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/exportfs.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#include "../read_events.h"
#include "inotify_rules.h"

namespace {
// A queued event; the name (with its terminator) follows the record.
struct inotify_event_info {
	struct fsnotify_event fse;
	int wd;
	u32 sync_cookie;
	int name_len;
	char name[];
};

struct inotify_inode_mark {
	struct fsnotify_mark fsn_mark;
	int wd; // -1 while not in the descriptor table
};

constexpr int inotify_init_flags = O_CLOEXEC | O_NONBLOCK;
static_assert(INW_CLOEXEC == O_CLOEXEC && INW_NONBLOCK == O_NONBLOCK);
} // namespace

int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

static struct kmem_cache *inotify_inode_mark_cachep;

extern const struct file_operations inotify_fops;

static struct inotify_event_info *to_info(struct fsnotify_event *event)
{
	return container_of(event, struct inotify_event_info, fse);
}

static struct inotify_inode_mark *to_imark(struct fsnotify_mark *mark)
{
	return container_of(mark, struct inotify_inode_mark, fsn_mark);
}

// The merge rule: only against the newest queued event, never against a
// removal notice.
static int inotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	struct inotify_event_info *last = to_info(list_last_entry(list, struct fsnotify_event, list));
	struct inotify_event_info *cur = to_info(event);
	return inotify_rules::events_merge(last->fse.mask, last->fse.inode, last->name_len, last->name, cur->fse.mask,
					   cur->fse.inode, cur->name_len, cur->name)
		       ? 1
		       : 0;
}

static int inotify_handle_event(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
				struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_type,
				const unsigned char *file_name, u32 cookie)
{
	BUG_ON(vfsmount_mark);
	if (!inode_mark)
		return 0;
	if ((inode_mark->mask & FSN_EXCL_UNLINK) && data_type == FSN_DATA_PATH &&
	    d_unlinked(static_cast<struct path *>(data)->dentry))
		return 0;

	const size_t name_len = file_name ? strlen(reinterpret_cast<const char *>(file_name)) : 0;
	const size_t size = sizeof(struct inotify_event_info) + (name_len ? name_len + 1 : 0);
	auto *event = static_cast<struct inotify_event_info *>(kmalloc(size, GFP_KERNEL));
	if (!event)
		return -ENOMEM;
	fsnotify_init_event(&event->fse, inode, mask);
	event->wd = to_imark(inode_mark)->wd;
	event->sync_cookie = cookie;
	event->name_len = static_cast<int>(name_len);
	if (name_len)
		memcpy(event->name, file_name, name_len + 1);

	if (fsnotify_add_notify_event(group, &event->fse, inotify_merge))
		fsnotify_destroy_event(group, &event->fse);

	// The removal notice of a one-shot watch comes after its event.
	if ((inode_mark->mask & FSN_IN_ONESHOT) && !(mask & FSN_IN_IGNORED))
		fsnotify_destroy_mark(inode_mark, group);
	return 0;
}

static void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	inotify_handle_event(group, nullptr, fsn_mark, nullptr, FSN_IN_IGNORED, nullptr, FSN_DATA_NONE, nullptr, 0);

	struct inotify_inode_mark *i_mark = to_imark(fsn_mark);
	bool dropped = false;
	{
		SpinLockGuard guard(group->inotify_data.idr_lock);
		const int wd = i_mark->wd;
		if (wd != -1) {
			if (idr_find(&group->inotify_data.idr, wd) == i_mark) {
				idr_remove(&group->inotify_data.idr, wd);
				dropped = true;
			} else {
				WARN_ONCE(true, "inotify: watch %d is not in its table\n", wd);
			}
		}
		i_mark->wd = -1;
	}
	if (dropped)
		fsnotify_put_mark(fsn_mark); // the table's reference
	atomic_dec(&group->inotify_data.user->inotify_watches);
}

static int inotify_warn_left(int id, void *p, void *data)
{
	auto *i_mark = static_cast<struct inotify_inode_mark *>(p);
	auto *group = static_cast<struct fsnotify_group *>(data);
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
			id, p, group);
	}
	pr_warn("fsn_mark->group=%p inode=%p wd=%d\n", i_mark->fsn_mark.group, i_mark->fsn_mark.i.inode, i_mark->wd);
	return 0;
}

static void inotify_free_group_priv(struct fsnotify_group *group)
{
	idr_for_each(&group->inotify_data.idr, inotify_warn_left, group);
	idr_destroy(&group->inotify_data.idr);
	if (group->inotify_data.user) {
		atomic_dec(&group->inotify_data.user->inotify_devs);
		free_uid(group->inotify_data.user);
	}
}

static void inotify_free_event(struct fsnotify_event *event)
{
	kfree(to_info(event));
}

static void inotify_free_mark(struct fsnotify_mark *mark)
{
	kmem_cache_free(inotify_inode_mark_cachep, to_imark(mark));
}

static const struct fsnotify_ops inotify_fsnotify_ops = {
	.handle_event = inotify_handle_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event = inotify_free_event,
};

// ---- The descriptor ----

static size_t event_record_size(struct fsnotify_event *event)
{
	return sizeof(struct inotify_event) + inotify_rules::name_area(static_cast<u32>(to_info(event)->name_len));
}

// Copies one event out as a record; -EFAULT when the copy fails.
static ssize_t copy_event_to_user(struct fsnotify_event *event, char __user *buf)
{
	struct inotify_event_info *info = to_info(event);
	const u32 name_area = inotify_rules::name_area(static_cast<u32>(info->name_len));
	struct inotify_event header = {
		.wd = info->wd,
		.mask = inotify_rules::user_mask(event->mask),
		.cookie = info->sync_cookie,
		.len = name_area,
	};
	if (copy_to_user(buf, &header, sizeof(header)))
		return -EFAULT;
	buf += sizeof(header);
	if (name_area) {
		if (copy_to_user(buf, info->name, static_cast<size_t>(info->name_len)))
			return -EFAULT;
		if (clear_user(buf + info->name_len, name_area - static_cast<u32>(info->name_len)))
			return -EFAULT;
	}
	return static_cast<ssize_t>(sizeof(header) + name_area);
}

static ssize_t inotify_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	return fsnotify_read_events(
		file, group, buf, count,
		[](struct fsnotify_event *event, size_t room) { return event_record_size(event) <= room; },
		[](struct fsnotify_event *event, char __user *to) { return copy_event_to_user(event, to); });
}

static unsigned int inotify_poll(struct file *file, poll_table *wait) { return fsnotify_poll_queue(file, wait); }

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return fsnotify_queued_bytes_ioctl(file, cmd, arg, [](struct fsnotify_event *event) { return event_record_size(event); });
}

static int inotify_release(struct inode *, struct file *file)
{
	fsnotify_destroy_group(static_cast<struct fsnotify_group *>(file->private_data));
	return 0;
}

// The file handle part of an fdinfo line; nothing when it cannot be made.
extern "C" void fsnotify_show_fhandle(struct seq_file *m, struct inode *inode)
{
	u32 handle[32];
	int size = static_cast<int>(sizeof(handle) >> 2);
	const int type = exportfs_encode_inode_fh(inode, reinterpret_cast<struct fid *>(handle), &size, nullptr);
	if (type < 0 || type == FILEID_INVALID) {
		WARN_ONCE(true, "Can't encode file handler for inotify: %d\n", type);
		return;
	}
	const unsigned int bytes = static_cast<unsigned int>(size) << 2;
	seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, static_cast<unsigned int>(type));
	const auto *b = reinterpret_cast<const unsigned char *>(handle);
	for (unsigned int i = 0; i < bytes; i++)
		seq_printf(m, "%02x", b[i]);
}

static int inotify_show_fdinfo(struct seq_file *m, struct file *file)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	MutexGuard guard(group->mark_mutex);
	struct fsnotify_mark *mark;
	list_for_each_entry(mark, &group->marks_list, g_list) {
		if (!(mark->flags & MARK_FLAG_INODE) || !mark->i.inode)
			continue;
		struct inode *inode = igrab(mark->i.inode);
		if (!inode)
			continue;
		seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", to_imark(mark)->wd,
			   inode->i_ino, static_cast<unsigned int>(inode->i_sb->s_dev), mark->mask, mark->ignored_mask);
		fsnotify_show_fhandle(m, inode);
		seq_putc(m, '\n');
		iput(inode);
	}
	return 0;
}

const struct file_operations inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = fsnotify_fasync,
	.show_fdinfo = inotify_show_fdinfo,
};

// ---- Watches ----

static int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(group, inode);
	if (!fsn_mark)
		return -ENOENT;
	const u32 mask = inotify_rules::mark_mask(arg);
	u32 old_mask;
	u32 new_mask;
	{
		SpinLockGuard guard(fsn_mark->lock);
		old_mask = fsn_mark->mask;
		new_mask = (arg & INW_MASK_ADD) ? old_mask | mask : mask;
		fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
	}
	if (old_mask != new_mask) {
		const bool dropped = old_mask & ~new_mask;
		const bool beyond = new_mask & ~READ_ONCE(inode->i_fsnotify_mask);
		if (dropped || beyond)
			fsnotify_recalc_inode_mask(inode);
	}
	const int wd = to_imark(fsn_mark)->wd;
	fsnotify_put_mark(fsn_mark);
	return wd;
}

static int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	auto *tmp = static_cast<struct inotify_inode_mark *>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	fsnotify_init_mark(&tmp->fsn_mark, inotify_free_mark);
	tmp->fsn_mark.mask = inotify_rules::mark_mask(arg);
	tmp->wd = -1;
	// Every way out drops the creation reference.
	struct CreationRef {
		struct fsnotify_mark *mark;
		~CreationRef() { fsnotify_put_mark(mark); }
	} creation{&tmp->fsn_mark};

	if (atomic_read(&group->inotify_data.user->inotify_watches) >= inotify_max_user_watches)
		return -ENOSPC;

	int wd;
	idr_preload(GFP_KERNEL);
	{
		SpinLockGuard guard(group->inotify_data.idr_lock);
		wd = idr_alloc_cyclic(&group->inotify_data.idr, tmp, 1, 0, GFP_NOWAIT);
		if (wd >= 0) {
			tmp->wd = wd;
			fsnotify_get_mark(&tmp->fsn_mark); // the table's reference
		}
	}
	idr_preload_end();
	if (wd < 0)
		return wd;

	if (const int ret = fsnotify_add_mark_locked(&tmp->fsn_mark, group, inode, nullptr, 0)) {
		bool dropped = false;
		{
			SpinLockGuard guard(group->inotify_data.idr_lock);
			if (idr_find(&group->inotify_data.idr, wd) == tmp) {
				idr_remove(&group->inotify_data.idr, wd);
				dropped = true;
			}
			tmp->wd = -1;
		}
		if (dropped)
			fsnotify_put_mark(&tmp->fsn_mark);
		return ret;
	}
	atomic_inc(&group->inotify_data.user->inotify_watches);
	return wd;
}

static int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	MutexGuard guard(group->mark_mutex);
	const int ret = inotify_update_existing_watch(group, inode, arg);
	if (ret != -ENOENT)
		return ret;
	return inotify_new_watch(group, inode, arg);
}

static struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops);
	if (IS_ERR(group))
		return group;
	spin_lock_init(&group->inotify_data.idr_lock);
	idr_init(&group->inotify_data.idr);
	auto *oevent = static_cast<struct inotify_event_info *>(kmalloc(sizeof(struct inotify_event_info), GFP_KERNEL));
	if (!oevent) {
		fsnotify_destroy_group(group);
		return ERR_PTR<struct fsnotify_group>(-ENOMEM);
	}
	fsnotify_init_event(&oevent->fse, nullptr, FSN_Q_OVERFLOW);
	oevent->wd = -1;
	oevent->sync_cookie = 0;
	oevent->name_len = 0;
	group->overflow_event = &oevent->fse;
	group->max_events = max_events;
	group->inotify_data.user = get_uid(current_user());
	if (atomic_inc_return(&group->inotify_data.user->inotify_devs) > inotify_max_user_instances) {
		fsnotify_destroy_group(group);
		return ERR_PTR<struct fsnotify_group>(-EMFILE);
	}
	return group;
}

extern "C" long sys_inotify_init1(int flags)
{
	if (flags & ~inotify_init_flags)
		return -EINVAL;
	struct fsnotify_group *group = inotify_new_group(static_cast<unsigned int>(inotify_max_queued_events));
	if (IS_ERR(group))
		return PTR_ERR(group);
	const int fd = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
	if (fd < 0)
		fsnotify_destroy_group(group);
	return fd;
}

extern "C" long sys_inotify_init(void)
{
	return sys_inotify_init1(0);
}

extern "C" long sys_inotify_add_watch(int fd, const char __user *pathname, u32 mask)
{
	if (!inotify_rules::mask_valid(mask))
		return -EINVAL;
	FdGuard f(static_cast<unsigned int>(fd));
	if (!f)
		return -EBADF;
	if (f.file()->f_op != &inotify_fops)
		return -EINVAL;

	unsigned int flags = 0;
	if (!(mask & INW_DONT_FOLLOW))
		flags |= LOOKUP_FOLLOW;
	if (mask & INW_ONLYDIR)
		flags |= LOOKUP_DIRECTORY;
	struct path path;
	if (const int ret = user_path_at(AT_FDCWD, pathname, flags, &path))
		return ret;
	struct PathPut {
		struct path &p;
		~PathPut() { path_put(&p); }
	} put_path{path};
	if (const int ret = inode_permission(path.dentry->d_inode, MAY_READ))
		return ret;
	auto *group = static_cast<struct fsnotify_group *>(f.file()->private_data);
	return inotify_update_watch(group, path.dentry->d_inode, mask);
}

extern "C" long sys_inotify_rm_watch(int fd, s32 wd)
{
	FdGuard f(static_cast<unsigned int>(fd));
	if (!f)
		return -EBADF;
	if (f.file()->f_op != &inotify_fops)
		return -EINVAL;
	auto *group = static_cast<struct fsnotify_group *>(f.file()->private_data);
	struct inotify_inode_mark *i_mark;
	{
		SpinLockGuard guard(group->inotify_data.idr_lock);
		i_mark = static_cast<struct inotify_inode_mark *>(idr_find(&group->inotify_data.idr, wd));
		if (!i_mark)
			return -EINVAL;
		fsnotify_get_mark(&i_mark->fsn_mark);
	}
	fsnotify_destroy_mark(&i_mark->fsn_mark, group);
	fsnotify_put_mark(&i_mark->fsn_mark);
	return 0;
}

// ---- Start-up ----

static int inotify_sysctl_zero = 0;

static struct ctl_table inotify_table[] = {
	{"max_user_instances", &inotify_max_user_instances, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
	 &inotify_sysctl_zero, nullptr},
	{"max_user_watches", &inotify_max_user_watches, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &inotify_sysctl_zero,
	 nullptr},
	{"max_queued_events", &inotify_max_queued_events, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
	 &inotify_sysctl_zero, nullptr},
	{},
};

static int __init inotify_user_setup(void)
{
	inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(struct inotify_inode_mark), 0,
						      SLAB_PANIC, nullptr);
	register_sysctl("fs/inotify", inotify_table);
	return 0;
}
device_initcall(inotify_user_setup);
