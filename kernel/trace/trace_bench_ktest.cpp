// What a trace event costs inside the kernel, asked for by name
// (ktest=trace_bench.recorded_and_disabled_events) and printed, never
// judged: a tracepoint with no probe (its patched jump) against an empty
// call, and the same sched_switch tracepoint with its event enabled, which
// records one context-switch entry into the top-level buffer. The costs
// seen from user space (trace_marker, system-call events, trace_pipe_raw)
// are the bench helper helper-bench-trace.
#include <varno/ftrace_event.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <trace/events/sched.h>

extern "C" {
// Never inlined: the empty call the disabled tracepoint is set against.
noinline void trace_bench_empty(struct task_struct *prev, struct task_struct *next)
{
	asm volatile("" : : "r"(prev), "r"(next) : "memory");
}
}

KTEST_MANUAL(trace_bench, recorded_and_disabled_events)
{
	struct task_struct *task = current;
	const unsigned long long empty = ktest_bench_cost([&] { trace_bench_empty(task, task); });
	const unsigned long long disabled = ktest_bench_cost([&] { trace_sched_switch(false, task, task); });
	KT_ASSERT_EQ(trace_set_clr_event("sched", "sched_switch", 1), 0);
	const unsigned long long recorded = ktest_bench_cost([&] { trace_sched_switch(false, task, task); });
	KT_EXPECT_EQ(trace_set_clr_event("sched", "sched_switch", 0), 0);
	printk("bench: a disabled tracepoint (sched_switch, no probe): %llu instructions (an empty call: %llu); "
	       "one sched_switch event recorded: %llu instructions\n",
	       disabled, empty, recorded);
}
