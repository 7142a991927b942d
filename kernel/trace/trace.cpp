// The tracing core: instances (the top-level one always exists), the
// tracer registry and each instance's current tracer, the core options,
// the on/off switch and the nested stop of recording, buffer resets and
// resizes, the clock table, start-up and the boot options; the record
// header, and the saving of command names.
//
// Lock order: trace_types_lock, then event_mutex, then trace_event_sem; an
// instance's start_lock (interrupts off), then its max_lock.
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/trace_clock.h>
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include "ftrace_internal.h"
#include "trace.h"
#include "trace_iterator.h"


DECLARE_PER_CPU(bool, trace_cmdline_save);
extern "C" const char *__start___trace_bprintk_fmt[];
extern "C" const char *__stop___trace_bprintk_fmt[];

int trace_record_cmdline_disabled;

extern "C" void tracer_tracing_on(struct trace_array *tr)
{
	if (tr->trace_buffer.buffer)
		ring_buffer_record_on(tr->trace_buffer.buffer);
	tr->buffer_disabled = 0;
	// Seen by readers of buffer_disabled without the buffer.
	smp_wmb();
}

extern "C" void tracer_tracing_off(struct trace_array *tr)
{
	if (tr->trace_buffer.buffer)
		ring_buffer_record_off(tr->trace_buffer.buffer);
	tr->buffer_disabled = 1;
	smp_wmb();
}

extern "C" int tracer_tracing_is_on(struct trace_array *tr)
{
	if (tr->trace_buffer.buffer)
		return ring_buffer_record_is_on(tr->trace_buffer.buffer);
	return !tr->buffer_disabled;
}

extern "C" void tracing_on(void) { tracer_tracing_on(&global_trace); }
EXPORT_SYMBOL_GPL(tracing_on);

extern "C" void tracing_off(void) { tracer_tracing_off(&global_trace); }
EXPORT_SYMBOL_GPL(tracing_off);

extern "C" int tracing_is_on(void) { return tracer_tracing_is_on(&global_trace); }
EXPORT_SYMBOL_GPL(tracing_is_on);

extern "C" void disable_trace_on_warning(void)
{
	if (__disable_trace_on_warning)
		tracing_off();
}

extern "C" int tracing_is_enabled(void)
{
	smp_rmb();
	return !global_trace.buffer_disabled;
}

// ---- Record headers ----------------------------------------------------------

extern "C" unsigned char trace_entry_flags(unsigned long irq_flags, int pc, bool need_resched, bool preempt_resched)
{
	unsigned char flags = 0;
	if (!(irq_flags & X86_EFLAGS_IF))
		flags |= TRACE_FLAG_IRQS_OFF;
	if (pc & HARDIRQ_MASK)
		flags |= TRACE_FLAG_HARDIRQ;
	if (pc & SOFTIRQ_MASK)
		flags |= TRACE_FLAG_SOFTIRQ;
	if (need_resched)
		flags |= TRACE_FLAG_NEED_RESCHED;
	if (preempt_resched)
		flags |= TRACE_FLAG_PREEMPT_RESCHED;
	return flags;
}

extern "C" void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc)
{
	struct task_struct *tsk = current;
	entry->preempt_count = pc & 0xff;
	entry->pid = tsk ? tsk->pid : 0;
	// The processor keeps the folded reschedule bit inverted.
	entry->flags = trace_entry_flags(flags, pc, tsk && test_tsk_need_resched(tsk), test_preempt_need_resched());
}
EXPORT_SYMBOL_GPL(tracing_generic_entry_update);

// ---- Command names -------------------------------------------------------------

extern "C" void tracing_record_cmdline(struct task_struct *task)
{
	if (trace_record_cmdline_disabled || !tracing_is_on())
		return;
	if (!__this_cpu_read(trace_cmdline_save))
		return;
	// A busy lock or a PID out of range leaves the flag set: the next
	// switch tries again.
	if (trace_save_cmdline(task->pid, task->comm))
		__this_cpu_write(trace_cmdline_save, false);
}

// ---- Instances, tracers and options --------------------------------------------

// Guards trace_types, every instance's current_trace and ref, the instance
// list, resizing and option changes.
DEFINE_MUTEX(trace_types_lock);

struct trace_array global_trace;
LIST_HEAD(ftrace_trace_arrays);

// The registered tracers, newest first; under trace_types_lock.
struct tracer *trace_types;

