// What the files of the proc file system share: the proc inode, the use
// references of entries, the per-process directory rows and helpers.
#pragma once

#include <varno/atomic.h>
#include <varno/fs.h>
#include <varno/pid.h>
#include <varno/proc_fs.h>
#include <varno/proc_ns.h>
#include <varno/sched.h>
#include <varno/types.h>

struct ctl_table;
struct ctl_table_header;
struct dentry;
struct dir_context;
struct mm_struct;
struct path;
struct proc_ns_operations;
struct seq_file;

// The three producer kinds of a per-process row.
union proc_op {
	int (*proc_get_link)(struct dentry *dentry, struct path *path);
	int (*proc_read)(struct task_struct *task, char *page);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);
};


// The in-memory inode of proc; the generic inode sits at its end.
struct proc_inode {
	struct pid *pid; // counted
	int fd;
	union proc_op op;
	struct proc_dir_entry *pde; // counted
	struct ctl_table_header *sysctl; // counted (count)
	struct ctl_table *sysctl_entry;
	struct proc_ns ns;
	struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return reinterpret_cast<struct proc_inode *>(reinterpret_cast<char *>(const_cast<struct inode *>(inode)) -
						    __builtin_offsetof(struct proc_inode, vfs_inode));
}

static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }

static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }

static inline struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

// One row of a per-process directory table.
struct pid_entry {
	const char *name;
	int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

// The readdir position of the first process in the proc root, and the
// position past the last possible one.
inline constexpr loff_t FIRST_PROCESS_ENTRY = 256;
inline constexpr loff_t PROC_PID_END = 4194304 + 257;
// Decimal ids fit in 13 bytes with their terminator.
inline constexpr int PROC_NUMBUF = 13;

// The page-producer files return at most this much per read call.
inline constexpr size_t PROC_BLOCK_SIZE = 3072;

static inline struct pid_namespace *proc_sb_ns(const struct super_block *sb)
{
	return static_cast<struct pid_namespace *>(sb->s_fs_info);
}

extern "C" {
// generic.cpp
extern spinlock_t proc_subdir_lock;
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);
void pde_put(struct proc_dir_entry *pde);
bool use_pde(struct proc_dir_entry *pde);
void unuse_pde(struct proc_dir_entry *pde);
void proc_entry_rundown(struct proc_dir_entry *de);

// inode.cpp
extern const struct super_operations proc_sops;
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_init_inodecache(void);
int proc_fill_super(struct super_block *sb);

// root.cpp
int proc_parse_options(char *options, struct pid_namespace *ns);

// self.cpp
extern unsigned int self_inum;
int proc_setup_self(struct super_block *sb);
void proc_self_init(void);

// base.cpp
extern const struct dentry_operations pid_dentry_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct file_operations proc_single_file_operations;
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
		     int (*instantiate)(struct inode *, struct dentry *, struct task_struct *, const void *),
		     struct task_struct *task, const void *ptr);
bool proc_fd_access_allowed(struct inode *inode);
bool task_dumpable(struct task_struct *task);
void task_dump_owner(struct task_struct *task, kuid_t *uid, kgid_t *gid);
// The decimal id of a /proc name, or ~0U when the name is not one.
unsigned int name_to_int(const struct qstr *qstr);

// array.cpp
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
extern const struct file_operations proc_tid_children_operations;

// task_mmu.cpp
void task_mem(struct seq_file *m, struct mm_struct *mm);
unsigned long task_vsize(struct mm_struct *mm);
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident);
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_pid_numa_maps_operations;
extern const struct file_operations proc_tid_numa_maps_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;

// fd.cpp
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;

// map_files.cpp
extern const struct inode_operations proc_map_files_inode_operations;
extern const struct file_operations proc_map_files_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;

// namespaces.cpp
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;

// proc_sysctl.cpp
int proc_sys_init(void);
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head);

// proc_tty.cpp
void proc_tty_init(void);
// proc_net.cpp: the initial namespace's "net" directory and the root link to it.
void proc_net_init(void);
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;

// fs/proc_namespace.cpp
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

// pid_mem.cpp: the seek of mem, kpagecount and kpageflags.
loff_t mem_lseek(struct file *file, loff_t offset, int orig);
// pid_mem.cpp: the mem and environ files of a process directory.
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_environ_operations;
}

// The directory-listing helpers: each emits one name at the context's
// position; false when the caller's buffer is full.
static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

bool proc_emit_dots(struct file *file, struct dir_context *ctx);
