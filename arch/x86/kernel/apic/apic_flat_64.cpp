// The flat (logical, up to eight processors) and physical flat xAPIC
// drivers.
#include <acpi/acpixf.h>
#include <asm/apic.h>
#include <asm/irqflags.h>
#include <asm/irq_vectors.h>
#include <asm/smp.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>

#define NMI_VECTOR 0x02

void physflat_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *)
{
	cpumask_clear(retmask);
	cpumask_set_cpu(static_cast<unsigned int>(cpu), retmask);
}

namespace {

const struct cpumask *online_target_cpus()
{
	return cpu_online_mask;
}

int flat_acpi_madt_oem_check(char *, char *)
{
	return 1;
}

int flat_apic_id_valid(int apicid)
{
	return apicid < 255;
}

int flat_apic_id_registered()
{
	unsigned int id = (apic_read(APIC_ID) >> 24) & 0xff;
	return default_check_phys_apicid_present(static_cast<int>(id));
}

void flat_vector_allocation_domain(int, struct cpumask *retmask, const struct cpumask *)
{
	// All eight logical destinations share each vector.
	cpumask_clear(retmask);
	cpumask_bits(retmask)[0] = 0xff;
}

void flat_init_apic_ldr()
{
	unsigned long num = static_cast<unsigned long>(smp_processor_id());
	unsigned long id = 1UL << num;
	apic_write(APIC_DFR, static_cast<u32>(APIC_DFR_FLAT));
	unsigned long val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
	val |= (id & 0xff) << 24;
	apic_write(APIC_LDR, static_cast<u32>(val));
}

int flat_phys_pkg_id(int initial_apic_id, int index_msb)
{
	return initial_apic_id >> index_msb;
}

unsigned int flat_get_apic_id(unsigned long x)
{
	return static_cast<unsigned int>((x >> 24) & 0xff);
}

unsigned long set_apic_id(unsigned int id)
{
	return (id & 0xffUL) << 24;
}

void _flat_send_IPI_mask(unsigned long mask, int vector)
{
	IrqSaveGuard irqs_off;
	__default_send_IPI_dest_field(static_cast<unsigned int>(mask), vector, apic->dest_logical);
}

void flat_send_IPI_mask(const struct cpumask *cpumask, int vector)
{
	_flat_send_IPI_mask(cpumask_bits(cpumask)[0], vector);
}

void flat_send_IPI_mask_allbutself(const struct cpumask *cpumask, int vector)
{
	unsigned long mask = cpumask_bits(cpumask)[0];
	int cpu = smp_processor_id();
	if (cpu < 64)
		mask &= ~(1UL << cpu);
	_flat_send_IPI_mask(mask, vector);
}

void flat_send_IPI_allbutself(int vector)
{
	int cpu = smp_processor_id();
	if (cpumask_weight(cpu_online_mask) == 1 && cpumask_test_cpu(cpu, cpu_online_mask))
		return;
	flat_send_IPI_mask_allbutself(cpu_online_mask, vector);
}

void flat_send_IPI_all(int vector)
{
	if (vector == NMI_VECTOR)
		flat_send_IPI_mask(cpu_online_mask, vector);
	else
		__default_send_IPI_shortcut(APIC_DEST_ALLINC, vector, apic->dest_logical);
}

// The dump of a processor that did not start waits on remote reads it
// may never answer: only at "apic=debug".
void inquire_remote_apic(int apicid)
{
	if (apic_verbosity_at_least(APIC_DEBUG))
		__inquire_remote_apic(apicid);
}

int physflat_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	if (acpi_gbl_FADT.header.revision >= 3 && (acpi_gbl_FADT.flags & ACPI_FADT_APIC_PHYSICAL)) {
		printk(KERN_DEBUG "system APIC only can use physical flat");
		return 1;
	}
	if (!strncmp(oem_id, "IBM", 3) && !strncmp(oem_table_id, "EXA", 3)) {
		printk(KERN_DEBUG "IBM Summit detected, will use apic physical");
		return 1;
	}
	return 0;
}

int physflat_cpu_mask_to_apicid_and(const struct cpumask *a, const struct cpumask *b, unsigned int *apicid)
{
	for (unsigned int cpu = cpumask_first_and(a, b); cpu < static_cast<unsigned int>(nr_cpu_ids);
	     cpu = static_cast<unsigned int>(cpumask_next_and(static_cast<int>(cpu), a, b))) {
		if (cpu_online(cpu)) {
			*apicid = early_per_cpu(x86_cpu_to_apicid, cpu);
			return 0;
		}
	}
	return -EINVAL;
}

