// Inodes of the proc file system: their cache, their making from tree
// entries, their eviction and the super block's operations.
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/nsproxy.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/time.h>
#include <varno/user_namespace.h>

#include <uapi/varno/stat.h>

#include "internal.h"

extern "C" const struct file_operations proc_reg_file_ops;
extern "C" const struct file_operations proc_reg_file_ops_no_compat;

static struct kmem_cache *proc_inode_cachep;

static struct inode *proc_alloc_inode(struct super_block *sb)
{
	auto *ei = static_cast<struct proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	ei->ns.ns = nullptr;
	ei->ns.ns_ops = nullptr;
	// i_sb is not set before the generic set-up that follows: a reused
	// object still names the super block it last served, which may be gone.
	struct inode *inode = &ei->vfs_inode;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	return inode;
}

static void proc_i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

static void proc_destroy_inode(struct inode *inode)
{
	call_rcu(&inode->i_rcu, proc_i_callback);
}

static void proc_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	struct proc_inode *ei = PROC_I(inode);

	put_pid(ei->pid);
	ei->pid = nullptr;
	if (ei->pde) {
		pde_put(ei->pde);
		ei->pde = nullptr;
	}
	if (struct ctl_table_header *head = ei->sysctl) {
		ei->sysctl = nullptr;
		proc_sys_evict_inode(inode, head);
	}
	const struct proc_ns_operations *ns_ops = ei->ns.ns_ops;
	if (ns_ops && ei->ns.ns)
		ns_ops->put(ei->ns.ns);
}

static void init_once(void *foo)
{
	auto *ei = static_cast<struct proc_inode *>(foo);
	inode_init_once(&ei->vfs_inode);
}

extern "C" void proc_init_inodecache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC, init_once);
}

static int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pid_namespace *pid = proc_sb_ns(root->d_sb);
	if (!gid_eq(pid->pid_gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, pid->pid_gid));
	if (pid->hide_pid != 0)
		seq_printf(seq, ",hidepid=%u", pid->hide_pid);
	return 0;
}

static int proc_remount(struct super_block *sb, int *, char *data)
{
	sync_filesystem(sb);
	// A refused option is an error, not a positive value mount would
	// report as its result.
	return proc_parse_options(data, proc_sb_ns(sb)) ? 0 : -EINVAL;
}

const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.destroy_inode = proc_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = proc_remount,
	.show_options = proc_show_options,
};

// Takes over the caller's reference on de.
extern "C" struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (!inode) {
		pde_put(de);
		return nullptr;
	}
	inode->i_ino = de->low_ino;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	PROC_I(inode)->pde = de;
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);
	WARN_ON(!de->proc_iops);
	inode->i_op = de->proc_iops;
	if (de->proc_fops) {
		if (S_ISREG(inode->i_mode))
			inode->i_fop = de->proc_fops->compat_ioctl ? &proc_reg_file_ops : &proc_reg_file_ops_no_compat;
		else
			inode->i_fop = de->proc_fops;
	}
	return inode;
}

extern "C" int proc_fill_super(struct super_block *s)
{
	s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;

	atomic_inc(&proc_root.count);
	struct inode *root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	return proc_setup_self(s);
}
