// Running a function while every processor is held still.
#pragma once

struct cpumask;

using cpu_stop_fn_t = int (*)(void *arg);

extern "C" {
// Runs fn(data) once, with interrupts off, on the calling processor while
// every other online processor spins with interrupts off; returns fn's
// result. cpus, when given, must hold the calling processor (-ENOSYS
// otherwise). __stop_machine: the caller holds processor hotplug off.
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
// Runs fn(arg) from the stopper of every online processor in cpumask,
// which preempts whatever runs there; 0 once all ran, -EAGAIN when another
// stop is in progress (or, until the per-CPU stoppers exist, when other
// processors would have to be stopped).
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
}
