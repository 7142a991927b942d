// The tracing core's own records and helpers, shared by the files of
// kernel/trace.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/cpumask.h>
#include <varno/ftrace.h>
#include <varno/ftrace_event.h>
#include <varno/list.h>
#include <varno/ring_buffer.h>
#include <varno/spinlock_types.h>
#include <varno/stdarg.h>
#include <varno/types.h>
#include <asm/spinlock.h>

struct task_struct;
struct tracer;
struct trace_iterator; // trace_iterator.h

// The built-in record kinds (the first 16 bits of every record); dynamic
// event types are numbered from __TRACE_LAST_TYPE + 1.
enum trace_type {
	__TRACE_FIRST_TYPE = 0,
	TRACE_FN = 1,
	TRACE_CTX = 2,
	TRACE_WAKE = 3,
	TRACE_STACK = 4,
	TRACE_PRINT = 5,
	TRACE_BPRINT = 6,
	TRACE_MMIO_RW = 7,
	TRACE_MMIO_MAP = 8,
	TRACE_BRANCH = 9,
	TRACE_GRAPH_RET = 10,
	TRACE_GRAPH_ENT = 11,
	TRACE_USER_STACK = 12,
	TRACE_BLK = 13,
	TRACE_BPUTS = 14,
	__TRACE_LAST_TYPE = 15,
};

// Context bits of a record header's flags.
enum trace_flag_type {
	TRACE_FLAG_IRQS_OFF = 0x01,
	TRACE_FLAG_IRQS_NOSUPPORT = 0x02,
	TRACE_FLAG_NEED_RESCHED = 0x04,
	TRACE_FLAG_HARDIRQ = 0x08,
	TRACE_FLAG_SOFTIRQ = 0x10,
	TRACE_FLAG_PREEMPT_RESCHED = 0x20,
};

struct dentry;
struct ftrace_event_file;
struct ftrace_ops;
struct seq_file;
struct trace_array;

// One CPU's bookkeeping of a trace buffer.
struct trace_array_cpu {
	atomic_t disabled; // recording on the CPU is suppressed while non-zero
	void *buffer_page;
	unsigned long entries; // bytes this CPU's ring buffer was last set to
	unsigned long saved_latency;
	unsigned long critical_start;
	unsigned long critical_end;
	unsigned long critical_sequence;
	unsigned long nice;
	unsigned long policy;
	unsigned long rt_priority;
	unsigned long skipped_entries;
	u64 preempt_timestamp;
	int pid;
	unsigned int uid;
	char comm[16];
};

// One tracing instance's buffer.
struct trace_buffer {
	struct trace_array *tr;
	struct ring_buffer *buffer; // none until allocated
	struct trace_array_cpu *data; // per CPU
	u64 time_start;
	int cpu;
};

inline constexpr int TRACE_NR_SYSCALLS = 545;
inline constexpr unsigned TRACE_ARRAY_FL_GLOBAL = 1;

// A tracing instance. The top-level one, global_trace, always exists.
struct trace_array {
	struct list_head list; // on ftrace_trace_arrays, the top level first
	char *name;	       // none for the top level
	struct trace_buffer trace_buffer;
	struct trace_buffer max_buffer;
	bool allocated_snapshot;
	unsigned long max_latency;
	arch_spinlock_t max_lock; // held while the two buffers are exchanged
	// 1 while the instance is switched off; what counts before its ring
	// buffer exists.
	int buffer_disabled;
	int sys_refcount_enter;
	int sys_refcount_exit;
	struct ftrace_event_file *enter_syscall_files[TRACE_NR_SYSCALLS];
	struct ftrace_event_file *exit_syscall_files[TRACE_NR_SYSCALLS];
	int stop_count; // under start_lock
	int clock_id;
	struct tracer *current_trace; // under trace_types_lock
	unsigned int flags;
	raw_spinlock_t start_lock;
	struct dentry *dir;
	struct dentry *options;
	struct dentry *percpu_dir;
	struct dentry *event_dir;
	struct list_head systems;
	struct list_head events;
	struct cpumask tracing_cpumask;
	int ref; // under trace_types_lock
	struct ftrace_ops *ops;
	int function_enabled;
};

