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
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/kstrtox.h>

#include "ftrace_internal.h"
#include "trace.h"
#include "trace_iterator.h"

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

// The frames the stack record of a traced call leaves out, so that it
// starts in the traced function (the return into it from its call to the
// trampoline, which the trampoline links into the frame-pointer chain)
// and goes on with its caller: the stack writers' three (save_stack_trace,
// __ftrace_trace_stack, __trace_stack), this routine's and the
// trampoline's call. When the trampoline reaches this routine through the
// list dispatcher (another set is registered beside the top level's), the
// dispatcher's frame stands between them and is left out too. Each frame
// counted must stand: see __ftrace_trace_stack.
constexpr int FUNC_STACK_SKIP = 5;

// `ret`: the callback's return address.
int func_stack_skip(unsigned long ret)
{
	return ftrace_called_from_trampoline(ret) ? FUNC_STACK_SKIP : FUNC_STACK_SKIP + 1;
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
		__trace_stack(tr, irqs.flags(), func_stack_skip(reinterpret_cast<unsigned long>(__builtin_return_address(0))),
			      pc);
	}
	atomic_dec(disabled);
}


// ---- Function-probe commands ------------------------------------------------------------
//
// A probe's data word holds its remaining count; -1 is unlimited. Counts
// are not protected against hits on several processors at once.

constexpr long UNLIMITED = -1;

long &count_of(void **data)
{
	return *reinterpret_cast<long *>(data);
}

// The counted form's common part: false when the count is spent,
// else the count is used up by one (unless unlimited).
bool take_count(void **data)
{
	long &count = count_of(data);
	if (!count)
		return false;
	if (count != UNLIMITED)
		count--;
	return true;
}

notrace void ftrace_traceon(unsigned long, unsigned long, void **)
{
	if (!tracing_is_on())
		tracing_on();
}

notrace void ftrace_traceoff(unsigned long, unsigned long, void **)
{
	if (tracing_is_on())
		tracing_off();
}

notrace void ftrace_traceon_count(unsigned long, unsigned long, void **data)
{
	if (tracing_is_on())
		return;
	if (take_count(data))
		tracing_on();
}

notrace void ftrace_traceoff_count(unsigned long, unsigned long, void **data)
{
	if (!tracing_is_on())
		return;
	if (take_count(data))
		tracing_off();
}

// The frames the probe's stack record leaves out beside trace_dump_stack's
// own, so that it starts in the traced function: the action's, the probe
// dispatcher's, the list dispatcher's (the probes' set always goes through
// it) and the trampoline's call. Each must stand: the actions never end in
// the call (barrier() after it), see __ftrace_trace_stack.
constexpr int STACK_SKIP = 4;

notrace void ftrace_stacktrace(unsigned long, unsigned long, void **)
{
	trace_dump_stack(STACK_SKIP);
	barrier(); // this frame stands
}

notrace void ftrace_stacktrace_count(unsigned long, unsigned long, void **data)
{
	if (!tracing_is_on())
		return;
	if (take_count(data))
		trace_dump_stack(STACK_SKIP);
	barrier(); // this frame stands
}

notrace void ftrace_dump_probe(unsigned long, unsigned long, void **data)
{
	if (take_count(data))
		ftrace_dump(DUMP_ALL);
}

notrace void ftrace_cpudump_probe(unsigned long, unsigned long, void **data)
{
	if (take_count(data))
		ftrace_dump(DUMP_ORIG);
}

notrace void ftrace_snapshot(unsigned long, unsigned long, void **)
{
	tracing_snapshot();
}

notrace void ftrace_count_snapshot(unsigned long, unsigned long, void **data)
{
	if (take_count(data))
		tracing_snapshot();
}

int ftrace_probe_print(const char *name, struct seq_file *m, unsigned long ip, void *data)
{
	seq_printf(m, "%ps:%s", reinterpret_cast<void *>(ip), name);
	const long count = reinterpret_cast<long>(data);
	if (count == UNLIMITED)
		seq_puts(m, ":unlimited\n");
	else
		seq_printf(m, ":count=%ld\n", count);
	return 0;
}

int ftrace_traceon_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("traceon", m, ip, data);
}
int ftrace_traceoff_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("traceoff", m, ip, data);
}
int ftrace_stacktrace_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("stacktrace", m, ip, data);
}
int ftrace_dump_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("dump", m, ip, data);
}
int ftrace_cpudump_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("cpudump", m, ip, data);
}
int ftrace_snapshot_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("snapshot", m, ip, data);
}

constinit struct ftrace_probe_ops traceon_count_probe_ops = {ftrace_traceon_count, nullptr, nullptr,
							      ftrace_traceon_print};
constinit struct ftrace_probe_ops traceoff_count_probe_ops = {ftrace_traceoff_count, nullptr, nullptr,
							       ftrace_traceoff_print};
constinit struct ftrace_probe_ops stacktrace_count_probe_ops = {ftrace_stacktrace_count, nullptr, nullptr,
								 ftrace_stacktrace_print};
constinit struct ftrace_probe_ops dump_probe_ops = {ftrace_dump_probe, nullptr, nullptr, ftrace_dump_print};
constinit struct ftrace_probe_ops cpudump_probe_ops = {ftrace_cpudump_probe, nullptr, nullptr, ftrace_cpudump_print};
constinit struct ftrace_probe_ops traceon_probe_ops = {ftrace_traceon, nullptr, nullptr, ftrace_traceon_print};
constinit struct ftrace_probe_ops traceoff_probe_ops = {ftrace_traceoff, nullptr, nullptr, ftrace_traceoff_print};
constinit struct ftrace_probe_ops stacktrace_probe_ops = {ftrace_stacktrace, nullptr, nullptr,
							   ftrace_stacktrace_print};
