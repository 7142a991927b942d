// The reserve and commit helpers every record writer goes through, and the
// kernel and user stack records that may follow a record.
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/stacktrace.h>
#include <varno/string.h>
#include "trace.h"
#include "trace_entries.h"

DECLARE_PER_CPU(bool, trace_cmdline_save);

namespace {

constexpr int FTRACE_STACK_MAX_ENTRIES = 512;

// The walk of the outermost stack record on this CPU goes into a scratch
// page; a nested one (from an interrupt) walks straight into its record.
struct ftrace_stack {
	unsigned long calls[FTRACE_STACK_MAX_ENTRIES];
};
DEFINE_PER_CPU(struct ftrace_stack, ftrace_stack);
DEFINE_PER_CPU(int, ftrace_stack_reserve);
DEFINE_PER_CPU(int, user_stack_count);

int current_pc() { return preempt_count(); }

} // namespace

// While set on a CPU, no function record is written there.
DEFINE_PER_CPU(int, ftrace_cpu_disabled);

extern "C" u64 ftrace_now(int cpu) { return buffer_ftrace_now(&global_trace.trace_buffer, cpu); }

extern "C" void __buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	__this_cpu_write(trace_cmdline_save, true);
	ring_buffer_unlock_commit(buffer, event);
}

extern "C" struct ring_buffer_event *trace_buffer_lock_reserve(struct ring_buffer *buffer, int type,
							       unsigned long len, unsigned long flags, int pc)
{
	struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, len);
	if (event) {
		auto *ent = static_cast<struct trace_entry *>(ring_buffer_event_data(event));
		tracing_generic_entry_update(ent, flags, pc);
		ent->type = static_cast<unsigned short>(type);
	}
	return event;
}

extern "C" struct ring_buffer_event *trace_current_buffer_lock_reserve(struct ring_buffer **current_rb, int type,
								       unsigned long len, unsigned long flags, int pc)
{
	*current_rb = global_trace.trace_buffer.buffer;
	return trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
}
EXPORT_SYMBOL_GPL(trace_current_buffer_lock_reserve);

// The fixed skips of the stack records count the frames of this walk:
// save_stack_trace's, this function's, that of the routine that called it
// here (ftrace_trace_stack, ftrace_trace_stack_regs, trace_dump_stack or
// __trace_stack), and then the writer's. Each of them must stand: this
// function and those routines are never in line and never end in a tail
// call (barrier() after the call keeps the call from being the last thing
// they do), or a writer's caller would lose its own frames to the skip.
extern "C" noinline void __ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc,
					      struct pt_regs *regs)
{
	PreemptDisableGuard no_preempt;
	const int nesting = __this_cpu_read(ftrace_stack_reserve) + 1;
	__this_cpu_write(ftrace_stack_reserve, nesting);
	struct stack_trace trace = {};
	trace.skip = skip;
	int size = FTRACE_STACK_ENTRIES;
	bool use_stack = false;
	if (nesting == 1) {
		// Not nested: walk into the scratch page, as deep as it goes.
		trace.entries = this_cpu_ptr(&ftrace_stack)->calls;
		trace.max_entries = FTRACE_STACK_MAX_ENTRIES;
		if (regs)
			save_stack_trace_regs(regs, &trace);
		else
			save_stack_trace(&trace);
		if (static_cast<int>(trace.nr_entries) > size)
			size = static_cast<int>(trace.nr_entries);
		use_stack = true;
	}
	struct ring_buffer_event *event = trace_buffer_lock_reserve(
		buffer, TRACE_STACK, sizeof(struct stack_entry) + size * sizeof(unsigned long), flags, pc);
	if (event) {
		auto *entry = static_cast<struct stack_entry *>(ring_buffer_event_data(event));
		memset(entry->caller, 0, size * sizeof(unsigned long));
		if (use_stack) {
			memcpy(entry->caller, trace.entries, trace.nr_entries * sizeof(unsigned long));
		} else {
			trace.max_entries = FTRACE_STACK_ENTRIES;
			trace.entries = entry->caller;
			if (regs)
				save_stack_trace_regs(regs, &trace);
			else
				save_stack_trace(&trace);
		}
		entry->size = static_cast<int>(trace.nr_entries);
		if (!call_filter_check_discard(&event_kernel_stack, entry, buffer, event))
			__buffer_unlock_commit(buffer, event);
	}
	__this_cpu_write(ftrace_stack_reserve, nesting - 1);
}

// One of the routines whose frame the fixed skips count (the function
// tracer's stack records count it): see __ftrace_trace_stack.
extern "C" noinline void __trace_stack(struct trace_array *tr, unsigned long flags, int skip, int pc)
{
	__ftrace_trace_stack(tr->trace_buffer.buffer, flags, skip, pc, nullptr);
	barrier(); // this frame stands: see __ftrace_trace_stack
}

