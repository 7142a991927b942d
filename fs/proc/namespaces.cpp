// The ns directory of a process: one link per namespace kind. Reading a
// link names the namespace; following it opens a namespace file, which
// keeps the namespace alive and is what setns takes.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/nsproxy.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>

#include <uapi/varno/stat.h>

#include "internal.h"

// Kinds whose namespaces are not built yet resolve to null and are left
// out of the directory.
extern "C" {
extern const struct proc_ns_operations netns_operations __attribute__((weak));
extern const struct proc_ns_operations ipcns_operations __attribute__((weak));
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations pidns_operations;
extern const struct proc_ns_operations userns_operations;
extern const struct proc_ns_operations mntns_operations;
}

static const struct proc_ns_operations *const ns_entries[] = {
	&netns_operations, &utsns_operations, &ipcns_operations,
	&pidns_operations, &userns_operations, &mntns_operations,
};

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns.ns_ops;
	char name[64];
	int len = snprintf(name, sizeof(name), "%s:[%lu]", ns_ops->name, inode->i_ino);
	if (len >= buflen)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	char *end = buffer + buflen;
	end -= len + 1;
	memcpy(end, name, static_cast<size_t>(len) + 1);
	return end;
}

static const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_dname = ns_dname,
};

static const struct file_operations ns_file_operations = {
	.llseek = no_llseek,
};

static const struct inode_operations ns_inode_operations = {
	.setattr = proc_setattr,
};

// A dentry of the namespace file of ns, with the namespace reference taken
// over; an error pointer when memory ran out.
static struct dentry *proc_ns_get_dentry(struct super_block *sb, struct task_struct *task,
					 const struct proc_ns_operations *ns_ops)
{
	void *ns = ns_ops->get(task);
	if (!ns)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	struct qstr qname = QSTR_INIT("", 0);
	struct dentry *dentry = d_alloc_pseudo(sb, &qname);
	if (!dentry) {
		ns_ops->put(ns);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	struct inode *inode = iget_locked(sb, ns_ops->inum(ns));
	if (!inode) {
		dput(dentry);
		ns_ops->put(ns);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	struct proc_inode *ei = PROC_I(inode);
	if (inode->i_state & I_NEW) {
		inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
		inode->i_op = &ns_inode_operations;
		inode->i_mode = S_IFREG | S_IRUGO;
		inode->i_fop = &ns_file_operations;
		ei->ns.ns_ops = ns_ops;
		ei->ns.ns = ns;
		unlock_new_inode(inode);
	} else {
		ns_ops->put(ns);
	}
	d_set_d_op(dentry, &ns_dentry_operations);
	struct dentry *result = d_instantiate_unique(dentry, inode);
	if (result) {
		dput(dentry);
		dentry = result;
	}
	return dentry;
}

static void *proc_ns_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct inode *inode = dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return ERR_PTR(-EACCES);
	void *error = ERR_PTR(-EACCES);
	if (ptrace_may_access(task, PTRACE_MODE_READ)) {
		struct dentry *ns_path = proc_ns_get_dentry(inode->i_sb, task, PROC_I(inode)->ns.ns_ops);
		if (IS_ERR(ns_path)) {
			error = ns_path;
		} else {
			struct path path;
			path.mnt = mntget(nd->path.mnt);
			path.dentry = ns_path;
			nd_jump_link(nd, &path);
			error = nullptr;
		}
	}
	put_task_struct(task);
	return error;
}

static int proc_ns_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns.ns_ops;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EACCES;
	int res = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ)) {
		res = -ENOENT;
		if (void *ns = ns_ops->get(task)) {
			char name[50];
			snprintf(name, sizeof(name), "%s:[%u]", ns_ops->name, ns_ops->inum(ns));
			res = readlink_copy(buffer, buflen, name);
			ns_ops->put(ns);
		}
	}
	put_task_struct(task);
	return res;
}

static const struct inode_operations proc_ns_link_inode_operations = {
	.follow_link = proc_ns_follow_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_setattr,
};

static int proc_ns_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	auto *ns_ops = static_cast<const struct proc_ns_operations *>(ptr);
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFLNK | S_IRWXUGO;
	inode->i_op = &proc_ns_link_inode_operations;
	PROC_I(inode)->ns.ns_ops = ns_ops;
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (proc_emit_dots(file, ctx)) {
		// Positions count every kind, built or not.
		for (loff_t i = ctx->pos - 2; i < static_cast<loff_t>(ARRAY_SIZE(ns_entries)); i++, ctx->pos++) {
			const struct proc_ns_operations *ops = ns_entries[i];
			if (!ops)
				continue;
			if (!proc_fill_cache(file, ctx, ops->name, static_cast<int>(strlen(ops->name)),
					     proc_ns_instantiate, task, ops))
				break;
		}
	}
	put_task_struct(task);
	return 0;
}

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_ns_dir_readdir,
};

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	int error = -ENOENT;
	for (const struct proc_ns_operations *ops : ns_entries) {
		if (ops && strlen(ops->name) == dentry->d_name.len &&
		    !memcmp(dentry->d_name.name, ops->name, dentry->d_name.len)) {
			error = proc_ns_instantiate(dir, dentry, task, ops);
			break;
		}
	}
	put_task_struct(task);
	return static_cast<struct dentry *>(ERR_PTR(error));
}

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

extern "C" bool proc_ns_inode(struct inode *inode) { return inode->i_fop == &ns_file_operations; }

extern "C" struct proc_ns *get_proc_ns(struct inode *inode) { return &PROC_I(inode)->ns; }

extern "C" struct file *proc_ns_fget(int fd)
{
	struct file *file = fget(static_cast<unsigned int>(fd));
	if (!file)
		return static_cast<struct file *>(ERR_PTR(-EBADF));
	if (file->f_op != &ns_file_operations) {
		fput(file);
		return static_cast<struct file *>(ERR_PTR(-EINVAL));
	}
	return file;
}
