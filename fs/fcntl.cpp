// fcntl, the owner of a file that receives SIGIO and SIGURG, and the
// asynchronous-notification lists.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/pid.h>
#include <varno/pipe_fs_i.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <varno/shmem_fs.h>
#include <varno/user_namespace.h>
#include <varno/security.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/signal.h>

// The flags F_SETFL may change.
static constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;
static_assert(SETFL_MASK == 0x44c00);

static int setfl(int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	int error = 0;

	// Append-only files stay append-only.
	if (((arg ^ filp->f_flags) & O_APPEND) && (inode->i_flags & S_APPEND))
		return -EPERM;
	if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
		if (!inode_owner_or_capable(inode))
			return -EPERM;
	if (arg & O_DIRECT) {
		if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	if (filp->f_op->check_flags)
		error = filp->f_op->check_flags(static_cast<int>(arg));
	if (error)
		return error;

	// fasync sets or clears FASYNC itself.
	if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
		error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
		if (error < 0)
			return error;
		if (error > 0)
			error = 0;
	}
	SpinLockGuard guard(filp->f_lock);
	filp->f_flags = static_cast<unsigned int>((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
	return error;
}

extern "C" void f_modown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
	WriteLockIrqSaveGuard guard(filp->f_owner.lock);
	if (force || !filp->f_owner.pid) {
		put_pid(filp->f_owner.pid);
		filp->f_owner.pid = get_pid(pid);
		filp->f_owner.pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();
			filp->f_owner.uid = cred->uid;
			filp->f_owner.euid = cred->euid;
		}
	}
}

extern "C" int __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
	int err = security_file_set_fowner(filp);
	if (err)
		return err;
	f_modown(filp, pid, type, force);
	return 0;
}

extern "C" int f_setown(struct file *filp, unsigned long arg, int force)
{
	enum pid_type type = PIDTYPE_PID;
	long who = static_cast<int>(arg);
	if (who < 0) {
		type = PIDTYPE_PGID;
		who = -who;
	}
	rcu_read_lock();
	// The group of the most negative int has no number: no process has
	// it, so the owner is cleared as for any other unknown number.
	struct pid *pid = who <= INT_MAX ? find_vpid(static_cast<int>(who)) : nullptr;
	int result = __f_setown(filp, pid, type, force);
	rcu_read_unlock();
	return result;
}

extern "C" void f_delown(struct file *filp)
{
	f_modown(filp, nullptr, PIDTYPE_PID, 1);
}

extern "C" pid_t f_getown(struct file *filp)
{
	ReadLockIrqSaveGuard guard(filp->f_owner.lock);
	pid_t pid = pid_vnr(filp->f_owner.pid);
	if (filp->f_owner.pid_type == PIDTYPE_PGID)
		pid = -pid;
	return pid;
}

static int f_setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner;
	if (copy_from_user(&owner, reinterpret_cast<const void __user *>(arg), sizeof(owner)))
		return -EFAULT;
	enum pid_type type;
	switch (owner.type) {
	case F_OWNER_TID:
		type = PIDTYPE_MAX;
		break;
	case F_OWNER_PID:
		type = PIDTYPE_PID;
		break;
	case F_OWNER_PGRP:
		type = PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	rcu_read_lock();
	struct pid *pid = find_vpid(owner.pid);
	int ret;
	if (owner.pid && !pid)
		ret = -ESRCH;
	else
		ret = __f_setown(filp, pid, type, 1);
	rcu_read_unlock();
	return ret;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner = {};
	int ret = 0;
	{
		ReadLockIrqSaveGuard guard(filp->f_owner.lock);
		owner.pid = pid_vnr(filp->f_owner.pid);
		switch (filp->f_owner.pid_type) {
		case PIDTYPE_MAX:
			owner.type = F_OWNER_TID;
			break;
		case PIDTYPE_PID:
			owner.type = F_OWNER_PID;
			break;
		case PIDTYPE_PGID:
			owner.type = F_OWNER_PGRP;
			break;
		default:
			WARN_ON(true);
			ret = -EINVAL;
			break;
		}
	}
	if (!ret && copy_to_user(reinterpret_cast<void __user *>(arg), &owner, sizeof(owner)))
		ret = -EFAULT;
	return ret;
}