unsigned long trace_flags = TRACE_ITER_PRINT_PARENT | TRACE_ITER_PRINTK | TRACE_ITER_ANNOTATE |
			    TRACE_ITER_CONTEXT_INFO | TRACE_ITER_SLEEP_TIME | TRACE_ITER_GRAPH_TIME |
			    TRACE_ITER_RECORD_CMD | TRACE_ITER_OVERWRITE | TRACE_ITER_IRQ_INFO | TRACE_ITER_MARKERS |
			    TRACE_ITER_FUNCTION;

const char *const trace_options[TRACE_NR_OPTIONS] = {
	"print-parent",	   "sym-offset",     "sym-addr",	 "verbose",	    "raw",
	"hex",		   "bin",	     "block",		 "stacktrace",	    "trace_printk",
	"ftrace_preempt",  "branch",	     "annotate",	 "userstacktrace", "sym-userobj",
	"printk-msg-only", "context-info",   "latency-format",	 "sleep-time",	    "graph-time",
	"record-cmd",	   "overwrite",	     "disable_on_free", "irq-info",	    "markers",
	"function-trace",
};

const struct trace_clock_def trace_clocks[TRACE_NR_CLOCKS] = {
	{trace_clock_local, "local", 1},     {trace_clock_global, "global", 1},
	{trace_clock_counter, "counter", 0}, {trace_clock_jiffies, "uptime", 0},
	{trace_clock, "perf", 1},	     {trace_clock_x86_tsc, "x86-tsc", 0},
};

int tracing_disabled = 1;
bool tracing_selftest_running;
bool tracing_selftest_disabled;
bool ring_buffer_expanded;
unsigned long trace_buf_size = 1441792UL;
struct cpumask tracing_buffer_mask;
struct ring_buffer *temp_buffer;
int ftrace_dump_on_oops;
int __disable_trace_on_warning;
unsigned long tracing_thresh;

namespace {

constexpr size_t MAX_TRACER_SIZE = 100;

char bootup_tracer_buf[MAX_TRACER_SIZE];
char *default_bootup_tracer;
char trace_boot_clock_buf[MAX_TRACER_SIZE];
char *trace_boot_clock;
char trace_boot_options_buf[MAX_TRACER_SIZE];

struct tracer_opt dummy_tracer_opt[] = {{nullptr, 0}};
struct tracer_flags dummy_tracer_flags = {0, dummy_tracer_opt};

int dummy_set_flag(struct trace_array *, u32, u32, int) { return 0; }

// The nop tracer's two options exist to exercise option handling: one is
// accepted, the other refused.
enum : u32 {
	TRACE_NOP_OPT_ACCEPT = 0x1,
	TRACE_NOP_OPT_REFUSE = 0x2,
};

struct tracer_opt nop_opts[] = {
	{"test_nop_accept", TRACE_NOP_OPT_ACCEPT},
	{"test_nop_refuse", TRACE_NOP_OPT_REFUSE},
	{nullptr, 0},
};

struct tracer_flags nop_flags = {0, nop_opts};

// Context-switch and wake-up records of the scheduler probes go to the
// instance nop was set in.
int nop_trace_init(struct trace_array *tr)
{
	tracing_sched_switch_assign_trace(tr);
	return 0;
}

void nop_trace_reset(struct trace_array *) {}

int nop_set_flag(struct trace_array *, u32, u32 bit, int set)
{
	if (bit == TRACE_NOP_OPT_ACCEPT) {
		printk(KERN_DEBUG "nop_test_accept flag set to %d: we accept."
				  " Now cat trace_options to see the result\n",
		       set);
		return 0;
	}
	if (bit == TRACE_NOP_OPT_REFUSE) {
		printk(KERN_DEBUG "nop_test_refuse flag set to %d: we refuse."
				  "Now cat trace_options to see the result\n",
		       set);
		return -EINVAL;
	}
	return 0;
}

} // namespace

constinit struct tracer nop_trace = {
	.name = "nop",
	.init = nop_trace_init,
	.reset = nop_trace_reset,
	.set_flag = nop_set_flag,
	.flags = &nop_flags,
	.allow_instances = true,
};

namespace {

using StartLockGuard = LockGuard<lock_guard_ops::RawSpin, LockIrqMode::irqsave>;

} // namespace

extern "C" int trace_array_get(struct trace_array *this_tr)
{
	MutexGuard guard(trace_types_lock);
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (tr == this_tr) {
			tr->ref++;
			return 0;
		}
	}
	return -ENODEV;
}

