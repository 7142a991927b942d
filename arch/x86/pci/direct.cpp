// Configuration mechanism 1: the address of a register written to port
// 0xCF8, its data at 0xCFC. Every port sequence runs under
// pci_config_lock with interrupts off, as the two ports are shared state.
#include <asm/io.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <asm/reboot.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

namespace {

constexpr u16 PCI_CONF1_ADDRESS_PORT = 0xcf8;
constexpr u16 PCI_CONF1_DATA_PORT = 0xcfc;

constinit DEFINE_RAW_SPINLOCK(pci_config_lock); // guards the address and data ports

// The type 1 address: enable bit, extended register bits 11:8 in 27:24,
// bus, devfn, and register bits 7:2.
constexpr u32 pci_conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
	return 0x80000000u | ((static_cast<u32>(reg) & 0xf00) << 16) | (bus << 16) | (devfn << 8) |
	       (static_cast<u32>(reg) & 0xfc);
}
static_assert(pci_conf1_address(1, 0x08, 0x104) == 0x81010804u);

int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	if (seg || bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
		*value = 0xffffffffu;
		return -EINVAL;
	}
	RawSpinLockIrqSaveGuard guard(pci_config_lock);
	outl(pci_conf1_address(bus, devfn, reg), PCI_CONF1_ADDRESS_PORT);
	switch (len) {
	case 1:
		*value = inb(static_cast<u16>(PCI_CONF1_DATA_PORT + (reg & 3)));
		break;
	case 2:
		*value = inw(static_cast<u16>(PCI_CONF1_DATA_PORT + (reg & 2)));
		break;
	case 4:
		*value = inl(PCI_CONF1_DATA_PORT);
		break;
	default:
		break;
	}
	return 0;
}

int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (seg || bus > 255 || devfn > 255 || reg < 0 || reg > 4095)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(pci_config_lock);
	outl(pci_conf1_address(bus, devfn, reg), PCI_CONF1_ADDRESS_PORT);
	switch (len) {
	case 1:
		outb(static_cast<u8>(value), static_cast<u16>(PCI_CONF1_DATA_PORT + (reg & 3)));
		break;
	case 2:
		outw(static_cast<u16>(value), static_cast<u16>(PCI_CONF1_DATA_PORT + (reg & 2)));
		break;
	case 4:
		outl(value, PCI_CONF1_DATA_PORT);
		break;
	default:
		break;
	}
	return 0;
}

// Whether bus 0 shows a host bridge, a display, or an Intel or Compaq
// function through the candidate operations. Machines whose firmware
// dates from 2001 or later pass at once; this kernel reads no firmware
// date, so the bus is always looked at.
bool pci_sanity_check(const struct pci_raw_ops *o)
{
	if (pci_probe & PCI_NO_CHECKS)
		return true;
	for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
		u32 x;
		if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x))
			continue;
		if (x == 0x0600 || x == 0x0300)
			return true;
		if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x))
			continue;
		if (x == PCI_VENDOR_ID_INTEL || x == 0x0e11)
			return true;
	}
	return false;
}

bool pci_check_type1()
{
	IrqSaveGuard irqs_off;
	outb(0x01, 0xcfb);
	const u32 kept = inl(PCI_CONF1_ADDRESS_PORT);
	outl(0x80000000u, PCI_CONF1_ADDRESS_PORT);
	const bool works = inl(PCI_CONF1_ADDRESS_PORT) == 0x80000000u && pci_sanity_check(&pci_direct_conf1);
	outl(kept, PCI_CONF1_ADDRESS_PORT);
	return works;
}

} // namespace

extern "C" {

constinit const struct pci_raw_ops pci_direct_conf1 = {pci_conf1_read, pci_conf1_write};

// Type 2 is not built: the machines this kernel runs on all have type 1.
int pci_direct_probe(void)
{
	if (!(pci_probe & PCI_PROBE_CONF1))
		return 0;
	struct resource *region = request_region(PCI_CONF1_ADDRESS_PORT, 8, "PCI conf1");
	if (!region)
		return 0;
	if (pci_check_type1()) {
		raw_pci_ops = &pci_direct_conf1;
		port_cf9_safe = true;
		return 1;
	}
	release_region(PCI_CONF1_ADDRESS_PORT, 8);
	return 0;
}

void pci_direct_init(int type)
{
	if (type == 0)
		return;
	printk(KERN_INFO "PCI: Using configuration type %d for base access\n", type);
	if (type == 1) {
		raw_pci_ops = &pci_direct_conf1;
		if (raw_pci_ext_ops)
			return;
		if (!(pci_probe & PCI_HAS_IO_ECS))
			return;
		printk(KERN_INFO "PCI: Using configuration type 1 for extended access\n");
		raw_pci_ext_ops = &pci_direct_conf1;
	}
}

} // extern "C"
