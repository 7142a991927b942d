// The xAPIC drivers' IPI senders, as the register writes they make: a
// copy of the running driver whose register access records on the test
// processor (interrupts off, nothing reaches the hardware) and passes
// through on every other one, so their IPIs and acknowledges go on.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/smp.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>

namespace {

constexpr int NMI = 0x02;
constexpr int TEST_VECTOR = 0xEC;

struct register_write {
	u32 reg;
	u32 value;
};

// Touched only by the test processor, with interrupts off.
int recording_cpu = -1;
register_write writes[16];
int nr_writes;
u32 icr_status; // what a read of the ICR answers on the test processor

// An NMI handler on the test processor (the performance counters' re-arm,
// say) reaches the real registers: only the code under test is recorded.
bool recording()
{
	return !in_nmi() && smp_processor_id() == __atomic_load_n(&recording_cpu, __ATOMIC_RELAXED);
}

u32 recording_read(u32 reg)
{
	if (!recording())
		return native_apic_mem_read(reg);
	return reg == APIC_ICR ? icr_status : 0;
}

void recording_write(u32 reg, u32 value)
{
	if (!recording())
		return native_apic_mem_write(reg, value);
	if (nr_writes < static_cast<int>(sizeof(writes) / sizeof(writes[0])))
		writes[nr_writes] = {reg, value};
	nr_writes++;
}

// Runs send with the register access above on this processor, and leaves
// what was written in writes. The other processors go on with the running
// driver's every other slot.
template <typename Send>
void record(Send send, u32 icr = 0)
{
	static struct apic recorder;
	struct apic *saved = apic;
	recorder = *saved;
	recorder.read = recording_read;
	recorder.write = recording_write;
	IrqSaveGuard irqs_off;
	nr_writes = 0;
	icr_status = icr;
	__atomic_store_n(&recording_cpu, smp_processor_id(), __ATOMIC_RELAXED);
	__atomic_store_n(&apic, &recorder, __ATOMIC_RELEASE);
	send();
	__atomic_store_n(&apic, saved, __ATOMIC_RELEASE);
	__atomic_store_n(&recording_cpu, -1, __ATOMIC_RELAXED);
}

// The senders read the running driver's register access (the recorder's
// copy of it) and, in the flat ones, its destination mode.
bool xapic_flat_driver_in_use()
{
	return apic == &apic_flat || apic == &apic_physflat;
}

unsigned int other_online_cpu()
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != static_cast<unsigned int>(smp_processor_id()))
			return cpu;
	return nr_cpu_ids;
}

} // namespace

// Flat logical addressing: one command names every processor of the mask
// by its bit; all-but-self goes through that mask, never the shorthand;
// an NMI to all uses the online mask, other vectors the all shorthand.
KTEST(apic_ipi, flat_sends_name_processors_by_their_logical_bits)
{
	if (apic != &apic_flat)
		KT_SKIP("the flat driver is not in use");
	PreemptDisableGuard one_cpu;
	const unsigned int me = static_cast<unsigned int>(smp_processor_id());
	const unsigned int other = other_online_cpu();
	if (other >= static_cast<unsigned int>(nr_cpu_ids) || other >= 8 || me >= 8)
		KT_SKIP("needs a second online processor among the first eight");
	const u32 online_bits = static_cast<u32>(cpumask_bits(cpu_online_mask)[0] & 0xff);

	record([] { apic_flat.send_IPI_allbutself(TEST_VECTOR); });
	KT_ASSERT_EQ(nr_writes, 2);
	KT_EXPECT_EQ(writes[0].reg, static_cast<u32>(APIC_ICR2));
	KT_EXPECT_EQ(writes[0].value, (online_bits & ~(1u << me)) << 24);
	KT_EXPECT_EQ(writes[1].reg, static_cast<u32>(APIC_ICR));
	KT_EXPECT_EQ(writes[1].value, APIC_DEST_LOGICAL | TEST_VECTOR);

	record([] { apic_flat.send_IPI_all(NMI); });
	KT_ASSERT_EQ(nr_writes, 2);
	KT_EXPECT_EQ(writes[0].value, online_bits << 24);
	KT_EXPECT_EQ(writes[1].value, APIC_DEST_LOGICAL | APIC_DM_NMI);

	record([] { apic_flat.send_IPI_all(TEST_VECTOR); });
	KT_ASSERT_EQ(nr_writes, 1);
	KT_EXPECT_EQ(writes[0].reg, static_cast<u32>(APIC_ICR));
	KT_EXPECT_EQ(writes[0].value, APIC_DEST_ALLINC | APIC_DEST_LOGICAL | TEST_VECTOR);

	record([] { apic_flat.send_IPI_self(TEST_VECTOR); });
	KT_ASSERT_EQ(nr_writes, 1);
	KT_EXPECT_EQ(writes[0].value, APIC_DEST_SELF | TEST_VECTOR);
}

