// A busy kernel thread the scheduler tests place on processors: it spins
// wherever it may run, noting the processor it last ran on, until told to
// stop.
#pragma once

#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/smp.h>

namespace sched_ktest {

struct Spinner {
	int cpu_seen; // where the thread last ran; -1 before it first runs
	int stop;     // set to end the spinning
	struct task_struct *task; // held from start_spinner on
};

// The thread's function: arg is its Spinner.
inline int spin(void *arg)
{
	auto *s = static_cast<Spinner *>(arg);
	while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) {
		__atomic_store_n(&s->cpu_seen, raw_smp_processor_id(), __ATOMIC_RELEASE);
		cond_resched();
	}
	return 0;
}

// Starts s as a thread called name bound to cpu, holds the thread in
// s->task and waits until it runs there; false when no thread was made.
inline bool start_spinner(Spinner *s, unsigned int cpu, const char *name)
{
	*s = {-1, 0, nullptr};
	struct task_struct *t = kthread_create(spin, s, name);
	if (IS_ERR(t))
		return false;
	get_task_struct(t);
	kthread_bind(t, cpu);
	wake_up_process(t);
	while (__atomic_load_n(&s->cpu_seen, __ATOMIC_ACQUIRE) != static_cast<int>(cpu))
		cond_resched();
	s->task = t;
	return true;
}

// Tells all n spinners to stop first, then ends and lets go of each one
// that was started.
inline void stop_spinners(Spinner *spinners, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		__atomic_store_n(&spinners[i].stop, 1, __ATOMIC_RELEASE);
	for (unsigned int i = 0; i < n; i++) {
		if (!spinners[i].task)
			continue;
		kthread_stop(spinners[i].task);
		put_task_struct(spinners[i].task);
	}
}

} // namespace sched_ktest
