// ACPI PCI interrupt routing rules: the link IRQ choice by penalty, the
// IRQ lists of the boot options, the "_PRT" record match and "_ADR"
// fields, boot-interrupt rerouting and the "_OSC" words and bit names of
// a host bridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../drivers/acpi/pci_irq_rules.h"

namespace {

using namespace pci_irq_rules;

std::vector<int> default_penalties()
{
	std::vector<int> p(PENALTY_SLOTS, 0);
	for (int i = 0; i <= 2; i++)
		p[i] = PENALTY_ISA_ALWAYS;
	for (int i = 3; i <= 8; i++)
		p[i] = PENALTY_ISA_TYPICAL;
	for (int i = 12; i <= 15; i++)
		p[i] = PENALTY_ISA_USED;
	return p;
}

TEST(acpi_pci_irq_rules, links_spread_over_the_cheapest_irqs_from_the_end_of_the_list)
{
	std::vector<int> penalty = default_penalties();
	const u8 possible[] = {3, 4, 5, 7, 9, 10, 11};
	const unsigned n = sizeof(possible);
	// Three links with the same list, each raising its choice as used.
	const int expected[] = {11, 10, 9};
	for (int want : expected) {
		const int irq = choose_irq(possible, n, 0, true, penalty.data());
		EXPECT_EQ(irq, want);
		penalty[irq] += PENALTY_PCI_USING;
	}
}

TEST(acpi_pci_irq_rules, a_current_irq_is_kept_unless_balancing_finds_a_strictly_better_one)
{
	std::vector<int> penalty = default_penalties();
	const u8 possible[] = {3, 4, 5, 7, 9, 10, 11};
	EXPECT_EQ(choose_irq(possible, 7, 5, false, penalty.data()), 5);
	EXPECT_EQ(choose_irq(possible, 7, 5, true, penalty.data()), 11);
	// Equal penalties: the current one stays.
	penalty[11] = penalty[5];
	penalty[10] = penalty[5];
	penalty[9] = penalty[5];
	EXPECT_EQ(choose_irq(possible, 7, 5, true, penalty.data()), 5);
	// Nothing possible and nothing current: no IRQ.
	EXPECT_EQ(choose_irq(possible, 0, 0, true, penalty.data()), 0);
	EXPECT_TRUE(is_possible(possible, 7, 9));
	EXPECT_FALSE(is_possible(possible, 7, 6));
	EXPECT_EQ(possible_share(7), 36);
	EXPECT_EQ(possible_share(0), 0);
}

TEST(acpi_pci_irq_rules, irq_lists_stop_at_a_non_number_a_missing_comma_or_sixteen_items)
{
	struct Case {
		const char *text;
		std::vector<int> irqs;
	} cases[] = {
		{"5,7", {5, 7}},
		{"10", {10}},
		{"3,x,4", {3}},
		{"3 4", {3}},
		{"", {}},
		{"-1,300,9", {-1, 300, 9}},
		{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
	};
	for (const Case &c : cases) {
		int out[MAX_POSSIBLE] = {};
		const unsigned n = parse_irq_list(c.text, out, MAX_POSSIBLE);
		EXPECT_EQ(std::vector<int>(out, out + n), c.irqs) << c.text;
	}
	EXPECT_EQ(parse_irq_list(nullptr, nullptr, MAX_POSSIBLE), 0u);
	EXPECT_FALSE(penalty_slot(-1));
	EXPECT_FALSE(penalty_slot(256));
	EXPECT_TRUE(penalty_slot(255));
}

TEST(acpi_pci_irq_rules, prt_records_match_by_slot_and_pin_and_adr_fields_decode)
{
	EXPECT_TRUE(prt_matches(0x0003ffff, 0, 3, 1));
	EXPECT_TRUE(prt_matches(0x001fffff, 3, 0x1f, 4));
	EXPECT_FALSE(prt_matches(0x0003ffff, 1, 3, 1));
	EXPECT_FALSE(prt_matches(0x0004ffff, 0, 3, 1));
	EXPECT_EQ(adr_slot(0x00120003), 0x12u);
	EXPECT_EQ(adr_devfn(0x00010002), (1u << 3) | 2u);
	EXPECT_EQ(adr_devfn(0x001f0007), 0xffu);
	EXPECT_EQ(pin_letter(1), 'A');
	EXPECT_EQ(pin_letter(4), 'D');
	EXPECT_EQ(pin_letter(0), '?');
}

TEST(acpi_pci_irq_rules, boot_interrupt_rerouting_maps_a_gsi_to_its_legacy_pin)
{
	EXPECT_EQ(rerouted_index(19), 19u);
	EXPECT_EQ(rerouted_index(21), 17u);
	EXPECT_EQ(rerouted_index(16), 16u);
}

TEST(acpi_pci_irq_rules, osc_support_and_control_words)
{
	EXPECT_EQ(osc_support_word(true, true, true), 0x1fu);
	EXPECT_EQ(osc_support_word(false, false, false), 0x08u);
	EXPECT_EQ(osc_support_word(true, true, false), 0x0fu);
	EXPECT_EQ(osc_control_request(0x1f, true, false), 0x1du);
	EXPECT_EQ(osc_control_request(0x1f, true, true), 0x15u);
	EXPECT_EQ(osc_control_request(0x1f, false, false), 0x15u);
	// Without MSI nothing is asked for.
	EXPECT_EQ(osc_control_request(0x0f, true, false), 0u);
}

TEST(acpi_pci_irq_rules, osc_bit_names_are_joined_in_table_order_and_cut)
{
	char buf[80];
	osc_bit_names(osc_support_names, OSC_NATIVE_REQUIRED, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf), "ExtendedConfig ASPM ClockPM MSI");
	osc_bit_names(osc_control_names, 0x1d, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf), "PCIeHotplug PME AER PCIeCapability");
	osc_bit_names(osc_control_names, 0, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf), "");
	char small[10];
	osc_bit_names(osc_control_names, 0x1f, small, sizeof(small));
	EXPECT_EQ(std::string(small), "PCIeHotpl");
}

} // namespace
