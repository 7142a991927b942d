// /proc/self: a link to the reader's own process directory, as numbered in
// the namespace of the proc mount it is read through.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/time.h>

#include <uapi/varno/stat.h>

#include "internal.h"

unsigned int self_inum;

static int proc_self_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	if (!tgid)
		return -ENOENT;
	char tmp[PROC_NUMBUF];
	snprintf(tmp, sizeof(tmp), "%d", tgid);
	return readlink_copy(buffer, buflen, tmp);
}

static void *proc_self_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	if (!tgid)
		return ERR_PTR(-ENOENT);
	char *name = static_cast<char *>(kmalloc(12, GFP_KERNEL));
	if (!name)
		return ERR_PTR(-ENOMEM);
	snprintf(name, 12, "%d", tgid);
	nd_set_link(nd, name);
	return nullptr;
}

static const struct inode_operations proc_self_inode_operations = {
	.follow_link = proc_self_follow_link,
	.readlink = proc_self_readlink,
	.put_link = kfree_put_link,
};

extern "C" int proc_setup_self(struct super_block *s)
{
	struct inode *root_inode = s->s_root->d_inode;
	struct pid_namespace *ns = proc_sb_ns(s);
	struct dentry *self;
	{
		MutexGuard guard(root_inode->i_mutex);
		self = d_alloc_name(s->s_root, "self");
		if (self) {
			struct inode *inode = new_inode_pseudo(s);
			if (inode) {
				inode->i_ino = self_inum;
				inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
				inode->i_mode = S_IFLNK | S_IRWXUGO;
				inode->i_uid = GLOBAL_ROOT_UID;
				inode->i_gid = GLOBAL_ROOT_GID;
				inode->i_op = &proc_self_inode_operations;
				d_add(self, inode);
			} else {
				dput(self);
				self = nullptr;
			}
		}
	}
	if (!self) {
		pr_err("proc_fill_super: can't allocate /proc/self\n");
		return -ENOMEM;
	}
	ns->proc_self = self;
	return 0;
}

extern "C" void __init proc_self_init(void)
{
	proc_alloc_inum(&self_inum);
}
