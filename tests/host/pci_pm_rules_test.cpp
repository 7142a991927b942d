// The PCI core's power and transfer-size rules: the bounding of a
// requested state, the wait after a move, the wrong-way transitions, the
// power-control value written, the deepest PME state, the PCI Express and
// PCI-X size codes, pin swizzling, the HyperTransport type match, the
// bus-master latency and the VC arbitration table sizes.
#include <gtest/gtest.h>

#include <varno/pci_pm_rules.h>

namespace {

using namespace pci_pm_rules;

TEST(PciPmRules, BoundState)
{
	const int rows[][2] = {{-7, D0}, {-1, D0}, {D0, D0}, {D2, D2}, {D3cold, D3cold}, {Unknown, D3cold}, {99, D3cold}};
	for (const auto &r : rows)
		EXPECT_EQ(bound_state(r[0]), r[1]) << r[0];
}

TEST(PciPmRules, TransitionWait)
{
	struct row {
		int from, to;
		TransitionWait wait;
	};
	const row rows[] = {
		{D0, D3hot, TransitionWait::d3_sleep},	   {D3hot, D0, TransitionWait::d3_sleep},
		{D0, D2, TransitionWait::d2_busy_wait},	   {D2, D0, TransitionWait::d2_busy_wait},
		{D2, D3hot, TransitionWait::d3_sleep},	   {D0, D1, TransitionWait::none},
		{D1, D0, TransitionWait::none},		   {Unknown, D0, TransitionWait::none},
	};
	for (const row &r : rows)
		EXPECT_EQ(transition_wait(r.from, r.to), r.wait) << r.from << "->" << r.to;
	EXPECT_EQ(d3_wait_ms(10, 0), 10u);
	EXPECT_EQ(d3_wait_ms(10, 120), 120u);
}

TEST(PciPmRules, InvalidTransitions)
{
	EXPECT_TRUE(invalid_transition(D3hot, D1));
	EXPECT_TRUE(invalid_transition(D2, D1));
	EXPECT_TRUE(invalid_transition(D3cold, D3hot));
	EXPECT_FALSE(invalid_transition(D3hot, D0)); // D0 always
	EXPECT_FALSE(invalid_transition(D1, D2));
	EXPECT_FALSE(invalid_transition(D0, D3hot));
	EXPECT_FALSE(invalid_transition(Unknown, D1)); // unknown is not a known deeper state
}

TEST(PciPmRules, PmcsrForTransition)
{
	// Out of D0..D2 the state field is replaced, other bits kept.
	EXPECT_EQ(pmcsr_for_transition(0x0108, D0, D3hot), 0x010b);
	EXPECT_EQ(pmcsr_for_transition(0x8102, D2, D0), 0x8100);
	// Out of D3hot, D3cold or unknown: the whole register is 0.
	EXPECT_EQ(pmcsr_for_transition(0x8103, D3hot, D0), 0);
	EXPECT_EQ(pmcsr_for_transition(0x0103, D3cold, D0), 0);
	EXPECT_EQ(pmcsr_for_transition(0x0103, Unknown, D0), 0);
}

TEST(PciPmRules, DeepestPmeState)
{
	EXPECT_EQ(deepest_pme_state(0), D0);
	EXPECT_EQ(deepest_pme_state(1u << D0), D0);
	EXPECT_EQ(deepest_pme_state((1u << D0) | (1u << D3hot)), D3hot);
	EXPECT_EQ(deepest_pme_state((1u << D1) | (1u << D2)), D2);
	// D3cold alone is not a native target.
	EXPECT_EQ(deepest_pme_state(1u << D3cold), D0);
}

TEST(PciPmRules, SizeCodes)
{
	const int pcie[][2] = {{128, 0}, {256, 1}, {512, 2}, {1024, 3}, {2048, 4}, {4096, 5},
			       {0, -1},	 {64, -1}, {384, -1}, {8192, -1}, {-128, -1}};
	for (const auto &r : pcie)
		EXPECT_EQ(size_code(r[0], PCIE_SIZE_MIN), r[1]) << r[0];
	const int pcix[][2] = {{512, 0}, {1024, 1}, {2048, 2}, {4096, 3}, {256, -1}, {768, -1}, {8192, -1}};
	for (const auto &r : pcix)
		EXPECT_EQ(size_code(r[0], PCIX_MMRBC_MIN), r[1]) << r[0];
}

TEST(PciPmRules, SwizzleAndHtType)
{
	EXPECT_EQ(swizzle_pin(1, 0), 1);
	EXPECT_EQ(swizzle_pin(1, 1), 2);
	EXPECT_EQ(swizzle_pin(4, 1), 1);
	EXPECT_EQ(swizzle_pin(2, 7), 1);
	EXPECT_TRUE(ht_type_matches(0x1f, 0x00)); // slave/primary under 0xE0
	EXPECT_TRUE(ht_type_matches(0x3f, 0x20));
	EXPECT_FALSE(ht_type_matches(0x3f, 0x00));
	EXPECT_TRUE(ht_type_matches(0x82, 0x80)); // others under 0xF8
	EXPECT_FALSE(ht_type_matches(0x88, 0x80));
}

TEST(PciPmRules, MasterLatency)
{
	EXPECT_EQ(master_latency(0, 255), 64);
	EXPECT_EQ(master_latency(15, 32), 32);
	EXPECT_EQ(master_latency(16, 255), 16);
	EXPECT_EQ(master_latency(200, 128), 128);
	EXPECT_EQ(master_latency(128, 128), 128);
}

TEST(PciPmRules, VcTableSizes)
{
	// 128 phases, one low-priority VC: (1 + 1) * 128 * 4 / 8 bytes.
	EXPECT_EQ(vc_arb_table_bytes(1u << 3, 1), 128u);
	EXPECT_EQ(vc_arb_table_bytes(1u << 1, 0), 16u);
	EXPECT_EQ(vc_arb_table_bytes(0, 3), 0u);
	// 256 phases of 8-bit entries; 32 phases of 1-bit entries.
	EXPECT_EQ(vc_port_arb_table_bytes(1u << 5, 3u << 10), 256u);
	EXPECT_EQ(vc_port_arb_table_bytes(1u << 1, 0), 4u);
	EXPECT_EQ(vc_port_arb_table_bytes(1u << 4, 1u << 10), 32u);
	EXPECT_EQ(vc_port_arb_table_bytes(0, 3u << 10), 0u);
}

} // namespace
