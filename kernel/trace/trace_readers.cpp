// The readers of the trace: `trace` (text, not consuming; recording in
// the instance stops while it is open), `trace_pipe` (text, consuming,
// blocking until data arrives) and `trace_pipe_raw` (whole ring-buffer
// pages, consuming, also spliced into pipes without copying); the merge
// of the per-CPU buffers by time, the line renderer, the headers, and the
// console dump used on an oops.
//
// Lock order: trace_types_lock, then an iterator's mutex, then the event
// read lock, then the access locks (all_cpu_access_lock before a CPU's
// cpu_access_lock).
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kdebug.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <uapi/varno/fcntl.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/pipe_fs_i.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/splice.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/utsname.h>
#include <asm/irqflags.h>
#include "trace.h"
#include "trace_files.h"
#include "trace_iterator.h"

namespace {

// A reader of all CPUs holds it for writing; a reader of one CPU for
// reading, together with that CPU's cpu_access_lock.
DECLARE_RWSEM(all_cpu_access_lock);
DEFINE_PER_CPU(struct mutex, cpu_access_lock);

void trace_access_lock(int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		down_write(&all_cpu_access_lock);
	} else {
		down_read(&all_cpu_access_lock);
		mutex_lock(&per_cpu(cpu_access_lock, cpu));
	}
}

void trace_access_unlock(int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		up_write(&all_cpu_access_lock);
	} else {
		mutex_unlock(&per_cpu(cpu_access_lock, cpu));
		up_read(&all_cpu_access_lock);
	}
}

// The event read lock and the access lock of `cpu`, for one pass over
// the records.
class ReadPassGuard {
public:
	[[nodiscard]] explicit ReadPassGuard(int cpu) : cpu_(cpu)
	{
		trace_event_read_lock();
		trace_access_lock(cpu_);
	}
	~ReadPassGuard()
	{
		trace_access_unlock(cpu_);
		trace_event_read_unlock();
	}
	ReadPassGuard(const ReadPassGuard &) = delete;
	ReadPassGuard &operator=(const ReadPassGuard &) = delete;

private:
	int cpu_;
};

constexpr unsigned long TRACE_ITER_SYM_MASK = TRACE_ITER_PRINT_PARENT | TRACE_ITER_SYM_OFFSET | TRACE_ITER_SYM_ADDR;

struct ring_buffer_iter *trace_buffer_iter(struct trace_iterator *iter, int cpu)
{
	return iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
}

// Replaces the reader's copy of the tracer when the instance changed it;
// under trace_types_lock.
void refresh_tracer_copy_locked(struct trace_iterator *iter)
{
	lockdep_assert_held(&trace_types_lock);
	if (iter->trace->name != iter->tr->current_trace->name)
		*iter->trace = *iter->tr->current_trace;
}

} // namespace

extern "C" void trace_access_lock_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		mutex_init(&per_cpu(cpu_access_lock, cpu));
}

// ---- Walking the records ---------------------------------------------------------------

namespace {

struct trace_entry *peek_next_entry(struct trace_iterator *iter, int cpu, u64 *ts, unsigned long *lost_events)
{
	struct ring_buffer_iter *buf_iter = trace_buffer_iter(iter, cpu);
	struct ring_buffer_event *event =
		buf_iter ? ring_buffer_iter_peek(buf_iter, ts)
			 : ring_buffer_peek(iter->trace_buffer->buffer, cpu, ts, lost_events);
	if (!event) {
		iter->ent_size = 0;
		return nullptr;
	}
	iter->ent_size = static_cast<int>(ring_buffer_event_length(event));
	return static_cast<struct trace_entry *>(ring_buffer_event_data(event));
}

} // namespace

extern "C" struct trace_entry *__find_next_entry(struct trace_iterator *iter, int *ent_cpu,
						 unsigned long *missing_events, u64 *ent_ts)
{
	struct ring_buffer *buffer = iter->trace_buffer->buffer;
	const int cpu_file = iter->cpu_file;
	if (cpu_file > RING_BUFFER_ALL_CPUS) {
		if (ring_buffer_empty_cpu(buffer, cpu_file))
			return nullptr;
		struct trace_entry *ent = peek_next_entry(iter, cpu_file, ent_ts, missing_events);
		if (ent_cpu)
			*ent_cpu = cpu_file;
		return ent;
	}
	struct trace_entry *next = nullptr;
	int next_cpu = -1;
	int next_size = 0;
	u64 next_ts = 0;
	unsigned long next_lost = 0;
	int cpu;
	for_each_cpu(cpu, &tracing_buffer_mask) {
		if (ring_buffer_empty_cpu(buffer, cpu))
			continue;
		u64 ts = 0;
		unsigned long lost_events = 0;
		struct trace_entry *ent = peek_next_entry(iter, cpu, &ts, &lost_events);
		// On equal stamps the lower-numbered CPU stays first.
		if (ent && (!next || ts < next_ts)) {
			next = ent;
			next_cpu = cpu;
			next_ts = ts;
			next_lost = lost_events;
			next_size = iter->ent_size;
		}
	}
	iter->ent_size = next_size;
	if (ent_cpu)
		*ent_cpu = next_cpu;
	if (ent_ts)
		*ent_ts = next_ts;
	if (missing_events)
		*missing_events = next_lost;
	return next;
}

extern "C" struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts)
{
	return __find_next_entry(iter, ent_cpu, nullptr, ent_ts);
}

extern "C" struct trace_iterator *trace_find_next_entry_inc(struct trace_iterator *iter)
{
	iter->ent = __find_next_entry(iter, &iter->cpu, &iter->lost_events, &iter->ts);
	if (!iter->ent)
		return nullptr;
	iter->idx++;
	if (struct ring_buffer_iter *buf_iter = trace_buffer_iter(iter, iter->cpu))
		ring_buffer_read(buf_iter, nullptr);
	return iter;
}

extern "C" void trace_consume(struct trace_iterator *iter)
{
	ring_buffer_consume(iter->trace_buffer->buffer, iter->cpu, &iter->ts, &iter->lost_events);
}

extern "C" void tracing_iter_reset(struct trace_iterator *iter, int cpu)
{
	per_cpu_ptr(iter->trace_buffer->data, cpu)->skipped_entries = 0;
	struct ring_buffer_iter *buf_iter = trace_buffer_iter(iter, cpu);
	if (!buf_iter)
		return;
	ring_buffer_iter_reset(buf_iter);
	// Records from before the buffer's last reset (of a latency tracer)
	// are not shown.
	unsigned long entries = 0;
	u64 ts;
	while (ring_buffer_iter_peek(buf_iter, &ts)) {
		if (ts >= iter->trace_buffer->time_start)
			break;
		entries++;
		ring_buffer_read(buf_iter, nullptr);
	}
	per_cpu_ptr(iter->trace_buffer->data, cpu)->skipped_entries = entries;
}

