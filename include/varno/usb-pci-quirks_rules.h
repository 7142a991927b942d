// The arithmetic of the USB hand-off and the AMD chipset work-around,
// free of hardware access: which state a UHCI controller must be in to be
// left alone, the value that turns xHCI SMIs off, the southbridge
// generations and the PLL register values.
#pragma once

#include <varno/usb-pci-quirks.h>

namespace usb_pci_quirks_rules {

// UHCI: legacy-support bits a quiet controller may have set (read-only
// and write-1-to-clear ones).
constexpr bool uhci_legsup_unexpected(u16 legsup)
{
	return (legsup & ~(uhci_regs::LEGSUP_RO | uhci_regs::LEGSUP_RWC)) != 0;
}
// Quiet: stopped, configured and in global suspend.
constexpr bool uhci_cmd_unexpected(u16 cmd)
{
	return (cmd & uhci_regs::USBCMD_RUN) || !(cmd & uhci_regs::USBCMD_CONFIGURE) ||
	       !(cmd & uhci_regs::USBCMD_EGSM);
}
// Only the resume interrupt may be enabled.
constexpr bool uhci_intr_unexpected(u16 intr) { return (intr & ~uhci_regs::USBINTR_RESUME) != 0; }

// The xHCI legacy control and status dword with every SMI enable off and
// the SMI events cleared.
constexpr u32 xhci_legacy_smi_off(u32 value)
{
	return (value & xhci_regs::LEGACY_CONTROL_KEPT) | xhci_regs::LEGACY_CONTROL_EVENTS;
}

// The xHCI command register with the controller stopped and its
// interrupts off.
constexpr u32 xhci_cmd_halted(u32 cmd)
{
	return cmd & ~(xhci_regs::CMD_RUN | xhci_regs::CMD_EIE | xhci_regs::CMD_HSEIE | xhci_regs::CMD_EWE);
}

// Which SMBus device named the southbridge.
enum class AmdSmbus { ati_4385, amd_780b };

constexpr amd_chipset_gen amd_southbridge_gen(AmdSmbus smbus, u8 rev)
{
	if (smbus == AmdSmbus::ati_4385) {
		if (rev >= 0x10 && rev <= 0x1f)
			return AMD_CHIPSET_SB600;
		if (rev >= 0x30 && rev <= 0x3f)
			return AMD_CHIPSET_SB700;
		if (rev >= 0x40 && rev <= 0x4f)
			return AMD_CHIPSET_SB800;
		return AMD_CHIPSET_UNKNOWN;
	}
	if (rev >= 0x11 && rev <= 0x14)
		return AMD_CHIPSET_HUDSON2;
	if (rev >= 0x15 && rev <= 0x18)
		return AMD_CHIPSET_BOLTON;
	if (rev >= 0x39 && rev <= 0x3a)
		return AMD_CHIPSET_YANGTZE;
	return AMD_CHIPSET_UNKNOWN;
}

// The last SB700 revision that needs the PLL work-around.
inline constexpr u8 AMD_SB700_LAST_PLL_REV = 0x3b;

constexpr bool amd_pll_fix_applies(amd_chipset_type sb)
{
	switch (sb.gen) {
	case AMD_CHIPSET_SB700:
		return sb.rev <= AMD_SB700_LAST_PLL_REV;
	case AMD_CHIPSET_SB800:
	case AMD_CHIPSET_HUDSON2:
	case AMD_CHIPSET_BOLTON:
		return true;
	default:
		return false;
	}
}

constexpr bool amd_hang_symptom(amd_chipset_type sb)
{
	return sb.gen == AMD_CHIPSET_SB600 || (sb.gen == AMD_CHIPSET_SB700 && (sb.rev == 0x3a || sb.rev == 0x3b));
}

// Whether switching the PLL happens now: the first disable request and
// the enable that ends the last one.
constexpr bool amd_pll_switch_now(int isoc_reqs_after, bool disable)
{
	return disable ? isoc_reqs_after == 1 : isoc_reqs_after <= 0;
}

constexpr u32 set_clear(u32 value, bool set_first, u32 first, u32 second)
{
	return set_first ? (value | first) & ~second : (value | second) & ~first;
}

// The southbridge's PLL control word (at base + 4 after the index steps).
constexpr u32 amd_pll_southbridge(u32 value, bool disable)
{
	return set_clear(value, disable, (1u << 4) | (1u << 9), 1u << 3);
}
// Northbridge types 1 and 3: the word at index 0x10040, then the one at
// index 0x10002.
constexpr u32 amd_pll_nb_first(u32 value, bool disable)
{
	return set_clear(value, disable, (1u << 4) | (1u << 9), (1u << 0) | (1u << 3) | (1u << 12));
}
constexpr u32 amd_pll_nb_second(u32 value, bool disable)
{
	return disable ? value & ~(1u << 8) : value | (1u << 8);
}
// Northbridge type 2: the words at indexes 0x1100012 and 0x1100013.
inline constexpr u32 AMD_NB2_PLL_BITS = 0x3fu << 7;
constexpr u32 amd_pll_nb_type2(u32 value, bool disable)
{
	return disable ? value & ~AMD_NB2_PLL_BITS : value | AMD_NB2_PLL_BITS;
}

} // namespace usb_pci_quirks_rules
