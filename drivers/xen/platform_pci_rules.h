// The Xen platform PCI device's arithmetic: the event-delivery route it
// gives the hypervisor and the carving of its memory window. Freestanding,
// so that host tests prove the routines the driver runs.
#pragma once

#include <varno/types.h>

namespace xen_platform_pci_rules {

// Legacy interrupts are named by number; others by their PCI INTx route.
inline constexpr unsigned int LEGACY_IRQS = 16;
inline constexpr u64 HVM_CALLBACK_VIA_TYPE_PCI_INTX = 1;
inline constexpr unsigned int HVM_CALLBACK_VIA_TYPE_SHIFT = 56;

// pin is the device's interrupt pin, 1 (INTA) to 4.
constexpr u64 callback_via(unsigned int irq, u32 domain, u8 bus, u8 devfn, u8 pin)
{
	if (irq < LEGACY_IRQS)
		return irq;
	return (HVM_CALLBACK_VIA_TYPE_PCI_INTX << HVM_CALLBACK_VIA_TYPE_SHIFT) | (u64(domain & 0xffff) << 32) |
	       (u64(bus) << 16) | (u64(devfn) << 8) | (u64(pin - 1) & 3);
}

// Takes len bytes from the window [start, start + window_len) after the
// used bytes; false when they do not fit (the caller's state is then
// unchanged).
constexpr bool alloc_window(u64 start, u64 window_len, u64 *used, u64 len, u64 *addr)
{
	if (*used > window_len || len > window_len - *used)
		return false;
	*addr = start + *used;
	*used += len;
	return true;
}

} // namespace xen_platform_pci_rules
