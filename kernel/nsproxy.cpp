// Namespace sets: their copy at clone, the unshare and setns calls.
#include <varno/scope_exit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ipc_namespace.h>
#include <varno/fs_struct.h>
#include <varno/mm_types.h>
#include <varno/mnt_namespace.h>
#include <varno/net_namespace.h>
#include <varno/nsproxy.h>
#include <varno/proc_ns.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/user_namespace.h>
#include <varno/utsname.h>
#include <uapi/varno/sched.h>

namespace {
static_assert((CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET) ==
	      CLONE_NAMESPACE_SET_FLAGS);
// What unshare accepts.
constexpr unsigned long UNSHARE_FLAGS = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND |
					CLONE_VM | CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS |
					CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER | CLONE_NEWPID;
static_assert(UNSHARE_FLAGS == 0x7c070f00UL);
} // namespace

extern "C" {
// Whether unprivileged users may create user namespaces (process
// creation's setting).
extern int unprivileged_userns_clone;

struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = &init_net,
};
}

static struct kmem_cache *nsproxy_cachep;

static struct nsproxy *create_nsproxy()
{
	auto *nsproxy = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
	if (nsproxy)
		atomic_set(&nsproxy->count, 1);
	return nsproxy;
}

// Takes a failed copy's error out of the field that received it, so that
// the field reads as not made.
template <typename T>
static long copy_error(T *&field)
{
	const long err = PTR_ERR(field);
	field = nullptr;
	return err;
}

// Drops what a partly made set holds (the kinds not made are null) and
// frees it.
static void free_partial_nsproxy(struct nsproxy *nsp)
{
	if (nsp->net_ns)
		put_net(nsp->net_ns);
	if (nsp->pid_ns_for_children)
		put_pid_ns(nsp->pid_ns_for_children);
	if (nsp->ipc_ns)
		put_ipc_ns(nsp->ipc_ns);
	if (nsp->uts_ns)
		put_uts_ns(nsp->uts_ns);
	if (nsp->mnt_ns)
		put_mnt_ns(nsp->mnt_ns);
	kmem_cache_free(nsproxy_cachep, nsp);
}

extern "C" struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
						 struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	struct nsproxy *new_nsp = create_nsproxy();
	if (!new_nsp)
		return ERR_PTR<struct nsproxy>(-ENOMEM);
	new_nsp->mnt_ns = nullptr;
	new_nsp->uts_ns = nullptr;
	new_nsp->ipc_ns = nullptr;
	new_nsp->pid_ns_for_children = nullptr;
	new_nsp->net_ns = nullptr;
	// Each kind is copied (a new one for its flag) or shared, in turn.
	const long err = [&]() -> long {
		// The mount namespace exists once the mount tree is set up.
		if (tsk->nsproxy->mnt_ns) {
			new_nsp->mnt_ns = copy_mnt_ns(flags, tsk->nsproxy->mnt_ns, user_ns, new_fs);
			if (IS_ERR(new_nsp->mnt_ns))
				return copy_error(new_nsp->mnt_ns);
		}
		new_nsp->uts_ns = copy_utsname(flags, user_ns, tsk->nsproxy->uts_ns);
		if (IS_ERR(new_nsp->uts_ns))
			return copy_error(new_nsp->uts_ns);
		new_nsp->ipc_ns = copy_ipcs(flags, user_ns, tsk->nsproxy->ipc_ns);
		if (IS_ERR(new_nsp->ipc_ns))
			return copy_error(new_nsp->ipc_ns);
		new_nsp->pid_ns_for_children = copy_pid_ns(flags, user_ns, tsk->nsproxy->pid_ns_for_children);
		if (IS_ERR(new_nsp->pid_ns_for_children))
			return copy_error(new_nsp->pid_ns_for_children);
		new_nsp->net_ns = copy_net_ns(flags, user_ns, tsk->nsproxy->net_ns);
		if (IS_ERR(new_nsp->net_ns))
			return copy_error(new_nsp->net_ns);
		return 0;
	}();
	if (err) {
		free_partial_nsproxy(new_nsp);
		return ERR_PTR<struct nsproxy>(err);
	}
	return new_nsp;
}

extern "C" int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	if (!(flags & CLONE_NAMESPACE_SET_FLAGS)) {
		get_nsproxy(old_ns);
		return 0;
	}
	// The child's credentials are already set: with CLONE_NEWUSER their
	// namespace is the new one, in which the creator holds every
	// capability.
	struct user_namespace *user_ns = tsk->cred->user_ns;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// The semaphore undo list cannot be shared across IPC namespaces.
	if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
		return -EINVAL;
	struct nsproxy *new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return static_cast<int>(PTR_ERR(new_ns));
	tsk->nsproxy = new_ns;
	return 0;
}

extern "C" void free_nsproxy(struct nsproxy *ns)
{
	BUG_ON(ns == &init_nsproxy);
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->ipc_ns)
		put_ipc_ns(ns->ipc_ns);
	if (ns->pid_ns_for_children)
		put_pid_ns(ns->pid_ns_for_children);
	if (ns->net_ns)
		put_net(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

extern "C" void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
	might_sleep();
	struct nsproxy *ns = p->nsproxy;
	rcu_assign_pointer(p->nsproxy, new_ns);
	if (ns && atomic_dec_and_test(&ns->count)) {
		// Readers in other tasks may still be looking at the old set
		// (they hold it with preemption off).
		synchronize_sched();
		free_nsproxy(ns);
	}
}

extern "C" void exit_task_namespaces(struct task_struct *p)
{
	switch_task_namespaces(p, nullptr);
}

