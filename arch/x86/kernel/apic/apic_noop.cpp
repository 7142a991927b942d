// The driver of a machine without a usable local APIC: register access
// reads 0 and writes nothing, and no IPI is sent.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/mpspec.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

// Touching a register is a fault of the caller when the processor does
// have an APIC that was not switched off.
bool unexpected_access()
{
	return boot_cpu_has(X86_FEATURE_APIC) && !disable_apic;
}

u32 noop_apic_read(u32)
{
	WARN_ON_ONCE(unexpected_access());
	return 0;
}

void noop_apic_write(u32, u32)
{
	WARN_ON_ONCE(unexpected_access());
}

void noop_send_IPI_mask(const struct cpumask *, int) {}
void noop_send_IPI_allbutself(int) {}
void noop_send_IPI_all(int) {}
void noop_send_IPI_self(int) {}
void noop_apic_wait_icr_idle() {}
u32 noop_safe_apic_wait_icr_idle() { return 0; }
u64 noop_apic_icr_read() { return 0; }
void noop_apic_icr_write(u32, u32) {}
void noop_init_apic_ldr() {}
int noop_wakeup_secondary_cpu(int, unsigned long) { return -1; }
int noop_probe() { return 0; }
int noop_apic_id_valid(int apicid) { return apicid < 255; }
unsigned int noop_get_apic_id(unsigned long) { return 0; }
int noop_phys_pkg_id(int, int) { return 0; }

int noop_apic_id_registered()
{
	return phys_cpu_present_map[0] & 1;
}

const struct cpumask *noop_target_cpus()
{
	return cpumask_of(0);
}

unsigned long noop_check_apicid_used(const unsigned long *map, int apicid)
{
	return (map[apicid / 64] >> (apicid % 64)) & 1;
}

unsigned long noop_check_apicid_present(int apicid)
{
	return static_cast<unsigned long>(default_check_phys_apicid_present(apicid));
}

// Vectors go to the processor itself, as in the physical drivers; only the
// boot processor is expected to take them.
void noop_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *mask)
{
	if (cpu != 0)
		printk(KERN_WARNING "APIC: Vector allocated for non-BSP cpu\n");
	physflat_vector_allocation_domain(cpu, retmask, mask);
}

void noop_ioapic_phys_id_map(const unsigned long *phys_map, unsigned long *retmap)
{
	memcpy(retmap, phys_map, MAX_LOCAL_APIC / 8);
}

void noop_apicid_to_cpu_present(int phys_apicid, unsigned long *retmap)
{
	memset(retmap, 0, MAX_LOCAL_APIC / 8);
	retmap[phys_apicid / 64] |= 1UL << (phys_apicid % 64);
}

} // namespace

extern "C" {
struct apic apic_noop = {
	.name = "noop",
	.probe = noop_probe,
	.acpi_madt_oem_check = nullptr,
	.apic_id_valid = noop_apic_id_valid,
	.apic_id_registered = noop_apic_id_registered,
	.irq_delivery_mode = 1,
	.irq_dest_mode = 1,
	.target_cpus = noop_target_cpus,
	.disable_esr = 0,
	.dest_logical = APIC_DEST_LOGICAL,
	.check_apicid_used = noop_check_apicid_used,
	.check_apicid_present = noop_check_apicid_present,
	.vector_allocation_domain = noop_vector_allocation_domain,
	.init_apic_ldr = noop_init_apic_ldr,
	.ioapic_phys_id_map = noop_ioapic_phys_id_map,
	.setup_apic_routing = nullptr,
	.multi_timer_check = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = noop_apicid_to_cpu_present,
	.setup_portio_remap = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.enable_apic_mode = nullptr,
	.phys_pkg_id = noop_phys_pkg_id,
	.mps_oem_check = nullptr,
	.get_apic_id = noop_get_apic_id,
	.set_apic_id = nullptr,
	.apic_id_mask = 0x0FUL << 24,
	.cpu_mask_to_apicid_and = flat_logical_cpu_mask_to_apicid_and,
	.send_IPI_mask = noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask,
	.send_IPI_allbutself = noop_send_IPI_allbutself,
	.send_IPI_all = noop_send_IPI_all,
	.send_IPI_self = noop_send_IPI_self,
	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.trampoline_phys_low = 0x467,
	.trampoline_phys_high = 0x469,
	.wait_for_init_deassert = false,
	.smp_callin_clear_local_apic = nullptr,
	.inquire_remote_apic = nullptr,
	.read = noop_apic_read,
	.write = noop_apic_write,
	.eoi_write = noop_apic_write,
	.icr_read = noop_apic_icr_read,
	.icr_write = noop_apic_icr_write,
	.wait_icr_idle = noop_apic_wait_icr_idle,
	.safe_wait_icr_idle = noop_safe_apic_wait_icr_idle,
};
}
