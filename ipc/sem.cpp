// System V semaphores: semget, semop, semtimedop, semctl, and the undo
// lists reversed at exit.
//
// One lock per set (sem_perm.lock) guards its values, its queues and the
// links of its undo records; an undo list's own lock guards its list and
// is taken inside a set lock.
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/sem_rules.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>

#include "util.h"

struct sem_undo_list {
	atomic_t refcnt;
	spinlock_t lock;
	struct list_head list_proc; // lock: most recently used first
};

namespace {
constexpr int SEMMSL = 250;
constexpr int SEMMNS = 32000;
constexpr int SEMOPM = 32;
constexpr int SEMMNI = 128;
constexpr int SEMMNU = 32000;
constexpr int SEMMAP = 32000;
constexpr int SEMUME = 32;
constexpr int SEMUSZ = 20;
constexpr int SEMOPM_FAST = 64;
// Sets up to this size are read and written whole (GETALL, SETALL)
// through a buffer on the stack.
constexpr int SEMMSL_FAST = 256;

} // namespace

// Global, not file-local: the security module's hooks name it.
struct sem_array {
	struct kern_ipc_perm sem_perm;
	long sem_ctime;		     // sem_perm.lock, as everything below
	struct sem *sem_base;	     // right behind the set
	struct list_head pending_alter; // sleepers that change values, arrival order
	struct list_head pending_const; // sleepers that only wait for zero
	struct list_head list_id;	// undo records of this set
	int sem_nsems;
	int complex_count;
};

