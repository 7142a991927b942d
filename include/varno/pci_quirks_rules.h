// The device quirks' decisions over plain values: which host bridges hide
// the SMBus, what the chipsets' I/O decode registers say, the register
// values the storage-mode and northbridge fixes write, which ACS isolation
// a south bridge or PCH root port provides, and what the ASPM-filtering
// accessors let through. The quirk hooks call these; the host tests check
// them as tables.
#pragma once

#include <varno/pci_acs.h>
#include <varno/types.h>

// A row of the boards that hide the ICH SMBus behind their host bridge.
struct pci_smbus_hiding_board {
	u16 subsystem_vendor;
	u16 device;
	u16 subsystem_device;
};

inline constexpr pci_smbus_hiding_board pci_smbus_hiding_boards[] = {
	// ASUS
	{0x1043, 0x1a30, 0x1626}, {0x1043, 0x1a30, 0x8025}, {0x1043, 0x1a30, 0x8070}, {0x1043, 0x1a30, 0x8088},
	{0x1043, 0x2530, 0x8030}, {0x1043, 0x254c, 0x80c9}, {0x1043, 0x255d, 0x8070}, {0x1043, 0x2560, 0x8093},
	{0x1043, 0x2560, 0x80b1}, {0x1043, 0x2560, 0x80b2}, {0x1043, 0x2570, 0x80f2}, {0x1043, 0x2590, 0x1882},
	{0x1043, 0x2590, 0x1977}, {0x1043, 0x3340, 0x184b}, {0x1043, 0x3340, 0x186a}, {0x1043, 0x3580, 0x1751},
	{0x1043, 0x3580, 0x1821}, {0x1043, 0x3580, 0x1897},
	// HP
	{0x103c, 0x3340, 0x088c}, {0x103c, 0x3340, 0x0890}, {0x103c, 0x2570, 0x006a}, {0x103c, 0x2570, 0x12bc},
	{0x103c, 0x2570, 0x12bd}, {0x103c, 0x2578, 0x12bf},
	// Samsung
	{0x144d, 0x3340, 0xc00c},
	// Compaq
	{0x0e11, 0x3340, 0x0058}, {0x0e11, 0x7123, 0xb16c}, {0x0e11, 0x24c2, 0x00b8}, {0x0e11, 0x24c2, 0x00b9},
	{0x0e11, 0x24c2, 0x00ba}, {0x0e11, 0x1132, 0x001a},
};

// Whether an Intel host bridge with these ids sits on a board that hides
// the SMBus.
constexpr bool pci_host_bridge_hides_smbus(u16 device, u16 subsystem_vendor, u16 subsystem_device)
{
	for (const pci_smbus_hiding_board &b : pci_smbus_hiding_boards)
		if (b.device == device && b.subsystem_vendor == subsystem_vendor &&
		    b.subsystem_device == subsystem_device)
			return true;
	return false;
}

// An I/O or memory window a chipset decodes; `enabled` false when the
// register does not turn it on.
struct pci_decode_window {
	bool enabled;
	u32 base;
	u32 size;
};

// Twice the highest set bit of a mask, or 1 for an empty mask: the size of
// a window whose address bits under the mask are ignored.
constexpr u32 pci_mask_window_size(u32 mask)
{
	u32 size = 1;
	while (mask) {
		size <<= 1;
		mask >>= 1;
	}
	return size;
}

// A PIIX4 device-resource I/O window: all `enable` bits set, the 4-bit mask
// in bits 19-16, the base in bits 15-0 aligned down to the size.
constexpr pci_decode_window pci_piix4_io_window(u32 value, u32 enable)
{
	if ((value & enable) != enable)
		return {false, 0, 0};
	const u32 size = pci_mask_window_size((value >> 16) & 0xf);
	return {true, (value & 0xffff) & ~(size - 1), size};
}

