// Interrupt vectors: the per-processor vector set-up of a processor coming
// online, and the switch to the trace table while interrupt-vector events
// have probes (their handlers then emit the events with the vector).
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irq_vectors.h>
#include <asm/trace/irq_vectors.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_tracepoint.h>
#include <varno/percpu.h>
#include <varno/smp.h>

namespace {

unsigned long loaded_idt()
{
	struct desc_ptr cur;
	asm volatile("sidt %0" : "=m"(cur));
	return cur.address;
}

void read_idt_on(void *out)
{
	*static_cast<unsigned long *>(out) = loaded_idt();
}

unsigned long loaded_idt_on(int cpu)
{
	unsigned long address = 0;
	smp_call_function_single(cpu, read_idt_on, &address, 1);
	return address;
}

void probe_vector(void *data, int vector)
{
	static_cast<ktest_trace_capture<x86_irq_vector_record> *>(data)->add(
		[&](x86_irq_vector_record &r) { r.assign(vector); });
}

} // namespace

KTEST(irq_vectors, processor_setup_restores_bindings_and_drops_stale_ones)
{
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	const int cpu = static_cast<int>(here.cpu());
	// An interrupt bound on this processor, and a device vector no
	// interrupt has.
	int bound_vector = -1, bound_irq = -1, free_vector = -1;
	for (int v = FIRST_EXTERNAL_VECTOR; v < first_system_vector; v++) {
		if (test_bit(v, used_vectors))
			continue;
		const int irq = per_cpu(vector_irq, cpu)[v];
		if (irq >= 0 && bound_vector < 0) {
			struct irq_cfg *cfg = irq_cfg(static_cast<unsigned int>(irq));
			if (cfg && cfg->vector == static_cast<unsigned int>(v) && cpumask_test_cpu(cpu, &cfg->domain)) {
				bound_vector = v;
				bound_irq = irq;
			}
		} else if (irq == VECTOR_UNDEFINED && free_vector < 0) {
			free_vector = v;
		}
	}
	// A stale binding: an interrupt number that has no vector at all.
	int unset_irq = -1;
	for (int irq = nr_irqs - 1; irq >= NR_LEGACY_IRQS && unset_irq < 0; irq--) {
		if (!irq_cfg(static_cast<unsigned int>(irq)))
			unset_irq = irq;
	}
	if (bound_vector < 0 || free_vector < 0 || unset_irq < 0)
		KT_SKIP("no interrupt bound through the vector allocator here");
	{
		IrqSaveGuard irqs;
		per_cpu(vector_irq, cpu)[bound_vector] = VECTOR_UNDEFINED;
		per_cpu(vector_irq, cpu)[free_vector] = unset_irq;
		setup_vector_irq(cpu);
		KT_EXPECT_EQ(per_cpu(vector_irq, cpu)[bound_vector], bound_irq);
		KT_EXPECT_EQ(per_cpu(vector_irq, cpu)[free_vector], VECTOR_UNDEFINED);
	}
}

KTEST(irq_vectors, trace_table_in_use_while_any_vector_event_has_a_probe)
{
	const unsigned long regular = idt_descr.address;
	const unsigned long traced = trace_idt_descr.address;
	KT_ASSERT(regular != traced);
	KT_ASSERT_EQ(trace_idt_ctr, 0);
	KT_EXPECT_EQ(loaded_idt(), regular);
	const int other = ktest_other_online_cpu();

	ktest_trace_capture<x86_irq_vector_record> timer_entries, timer_exits;
	KT_ASSERT_EQ(trace_local_timer_entry.register_probe(probe_vector, &timer_entries), 0);
	KT_ASSERT_EQ(trace_local_timer_exit.register_probe(probe_vector, &timer_exits), 0);
	KT_EXPECT_EQ(trace_idt_ctr, 1);
	KT_EXPECT_EQ(trace_irq_vector_refcount, 2);
	{
		IrqSaveGuard irqs;
		KT_EXPECT_EQ(loaded_idt(), traced);
	}
	// The other processors switch without the caller waiting for them;
	// wait for the switch itself.
	if (other >= 0)
		KT_EXPECT(ktest_wait_bounded([&] { return loaded_idt_on(other) == traced; }, 60 * HZ));

	// The timer's tracing handler reports its vector on entry and exit.
	// A handler another processor was already in when the probes came
	// shows its exit alone: wait for both.
	x86_irq_vector_record r = {};
	KT_ASSERT(ktest_wait_bounded([&] { return timer_entries.seen() > 0 && timer_exits.seen() > 0; }, 60 * HZ));
	KT_EXPECT(timer_entries.find([](const auto &) { return true; }, &r));
	KT_EXPECT_EQ(r.vector, LOCAL_TIMER_VECTOR);
	KT_EXPECT(timer_exits.find([](const auto &) { return true; }, &r));
	KT_EXPECT_EQ(r.vector, LOCAL_TIMER_VECTOR);

	// One event left: still the trace table.
	KT_EXPECT_EQ(trace_local_timer_entry.unregister_probe(probe_vector, &timer_entries), 0);
	KT_EXPECT_EQ(trace_idt_ctr, 1);
	{
		IrqSaveGuard irqs;
		KT_EXPECT_EQ(loaded_idt(), traced);
	}
	// None left: the regular table everywhere.
	KT_EXPECT_EQ(trace_local_timer_exit.unregister_probe(probe_vector, &timer_exits), 0);
	KT_EXPECT_EQ(trace_idt_ctr, 0);
	KT_EXPECT_EQ(trace_irq_vector_refcount, 0);
	{
		IrqSaveGuard irqs;
		KT_EXPECT_EQ(loaded_idt(), regular);
	}
	if (other >= 0)
		KT_EXPECT(ktest_wait_bounded([&] { return loaded_idt_on(other) == regular; }, 60 * HZ));
}
