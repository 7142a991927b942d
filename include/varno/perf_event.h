// Performance events: event sources (PMUs), events, the contexts that hold
// the events of one task or one processor, and the entry points the rest
// of the kernel calls (scheduler, fork, exit, exec, faults, mappings).
//
// Lock order: context mutex, then the processor context's lock, then the
// task context's lock. Events and contexts are freed after an RCU grace
// period, so the interrupt-side readers (overflow, software events,
// side-band output) walk the event lists under RCU without locks.
#pragma once

#include <uapi/varno/perf_event.h>
#include <varno/atomic.h>
#include <varno/hrtimer.h>
#include <varno/irq_work.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <asm/perf_event.h>
#include <asm/ptrace.h>

struct perf_event;
struct perf_event_context;
struct perf_sample_data;
struct pt_regs;
struct task_struct;
struct module;
struct device;
struct attribute_group;
struct fasync_struct;
struct pid_namespace;
struct ftrace_event_call;
struct perf_cgroup;
struct vm_area_struct;
struct file;
struct notifier_block;
struct event_constraint;

namespace perf {
struct ring_buffer;
}

using perf_overflow_handler_t = void (*)(struct perf_event *event, struct perf_sample_data *data,
					 struct pt_regs *regs);

enum perf_event_active_state {
	PERF_EVENT_STATE_ERROR = -2,
	PERF_EVENT_STATE_OFF = -1,
	PERF_EVENT_STATE_INACTIVE = 0,
	PERF_EVENT_STATE_ACTIVE = 1,
};

// Flags of the PMU operations, shared by every driver.
inline constexpr int PERF_PMU_FLAG_START = 1;
inline constexpr int PERF_PMU_FLAG_RELOAD = 2;
inline constexpr int PERF_PMU_FLAG_UPDATE = 4;
// The largest record a trace event's perf writer may build.
inline constexpr int PERF_MAX_TRACE_SIZE = 2048;
// hw_perf_event::state.
inline constexpr int PERF_HW_STOPPED = 1;
inline constexpr int PERF_HW_UPTODATE = 2;
// A processor-counter event kept stopped while its group is placed again.
inline constexpr int PERF_HW_HELD = 4;
// pmu::capabilities.
inline constexpr int PERF_PMU_CAP_NO_IRQ = 1;
// perf_event::group_flags.
inline constexpr int PERF_GROUP_SOFTWARE = 1;
// perf_event::attach_state.
inline constexpr unsigned int PERF_ATTACHED_CONTEXT = 1;
inline constexpr unsigned int PERF_ATTACHED_GROUP = 2;
inline constexpr unsigned int PERF_ATTACHED_TASK = 4;
// hw_perf_event::interrupts of a throttled event.
inline constexpr u64 PERF_INTERRUPTS_THROTTLED = ~0ULL;

// The task-context slots (pmu::task_ctx_nr).
enum perf_event_task_context {
	perf_invalid_context = -1,
	perf_hw_context = 0,
	perf_sw_context = 1,
	perf_nr_task_contexts = 2,
};

// Scheduling classes of a context (perf_event_context::is_active).
enum event_type_t {
	EVENT_FLEXIBLE = 1,
	EVENT_PINNED = 2,
	EVENT_ALL = EVENT_FLEXIBLE | EVENT_PINNED,
};

enum perf_event_context_type {
	task_context = 0,
	cpu_context = 1,
};

// The x86 debug-register image of a breakpoint event.
struct arch_hw_breakpoint {
	unsigned long address;
	unsigned long mask;
	u8 len;
	u8 type;
};

// The extra register an x86 counter event programs besides its counter.
struct hw_perf_event_extra {
	u64 config;
	unsigned int reg;
	int alloc;
	int idx;
};

