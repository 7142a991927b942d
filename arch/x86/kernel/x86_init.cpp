// Defaults of the platform operation tables.
//
// Platform code (hypervisor detection, OEM and IOMMU detection) overwrites
// slots before the step that calls them. Slots whose default belongs to a
// subsystem this kernel does not have are left empty, and their callers
// skip them.
#include <asm/apic.h>
#include <asm/e820.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/paravirt.h>
#include <asm/pci_x86.h>
#include <asm/pgtable.h>
#include <asm/probe_roms.h>
#include <asm/rtc.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/init.h>
#include <varno/msi.h>

extern "C" {

// Also the default of per-processor slots, so it outlives start-up.
void x86_init_noop(void)
{
}

void __init x86_init_uint_noop(unsigned int)
{
}

int __init iommu_init_noop(void)
{
	return 0;
}

void iommu_shutdown_noop(void)
{
}

// The legacy ISA hole: the video memory and the BIOS ROMs.
bool is_ISA_range(u64 start, u64 end)
{
	return start >= 0xa0000 && end <= 0x100000;
}

} // extern "C"

static void default_nmi_init(void)
{
}

// The system control port B: parity and I/O check status of an NMI.
static unsigned char default_get_nmi_reason(void)
{
	return inb(PIT_PORT_B);
}

static int default_i8042_detect(void)
{
	return 1;
}

extern "C" {

struct x86_init_ops x86_init __initdata = {
	// resources
	{
		probe_roms,
		reserve_standard_io_resources,
		default_machine_specific_memory_setup,
	},
	// mpparse
	{
		x86_init_uint_noop, // mpc_record
		x86_init_noop,      // setup_ioapic_ids
		default_mpc_apic_id,
		default_smp_read_mpc_oem,
		nullptr, // mpc_oem_pci_bus
		default_mpc_oem_bus_info,
		default_find_smp_config,
		default_get_smp_config,
	},
	// irqs
	{
		nullptr,       // pre_vector_init
		nullptr,       // intr_init
		x86_init_noop, // trap_init
	},
	// oem
	{
		x86_init_noop, // arch_setup
		default_banner,
	},
	// paging
	{
		paging_init, // pagetable_init
	},
	// timers
	{
		setup_boot_APIC_clock, // setup_percpu_clockev
		x86_init_noop, // tsc_pre_init
		hpet_time_init, // timer_init
		x86_init_noop, // wallclock_init
	},
	// iommu
	{
		iommu_init_noop,
	},
	// pci
	{
		nullptr, // arch_init
		pci_acpi_init, // init: ACPI root bridges and interrupt routing
		pcibios_irq_init, // init_irq: BIOS routing, unless ACPI routes
		pcibios_fixup_irqs, // fixup_irqs
	},
};

struct x86_cpuinit_ops x86_cpuinit = {
	setup_secondary_APIC_clock, // setup_percpu_clockev
	x86_init_noop, // early_percpu_clock_init
	nullptr,       // fixup_cpu_id
};

struct x86_platform_ops x86_platform = {
	native_calibrate_tsc,
	mach_get_cmos_time,
	mach_set_rtc_mmss,
	iommu_shutdown_noop,
	is_ISA_range,
	default_nmi_init,
	default_get_nmi_reason,
	default_i8042_detect,
	tsc_save_sched_clock_state,
	tsc_restore_sched_clock_state,
	nullptr, // apic_post_init
};

struct x86_msi_ops x86_msi = {
	.setup_msi_irqs = native_setup_msi_irqs,
	.compose_msi_msg = native_compose_msi_msg,
	.teardown_msi_irq = native_teardown_msi_irq,
	.teardown_msi_irqs = default_teardown_msi_irqs,
	.restore_msi_irqs = default_restore_msi_irqs,
	.setup_hpet_msi = nullptr,
	.msi_mask_irq = default_msi_mask_irq,
	.msix_mask_irq = default_msix_mask_irq,
};

struct x86_io_apic_ops x86_io_apic_ops = {
	native_io_apic_init_mappings,
	native_io_apic_read,
	native_io_apic_write,
	native_io_apic_modify,
	native_disable_io_apic,
	native_io_apic_print_entries,
	native_ioapic_set_affinity,
	native_setup_ioapic_entry,
	native_eoi_ioapic_pin,
};

} // extern "C"
