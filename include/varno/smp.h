// Multiprocessor services.
#pragma once

struct cpumask;

typedef void (*smp_call_func_t)(void *info);

extern "C" {
// Runs func(info) on every online processor of mask (on each online
// processor), the calling one included; with wait, returns once all ran.
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
// Runs func(info) on processor cpu with interrupts off; with wait, returns
// once it ran. 0, or -ENXIO when cpu is not online.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);

// Stops every other processor (panic, reboot); they stay stopped.
void smp_send_stop(void);
// Prepares the processors for start-up (architecture code).
void smp_prepare_cpus(unsigned int max_cpus);
}