// Holds an instance's max_lock, an arch-level lock: the caller has already
// switched interrupts off (under start_lock, or for the exchange of one
// processor's buffers).
class MaxLockGuard {
public:
	[[nodiscard]] explicit MaxLockGuard(struct trace_array *tr) : lock_(&tr->max_lock) { arch_spin_lock(lock_); }
	~MaxLockGuard() { arch_spin_unlock(lock_); }
	MaxLockGuard(const MaxLockGuard &) = delete;
	MaxLockGuard &operator=(const MaxLockGuard &) = delete;

private:
	arch_spinlock_t *lock_;
};

// ---- Tracers --------------------------------------------------------------------

struct tracer_opt {
	const char *name;
	u32 bit;
};

struct tracer_flags {
	u32 val;
	struct tracer_opt *opts; // ended by an entry without name
};

struct trace_iterator;
struct file;
struct pipe_inode_info;

// A tracer plug-in.
struct tracer {
	const char *name;
	int (*init)(struct trace_array *tr);
	void (*reset)(struct trace_array *tr);
	void (*start)(struct trace_array *tr);
	void (*stop)(struct trace_array *tr);
	void (*open)(struct trace_iterator *iter);
	void (*pipe_open)(struct trace_iterator *iter);
	void (*close)(struct trace_iterator *iter);
	void (*pipe_close)(struct trace_iterator *iter);
	long (*read)(struct trace_iterator *iter, struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos);
	long (*splice_read)(struct trace_iterator *iter, struct file *filp, loff_t *ppos,
			    struct pipe_inode_info *pipe, size_t len, unsigned int flags);
	void (*print_header)(struct seq_file *m);
	enum print_line_t (*print_line)(struct trace_iterator *iter);
	int (*set_flag)(struct trace_array *tr, u32 old_flags, u32 bit, int set);
	int (*flag_changed)(struct trace_array *tr, u32 mask, int set);
	struct tracer *next;
	struct tracer_flags *flags;
	int enabled;
	bool print_max;
	bool allow_instances;
	bool use_max_tr;
};

// The core options, one bit each, shared by every instance.
enum trace_iterator_flags : unsigned long {
	TRACE_ITER_PRINT_PARENT = 1UL << 0,
	TRACE_ITER_SYM_OFFSET = 1UL << 1,
	TRACE_ITER_SYM_ADDR = 1UL << 2,
	TRACE_ITER_VERBOSE = 1UL << 3,
	TRACE_ITER_RAW = 1UL << 4,
	TRACE_ITER_HEX = 1UL << 5,
	TRACE_ITER_BIN = 1UL << 6,
	TRACE_ITER_BLOCK = 1UL << 7,
	TRACE_ITER_STACKTRACE = 1UL << 8,
	TRACE_ITER_PRINTK = 1UL << 9,
	TRACE_ITER_PREEMPTONLY = 1UL << 10,
	TRACE_ITER_BRANCH = 1UL << 11,
	TRACE_ITER_ANNOTATE = 1UL << 12,
	TRACE_ITER_USERSTACKTRACE = 1UL << 13,
	TRACE_ITER_SYM_USEROBJ = 1UL << 14,
	TRACE_ITER_PRINTK_MSGONLY = 1UL << 15,
	TRACE_ITER_CONTEXT_INFO = 1UL << 16,
	TRACE_ITER_LATENCY_FMT = 1UL << 17,
	TRACE_ITER_SLEEP_TIME = 1UL << 18,
	TRACE_ITER_GRAPH_TIME = 1UL << 19,
	TRACE_ITER_RECORD_CMD = 1UL << 20,
	TRACE_ITER_OVERWRITE = 1UL << 21,
	TRACE_ITER_STOP_ON_FREE = 1UL << 22,
	TRACE_ITER_IRQ_INFO = 1UL << 23,
	TRACE_ITER_MARKERS = 1UL << 24,
	TRACE_ITER_FUNCTION = 1UL << 25,
};
inline constexpr int TRACE_NR_OPTIONS = 26;

// A trace clock: its function, name, and whether it counts nanoseconds.
struct trace_clock_def {
	u64 (*func)(void);
	const char *name;
	int in_ns;
};
inline constexpr int TRACE_NR_CLOCKS = 6;

// ---- Output of record types -----------------------------------------------------