extern "C" int trace_empty(struct trace_iterator *iter)
{
	auto cpu_empty = [iter](int cpu) {
		// An iterator that has not moved yet may still stand before the
		// buffer's first page: a peek tells.
		if (struct ring_buffer_iter *buf_iter = trace_buffer_iter(iter, cpu))
			return ring_buffer_iter_empty(buf_iter) != 0 || !ring_buffer_iter_peek(buf_iter, nullptr);
		return ring_buffer_empty_cpu(iter->trace_buffer->buffer, cpu) != 0;
	};
	if (iter->cpu_file != RING_BUFFER_ALL_CPUS)
		return cpu_empty(iter->cpu_file);
	int cpu;
	for_each_cpu(cpu, &tracing_buffer_mask) {
		if (!cpu_empty(cpu))
			return 0;
	}
	return 1;
}

extern "C" unsigned long long nsecs_to_usecs(unsigned long long nsecs) { return nsecs / 1000; }

// ---- Rendering one record -------------------------------------------------------------

extern "C" int trace_print_lat_context(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	const bool verbose = trace_flags & TRACE_ITER_VERBOSE;
	const bool in_ns = iter->iter_flags & TRACE_FILE_TIME_IN_NS;
	// The next record's stamp, without moving.
	const int ent_size = iter->ent_size;
	u64 next_ts;
	if (!trace_find_next_entry(iter, nullptr, &next_ts))
		next_ts = iter->ts;
	iter->ent_size = ent_size;

	char comm[TASK_COMM_LEN];
	trace_find_cmdline(entry->pid, comm);
	int ret;
	if (verbose) {
		ret = trace_seq_printf(s, "%16s %5d %3d %d %08x %08lx ", comm, entry->pid, iter->cpu, entry->flags,
				       entry->preempt_count, static_cast<unsigned long>(iter->idx));
	} else {
		ret = trace_seq_printf(s, "%8.8s-%-5d %3d", comm, entry->pid, iter->cpu);
		if (ret)
			ret = trace_print_lat_fmt(s, entry);
	}
	if (!ret)
		return 0;

	unsigned long long abs_ts = iter->ts - iter->trace_buffer->time_start;
	unsigned long long rel_ts = next_ts - iter->ts;
	if (in_ns) {
		abs_ts = ns2usecs(abs_ts);
		rel_ts = ns2usecs(rel_ts);
	}
	if (verbose && in_ns) {
		const unsigned long long usecs = ns2usecs(iter->ts);
		return trace_seq_printf(s, "[%08llx] %ld.%03ldms (+%ld.%03ldms): ", usecs,
					static_cast<long>(abs_ts / 1000), static_cast<long>(abs_ts % 1000),
					static_cast<long>(rel_ts / 1000), static_cast<long>(rel_ts % 1000));
	}
	if (verbose)
		return trace_seq_printf(s, "[%016llx] %lld (+%lld): ", static_cast<unsigned long long>(iter->ts),
					abs_ts, rel_ts);
	if (in_ns)
		return trace_seq_printf(s, " %4lldus%c: ", abs_ts, rel_ts > 100 ? '!' : rel_ts > 1 ? '+' : ' ');
	return trace_seq_printf(s, " %4lld: ", abs_ts);
}

