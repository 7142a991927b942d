// The task freezer: a task asked to freeze parks itself in the
// "refrigerator" at its next freezing point (signal delivery for user
// tasks, try_to_freeze in kernel threads) until freezing ends. The
// control-group freezer decides which tasks must freeze.
#pragma once

#include <varno/atomic.h>
#include <varno/sched.h>
#include <varno/timer.h>
#include <varno/wait.h>

extern "C" {
// Freezing conditions in force: system freezing counts once, each
// freezing control group once. While 0 no task is freezing.
extern atomic_t system_freezing_cnt;
extern bool pm_freezing;
extern bool pm_nosig_freezing;

bool freezing_slow_path(struct task_struct *p);
bool __refrigerator(bool check_kthr_stop);
bool freeze_task(struct task_struct *p);
void __thaw_task(struct task_struct *p);
bool set_freezable(void);

// How long freezing keeps trying, in milliseconds.
extern unsigned int freeze_timeout_msecs;
// The system-wide layer, for one system transition at a time. Each
// returns 0 or -EBUSY (tasks refusing, or a wake-up event); on failure
// what it froze is thawed again.
int freeze_processes(void);
int freeze_kernel_threads(void);
void thaw_processes(void);
void thaw_kernel_threads(void);

// The control-group freezer's part of the test.
bool cgroup_freezing(struct task_struct *task);
}

static inline bool freezing(struct task_struct *p)
{
	if (likely(!atomic_read(&system_freezing_cnt)))
		return false;
	return freezing_slow_path(p);
}

static inline bool frozen(struct task_struct *p)
{
	return p->flags & PF_FROZEN;
}

static inline bool try_to_freeze_unsafe(void)
{
	might_sleep();
	if (likely(!freezing(current)))
		return false;
	return __refrigerator(false);
}

static inline bool try_to_freeze(void)
{
	return try_to_freeze_unsafe();
}

static inline void freezer_do_not_count(void)
{
	current->flags |= PF_FREEZER_SKIP;
}

static inline void freezer_count(void)
{
	current->flags &= ~PF_FREEZER_SKIP;
	// The flag is clear before the freezing test, or a freeze asked in
	// between would neither wait for the task nor be seen by it.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	try_to_freeze();
}

static inline bool freezer_should_skip(struct task_struct *p)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return p->flags & PF_FREEZER_SKIP;
}

static inline void freezable_schedule(void)
{
	freezer_do_not_count();
	schedule();
	freezer_count();
}

static inline long freezable_schedule_timeout(long timeout)
{
	freezer_do_not_count();
	long ret = schedule_timeout(timeout);
	freezer_count();
	return ret;
}

static inline long freezable_schedule_timeout_interruptible(long timeout)
{
	freezer_do_not_count();
	long ret = schedule_timeout_interruptible(timeout);
	freezer_count();
	return ret;
}

// Sleeps interruptibly on wq until cond holds, entering the freezer
// whenever the system freezes meanwhile: the freezer wakes a kernel
// thread without a signal, so a plain interruptible wait would go back to
// sleep and hold up the freeze. 0, or -ERESTARTSYS when a signal came.
namespace wait_event_freezable_detail {
template <typename Cond>
int wait(wait_queue_head_t *wq, Cond &&cond)
{
	for (;;) {
		const int ret = wait_event_interruptible(*wq, cond() || freezing(current));
		if (ret || cond())
			return ret;
		try_to_freeze();
	}
}
} // namespace wait_event_freezable_detail

#define wait_event_freezable(wq, cond) wait_event_freezable_detail::wait(&(wq), [&]() -> bool { return (cond); })
