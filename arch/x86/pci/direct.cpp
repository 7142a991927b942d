// The port mechanisms of configuration access. Type 1: the address of a
// register written to port 0xCF8, its data at 0xCFC. Type 2 (older
// chipsets): a function's configuration window opened through 0xCF8 and
// 0xCFA, its registers then at ports 0xC000 | device << 8 | register.
// Every port sequence runs under pci_config_lock with interrupts off, as
// the ports are shared state; callers through the PCI core hold pci_lock,
// which is always taken first.
#include <asm/io.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <asm/reboot.h>
#include <varno/bug.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

namespace {

constexpr u16 PCI_CONF1_ADDRESS_PORT = 0xcf8;
constexpr u16 PCI_CONF1_DATA_PORT = 0xcfc;
constexpr u16 PCI_CONF2_ENABLE_PORT = 0xcf8;
constexpr u16 PCI_CONF2_FORWARD_PORT = 0xcfa;
constexpr u16 PCI_CONF2_WINDOW = 0xc000;

constinit DEFINE_RAW_SPINLOCK(pci_config_lock); // guards the address, data and window ports

// The type 1 address: enable bit, extended register bits 11:8 in 27:24,
// bus, devfn, and register bits 7:2.
constexpr u32 pci_conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
	return 0x80000000u | ((static_cast<u32>(reg) & 0xf00) << 16) | (bus << 16) | (devfn << 8) |
	       (static_cast<u32>(reg) & 0xfc);
}
static_assert(pci_conf1_address(1, 0x08, 0x104) == 0x81010804u);

// The type 1 data port of a register: 0xCFC plus its byte lane (bits 1:0
// for a byte, bit 1 for a word, none for a dword).
constexpr u16 pci_conf1_data_port(int reg, int len)
{
	const int lane = len == 1 ? (reg & 3) : len == 2 ? (reg & 2) : 0;
	return static_cast<u16>(PCI_CONF1_DATA_PORT + lane);
}
static_assert(pci_conf1_data_port(0x43, 1) == 0xcff && pci_conf1_data_port(0x42, 2) == 0xcfe &&
	      pci_conf1_data_port(0x44, 4) == 0xcfc);

// One access of `len` bytes at `port`; any other width touches nothing.
void port_read(u16 port, int len, u32 *value)
{
	pci_raw_access_width(len, [&](auto width) {
		using T = decltype(width);
		if constexpr (sizeof(T) == 1)
			*value = inb(port);
		else if constexpr (sizeof(T) == 2)
			*value = inw(port);
		else
			*value = inl(port);
	});
}

void port_write(u16 port, int len, u32 value)
{
	pci_raw_access_width(len, [&](auto width) {
		using T = decltype(width);
		if constexpr (sizeof(T) == 1)
			outb(static_cast<u8>(value), port);
		else if constexpr (sizeof(T) == 2)
			outw(static_cast<u16>(value), port);
		else
			outl(value, port);
	});
}

int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	if (seg || bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
		*value = 0xffffffffu;
		return -EINVAL;
	}
	RawSpinLockIrqSaveGuard guard(pci_config_lock);
	outl(pci_conf1_address(bus, devfn, reg), PCI_CONF1_ADDRESS_PORT);
	port_read(pci_conf1_data_port(reg, len), len, value);
	return 0;
}

int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (seg || bus > 255 || devfn > 255 || reg < 0 || reg > 4095)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(pci_config_lock);
	outl(pci_conf1_address(bus, devfn, reg), PCI_CONF1_ADDRESS_PORT);
	port_write(pci_conf1_data_port(reg, len), len, value);
	return 0;
}

// The type 2 window of a function: its enable byte, and the port of a
// register of one of the 16 devices it reaches (the register as given,
// whatever the width).
constexpr u8 pci_conf2_enable(unsigned int devfn) { return static_cast<u8>(0xf0 | (PCI_FUNC(devfn) << 1)); }
constexpr u16 pci_conf2_port(unsigned int devfn, int reg)
{
	return static_cast<u16>(PCI_CONF2_WINDOW | (PCI_SLOT(devfn) << 8) | static_cast<unsigned int>(reg));
}
static_assert(pci_conf2_enable(PCI_DEVFN(3, 2)) == 0xf4 && pci_conf2_port(PCI_DEVFN(3, 2), 0x40) == 0xc340 &&
	      pci_conf2_port(PCI_DEVFN(15, 0), 0x41) == 0xcf41);

