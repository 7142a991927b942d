// The function-graph listing: entry and return records become an
// indented, C-like text. A function that returns before anything else
// was recorded on its processor prints as "name();" with its duration;
// others print "name() {" at entry and "}" with the duration at return.
// Other records between them print as comments.
#include <varno/ftrace.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/ring_buffer.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/trace_seq.h>

#include "trace.h"
#include "trace_functions_graph.h"
#include "trace_iterator.h"

extern "C" void print_trace_header(struct seq_file *m, struct trace_iterator *iter);

namespace {

constexpr int TRACE_GRAPH_INDENT = 2;
constexpr int TRACE_GRAPH_PROCINFO_WIDTH = 14;
// Durations above these are marked with "! " and "+ ".
constexpr unsigned long long OVERHEAD_MARK_BIG = 100000;
constexpr unsigned long long OVERHEAD_MARK_SMALL = 10000;

struct fgraph_cpu_data {
	int last_pid;
	int depth;
	int depth_irq;
	int ignore;
	unsigned long enter_funcs[FTRACE_RETFUNC_DEPTH];
};

struct fgraph_data {
	struct fgraph_cpu_data *cpu_data; // per processor
	// The last entry read and the record that followed it, kept for a
	// retry when the output buffer filled up.
	struct ftrace_graph_ent_entry ent;
	struct ftrace_graph_ret_entry ret;
	int failed;
	int cpu;
};

enum class Mark { Enter, Return };

bool context_info()
{
	return trace_flags & TRACE_ITER_CONTEXT_INFO;
}

bool in_irqentry_text(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__irqentry_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__irqentry_text_end);
}

struct fgraph_cpu_data *cpu_data_of(struct fgraph_data *data, int cpu)
{
	return per_cpu_ptr(data->cpu_data, cpu);
}

