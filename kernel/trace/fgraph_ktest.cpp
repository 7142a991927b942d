// The function graph on live code: return addresses replaced by
// return_to_handler and given back for nested calls, the return stack's
// limit, the tracer's records under max_graph_depth, set_graph_function
// and set_graph_notrace, stacks for tasks forked while the graph is on,
// a function still running on another task when the graph stops, and
// the listing made of entry and return records.
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/ring_buffer.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_clock.h>
#include <asm/hw_irq.h>

#include "ftrace_internal.h"
#include "trace.h"
#include "trace_functions_graph.h"
#include "trace_iterator.h"

extern "C" {
// Traced (tests are built traceable) and never inlined: the graph hooks
// their returns.
noinline int fgraph_ktest_leaf(int x)
{
	barrier();
	return x + 1;
}

// Where it returns to while it runs: return_to_handler when hooked.
unsigned long fgraph_ktest_seen_ret;

noinline int fgraph_ktest_inner(int x)
{
	fgraph_ktest_seen_ret = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	barrier();
	return fgraph_ktest_leaf(x) * 2;
}

noinline int fgraph_ktest_outer(int x)
{
	barrier();
	return fgraph_ktest_inner(x) + fgraph_ktest_inner(x + 1);
}

noinline int fgraph_ktest_wait(int x);
noinline int fgraph_ktest_sleep(int x);

// Gives the processor away in the middle of a hooked call.
noinline int fgraph_ktest_yield(int x)
{
	yield();
	barrier();
	return x + 1;
}

// Through a pointer the compiler cannot see through: a real call each time.
extern int (*volatile fgraph_ktest_recurse_ptr)(int);

noinline int fgraph_ktest_recurse(int n)
{
	barrier();
	return n ? fgraph_ktest_recurse_ptr(n - 1) + 1 : 0;
}
int (*volatile fgraph_ktest_recurse_ptr)(int) = fgraph_ktest_recurse;
}

namespace {

unsigned long site(int (*fn)(int))
{
	return reinterpret_cast<unsigned long>(fn);
}

int (*volatile call_outer)(int) = fgraph_ktest_outer;
int (*volatile call_recurse)(int) = fgraph_ktest_recurse;
int (*volatile call_inner)(int) = fgraph_ktest_inner;
int (*volatile call_yield)(int) = fgraph_ktest_yield;
int (*volatile call_sleep)(int) = fgraph_ktest_sleep;

// The top-level filter holds just the given functions while it lives (an
// empty filter would hook every function of the kernel).
class OnlyFunctions {
public:
	template <typename... Fns>
	explicit OnlyFunctions(Fns... fns)
	{
		int (*const list[])(int) = {fns...};
		ok_ = true;
		bool first = true;
		for (int (*fn)(int) : list) {
			if (ftrace_set_filter_ip(&global_ops, site(fn), 0, first ? 1 : 0))
				ok_ = false;
			first = false;
		}
	}
	~OnlyFunctions() { ftrace_set_global_filter(nullptr, 0, 1); }
	bool ok() const { return ok_; }

private:
	bool ok_;
};

// What the fixture's hooks saw of the test's own functions, in order.
constexpr int MAX_EVENTS = 64;
struct Seen {
	struct task_struct *task;
	atomic_t n;
	struct {
		bool entry;
		unsigned long func;
		int depth;
	} ev[MAX_EVENTS];
};
Seen seen;

bool ours(unsigned long func)
{
	return func == site(fgraph_ktest_outer) || func == site(fgraph_ktest_inner) ||
	       func == site(fgraph_ktest_leaf) || func == site(fgraph_ktest_recurse) ||
	       func == site(fgraph_ktest_wait);
}

void note(bool entry, unsigned long func, int depth)
{
	if (current != READ_ONCE(seen.task) || !ours(func))
		return;
	const int i = atomic_inc_return(&seen.n) - 1;
	if (i < MAX_EVENTS)
		seen.ev[i] = {entry, func, depth};
}

notrace int note_entry(struct ftrace_graph_ent *trace)
{
	note(true, trace->func, trace->depth);
	return 1;
}

notrace void note_return(struct ftrace_graph_ret *trace)
{
	note(false, trace->func, trace->depth);
}

void reset_seen()
{
	atomic_set(&seen.n, 0);
	WRITE_ONCE(seen.task, current);
}

// Registers the graph hooks; unregisters when it goes.
class GraphOn {
public:
	GraphOn(trace_func_graph_ret_t ret, trace_func_graph_ent_t ent) : err_(register_ftrace_graph(ret, ent)) {}
	~GraphOn()
	{
		if (!err_)
			unregister_ftrace_graph();
	}
	int err() const { return err_; }

private:
	int err_;
};

} // namespace

