// The scheduler probes of the tracing core: on every context switch and
// wake-up they cache the command names of the tasks involved, so that
// readers print names for PIDs, and, for users that ask, write TRACE_CTX
// and TRACE_WAKE records into one instance (ctx_trace).
//
// The probes are attached while anyone uses them (sched_ref); attach and
// detach counts change under sched_register_mutex, and the probes, which
// run in the scheduler, read them without a lock.
#include <varno/bug.h>
#include <varno/irqflags.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <trace/events/sched.h>
#include "trace.h"
#include "trace_entries.h"

namespace {

DEFINE_MUTEX(sched_register_mutex);
int sched_ref;	    // users of the probes
int tracer_enabled; // users that also want records
struct trace_array *ctx_trace;

// The preemption count as records carry it: without the need-resched bit.
int record_preempt_count() { return preempt_count() & ~PREEMPT_NEED_RESCHED; }

bool ctx_recording_allowed(struct trace_array *tr)
{
	return !atomic_read(&per_cpu_ptr(tr->trace_buffer.data, raw_smp_processor_id())->disabled);
}

// Hands ctx_trace to write, with interrupts off and their saved flags and
// the preemption count, when a user wants records and this processor's
// buffer of it is not switched off.
template <typename Write> void write_ctx_record(Write write)
{
	struct trace_array *tr = READ_ONCE(ctx_trace);
	if (!READ_ONCE(tracer_enabled) || !tr)
		return;
	const int pc = record_preempt_count();
	IrqSaveGuard irqs_off;
	if (ctx_recording_allowed(tr))
		write(tr, irqs_off.flags(), pc);
}

void probe_sched_switch(void *, bool, struct task_struct *prev, struct task_struct *next)
{
	if (unlikely(!READ_ONCE(sched_ref)))
		return;
	tracing_record_cmdline(prev);
	tracing_record_cmdline(next);
	write_ctx_record([prev, next](struct trace_array *tr, unsigned long flags, int pc) {
		tracing_sched_switch_trace(tr, prev, next, flags, pc);
	});
}

void probe_sched_wakeup(void *, struct task_struct *wakee, int)
{
	if (unlikely(!READ_ONCE(sched_ref)))
		return;
	tracing_record_cmdline(current);
	write_ctx_record([wakee](struct trace_array *tr, unsigned long flags, int pc) {
		tracing_sched_wakeup_trace(tr, wakee, current, flags, pc);
	});
}

// Attaches the three probes; what was attached before a failure is
// detached again.
void tracing_sched_register()
{
	if (trace_sched_wakeup.register_probe(probe_sched_wakeup, nullptr)) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup\n");
		return;
	}
	if (trace_sched_wakeup_new.register_probe(probe_sched_wakeup, nullptr)) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup_new\n");
		trace_sched_wakeup.unregister_probe(probe_sched_wakeup, nullptr);
		return;
	}
	if (trace_sched_switch.register_probe(probe_sched_switch, nullptr)) {
		pr_info("sched trace: Couldn't activate tracepoint probe to kernel_sched_switch\n");
		trace_sched_wakeup_new.unregister_probe(probe_sched_wakeup, nullptr);
		trace_sched_wakeup.unregister_probe(probe_sched_wakeup, nullptr);
	}
}

void tracing_sched_unregister()
{
	trace_sched_switch.unregister_probe(probe_sched_switch, nullptr);
	trace_sched_wakeup_new.unregister_probe(probe_sched_wakeup, nullptr);
	trace_sched_wakeup.unregister_probe(probe_sched_wakeup, nullptr);
}

void tracing_start_sched_switch_locked()
{
	lockdep_assert_held(&sched_register_mutex);
	if (!sched_ref++)
		tracing_sched_register();
}

void tracing_stop_sched_switch_locked()
{
	lockdep_assert_held(&sched_register_mutex);
	if (!--sched_ref)
		tracing_sched_unregister();
}

// Fills and commits one TRACE_CTX or TRACE_WAKE record of `from` and `to`.
void write_ctx_record(struct trace_array *tr, int type, struct task_struct *from, struct task_struct *to,
		      unsigned long flags, int pc)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, type, sizeof(struct ctx_switch_entry), flags, pc);
	if (!event)
		return;
	auto *entry = static_cast<struct ctx_switch_entry *>(ring_buffer_event_data(event));
	entry->prev_pid = static_cast<unsigned>(from->pid);
	entry->prev_prio = static_cast<unsigned char>(from->prio);
	entry->prev_state = static_cast<unsigned char>(from->state);
	entry->next_pid = static_cast<unsigned>(to->pid);
	entry->next_prio = static_cast<unsigned char>(to->prio);
	entry->next_state = static_cast<unsigned char>(to->state);
	entry->next_cpu = task_cpu(to);
	// The records answer to the filters of ftrace/context_switch and
	// ftrace/wakeup.
	struct ftrace_event_call *call = type == TRACE_CTX ? &event_context_switch : &event_wakeup;
	if (!call_filter_check_discard(call, entry, buffer, event))
		trace_buffer_unlock_commit(buffer, event, flags, pc);
}

} // namespace

extern "C" void tracing_sched_switch_trace(struct trace_array *tr, struct task_struct *prev,
					   struct task_struct *next, unsigned long flags, int pc)
{
	write_ctx_record(tr, TRACE_CTX, prev, next, flags, pc);
}

extern "C" void tracing_sched_wakeup_trace(struct trace_array *tr, struct task_struct *wakee,
					   struct task_struct *curr, unsigned long flags, int pc)
{
	write_ctx_record(tr, TRACE_WAKE, curr, wakee, flags, pc);
}

extern "C" void tracing_start_sched_switch(void)
{
	MutexGuard guard(sched_register_mutex);
	tracing_start_sched_switch_locked();
}

extern "C" void tracing_stop_sched_switch(void)
{
	MutexGuard guard(sched_register_mutex);
	tracing_stop_sched_switch_locked();
}

extern "C" void tracing_start_cmdline_record(void) { tracing_start_sched_switch(); }

extern "C" void tracing_stop_cmdline_record(void) { tracing_stop_sched_switch(); }

extern "C" void tracing_start_sched_switch_record(void)
{
	if (WARN_ON(!READ_ONCE(ctx_trace)))
		return;
	MutexGuard guard(sched_register_mutex);
	tracing_start_sched_switch_locked();
	tracer_enabled++;
}

extern "C" void tracing_stop_sched_switch_record(void)
{
	MutexGuard guard(sched_register_mutex);
	tracer_enabled--;
	WARN_ON(tracer_enabled < 0);
	tracing_stop_sched_switch_locked();
}

extern "C" void tracing_sched_switch_assign_trace(struct trace_array *tr) { WRITE_ONCE(ctx_trace, tr); }
