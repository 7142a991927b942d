// The proc file system's registration interface: every subsystem publishes
// its files, directories and links under /proc through these calls.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <varno/uidgid.h>

// Magic number of the proc super block.
inline constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;

struct completion;
struct file;
struct file_operations;
struct inode;
struct inode_operations;
struct pid_namespace;
struct seq_file;
struct task_struct;
struct tty_driver;

// One node of the proc tree. Allocated zeroed with its name appended;
// freed when count drops to 0.
struct proc_dir_entry {
	unsigned int low_ino;
	umode_t mode;
	unsigned int nlink; // 2 + subdirectories for a directory; 0 once removed
	kuid_t uid;
	kgid_t gid;
	loff_t size; // the target length for a link
	const struct inode_operations *proc_iops;
	const struct file_operations *proc_fops;
	// Sibling and child lists; proc_subdir_lock.
	struct proc_dir_entry *next, *parent, *subdir;
	void *data; // the registrant's; the target text for a link
	atomic_t count;
	// Calls inside the registrant's operations; biased by 0x80000000 once
	// removal starts.
	atomic_t in_use;
	struct completion *pde_unload_completion;
	struct list_head pde_openers; // pde_unload_lock
	spinlock_t pde_unload_lock;
	u8 namelen;
	char name[];
};

extern "C" {
extern struct proc_dir_entry proc_root;

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct file_operations *proc_fops, void *data);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
				       void *data);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

// Boot: the file system type and the fixed root entries.
void proc_root_init(void);
// Mount of a pid namespace's own proc, made when its init is forked.
int pid_ns_prepare_proc(struct pid_namespace *ns);
void pid_ns_release_proc(struct pid_namespace *ns);
// Task release: drops the task's cached directories.
void proc_flush_task(struct task_struct *task);

// /proc/tty: terminal drivers come and go.
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

struct net;
struct seq_file;
struct seq_operations;
struct inode;
struct file;
// /proc/net files of a network namespace (fs/proc/proc_net.cpp):
// registering gives 0 or -ENOMEM.
int proc_net_register_file(struct net *net, const char *name, umode_t mode, const struct file_operations *fops);
void proc_net_remove_file(struct net *net, const char *name);
struct net *seq_file_net_of(struct seq_file *seq);
int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size);
int seq_release_net(struct inode *inode, struct file *file);
// A single-record file of the namespace: the show function's data
// (seq->private_) is the namespace, held while the file is open.
int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *));
int single_release_net(struct inode *inode, struct file *file);
}

static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
						 const struct file_operations *proc_fops)
{
	return proc_create_data(name, mode, parent, proc_fops, nullptr);
}