KTEST(fgraph, nested_calls_return_through_the_handler_and_get_their_addresses_back)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	OnlyFunctions only(fgraph_ktest_outer, fgraph_ktest_inner, fgraph_ktest_leaf);
	KT_ASSERT(only.ok());
	reset_seen();
	{
		GraphOn graph(note_return, note_entry);
		KT_ASSERT_EQ(graph.err(), 0);
		// A second registration is refused while the first stands.
		KT_EXPECT_EQ(register_ftrace_graph(note_return, note_entry), -EBUSY);
		KT_ASSERT(current->ret_stack != nullptr);
		const int depth_before = current->curr_ret_stack;
		KT_EXPECT_EQ(call_outer(1), (2 * 2) + (3 * 2));
		KT_EXPECT_EQ(fgraph_ktest_seen_ret, reinterpret_cast<unsigned long>(return_to_handler));
		KT_EXPECT_EQ(current->curr_ret_stack, depth_before);
	}
	// Unhooked again: the function sees its real caller.
	KT_EXPECT_EQ(call_inner(1), 4);
	KT_EXPECT(fgraph_ktest_seen_ret != reinterpret_cast<unsigned long>(return_to_handler));
	WRITE_ONCE(seen.task, nullptr);

	// outer { inner { leaf } inner { leaf } }, each return at its entry's depth.
	struct {
		bool entry;
		int (*fn)(int);
		int depth;
	} const want[] = {
		{true, fgraph_ktest_outer, 0},	{true, fgraph_ktest_inner, 1},	{true, fgraph_ktest_leaf, 2},
		{false, fgraph_ktest_leaf, 2},	{false, fgraph_ktest_inner, 1}, {true, fgraph_ktest_inner, 1},
		{true, fgraph_ktest_leaf, 2},	{false, fgraph_ktest_leaf, 2},	{false, fgraph_ktest_inner, 1},
		{false, fgraph_ktest_outer, 0},
	};
	KT_ASSERT_EQ(atomic_read(&seen.n), static_cast<int>(sizeof(want) / sizeof(want[0])));
	const int base = seen.ev[0].depth;
	for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		KT_EXPECT_EQ(seen.ev[i].entry, want[i].entry);
		KT_EXPECT_EQ(seen.ev[i].func, site(want[i].fn));
		KT_EXPECT_EQ(seen.ev[i].depth, base + want[i].depth);
	}
	// Registering again after the stop works.
	GraphOn again(note_return, note_entry);
	KT_EXPECT_EQ(again.err(), 0);
}

KTEST(fgraph, a_full_return_stack_refuses_the_hook_and_counts_an_overrun)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	OnlyFunctions only(fgraph_ktest_recurse);
	KT_ASSERT(only.ok());
	reset_seen();
	GraphOn graph(note_return, note_entry);
	KT_ASSERT_EQ(graph.err(), 0);
	const int free_slots = FTRACE_RETFUNC_DEPTH - 1 - current->curr_ret_stack;
	const int overrun_before = atomic_read(&current->trace_overrun);
	constexpr int CALLS = FTRACE_RETFUNC_DEPTH + 10;
	KT_EXPECT_EQ(call_recurse(CALLS - 1), CALLS - 1);
	WRITE_ONCE(seen.task, nullptr);
	// Only the hooked calls are seen, at entry and at return.
	KT_EXPECT_EQ(atomic_read(&seen.n), 2 * free_slots);
	KT_EXPECT_EQ(atomic_read(&current->trace_overrun) - overrun_before, CALLS - free_slots);
}

namespace {

struct Blocker {
	struct completion inside;
	struct completion release;
	struct completion done;
	int result;
	bool had_stack;
};

Blocker *blocker;

extern "C" noinline int fgraph_ktest_wait(int x)
{
	complete(&blocker->inside);
	wait_for_completion(&blocker->release);
	return x + 7;
}

int (*volatile call_wait)(int) = fgraph_ktest_wait;

int blocked_thread(void *)
{
	blocker->had_stack = current->ret_stack != nullptr;
	blocker->result = call_wait(5);
	complete(&blocker->done);
	return 0;
}

} // namespace

