// The interrupt-vector events on the running kernel: irq_work_exit refuses
// sampling performance events and accepts counting ones.
#include <asm/trace/irq_vectors.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/perf_event.h>

KTEST(irq_vectors, irq_work_exit_refuses_sampling_events)
{
	KT_ASSERT(event_irq_work_exit.perf_perm);
	struct perf_event ev = {};
	KT_EXPECT_EQ(event_irq_work_exit.perf_perm(&event_irq_work_exit, &ev), 0);
	ev.attr.sample_period = 1;
	KT_EXPECT_EQ(event_irq_work_exit.perf_perm(&event_irq_work_exit, &ev), -EPERM);
}
