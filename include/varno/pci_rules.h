// PCI decisions over plain values: the errno of a configuration access's
// result code, whether an id row matches a function, the alignment rule of
// a configuration access, and what a BAR's sizing read-back says. The PCI
// core applies them; the host tests check them as tables.
#pragma once

#include <varno/digit_value.h>
#include <varno/errno.h>
#include <varno/types.h>

// A configuration access's result code as an errno: 0 and negative values
// stay as they are.
constexpr int pci_result_to_errno(int err)
{
	if (err <= 0)
		return err;
	switch (err) {
	case 0x81:
		return -ENOENT;
	case 0x83:
		return -ENOTTY;
	case 0x86:
		return -ENODEV;
	case 0x87:
		return -EFAULT;
	case 0x88:
		return -EIO;
	case 0x89:
		return -ENOSPC;
	default:
		return -ERANGE;
	}
}

// The ids a row is matched against.
struct pci_function_ids {
	u16 vendor, device, subsystem_vendor, subsystem_device;
	u32 class_;
};

// One id row against a function: each id equal or the wildcard, and the
// class equal under the row's mask.
constexpr bool pci_id_row_matches(u32 vendor, u32 device, u32 subvendor, u32 subdevice, u32 class_, u32 class_mask,
				  const pci_function_ids &f)
{
	constexpr u32 any = 0xffffffffu;
	return (vendor == any || vendor == f.vendor) && (device == any || device == f.device) &&
	       (subvendor == any || subvendor == f.subsystem_vendor) &&
	       (subdevice == any || subdevice == f.subsystem_device) && !((class_ ^ f.class_) & class_mask);
}

// Whether a configuration access of `size` bytes at `pos` is aligned.
constexpr bool pci_config_aligned(int pos, int size) { return size == 1 || (pos & (size - 1)) == 0; }

// Whether a fix-up entry runs for a function: its class is the wildcard
// or equals the function's 24-bit class shifted right by `class_shift`
// (taken modulo 32), and its vendor and device are each equal or 0xffff.
constexpr bool pci_fixup_matches(u16 vendor, u16 device, u32 class_, unsigned int class_shift, u16 dev_vendor,
				 u16 dev_device, u32 dev_class)
{
	return (class_ == 0xffffffffu || class_ == dev_class >> (class_shift % 32)) &&
	       (vendor == 0xffff || vendor == dev_vendor) && (device == 0xffff || device == dev_device);
}

// One step of settling the system cache line size from the devices'
// registers (in 32-bit words): a zero register says nothing, the first
// non-zero one becomes the reference, and a later one that differs ends
// the comparison with the default.
enum class PciClsStep : int { ignored, reference, agrees, mismatch };

constexpr PciClsStep pci_cls_step(u8 reference, u8 value)
{
	if (!value)
		return PciClsStep::ignored;
	if (!reference)
		return PciClsStep::reference;
	return value == reference ? PciClsStep::agrees : PciClsStep::mismatch;
}

// The size once every device was seen without a mismatch: the reference,
// or the default when no device had one.
constexpr u8 pci_cls_settled(u8 reference, u8 default_words) { return reference ? reference : default_words; }

// The fields of a "new_id" or "remove_id" write: hexadecimal numbers
// separated by blanks, in the order vendor, device, subvendor, subdevice,
// class, class_mask and (new_id only) driver_data. Fields not written
// keep their defaults: the wildcard for the subsystem ids, 0 for the rest.
struct pci_id_fields {
	u32 vendor = 0, device = 0;
	u32 subvendor = 0xffffffffu, subdevice = 0xffffffffu;
	u32 class_ = 0, class_mask = 0;
	unsigned long driver_data = 0;
	int count = 0; // how many numbers were read
};

// Reads up to `max_fields` (6 or 7) numbers from the first `len` bytes of
// `buf`. Reading stops at the first text that is no number; what was read
// before it counts, as a scan would have it. A number too large for its
// field makes the whole write invalid (count -1) rather than being cut
// down to another id than the one written.
constexpr pci_id_fields pci_parse_id_fields(const char *buf, unsigned long len, int max_fields)
{
	pci_id_fields f;
	auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
	auto hex = [](char c) { return digit_value(c) < 16; };
	unsigned long i = 0;
	for (int n = 0; n < max_fields; n++) {
		while (i < len && blank(buf[i]))
			i++;
		if (i + 1 < len && buf[i] == '0' && (buf[i + 1] == 'x' || buf[i + 1] == 'X') && i + 2 < len &&
		    hex(buf[i + 2]))
			i += 2;
		if (i >= len || !hex(buf[i]))
			break;
		const u64 limit = n == 6 ? ~u64{0} : u64{0xffffffffu};
		u64 value = 0;
		for (; i < len && hex(buf[i]); i++) {
			if (value > (limit >> 4)) {
				f.count = -1;
				return f;
			}
			value = value << 4 | static_cast<u64>(digit_value(buf[i]));
		}
		switch (n) {
		case 0: f.vendor = static_cast<u32>(value); break;
		case 1: f.device = static_cast<u32>(value); break;
		case 2: f.subvendor = static_cast<u32>(value); break;
		case 3: f.subdevice = static_cast<u32>(value); break;
		case 4: f.class_ = static_cast<u32>(value); break;
		case 5: f.class_mask = static_cast<u32>(value); break;
		default: f.driver_data = static_cast<unsigned long>(value); break;
		}
		f.count = n + 1;
		// A number must end at a blank or at the end of the text.
		if (i < len && !blank(buf[i]))
			break;
	}
	return f;
}

