// Multiprocessor platform operations: the smp_ops slots through which the
// generic start-up, CPU hotplug and the scheduler reach the processors,
// the start-up handshake masks and the topology of each processor.
#pragma once

#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/types.h>

struct task_struct;

struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned int max_cpus);
	void (*smp_cpus_done)(unsigned int max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*smp_send_reschedule)(int cpu);
	int (*cpu_up)(unsigned int cpu, struct task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);
	void (*send_call_func_ipi)(const struct cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};

// Hotplug states of a processor as its cpu_state records them.
enum : int {
	CPU_STATE_ONLINE = 2,
	CPU_STATE_UP_PREPARE = 3,
	CPU_STATE_DEAD = 7,
};

extern "C" {
extern struct smp_ops smp_ops;

// Set by the boot side to release a starting processor; set by the
// starting processor once it has set itself up; processors whose topology
// links are made.
extern struct cpumask cpu_callout_mask;
extern struct cpumask cpu_callin_mask;
extern struct cpumask cpu_sibling_setup_mask;

void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
int native_cpu_up(unsigned int cpu, struct task_struct *tidle);
int native_cpu_disable(void);
void native_cpu_die(unsigned int cpu);
void native_play_dead(void);
// The parts of taking a processor down that a hypervisor's own disable and
// dead paths share with the native ones.
void cpu_disable_common(void);
void play_dead_common(void);
void remove_cpu_from_maps(int cpu);

void native_stop_other_cpus(int wait);
void native_smp_send_reschedule(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
void native_send_call_func_single_ipi(int cpu);

void prefill_possible_map(void);
void smp_announce(void);
void set_cpu_sibling_map(int cpu);
void smp_store_cpu_info(int cpu);
void arch_disable_smp_support(void);
int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip);
void __inquire_remote_apic(int apicid);

// Stops this processor for good: offline, local APIC off, halted.
[[noreturn]] void stop_this_cpu(void *unused);

// The entry of a secondary processor, reached from the trampoline.
void start_secondary(void *unused);
}

DECLARE_PER_CPU(struct cpumask, cpu_sibling_map);
DECLARE_PER_CPU(struct cpumask, cpu_core_map);
DECLARE_PER_CPU(struct cpumask, cpu_llc_shared_map);
DECLARE_PER_CPU(u16, cpu_llc_id);
DECLARE_PER_CPU(int, cpu_state);

extern "C" const struct cpumask *cpu_coregroup_mask(int cpu);

static inline void smp_send_reschedule(int cpu)
{
	smp_ops.smp_send_reschedule(cpu);
}