static int f_getowner_uids(struct file *filp, unsigned long arg)
{
	struct user_namespace *user_ns = current_user_ns();
	auto __user *dst = reinterpret_cast<u32 __user *>(arg);
	u32 src[2];
	{
		ReadLockIrqSaveGuard guard(filp->f_owner.lock);
		src[0] = from_kuid(user_ns, filp->f_owner.uid);
		src[1] = from_kuid(user_ns, filp->f_owner.euid);
	}
	// Both stores are tried.
	int err = put_user(src[0], &dst[0]);
	err |= put_user(src[1], &dst[1]);
	return err ? -EFAULT : 0;
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	long err = -EINVAL;
	switch (cmd) {
	case F_DUPFD:
		err = f_dupfd(static_cast<unsigned int>(arg), filp, 0);
		break;
	case F_DUPFD_CLOEXEC:
		err = f_dupfd(static_cast<unsigned int>(arg), filp, O_CLOEXEC);
		break;
	case F_GETFD:
		err = get_close_on_exec(static_cast<unsigned int>(fd)) ? FD_CLOEXEC : 0;
		break;
	case F_SETFD:
		err = 0;
		set_close_on_exec(static_cast<unsigned int>(fd), static_cast<int>(arg & FD_CLOEXEC));
		break;
	case F_GETFL:
		err = filp->f_flags;
		break;
	case F_SETFL:
		err = setfl(fd, filp, arg);
		break;
	case F_GETOWN:
		// A negative answer is a process group, not an error.
		err = f_getown(filp);
		break;
	case F_SETOWN:
		err = f_setown(filp, arg, 1);
		break;
	case F_GETOWN_EX:
		err = f_getown_ex(filp, arg);
		break;
	case F_SETOWN_EX:
		err = f_setown_ex(filp, arg);
		break;
	case F_GETOWNER_UIDS:
		err = f_getowner_uids(filp, arg);
		break;
	case F_GETSIG:
		err = filp->f_owner.signum;
		break;
	case F_SETSIG:
		// 0 means plain SIGIO; anything past the last signal is refused.
		if (arg > SIGRTMAX)
			break;
		err = 0;
		WRITE_ONCE(filp->f_owner.signum, static_cast<int>(arg));
		break;
	case F_GETLK:
	case F_OFD_GETLK:
		err = fcntl_getlk(filp, cmd, reinterpret_cast<struct flock __user *>(arg));
		break;
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		err = fcntl_setlk(static_cast<unsigned int>(fd), filp, cmd, reinterpret_cast<struct flock __user *>(arg));
		break;
	case F_SETLEASE:
		err = fcntl_setlease(static_cast<unsigned int>(fd), filp, static_cast<long>(arg));
		break;
	case F_GETLEASE:
		err = fcntl_getlease(filp);
		break;
	case F_NOTIFY:
		err = fcntl_dirnotify(fd, filp, arg);
		break;
	case F_ADD_SEALS:
	case F_GET_SEALS:
		err = shmem_fcntl(filp, cmd, arg);
		break;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		err = pipe_fcntl(filp, cmd, static_cast<unsigned int>(arg));
		break;
	default:
		break;
	}
	return err;
}

static bool check_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

extern "C" long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	FdRawGuard f(fd);
	if (!f)
		return -EBADF;
	if ((f.file()->f_mode & FMODE_PATH) && !check_fcntl_cmd(cmd))
		return -EBADF;
	if (int err = security_file_fcntl(f.file(), cmd, arg))
		return err;
	return do_fcntl(static_cast<int>(fd), cmd, arg, f.file());
}

// ---- Signal delivery to owners ----

// Band of a POLL_* reason, indexed by reason - POLL_IN.
static constexpr long band_table[6] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

static bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sigio)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	bool ok = (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
		   uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) || uid_eq(fown->uid, cred->uid)) &&
		  !security_file_send_sigiotask(p, fown, sigio);
	rcu_read_unlock();
	return ok;
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason, bool group)
{
	const int signum = READ_ONCE(fown->signum);
	if (!sigio_perm(p, fown, signum))
		return;
	if (signum) {
		struct siginfo si = {};
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		const unsigned int idx = static_cast<unsigned int>(reason - POLL_IN);
		si.si_band = idx < 6 ? band_table[idx] : -1;
		si.si_fd = fd;
		if (!do_send_sig_info(signum, &si, p, group))
			return;
		// The queue is full: fall back to a plain SIGIO.
	}
	do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

// Calls signal(task, group) for each task the owner names, with the
// owner's lock and the task list read-held; group is false for an owner
// that is one thread. Returns whether an owner is set.
template <typename Signal>
static bool signal_owner(struct fown_struct *fown, Signal signal)
{
	ReadLockIrqSaveGuard guard(fown->lock);
	enum pid_type type = fown->pid_type;
	bool group = true;
	if (type == PIDTYPE_MAX) {
		group = false;
		type = PIDTYPE_PID;
	}
	struct pid *pid = fown->pid;
	if (!pid)
		return false;
	struct task_struct *p;
	ReadLockGuard tasklist_guard(tasklist_lock);
	do_each_pid_task(pid, type, p) {
		signal(p, group);
	} while_each_pid_task(pid, type, p);
	return true;
}

extern "C" void send_sigio(struct fown_struct *fown, int fd, int band)
{
	signal_owner(fown, [&](struct task_struct *p, bool group) { send_sigio_to_task(p, fown, fd, band, group); });
}

extern "C" int send_sigurg(struct fown_struct *fown)
{
	return signal_owner(fown, [&](struct task_struct *p, bool group) {
		if (sigio_perm(p, fown, SIGURG))
			do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
	});
}

// ---- Asynchronous-notification lists ----

static constinit DEFINE_SPINLOCK(fasync_lock);
static constinit struct kmem_cache *fasync_cache;

extern "C" int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	int result = 0;
	SpinLockGuard file_guard(filp->f_lock);
	SpinLockGuard list_guard(fasync_lock);
	for (struct fasync_struct **fp = fapp; *fp; fp = &(*fp)->fa_next) {
		struct fasync_struct *fa = *fp;
		if (fa->fa_file != filp)
			continue;
		{
			SpinLockIrqGuard guard(fa->fa_lock);
			fa->fa_file = nullptr;
		}
		*fp = fa->fa_next;
		call_rcu_sched(&fa->fa_rcu, [](struct callback_head *head) {
			kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
		});
		filp->f_flags &= ~FASYNC;
		result = 1;
		break;
	}
	return result;
}

extern "C" struct fasync_struct *fasync_alloc(void)
{
	return static_cast<struct fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

extern "C" void fasync_free(struct fasync_struct *entry)
{
	kmem_cache_free(fasync_cache, entry);
}

extern "C" struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
						     struct fasync_struct *new_entry)
{
	SpinLockGuard file_guard(filp->f_lock);
	SpinLockGuard list_guard(fasync_lock);
	for (struct fasync_struct *fa = *fapp; fa; fa = fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		SpinLockIrqGuard guard(fa->fa_lock);
		fa->fa_fd = fd;
		return fa;
	}
	spin_lock_init(&new_entry->fa_lock);
	new_entry->magic = FASYNC_MAGIC;
	new_entry->fa_file = filp;
	new_entry->fa_fd = fd;
	new_entry->fa_next = *fapp;
	__atomic_store_n(fapp, new_entry, __ATOMIC_RELEASE);
	filp->f_flags |= FASYNC;
	return nullptr;
}

static int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *new_entry = fasync_alloc();
	if (!new_entry)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
		fasync_free(new_entry);
		return 0;
	}
	return 1;
}

extern "C" int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	return fasync_add_entry(fd, filp, fapp);
}

static void kill_fasync_rcu(struct fasync_struct *fa, int sig, int band)
{
	while (fa) {
		if (fa->magic != FASYNC_MAGIC) {
			pr_err("kill_fasync: bad magic number in fasync_struct!\n");
			return;
		}
		{
			SpinLockIrqSaveGuard guard(fa->fa_lock);
			if (fa->fa_file) {
				struct fown_struct *fown = &fa->fa_file->f_owner;
				// SIGURG has its own delivery to owners without a
				// chosen signal.
				if (!(sig == SIGURG && fown->signum == 0))
					send_sigio(fown, fa->fa_fd, band);
			}
		}
		fa = __atomic_load_n(&fa->fa_next, __ATOMIC_ACQUIRE);
	}
}

extern "C" void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	if (__atomic_load_n(fp, __ATOMIC_RELAXED)) {
		rcu_read_lock();
		kill_fasync_rcu(__atomic_load_n(fp, __ATOMIC_ACQUIRE), sig, band);
		rcu_read_unlock();
	}
}

static int __init fcntl_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC, nullptr);
	return 0;
}
module_init(fcntl_init);
