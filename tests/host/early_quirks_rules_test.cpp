// The early chipset quirks' rules: entry matching, the walk of bus 0 over
// a stand-in configuration space, and the stolen-memory decoders.
#include <asm/early_quirks_rules.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

using namespace early_quirks_rules;

namespace {

// Bus 0 as a map from (slot, function) to a 256-byte header; absent
// functions read all ones.
struct FakeBus {
	std::map<std::pair<int, int>, std::vector<u8>> fn;

	void add(int slot, int func, u16 vendor, u16 device, u16 class_, bool multi)
	{
		std::vector<u8> h(256, 0);
		h[0] = vendor & 0xff, h[1] = vendor >> 8;
		h[2] = device & 0xff, h[3] = device >> 8;
		h[0x0a] = class_ & 0xff, h[0x0b] = class_ >> 8;
		h[0x0e] = multi ? HEADER_MULTI_FUNCTION : 0;
		fn[{slot, func}] = h;
	}
	u16 read16(u8 bus, u8 slot, u8 func, u8 offset)
	{
		EXPECT_EQ(bus, 0);
		auto it = fn.find({slot, func});
		if (it == fn.end())
			return 0xffff;
		return static_cast<u16>(it->second[offset] | it->second[offset + 1] << 8);
	}
	u8 read8(u8, u8 slot, u8 func, u8 offset)
	{
		auto it = fn.find({slot, func});
		return it == fn.end() ? 0xff : it->second[offset];
	}
};

std::vector<std::tuple<int, int, int, int>> calls; // (entry, bus, slot, func)

template <int N>
void record(int num, int slot, int func)
{
	calls.emplace_back(N, num, slot, func);
}

} // namespace

