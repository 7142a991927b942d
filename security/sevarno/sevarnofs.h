// The SEVarno control file system's shared state and helpers, between its
// files: sevarnofs.cpp (mount and core files), sevarnofs_query.cpp (the
// transaction files) and sevarnofs_dirs.cpp (the directories rebuilt from
// each policy and the cache's files).
#pragma once

#include <varno/fs.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/types.h>

struct dentry;
struct inode;
struct super_block;
struct task_struct;
struct vfsmount;

// Audit record types of the control file system.
inline constexpr int AUDIT_MAC_POLICY_LOAD = 1403;
inline constexpr int AUDIT_MAC_STATUS = 1404;


// The magic of the file system.
inline constexpr unsigned long SEVARNO_MAGIC = 0xf97cff8c;

// The largest policy "load" accepts.
inline constexpr size_t SEL_LOAD_MAX = 64 * 1024 * 1024;

extern "C" {
// 1: the memory-mapping hooks check the protection the program asked for;
// "checkreqprot=" and the checkreqprot file.
extern unsigned int sevarno_checkreqprot;

// The "null" device node of the control file system and its mount: what
// the execution hooks open in place of files a new context may not use.
extern struct path sevarno_null;

int init_sel_fs(void);
}

namespace sevarnofs {

// Serialises policy loads, boolean files and commits, and the policy file.
extern struct mutex sel_mutex;
// The running counter of directory inode numbers.
extern unsigned long sel_last_ino;

// Access check of task against the "security" object: -EACCES without a
// security record, else the cache's answer.
int task_has_security(struct task_struct *tsk, u32 perms);

// The inode and directory helpers.
struct inode *sel_make_inode(struct super_block *sb, int mode);
int sel_make_dir(struct inode *dir, struct dentry *dentry, unsigned long *ino);
// A new directory `name` in dir; an error pointer on failure.
struct dentry *sel_make_subdir(struct dentry *dir, const char *name, unsigned long *ino);
// A new file `name` in dir with the mode, operations and inode number;
// an error pointer on failure.
struct dentry *sel_make_file(struct dentry *dir, const char *name, int mode, const struct file_operations *fops,
			     unsigned long ino);
void sel_remove_entries(struct dentry *de);

// A small read file's answer: one number formatted from the file
// position, no newline.
ssize_t sel_read_formatted(char __user *buf, size_t count, loff_t *ppos, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));

// The common small-write rules: a page-sized copy of the user's bytes at
// position 0 parsed with fmt into *val. 0 or the error.
int sel_write_int(const char __user *buf, size_t count, loff_t *ppos, int *val);
int sel_write_uint(const char __user *buf, size_t count, loff_t *ppos, unsigned int *val);
// The permission perms of the current task, then sel_write_uint.
int sel_write_uint_checked(u32 perms, const char __user *buf, size_t count, loff_t *ppos, unsigned int *val);

// The transaction files (sevarnofs_query.cpp): the operations of context,
// access, create, relabel, user and member.
extern const struct file_operations transaction_ops;

// The directories (sevarnofs_dirs.cpp).
extern const struct file_operations sel_commit_bools_ops;
extern struct dentry *bool_dir;
extern struct dentry *class_dir;
extern struct dentry *policycap_dir;
// Rebuilt after each load, under sel_mutex; the first error.
int sel_make_bools(void);
int sel_make_classes(void);
int sel_make_policycap(void);
// Made at mount.
int sel_make_avc_files(struct dentry *dir);
int sel_make_initcon_files(struct dentry *dir);

} // namespace sevarnofs
