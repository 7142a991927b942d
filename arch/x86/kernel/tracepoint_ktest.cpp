// The interrupt-vector events on the running kernel: irq_work_exit refuses
// sampling performance events and accepts counting ones.
#include <asm/trace/irq_vectors.h>
#include <varno/errno.h>
#include <varno/ftrace_event.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/perf_event.h>

KTEST(irq_vectors, irq_work_exit_refuses_sampling_events)
{
	struct ftrace_event_call *call;
	{
		MutexGuard guard(event_mutex);
		struct ftrace_event_file *file = find_event_file(top_trace_array(), "irq_vectors", "irq_work_exit");
		KT_ASSERT(file != nullptr);
		call = file->event_call;
	}
	KT_ASSERT(call->perf_perm);
	struct perf_event ev = {};
	KT_EXPECT_EQ(call->perf_perm(call, &ev), 0);
	ev.attr.sample_period = 1;
	KT_EXPECT_EQ(call->perf_perm(call, &ev), -EPERM);
}