// A PIIX4 device-resource memory window: enabled by bit 7, the mask in bits
// 5-0 standing for address bits 21-16, the base in bits 31-16.
constexpr pci_decode_window pci_piix4_mem_window(u32 value)
{
	if (!(value & 0x80))
		return {false, 0, 0};
	const u32 size = pci_mask_window_size((value & 0x3f) << 16);
	return {true, (value & 0xffff0000u) & ~(size - 1), size};
}

// An ICH6 generic I/O decode of a fixed size: enabled by bit 0, the base in
// bits 15-2 aligned down to the size.
constexpr pci_decode_window pci_ich6_generic_decode(u32 value, u32 size)
{
	if (!(value & 1))
		return {false, 0, 0};
	return {true, (value & 0xfffc) & ~(size - 1), size};
}

// An ICH7 generic I/O decode: the base in bits 15-2, and the address bits
// ignored: bits 23-18 with the two lowest always ignored.
struct pci_ich7_decode {
	bool enabled;
	u32 base;
	u32 mask;
};

constexpr pci_ich7_decode pci_ich7_generic_decode(u32 value)
{
	if (!(value & 1))
		return {false, 0, 0};
	return {true, value & 0xfffc, ((value >> 16) & 0xfc) | 3};
}

// The base of a fixed I/O region a chipset register names: the register
// masked down to a multiple of the region's (power-of-two) size; 0 when
// the region is not set up.
constexpr u32 pci_io_region_base(u16 value, u32 size) { return value & ~(size - 1); }

// The VIA northbridge memory-write-queue fix: which register is tested and
// what mask keeps the bits that may stay.
struct pci_via_write_queue {
	u8 reg;
	u8 mask;
};

constexpr pci_via_write_queue pci_via_write_queue_register(u16 device, u8 revision)
{
	if (device == 0x3099)
		return {0x95, 0x1f};
	if (device == 0x0305 && (revision == 0x81 || revision == 0x84))
		return {0x55, 0x3f};
	return {0x55, 0x1f};
}

// The bits of the VIA bus-0 slots whose interrupt lines run over the
// V-Link: the low end for each south bridge, -1 for another device.
constexpr int pci_via_vlink_low_slot(u16 device, int own_slot)
{
	switch (device) {
	case 0x0686:
		return own_slot;
	case 0x3074:
	case 0x3109:
	case 0x3147:
	case 0x8231:
		return 17;
	case 0x3177:
		return 16;
	case 0x3227:
	case 0x3337:
		return 15;
	default:
		return -1;
	}
}

// Whether a VIA device's interrupt line needs the V-Link value: a bridge
// was seen, the IRQ is a legacy one, the device is on bus 0 and its slot is
// in the range.
constexpr bool pci_via_vlink_applies(int low, int high, unsigned int irq, unsigned int bus, unsigned int slot)
{
	if (low < 0 || irq < 1 || irq > 15 || bus != 0)
		return false;
	return static_cast<int>(slot) >= low && static_cast<int>(slot) <= high;
}

// The JMicron storage controller's mode registers (config dwords 40 and 80)
// after the fix for its function 0.
struct pci_jmicron_mode {
	u32 conf1;
	u32 conf5;
};

constexpr pci_jmicron_mode pci_jmicron_ata_mode(u16 device, u32 conf1, u32 conf5)
{
	conf1 &= ~0x00cff302u; // bits 1, 8, 9, 12-19, 22, 23
	conf5 &= ~(1u << 24);
	switch (device) {
	case 0x2360:
	case 0x2362:
	case 0x2364:
		conf1 |= 0x0002a100u; // single-function AHCI
		break;
	case 0x2365:
	case 0x2366:
		conf5 |= 1u << 24;
		conf1 |= 0x00c2a1b3u;
		break;
	case 0x2361:
	case 0x2363:
	case 0x2369:
		conf1 |= 0x00c2a1b3u; // AHCI on function 0, IDE on function 1
		break;
	case 0x2368:
		conf1 |= 0x00c00000u; // IDE only
		break;
	default:
		break;
	}
	return {conf1, conf5};
}