// The type field of a record header is 16 bits wide.
inline constexpr int FTRACE_MAX_EVENT = (1 << 16) - 1;

extern "C" {
extern struct trace_array global_trace;
extern struct list_head ftrace_trace_arrays;
extern unsigned long trace_flags;
extern const char *const trace_options[TRACE_NR_OPTIONS];
extern const struct trace_clock_def trace_clocks[TRACE_NR_CLOCKS];
extern int tracing_disabled;
extern bool tracing_selftest_running;
extern bool tracing_selftest_disabled;
extern bool ring_buffer_expanded;
extern unsigned long trace_buf_size;
// The CPUs that get buffers (every possible CPU), set at start-up before
// the first buffer is allocated; loops over a buffer's CPUs walk it.
extern struct cpumask tracing_buffer_mask;
extern struct ring_buffer *temp_buffer;
extern int ftrace_dump_on_oops;
extern int __disable_trace_on_warning;
extern struct tracer nop_trace;

int trace_array_get(struct trace_array *tr);
// An instance's recording switch (the top level's: tracing_on/off).
void tracer_tracing_on(struct trace_array *tr);
void tracer_tracing_off(struct trace_array *tr);
int tracer_tracing_is_on(struct trace_array *tr);
void trace_array_put(struct trace_array *tr);
// The same under trace_types_lock.
void __trace_array_put(struct trace_array *tr);
int tracing_is_disabled(void);
void tracing_stop(void);
void tracing_start(void);
// The same on one instance (the top level: tracing_stop/start).
void tracing_stop_tr(struct trace_array *tr);
void tracing_start_tr(struct trace_array *tr);
int register_tracer(struct tracer *type);
int tracing_set_tracer(struct trace_array *tr, const char *buf);
int tracer_init(struct tracer *t, struct trace_array *tr);
int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled);
int trace_set_options(struct trace_array *tr, char *option);
int trace_keep_overwrite(struct tracer *tracer, u32 mask, int set);
void tracing_reset(struct trace_buffer *buf, int cpu);
void tracing_reset_online_cpus(struct trace_buffer *buf);
void tracing_reset_all_online_cpus(void);
int tracing_update_buffers(void);
int __tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu);
int allocate_trace_buffers(struct trace_array *tr, int size);
u64 buffer_ftrace_now(struct trace_buffer *buf, int cpu);
void free_trace_buffers(struct trace_array *tr);
int alloc_snapshot(struct trace_array *tr);
void free_snapshot(struct trace_array *tr);
int tracing_set_clock(struct trace_array *tr, const char *clockstr);
// Records the task and latency of a new maximum into the max buffer's data
// of `cpu`; under max_lock.
void __update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu);
// Exchange the main and max buffers (all CPUs, or one CPU's) with
// interrupts off: nothing while the instance is stopped or no snapshot is
// allocated.
void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu);
void update_max_tr_single(struct trace_array *tr, struct task_struct *tsk, int cpu);

// ---- Record writers: reserve a record of `type`, fill it, commit (which
// may add stack records per the options) or discard.
struct pt_regs;
struct ring_buffer_event *trace_buffer_lock_reserve(struct ring_buffer *buffer, int type, unsigned long len,
						    unsigned long flags, int pc);
struct ring_buffer_event *trace_current_buffer_lock_reserve(struct ring_buffer **current_rb, int type,
							    unsigned long len, unsigned long flags, int pc);
void trace_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event, unsigned long flags,
				int pc);
void trace_current_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event,
					unsigned long flags, int pc);
void trace_buffer_unlock_commit_regs(struct ring_buffer *buffer, struct ring_buffer_event *event,
				     unsigned long flags, int pc, struct pt_regs *regs);
void trace_current_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
// Marks this CPU's trace_cmdline_save and commits.
void __buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
void __ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc, struct pt_regs *regs);
void ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc);
void ftrace_trace_stack_regs(struct ring_buffer *buffer, unsigned long flags, int skip, int pc,
			     struct pt_regs *regs);
void ftrace_trace_userstack(struct ring_buffer *buffer, unsigned long flags, int pc);
void trace_dump_stack(int skip);
// A kernel stack record into the instance's main buffer, whatever the
// options.
void __trace_stack(struct trace_array *tr, unsigned long flags, int skip, int pc);
// A TRACE_FN record (no stack records), unless this CPU's
// ftrace_cpu_disabled is set.
void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags,
		    int pc);
