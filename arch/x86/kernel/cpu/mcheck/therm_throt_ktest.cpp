// The thermal and threshold vectors: an interrupt reaches the installed
// hook once, is counted on its CPU and reported to the vector's trace
// events; with no hook it is reported as unexpected.
#include <asm/trace/irq_vectors.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/sprintf.h>

namespace {

unsigned long hook_calls;

void counting_hook()
{
	__atomic_add_fetch(&hook_calls, 1, __ATOMIC_RELAXED);
}

void probe_vector(void *data, int vector)
{
	static_cast<ktest_trace_capture<x86_irq_vector_record> *>(data)->add(
		[&](x86_irq_vector_record &r) { r.assign(vector); });
}

struct VectorCase {
	const char *name;
	unsigned int vector;
	void (**hook)(void);
	unsigned int irq_cpustat_t::*count;
	const char *unexpected; // the report without a hook (after "CPUn: " for thermal)
};

const VectorCase vector_cases[] = {
	{"thermal", THERMAL_APIC_VECTOR, &smp_thermal_vector, &irq_cpustat_t::irq_thermal_count,
	 "Unexpected LVT thermal interrupt!"},
	{"threshold", THRESHOLD_APIC_VECTOR, &mce_threshold_vector, &irq_cpustat_t::irq_threshold_count,
	 "Unexpected threshold interrupt at vector f9"},
};

// Raises the vector on this CPU and returns once it has been handled:
// the self-IPI is taken as soon as interrupts are on.
void raise_here(unsigned int vector)
{
	IrqSaveGuard irqs;
	apic->send_IPI_self(static_cast<int>(vector));
	apic_wait_icr_idle();
}

} // namespace

KTEST(therm_throt, hook_runs_once_and_the_cpu_counts_it)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	for (const VectorCase &c : vector_cases) {
		void (*saved)(void) = *c.hook;
		*c.hook = counting_hook;
		const unsigned long calls = __atomic_load_n(&hook_calls, __ATOMIC_RELAXED);
		// The task does not move while it does not sleep.
		const int cpu = smp_processor_id();
		const unsigned int counted = per_cpu(irq_stat, cpu).*c.count;
		raise_here(c.vector);
		KT_EXPECT(ktest_wait_bounded([&] { return __atomic_load_n(&hook_calls, __ATOMIC_RELAXED) != calls; }));
		*c.hook = saved;
		KT_EXPECT_EQ(__atomic_load_n(&hook_calls, __ATOMIC_RELAXED), calls + 1);
		KT_EXPECT_EQ(per_cpu(irq_stat, cpu).*c.count, counted + 1);
	}
}

KTEST(therm_throt, without_a_hook_the_interrupt_is_reported_as_unexpected)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	for (const VectorCase &c : vector_cases) {
		const unsigned long long seq = ktest_log_seq();
		const int cpu = smp_processor_id();
		const unsigned int counted = per_cpu(irq_stat, cpu).*c.count;
		raise_here(c.vector);
		KT_EXPECT(ktest_wait_bounded([&] { return per_cpu(irq_stat, cpu).*c.count != counted; }));
		char line[80];
		if (c.vector == THERMAL_APIC_VECTOR)
			snprintf(line, sizeof(line), "CPU%d: %s", cpu, c.unexpected);
		else
			snprintf(line, sizeof(line), "%s", c.unexpected);
		KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
	}
}

namespace {

// Attaches probes to the vector's entry and exit events, raises the
// vector and checks that both events name it. A probe switches this CPU
// to the trace table, whose gates lead to the tracing handlers.
template <typename Entry, typename Exit>
void expect_traced(struct ktest *__kt, unsigned int vector, const Entry &entry, const Exit &exit)
{
	ktest_trace_capture<x86_irq_vector_record> entries, exits;
	KtestProbe<Entry> on_entry(entry, probe_vector, &entries);
	KtestProbe<Exit> on_exit(exit, probe_vector, &exits);
	KT_ASSERT_EQ(on_entry.result(), 0);
	KT_ASSERT_EQ(on_exit.result(), 0);
	raise_here(vector);
	KT_ASSERT(ktest_wait_bounded([&] { return entries.seen() > 0 && exits.seen() > 0; }));
	x86_irq_vector_record r = {};
	KT_EXPECT(entries.find([](const auto &) { return true; }, &r));
	KT_EXPECT_EQ(r.vector, static_cast<int>(vector));
	KT_EXPECT(exits.find([](const auto &) { return true; }, &r));
	KT_EXPECT_EQ(r.vector, static_cast<int>(vector));
}

} // namespace

KTEST(therm_throt, tracing_handlers_report_their_vector)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	void (*saved_thermal)(void) = smp_thermal_vector;
	void (*saved_threshold)(void) = mce_threshold_vector;
	smp_thermal_vector = counting_hook;
	mce_threshold_vector = counting_hook;
	expect_traced(KT_CURRENT, THERMAL_APIC_VECTOR, trace_thermal_apic_entry, trace_thermal_apic_exit);
	expect_traced(KT_CURRENT, THRESHOLD_APIC_VECTOR, trace_threshold_apic_entry, trace_threshold_apic_exit);
	smp_thermal_vector = saved_thermal;
	mce_threshold_vector = saved_threshold;
}