struct hw_perf_event {
	union {
		struct { // processor counters
			u64 config;
			u64 last_tag;
			unsigned long config_base;
			unsigned long event_base;
			int event_base_rdpmc;
			int idx;
			int last_cpu;
			int flags;
			struct hw_perf_event_extra extra_reg;
			struct hw_perf_event_extra branch_reg;
			struct event_constraint *constraint;
		};
		struct { // clock sources
			struct hrtimer hrtimer;
		};
		struct { // tracepoints
			struct task_struct *tp_target;
			struct list_head tp_list;
		};
		struct { // breakpoints
			struct task_struct *bp_target;
			struct arch_hw_breakpoint info;
			struct list_head bp_list;
		};
	};
	int state;
	// Last raw hardware value (clock sources: last clock reading).
	atomic64_t prev_count;
	u64 sample_period;
	// The period of the sample being reported.
	u64 last_period;
	// Counts up towards the next overflow (negative: events still to go).
	atomic64_t period_left;
	// Overflows in the current tick; PERF_INTERRUPTS_THROTTLED when
	// throttled.
	u64 interrupts_seq;
	u64 interrupts;
	u64 freq_time_stamp;
	u64 freq_count_stamp;
};

// An event source. Filled statically by its driver; perf_pmu_register
// fills the operations it leaves empty.
struct pmu {
	struct list_head entry;
	struct module *module;
	struct device *dev;
	const struct attribute_group **attr_groups;
	const char *name;
	int type;
	int capabilities;
	int *pmu_disable_count; // per processor
	struct perf_cpu_context *pmu_cpu_context; // per processor
	int task_ctx_nr;
	int hrtimer_interval_ms;

	void (*pmu_enable)(struct pmu *pmu);
	void (*pmu_disable)(struct pmu *pmu);
	int (*event_init)(struct perf_event *event);
	int (*add)(struct perf_event *event, int flags);
	void (*del)(struct perf_event *event, int flags);
	void (*start)(struct perf_event *event, int flags);
	void (*stop)(struct perf_event *event, int flags);
	void (*read)(struct perf_event *event);
	void (*start_txn)(struct pmu *pmu);
	int (*commit_txn)(struct pmu *pmu);
	void (*cancel_txn)(struct pmu *pmu);
	int (*event_idx)(struct perf_event *event);
	void (*flush_branch_stack)(void);
};

struct perf_event {
	struct list_head event_entry;
	struct list_head group_entry;
	struct list_head sibling_list;
	struct list_head migrate_entry;
	struct hlist_node hlist_entry;
	struct list_head active_entry;
	int nr_siblings;
	int group_flags;
	struct perf_event *group_leader;
	struct pmu *pmu;
	enum perf_event_active_state state;
	unsigned int attach_state;
	atomic64_t count;
	atomic64_t child_count;
	u64 total_time_enabled;
	u64 total_time_running;
	u64 tstamp_enabled;
	u64 tstamp_running;
	u64 tstamp_stopped;
	u64 shadow_ctx_time;
	struct perf_event_attr attr;
	u16 header_size;
	u16 id_header_size;
	u16 read_size;
	struct hw_perf_event hw;
	struct perf_event_context *ctx;
	atomic_long_t refcount;
	atomic64_t child_total_time_enabled;
	atomic64_t child_total_time_running;
	struct mutex child_mutex;
	struct list_head child_list;
	struct perf_event *parent;
	int oncpu;
	int cpu;
	struct list_head owner_entry;
	struct task_struct *owner;
	// The output buffer: rb changes under mmap_mutex, read under RCU.
	struct mutex mmap_mutex;
	atomic_t mmap_count;
	perf::ring_buffer *rb;
	struct list_head rb_entry;
	unsigned long rcu_batches;
	int rcu_pending;
	wait_queue_head_t waitq;
	struct fasync_struct *fasync;
	int pending_wakeup;
	int pending_kill;
	int pending_disable;
	struct irq_work pending;
	atomic_t event_limit;
	void (*destroy)(struct perf_event *event);
	struct rcu_head callback_head;
	struct pid_namespace *ns;
	u64 id;
	perf_overflow_handler_t overflow_handler;
	void *overflow_handler_context;
	struct ftrace_event_call *tp_event;
	void *filter;
	void *ftrace_ops;
	struct perf_cgroup *cgrp;
	int cgrp_defer_enabled;
};