// 1 when the record was discarded by the event's filter.
int call_filter_check_discard(struct ftrace_event_call *call, void *rec, struct ring_buffer *buffer,
			      struct ring_buffer_event *event);
// The top-level buffer's clock for `cpu`, in its time base.
u64 ftrace_now(int cpu);
// The core record types' events (system "ftrace").
extern struct ftrace_event_call event_function;
// The function event's registration: perf events only.
extern "C" int perf_ftrace_event_register(struct ftrace_event_call *call, enum trace_reg type, void *data);
extern struct ftrace_event_call event_context_switch;
extern struct ftrace_event_call event_wakeup;
extern struct ftrace_event_call event_kernel_stack;
extern struct ftrace_event_call event_user_stack;
extern struct ftrace_event_call event_print;
extern struct ftrace_event_call event_bprint;
extern struct ftrace_event_call event_bputs;
// The top level's stop count: non-zero while recording is stopped.
int is_tracing_stopped(void);

// Registers a record type: a caller's `type` of 0 asks for a dynamic
// number. Returns the type (non-zero) or 0.
int register_ftrace_event(struct trace_event *event);
int unregister_ftrace_event(struct trace_event *event);
// The same for a caller holding trace_event_sem for writing.
int __unregister_ftrace_event(struct trace_event *event);
// The registered type `type`, under trace_event_sem.
struct trace_event *ftrace_find_event(int type);
void trace_event_read_lock(void);
void trace_event_read_unlock(void);
// The printer of every output a type leaves out: "type: %d\n".
enum print_line_t trace_nop_print(struct trace_iterator *iter, int flags, struct trace_event *event);
// Microseconds, rounded to nearest.
unsigned long long ns2usecs(u64 nsec);
// The normal line prefix; non-zero on success.
int trace_print_context(struct trace_iterator *iter);
// The interrupt, reschedule, context and preemption columns.
int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry);
// A code address as a symbol, per the output options.
int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags);
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter);

int tracing_is_enabled(void);

// ---- Record headers.
// Fills a header's flags, preemption count and PID from the saved
// interrupt flags and the preemption count (need-reschedule bit masked).
void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc);
// The same from explicit facts, for the header's own arithmetic.
unsigned char trace_entry_flags(unsigned long irq_flags, int pc, bool need_resched, bool preempt_resched);

// ---- The command-name cache.
// Names are not recorded while non-zero (readers of `trace` raise it).
extern int trace_record_cmdline_disabled;
// Caches the name of `task`; never waits for the cache lock.
void tracing_record_cmdline(struct task_struct *task);
// The cached name of `pid` (16 bytes) under the cache lock.
void trace_find_cmdline(int pid, char comm[]);
// The same for a caller holding the lock: "<idle>" for PID 0, "<...>"
// when not cached.
void __trace_find_cmdline(int pid, char comm[]);
// Caches `comm` for `pid` (PIDs 1 to 32768); false when the lock was busy
// or the PID out of range.
bool trace_save_cmdline(int pid, const char comm[]);
// Replaces the cache by an empty one of `val` slots (1 to 32768): 0,
// -EINVAL or -ENOMEM (the old cache kept).
int tracing_resize_saved_cmdlines(unsigned int val);
// The number of slots.
unsigned int tracing_saved_cmdlines_size(void);
// Makes the first cache (128 slots): 0 or -ENOMEM.
int trace_create_savedcmd(void);
// Frees the cache (start-up undoing trace_create_savedcmd): names are no
// longer cached and every PID reads "<...>".
void trace_free_savedcmd(void);
// The cache lock with preemption off, for a walk of the slots.
void trace_cmdline_lock_acquire(void);
void trace_cmdline_lock_release(void);
// Under that lock: the first used slot after `slot` (null: from the
// start), holding its PID, or null at the end.
unsigned *saved_cmdlines_next(unsigned *slot);

