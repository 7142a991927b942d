// The PCIe port services' decisions: the port option and the firmware's
// grant, service device names, recovery vote merging, the MSI-X entries
// of a port's services; AER's names, layers, agents, ring and
// firmware-first rules and the "aer_event" text; ASPM's latencies,
// link states, policies and the latency check along a path.
#include <gtest/gtest.h>

#include <string>

#include "../../drivers/pci/pcie/aer/aer_rules.h"
#include "../../drivers/pci/pcie/aspm_rules.h"
#include "../../drivers/pci/pcie/portdrv_rules.h"

namespace {

using namespace portdrv_rules;

TEST(portdrv_rules, ports_option_words_are_prefixes)
{
	struct Case {
		const char *value;
		PortsOption want;
	} cases[] = {
		{"compat", PortsOption::compat},   {"compatible", PortsOption::compat}, {"native", PortsOption::native},
		{"auto", PortsOption::automatic}, {"autox", PortsOption::automatic},  {"nat", PortsOption::ignored},
		{"", PortsOption::ignored},	   {"off", PortsOption::ignored},
	};
	for (const Case &c : cases)
		EXPECT_EQ(pcie_ports_option(c.value), c.want) << c.value;
}

TEST(portdrv_rules, grant_gives_services)
{
	EXPECT_EQ(pcie_port_services_granted(0), PCIE_PORT_SERVICE_VC);
	EXPECT_EQ(pcie_port_services_granted(0x01), PCIE_PORT_SERVICE_VC | PCIE_PORT_SERVICE_HP);
	EXPECT_EQ(pcie_port_services_granted(0x04), PCIE_PORT_SERVICE_VC | PCIE_PORT_SERVICE_PME);
	EXPECT_EQ(pcie_port_services_granted(0x08), PCIE_PORT_SERVICE_VC | PCIE_PORT_SERVICE_AER);
	EXPECT_EQ(pcie_port_services_granted(0x1d), 0xfu);
	// The capability-structure and other bits grant nothing.
	EXPECT_EQ(pcie_port_services_granted(0x12), PCIE_PORT_SERVICE_VC);
}

TEST(portdrv_rules, service_device_identifiers)
{
	EXPECT_EQ(pcie_port_service_id(4, PCIE_PORT_SERVICE_PME), 0x01u);
	EXPECT_EQ(pcie_port_service_id(4, PCIE_PORT_SERVICE_VC), 0x08u);
	EXPECT_EQ(pcie_port_service_id(5, PCIE_PORT_SERVICE_AER), 0x12u);
	// A downstream port's hot-plug service: "pcie24".
	EXPECT_EQ(pcie_port_service_id(6, PCIE_PORT_SERVICE_HP), 0x24u);
}

TEST(portdrv_rules, recovery_votes_merge)
{
	struct Case {
		unsigned int orig, vote, want;
	} cases[] = {
		{PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_NO_AER_DRIVER, PCI_ERS_RESULT_NO_AER_DRIVER},
		{PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_NO_AER_DRIVER, PCI_ERS_RESULT_NO_AER_DRIVER},
		{PCI_ERS_RESULT_NO_AER_DRIVER, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NO_AER_DRIVER},
		{PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_NONE, PCI_ERS_RESULT_CAN_RECOVER},
		{PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NEED_RESET},
		{PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_DISCONNECT},
		{PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NEED_RESET},
		{PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_DISCONNECT},
		{PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NEED_RESET},
		{PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_NEED_RESET},
	};
	for (const Case &c : cases)
		EXPECT_EQ(merge_result(c.orig, c.vote), c.want) << c.orig << " " << c.vote;
}

TEST(portdrv_rules, msix_entries_of_services)
{
	const u32 all = PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_AER | PCIE_PORT_SERVICE_HP;
	// Three-entry table, both entry numbers 0: one entry shared by all.
	msix_plan p = pcie_port_msix_plan(3, all, 0, 0);
	ASSERT_TRUE(p.ok);
	EXPECT_EQ(p.used, 1);
	EXPECT_EQ(p.entry[0], 0);
	EXPECT_EQ(p.index[0], 0);
	EXPECT_EQ(p.index[1], 0);
	EXPECT_EQ(p.index[2], 0);
	EXPECT_EQ(p.index[3], -1);
	// Distinct entries, PME/hot-plug first.
	p = pcie_port_msix_plan(4, all, 2, 1);
	ASSERT_TRUE(p.ok);
	EXPECT_EQ(p.used, 2);
	EXPECT_EQ(p.entry[0], 2);
	EXPECT_EQ(p.entry[1], 1);
	EXPECT_EQ(p.index[0], 0);
	EXPECT_EQ(p.index[1], 1);
	// Message number 5 with a two-entry table abandons MSI-X.
	EXPECT_FALSE(pcie_port_msix_plan(2, all, 5, 0).ok);
	EXPECT_FALSE(pcie_port_msix_plan(2, PCIE_PORT_SERVICE_AER, 0, 2).ok);
	// Only AER wanted: its entry is the first used.
	p = pcie_port_msix_plan(8, PCIE_PORT_SERVICE_AER, 7, 3);
	ASSERT_TRUE(p.ok);
	EXPECT_EQ(p.used, 1);
	EXPECT_EQ(p.entry[0], 3);
	EXPECT_EQ(p.index[0], -1);
	EXPECT_EQ(pcie_port_msix_count(0), 1);
	EXPECT_EQ(pcie_port_msix_count(3), 3);
	EXPECT_EQ(pcie_port_msix_count(2048), 32);
}

} // namespace

