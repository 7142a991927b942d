// Which APIC send each IPI request makes: a copy of the running driver
// whose two mask senders record on the test processor (interrupts off,
// nothing sent) and pass through on every other one.
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <asm/smp.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/smp.h>

namespace {

enum class Sent { NOTHING, MASK, ALL_BUT_SELF };

int recording_cpu = -1;
struct apic *running;
Sent sent;
int sent_vector;
struct cpumask sent_mask;

bool recording()
{
	return smp_processor_id() == __atomic_load_n(&recording_cpu, __ATOMIC_RELAXED);
}

void recording_send_IPI_mask(const struct cpumask *mask, int vector)
{
	if (!recording())
		return running->send_IPI_mask(mask, vector);
	sent = Sent::MASK;
	sent_vector = vector;
	cpumask_copy(&sent_mask, mask);
}

void recording_send_IPI_allbutself(int vector)
{
	if (!recording())
		return running->send_IPI_allbutself(vector);
	sent = Sent::ALL_BUT_SELF;
	sent_vector = vector;
}

template <typename Request>
void record(Request request)
{
	static struct apic recorder;
	running = apic;
	recorder = *running;
	recorder.send_IPI_mask = recording_send_IPI_mask;
	recorder.send_IPI_allbutself = recording_send_IPI_allbutself;
	IrqSaveGuard irqs_off;
	sent = Sent::NOTHING;
	sent_vector = -1;
	__atomic_store_n(&recording_cpu, smp_processor_id(), __ATOMIC_RELAXED);
	__atomic_store_n(&apic, &recorder, __ATOMIC_RELEASE);
	request();
	__atomic_store_n(&apic, running, __ATOMIC_RELEASE);
	__atomic_store_n(&recording_cpu, -1, __ATOMIC_RELAXED);
}

} // namespace

// The broadcast reaches every processor that is up, so it is used only
// when the mask is all the others and none is still on its way up.
KTEST(smp_ipi, call_function_broadcasts_only_while_every_online_processor_has_started)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	PreemptDisableGuard one_cpu;
	static struct cpumask others;
	cpumask_copy(&others, cpu_online_mask);
	cpumask_clear_cpu(static_cast<unsigned int>(smp_processor_id()), &others);

	record([] { native_send_call_func_ipi(&others); });
	KT_EXPECT(sent == Sent::ALL_BUT_SELF);
	KT_EXPECT_EQ(sent_vector, CALL_FUNCTION_VECTOR);

	// A processor that has been called out but is not yet online.
	const unsigned int coming = NR_CPUS - 1;
	KT_ASSERT(!cpu_online(coming) && !cpumask_test_cpu(coming, &cpu_callout_mask));
	cpumask_set_cpu(coming, &cpu_callout_mask);
	record([] { native_send_call_func_ipi(&others); });
	cpumask_clear_cpu(coming, &cpu_callout_mask);
	KT_EXPECT(sent == Sent::MASK);
	KT_EXPECT(cpumask_equal(&sent_mask, &others));
}

KTEST(smp_ipi, call_function_to_some_of_the_others_names_them)
{
	if (num_online_cpus() < 3)
		KT_SKIP("needs three online processors");
	PreemptDisableGuard one_cpu;
	static struct cpumask one_other;
	cpumask_clear(&one_other);
	const unsigned int other = smp_processor_id() ? 0u : 1u;
	KT_ASSERT(cpu_online(other));
	cpumask_set_cpu(other, &one_other);
	record([] { native_send_call_func_ipi(&one_other); });
	KT_EXPECT(sent == Sent::MASK);
	KT_EXPECT(cpumask_equal(&sent_mask, &one_other));
}

KTEST(smp_ipi, single_requests_go_to_one_processor_and_never_to_an_offline_one)
{
	PreemptDisableGuard one_cpu;
	static int target;
	target = static_cast<int>(cpumask_first(cpu_online_mask));
	record([] { native_send_call_func_single_ipi(target); });
	KT_EXPECT(sent == Sent::MASK);
	KT_EXPECT_EQ(sent_vector, CALL_FUNCTION_SINGLE_VECTOR);
	KT_EXPECT(cpumask_equal(&sent_mask, cpumask_of(static_cast<unsigned int>(target))));

	record([] { native_smp_send_reschedule(target); });
	KT_EXPECT(sent == Sent::MASK);
	KT_EXPECT_EQ(sent_vector, RESCHEDULE_VECTOR);

	// Warned about, and nothing sent.
	record([] { native_smp_send_reschedule(NR_CPUS - 1); });
	KT_EXPECT(sent == Sent::NOTHING);
}
