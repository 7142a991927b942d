// Interrupt-command-register primitives of the xAPIC and the generic
// physical-destination IPI senders.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/irqflags.h>
#include <asm/irq_vectors.h>
#include <asm/processor.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/smp.h>

#define NMI_VECTOR 0x02

static inline unsigned int prepare_ICR(unsigned int shortcut, int vector, unsigned int dest)
{
	unsigned int icr = shortcut | dest;
	if (vector == NMI_VECTOR)
		icr |= APIC_DM_NMI;
	else
		icr |= APIC_DM_FIXED | static_cast<unsigned int>(vector);
	return icr;
}

extern "C" {

void native_apic_wait_icr_idle(void)
{
	while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

// At most 1,001 reads 100 us apart, about 100 ms; reports the busy bit
// that remained. Every wait between two reads is counted.
u32 native_safe_apic_wait_icr_idle(void)
{
	constexpr int max_reads = 1001;
	for (int reads = 1;; reads++) {
		u32 send_status = apic_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status || reads == max_reads)
			return send_status;
		inc_irq_stat(icr_read_retry_count);
		udelay(100);
	}
}

void native_apic_icr_write(u32 low, u32 id)
{
	IrqSaveGuard irqs_off;
	apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(id));
	apic_write(APIC_ICR, low);
}

u64 native_apic_icr_read(void)
{
	u32 icr1 = apic_read(APIC_ICR);
	u32 icr2 = apic_read(APIC_ICR2);
	return icr1 | (static_cast<u64>(icr2) << 32);
}

void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest)
{
	native_apic_wait_icr_idle();
	apic_write(APIC_ICR, prepare_ICR(shortcut, vector, dest));
}

void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest)
{
	if (vector == NMI_VECTOR)
		native_safe_apic_wait_icr_idle();
	else
		native_apic_wait_icr_idle();
	apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(mask));
	apic_write(APIC_ICR, prepare_ICR(0, vector, dest));
}

void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
	IrqSaveGuard irqs_off;
	for (unsigned int cpu = cpumask_first(mask); cpu < static_cast<unsigned int>(nr_cpu_ids);
	     cpu = cpumask_next(static_cast<int>(cpu), mask))
		__default_send_IPI_dest_field(early_per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
}

void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
	unsigned int this_cpu = static_cast<unsigned int>(smp_processor_id());
	IrqSaveGuard irqs_off;
	for (unsigned int cpu = cpumask_first(mask); cpu < static_cast<unsigned int>(nr_cpu_ids);
	     cpu = cpumask_next(static_cast<int>(cpu), mask)) {
		if (cpu == this_cpu)
			continue;
		__default_send_IPI_dest_field(early_per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	}
}

void apic_send_IPI_self(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_SELF, vector, APIC_DEST_PHYSICAL);
}

int default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu < nr_cpu_ids && cpu_present(static_cast<unsigned int>(mps_cpu)))
		return static_cast<int>(early_per_cpu(x86_bios_cpu_apicid, mps_cpu));
	return BAD_APICID;
}

int default_check_phys_apicid_present(int phys_apicid)
{
	return (phys_cpu_present_map[phys_apicid / 64] >> (phys_apicid % 64)) & 1;
}

} // extern "C"

// Flat logical addressing names at most eight online processors by a bitmap
// of their numbers; the flat driver and the placeholder one both hand out
// destinations this way.
int flat_logical_cpu_mask_to_apicid_and(const struct cpumask *a, const struct cpumask *b, unsigned int *apicid)
{
	unsigned long cpus = cpumask_bits(a)[0] & cpumask_bits(b)[0] & cpumask_bits(cpu_online_mask)[0];
	cpus &= 0xff;
	if (!cpus)
		return -EINVAL;
	*apicid = static_cast<unsigned int>(cpus);
	return 0;
}