namespace {

// A sleeping caller, on its stack. Whoever completes or fails its
// operations unlinks it and stores status under the set lock; the sleeper
// always takes the lock again before reading status.
struct sem_queue {
	struct list_head list;
	struct task_struct *sleeper;
	struct sem_undo *undo; // valid while queued: only freeary (which dequeues) frees it
	int pid;
	int status; // -EINTR while queued
	struct sembuf *sops;
	int nsops;
	int blocking;
	bool alter;
};

struct sem_undo {
	struct list_head list_proc; // the list's lock
	struct sem_undo_list *ulp;
	struct list_head list_id; // the set's lock
	int semid;		  // -1 once the set is removed
	short *semadj;		  // sem_nsems adjustments, right behind the record
};

struct sem_array *sma_of(struct kern_ipc_perm *perm) { return container_of(perm, struct sem_array, sem_perm); }

// The last reference: the module's blob goes with the memory.
void sem_rcu_free(struct callback_head *head)
{
	security_sem_free(static_cast<struct sem_array *>(ipc_rcu_object(head)));
	ipc_rcu_free(head);
}

using SemRef = IpcRef<struct sem_array, sem_rcu_free>;

struct ipc_ids &sem_ids(struct ipc_namespace *ns) { return ns->ids[IPC_SEM_IDS]; }

long now_seconds() { return static_cast<long>(get_seconds()); }

int newary(struct ipc_namespace *ns, struct ipc_params *params)
{
	int nsems = params->u.nsems;
	if (!nsems)
		return -EINVAL;
	if (ns->used_sems + nsems > ns->sem_ctls[1])
		return -ENOSPC;
	size_t size = sizeof(struct sem_array) + sizeof(struct sem) * static_cast<size_t>(nsems);
	auto *sma = static_cast<struct sem_array *>(ipc_rcu_alloc(size));
	if (!sma)
		return -ENOMEM;
	sma->sem_perm.mode = static_cast<umode_t>(params->flg & 0777);
	sma->sem_perm.key = params->key;
	sma->sem_perm.security = nullptr;
	if (int err = security_sem_alloc(sma)) {
		ipc_rcu_putref(sma, ipc_rcu_free);
		return err;
	}
	sma->sem_base = reinterpret_cast<struct sem *>(sma + 1);
	INIT_LIST_HEAD(&sma->pending_alter);
	INIT_LIST_HEAD(&sma->pending_const);
	INIT_LIST_HEAD(&sma->list_id);
	sma->sem_nsems = nsems;
	sma->complex_count = 0;
	sma->sem_ctime = now_seconds();
	int index = ipc_addid(&sem_ids(ns), &sma->sem_perm, ns->sem_ctls[3]);
	if (index < 0) {
		ipc_rcu_putref(sma, sem_rcu_free);
		return index;
	}
	ns->used_sems += nsems;
	return sma->sem_perm.id;
}

int sem_more_checks(struct kern_ipc_perm *perm, struct ipc_params *params)
{
	return params->u.nsems > sma_of(perm)->sem_nsems ? -EINVAL : 0;
}

int sem_security(struct kern_ipc_perm *perm, int flg) { return security_sem_associate(sma_of(perm), flg); }

const struct ipc_ops sem_ops = {newary, sem_security, sem_more_checks};

// The caller's undo record for semid, moved to the front; with the set
// sma locked (records leave the list only under their set's lock).
struct sem_undo *lookup_undo_locked(struct sem_array *sma, struct sem_undo_list *ulp, int semid)
{
	lockdep_assert_held(&sma->sem_perm.lock);
	SpinLockGuard guard(ulp->lock);
	struct sem_undo *un;
	list_for_each_entry(un, &ulp->list_proc, list_proc)
	{
		if (un->semid == semid) {
			list_del(&un->list_proc);
			list_add(&un->list_proc, &ulp->list_proc);
			return un;
		}
	}
	return nullptr;
}

struct sem_undo_list *get_undo_list()
{
	struct sem_undo_list *ulp = current->sysvsem.undo_list;
	if (ulp)
		return ulp;
	ulp = static_cast<struct sem_undo_list *>(kzalloc(sizeof(*ulp), GFP_KERNEL));
	if (!ulp)
		return nullptr;
	spin_lock_init(&ulp->lock);
	atomic_set(&ulp->refcnt, 1);
	INIT_LIST_HEAD(&ulp->list_proc);
	current->sysvsem.undo_list = ulp;
	return ulp;
}

// Makes sure the caller has an undo record for the set; the caller finds
// it again under the set lock.
int find_alloc_undo(struct ipc_namespace *ns, int semid)
{
	struct sem_undo_list *ulp = get_undo_list();
	if (!ulp)
		return -ENOMEM;
	{
		SpinLockGuard guard(ulp->lock);
		struct sem_undo *un;
		list_for_each_entry(un, &ulp->list_proc, list_proc)
		{
			if (un->semid == semid)
				return 0;
		}
	}
	struct kern_ipc_perm *perm = ipc_get_object(&sem_ids(ns), semid, true);
	if (IS_ERR(perm))
		return static_cast<int>(PTR_ERR(perm));
	SemRef sma(sma_of(perm));
	int nsems = sma->sem_nsems;
	auto *created = static_cast<struct sem_undo *>(
		kzalloc(sizeof(struct sem_undo) + sizeof(short) * static_cast<size_t>(nsems), GFP_KERNEL));
	if (!created)
		return -ENOMEM;
	created->semadj = reinterpret_cast<short *>(created + 1);
	created->ulp = ulp;
	created->semid = semid;
	SpinLockGuard set(sma->sem_perm.lock);
	if (!ipc_valid_object(&sma->sem_perm)) {
		kfree(created);
		return -EIDRM;
	}
	SpinLockGuard guard(ulp->lock);
	struct sem_undo *un;
	list_for_each_entry(un, &ulp->list_proc, list_proc)
	{
		// Another thread of the list made it meanwhile.
		if (un->semid == semid) {
			kfree(created);
			return 0;
		}
	}
	list_add(&created->list_proc, &ulp->list_proc);
	list_add(&created->list_id, &sma->list_id);
	return 0;
}

int result_errno(enum sem_result r)
{
	switch (r) {
	case sem_result::done:
		return 0;
	case sem_result::again:
		return -EAGAIN;
	case sem_result::range:
		return -ERANGE;
	case sem_result::blocked:
		break;
	}
	return 1;
}

// Tries every sleeper again after values changed; each that completes or
// fails is unlinked, given its result and woken. A completion changes
// values, so the walk restarts.
void update_queue_locked(struct sem_array *sma)
{
	lockdep_assert_held(&sma->sem_perm.lock);
	bool progress = true;
	while (progress) {
		progress = false;
		struct list_head *heads[] = {&sma->pending_const, &sma->pending_alter};
		for (struct list_head *head : heads) {
			struct sem_queue *q, *t;
			list_for_each_entry_safe(q, t, head, list)
			{
				short *semadj = q->undo ? q->undo->semadj : nullptr;
				enum sem_result r =
					sem_perform_atomic(sma->sem_base, semadj, q->sops, q->nsops, q->pid, &q->blocking);
				if (r == sem_result::blocked)
					continue;
				list_del_init(&q->list);
				if (q->nsops > 1)
					sma->complex_count--;
				q->status = result_errno(r);
				wake_up_process(q->sleeper);
				if (r == sem_result::done) {
					sma->sem_base[q->sops[0].sem_num].sem_otime = now_seconds();
					progress = true;
				}
			}
			if (progress)
				break;
		}
	}
}

// Every sleeper gets -EIDRM, every undo record is detached, the set leaves
// the table. With the table written-locked.
void freeary(struct ipc_namespace *ns, struct sem_array *sma)
{
	{
		SpinLockGuard guard(sma->sem_perm.lock);
		struct sem_undo *un, *tu;
		list_for_each_entry_safe(un, tu, &sma->list_id, list_id)
		{
			list_del(&un->list_id);
			SpinLockGuard list(un->ulp->lock);
			un->semid = -1;
			list_del(&un->list_proc);
			kfree(un);
		}
		struct list_head *heads[] = {&sma->pending_const, &sma->pending_alter};
		for (struct list_head *head : heads) {
			struct sem_queue *q, *t;
			list_for_each_entry_safe(q, t, head, list)
			{
				list_del_init(&q->list);
				q->status = -EIDRM;
				wake_up_process(q->sleeper);
			}
		}
		ipc_rmid(&sem_ids(ns), &sma->sem_perm);
	}
	ns->used_sems -= sma->sem_nsems;
	ipc_rcu_putref(sma, sem_rcu_free);
}

long do_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops, const struct timespec __user *timeout)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (nsops < 1 || semid < 0)
		return -EINVAL;
	if (nsops > static_cast<unsigned int>(ns->sem_ctls[2]))
		return -E2BIG;
	struct sembuf fast[SEMOPM_FAST];
	struct sembuf *sops = fast;
	if (nsops > SEMOPM_FAST) {
		sops = static_cast<struct sembuf *>(kmalloc(sizeof(*sops) * nsops, GFP_KERNEL));
		if (!sops)
			return -ENOMEM;
	}
	struct Buffer {
		struct sembuf *p, *fast;
		~Buffer()
		{
			if (p != fast)
				kfree(p);
		}
	} buffer{sops, fast};
	if (copy_from_user(sops, tsops, sizeof(*sops) * nsops))
		return -EFAULT;
	long jiffies_left = MAX_SCHEDULE_TIMEOUT;
	if (timeout) {
		struct timespec ts;
		if (copy_from_user(&ts, timeout, sizeof(ts)))
			return -EFAULT;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L)
			return -EINVAL;
		jiffies_left = static_cast<long>(timespec_to_jiffies(&ts));
	}
	int max_num = 0;
	bool undos = false, alter = false;
	for (unsigned int i = 0; i < nsops; i++) {
		max_num = max_num > sops[i].sem_num ? max_num : sops[i].sem_num;
		undos |= (sops[i].sem_flg & SEM_UNDO) != 0;
		alter |= sops[i].sem_op != 0;
	}
	if (undos) {
		int err = find_alloc_undo(ns, semid);
		if (err)
			return err;
	}
	struct kern_ipc_perm *perm = ipc_get_object(&sem_ids(ns), semid, true);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	SemRef sma(sma_of(perm));
	if (max_num >= sma->sem_nsems)
		return -EFBIG;
	if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444))
		return -EACCES;
	if (int err = security_sem_semop(sma.get(), sops, nsops, alter))
		return err;

	struct sem_queue queue = {};
	queue.sops = sops;
	queue.nsops = static_cast<int>(nsops);
	queue.pid = task_tgid_vnr(current);
	queue.alter = alter;
	queue.sleeper = current;
	{
		SpinLockGuard guard(sma->sem_perm.lock);
		if (!ipc_valid_object(&sma->sem_perm))
			return -EIDRM;
		short *semadj = nullptr;
		if (undos) {
			struct sem_undo *un = lookup_undo_locked(sma.get(), current->sysvsem.undo_list, semid);
			// Its set was removed and the identifier reused.
			if (!un)
				return -EIDRM;
			semadj = un->semadj;
			queue.undo = un;
		}
		enum sem_result r = sem_perform_atomic(sma->sem_base, semadj, sops, queue.nsops, queue.pid, &queue.blocking);
		if (r == sem_result::done) {
			sma->sem_base[sops[0].sem_num].sem_otime = now_seconds();
			if (alter)
				update_queue_locked(sma.get());
			return 0;
		}
		if (r != sem_result::blocked)
			return result_errno(r);
		queue.status = -EINTR;
		list_add_tail(&queue.list, alter ? &sma->pending_alter : &sma->pending_const);
		if (nsops > 1)
			sma->complex_count++;
		set_current_state(TASK_INTERRUPTIBLE);
	}
	for (;;) {
		jiffies_left = schedule_timeout(jiffies_left);
		SpinLockGuard guard(sma->sem_perm.lock);
		if (queue.status != -EINTR)
			return queue.status;
		// Still queued: a time-out, a signal or a spurious wake-up.
		if ((timeout && jiffies_left == 0) || signal_pending(current)) {
			list_del(&queue.list);
			if (nsops > 1)
				sma->complex_count--;
			return (timeout && jiffies_left == 0) ? -EAGAIN : -EINTR;
		}
		set_current_state(TASK_INTERRUPTIBLE);
	}
}

