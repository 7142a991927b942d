// Helpers of the in-kernel tests' threads: a body run in a process of its
// own, another processor to run on, a thread watched until it is dead,
// the last wait of a thread the test stops, a guard that keeps the test
// on one processor and one that lets it allocate on the local node.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest_wait.h>
#include <varno/mempolicy.h>
#include <varno/mm_types.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/timer.h>

struct ktest;

extern "C" {
// Runs fn(kt, arg) in a new kernel thread that is a process of its own (its
// own signal actions and limits), with the kernel's address limit when
// kernel_addresses is set, waits for it to finish and reaps it.
void ktest_run_in_process(struct ktest *kt, void (*fn)(struct ktest *, void *), void *arg = nullptr,
			  bool kernel_addresses = false);
}

// The first online processor other than `self`, or -1 when it is alone.
inline int ktest_other_online_cpu(int self = raw_smp_processor_id())
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (static_cast<int>(cpu) != self)
			return static_cast<int>(cpu);
	}
	return -1;
}

// The highest-numbered online processor: the one a hot-plug test takes
// down when it needs another one than the boot processor.
inline unsigned int ktest_last_online_cpu()
{
	unsigned int last = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

// A kernel thread on fn(arg), bound to cpu and started, with a reference
// the caller drops (put_task_struct) after stopping it; an error pointer
// when it could not be made.
inline struct task_struct *ktest_start_bound_thread(int (*fn)(void *), void *arg, const char *name,
						    unsigned int cpu)
{
	struct task_struct *t = kthread_create(fn, arg, "%s", name);
	if (IS_ERR(t))
		return t;
	get_task_struct(t);
	kthread_bind(t, cpu);
	wake_up_process(t);
	return t;
}

// The task of `pid` with a reference held, so that it can be watched
// after it has died and been reaped; put_task_struct when done.
inline struct task_struct *ktest_get_task(long pid)
{
	RcuReadGuard guard;
	struct task_struct *t = find_task_by_pid_ns(static_cast<int>(pid), &init_pid_ns);
	if (t)
		get_task_struct(t);
	return t;
}

// Lets other tasks run until t (held by ktest_get_task) is dead.
inline void ktest_wait_dead(struct task_struct *t)
{
	while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_DEAD)
		schedule();
}

inline void ktest_sleep_until_stopped()
{
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
}

// A kernel thread on another processor that calls a function over and
// over until stopped, for tests that change the function's text under it:
// it counts its calls, and the answers that differ from what the unchanged
// function gives (wrong()). Stopped at the latest when it goes.
class KtestCallingThread {
public:
	KtestCallingThread(unsigned long (*fn)(unsigned long), unsigned long (*expect)(unsigned long))
		: fn_(fn), expect_(expect)
	{
	}
	~KtestCallingThread() { stop(); }
	KtestCallingThread(const KtestCallingThread &) = delete;
	KtestCallingThread &operator=(const KtestCallingThread &) = delete;

	// Starts the thread on cpu and waits until it runs; false when it
	// could not be made.
	bool start(unsigned int cpu, const char *name)
	{
		struct task_struct *t = ktest_start_bound_thread(run, this, name, cpu);
		if (IS_ERR(t))
			return false;
		task_ = t;
		ktest_wait_until([this] { return atomic_read(&started_) != 0; });
		return true;
	}
	// Waits until the thread has made more than n calls from now.
	void wait_for_calls(unsigned long n) const
	{
		const unsigned long before = READ_ONCE(calls_);
		ktest_wait_until([&] { return READ_ONCE(calls_) > before + n; });
	}
	// Ends the calls and the thread; wrong() is final after.
	void stop()
	{
		if (!task_)
			return;
		atomic_set(&stop_, 1);
		kthread_stop(task_);
		put_task_struct(task_);
		task_ = nullptr;
	}
	int wrong() const { return atomic_read(&wrong_); }

private:
	static int run(void *data)
	{
		auto *c = static_cast<KtestCallingThread *>(data);
		atomic_set(&c->started_, 1);
		while (!atomic_read(&c->stop_)) {
			if (c->fn_(c->calls_) != c->expect_(c->calls_))
				atomic_inc(&c->wrong_);
			WRITE_ONCE(c->calls_, c->calls_ + 1);
			// Kernel code is not preempted: let the test's side run.
			cond_resched();
		}
		ktest_sleep_until_stopped();
		return 0;
	}

	unsigned long (*const fn_)(unsigned long);
	unsigned long (*const expect_)(unsigned long);
	struct task_struct *task_ = nullptr;
	atomic_t stop_ = ATOMIC_INIT(0);
	atomic_t started_ = ATOMIC_INIT(0);
	atomic_t wrong_ = ATOMIC_INIT(0);
	unsigned long calls_ = 0;
};

// Holds the running task to one processor (by default the one it runs on)
// for the guard's scope, and gives back its own mask at the end: for tests
// that read per-processor state, or a processor's own counters, across
// sleeps and moves.
class KtestStayOnProcessor {
public:
	[[nodiscard]] KtestStayOnProcessor() : KtestStayOnProcessor(static_cast<unsigned int>(raw_smp_processor_id())) {}
	[[nodiscard]] explicit KtestStayOnProcessor(unsigned int cpu) : cpu_(cpu)
	{
		cpumask_copy(&saved_, &current->cpus_allowed);
		pinned_ = set_cpus_allowed_ptr(current, cpumask_of(cpu_)) == 0;
	}
	~KtestStayOnProcessor() { set_cpus_allowed_ptr(current, &saved_); }
	KtestStayOnProcessor(const KtestStayOnProcessor &) = delete;
	KtestStayOnProcessor &operator=(const KtestStayOnProcessor &) = delete;
	unsigned int cpu() const { return cpu_; }
	bool pinned() const { return pinned_; }

private:
	unsigned int cpu_;
	struct cpumask saved_;
	bool pinned_;
};

// Gives the running task the default memory policy for the guard's scope,
// and its own back at the end. The tests run in process 1, which keeps its
// start-up interleaving across the nodes until it starts init: on a
// machine of several nodes the plain allocation entry points would take
// every other object from another node's slabs, past this processor's
// arrays.
class KtestDefaultMemoryPolicy {
public:
	[[nodiscard]] KtestDefaultMemoryPolicy() : saved_(current->mempolicy)
	{
		mpol_get(saved_);
		placed_ = do_set_mempolicy(MPOL_DEFAULT, 0, nullptr) == 0;
	}
	~KtestDefaultMemoryPolicy()
	{
		// Swapped back as do_set_mempolicy swaps it: the address space's
		// semaphore first (a reader of another task's policy holds it),
		// then the task lock, which guards the pointer.
		struct task_struct *task = current;
		struct mempolicy *ours;
		auto swap = [&] {
			SpinLockGuard guard(task->alloc_lock);
			ours = task->mempolicy;
			task->mempolicy = saved_;
		};
		if (task->mm) {
			WriteSemGuard mm_guard(task->mm->mmap_sem);
			swap();
		} else {
			swap();
		}
		mpol_put(ours);
	}
	KtestDefaultMemoryPolicy(const KtestDefaultMemoryPolicy &) = delete;
	KtestDefaultMemoryPolicy &operator=(const KtestDefaultMemoryPolicy &) = delete;
	bool placed() const { return placed_; }

private:
	struct mempolicy *saved_;
	bool placed_;
};