KTEST(fgraph, a_function_running_when_the_graph_stops_returns_normally)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	OnlyFunctions only(fgraph_ktest_wait);
	KT_ASSERT(only.ok());
	Blocker b;
	init_completion(&b.inside);
	init_completion(&b.release);
	init_completion(&b.done);
	b.result = 0;
	b.had_stack = false;
	blocker = &b;
	reset_seen();
	{
		GraphOn graph(note_return, note_entry);
		KT_ASSERT_EQ(graph.err(), 0);
		// Forked while the graph is on: the new thread has its stack.
		struct task_struct *t = kthread_run(blocked_thread, nullptr, "fgraph_ktest");
		KT_ASSERT(!IS_ERR(t));
		wait_for_completion(&b.inside);
		// The graph stops while the thread is inside the hooked function.
	}
	complete(&b.release);
	wait_for_completion(&b.done);
	KT_EXPECT(b.had_stack);
	KT_EXPECT_EQ(b.result, 12);
	blocker = nullptr;
}

// ---- The tracer's records --------------------------------------------------------------------

namespace {

struct Record {
	int type;
	unsigned long func;
	int depth;
};

// Consumes every record of the top-level buffer; keeps the graph records
// of the test's functions in order of time (one processor: the test's).
int drain(Record *out, int max, int cpu)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	int n = 0;
	struct ring_buffer_event *event;
	while ((event = ring_buffer_consume(buffer, cpu, nullptr, nullptr))) {
		auto *ent = static_cast<struct trace_entry *>(ring_buffer_event_data(event));
		if (ent->type == TRACE_GRAPH_ENT) {
			auto *e = reinterpret_cast<struct ftrace_graph_ent_entry *>(ent);
			if (ours(e->graph_ent.func) && n < max)
				out[n++] = {TRACE_GRAPH_ENT, e->graph_ent.func, e->graph_ent.depth};
		} else if (ent->type == TRACE_GRAPH_RET) {
			auto *r = reinterpret_cast<struct ftrace_graph_ret_entry *>(ent);
			if (ours(r->ret.func) && n < max)
				out[n++] = {TRACE_GRAPH_RET, r->ret.func, r->ret.depth};
		}
	}
	return n;
}

void drain_all()
{
	Record scratch[1];
	int cpu;
	for_each_possible_cpu(cpu)
		drain(scratch, 0, cpu);
}

// The "function_graph" tracer is the top level's while it lives.
class GraphTracer {
public:
	GraphTracer() : err_(tracing_set_tracer(&global_trace, "function_graph")) {}
	~GraphTracer() { tracing_set_tracer(&global_trace, "nop"); }
	int err() const { return err_; }

private:
	int err_;
};

// Runs outer on one processor with the tracer on; its records.
int traced_run(Record *out, int max)
{
	drain_all();
	int n;
	{
		PreemptDisableGuard preempt;
		const int cpu = smp_processor_id();
		call_outer(1);
		n = drain(out, max, cpu);
	}
	return n;
}

} // namespace

