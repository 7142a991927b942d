// Kernel threads: kthreadd creates every one on request, each runs under a
// control record that lets others stop or park it, and kthread workers run
// queued items one after another.
//
// A thread's control record (struct kthread) lives on its own stack for
// its whole life; the task's vfork_done points at the record's `exited`
// completion, which is how the record is found from the task, and exit
// completes it (and clears the pointer).
#include <asm/numa.h>
#include <trace/events/sched.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/export.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/sched.h>

namespace {

// The child-exit signal of the tasks kthreadd creates; they share its
// file-system context and descriptor table.
constexpr unsigned long SIGCHLD_EXIT = 17;

// Bits of kthread::flags, changed with atomic bit operations.
enum : long {
	KTHREAD_IS_PER_CPU = 0, // bound to `cpu`: rebound on unpark
	KTHREAD_SHOULD_STOP = 1,
	KTHREAD_SHOULD_PARK = 2,
	KTHREAD_IS_PARKED = 3,
};

} // namespace

struct kthread {
	unsigned long flags;
	unsigned int cpu;
	void *data;
	// Completed each time the thread parks.
	struct completion parked;
	// Completed by exit.
	struct completion exited;
};

// A creation request, owned by the creator. Whichever side takes `done`
// (exchanging it with null) last leaves the request to the other: a
// creator killed while waiting leaves it to kthreadd or the new thread,
// which then free it.
struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done;
	struct list_head list;
};

extern "C" {
struct task_struct *kthreadd_task;
}

// Pending creation requests; guarded by kthread_create_lock.
static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);

static struct kthread *to_kthread(struct task_struct *k)
{
	return container_of(k->vfork_done, struct kthread, exited);
}

// The record of a kernel thread that has not exited yet, or null.
static struct kthread *to_live_kthread(struct task_struct *k)
{
	struct completion *vfork = __atomic_load_n(&k->vfork_done, __ATOMIC_ACQUIRE);
	if (likely(vfork))
		return container_of(vfork, struct kthread, exited);
	return nullptr;
}

extern "C" bool kthread_should_stop(void)
{
	struct kthread *self = to_live_kthread(current);
	return self && test_bit(KTHREAD_SHOULD_STOP, &self->flags);
}
EXPORT_SYMBOL(kthread_should_stop);

extern "C" bool kthread_should_park(void)
{
	struct kthread *self = to_live_kthread(current);
	return self && test_bit(KTHREAD_SHOULD_PARK, &self->flags);
}
EXPORT_SYMBOL_GPL(kthread_should_park);

// The freezing point of a freezable kernel thread's loop, and a point
// where it gives the processor up if another task should run: a thread
// asked to stop leaves the refrigerator to do so.
extern "C" bool kthread_freezable_should_stop(bool *was_frozen)
{
	bool frozen = false;
	cond_resched();
	if (unlikely(freezing(current)))
		frozen = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}
EXPORT_SYMBOL_GPL(kthread_freezable_should_stop);

extern "C" void *kthread_data(struct task_struct *k)
{
	return to_kthread(k)->data;
}

// For tasks whose state is not known: every read may fault.
extern "C" void *probe_kthread_data(struct task_struct *k)
{
	struct completion *vfork = nullptr;
	void *data = nullptr;
	if (probe_kernel_read(&vfork, &k->vfork_done, sizeof(vfork)) || !vfork)
		return nullptr;
	probe_kernel_read(&data, &container_of(vfork, struct kthread, exited)->data, sizeof(data));
	return data;
}

// A parked thread may be woken for nothing: a wake-up that read its state
// just before it parked still lands. So it leaves only once KTHREAD_IS_PARKED
// is clear as well, which the unpark does after it has bound a per-CPU
// thread: a thread woken between the unpark's two steps would otherwise
// run on unbound, on whatever processor the wake-up chose. The state is set
// with a barrier before each look at the flags, against the unpark's
// wake-up that follows their change.
static void __kthread_parkme(struct kthread *self)
{
	for (;;) {
		set_current_state(TASK_PARKED);
		if (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
			if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
				complete(&self->parked);
		} else if (!test_bit(KTHREAD_IS_PARKED, &self->flags)) {
			break;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

extern "C" void kthread_parkme(void)
{
	if (struct kthread *self = to_live_kthread(current))
		__kthread_parkme(self);
}
EXPORT_SYMBOL_GPL(kthread_parkme);

// The first function of every kernel thread; never returns (the record on
// its stack must stay until exit).
static int kthread(void *arg)
{
	auto *create = static_cast<struct kthread_create_info *>(arg);
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	struct kthread self;

	self.flags = 0;
	self.cpu = 0;
	self.data = data;
	init_completion(&self.exited);
	init_completion(&self.parked);
	current->vfork_done = &self.exited;

	struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL);
	if (!done) {
		// The creator was killed: the request is ours to free.
		kfree(create);
		do_exit(-EINTR);
	}
	// From here the request is the creator's again.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	complete(done);
	schedule();

	int ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
		__kthread_parkme(&self);
		ret = threadfn(data);
	}
	do_exit(ret);
}

extern "C" int tsk_fork_get_node(struct task_struct *tsk)
{
	if (tsk == kthreadd_task)
		return tsk->pref_node_fork;
	return NUMA_NO_NODE;
}

static void create_kthread(struct kthread_create_info *create)
{
	current->pref_node_fork = create->node;
	long pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD_EXIT);
	if (pid >= 0)
		return;
	struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL);
	if (!done) {
		kfree(create);
		return;
	}
	create->result = ERR_PTR<struct task_struct>(pid);
	complete(done);
}

