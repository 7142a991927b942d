// Multiprocessor services.
#pragma once

#include <varno/llist.h>
#include <varno/types.h>

struct cpumask;

typedef void (*smp_call_func_t)(void *info);

// One cross-processor call request. flags: CSD_FLAG_LOCK (1) while queued
// or running, CSD_FLAG_WAIT (2) when the sender waits for it.
struct call_single_data {
	struct llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned short flags;
};
static_assert(sizeof(struct call_single_data) == 32);

extern "C" {
// Runs func(info) on every online processor of mask (on each online
// processor), the calling one included; with wait, returns once all ran.
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
// Runs func(info) on processor cpu with interrupts off; with wait, returns
// once it ran. 0, or -ENXIO when cpu is not online.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);

int smp_call_function_single_async(int cpu, struct call_single_data *csd);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
// Preemption must be off; the caller is left out.
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
int smp_call_function(smp_call_func_t func, void *info, int wait);
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
		      gfp_t gfp_flags);
void kick_all_cpus_sync(void);
void generic_smp_call_function_single_interrupt(void);
void call_function_init(void);
void smp_init(void);
void smp_prepare_boot_cpu(void);
extern unsigned int setup_max_cpus;

// Platform hooks of the start-up (arch/x86/kernel/smpboot.cpp).
void smp_announce(void);
void arch_disable_smp_support(void);

// Stops every other processor (panic, reboot); they stay stopped.
void smp_send_stop(void);
// Prepares the processors for start-up (architecture code).
void smp_prepare_cpus(unsigned int max_cpus);
}