extern "C" void __trace_array_put(struct trace_array *this_tr)
{
	lockdep_assert_held(&trace_types_lock);
	WARN_ON(!this_tr->ref);
	this_tr->ref--;
}

extern "C" void trace_array_put(struct trace_array *this_tr)
{
	MutexGuard guard(trace_types_lock);
	__trace_array_put(this_tr);
}

extern "C" int is_tracing_stopped(void) { return global_trace.stop_count; }

extern "C" int tracing_is_disabled(void) { return READ_ONCE(tracing_disabled) ? 1 : 0; }

extern "C" u64 buffer_ftrace_now(struct trace_buffer *buf, int cpu)
{
	if (!buf->buffer)
		return trace_clock_local();
	u64 ts = ring_buffer_time_stamp(buf->buffer, cpu);
	ring_buffer_normalize_time_stamp(buf->buffer, cpu, &ts);
	return ts;
}

// ---- Stop and start ----------------------------------------------------------------

extern "C" void tracing_stop(void)
{
	StartLockGuard guard(global_trace.start_lock);
	if (global_trace.stop_count++)
		return;
	MaxLockGuard max(&global_trace);
	if (global_trace.trace_buffer.buffer)
		ring_buffer_record_disable(global_trace.trace_buffer.buffer);
	if (global_trace.max_buffer.buffer)
		ring_buffer_record_disable(global_trace.max_buffer.buffer);
}

extern "C" void tracing_start(void)
{
	if (tracing_disabled)
		return;
	StartLockGuard guard(global_trace.start_lock);
	if (--global_trace.stop_count) {
		if (global_trace.stop_count < 0) {
			// Someone screwed up their debugging.
			WARN_ON_ONCE(1);
			global_trace.stop_count = 0;
		}
		return;
	}
	MaxLockGuard max(&global_trace);
	if (global_trace.trace_buffer.buffer)
		ring_buffer_record_enable(global_trace.trace_buffer.buffer);
	if (global_trace.max_buffer.buffer)
		ring_buffer_record_enable(global_trace.max_buffer.buffer);
}

extern "C" void tracing_stop_tr(struct trace_array *tr)
{
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL) {
		tracing_stop();
		return;
	}
	StartLockGuard guard(tr->start_lock);
	if (tr->stop_count++)
		return;
	if (tr->trace_buffer.buffer)
		ring_buffer_record_disable(tr->trace_buffer.buffer);
}

extern "C" void tracing_start_tr(struct trace_array *tr)
{
	if (tracing_disabled)
		return;
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL) {
		tracing_start();
		return;
	}
	StartLockGuard guard(tr->start_lock);
	if (--tr->stop_count) {
		if (tr->stop_count < 0) {
			WARN_ON_ONCE(1);
			tr->stop_count = 0;
		}
		return;
	}
	if (tr->trace_buffer.buffer)
		ring_buffer_record_enable(tr->trace_buffer.buffer);
}

// ---- Resets and sizes -----------------------------------------------------------------

extern "C" void tracing_reset(struct trace_buffer *buf, int cpu)
{
	struct ring_buffer *buffer = buf->buffer;
	if (!buffer)
		return;
	ring_buffer_record_disable(buffer);
	// No writer is inside the buffer after this.
	synchronize_sched();
	ring_buffer_reset_cpu(buffer, cpu);
	ring_buffer_record_enable(buffer);
}

extern "C" void tracing_reset_online_cpus(struct trace_buffer *buf)
{
	struct ring_buffer *buffer = buf->buffer;
	if (!buffer)
		return;
	ring_buffer_record_disable(buffer);
	synchronize_sched();
	buf->time_start = buffer_ftrace_now(buf, raw_smp_processor_id());
	unsigned int cpu;
	for_each_online_cpu(cpu)
		ring_buffer_reset_cpu(buffer, cpu);
	ring_buffer_record_enable(buffer);
}

extern "C" void tracing_reset_all_online_cpus(void)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		tracing_reset_online_cpus(&tr->trace_buffer);
		tracing_reset_online_cpus(&tr->max_buffer);
	}
}

namespace {

void set_buffer_entries(struct trace_buffer *buf, unsigned long val)
{
	unsigned int cpu;
	for_each_cpu(cpu, &tracing_buffer_mask)
		per_cpu_ptr(buf->data, cpu)->entries = val;
}

void record_entries(struct trace_buffer *buf, unsigned long size, int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS)
		set_buffer_entries(buf, size);
	else
		per_cpu_ptr(buf->data, cpu)->entries = size;
}

