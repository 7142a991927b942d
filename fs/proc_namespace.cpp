// The mount-listing files of a process: mounts (the classic table),
// mountinfo (identifiers and propagation) and mountstats, and polling for
// changes of the mount table.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/kdev_t.h>
#include <varno/mount.h>
#include <varno/nsproxy.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>

#include "mount.h"
#include "pnode.h"
#include "proc/internal.h"

namespace {
struct proc_fs_info {
	unsigned long flag;
	const char *str;
};

constinit const struct proc_fs_info sb_opts[] = {
	{MS_SYNCHRONOUS, ",sync"},
	{MS_DIRSYNC, ",dirsync"},
	{MS_MANDLOCK, ",mand"},
};

constinit const struct proc_fs_info mnt_opts[] = {
	{MNT_NOSUID, ",nosuid"},   {MNT_NODEV, ",nodev"},	    {MNT_NOEXEC, ",noexec"},
	{MNT_NOATIME, ",noatime"}, {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
};

constexpr const char *ESCAPE = " \t\n\\";
} // namespace

static int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	for (const auto &fs_infop : sb_opts)
		if (sb->s_flags & fs_infop.flag)
			seq_puts(m, fs_infop.str);
	return security_sb_show_options(m, sb);
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	for (const auto &fs_infop : mnt_opts)
		if (mnt->mnt_flags & static_cast<int>(fs_infop.flag))
			seq_puts(m, fs_infop.str);
}

static void show_type(struct seq_file *m, struct super_block *sb)
{
	seq_escape(m, sb->s_type->name, ESCAPE);
	if (sb->s_subtype && sb->s_subtype[0]) {
		seq_putc(m, '.');
		seq_escape(m, sb->s_subtype, ESCAPE);
	}
}

static int show_devname(struct seq_file *m, struct mount *r)
{
	struct super_block *sb = r->mnt.mnt_sb;
	if (sb->s_op->show_devname)
		return sb->s_op->show_devname(m, r->mnt.mnt_root);
	seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", ESCAPE);
	return 0;
}

static int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {mnt, mnt->mnt_root};
	int err = show_devname(m, r);
	if (err)
		return err;
	seq_putc(m, ' ');
	// Relative to the reader's root; a mount outside it is still listed.
	seq_path(m, &mnt_path, ESCAPE);
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	show_mnt_opts(m, mnt);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_puts(m, " 0 0\n");
	return err;
}

static int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {mnt, mnt->mnt_root};
	int err = 0;

	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
	if (sb->s_op->show_path)
		err = sb->s_op->show_path(m, mnt->mnt_root);
	else
		seq_dentry(m, mnt->mnt_root, ESCAPE);
	if (err)
		return err;
	seq_putc(m, ' ');

	// Mount points outside the reader's root are not shown at all.
	err = seq_path_root(m, &mnt_path, &p->root, ESCAPE);
	if (err)
		return err;

	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, mnt);

	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (IS_MNT_SLAVE(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");

	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname(m, r);
	if (err)
		return err;
	seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_putc(m, '\n');
	return err;
}

static int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {mnt, mnt->mnt_root};
	int err = 0;

	if (sb->s_op->show_devname) {
		seq_puts(m, "device ");
		err = sb->s_op->show_devname(m, mnt->mnt_root);
	} else if (r->mnt_devname) {
		seq_puts(m, "device ");
		seq_escape(m, r->mnt_devname, ESCAPE);
	} else {
		seq_puts(m, "no device");
	}
	seq_puts(m, " mounted on ");
	seq_path(m, &mnt_path, ESCAPE);
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		if (!err)
			err = sb->s_op->show_stats(m, mnt->mnt_root);
	}
	seq_putc(m, '\n');
	return err;
}

static int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	struct mnt_namespace *ns = nullptr;
	{
		RcuReadGuard rcu;
		struct nsproxy *nsp = task->nsproxy;
		if (nsp && nsp->mnt_ns) {
			ns = nsp->mnt_ns;
			atomic_inc(&ns->count);
		}
	}
	if (!ns) {
		put_task_struct(task);
		return -EINVAL;
	}
	struct path root;
	task_lock(task);
	if (!task->fs) {
		task_unlock(task);
		put_task_struct(task);
		put_mnt_ns(ns);
		return -ENOENT;
	}
	get_fs_root(task->fs, &root);
	task_unlock(task);
	put_task_struct(task);

	auto *p = static_cast<struct proc_mounts *>(kzalloc(sizeof(struct proc_mounts), GFP_KERNEL));
	if (!p) {
		path_put(&root);
		put_mnt_ns(ns);
		return -ENOMEM;
	}
	// seq_open fills the iterator in place: it cannot fail once given one.
	file->private_data = &p->m;
	const int ret = seq_open(file, &mounts_op);
	if (ret) {
		file->private_data = nullptr;
		kfree(p);
		path_put(&root);
		put_mnt_ns(ns);
		return ret;
	}
	p->m.poll_event = static_cast<int>(ns->event);
	p->ns = ns;
	p->root = root;
	p->show = show;
	p->cached_event = ~0ULL;
	return 0;
}

static int mounts_release(struct inode *inode, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	struct proc_mounts *p = proc_mounts_of(m);
	path_put(&p->root);
	put_mnt_ns(p->ns);
	// Frees p with its iterator.
	return seq_release(inode, file);
}

static unsigned int mounts_poll(struct file *file, poll_table *wait)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	struct mnt_namespace *ns = proc_mounts_of(m)->ns;
	unsigned int res = POLLIN | POLLRDNORM;
	poll_wait(file, &ns->poll, wait);
	int event = static_cast<int>(READ_ONCE(ns->event));
	if (m->poll_event != event) {
		m->poll_event = event;
		res |= POLLERR | POLLPRI;
	}
	return res;
}

static int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
static int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}
static int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_open,
	.release = mounts_release,
};
