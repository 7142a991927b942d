// The "function_graph" tracer: every hooked function writes an entry
// record when it is called and a return record when it returns, so that
// the listing shows the call nesting with the time spent in each call.
//
// The entry and return handlers run at every traced call and return, on
// any processor and in any context; the per-processor disable counter of
// the instance keeps them from recursing.
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/trace_clock.h>
#include <varno/uaccess.h>

#include "ftrace_internal.h"
#include "trace.h"
#include "trace_entries.h"
#include "trace_files.h"
#include "trace_functions_graph.h"
#include "trace_iterator.h"

extern "C" {
DECLARE_PER_CPU(int, ftrace_cpu_disabled);
extern unsigned long tracing_thresh;
struct trace_array *graph_array;
unsigned int max_depth;
int ftrace_graph_skip_irqs;
int max_bytes_for_cpu;
}

namespace {

constinit struct tracer_opt trace_opts[] = {
	{"funcgraph-overrun", TRACE_GRAPH_PRINT_OVERRUN},
	{"funcgraph-cpu", TRACE_GRAPH_PRINT_CPU},
	{"funcgraph-overhead", TRACE_GRAPH_PRINT_OVERHEAD},
	{"funcgraph-proc", TRACE_GRAPH_PRINT_PROC},
	{"funcgraph-duration", TRACE_GRAPH_PRINT_DURATION},
	{"funcgraph-abstime", TRACE_GRAPH_PRINT_ABS_TIME},
	{"funcgraph-irqs", TRACE_GRAPH_PRINT_IRQS},
	{"funcgraph-tail", TRACE_GRAPH_PRINT_TAIL},
	{nullptr, 0},
};

constinit struct tracer_flags tracer_flags = {
	TRACE_GRAPH_PRINT_CPU | TRACE_GRAPH_PRINT_OVERHEAD | TRACE_GRAPH_PRINT_DURATION | TRACE_GRAPH_PRINT_IRQS,
	trace_opts,
};
static_assert(TRACE_GRAPH_PRINT_CPU + TRACE_GRAPH_PRINT_OVERHEAD + TRACE_GRAPH_PRINT_DURATION +
		      TRACE_GRAPH_PRINT_IRQS ==
	      0x56);

// Marks a task whose outermost listed function was entered in hard
// interrupt context: interrupt functions nested in it are traced even
// while interrupts are skipped.
constexpr unsigned long TRACE_IRQ_BIT = 1UL << 13;

int record_preempt_count()
{
	return preempt_count() & ~PREEMPT_NEED_RESCHED;
}

notrace bool ftrace_trace_task(struct task_struct *task)
{
	return list_empty(&ftrace_pids) || (task->trace & 1);
}

// The graph-function table: empty means every function; a listed one at
// depth 0 notes whether it was entered in hard-interrupt context.
notrace bool ftrace_graph_addr(unsigned long addr)
{
	const int count = READ_ONCE(ftrace_graph_count);
	if (!count)
		return true;
	for (int i = 0; i < count; i++) {
		if (READ_ONCE(ftrace_graph_funcs[i]) == addr) {
			if (in_irq())
				current->trace_recursion |= TRACE_IRQ_BIT;
			else
				current->trace_recursion &= ~TRACE_IRQ_BIT;
			return true;
		}
	}
	return false;
}

notrace bool ftrace_graph_ignore_irqs()
{
	if (!READ_ONCE(ftrace_graph_skip_irqs) || (current->trace_recursion & TRACE_IRQ_BIT))
		return false;
	return in_irq();
}

} // namespace

