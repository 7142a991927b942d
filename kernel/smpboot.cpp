// Per-CPU hotplug threads and the idle tasks of the processors.
//
// A subsystem describes its per-CPU thread in a struct smp_hotplug_thread;
// the threads are created (parked) before their processor comes up,
// unparked once it is online, parked before it goes down, and stopped when
// the description is unregistered. Every thread runs smpboot_thread_fn,
// which calls the description's operations.
#include <asm/numa.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/smpboot.h>

// Each processor's idle task; the boot one is the boot task.
static DEFINE_PER_CPU(struct task_struct *, idle_threads);

// Readies the idle task of a processor about to be started. An online
// processor's idle task is handed back as it is: it is running, or ready
// to run, on that processor, and a reset would wipe its scheduling state
// and the processor's preemption count under it.
extern "C" struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);
	if (!tsk)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	if (!cpu_online(static_cast<int>(cpu)))
		init_idle(tsk, static_cast<int>(cpu));
	return tsk;
}

extern "C" void __init idle_thread_set_boot_cpu(void)
{
	this_cpu_write(idle_threads, current);
}

// Made at boot, so that bringing a processor up needs no allocation.
static void idle_init(unsigned int cpu)
{
	if (per_cpu(idle_threads, cpu))
		return;
	struct task_struct *tsk = fork_idle(static_cast<int>(cpu));
	if (IS_ERR(tsk))
		pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
	else
		per_cpu(idle_threads, cpu) = tsk;
}

extern "C" void __init idle_threads_init(void)
{
	int boot_cpu = smp_processor_id();
	int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu != boot_cpu)
			idle_init(static_cast<unsigned int>(cpu));
	}
}

// Registered descriptions, newest first; the list and the three hotplug
// passes are serialised by smpboot_threads_lock.
static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

enum : unsigned int {
	HP_THREAD_NONE = 0, // not set up yet
	HP_THREAD_ACTIVE = 1,
	HP_THREAD_PARKED = 2,
};

// One per thread, freed by the thread when it stops.
struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	struct smp_hotplug_thread *ht;
};

static int smpboot_thread_fn(void *data)
{
	auto *td = static_cast<struct smpboot_thread_data *>(data);
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			// Only what setup set up is cleaned up: a thread stopped
			// before its first run (its processor never came up, or
			// the registration was undone) has nothing to undo, and a
			// cleanup then would work on state never initialised (the
			// watchdog would cancel a timer it never set up).
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(static_cast<int>(td->cpu)));
			kfree(td);
			return 0;
		}

		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != static_cast<unsigned int>(smp_processor_id()));
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			// Woken to stop, perhaps: look again.
			continue;
		}

		BUG_ON(td->cpu != static_cast<unsigned int>(smp_processor_id()));

		// setup and unpark run as running tasks: the sleeping state set
		// above is for the schedule() below only. Left set, the first
		// plain schedule() inside them (a mutex's slow path rescheduling
		// before it queues) would take the thread off its run queue with
		// nobody to wake it, holding whatever it had taken.
		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}

		if (!ht->thread_should_run(td->cpu)) {
			preempt_enable();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

static int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	if (per_cpu(*ht->store, cpu))
		return 0;

	auto *td = static_cast<struct smpboot_thread_data *>(
		kzalloc_node(sizeof(struct smpboot_thread_data), GFP_KERNEL,
			     early_cpu_to_node(static_cast<int>(cpu))));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;

	struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return static_cast<int>(PTR_ERR(tsk));
	}
	get_task_struct(tsk);
	per_cpu(*ht->store, cpu) = tsk;
	if (ht->create) {
		// The thread is parked by now; create runs before any unpark.
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

extern "C" int smpboot_create_threads(unsigned int cpu)
{
	MutexGuard guard(smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list) {
		int ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			return ret;
	}
	return 0;
}

static void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(*ht->store, cpu);
	if (ht->pre_unpark)
		ht->pre_unpark(cpu);
	kthread_unpark(tsk);
}

extern "C" void smpboot_unpark_threads(unsigned int cpu)
{
	MutexGuard guard(smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
}

static void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(*ht->store, cpu);
	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

// Oldest registration first: the reverse of creation.
extern "C" void smpboot_park_threads(unsigned int cpu)
{
	MutexGuard guard(smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
}

static void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = per_cpu(*ht->store, cpu);
		if (tsk) {
			kthread_stop(tsk);
			put_task_struct(tsk);
			per_cpu(*ht->store, cpu) = nullptr;
		}
	}
}

extern "C" int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	OnlineCpusGuard hotplug_held;
	MutexGuard guard(smpboot_threads_lock);
	int cpu;
	for_each_online_cpu(cpu) {
		int ret = __smpboot_create_thread(plug_thread, static_cast<unsigned int>(cpu));
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			return ret;
		}
		smpboot_unpark_thread(plug_thread, static_cast<unsigned int>(cpu));
	}
	list_add(&plug_thread->list, &hotplug_threads);
	return 0;
}
EXPORT_SYMBOL_GPL(smpboot_register_percpu_thread);

extern "C" void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	OnlineCpusGuard hotplug_held;
	MutexGuard guard(smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
}
EXPORT_SYMBOL_GPL(smpboot_unregister_percpu_thread);