// Whether a "remove_id" write names a stored dynamic id: vendor and
// device exactly, the subsystem ids unless the write gave the wildcard,
// and the class under the mask the write gave (not the stored one).
constexpr bool pci_remove_id_matches(const pci_id_fields &given, u32 vendor, u32 device, u32 subvendor,
				     u32 subdevice, u32 class_)
{
	constexpr u32 any = 0xffffffffu;
	return given.vendor == vendor && given.device == device &&
	       (given.subvendor == any || given.subvendor == subvendor) &&
	       (given.subdevice == any || given.subdevice == subdevice) &&
	       !((given.class_ ^ class_) & given.class_mask);
}

// The saved-state check after a driver's sleep callback returned 0: the
// driver put the device into a low-power state without saving its
// configuration, so the core leaves saving and the low-power move alone.
// States: 0 D0, 5 unknown.
constexpr bool pci_driver_handled_state(bool state_saved, int state)
{
	return !state_saved && state != 0 && state != 5;
}

// Which registers of the PCI Express capability a function implements,
// from its cached capabilities register (type in bits 7:4, version in
// 3:0, slot implemented bit 8). An absent capability implements none.
constexpr int pcie_flags_type(u16 flags) { return (flags >> 4) & 0xf; }
constexpr int pcie_cap_version(u16 flags) { return flags & 0xf; }

constexpr bool pcie_cap_has_lnkctl(u16 flags)
{
	const int type = pcie_flags_type(flags);
	return type == 0x0 || type == 0x1 || type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7 ||
	       type == 0x8;
}

constexpr bool pcie_cap_has_sltctl(u16 flags)
{
	const int type = pcie_flags_type(flags);
	return (type == 0x4 || type == 0x6) && (flags & 0x0100);
}

constexpr bool pcie_cap_has_rtctl(u16 flags)
{
	const int type = pcie_flags_type(flags);
	return type == 0x4 || type == 0xa;
}

constexpr bool pcie_capability_reg_implemented(bool has_cap, u16 flags, int pos)
{
	if (!has_cap)
		return false;
	switch (pos) {
	case 0x02: // capabilities
	case 0x04: // device capabilities
	case 0x08: // device control
	case 0x0a: // device status
		return true;
	case 0x0c: // link capabilities, control, status
	case 0x10:
	case 0x12:
		return pcie_cap_has_lnkctl(flags);
	case 0x14: // slot capabilities, control, status
	case 0x18:
	case 0x1a:
		return pcie_cap_has_sltctl(flags);
	case 0x1c: // root control, capabilities, status
	case 0x1e:
	case 0x20:
		return pcie_cap_has_rtctl(flags);
	case 0x24: // the version-2 registers
	case 0x28:
	case 0x2c:
	case 0x30:
	case 0x32:
		return pcie_cap_version(flags) > 1;
	default:
		return false;
	}
}

// What a read of an unimplemented register yields: a downstream port
// without a slot reports a device present (Presence Detect State in Slot
// Status), so that the device below it is not taken for removed.
constexpr u32 pcie_unimplemented_read_value(bool has_cap, u16 flags, int pos, int size)
{
	if (!has_cap || pcie_flags_type(flags) != 0x6)
		return 0;
	if (size == 2 && pos == 0x1a)
		return 0x0040;
	if (size == 4 && pos == 0x18)
		return 0x00400000;
	return 0;
}

// The pieces a /proc/bus/pci read or write of `count` bytes at `pos`
// is cut into: naturally aligned, a byte at an odd offset, a word to
// reach 4-alignment when more than 2 bytes remain, dwords while 4 or more
// remain, then a word and a last byte. Returns the size of the next piece.
constexpr int pci_proc_piece(unsigned long pos, unsigned long count)
{
	if ((pos & 1) && count >= 1)
		return 1;
	if ((pos & 3) && count > 2)
		return 2;
	if (count >= 4)
		return 4;
	if (count >= 2)
		return 2;
	return count ? 1 : 0;
}

// The usable length of an expansion ROM window: the images walked from
// the start, each beginning 0x55 0xAA with its PCI data structure
// ("PCIR") at the word at 0x18, its length in 512-byte units at 0x10 of
// that structure and its last-image flag in bit 7 of the byte at 0x15.
// The walk stops at a bad image, after the last one, at a zero length,
// or when the next image would begin past the window. `byte` reads the
// window; `invalid` is set when the first byte of an image is not 0x55.
template <typename ReadByte>
constexpr unsigned long pci_rom_image_size(ReadByte &&byte, unsigned long size, bool *invalid)
{
	*invalid = false;
	unsigned long image = 0;
	auto word = [&](unsigned long at) { return static_cast<unsigned int>(byte(at)) | byte(at + 1) << 8; };
	while (size && image + 0x1a <= size) {
		if (byte(image) != 0x55) {
			*invalid = true;
			break;
		}
		if (byte(image + 1) != 0xaa)
			break;
		const unsigned long pds = image + word(image + 0x18);
		if (pds + 0x16 > size || byte(pds) != 'P' || byte(pds + 1) != 'C' || byte(pds + 2) != 'I' ||
		    byte(pds + 3) != 'R')
			break;
		const bool last = byte(pds + 0x15) & 0x80;
		const unsigned long length = word(pds + 0x10);
		image += length * 512;
		if (last || !length || image >= size)
			break;
	}
	return image < size ? image : size;
}
