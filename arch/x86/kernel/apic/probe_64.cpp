// Choice of the APIC driver: by the MADT's demands while the firmware
// tables are read, and finally by each driver's probe.
#include <asm/apic.h>
#include <asm/x86_init.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>

extern "C" {
// Starts as the flat driver; replaced by the no-op driver without an APIC.
// Modules reach the local APIC through it as the kernel does.
struct apic *apic = &apic_flat;
}
EXPORT_SYMBOL(apic);

// Walked in order; the first that answers wins. x2APIC drivers are not
// part of this kernel (the APIC always runs in xAPIC mode).
static struct apic *const apic_drivers[] = {&apic_physflat, &apic_flat};

extern "C" void __init default_setup_apic_routing(void)
{
	enable_IR_x2apic();
	for (struct apic *drv : apic_drivers) {
		if (drv->probe && drv->probe()) {
			if (apic != drv) {
				apic = drv;
				printk(KERN_INFO "Switched APIC routing to %s.\n", apic->name);
			}
			break;
		}
	}
	if (x86_platform.apic_post_init)
		x86_platform.apic_post_init();
}

extern "C" int __init default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (struct apic *drv : apic_drivers) {
		if (drv->acpi_madt_oem_check && drv->acpi_madt_oem_check(oem_id, oem_table_id)) {
			if (apic != drv) {
				apic = drv;
				printk(KERN_INFO "Setting APIC routing to %s.\n", apic->name);
			}
			return 1;
		}
	}
	return 0;
}

extern "C" void __init apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v))
{
	for (struct apic *drv : apic_drivers)
		drv->eoi_write = eoi_write;
}