TEST(EarlyQuirksRules, MatchHonoursAnyAndClassMask)
{
	struct Case {
		chipset q;
		u16 vendor, device, class_;
		bool match;
	};
	const Case cases[] = {
		{{0x10de, QUIRK_ANY, 0x0604, QUIRK_ANY, 0, record<0>}, 0x10de, 0x1234, 0x0604, true},
		{{0x10de, QUIRK_ANY, 0x0604, QUIRK_ANY, 0, record<0>}, 0x10de, 0x1234, 0x0600, false},
		{{0x10de, QUIRK_ANY, 0x0604, QUIRK_ANY, 0, record<0>}, 0x1106, 0x1234, 0x0604, false},
		{{0x1022, 0x1100, 0x0600, QUIRK_ANY, 0, record<0>}, 0x1022, 0x1101, 0x0600, false},
		// Mask 0x0006 compares only bits 1 and 2 of the class.
		{{0x8086, 0x3403, 0x0600, 0x0006, 0, record<0>}, 0x8086, 0x3403, 0x0880, true},
		{{0x8086, 0x3403, 0x0600, 0x0006, 0, record<0>}, 0x8086, 0x3403, 0x0602, false},
		{{QUIRK_ANY, QUIRK_ANY, 0, 0, 0, record<0>}, 0xabcd, 0xef01, 0x1234, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(chipset_matches(c.q, c.vendor, c.device, c.class_), c.match)
			<< std::hex << c.vendor << ":" << c.device << " class " << c.class_;
}

TEST(EarlyQuirksRules, ApplyOnceEntryRunsOnceForTwoBridgesOthersRunForEach)
{
	FakeBus bus;
	bus.add(0, 0, 0x8086, 0x1237, 0x0600, false);
	bus.add(2, 0, 0x10de, 0x0050, 0x0604, false);
	bus.add(4, 0, 0x10de, 0x0051, 0x0604, false);
	bus.add(0x18, 0, 0x1022, 0x1100, 0x0600, false);
	bus.add(0x19, 0, 0x1022, 0x1100, 0x0600, false);
	chipset table[] = {
		{0x10de, QUIRK_ANY, 0x0604, QUIRK_ANY, QFLAG_APPLY_ONCE, record<1>},
		{0x1022, 0x1100, 0x0600, QUIRK_ANY, 0, record<2>},
		{},
	};
	calls.clear();
	scan_bus0(bus, table);
	const std::vector<std::tuple<int, int, int, int>> want = {
		{1, 0, 2, 0}, {2, 0, 0x18, 0}, {2, 0, 0x19, 0}};
	EXPECT_EQ(calls, want);
	EXPECT_TRUE(table[0].flags & QFLAG_APPLIED);
	EXPECT_TRUE(table[1].flags & QFLAG_APPLIED);
}

TEST(EarlyQuirksRules, SingleFunctionHeaderEndsTheSlotAfterFunctionZero)
{
	FakeBus bus;
	// Slot 3 answers on function 1 too, but says it is single-function.
	bus.add(3, 0, 0x1234, 0x0001, 0x0200, false);
	bus.add(3, 1, 0x1234, 0x0002, 0x0200, false);
	// Slot 5 is multi-function with a hole at function 1: the walk stops
	// at the hole.
	bus.add(5, 0, 0x1234, 0x0003, 0x0200, true);
	bus.add(5, 2, 0x1234, 0x0004, 0x0200, true);
	// Slot 7 is multi-function with functions 0 and 1.
	bus.add(7, 0, 0x1234, 0x0005, 0x0200, true);
	bus.add(7, 1, 0x1234, 0x0006, 0x0200, true);
	chipset table[] = {{0x1234, QUIRK_ANY, 0, 0, 0, record<3>}, {}};
	calls.clear();
	scan_bus0(bus, table);
	const std::vector<std::tuple<int, int, int, int>> want = {
		{3, 0, 3, 0}, {3, 0, 5, 0}, {3, 0, 7, 0}, {3, 0, 7, 1}};
	EXPECT_EQ(calls, want);
}

TEST(EarlyQuirksRules, StolenIdsNameTheirPairs)
{
	struct Case {
		u16 device;
		bool known;
		StolenPair pair;
	};
	const Case cases[] = {
		{0x3577, true, StolenPair::i830}, {0x2562, true, StolenPair::i845},
		{0x358e, true, StolenPair::i85x}, {0x2572, true, StolenPair::i865},
		{0x0046, true, StolenPair::gen3}, {0x0d26, true, StolenPair::gen6},
		{0x163d, true, StolenPair::gen8}, {0x22b3, true, StolenPair::chv},
		{0x22b4, false, StolenPair::i830}, {0x1237, false, StolenPair::i830},
	};
	for (const Case &c : cases) {
		StolenPair pair = StolenPair::i830;
		EXPECT_EQ(find_stolen_pair(c.device, &pair), c.known) << std::hex << c.device;
		if (c.known) {
			EXPECT_EQ(pair, c.pair) << std::hex << c.device;
		}
	}
}

TEST(EarlyQuirksRules, StolenSizeDecoders)
{
	struct Case {
		u64 (*decode)(u16);
		u16 ctrl;
		u64 size;
	};
	const Case cases[] = {
		{i830_stolen_size_from, 0x20, 512 * KiB},
		{i830_stolen_size_from, 0x30, 1 * MiB},
		{i830_stolen_size_from, 0x40, 8 * MiB},
		{i830_stolen_size_from, 0x50, 0},
		{i830_stolen_size_from, 0x8f, 0}, // bit 7 is not part of the field
		{gen3_stolen_size_from, 0x10, 1 * MiB},
		{gen3_stolen_size_from, 0x90, 256 * MiB},
		{gen3_stolen_size_from, 0xa0, 96 * MiB},
		{gen3_stolen_size_from, 0xd0, 352 * MiB},
		{gen3_stolen_size_from, 0xe0, 0},
		{gen3_stolen_size_from, 0x00, 0},
		{gen6_stolen_size_from, 0x1 << 3, 32 * MiB},
		{gen6_stolen_size_from, 0x1f << 3 | 0x7, 31 * 32 * MiB},
		{gen8_stolen_size_from, 0x4000, 2048 * MiB},
		{gen8_stolen_size_from, 0xff00, 255ull * 32 * MiB},
		{chv_stolen_size_from, 0x10 << 3, 512 * MiB},
		{chv_stolen_size_from, 0x11 << 3, 8 * MiB},
		{chv_stolen_size_from, 0x16 << 3, 28 * MiB},
		{chv_stolen_size_from, 0x17 << 3, 36 * MiB},
		{chv_stolen_size_from, 0x1f << 3, 68 * MiB},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.decode(c.ctrl), c.size) << std::hex << c.ctrl;
}

TEST(EarlyQuirksRules, TsegAndBaseDecoders)
{
	EXPECT_EQ(i830_tseg_from(0x00), 0u);
	EXPECT_EQ(i830_tseg_from(0x01), 512 * KiB);
	EXPECT_EQ(i830_tseg_from(0x03), 1 * MiB);
	EXPECT_EQ(i85x_tseg_from(0x01), 1 * MiB);
	EXPECT_EQ(i85x_tseg_from(0x02), 0u);

	struct Case {
		u8 esmramc;
		u64 tseg;
		bool bad;
	};
	const Case cases[] = {{0x00, 0, false}, {0x05, 512 * KiB, false},
			      {0x07, 1 * MiB, false}, {0x01, 0, true}, {0x03, 0, true}};
	for (const Case &c : cases) {
		bool bad = !c.bad;
		EXPECT_EQ(i845_tseg_from(c.esmramc, &bad), c.tseg) << int(c.esmramc);
		EXPECT_EQ(bad, c.bad) << int(c.esmramc);
	}

	EXPECT_EQ(tom_from(0x10), 512 * MiB);
	EXPECT_EQ(i865_stolen_base_from(0x1f80), 0x1f800000u);
	EXPECT_EQ(intel_stolen_base_from(0x7b8fffff), 0x7b800000u);
}
