// Root buses without ACPI host-bridge descriptions: bus 0 and the "peer"
// root buses up to pcibios_last_bus, scanned at the "subsys" level after
// the platform's PCI init found no ACPI root bridges.
#include <asm/numa.h>
#include <asm/pci_x86.h>
#include <asm/x86_init.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>

extern "C" {

struct pci_bus *pcibios_scan_root(int busnum)
{
	auto *sd = static_cast<struct pci_sysdata *>(kzalloc(sizeof(struct pci_sysdata), GFP_KERNEL));
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, skipping PCI bus %02x\n", busnum);
		return nullptr;
	}
	sd->node = x86_pci_root_bus_node(busnum);
	LIST_HEAD(resources);
	x86_pci_root_bus_resources(busnum, &resources);
	printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busnum);
	struct pci_bus *bus = pci_scan_root_bus(nullptr, busnum, &pci_root_ops, sd, &resources);
	if (!bus) {
		pci_free_resource_list(&resources);
		kfree(sd);
	}
	return bus;
}

struct pci_bus *pcibios_scan_specific_bus(int busn)
{
	if (pci_find_bus(0, busn))
		return nullptr;
	for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
		u32 l = 0;
		if (!raw_pci_read(0, static_cast<unsigned int>(busn), devfn, PCI_VENDOR_ID, 2, &l) && l != 0x0000 &&
		    l != 0xffff) {
			printk(KERN_INFO "PCI: Discovered peer bus %02x\n", busn);
			return pcibios_scan_root(busn);
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(pcibios_scan_specific_bus);

} // extern "C"

namespace {

int __init pci_subsys_init(void)
{
	// A non-zero result of the platform's init: no ACPI root bridges. No
	// root bus after it succeeded means the same here, where no ACPI root
	// bridge driver creates them yet.
	const bool acpi_roots = x86_init.pci.init && !x86_init.pci.init();
	// Without a configuration mechanism there is nothing to scan, but the
	// rest still runs: pcibios_init reports it again at warning level.
	if (!acpi_roots || list_empty(&pci_root_buses)) {
		if (!raw_pci_ops) {
			printk(KERN_INFO "PCI: System does not support PCI\n");
		} else {
			printk(KERN_INFO "PCI: Probing PCI hardware\n");
			pcibios_scan_root(0);
		}
	}
	if (pcibios_last_bus > 0 && pcibios_last_bus < 0x100)
		for (int bus = 0; bus <= pcibios_last_bus; bus++)
			pcibios_scan_specific_bus(bus);
	if (x86_init.pci.init_irq)
		x86_init.pci.init_irq();
	pcibios_init();
	return 0;
}
// After the ACPI namespace scan (acpi_init, at the same level), which
// attaches the host bridges the firmware describes and scans their buses.
subsys_initcall_sync(pci_subsys_init);

} // namespace
