// Early PCI configuration access through the type 1 ports: an address
// written to 0xCF8, the data at 0xCFC. No lock: used only while one
// processor runs, before the PCI subsystem's own accessors exist.
#include <asm/io.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <varno/printk.h>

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
// Set by the "earlydump" keyword of "pci=": the set-up dumps every
// function's registers before the PCI core starts.
int pci_early_dump_regs;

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

// Prints the 256 bytes of a function, sixteen to a row, least significant
// byte of each dword first.
static void dump_function_config(u8 bus, u8 slot, u8 func)
{
	printk(KERN_INFO "pci 0000:%02x:%02x.%d config space:", bus, slot, func);
	for (int i = 0; i < 256; i += 4) {
		if (!(i & 0x0f))
			pr_cont("\n  %02x:", i);
		const u32 val = read_pci_config(bus, slot, func, static_cast<u8>(i));
		for (int j = 0; j < 4; j++)
			pr_cont(" %02x", (val >> (8 * j)) & 0xff);
	}
	pr_cont("\n");
}

void early_dump_pci_devices(void)
{
	if (!early_pci_allowed())
		return;
	for (unsigned int bus = 0; bus < 256; bus++) {
		for (unsigned int slot = 0; slot < 32; slot++) {
			for (unsigned int func = 0; func < 8; func++) {
				const u8 b = static_cast<u8>(bus), s = static_cast<u8>(slot), f = static_cast<u8>(func);
				// An absent function 0 does not end the slot: its
				// other functions are still looked at.
				if (read_pci_config(b, s, f, PCI_CLASS_REVISION) == 0xffffffffu)
					continue;
				dump_function_config(b, s, f);
				if (func == 0 && !(read_pci_config_byte(b, s, 0, PCI_HEADER_TYPE) & 0x80))
					break;
			}
		}
	}
}
}