extern "C" void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip,
			       unsigned long flags, int pc)
{
	if (unlikely(__this_cpu_read(ftrace_cpu_disabled)))
		return;
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_FN, sizeof(struct ftrace_entry), flags, pc);
	if (!event)
		return;
	auto *entry = static_cast<struct ftrace_entry *>(ring_buffer_event_data(event));
	entry->ip = ip;
	entry->parent_ip = parent_ip;
	if (!call_filter_check_discard(&event_function, entry, buffer, event))
		__buffer_unlock_commit(buffer, event);
}

extern "C" noinline void ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc)
{
	if (trace_flags & TRACE_ITER_STACKTRACE)
		__ftrace_trace_stack(buffer, flags, skip, pc, nullptr);
	barrier(); // this frame stands: see __ftrace_trace_stack
}

extern "C" noinline void ftrace_trace_stack_regs(struct ring_buffer *buffer, unsigned long flags, int skip, int pc,
						 struct pt_regs *regs)
{
	if (trace_flags & TRACE_ITER_STACKTRACE)
		__ftrace_trace_stack(buffer, flags, skip, pc, regs);
	barrier(); // this frame stands: see __ftrace_trace_stack
}

extern "C" void ftrace_trace_userstack(struct ring_buffer *buffer, unsigned long flags, int pc)
{
	if (!(trace_flags & TRACE_ITER_USERSTACKTRACE))
		return;
	// Reading user memory may fault: never from an NMI.
	if (unlikely(in_nmi()))
		return;
	PreemptDisableGuard no_preempt;
	if (__this_cpu_read(user_stack_count))
		return;
	__this_cpu_write(user_stack_count, 1);
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_USER_STACK, sizeof(struct userstack_entry), flags, pc);
	if (event) {
		auto *entry = static_cast<struct userstack_entry *>(ring_buffer_event_data(event));
		entry->tgid = current->tgid;
		memset(entry->caller, 0, sizeof(entry->caller));
		struct stack_trace trace = {};
		trace.max_entries = FTRACE_STACK_ENTRIES;
		trace.entries = entry->caller;
		save_stack_trace_user(&trace);
		if (!call_filter_check_discard(&event_user_stack, entry, buffer, event))
			__buffer_unlock_commit(buffer, event);
	}
	__this_cpu_write(user_stack_count, 0);
}

namespace {

// The frames a commit's stack record leaves out: the walk's three, the
// commit's own, and the two an event's record passes through on its way
// here (the probe and its record helper), so that the record starts in
// the function that hit the event.
constexpr int COMMIT_STACK_SKIP = 6;

// The body of both commits, in line in each so that either is one frame.
__always_inline void commit_with_stacks(struct ring_buffer *buffer, struct ring_buffer_event *event,
					unsigned long flags, int pc)
{
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack(buffer, flags, COMMIT_STACK_SKIP, pc);
	ftrace_trace_userstack(buffer, flags, pc);
}

} // namespace

extern "C" void trace_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event,
					   unsigned long flags, int pc)
{
	commit_with_stacks(buffer, event, flags, pc);
}
EXPORT_SYMBOL_GPL(trace_buffer_unlock_commit);

extern "C" void trace_current_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event,
						   unsigned long flags, int pc)
{
	commit_with_stacks(buffer, event, flags, pc);
}
EXPORT_SYMBOL_GPL(trace_current_buffer_unlock_commit);

extern "C" void trace_buffer_unlock_commit_regs(struct ring_buffer *buffer, struct ring_buffer_event *event,
						unsigned long flags, int pc, struct pt_regs *regs)
{
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack_regs(buffer, flags, 0, pc, regs);
	ftrace_trace_userstack(buffer, flags, pc);
}
EXPORT_SYMBOL_GPL(trace_buffer_unlock_commit_regs);

extern "C" void trace_current_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	ring_buffer_discard_commit(buffer, event);
}
EXPORT_SYMBOL_GPL(trace_current_buffer_discard_commit);

extern "C" noinline void trace_dump_stack(int skip)
{
	if (tracing_disabled || tracing_selftest_running)
		return;
	unsigned long flags;
	local_save_flags(flags);
	// The frames of this function and the two below it are not shown.
	__ftrace_trace_stack(global_trace.trace_buffer.buffer, flags, skip + 3, current_pc(), nullptr);
	barrier(); // this frame stands: see __ftrace_trace_stack
}
EXPORT_SYMBOL_GPL(trace_dump_stack);

extern "C" struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
								     struct ftrace_event_file *ftrace_file, int type,
								     unsigned long len, unsigned long flags, int pc)
{
	*current_rb = ftrace_file->tr->trace_buffer.buffer;
	struct ring_buffer_event *entry = trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
	// Conditional triggers need the record even when recording is off.
	if (!entry && (ftrace_file->flags & FTRACE_EVENT_FL_TRIGGER_COND) && temp_buffer) {
		*current_rb = temp_buffer;
		entry = trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
	}
	return entry;
}
EXPORT_SYMBOL_GPL(trace_event_buffer_lock_reserve);

