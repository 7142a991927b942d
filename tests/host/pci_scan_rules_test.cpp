// The bus scan's decisions as tables of register values.
#include <gtest/gtest.h>

#include <varno/pci_scan_rules.h>

TEST(PciScanRules, AbsentIds)
{
	for (u32 l : {0xffffffffu, 0u, 0x0000ffffu, 0xffff0000u})
		EXPECT_TRUE(pci_vendor_id_absent(l)) << std::hex << l;
	for (u32 l : {0x12378086u, PCI_CRS_RETRY_ID, 0x0001ffffu})
		EXPECT_FALSE(pci_vendor_id_absent(l)) << std::hex << l;
}

TEST(PciScanRules, BarSize)
{
	struct row {
		const char *name;
		u64 base, maxbase, mask, size_minus_one;
	};
	const row rows[] = {
		{"16-port I/O reading back 0xfffffff1", 0xc001, 0xfffffff1, 0xfffc, 0xf},
		{"4 KiB memory", 0xfebf0000, 0xfffff000, 0xfffffff0, 0xfff},
		{"read-only BAR programmed to all ones", 0xfe000000, 0xfe000000, 0xfffffff0, 0x1ffffff},
		{"read-only BAR not covering the mask", 0x1000, 0x1000, 0xfffffff0, 0},
		{"nothing sticks", 0, 0xf, 0xfffffff0, 0},
		{"64-bit 16 MiB", 0x800000000cull, 0xffffffffff00000cull, ~0xfull, 0xffffff},
		{"ROM of 64 KiB", 0xfeb80000, 0xffff0000, 0xfffff800, 0xffff},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_size(r.base, r.maxbase, r.mask), r.size_minus_one) << r.name;
}

TEST(PciScanRules, BarTypeFlags)
{
	struct row {
		u32 bar;
		unsigned long flags;
	};
	const row rows[] = {
		{0xc001, 0x101},		   // I/O
		{0xfebf0000, 0x200},		   // 32-bit memory
		{0xfd000008, 0x2208},		   // prefetchable
		{0x0000000c, 0x10220c},		   // 64-bit prefetchable
		{0x00000004, 0x100204},		   // 64-bit
		{0x00000002, 0x202},		   // below 1 MiB counts as 32-bit
		{0x00000006, 0x206},		   // reserved type counts as 32-bit
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_bar_type_flags(r.bar), r.flags) << std::hex << r.bar;
}

TEST(PciScanRules, BridgeWindows)
{
	// 16-bit I/O 0x1000-0x1fff, 32-bit I/O, 1 KiB granularity, closed.
	auto io = pci_bridge_io_window(0x10, 0x10, 0, 0, false);
	EXPECT_TRUE(io.present);
	EXPECT_EQ(io.start, 0x1000u);
	EXPECT_EQ(io.end, 0x1fffu);
	EXPECT_EQ(io.flags, 0x100ul);
	io = pci_bridge_io_window(0x21, 0x31, 0x1, 0x1, false);
	EXPECT_EQ(io.start, 0x12000u);
	EXPECT_EQ(io.end, 0x13fffu);
	EXPECT_EQ(io.flags, 0x101ul);
	io = pci_bridge_io_window(0x14, 0x14, 0, 0, true);
	EXPECT_EQ(io.start, 0x1400u);
	EXPECT_EQ(io.end, 0x17ffu);
	EXPECT_FALSE(pci_bridge_io_window(0xf0, 0x00, 0, 0, false).present);

	auto mem = pci_bridge_mem_window(0xfe00, 0xfe10);
	EXPECT_TRUE(mem.present);
	EXPECT_EQ(mem.start, 0xfe000000u);
	EXPECT_EQ(mem.end, 0xfe1fffffu);
	EXPECT_EQ(mem.flags, 0x200ul);
	EXPECT_FALSE(pci_bridge_mem_window(0xfff0, 0x0000).present);

	// 64-bit prefetchable above 4 GiB; an upper base above the upper
	// limit keeps only the low halves.
	auto pref = pci_bridge_pref_window(0x0001, 0x00f1, 0x8, 0x8);
	EXPECT_TRUE(pref.present);
	EXPECT_EQ(pref.start, 0x800000000ull);
	EXPECT_EQ(pref.end, 0x800ffffffull);
	EXPECT_EQ(pref.flags, 0x102201ul);
	pref = pci_bridge_pref_window(0x0001, 0x00f1, 0x9, 0x8);
	EXPECT_EQ(pref.start, 0u);
	EXPECT_EQ(pref.end, 0xffffffull);
	EXPECT_EQ(pci_bridge_pref_window(0xe001, 0xe001, 0, 0).flags & 0x2000ul, 0x2000ul);
	EXPECT_FALSE(pci_bridge_pref_window(0xfff1, 0x0001, 0, 0).present);
}

