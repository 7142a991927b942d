// PCI decisions over plain values: the errno of a configuration access's
// result code, whether an id row matches a function, the alignment rule of
// a configuration access, and what a BAR's sizing read-back says. The PCI
// core applies them; the host tests check them as tables.
#pragma once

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

// What sizing a BAR found: the value it held, what it read back after all
// ones were written (for a 64-bit BAR, the two halves), and the mask of
// its address bits. Size 0: the BAR is not implemented.
struct pci_bar_size {
	u64 start;
	u64 size;
};

constexpr pci_bar_size pci_bar_decode(u64 value, u64 readback, u64 address_mask)
{
	const u64 mask = readback & address_mask;
	if (!mask)
		return {0, 0};
	// The lowest address bit that stuck is the size.
	const u64 size = mask & ~(mask - 1);
	return {value & address_mask, size};
}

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