// Gives `trace_buf` the per-CPU sizes recorded for `size_buf`.
int resize_buffer_duplicate_size(struct trace_buffer *trace_buf, struct trace_buffer *size_buf, int cpu_id)
{
	if (cpu_id == RING_BUFFER_ALL_CPUS) {
		unsigned int cpu;
		for_each_cpu(cpu, &tracing_buffer_mask) {
			const unsigned long size = per_cpu_ptr(size_buf->data, cpu)->entries;
			const int ret = ring_buffer_resize(trace_buf->buffer, size, cpu);
			if (ret < 0)
				return ret;
			per_cpu_ptr(trace_buf->data, cpu)->entries = size;
		}
		return 0;
	}
	const unsigned long size = per_cpu_ptr(size_buf->data, cpu_id)->entries;
	const int ret = ring_buffer_resize(trace_buf->buffer, size, cpu_id);
	if (ret == 0)
		per_cpu_ptr(trace_buf->data, cpu_id)->entries = size;
	return ret < 0 ? ret : 0;
}

} // namespace

extern "C" int __tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu)
{
	// An explicit size replaces the small start-up size for good.
	ring_buffer_expanded = true;
	if (!tr->trace_buffer.buffer)
		return 0;
	int ret = ring_buffer_resize(tr->trace_buffer.buffer, size, cpu);
	if (ret < 0)
		return ret;
	if ((tr->flags & TRACE_ARRAY_FL_GLOBAL) && tr->current_trace->use_max_tr) {
		ret = ring_buffer_resize(tr->max_buffer.buffer, size, cpu);
		if (ret < 0) {
			const int r = resize_buffer_duplicate_size(&tr->trace_buffer, &tr->trace_buffer, cpu);
			if (r < 0) {
				// The two buffers now differ and cannot be put
				// back: no tracing until the cause is found.
				WARN_ON(1);
				tracing_disabled = 1;
			}
			return ret;
		}
		record_entries(&tr->max_buffer, size, cpu);
	}
	record_entries(&tr->trace_buffer, size, cpu);
	return 0;
}

extern "C" int tracing_update_buffers(void)
{
	MutexGuard guard(trace_types_lock);
	if (ring_buffer_expanded)
		return 0;
	return __tracing_resize_ring_buffer(&global_trace, trace_buf_size, RING_BUFFER_ALL_CPUS);
}

namespace {

int allocate_trace_buffer(struct trace_array *tr, struct trace_buffer *buf, int size)
{
	const unsigned rb_flags = (trace_flags & TRACE_ITER_OVERWRITE) ? RB_FL_OVERWRITE : 0;
	buf->tr = tr;
	buf->buffer = ring_buffer_alloc(size, rb_flags);
	if (!buf->buffer)
		return -ENOMEM;
	buf->data = alloc_percpu(struct trace_array_cpu);
	if (!buf->data) {
		ring_buffer_free(buf->buffer);
		buf->buffer = nullptr;
		return -ENOMEM;
	}
	// The sizes every CPU's buffer has now.
	set_buffer_entries(buf, ring_buffer_size(buf->buffer, 0));
	return 0;
}

void free_trace_buffer(struct trace_buffer *buf)
{
	if (buf->buffer) {
		ring_buffer_free(buf->buffer);
		buf->buffer = nullptr;
	}
	if (buf->data) {
		free_percpu(buf->data);
		buf->data = nullptr;
	}
}

// Set by the boot option "alloc_snapshot": the first instance gets a
// full-size snapshot buffer.
bool allocate_snapshot;

} // namespace

extern "C" int allocate_trace_buffers(struct trace_array *tr, int size)
{
	int ret = allocate_trace_buffer(tr, &tr->trace_buffer, size);
	if (ret)
		return ret;
	ret = allocate_trace_buffer(tr, &tr->max_buffer, allocate_snapshot ? size : 1);
	if (WARN_ON(ret)) {
		free_trace_buffer(&tr->trace_buffer);
		return -ENOMEM;
	}
	tr->allocated_snapshot = allocate_snapshot;
	// The boot option applies to the first instance only.
	allocate_snapshot = false;
	return 0;
}

