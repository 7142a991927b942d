// File locks and leases: POSIX record locks (owned by a process's
// descriptor table, or by an open file for open-file-description locks),
// whole-file flock locks, leases, the blocking of waiters with deadlock
// detection, the release of locks at close, the mandatory-locking checks,
// and /proc/locks.
//
// Lock order: an inode's i_lock, then blocked_lock_lock; i_lock, then one
// part of file_lock_lglock. /proc/locks takes every part of
// file_lock_lglock and then blocked_lock_lock, never i_lock. Nobody sleeps
// under these locks: a woken requester redoes its whole request.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/lglock.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/signal.h>
#include <uapi/varno/stat.h>

#include <trace/events/filelock.h>

#include "locks_rules.h"

static_assert(locks_rules::offset_max == OFFSET_MAX);
static_assert(locks_rules::type_read == F_RDLCK && locks_rules::type_write == F_WRLCK &&
	      locks_rules::type_unlock == F_UNLCK);
static_assert(locks_rules::err_inval == EINVAL && locks_rules::err_overflow == EOVERFLOW &&
	      locks_rules::err_nolck == ENOLCK && locks_rules::err_noent == ENOENT);

int leases_enable = 1;
int lease_break_time = 45;

static constinit struct kmem_cache *filelock_cache;

// Every applied lock, on the list of the CPU that inserted it; the list of
// a CPU is guarded by that CPU's part of file_lock_lglock.
DEFINE_STATIC_LGLOCK(file_lock_lglock);
static DEFINE_PER_CPU(struct hlist_head, file_lock_list);

// Blocked POSIX requests whose blocker is a process-owned POSIX lock, by
// the requester's owner; with every fl_block list and every waiter's
// fl_next, guarded by blocked_lock_lock.
static constexpr unsigned int BLOCKED_HASH_BITS = 7;
static constinit struct hlist_head blocked_hash[1U << BLOCKED_HASH_BITS];
static constinit DEFINE_SPINLOCK(blocked_lock_lock);

// Longest chain of waiting owners followed by deadlock detection.
static constexpr int MAX_DEADLK_ITERATIONS = 10;

// This CPU's part of file_lock_lglock, or a named CPU's part. The kernel
// reschedules only at explicit points, so the holder keeps its CPU.
class LgLocalGuard {
public:
	[[nodiscard]] explicit LgLocalGuard(int cpu) : cpu_(cpu) { lg_local_lock_cpu(&file_lock_lglock, cpu_); }
	~LgLocalGuard() { lg_local_unlock_cpu(&file_lock_lglock, cpu_); }
	LgLocalGuard(const LgLocalGuard &) = delete;
	LgLocalGuard &operator=(const LgLocalGuard &) = delete;

private:
	int cpu_;
};

static bool lease_breaking(const struct file_lock *fl)
{
	return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
}

static int target_leasetype(const struct file_lock *fl)
{
	if (fl->fl_flags & FL_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->fl_flags & FL_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->fl_type;
}

static pid_t current_tgid() { return task_tgid_nr(current); }

// ---- Records ----

static void locks_init_lock_heads(struct file_lock *fl)
{
	INIT_HLIST_NODE(&fl->fl_link);
	INIT_LIST_HEAD(&fl->fl_block);
	init_waitqueue_head(&fl->fl_wait);
}

extern "C" struct file_lock *locks_alloc_lock(void)
{
	auto *fl = static_cast<struct file_lock *>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));
	if (fl)
		locks_init_lock_heads(fl);
	return fl;
}
EXPORT_SYMBOL_GPL(locks_alloc_lock);

extern "C" void locks_init_lock(struct file_lock *fl)
{
	memset(fl, 0, sizeof(*fl));
	locks_init_lock_heads(fl);
}
EXPORT_SYMBOL(locks_init_lock);

extern "C" void locks_release_private(struct file_lock *fl)
{
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
}
EXPORT_SYMBOL_GPL(locks_release_private);

extern "C" void locks_free_lock(struct file_lock *fl)
{
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_block));
	BUG_ON(!hlist_unhashed(&fl->fl_link));
	locks_release_private(fl);
	fl->fl_lmops = nullptr;
	kmem_cache_free(filelock_cache, fl);
}
EXPORT_SYMBOL(locks_free_lock);

static void locks_copy_private(struct file_lock *new_fl, struct file_lock *fl)
{
	new_fl->fl_ops = fl->fl_ops;
	new_fl->fl_lmops = fl->fl_lmops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(new_fl, fl);
}

extern "C" void __locks_copy_lock(struct file_lock *new_fl, const struct file_lock *fl)
{
	new_fl->fl_owner = fl->fl_owner;
	new_fl->fl_pid = fl->fl_pid;
	new_fl->fl_file = nullptr;
	new_fl->fl_flags = fl->fl_flags;
	new_fl->fl_type = fl->fl_type;
	new_fl->fl_start = fl->fl_start;
	new_fl->fl_end = fl->fl_end;
	new_fl->fl_ops = nullptr;
	new_fl->fl_lmops = nullptr;
}
EXPORT_SYMBOL(__locks_copy_lock);

extern "C" void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl)
{
	locks_release_private(new_fl);
	__locks_copy_lock(new_fl, fl);
	new_fl->fl_file = fl->fl_file;
	locks_copy_private(new_fl, fl);
}
EXPORT_SYMBOL(locks_copy_lock);

static int assign_type(struct file_lock *fl, long type)
{
	switch (type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->fl_type = static_cast<unsigned char>(type);
		return 0;
	default:
		return -EINVAL;
	}
}

// ---- Blocking and waking ----

static bool posix_same_owner(const struct file_lock *a, const struct file_lock *b)
{
	if (a->fl_lmops && a->fl_lmops->lm_compare_owner)
		return b->fl_lmops == a->fl_lmops &&
		       a->fl_lmops->lm_compare_owner(const_cast<struct file_lock *>(a), const_cast<struct file_lock *>(b));
	return a->fl_owner == b->fl_owner;
}

static unsigned long posix_owner_key(struct file_lock *fl)
{
	if (fl->fl_lmops && fl->fl_lmops->lm_owner_key)
		return fl->fl_lmops->lm_owner_key(fl);
	return reinterpret_cast<unsigned long>(fl->fl_owner);
}

