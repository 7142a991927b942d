// The hotplug core's and the native PCIe hotplug driver's decisions: slot
// files per operation table, "power" values, bus numbers for a hot-added
// bridge, the platform settings folded into registers; Slot Control
// commands and completion rules, event enables, status decoders, event
// collection, the polling period, the detection mode and the slot state
// machine.
#include <gtest/gtest.h>

#include <vector>

#include "../../drivers/pci/hotplug/pci_hotplug_rules.h"
#include "../../drivers/pci/hotplug/pciehp_rules.h"

namespace {

using namespace pci_hotplug_rules;
using namespace pciehp_rules;

// The members of the operation table the rule looks at.
struct hotplug_slot;
struct hotplug_slot_ops {
	int (*enable_slot)(struct hotplug_slot *);
	int (*disable_slot)(struct hotplug_slot *);
	int (*set_attention_status)(struct hotplug_slot *, u8);
	int (*hardware_test)(struct hotplug_slot *, u32);
	int (*get_power_status)(struct hotplug_slot *, u8 *);
	int (*get_attention_status)(struct hotplug_slot *, u8 *);
	int (*get_latch_status)(struct hotplug_slot *, u8 *);
	int (*get_adapter_status)(struct hotplug_slot *, u8 *);
};

int op_enable(struct hotplug_slot *) { return 0; }
int op_get(struct hotplug_slot *, u8 *) { return 0; }
int op_set(struct hotplug_slot *, u8) { return 0; }
int op_test(struct hotplug_slot *, u32) { return 0; }

TEST(pci_hotplug_rules, slot_files_follow_the_operation_table)
{
	struct hotplug_slot_ops none = {};
	for (SlotFile f : SLOT_FILES)
		EXPECT_FALSE(slot_file_wanted(none, f));

	struct hotplug_slot_ops enable_only = {};
	enable_only.enable_slot = op_enable;
	EXPECT_TRUE(slot_file_wanted(enable_only, SlotFile::power));
	EXPECT_FALSE(slot_file_wanted(enable_only, SlotFile::attention));

	struct hotplug_slot_ops disable_only = {};
	disable_only.disable_slot = op_enable;
	EXPECT_TRUE(slot_file_wanted(disable_only, SlotFile::power));

	struct hotplug_slot_ops getters = {};
	getters.get_power_status = op_get;
	getters.get_attention_status = op_get;
	getters.get_latch_status = op_get;
	getters.get_adapter_status = op_get;
	EXPECT_TRUE(slot_file_wanted(getters, SlotFile::power));
	EXPECT_TRUE(slot_file_wanted(getters, SlotFile::attention));
	EXPECT_TRUE(slot_file_wanted(getters, SlotFile::latch));
	EXPECT_TRUE(slot_file_wanted(getters, SlotFile::adapter));
	EXPECT_FALSE(slot_file_wanted(getters, SlotFile::test));

	struct hotplug_slot_ops setter_and_test = {};
	setter_and_test.set_attention_status = op_set;
	setter_and_test.hardware_test = op_test;
	EXPECT_TRUE(slot_file_wanted(setter_and_test, SlotFile::attention));
	EXPECT_TRUE(slot_file_wanted(setter_and_test, SlotFile::test));
	EXPECT_FALSE(slot_file_wanted(setter_and_test, SlotFile::power));
}

TEST(pci_hotplug_rules, power_values_count_their_low_eight_bits)
{
	const struct {
		unsigned long value;
		PowerRequest want;
	} cases[] = {
		{0, PowerRequest::disable}, {1, PowerRequest::enable},	 {2, PowerRequest::invalid},
		{256, PowerRequest::disable}, {257, PowerRequest::enable}, {255, PowerRequest::invalid},
		{0x10000, PowerRequest::disable},
	};
	for (const auto &c : cases)
		EXPECT_EQ(power_request(c.value), c.want) << c.value;
}

TEST(pci_hotplug_rules, hot_added_bridge_takes_the_first_free_bus_number)
{
	auto taken_below = [](int limit) { return [limit](int nr) { return nr < limit; }; };
	EXPECT_EQ(first_free_bus(2, 10, taken_below(2)), 2);
	EXPECT_EQ(first_free_bus(2, 10, taken_below(7)), 7);
	EXPECT_EQ(first_free_bus(2, 10, taken_below(10)), 10);
	EXPECT_EQ(first_free_bus(2, 10, taken_below(11)), -1);
	EXPECT_EQ(first_free_bus(5, 5, taken_below(6)), -1);
	// A hole after taken numbers.
	EXPECT_EQ(first_free_bus(0, 255, [](int nr) { return nr != 3; }), 3);
}

TEST(pci_hotplug_rules, conventional_settings_and_their_defaults)
{
	const struct {
		bool has_record;
		u32 revision;
		bool is_pcie;
		Type0Choice want;
	} cases[] = {
		{false, 0, true, Type0Choice::none},
		{false, 0, false, Type0Choice::defaults},
		{true, 1, false, Type0Choice::record},
		{true, 1, true, Type0Choice::record},
		{true, 2, false, Type0Choice::defaults_for_rev},
		{true, 0, false, Type0Choice::record},
	};
	for (const auto &c : cases)
		EXPECT_EQ(type0_choice(c.has_record, c.revision, c.is_pcie), c.want)
			<< c.has_record << " rev " << c.revision << " pcie " << c.is_pcie;
	EXPECT_TRUE(type2_supported(1));
	EXPECT_FALSE(type2_supported(2));
}

TEST(pci_hotplug_rules, settings_fold_into_registers)
{
	EXPECT_EQ(and_or<u16>(0xffff, 0x00f0, 0x0001), 0x00f1);
	EXPECT_EQ(and_or<u32>(0x12345678, 0xffff0000, 0x0000abcd), 0x1234abcdu);
	EXPECT_EQ(type0_command(0x0007, true, true), 0x0147);
	EXPECT_EQ(type0_command(0x0547, false, false), 0x0407);
	EXPECT_EQ(type0_command(0x0007, true, false), 0x0107);
	EXPECT_EQ(type0_bridge_control(0x0000, true, true), 0x0003);
	EXPECT_EQ(type0_bridge_control(0x000b, false, false), 0x0008);
	EXPECT_EQ(type0_bridge_control(0x0000, false, true), 0x0001);
	EXPECT_TRUE(configurable(PCI_HEADER_TYPE_NORMAL, 0x020000));
	EXPECT_TRUE(configurable(PCI_HEADER_TYPE_BRIDGE, 0x060400));
	EXPECT_FALSE(configurable(PCI_HEADER_TYPE_BRIDGE, 0x060900));
	EXPECT_FALSE(configurable(PCI_HEADER_TYPE_CARDBUS, 0x060700));
}

TEST(pciehp_rules, slot_control_commands)
{
	EXPECT_EQ(slot_control_value(0x07c0, POWER_ON, PCI_EXP_SLTCTL_PCC), 0x03c0);
	EXPECT_EQ(slot_control_value(0x03c0, PWR_IND_BLINK, PCI_EXP_SLTCTL_PIC), 0x02c0);
	EXPECT_EQ(slot_control_value(0x103f, 0, EVENT_ENABLES), 0x0000);
	// Bits of the command outside the mask are not written.
	EXPECT_EQ(slot_control_value(0x0000, 0xffff, PCI_EXP_SLTCTL_AIC), 0x00c0);
}

TEST(pciehp_rules, completion_is_awaited_only_where_it_can_come)
{
	// QEMU's root port: button, power controller, indicators, interlock.
	EXPECT_FALSE(no_cmd_complete(0x000a007b));
	EXPECT_TRUE(no_cmd_complete(0x000a007b | PCI_EXP_SLTCAP_NCCS));
	// Nothing a command acts on: never waited for.
	EXPECT_TRUE(no_cmd_complete(PCI_EXP_SLTCAP_ABP | PCI_EXP_SLTCAP_MRLSP | PCI_EXP_SLTCAP_HPS));
	EXPECT_FALSE(no_cmd_complete(PCI_EXP_SLTCAP_EIP));
	EXPECT_TRUE(completion_by_interrupt(0x0030));
	EXPECT_FALSE(completion_by_interrupt(0x0020));
	EXPECT_FALSE(completion_by_interrupt(0x0010));
	EXPECT_EQ(stale_completion(false, 0), StaleCompletion::not_cleared);
	EXPECT_EQ(stale_completion(true, PCI_EXP_SLTCAP_NCCS), StaleCompletion::broken);
	EXPECT_EQ(stale_completion(true, 0), StaleCompletion::start_waiting);
}

TEST(pciehp_rules, event_enables_and_reset_masks)
{
	const u32 button = PCI_EXP_SLTCAP_ABP, mrl = PCI_EXP_SLTCAP_MRLSP;
	EXPECT_EQ(event_enables(button, false), PCI_EXP_SLTCTL_DLLSCE | PCI_EXP_SLTCTL_ABPE | 0x0030);
	EXPECT_EQ(event_enables(0, false), PCI_EXP_SLTCTL_DLLSCE | PCI_EXP_SLTCTL_PDCE | 0x0030);
	EXPECT_EQ(event_enables(mrl, true), PCI_EXP_SLTCTL_DLLSCE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_MRLSCE);
	// Power faults are never enabled.
	EXPECT_EQ(event_enables(0xffffffff, false) & PCI_EXP_SLTCTL_PFDE, 0);
	EXPECT_EQ(reset_enable_mask(button), 0x1000);
	EXPECT_EQ(reset_enable_mask(0), 0x1008);
	EXPECT_EQ(reset_status_mask(button), 0x0100);
	EXPECT_EQ(reset_status_mask(0), 0x0108);
}

TEST(pciehp_rules, status_decoders)
{
	EXPECT_EQ(attention_status(0x0040), 1);
	EXPECT_EQ(attention_status(0x0080), 2);
	EXPECT_EQ(attention_status(0x00c0), 0);
	EXPECT_EQ(attention_status(0x0000), 0xff);
	EXPECT_EQ(power_status(0x0000), 1);
	EXPECT_EQ(power_status(0x0400), 0);
	u16 cmd = 0x1234;
	EXPECT_TRUE(attention_command(0, &cmd));
	EXPECT_EQ(cmd, ATTN_IND_OFF);
	EXPECT_TRUE(attention_command(1, &cmd));
	EXPECT_EQ(cmd, ATTN_IND_ON);
	EXPECT_TRUE(attention_command(2, &cmd));
	EXPECT_EQ(cmd, ATTN_IND_BLINK);
	cmd = 0x1234;
	EXPECT_FALSE(attention_command(3, &cmd));
	EXPECT_EQ(cmd, 0x1234);
	EXPECT_TRUE(link_trained(0x2011));
	EXPECT_FALSE(link_trained(0x2811)); // training
	EXPECT_FALSE(link_trained(0x2001)); // no width
	EXPECT_TRUE(is_display_controller(0x030000));
	EXPECT_FALSE(is_display_controller(0x020000));
}

// A Slot Status register whose events are cleared by writing ones, with
// events that arrive as it is cleared.
struct FakeStatus {
	u16 value;
	std::vector<u16> arrive_on_clear; // one entry per clear, in order
	int reads = 0, clears = 0;
	u16 read()
	{
		reads++;
		return value;
	}
	void clear(u16 bits)
	{
		value &= static_cast<u16>(~bits);
		if (clears < static_cast<int>(arrive_on_clear.size()))
			value |= arrive_on_clear[clears];
		clears++;
	}
};

TEST(pciehp_rules, events_arriving_while_the_first_is_cleared_are_collected)
{
	FakeStatus none{PCI_EXP_SLTSTA_PDS, {}};
	EXPECT_EQ(collect_events([&] { return none.read(); }, [&](u16 b) { none.clear(b); }), 0);
	EXPECT_EQ(none.clears, 0);

	FakeStatus one{PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PDS, {}};
	EXPECT_EQ(collect_events([&] { return one.read(); }, [&](u16 b) { one.clear(b); }), PCI_EXP_SLTSTA_ABP);
	EXPECT_EQ(one.clears, 1);
	EXPECT_EQ(one.value, PCI_EXP_SLTSTA_PDS);

	// Two more arrive while the first is cleared, one after the other.
	FakeStatus burst{PCI_EXP_SLTSTA_ABP, {PCI_EXP_SLTSTA_PDC, PCI_EXP_SLTSTA_DLLSC}};
	EXPECT_EQ(collect_events([&] { return burst.read(); }, [&](u16 b) { burst.clear(b); }),
		  PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_DLLSC);
	EXPECT_EQ(burst.clears, 3);
	EXPECT_EQ(burst.value, 0);
	// A bit seen again after its clear counts once.
	FakeStatus again{PCI_EXP_SLTSTA_CC, {PCI_EXP_SLTSTA_CC}};
	EXPECT_EQ(collect_events([&] { return again.read(); }, [&](u16 b) { again.clear(b); }), PCI_EXP_SLTSTA_CC);
	EXPECT_EQ(again.clears, 1);
}

TEST(pciehp_rules, events_are_handed_on_in_order_and_a_fault_once)
{
	const EventList all = events_to_hand_on(SLOT_EVENTS, false);
	ASSERT_EQ(all.count, 5);
	EXPECT_EQ(all.events[0], SlotEvent::mrl_change);
	EXPECT_EQ(all.events[1], SlotEvent::button);
	EXPECT_EQ(all.events[2], SlotEvent::presence_change);
	EXPECT_EQ(all.events[3], SlotEvent::power_fault);
	EXPECT_EQ(all.events[4], SlotEvent::link_change);
	const EventList seen = events_to_hand_on(PCI_EXP_SLTSTA_PFD, true);
	EXPECT_EQ(seen.count, 0);
	EXPECT_EQ(events_to_hand_on(PCI_EXP_SLTSTA_CC, false).count, 0);
}

TEST(pciehp_rules, polling_period)
{
	const struct {
		int parameter;
		int seconds;
		bool set_parameter;
	} cases[] = {
		{0, 2, true}, {1, 1, false}, {2, 2, false}, {60, 60, false}, {61, 2, false}, {-1, 2, false}, {10, 10, false},
	};
	for (const auto &c : cases) {
		const PollPeriod p = poll_period(c.parameter);
		EXPECT_EQ(p.seconds, c.seconds) << c.parameter;
		EXPECT_EQ(p.set_parameter, c.set_parameter) << c.parameter;
	}
}

TEST(pciehp_rules, detection_mode_words_are_whole)
{
	const struct {
		const char *text;
		DetectMode mode;
		bool bad;
	} cases[] = {
		{nullptr, DetectMode::automatic, false}, {"pcie", DetectMode::pcie, false},
		{"acpi", DetectMode::acpi, false},	 {"auto", DetectMode::automatic, false},
		{"pciex", DetectMode::automatic, true},	 {"acpi2", DetectMode::automatic, true},
		{"automatic", DetectMode::automatic, true}, {"pci", DetectMode::automatic, true},
		{"", DetectMode::automatic, true},
	};
	for (const auto &c : cases) {
		const DetectChoice d = detect_mode(c.text);
		EXPECT_EQ(d.mode, c.mode) << (c.text ? c.text : "(unset)");
		EXPECT_EQ(d.bad, c.bad) << (c.text ? c.text : "(unset)");
	}
	EXPECT_EQ(auto_mode(true, false, 0), DetectMode::acpi);
	EXPECT_EQ(auto_mode(false, true, 1), DetectMode::acpi);
	EXPECT_EQ(auto_mode(false, true, 0), DetectMode::pcie);
	EXPECT_EQ(auto_mode(false, false, 3), DetectMode::pcie);
}

TEST(pciehp_rules, button_presses)
{
	const struct {
		u8 state;
		bool powered;
		ButtonOutcome outcome;
		u8 to;
		bool led_on;
	} cases[] = {
		{PCIEHP_STATE_IDLE, true, ButtonOutcome::start_delay, PCIEHP_STATE_BLINK_OFF, false},
		{PCIEHP_STATE_IDLE, false, ButtonOutcome::start_delay, PCIEHP_STATE_BLINK_ON, false},
		// A second press within the delay cancels and restores the LED.
		{PCIEHP_STATE_BLINK_OFF, true, ButtonOutcome::cancel, PCIEHP_STATE_IDLE, true},
		{PCIEHP_STATE_BLINK_ON, false, ButtonOutcome::cancel, PCIEHP_STATE_IDLE, false},
		{PCIEHP_STATE_POWERING_ON, false, ButtonOutcome::ignore, PCIEHP_STATE_POWERING_ON, false},
		{PCIEHP_STATE_POWERING_OFF, true, ButtonOutcome::ignore, PCIEHP_STATE_POWERING_OFF, false},
		{7, false, ButtonOutcome::invalid, 7, false},
	};
	for (const auto &c : cases) {
		const ButtonDecision d = button_press(c.state, c.powered);
		EXPECT_EQ(d.outcome, c.outcome) << int(c.state);
		EXPECT_EQ(d.state, c.to) << int(c.state);
		EXPECT_EQ(d.power_led_on, c.led_on) << int(c.state);
	}
	EXPECT_TRUE(button_delay_end(PCIEHP_STATE_BLINK_OFF).queue);
	EXPECT_EQ(button_delay_end(PCIEHP_STATE_BLINK_OFF).state, PCIEHP_STATE_POWERING_OFF);
	EXPECT_EQ(button_delay_end(PCIEHP_STATE_BLINK_OFF).req, PCIEHP_REQ_DISABLE);
	EXPECT_EQ(button_delay_end(PCIEHP_STATE_BLINK_ON).state, PCIEHP_STATE_POWERING_ON);
	EXPECT_EQ(button_delay_end(PCIEHP_STATE_BLINK_ON).req, PCIEHP_REQ_ENABLE);
	// Cancelled meanwhile, or overtaken by another change.
	EXPECT_FALSE(button_delay_end(PCIEHP_STATE_IDLE).queue);
	EXPECT_FALSE(button_delay_end(PCIEHP_STATE_POWERING_ON).queue);
}

TEST(pciehp_rules, link_events)
{
	const struct {
		u8 state;
		bool up;
		LinkOutcome outcome;
		u8 to;
		bool cancel;
	} cases[] = {
		{PCIEHP_STATE_IDLE, true, LinkOutcome::queue, PCIEHP_STATE_POWERING_ON, false},
		{PCIEHP_STATE_IDLE, false, LinkOutcome::queue, PCIEHP_STATE_POWERING_OFF, false},
		{PCIEHP_STATE_BLINK_ON, true, LinkOutcome::queue, PCIEHP_STATE_POWERING_ON, true},
		{PCIEHP_STATE_BLINK_OFF, false, LinkOutcome::queue, PCIEHP_STATE_POWERING_OFF, true},
		{PCIEHP_STATE_BLINK_OFF, true, LinkOutcome::queue, PCIEHP_STATE_POWERING_ON, true},
		// A link-down during an enable queues a disable behind it; a
		// second one finds the disable already on its way.
		{PCIEHP_STATE_POWERING_ON, false, LinkOutcome::queue_behind, PCIEHP_STATE_POWERING_OFF, false},
		{PCIEHP_STATE_POWERING_OFF, false, LinkOutcome::ignore, PCIEHP_STATE_POWERING_OFF, false},
		{PCIEHP_STATE_POWERING_ON, true, LinkOutcome::ignore, PCIEHP_STATE_POWERING_ON, false},
		{PCIEHP_STATE_POWERING_OFF, true, LinkOutcome::queue_behind, PCIEHP_STATE_POWERING_ON, false},
		{9, true, LinkOutcome::invalid, 9, false},
	};
	for (const auto &c : cases) {
		const LinkDecision d = link_event(c.state, c.up);
		EXPECT_EQ(d.outcome, c.outcome) << int(c.state) << c.up;
		EXPECT_EQ(d.state, c.to) << int(c.state) << c.up;
		EXPECT_EQ(d.cancel_delay, c.cancel) << int(c.state) << c.up;
	}
}

TEST(pciehp_rules, power_file_requests)
{
	const struct {
		u8 state;
		bool enable;
		SysfsOutcome outcome;
		bool cancel;
	} cases[] = {
		{PCIEHP_STATE_IDLE, true, SysfsOutcome::run, false},
		// Enabling during the button delay of a powered-off slot cuts
		// the delay short.
		{PCIEHP_STATE_BLINK_ON, true, SysfsOutcome::run, true},
		{PCIEHP_STATE_POWERING_ON, true, SysfsOutcome::already_changing, false},
		{PCIEHP_STATE_BLINK_OFF, true, SysfsOutcome::already_there, false},
		{PCIEHP_STATE_POWERING_OFF, true, SysfsOutcome::already_there, false},
		{5, true, SysfsOutcome::invalid, false},
		{PCIEHP_STATE_IDLE, false, SysfsOutcome::run, false},
		{PCIEHP_STATE_BLINK_OFF, false, SysfsOutcome::run, true},
		{PCIEHP_STATE_POWERING_OFF, false, SysfsOutcome::already_changing, false},
		{PCIEHP_STATE_BLINK_ON, false, SysfsOutcome::already_there, false},
		{PCIEHP_STATE_POWERING_ON, false, SysfsOutcome::already_there, false},
		{5, false, SysfsOutcome::invalid, false},
	};
	for (const auto &c : cases) {
		const SysfsDecision d = sysfs_request(c.state, c.enable);
		EXPECT_EQ(d.outcome, c.outcome) << int(c.state) << c.enable;
		EXPECT_EQ(d.cancel_delay, c.cancel) << int(c.state) << c.enable;
	}
}

} // namespace