namespace {

// The "buffer started" note before a CPU's first record after an overrun.
int test_cpu_buff_start(struct trace_iterator *iter)
{
	if (!(trace_flags & TRACE_ITER_ANNOTATE) || !(iter->iter_flags & TRACE_FILE_ANNOTATE))
		return 1;
	if (cpumask_test_cpu(iter->cpu, &iter->started))
		return 1;
	if (per_cpu_ptr(iter->trace_buffer->data, iter->cpu)->skipped_entries)
		return 1;
	cpumask_set_cpu(iter->cpu, &iter->started);
	// The very first record of the listing needs no note.
	if (iter->idx > 1)
		return trace_seq_printf(&iter->seq, "##### CPU %u buffer started ####\n", iter->cpu);
	return 1;
}

enum print_line_t print_trace_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	if (!test_cpu_buff_start(iter))
		return TRACE_TYPE_PARTIAL_LINE;
	if (trace_flags & TRACE_ITER_CONTEXT_INFO) {
		const int ok = (iter->iter_flags & TRACE_FILE_LAT_FMT) ? trace_print_lat_context(iter)
								       : trace_print_context(iter);
		if (!ok)
			return TRACE_TYPE_PARTIAL_LINE;
	}
	if (struct trace_event *event = ftrace_find_event(entry->type))
		return event->funcs->trace(iter, static_cast<int>(trace_flags & TRACE_ITER_SYM_MASK), event);
	if (!trace_seq_printf(s, "Unknown type %d\n", entry->type))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

enum print_line_t print_raw_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	if (trace_flags & TRACE_ITER_CONTEXT_INFO) {
		if (!trace_seq_printf(s, "%d %d %llu ", entry->pid, iter->cpu,
				      static_cast<unsigned long long>(iter->ts)))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	if (struct trace_event *event = ftrace_find_event(entry->type))
		return event->funcs->raw(iter, 0, event);
	if (!trace_seq_printf(s, "%d ?\n", entry->type))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

// The context columns of the hex and binary formats (pid, cpu and time
// stamp as they are in memory, through Put), when they are wanted; false
// when the page is full.
template <int (*Put)(struct trace_seq *, const void *, size_t)> bool put_context_info(struct trace_iterator *iter)
{
	if (!(trace_flags & TRACE_ITER_CONTEXT_INFO))
		return true;
	const int pid = iter->ent->pid;
	const int cpu = iter->cpu;
	const u64 ts = iter->ts;
	return Put(&iter->seq, &pid, sizeof(pid)) && Put(&iter->seq, &cpu, sizeof(cpu)) &&
	       Put(&iter->seq, &ts, sizeof(ts));
}

enum print_line_t print_hex_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	if (!put_context_info<trace_seq_putmem_hex>(iter))
		return TRACE_TYPE_PARTIAL_LINE;
	if (struct trace_event *event = ftrace_find_event(entry->type)) {
		const enum print_line_t ret = event->funcs->hex(iter, 0, event);
		if (ret != TRACE_TYPE_HANDLED)
			return ret;
	}
	const char newline = '\n';
	if (!trace_seq_putmem(s, &newline, 1))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

enum print_line_t print_bin_fmt(struct trace_iterator *iter)
{
	struct trace_entry *entry = iter->ent;
	if (!put_context_info<trace_seq_putmem>(iter))
		return TRACE_TYPE_PARTIAL_LINE;
	struct trace_event *event = ftrace_find_event(entry->type);
	return event ? event->funcs->binary(iter, 0, event) : TRACE_TYPE_HANDLED;
}

} // namespace

extern "C" enum print_line_t print_trace_line(struct trace_iterator *iter)
{
	if (iter->lost_events &&
	    !trace_seq_printf(&iter->seq, "CPU:%d [LOST %lu EVENTS]\n", iter->cpu, iter->lost_events))
		return TRACE_TYPE_PARTIAL_LINE;
	if (iter->trace && iter->trace->print_line) {
		const enum print_line_t ret = iter->trace->print_line(iter);
		if (ret != TRACE_TYPE_UNHANDLED)
			return ret;
	}
	if ((trace_flags & TRACE_ITER_PRINTK) && (trace_flags & TRACE_ITER_PRINTK_MSGONLY)) {
		switch (iter->ent->type) {
		case TRACE_BPUTS:
			return trace_print_bputs_msg_only(iter);
		case TRACE_BPRINT:
			return trace_print_bprintk_msg_only(iter);
		case TRACE_PRINT:
			return trace_print_printk_msg_only(iter);
		default:
			break;
		}
	}
	if (trace_flags & TRACE_ITER_BIN)
		return print_bin_fmt(iter);
	if (trace_flags & TRACE_ITER_HEX)
		return print_hex_fmt(iter);
	if (trace_flags & TRACE_ITER_RAW)
		return print_raw_fmt(iter);
	return print_trace_fmt(iter);
}

// ---- Headers -----------------------------------------------------------------------------

extern "C" void get_total_entries(struct trace_buffer *buf, unsigned long *total, unsigned long *entries)
{
	*total = 0;
	*entries = 0;
	int cpu;
	for_each_cpu(cpu, &tracing_buffer_mask) {
		unsigned long count = ring_buffer_entries_cpu(buf->buffer, cpu);
		const unsigned long skipped = per_cpu_ptr(buf->data, cpu)->skipped_entries;
		// Records skipped by a reset were not overrun.
		if (skipped) {
			count -= skipped;
			*total += count;
		} else {
			*total += count + ring_buffer_overrun_cpu(buf->buffer, cpu);
		}
		*entries += count;
	}
}

extern "C" void print_event_info(struct trace_buffer *buf, struct seq_file *m)
{
	unsigned long total, entries;
	get_total_entries(buf, &total, &entries);
	seq_printf(m, "# entries-in-buffer/entries-written: %lu/%lu   #P:%d\n", entries, total, num_online_cpus());
	seq_puts(m, "#\n");
}

extern "C" void print_lat_help_header(struct seq_file *m)
{
	seq_puts(m, "#                  _------=> CPU#            \n"
		    "#                 / _-----=> irqs-off        \n"
		    "#                | / _----=> need-resched    \n"
		    "#                || / _---=> hardirq/softirq \n"
		    "#                ||| / _--=> preempt-depth   \n"
		    "#                |||| /     delay             \n"
		    "#  cmd     pid   ||||| time  |   caller      \n"
		    "#     \\   /      |||||  \\    |   /           \n");
}

extern "C" void print_trace_header(struct seq_file *m, struct trace_iterator *iter)
{
	struct trace_buffer *buf = iter->trace_buffer;
	struct trace_array_cpu *data = per_cpu_ptr(buf->data, buf->cpu);
	unsigned long total, entries;
	get_total_entries(buf, &total, &entries);
	seq_printf(m, "# %s latency trace v1.1.5 on %s\n", iter->trace->name, init_uts_ns.name.release);
	seq_puts(m, "# -----------------------------------------------------------------------------------\n");
	seq_printf(m, "# latency: %lu us, #%lu/%lu, CPU#%d | (M:%s VP:%d, KP:%d, SP:%d HP:%d",
		   data->saved_latency / 1000, entries, total, buf->cpu, "desktop", 0, 0, 0, 0);
	seq_printf(m, " #P:%d)\n", num_online_cpus());
	seq_puts(m, "#    -----------------\n");
	seq_printf(m, "#    | task: %.16s-%d (uid:%d nice:%ld policy:%ld rt_prio:%ld)\n", data->comm, data->pid,
		   static_cast<int>(data->uid), static_cast<long>(data->nice), static_cast<long>(data->policy),
		   static_cast<long>(data->rt_priority));
	seq_puts(m, "#    -----------------\n");
	if (data->critical_start) {
		seq_puts(m, "#  => started at: ");
		seq_printf(m, "%pS", reinterpret_cast<void *>(data->critical_start));
		seq_puts(m, "\n#  => ended at:   ");
		seq_printf(m, "%pS", reinterpret_cast<void *>(data->critical_end));
		seq_puts(m, "\n#\n");
	}
	seq_puts(m, "#\n");
}

extern "C" void trace_default_header(struct seq_file *m)
{
	auto *iter = static_cast<struct trace_iterator *>(m->private_);
	if (!(trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	if (iter->iter_flags & TRACE_FILE_LAT_FMT) {
		if (trace_empty(iter))
			return;
		print_trace_header(m, iter);
		if (!(trace_flags & TRACE_ITER_VERBOSE))
			print_lat_help_header(m);
		return;
	}
	if (trace_flags & TRACE_ITER_VERBOSE)
		return;
	print_event_info(iter->trace_buffer, m);
	if (trace_flags & TRACE_ITER_IRQ_INFO) {
		seq_puts(m, "#                              _-----=> irqs-off\n"
			    "#                             / _----=> need-resched\n"
			    "#                            | / _---=> hardirq/softirq\n"
			    "#                            || / _--=> preempt-depth\n"
			    "#                            ||| /     delay\n"
			    "#           TASK-PID   CPU#  ||||    TIMESTAMP  FUNCTION\n"
			    "#              | |       |   ||||       |         |\n");
	} else {
		seq_puts(m, "#           TASK-PID   CPU#      TIMESTAMP  FUNCTION\n"
			    "#              | |       |          |         |\n");
	}
}

extern "C" void trace_latency_header(struct seq_file *m)
{
	auto *iter = static_cast<struct trace_iterator *>(m->private_);
	if (trace_empty(iter))
		return;
	if (iter->iter_flags & TRACE_FILE_LAT_FMT)
		print_trace_header(m, iter);
	if (!(trace_flags & TRACE_ITER_VERBOSE))
		print_lat_help_header(m);
}

// ---- The `trace` file -------------------------------------------------------------------

namespace {

void *s_next(struct seq_file *m, void *, loff_t *pos)
{
	auto *iter = static_cast<struct trace_iterator *>(m->private_);
	const loff_t i = *pos;
	WARN_ON_ONCE(iter->leftover);
	(*pos)++;
	// Going backwards ends the pass. Position i + 1 shows record i.
	if (iter->idx > i)
		return nullptr;
	void *ent = iter;
	if (iter->idx < 0)
		ent = trace_find_next_entry_inc(iter);
	while (ent && iter->idx < i)
		ent = trace_find_next_entry_inc(iter);
	iter->pos = *pos;
	return ent;
}

void *s_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = static_cast<struct trace_iterator *>(m->private_);
	{
		MutexGuard guard(trace_types_lock);
		refresh_tracer_copy_locked(iter);
	}
	// The tracer owns the max buffer while it uses it.
	if (iter->snapshot && iter->trace->use_max_tr)
		return ERR_PTR(-EBUSY);
	if (!iter->snapshot)
		__atomic_add_fetch(&trace_record_cmdline_disabled, 1, __ATOMIC_RELAXED);
	void *p = nullptr;
	if (*pos != iter->pos) {
		iter->ent = nullptr;
		iter->cpu = 0;
		iter->idx = -1;
		if (iter->cpu_file == RING_BUFFER_ALL_CPUS) {
			int cpu;
			for_each_cpu(cpu, &tracing_buffer_mask)
				tracing_iter_reset(iter, cpu);
		} else {
			tracing_iter_reset(iter, iter->cpu_file);
		}
		iter->leftover = 0;
		p = iter;
		for (loff_t l = 0; p && l < *pos; p = s_next(m, p, &l))
			;
	} else if (!iter->leftover) {
		// The previous pass showed records up to here.
		loff_t l = *pos - 1;
		p = s_next(m, iter, &l);
	} else {
		// The record that did not fit last time is shown again.
		p = iter;
	}
	trace_event_read_lock();
	trace_access_lock(iter->cpu_file);
	return p;
}

void s_stop(struct seq_file *m, void *)
{
	auto *iter = static_cast<struct trace_iterator *>(m->private_);
	if (iter->snapshot && iter->trace->use_max_tr)
		return;
	if (!iter->snapshot)
		__atomic_sub_fetch(&trace_record_cmdline_disabled, 1, __ATOMIC_RELAXED);
	trace_access_unlock(iter->cpu_file);
	trace_event_read_unlock();
}

void print_snapshot_help(struct seq_file *m, struct trace_iterator *iter)
{
	if (iter->tr->allocated_snapshot)
		seq_puts(m, "#\n# * Snapshot is allocated *\n#\n");
	else
		seq_puts(m, "#\n# * Snapshot is freed *\n#\n");
	seq_puts(m, "# Snapshot commands:\n");
	if (iter->cpu_file == RING_BUFFER_ALL_CPUS) {
		seq_puts(m, "# echo 0 > snapshot : Clears and frees snapshot buffer\n");
		seq_puts(m, "# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n");
		seq_puts(m, "#                      Takes a snapshot of the main buffer.\n");
		seq_puts(m, "# echo 2 > snapshot : Clears snapshot buffer (but does not allocate or free)\n");
	} else {
		seq_puts(m, "# echo 0 > snapshot : Invalid for per_cpu snapshot file.\n");
		seq_puts(m, "# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n");
		seq_puts(m, "#                      Takes a snapshot of the main buffer for this cpu.\n");
		seq_puts(m, "# echo 2 > snapshot : Clears this cpu's snapshot buffer (but does not allocate)\n");
	}
	seq_puts(m, "#                      (Doesn't have to be '2' works with any number that\n");
	seq_puts(m, "#                       is not a '0' or '1')\n");
}

int s_show(struct seq_file *m, void *v)
{
	auto *iter = static_cast<struct trace_iterator *>(v);
	if (!iter->ent) {
		if (iter->tr) {
			seq_printf(m, "# tracer: %s\n", iter->trace->name);
			seq_puts(m, "#\n");
		}
		if (iter->snapshot && trace_empty(iter))
			print_snapshot_help(m, iter);
		else if (iter->trace && iter->trace->print_header)
			iter->trace->print_header(m);
		else
			trace_default_header(m);
		return 0;
	}
	if (!iter->leftover) {
		print_trace_line(iter);
	}
	// A line that did not fit the reader's buffer is kept for the next
	// start.
	iter->leftover = trace_print_seq(m, &iter->seq);
	return 0;
}

constexpr struct seq_operations tracer_seq_ops = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

void free_iterator_buffers(struct trace_iterator *iter)
{
	if (!iter->buffer_iter)
		return;
	int cpu;
	for_each_cpu(cpu, &tracing_buffer_mask) {
		if (iter->buffer_iter[cpu])
			ring_buffer_read_finish(iter->buffer_iter[cpu]);
	}
	kfree(iter->buffer_iter);
	iter->buffer_iter = nullptr;
}

} // namespace

extern "C" struct trace_iterator *__tracing_open(struct inode *inode, struct file *file, bool snapshot)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (tracing_disabled)
		return static_cast<struct trace_iterator *>(ERR_PTR(-ENODEV));
	auto *iter = static_cast<struct trace_iterator *>(
		__seq_open_private(file, &tracer_seq_ops, sizeof(struct trace_iterator)));
	if (!iter)
		return static_cast<struct trace_iterator *>(ERR_PTR(-ENOMEM));
	auto fail = [&](int err) {
		free_iterator_buffers(iter);
		kfree(iter->trace);
		seq_release_private(inode, file);
		return static_cast<struct trace_iterator *>(ERR_PTR(err));
	};
	iter->buffer_iter =
		static_cast<struct ring_buffer_iter **>(kcalloc(nr_cpu_ids, sizeof(*iter->buffer_iter), GFP_KERNEL));
	if (!iter->buffer_iter)
		return fail(-ENOMEM);

	MutexGuard guard(trace_types_lock);
	iter->trace = static_cast<struct tracer *>(kzalloc(sizeof(struct tracer), GFP_KERNEL));
	if (!iter->trace)
		return fail(-ENOMEM);
	*iter->trace = *tr->current_trace;
	iter->tr = tr;
	iter->trace_buffer = (tr->current_trace->print_max || snapshot) ? &tr->max_buffer : &tr->trace_buffer;
	if (!iter->trace_buffer->buffer)
		return fail(-ENODEV);
	iter->snapshot = snapshot;
	iter->pos = -1;
	iter->cpu_file = tracing_get_cpu(inode);
	mutex_init(&iter->mutex);
	// The tracer prepares its data before recording stops.
	if (iter->trace->open)
		iter->trace->open(iter);
	if (ring_buffer_overruns(iter->trace_buffer->buffer))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	if (trace_clocks[tr->clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	if (!iter->snapshot)
		tracing_stop_tr(tr);

	struct ring_buffer *buffer = iter->trace_buffer->buffer;
	if (iter->cpu_file == RING_BUFFER_ALL_CPUS) {
		int cpu;
		for_each_cpu(cpu, &tracing_buffer_mask)
			iter->buffer_iter[cpu] = ring_buffer_read_prepare(buffer, cpu);
		ring_buffer_read_prepare_sync();
		for_each_cpu(cpu, &tracing_buffer_mask) {
			if (iter->buffer_iter[cpu])
				ring_buffer_read_start(iter->buffer_iter[cpu]);
			tracing_iter_reset(iter, cpu);
		}
	} else {
		const int cpu = iter->cpu_file;
		iter->buffer_iter[cpu] = ring_buffer_read_prepare(buffer, cpu);
		ring_buffer_read_prepare_sync();
		if (iter->buffer_iter[cpu])
			ring_buffer_read_start(iter->buffer_iter[cpu]);
		tracing_iter_reset(iter, cpu);
	}
	return iter;
}

namespace {

int tracing_open(struct inode *inode, struct file *file)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	// Truncation by a writer clears the buffer.
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		const int cpu = tracing_get_cpu(inode);
		if (cpu == RING_BUFFER_ALL_CPUS)
			tracing_reset_online_cpus(&tr->trace_buffer);
		else
			tracing_reset(&tr->trace_buffer, cpu);
	}
	if (file->f_mode & FMODE_READ) {
		struct trace_iterator *iter = __tracing_open(inode, file, false);
		if (IS_ERR(iter)) {
			trace_array_put(tr);
			return static_cast<int>(PTR_ERR(iter));
		}
		if (trace_flags & TRACE_ITER_LATENCY_FMT)
			iter->iter_flags |= TRACE_FILE_LAT_FMT;
	}
	return 0;
}

int tracing_release(struct inode *inode, struct file *file)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (!(file->f_mode & FMODE_READ)) {
		trace_array_put(tr);
		return 0;
	}
	auto *m = static_cast<struct seq_file *>(file->private_data);
	auto *iter = static_cast<struct trace_iterator *>(m->private_);
	{
		MutexGuard guard(trace_types_lock);
		free_iterator_buffers(iter);
		if (iter->trace && iter->trace->close)
			iter->trace->close(iter);
		if (!iter->snapshot)
			tracing_start_tr(tr);
	}
	trace_array_put(tr);
	kfree(iter->trace);
	return seq_release_private(inode, file);
}

} // namespace