extern "C" void free_trace_buffers(struct trace_array *tr)
{
	if (!tr)
		return;
	free_trace_buffer(&tr->trace_buffer);
	free_trace_buffer(&tr->max_buffer);
}

extern "C" int alloc_snapshot(struct trace_array *tr)
{
	if (!tr->allocated_snapshot) {
		const int ret = resize_buffer_duplicate_size(&tr->max_buffer, &tr->trace_buffer, RING_BUFFER_ALL_CPUS);
		if (ret < 0)
			return ret;
		tr->allocated_snapshot = true;
	}
	return 0;
}

extern "C" void free_snapshot(struct trace_array *tr)
{
	ring_buffer_resize(tr->max_buffer.buffer, 1, RING_BUFFER_ALL_CPUS);
	set_buffer_entries(&tr->max_buffer, 1);
	tracing_reset_online_cpus(&tr->max_buffer);
	tr->allocated_snapshot = false;
}

// ---- Tracers ----------------------------------------------------------------------------

extern "C" int tracer_init(struct tracer *t, struct trace_array *tr)
{
	tracing_reset_online_cpus(&tr->trace_buffer);
	return t->init(tr);
}

namespace {

int tracing_set_tracer_locked(struct trace_array *tr, const char *buf)
{
	lockdep_assert_held(&trace_types_lock);
	if (!ring_buffer_expanded) {
		const int ret = __tracing_resize_ring_buffer(tr, trace_buf_size, RING_BUFFER_ALL_CPUS);
		if (ret < 0)
			return ret;
	}
	struct tracer *t;
	for (t = trace_types; t; t = t->next) {
		if (strcmp(t->name, buf) == 0)
			break;
	}
	if (!t)
		return -EINVAL;
	if (t == tr->current_trace)
		return 0;
	// Tracers that keep global state run in the top level only.
	if (!t->allow_instances && !(tr->flags & TRACE_ARRAY_FL_GLOBAL))
		return -EINVAL;

	tr->current_trace->enabled--;
	if (tr->current_trace->reset)
		tr->current_trace->reset(tr);
	// A concurrent max-latency update sees the change.
	tr->current_trace = &nop_trace;

	const bool had_max_tr = tr->allocated_snapshot;
	if (had_max_tr && !t->use_max_tr) {
		// Swappers with interrupts off are done after this.
		synchronize_sched();
		free_snapshot(tr);
	}
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL)
		update_tracer_options(tr, t);
	if (t->use_max_tr && !had_max_tr) {
		const int ret = alloc_snapshot(tr);
		if (ret < 0)
			return ret;
	}
	if (t->init) {
		const int ret = tracer_init(t, tr);
		if (ret)
			return ret;
	}
	tr->current_trace = t;
	tr->current_trace->enabled++;
	return 0;
}

} // namespace

extern "C" int tracing_set_tracer(struct trace_array *tr, const char *buf)
{
	MutexGuard guard(trace_types_lock);
	return tracing_set_tracer_locked(tr, buf);
}

extern "C" int register_tracer(struct tracer *type)
{
	if (!type->name) {
		pr_info("Tracer must have a name\n");
		return -1;
	}
	if (strlen(type->name) >= MAX_TRACER_SIZE) {
		pr_info("Tracer has a name longer than %d\n", static_cast<int>(MAX_TRACER_SIZE));
		return -1;
	}
	{
		MutexGuard guard(trace_types_lock);
		tracing_selftest_running = true;
		for (struct tracer *t = trace_types; t; t = t->next) {
			if (strcmp(type->name, t->name) == 0) {
				pr_info("Tracer %s already registered\n", type->name);
				tracing_selftest_running = false;
				return -1;
			}
		}
		if (!type->set_flag)
			type->set_flag = dummy_set_flag;
		if (!type->flags)
			type->flags = &dummy_tracer_flags;
		else if (!type->flags->opts)
			type->flags->opts = dummy_tracer_opt;
		type->next = trace_types;
		trace_types = type;
		tracing_selftest_running = false;
	}
	if (!default_bootup_tracer || strncmp(default_bootup_tracer, type->name, MAX_TRACER_SIZE))
		return 0;
	pr_info("Starting tracer '%s'\n", type->name);
	tracing_set_tracer(&global_trace, type->name);
	default_bootup_tracer = nullptr;
	// Its self test must not disturb what it now records.
	tracing_selftest_disabled = true;
	return 0;
}

// ---- Options ------------------------------------------------------------------------------

