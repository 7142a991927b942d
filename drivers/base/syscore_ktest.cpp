// System-core operations run newest first on suspend and shutdown, oldest
// first on resume, and a failing suspend resumes only the ones it already
// suspended.
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>

namespace {

char trace[32];
int trace_len;
int fail_suspend_of = -1;

void note(char c)
{
	if (trace_len < static_cast<int>(sizeof(trace)) - 1)
		trace[trace_len++] = c;
	trace[trace_len] = 0;
}

template <int N>
int suspend_n()
{
	note(static_cast<char>('A' + N));
	return N == fail_suspend_of ? -EBUSY : 0;
}

template <int N>
void resume_n()
{
	note(static_cast<char>('a' + N));
}

template <int N>
void shutdown_n()
{
	note(static_cast<char>('0' + N));
}

struct syscore_ops ops[3] = {
	{{}, suspend_n<0>, resume_n<0>, shutdown_n<0>},
	{{}, suspend_n<1>, resume_n<1>, shutdown_n<1>},
	{{}, suspend_n<2>, resume_n<2>, shutdown_n<2>},
};

void reset()
{
	trace_len = 0;
	trace[0] = 0;
}

} // namespace

KTEST(syscore, order_and_unwinding)
{
	for (auto &o : ops)
		register_syscore_ops(&o);

	struct {
		int fail;
		int result;
		const char *trace;
	} cases[] = {
		{-1, 0, "CBA"},	     // all suspended, newest first
		{1, -EBUSY, "CBc"},  // B fails: C, suspended before it, resumes
		{2, -EBUSY, "C"},    // the first one fails: nothing to resume
	};
	for (auto &c : cases) {
		fail_suspend_of = c.fail;
		reset();
		int result;
		{
			IrqSaveGuard irqs_off; // the callbacks run with interrupts off
			result = syscore_suspend();
		}
		KT_EXPECT_EQ(result, c.result);
		KT_EXPECT_STREQ(trace, c.trace);
	}

	reset();
	{
		IrqSaveGuard irqs_off;
		syscore_resume();
	}
	KT_EXPECT_STREQ(trace, "abc");

	reset();
	syscore_shutdown();
	KT_EXPECT_STREQ(trace, "210");

	for (auto &o : ops)
		unregister_syscore_ops(&o);
	reset();
	syscore_shutdown();
	KT_EXPECT_STREQ(trace, "");
}