TEST(PciScanRules, BridgeBusNumbers)
{
	struct row {
		unsigned int primary, secondary, subordinate, busnr;
		bool invalid;
	};
	const row rows[] = {
		{0, 1, 1, 0, false}, {0, 0, 0, 0, true}, {2, 2, 2, 2, true},
		{3, 4, 5, 3, false}, {0, 4, 5, 3, true}, {1, 5, 4, 1, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_bridge_buses_invalid(r.primary, r.secondary, r.subordinate, r.busnr), r.invalid)
			<< r.primary << " " << r.secondary << " " << r.subordinate << " on " << r.busnr;
	EXPECT_FALSE(pci_busn_hidden(2, 3, 1, 4));
	EXPECT_TRUE(pci_busn_hidden(2, 5, 1, 4));
	EXPECT_FALSE(pci_busn_wholly_hidden(2, 5, 1, 4));
	EXPECT_TRUE(pci_busn_hidden(6, 7, 1, 4));
	EXPECT_TRUE(pci_busn_wholly_hidden(6, 7, 8, 4));
}

TEST(PciScanRules, BusSpeeds)
{
	// AGP 3 with bits 3 and 2: index 5 wraps to unknown; bits 3 and 1: 8X.
	EXPECT_EQ(agp_speed(0x4, true), 12);
	EXPECT_EQ(agp_speed(0x2, true), 16);
	EXPECT_EQ(agp_speed(0x1, true), 15);
	EXPECT_EQ(agp_speed(0x4, false), 15);
	EXPECT_EQ(agp_speed(0x0, true), 12);
	EXPECT_EQ(pcix_max_bus_speed(0x8000), 19);
	EXPECT_EQ(pcix_max_bus_speed(0x4002), 11);
	EXPECT_EQ(pcix_max_bus_speed(0x2002), 7);
	EXPECT_EQ(pcix_max_bus_speed(0x1002), 4);
	EXPECT_EQ(pcix_max_bus_speed(0x0000), 2);
	EXPECT_EQ(pcix_bus_speed[0], 255);
	EXPECT_EQ(pcix_bus_speed[3], 4);
	EXPECT_EQ(pcix_bus_speed[13], 17);
	EXPECT_EQ(pcie_link_speed[1], 20);
	EXPECT_EQ(pcie_link_speed[3], 22);
	EXPECT_EQ(pcie_link_speed[4], 255);
}

TEST(PciScanRules, FunctionWalk)
{
	EXPECT_EQ(pci_next_trad_fn(true, false, 0), 0u);
	EXPECT_EQ(pci_next_trad_fn(true, true, 0), 1u);
	EXPECT_EQ(pci_next_trad_fn(false, false, 3), 4u);
	EXPECT_EQ(pci_next_trad_fn(true, true, 7), 0u);
	EXPECT_EQ(pci_next_ari_fn(4, 0), 4u);
	EXPECT_EQ(pci_next_ari_fn(2, 4), 0u);
	EXPECT_EQ(pci_next_ari_fn(0, 0), 0u);
}

TEST(PciScanRules, CardbusSpares)
{
	auto none = [](unsigned int) { return false; };
	EXPECT_EQ(pci_cardbus_reserve(4, none, [](unsigned int, unsigned int) { return false; }), 3u);
	// Bus 6 exists already: 5 only.
	EXPECT_EQ(pci_cardbus_reserve(4, [](unsigned int n) { return n == 6; },
				      [](unsigned int, unsigned int) { return false; }),
		  1u);
	// An ancestor ends at 6: i reaches 2 there and is halved to 1.
	EXPECT_EQ(pci_cardbus_reserve(4, none, [](unsigned int lo, unsigned int hi) { return 6 > lo && 6 <= hi; }), 1u);
}