// ------------------------------------------------------------- control

long semctl_info(struct ipc_namespace *ns, int cmd, void __user *p)
{
	if (int err = security_sem_semctl(nullptr, cmd))
		return err;
	struct seminfo info = {};
	info.semmni = ns->sem_ctls[3];
	info.semmns = ns->sem_ctls[1];
	info.semmsl = ns->sem_ctls[0];
	info.semopm = ns->sem_ctls[2];
	info.semvmx = SEMVMX;
	info.semmnu = SEMMNU;
	info.semmap = SEMMAP;
	info.semume = SEMUME;
	int max_id;
	{
		ReadSemGuard table(sem_ids(ns).rwsem);
		if (cmd == SEM_INFO) {
			info.semusz = sem_ids(ns).in_use;
			info.semaem = ns->used_sems;
		} else {
			info.semusz = SEMUSZ;
			info.semaem = SEMAEM;
		}
		max_id = ipc_get_maxid(&sem_ids(ns));
	}
	if (copy_to_user(p, &info, sizeof(info)))
		return -EFAULT;
	return max_id < 0 ? 0 : max_id;
}

long latest_otime_locked(struct sem_array *sma)
{
	lockdep_assert_held(&sma->sem_perm.lock);
	long otime = 0;
	for (int i = 0; i < sma->sem_nsems; i++)
		otime = otime > sma->sem_base[i].sem_otime ? otime : sma->sem_base[i].sem_otime;
	return otime;
}

