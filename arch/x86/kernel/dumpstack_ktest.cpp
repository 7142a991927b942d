// The stack recorder's walk of another task.
#include <asm/stacktrace.h>
#include <asm/thread_info.h>
#include <varno/err.h>
#include <varno/ftrace.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/stacktrace.h>

namespace {

int sleeper(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

// What a walk reported, in order.
struct seen_addresses {
	unsigned long addr[8];
	int reliable[8];
	unsigned int n;
};

void note_address(void *data, unsigned long addr, int reliable)
{
	auto *seen = static_cast<seen_addresses *>(data);
	if (seen->n < 8) {
		seen->addr[seen->n] = addr;
		seen->reliable[seen->n] = reliable;
		seen->n++;
	}
}

int walk_every_stack(void *, const char *)
{
	return 0;
}

constexpr stacktrace_ops note_ops = {note_address, walk_every_stack, print_context_stack};

} // namespace

// A sleeping task's recorded stack shows where it waits, not the
// scheduler's own functions it sleeps in.
KTEST(dumpstack, a_sleeping_tasks_trace_leaves_out_the_schedulers_functions)
{
	struct task_struct *t = kthread_create(sleeper, nullptr, "ktest_sleeper");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	wake_up_process(t);
	ktest_wait_until([&] { return wait_task_inactive(t, TASK_INTERRUPTIBLE) != 0; });
	unsigned long entries[32];
	struct stack_trace trace = {};
	trace.max_entries = 32;
	trace.entries = entries;
	save_stack_trace_tsk(t, &trace);
	unsigned int found = 0;
	bool scheduler = false;
	for (unsigned int i = 0; i < trace.nr_entries && entries[i] != ~0UL; i++, found++)
		scheduler |= in_sched_functions(entries[i]);
	KT_EXPECT(found > 0);
	KT_EXPECT(!scheduler);
	kthread_stop(t);
	put_task_struct(t);
}

// A return address the graph tracer replaced is reported as the
// trampoline and then as the true address from the task's return stack,
// newest first.
KTEST(dumpstack, a_hooked_return_is_reported_with_its_true_address)
{
	struct task_struct *task = current;
	if (READ_ONCE(task->ret_stack) || READ_ONCE(ftrace_graph_active))
		KT_SKIP("the graph tracer is on");
	struct ftrace_ret_stack ret_stack[2] = {};
	ret_stack[0].ret = reinterpret_cast<unsigned long>(note_address);
	ret_stack[1].ret = reinterpret_cast<unsigned long>(sleeper);
	const auto trampoline = reinterpret_cast<unsigned long>(return_to_handler);
	unsigned long words[2] = {trampoline, trampoline};
	seen_addresses seen = {};
	int graph = 0;
	{
		// No hook runs while the graph tracer is off: the borrowed
		// return stack is only read by the walk.
		const int saved_index = task->curr_ret_stack;
		task->ret_stack = ret_stack;
		task->curr_ret_stack = 1;
		print_context_stack(current_thread_info(), words, 0, &note_ops, &seen, words + 2, &graph);
		task->ret_stack = nullptr;
		task->curr_ret_stack = saved_index;
	}
	KT_ASSERT(seen.n == 4);
	KT_EXPECT(seen.addr[0] == trampoline);
	KT_EXPECT(seen.addr[1] == reinterpret_cast<unsigned long>(sleeper) && seen.reliable[1]);
	KT_EXPECT(seen.addr[2] == trampoline);
	KT_EXPECT(seen.addr[3] == reinterpret_cast<unsigned long>(note_address) && seen.reliable[3]);
	KT_EXPECT(graph == 2);
}

// The terminator goes in only where there is room for it: a trace whose
// entries already fill the array keeps them as they are.
KTEST(dumpstack, a_trace_that_fills_the_array_gets_no_terminator)
{
	if (current->mm)
		KT_SKIP("this test runs in a task with a user address space");
	unsigned long entries[3] = {0x1111, 0x2222, 0x3333};
	struct stack_trace full = {};
	full.max_entries = 2;
	full.nr_entries = 2;
	full.entries = entries;
	save_stack_trace_user(&full);
	KT_EXPECT(full.nr_entries == 2);
	KT_EXPECT(entries[0] == 0x1111 && entries[1] == 0x2222 && entries[2] == 0x3333);

	struct stack_trace empty = {};
	empty.entries = entries;
	save_stack_trace_user(&empty);
	KT_EXPECT(empty.nr_entries == 0);
	KT_EXPECT(entries[0] == 0x1111);
}

// A kernel thread has no user stack: its user trace is the terminator
// alone.
KTEST(dumpstack, a_kernel_threads_user_trace_is_empty)
{
	if (current->mm)
		KT_SKIP("this test runs in a task with a user address space");
	unsigned long entries[4] = {1, 1, 1, 1};
	struct stack_trace trace = {};
	trace.max_entries = 4;
	trace.entries = entries;
	save_stack_trace_user(&trace);
	KT_EXPECT(trace.nr_entries == 1);
	KT_EXPECT(entries[0] == ~0UL);
}
