// The USB hand-off's rules with plain values: which UHCI states are
// quiet, the xHCI legacy control and command words, the AMD southbridge
// table with its edges, the PLL work-around's reach and its register
// words, and when nested PLL requests switch.
#include <gtest/gtest.h>
#include <varno/usb-pci-quirks_rules.h>

using namespace usb_pci_quirks_rules;

TEST(UhciQuiet, OnlyStoppedConfiguredAndSuspendedIsQuiet)
{
	struct Case {
		u16 cmd;
		bool unexpected;
	};
	const Case cases[] = {
		{0x0048, false}, {0x0000, true}, {0x0040, true}, {0x0008, true},
		{0x0049, true},	 {0x00c8, false}, {0x004a, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(uhci_cmd_unexpected(c.cmd), c.unexpected) << std::hex << c.cmd;
	EXPECT_FALSE(uhci_legsup_unexpected(0x0000));
	EXPECT_FALSE(uhci_legsup_unexpected(0xdf40));
	EXPECT_TRUE(uhci_legsup_unexpected(0x2000));
	EXPECT_TRUE(uhci_legsup_unexpected(0x0010));
	EXPECT_FALSE(uhci_intr_unexpected(0x0002));
	EXPECT_FALSE(uhci_intr_unexpected(0x0000));
	EXPECT_TRUE(uhci_intr_unexpected(0x0001));
	EXPECT_TRUE(uhci_intr_unexpected(0x0006));
}

TEST(XhciWords, SmiEnablesOffEventsClearedAndHalted)
{
	EXPECT_EQ(xhci_legacy_smi_off(0xffffffffu), 0xe00e1feeu);
	EXPECT_EQ(xhci_legacy_smi_off(0x00000000u), 0xe0000000u);
	EXPECT_EQ(xhci_legacy_smi_off(0x00010001u), 0xe0000000u);
	EXPECT_EQ(xhci_legacy_smi_off(0x00020002u), 0xe0020002u);
	EXPECT_EQ(xhci_cmd_halted(0xffffffffu), 0xfffffbf2u);
	EXPECT_EQ(xhci_cmd_halted(0x0000044du), 0x00000040u);
	EXPECT_EQ(xhci_regs::hcc_ext_caps(0x02000000u), 0x800u);
	EXPECT_EQ(xhci_regs::ext_cap_next(0x00000402u), 16u);
}

TEST(AmdSouthbridge, GenerationsByDeviceAndRevision)
{
	struct Case {
		AmdSmbus smbus;
		u8 rev;
		amd_chipset_gen gen;
	};
	const Case cases[] = {
		{AmdSmbus::ati_4385, 0x0f, AMD_CHIPSET_UNKNOWN}, {AmdSmbus::ati_4385, 0x10, AMD_CHIPSET_SB600},
		{AmdSmbus::ati_4385, 0x1f, AMD_CHIPSET_SB600},	 {AmdSmbus::ati_4385, 0x20, AMD_CHIPSET_UNKNOWN},
		{AmdSmbus::ati_4385, 0x30, AMD_CHIPSET_SB700},	 {AmdSmbus::ati_4385, 0x3f, AMD_CHIPSET_SB700},
		{AmdSmbus::ati_4385, 0x40, AMD_CHIPSET_SB800},	 {AmdSmbus::ati_4385, 0x4f, AMD_CHIPSET_SB800},
		{AmdSmbus::ati_4385, 0x50, AMD_CHIPSET_UNKNOWN}, {AmdSmbus::amd_780b, 0x10, AMD_CHIPSET_UNKNOWN},
		{AmdSmbus::amd_780b, 0x11, AMD_CHIPSET_HUDSON2}, {AmdSmbus::amd_780b, 0x14, AMD_CHIPSET_HUDSON2},
		{AmdSmbus::amd_780b, 0x15, AMD_CHIPSET_BOLTON},	 {AmdSmbus::amd_780b, 0x18, AMD_CHIPSET_BOLTON},
		{AmdSmbus::amd_780b, 0x19, AMD_CHIPSET_UNKNOWN}, {AmdSmbus::amd_780b, 0x38, AMD_CHIPSET_UNKNOWN},
		{AmdSmbus::amd_780b, 0x39, AMD_CHIPSET_YANGTZE}, {AmdSmbus::amd_780b, 0x3a, AMD_CHIPSET_YANGTZE},
		{AmdSmbus::amd_780b, 0x3b, AMD_CHIPSET_UNKNOWN},
	};
	for (const Case &c : cases)
		EXPECT_EQ(amd_southbridge_gen(c.smbus, c.rev), c.gen) << std::hex << int(c.rev);
}

TEST(AmdSouthbridge, PllFixAndHangSymptomReach)
{
	EXPECT_TRUE(amd_pll_fix_applies({AMD_CHIPSET_SB700, 0x3b}));
	EXPECT_FALSE(amd_pll_fix_applies({AMD_CHIPSET_SB700, 0x3c}));
	EXPECT_TRUE(amd_pll_fix_applies({AMD_CHIPSET_SB800, 0x42}));
	EXPECT_TRUE(amd_pll_fix_applies({AMD_CHIPSET_HUDSON2, 0x11}));
	EXPECT_TRUE(amd_pll_fix_applies({AMD_CHIPSET_BOLTON, 0x15}));
	EXPECT_FALSE(amd_pll_fix_applies({AMD_CHIPSET_SB600, 0x10}));
	EXPECT_FALSE(amd_pll_fix_applies({AMD_CHIPSET_YANGTZE, 0x39}));
	EXPECT_FALSE(amd_pll_fix_applies({AMD_CHIPSET_UNKNOWN, 0}));
	EXPECT_FALSE(amd_pll_fix_applies({NOT_AMD_CHIPSET, 0}));
	EXPECT_TRUE(amd_hang_symptom({AMD_CHIPSET_SB600, 0x10}));
	EXPECT_TRUE(amd_hang_symptom({AMD_CHIPSET_SB700, 0x3a}));
	EXPECT_TRUE(amd_hang_symptom({AMD_CHIPSET_SB700, 0x3b}));
	EXPECT_FALSE(amd_hang_symptom({AMD_CHIPSET_SB700, 0x39}));
	EXPECT_FALSE(amd_hang_symptom({AMD_CHIPSET_SB800, 0x3a}));
}

TEST(AmdPll, NestedRequestsSwitchOnFirstDisableAndLastEnable)
{
	EXPECT_TRUE(amd_pll_switch_now(1, true));
	EXPECT_FALSE(amd_pll_switch_now(2, true));
	EXPECT_FALSE(amd_pll_switch_now(1, false));
	EXPECT_TRUE(amd_pll_switch_now(0, false));
	EXPECT_TRUE(amd_pll_switch_now(-1, false));
}

TEST(AmdPll, RegisterWords)
{
	EXPECT_EQ(amd_pll_southbridge(0x00000008u, true), 0x00000210u);
	EXPECT_EQ(amd_pll_southbridge(0x00000210u, false), 0x00000008u);
	EXPECT_EQ(amd_pll_southbridge(0xffffffffu, true), 0xfffffff7u);
	EXPECT_EQ(amd_pll_southbridge(0xffffffffu, false), 0xfffffdefu);
	EXPECT_EQ(amd_pll_nb_first(0x00001009u, true), 0x00000210u);
	EXPECT_EQ(amd_pll_nb_first(0x00000210u, false), 0x00001009u);
	EXPECT_EQ(amd_pll_nb_second(0x00000100u, true), 0u);
	EXPECT_EQ(amd_pll_nb_second(0u, false), 0x00000100u);
	EXPECT_EQ(amd_pll_nb_type2(0xffffffffu, true), 0xffffe07fu);
	EXPECT_EQ(amd_pll_nb_type2(0x00000001u, false), 0x00001f81u);
}
