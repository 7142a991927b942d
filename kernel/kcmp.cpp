// kcmp: whether two processes share a kernel object, ordered by a keyed
// transform of the object addresses so that no address leaks.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/pid.h>
#include <varno/ptrace.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>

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

// Both tasks' exec locks, the one at the higher address first.
static int kcmp_lock(struct mutex *m1, struct mutex *m2)
{
	if (m2 > m1) {
		struct mutex *tmp = m1;
		m1 = m2;
		m2 = tmp;
	}
	int err = mutex_lock_killable(m1);
	if (!err && likely(m1 != m2)) {
		err = mutex_lock_killable(m2);
		if (err)
			mutex_unlock(m1);
	}
	return err;
}

static void kcmp_unlock(struct mutex *m1, struct mutex *m2)
{
	if (likely(m2 != m1))
		mutex_unlock(m2);
	mutex_unlock(m1);
}

extern "C" long sys_kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2)
{
	struct task_struct *task1, *task2;
	{
		rcu_read_lock();
		task1 = find_task_by_vpid(pid1);
		task2 = find_task_by_vpid(pid2);
		if (!task1 || !task2) {
			rcu_read_unlock();
			return -ESRCH;
		}
		get_task_struct(task1);
		get_task_struct(task2);
		rcu_read_unlock();
	}

	long ret = kcmp_lock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
	if (ret)
		goto err;
	if (!ptrace_may_access(task1, PTRACE_MODE_READ) || !ptrace_may_access(task2, PTRACE_MODE_READ)) {
		ret = -EPERM;
		goto err_unlock;
	}

	switch (type) {
	case KCMP_FILE:
		// There are no open-file tables yet: no index names a file.
		(void)idx1;
		(void)idx2;
		ret = -EBADF;
		break;
	case KCMP_VM:
		ret = kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
		break;
	case KCMP_SIGHAND:
		ret = kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
		break;
	case KCMP_FILES:
	case KCMP_FS:
	case KCMP_IO:
	case KCMP_SYSVSEM:
		// Objects that no task has yet: every pair shares "none".
		ret = kcmp_ptr(nullptr, nullptr, static_cast<enum kcmp_type>(type));
		break;
	default:
		ret = -EINVAL;
		break;
	}

err_unlock:
	kcmp_unlock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
err:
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