extern "C" {

// ---- Records --------------------------------------------------------------------------------

notrace int __trace_graph_entry(struct trace_array *tr, struct ftrace_graph_ent *trace, unsigned long flags, int pc)
{
	if (unlikely(__this_cpu_read(ftrace_cpu_disabled)))
		return 0;
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_GRAPH_ENT, sizeof(struct ftrace_graph_ent_entry), flags, pc);
	if (!event)
		return 0;
	auto *entry = static_cast<struct ftrace_graph_ent_entry *>(ring_buffer_event_data(event));
	entry->graph_ent.func = trace->func;
	entry->graph_ent.depth = trace->depth;
	if (!call_filter_check_discard(&event_funcgraph_entry, entry, buffer, event))
		__buffer_unlock_commit(buffer, event);
	return 1;
}

notrace void __trace_graph_return(struct trace_array *tr, struct ftrace_graph_ret *trace, unsigned long flags, int pc)
{
	if (unlikely(__this_cpu_read(ftrace_cpu_disabled)))
		return;
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_GRAPH_RET, sizeof(struct ftrace_graph_ret_entry), flags, pc);
	if (!event)
		return;
	auto *entry = static_cast<struct ftrace_graph_ret_entry *>(ring_buffer_event_data(event));
	entry->ret.func = trace->func;
	entry->ret.calltime = trace->calltime;
	entry->ret.rettime = trace->rettime;
	entry->ret.overrun = trace->overrun;
	entry->ret.depth = trace->depth;
	if (!call_filter_check_discard(&event_funcgraph_exit, entry, buffer, event))
		__buffer_unlock_commit(buffer, event);
}

// ---- The hooks -----------------------------------------------------------------------------

notrace int trace_graph_entry(struct ftrace_graph_ent *trace)
{
	struct trace_array *tr = READ_ONCE(graph_array);
	if (!tr || !ftrace_trace_task(current))
		return 0;
	// At depth 0 a listed function opens a subtree.
	if (!(trace->depth || ftrace_graph_addr(trace->func)))
		return 0;
	if (ftrace_graph_ignore_irqs())
		return 0;
	const unsigned int limit = READ_ONCE(max_depth);
	if (trace->depth < 0 || (limit && static_cast<unsigned int>(trace->depth) >= limit))
		return 0;
	// Hooked but not written: the task is now inside an excluded function.
	if (ftrace_graph_notrace_addr(trace->func))
		return 1;
	IrqSaveGuard irqs;
	const int cpu = raw_smp_processor_id();
	atomic_t *disabled = &per_cpu_ptr(tr->trace_buffer.data, cpu)->disabled;
	int ret = 0;
	if (likely(atomic_inc_return(disabled) == 1))
		ret = __trace_graph_entry(tr, trace, irqs.flags(), record_preempt_count());
	atomic_dec(disabled);
	return ret;
}

notrace void trace_graph_return(struct ftrace_graph_ret *trace)
{
	struct trace_array *tr = READ_ONCE(graph_array);
	if (!tr)
		return;
	IrqSaveGuard irqs;
	const int cpu = raw_smp_processor_id();
	atomic_t *disabled = &per_cpu_ptr(tr->trace_buffer.data, cpu)->disabled;
	if (likely(atomic_inc_return(disabled) == 1))
		__trace_graph_return(tr, trace, irqs.flags(), record_preempt_count());
	atomic_dec(disabled);
}

notrace int trace_graph_thresh_entry(struct ftrace_graph_ent *trace)
{
	if (READ_ONCE(tracing_thresh))
		return 1;
	return trace_graph_entry(trace);
}

notrace void trace_graph_thresh_return(struct ftrace_graph_ret *trace)
{
	const unsigned long thresh = READ_ONCE(tracing_thresh);
	if (thresh && trace->rettime - trace->calltime < thresh)
		return;
	trace_graph_return(trace);
}

void set_graph_array(struct trace_array *tr)
{
	WRITE_ONCE(graph_array, tr);
	// The hooks see the instance before they can be called.
	smp_mb();
}