static struct hlist_head *blocked_bucket(unsigned long key)
{
	return &blocked_hash[hash_64(key, BLOCKED_HASH_BITS)];
}

static void __locks_delete_block_locked(struct file_lock *waiter)
{
	lockdep_assert_held(&blocked_lock_lock);
	hlist_del_init(&waiter->fl_link);
	list_del_init(&waiter->fl_block);
	waiter->fl_next = nullptr;
}

extern "C" void locks_delete_block(struct file_lock *waiter)
{
	SpinLockGuard guard(blocked_lock_lock);
	__locks_delete_block_locked(waiter);
}
EXPORT_SYMBOL(locks_delete_block);

extern "C" int posix_unblock_lock(struct file_lock *waiter)
{
	SpinLockGuard guard(blocked_lock_lock);
	if (!waiter->fl_next)
		return -ENOENT;
	__locks_delete_block_locked(waiter);
	return 0;
}
EXPORT_SYMBOL(posix_unblock_lock);

static void __locks_insert_block_locked(struct file_lock *blocker, struct file_lock *waiter)
{
	lockdep_assert_held(&blocked_lock_lock);
	BUG_ON(!list_empty(&waiter->fl_block));
	waiter->fl_next = blocker;
	list_add_tail(&waiter->fl_block, &blocker->fl_block);
	if (IS_POSIX(blocker) && !IS_OFDLCK(blocker))
		hlist_add_head(&waiter->fl_link, blocked_bucket(posix_owner_key(waiter)));
}

// Called with the blocker's i_lock held, which every queueing holds too, so
// an empty list stays empty. The wake-up is made under blocked_lock_lock:
// a waiter frees its record only after taking that lock to leave any queue,
// so the record outlives the wake-up.
static void locks_wake_up_blocks(struct file_lock *blocker)
{
	if (list_empty(&blocker->fl_block))
		return;
	SpinLockGuard guard(blocked_lock_lock);
	while (!list_empty(&blocker->fl_block)) {
		struct file_lock *waiter = list_first_entry(&blocker->fl_block, struct file_lock, fl_block);
		__locks_delete_block_locked(waiter);
		if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
			waiter->fl_lmops->lm_notify(waiter);
		else
			wake_up(&waiter->fl_wait);
	}
}

// ---- The inode list and the global lists ----

static void locks_insert_global_locks(struct file_lock *fl)
{
	const int cpu = smp_processor_id();
	LgLocalGuard guard(cpu);
	fl->fl_link_cpu = cpu;
	hlist_add_head(&fl->fl_link, per_cpu_ptr(&file_lock_list, cpu));
}

static void locks_delete_global_locks(struct file_lock *fl)
{
	if (hlist_unhashed(&fl->fl_link))
		return;
	LgLocalGuard guard(fl->fl_link_cpu);
	hlist_del_init(&fl->fl_link);
}

static void locks_insert_lock_locked(struct file_lock **pos, struct file_lock *fl)
{
	lockdep_assert_held(&file_inode(fl->fl_file)->i_lock);
	fl->fl_nspid = get_pid(task_tgid(current));
	fl->fl_next = *pos;
	*pos = fl;
	locks_insert_global_locks(fl);
}

// Takes the lock at *thisfl_p off the inode list and the global list and
// wakes its waiters; the caller frees it.
static void locks_unlink_lock_locked(struct file_lock **thisfl_p)
{
	lockdep_assert_held(&file_inode((*thisfl_p)->fl_file)->i_lock);
	struct file_lock *fl = *thisfl_p;
	locks_delete_global_locks(fl);
	*thisfl_p = fl->fl_next;
	fl->fl_next = nullptr;
	if (fl->fl_nspid) {
		put_pid(fl->fl_nspid);
		fl->fl_nspid = nullptr;
	}
	locks_wake_up_blocks(fl);
}

static void locks_delete_lock_locked(struct file_lock **thisfl_p)
{
	lockdep_assert_held(&file_inode((*thisfl_p)->fl_file)->i_lock);
	struct file_lock *fl = *thisfl_p;
	locks_unlink_lock_locked(thisfl_p);
	locks_free_lock(fl);
}

// ---- POSIX locks ----

// The range engine's view of the kernel's records and lists; every call is
// made with the inode's i_lock held.
struct inode_list_policy {
	static bool is_posix(const struct file_lock *fl) { return IS_POSIX(fl); }
	static bool same_owner(const struct file_lock *a, const struct file_lock *b) { return posix_same_owner(a, b); }
	static bool must_exist(const struct file_lock *request) { return request->fl_flags & FL_EXISTS; }
	static void insert(struct file_lock **at, struct file_lock *fl) { locks_insert_lock_locked(at, fl); }
	static void remove(struct file_lock **at) { locks_delete_lock_locked(at); }
	static void wake(struct file_lock *fl) { locks_wake_up_blocks(fl); }
	static void copy(struct file_lock *to, struct file_lock *from) { locks_copy_lock(to, from); }
	static void take_private(struct file_lock *to, struct file_lock *from)
	{
		locks_release_private(to);
		locks_copy_private(to, from);
	}
};

// The lock the owner of block_fl waits for, if that owner is blocked.
static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
	struct file_lock *fl;
	hlist_for_each_entry(fl, blocked_bucket(posix_owner_key(block_fl)), fl_link) {
		if (posix_same_owner(fl, block_fl))
			return fl->fl_next;
	}
	return nullptr;
}

// Whether queueing caller behind block_fl would close a cycle of owners
// each waiting for the next. Open-file-description locks are not followed.
static bool posix_locks_deadlock(struct file_lock *caller, struct file_lock *block_fl)
{
	lockdep_assert_held(&blocked_lock_lock);
	if (IS_OFDLCK(caller))
		return false;
	int i = 0;
	while ((block_fl = what_owner_is_waiting_for(block_fl))) {
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (posix_same_owner(caller, block_fl))
			return true;
	}
	return false;
}

