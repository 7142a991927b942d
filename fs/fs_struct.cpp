// A task's file-system context: root, working directory and umask. Tasks
// that share one count it in users; changes of root and pwd bump the
// sequence count so lock-free walkers can read both consistently.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs_struct.h>
#include <varno/init.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <uapi/varno/sched.h>

struct kmem_cache *fs_cachep;

struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = {0},
	.umask = 0022,
	.in_exec = 0,
	.root = {nullptr, nullptr},
	.pwd = {nullptr, nullptr},
};

// Points one of fs's paths (its root or its working directory) at path and
// drops the reference the old one held, outside the lock.
static void set_fs_path(struct fs_struct *fs, struct path fs_struct::*which, const struct path *path)
{
	path_get(path);
	struct path old;
	{
		SpinLockGuard guard(fs->lock);
		write_seqcount_begin(&fs->seq);
		old = fs->*which;
		fs->*which = *path;
		write_seqcount_end(&fs->seq);
	}
	if (old.dentry)
		path_put(&old);
}

extern "C" void set_fs_root(struct fs_struct *fs, const struct path *path)
{
	set_fs_path(fs, &fs_struct::root, path);
}
EXPORT_SYMBOL(set_fs_root);

extern "C" void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
	set_fs_path(fs, &fs_struct::pwd, path);
}
EXPORT_SYMBOL(set_fs_pwd);

static inline int replace_path(struct path *p, const struct path *old, const struct path *new_path)
{
	if (likely(p->dentry != old->dentry || p->mnt != old->mnt))
		return 0;
	*p = *new_path;
	return 1;
}

extern "C" void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	int count = 0;
	{
		ReadLockGuard guard(tasklist_lock);
		struct task_struct *g, *p;
		for_each_process(g) for_each_thread(g, p) {
			// The task lock keeps p->fs from changing under us.
			SpinLockGuard task_guard(p->alloc_lock);
			struct fs_struct *fs = p->fs;
			if (!fs)
				continue;
			int hits = 0;
			SpinLockGuard fs_guard(fs->lock);
			write_seqcount_begin(&fs->seq);
			hits += replace_path(&fs->root, old_root, new_root);
			hits += replace_path(&fs->pwd, old_root, new_root);
			write_seqcount_end(&fs->seq);
			while (hits--) {
				count++;
				path_get(new_root);
			}
		}
	}
	while (count--)
		path_put(old_root);
}

extern "C" void free_fs_struct(struct fs_struct *fs)
{
	if (fs->root.dentry)
		path_put(&fs->root);
	if (fs->pwd.dentry)
		path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

extern "C" void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;
	if (!fs)
		return;
	bool kill;
	{
		SpinLockGuard task_guard(tsk->alloc_lock);
		SpinLockGuard guard(fs->lock);
		tsk->fs = nullptr;
		kill = !--fs->users;
	}
	if (kill)
		free_fs_struct(fs);
}

extern "C" struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	auto *fs = static_cast<struct fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
	if (fs) {
		fs->users = 1;
		fs->in_exec = 0;
		spin_lock_init(&fs->lock);
		seqcount_init(&fs->seq);
		fs->umask = old->umask;

		SpinLockGuard guard(old->lock);
		fs->root = old->root;
		if (fs->root.dentry)
			path_get(&fs->root);
		fs->pwd = old->pwd;
		if (fs->pwd.dentry)
			path_get(&fs->pwd);
	}
	return fs;
}

extern "C" int unshare_fs_struct(void)
{
	struct fs_struct *fs = current->fs;
	struct fs_struct *new_fs = copy_fs_struct(fs);
	if (!new_fs)
		return -ENOMEM;
	bool kill;
	{
		SpinLockGuard task_guard(current->alloc_lock);
		SpinLockGuard guard(fs->lock);
		kill = !--fs->users;
		current->fs = new_fs;
	}
	if (kill)
		free_fs_struct(fs);
	return 0;
}
EXPORT_SYMBOL(unshare_fs_struct);

extern "C" int current_umask(void)
{
	return current->fs->umask;
}
EXPORT_SYMBOL(current_umask);

extern "C" int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;
	if (clone_flags & CLONE_FS) {
		// The parent's exec refuses to go on while another task shares
		// its context.
		SpinLockGuard guard(fs->lock);
		if (fs->in_exec)
			return -EAGAIN;
		fs->users++;
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	if (!tsk->fs)
		return -ENOMEM;
	return 0;
}

extern "C" void __init fs_struct_cache_init(void)
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
}

// The umask system call: the old mask.
extern "C" long sys_umask(int mask)
{
	struct fs_struct *fs = current->fs;
	// Only this task's context changes: an exchange is enough.
	return xchg(&fs->umask, mask & 0777);
}