struct perf_event_context {
	struct pmu *pmu;
	enum perf_event_context_type type;
	raw_spinlock_t lock;
	struct mutex mutex;
	struct list_head pinned_groups;
	struct list_head flexible_groups;
	struct list_head event_list;
	int nr_events;
	int nr_active;
	int is_active;
	int nr_stat;
	int nr_freq;
	int rotate_disable;
	atomic_t refcount;
	struct task_struct *task;
	// Accumulated active time and the clock at its last update.
	u64 time;
	u64 timestamp;
	struct perf_event_context *parent_ctx;
	u64 parent_gen;
	u64 generation;
	int pin_count;
	int nr_cgroups;
	int nr_branch_stack;
	struct rcu_head callback_head;
};

struct perf_cpu_context {
	struct perf_event_context ctx;
	struct perf_event_context *task_ctx;
	int active_oncpu;
	int exclusive;
	struct hrtimer hrtimer;
	ktime_t hrtimer_interval;
	struct list_head rotation_list;
	struct pmu *unique_pmu;
	struct perf_cgroup *cgrp;
};

struct perf_callchain_entry {
	u64 nr;
	u64 ip[PERF_MAX_STACK_DEPTH];
};
static_assert(sizeof(struct perf_callchain_entry) == 1024);

// Appends one address or marker; entries past the last slot are dropped.
static inline void perf_callchain_store(struct perf_callchain_entry *entry, u64 ip)
{
	if (entry->nr < PERF_MAX_STACK_DEPTH)
		entry->ip[entry->nr++] = ip;
}

struct perf_raw_record {
	u32 size;
	void *data;
};

struct perf_branch_stack {
	u64 nr;
	struct perf_branch_entry entries[0];
};

struct perf_regs_user {
	u64 abi;
	struct pt_regs *regs;
};

struct perf_sample_data {
	u64 type;
	u64 ip;
	struct {
		u32 pid;
		u32 tid;
	} tid_entry;
	u64 time;
	u64 addr;
	u64 id;
	u64 stream_id;
	struct {
		u32 cpu;
		u32 reserved;
	} cpu_entry;
	u64 period;
	union perf_mem_data_src data_src;
	struct perf_callchain_entry *callchain;
	struct perf_raw_record *raw;
	struct perf_branch_stack *br_stack;
	struct perf_regs_user regs_user;
	u64 stack_user_size;
	u64 weight;
	u64 txn;
};

static inline void perf_sample_data_init(struct perf_sample_data *data, u64 addr, u64 period)
{
	data->addr = addr;
	data->raw = nullptr;
	data->br_stack = nullptr;
	data->period = period;
	data->regs_user.abi = PERF_SAMPLE_REGS_ABI_NONE;
	data->regs_user.regs = nullptr;
	data->stack_user_size = 0;
	data->weight = 0;
	data->data_src.val = 0;
	data->txn = 0;
	data->callchain = nullptr;
}

struct perf_output_handle {
	struct perf_event *event;
	perf::ring_buffer *rb;
	unsigned long wakeup;
	unsigned long size;
	void *addr;
	int page;
};

// Writing samples into an event's output buffer, for a driver that emits
// a burst of them in one reservation: prepare the header and data once,
// reserve room for all, write each, end.
int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
void perf_output_end(struct perf_output_handle *handle);
void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
			 struct perf_event *event, struct pt_regs *regs);
void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
			struct perf_sample_data *data, struct perf_event *event);

struct perf_guest_info_callbacks {
	int (*is_in_guest)(void);
	int (*is_user_mode)(void);
	unsigned long (*get_guest_ip)(void);
};

// The software-event hooks: one counter per id of the events that exist,
// tested first, so that a hook costs one load and a branch not taken while
// no event of its id exists. (Counters rather than patched sites: these
// tests sit in the context-switch and fault paths, which other processors
// run with interrupts off while a site would be rewritten.)
extern atomic_t perf_swevent_enabled[PERF_COUNT_SW_MAX];
// Above 0 while any task-attached, cgroup or processor-bound branch-stack
// event exists: the context-switch hooks run.
extern atomic_t perf_sched_events;

// The hypervisor's callbacks while it runs guests, else NULL.
extern struct perf_guest_info_callbacks *perf_guest_cbs;

extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_mlock;
extern int sysctl_perf_event_sample_rate;
extern int sysctl_perf_cpu_time_max_percent;

extern "C" {
int perf_pmu_register(struct pmu *pmu, const char *name, int type);
void perf_pmu_unregister(struct pmu *pmu);
void perf_pmu_disable(struct pmu *pmu);
void perf_pmu_enable(struct pmu *pmu);
int perf_event_idx_default(struct perf_event *event);
int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
// Prints this processor's performance-counter registers to the log.
void perf_event_print_debug(void);
const char *perf_pmu_name(void);

// A counter on one processor (task NULL) or for one task; the event or an
// error pointer.
struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu,
						    struct task_struct *task,
						    perf_overflow_handler_t overflow_handler, void *context);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
int perf_event_refresh(struct perf_event *event, int refresh);
int perf_event_release_kernel(struct perf_event *event);
u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running);
int perf_event_task_enable(void);
void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu);
int perf_event_task_disable(void);

int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_sample_event_took(u64 sample_len_ns);
void perf_event_update_userpage(struct perf_event *event);

void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);
int perf_swevent_get_recursion_context(void);
void perf_swevent_put_recursion_context(int rctx);
void perf_tp_event(u64 addr, u64 count, void *record, int entry_size, struct pt_regs *regs,
		   struct hlist_head *head, int rctx, struct task_struct *task);
void perf_bp_event(struct perf_event *bp, void *regs);

// Call chains of samples (kernel/events/callchain.cpp) and the
// architecture's stack walkers that fill them.
int get_callchain_buffers(void);
void put_callchain_buffers(void);
struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs);
void perf_callchain_kernel(struct perf_callchain_entry *entry, struct pt_regs *regs);
void perf_callchain_user(struct perf_callchain_entry *entry, struct pt_regs *regs);

// Trace events bound to tracepoint perf events.
int perf_trace_init(struct perf_event *event);
void perf_trace_destroy(struct perf_event *event);
int perf_trace_add(struct perf_event *event, int flags);
void perf_trace_del(struct perf_event *event, int flags);
int ftrace_profile_set_filter(struct perf_event *event, int event_id, char *filter_str);
void ftrace_profile_free_filter(struct perf_event *event);

// Scheduler hooks; called only while perf_sched_events is above 0.
void __perf_event_task_sched_out(struct task_struct *task, struct task_struct *next);
void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
void perf_event_task_tick(void);

// Task lifecycle and side-band records.
int perf_event_init_task(struct task_struct *child);
void perf_event_free_task(struct task_struct *task);
void perf_event_fork(struct task_struct *task);
void perf_event_exit_task(struct task_struct *child);
void perf_event_delayed_put(struct task_struct *task);
void perf_event_exec(void);
void perf_event_comm(struct task_struct *task, bool exec);
void perf_event_mmap(struct vm_area_struct *vma);

void perf_event_init(void);

// The architecture's part of sampling and of the control page.
unsigned long perf_instruction_pointer(struct pt_regs *regs);
unsigned long perf_misc_flags(struct pt_regs *regs);
void arch_perf_update_userpage(struct perf_event_mmap_page *userpg, u64 now);

struct ctl_table;
int perf_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				      loff_t *ppos);
}

// perf_fetch_caller_regs, the registers of a software event taken at a
// call, is the architecture's (asm/perf_event.h).

// The inline reporting hook of a software event.
static __always_inline void perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	if (unlikely(atomic_read(&perf_swevent_enabled[event_id])))
		__perf_sw_event(event_id, nr, regs, addr);
}

static __always_inline void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next)
{
	if (unlikely(atomic_read(&perf_swevent_enabled[PERF_COUNT_SW_CONTEXT_SWITCHES]))) {
		struct pt_regs regs;
		perf_fetch_caller_regs(&regs);
		__perf_sw_event(PERF_COUNT_SW_CONTEXT_SWITCHES, 1, &regs, 0);
	}
	if (unlikely(atomic_read(&perf_sched_events)))
		__perf_event_task_sched_out(prev, next);
}

static __always_inline void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	if (unlikely(atomic_read(&perf_sched_events)))
		__perf_event_task_sched_in(prev, task);
}