long semctl_stat(struct ipc_namespace *ns, int semid, int cmd, void __user *p)
{
	struct semid64_ds out = {};
	int result = 0;
	{
		ReadSemGuard table(sem_ids(ns).rwsem);
		struct kern_ipc_perm *perm = cmd == SEM_STAT ? ipc_obtain_object(&sem_ids(ns), semid)
							     : ipc_obtain_object_check(&sem_ids(ns), semid);
		if (IS_ERR(perm))
			return PTR_ERR(perm);
		if (ipcperms(ns, perm, 0444))
			return -EACCES;
		struct sem_array *sma = sma_of(perm);
		if (int err = security_sem_semctl(sma, cmd))
			return err;
		SpinLockGuard guard(perm->lock);
		kernel_to_ipc64_perm(perm, &out.sem_perm);
		out.sem_otime = latest_otime_locked(sma);
		out.sem_ctime = sma->sem_ctime;
		out.sem_nsems = static_cast<u64>(sma->sem_nsems);
		if (cmd == SEM_STAT)
			result = perm->id;
	}
	if (copy_to_user(p, &out, sizeof(out)))
		return -EFAULT;
	return result;
}

// Zeroes the adjustment of one semaphore (or all, semnum -1) in every
// undo record of the set.
void clear_undo_locked(struct sem_array *sma, int semnum)
{
	lockdep_assert_held(&sma->sem_perm.lock);
	struct sem_undo *un;
	list_for_each_entry(un, &sma->list_id, list_id)
	{
		if (semnum < 0)
			memset(un->semadj, 0, sizeof(short) * static_cast<size_t>(sma->sem_nsems));
		else
			un->semadj[semnum] = 0;
	}
}