extern "C" int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
					  struct cred *new_cred, struct fs_struct *new_fs)
{
	if (!(unshare_flags & CLONE_NAMESPACE_SET_FLAGS))
		return 0;
	struct user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	*new_nsp = create_new_namespaces(unshare_flags, current, user_ns, new_fs);
	if (IS_ERR(*new_nsp)) {
		int err = static_cast<int>(PTR_ERR(*new_nsp));
		*new_nsp = nullptr;
		return err;
	}
	return 0;
}

// A private copy of a descriptor table that others share, for CLONE_FILES.
extern "C" int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp)
{
	struct files_struct *fd = current->files;
	*new_fdp = nullptr;
	if (!(unshare_flags & CLONE_FILES) || !fd || atomic_read(&fd->count) <= 1)
		return 0;
	int error = 0;
	*new_fdp = dup_fd(fd, &error);
	return *new_fdp ? 0 : error;
}

// Exec and core dumps work on a table of their own: the caller gets the
// table it shared back in *displaced (null if it had it to itself) and
// releases or restores it.
extern "C" int unshare_files(struct files_struct **displaced)
{
	struct files_struct *copy = nullptr;
	int error = unshare_fd(CLONE_FILES, &copy);
	*displaced = nullptr;
	if (error || !copy)
		return error;
	struct task_struct *task = current;
	SpinLockGuard alloc(task->alloc_lock);
	*displaced = task->files;
	task->files = copy;
	return 0;
}

extern "C" long sys_unshare(unsigned long unshare_flags)
{
	if (unshare_flags & CLONE_NEWUSER)
		unshare_flags |= CLONE_THREAD | CLONE_FS;
	if (unshare_flags & CLONE_THREAD)
		unshare_flags |= CLONE_VM;
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;
	// Undo records cannot follow the task into another IPC namespace.
	if (unshare_flags & CLONE_NEWIPC)
		unshare_flags |= CLONE_SYSVSEM;

	if ((unshare_flags & CLONE_NEWUSER) && !READ_ONCE(unprivileged_userns_clone) &&
	    !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (unshare_flags & ~UNSHARE_FLAGS)
		return -EINVAL;
	// These can only be unshared by a task that already has them to
	// itself, which makes the request a no-op.
	if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && current->mm &&
	    atomic_read(&current->mm->mm_users) > 1)
		return -EINVAL;

	// CLONE_FS: a private copy of a shared file-system context.
	struct fs_struct *new_fs = nullptr;
	if ((unshare_flags & CLONE_FS) && current->fs && current->fs->users > 1) {
		new_fs = copy_fs_struct(current->fs);
		if (!new_fs)
			return -ENOMEM;
	}
	struct files_struct *new_fd = nullptr;
	// Copies not installed (still set here) go when the call returns.
	ScopeExit free_copies([&] {
		if (new_fd)
			put_files_struct(new_fd);
		if (new_fs)
			free_fs_struct(new_fs);
	});
	int err = unshare_fd(unshare_flags, &new_fd);
	if (err)
		return err;
	struct cred *new_cred = nullptr;
	err = unshare_userns(unshare_flags, &new_cred);
	if (err)
		return err;
	struct nsproxy *new_nsproxy = nullptr;
	// A new mount namespace moves the (new) context's root and working
	// directory to their copies.
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs ? new_fs : current->fs);
	if (err) {
		if (new_cred)
			put_cred(new_cred);
		return err;
	}
	// Nothing fails from here on.
	struct task_struct *task = current;
	// A task that stops sharing its semaphore undo list reverses its
	// adjustments now, as at exit, and starts without one; its undo
	// records name semaphores of the IPC namespace it is leaving.
	if (unshare_flags & CLONE_SYSVSEM)
		exit_sem(task);
	if (new_nsproxy)
		switch_task_namespaces(task, new_nsproxy);

	// The displaced context and table, released once the locks are gone.
	struct fs_struct *old_fs = nullptr;
	struct files_struct *old_fd = nullptr;
	if (new_fs || new_fd) {
		SpinLockGuard alloc(task->alloc_lock);
		if (new_fs) {
			struct fs_struct *fs = task->fs;
			SpinLockGuard guard(fs->lock);
			if (!--fs->users)
				old_fs = fs;
			task->fs = new_fs;
			new_fs = nullptr;
		}
		if (new_fd) {
			old_fd = task->files;
			task->files = new_fd;
			new_fd = nullptr;
		}
	}
	if (old_fs)
		free_fs_struct(old_fs);
	if (old_fd)
		put_files_struct(old_fd);

	if (new_cred)
		commit_creds(new_cred);
	return 0;
}

// Enters the namespace ns of kind ops, as setns does once it has found the
// namespace file.
extern "C" int do_setns(const struct proc_ns_operations *ops, void *ns, int nstype)
{
	if (nstype && ops->type != nstype)
		return -EINVAL;
	struct task_struct *tsk = current;
	struct nsproxy *new_nsproxy = create_new_namespaces(0, tsk, current_user_ns(), tsk->fs);
	if (IS_ERR(new_nsproxy))
		return static_cast<int>(PTR_ERR(new_nsproxy));
	int err = ops->install(new_nsproxy, ns);
	if (err) {
		free_nsproxy(new_nsproxy);
		return err;
	}
	switch_task_namespaces(tsk, new_nsproxy);
	return 0;
}

extern "C" long sys_setns(int fd, int nstype)
{
	struct file *file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return PTR_ERR(file);
	struct proc_ns *ei = get_proc_ns(file_inode(file));
	int err = do_setns(ei->ns_ops, ei->ns, nstype);
	fput(file);
	return err;
}

// With the other process caches at start-up (proc_caches_init): a kernel
// thread started by driver_init (kdevtmpfs) already unshares namespaces.
extern "C" void __init nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 8, SLAB_PANIC, nullptr);
}