extern "C" struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
						      int node, const char namefmt[], ...)
{
	struct completion done;
	init_completion(&done);

	auto *create = static_cast<struct kthread_create_info *>(kmalloc(sizeof(struct kthread_create_info), GFP_KERNEL));
	if (!create)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->result = nullptr;
	create->done = &done;

	{
		SpinLockGuard guard(kthread_create_lock);
		list_add_tail(&create->list, &kthread_create_list);
	}
	wake_up_process(kthreadd_task);

	if (unlikely(wait_for_completion_killable(&done))) {
		// Killed: whoever takes `done` first decides. If we do, the other
		// side frees the request; if not, it is about to complete.
		if (__atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL))
			return ERR_PTR<struct task_struct>(-EINTR);
		wait_for_completion(&done);
	}

	struct task_struct *task = create->result;
	if (!IS_ERR(task)) {
		va_list args;
		va_start(args, namefmt);
		vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
		va_end(args);
		// Whatever kthreadd's own settings are now.
		static const struct sched_param param = {0};
		sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
		set_cpus_allowed_ptr(task, cpu_all_mask);
	}
	kfree(create);
	return task;
}
EXPORT_SYMBOL(kthread_create_on_node);

static void __kthread_bind(struct task_struct *p, unsigned int cpu, long state)
{
	// Not yet (or no longer) asleep in the expected state: leave it.
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	do_set_cpus_allowed(p, cpumask_of(cpu));
	p->flags |= PF_NO_SETAFFINITY;
}

extern "C" void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	__kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(kthread_bind);

extern "C" struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
						     unsigned int cpu, const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data,
						       early_cpu_to_node(static_cast<int>(cpu)),
						       namefmt, cpu);
	if (IS_ERR(p))
		return p;
	struct kthread *k = to_kthread(p);
	set_bit(KTHREAD_IS_PER_CPU, &k->flags);
	k->cpu = cpu;
	// It leaves the sleep of its creation for the parked state; the
	// unpark that binds it to its CPU lets it run.
	kthread_park(p);
	return p;
}

// Binds a parked per-CPU thread. Its park loop holds it while
// KTHREAD_IS_PARKED is set, but a wake-up for nothing may have it run that
// loop meanwhile (on another processor, its mask widened, if its own went
// down), so waiting for it to be inactive once is not enough: the mask is
// changed under its pi_lock, which every wake-up holds while it reads the
// mask, and only while it sleeps parked with no wake-up under way. Then
// every later wake-up places it on its processor. Gives up if another
// unpark released it meanwhile.
static void bind_parked_kthread(struct task_struct *k, struct kthread *kthread)
{
	while (test_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
		if (wait_task_inactive(k, TASK_PARKED)) {
			RawSpinLockIrqSaveGuard guard(k->pi_lock);
			if (k->state == TASK_PARKED && !k->on_rq && !__atomic_load_n(&k->on_cpu, __ATOMIC_ACQUIRE)) {
				do_set_cpus_allowed(k, cpumask_of(kthread->cpu));
				k->flags |= PF_NO_SETAFFINITY;
				return;
			}
		}
		// Woken for nothing: it goes back to sleep in its park loop.
		cond_resched();
		cpu_relax();
	}
}

static void __kthread_unpark(struct task_struct *k, struct kthread *kthread)
{
	clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (!test_bit(KTHREAD_IS_PARKED, &kthread->flags))
		return;
	// Bound before it is released: the thread stays in its park loop
	// until KTHREAD_IS_PARKED is clear. Cleared here, not in the thread:
	// a park right after this unpark must see the thread as not parked.
	if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
		bind_parked_kthread(k, kthread);
	if (test_and_clear_bit(KTHREAD_IS_PARKED, &kthread->flags))
		wake_up_state(k, TASK_PARKED);
}

extern "C" void kthread_unpark(struct task_struct *k)
{
	if (struct kthread *kthread = to_live_kthread(k))
		__kthread_unpark(k, kthread);
}
EXPORT_SYMBOL_GPL(kthread_unpark);

