// The configuration-access rules: which PCI Express capability registers
// a function implements and what an unimplemented one reads as, how a
// /proc/bus/pci transfer is cut into aligned pieces, how far the images
// of an expansion ROM reach, and the MMCONFIG decisions (chipset
// registers, MCFG entries above 4 GiB, the reservation shrink, end buses
// and the sorted order).
#include <gtest/gtest.h>

#include <asm/mmconfig_rules.h>
#include <varno/pci_rules.h>

#include <cstring>
#include <vector>

using namespace mmconfig_rules;

namespace {

constexpr u16 flags(int type, int version, bool slot = false)
{
	return static_cast<u16>(type << 4 | version | (slot ? 0x100 : 0));
}

TEST(PcieCapabilityRegisters, ImplementedByTypeSlotAndVersion)
{
	struct Case {
		bool has_cap;
		u16 flags;
		int pos;
		bool implemented;
	};
	const Case cases[] = {
		{false, flags(0, 2), 0x02, false}, // no capability: nothing
		{true, flags(0, 2), 0x00, false},  // the header itself
		{true, flags(0, 1), 0x08, true},   // device control always
		{true, flags(0, 1), 0x10, true},   // an endpoint has a link
		{true, flags(9, 2), 0x10, false},  // an integrated endpoint has none
		{true, flags(4, 2), 0x18, false},  // root port without a slot
		{true, flags(4, 2, true), 0x18, true},
		{true, flags(6, 2, true), 0x1a, true},
		{true, flags(5, 2, true), 0x18, false}, // upstream ports have no slot
		{true, flags(4, 2), 0x1c, true},	 // root control of a root port
		{true, flags(10, 2), 0x20, true},	 // and of an event collector
		{true, flags(0, 2), 0x1c, false},
		{true, flags(0, 1), 0x24, false}, // version-2 registers need version 2
		{true, flags(0, 2), 0x24, true},
		{true, flags(0, 2), 0x32, true},
		{true, flags(0, 2), 0x34, false},
		{true, flags(0, 2), 0x06, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(pcie_capability_reg_implemented(c.has_cap, c.flags, c.pos), c.implemented)
			<< std::hex << c.flags << " at " << c.pos;
}

TEST(PcieCapabilityRegisters, DownstreamPortWithoutSlotShowsPresence)
{
	EXPECT_EQ(pcie_unimplemented_read_value(true, flags(6, 2), 0x1a, 2), 0x0040u);
	EXPECT_EQ(pcie_unimplemented_read_value(true, flags(6, 2), 0x18, 4), 0x00400000u);
	EXPECT_EQ(pcie_unimplemented_read_value(true, flags(6, 2), 0x18, 2), 0u);
	EXPECT_EQ(pcie_unimplemented_read_value(true, flags(4, 2), 0x1a, 2), 0u);
	EXPECT_EQ(pcie_unimplemented_read_value(false, flags(6, 2), 0x1a, 2), 0u);
}

std::vector<int> pieces(unsigned long pos, unsigned long count)
{
	std::vector<int> out;
	while (count) {
		const int p = pci_proc_piece(pos, count);
		out.push_back(p);
		pos += static_cast<unsigned long>(p);
		count -= static_cast<unsigned long>(p);
	}
	return out;
}

TEST(PciProcPieces, NaturallyAligned)
{
	EXPECT_EQ(pieces(1, 3), (std::vector<int>{1, 2}));
	EXPECT_EQ(pieces(0, 256), std::vector<int>(64, 4));
	EXPECT_EQ(pieces(1, 8), (std::vector<int>{1, 2, 4, 1}));
	EXPECT_EQ(pieces(2, 2), (std::vector<int>{2}));
	EXPECT_EQ(pieces(2, 3), (std::vector<int>{2, 1}));
	EXPECT_EQ(pieces(0, 7), (std::vector<int>{4, 2, 1}));
	EXPECT_EQ(pieces(3, 1), (std::vector<int>{1}));
	EXPECT_TRUE(pieces(0, 0).empty());
}

// A ROM window with images of the given lengths in 512-byte units, the
// last one flagged last when `last` says so.
std::vector<u8> rom(size_t window, const std::vector<unsigned> &lengths, bool last = true)
{
	std::vector<u8> b(window, 0);
	size_t at = 0;
	for (size_t i = 0; i < lengths.size(); i++) {
		if (at + 0x40 > window)
			break;
		b[at] = 0x55;
		b[at + 1] = 0xaa;
		b[at + 0x18] = 0x20;
		std::memcpy(&b[at + 0x20], "PCIR", 4);
		b[at + 0x20 + 0x10] = static_cast<u8>(lengths[i]);
		b[at + 0x20 + 0x11] = static_cast<u8>(lengths[i] >> 8);
		if (last && i + 1 == lengths.size())
			b[at + 0x20 + 0x15] = 0x80;
		at += lengths[i] * 512;
	}
	return b;
}

unsigned long rom_size(const std::vector<u8> &b, bool *invalid)
{
	return pci_rom_image_size([&](unsigned long at) { return b.at(at); }, b.size(), invalid);
}

TEST(PciRomImageSize, WalksTheImageChain)
{
	bool invalid = true;
	// 32 KiB then 16 KiB (the last) in a 128 KiB window.
	EXPECT_EQ(rom_size(rom(0x20000, {64, 32}), &invalid), 0xc000u);
	EXPECT_FALSE(invalid);
	// A zero length ends the walk at that image's start.
	EXPECT_EQ(rom_size(rom(0x20000, {16, 0}, false), &invalid), 0x2000u);
	// Lengths running past the window stop at its end.
	EXPECT_EQ(rom_size(rom(0x8000, {32, 64}, false), &invalid), 0x8000u);
	EXPECT_EQ(rom_size(rom(0x8000, {128}), &invalid), 0x8000u);
	// No last flag: the walk goes on to the bytes after the images.
	EXPECT_EQ(rom_size(rom(0x20000, {16}, false), &invalid), 0x2000u);
	EXPECT_TRUE(invalid);
}

TEST(PciRomImageSize, BadContents)
{
	bool invalid = false;
	std::vector<u8> b = rom(0x10000, {8});
	b[0] = 0x00;
	EXPECT_EQ(rom_size(b, &invalid), 0u);
	EXPECT_TRUE(invalid);
	b = rom(0x10000, {8});
	b[1] = 0x55;
	EXPECT_EQ(rom_size(b, &invalid), 0u);
	EXPECT_FALSE(invalid);
	b = rom(0x10000, {8});
	b[0x23] = 'X';
	EXPECT_EQ(rom_size(b, &invalid), 0u);
	// A data structure pointer past the window.
	b = rom(0x1000, {8});
	b[0x18] = 0xff;
	b[0x19] = 0xff;
	EXPECT_EQ(rom_size(b, &invalid), 0u);
}

TEST(MmconfigChipsets, RegisterDecoding)
{
	EXPECT_FALSE(e7520_window(0x0000).valid);
	EXPECT_FALSE(e7520_window(0xf000).valid);
	const mmcfg_window e = e7520_window(0xe000);
	EXPECT_TRUE(e.valid);
	EXPECT_EQ(e.base, 0xe0000000u);
	EXPECT_EQ(e.end_bus, 255u);

	EXPECT_FALSE(intel_945_window(0xe0000000).valid); // not enabled
	EXPECT_EQ(intel_945_window(0xe0000001).end_bus, 255u);
	EXPECT_EQ(intel_945_window(0xe0000003).end_bus, 127u);
	EXPECT_EQ(intel_945_window(0xe0000005).end_bus, 63u);
	EXPECT_FALSE(intel_945_window(0xe0000007).valid); // size 3
	EXPECT_FALSE(intel_945_window(0xe4000005).valid); // off a 256 MiB boundary
	EXPECT_FALSE(intel_945_window(0xf0000001).valid);

	const fam10h_windows a = amd_fam10h_windows(0xe0000000ull | 9 << 2 | 1);
	EXPECT_TRUE(a.valid);
	EXPECT_EQ(a.segments, 2u);
	EXPECT_EQ(a.buses, 256u);
	EXPECT_EQ(a.base, 0xe0000000u);
	EXPECT_EQ(amd_fam10h_windows(0xe0000000ull | 6 << 2 | 1).buses, 64u);
	EXPECT_FALSE(amd_fam10h_windows(0xe0000001ull).valid); // n = 0
	EXPECT_FALSE(amd_fam10h_windows(0xe0000000ull | 8 << 2).valid);

	const mmcfg_window m = nvidia_mcp55_window(0x80000000u | 1u << 28 | 0x40u << 16 | 0x7000u);
	EXPECT_TRUE(m.valid);
	EXPECT_EQ(m.start_bus, 0x40u);
	EXPECT_EQ(m.end_bus, 0xbfu);
	EXPECT_EQ(m.base, static_cast<u64>(0x7000) << 25);
	EXPECT_FALSE(nvidia_mcp55_window(0x7fffffffu).valid);
}

TEST(MmconfigMcfg, EntriesAboveFourGiB)
{
	EXPECT_TRUE(mcfg_entry_usable(0xe0000000u, "BOCHS ", 1, 2014));
	EXPECT_FALSE(mcfg_entry_usable(0x100000000ull, "BOCHS ", 0, 2014));
	EXPECT_TRUE(mcfg_entry_usable(0x100000000ull, "BOCHS ", 1, 2012));
	EXPECT_FALSE(mcfg_entry_usable(0x100000000ull, "BOCHS ", 1, 2009));
	EXPECT_TRUE(mcfg_entry_usable(0x100000000ull, "SGI   ", 0, 2000));
}

TEST(MmconfigReservation, ShrinksToTheReservedPart)
{
	const u64 base = 0xe0000000u, window = 256ull << 20;
	auto reserved_up_to = [](u64 limit) { return [limit](u64 s, u64 e) { return s >= 0xe0000000u && e <= limit; }; };
	EXPECT_EQ(mmcfg_reserved_size(base, window, reserved_up_to(base + window)), window);
	EXPECT_EQ(mmcfg_reserved_size(base, window, reserved_up_to(base + (64ull << 20))), 64ull << 20);
	EXPECT_EQ(mmcfg_reserved_size(base, window, reserved_up_to(base + (16ull << 20))), 16ull << 20);
	EXPECT_EQ(mmcfg_reserved_size(base, window, reserved_up_to(base + (8ull << 20))), 0u);
	// A small window reserved whole is fine; unreserved it is refused.
	EXPECT_EQ(mmcfg_reserved_size(base, 2ull << 20, reserved_up_to(base + (2ull << 20))), 2ull << 20);
	EXPECT_EQ(mmcfg_reserved_size(base, 2ull << 20, reserved_up_to(base)), 0u);
}

TEST(MmconfigList, EndBusesAndOrder)
{
	// [0-255] before [128-255] of the same segment becomes [0-127].
	EXPECT_EQ(mmcfg_fixed_end_bus(0, 255, true, true, 128), 127u);
	EXPECT_EQ(mmcfg_fixed_end_bus(128, 255, false, false, 0), 255u);
	// An end below the start takes the rest of the segment.
	EXPECT_EQ(mmcfg_fixed_end_bus(16, 3, false, false, 0), 255u);
	// Another segment's start does not cut this one.
	EXPECT_EQ(mmcfg_fixed_end_bus(0, 255, true, false, 0), 255u);
	EXPECT_EQ(mmcfg_fixed_end_bus(0, 63, true, true, 128), 63u);

	EXPECT_TRUE(mmcfg_sorts_before(0, 0, 1, 0));
	EXPECT_TRUE(mmcfg_sorts_before(0, 0, 0, 0));
	EXPECT_TRUE(mmcfg_sorts_before(0, 64, 0, 128));
	EXPECT_FALSE(mmcfg_sorts_before(0, 128, 0, 64));
	EXPECT_FALSE(mmcfg_sorts_before(1, 0, 0, 200));
}

} // namespace