const struct file_operations tracing_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_write_stub,
	.open = tracing_open,
	.release = tracing_release,
};

// ---- The `snapshot` files ----------------------------------------------------------------

namespace {

int tracing_snapshot_open(struct inode *inode, struct file *file)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	if (file->f_mode & FMODE_READ) {
		// Reading the snapshot does not stop recording.
		struct trace_iterator *iter = __tracing_open(inode, file, true);
		if (IS_ERR(iter)) {
			trace_array_put(tr);
			return static_cast<int>(PTR_ERR(iter));
		}
		return 0;
	}
	// A writer gets a bare record holding the instance and its CPU.
	auto *m = static_cast<struct seq_file *>(kzalloc(sizeof(struct seq_file), GFP_KERNEL));
	auto *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
	if (!m || !iter) {
		kfree(m);
		kfree(iter);
		trace_array_put(tr);
		return -ENOMEM;
	}
	iter->tr = tr;
	iter->trace_buffer = &tr->max_buffer;
	iter->cpu_file = tracing_get_cpu(inode);
	m->private_ = iter;
	file->private_data = m;
	return 0;
}

ssize_t tracing_snapshot_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *m = static_cast<struct seq_file *>(filp->private_data);
	auto *iter = static_cast<struct trace_iterator *>(m->private_);
	struct trace_array *tr = iter->tr;
	int ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	unsigned long val;
	ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	MutexGuard guard(trace_types_lock);
	if (tr->current_trace->use_max_tr)
		return -EBUSY;
	switch (val) {
	case 0:
		if (iter->cpu_file != RING_BUFFER_ALL_CPUS)
			return -EINVAL;
		if (tr->allocated_snapshot)
			free_snapshot(tr);
		break;
	case 1:
		if (!tr->allocated_snapshot) {
			ret = alloc_snapshot(tr);
			if (ret < 0)
				return ret;
		}
		{
			IrqSaveGuard irqs_off;
			if (iter->cpu_file == RING_BUFFER_ALL_CPUS)
				update_max_tr(tr, current, smp_processor_id());
			else
				update_max_tr_single(tr, current, iter->cpu_file);
		}
		break;
	default:
		if (tr->allocated_snapshot) {
			if (iter->cpu_file == RING_BUFFER_ALL_CPUS)
				tracing_reset_online_cpus(&tr->max_buffer);
			else
				tracing_reset(&tr->max_buffer, iter->cpu_file);
		}
		break;
	}
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

