// What tracing a call costs, asked for by name and printed, never judged:
// a call with its site a no-op, with one callback set on it, recorded by
// the function tracer and by the function-graph tracer (entry and return),
// and hit by a kernel probe, breakpoint and optimised.
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/kprobes.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/preempt.h>
#include <varno/printk.h>

#include "ftrace_internal.h"
#include "trace.h"

extern "C" {
// Traced (tests are built traceable) and never inlined: the benchmark's
// own call site.
noinline int ftrace_bench_target(int x)
{
	barrier();
	return x + 1;
}
unsigned long ftrace_bench_probed(unsigned long x);
}

// Written out so that a probe at its start can be optimised: movq (3
// bytes), addq (4), imulq (4), ret; no jump.
asm(".pushsection .text\n"
    ".globl ftrace_bench_probed\n"
    ".type ftrace_bench_probed, @function\n"
    "ftrace_bench_probed:\n"
    "	movq %rdi, %rax\n"
    "	addq $0x11, %rax\n"
    "	imulq $3, %rax, %rax\n"
    "	ret\n"
    ".size ftrace_bench_probed, . - ftrace_bench_probed\n"
    ".popsection\n");

namespace {

int (*volatile call_target)(int) = ftrace_bench_target;
int sink;

void one_call() { sink = call_target(sink); }

unsigned long target_site() { return reinterpret_cast<unsigned long>(&ftrace_bench_target); }

notrace void empty_callback(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *) {}

constinit struct ftrace_ops bench_ops = FTRACE_OPS_INIT(bench_ops, empty_callback, FTRACE_OPS_FL_RECURSION_SAFE);

// The cost of a call while the top level's tracer is `name` with its
// filter holding the target alone.
unsigned long long with_tracer(const char *name)
{
	if (ftrace_set_filter_ip(&global_ops, target_site(), 0, 1))
		return 0;
	unsigned long long cost = 0;
	if (!tracing_set_tracer(&global_trace, name)) {
		cost = ktest_bench_cost(one_call);
		tracing_set_tracer(&global_trace, "nop");
	}
	ftrace_set_global_filter(nullptr, 0, 1);
	return cost;
}

int empty_pre(struct kprobe *, struct pt_regs *) { return 0; }
void empty_post(struct kprobe *, struct pt_regs *, unsigned long) {}

unsigned long (*volatile call_probed)(unsigned long) = ftrace_bench_probed;
unsigned long probed_sink;
void one_probed_call() { probed_sink = call_probed(probed_sink); }

// The cost of a call of the probed function with a probe at its start:
// with a post handler the probe stays a breakpoint, without one the
// optimiser replaces the breakpoint by a jump. 0 when it cannot be
// registered; optimised tells whether the jump was written.
unsigned long long probed_call(bool with_post, bool &optimised)
{
	struct kprobe kp = {};
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(reinterpret_cast<unsigned long>(&ftrace_bench_probed));
	kp.pre_handler = empty_pre;
	if (with_post)
		kp.post_handler = empty_post;
	if (register_kprobe(&kp))
		return 0;
	wait_for_kprobe_optimizer();
	{
		PreemptDisableGuard guard;
		struct kprobe *owner = get_kprobe(kp.addr);
		optimised = owner && kprobe_optimized(owner);
	}
	const unsigned long long cost = ktest_bench_cost(one_probed_call, 1000);
	unregister_kprobe(&kp);
	return cost;
}

} // namespace

KTEST_MANUAL(ftrace_bench, traced_call)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	const unsigned long long untraced = ktest_bench_cost(one_call);

	KT_ASSERT_EQ(ftrace_set_filter_ip(&bench_ops, target_site(), 0, 1), 0);
	KT_ASSERT_EQ(register_ftrace_function(&bench_ops), 0);
	const unsigned long long callback = ktest_bench_cost(one_call);
	KT_ASSERT_EQ(unregister_ftrace_function(&bench_ops), 0);
	ftrace_free_filter(&bench_ops);

	const unsigned long long function = with_tracer("function");
	const unsigned long long graph = with_tracer("function_graph");
	KT_EXPECT(function != 0);
	KT_EXPECT(graph != 0);
	printk("bench: a traced call: untraced %llu, one callback set %llu, function tracer %llu, "
	       "function-graph entry and return %llu instructions\n",
	       untraced, callback, function, graph);
}

KTEST_MANUAL(ftrace_bench, kprobe_hit)
{
	const unsigned long long unprobed = ktest_bench_cost(one_probed_call);
	bool optimised = false;
	const unsigned long long breakpoint = probed_call(true, optimised);
	KT_EXPECT(!optimised);
	const unsigned long long jump = probed_call(false, optimised);
	KT_EXPECT(breakpoint != 0 && jump != 0);
	printk("bench: a kernel probe hit: unprobed %llu, breakpoint %llu, %s %llu instructions\n", unprobed,
	       breakpoint, optimised ? "optimised" : "not optimised", jump);
}