// ---- Scheduler probes: command names, context-switch and wake-up records.
// Users of the probes (command names only).
void tracing_start_cmdline_record(void);
void tracing_stop_cmdline_record(void);
void tracing_start_sched_switch(void);
void tracing_stop_sched_switch(void);
// Users that also want TRACE_CTX and TRACE_WAKE records in ctx_trace.
void tracing_start_sched_switch_record(void);
void tracing_stop_sched_switch_record(void);
void tracing_sched_switch_assign_trace(struct trace_array *tr);
void tracing_sched_switch_trace(struct trace_array *tr, struct task_struct *prev, struct task_struct *next,
				unsigned long flags, int pc);
void tracing_sched_wakeup_trace(struct trace_array *tr, struct task_struct *wakee, struct task_struct *curr,
				unsigned long flags, int pc);

// ---- Text from kernel code (trace_printk).
// Makes the per-CPU scratch buffers of formatted printing, once.
void trace_printk_init_buffers(void);
// Starts command-name recording if the scratch buffers exist.
void trace_printk_start_comm(void);
// The "trace_printk" option changed: names are recorded while it is on.
void trace_printk_control(bool enabled);
int trace_vbprintk(unsigned long ip, const char *fmt, va_list args);
int trace_vprintk(unsigned long ip, const char *fmt, va_list args);
int trace_array_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt, va_list args);
__printf(3, 4) int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...);
__printf(3, 4) int trace_array_printk_buf(struct ring_buffer *buffer, unsigned long ip, const char *fmt, ...);
int __trace_puts(unsigned long ip, const char *str, int size);
int __trace_bputs(unsigned long ip, const char *str);
int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list ap);
int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list ap);
__printf(2, 3) int __trace_printk(unsigned long ip, const char *fmt, ...);
int __trace_bprintk(unsigned long ip, const char *fmt, ...);
struct notifier_block;
int module_trace_bprintk_format_notify(struct notifier_block *nb, unsigned long val, void *data);
struct inode;
int ftrace_formats_open(struct inode *inode, struct file *file);

// ---- The tracing file tree.
struct mutex;
extern struct mutex trace_types_lock;
extern struct tracer *trace_types; // newest first, under trace_types_lock
extern unsigned long tracing_thresh; // nanoseconds
int __set_tracer_option(struct trace_array *tr, struct tracer_flags *tracer_flags, struct tracer_opt *opts,
			int neg);
// Top level only: replaces the option files of the previous tracer by
// those of `t`; under trace_types_lock.
void update_tracer_options(struct trace_array *tr, struct tracer *t);
// The file tree of an instance in its directory `d_tracer`.
void init_tracer_debugfs(struct trace_array *tr, struct dentry *d_tracer);
// Makes the instance `name` under instances/ (-EEXIST, -ENOMEM, -EINVAL),
// and removes it (-ENODEV when there is none, -EBUSY while it is held).
int new_instance_create(const char *name);
int instance_delete(const char *name);
// An instance's own function-tracer callback set and its two filter files
// in `parent` (nothing for the top level, which uses global_ops): 0 or
// -ENOMEM. The destroy stops the set, frees it and clears tr->ops.
int ftrace_create_function_files(struct trace_array *tr, struct dentry *parent);
void ftrace_destroy_function_files(struct trace_array *tr);
// The "snapshot" command of the function filter files.
extern struct ftrace_func_command ftrace_snapshot_cmd;
// The `instances` directory in `d_tracer`: mkdir and rmdir there make and
// remove instances.
void create_trace_instances(struct dentry *d_tracer);
}

// Commits or drops a record reserved for an event file, as the file's
// state says: its conditional triggers test the record, a soft-disabled
// file discards it, so may the filter, and else `commit`(buffer, event)
// commits it; the triggers that run after a commit run last. Always
// inlined, as it lies inside record writers that may not be probed.
template <typename Commit>
__always_inline void event_record_commit(struct ftrace_event_file *file, struct ring_buffer *buffer,
					 struct ring_buffer_event *event, void *rec, Commit commit)
{
	enum event_trigger_type tt = ETT_NONE;
	if (test_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags))
		tt = event_triggers_call(file, rec);
	if (test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags))
		ring_buffer_discard_commit(buffer, event);
	else if (!filter_check_discard(file, rec, buffer, event))
		commit(buffer, event);
	if (tt)
		event_triggers_post_call(file, tt);
}
