// The stack tracer on a path of known depth: a recursive function, the
// only one its callback set traces, records a deeper maximum the deeper it
// recurses, with its own frames on the recorded chain in order.
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/kallsyms.h>
#include <varno/ktest.h>

#include "trace_stack.h"

extern "C" {
// Traced (this file is built traceable) and never inlined: each call is
// one frame of at least its pad on the stack.
noinline int stack_ktest_recurse(int depth)
{
	volatile char pad[128];
	pad[0] = static_cast<char>(depth);
	if (depth <= 1)
		return pad[0];
	const int below = stack_ktest_recurse(depth - 1);
	barrier();
	return below + pad[0];
}
}

namespace {

constexpr int ROOM = 64;

struct Recorded {
	unsigned long max_size;
	int entries;     // entries of the chain
	int own_frames;  // of them, addresses inside stack_ktest_recurse
	bool ordered;    // depths never grow along the chain
	bool first_is_target;
	bool first_once;  // the traced function's entry is not listed again after it
};

bool inside_recurse(unsigned long addr)
{
	unsigned long size, offset;
	const unsigned long start = reinterpret_cast<unsigned long>(stack_ktest_recurse);
	if (!kallsyms_lookup_size_offset(start, &size, &offset))
		return false;
	return addr >= start && addr < start + size;
}

Recorded record_depth(int depth)
{
	stack_trace_set_max_size(0);
	stack_ktest_recurse(depth);
	unsigned long entries[ROOM];
	unsigned depths[ROOM];
	const int n = stack_trace_copy_max(entries, depths, ROOM);
	Recorded r{stack_trace_max_size(), n, 0, true, n > 0 && inside_recurse(entries[0]),
		   n < 2 || entries[1] != entries[0]};
	for (int i = 0; i < n; i++) {
		if (inside_recurse(entries[i]))
			r.own_frames++;
		if (i && depths[i] > depths[i - 1])
			r.ordered = false;
	}
	return r;
}

} // namespace

KTEST(trace_stack, deeper_recursion_records_a_deeper_maximum)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	if (stack_tracer_enabled)
		KT_SKIP("the stack tracer is on for the whole system");
	struct ftrace_ops *ops = stack_trace_ops();
	KT_ASSERT_EQ(ftrace_set_filter_ip(ops, reinterpret_cast<unsigned long>(stack_ktest_recurse), 0, 1), 0);
	KT_ASSERT_EQ(register_ftrace_function(ops), 0);

	const Recorded shallow = record_depth(3);
	const Recorded deep = record_depth(12);
	// Writing 0 and calling once more records the shallow path again.
	const Recorded again = record_depth(3);

	KT_EXPECT_EQ(unregister_ftrace_function(ops), 0);
	ftrace_free_filter(ops);
	stack_trace_set_max_size(0);

	KT_EXPECT(shallow.max_size > 0);
	KT_EXPECT(deep.max_size >= shallow.max_size + 9 * 128);
	KT_EXPECT_EQ(again.max_size, shallow.max_size);
	// Slot 0 is the traced call itself, then one return address per
	// recursive call.
	KT_EXPECT(deep.first_is_target);
	KT_EXPECT(deep.first_once);
	KT_EXPECT(deep.own_frames >= 12);
	KT_EXPECT(deep.own_frames > shallow.own_frames);
	KT_EXPECT(deep.ordered);
	KT_EXPECT(shallow.entries > 0);
}

KTEST(trace_stack, nothing_recorded_while_switched_off)
{
	if (stack_tracer_enabled)
		KT_SKIP("the stack tracer is on for the whole system");
	stack_trace_set_max_size(0);
	stack_ktest_recurse(8);
	KT_EXPECT_EQ(stack_trace_max_size(), 0UL);
}

// Booted with "stacktrace_filter=stack_ktest_recurse": the tracer is on
// from start-up, tracing that one function.
KTEST_MANUAL(trace_stack, boot_option_enables_with_its_filter)
{
	struct ftrace_ops *ops = stack_trace_ops();
	KT_ASSERT_EQ(stack_tracer_enabled, 1);
	KT_EXPECT(ops->flags & FTRACE_OPS_FL_ENABLED);
	struct ftrace_hash *filter = ops->func_hash->filter_hash;
	KT_ASSERT(filter != nullptr);
	KT_EXPECT_EQ(filter->count, 1UL);
	KT_EXPECT(ftrace_lookup_ip(filter, reinterpret_cast<unsigned long>(stack_ktest_recurse)) != nullptr);
	const Recorded r = record_depth(6);
	KT_EXPECT(r.max_size > 0);
	KT_EXPECT(r.first_is_target);
	KT_EXPECT(r.first_once);
	KT_EXPECT(r.own_frames >= 6);
}
