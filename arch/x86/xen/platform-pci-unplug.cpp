// Unplugging a hardware-virtual guest's emulated disks and network cards:
// the device model behind the Xen platform PCI device's I/O ports removes
// them on request, so that the paravirtual front ends drive the same disks
// and networks without a second path to them. The boot option
// xen_emul_unplug= chooses what goes; the value in force tells the front
// ends whether they may bind.
#include "platform_pci_unplug_rules.h"

#include <asm/io.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/xen.h>

namespace {

// The option's bits; set once by the early option, before the guest's
// platform set-up reads it.
constinit u32 xen_emul_unplug;

struct platform_ports {
	u16 inw(u16 port) { return ::inw(port); }
	u8 inb(u16 port) { return ::inb(port); }
	void outw(u16 value, u16 port) { ::outw(value, port); }
	void outl(u32 value, u16 port) { ::outl(value, port); }
};

void log_step(xen_unplug_rules::unplug_event event, u32 value)
{
	using xen_unplug_rules::unplug_event;
	switch (event) {
	case unplug_event::bad_magic:
		printk(KERN_ERR "Xen Platform PCI: unrecognised magic value\n");
		break;
	case unplug_event::protocol_version:
		printk(KERN_DEBUG "Xen Platform PCI: I/O protocol version %d\n", static_cast<int>(value));
		break;
	case unplug_event::unknown_protocol:
		printk(KERN_WARNING "Xen Platform PCI: unknown I/O protocol version");
		break;
	case unplug_event::blacklisted:
		printk(KERN_ERR "Xen Platform: blacklisted by host\n");
		break;
	case unplug_event::default_nics:
		printk(KERN_INFO "Netfront and the Xen platform PCI driver have been compiled for this kernel: "
				 "unplug emulated NICs.\n");
		break;
	case unplug_event::default_disks:
		printk(KERN_INFO "Blkfront and the Xen platform PCI driver have been compiled for this kernel: "
				 "unplug emulated disks.\n"
				 "You might have to change the root device\n"
				 "from /dev/hd[a-d] to /dev/xvd[a-d]\n"
				 "in your root= kernel command line option\n");
		break;
	}
}

xen_unplug_rules::guest guest_kind()
{
	if (xen_pv_domain())
		return xen_unplug_rules::guest::pv;
	if (xen_hvm_domain())
		return xen_unplug_rules::guest::hvm;
	return xen_unplug_rules::guest::none;
}

int __init parse_xen_emul_unplug(char *arg)
{
	if (!arg)
		return 0;
	xen_emul_unplug |= xen_unplug_rules::parse_emul_unplug(arg, [](const char *rest) {
		printk(KERN_WARNING "unrecognised option '%s' in parameter 'xen_emul_unplug'\n", rest);
	});
	return 0;
}
early_param("xen_emul_unplug", parse_xen_emul_unplug);

} // namespace

extern "C" {

// The unplug bits in force; 0 until the unplug step ran and unplugged.
constinit u32 xen_platform_pci_unplug;
EXPORT_SYMBOL_GPL(xen_platform_pci_unplug);

void __init xen_unplug_emulated_devices(void)
{
	platform_ports ports;
	xen_platform_pci_unplug = xen_unplug_rules::unplug_emulated_devices(xen_emul_unplug, ports, log_step);
}

bool xen_has_pv_devices(void) { return xen_unplug_rules::has_pv_devices(guest_kind(), xen_platform_pci_unplug); }
EXPORT_SYMBOL_GPL(xen_has_pv_devices);

bool xen_has_pv_nic_devices(void)
{
	return xen_unplug_rules::has_pv_nic_or_disk_devices(guest_kind(), xen_platform_pci_unplug);
}
EXPORT_SYMBOL_GPL(xen_has_pv_nic_devices);

bool xen_has_pv_disk_devices(void)
{
	return xen_unplug_rules::has_pv_nic_or_disk_devices(guest_kind(), xen_platform_pci_unplug);
}
EXPORT_SYMBOL_GPL(xen_has_pv_disk_devices);

bool xen_has_pv_and_legacy_disk_devices(void)
{
	return xen_unplug_rules::has_pv_and_legacy_disk_devices(guest_kind(), xen_platform_pci_unplug);
}
EXPORT_SYMBOL_GPL(xen_has_pv_and_legacy_disk_devices);

} // extern "C"