KTEST(fgraph, the_tracer_writes_entry_and_return_records_within_the_limits)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	OnlyFunctions only(fgraph_ktest_outer, fgraph_ktest_inner, fgraph_ktest_leaf);
	KT_ASSERT(only.ok());
	GraphTracer tracer;
	KT_ASSERT_EQ(tracer.err(), 0);
	Record rec[32];

	// Everything: 3 calls of each level pair up.
	int n = traced_run(rec, 32);
	KT_ASSERT_EQ(n, 10);
	KT_EXPECT_EQ(rec[0].type, TRACE_GRAPH_ENT);
	KT_EXPECT_EQ(rec[0].func, site(fgraph_ktest_outer));
	KT_EXPECT_EQ(rec[2].func, site(fgraph_ktest_leaf));
	KT_EXPECT_EQ(rec[2].depth, rec[0].depth + 2);
	KT_EXPECT_EQ(rec[9].type, TRACE_GRAPH_RET);
	KT_EXPECT_EQ(rec[9].func, site(fgraph_ktest_outer));

	// max_graph_depth 1: only the outermost call.
	WRITE_ONCE(max_depth, static_cast<unsigned>(rec[0].depth + 1));
	n = traced_run(rec, 32);
	WRITE_ONCE(max_depth, 0U);
	KT_ASSERT_EQ(n, 2);
	KT_EXPECT_EQ(rec[0].func, site(fgraph_ktest_outer));
	KT_EXPECT_EQ(rec[1].type, TRACE_GRAPH_RET);

	// set_graph_function inner: only inner's subtrees.
	{
		MutexGuard guard(graph_lock);
		ftrace_graph_funcs[0] = site(fgraph_ktest_inner);
		WRITE_ONCE(ftrace_graph_count, 1);
	}
	n = traced_run(rec, 32);
	{
		MutexGuard guard(graph_lock);
		WRITE_ONCE(ftrace_graph_count, 0);
	}
	KT_ASSERT_EQ(n, 8);
	KT_EXPECT_EQ(rec[0].func, site(fgraph_ktest_inner));
	KT_EXPECT_EQ(rec[1].func, site(fgraph_ktest_leaf));
	for (int i = 0; i < n; i++)
		KT_EXPECT(rec[i].func != site(fgraph_ktest_outer));

	// set_graph_notrace inner: inner and all it calls leave no record.
	{
		MutexGuard guard(graph_lock);
		ftrace_graph_notrace_funcs[0] = site(fgraph_ktest_inner);
		WRITE_ONCE(ftrace_graph_notrace_count, 1);
	}
	const int depth_before = current->curr_ret_stack;
	n = traced_run(rec, 32);
	{
		MutexGuard guard(graph_lock);
		WRITE_ONCE(ftrace_graph_notrace_count, 0);
	}
	KT_EXPECT_EQ(current->curr_ret_stack, depth_before);
	KT_ASSERT_EQ(n, 2);
	KT_EXPECT_EQ(rec[0].func, site(fgraph_ktest_outer));
	KT_EXPECT_EQ(rec[1].func, site(fgraph_ktest_outer));
}

// ---- Across task switches and interrupts -----------------------------------------------------

namespace {

atomic_t sleeper_returns;

notrace int count_entry(struct ftrace_graph_ent *)
{
	return 1;
}

notrace void count_return(struct ftrace_graph_ret *trace)
{
	if (trace->func == reinterpret_cast<unsigned long>(fgraph_ktest_yield))
		atomic_inc(&sleeper_returns);
}

constexpr int ROUNDS = 200;

struct Switcher {
	struct completion done;
	int sum;
	int depth_after;
};

int switching_thread(void *arg)
{
	auto *sw = static_cast<Switcher *>(arg);
	sw->sum = 0;
	for (int i = 0; i < ROUNDS; i++)
		sw->sum += call_yield(i);
	sw->depth_after = current->curr_ret_stack;
	complete(&sw->done);
	return 0;
}

} // namespace

KTEST(fgraph, return_stacks_hold_across_task_switches_and_interrupts)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	// The test's function, the scheduler and the timer interrupt's entry:
	// returns are hooked on both sides of each switch and inside
	// interrupts that land on any task.
	OnlyFunctions only(fgraph_ktest_yield);
	KT_ASSERT(only.ok());
	KT_ASSERT_EQ(ftrace_set_filter_ip(&global_ops, reinterpret_cast<unsigned long>(schedule), 0, 0), 0);
	KT_ASSERT_EQ(ftrace_set_filter_ip(&global_ops, reinterpret_cast<unsigned long>(smp_apic_timer_interrupt), 0, 0),
		     0);
	atomic_set(&sleeper_returns, 0);
	Switcher sw[2];
	{
		GraphOn graph(count_return, count_entry);
		KT_ASSERT_EQ(graph.err(), 0);
		for (Switcher &s : sw) {
			init_completion(&s.done);
			s.depth_after = -2;
			struct task_struct *t = kthread_run(switching_thread, &s, "fgraph_switch");
			KT_ASSERT(!IS_ERR(t));
		}
		int mine = 0;
		for (int i = 0; i < ROUNDS; i++)
			mine += call_yield(i);
		KT_EXPECT_EQ(mine, ROUNDS * (ROUNDS - 1) / 2 + ROUNDS);
		for (Switcher &s : sw)
			wait_for_completion(&s.done);
	}
	for (Switcher &s : sw) {
		KT_EXPECT_EQ(s.sum, ROUNDS * (ROUNDS - 1) / 2 + ROUNDS);
		KT_EXPECT_EQ(s.depth_after, -1);
	}
	KT_EXPECT_EQ(atomic_read(&sleeper_returns), 3 * ROUNDS);
}