int tracing_snapshot_release(struct inode *inode, struct file *file)
{
	const bool bare = !(file->f_mode & FMODE_READ);
	auto *m = static_cast<struct seq_file *>(file->private_data);
	const int ret = tracing_release(inode, file);
	if (bare) {
		kfree(m->private_);
		kfree(m);
	}
	return ret;
}

} // namespace

const struct file_operations snapshot_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_snapshot_write,
	.open = tracing_snapshot_open,
	.release = tracing_snapshot_release,
};

// ---- Waiting and polling -----------------------------------------------------------------

namespace {

unsigned int trace_poll(struct trace_iterator *iter, struct file *filp, struct poll_table_struct *poll_table)
{
	// A non-consuming reader never waits.
	if (iter->buffer_iter || (trace_flags & TRACE_ITER_BLOCK))
		return POLLIN | POLLRDNORM;
	return ring_buffer_poll_wait(iter->trace_buffer->buffer, iter->cpu_file, filp, poll_table);
}

int wait_on_pipe(struct trace_iterator *iter, bool full)
{
	if (iter->buffer_iter)
		return 0;
	return ring_buffer_wait(iter->trace_buffer->buffer, iter->cpu_file, full);
}

// ---- The `trace_pipe` file -------------------------------------------------------------

int tracing_open_pipe(struct inode *inode, struct file *filp)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	MutexGuard guard(trace_types_lock);
	auto *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
	if (!iter) {
		__trace_array_put(tr);
		return -ENOMEM;
	}
	iter->trace = static_cast<struct tracer *>(kmalloc(sizeof(struct tracer), GFP_KERNEL));
	if (!iter->trace) {
		kfree(iter);
		__trace_array_put(tr);
		return -ENOMEM;
	}
	*iter->trace = *tr->current_trace;
	// The pipe never announces where a CPU's data starts.
	cpumask_setall(&iter->started);
	if (trace_flags & TRACE_ITER_LATENCY_FMT)
		iter->iter_flags |= TRACE_FILE_LAT_FMT;
	if (trace_clocks[tr->clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	iter->tr = tr;
	iter->trace_buffer = &tr->trace_buffer;
	iter->cpu_file = tracing_get_cpu(inode);
	mutex_init(&iter->mutex);
	filp->private_data = iter;
	if (iter->trace->pipe_open)
		iter->trace->pipe_open(iter);
	nonseekable_open(inode, filp);
	return 0;
}

int tracing_release_pipe(struct inode *inode, struct file *file)
{
	auto *iter = static_cast<struct trace_iterator *>(file->private_data);
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	{
		MutexGuard guard(trace_types_lock);
		if (iter->trace->pipe_close)
			iter->trace->pipe_close(iter);
	}
	kfree(iter->trace);
	kfree(iter);
	trace_array_put(tr);
	return 0;
}

unsigned int tracing_poll_pipe(struct file *filp, struct poll_table_struct *poll_table)
{
	return trace_poll(static_cast<struct trace_iterator *>(filp->private_data), filp, poll_table);
}

// Waits, with the iterator's mutex held (dropped while asleep), until the
// reader's CPUs hold records: 1, 0 at the end of the trace, or an error.
int tracing_wait_pipe(struct file *filp, MutexGuard &iter_mutex)
{
	auto *iter = static_cast<struct trace_iterator *>(filp->private_data);
	while (trace_empty(iter)) {
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// A reader that has read before sees the end once tracing is
		// switched off; a fresh one waits for the first records.
		if (!tracing_is_on() && iter->pos)
			break;
		const int ret = iter_mutex.call_unlocked([iter] { return wait_on_pipe(iter, false); });
		if (ret)
			return ret;
	}
	return 1;
}

void refresh_tracer_copy(struct trace_iterator *iter)
{
	MutexGuard guard(trace_types_lock);
	refresh_tracer_copy_locked(iter);
}

ssize_t tracing_read_pipe(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *iter = static_cast<struct trace_iterator *>(filp->private_data);
	// Text of the last read still unread goes first.
	ssize_t sret = trace_seq_to_user(&iter->seq, ubuf, cnt);
	if (sret != -EBUSY)
		return sret;
	trace_seq_init(&iter->seq);
	refresh_tracer_copy(iter);
	MutexGuard guard(iter->mutex);
	if (iter->trace->read) {
		sret = iter->trace->read(iter, filp, ubuf, cnt, ppos);
		if (sret)
			return sret;
	}
	while (true) {
		sret = tracing_wait_pipe(filp, guard);
		if (sret <= 0)
			return sret;
		if (trace_empty(iter))
			return 0;
		if (cnt >= PAGE_SIZE)
			cnt = PAGE_SIZE - 1;
		// The per-read state starts afresh.
		memset(static_cast<void *>(&iter->seq), 0,
		       sizeof(struct trace_iterator) - offsetof(struct trace_iterator, seq));
		cpumask_clear(&iter->started);
		iter->pos = -1;
		{
			ReadPassGuard pass(iter->cpu_file);
			while (trace_find_next_entry_inc(iter)) {
				const unsigned save_len = iter->seq.len;
				const enum print_line_t ret = print_trace_line(iter);
				if (ret == TRACE_TYPE_PARTIAL_LINE) {
					// The record stays for the next read.
					iter->seq.len = save_len;
					break;
				}
				if (ret != TRACE_TYPE_NO_CONSUME)
					trace_consume(iter);
				if (iter->seq.len >= cnt)
					break;
				WARN_ONCE(iter->seq.full, "full flag set for trace type %d", iter->ent->type);
			}
		}
		sret = trace_seq_to_user(&iter->seq, ubuf, cnt);
		if (iter->seq.readpos >= iter->seq.len)
			trace_seq_init(&iter->seq);
		if (sret != -EBUSY)
			return sret;
	}
}

// Renders records into the reader's text while they fit in `rem` bytes;
// the bytes left.
size_t tracing_fill_pipe_page(size_t rem, struct trace_iterator *iter)
{
	while (true) {
		const unsigned save_len = iter->seq.len;
		const enum print_line_t ret = print_trace_line(iter);
		if (ret == TRACE_TYPE_PARTIAL_LINE) {
			iter->seq.len = save_len;
			break;
		}
		const size_t count = iter->seq.len - save_len;
		if (rem < count) {
			rem = 0;
			iter->seq.len = save_len;
			break;
		}
		if (ret != TRACE_TYPE_NO_CONSUME)
			trace_consume(iter);
		rem -= count;
		if (!trace_find_next_entry_inc(iter)) {
			rem = 0;
			iter->ent = nullptr;
			break;
		}
	}
	return rem;
}

void tracing_spd_release_pipe(struct splice_pipe_desc *spd, unsigned int idx) { __free_page(spd->pages[idx]); }

constexpr struct pipe_buf_operations tracing_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

ssize_t tracing_splice_read_pipe(struct file *filp, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags)
{
	auto *iter = static_cast<struct trace_iterator *>(filp->private_data);
	StackSpd s(flags, &tracing_pipe_buf_ops, tracing_spd_release_pipe);
	if (s.grow(pipe))
		return -ENOMEM;
	struct splice_pipe_desc &spd = s.spd;

	refresh_tracer_copy(iter);
	unsigned int i;
	{
		MutexGuard guard(iter->mutex);
		if (iter->trace->splice_read) {
			const long ret = iter->trace->splice_read(iter, filp, ppos, pipe, len, flags);
			if (ret)
				return ret;
		}
		const int wait = tracing_wait_pipe(filp, guard);
		if (wait <= 0)
			return wait;
		if (!iter->ent && !trace_find_next_entry_inc(iter))
			return -EFAULT;
		ReadPassGuard pass(iter->cpu_file);
		size_t rem = len;
		for (i = 0; i < spd.nr_pages_max && rem; i++) {
			spd.pages[i] = alloc_page(GFP_KERNEL);
			if (!spd.pages[i])
				break;
			rem = tracing_fill_pipe_page(rem, iter);
			const unsigned n = iter->seq.len - iter->seq.readpos;
			memcpy(page_address(spd.pages[i]), iter->seq.buffer + iter->seq.readpos, n);
			spd.partial[i].offset = 0;
			spd.partial[i].len = n;
			trace_seq_init(&iter->seq);
		}
	}
	spd.nr_pages = static_cast<int>(i);
	return splice_to_pipe(pipe, &spd);
}

} // namespace

const struct file_operations tracing_pipe_fops = {
	.llseek = no_llseek,
	.read = tracing_read_pipe,
	.poll = tracing_poll_pipe,
	.open = tracing_open_pipe,
	.release = tracing_release_pipe,
	.splice_read = tracing_splice_read_pipe,
};

// ---- The `trace_pipe_raw` file ---------------------------------------------------------

namespace {

struct ftrace_buffer_info {
	struct trace_iterator iter;
	void *spare;
	unsigned int read; // all ones: a new page must be taken
};

// A ring-buffer page lent to pipe buffers; back to the ring buffer when
// the last of them lets go.
struct buffer_ref {
	struct ring_buffer *buffer;
	void *page;
	int ref;
};

int tracing_buffers_open(struct inode *inode, struct file *filp)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	auto *info = static_cast<struct ftrace_buffer_info *>(kzalloc(sizeof(struct ftrace_buffer_info), GFP_KERNEL));
	if (!info) {
		trace_array_put(tr);
		return -ENOMEM;
	}
	{
		MutexGuard guard(trace_types_lock);
		info->iter.tr = tr;
		info->iter.cpu_file = tracing_get_cpu(inode);
		info->iter.trace = tr->current_trace;
		info->iter.trace_buffer = &tr->trace_buffer;
		info->spare = nullptr;
		info->read = ~0U;
	}
	filp->private_data = info;
	return nonseekable_open(inode, filp);
}

unsigned int tracing_buffers_poll(struct file *filp, struct poll_table_struct *poll_table)
{
	auto *info = static_cast<struct ftrace_buffer_info *>(filp->private_data);
	return trace_poll(&info->iter, filp, poll_table);
}

ssize_t tracing_buffers_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	auto *info = static_cast<struct ftrace_buffer_info *>(filp->private_data);
	struct trace_iterator *iter = &info->iter;
	if (!count)
		return 0;
	MutexGuard guard(trace_types_lock);
	if (iter->snapshot && iter->tr->current_trace->use_max_tr)
		return -EBUSY;
	if (!info->spare)
		info->spare = ring_buffer_alloc_read_page(iter->trace_buffer->buffer, iter->cpu_file);
	if (!info->spare)
		return -ENOMEM;
	// What is left of the page handed out last goes first.
	if (info->read >= PAGE_SIZE) {
		while (true) {
			int ret;
			{
				trace_access_lock(iter->cpu_file);
				ret = ring_buffer_read_page(iter->trace_buffer->buffer, &info->spare, count,
							    iter->cpu_file, 0);
				trace_access_unlock(iter->cpu_file);
			}
			if (ret >= 0)
				break;
			if (trace_empty(iter)) {
				if (filp->f_flags & O_NONBLOCK)
					return -EAGAIN;
				const int err = guard.call_unlocked([iter] { return wait_on_pipe(iter, false); });
				if (err)
					return err;
				continue;
			}
			return 0;
		}
		info->read = 0;
	}
	const size_t size = min(static_cast<size_t>(PAGE_SIZE - info->read), count);
	const unsigned long left =
		copy_to_user(ubuf, static_cast<char *>(info->spare) + info->read, size);
	if (left == size)
		return -EFAULT;
	const size_t copied = size - left;
	*ppos += static_cast<loff_t>(copied);
	info->read += static_cast<unsigned>(copied);
	return static_cast<ssize_t>(copied);
}