// Range checks shared by both directions: 0 to go on, else the result.
int pci_conf2_check(unsigned int seg, unsigned int bus, unsigned int devfn, int reg)
{
	WARN_ON(seg);
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 255)
		return -EINVAL;
	// Only devices 0..15 have a window: the rest are absent.
	if (PCI_SLOT(devfn) & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	return 0;
}

// Opens the type 2 window of the function on `bus`, lets `access` reach
// the register's port, and closes the window again: 0, or the result of
// the range checks with nothing touched.
template <typename Access>
int pci_conf2_window(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, Access &&access)
{
	if (int check = pci_conf2_check(seg, bus, devfn, reg))
		return check;
	RawSpinLockIrqSaveGuard guard(pci_config_lock);
	outb(pci_conf2_enable(devfn), PCI_CONF2_ENABLE_PORT);
	outb(static_cast<u8>(bus), PCI_CONF2_FORWARD_PORT);
	access(pci_conf2_port(devfn, reg));
	outb(0, PCI_CONF2_ENABLE_PORT);
	return 0;
}

int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	const int res = pci_conf2_window(seg, bus, devfn, reg, [&](u16 port) { port_read(port, len, value); });
	// Out of range reads as all ones; an absent device stores nothing.
	if (res == -EINVAL)
		*value = 0xffffffffu;
	return res;
}

int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	return pci_conf2_window(seg, bus, devfn, reg, [&](u16 port) { port_write(port, len, value); });
}

bool type1_answers()
{
	IrqSaveGuard irqs_off;
	outb(0x01, 0xcfb);
	const u32 kept = inl(PCI_CONF1_ADDRESS_PORT);
	outl(0x80000000u, PCI_CONF1_ADDRESS_PORT);
	const bool works = inl(PCI_CONF1_ADDRESS_PORT) == 0x80000000u && pci_sanity_check(&pci_direct_conf1);
	outl(kept, PCI_CONF1_ADDRESS_PORT);
	return works;
}

bool type2_answers()
{
	IrqSaveGuard irqs_off;
	outb(0x00, 0xcfb);
	outb(0x00, PCI_CONF2_ENABLE_PORT);
	outb(0x00, PCI_CONF2_FORWARD_PORT);
	return inb(PCI_CONF2_ENABLE_PORT) == 0x00 && inb(PCI_CONF2_FORWARD_PORT) == 0x00 &&
	       pci_sanity_check(&pci_direct_conf2);
}

// Type 1 when its ports answer and it passes the sanity check; keeps the
// ports claimed on success.
bool pci_probe_type1()
{
	if (!request_region(PCI_CONF1_ADDRESS_PORT, 8, "PCI conf1"))
		return false;
	if (type1_answers()) {
		raw_pci_ops = &pci_direct_conf1;
		port_cf9_safe = true;
		return true;
	}
	release_region(PCI_CONF1_ADDRESS_PORT, 8);
	return false;
}

bool pci_probe_type2()
{
	if (!request_region(PCI_CONF2_ENABLE_PORT, 4, "PCI conf2"))
		return false;
	if (request_region(PCI_CONF2_WINDOW, 0x1000, "PCI conf2")) {
		if (type2_answers()) {
			raw_pci_ops = &pci_direct_conf2;
			port_cf9_safe = true;
			return true;
		}
		release_region(PCI_CONF2_WINDOW, 0x1000);
	}
	release_region(PCI_CONF2_ENABLE_PORT, 4);
	return false;
}

} // namespace

extern "C" {

constinit const struct pci_raw_ops pci_direct_conf1 = {pci_conf1_read, pci_conf1_write};
constinit const struct pci_raw_ops pci_direct_conf2 = {pci_conf2_read, pci_conf2_write};

// Whether bus 0 shows a host bridge, a display, or an Intel or Compaq
// function through the candidate operations: a port that merely echoes
// the address must not be taken for a PCI bus on old machines. Firmware
// from 2001 or later is trusted at once.
bool pci_sanity_check(const struct pci_raw_ops *o)
{
	if (pci_probe & PCI_NO_CHECKS)
		return true;
	int year = 0;
	if (dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year >= 2001)
		return true;
	for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
		u32 x = 0;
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

int pci_direct_probe(void)
{
	if ((pci_probe & PCI_PROBE_CONF1) && pci_probe_type1())
		return 1;
	if ((pci_probe & PCI_PROBE_CONF2) && pci_probe_type2())
		return 2;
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
		return;
	}
	raw_pci_ops = &pci_direct_conf2;
}

} // extern "C"