// ---- Time switched out ------------------------------------------------------------------------

namespace {

// How long the sleeper stays switched out at least, in trace-clock
// nanoseconds.
constexpr u64 OFF_CPU_NS = 5 * 1000 * 1000;

struct Sleeper {
	struct completion release;
	struct completion done;
	atomic_t inside;
	u64 entered; // the trace clock as the entry hook saw it
	u64 calltime;
	u64 rettime;
};
Sleeper *sleeper;

notrace int sleep_entry(struct ftrace_graph_ent *trace)
{
	if (trace->func == reinterpret_cast<unsigned long>(fgraph_ktest_sleep) && sleeper)
		sleeper->entered = trace_clock_local();
	return 1;
}

notrace void sleep_return(struct ftrace_graph_ret *trace)
{
	if (trace->func != reinterpret_cast<unsigned long>(fgraph_ktest_sleep) || !sleeper)
		return;
	sleeper->calltime = trace->calltime;
	sleeper->rettime = trace->rettime;
}

int sleeping_thread(void *)
{
	call_sleep(0);
	complete(&sleeper->done);
	return 0;
}

// Runs the sleeper once: it is released OFF_CPU_NS after it was seen
// switched out. Its reported duration and the time from its entry hook
// to its return.
void run_sleeper(u64 *reported, u64 *since_entry)
{
	Sleeper s;
	init_completion(&s.release);
	init_completion(&s.done);
	atomic_set(&s.inside, 0);
	s.entered = s.calltime = s.rettime = 0;
	sleeper = &s;
	struct task_struct *t = kthread_run(sleeping_thread, nullptr, "fgraph_sleep");
	if (!IS_ERR(t)) {
		// Kernel code is not preempted: give the processor away while
		// waiting, a single processor included.
		while (!atomic_read(&s.inside) || READ_ONCE(t->on_cpu) || READ_ONCE(t->state) == TASK_RUNNING)
			yield();
		const u64 off = trace_clock_local();
		while (trace_clock_local() - off < OFF_CPU_NS)
			schedule_timeout_uninterruptible(1);
		complete(&s.release);
		wait_for_completion(&s.done);
	}
	sleeper = nullptr;
	*reported = s.rettime - s.calltime;
	*since_entry = s.rettime - s.entered;
}

} // namespace

extern "C" noinline int fgraph_ktest_sleep(int x)
{
	atomic_set(&sleeper->inside, 1);
	wait_for_completion(&sleeper->release);
	return x + 1;
}

KTEST(fgraph, without_sleep_time_the_time_switched_out_is_not_counted)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	OnlyFunctions only(fgraph_ktest_sleep);
	KT_ASSERT(only.ok());
	GraphOn graph(sleep_return, sleep_entry);
	KT_ASSERT_EQ(graph.err(), 0);
	const bool sleep_time = trace_flags & TRACE_ITER_SLEEP_TIME;
	u64 reported, since_entry;

	set_tracer_flag(&global_trace, TRACE_ITER_SLEEP_TIME, 1);
	run_sleeper(&reported, &since_entry);
	KT_EXPECT(reported >= OFF_CPU_NS);

	set_tracer_flag(&global_trace, TRACE_ITER_SLEEP_TIME, 0);
	run_sleeper(&reported, &since_entry);
	set_tracer_flag(&global_trace, TRACE_ITER_SLEEP_TIME, sleep_time);
	// At least the time switched out was taken off (the entry hook runs
	// after the call time was taken).
	KT_EXPECT(since_entry >= OFF_CPU_NS);
	KT_EXPECT(reported + OFF_CPU_NS <= since_entry);
}

// ---- The listing ------------------------------------------------------------------------------

namespace {

struct Synthetic {
	int type;
	int pid;
	int (*fn)(int);
	int depth;
	u64 duration;
};

void put_record(struct ring_buffer *rb, const Synthetic &r)
{
	if (r.type == TRACE_GRAPH_ENT) {
		struct ring_buffer_event *ev = ring_buffer_lock_reserve(rb, sizeof(struct ftrace_graph_ent_entry));
		if (!ev)
			return;
		auto *e = static_cast<struct ftrace_graph_ent_entry *>(ring_buffer_event_data(ev));
		e->ent = {TRACE_GRAPH_ENT, 0, 0, r.pid};
		e->graph_ent = {site(r.fn), r.depth};
		ring_buffer_unlock_commit(rb, ev);
		return;
	}
	struct ring_buffer_event *ev = ring_buffer_lock_reserve(rb, sizeof(struct ftrace_graph_ret_entry));
	if (!ev)
		return;
	auto *e = static_cast<struct ftrace_graph_ret_entry *>(ring_buffer_event_data(ev));
	e->ent = {TRACE_GRAPH_RET, 0, 0, r.pid};
	e->ret = {site(r.fn), 1000, 1000 + r.duration, 0, r.depth};
	ring_buffer_unlock_commit(rb, ev);
}

} // namespace