extern "C" int trace_keep_overwrite(struct tracer *tracer, u32 mask, int set)
{
	if (tracer->enabled && (mask & TRACE_ITER_OVERWRITE) && !set)
		return -1;
	return 0;
}

extern "C" int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled)
{
	if (!!(trace_flags & mask) == !!enabled)
		return 0;
	if (tr->current_trace->flag_changed && tr->current_trace->flag_changed(tr, mask, !!enabled))
		return -EINVAL;
	if (enabled)
		trace_flags |= mask;
	else
		trace_flags &= ~static_cast<unsigned long>(mask);
	if (mask == TRACE_ITER_RECORD_CMD)
		trace_event_enable_cmd_record(enabled);
	if (mask == TRACE_ITER_PRINTK)
		trace_printk_control(enabled);
	if (mask == TRACE_ITER_OVERWRITE) {
		ring_buffer_change_overwrite(tr->trace_buffer.buffer, enabled);
		if (tr->max_buffer.buffer)
			ring_buffer_change_overwrite(tr->max_buffer.buffer, enabled);
	}
	return 0;
}

extern "C" int __set_tracer_option(struct trace_array *tr, struct tracer_flags *tracer_flags, struct tracer_opt *opts,
				   int neg)
{
	struct tracer *trace = tr->current_trace;
	const int ret = trace->set_flag(tr, tracer_flags->val, opts->bit, !neg);
	if (ret)
		return ret;
	if (neg)
		tracer_flags->val &= ~opts->bit;
	else
		tracer_flags->val |= opts->bit;
	return 0;
}

namespace {

int set_tracer_option(struct trace_array *tr, const char *cmp, int neg)
{
	struct tracer_flags *tracer_flags = tr->current_trace->flags;
	for (int i = 0; tracer_flags->opts[i].name; i++) {
		struct tracer_opt *opts = &tracer_flags->opts[i];
		if (strcmp(cmp, opts->name) == 0)
			return __set_tracer_option(tr, tracer_flags, opts, neg);
	}
	return -EINVAL;
}

} // namespace

extern "C" int trace_set_options(struct trace_array *tr, char *option)
{
	char *cmp = strim(option);
	int neg = 0;
	if (strncmp(cmp, "no", 2) == 0) {
		neg = 1;
		cmp += 2;
	}
	MutexGuard guard(trace_types_lock);
	for (int i = 0; i < TRACE_NR_OPTIONS; i++) {
		if (strcmp(cmp, trace_options[i]) == 0)
			return set_tracer_flag(tr, 1U << i, !neg);
	}
	return set_tracer_option(tr, cmp, neg);
}

// ---- Clocks --------------------------------------------------------------------------------

extern "C" int tracing_set_clock(struct trace_array *tr, const char *clockstr)
{
	int i;
	for (i = 0; i < TRACE_NR_CLOCKS; i++) {
		if (strcmp(trace_clocks[i].name, clockstr) == 0)
			break;
	}
	if (i == TRACE_NR_CLOCKS)
		return -EINVAL;
	MutexGuard guard(trace_types_lock);
	tr->clock_id = i;
	ring_buffer_set_clock(tr->trace_buffer.buffer, trace_clocks[i].func);
	// Stamps of different clocks cannot be ordered: start afresh.
	tracing_reset_online_cpus(&tr->trace_buffer);
	// Every instance's snapshot may become its main buffer.
	if (tr->max_buffer.buffer)
		ring_buffer_set_clock(tr->max_buffer.buffer, trace_clocks[i].func);
	tracing_reset_online_cpus(&tr->max_buffer);
	return 0;
}

// ---- Start-up and boot options ----------------------------------------------------------------

static int __init set_cmdline_ftrace(char *str)
{
	strlcpy(bootup_tracer_buf, str, MAX_TRACER_SIZE);
	default_bootup_tracer = bootup_tracer_buf;
	// A tracer named at boot records at full size from the start.
	ring_buffer_expanded = true;
	return 1;
}
__setup("ftrace=", set_cmdline_ftrace);

// A tracer named at boot that never registered is forgotten.
static int __init clear_boot_tracer(void)
{
	if (!default_bootup_tracer)
		return 0;
	printk(KERN_INFO "ftrace bootup tracer '%s' not registered.\n", default_bootup_tracer);
	default_bootup_tracer = nullptr;
	return 0;
}
late_initcall(clear_boot_tracer);

