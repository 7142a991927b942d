// Early PCI configuration access through the type 1 ports: an address
// written to 0xCF8, the data at 0xCFC. No lock: used only while one
// processor runs, before the PCI subsystem's own accessors exist.
#include <asm/io.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>

namespace {

constexpr u16 PCI_CONF1_ADDRESS = 0xcf8;
constexpr u16 PCI_CONF1_DATA = 0xcfc;

void select(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | static_cast<u32>(bus) << 16 | static_cast<u32>(slot) << 11 |
		     static_cast<u32>(func) << 8 | offset,
	     PCI_CONF1_ADDRESS);
}

} // namespace

extern "C" {
unsigned int pci_probe = 0x0000000f;

bool early_pci_allowed(void)
{
	return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inl(PCI_CONF1_DATA);
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inw(static_cast<u16>(PCI_CONF1_DATA + (offset & 2)));
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inb(static_cast<u16>(PCI_CONF1_DATA + (offset & 3)));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	select(bus, slot, func, offset);
	outl(val, PCI_CONF1_DATA);
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	select(bus, slot, func, offset);
	outw(val, static_cast<u16>(PCI_CONF1_DATA + (offset & 2)));
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	select(bus, slot, func, offset);
	outb(val, static_cast<u16>(PCI_CONF1_DATA + (offset & 3)));
}
}
