// Native PCIe hotplug decisions over plain values: the Slot Control
// commands and their completion rules, the event enables, the status
// decoders, the collection of Slot Status events, the polling period, the
// detection mode, and the slot state machine. The controller and event
// code call them; the host tests check them as tables.
#pragma once

#include <varno/pci_regs.h>
#include <varno/types.h>

namespace pciehp_rules {

// Slot states, in their numeric order.
inline constexpr u8 PCIEHP_STATE_IDLE = 0;
inline constexpr u8 PCIEHP_STATE_BLINK_ON = 1;
inline constexpr u8 PCIEHP_STATE_BLINK_OFF = 2;
inline constexpr u8 PCIEHP_STATE_POWERING_ON = 3;
inline constexpr u8 PCIEHP_STATE_POWERING_OFF = 4;

// Power requests.
inline constexpr unsigned int PCIEHP_REQ_DISABLE = 0;
inline constexpr unsigned int PCIEHP_REQ_ENABLE = 1;

// Slot Control encodings.
inline constexpr u16 ATTN_IND_ON = 0x0040;
inline constexpr u16 ATTN_IND_BLINK = 0x0080;
inline constexpr u16 ATTN_IND_OFF = 0x00c0;
inline constexpr u16 PWR_IND_ON = 0x0100;
inline constexpr u16 PWR_IND_BLINK = 0x0200;
inline constexpr u16 PWR_IND_OFF = 0x0300;
inline constexpr u16 POWER_ON = 0;
inline constexpr u16 POWER_OFF = PCI_EXP_SLTCTL_PCC;
// Every event enable: bits 0 to 5 and 12.
inline constexpr u16 EVENT_ENABLES = PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_PFDE | PCI_EXP_SLTCTL_MRLSCE |
				     PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE |
				     PCI_EXP_SLTCTL_DLLSCE;
static_assert(EVENT_ENABLES == 0x103f);
// The Slot Status events the controller collects (write one to clear).
inline constexpr u16 SLOT_EVENTS = PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PFD | PCI_EXP_SLTSTA_MRLSC |
				   PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_CC | PCI_EXP_SLTSTA_DLLSC;
static_assert(SLOT_EVENTS == 0x011f);

// A Slot Control write: the old value outside the mask, the command in it.
constexpr u16 slot_control_value(u16 old, u16 cmd, u16 mask)
{
	return static_cast<u16>((old & ~mask) | (cmd & mask));
}

// A controller without completion events: it says so, or it has none of
// the parts a command acts on (power controller, indicators, interlock).
inline constexpr u32 COMMANDED_PARTS = PCI_EXP_SLTCAP_PCP | PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_PIP |
				       PCI_EXP_SLTCAP_EIP;
static_assert(COMMANDED_PARTS == 0x0002001a);
constexpr bool no_cmd_complete(u32 slot_cap)
{
	return (slot_cap & PCI_EXP_SLTCAP_NCCS) || !(slot_cap & COMMANDED_PARTS);
}

// The interrupt tells of the completion only when both it and the
// completion interrupt are enabled by the value written.
constexpr bool completion_by_interrupt(u16 written)
{
	return (written & (PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE)) == (PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE);
}

// What a Command Completed bit found set before a new command means.
enum class StaleCompletion : u8 {
	not_cleared,	   // "CMD_COMPLETED not clear after 1 sec"
	broken,		   // completion events from a controller that has none
	start_waiting,	   // completions do come: wait for them from now on
};
constexpr StaleCompletion stale_completion(bool no_cmd_complete, u32 slot_cap)
{
	if (!no_cmd_complete)
		return StaleCompletion::not_cleared;
	return (slot_cap & PCI_EXP_SLTCAP_NCCS) ? StaleCompletion::broken : StaleCompletion::start_waiting;
}

// The event enables for a slot: link changes, the button or else presence
// changes, the MRL sensor, and the interrupts unless polling. Power faults
// are never enabled.
constexpr u16 event_enables(u32 slot_cap, bool poll_mode)
{
	u16 cmd = PCI_EXP_SLTCTL_DLLSCE;
	cmd |= (slot_cap & PCI_EXP_SLTCAP_ABP) ? PCI_EXP_SLTCTL_ABPE : PCI_EXP_SLTCTL_PDCE;
	if (slot_cap & PCI_EXP_SLTCAP_MRLSP)
		cmd |= PCI_EXP_SLTCTL_MRLSCE;
	if (!poll_mode)
		cmd |= PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;
	return cmd;
}

// The events a slot reset masks (their enables, and their status after):
// link changes, and presence changes where there is no button.
constexpr u16 reset_enable_mask(u32 slot_cap)
{
	return (slot_cap & PCI_EXP_SLTCAP_ABP) ? PCI_EXP_SLTCTL_DLLSCE
					       : static_cast<u16>(PCI_EXP_SLTCTL_DLLSCE | PCI_EXP_SLTCTL_PDCE);
}
constexpr u16 reset_status_mask(u32 slot_cap)
{
	return (slot_cap & PCI_EXP_SLTCAP_ABP) ? PCI_EXP_SLTSTA_DLLSC
					       : static_cast<u16>(PCI_EXP_SLTSTA_DLLSC | PCI_EXP_SLTSTA_PDC);
}

// Readers of Slot Control: the attention indicator (1 on, 2 blink, 0 off,
// 0xff for the reserved 00) and the power (1 when the controller's bit is
// 0, i.e. power on).
constexpr u8 attention_status(u16 slot_ctrl)
{
	switch (slot_ctrl & PCI_EXP_SLTCTL_AIC) {
	case ATTN_IND_ON:
		return 1;
	case ATTN_IND_BLINK:
		return 2;
	case ATTN_IND_OFF:
		return 0;
	default:
		return 0xff;
	}
}
constexpr u8 power_status(u16 slot_ctrl) { return (slot_ctrl & PCI_EXP_SLTCTL_PCC) ? 0 : 1; }

// The attention command for a requested status: 0 off, 1 on, 2 blink;
// any other value asks for nothing (false).
constexpr bool attention_command(u8 value, u16 *cmd)
{
	switch (value) {
	case 0:
		*cmd = ATTN_IND_OFF;
		return true;
	case 1:
		*cmd = ATTN_IND_ON;
		return true;
	case 2:
		*cmd = ATTN_IND_BLINK;
		return true;
	default:
		return false;
	}
}

// The link came up trained and with a width.
constexpr bool link_trained(u16 link_status)
{
	return !(link_status & PCI_EXP_LNKSTA_LT) && (link_status & PCI_EXP_LNKSTA_NLW);
}

// Base class 0x03: display controllers are not given the platform's
// hotplug parameters after a scan.
constexpr bool is_display_controller(u32 class_code) { return (class_code >> 16) == 0x03; }

// Collects Slot Status events: each read keeps the bits not yet seen;
// while a read brings new ones, the whole set is written back (clearing
// it) and the status is read again. 0 when nothing was ever seen.
template <typename Read, typename Clear>
u16 collect_events(Read read_status, Clear clear_status)
{
	u16 collected = 0;
	for (;;) {
		const u16 detected = static_cast<u16>(read_status() & SLOT_EVENTS & ~collected);
		collected |= detected;
		if (!collected)
			return 0;
		if (!detected)
			return collected;
		clear_status(collected);
	}
}

// The event handlers an interrupt calls, in their order.
enum class SlotEvent : u8 { mrl_change, button, presence_change, power_fault, link_change };
struct EventList {
	u8 count;
	SlotEvent events[5];
};
// A power fault is handed on once per power-on (`fault_seen` clear).
constexpr EventList events_to_hand_on(u16 collected, bool fault_seen)
{
	EventList list{};
	auto add = [&list](SlotEvent e) { list.events[list.count++] = e; };
	if (collected & PCI_EXP_SLTSTA_MRLSC)
		add(SlotEvent::mrl_change);
	if (collected & PCI_EXP_SLTSTA_ABP)
		add(SlotEvent::button);
	if (collected & PCI_EXP_SLTSTA_PDC)
		add(SlotEvent::presence_change);
	if ((collected & PCI_EXP_SLTSTA_PFD) && !fault_seen)
		add(SlotEvent::power_fault);
	if (collected & PCI_EXP_SLTSTA_DLLSC)
		add(SlotEvent::link_change);
	return list;
}

// The polling period in seconds for a "pciehp_poll_time" value: 0 is
// replaced by 2 in the parameter itself; outside 1 to 60 the wait is 2
// seconds and the parameter stays.
struct PollPeriod {
	int seconds;
	bool set_parameter; // store `seconds` into the parameter
};
constexpr PollPeriod poll_period(int parameter)
{
	if (parameter == 0)
		return {2, true};
	if (parameter < 1 || parameter > 60)
		return {2, false};
	return {parameter, false};
}

// "pciehp_detect_mode": a whole word, or unset for "auto".
enum class DetectMode : u8 { pcie, acpi, automatic };
struct DetectChoice {
	DetectMode mode;
	bool bad; // the text was none of the words: warn, use "auto"
};
constexpr bool same_word(const char *a, const char *b)
{
	for (; *a && *a == *b; a++, b++) {
	}
	return *a == *b;
}
constexpr DetectChoice detect_mode(const char *text)
{
	if (!text)
		return {DetectMode::automatic, false};
	if (same_word(text, "pcie"))
		return {DetectMode::pcie, false};
	if (same_word(text, "acpi"))
		return {DetectMode::acpi, false};
	if (same_word(text, "auto"))
		return {DetectMode::automatic, false};
	return {DetectMode::automatic, true};
}
// The mode "auto" settles on: ACPI when the probe pass failed, or when
// some port's companion is ejectable and some slot number repeats.
constexpr DetectMode auto_mode(bool registration_failed, bool any_ejectable, int duplicates)
{
	if (registration_failed)
		return DetectMode::acpi;
	return (any_ejectable && duplicates > 0) ? DetectMode::acpi : DetectMode::pcie;
}

// A button press, by state.
enum class ButtonOutcome : u8 { start_delay, cancel, ignore, invalid };
struct ButtonDecision {
	ButtonOutcome outcome;
	u8 state;	       // the new state
	bool power_led_on;     // cancel: the power indicator on (else off)
};
constexpr ButtonDecision button_press(u8 state, bool powered)
{
	switch (state) {
	case PCIEHP_STATE_IDLE:
		return {ButtonOutcome::start_delay, powered ? PCIEHP_STATE_BLINK_OFF : PCIEHP_STATE_BLINK_ON, false};
	case PCIEHP_STATE_BLINK_ON:
	case PCIEHP_STATE_BLINK_OFF:
		return {ButtonOutcome::cancel, PCIEHP_STATE_IDLE, state == PCIEHP_STATE_BLINK_OFF};
	case PCIEHP_STATE_POWERING_ON:
	case PCIEHP_STATE_POWERING_OFF:
		return {ButtonOutcome::ignore, state, false};
	default:
		return {ButtonOutcome::invalid, state, false};
	}
}

// A link up or down event, by state.
enum class LinkOutcome : u8 {
	queue,	       // from IDLE (or after cancelling a button delay)
	queue_behind,  // reverses a power change in progress
	ignore,	       // the change already under way goes the same way
	invalid,
};
struct LinkDecision {
	LinkOutcome outcome;
	u8 state;
	bool cancel_delay;
};
constexpr LinkDecision link_event(u8 state, bool up)
{
	const u8 target = up ? PCIEHP_STATE_POWERING_ON : PCIEHP_STATE_POWERING_OFF;
	switch (state) {
	case PCIEHP_STATE_BLINK_ON:
	case PCIEHP_STATE_BLINK_OFF:
		return {LinkOutcome::queue, target, true};
	case PCIEHP_STATE_IDLE:
		return {LinkOutcome::queue, target, false};
	case PCIEHP_STATE_POWERING_ON:
		return up ? LinkDecision{LinkOutcome::ignore, state, false}
			  : LinkDecision{LinkOutcome::queue_behind, target, false};
	case PCIEHP_STATE_POWERING_OFF:
		return up ? LinkDecision{LinkOutcome::queue_behind, target, false}
			  : LinkDecision{LinkOutcome::ignore, state, false};
	default:
		return {LinkOutcome::invalid, state, false};
	}
}

// The end of a button delay: the request it starts, if any.
struct DelayEnd {
	bool queue;
	u8 state;
	unsigned int req;
};
constexpr DelayEnd button_delay_end(u8 state)
{
	if (state == PCIEHP_STATE_BLINK_OFF)
		return {true, PCIEHP_STATE_POWERING_OFF, PCIEHP_REQ_DISABLE};
	if (state == PCIEHP_STATE_BLINK_ON)
		return {true, PCIEHP_STATE_POWERING_ON, PCIEHP_REQ_ENABLE};
	return {false, state, 0};
}

// A "power" file request (enable or disable), by state.
enum class SysfsOutcome : u8 {
	run,		  // run the sequence now
	already_changing, // "Slot %s is already in powering on/off state"
	already_there,	  // "Already enabled/disabled on slot %s"
	invalid,
};
struct SysfsDecision {
	SysfsOutcome outcome;
	bool cancel_delay;
};
constexpr SysfsDecision sysfs_request(u8 state, bool enable)
{
	// The states of each direction: the one it may start from besides
	// IDLE (a pending delay of the same direction is cut short), the
	// one it is already in, and those of the other direction.
	const u8 own_blink = enable ? PCIEHP_STATE_BLINK_ON : PCIEHP_STATE_BLINK_OFF;
	const u8 own_powering = enable ? PCIEHP_STATE_POWERING_ON : PCIEHP_STATE_POWERING_OFF;
	const u8 other_blink = enable ? PCIEHP_STATE_BLINK_OFF : PCIEHP_STATE_BLINK_ON;
	const u8 other_powering = enable ? PCIEHP_STATE_POWERING_OFF : PCIEHP_STATE_POWERING_ON;
	if (state == PCIEHP_STATE_IDLE)
		return {SysfsOutcome::run, false};
	if (state == own_blink)
		return {SysfsOutcome::run, true};
	if (state == own_powering)
		return {SysfsOutcome::already_changing, false};
	if (state == other_blink || state == other_powering)
		return {SysfsOutcome::already_there, false};
	return {SysfsOutcome::invalid, false};
}

} // namespace pciehp_rules