int tracing_buffers_release(struct inode *inode, struct file *file)
{
	auto *info = static_cast<struct ftrace_buffer_info *>(file->private_data);
	{
		MutexGuard guard(trace_types_lock);
		__trace_array_put(info->iter.tr);
		if (info->spare)
			ring_buffer_free_read_page(info->iter.trace_buffer->buffer, info->spare);
	}
	kfree(info);
	(void)inode;
	return 0;
}

void buffer_ref_put(struct buffer_ref *ref)
{
	if (--ref->ref)
		return;
	ring_buffer_free_read_page(ref->buffer, ref->page);
	kfree(ref);
}

} // namespace

extern "C" void buffer_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	auto *ref = reinterpret_cast<struct buffer_ref *>(buf->private_);
	buffer_ref_put(ref);
	buf->private_ = 0;
}

extern "C" void buffer_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	reinterpret_cast<struct buffer_ref *>(buf->private_)->ref++;
}

extern "C" void buffer_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
	auto *ref = reinterpret_cast<struct buffer_ref *>(spd->partial[i].private_);
	buffer_ref_put(ref);
	spd->partial[i].private_ = 0;
}

namespace {

// The pages belong to the ring buffer: nobody may take them.
constexpr struct pipe_buf_operations buffer_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = buffer_pipe_buf_release,
	.steal = generic_pipe_buf_nosteal,
	.get = buffer_pipe_buf_get,
};