constinit struct ftrace_probe_ops snapshot_probe_ops = {ftrace_snapshot, nullptr, nullptr, ftrace_snapshot_print};
constinit struct ftrace_probe_ops snapshot_count_probe_ops = {ftrace_count_snapshot, nullptr, nullptr,
							       ftrace_snapshot_print};

// The common parse of a probe command: "!" removes, a parameter is the
// count (empty: unlimited).
int ftrace_trace_probe_callback(struct ftrace_probe_ops *ops, char *glob, char *param, int enable)
{
	if (!enable)
		return -EINVAL;
	if (glob[0] == '!') {
		unregister_ftrace_function_probe_func(glob + 1, ops);
		return 0;
	}
	void *count = reinterpret_cast<void *>(UNLIMITED);
	if (param) {
		char *number = strsep(&param, ":");
		if (strlen(number)) {
			unsigned long value;
			const int ret = kstrtoul(number, 0, &value);
			if (ret)
				return ret;
			count = reinterpret_cast<void *>(value);
		}
	}
	const int ret = register_ftrace_function_probe(glob, ops, count);
	return ret < 0 ? ret : 0;
}

int ftrace_trace_onoff_callback(struct ftrace_hash *, char *glob, char *cmd, char *param, int enable)
{
	const bool on = strcmp(cmd, "traceon") == 0;
	struct ftrace_probe_ops *ops = param ? (on ? &traceon_count_probe_ops : &traceoff_count_probe_ops)
					     : (on ? &traceon_probe_ops : &traceoff_probe_ops);
	return ftrace_trace_probe_callback(ops, glob, param, enable);
}

int ftrace_stacktrace_callback(struct ftrace_hash *, char *glob, char *, char *param, int enable)
{
	return ftrace_trace_probe_callback(param ? &stacktrace_count_probe_ops : &stacktrace_probe_ops, glob, param,
					   enable);
}

int ftrace_dump_callback(struct ftrace_hash *, char *glob, char *, char *, int enable)
{
	// Once per function.
	char one[] = "1";
	return ftrace_trace_probe_callback(&dump_probe_ops, glob, one, enable);
}

int ftrace_cpudump_callback(struct ftrace_hash *, char *glob, char *, char *, int enable)
{
	char one[] = "1";
	return ftrace_trace_probe_callback(&cpudump_probe_ops, glob, one, enable);
}

int ftrace_trace_snapshot_callback(struct ftrace_hash *, char *glob, char *, char *param, int enable)
{
	struct ftrace_probe_ops *ops = param ? &snapshot_count_probe_ops : &snapshot_probe_ops;
	const int ret = ftrace_trace_probe_callback(ops, glob, param, enable);
	if (!ret && glob[0] != '!')
		alloc_snapshot(&global_trace);
	return ret;
}

constinit struct ftrace_func_command ftrace_traceon_cmd = {{nullptr, nullptr}, "traceon", ftrace_trace_onoff_callback};
constinit struct ftrace_func_command ftrace_traceoff_cmd = {{nullptr, nullptr}, "traceoff",
							     ftrace_trace_onoff_callback};
constinit struct ftrace_func_command ftrace_stacktrace_cmd = {{nullptr, nullptr}, "stacktrace",
							       ftrace_stacktrace_callback};
constinit struct ftrace_func_command ftrace_dump_cmd = {{nullptr, nullptr}, "dump", ftrace_dump_callback};
constinit struct ftrace_func_command ftrace_cpudump_cmd = {{nullptr, nullptr}, "cpudump", ftrace_cpudump_callback};

// traceoff, traceon, stacktrace, dump, cpudump; what was registered before
// a failure is unregistered again, in reverse order.
void register_function_commands()
{
	struct ftrace_func_command *const cmds[] = {&ftrace_traceoff_cmd, &ftrace_traceon_cmd, &ftrace_stacktrace_cmd,
						   &ftrace_dump_cmd, &ftrace_cpudump_cmd};
	constexpr int n = sizeof(cmds) / sizeof(cmds[0]);
	for (int i = 0; i < n; i++) {
		if (register_ftrace_command(cmds[i])) {
			while (i--)
				unregister_ftrace_command(cmds[i]);
			break;
		}
	}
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
	register_function_commands();
	return register_tracer(&function_trace);
}
core_initcall(init_function_trace);

} // namespace

extern "C" {

// Registered by the tracing core at start-up.
constinit struct ftrace_func_command ftrace_snapshot_cmd = {{nullptr, nullptr}, "snapshot",
							     ftrace_trace_snapshot_callback};

int ftrace_create_function_files(struct trace_array *tr, struct dentry *parent)
{
	// The top level uses global_ops, whose files exist from start-up.
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL)
		return 0;
	auto *ops = static_cast<struct ftrace_ops *>(kzalloc(sizeof(struct ftrace_ops), GFP_KERNEL));
	if (!ops)
		return -ENOMEM;
	ops->func = function_trace_call;
	ops->flags = FTRACE_OPS_FL_RECURSION_SAFE;
	ops->private_data = tr;
	ftrace_ops_init(ops);
	tr->ops = ops;
	ftrace_create_filter_files(ops, parent);
	return 0;
}

void ftrace_destroy_function_files(struct trace_array *tr)
{
	if (!tr->ops)
		return;
	ftrace_destroy_filter_files(tr->ops);
	ftrace_free_filter(tr->ops);
	kfree(tr->ops);
	tr->ops = nullptr;
}

} // extern "C"