// Whether the sleeper waits on semnum: only its blocking element counts,
// a decrement for GETNCNT, a wait for zero for GETZCNT.
bool blocked_on(const struct sem_queue *q, int semnum, bool zero)
{
	const struct sembuf &op = q->sops[q->blocking];
	return op.sem_num == semnum && (zero ? op.sem_op == 0 : op.sem_op < 0);
}

// A sleeper of the set-wide queues judged for GETNCNT/GETZCNT: only its
// blocking element counts, as the standard asks, and a program that
// expects every semaphore the vector names to count is told so once.
bool check_qop(struct sem_array *sma, int semnum, const struct sem_queue *q, bool count_zero)
{
	lockdep_assert_held(&sma->sem_perm.lock);
	static bool reported;
	if (!__atomic_exchange_n(&reported, true, __ATOMIC_RELAXED))
		pr_info("semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
			"The task %s (%d) triggered the difference, watch for misbehavior.\n",
			current->comm, task_pid_nr(current));
	return blocked_on(q, semnum, count_zero);
}

// Whether the sleeper sits on the set-wide queues: a vector of several
// elements does, and while one does, so does every single alteration;
// a single wait for zero belongs to its semaphore.
bool set_wide_sleeper(const struct sem_array *sma, const struct sem_queue *q)
{
	return q->nsops > 1 || (q->alter && sma->complex_count);
}

long semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, void __user *p)
{
	struct kern_ipc_perm *perm = ipc_get_object(&sem_ids(ns), semid, true);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	SemRef sma(sma_of(perm));
	if (ipcperms(ns, perm, cmd == SETALL ? 0222 : 0444))
		return -EACCES;
	if (int err = security_sem_semctl(sma.get(), cmd))
		return err;
	int nsems = sma->sem_nsems;
	if (cmd == GETALL || cmd == SETALL) {
		u16 fast[SEMMSL_FAST];
		u16 *values = fast;
		if (nsems > SEMMSL_FAST) {
			values = static_cast<u16 *>(ipc_alloc(sizeof(u16) * static_cast<size_t>(nsems)));
			if (!values)
				return -ENOMEM;
		}
		struct Values {
			u16 *p, *fast;
			~Values()
			{
				if (p != fast)
					ipc_free(p);
			}
		} holder{values, fast};
		size_t bytes = sizeof(u16) * static_cast<size_t>(nsems);
		if (cmd == SETALL) {
			if (copy_from_user(values, p, bytes))
				return -EFAULT;
			for (int i = 0; i < nsems; i++) {
				if (values[i] > SEMVMX)
					return -ERANGE;
			}
		}
		{
			SpinLockGuard guard(sma->sem_perm.lock);
			if (!ipc_valid_object(&sma->sem_perm))
				return -EIDRM;
			for (int i = 0; i < nsems; i++) {
				if (cmd == GETALL) {
					values[i] = static_cast<u16>(sma->sem_base[i].semval);
				} else {
					sma->sem_base[i].semval = values[i];
				}
			}
			if (cmd == SETALL) {
				clear_undo_locked(sma.get(), -1);
				sma->sem_ctime = now_seconds();
				update_queue_locked(sma.get());
				return 0;
			}
		}
		return copy_to_user(p, values, bytes) ? -EFAULT : 0;
	}
	if (semnum < 0 || semnum >= nsems)
		return -EINVAL;
	SpinLockGuard guard(sma->sem_perm.lock);
	if (!ipc_valid_object(&sma->sem_perm))
		return -EIDRM;
	const struct sem &s = sma->sem_base[semnum];
	switch (cmd) {
	case GETVAL:
		return s.semval;
	case GETPID:
		return s.sempid;
	default: {
		bool zero = cmd == GETZCNT;
		long count = 0;
		struct sem_queue *q;
		auto judge = [&](const struct sem_queue *q) {
			return set_wide_sleeper(sma.get(), q) ? check_qop(sma.get(), semnum, q, zero)
							      : blocked_on(q, semnum, zero);
		};
		list_for_each_entry(q, &sma->pending_alter, list) count += judge(q);
		list_for_each_entry(q, &sma->pending_const, list) count += judge(q);
		return count;
	}
	}
}

long semctl_setval(struct ipc_namespace *ns, int semid, int semnum, unsigned long arg)
{
	int value = static_cast<int>(arg);
	if (value > SEMVMX || value < 0)
		return -ERANGE;
	struct kern_ipc_perm *perm = ipc_get_object(&sem_ids(ns), semid, true);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	SemRef sma(sma_of(perm));
	if (semnum < 0 || semnum >= sma->sem_nsems)
		return -EINVAL;
	if (ipcperms(ns, perm, 0222) || security_sem_semctl(sma.get(), SETVAL))
		return -EACCES;
	SpinLockGuard guard(sma->sem_perm.lock);
	if (!ipc_valid_object(&sma->sem_perm))
		return -EIDRM;
	clear_undo_locked(sma.get(), semnum);
	sma->sem_base[semnum].semval = value;
	sma->sem_base[semnum].sempid = task_tgid_vnr(current);
	sma->sem_ctime = now_seconds();
	update_queue_locked(sma.get());
	return 0;
}

long semctl_down(struct ipc_namespace *ns, int semid, int cmd, void __user *p)
{
	struct semid64_ds in;
	if (cmd == IPC_SET && copy_from_user(&in, p, sizeof(in)))
		return -EFAULT;
	WriteSemGuard table(sem_ids(ns).rwsem);
	struct kern_ipc_perm *perm = ipcctl_pre_down_nolock(ns, &sem_ids(ns), semid, cmd, &in.sem_perm, 0);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct sem_array *sma = sma_of(perm);
	if (int err = security_sem_semctl(sma, cmd))
		return err;
	if (cmd == IPC_RMID) {
		freeary(ns, sma);
		return 0;
	}
	SpinLockGuard guard(perm->lock);
	int err = ipc_update_perm(&in.sem_perm, perm);
	if (err)
		return err;
	sma->sem_ctime = now_seconds();
	return 0;
}

// Owners are shown as the file's opener sees them.
void sysvipc_sem_proc_show(struct seq_file *s, struct kern_ipc_perm *perm)
{
	struct user_namespace *user_ns = seq_user_ns(s);
	struct sem_array *sma = sma_of(perm);
	seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", perm->key, perm->id, perm->mode,
		   static_cast<unsigned int>(sma->sem_nsems), from_kuid_munged(user_ns, perm->uid),
		   from_kgid_munged(user_ns, perm->gid), from_kuid_munged(user_ns, perm->cuid),
		   from_kgid_munged(user_ns, perm->cgid), static_cast<unsigned long>(latest_otime_locked(sma)),
		   static_cast<unsigned long>(sma->sem_ctime));
}
} // namespace

