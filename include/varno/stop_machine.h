// The per-CPU stopper threads ("migration/N"), which run queued functions
// in the stop class, ahead of every other task on their processor, and
// stop_machine, which holds every online processor still with interrupts
// off while a function runs.
#pragma once

#include <varno/list.h>

struct cpumask;

using cpu_stop_fn_t = int (*)(void *arg);

struct cpu_stop_done;

// One queued function; for stop_one_cpu_nowait the caller owns it and keeps
// it until fn has run.
struct cpu_stop_work {
	struct list_head list; // in the stopper's queue, under its lock
	cpu_stop_fn_t fn;
	void *arg;
	struct cpu_stop_done *done; // the request's record, or none
};

extern "C" {
// Runs fn(arg) in cpu's stopper and waits: fn's result, or -ENOENT when the
// processor is offline (its stopper disabled) and fn did not run. Sleeps.
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
// Queues fn(arg) on cpu's stopper without waiting.
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
			 struct cpu_stop_work *work_buf);
// Runs fn(arg) on cpu1 while cpu2 spins, both with interrupts off; -ENOENT
// when either is not active or the works did not run. Sleeps.
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
// Runs fn(arg) in the stopper of every processor in cpumask and waits: the
// last non-zero result, 0, or -ENOENT when none ran. One request at a time;
// try_stop_cpus answers -EAGAIN at once while another is in progress.
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
// Runs fn(data) with every online processor spinning with interrupts off;
// fn runs on each processor of cpus (none: the first online one), and the
// last non-zero result is returned. __stop_machine: the caller holds
// processor hotplug off. Sleeps.
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
// The same from a processor being brought up, not yet active, which takes
// part itself and busy-waits instead of sleeping.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
}
