// Per-CPU hotplug threads: one kernel thread per online processor, bound
// to it, parked while it is down and let run again when it comes back.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct task_struct;

// A description filled statically by the owning subsystem; the operations
// get the processor number.
struct smp_hotplug_thread {
	// Per-CPU slot where each processor's thread is recorded.
	struct task_struct **store;
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	// Once, after the thread is created and parked.
	void (*create)(unsigned int cpu);
	// In the thread, the first time it runs.
	void (*setup)(unsigned int cpu);
	// In the thread when it is stopped; online: whether the CPU is.
	void (*cleanup)(unsigned int cpu, bool online);
	// In the thread before it parks (only if it was active).
	void (*park)(unsigned int cpu);
	// In the thread when it runs again after being parked.
	void (*unpark)(unsigned int cpu);
	// By the unparking side, before the unpark.
	void (*pre_unpark)(unsigned int cpu);
	// The thread parks itself: hotplug must not park it.
	bool selfparking;
	const char *thread_comm;
};

extern "C" {
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);

// The hotplug passes (kernel/cpu.cpp).
int smpboot_create_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);
void smpboot_park_threads(unsigned int cpu);

// Idle tasks.
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
struct task_struct *idle_thread_get(unsigned int cpu);
}
