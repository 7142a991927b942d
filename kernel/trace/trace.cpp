// The tracing core: the top-level instance and its on/off switch, the
// record header, and the saving of command names.
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include "trace.h"

struct trace_array global_trace;

DECLARE_PER_CPU(bool, trace_cmdline_save);

int trace_record_cmdline_disabled;

extern "C" void tracing_on(void)
{
	if (global_trace.trace_buffer.buffer)
		ring_buffer_record_on(global_trace.trace_buffer.buffer);
	global_trace.buffer_disabled = 0;
	// Seen by readers of buffer_disabled without the buffer.
	smp_wmb();
}
EXPORT_SYMBOL_GPL(tracing_on);

extern "C" void tracing_off(void)
{
	if (global_trace.trace_buffer.buffer)
		ring_buffer_record_off(global_trace.trace_buffer.buffer);
	global_trace.buffer_disabled = 1;
	smp_wmb();
}
EXPORT_SYMBOL_GPL(tracing_off);

extern "C" int tracing_is_on(void)
{
	if (global_trace.trace_buffer.buffer)
		return ring_buffer_record_is_on(global_trace.trace_buffer.buffer);
	return !global_trace.buffer_disabled;
}
EXPORT_SYMBOL_GPL(tracing_is_on);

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