void physflat_send_IPI_allbutself(int vector)
{
	default_send_IPI_mask_allbutself_phys(cpu_online_mask, vector);
}

void physflat_send_IPI_all(int vector)
{
	default_send_IPI_mask_sequence_phys(cpu_online_mask, vector);
}

int physflat_probe()
{
	return apic == &apic_physflat || num_possible_cpus() > 8;
}

int flat_probe()
{
	return 1;
}

// Both drivers drive the same memory-mapped xAPIC with eight-bit
// identifiers and differ only in how a destination is named: a logical
// bitmap of at most eight processors, or one physical identifier at a time.
// The physical driver is therefore the flat one with its addressing
// replaced, built at compile time so neither table waits for constructors.
constexpr struct apic flat_driver()
{
	return {
		.name = "flat",
		.probe = flat_probe,
		.acpi_madt_oem_check = flat_acpi_madt_oem_check,
		.apic_id_valid = flat_apic_id_valid,
		.apic_id_registered = flat_apic_id_registered,
		.irq_delivery_mode = 1,
		.irq_dest_mode = 1,
		.target_cpus = online_target_cpus,
		.disable_esr = 0,
		.dest_logical = APIC_DEST_LOGICAL,
		.check_apicid_used = nullptr,
		.check_apicid_present = nullptr,
		.vector_allocation_domain = flat_vector_allocation_domain,
		.init_apic_ldr = flat_init_apic_ldr,
		.ioapic_phys_id_map = nullptr,
		.setup_apic_routing = nullptr,
		.multi_timer_check = nullptr,
		.cpu_present_to_apicid = default_cpu_present_to_apicid,
		.apicid_to_cpu_present = nullptr,
		.setup_portio_remap = nullptr,
		.check_phys_apicid_present = default_check_phys_apicid_present,
		.enable_apic_mode = nullptr,
		.phys_pkg_id = flat_phys_pkg_id,
		.mps_oem_check = nullptr,
		.get_apic_id = flat_get_apic_id,
		.set_apic_id = set_apic_id,
		.apic_id_mask = 0xFFUL << 24,
		.cpu_mask_to_apicid_and = flat_logical_cpu_mask_to_apicid_and,
		.send_IPI_mask = flat_send_IPI_mask,
		.send_IPI_mask_allbutself = flat_send_IPI_mask_allbutself,
		.send_IPI_allbutself = flat_send_IPI_allbutself,
		.send_IPI_all = flat_send_IPI_all,
		.send_IPI_self = apic_send_IPI_self,
		.wakeup_secondary_cpu = nullptr,
		.trampoline_phys_low = 0x467,
		.trampoline_phys_high = 0x469,
		.wait_for_init_deassert = false,
		.smp_callin_clear_local_apic = nullptr,
		.inquire_remote_apic = inquire_remote_apic,
		.read = native_apic_mem_read,
		.write = native_apic_mem_write,
		.eoi_write = native_apic_mem_write,
		.icr_read = native_apic_icr_read,
		.icr_write = native_apic_icr_write,
		.wait_icr_idle = native_apic_wait_icr_idle,
		.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	};
}

constexpr struct apic physflat_driver()
{
	struct apic a = flat_driver();
	a.name = "physical flat";
	a.probe = physflat_probe;
	a.acpi_madt_oem_check = physflat_acpi_madt_oem_check;
	a.irq_delivery_mode = 0;
	a.irq_dest_mode = 0;
	a.dest_logical = 0;
	a.vector_allocation_domain = physflat_vector_allocation_domain;
	a.cpu_mask_to_apicid_and = physflat_cpu_mask_to_apicid_and;
	a.send_IPI_mask = default_send_IPI_mask_sequence_phys;
	a.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_phys;
	a.send_IPI_allbutself = physflat_send_IPI_allbutself;
	a.send_IPI_all = physflat_send_IPI_all;
	return a;
}

} // namespace

extern "C" {

constinit struct apic apic_flat = flat_driver();
constinit struct apic apic_physflat = physflat_driver();

} // extern "C"
