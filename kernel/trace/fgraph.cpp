// The function graph's return stack: each task keeps the true return
// addresses of its hooked functions (the graph trampoline replaced them by
// return_to_handler), with the time each was entered. Also its life with
// tasks, and starting and stopping the graph hooks.
//
// A task's stack is touched by the task itself (and by interrupts on its
// processor, which push above and pop back before they return), and by
// the switch probe while the task is not running.
#include <trace/events/sched.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/suspend.h>
#include <varno/trace_clock.h>

#include "ftrace_internal.h"
#include "trace.h"

extern "C" {
notrace void ftrace_graph_return_stub(struct ftrace_graph_ret *) {}
trace_func_graph_ret_t ftrace_graph_return = ftrace_graph_return_stub;
trace_func_graph_ent_t ftrace_graph_entry = ftrace_graph_entry_stub;
// The client's entry hook; ftrace_graph_entry is it or the filtering wrapper.
trace_func_graph_ent_t __ftrace_graph_entry = ftrace_graph_entry_stub;

// The graph's callback set: it shares the top-level set's filters, so
// set_ftrace_filter and set_ftrace_notrace choose the graph's functions.
constinit struct ftrace_ops graph_ops = {
	.func = ftrace_stub,
	.next = nullptr,
	.flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_INITIALIZED,
	.disabled = nullptr,
	.private_data = nullptr,
	.local_hash = {nullptr, nullptr, __MUTEX_INITIALIZER(graph_ops.local_hash.regex_lock)},
	.func_hash = &global_ops.local_hash,
	.regex_lock = __MUTEX_INITIALIZER(graph_ops.regex_lock),
};
}

namespace {

DEFINE_PER_CPU(struct ftrace_ret_stack *, idle_ret_stack);

constexpr size_t RET_STACK_BYTES = FTRACE_RETFUNC_DEPTH * sizeof(struct ftrace_ret_stack);
static_assert(RET_STACK_BYTES == 2000);

// Stacks handed out per pass over the task list.
constexpr int FTRACE_RETSTACK_ALLOC_SIZE = 32;

struct ftrace_ret_stack *alloc_ret_stack(gfp_t gfp)
{
	return static_cast<struct ftrace_ret_stack *>(kmalloc(RET_STACK_BYTES, gfp));
}

// The fields reset, then the stack published: a hook that sees the stack
// sees them reset.
void attach_ret_stack(struct task_struct *t, struct ftrace_ret_stack *stack)
{
	atomic_set(&t->tracing_graph_pause, 0);
	atomic_set(&t->trace_overrun, 0);
	t->ftrace_timestamp = 0;
	smp_wmb();
	WRITE_ONCE(t->ret_stack, stack);
}

// Where a hooked function continues when its true return address is lost:
// nothing sensible is left to run.
[[noreturn]] notrace void graph_return_lost()
{
	panic("ftrace: a traced function's return address was lost");
}

} // namespace

