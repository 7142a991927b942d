// The entry points of the subsystems the start-up sequence starts, in the
// order it calls them. Each lives in its subsystem's own file.
#pragma once

#include <varno/compiler.h>
#include <varno/efi.h>
#include <varno/list.h>
#include <varno/types.h>

// One name given to initcall_blacklist=.
struct blacklist_entry {
	struct list_head next;
	char *buf;
};
extern struct list_head blacklisted_initcalls;

struct task_struct;
struct cpumask;

extern "C" {
int do_one_initcall(int (*fn)(void));

// Control groups and task accounting.
void cgroup_init_early(void);
int cgroup_init(void);
int cpuset_init(void);
void cpuset_init_smp(void);
void taskstats_init_early(void);
void delayacct_init(void);

void jump_label_init(void);
void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);
void sort_main_extable(void);
void trap_init(void);
void mem_init(void);
void kmem_cache_init(void);
void kmem_cache_init_late(void);
void vmalloc_init(void);
void idr_init_cache(void);
void rcu_init(void);
void rcu_scheduler_starting(void);
int early_irq_init(void);
void init_IRQ(void);
void init_irq_proc(void);
void tick_init(void);
void init_timers(void);
void hrtimers_init(void);
void softirq_init(void);
void timekeeping_init(void);
void time_init(void);
s64 ktime_get(void);
void perf_event_init(void);
int profile_init(void);
void call_function_init(void);
void page_cgroup_init(void);
void numa_policy_init(void);
void numa_default_policy(void);
void sched_clock_init(void);
void calibrate_delay(void);
void anon_vma_init(void);
void acpi_early_init(void);
void init_espfix_bsp(void);
void cred_init(void);
void buffer_init(void);
void key_init(void);
int security_init(void);
void signals_init(void);
void page_writeback_init(void);
void proc_root_init(void);
void sfi_init_late(void);
void ftrace_init(void);

// Process 1.
void lockup_detector_init(void);
void smp_init(void);
void usermodehelper_init(void);
int shmem_init(void);
void driver_init(void);
int random_int_secret_init(void);
void prepare_namespace(void);
void load_default_elevator_module(void);
void async_synchronize_full(void);
void free_initmem(void);
void mark_rodata_ro(void);
void flush_delayed_fput(void);

extern unsigned long min_low_pfn;

// The idle loop: the boot task's last call.
[[noreturn]] void cpu_startup_entry(int state);

// Firmware: EFI run-time services.
void efi_enter_virtual_mode(void);
void efi_late_init(void);
void efi_free_boot_services(void);
}

// Processor hotplug state given to cpu_startup_entry.
#define CPUHP_ONLINE 1


#define O_RDWR 02