void sem_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, &sem_ids(ns), [](struct ipc_namespace *ns, struct kern_ipc_perm *perm) {
		freeary(ns, sma_of(perm));
	});
}

void sem_init_ns(struct ipc_namespace *ns)
{
	ns->sem_ctls[0] = SEMMSL;
	ns->sem_ctls[1] = SEMMNS;
	ns->sem_ctls[2] = SEMOPM;
	ns->sem_ctls[3] = SEMMNI;
	ns->used_sems = 0;
}

void sem_init(void)
{
	sem_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/sem",
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
				IPC_SEM_IDS, sysvipc_sem_proc_show);
}

extern "C" int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SYSVSEM) {
		struct sem_undo_list *ulp = get_undo_list();
		if (!ulp)
			return -ENOMEM;
		atomic_inc(&ulp->refcnt);
		tsk->sysvsem.undo_list = ulp;
	} else {
		tsk->sysvsem.undo_list = nullptr;
	}
	return 0;
}

// Reverses the adjustments of the process's undo records, once the last
// task sharing the list has gone.
extern "C" void exit_sem(struct task_struct *tsk)
{
	struct sem_undo_list *ulp = tsk->sysvsem.undo_list;
	if (!ulp)
		return;
	tsk->sysvsem.undo_list = nullptr;
	if (!atomic_dec_and_test(&ulp->refcnt))
		return;
	struct ipc_namespace *ns = tsk->nsproxy->ipc_ns;
	for (;;) {
		int semid;
		{
			SpinLockGuard guard(ulp->lock);
			if (list_empty(&ulp->list_proc))
				break;
			semid = list_first_entry(&ulp->list_proc, struct sem_undo, list_proc)->semid;
		}
		struct kern_ipc_perm *perm = ipc_get_object(&sem_ids(ns), semid, true);
		if (IS_ERR(perm)) {
			// Removed meanwhile: freeary takes the record off the list.
			cpu_relax();
			continue;
		}
		SemRef sma(sma_of(perm));
		SpinLockGuard set(sma->sem_perm.lock);
		if (!ipc_valid_object(&sma->sem_perm))
			continue;
		struct sem_undo *un = lookup_undo_locked(sma.get(), ulp, semid);
		if (!un)
			continue;
		list_del(&un->list_id);
		{
			SpinLockGuard guard(ulp->lock);
			list_del(&un->list_proc);
		}
		sem_apply_undo(sma->sem_base, un->semadj, sma->sem_nsems, task_tgid_vnr(tsk));
		kfree(un);
		// Reversing the adjustments is an operation on the set: it
		// is recorded as the set's last operation time.
		sma->sem_base[0].sem_otime = now_seconds();
		update_queue_locked(sma.get());
	}
	kfree(ulp);
}

extern "C" long sys_semget(key_t key, int nsems, int semflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (nsems < 0 || nsems > ns->sem_ctls[0])
		return -EINVAL;
	struct ipc_params params = {};
	params.key = key;
	params.flg = semflg;
	params.u.nsems = nsems;
	return ipcget(ns, &sem_ids(ns), &sem_ops, &params);
}

extern "C" long sys_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops,
			       const struct timespec __user *timeout)
{
	return do_semtimedop(semid, tsops, nsops, timeout);
}

extern "C" long sys_semop(int semid, struct sembuf __user *tsops, unsigned int nsops)
{
	return do_semtimedop(semid, tsops, nsops, nullptr);
}

extern "C" long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (semid < 0)
		return -EINVAL;
	void __user *p = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return semctl_info(ns, cmd, p);
	case IPC_STAT:
	case SEM_STAT:
		return semctl_stat(ns, semid, cmd, p);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, p);
	case SETVAL:
		return semctl_setval(ns, semid, semnum, arg);
	case IPC_RMID:
	case IPC_SET:
		return semctl_down(ns, semid, cmd, p);
	default:
		return -EINVAL;
	}
}