notrace void trace_graph_function(struct trace_array *tr, unsigned long ip, unsigned long, unsigned long flags, int pc)
{
	const u64 time = trace_clock_local();
	struct ftrace_graph_ent ent = {.func = ip, .depth = 0};
	struct ftrace_graph_ret ret = {.func = ip, .calltime = time, .rettime = time, .overrun = 0, .depth = 0};
	__trace_graph_entry(tr, &ent, flags, pc);
	__trace_graph_return(tr, &ret, flags, pc);
}

} // extern "C"

// ---- The tracer ----------------------------------------------------------------------------

namespace {

int graph_trace_init(struct trace_array *tr)
{
	set_graph_array(tr);
	int ret;
	if (READ_ONCE(tracing_thresh))
		ret = register_ftrace_graph(trace_graph_thresh_return, trace_graph_thresh_entry);
	else
		ret = register_ftrace_graph(trace_graph_return, trace_graph_entry);
	if (ret)
		return ret;
	tracing_start_cmdline_record();
	return 0;
}

void graph_trace_reset(struct trace_array *)
{
	tracing_stop_cmdline_record();
	unregister_ftrace_graph();
}

int func_graph_set_flag(struct trace_array *, u32, u32 bit, int set)
{
	if (bit == TRACE_GRAPH_PRINT_IRQS)
		WRITE_ONCE(ftrace_graph_skip_irqs, !set);
	return 0;
}

void print_graph_headers(struct seq_file *s)
{
	print_graph_headers_flags(s, tracer_flags.val);
}

enum print_line_t print_graph_function(struct trace_iterator *iter)
{
	return print_graph_function_flags(iter, tracer_flags.val);
}

enum print_line_t print_graph_function_event(struct trace_iterator *iter, int, struct trace_event *)
{
	return print_graph_function(iter);
}

constinit struct tracer graph_trace = {
	.name = "function_graph",
	.init = graph_trace_init,
	.reset = graph_trace_reset,
	.open = graph_trace_open,
	.pipe_open = graph_trace_open,
	.close = graph_trace_close,
	.pipe_close = graph_trace_close,
	.print_header = print_graph_headers,
	.print_line = print_graph_function,
	.set_flag = func_graph_set_flag,
	.flags = &tracer_flags,
};

constinit struct trace_event_functions graph_functions = {
	.trace = print_graph_function_event,
	.raw = nullptr,
	.hex = nullptr,
	.binary = nullptr,
};

constinit struct trace_event graph_trace_entry_event = {
	.node = {},
	.list = {},
	.type = TRACE_GRAPH_ENT,
	.funcs = &graph_functions,
};

constinit struct trace_event graph_trace_ret_event = {
	.node = {},
	.list = {},
	.type = TRACE_GRAPH_RET,
	.funcs = &graph_functions,
};

// ---- max_graph_depth ------------------------------------------------------------------------

ssize_t graph_depth_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	const int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	WRITE_ONCE(max_depth, static_cast<unsigned int>(val));
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

ssize_t graph_depth_read(struct file *, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[15];
	const int n = snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(READ_ONCE(max_depth)));
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, static_cast<size_t>(n));
}

constexpr struct file_operations graph_depth_fops = {
	.llseek = generic_file_llseek,
	.read = graph_depth_read,
	.write = graph_depth_write,
	.open = tracing_open_generic,
};

int __init init_graph_debugfs(void)
{
	struct dentry *d_tracer = tracing_init_dentry();
	if (!d_tracer)
		return 0;
	trace_create_file("max_graph_depth", 0644, d_tracer, nullptr, &graph_depth_fops);
	return 0;
}
fs_initcall(init_graph_debugfs);

int __init init_graph_trace(void)
{
	max_bytes_for_cpu = snprintf(nullptr, 0, "%d", nr_cpu_ids - 1);
	if (!register_ftrace_event(&graph_trace_entry_event) || !register_ftrace_event(&graph_trace_ret_event)) {
		printk(KERN_WARNING "Warning: could not register graph trace events\n");
		return 1;
	}
	return register_tracer(&graph_trace);
}
core_initcall(init_graph_trace);

} // namespace