ssize_t tracing_buffers_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				    unsigned int flags)
{
	auto *info = static_cast<struct ftrace_buffer_info *>(file->private_data);
	struct trace_iterator *iter = &info->iter;
	StackSpd s(flags, &buffer_pipe_buf_ops, buffer_spd_release);
	MutexGuard guard(trace_types_lock);
	if (iter->snapshot && iter->tr->current_trace->use_max_tr)
		return -EBUSY;
	if (s.grow(pipe))
		return -ENOMEM;
	struct splice_pipe_desc &spd = s.spd;
	if (*ppos & (PAGE_SIZE - 1))
		return -EINVAL;
	if (len & (PAGE_SIZE - 1)) {
		if (len < PAGE_SIZE)
			return -EINVAL;
		len &= PAGE_MASK;
	}
	while (true) {
		{
			trace_access_lock(iter->cpu_file);
			struct ring_buffer *buffer = iter->trace_buffer->buffer;
			for (int i = 0; i < static_cast<int>(spd.nr_pages_max) && len &&
					ring_buffer_entries_cpu(buffer, iter->cpu_file);
			     i++, len -= PAGE_SIZE) {
				auto *ref = static_cast<struct buffer_ref *>(kzalloc(sizeof(struct buffer_ref), GFP_KERNEL));
				if (!ref)
					break;
				ref->ref = 1;
				ref->buffer = buffer;
				ref->page = ring_buffer_alloc_read_page(buffer, iter->cpu_file);
				if (!ref->page) {
					kfree(ref);
					break;
				}
				const int r = ring_buffer_read_page(buffer, &ref->page, len, iter->cpu_file, 1);
				if (r < 0) {
					ring_buffer_free_read_page(buffer, ref->page);
					kfree(ref);
					break;
				}
				// The rest of a partly filled page is zeroed.
				const size_t size = ring_buffer_page_len(ref->page);
				if (size < PAGE_SIZE)
					memset(static_cast<char *>(ref->page) + size, 0, PAGE_SIZE - size);
				spd.pages[i] = virt_to_page(ref->page);
				spd.partial[i].len = PAGE_SIZE;
				spd.partial[i].offset = 0;
				spd.partial[i].private_ = reinterpret_cast<unsigned long>(ref);
				spd.nr_pages++;
				*ppos += PAGE_SIZE;
			}
			trace_access_unlock(iter->cpu_file);
		}
		if (spd.nr_pages)
			break;
		if ((file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK))
			return -EAGAIN;
		const int err = guard.call_unlocked([iter] { return wait_on_pipe(iter, true); });
		if (err)
			return err;
	}
	return splice_to_pipe(pipe, &spd);
}

} // namespace

