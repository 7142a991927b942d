// kcmp: whether two processes share a kernel object, ordered by a keyed
// transform of the object addresses so that no address leaks.
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/pid.h>
#include <varno/ptrace.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>

enum kcmp_type {
	KCMP_FILE,
	KCMP_VM,
	KCMP_FILES,
	KCMP_FS,
	KCMP_SIGHAND,
	KCMP_IO,
	KCMP_SYSVSEM,
	KCMP_TYPES,
};

// Per type: an XOR key and an odd multiplier, drawn at start-up.
static unsigned long cookies[KCMP_TYPES][2];

static long kptr_obfuscate(long v, int type)
{
	return static_cast<long>((static_cast<unsigned long>(v) ^ cookies[type][0]) * cookies[type][1]);
}

// 0 equal, 1 the first sorts lower, 2 higher.
static int kcmp_ptr(const void *v1, const void *v2, enum kcmp_type type)
{
	long t1 = kptr_obfuscate(reinterpret_cast<long>(v1), type);
	long t2 = kptr_obfuscate(reinterpret_cast<long>(v2), type);
	return (t1 < t2) | ((t1 > t2) << 1);
}

// Both tasks' exec locks, taken killably, the one at the higher address
// first, so that two kcmp calls on the same pair cannot deadlock; held for
// the life of the object.
class ExecLocks {
public:
	[[nodiscard]] ExecLocks(struct mutex *m1, struct mutex *m2)
		: first_(m1 > m2 ? m1 : m2), second_(m1 > m2 ? m2 : m1)
	{
		error_ = mutex_lock_killable(first_);
		if (error_)
			return;
		if (first_ == second_)
			return;
		error_ = mutex_lock_killable(second_);
		if (error_)
			mutex_unlock(first_);
	}
	~ExecLocks()
	{
		if (error_)
			return;
		if (first_ != second_)
			mutex_unlock(second_);
		mutex_unlock(first_);
	}
	ExecLocks(const ExecLocks &) = delete;
	ExecLocks &operator=(const ExecLocks &) = delete;
	int error() const { return error_; }

private:
	struct mutex *first_;
	struct mutex *second_;
	int error_;
};

// The open file at descriptor fd of task's table, or null when the task
// has no table or the descriptor is beyond it or not open. Only its
// address is compared: no reference is taken.
static struct file *get_file_raw_ptr(struct task_struct *task, unsigned int fd)
{
	SpinLockGuard alloc(task->alloc_lock);
	if (!task->files)
		return nullptr;
	RcuReadGuard rcu;
	return fcheck_files(task->files, fd);
}

// A descriptor index from the call: one wider than any descriptor names
// no file.
static struct file *file_at_index(struct task_struct *task, unsigned long idx)
{
	if (idx > ~0U)
		return nullptr;
	return get_file_raw_ptr(task, static_cast<unsigned int>(idx));
}

// The object of the given type that task uses, read under its alloc lock
// where the task may change it.
static const void *task_object(struct task_struct *task, int type)
{
	switch (type) {
	case KCMP_VM:
		return task->mm;
	case KCMP_FILES: {
		SpinLockGuard alloc(task->alloc_lock);
		return task->files;
	}
	case KCMP_FS: {
		SpinLockGuard alloc(task->alloc_lock);
		return task->fs;
	}
	case KCMP_SIGHAND:
		return task->sighand;
	case KCMP_IO: {
		SpinLockGuard alloc(task->alloc_lock);
		return task->io_context;
	}
	default:
		// KCMP_SYSVSEM: the semaphore undo list, shared by
		// CLONE_SYSVSEM.
		return task->sysvsem.undo_list;
	}
}

static long kcmp_tasks(struct task_struct *task1, struct task_struct *task2, int type, unsigned long idx1,
		       unsigned long idx2)
{
	if (!ptrace_may_access(task1, PTRACE_MODE_READ) || !ptrace_may_access(task2, PTRACE_MODE_READ))
		return -EPERM;
	switch (type) {
	case KCMP_FILE: {
		struct file *file1 = file_at_index(task1, idx1);
		struct file *file2 = file_at_index(task2, idx2);
		if (!file1 || !file2)
			return -EBADF;
		return kcmp_ptr(file1, file2, KCMP_FILE);
	}
	case KCMP_VM:
	case KCMP_FILES:
	case KCMP_FS:
	case KCMP_SIGHAND:
	case KCMP_IO:
	case KCMP_SYSVSEM:
		return kcmp_ptr(task_object(task1, type), task_object(task2, type),
				static_cast<enum kcmp_type>(type));
	default:
		return -EINVAL;
	}
}

extern "C" long sys_kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2)
{
	struct task_struct *task1, *task2;
	{
		RcuReadGuard rcu;
		task1 = find_task_by_vpid(pid1);
		task2 = find_task_by_vpid(pid2);
		if (!task1 || !task2)
			return -ESRCH;
		get_task_struct(task1);
		get_task_struct(task2);
	}
	long ret;
	{
		ExecLocks locks(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
		ret = locks.error();
		if (!ret)
			ret = kcmp_tasks(task1, task2, type, idx1, idx2);
	}
	put_task_struct(task1);
	put_task_struct(task2);
	return ret;
}

static int __init kcmp_cookies_init(void)
{
	get_random_bytes(cookies, sizeof(cookies));
	for (auto &pair : cookies)
		pair[1] |= (~(~0UL >> 1)) | 1;
	return 0;
}
arch_initcall(kcmp_cookies_init);