extern "C" int kthread_park(struct task_struct *k)
{
	struct kthread *kthread = to_live_kthread(k);
	if (!kthread)
		return -ENOSYS;
	if (test_bit(KTHREAD_IS_PARKED, &kthread->flags))
		return 0;
	// A park the thread did by itself earlier completed `parked` with
	// nobody waiting; that completion must not end this wait.
	if (k != current)
		reinit_completion(&kthread->parked);
	set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (k != current) {
		wake_up_process(k);
		wait_for_completion(&kthread->parked);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(kthread_park);

extern "C" int kthread_stop(struct task_struct *k)
{
	trace_sched_kthread_stop(k);
	get_task_struct(k);
	if (struct kthread *kthread = to_live_kthread(k)) {
		set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
		__kthread_unpark(k, kthread);
		wake_up_process(k);
		wait_for_completion(&kthread->exited);
	}
	int ret = k->exit_code;
	put_task_struct(k);
	trace_sched_kthread_stop_ret(ret);
	return ret;
}
EXPORT_SYMBOL(kthread_stop);

// The oldest pending request, taken off the list; null when none.
static struct kthread_create_info *next_create_request()
{
	SpinLockGuard guard(kthread_create_lock);
	if (list_empty(&kthread_create_list))
		return nullptr;
	auto *create = list_first_entry(&kthread_create_list, struct kthread_create_info, list);
	list_del_init(&create->list);
	return create;
}

extern "C" int kthreadd(void *)
{
	struct task_struct *tsk = current;

	strlcpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
	// What every kernel thread inherits: every signal ignored (a thread
	// that wants one allows it), all processors, every node with memory,
	// never frozen. Ignoring SIGCHLD also means that the threads kthreadd
	// creates are released as they exit, with nobody to wait for them.
	ignore_signals(tsk);
	set_cpus_allowed_ptr(tsk, cpu_all_mask);
	set_mems_allowed(node_states[N_MEMORY]);
	tsk->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		while (struct kthread_create_info *create = next_create_request())
			create_kthread(create);
	}
	return 0;
}

// Kthread workers.

extern "C" void __init_kthread_worker(struct kthread_worker *worker, const char *, void *)
{
	spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	worker->task = nullptr;
	worker->current_work = nullptr;
}
EXPORT_SYMBOL_GPL(__init_kthread_worker);

extern "C" int kthread_worker_fn(void *worker_ptr)
{
	auto *worker = static_cast<struct kthread_worker *>(worker_ptr);

	WARN_ON(worker->task);
	worker->task = current;
	for (;;) {
		// The barrier pairs with kthread_stop's flag and wake-up.
		set_current_state(TASK_INTERRUPTIBLE);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			SpinLockIrqSaveGuard guard(worker->lock);
			worker->task = nullptr;
			return 0;
		}

		struct kthread_work *work = nullptr;
		{
			SpinLockIrqSaveGuard guard(worker->lock);
			if (!list_empty(&worker->work_list)) {
				work = list_first_entry(&worker->work_list, struct kthread_work, node);
				list_del_init(&work->node);
			}
			worker->current_work = work;
		}

		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else if (!freezing(current)) {
			schedule();
		}
		// An idle worker being frozen goes to the refrigerator instead
		// of to sleep: sleeping there, every wake-up of the freezer
		// would find it idle again and it would never freeze.
		__set_current_state(TASK_RUNNING);
		cond_resched();
		try_to_freeze();
	}
}
EXPORT_SYMBOL_GPL(kthread_worker_fn);

// Puts work before pos; the worker's lock is held.
static void insert_kthread_work_locked(struct kthread_worker *worker, struct kthread_work *work,
				       struct list_head *pos)
{
	lockdep_assert_held(&worker->lock);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (likely(worker->task))
		wake_up_process(worker->task);
}

extern "C" bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work)
{
	SpinLockIrqSaveGuard guard(worker->lock);
	if (!list_empty(&work->node))
		return false;
	insert_kthread_work_locked(worker, work, &worker->work_list);
	return true;
}
EXPORT_SYMBOL_GPL(queue_kthread_work);

namespace {

struct kthread_flush_work {
	struct kthread_work work;
	struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
	auto *fwork = container_of(work, struct kthread_flush_work, work);
	complete(&fwork->done);
}

void init_flush_work(struct kthread_flush_work *fwork)
{
	init_kthread_work(&fwork->work, kthread_flush_work_fn);
	init_completion(&fwork->done);
}

} // namespace

extern "C" void flush_kthread_work(struct kthread_work *work)
{
	struct kthread_flush_work fwork;
	init_flush_work(&fwork);

	for (;;) {
		struct kthread_worker *worker = __atomic_load_n(&work->worker, __ATOMIC_ACQUIRE);
		if (!worker)
			return;
		bool queued = true;
		{
			SpinLockIrqSaveGuard guard(worker->lock);
			// Requeued on another worker meanwhile: look again.
			if (work->worker != worker)
				continue;
			if (!list_empty(&work->node))
				insert_kthread_work_locked(worker, &fwork.work, work->node.next);
			else if (worker->current_work == work)
				insert_kthread_work_locked(worker, &fwork.work, worker->work_list.next);
			else
				queued = false;
		}
		if (queued)
			wait_for_completion(&fwork.done);
		return;
	}
}
EXPORT_SYMBOL_GPL(flush_kthread_work);

extern "C" void flush_kthread_worker(struct kthread_worker *worker)
{
	struct kthread_flush_work fwork;
	init_flush_work(&fwork);
	queue_kthread_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}
EXPORT_SYMBOL_GPL(flush_kthread_worker);