static int __init set_buf_size(char *str)
{
	if (!str)
		return 0;
	const unsigned long buf_size = memparse(str, &str);
	if (buf_size == 0)
		return 0;
	trace_buf_size = buf_size;
	return 1;
}
__setup("trace_buf_size=", set_buf_size);

static int __init set_tracing_thresh(char *str)
{
	unsigned long threshold;
	if (!str || kstrtoul(str, 0, &threshold) < 0)
		return 0;
	tracing_thresh = threshold * 1000;
	return 1;
}
__setup("tracing_thresh=", set_tracing_thresh);

static int __init set_trace_boot_clock(char *str)
{
	strlcpy(trace_boot_clock_buf, str, MAX_TRACER_SIZE);
	trace_boot_clock = trace_boot_clock_buf;
	return 0;
}
__setup("trace_clock=", set_trace_boot_clock);

static int __init set_trace_boot_options(char *str)
{
	strlcpy(trace_boot_options_buf, str, MAX_TRACER_SIZE);
	return 0;
}
__setup("trace_options=", set_trace_boot_options);

static int __init set_ftrace_dump_on_oops(char *str)
{
	if (*str++ != '=' || !*str) {
		ftrace_dump_on_oops = DUMP_ALL;
		return 1;
	}
	if (!strcmp("orig_cpu", str)) {
		ftrace_dump_on_oops = DUMP_ORIG;
		return 1;
	}
	return 0;
}
__setup("ftrace_dump_on_oops", set_ftrace_dump_on_oops);

static int __init boot_alloc_snapshot(char *)
{
	allocate_snapshot = true;
	// The snapshot buffer follows the main one, which gets its full size.
	ring_buffer_expanded = true;
	return 1;
}
__setup("alloc_snapshot", boot_alloc_snapshot);

static int __init stop_trace_on_warning(char *)
{
	__disable_trace_on_warning = 1;
	return 1;
}
__setup("traceoff_on_warning=", stop_trace_on_warning);

static int __init tracer_alloc_buffers(void)
{
	// Compiled-in print formats mean trace_printk is used.
	const char **const fmt_start = __start___trace_bprintk_fmt;
	if (fmt_start < __stop___trace_bprintk_fmt)
		trace_printk_init_buffers();
	// Each CPU starts with the minimum until something records.
	const int ring_buf_size = ring_buffer_expanded ? static_cast<int>(trace_buf_size) : 1;
	cpumask_copy(&tracing_buffer_mask, cpu_possible_mask);
	cpumask_setall(&global_trace.tracing_cpumask);
	raw_spin_lock_init(&global_trace.start_lock);
	global_trace.max_lock = (arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED;

	temp_buffer = ring_buffer_alloc(PAGE_SIZE, RB_FL_OVERWRITE);
	if (!temp_buffer)
		return -ENOMEM;
	if (trace_create_savedcmd() < 0) {
		ring_buffer_free(temp_buffer);
		temp_buffer = nullptr;
		return -ENOMEM;
	}
	if (allocate_trace_buffers(&global_trace, ring_buf_size) < 0) {
		printk(KERN_ERR "tracer: failed to allocate ring buffer!\n");
		WARN_ON(1);
		trace_free_savedcmd();
		ring_buffer_free(temp_buffer);
		temp_buffer = nullptr;
		return -ENOMEM;
	}
	if (global_trace.buffer_disabled)
		tracing_off();

	if (trace_boot_clock) {
		if (tracing_set_clock(&global_trace, trace_boot_clock) < 0)
			pr_warning("Trace clock %s not defined, going back to default\n", trace_boot_clock);
	}

	global_trace.current_trace = &nop_trace;
	ftrace_init_global_array_ops(&global_trace);
	register_tracer(&nop_trace);
	tracing_disabled = 0;
	// Only a working buffer is worth dumping on panic or oops.
	register_trace_dump_notifiers();

	global_trace.flags = TRACE_ARRAY_FL_GLOBAL;
	INIT_LIST_HEAD(&global_trace.systems);
	INIT_LIST_HEAD(&global_trace.events);
	list_add(&global_trace.list, &ftrace_trace_arrays);

	char *options = trace_boot_options_buf;
	while (true) {
		char *option = strsep(&options, ",");
		if (!option)
			break;
		if (*option)
			trace_set_options(&global_trace, option);
	}
	register_ftrace_command(&ftrace_snapshot_cmd);
	return 0;
}
early_initcall(tracer_alloc_buffers);