// Physical addressing: one command a processor, lowest number first, to
// its APIC identifier; all-but-self leaves the sender out.
KTEST(apic_ipi, physical_flat_sends_one_command_per_processor)
{
	if (!xapic_flat_driver_in_use())
		KT_SKIP("the flat xAPIC drivers are not in use");
	PreemptDisableGuard one_cpu;
	const unsigned int other = other_online_cpu();
	if (other >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("needs a second online processor");
	const u32 other_id = early_per_cpu(x86_cpu_to_apicid, other);

	record([] { apic_physflat.send_IPI_allbutself(TEST_VECTOR); });
	KT_ASSERT_EQ(nr_writes, 2 * (static_cast<int>(num_online_cpus()) - 1));
	KT_EXPECT_EQ(writes[0].reg, static_cast<u32>(APIC_ICR2));
	KT_EXPECT_EQ(writes[1].value, APIC_DEST_PHYSICAL | TEST_VECTOR);

	static struct cpumask just_other;
	cpumask_clear(&just_other);
	cpumask_set_cpu(other, &just_other);
	record([] { apic_physflat.send_IPI_mask(&just_other, TEST_VECTOR); });
	KT_ASSERT_EQ(nr_writes, 2);
	KT_EXPECT_EQ(writes[0].value, other_id << 24);
	KT_EXPECT_EQ(writes[1].value, APIC_DEST_PHYSICAL | TEST_VECTOR);

	record([] { apic_physflat.send_IPI_mask(cpumask_of(static_cast<unsigned int>(smp_processor_id())), NMI); });
	KT_ASSERT_EQ(nr_writes, 2);
	KT_EXPECT_EQ(writes[1].value, APIC_DM_NMI);
}

// An NMI is sent even when the previous command never completed: its wait
// gives up after 1,001 reads (about 100 ms) and counts each retry, and the
// command is written all the same.
KTEST(apic_ipi, nmi_is_sent_after_the_bounded_wait_gives_up)
{
	if (!xapic_flat_driver_in_use())
		KT_SKIP("the flat xAPIC drivers are not in use");
	PreemptDisableGuard one_cpu;
	const unsigned int before = this_cpu_read(irq_stat.icr_read_retry_count);
	record([] { apic_physflat.send_IPI_mask(cpumask_of(static_cast<unsigned int>(smp_processor_id())), NMI); },
	       APIC_ICR_BUSY);
	KT_EXPECT_EQ(this_cpu_read(irq_stat.icr_read_retry_count) - before, 1000u);
	KT_ASSERT_EQ(nr_writes, 2);
	KT_EXPECT_EQ(writes[0].reg, static_cast<u32>(APIC_ICR2));
	KT_EXPECT_EQ(writes[1].reg, static_cast<u32>(APIC_ICR));
	KT_EXPECT_EQ(writes[1].value, APIC_DM_NMI);
}
