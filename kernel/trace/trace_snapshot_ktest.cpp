// The snapshot of the top-level trace: asked for without a buffer it
// leaves its notice and stops tracing; with one, each snapshot holds what
// was recorded since the one before; a stopped instance is not exchanged.
#include <varno/ftrace.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include "trace.h"
#include "trace_entries.h"

namespace {

// Whether `buffer` holds on `cpu` a text record containing `text`, in
// order after the previous match; records are consumed on the way.
bool consume_text(struct ring_buffer *buffer, int cpu, const char *text)
{
	while (struct ring_buffer_event *e = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
		const auto *rec = static_cast<const struct print_entry *>(ring_buffer_event_data(e));
		if (rec->ent.type == TRACE_PRINT && strstr(rec->buf, text))
			return true;
	}
	return false;
}

void puts_text(const char *text) { __trace_puts(0, text, static_cast<int>(strlen(text))); }

} // namespace

KTEST(trace_snapshot, each_snapshot_holds_what_came_since_the_last)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int cpu = static_cast<int>(stay.cpu());
	struct trace_array *tr = &global_trace;
	tracing_on();
	{
		MutexGuard guard(trace_types_lock);
		if (tr->allocated_snapshot)
			free_snapshot(tr);
	}
	// No buffer: the notice ends the trace, and tracing stops there.
	tracing_snapshot();
	KT_EXPECT(!tracing_is_on());
	KT_EXPECT(consume_text(tr->trace_buffer.buffer, cpu, "*** SNAPSHOT NOT ALLOCATED ***"));
	KT_EXPECT(consume_text(tr->trace_buffer.buffer, cpu, "*** stopping trace here!   ***"));
	tracing_on();

	KT_ASSERT_EQ(tracing_alloc_snapshot(), 0);
	KT_EXPECT(tr->allocated_snapshot);
	struct ring_buffer *first = tr->trace_buffer.buffer;
	puts_text("snapshot-ktest-one");
	tracing_snapshot();
	KT_EXPECT(tr->max_buffer.buffer == first);
	puts_text("snapshot-ktest-two");
	// Held in the snapshot, not in the main buffer.
	KT_EXPECT(!consume_text(tr->trace_buffer.buffer, cpu, "snapshot-ktest-one"));
	puts_text("snapshot-ktest-two");
	tracing_snapshot();
	KT_EXPECT(tr->trace_buffer.buffer == first);
	KT_EXPECT(consume_text(tr->max_buffer.buffer, cpu, "snapshot-ktest-two"));
	KT_EXPECT(!consume_text(tr->max_buffer.buffer, cpu, "snapshot-ktest-one"));

	// Switched off, the instance stays off across the exchange.
	tracing_off();
	tracing_snapshot();
	KT_EXPECT(tr->trace_buffer.buffer != first);
	KT_EXPECT(!tracing_is_on());
	tracing_on();
	KT_EXPECT(tracing_is_on());
	tracing_snapshot();
	KT_EXPECT(tr->trace_buffer.buffer == first);

	// A stopped instance keeps its buffers where they are.
	tracing_stop();
	{
		IrqSaveGuard irqs_off;
		update_max_tr(tr, current, smp_processor_id());
	}
	KT_EXPECT(tr->trace_buffer.buffer == first);
	tracing_start();
	// The task is recorded with the maximum.
	{
		IrqSaveGuard irqs_off;
		update_max_tr(tr, current, cpu);
	}
	const struct trace_array_cpu *max_data = per_cpu_ptr(tr->max_buffer.data, cpu);
	KT_EXPECT_EQ(max_data->pid, current->pid);
	KT_EXPECT_STREQ(max_data->comm, current->comm);
	KT_EXPECT_EQ(tr->max_buffer.cpu, cpu);
	{
		MutexGuard guard(trace_types_lock);
		free_snapshot(tr);
	}
	KT_EXPECT(!tr->allocated_snapshot);
	KT_EXPECT_EQ(per_cpu_ptr(tr->max_buffer.data, cpu)->entries, 1UL);
}