KTEST(fgraph, the_listing_nests_marks_long_calls_and_names_lost_entries)
{
	struct ring_buffer *rb = ring_buffer_alloc(4 * 4096, 0);
	KT_ASSERT(rb != nullptr);
	auto *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
	if (!iter)
		ring_buffer_free(rb);
	KT_ASSERT(iter != nullptr);
	struct trace_buffer tb = {};
	tb.buffer = rb;
	iter->trace_buffer = &tb;
	graph_trace_open(iter);

	// outer { leaf (150 us), inner (15 us) } (2 us), then another task's
	// return whose entry was never seen.
	const Synthetic recs[] = {
		{TRACE_GRAPH_ENT, 100, fgraph_ktest_outer, 0, 0},
		{TRACE_GRAPH_ENT, 100, fgraph_ktest_leaf, 1, 0},
		{TRACE_GRAPH_RET, 100, fgraph_ktest_leaf, 1, 150000},
		{TRACE_GRAPH_ENT, 100, fgraph_ktest_inner, 1, 0},
		{TRACE_GRAPH_RET, 100, fgraph_ktest_inner, 1, 15000},
		{TRACE_GRAPH_RET, 100, fgraph_ktest_outer, 0, 2000},
		{TRACE_GRAPH_RET, 200, fgraph_ktest_recurse, 0, 1000},
	};
	int cpu;
	{
		PreemptDisableGuard preempt;
		cpu = smp_processor_id();
		for (const Synthetic &r : recs)
			put_record(rb, r);
	}
	trace_seq_init(&iter->seq);
	struct ring_buffer_event *event;
	u64 ts;
	int lines = 0;
	while ((event = ring_buffer_peek(rb, cpu, &ts, nullptr)) && lines++ < 16) {
		iter->ent = static_cast<struct trace_entry *>(ring_buffer_event_data(event));
		iter->cpu = cpu;
		iter->ts = ts;
		if (print_graph_function_flags(iter, TRACE_GRAPH_PRINT_CPU | TRACE_GRAPH_PRINT_OVERHEAD |
							   TRACE_GRAPH_PRINT_DURATION | TRACE_GRAPH_PRINT_IRQS) !=
		    TRACE_TYPE_NO_CONSUME)
			ring_buffer_consume(rb, cpu, nullptr, nullptr);
	}
	iter->seq.buffer[iter->seq.len < TRACE_SEQ_BUF_SIZE ? iter->seq.len : TRACE_SEQ_BUF_SIZE - 1] = 0;
	const char *text = reinterpret_cast<const char *>(iter->seq.buffer);

	char want[512];
	snprintf(want, sizeof(want),
		 " %*d)               |  fgraph_ktest_outer() {\n"
		 " %*d) ! 150.000 us  |    fgraph_ktest_leaf();\n"
		 " %*d) + 15.000 us   |    fgraph_ktest_inner();\n"
		 " %*d)   2.000 us    |  }\n"
		 " ------------------------------------------\n",
		 max_bytes_for_cpu, cpu, max_bytes_for_cpu, cpu, max_bytes_for_cpu, cpu, max_bytes_for_cpu, cpu);
	const bool head_ok = strncmp(text, want, strlen(want)) == 0;
	KT_EXPECT(head_ok);
	KT_EXPECT(strstr(text, " => ") != nullptr);
	snprintf(want, sizeof(want), " %*d)   1.000 us    |  } /* fgraph_ktest_recurse */\n", max_bytes_for_cpu, cpu);
	const bool tail_ok = strstr(text, want) != nullptr;
	KT_EXPECT(tail_ok);
	if (!head_ok || !tail_ok)
		printk(KERN_INFO "listing:\n%s", text);

	graph_trace_close(iter);
	kfree(iter);
	ring_buffer_free(rb);
}
