// The x86 PCI start-up: the choice of configuration mechanism at the
// "arch" level, the operations of every root bus, and the legacy scan of
// bus 0 at the "subsys" level (this kernel has no ACPI host-bridge
// description, so the scan always starts from bus 0).
#include <asm/pci_x86.h>
#include <asm/pci-direct.h>
#include <asm/x86_init.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <asm/numa.h>
#include <varno/printk.h>
#include <varno/slab.h>

extern "C" {

constinit const struct pci_raw_ops *raw_pci_ops = nullptr;
constinit const struct pci_raw_ops *raw_pci_ext_ops = nullptr;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->read(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->write(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

bool pci_ext_cfg_avail(void) { return raw_pci_ext_ops != nullptr; }

} // extern "C"

namespace {

int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return raw_pci_write(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

} // namespace

extern "C" {

constinit struct pci_ops pci_root_ops = {pci_read, pci_write};
// Set by the "lastbus=" and "routeirq" keywords of "pci=".
constinit int pcibios_last_bus = -1;
constinit int pci_routeirq;

struct pci_bus *pcibios_scan_root(int busnum)
{
	auto *sd = static_cast<struct pci_sysdata *>(kzalloc(sizeof(struct pci_sysdata), GFP_KERNEL));
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, skipping PCI bus %02x\n", busnum);
		return nullptr;
	}
	sd->node = NUMA_NO_NODE;
	printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busnum);
	struct pci_bus *bus = pci_scan_bus(busnum, &pci_root_ops, sd);
	if (!bus)
		kfree(sd);
	return bus;
}

} // extern "C"

static int __init pci_subsys_init(void)
{
	// Without ACPI root bridges (the platform's init slot finds none),
	// the legacy scan of bus 0.
	if (!x86_init.pci.init || x86_init.pci.init()) {
		if (!raw_pci_ops) {
			printk(KERN_INFO "PCI: System does not support PCI\n");
			return 0;
		}
		printk(KERN_INFO "PCI: Probing PCI hardware\n");
		pcibios_scan_root(0);
	}
	if (x86_init.pci.init_irq)
		x86_init.pci.init_irq();
	return 0;
}
subsys_initcall(pci_subsys_init);
