// Automatic NUMA balancing: what the memory code and the rest of the
// scheduler call (kernel/sched/fair_numa.cpp).
#pragma once

#include <varno/types.h>

struct page;
struct task_struct;
struct ctl_table;
struct callback_head;

// Flags of a hinting fault, handed to task_numa_fault.
inline constexpr int NHF_MIGRATED = 0x1;
inline constexpr int NHF_NO_GROUP = 0x2;
inline constexpr int NHF_SHARED = 0x4;
inline constexpr int NHF_LOCAL = 0x8;

extern "C" {
extern unsigned int sysctl_numa_balancing_scan_delay;
extern unsigned int sysctl_numa_balancing_scan_period_min;
extern unsigned int sysctl_numa_balancing_scan_period_max;
extern unsigned int sysctl_numa_balancing_scan_size;

// Records a hinting fault of the current task on pages pages of node
// mem_node, last touched as last_cpupid says.
void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags);
// Whether the page (on src_nid) should move to the node of dst_cpu.
bool should_numa_migrate_memory(struct task_struct *p, struct page *page, int src_nid, int dst_cpu);
void task_numa_free(struct task_struct *p);
pid_t task_numa_group_id(struct task_struct *p);
// Switches the scheduler feature NUMA on or off.
void set_numabalancing_state(bool enabled);
bool numabalancing_enabled(void);
int sysctl_numa_balancing(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
// The NUMA state of a new task (and of its address space for a new
// process), from sched_fork.
void init_numa_balancing(unsigned long clone_flags, struct task_struct *p);
void task_numa_work(struct callback_head *work);
}