static int __posix_lock_file_locked(struct inode *inode, struct file_lock *request, struct file_lock *conflock,
				    struct file_lock *&spare, struct file_lock *&spare2)
{
	lockdep_assert_held(&inode->i_lock);
	inode_list_policy policy;
	if (request->fl_type != F_UNLCK) {
		struct file_lock *fl = locks_rules::first_posix_conflict(inode->i_flock, request, policy);
		if (fl) {
			if (conflock)
				__locks_copy_lock(conflock, fl);
			if (!(request->fl_flags & FL_SLEEP))
				return -EAGAIN;
			SpinLockGuard guard(blocked_lock_lock);
			if (posix_locks_deadlock(request, fl))
				return -EDEADLK;
			__locks_insert_block_locked(fl, request);
			return FILE_LOCK_DEFERRED;
		}
	}
	if (request->fl_flags & FL_ACCESS)
		return 0;
	return locks_rules::posix_apply(&inode->i_flock, request, spare, spare2, policy);
}

static int __posix_lock_file(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	struct file_lock *spare = nullptr;
	struct file_lock *spare2 = nullptr;
	// Tests and unlocks of the whole file never insert a record; anything
	// else may need two (a split), allocated before i_lock is taken.
	if (!(request->fl_flags & FL_ACCESS) &&
	    (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		spare = locks_alloc_lock();
		spare2 = locks_alloc_lock();
	}
	int error;
	{
		SpinLockGuard guard(inode->i_lock);
		error = __posix_lock_file_locked(inode, request, conflock, spare, spare2);
	}
	if (spare)
		locks_free_lock(spare);
	if (spare2)
		locks_free_lock(spare2);
	return error;
}

extern "C" int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return __posix_lock_file(file_inode(filp), fl, conflock);
}
EXPORT_SYMBOL(posix_lock_file);

// Sleeps until the request leaves its blocker's queue. Every waiting loop
// ends with locks_delete_block, so the waker is done with the record
// before its owner frees it.
static int wait_unblocked(struct file_lock *fl)
{
	return wait_event_interruptible(fl->fl_wait, !READ_ONCE(fl->fl_next));
}

// Makes attempt() again each time the request is unblocked, until it is
// taken, refused or a signal ends the wait.
template <typename Attempt>
static int lock_wait(struct file_lock *fl, Attempt attempt)
{
	int error;
	for (;;) {
		error = attempt();
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_unblocked(fl);
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

extern "C" int posix_lock_file_wait(struct file *filp, struct file_lock *fl)
{
	might_sleep();
	return lock_wait(fl, [&] { return posix_lock_file(filp, fl, nullptr); });
}
EXPORT_SYMBOL(posix_lock_file_wait);

extern "C" void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	struct inode *inode = file_inode(filp);
	inode_list_policy policy;
	SpinLockGuard guard(inode->i_lock);
	struct file_lock *cfl = locks_rules::first_posix_conflict(inode->i_flock, fl, policy);
	if (!cfl) {
		fl->fl_type = F_UNLCK;
		return;
	}
	__locks_copy_lock(fl, cfl);
	if (cfl->fl_nspid)
		fl->fl_pid = static_cast<unsigned int>(pid_vnr(cfl->fl_nspid));
}
EXPORT_SYMBOL(posix_test_lock);

extern "C" int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}
EXPORT_SYMBOL_GPL(vfs_test_lock);

extern "C" int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, static_cast<int>(cmd), fl);
	return posix_lock_file(filp, fl, conf);
}
EXPORT_SYMBOL_GPL(vfs_lock_file);

extern "C" int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_CANCELLK, fl);
	return 0;
}
EXPORT_SYMBOL_GPL(vfs_cancel_lock);

// ---- flock locks ----

static bool flock_locks_conflict(const struct file_lock *caller, const struct file_lock *sys)
{
	if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file)
		return false;
	if ((caller->fl_type & FLOCK_MANDATORY) || (sys->fl_type & FLOCK_MANDATORY))
		return false;
	return caller->fl_type == F_WRLCK || sys->fl_type == F_WRLCK;
}

// The conflict scan and the insertion of a flock request; new_fl is set to
// null when it was used.
static int flock_add_locked(struct inode *inode, struct file_lock *request, struct file_lock *&new_fl)
{
	lockdep_assert_held(&inode->i_lock);
	struct file_lock **before = &inode->i_flock;
	struct file_lock *fl;
	for (; (fl = *before) && !IS_POSIX(fl); before = &fl->fl_next) {
		if (IS_LEASE(fl) || !flock_locks_conflict(request, fl))
			continue;
		if (!(request->fl_flags & FL_SLEEP))
			return -EAGAIN;
		SpinLockGuard guard(blocked_lock_lock);
		__locks_insert_block_locked(fl, request);
		return FILE_LOCK_DEFERRED;
	}
	if (request->fl_flags & FL_ACCESS)
		return 0;
	locks_copy_lock(new_fl, request);
	locks_insert_lock_locked(before, new_fl);
	new_fl = nullptr;
	return 0;
}

enum class flock_change { done, converted, add };

// Finds this open file's flock lock: the same type is already held, another
// type is removed (a conversion is an unlock and a new lock).
static flock_change flock_remove_own_locked(struct inode *inode, struct file *filp, struct file_lock *request,
					    int &error)
{
	lockdep_assert_held(&inode->i_lock);
	bool found = false;
	for (struct file_lock **before = &inode->i_flock, *fl; (fl = *before) && !IS_POSIX(fl);
	     before = &fl->fl_next) {
		if (IS_LEASE(fl) || fl->fl_file != filp)
			continue;
		if (request->fl_type == fl->fl_type) {
			error = 0;
			return flock_change::done;
		}
		found = true;
		locks_delete_lock_locked(before);
		break;
	}
	if (request->fl_type == F_UNLCK) {
		error = (request->fl_flags & FL_EXISTS) && !found ? -ENOENT : 0;
		return flock_change::done;
	}
	return found ? flock_change::converted : flock_change::add;
}

