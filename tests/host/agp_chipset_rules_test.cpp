// The AGP chipset drivers' arithmetic: the aperture-size tables and their
// lookups, the AMD64 GATT entry, aperture order and northbridge repair,
// the AMD 8151's revisions and the companions' words, the VIA and SiS
// layout decisions, and the Intel GTT's entries, sizes and stolen memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../drivers/char/agp/agp_chipset_rules.h"
#include "../../drivers/char/agp/amd64_agp_rules.h"
#include "../../drivers/char/agp/intel_gtt_rules.h"

namespace {

using namespace agp_chipset_rules;

// Records of the shapes the drivers' tables have.
struct sized8 {
	int size, num_entries, page_order;
	u8 size_value;
};
struct sized16 {
	int size, num_entries, page_order;
	u16 size_value;
};
struct fixed {
	int size, num_entries, page_order;
};

template <int N>
void expect_rows_consistent(const size_row (&rows)[N], const char *name)
{
	for (int i = 0; i < N; i++) {
		const size_row &r = rows[i];
		// An entry per 4 KiB page of the aperture.
		EXPECT_EQ(static_cast<long>(r.num_entries), (static_cast<long>(r.size) << 20) / 4096) << name << " row " << i;
		// Largest first.
		if (i > 0) {
			EXPECT_LT(r.size, rows[i - 1].size) << name << " row " << i;
		}
		// The GATT of 4-byte entries fits in 2^order pages.
		EXPECT_LE(static_cast<long>(r.num_entries) * 4, 4096L << r.page_order) << name << " row " << i;
	}
}

TEST(agp_chipset_rules, size_tables_hold_an_entry_per_page_largest_first)
{
	expect_rows_consistent(amd_8151_rows, "amd_8151");
	expect_rows_consistent(nforce3_rows, "nforce3");
	expect_rows_consistent(uli_rows, "uli");
	expect_rows_consistent(via_rows, "via");
	expect_rows_consistent(sis_rows, "sis");
	expect_rows_consistent(intel_rows, "intel");
	expect_rows_consistent(intel_815_rows, "intel_815");
	// The AMD64 northbridge table is smallest first (its value is the
	// order shifted), the fake bridge's too.
	for (int i = 0; i < 7; i++) {
		EXPECT_EQ(amd64_aperture_rows[i].size, 32 << i);
		EXPECT_EQ(amd64_aperture_rows[i].size_value, static_cast<u32>(i) << 1);
		EXPECT_EQ(amd64_aperture_rows[i].num_entries, (32 << i) * 256);
	}
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(intel_fake_agp_rows[i].size, 32 << i);
}

TEST(agp_chipset_rules, typed_tables_keep_every_field_their_records_have)
{
	constexpr auto via8 = make_size_table<sized8, 9>(via_rows);
	static_assert(via8.count == 9);
	static_assert(via8.rows[8].size == 1 && via8.rows[8].size_value == 255);
	constexpr auto mp = make_size_table<sized8, intel_830mp_size_count>(intel_rows);
	static_assert(mp.count == 4 && mp.rows[3].size == 32 && mp.rows[3].size_value == 56);
	constexpr auto wide = make_size_table<sized16, 7>(intel_rows);
	static_assert(wide.rows[0].size_value == 0 && wide.rows[6].size_value == 63);
	constexpr auto fake = make_size_table<fixed, 5>(intel_fake_agp_rows);
	static_assert(fake.rows[4].size == 512 && fake.rows[4].page_order == 7);
	// Every register value survives the narrowing of its record.
	for (int i = 0; i < 9; i++)
		EXPECT_EQ(static_cast<u32>(via8.rows[i].size_value), via_rows[i].size_value);
}

TEST(agp_chipset_rules, lookups_by_value_and_by_size)
{
	constexpr auto sis = make_size_table<sized8, 7>(sis_rows);
	EXPECT_EQ(find_size_value(sis.rows, sis.count, 51), 3);
	EXPECT_EQ(find_size_value(sis.rows, sis.count, 50), -1);
	EXPECT_EQ(find_size_mb(nforce3_rows, 5, 64), 3);
	EXPECT_EQ(find_size_mb(nforce3_rows, 5, 16), -1);
	EXPECT_EQ(find_size_mb(uli_rows, 7, 4), 6);
	// The AMD64 control word's bits 1-3: 14 names no size.
	EXPECT_EQ(find_size_value(amd64_aperture_rows, 7, 0xE & 0x6), 3);
	EXPECT_EQ(find_size_value(amd64_aperture_rows, 7, 14), -1);
	// Only the first `count` entries are searched: VIA's 3.0 table has no
	// 4 MB entry.
	EXPECT_EQ(find_size_value(intel_rows, 3, 56), -1);
}

TEST(agp_chipset_rules, take_size_records_current_previous_and_index)
{
	struct bridge {
		void *current_size, *previous_size;
		int aperture_size_idx;
	} b = {};
	constexpr auto via8 = make_size_table<sized8, 9>(via_rows);
	EXPECT_EQ(take_size(&b, via8.rows, 2), 64);
	EXPECT_EQ(b.current_size, &via8.rows[2]);
	EXPECT_EQ(b.previous_size, &via8.rows[2]);
	EXPECT_EQ(b.aperture_size_idx, 2);
}

TEST(agp_chipset_rules, sis_size_byte_matches_in_bits_3_to_7)
{
	constexpr auto sis = make_size_table<sized8, 7>(sis_rows);
	struct Case {
		u8 reg;
		int mb; // 0 for none
	} cases[] = {{0x63, 256}, {0x36, 32}, {0x33, 32}, {0x37, 32}, {0x03, 4}, {0x07, 4}, {0x40, 64}, {0xF8, 0}};
	for (const Case &c : cases) {
		const int idx = find_size(sis.rows, sis.count, [&](const sized8 &e) { return sis_size_matches(e.size_value, c.reg); });
		EXPECT_EQ(idx < 0 ? 0 : sis.rows[idx].size, c.mb) << std::hex << int(c.reg);
	}
}

TEST(agp_chipset_rules, sis_layout_and_delayed_enable)
{
	struct Case {
		int major, minor, spec;
		bool agp3;
	} cases[] = {
		{3, 5, -1, true}, {3, 5, 0, false}, {3, 0, -1, false}, {3, 0, 1, true}, {2, 0, 1, true},
		{2, 0, -1, false}, {4, 0, -1, true}, {3, 5, 7, true},  {3, 6, 0, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sis_uses_agp3_layout(c.major, c.minor, c.spec), c.agp3) << c.major << "." << c.minor << " " << c.spec;
	EXPECT_TRUE(sis_needs_delayed_enable(0x0648, false));
	EXPECT_TRUE(sis_needs_delayed_enable(0x0746, false));
	EXPECT_FALSE(sis_needs_delayed_enable(0x0745, false));
	EXPECT_TRUE(sis_needs_delayed_enable(0x0745, true));
}

TEST(agp_chipset_rules, via_layout_and_disguised_kt400)
{
	EXPECT_TRUE(via_uses_agp3_layout(0x00));
	EXPECT_TRUE(via_uses_agp3_layout(0xFD));
	EXPECT_FALSE(via_uses_agp3_layout(0x02));
	EXPECT_TRUE(via_kt400_in_disguise(0x3099, 0x3189));
	EXPECT_FALSE(via_kt400_in_disguise(0x3099, 0x3099));
	EXPECT_FALSE(via_kt400_in_disguise(0x3189, 0x3189));
	EXPECT_EQ(via_gatt_base_word(0x12345678), 0x12345003u);
}

TEST(agp_chipset_rules, intel_815_gatt_limit_and_size_bit)
{
	EXPECT_FALSE(intel_815_gatt_too_high(0x1FFFF000));
	EXPECT_TRUE(intel_815_gatt_too_high(0x20000000));
	EXPECT_EQ(intel_815_size_value(0xFF), 8);
	EXPECT_EQ(intel_815_size_value(0xF7), 0);
	EXPECT_EQ(intel_815_gatt_base_word(0xFFFFFFFF, 0x00123000), 0xE0123000u);
}

// --- AMD64 ---

using namespace amd64_agp_rules;

TEST(amd64_agp_rules, gatt_entry_encodes_address_bits_up_to_39)
{
	struct Case {
		u64 addr;
		bool ok;
		u32 entry;
	} cases[] = {
		{0x00000000, true, 0x00000003},	    {0x12345000, true, 0x12345003},   {0x100000000ULL, true, 0x00000013},
		{0xAB12345000ULL, true, 0x12345AB3}, {0xFFFFFFF000ULL, true, 0xFFFFFFF3}, {0x10000000000ULL, false, 0},
		{0x12345800, false, 0},
	};
	for (const Case &c : cases) {
		u32 e = 0xDEADBEEF;
		EXPECT_EQ(gatt_entry(c.addr, &e), c.ok) << std::hex << c.addr;
		if (c.ok) {
			EXPECT_EQ(e, c.entry) << std::hex << c.addr;
		}
	}
}

TEST(amd64_agp_rules, aperture_size_register_as_order)
{
	struct Case {
		u16 apsize;
		int order;
	} cases[] = {
		{0x000, 7}, {0x800, 6}, {0xC00, 5}, {0xE00, 4}, {0xF00, 3}, {0xF20, 2}, {0xF30, 1},
		{0xF38, 0}, {0xF3C, -1}, {0xF3E, -2}, {0xF3F, -3}, // low bits set: bits 8-11 are taken as set
		{0x03F, -3}, {0xF000, 7}, // the upper nibble is ignored
	};
	for (const Case &c : cases)
		EXPECT_EQ(agp_aperture_order(c.apsize), c.order) << std::hex << c.apsize;
	EXPECT_EQ(order_mb(-3), 4u);
	EXPECT_EQ(order_mb(7), 4096u);
	EXPECT_EQ(order_bytes(7), 1ULL << 32);
}

// A scripted aperture check: which apertures it was asked about, and the
// answer for each.
struct Checks {
	std::vector<std::pair<u64, u64>> asked;
	std::vector<std::string> notes;
	u64 good_base = 0;
	u64 good_size = 0;
	fixup_result run(u32 ctl, u32 base, u16 apsize, u64 agp_base)
	{
		return fix_up_aperture(
			ctl, base, apsize, agp_base,
			[this](u64 a, u64 s) {
				asked.push_back({a, s});
				return a == good_base && s == good_size;
			},
			[this](fixup_note n, u64 a, u32 b) {
				notes.push_back(n == fixup_note::size_not_right
							? "not right " + std::to_string(a)
							: "from agp " + std::to_string(a >> 20) + "M " + std::to_string(b));
			});
	}
};

constexpr u32 nb_base_word(u64 addr) { return static_cast<u32>(addr >> 25); }
constexpr u32 nb_ctl(int order) { return static_cast<u32>(order) << 1; }
constexpr u64 MB = 1ULL << 20;

TEST(amd64_agp_rules, a_usable_northbridge_aperture_is_kept)
{
	Checks c;
	c.good_base = 0xD0000000, c.good_size = 64 * MB;
	// The AGP bridge asks for 32 MB (order 0): the northbridge's 64 MB
	// aperture is larger and usable.
	const fixup_result r = c.run(nb_ctl(1), nb_base_word(0xD0000000), 0xF38, 0xE0000000);
	EXPECT_TRUE(r.usable);
	EXPECT_FALSE(r.program);
	ASSERT_EQ(c.asked.size(), 1u);
	EXPECT_TRUE(c.notes.empty());
}

TEST(amd64_agp_rules, no_agp_size_register_checks_the_northbridge_alone)
{
	Checks c;
	c.good_base = 0xD0000000, c.good_size = 32 * MB;
	EXPECT_TRUE(c.run(nb_ctl(0), nb_base_word(0xD0000000), 0xFFFF, 0xE0000000).usable);
	c.good_base = 0;
	const fixup_result r = c.run(nb_ctl(0), nb_base_word(0xD0000000), 0xFFFF, 0xE0000000);
	EXPECT_FALSE(r.usable);
	EXPECT_FALSE(r.program);
	EXPECT_TRUE(c.notes.empty());
}

TEST(amd64_agp_rules, an_unusable_northbridge_takes_the_agp_aperture)
{
	Checks c;
	c.good_base = 0xE0000000, c.good_size = 128 * MB; // only the AGP one is good
	const fixup_result r = c.run(nb_ctl(0), nb_base_word(0x04000000), 0xF20, 0xE0000000);
	EXPECT_TRUE(r.usable);
	EXPECT_TRUE(r.program);
	EXPECT_EQ(r.control, 2u << 1); // order 2, translation off
	EXPECT_EQ(r.base, 0xE0000000u >> 25);
	ASSERT_EQ(c.notes.size(), 1u);
	EXPECT_EQ(c.notes[0], "from agp 3584M 128");
}

TEST(amd64_agp_rules, a_smaller_northbridge_order_prefers_the_agp_aperture)
{
	Checks c;
	c.good_base = 0xE0000000, c.good_size = 256 * MB;
	// The northbridge's 32 MB would do but the bridge asks for 256 MB.
	const fixup_result r = c.run(nb_ctl(0), nb_base_word(0xD0000000), 0xF00, 0xE0000000);
	EXPECT_TRUE(r.program);
	EXPECT_EQ(r.control, 3u << 1);
	EXPECT_EQ(c.asked.size(), 1u); // the northbridge's was not asked about
}

TEST(amd64_agp_rules, agp_aperture_past_4g_uses_the_northbridge_order)
{
	Checks c;
	c.good_base = 0xF0000000, c.good_size = 32 * MB;
	// 512 MB at 0xF0000000 passes 4 GiB: the order becomes the
	// northbridge's (0), with the "not right" note.
	const fixup_result r = c.run(nb_ctl(0), nb_base_word(0xD0000000), 0xE00, 0xF0000000);
	ASSERT_GE(c.notes.size(), 1u);
	EXPECT_EQ(c.notes[0], "not right 512");
	EXPECT_TRUE(r.usable);
	EXPECT_TRUE(r.program);
	EXPECT_EQ(r.control, 0u);
	EXPECT_EQ(r.base, 0xF0000000u >> 25);
}

TEST(amd64_agp_rules, a_4mb_agp_aperture_leaves_only_the_northbridge)
{
	Checks c;
	c.good_base = 0xD0000000, c.good_size = 32 * MB;
	EXPECT_TRUE(c.run(nb_ctl(0), nb_base_word(0xD0000000), 0xF3F, 0xE0000000).usable);
	c.good_base = 0;
	c.notes.clear();
	const fixup_result r = c.run(nb_ctl(0), nb_base_word(0xD0000000), 0xF3F, 0xE0000000);
	EXPECT_FALSE(r.usable);
	ASSERT_EQ(c.notes.size(), 1u);
	EXPECT_EQ(c.notes[0], "from agp 3584M 4");
}

TEST(amd64_agp_rules, eight_151_revisions_and_the_companions_words)
{
	EXPECT_STREQ(amd_8151_revision_name(0x01), "A0");
	EXPECT_STREQ(amd_8151_revision_name(0x13), "B2");
	EXPECT_STREQ(amd_8151_revision_name(0x14), "B3");
	EXPECT_STREQ(amd_8151_revision_name(0x15), "??");
	EXPECT_TRUE(amd_8151_reports_wrong_version(0x12));
	EXPECT_FALSE(amd_8151_reports_wrong_version(0x13));

	EXPECT_FALSE(companion_base_beyond_4g(0x7F));
	EXPECT_TRUE(companion_base_beyond_4g(0x80));
	EXPECT_TRUE(companion_base_beyond_4g(0x4000));
	EXPECT_EQ(companion_base(0x68), 0xD0000000u);
	EXPECT_EQ(companion_bar0(0xC000000C, 0xD0000000), 0xD000000Cu);
	EXPECT_EQ(companion_limit(0xD0000000, 64), 0xD3FFFFFFu);
	EXPECT_EQ(nforce3_size_word(0xABCDEF07, 14), 0xABCDEF0Eu);
}

// --- Intel GTT ---

using namespace intel_gtt_rules;

TEST(intel_gtt_rules, entries_by_generation_and_type)
{
	struct Case {
		u64 addr;
		u32 flags;
		u32 i810, i830, i965;
	} cases[] = {
		{0x12345000, 0, 0x12345001, 0x12345001, 0x12345001},
		{0x12345000, local_memory, 0x12345003, 0x12345001, 0x12345001},
		{0x12345000, cached_user_memory, 0x12345007, 0x12345007, 0x12345007},
		{0x12345000, user_memory, 0x12345001, 0x12345001, 0x12345001},
		// Above 4 GiB: bits 32-35 beside the valid bit, 12-31 in place.
		{0xA12345000ULL, 0, 0x12345001, 0x12345001, 0x123450A1},
		{0xF00000000ULL, cached_user_memory, 0x00000007, 0x00000007, 0x000000F7},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(i810_entry(c.addr, c.flags), c.i810) << std::hex << c.addr << " " << c.flags;
		EXPECT_EQ(i830_entry(c.addr, c.flags), c.i830) << std::hex << c.addr << " " << c.flags;
		EXPECT_EQ(i965_entry(c.addr, c.flags), c.i965) << std::hex << c.addr << " " << c.flags;
	}
	for (u32 t : {0u, 2u, 0x10000u, 0x10001u})
		EXPECT_TRUE(check_flags(t)) << t;
	for (u32 t : {1u, 3u, 0x10002u, 0xFFFFu})
		EXPECT_FALSE(check_flags(t)) << t;
}

TEST(intel_gtt_rules, mappable_entries_by_generation)
{
	EXPECT_EQ(mappable_entries(1, 1u << 16, 0, 0), 8192u);
	EXPECT_EQ(mappable_entries(1, 0, 0, 0), 16384u);
	EXPECT_EQ(mappable_entries(2, 0, 1, 0), 16384u);
	EXPECT_EQ(mappable_entries(2, 0, 0, 0), 32768u);
	// A 945-class device with a 256 MB BAR 2.
	EXPECT_EQ(mappable_entries(3, 0, 0, 256ULL << 20), 65536u);
	EXPECT_EQ(mappable_entries(4, 0, 0, 0), 0u);
}

TEST(intel_gtt_rules, page_table_sizes)
{
	struct Case {
		u32 pgetbl;
		u32 kib;
		bool known;
	} cases[] = {{0x0, 512, true},	{0x2, 256, true},  {0x4, 128, true}, {0x6, 1024, true}, {0x8, 2048, true},
		     {0xA, 1536, true}, {0xC, 512, false}, {0xE, 512, false}, {0xFFFF0005, 128, true}};
	for (const Case &c : cases) {
		const table_size t = gtt_table_size(c.pgetbl);
		EXPECT_EQ(t.bytes, c.kib * 1024) << std::hex << c.pgetbl;
		EXPECT_EQ(t.known, c.known) << std::hex << c.pgetbl;
	}
	// Code 4: 32,768 entries.
	EXPECT_EQ(gtt_table_size(4).bytes / 4, 32768u);
}

TEST(intel_gtt_rules, gen5_size_code_from_the_graphics_control_word)
{
	struct Case {
		u16 gmch;
		int code;
	} cases[] = {{0x0100, 6}, {0x0900, 6}, {0x0300, 8}, {0x0B00, 8}, {0x0A00, 10},
		     {0x0000, -1}, {0x0200, -1}, {0x0F00, -1}, {0x01F5, 6}};
	for (const Case &c : cases)
		EXPECT_EQ(gen5_size_code(c.gmch), c.code) << std::hex << c.gmch;
	EXPECT_EQ(with_size_code(0xFFFF0001, 6), 0xFFFF0007u);
	EXPECT_EQ(with_size_code(0x0000000F, 10), 0x0000000Bu);
	EXPECT_EQ(pgetbl_save(0x1234, true), 0x1235u);
	EXPECT_EQ(pgetbl_save(0x1235, false), 0x1234u);
}

TEST(intel_gtt_rules, stolen_memory_of_the_graphics_control_word)
{
	constexpr u32 K = 1024, M = 1024 * 1024;
	struct Case {
		u16 bridge;
		u16 gmch;
		u8 rdram;
		u32 bytes;
		stolen_kind kind;
	} cases[] = {
		// 845G: code 0x10 is local memory: bit 5 doubles, index 2 is 32 MB.
		{0x2560, 0x10, 0x30, 64 * M, stolen_kind::local},
		{0x2560, 0x10, 0x10, 32 * M, stolen_kind::local},
		{0x3575, 0x10, 0x00, 0, stolen_kind::none},
		{0x3575, 0x10, 0x18, 64 * M, stolen_kind::local},
		{0x2560, 0x20, 0, 512 * K, stolen_kind::stolen},
		{0x2560, 0x30, 0, 1 * M, stolen_kind::stolen},
		{0x2560, 0x40, 0, 8 * M, stolen_kind::stolen},
		{0x2560, 0x50, 0, 0, stolen_kind::none},
		{0x2560, 0xC0, 0, 8 * M, stolen_kind::stolen}, // bit 7 is not read there
		// Other bridges: bits 4-7.
		{0x2570, 0x10, 0, 1 * M, stolen_kind::stolen},
		{0x2570, 0x20, 0, 4 * M, stolen_kind::stolen},
		{0x2570, 0x50, 0, 32 * M, stolen_kind::stolen},
		{0x2570, 0x60, 0, 48 * M, stolen_kind::stolen},
		{0x2570, 0x90, 0, 256 * M, stolen_kind::stolen},
		{0x2570, 0xA0, 0, 96 * M, stolen_kind::stolen},
		{0x2570, 0xD0, 0, 352 * M, stolen_kind::stolen},
		{0x2570, 0xE0, 0, 0, stolen_kind::none},
		{0x2570, 0x00, 0, 0, stolen_kind::none},
		{0x2570, 0x034F, 0, 16 * M, stolen_kind::stolen}, // other bits ignored
	};
	for (const Case &c : cases) {
		const stolen_memory s = stolen_size(c.bridge, c.gmch, c.rdram);
		EXPECT_EQ(s.bytes, c.bytes) << std::hex << c.bridge << " " << c.gmch;
		EXPECT_EQ(s.kind, c.kind) << std::hex << c.bridge << " " << c.gmch;
	}
}

TEST(intel_gtt_rules, flush_page_registers)
{
	EXPECT_FALSE(flush_page_enabled(0xFED00000));
	EXPECT_TRUE(flush_page_enabled(0xFED00001));
	EXPECT_EQ(flush_page_address(0xFED00001, 0), 0xFED00000ULL);
	EXPECT_EQ(flush_page_address(0x00001001, 0x2), 0x200001000ULL);
	EXPECT_EQ(flush_page_low_word(0x200001000ULL), 0x00001001u);
	EXPECT_EQ(flush_page_high_word(0x200001000ULL), 0x2u);
}

} // namespace