// A Netmos multi-I/O card: how many parallel and serial ports its
// subsystem device id announces, and whether it is one that must leave the
// serial class (a board with parallel ports, other than IBM's 9835).
struct pci_netmos_ports {
	bool reclassify;
	unsigned int parallel;
	unsigned int serial;
};

constexpr pci_netmos_ports pci_netmos_decode(u16 device, u16 subsystem_vendor, u16 subsystem_device)
{
	const unsigned int parallel = (subsystem_device & 0xf0) >> 4;
	const unsigned int serial = subsystem_device & 0xf;
	switch (device) {
	case 0x9835:
		if (subsystem_vendor == 0x1014 && subsystem_device == 0x0299)
			return {false, parallel, serial};
		[[fallthrough]];
	case 0x9735:
	case 0x9745:
	case 0x9845:
	case 0x9855:
		return {parallel != 0, parallel, serial};
	default:
		return {false, parallel, serial};
	}
}

// The IDE programming interface after the mixed-mode fix: both legacy/native
// bits cleared when exactly one of bits 0 and 2 is set; `changed` says so.
struct pci_ide_mode {
	bool changed;
	u8 prog_if;
};

constexpr pci_ide_mode pci_ide_samemode(u8 prog_if)
{
	if (((prog_if & 1) != 0) == ((prog_if & 4) != 0))
		return {false, prog_if};
	return {true, static_cast<u8>(prog_if & ~5u)};
}

// The Intel PCH root ports whose ACS the chipset provides by other means.
constexpr bool pci_intel_pch_acs_id(u16 device)
{
	if ((device >= 0x3b42 && device <= 0x3b51) || (device >= 0x1c10 && device <= 0x1c1f) ||
	    (device >= 0x1e10 && device <= 0x1e1f) || (device >= 0x8c10 && device <= 0x8c1f) ||
	    (device >= 0x9c10 && device <= 0x9c1b) || (device >= 0x9c90 && device <= 0x9c9b))
		return true;
	return device >= 0x1d10 && device <= 0x1d1e && !(device & 1);
}

// The PCH root port's answer: 1 when every requested flag is among those it
// provides (source validation and the redirects and upstream forwarding
// once the workaround has been enabled, nothing before).
constexpr int pci_intel_pch_acs_answer(u16 acs_flags, bool workaround_enabled)
{
	const u16 provided = workaround_enabled ? (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF) : 0;
	return (acs_flags & ~provided) ? 0 : 1;
}

// The AMD south bridge's answer once the IOMMU is known to be there: of the
// requested flags only the redirects, egress control and direct translated
// P2P count, and the bridge provides the redirects only.
constexpr int pci_amd_sb_acs_answer(u16 acs_flags)
{
	acs_flags &= PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC | PCI_ACS_DT;
	return (acs_flags & (PCI_ACS_EC | PCI_ACS_DT)) ? 0 : 1;
}

// The value an ASPM-filtering bus lets through to a device: a write to the
// recorded Link Control offset loses its ASPM control bits (1-0).
constexpr u32 pci_aspm_filtered_write(int recorded_offset, int where, u32 value)
{
	if (recorded_offset && where == recorded_offset)
		return value & ~3u;
	return value;
}

// The ASPM filter's slot for a device below root ports 0x3595-0x359a, or -1.
constexpr int pci_aspm_offset_index(u16 port_device, unsigned int function)
{
	if (port_device < 0x3595 || port_device > 0x359a || function > 7)
		return -1;
	return (port_device - 0x3595) * 8 + static_cast<int>(function);
}

// Whether the Chelsio device-specific reset handles a device id (the 0x4xxx
// family only).
constexpr bool pci_chelsio_reset_id(u16 device) { return (device & 0xf000) == 0x4000; }

// The i450NX expansion-bridge bus numbers to scan: the bus number when
// non-zero, and low + 1 when low < high (0 stands for nothing).
struct pci_i450nx_buses {
	int first;
	int second;
};

constexpr pci_i450nx_buses pci_i450nx_scan(u8 busno, u8 suba, u8 subb)
{
	return {busno ? busno : -1, suba < subb ? suba + 1 : -1};
}