static int flock_lock_file(struct file *filp, struct file_lock *request)
{
	struct inode *inode = file_inode(filp);
	struct file_lock *new_fl = nullptr;
	if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}
	int error = 0;
	bool add = true;
	if (!(request->fl_flags & FL_ACCESS)) {
		flock_change change;
		{
			SpinLockGuard guard(inode->i_lock);
			change = flock_remove_own_locked(inode, filp, request, error);
			if (change == flock_change::add)
				error = flock_add_locked(inode, request, new_fl);
		}
		add = change == flock_change::converted;
		// A conversion is not atomic: a waiter may take the lock first.
		if (add)
			yield();
	}
	if (add) {
		SpinLockGuard guard(inode->i_lock);
		error = flock_add_locked(inode, request, new_fl);
	}
	if (new_fl)
		locks_free_lock(new_fl);
	return error;
}

extern "C" int flock_lock_file_wait(struct file *filp, struct file_lock *fl)
{
	might_sleep();
	return lock_wait(fl, [&] { return flock_lock_file(filp, fl); });
}
EXPORT_SYMBOL(flock_lock_file_wait);

// A lock record from locks_alloc_lock held for a scope: freed on every
// way out.
class FileLockRef {
public:
	[[nodiscard]] explicit FileLockRef(struct file_lock *fl) : fl_(fl) {}
	~FileLockRef()
	{
		if (fl_)
			locks_free_lock(fl_);
	}
	FileLockRef(const FileLockRef &) = delete;
	FileLockRef &operator=(const FileLockRef &) = delete;

	struct file_lock *get() const { return fl_; }

private:
	struct file_lock *fl_;
};

extern "C" long SyS_flock(unsigned int fd, unsigned int cmd)
{
	FdGuard f(fd);
	if (!f)
		return -EBADF;
	struct file *filp = f.file();
	const bool can_sleep = !(cmd & LOCK_NB);
	cmd &= ~static_cast<unsigned int>(LOCK_NB);
	long error = 0;
	unsigned int type;

	if (cmd != LOCK_UN && !(cmd & FLOCK_MANDATORY) && !(filp->f_mode & (FMODE_READ | FMODE_WRITE)))
		return -EBADF;
	if (cmd & FLOCK_MANDATORY) {
		type = cmd & (FLOCK_MANDATORY | FLOCK_MAND_READ | FLOCK_MAND_WRITE);
	} else {
		switch (cmd) {
		case LOCK_SH:
			type = F_RDLCK;
			break;
		case LOCK_EX:
			type = F_WRLCK;
			break;
		case LOCK_UN:
			type = F_UNLCK;
			break;
		default:
			return -EINVAL;
		}
	}
	FileLockRef hold(locks_alloc_lock());
	struct file_lock *lock = hold.get();
	if (!lock)
		return -ENOMEM;
	lock->fl_file = filp;
	lock->fl_owner = filp;
	lock->fl_pid = static_cast<unsigned int>(current_tgid());
	lock->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
	lock->fl_type = static_cast<unsigned char>(type);
	lock->fl_end = OFFSET_MAX;
	error = security_file_lock(filp, type);
	if (!error) {
		if (filp->f_op && filp->f_op->flock)
			error = filp->f_op->flock(filp, can_sleep ? F_SETLKW : F_SETLK, lock);
		else
			error = flock_lock_file_wait(filp, lock);
	}
	return error;
}

// ---- fcntl record locks ----

static int flock_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock *l)
{
	locks_rules::byte_range range{};
	int error = locks_rules::flock_range(l->l_whence, filp->f_pos, i_size_read(file_inode(filp)), l->l_start,
					     l->l_len, range);
	if (error)
		return error;
	fl->fl_start = range.start;
	fl->fl_end = range.end;
	fl->fl_owner = current->files;
	fl->fl_pid = static_cast<unsigned int>(current_tgid());
	fl->fl_file = filp;
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	return assign_type(fl, l->l_type);
}

static void posix_lock_to_flock(struct flock *l, const struct file_lock *fl)
{
	l->l_pid = IS_OFDLCK(fl) ? -1 : static_cast<int>(fl->fl_pid);
	l->l_start = fl->fl_start;
	l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	l->l_whence = SEEK_SET;
	l->l_type = fl->fl_type;
}

extern "C" int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock __user *l)
{
	struct flock flock;
	if (copy_from_user(&flock, l, sizeof(flock)))
		return -EFAULT;
	if (flock.l_type != F_RDLCK && flock.l_type != F_WRLCK)
		return -EINVAL;
	struct file_lock file_lock;
	locks_init_lock(&file_lock);
	int error = flock_to_posix_lock(filp, &file_lock, &flock);
	if (error)
		return error;
	if (cmd == F_OFD_GETLK) {
		if (flock.l_pid != 0)
			return -EINVAL;
		file_lock.fl_flags |= FL_OFDLCK;
		file_lock.fl_owner = filp;
	}
	error = vfs_test_lock(filp, &file_lock);
	if (error)
		return error;
	flock.l_type = file_lock.fl_type;
	if (file_lock.fl_type != F_UNLCK)
		posix_lock_to_flock(&flock, &file_lock);
	locks_release_private(&file_lock);
	if (copy_to_user(l, &flock, sizeof(flock)))
		return -EFAULT;
	return 0;
}

static int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	int error = security_file_lock(filp, fl->fl_type);
	if (error)
		return error;
	return lock_wait(fl, [&] { return vfs_lock_file(filp, cmd, fl, nullptr); });
}

// Whether the descriptor still refers to filp, looked up under the table's
// lock: a close that raced with the lock request has already run its own
// unlock, so a lock taken after it would outlive the close.
static bool fd_still_refers_to(unsigned int fd, struct file *filp)
{
	struct files_struct *files = current->files;
	SpinLockGuard guard(files->file_lock);
	return fcheck_files(files, fd) == filp;
}

