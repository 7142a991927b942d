// The fd and fdinfo directories of a process: one link per open
// descriptor, and one small text file per descriptor with its position,
// flags and mount.
#include <varno/bitops.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/namei.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stat.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

#include "../mount.h"
#include "internal.h"

// The open file at fd with a reference, and its close-on-exec state.
static struct file *task_fget(struct task_struct *task, unsigned int fd, bool *cloexec)
{
	struct files_struct *files = get_files_struct(task);
	if (!files)
		return nullptr;
	struct file *file = nullptr;
	{
		SpinLockGuard guard(files->file_lock);
		file = fcheck_files(files, fd);
		if (file) {
			get_file(file);
			if (cloexec)
				*cloexec = test_bit(fd, files_fdtable(files)->close_on_exec);
		}
	}
	put_files_struct(files);
	return file;
}

static int seq_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	bool cloexec = false;
	struct file *file = task_fget(task, static_cast<unsigned int>(PROC_I(inode)->fd), &cloexec);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	unsigned int f_flags = file->f_flags;
	if (cloexec)
		f_flags |= O_CLOEXEC;
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", static_cast<long long>(file->f_pos), f_flags,
		   real_mount(file->f_path.mnt)->mnt_id);
	int ret = 0;
	if (file->f_op->show_fdinfo)
		ret = file->f_op->show_fdinfo(m, file);
	fput(file);
	return ret;
}

static constexpr auto &proc_fdinfo_file_operations = single_show_data_fops<seq_show, the_inode>;

static int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	struct inode *inode = dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (task) {
		unsigned int fd = static_cast<unsigned int>(PROC_I(inode)->fd);
		struct file *file = task_fget(task, fd, nullptr);
		if (file) {
			fmode_t f_mode = file->f_mode;
			fput(file);
			task_dump_owner(task, &inode->i_uid, &inode->i_gid);
			if (S_ISLNK(inode->i_mode)) {
				unsigned int i_mode = S_IFLNK;
				if (f_mode & FMODE_READ)
					i_mode |= S_IRUSR | S_IXUSR;
				if (f_mode & FMODE_WRITE)
					i_mode |= S_IWUSR | S_IXUSR;
				inode->i_mode = static_cast<umode_t>(i_mode);
			}
			security_task_to_inode(task, inode);
			put_task_struct(task);
			return 1;
		}
		put_task_struct(task);
	}
	d_drop(dentry);
	return 0;
}

static const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

static int proc_fd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	if (!task)
		return -ENOENT;
	struct file *file = task_fget(task, static_cast<unsigned int>(PROC_I(dentry->d_inode)->fd), nullptr);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	*path = file->f_path;
	path_get(path);
	fput(file);
	return 0;
}

static int proc_fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	unsigned int fd = static_cast<unsigned int>(reinterpret_cast<unsigned long>(ptr));
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	struct proc_inode *ei = PROC_I(inode);
	ei->fd = static_cast<int>(fd);
	inode->i_mode = S_IFLNK;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	ei->op.proc_get_link = proc_fd_link;
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	d_add(dentry, inode);
	return tid_fd_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				   const void *ptr)
{
	unsigned int fd = static_cast<unsigned int>(reinterpret_cast<unsigned long>(ptr));
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	PROC_I(inode)->fd = static_cast<int>(fd);
	inode->i_mode = S_IFREG | S_IRUSR;
	inode->i_fop = &proc_fdinfo_file_operations;
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	d_add(dentry, inode);
	return tid_fd_revalidate(dentry, 0) ? 0 : -ENOENT;
}

using instantiate_t = int (*)(struct inode *, struct dentry *, struct task_struct *, const void *);

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	int result = -ENOENT;
	unsigned int fd = name_to_int(&dentry->d_name);
	if (fd != ~0U)
		result = instantiate(dir, dentry, task, reinterpret_cast<const void *>(static_cast<unsigned long>(fd)));
	put_task_struct(task);
	return static_cast<struct dentry *>(ERR_PTR(result));
}

static int proc_readfd_common(struct file *file, struct dir_context *ctx, instantiate_t instantiate)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ENOENT;
	if (proc_emit_dots(file, ctx)) {
		if (struct files_struct *files = get_files_struct(p)) {
			for (unsigned int fd = static_cast<unsigned int>(ctx->pos - 2);; fd++, ctx->pos++) {
				bool open;
				{
					RcuReadGuard rcu;
					// The table may grow during the walk: re-read its size.
					if (fd >= files_fdtable(files)->max_fds)
						break;
					open = fcheck_files(files, fd) != nullptr;
				}
				if (!open)
					continue;
				char name[PROC_NUMBUF];
				int len = snprintf(name, sizeof(name), "%d", static_cast<int>(fd));
				if (!proc_fill_cache(file, ctx, name, len, instantiate, p,
						     reinterpret_cast<const void *>(static_cast<unsigned long>(fd))))
					break;
			}
			put_files_struct(files);
		}
	}
	put_task_struct(p);
	return 0;
}

static int proc_readfd(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

// A process may always read its own descriptors, even when not dumpable.
static int proc_fd_permission(struct inode *inode, int mask)
{
	int rv = generic_permission(inode, mask);
	if (rv == 0)
		return 0;
	if (task_tgid(current) == proc_pid(inode))
		rv = 0;
	return rv;
}

const struct file_operations proc_fd_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_readfd,
};

const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

static int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

const struct file_operations proc_fdinfo_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_readfdinfo,
};

const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.setattr = proc_setattr,
};