extern "C" {

notrace int ftrace_graph_entry_stub(struct ftrace_graph_ent *)
{
	return 0;
}

notrace void ftrace_graph_stop(void)
{
	WRITE_ONCE(function_trace_stop, 1);
}

notrace int ftrace_push_return_trace(unsigned long ret, unsigned long func, int *depth, unsigned long frame_pointer)
{
	struct task_struct *task = current;
	struct ftrace_ret_stack *stack = READ_ONCE(task->ret_stack);
	if (!stack)
		return -EBUSY;
	// The stack before anything it guards.
	smp_rmb();
	if (task->curr_ret_stack == FTRACE_RETFUNC_DEPTH - 1) {
		atomic_inc(&task->trace_overrun);
		return -EBUSY;
	}
	// Inside a function excluded from the graph nothing is hooked.
	if (task->curr_ret_stack < -1)
		return -EBUSY;
	const unsigned long long calltime = trace_clock_local();
	const int index = ++task->curr_ret_stack;
	if (ftrace_graph_notrace_addr(func))
		task->curr_ret_stack -= FTRACE_NOTRACE_DEPTH;
	barrier();
	stack[index].ret = ret;
	stack[index].func = func;
	stack[index].calltime = calltime;
	stack[index].subtime = 0;
	stack[index].fp = frame_pointer;
	*depth = index;
	return 0;
}

notrace unsigned long ftrace_return_to_handler(unsigned long)
{
	struct task_struct *task = current;
	int index = task->curr_ret_stack;
	if (index < 0)
		index += FTRACE_NOTRACE_DEPTH;
	if (unlikely(index < 0 || index >= FTRACE_RETFUNC_DEPTH)) {
		ftrace_graph_stop();
		WARN_ON(1);
		return reinterpret_cast<unsigned long>(graph_return_lost);
	}
	const struct ftrace_ret_stack *entry = &task->ret_stack[index];
	const unsigned long ret = entry->ret;
	struct ftrace_graph_ret trace;
	trace.func = entry->func;
	trace.calltime = entry->calltime;
	trace.overrun = static_cast<unsigned long>(atomic_read(&task->trace_overrun));
	trace.depth = index;
	trace.rettime = trace_clock_local();
	barrier();
	task->curr_ret_stack--;
	// Leaving an excluded function: back to the real index, unrecorded.
	if (task->curr_ret_stack < -1) {
		task->curr_ret_stack += FTRACE_NOTRACE_DEPTH;
		return ret;
	}
	// After the pop, so that an interrupt arriving now is not refused by
	// the depth limit.
	ftrace_graph_return(&trace);
	if (unlikely(!ret)) {
		ftrace_graph_stop();
		WARN_ON(1);
		return reinterpret_cast<unsigned long>(graph_return_lost);
	}
	return ret;
}

void ftrace_graph_init_task(struct task_struct *t)
{
	// The copy of the parent's fields must not keep the parent's stack.
	t->ret_stack = nullptr;
	t->curr_ret_stack = -1;
	if (!READ_ONCE(ftrace_graph_active))
		return;
	struct ftrace_ret_stack *stack = alloc_ret_stack(GFP_KERNEL);
	if (stack)
		attach_ret_stack(t, stack);
}

void ftrace_graph_exit_task(struct task_struct *t)
{
	struct ftrace_ret_stack *stack = t->ret_stack;
	WRITE_ONCE(t->ret_stack, nullptr);
	barrier();
	kfree(stack);
}

void ftrace_graph_init_idle_task(struct task_struct *t, int cpu)
{
	t->curr_ret_stack = -1;
	if (t->ret_stack && WARN_ON(t->ret_stack != per_cpu(idle_ret_stack, cpu))) {
		// A stack the fork gave it: the processor's own replaces it.
		kfree(t->ret_stack);
		t->ret_stack = nullptr;
	}
	if (!READ_ONCE(ftrace_graph_active))
		return;
	struct ftrace_ret_stack *stack = per_cpu(idle_ret_stack, cpu);
	if (!stack) {
		stack = alloc_ret_stack(GFP_KERNEL);
		if (!stack)
			return;
		per_cpu(idle_ret_stack, cpu) = stack;
	}
	attach_ret_stack(t, stack);
}

// With the "sleep-time" option cleared, the time a task spent switched
// out is taken off the functions it is inside.
notrace void ftrace_graph_probe_sched_switch(void *, bool, struct task_struct *prev, struct task_struct *next)
{
	if (trace_flags & TRACE_ITER_SLEEP_TIME)
		return;
	const unsigned long long now = trace_clock_local();
	prev->ftrace_timestamp = now;
	if (!next->ftrace_timestamp || !next->ret_stack)
		return;
	const unsigned long long slept = now - next->ftrace_timestamp;
	int index = next->curr_ret_stack;
	if (index < -1)
		index += FTRACE_NOTRACE_DEPTH;
	for (int i = index; i >= 0; i--)
		next->ret_stack[i].calltime += slept;
}

int ftrace_suspend_notifier_call(struct notifier_block *, unsigned long state, void *)
{
	switch (state) {
	case PM_HIBERNATION_PREPARE:
		atomic_inc(&current->tracing_graph_pause);
		break;
	case PM_POST_HIBERNATION:
		atomic_dec(&current->tracing_graph_pause);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

// Used while other sets than the top-level and graph sets are registered:
// the graph trampoline then fires for their functions too.
notrace int ftrace_graph_entry_test(struct ftrace_graph_ent *trace)
{
	if (!ftrace_ops_test(&global_ops, trace->func, nullptr))
		return 0;
	return __ftrace_graph_entry(trace);
}

void update_function_graph_func(void)
{
	bool others = false;
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
		if (op != &global_ops && op != &graph_ops) {
			others = true;
			break;
		}
	}
	WRITE_ONCE(ftrace_graph_entry, others ? ftrace_graph_entry_test : __ftrace_graph_entry);
}

} // extern "C"

namespace {

struct notifier_block ftrace_suspend_notifier = {
	.notifier_call = ftrace_suspend_notifier_call,
	.next = nullptr,
	.priority = 0,
};

// Hands a stack to every task without one, FTRACE_RETSTACK_ALLOC_SIZE per
// pass over the task list: 0 or -ENOMEM.
int alloc_retstack_tasklist()
{
	struct ftrace_ret_stack *stacks[FTRACE_RETSTACK_ALLOC_SIZE];
	for (;;) {
		for (int i = 0; i < FTRACE_RETSTACK_ALLOC_SIZE; i++) {
			stacks[i] = alloc_ret_stack(GFP_KERNEL);
			if (!stacks[i]) {
				while (--i >= 0)
					kfree(stacks[i]);
				return -ENOMEM;
			}
		}
		int start = 0;
		bool ran_out = false;
		{
			ReadLockGuard guard(tasklist_lock);
			struct task_struct *g = &init_task;
			struct task_struct *t;
			for_each_process(g) {
				t = g;
				do {
					if (start == FTRACE_RETSTACK_ALLOC_SIZE) {
						ran_out = true;
						break;
					}
					if (t->ret_stack)
						continue;
					t->curr_ret_stack = -1;
					attach_ret_stack(t, stacks[start++]);
				} while_each_thread(g, t);
				if (ran_out)
					break;
			}
		}
		if (!ran_out) {
			for (int i = start; i < FTRACE_RETSTACK_ALLOC_SIZE; i++)
				kfree(stacks[i]);
			return 0;
		}
	}
}

int start_graph_tracing()
{
	int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *idle = idle_task(cpu);
		if (!idle->ret_stack)
			ftrace_graph_init_idle_task(idle, cpu);
	}
	int ret = alloc_retstack_tasklist();
	if (ret)
		return ret;
	ret = trace_sched_switch.register_probe(ftrace_graph_probe_sched_switch, nullptr);
	if (ret)
		pr_info("ftrace_graph: Couldn't activate tracepoint probe to kernel_sched_switch\n");
	return ret;
}

} // namespace