extern "C" int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock __user *l)
{
	FileLockRef hold(locks_alloc_lock());
	struct file_lock *fl = hold.get();
	if (!fl)
		return -ENOLCK;
	struct inode *inode = file_inode(filp);
	struct flock flock;
	if (copy_from_user(&flock, l, sizeof(flock)))
		return -EFAULT;
	// Mandatory locks cannot be kept on pages others write through shared
	// mappings.
	if (mandatory_lock(inode) && inode->i_mapping && atomic_read(&inode->i_mapping->i_mmap_writable) > 0)
		return -EAGAIN;
	if (const int error = flock_to_posix_lock(filp, fl, &flock))
		return error;
	if (flock.l_type == F_RDLCK && !(filp->f_mode & FMODE_READ))
		return -EBADF;
	if (flock.l_type == F_WRLCK && !(filp->f_mode & FMODE_WRITE))
		return -EBADF;
	switch (cmd) {
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		if (flock.l_pid != 0)
			return -EINVAL;
		fl->fl_flags |= FL_OFDLCK;
		fl->fl_owner = filp;
		cmd = cmd == F_OFD_SETLK ? F_SETLK : F_SETLKW;
		break;
	default:
		break;
	}
	if (cmd == F_SETLKW)
		fl->fl_flags |= FL_SLEEP;

	const int error = do_lock_file_wait(filp, cmd, fl);

	// The descriptor was closed (and maybe reused) while the lock was
	// being taken: take it off again. The unlock keeps the request's own
	// owner and kind, so that an open-file-description lock is the one
	// removed, not a process lock of the same range.
	if (!error && fl->fl_type != F_UNLCK && !fd_still_refers_to(fd, filp)) {
		flock.l_type = F_UNLCK;
		const fl_owner_t owner = fl->fl_owner;
		const unsigned int ofd = fl->fl_flags & FL_OFDLCK;
		if (!flock_to_posix_lock(filp, fl, &flock)) {
			fl->fl_owner = owner;
			fl->fl_flags |= ofd;
			do_lock_file_wait(filp, F_SETLK, fl);
		}
	}
	return error;
}

// ---- Close ----

// The unlock request of a close on a file whose inode holds locks: out of
// line, so that the test of most closes sets up no lock record.
static noinline void remove_posix_locks(struct file *filp, fl_owner_t owner)
{
	struct file_lock lock;
	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = OFFSET_MAX;
	lock.fl_owner = owner;
	lock.fl_pid = static_cast<unsigned int>(current_tgid());
	lock.fl_file = filp;
	vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

extern "C" void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	struct inode *inode = file_inode(filp);
	if (!inode || !inode->i_flock)
		return;
	remove_posix_locks(filp, owner);
}
EXPORT_SYMBOL(locks_remove_posix);

// The locks of a file's last release, taken off when its inode holds any.
static noinline void remove_file_locks(struct file *filp, struct inode *inode)
{
	locks_remove_posix(filp, filp);
	if (filp->f_op && filp->f_op->flock) {
		struct file_lock fl;
		locks_init_lock(&fl);
		fl.fl_owner = filp;
		fl.fl_pid = static_cast<unsigned int>(current_tgid());
		fl.fl_file = filp;
		fl.fl_flags = FL_FLOCK;
		fl.fl_type = F_UNLCK;
		fl.fl_end = OFFSET_MAX;
		filp->f_op->flock(filp, F_SETLKW, &fl);
		if (fl.fl_ops && fl.fl_ops->fl_release_private)
			fl.fl_ops->fl_release_private(&fl);
	}
	SpinLockGuard guard(inode->i_lock);
	struct file_lock **before = &inode->i_flock;
	struct file_lock *fl;
	while ((fl = *before)) {
		if (fl->fl_file != filp) {
			before = &fl->fl_next;
			continue;
		}
		if (IS_LEASE(fl)) {
			lease_modify(before, F_UNLCK);
			continue;
		}
		// A file system's lock operation should have removed its own.
		if (!IS_FLOCK(fl)) {
			const dev_t dev = inode->i_sb ? inode->i_sb->s_dev : 0;
			WARN(true, "leftover lock: dev=%u:%u ino=%lu type=%hhd flags=0x%x start=%lld end=%lld\n",
			     MAJOR(dev), MINOR(dev), inode->i_ino, fl->fl_type, fl->fl_flags,
			     static_cast<long long>(fl->fl_start), static_cast<long long>(fl->fl_end));
		}
		locks_delete_lock_locked(before);
	}
}

extern "C" void locks_remove_file(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	if (!inode || !inode->i_flock)
		return;
	remove_file_locks(filp, inode);
}

// ---- Mandatory locking ----

extern "C" int locks_mandatory_locked(struct file *file)
{
	struct inode *inode = file_inode(file);
	const fl_owner_t owner = current->files;
	SpinLockGuard guard(inode->i_lock);
	for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next) {
		if (!IS_POSIX(fl))
			continue;
		if (fl->fl_owner != owner && fl->fl_owner != file)
			return -EAGAIN;
	}
	return 0;
}

extern "C" int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
				    size_t count)
{
	struct file_lock fl;
	locks_init_lock(&fl);
	fl.fl_pid = static_cast<unsigned int>(current_tgid());
	fl.fl_file = filp;
	fl.fl_flags = FL_POSIX | FL_ACCESS;
	const bool may_sleep = filp && !(filp->f_flags & O_NONBLOCK);
	fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
	fl.fl_start = offset;
	fl.fl_end = offset + static_cast<loff_t>(count) - 1;
	int error;
	for (;;) {
		if (filp) {
			// Locks of this open file description never stand in its way.
			fl.fl_owner = filp;
			fl.fl_flags &= ~FL_SLEEP;
			error = __posix_lock_file(inode, &fl, nullptr);
			if (!error)
				break;
		}
		if (may_sleep)
			fl.fl_flags |= FL_SLEEP;
		fl.fl_owner = current->files;
		error = __posix_lock_file(inode, &fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_unblocked(&fl);
		if (!error && mandatory_lock(inode))
			continue;
		break;
	}
	locks_delete_block(&fl);
	return error;
}
EXPORT_SYMBOL(locks_mandatory_area);

// Whether a lock forbids the access to start .. start + len (both ends
// inclusive): 0 forbidden, 1 allowed.
template <bool Write>
static int lock_may_access(struct inode *inode, loff_t start, unsigned long len)
{
	const loff_t end = start + static_cast<loff_t>(len);
	SpinLockGuard guard(inode->i_lock);
	for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next) {
		if (IS_POSIX(fl)) {
			if (!Write && fl->fl_type == F_RDLCK)
				continue;
			if (fl->fl_end < start || fl->fl_start > end)
				continue;
			return 0;
		}
		if (IS_FLOCK(fl) && (fl->fl_type & FLOCK_MANDATORY)) {
			if (!(fl->fl_type & (Write ? FLOCK_MAND_WRITE : FLOCK_MAND_READ)))
				return 0;
		}
	}
	return 1;
}

