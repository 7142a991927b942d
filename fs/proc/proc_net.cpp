// The per-namespace /proc/net directory: each network namespace owns a
// "net" entry (with "stat" under it) that is not linked into the proc
// root; the `net` row of every process directory shows the entry of the
// task's namespace, and the root's link "net" points at "self/net".
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/net_namespace.h>
#include <varno/nsproxy.h>
#include <varno/proc_fs.h>
#include <varno/proc_ns.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/printk.h>

#include "internal.h"

extern "C" const struct inode_operations proc_dir_inode_operations;
extern "C" const struct file_operations proc_dir_operations;

// The first member of the private data of every per-namespace seq file.
struct seq_net_private {
	struct net *net;
};

static int proc_net_ns_init(struct net *net)
{
	constexpr char name[] = "net";
	auto *netd = static_cast<struct proc_dir_entry *>(kzalloc(sizeof(struct proc_dir_entry) + sizeof(name), GFP_KERNEL));
	if (!netd)
		return -ENOMEM;
	memcpy(netd->name, name, sizeof(name));
	netd->namelen = sizeof(name) - 1;
	netd->mode = S_IFDIR | S_IRUGO | S_IXUGO;
	netd->nlink = 2;
	netd->parent = &proc_root;
	netd->data = net;
	netd->proc_iops = &proc_dir_inode_operations;
	netd->proc_fops = &proc_dir_operations;
	atomic_set(&netd->count, 1);
	spin_lock_init(&netd->pde_unload_lock);
	INIT_LIST_HEAD(&netd->pde_openers);
	if (proc_alloc_inum(&netd->low_ino)) {
		kfree(netd);
		return -ENOMEM;
	}
	struct proc_dir_entry *stat = proc_mkdir_data("stat", 0, netd, net);
	if (!stat) {
		proc_free_inum(netd->low_ino);
		kfree(netd);
		return -EEXIST;
	}
	net->proc_net = netd;
	net->proc_net_stat = stat;
	return 0;
}

static void proc_net_ns_exit(struct net *net)
{
	remove_proc_entry("stat", net->proc_net);
	proc_free_inum(net->proc_net->low_ino);
	kfree(net->proc_net);
	net->proc_net = net->proc_net_stat = nullptr;
}

static constinit struct pernet_operations proc_net_ns_ops = {
	.list = {nullptr, nullptr},
	.init = proc_net_ns_init,
	.exit = proc_net_ns_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// The namespace of the task behind a process-directory inode, with a
// reference, or NULL. The task's namespace set holds a reference of its
// own until a grace period after the task left it.
static struct net *get_proc_task_net(struct inode *dir)
{
	struct net *net = nullptr;
	if (struct task_struct *task = get_proc_task(dir)) {
		rcu_read_lock();
		if (struct nsproxy *ns = rcu_dereference(task->nsproxy))
			net = get_net(ns->net_ns);
		rcu_read_unlock();
		put_task_struct(task);
	}
	return net;
}

static struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct net *net = get_proc_task_net(dir);
	if (!net)
		return ERR_PTR<struct dentry>(-ENOENT);
	struct dentry *res = net->proc_net ? proc_lookup_de(net->proc_net, dir, dentry) : ERR_PTR<struct dentry>(-ENOENT);
	put_net(net);
	return res;
}

static int proc_tgid_net_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	if (struct net *net = get_proc_task_net(inode)) {
		if (net->proc_net)
			stat->nlink = net->proc_net->nlink;
		put_net(net);
	}
	return 0;
}

static int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
	struct net *net = get_proc_task_net(file_inode(file));
	if (!net)
		return -EINVAL;
	const int ret = net->proc_net ? proc_readdir_de(net->proc_net, file, ctx) : -EINVAL;
	put_net(net);
	return ret;
}

extern "C" const struct inode_operations proc_net_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.getattr = proc_tgid_net_getattr,
};

extern "C" const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_tgid_net_readdir,
};

extern "C" int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size)
{
	BUG_ON(size < static_cast<int>(sizeof(struct seq_net_private)));
	auto *net = static_cast<struct net *>(proc_get_parent_data(inode));
	// An open file keeps its namespace alive; a dying one opens nothing.
	if (!net || !atomic_inc_not_zero(&net->count))
		return -ENXIO;
	auto *p = static_cast<struct seq_net_private *>(__seq_open_private(file, ops, size));
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

extern "C" int seq_release_net(struct inode *inode, struct file *file)
{
	struct net *net = seq_file_net_of(static_cast<struct seq_file *>(file->private_data));
	const int ret = seq_release_private(inode, file);
	put_net(net);
	return ret;
}

extern "C" int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
	auto *net = static_cast<struct net *>(proc_get_parent_data(inode));
	if (!net || !atomic_inc_not_zero(&net->count))
		return -ENXIO;
	if (const int err = single_open(file, show, net)) {
		put_net(net);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(single_open_net);

extern "C" int single_release_net(struct inode *inode, struct file *file)
{
	auto *net = static_cast<struct net *>(static_cast<struct seq_file *>(file->private_data)->private_);
	put_net(net);
	return single_release(inode, file);
}
EXPORT_SYMBOL_GPL(single_release_net);

extern "C" struct net *seq_file_net_of(struct seq_file *seq)
{
	return static_cast<struct seq_net_private *>(seq->private_)->net;
}

extern "C" int proc_net_register_file(struct net *net, const char *name, umode_t mode,
				      const struct file_operations *fops)
{
	return proc_create_data(name, mode, net->proc_net, fops, nullptr) ? 0 : -ENOMEM;
}

extern "C" void proc_net_remove_file(struct net *net, const char *name)
{
	remove_proc_entry(name, net->proc_net);
}

// Boot, from proc_root_init: before the device core fills the directory.
extern "C" void proc_net_init(void)
{
	proc_symlink("net", nullptr, "self/net");
	if (register_pernet_subsys(&proc_net_ns_ops))
		pr_err("proc: cannot make the initial network namespace's directory\n");
}
