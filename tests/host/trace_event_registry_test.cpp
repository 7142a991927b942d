// The registry of trace record types: dynamic numbers from 16 up, the
// built-in numbers, the printers a type leaves out (filled in), and the reuse of freed
// numbers once all have been handed out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kapi.h"
#include "trace_kernel.h"

extern "C" {
void down_read(struct rw_semaphore *) {}
void up_read(struct rw_semaphore *) {}
void up_write(struct rw_semaphore *) {}
char *d_path(const struct path *, char *, int) { return nullptr; }
int seq_write(struct seq_file *, const void *, size_t) { return -1; }
int sprint_symbol(char *buffer, unsigned long) { return std::sprintf(buffer, "?"); }
int sprint_symbol_no_offset(char *buffer, unsigned long) { return std::sprintf(buffer, "?"); }
}

namespace {

enum print_line_t print_handled(struct trace_iterator *, int, struct trace_event *) { return TRACE_TYPE_HANDLED; }

// Records with their printer tables, unregistered at the end.
struct Registered {
	std::vector<std::unique_ptr<trace_event_functions>> funcs;
	std::vector<std::unique_ptr<trace_event>> events;
	trace_event *add(int type = 0)
	{
		funcs.push_back(std::make_unique<trace_event_functions>());
		funcs.back()->trace = print_handled;
		events.push_back(std::make_unique<trace_event>());
		events.back()->type = type;
		events.back()->funcs = funcs.back().get();
		return events.back().get();
	}
	~Registered()
	{
		for (auto &e : events) {
			if (ftrace_find_event(e->type) == e.get())
				unregister_ftrace_event(e.get());
		}
	}
};

TEST(TraceEventRegistry, DynamicTypesAndMissingPrinters)
{
	Registered r;
	trace_event *a = r.add();
	trace_event *b = r.add();
	const int ta = register_ftrace_event(a);
	const int tb = register_ftrace_event(b);
	EXPECT_GE(ta, __TRACE_LAST_TYPE + 1);
	EXPECT_EQ(tb, ta + 1);
	EXPECT_EQ(ftrace_find_event(ta), a);
	EXPECT_EQ(ftrace_find_event(tb), b);
	// The printers left out print the type.
	EXPECT_EQ(a->funcs->trace, print_handled);
	EXPECT_EQ(a->funcs->raw, trace_nop_print);
	EXPECT_EQ(a->funcs->hex, trace_nop_print);
	EXPECT_EQ(a->funcs->binary, trace_nop_print);

	EXPECT_EQ(unregister_ftrace_event(a), 0);
	EXPECT_EQ(ftrace_find_event(ta), nullptr);
	EXPECT_EQ(ftrace_find_event(tb), b);
}

TEST(TraceEventRegistry, BuiltInNumbers)
{
	Registered r;
	EXPECT_EQ(register_ftrace_event(r.add(TRACE_PRINT)), TRACE_PRINT);
	// Twice: refused without a message.
	EXPECT_EQ(register_ftrace_event(r.add(TRACE_PRINT)), 0);
	// A number of its own above the built-in ones is refused.
	EXPECT_EQ(register_ftrace_event(r.add(__TRACE_LAST_TYPE + 1)), 0);
	EXPECT_EQ(register_ftrace_event(nullptr), 0);
}

TEST(TraceEventRegistry, FreedNumbersAreReusedOnceAllAreTaken)
{
	Registered r;
	// Take every number, including any an earlier case freed.
	int registered = 0;
	while (register_ftrace_event(r.add()))
		ASSERT_LE(++registered, FTRACE_MAX_EVENT);
	EXPECT_NE(ftrace_find_event(FTRACE_MAX_EVENT), nullptr);
	// Free two numbers: the lowest comes back first.
	trace_event *e100 = ftrace_find_event(100);
	trace_event *e50 = ftrace_find_event(50);
	ASSERT_NE(e100, nullptr);
	ASSERT_NE(e50, nullptr);
	unregister_ftrace_event(e100);
	unregister_ftrace_event(e50);
	EXPECT_EQ(register_ftrace_event(r.add()), 50);
	EXPECT_EQ(register_ftrace_event(r.add()), 100);
	EXPECT_EQ(register_ftrace_event(r.add()), 0);
}

} // namespace