extern "C" int lock_may_read(struct inode *inode, loff_t start, unsigned long len)
{
	return lock_may_access<false>(inode, start, len);
}
EXPORT_SYMBOL(lock_may_read);

extern "C" int lock_may_write(struct inode *inode, loff_t start, unsigned long len)
{
	return lock_may_access<true>(inode, start, len);
}
EXPORT_SYMBOL(lock_may_write);

// ---- Leases ----

static void lease_break_callback(struct file_lock *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
}

static const struct lock_manager_operations lease_manager_ops = {
	.lm_break = lease_break_callback,
	.lm_change = lease_modify,
};

static int lease_init(struct file *filp, long type, struct file_lock *fl)
{
	if (assign_type(fl, type) != 0)
		return -EINVAL;
	fl->fl_owner = current->files;
	fl->fl_pid = static_cast<unsigned int>(current_tgid());
	fl->fl_file = filp;
	fl->fl_flags = FL_LEASE;
	fl->fl_start = 0;
	fl->fl_end = OFFSET_MAX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = &lease_manager_ops;
	return 0;
}

static struct file_lock *lease_alloc(struct file *filp, long type)
{
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return ERR_PTR<struct file_lock>(-ENOMEM);
	int error = lease_init(filp, type, fl);
	if (error) {
		locks_free_lock(fl);
		return ERR_PTR<struct file_lock>(error);
	}
	return fl;
}

static void lease_clear_pending(struct file_lock *fl, int arg)
{
	switch (arg) {
	case F_UNLCK:
		fl->fl_flags &= ~FL_UNLOCK_PENDING;
		[[fallthrough]];
	case F_RDLCK:
		fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
		break;
	default:
		break;
	}
}

