// Running a function while every processor is held still.
#pragma once

struct cpumask;

using cpu_stop_fn_t = int (*)(void *arg);

extern "C" {
// Runs fn(data) on the processors of cpus (the first online one when
// null) while all online processors spin with interrupts off; returns
// fn's result. __stop_machine: the caller holds processor hotplug off.
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
}
