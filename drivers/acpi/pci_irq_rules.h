// The pure rules of ACPI PCI interrupt routing and of the interrupt link
// devices: the IRQ penalty steps and the choice an allocation makes, the
// lists of the IRQ boot options, the "_PRT" record match, the boot
// interrupt rerouting of a GSI, the "_ADR" fields, the "_OSC" words of a
// host bridge and the names of their bits.
//
// Freestanding, allocation-free and lock-free: drivers/acpi calls these,
// and host tests check them.
#pragma once

#include <varno/types.h>

namespace pci_irq_rules {

// Penalty steps, powers of 16: a lower penalty is preferred.
inline constexpr int PENALTY_PCI_AVAILABLE = 0;
inline constexpr int PENALTY_PCI_POSSIBLE = 16 * 16;
inline constexpr int PENALTY_PCI_USING = 16 * 16 * 16;
inline constexpr int PENALTY_ISA_TYPICAL = 16 * 16 * 16 * 16;
inline constexpr int PENALTY_ISA_USED = 16 * 16 * 16 * 16 * 16;
inline constexpr int PENALTY_ISA_ALWAYS = 16 * 16 * 16 * 16 * 16 * 16;

inline constexpr unsigned PENALTY_SLOTS = 256;
// The possible IRQs a link record holds.
inline constexpr unsigned MAX_POSSIBLE = 16;

// What the penalty start-up adds to each possible IRQ below 16 of a link
// listing count of them.
constexpr int possible_share(unsigned count) { return count ? PENALTY_PCI_POSSIBLE / static_cast<int>(count) : 0; }

// Whether irq is among the count possible ones.
constexpr bool is_possible(const u8 *possible, unsigned count, int irq)
{
	for (unsigned i = 0; i < count; i++)
		if (possible[i] == irq)
			return true;
	return false;
}

// The IRQ an allocation sets: the current one (active, 0 when none or
// not possible) or the last possible one to start with; when balancing
// or without a current IRQ, each possible IRQ from the last to the first
// with a strictly lower penalty than the one held replaces it. 0 when the
// link lists nothing.
constexpr int choose_irq(const u8 *possible, unsigned count, int active, bool balance, const int *penalty)
{
	int irq = active;
	if (!irq && count)
		irq = possible[count - 1];
	if (!irq)
		return 0;
	if (balance || !active) {
		for (unsigned i = count; i-- > 0;) {
			const int candidate = possible[i];
			if (penalty[candidate] < penalty[irq])
				irq = candidate;
		}
	}
	return irq;
}

// A list of the IRQ boot options: up to 16 numbers separated by commas,
// read until an item is no number, is not followed by a comma, or the
// sixteenth. The numbers read go to out; their count is returned.
constexpr unsigned parse_irq_list(const char *s, int *out, unsigned max)
{
	unsigned n = 0;
	if (!s)
		return 0;
	while (n < max) {
		bool negative = false;
		if (*s == '-') {
			negative = true;
			s++;
		}
		if (*s < '0' || *s > '9')
			break;
		long value = 0;
		while (*s >= '0' && *s <= '9') {
			if (value < 0x10000000)
				value = value * 10 + (*s - '0');
			s++;
		}
		out[n++] = static_cast<int>(negative ? -value : value);
		if (*s != ',')
			break;
		s++;
	}
	return n;
}

// Whether an option's IRQ has a penalty slot.
constexpr bool penalty_slot(int irq) { return irq >= 0 && irq < static_cast<int>(PENALTY_SLOTS); }

// "_ADR" of a PCI device: the device number (bits 16-31 of a "_PRT"
// address and of a slot's "_ADR"), and the device and function a node
// names on its bus (bits 16-20, 0-2).
constexpr unsigned adr_slot(u64 address) { return static_cast<unsigned>((address >> 16) & 0xffff); }
constexpr unsigned adr_device(u64 address) { return static_cast<unsigned>((address >> 16) & 0x1f); }
constexpr unsigned adr_function(u64 address) { return static_cast<unsigned>(address & 0x7); }
constexpr unsigned adr_devfn(u64 address) { return (adr_device(address) << 3) | adr_function(address); }

// Whether a "_PRT" record (address, 0-based pin) is the one of a device
// slot and its 1-based pin.
constexpr bool prt_matches(u64 address, u32 record_pin, unsigned slot, unsigned pin)
{
	return adr_slot(address) == slot && record_pin + 1 == pin;
}

// The letter of a 1-based pin, '?' outside INTA-INTD.
constexpr char pin_letter(unsigned pin) { return pin >= 1 && pin <= 4 ? static_cast<char>('A' + pin - 1) : '?'; }

// The legacy IRQ a GSI is rerouted to by the Intel boot-interrupt
// variant.
constexpr u32 rerouted_index(u32 index) { return (index % 4) + 16; }

// "_OSC" of a PCI host bridge: the query flag of word 0, the support
// bits, the control bits and the valid control bits.
inline constexpr u32 OSC_QUERY_ENABLE = 0x1;
inline constexpr u32 OSC_EXT_PCI_CONFIG_SUPPORT = 0x01;
inline constexpr u32 OSC_ASPM_SUPPORT = 0x02;
inline constexpr u32 OSC_CLOCK_PWR_CAPABILITY_SUPPORT = 0x04;
inline constexpr u32 OSC_PCI_SEGMENT_GROUPS_SUPPORT = 0x08;
inline constexpr u32 OSC_MSI_SUPPORT = 0x10;
inline constexpr u32 OSC_PCIE_HOTPLUG_CONTROL = 0x01;
inline constexpr u32 OSC_PME_CONTROL = 0x04;
inline constexpr u32 OSC_AER_CONTROL = 0x08;
inline constexpr u32 OSC_PCIE_CAPABILITY_CONTROL = 0x10;
inline constexpr u32 OSC_CONTROL_VALID = 0x1f;
// What the system must support before it asks for control.
inline constexpr u32 OSC_NATIVE_REQUIRED =
	OSC_EXT_PCI_CONFIG_SUPPORT | OSC_ASPM_SUPPORT | OSC_CLOCK_PWR_CAPABILITY_SUPPORT | OSC_MSI_SUPPORT;

inline constexpr const char *osc_support_names[] = {"ExtendedConfig", "ASPM", "ClockPM", "Segments", "MSI"};
inline constexpr const char *osc_control_names[] = {"PCIeHotplug", "SHPCHotplug", "PME", "AER", "PCIeCapability"};
inline constexpr unsigned OSC_BITS = 5;

// The support word a bridge reports.
constexpr u32 osc_support_word(bool ext_config, bool aspm, bool msi)
{
	u32 support = OSC_PCI_SEGMENT_GROUPS_SUPPORT;
	if (ext_config)
		support |= OSC_EXT_PCI_CONFIG_SUPPORT;
	if (aspm)
		support |= OSC_ASPM_SUPPORT | OSC_CLOCK_PWR_CAPABILITY_SUPPORT;
	if (msi)
		support |= OSC_MSI_SUPPORT;
	return support;
}

// The control a bridge with that support word requests: hot-plug, PME
// and the capability structure, and AER when it is available and not
// handled by the firmware first. 0: no request.
constexpr u32 osc_control_request(u32 support, bool aer_available, bool aer_firmware_first)
{
	if ((support & OSC_NATIVE_REQUIRED) != OSC_NATIVE_REQUIRED)
		return 0;
	u32 control = OSC_PCIE_HOTPLUG_CONTROL | OSC_PME_CONTROL | OSC_PCIE_CAPABILITY_CONTROL;
	if (aer_available && !aer_firmware_first)
		control |= OSC_AER_CONTROL;
	return control;
}

// The names of the bits set in word, in table order, each but the first
// after a blank, into buf of size bytes (cut, always terminated).
constexpr void osc_bit_names(const char *const *names, u32 word, char *buf, unsigned size)
{
	if (!size)
		return;
	unsigned len = 0;
	for (unsigned i = 0; i < OSC_BITS; i++) {
		if (!(word & (1u << i)))
			continue;
		if (len && len + 1 < size)
			buf[len++] = ' ';
		for (const char *p = names[i]; *p && len + 1 < size; p++)
			buf[len++] = *p;
	}
	buf[len] = '\0';
}

} // namespace pci_irq_rules