extern "C" {

int register_ftrace_graph(trace_func_graph_ret_t retfunc, trace_func_graph_ent_t entryfunc)
{
	MutexGuard guard(ftrace_lock);
	if (ftrace_graph_active)
		return -EBUSY;
	register_pm_notifier(&ftrace_suspend_notifier);
	WRITE_ONCE(ftrace_graph_active, 1);
	const int ret = start_graph_tracing();
	if (ret) {
		WRITE_ONCE(ftrace_graph_active, 0);
		unregister_pm_notifier(&ftrace_suspend_notifier);
		return ret;
	}
	WRITE_ONCE(ftrace_graph_return, retfunc);
	__ftrace_graph_entry = entryfunc;
	update_function_graph_func();
	return ftrace_startup(&graph_ops, FTRACE_START_FUNC_RET);
}
EXPORT_SYMBOL(register_ftrace_graph);

void unregister_ftrace_graph(void)
{
	MutexGuard guard(ftrace_lock);
	if (unlikely(!ftrace_graph_active))
		return;
	WRITE_ONCE(ftrace_graph_active, 0);
	WRITE_ONCE(ftrace_graph_return, ftrace_graph_return_stub);
	WRITE_ONCE(ftrace_graph_entry, ftrace_graph_entry_stub);
	__ftrace_graph_entry = ftrace_graph_entry_stub;
	ftrace_shutdown(&graph_ops, FTRACE_STOP_FUNC_RET);
	unregister_pm_notifier(&ftrace_suspend_notifier);
	trace_sched_switch.unregister_probe(ftrace_graph_probe_sched_switch, nullptr);
}
EXPORT_SYMBOL(unregister_ftrace_graph);

} // extern "C"
