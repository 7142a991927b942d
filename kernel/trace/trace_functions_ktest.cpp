// The function tracer of a trace instance: the instance's own callback
// set with its own filter records only into the instance's buffer, beside
// the top level's set, and goes with the instance.
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/kallsyms.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/ring_buffer.h>
#include <varno/string.h>

#include "ftrace_internal.h"
#include "trace.h"
#include "trace_entries.h"

extern "C" {
// Traced (this file is built traceable) and never inlined: the instance's
// filter names one of them.
noinline int functions_ktest_wanted(int x)
{
	barrier();
	return x + 1;
}
noinline int functions_ktest_unwanted(int x)
{
	barrier();
	return x + 2;
}
}

namespace {

constexpr char INSTANCE[] = "ktest_function_instance";

struct trace_array *find_instance(const char *name)
{
	MutexGuard guard(trace_types_lock);
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (tr->name && strcmp(tr->name, name) == 0)
			return tr;
	}
	return nullptr;
}

struct FunctionEntries {
	int wanted;
	int unwanted;
};

// Consumes the buffer's function entries on every processor, counting
// those of the two functions.
FunctionEntries consume_functions(struct ring_buffer *buffer)
{
	FunctionEntries seen{0, 0};
	const unsigned long wanted = reinterpret_cast<unsigned long>(functions_ktest_wanted);
	const unsigned long unwanted = reinterpret_cast<unsigned long>(functions_ktest_unwanted);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct ring_buffer_event *e;
		while ((e = ring_buffer_consume(buffer, cpu, nullptr, nullptr))) {
			const auto *fn = static_cast<const struct ftrace_entry *>(ring_buffer_event_data(e));
			if (fn->ent.type != TRACE_FN)
				continue;
			if (fn->ip == wanted)
				seen.wanted++;
			else if (fn->ip == unwanted)
				seen.unwanted++;
		}
	}
	return seen;
}

} // namespace

KTEST(trace_functions, instance_records_its_own_filtered_calls_into_its_own_buffer)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	KT_ASSERT_EQ(new_instance_create(INSTANCE), 0);
	struct trace_array *tr = find_instance(INSTANCE);
	KT_ASSERT(tr != nullptr);
	// Its own set, not the top level's.
	KT_ASSERT(tr->ops != nullptr);
	KT_EXPECT(tr->ops != &global_ops);
	KT_EXPECT(tr->ops->private_data == tr);
	KT_EXPECT(tr->ops->flags & FTRACE_OPS_FL_RECURSION_SAFE);
	KT_EXPECT(global_ops.private_data == &global_trace);

	KT_EXPECT_EQ(ftrace_set_filter_ip(tr->ops, reinterpret_cast<unsigned long>(functions_ktest_wanted), 0, 1), 0);
	KT_EXPECT(ops_hash_empty(global_ops.func_hash->filter_hash));
	KT_ASSERT_EQ(tracing_set_tracer(tr, "function"), 0);
	KT_EXPECT(tr->ops->flags & FTRACE_OPS_FL_ENABLED);
	consume_functions(tr->trace_buffer.buffer);
	for (int i = 0; i < 40; i++) {
		KT_EXPECT_EQ(functions_ktest_wanted(i), i + 1);
		KT_EXPECT_EQ(functions_ktest_unwanted(i), i + 2);
	}
	const FunctionEntries own = consume_functions(tr->trace_buffer.buffer);
	const FunctionEntries top = consume_functions(global_trace.trace_buffer.buffer);
	KT_EXPECT_EQ(tracing_set_tracer(tr, "nop"), 0);
	KT_EXPECT(!(tr->ops->flags & FTRACE_OPS_FL_ENABLED));

	KT_EXPECT_EQ(own.wanted, 40);
	KT_EXPECT_EQ(own.unwanted, 0);
	KT_EXPECT_EQ(top.wanted, 0);
	KT_EXPECT_EQ(top.unwanted, 0);

	// Tracing again after a stop, then the instance goes while its tracer
	// runs: the set is stopped and freed with it.
	KT_ASSERT_EQ(tracing_set_tracer(tr, "function"), 0);
	functions_ktest_wanted(1);
	KT_EXPECT_EQ(instance_delete(INSTANCE), 0);
	KT_EXPECT(find_instance(INSTANCE) == nullptr);
	KT_EXPECT_EQ(functions_ktest_wanted(2), 3);
}

KTEST(trace_functions, snapshot_command_registered_once_by_the_core)
{
	struct ftrace_func_command again = {{nullptr, nullptr}, "snapshot", nullptr};
	KT_EXPECT_EQ(register_ftrace_command(&again), -EBUSY);
	KT_EXPECT(global_trace.ops == &global_ops);
}