// Called with the inode's i_lock held.
extern "C" int lease_modify(struct file_lock **before, int arg)
{
	struct file_lock *fl = *before;
	int error = assign_type(fl, arg);
	if (error)
		return error;
	lease_clear_pending(fl, arg);
	locks_wake_up_blocks(fl);
	if (arg == F_UNLCK) {
		struct file *filp = fl->fl_file;
		f_delown(filp);
		filp->f_owner.signum = 0;
		fasync_remove_entry(filp, &fl->fl_fasync);
		if (fl->fl_fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		locks_delete_lock_locked(before);
	}
	return 0;
}
EXPORT_SYMBOL(lease_modify);

static bool past_time(unsigned long then)
{
	return then && time_after(jiffies, then);
}

static void time_out_leases_locked(struct inode *inode)
{
	lockdep_assert_held(&inode->i_lock);
	struct file_lock **before = &inode->i_flock;
	struct file_lock *fl;
	while ((fl = *before) && IS_LEASE(fl) && lease_breaking(fl)) {
		trace_time_out_leases(inode, fl);
		if (past_time(fl->fl_downgrade_time))
			lease_modify(before, F_RDLCK);
		if (past_time(fl->fl_break_time))
			lease_modify(before, F_UNLCK);
		// A removed lease's successor has moved into its place.
		if (fl == *before)
			before = &fl->fl_next;
	}
}

static bool leases_conflict(const struct file_lock *lease, const struct file_lock *breaker)
{
	// A delegation break spares ordinary leases.
	if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
		return false;
	return breaker->fl_type == F_WRLCK || lease->fl_type == F_WRLCK;
}

static bool any_leases_conflict_locked(struct inode *inode, const struct file_lock *breaker)
{
	lockdep_assert_held(&inode->i_lock);
	for (struct file_lock *fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next)
		if (leases_conflict(fl, breaker))
			return true;
	return false;
}

// Opens that stand against a new lease: writers against a read lease, any
// other reference against a write lease.
static int check_conflicting_open(const struct dentry *dentry, long arg)
{
	struct inode *inode = dentry->d_inode;
	if (arg == F_RDLCK && atomic_read(&inode->i_writecount) > 0)
		return -EAGAIN;
	if (arg == F_WRLCK && (d_count(dentry) > 1 || atomic_read(&inode->i_count) > 1))
		return -EAGAIN;
	return 0;
}

static int generic_add_lease_locked(struct file *filp, long arg, struct file_lock **flp)
{
	struct file_lock *lease = *flp;
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	lockdep_assert_held(&inode->i_lock);
	int error = check_conflicting_open(dentry, arg);
	if (error)
		return error;
	struct file_lock **before;
	struct file_lock **my_before = nullptr;
	struct file_lock *fl;
	for (before = &inode->i_flock; (fl = *before) && IS_LEASE(fl); before = &fl->fl_next) {
		if (fl->fl_file == filp) {
			my_before = before;
			continue;
		}
		// One write lease excludes every other lease; nobody gets a new
		// lease while another is being broken to nothing.
		if (arg == F_WRLCK)
			return -EAGAIN;
		if (fl->fl_flags & FL_UNLOCK_PENDING)
			return -EAGAIN;
	}
	if (my_before) {
		error = lease->fl_lmops->lm_change(my_before, static_cast<int>(arg));
		if (!error)
			*flp = *my_before;
		return error;
	}
	if (!READ_ONCE(leases_enable))
		return -EINVAL;
	locks_insert_lock_locked(before, lease);
	// An open may have passed its lease check before the lease was in the
	// list: look again after it is visible, and back out.
	smp_mb();
	error = check_conflicting_open(dentry, arg);
	if (error)
		locks_unlink_lock_locked(before);
	return error;
}

static int generic_add_lease(struct file *filp, long arg, struct file_lock **flp)
{
	struct inode *inode = file_inode(filp);
	trace_generic_add_lease(inode, *flp);
	if (!((*flp)->fl_flags & FL_DELEG))
		return generic_add_lease_locked(filp, arg, flp);
	// Delegations also hold off changes made under the inode's mutex; the
	// mutex is only tried, as i_lock is held.
	MutexGuard guard(inode->i_mutex, try_to_lock);
	if (!guard.owns_lock())
		return -EAGAIN;
	if (arg == F_WRLCK) {
		WARN_ONCE(true, "write delegations are not supported\n");
		return -EINVAL;
	}
	return generic_add_lease_locked(filp, arg, flp);
}

static int generic_delete_lease(struct file *filp, struct file_lock *fl)
{
	struct inode *inode = file_inode(filp);
	trace_generic_delete_lease(inode, fl);
	for (struct file_lock **before = &inode->i_flock, *victim; (victim = *before) && IS_LEASE(victim);
	     before = &victim->fl_next) {
		if (victim->fl_file == filp)
			return fl->fl_lmops->lm_change(before, F_UNLCK);
	}
	return -EAGAIN;
}

extern "C" int generic_setlease(struct file *filp, long arg, struct file_lock **flp)
{
	struct inode *inode = file_inode(filp);
	lockdep_assert_held(&inode->i_lock);
	if (!uid_eq(current_fsuid(), inode->i_uid) && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = security_file_lock(filp, static_cast<unsigned int>(arg));
	if (error)
		return error;
	time_out_leases_locked(inode);
	BUG_ON(!(*flp)->fl_lmops->lm_break);
	switch (arg) {
	case F_UNLCK:
		return generic_delete_lease(filp, *flp);
	case F_RDLCK:
	case F_WRLCK:
		return generic_add_lease(filp, arg, flp);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(generic_setlease);

extern "C" int __vfs_setlease(struct file *filp, long arg, struct file_lock **lease)
{
	if (filp->f_op && filp->f_op->setlease)
		return filp->f_op->setlease(filp, arg, lease);
	return generic_setlease(filp, arg, lease);
}
EXPORT_SYMBOL_GPL(__vfs_setlease);

extern "C" int vfs_setlease(struct file *filp, long arg, struct file_lock **lease)
{
	struct inode *inode = file_inode(filp);
	SpinLockGuard guard(inode->i_lock);
	return __vfs_setlease(filp, arg, lease);
}
EXPORT_SYMBOL_GPL(vfs_setlease);

static int do_fcntl_add_lease(unsigned int fd, struct file *filp, long arg)
{
	struct file_lock *fl = lease_alloc(filp, arg);
	if (IS_ERR(fl))
		return static_cast<int>(PTR_ERR(fl));
	struct fasync_struct *new_entry = fasync_alloc();
	if (!new_entry) {
		locks_free_lock(fl);
		return -ENOMEM;
	}
	struct inode *inode = file_inode(filp);
	struct file_lock *lease = fl;
	struct file_lock *unused = nullptr;
	int error;
	{
		SpinLockGuard guard(inode->i_lock);
		error = __vfs_setlease(filp, arg, &lease);
		if (error) {
			unused = fl;
		} else {
			// The file's existing lease was changed instead.
			if (lease != fl)
				unused = fl;
			if (!fasync_insert_entry(static_cast<int>(fd), filp, &lease->fl_fasync, new_entry))
				new_entry = nullptr;
			error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
		}
	}
	if (unused)
		locks_free_lock(unused);
	if (new_entry)
		fasync_free(new_entry);
	return error;
}

extern "C" int fcntl_setlease(unsigned int fd, struct file *filp, long arg)
{
	if (arg != F_UNLCK)
		return do_fcntl_add_lease(fd, filp, arg);
	struct file_lock fl;
	locks_init_lock(&fl);
	lease_init(filp, F_UNLCK, &fl);
	struct file_lock *flp = &fl;
	return vfs_setlease(filp, F_UNLCK, &flp);
}

extern "C" int fcntl_getlease(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	SpinLockGuard guard(inode->i_lock);
	time_out_leases_locked(inode);
	for (struct file_lock *fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next)
		if (fl->fl_file == filp)
			return target_leasetype(fl);
	return F_UNLCK;
}

// Marks the leases that conflict with the breaker and tells their holders.
// Returns 0 when nothing conflicts, -EWOULDBLOCK when the caller must not
// wait, or the deferred result.
static int break_lease_start_locked(struct inode *inode, struct file_lock *breaker, unsigned int mode)
{
	lockdep_assert_held(&inode->i_lock);
	time_out_leases_locked(inode);
	if (!inode->i_flock || !IS_LEASE(inode->i_flock))
		return 0;
	bool any = false;
	bool own = false;
	for (struct file_lock *fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
		if (!leases_conflict(fl, breaker))
			continue;
		any = true;
		if (fl->fl_owner == current->files)
			own = true;
	}
	if (!any)
		return 0;
	unsigned long break_time = 0;
	const int seconds = READ_ONCE(lease_break_time);
	if (seconds > 0) {
		break_time = jiffies + static_cast<unsigned long>(seconds) * HZ;
		if (break_time == 0)
			break_time = 1;
	}
	const bool want_write = breaker->fl_type == F_WRLCK;
	for (struct file_lock *fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
		if (!leases_conflict(fl, breaker))
			continue;
		if (want_write) {
			if (fl->fl_flags & FL_UNLOCK_PENDING)
				continue;
			fl->fl_flags |= FL_UNLOCK_PENDING;
			fl->fl_break_time = break_time;
		} else {
			if (lease_breaking(fl))
				continue;
			fl->fl_flags |= FL_DOWNGRADE_PENDING;
			fl->fl_downgrade_time = break_time;
		}
		fl->fl_lmops->lm_break(fl);
	}
	if (own || (mode & O_NONBLOCK))
		return -EWOULDBLOCK;
	return FILE_LOCK_DEFERRED;
}

// Queues the breaker on the first lease; returns how long to sleep.
static long break_lease_queue_locked(struct inode *inode, struct file_lock *breaker)
{
	lockdep_assert_held(&inode->i_lock);
	struct file_lock *first = inode->i_flock;
	long timeout = 1;
	if (first->fl_break_time) {
		timeout = static_cast<long>(first->fl_break_time - jiffies);
		if (timeout <= 0)
			timeout = 1;
	}
	{
		SpinLockGuard guard(blocked_lock_lock);
		__locks_insert_block_locked(first, breaker);
	}
	trace_break_lease_block(inode, breaker);
	return timeout;
}

extern "C" int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	const bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	struct file_lock *breaker = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
	if (IS_ERR(breaker))
		return static_cast<int>(PTR_ERR(breaker));
	breaker->fl_flags = type;
	int error;
	long waited = 0;
	bool first = true;
	for (;;) {
		long timeout;
		{
			SpinLockGuard guard(inode->i_lock);
			if (first) {
				first = false;
				error = break_lease_start_locked(inode, breaker, mode);
				if (error == -EWOULDBLOCK)
					trace_break_lease_noblock(inode, breaker);
				if (error != FILE_LOCK_DEFERRED)
					break;
			} else {
				trace_break_lease_unblock(inode, breaker);
				locks_delete_block(breaker);
				if (waited < 0) {
					error = static_cast<int>(waited);
					break;
				}
				if (waited == 0)
					time_out_leases_locked(inode);
				if (!any_leases_conflict_locked(inode, breaker)) {
					error = 0;
					break;
				}
			}
			timeout = break_lease_queue_locked(inode, breaker);
		}
		waited = wait_event_interruptible_timeout(breaker->fl_wait, !READ_ONCE(breaker->fl_next), timeout);
	}
	locks_delete_block(breaker);
	locks_free_lock(breaker);
	return error;
}
EXPORT_SYMBOL(__break_lease);

extern "C" void lease_get_mtime(struct inode *inode, struct timespec *time)
{
	struct file_lock *fl = inode->i_flock;
	if (fl && IS_LEASE(fl) && fl->fl_type == F_WRLCK)
		*time = current_fs_time(inode->i_sb);
	else
		*time = inode->i_mtime;
}
EXPORT_SYMBOL(lease_get_mtime);

// ---- /proc/locks ----

struct locks_iterator {
	int li_cpu;
	loff_t li_pos;
};

static void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx)
{
	struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
	pid_t pid = static_cast<pid_t>(fl->fl_pid);
	if (fl->fl_nspid)
		pid = pid_nr_ns(fl->fl_nspid, task_active_pid_ns(current));

	seq_printf(f, "%lld:%s ", static_cast<long long>(id), pfx);
	if (IS_POSIX(fl)) {
		if (fl->fl_flags & FL_ACCESS)
			seq_puts(f, "ACCESS");
		else if (IS_OFDLCK(fl))
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
	} else if (IS_FLOCK(fl)) {
		seq_puts(f, (fl->fl_type & FLOCK_MANDATORY) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
	} else if (IS_LEASE(fl)) {
		seq_puts(f, "LEASE  ");
		if (lease_breaking(fl))
			seq_puts(f, "BREAKING  ");
		else if (fl->fl_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}
	if (fl->fl_type & FLOCK_MANDATORY) {
		const bool r = fl->fl_type & FLOCK_MAND_READ;
		const bool w = fl->fl_type & FLOCK_MAND_WRITE;
		seq_printf(f, "%s ", r ? (w ? "RW   " : "READ ") : (w ? "WRITE" : "NONE "));
	} else if (IS_LEASE(fl) && lease_breaking(fl)) {
		seq_printf(f, "%s ", fl->fl_type == F_UNLCK ? "UNLCK" : "READ ");
	} else {
		seq_printf(f, "%s ", fl->fl_type == F_WRLCK ? "WRITE" : "READ ");
	}
	if (inode) {
		const dev_t dev = inode->i_sb ? inode->i_sb->s_dev : 0;
		seq_printf(f, "%d %02x:%02x:%ld ", pid, MAJOR(dev), MINOR(dev), static_cast<long>(inode->i_ino));
	} else {
		seq_printf(f, "%d <none>:0 ", pid);
	}
	if (IS_POSIX(fl)) {
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%Ld EOF\n", static_cast<long long>(fl->fl_start));
		else
			seq_printf(f, "%Ld %Ld\n", static_cast<long long>(fl->fl_start),
				   static_cast<long long>(fl->fl_end));
	} else {
		seq_puts(f, "0 EOF\n");
	}
}

static int locks_show(struct seq_file *f, void *v)
{
	auto *iter = static_cast<struct locks_iterator *>(f->private_);
	struct file_lock *fl = hlist_entry(static_cast<struct hlist_node *>(v), struct file_lock, fl_link);
	lock_get_status(f, fl, iter->li_pos, "");
	struct file_lock *waiter;
	list_for_each_entry(waiter, &fl->fl_block, fl_block)
		lock_get_status(f, waiter, iter->li_pos, " ->");
	return 0;
}

// The locks stay taken from start to stop (the sequence-file iterator
// hands them over between the two), so no guard can hold them.
static void *locks_start(struct seq_file *f, loff_t *pos)
{
	auto *iter = static_cast<struct locks_iterator *>(f->private_);
	iter->li_pos = *pos + 1;
	lg_global_lock(&file_lock_lglock);
	spin_lock(&blocked_lock_lock);
	return seq_hlist_start_percpu(&file_lock_list, &iter->li_cpu, *pos);
}

static void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
	auto *iter = static_cast<struct locks_iterator *>(f->private_);
	++iter->li_pos;
	return seq_hlist_next_percpu(v, &file_lock_list, &iter->li_cpu, pos);
}

static void locks_stop(struct seq_file *, void *)
{
	spin_unlock(&blocked_lock_lock);
	lg_global_unlock(&file_lock_lglock);
}

static const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

static int locks_open(struct inode *, struct file *filp)
{
	return seq_open_private(filp, &locks_seq_operations, sizeof(struct locks_iterator));
}

static const struct file_operations proc_locks_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = locks_open,
	.release = seq_release_private,
};

static int __init proc_locks_init(void)
{
	proc_create("locks", 0444, nullptr, &proc_locks_operations);
	return 0;
}
module_init(proc_locks_init);

static int __init filelock_init(void)
{
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC, nullptr);
	lg_lock_init(&file_lock_lglock, "file_lock_lglock");
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_HLIST_HEAD(per_cpu_ptr(&file_lock_list, cpu));
	return 0;
}
core_initcall(filelock_init);
