// The hotplug core's decisions over plain values: which slot files a
// driver's operation table earns, what a write to "power" asks for, where a
// hot-added bridge's bus numbers start, and how the platform's hotplug
// parameters are folded into a new card's registers. The core calls them;
// the host tests check them as tables.
#pragma once

#include <varno/pci_regs.h>
#include <varno/types.h>

namespace pci_hotplug_rules {

// The slot files, in the order registration creates them.
enum class SlotFile : u8 { power, attention, latch, adapter, test };
inline constexpr SlotFile SLOT_FILES[] = {SlotFile::power, SlotFile::attention, SlotFile::latch,
					  SlotFile::adapter, SlotFile::test};

// Whether a driver with these operations (a hotplug_slot_ops) gets the
// file.
template <typename Ops>
constexpr bool slot_file_wanted(const Ops &ops, SlotFile file)
{
	switch (file) {
	case SlotFile::power:
		return ops.enable_slot || ops.disable_slot || ops.get_power_status;
	case SlotFile::attention:
		return ops.set_attention_status || ops.get_attention_status;
	case SlotFile::latch:
		return ops.get_latch_status;
	case SlotFile::adapter:
		return ops.get_adapter_status;
	case SlotFile::test:
		return ops.hardware_test;
	}
	return false;
}

// A value written to "power": only its low eight bits count.
enum class PowerRequest : u8 { disable, enable, invalid };
constexpr PowerRequest power_request(unsigned long value)
{
	switch (static_cast<u8>(value)) {
	case 0:
		return PowerRequest::disable;
	case 1:
		return PowerRequest::enable;
	default:
		return PowerRequest::invalid;
	}
}

// The first bus number from start to end (inclusive) for which `taken`
// is false; -1 when every one is taken.
template <typename Taken>
constexpr int first_free_bus(int start, int end, Taken taken)
{
	for (int nr = start; nr <= end; nr++)
		if (!taken(nr))
			return nr;
	return -1;
}

// An AND/OR pair applied to a register.
template <typename T>
constexpr T and_or(T old, T and_mask, T or_mask)
{
	return static_cast<T>((old & and_mask) | or_mask);
}

// Which conventional settings a device gets.
enum class Type0Choice : u8 {
	none,		 // a PCI Express device with no conventional record
	defaults,	 // no record on a conventional device ("using default PCI settings")
	defaults_for_rev, // a record of a revision above 1 (warned, replaced)
	record,		 // the platform's record
};
constexpr Type0Choice type0_choice(bool has_record, u32 revision, bool is_pcie)
{
	if (!has_record)
		return is_pcie ? Type0Choice::none : Type0Choice::defaults;
	return revision > 1 ? Type0Choice::defaults_for_rev : Type0Choice::record;
}

// A PCI Express record is programmed only up to revision 1.
constexpr bool type2_supported(u32 revision) { return revision <= 1; }

constexpr u16 set_or_clear(u16 value, u16 bit, bool on) { return on ? (value | bit) : (value & ~bit); }

// The Command register with SERR# and parity error response as the
// conventional record asks.
constexpr u16 type0_command(u16 command, bool enable_serr, bool enable_perr)
{
	return set_or_clear(set_or_clear(command, PCI_COMMAND_SERR, enable_serr), PCI_COMMAND_PARITY, enable_perr);
}

// A PCI-to-PCI bridge's Bridge Control by the same record.
constexpr u16 type0_bridge_control(u16 control, bool enable_serr, bool enable_perr)
{
	return set_or_clear(set_or_clear(control, PCI_BRIDGE_CTL_SERR, enable_serr), PCI_BRIDGE_CTL_PARITY,
			    enable_perr);
}

// Only normal functions and PCI-to-PCI bridges are configured.
constexpr bool configurable(u8 hdr_type, u32 class_code)
{
	if (hdr_type == PCI_HEADER_TYPE_NORMAL)
		return true;
	return hdr_type == PCI_HEADER_TYPE_BRIDGE && (class_code >> 8) == PCI_CLASS_BRIDGE_PCI;
}

} // namespace pci_hotplug_rules
