// The snapshot and max-latency buffer: every instance keeps a second
// buffer of the main one's shape, and exchanging the two (all CPUs at
// once, or one CPU's) freezes what was recorded while recording goes on
// in the other. Latency tracers keep their worst case there; without
// them the exchange is a snapshot users and kernel code can take.
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/irqflags.h>
#include "trace.h"

namespace {

// The checks both exchanges make first: false when nothing is to be done.
bool may_exchange(struct trace_array *tr)
{
	if (tr->stop_count)
		return false;
	WARN_ON_ONCE(!irqs_disabled());
	if (!tr->allocated_snapshot) {
		// A tracer that needs the buffer should have allocated it.
		WARN_ON_ONCE(tr->current_trace != &nop_trace);
		return false;
	}
	return true;
}

void internal_trace_puts(const char *str)
{
	__trace_puts(reinterpret_cast<unsigned long>(__builtin_return_address(0)), str,
		     static_cast<int>(strlen(str)));
}

} // namespace

extern "C" void __update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	struct trace_buffer *trace_buf = &tr->trace_buffer;
	struct trace_buffer *max_buf = &tr->max_buffer;
	struct trace_array_cpu *data = per_cpu_ptr(trace_buf->data, cpu);
	struct trace_array_cpu *max_data = per_cpu_ptr(max_buf->data, cpu);

	max_buf->cpu = cpu;
	max_buf->time_start = data->preempt_timestamp;
	max_data->saved_latency = tr->max_latency;
	max_data->critical_start = data->critical_start;
	max_data->critical_end = data->critical_end;
	memcpy(max_data->comm, tsk->comm, sizeof(max_data->comm));
	max_data->pid = tsk->pid;
	max_data->uid = __kuid_val(task_uid(tsk));
	max_data->nice = static_cast<unsigned long>(static_cast<long>(tsk->static_prio - DEFAULT_PRIO));
	max_data->policy = tsk->policy;
	max_data->rt_priority = tsk->rt_priority;
	// The name shows in the output even if the task is gone by then.
	tracing_record_cmdline(tsk);
}

extern "C" void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	if (!may_exchange(tr))
		return;
	MaxLockGuard guard(tr);
	struct ring_buffer *buf = tr->trace_buffer.buffer;
	const bool on = ring_buffer_record_is_on(buf);
	tr->trace_buffer.buffer = tr->max_buffer.buffer;
	tr->max_buffer.buffer = buf;
	// The instance's on/off switch stays as it was: it belongs to the
	// instance, not to whichever buffer is its main one now.
	if (!on) {
		ring_buffer_record_off(tr->trace_buffer.buffer);
		ring_buffer_record_on(tr->max_buffer.buffer);
	}
	__update_max_tr(tr, tsk, cpu);
}

extern "C" void update_max_tr_single(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	if (!may_exchange(tr))
		return;
	MaxLockGuard guard(tr);
	const int ret = ring_buffer_swap_cpu(tr->max_buffer.buffer, tr->trace_buffer.buffer, cpu);
	if (ret == -EBUSY) {
		// A write was in progress on that CPU: nothing was exchanged,
		// and the snapshot says so.
		trace_array_printk_buf(tr->max_buffer.buffer, reinterpret_cast<unsigned long>(__builtin_return_address(0)),
				       "Failed to swap buffers due to commit in progress\n");
	}
	WARN_ON_ONCE(ret && ret != -EAGAIN && ret != -EBUSY);
	__update_max_tr(tr, tsk, cpu);
}

extern "C" void tracing_snapshot(void)
{
	struct trace_array *tr = &global_trace;
	if (in_nmi()) {
		internal_trace_puts("*** SNAPSHOT CALLED FROM NMI CONTEXT ***\n");
		internal_trace_puts("*** snapshot is being ignored        ***\n");
		return;
	}
	if (!tr->allocated_snapshot) {
		internal_trace_puts("*** SNAPSHOT NOT ALLOCATED ***\n");
		internal_trace_puts("*** stopping trace here!   ***\n");
		// The moment of interest stays at the end of the main buffer.
		tracing_off();
		return;
	}
	if (tr->current_trace->use_max_tr) {
		internal_trace_puts("*** LATENCY TRACER ACTIVE ***\n");
		internal_trace_puts("*** Can not use snapshot (sorry) ***\n");
		return;
	}
	IrqSaveGuard irqs_off;
	update_max_tr(tr, current, smp_processor_id());
}
EXPORT_SYMBOL_GPL(tracing_snapshot);

extern "C" int tracing_alloc_snapshot(void)
{
	struct trace_array *tr = &global_trace;
	const int ret = alloc_snapshot(tr);
	WARN_ON(ret < 0);
	return ret;
}
EXPORT_SYMBOL_GPL(tracing_alloc_snapshot);

extern "C" void tracing_snapshot_alloc(void)
{
	if (tracing_alloc_snapshot() < 0)
		return;
	tracing_snapshot();
}
EXPORT_SYMBOL_GPL(tracing_snapshot_alloc);
