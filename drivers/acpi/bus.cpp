// ACPI core start-up.
//
// Present form: the interpreter is not built yet, so neither is the part
// of the start-up that needs it (loading the namespace, the SCI, the
// platform _OSC). What stands is the /sys/firmware/acpi directory, its
// hot-plug switches and the registration of the scan handlers.
#include <acpi/acpi_bus.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/printk.h>

extern "C" {
extern struct kobject *acpi_kobj;
int acpi_sysfs_init(void);
}

extern "C" void __init acpi_early_init(void)
{
}

namespace {

int __init acpi_init(void)
{
	if (acpi_disabled) {
		printk(KERN_INFO "ACPI: Interpreter disabled.\n");
		return -ENODEV;
	}
	acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	if (!acpi_kobj)
		printk(KERN_WARNING "%s: kset create error\n", "acpi_init");
	acpi_sysfs_init();
	// With ACPI running, MMCONFIG windows the early set-up could not
	// confirm are checked against the motherboard reservations.
	pci_mmcfg_late_init();
	acpi_scan_init();
	return 0;
}

} // namespace

subsys_initcall(acpi_init);