const struct file_operations tracing_buffers_fops = {
	.llseek = no_llseek,
	.read = tracing_buffers_read,
	.poll = tracing_buffers_poll,
	.open = tracing_buffers_open,
	.release = tracing_buffers_release,
	.splice_read = tracing_buffers_splice_read,
};

namespace {

// The raw pages of the max buffer; refused while a tracer uses it.
int snapshot_raw_open(struct inode *inode, struct file *filp)
{
	int ret = tracing_buffers_open(inode, filp);
	if (ret < 0)
		return ret;
	auto *info = static_cast<struct ftrace_buffer_info *>(filp->private_data);
	if (info->iter.trace->use_max_tr) {
		tracing_buffers_release(inode, filp);
		return -EBUSY;
	}
	info->iter.snapshot = true;
	info->iter.trace_buffer = &info->iter.tr->max_buffer;
	return 0;
}

} // namespace

const struct file_operations snapshot_raw_fops = {
	.llseek = no_llseek,
	.read = tracing_buffers_read,
	.open = snapshot_raw_open,
	.release = tracing_buffers_release,
	.splice_read = tracing_buffers_splice_read,
};

// ---- The console dump --------------------------------------------------------------------

extern "C" void trace_init_global_iter(struct trace_iterator *iter)
{
	iter->tr = &global_trace;
	iter->trace = iter->tr->current_trace;
	iter->cpu_file = RING_BUFFER_ALL_CPUS;
	iter->trace_buffer = &global_trace.trace_buffer;
	if (iter->trace && iter->trace->open)
		iter->trace->open(iter);
	if (ring_buffer_overruns(iter->trace_buffer->buffer))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	if (trace_clocks[iter->tr->clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
}

extern "C" void trace_printk_seq(struct trace_seq *s)
{
	// Lines of the dump are short; a runaway one is cut.
	if (s->len >= 1000)
		s->len = 1000;
	if (WARN_ON_ONCE(s->len >= TRACE_SEQ_BUF_SIZE))
		s->len = TRACE_SEQ_BUF_SIZE - 1;
	s->buffer[s->len] = 0;
	printk(KERN_EMERG "%s", s->buffer);
	trace_seq_init(s);
}

namespace {

atomic_t dump_running = ATOMIC_INIT(0);
// One dump at a time, in any context: no allocation.
struct trace_iterator dump_iter;

} // namespace

extern "C" void ftrace_dump(enum ftrace_dump_mode oops_dump_mode)
{
	if (atomic_inc_return(&dump_running) != 1) {
		atomic_dec(&dump_running);
		return;
	}
	// Recording stays off until switched on again.
	tracing_off();
	IrqSaveGuard irqs_off;
	struct trace_iterator *iter = &dump_iter;
	memset(static_cast<void *>(iter), 0, sizeof(*iter));
	trace_init_global_iter(iter);
	int cpu;
	for_each_cpu(cpu, &tracing_buffer_mask)
		atomic_inc(&per_cpu_ptr(iter->trace_buffer->data, cpu)->disabled);
	// User memory is not touched.
	const unsigned long old_userobj = trace_flags & TRACE_ITER_SYM_USEROBJ;
	trace_flags &= ~TRACE_ITER_SYM_USEROBJ;

	bool dump = true;
	switch (oops_dump_mode) {
	case DUMP_ALL:
		iter->cpu_file = RING_BUFFER_ALL_CPUS;
		break;
	case DUMP_ORIG:
		iter->cpu_file = raw_smp_processor_id();
		break;
	case DUMP_NONE:
		dump = false;
		break;
	default:
		printk(KERN_EMERG "Bad dumping mode, switching to all CPUs dump\n");
		iter->cpu_file = RING_BUFFER_ALL_CPUS;
	}
	if (dump) {
		printk(KERN_EMERG "Dumping ftrace buffer:\n");
		int cnt = 0;
		while (!trace_empty(iter)) {
			if (!cnt)
				printk(KERN_EMERG "---------------------------------\n");
			cnt++;
			// The line state is cleared record by record.
			memset(static_cast<void *>(&iter->seq), 0,
			       sizeof(struct trace_iterator) - offsetof(struct trace_iterator, seq));
			iter->iter_flags |= TRACE_FILE_LAT_FMT;
			iter->pos = -1;
			if (trace_find_next_entry_inc(iter)) {
				const enum print_line_t ret = print_trace_line(iter);
				if (ret != TRACE_TYPE_NO_CONSUME)
					trace_consume(iter);
			}
			touch_nmi_watchdog();
			trace_printk_seq(&iter->seq);
		}
		if (!cnt)
			printk(KERN_EMERG "   (ftrace buffer empty)\n");
		else
			printk(KERN_EMERG "---------------------------------\n");
	}
	trace_flags |= old_userobj;
	for_each_cpu(cpu, &tracing_buffer_mask)
		atomic_dec(&per_cpu_ptr(iter->trace_buffer->data, cpu)->disabled);
	atomic_dec(&dump_running);
}

// ---- Dumps on panic and oops -------------------------------------------------------------

namespace {

int trace_panic_handler(struct notifier_block *, unsigned long, void *)
{
	if (ftrace_dump_on_oops)
		ftrace_dump(static_cast<enum ftrace_dump_mode>(ftrace_dump_on_oops));
	return NOTIFY_OK;
}

int trace_die_handler(struct notifier_block *, unsigned long val, void *)
{
	if (val == DIE_OOPS && ftrace_dump_on_oops)
		ftrace_dump(static_cast<enum ftrace_dump_mode>(ftrace_dump_on_oops));
	return NOTIFY_OK;
}

struct notifier_block trace_panic_notifier = {
	.notifier_call = trace_panic_handler,
	.priority = 150, // before the console reboots
};

struct notifier_block trace_die_notifier = {
	.notifier_call = trace_die_handler,
	.priority = 200,
};

} // namespace

extern "C" void __init register_trace_dump_notifiers(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &trace_panic_notifier);
	register_die_notifier(&trace_die_notifier);
}