// ---- "func_stack_trace" ----------------------------------------------------------------

extern "C" {
// Traced and called from a known caller: with "func_stack_trace" set, the
// stack record that follows its function entry starts in it (the return
// into it from its call to the trampoline), then comes its caller.
noinline int functions_ktest_stack_traced(int x)
{
	barrier();
	return x + 3;
}
}

namespace {

__attribute__((noipa)) notrace int stack_traced_caller(int x)
{
	const int ret = functions_ktest_stack_traced(x);
	barrier(); // returns into this function
	return ret;
}

bool inside(unsigned long fn, unsigned long addr)
{
	unsigned long size, offset;
	if (!kallsyms_lookup_size_offset(fn, &size, &offset) || offset != 0)
		return false;
	return addr > fn && addr < fn + size;
}

struct StackStart {
	bool found;
	int size;
	unsigned long first;
	unsigned long second;
};

// The first two addresses of the stack record that follows this CPU's
// next function entry of `fn` in the top level's buffer.
StackStart stack_after_entry(int cpu, unsigned long fn)
{
	StackStart s{false, 0, 0, 0};
	bool entry_seen = false;
	while (struct ring_buffer_event *e = ring_buffer_consume(global_trace.trace_buffer.buffer, cpu, nullptr, nullptr)) {
		const auto *ent = static_cast<const struct trace_entry *>(ring_buffer_event_data(e));
		if (!entry_seen) {
			entry_seen = ent->type == TRACE_FN &&
				     static_cast<const struct ftrace_entry *>(ring_buffer_event_data(e))->ip == fn;
			continue;
		}
		if (ent->type != TRACE_STACK)
			continue;
		const auto *stack = static_cast<const struct stack_entry *>(ring_buffer_event_data(e));
		s.found = true;
		s.size = stack->size;
		s.first = stack->size > 0 ? stack->caller[0] : 0;
		s.second = stack->size > 1 ? stack->caller[1] : 0;
		break;
	}
	while (ring_buffer_consume(global_trace.trace_buffer.buffer, cpu, nullptr, nullptr)) {
	}
	return s;
}

notrace void other_callback(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *) {}

// A second set on the same function: the trampoline then reaches the
// callbacks through the list dispatcher.
constinit struct ftrace_ops other_ops = FTRACE_OPS_INIT(other_ops, other_callback, FTRACE_OPS_FL_RECURSION_SAFE);

} // namespace

KTEST(trace_functions, stack_trace_option_records_start_in_the_traced_function)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int cpu = static_cast<int>(stay.cpu());
	const auto traced = reinterpret_cast<unsigned long>(functions_ktest_stack_traced);
	const auto caller = reinterpret_cast<unsigned long>(stack_traced_caller);
	KT_ASSERT_EQ(ftrace_set_filter_ip(&global_ops, traced, 0, 1), 0);
	KT_ASSERT_EQ(ftrace_set_filter_ip(&other_ops, traced, 0, 1), 0);
	tracing_on();
	KT_ASSERT_EQ(tracing_set_tracer(&global_trace, "function"), 0);
	char option[] = "func_stack_trace";
	KT_EXPECT_EQ(trace_set_options(&global_trace, option), 0);
	// Once with the function tracer's callback called by the trampoline
	// itself, once through the list dispatcher.
	for (int dispatched = 0; dispatched < 2; dispatched++) {
		if (dispatched)
			KT_EXPECT_EQ(register_ftrace_function(&other_ops), 0);
		stack_after_entry(cpu, traced);
		KT_EXPECT_EQ(stack_traced_caller(1), 4);
		const StackStart s = stack_after_entry(cpu, traced);
		if (dispatched)
			KT_EXPECT_EQ(unregister_ftrace_function(&other_ops), 0);
		KT_EXPECT(s.found);
		if (s.first != traced + MCOUNT_INSN_SIZE || !inside(caller, s.second)) {
			printk(KERN_ERR "ktest: func_stack_trace%s: stack record starts at %pS, %pS\n",
			       dispatched ? " (dispatched)" : "", reinterpret_cast<void *>(s.first),
			       reinterpret_cast<void *>(s.second));
			KT_EXPECT_EQ(s.first, traced + MCOUNT_INSN_SIZE);
			KT_EXPECT(inside(caller, s.second));
		}
	}
	char no_option[] = "nofunc_stack_trace";
	KT_EXPECT_EQ(trace_set_options(&global_trace, no_option), 0);
	KT_EXPECT_EQ(tracing_set_tracer(&global_trace, "nop"), 0);
	ftrace_set_global_filter(nullptr, 0, 1);
}
