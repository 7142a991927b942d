// Processor hotplug: the notifier chain that follows processors up and
// down, the lock that keeps the online map stable, and the up and down
// operations.
#pragma once

#include <varno/notifier.h>
#include <varno/types.h>

struct task_struct;
#include <varno/device.h>

// A processor's device under /sys/devices/system/cpu.
struct cpu {
	int node_id;	  // NUMA node when registered or last moved
	int hotpluggable; // non-zero: it may be taken off line
	struct device dev;
};

// Events of the hotplug chain; the data pointer carries the processor
// number.
#define CPU_EV_ONLINE 0x0002        // the processor is online
#define CPU_EV_UP_PREPARE 0x0003    // about to start it; may be refused
#define CPU_EV_UP_CANCELED 0x0004   // the start failed after up-prepare
#define CPU_EV_DOWN_PREPARE 0x0005  // about to stop it; may be refused
#define CPU_EV_DOWN_FAILED 0x0006   // the stop failed after down-prepare
#define CPU_EV_DEAD 0x0007          // it is dead
#define CPU_EV_DYING 0x0008         // on the dying processor, interrupts off
#define CPU_EV_POST_DEAD 0x0009     // after the hotplug lock is released
#define CPU_EV_STARTING 0x000a      // on the new processor, before it is online
// Added to every event sent while tasks are frozen for system sleep.
#define CPU_EV_FROZEN 0x0010UL

extern "C" {
// A processor list and "\n" within a sysfs page; its length.
ssize_t show_cpus_list(const struct cpumask *mask, char *buf);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
int register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
// The same, for a caller holding cpu_maps_update_begin.
int __register_cpu_notifier(struct notifier_block *nb);
void __unregister_cpu_notifier(struct notifier_block *nb);

// Between the two no processor goes online or offline (except by the
// caller itself). They nest and may sleep.
void get_online_cpus(void);
void put_online_cpus(void);

// Processor devices: the "cpu" system subsystem and one device a processor.
extern struct bus_type cpu_subsys;
void cpu_dev_init(void);
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
// The platform's registration: decides whether the processor may be taken
// off line, then registers it.
int arch_register_cpu(int num);
void arch_unregister_cpu(int num);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);

int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
int disable_nonboot_cpus(void);
void enable_nonboot_cpus(void);
void notify_cpu_starting(unsigned int cpu);
void clear_tasks_mm_cpumask(int cpu);
// The idle task of a processor gone offline leaves the address space it
// borrowed.
void idle_task_exit(void);

// The idle loop (kernel/sched/idle.cpp): while a count of enables stands,
// it polls instead of calling the idle routine.
void cpu_idle_poll_ctrl(bool enable);
// Architecture hooks around the idle routine.
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle(void);
void arch_cpu_idle_dead(void);

// The platform's start and stop of one processor.
int __cpu_up(unsigned int cpu, struct task_struct *tidle);
int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);
}

// Holds cpu_maps_update_begin for a scope: no processor comes or goes and
// the notifier chain stays as it is (for __register_cpu_notifier after
// work done on every online processor).
class CpuMapsUpdateGuard {
public:
	[[nodiscard]] CpuMapsUpdateGuard() { cpu_maps_update_begin(); }
	~CpuMapsUpdateGuard() { cpu_maps_update_done(); }
	CpuMapsUpdateGuard(const CpuMapsUpdateGuard &) = delete;
	CpuMapsUpdateGuard &operator=(const CpuMapsUpdateGuard &) = delete;
};

// RAII form of get_online_cpus/put_online_cpus.
class OnlineCpusGuard {
public:
	[[nodiscard]] OnlineCpusGuard() { get_online_cpus(); }
	~OnlineCpusGuard() { put_online_cpus(); }
	OnlineCpusGuard(const OnlineCpusGuard &) = delete;
	OnlineCpusGuard &operator=(const OnlineCpusGuard &) = delete;
};
