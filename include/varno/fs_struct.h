// A task's file-system context: its root, its working directory and its
// file-creation mask, shared by the tasks that fork let share it.
#pragma once

#include <varno/path.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>

struct task_struct;
struct kmem_cache;

struct fs_struct {
	// Tasks using this context.
	int users;
	// Guards every member.
	spinlock_t lock;
	// Bumped around every change of root or pwd, for lock-free readers.
	seqcount_t seq;
	int umask;
	// Owned by program execution and fork; a copy starts with 0.
	int in_exec;
	// Both hold a reference (an empty path holds none).
	struct path root, pwd;
};

extern "C" {
extern struct fs_struct init_fs;
extern struct kmem_cache *fs_cachep;

void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
// A new private copy with references on root and pwd, or NULL.
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
// Detaches the task's context, freeing it with its last user.
void exit_fs(struct task_struct *tsk);
// Gives the current task a private copy: 0 or -ENOMEM.
int unshare_fs_struct(void);
// Redirects every task whose root or pwd is exactly old_root.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
int current_umask(void);
// Fork: share (CLONE_FS) or copy the parent's context.
int copy_fs(unsigned long clone_flags, struct task_struct *tsk);
// Creates fs_cachep at start-up.
void fs_struct_cache_init(void);
}

// Copy the path under the context's lock and take a reference.
static inline void get_fs_root(struct fs_struct *fs, struct path *root)
{
	SpinLockGuard guard(fs->lock);
	*root = fs->root;
	path_get(root);
}

static inline void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	SpinLockGuard guard(fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
}