enum print_line_t print_graph_cpu(struct trace_seq *s, int cpu)
{
	// Aligned to the widest processor number.
	if (!trace_seq_printf(s, " %*d) ", max_bytes_for_cpu, cpu))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

// "comm-pid" centred in 14 characters, the name cut to 7.
enum print_line_t print_graph_proc(struct trace_seq *s, int pid)
{
	char comm[TASK_COMM_LEN];
	char pid_str[11];
	trace_find_cmdline(pid, comm);
	comm[7] = '\0';
	snprintf(pid_str, sizeof(pid_str), "%d", pid);
	const int len = static_cast<int>(strlen(comm) + strlen(pid_str));
	int spaces = 0;
	if (len < TRACE_GRAPH_PROCINFO_WIDTH)
		spaces = TRACE_GRAPH_PROCINFO_WIDTH - len;
	for (int i = 0; i < spaces / 2; i++)
		if (!trace_seq_putc(s, ' '))
			return TRACE_TYPE_PARTIAL_LINE;
	if (!trace_seq_printf(s, "%s-%s", comm, pid_str))
		return TRACE_TYPE_PARTIAL_LINE;
	for (int i = 0; i < spaces - spaces / 2; i++)
		if (!trace_seq_putc(s, ' '))
			return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

enum print_line_t print_graph_lat_fmt(struct trace_seq *s, struct trace_entry *entry)
{
	if (!trace_seq_putc(s, ' '))
		return TRACE_TYPE_PARTIAL_LINE;
	return trace_print_lat_fmt(s, entry) ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE;
}

// The task-switch block when this processor's record comes from another
// task than the last one printed (not before the processor's first).
enum print_line_t verif_pid(struct trace_seq *s, int pid, int cpu, struct fgraph_data *data)
{
	if (!data)
		return TRACE_TYPE_HANDLED;
	int *last_pid = &cpu_data_of(data, cpu)->last_pid;
	if (*last_pid == pid)
		return TRACE_TYPE_HANDLED;
	const int prev_pid = *last_pid;
	*last_pid = pid;
	if (prev_pid == -1)
		return TRACE_TYPE_HANDLED;
	if (!trace_seq_puts(s, " ------------------------------------------\n") ||
	    print_graph_cpu(s, cpu) == TRACE_TYPE_PARTIAL_LINE ||
	    print_graph_proc(s, prev_pid) == TRACE_TYPE_PARTIAL_LINE || !trace_seq_puts(s, " => ") ||
	    print_graph_proc(s, pid) == TRACE_TYPE_PARTIAL_LINE ||
	    !trace_seq_puts(s, "\n ------------------------------------------\n\n"))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

enum print_line_t print_graph_abs_time(u64 t, struct trace_seq *s)
{
	const unsigned long usecs_rem = static_cast<unsigned long>(t % NSEC_PER_SEC) / 1000;
	const unsigned long secs = static_cast<unsigned long>(t / NSEC_PER_SEC);
	if (!trace_seq_printf(s, "%5lu.%06lu |  ", secs, usecs_rem))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

// The marker line where an interrupt handler is entered or left.
enum print_line_t print_graph_irq(struct trace_iterator *iter, unsigned long addr, Mark type, int cpu, int pid,
				  u32 flags)
{
	struct trace_seq *s = &iter->seq;
	if (!in_irqentry_text(addr))
		return TRACE_TYPE_UNHANDLED;
	if (context_info()) {
		if ((flags & TRACE_GRAPH_PRINT_ABS_TIME) && print_graph_abs_time(iter->ts, s) == TRACE_TYPE_PARTIAL_LINE)
			return TRACE_TYPE_PARTIAL_LINE;
		if ((flags & TRACE_GRAPH_PRINT_CPU) && print_graph_cpu(s, cpu) == TRACE_TYPE_PARTIAL_LINE)
			return TRACE_TYPE_PARTIAL_LINE;
		if (flags & TRACE_GRAPH_PRINT_PROC) {
			if (print_graph_proc(s, pid) == TRACE_TYPE_PARTIAL_LINE || !trace_seq_puts(s, " | "))
				return TRACE_TYPE_PARTIAL_LINE;
		}
	}
	if (!trace_seq_puts(s, "  ") ||
	    !trace_seq_puts(s, type == Mark::Enter ? "==========>" : "<==========") || !trace_seq_puts(s, " |") ||
	    !trace_seq_putc(s, '\n'))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

// The overhead mark and the duration, or the filled column.
enum print_line_t print_graph_duration(unsigned long long duration, struct trace_seq *s, u32 flags)
{
	if (!(flags & TRACE_GRAPH_PRINT_DURATION) || !context_info())
		return TRACE_TYPE_HANDLED;
	if (duration == ~0ULL) // no time on this line
		return trace_seq_puts(s, "              |  ") ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE;
	const char *mark = "  ";
	if (flags & TRACE_GRAPH_PRINT_OVERHEAD) {
		if (duration > OVERHEAD_MARK_BIG)
			mark = "! ";
		else if (duration > OVERHEAD_MARK_SMALL)
			mark = "+ ";
	}
	if (!trace_seq_puts(s, mark))
		return TRACE_TYPE_PARTIAL_LINE;
	if (trace_print_graph_duration(duration, s) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	return trace_seq_puts(s, "|  ") ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE;
}

constexpr unsigned long long NO_DURATION = ~0ULL;

bool indent(struct trace_seq *s, int depth)
{
	for (int i = 0; i < depth * TRACE_GRAPH_INDENT; i++)
		if (!trace_seq_putc(s, ' '))
			return false;
	return true;
}

// The task-switch block, the interrupt marker of an entry, and the
// columns before the duration.
enum print_line_t print_graph_prologue(struct trace_iterator *iter, struct trace_seq *s, int type,
				       unsigned long addr, u32 flags)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	struct trace_entry *ent = iter->ent;
	const int cpu = iter->cpu;
	if (verif_pid(s, ent->pid, cpu, data) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (type && print_graph_irq(iter, addr, Mark::Enter, cpu, ent->pid, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (!context_info())
		return TRACE_TYPE_HANDLED;
	if ((flags & TRACE_GRAPH_PRINT_ABS_TIME) && print_graph_abs_time(iter->ts, s) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if ((flags & TRACE_GRAPH_PRINT_CPU) && print_graph_cpu(s, cpu) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (flags & TRACE_GRAPH_PRINT_PROC) {
		if (print_graph_proc(s, ent->pid) == TRACE_TYPE_PARTIAL_LINE || !trace_seq_puts(s, " | "))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	if ((trace_flags & TRACE_ITER_LATENCY_FMT) && print_graph_lat_fmt(s, ent) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

// The return record that closes curr at once, or null. Without a buffer
// iterator (a pipe) the entry is consumed to see the next record; with
// reader state both are kept for a retry.
struct ftrace_graph_ret_entry *get_return_for_leaf(struct trace_iterator *iter,
						   struct ftrace_graph_ent_entry *curr)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	struct ftrace_graph_ret_entry *next;
	if (data && data->failed) {
		curr = &data->ent;
		next = &data->ret;
	} else {
		struct ring_buffer_iter *ring_iter = iter->buffer_iter ? iter->buffer_iter[iter->cpu] : nullptr;
		struct ring_buffer_event *event;
		if (ring_iter) {
			event = ring_buffer_iter_peek(ring_iter, nullptr);
		} else {
			ring_buffer_consume(iter->trace_buffer->buffer, iter->cpu, nullptr, nullptr);
			event = ring_buffer_peek(iter->trace_buffer->buffer, iter->cpu, nullptr, nullptr);
		}
		if (!event)
			return nullptr;
		next = static_cast<struct ftrace_graph_ret_entry *>(ring_buffer_event_data(event));
		if (data) {
			// Saved for a retry: the entry is already consumed.
			data->ent = *curr;
			if (next->ent.type == TRACE_GRAPH_RET)
				data->ret = *next;
			else
				data->ret.ent.type = next->ent.type;
		}
	}
	if (next->ent.type != TRACE_GRAPH_RET)
		return nullptr;
	if (curr->ent.pid != next->ent.pid || curr->graph_ent.func != next->ret.func)
		return nullptr;
	// The return belongs to this entry: consume it too.
	if (iter->buffer_iter && iter->buffer_iter[iter->cpu])
		ring_buffer_read(iter->buffer_iter[iter->cpu], nullptr);
	return next;
}

enum print_line_t print_graph_entry_leaf(struct trace_iterator *iter, struct ftrace_graph_ent_entry *entry,
					 struct ftrace_graph_ret_entry *ret_entry, struct trace_seq *s, u32 flags)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	struct ftrace_graph_ret *graph_ret = &ret_entry->ret;
	struct ftrace_graph_ent *call = &entry->graph_ent;
	const unsigned long long duration = graph_ret->rettime - graph_ret->calltime;
	if (data) {
		struct fgraph_cpu_data *cpu_data = cpu_data_of(data, iter->cpu);
		// Comments after a leaf sit at the leaf's own depth.
		cpu_data->depth = call->depth - 1;
		if (call->depth < FTRACE_RETFUNC_DEPTH && call->depth >= 0)
			cpu_data->enter_funcs[call->depth] = 0;
	}
	if (print_graph_duration(duration, s, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (!indent(s, call->depth))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!trace_seq_printf(s, "%ps();\n", reinterpret_cast<void *>(call->func)))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

enum print_line_t print_graph_entry_nested(struct trace_iterator *iter, struct ftrace_graph_ent_entry *entry,
					   struct trace_seq *s, u32 flags)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	struct ftrace_graph_ent *call = &entry->graph_ent;
	if (data) {
		struct fgraph_cpu_data *cpu_data = cpu_data_of(data, iter->cpu);
		cpu_data->depth = call->depth;
		if (call->depth < FTRACE_RETFUNC_DEPTH && call->depth >= 0)
			cpu_data->enter_funcs[call->depth] = call->func;
	}
	if (print_graph_duration(NO_DURATION, s, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (!indent(s, call->depth))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!trace_seq_printf(s, "%ps() {\n", reinterpret_cast<void *>(call->func)))
		return TRACE_TYPE_PARTIAL_LINE;
	// The entry was consumed by looking at the next record.
	return TRACE_TYPE_NO_CONSUME;
}

// Inside an interrupt handler while interrupts are not shown: true when
// the entry is to be left out.
bool check_irq_entry(struct trace_iterator *iter, u32 flags, unsigned long addr, int depth)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	if ((flags & TRACE_GRAPH_PRINT_IRQS) || !data)
		return false;
	int *depth_irq = &cpu_data_of(data, iter->cpu)->depth_irq;
	if (*depth_irq >= 0)
		return true;
	if (!in_irqentry_text(addr))
		return false;
	*depth_irq = depth;
	return true;
}

bool check_irq_return(struct trace_iterator *iter, u32 flags, int depth)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	if ((flags & TRACE_GRAPH_PRINT_IRQS) || !data)
		return false;
	int *depth_irq = &cpu_data_of(data, iter->cpu)->depth_irq;
	if (*depth_irq == -1)
		return false;
	if (*depth_irq >= depth)
		*depth_irq = -1;
	return true;
}

enum print_line_t print_graph_entry(struct ftrace_graph_ent_entry *field, struct trace_seq *s,
				    struct trace_iterator *iter, u32 flags)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	struct ftrace_graph_ent *call = &field->graph_ent;
	const int cpu = iter->cpu;
	if (check_irq_entry(iter, flags, call->func, call->depth))
		return TRACE_TYPE_HANDLED;
	if (print_graph_prologue(iter, s, TRACE_GRAPH_ENT, call->func, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	struct ftrace_graph_ret_entry *leaf_ret = get_return_for_leaf(iter, field);
	enum print_line_t ret;
	if (leaf_ret)
		ret = print_graph_entry_leaf(iter, field, leaf_ret, s, flags);
	else
		ret = print_graph_entry_nested(iter, field, s, flags);
	if (data) {
		// A full buffer: the saved entry is printed again first.
		data->failed = s->full ? 1 : 0;
		if (data->failed)
			data->cpu = cpu;
	}
	return ret;
}

enum print_line_t print_graph_return(struct ftrace_graph_ret *trace, struct trace_seq *s,
				     struct trace_entry *ent, struct trace_iterator *iter, u32 flags)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	const int pid = ent->pid;
	const int cpu = iter->cpu;
	const unsigned long long duration = trace->rettime - trace->calltime;
	bool func_match = true;
	if (check_irq_return(iter, flags, trace->depth))
		return TRACE_TYPE_HANDLED;
	if (data) {
		struct fgraph_cpu_data *cpu_data = cpu_data_of(data, cpu);
		cpu_data->depth = trace->depth - 1;
		if (trace->depth < FTRACE_RETFUNC_DEPTH && trace->depth >= 0) {
			if (cpu_data->enter_funcs[trace->depth] != trace->func)
				func_match = false;
			cpu_data->enter_funcs[trace->depth] = 0;
		}
	}
	if (print_graph_prologue(iter, s, 0, 0, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (print_graph_duration(duration, s, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (!indent(s, trace->depth))
		return TRACE_TYPE_PARTIAL_LINE;
	// The closing brace names the function when its entry was not seen,
	// or always with "funcgraph-tail".
	if (func_match && !(flags & TRACE_GRAPH_PRINT_TAIL)) {
		if (!trace_seq_puts(s, "}\n"))
			return TRACE_TYPE_PARTIAL_LINE;
	} else if (!trace_seq_printf(s, "} /* %ps */\n", reinterpret_cast<void *>(trace->func))) {
		return TRACE_TYPE_PARTIAL_LINE;
	}
	if ((flags & TRACE_GRAPH_PRINT_OVERRUN) && !trace_seq_printf(s, " (Overruns: %lu)\n", trace->overrun))
		return TRACE_TYPE_PARTIAL_LINE;
	if (print_graph_irq(iter, trace->func, Mark::Return, cpu, pid, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

enum print_line_t print_graph_comment(struct trace_seq *s, struct trace_entry *ent, struct trace_iterator *iter,
				      u32 flags)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	const int depth = data ? cpu_data_of(data, iter->cpu)->depth : 0;
	if (print_graph_prologue(iter, s, 0, 0, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (print_graph_duration(NO_DURATION, s, flags) == TRACE_TYPE_PARTIAL_LINE)
		return TRACE_TYPE_PARTIAL_LINE;
	if (depth > 0 && !indent(s, depth + 1))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!trace_seq_puts(s, "/* "))
		return TRACE_TYPE_PARTIAL_LINE;
	enum print_line_t ret;
	switch (iter->ent->type) {
	case TRACE_BPRINT:
		ret = trace_print_bprintk_msg_only(iter);
		break;
	case TRACE_PRINT:
		ret = trace_print_printk_msg_only(iter);
		break;
	default: {
		struct trace_event *event = ftrace_find_event(ent->type);
		if (!event)
			return TRACE_TYPE_UNHANDLED;
		ret = event->funcs->trace(iter, static_cast<int>(iter->iter_flags), event);
		break;
	}
	}
	if (ret != TRACE_TYPE_HANDLED)
		return ret;
	// One trailing newline of the record's own text goes.
	if (s->len && s->buffer[s->len - 1] == '\n') {
		s->buffer[s->len - 1] = '\0';
		s->len--;
	}
	if (!trace_seq_puts(s, " */\n"))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

void print_lat_header(struct seq_file *s, u32 flags)
{
	static const char spaces[] = "                " // 16 spaces
				     "    "		    // 4 spaces
				     "                 ";    // 17 spaces
	int size = 0;
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		size += 16;
	if (flags & TRACE_GRAPH_PRINT_CPU)
		size += 4;
	if (flags & TRACE_GRAPH_PRINT_PROC)
		size += 17;
	seq_printf(s, "#%.*s  _-----=> irqs-off        \n", size, spaces);
	seq_printf(s, "#%.*s / _----=> need-resched    \n", size, spaces);
	seq_printf(s, "#%.*s| / _---=> hardirq/softirq \n", size, spaces);
	seq_printf(s, "#%.*s|| / _--=> preempt-depth   \n", size, spaces);
	seq_printf(s, "#%.*s||| /                      \n", size, spaces);
}

} // namespace

extern "C" {

enum print_line_t print_graph_function_flags(struct trace_iterator *iter, u32 flags)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	struct trace_entry *entry = iter->ent;
	struct trace_seq *s = &iter->seq;
	const int cpu = iter->cpu;
	if (data && cpu_data_of(data, cpu)->ignore) {
		cpu_data_of(data, cpu)->ignore = 0;
		return TRACE_TYPE_HANDLED;
	}
	// The entry of a line that did not fit, printed again first.
	if (data && data->failed) {
		struct ftrace_graph_ent_entry *field = &data->ent;
		iter->cpu = data->cpu;
		const enum print_line_t ret = print_graph_entry(field, s, iter, flags);
		if (ret == TRACE_TYPE_HANDLED && iter->cpu != cpu) {
			cpu_data_of(data, iter->cpu)->ignore = 1;
			iter->cpu = cpu;
			return TRACE_TYPE_NO_CONSUME;
		}
		iter->cpu = cpu;
		return ret;
	}
	switch (entry->type) {
	case TRACE_GRAPH_ENT: {
		// The record may be consumed by the look at the next one: copy it.
		struct ftrace_graph_ent_entry saved = *reinterpret_cast<struct ftrace_graph_ent_entry *>(entry);
		return print_graph_entry(&saved, s, iter, flags);
	}
	case TRACE_GRAPH_RET: {
		auto *field = reinterpret_cast<struct ftrace_graph_ret_entry *>(entry);
		return print_graph_return(&field->ret, s, entry, iter, flags);
	}
	case TRACE_STACK:
	case TRACE_FN:
		// Not shown as comments.
		return TRACE_TYPE_UNHANDLED;
	default:
		return print_graph_comment(s, entry, iter, flags);
	}
}

void print_graph_headers_flags(struct seq_file *s, u32 flags)
{
	if (!context_info())
		return;
	const bool lat = trace_flags & TRACE_ITER_LATENCY_FMT;
	if (lat) {
		auto *iter = static_cast<struct trace_iterator *>(s->private_);
		if (trace_empty(iter))
			return;
		print_trace_header(s, iter);
		print_lat_header(s, flags);
	}
	seq_putc(s, '#');
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		seq_puts(s, "     TIME       ");
	if (flags & TRACE_GRAPH_PRINT_CPU)
		seq_puts(s, " CPU");
	if (flags & TRACE_GRAPH_PRINT_PROC)
		seq_puts(s, "  TASK/PID       ");
	if (lat)
		seq_puts(s, "||||");
	if (flags & TRACE_GRAPH_PRINT_DURATION)
		seq_puts(s, "  DURATION   ");
	seq_puts(s, "               FUNCTION CALLS\n");
	seq_putc(s, '#');
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		seq_puts(s, "      |         ");
	if (flags & TRACE_GRAPH_PRINT_CPU)
		seq_puts(s, " |  ");
	if (flags & TRACE_GRAPH_PRINT_PROC)
		seq_puts(s, "   |    |        ");
	if (lat)
		seq_puts(s, "||||");
	if (flags & TRACE_GRAPH_PRINT_DURATION)
		seq_puts(s, "   |   |      ");
	seq_puts(s, "               |   |   |   |\n");
}

void graph_trace_open(struct trace_iterator *iter)
{
	iter->private_data = nullptr;
	auto *data = static_cast<struct fgraph_data *>(kzalloc(sizeof(struct fgraph_data), GFP_KERNEL));
	if (data) {
		data->cpu_data = static_cast<struct fgraph_cpu_data *>(
			__alloc_percpu(sizeof(struct fgraph_cpu_data), alignof(struct fgraph_cpu_data)));
		if (!data->cpu_data) {
			kfree(data);
			data = nullptr;
		}
	}
	if (!data) {
		printk(KERN_WARNING "function graph tracer: not enough memory\n");
		return;
	}
	int cpu;
	for_each_possible_cpu(cpu) {
		struct fgraph_cpu_data *cpu_data = cpu_data_of(data, cpu);
		cpu_data->last_pid = -1;
		cpu_data->depth = 0;
		cpu_data->depth_irq = -1;
		cpu_data->ignore = 0;
		memset(cpu_data->enter_funcs, 0, sizeof(cpu_data->enter_funcs));
	}
	iter->private_data = data;
}

void graph_trace_close(struct trace_iterator *iter)
{
	auto *data = static_cast<struct fgraph_data *>(iter->private_data);
	if (!data)
		return;
	free_percpu(data->cpu_data);
	kfree(data);
	iter->private_data = nullptr;
}

} // extern "C"