namespace {

using namespace aer_rules;

TEST(aer_rules, bit_names_by_severity)
{
	EXPECT_STREQ(aer_status_bit_name(AER_CORRECTABLE, 0), "Receiver Error");
	EXPECT_STREQ(aer_status_bit_name(AER_CORRECTABLE, 13), "Advisory Non-Fatal");
	EXPECT_EQ(aer_status_bit_name(AER_CORRECTABLE, 14), nullptr);
	EXPECT_EQ(aer_status_bit_name(AER_CORRECTABLE, 1), nullptr);
	EXPECT_STREQ(aer_status_bit_name(AER_FATAL, 20), "Unsupported Request");
	EXPECT_STREQ(aer_status_bit_name(AER_NONFATAL, 4), "Data Link Protocol");
	EXPECT_EQ(aer_status_bit_name(AER_NONFATAL, 21), nullptr);
	EXPECT_EQ(aer_status_bit_name(AER_NONFATAL, 31), nullptr);
	EXPECT_STREQ(aer_severity_name(AER_NONFATAL), "Uncorrected (Non-Fatal)");
	EXPECT_STREQ(aer_severity_name(AER_FATAL), "Uncorrected (Fatal)");
	EXPECT_STREQ(aer_severity_name(AER_CORRECTABLE), "Corrected");
}

TEST(aer_rules, layer_and_agent)
{
	struct Case {
		int severity;
		u32 status;
		const char *layer, *agent;
	} cases[] = {
		{AER_CORRECTABLE, 0x41, "Physical Layer", "Receiver ID"},
		{AER_CORRECTABLE, 0x40, "Data Link Layer", "Receiver ID"},
		{AER_CORRECTABLE, 0x1000, "Data Link Layer", "Transmitter ID"},
		{AER_CORRECTABLE, 0x2000, "Transaction Layer", "Receiver ID"},
		{AER_NONFATAL, 0x4000, "Transaction Layer", "Requester ID"},
		{AER_FATAL, 0x10, "Data Link Layer", "Receiver ID"},
		{AER_FATAL, 0x8000 | 0x4000, "Transaction Layer", "Completer ID"},
		{AER_NONFATAL, 0x100000, "Transaction Layer", "Requester ID"},
	};
	for (const Case &c : cases) {
		EXPECT_STREQ(aer_error_layer[aer_error_layer_of(c.severity, c.status)], c.layer) << c.status;
		EXPECT_STREQ(aer_agent_string[aer_error_agent_of(c.severity, c.status)], c.agent) << c.status;
	}
}

TEST(aer_rules, firmware_severity)
{
	EXPECT_EQ(cper_severity_to_aer(0), AER_NONFATAL);
	EXPECT_EQ(cper_severity_to_aer(1), AER_FATAL);
	EXPECT_EQ(cper_severity_to_aer(2), AER_CORRECTABLE);
	EXPECT_EQ(cper_severity_to_aer(3), AER_CORRECTABLE);
	EXPECT_EQ(cper_severity_to_aer(-1), AER_CORRECTABLE);
}

TEST(aer_rules, source_ring_holds_one_less_than_its_size)
{
	u16 prod = 0, cons = 0;
	int stored = 0;
	for (int i = 0; i < 150; i++) {
		if (aer_ring_full(prod, cons, AER_ERROR_SOURCES_MAX))
			continue;
		prod = aer_ring_next(prod, AER_ERROR_SOURCES_MAX);
		stored++;
	}
	EXPECT_EQ(stored, 99);
	EXPECT_EQ(aer_ring_next(99, AER_ERROR_SOURCES_MAX), 0);
	// After one is consumed, the next is stored again.
	cons = aer_ring_next(cons, AER_ERROR_SOURCES_MAX);
	EXPECT_FALSE(aer_ring_full(prod, cons, AER_ERROR_SOURCES_MAX));
	EXPECT_EQ(aer_correctable_source_id(0x12345678), 0x5678);
	EXPECT_EQ(aer_uncorrectable_source_id(0x12345678), 0x1234);
	EXPECT_EQ(aer_id_bus(0x0310), 0x03);
	EXPECT_EQ(aer_id_devfn(0x0310), 0x10);
}

TEST(aer_rules, firmware_first_sources)
{
	const hest_aer_device root{4, 0x06, 0, 0, 0x1c, 0};
	const hest_aer_device endpoint{0, 0x02, 1, 3, 0, 1};
	struct Case {
		hest_aer_source source;
		const hest_aer_device *dev;
		bool applies;
	} cases[] = {
		{{6, ACPI_HEST_GLOBAL | ACPI_HEST_FIRMWARE_FIRST, 0, 0, 0}, &root, true},
		{{6, ACPI_HEST_GLOBAL, 0, 0, 0}, &endpoint, false},
		{{7, ACPI_HEST_GLOBAL, 0, 0, 0}, &endpoint, true},
		{{8, ACPI_HEST_GLOBAL, 0, 0, 0}, &root, true},
		{{8, ACPI_HEST_GLOBAL, 0, 0, 0}, &endpoint, false},
		{{7, 0, 1u << 8 | 3, 0, 1}, &endpoint, true},
		{{7, 0, 1u << 8 | 3, 0, 2}, &endpoint, false},
		{{7, 0, 0u << 8 | 3, 0, 1}, &endpoint, false},
		{{6, 0, 0, 0x1c, 0}, &root, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(hest_source_applies(c.source, *c.dev), c.applies)
			<< c.source.type << " " << int(c.source.flags) << " " << c.source.bus_word;
	EXPECT_TRUE(hest_is_aer_source(6));
	EXPECT_TRUE(hest_is_aer_source(8));
	EXPECT_FALSE(hest_is_aer_source(9));
	EXPECT_FALSE(hest_is_aer_source(0));
}

TEST(aer_rules, event_text)
{
	char buf[128];
	EXPECT_EQ(std::string(buf, aer_event_status_text(buf, sizeof(buf), AER_CORRECTABLE, 0x1040)),
		  "Bad TLP|Replay Timer Timeout");
	aer_event_status_text(buf, sizeof(buf), AER_FATAL, 0x104000);
	EXPECT_STREQ(buf, "Completion Timeout|Unsupported Request");
	// Bits without a name are left out.
	aer_event_status_text(buf, sizeof(buf), AER_CORRECTABLE, 0x4002);
	EXPECT_STREQ(buf, "");
	// A small buffer is cut and ended.
	EXPECT_EQ(aer_event_status_text(buf, 4, AER_CORRECTABLE, 0x1), 3u);
	EXPECT_STREQ(buf, "Rec");
	EXPECT_STREQ(aer_event_severity_text(2), "Corrected");
	EXPECT_STREQ(aer_event_severity_text(1), "Fatal");
	EXPECT_STREQ(aer_event_severity_text(0), "Uncorrected, non-fatal");
}

} // namespace

namespace {

using namespace aspm_rules;

TEST(aspm_rules, latency_encodings)
{
	EXPECT_EQ(calc_l0s_latency(0), 64u);
	EXPECT_EQ(calc_l0s_latency(6), 4096u);
	EXPECT_EQ(calc_l0s_latency(7), 5000u);
	EXPECT_EQ(calc_l1_latency(2), 4000u);
	EXPECT_EQ(calc_l1_latency(7), 65000u);
	EXPECT_EQ(calc_l0s_acceptable(3), 512u);
	EXPECT_EQ(calc_l0s_acceptable(7), ASPM_NO_LIMIT);
	EXPECT_EQ(calc_l1_acceptable(1), 2000u);
	EXPECT_EQ(calc_l1_acceptable(7), ASPM_NO_LIMIT);
}

TEST(aspm_rules, link_states_from_both_ends)
{
	struct Case {
		aspm_end up, down;
		u32 support, enabled;
	} cases[] = {
		{{3, 3}, {3, 3}, ASPM_STATE_ALL, ASPM_STATE_ALL},
		{{3, 0}, {3, 1}, ASPM_STATE_ALL, ASPM_STATE_L0S_UP},
		{{3, 1}, {3, 0}, ASPM_STATE_ALL, ASPM_STATE_L0S_DW},
		{{1, 0}, {3, 2}, ASPM_STATE_L0S, 0},
		{{2, 2}, {3, 0}, ASPM_STATE_L1, 0},
		{{0, 0}, {0, 0}, 0, 0},
	};
	for (const Case &c : cases) {
		const aspm_link_bits b = aspm_link_states(c.up, c.down);
		EXPECT_EQ(b.support, c.support);
		EXPECT_EQ(b.enabled, c.enabled);
	}
	EXPECT_EQ(aspm_upstream_control(ASPM_STATE_L0S_UP | ASPM_STATE_L1), ASPM_CTL_L1);
	EXPECT_EQ(aspm_downstream_control(ASPM_STATE_L0S_UP), ASPM_CTL_L0S);
	EXPECT_EQ(aspm_upstream_control(ASPM_STATE_ALL), 3);
}

TEST(aspm_rules, policies)
{
	EXPECT_EQ(policy_to_aspm_state(POLICY_PERFORMANCE, ASPM_STATE_L1), 0u);
	EXPECT_EQ(policy_to_aspm_state(POLICY_POWERSAVE, 0), ASPM_STATE_ALL);
	EXPECT_EQ(policy_to_aspm_state(POLICY_DEFAULT, ASPM_STATE_L1), ASPM_STATE_L1);
	EXPECT_FALSE(policy_to_clkpm_state(POLICY_PERFORMANCE, true));
	EXPECT_TRUE(policy_to_clkpm_state(POLICY_POWERSAVE, false));
	EXPECT_TRUE(policy_to_clkpm_state(POLICY_DEFAULT, true));

	struct Case {
		const char *text;
		int want;
	} cases[] = {
		{"powersave\n", POLICY_POWERSAVE}, {"powersave", POLICY_POWERSAVE}, {"power", -1},
		{"default", POLICY_DEFAULT},	   {"performance", POLICY_PERFORMANCE}, {"", -1},
		{"defaultx", POLICY_DEFAULT},	   {"perf", -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(policy_from_text(c.text, std::string(c.text).size()), c.want) << c.text;

	char buf[64];
	policy_show(buf, sizeof(buf), POLICY_DEFAULT);
	EXPECT_STREQ(buf, "[default] performance powersave ");
	policy_show(buf, sizeof(buf), POLICY_POWERSAVE);
	EXPECT_STREQ(buf, "default performance [powersave] ");

	EXPECT_EQ(pcie_aspm_option("off"), AspmOption::off);
	EXPECT_EQ(pcie_aspm_option("force"), AspmOption::force);
	EXPECT_EQ(pcie_aspm_option("offx"), AspmOption::ignored);
	EXPECT_EQ(pcie_aspm_option(""), AspmOption::ignored);
	EXPECT_EQ(aspm_disable_bits(PCIE_LINK_STATE_L0S), ASPM_STATE_L0S);
	EXPECT_EQ(aspm_disable_bits(PCIE_LINK_STATE_L1 | PCIE_LINK_STATE_CLKPM), ASPM_STATE_L1);
}

TEST(aspm_rules, latency_check_grows_by_a_microsecond_per_switch)
{
	// Port L1 exit 4000 ns, endpoint 2000 ns, endpoint accepts 4000 ns.
	const aspm_path_link link = {64, calc_l1_latency(2), 64, calc_l1_latency(1), ASPM_STATE_ALL};
	const u32 acc_l0s = calc_l0s_acceptable(7), acc_l1 = calc_l1_acceptable(2);
	EXPECT_EQ(aspm_check_link_latency(link, acc_l0s, acc_l1, 0), ASPM_STATE_ALL);
	EXPECT_EQ(aspm_check_link_latency(link, acc_l0s, acc_l1, ASPM_L1_SWITCH_LATENCY), ASPM_STATE_L0S);
	// A state already gone stays gone.
	const aspm_path_link l0s_only = {64, 1000, 64, 1000, ASPM_STATE_L0S_UP};
	EXPECT_EQ(aspm_check_link_latency(l0s_only, 64, ASPM_NO_LIMIT, 0), ASPM_STATE_L0S_UP);
	// L0s is checked per direction: an encoding of 7 is 5000 ns.
	const aspm_path_link one = {calc_l0s_latency(7), 1000, 64, 1000, ASPM_STATE_ALL};
	EXPECT_EQ(aspm_check_link_latency(one, 512, ASPM_NO_LIMIT, 0), ASPM_STATE_L0S_DW | ASPM_STATE_L1);
	const aspm_path_link other = {64, 1000, calc_l0s_latency(7), 1000, ASPM_STATE_ALL};
	EXPECT_EQ(aspm_check_link_latency(other, 512, ASPM_NO_LIMIT, 0), ASPM_STATE_L0S_UP | ASPM_STATE_L1);
}

} // namespace
