// The "function" tracer: while it is an instance's current tracer, every
// traced function call writes one function entry (call site and parent)
// into that instance's buffer.
//
// The callbacks run in any context, NMI included, on many processors at
// once, and take no lock.
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>

#include "ftrace_internal.h"
#include "trace.h"

namespace {

constexpr u32 TRACE_FUNC_OPT_STACK = 0x1;

constinit struct tracer_opt func_opts[] = {
	{"func_stack_trace", TRACE_FUNC_OPT_STACK},
	{nullptr, 0},
};

constinit struct tracer_flags func_flags = {0, func_opts};

int record_preempt_count()
{
	return preempt_count() & ~PREEMPT_NEED_RESCHED;
}

notrace void function_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
				 struct pt_regs *)
{
	auto *tr = static_cast<struct trace_array *>(op->private_data);
	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	const int pc = record_preempt_count();
	PreemptDisableGuard preempt;
	struct task_struct *task = current;
	// The list dispatcher already guards this call in every context.
	constexpr unsigned long list_bits = 0xfUL << TRACE_LIST_START;
	unsigned long bit = 0;
	if (!(task->trace_recursion & list_bits)) {
		bit = 1UL << (TRACE_FTRACE_BIT + trace_context_offset());
		if (task->trace_recursion & bit)
			return;
		task->trace_recursion |= bit;
	}
	const int cpu = smp_processor_id();
	if (!atomic_read(&per_cpu_ptr(tr->trace_buffer.data, cpu)->disabled)) {
		unsigned long flags;
		local_save_flags(flags);
		trace_function(tr, ip, parent_ip, flags, pc);
	}
	task->trace_recursion &= ~bit;
}

notrace void function_stack_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
				       struct pt_regs *)
{
	auto *tr = static_cast<struct trace_array *>(op->private_data);
	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	IrqSaveGuard irqs;
	const int cpu = smp_processor_id();
	atomic_t *disabled = &per_cpu_ptr(tr->trace_buffer.data, cpu)->disabled;
	if (atomic_inc_return(disabled) == 1) {
		const int pc = record_preempt_count();
		trace_function(tr, ip, parent_ip, irqs.flags(), pc);
		// The stack writers, this routine, the dispatcher and the
		// trampoline's call are left out.
		__trace_stack(tr, irqs.flags(), 5, pc);
	}
	atomic_dec(disabled);
}

ftrace_func_t callback_for(struct trace_array *tr)
{
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL && (func_flags.val & TRACE_FUNC_OPT_STACK))
		return function_stack_trace_call;
	return function_trace_call;
}

int function_trace_init(struct trace_array *tr)
{
	if (!tr->ops)
		return -ENOMEM;
	ftrace_init_array_ops(tr, callback_for(tr));
	tr->trace_buffer.cpu = raw_smp_processor_id();
	tracing_start_cmdline_record();
	WRITE_ONCE(tr->function_enabled, 0);
	register_ftrace_function(tr->ops);
	WRITE_ONCE(tr->function_enabled, 1);
	return 0;
}

void function_trace_reset(struct trace_array *tr)
{
	WRITE_ONCE(tr->function_enabled, 0);
	unregister_ftrace_function(tr->ops);
	tracing_stop_cmdline_record();
	ftrace_reset_array_ops(tr);
}

void function_trace_start(struct trace_array *tr)
{
	tracing_reset_online_cpus(&tr->trace_buffer);
}

int func_set_flag(struct trace_array *tr, u32 old_flags, u32 bit, int set)
{
	if (bit != TRACE_FUNC_OPT_STACK)
		return -EINVAL;
	if (!!set == !!(old_flags & TRACE_FUNC_OPT_STACK))
		return 0;
	unregister_ftrace_function(tr->ops);
	tr->ops->func = set && (tr->flags & TRACE_ARRAY_FL_GLOBAL) ? function_stack_trace_call : function_trace_call;
	register_ftrace_function(tr->ops);
	return 0;
}

constinit struct tracer function_trace = {
	.name = "function",
	.init = function_trace_init,
	.reset = function_trace_reset,
	.start = function_trace_start,
	.set_flag = func_set_flag,
	.flags = &func_flags,
	.allow_instances = true,
};

int __init init_function_trace(void)
{
	ftrace_init_global_array_ops(&global_trace);
	return register_tracer(&function_trace);
}
core_initcall(init_function_trace);

} // namespace
