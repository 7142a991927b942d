// The MTRR memory-type lookup over hand-made register states: fixed
// ranges answer for the start only, variable registers that overlap are
// combined by the overlap rule, a range cut by a register boundary is
// looked up piece by piece, and switched-off or unread registers answer
// 0xff. Also the register pair encoding, the checks an addition passes
// against the registers in use, and the proc file's commands.
#include <gtest/gtest.h>

#include <asm/mtrr_rules.h>

#include <vector>

using namespace mtrr_rules;

namespace {

constexpr u8 UC = MTRR_TYPE_UNCACHABLE;
constexpr u8 WC = MTRR_TYPE_WRCOMB;
constexpr u8 WT = MTRR_TYPE_WRTHROUGH;
constexpr u8 WP = MTRR_TYPE_WRPROT;
constexpr u8 WB = MTRR_TYPE_WRBACK;

constexpr unsigned PHYS_BITS = 36;
constexpr unsigned long SIZE_OR_MASK = ~((1UL << (PHYS_BITS - 12)) - 1);

struct Machine {
	mtrr_state_type state{};
	unsigned nr = 0;
	u64 tom2 = 0;
	bool read = true;

	Machine(u8 def_type, u8 enabled = MTRR_STATE_FIXED_ENABLED | MTRR_STATE_VAR_ENABLED)
	{
		state.def_type = def_type;
		state.enabled = enabled;
	}
	// A valid register of a power-of-two size, aligned on it.
	void add(u64 base, u64 size, u8 type)
	{
		const u64 mask = ~(size - 1) & ((1ULL << PHYS_BITS) - 1);
		mtrr_var_range &r = state.var_ranges[nr++];
		r.base_lo = static_cast<u32>(base) | type;
		r.base_hi = static_cast<u32>(base >> 32);
		r.mask_lo = static_cast<u32>(mask) | MTRR_MASK_VALID;
		r.mask_hi = static_cast<u32>(mask >> 32);
	}
	void fixed(u8 low_type, u8 vga_type, u8 rom_type)
	{
		state.have_fixed = 1;
		for (unsigned i = 0; i < 88; i++)
			state.fixed_ranges[i] = i < 16 ? low_type : i < 24 ? vga_type : rom_type;
	}
	u8 lookup(u64 start, u64 end) const
	{
		const lookup_view v{&state, read, nr, SIZE_OR_MASK, tom2};
		return type_lookup(v, start, end).type;
	}
};

TEST(mtrr_rules, overlap_rule_table)
{
	struct Case {
		u8 a, b, out;
		bool uc;
	} cases[] = {
		{UC, WB, UC, true}, {WB, UC, UC, true}, {WB, WT, WT, false}, {WT, WB, WT, false},
		{WB, WC, UC, true}, {WC, WP, UC, true}, {WB, WB, WB, false}, {WC, WC, WC, false},
	};
	for (const Case &c : cases) {
		u8 a = c.a, b = c.b;
		EXPECT_EQ(check_type_overlap(a, b), c.uc) << int(c.a) << "," << int(c.b);
		EXPECT_EQ(a, c.out);
		EXPECT_EQ(b, c.out);
	}
}

TEST(mtrr_rules, fixed_range_index_of_each_block)
{
	EXPECT_EQ(fixed_range_index(0), 0u);
	EXPECT_EQ(fixed_range_index(0x7ffff), 7u);
	EXPECT_EQ(fixed_range_index(0x80000), 8u);
	EXPECT_EQ(fixed_range_index(0xa0000), 16u);
	EXPECT_EQ(fixed_range_index(0xbffff), 23u);
	EXPECT_EQ(fixed_range_index(0xc0000), 24u);
	EXPECT_EQ(fixed_range_index(0xfffff), 87u);
}

TEST(mtrr_rules, fixed_range_answers_for_the_start_only)
{
	Machine m(WB);
	m.fixed(WB, UC, WP);
	// Everything after 0xa0000 differs, yet only the start's type counts.
	EXPECT_EQ(m.lookup(0xa0000, 0xc0000), UC);
	EXPECT_EQ(m.lookup(0x9f000, 0x200000), WB);
	EXPECT_EQ(m.lookup(0xf0000, 0xf1000), WP);
	// Fixed ranges switched off in MTRRdefType give the registers' answer.
	m.state.enabled = MTRR_STATE_VAR_ENABLED;
	EXPECT_EQ(m.lookup(0xa0000, 0xc0000), WB);
}

TEST(mtrr_rules, unread_or_disabled_registers_answer_invalid)
{
	Machine off(WB, 0);
	off.add(0, 0x10000000, WB);
	EXPECT_EQ(off.lookup(0x100000, 0x200000), MTRR_TYPE_INVALID);
	Machine unread(WB);
	unread.read = false;
	EXPECT_EQ(unread.lookup(0x100000, 0x200000), MTRR_TYPE_INVALID);
	// An empty range has no type.
	Machine m(WB);
	EXPECT_EQ(m.lookup(0x200000, 0x200000), MTRR_TYPE_INVALID);
}

TEST(mtrr_rules, variable_ranges_off_give_the_default_type)
{
	Machine m(WT, MTRR_STATE_FIXED_ENABLED);
	m.add(0, 0x10000000, WB);
	EXPECT_EQ(m.lookup(0x100000, 0x200000), WT);
}

TEST(mtrr_rules, overlapping_registers_combine)
{
	struct Case {
		u8 first, second, out;
	} cases[] = {{WB, WT, WT}, {WT, WB, WT}, {WB, WC, UC}, {WB, UC, UC}, {WB, WB, WB}};
	for (const Case &c : cases) {
		Machine m(UC);
		m.add(0, 0x40000000, c.first);
		m.add(0x10000000, 0x10000000, c.second);
		EXPECT_EQ(m.lookup(0x10000000, 0x10001000), c.out) << int(c.first) << "," << int(c.second);
		// Outside the second register only the first counts.
		EXPECT_EQ(m.lookup(0x30000000, 0x30001000), c.first);
	}
}

TEST(mtrr_rules, range_leaving_a_register_is_split_and_combined)
{
	Machine m(UC);
	m.add(0, 0x10000000, WB);
	// WB up to 256 MiB, then only the default UC: WB with UC is UC.
	EXPECT_EQ(m.lookup(0x0f000000, 0x11000000), UC);
	// Wholly inside: WB.
	EXPECT_EQ(m.lookup(0x0f000000, 0x10000000), WB);
	// One page over the end is enough to lose write-back.
	EXPECT_EQ(m.lookup(0x10000000 - 0x1000, 0x10001000), UC);
	Machine outside(UC);
	outside.add(0x10000000, 0x10000000, WB);
	// Starting below the register and running into it: UC then WB.
	EXPECT_EQ(outside.lookup(0x0ff00000, 0x10100000), UC);

	// Two WB registers side by side cover the range together.
	Machine pair(UC);
	pair.add(0, 0x10000000, WB);
	pair.add(0x10000000, 0x10000000, WB);
	EXPECT_EQ(pair.lookup(0x0f000000, 0x11000000), WB);
	// WB then WT across a boundary is WT.
	Machine mixed(UC);
	mixed.add(0, 0x10000000, WB);
	mixed.add(0x10000000, 0x10000000, WT);
	EXPECT_EQ(mixed.lookup(0x0f000000, 0x11000000), WT);
}

TEST(mtrr_rules, top_of_memory_2_is_write_back_above_4_gib)
{
	Machine m(UC);
	m.tom2 = 0x200000000ULL;
	EXPECT_EQ(m.lookup(0x100000000ULL, 0x100001000ULL), WB);
	EXPECT_EQ(m.lookup(0x200000000ULL, 0x200001000ULL), UC);
	EXPECT_EQ(m.lookup(0x80000000ULL, 0x80001000ULL), UC);
}

TEST(mtrr_rules, register_size_fills_the_bits_above_the_width)
{
	// A 256 MiB register on a 36-bit machine, its mask read without the
	// bits above bit 35.
	const lookup_view v{nullptr, true, 0, SIZE_OR_MASK, 0};
	EXPECT_EQ(var_range_size(v, 0xff0000000ULL), 0x10000000ULL);
	EXPECT_EQ(var_range_size(v, 0xffffff000ULL), 0x1000ULL);
}

// Registers in pages for the addition checks.
struct Regs {
	std::vector<var_range_pages> r;
	var_range_pages operator()(unsigned i) const { return r[i]; }
	unsigned size() const { return static_cast<unsigned>(r.size()); }
};

TEST(mtrr_rules, compatible_types)
{
	EXPECT_TRUE(types_compatible(UC, WC));
	EXPECT_TRUE(types_compatible(WB, UC));
	EXPECT_TRUE(types_compatible(WT, WB));
	EXPECT_TRUE(types_compatible(WB, WT));
	EXPECT_FALSE(types_compatible(WB, WC));
	EXPECT_FALSE(types_compatible(WP, WT));
}

TEST(mtrr_rules, masks_of_a_36_bit_width)
{
	const phys_masks m = masks_for_width(36);
	EXPECT_EQ(m.size_or_mask, SIZE_OR_MASK);
	EXPECT_EQ(m.size_and_mask, 0x00f00000UL);
	EXPECT_EQ(masks_for_width(40).size_and_mask, 0x0ff00000UL);
}

TEST(mtrr_rules, register_pair_encodes_and_decodes)
{
	const phys_masks m = masks_for_width(36);
	// 256 MiB of WC at 3.25 GiB, and 1 GiB of WB at 4 GiB.
	const mtrr_var_range wc = encode_var_range(0xd0000, 0x10000, WC, m.size_and_mask);
	EXPECT_EQ(wc.base_lo, 0xd0000001u);
	EXPECT_EQ(wc.base_hi, 0u);
	EXPECT_EQ(wc.mask_lo, 0xf0000800u);
	EXPECT_EQ(wc.mask_hi, 0xfu);
	const var_range_pages d = decode_var_range(wc, m.size_or_mask);
	EXPECT_EQ(d.base, 0xd0000UL);
	EXPECT_EQ(d.size, 0x10000UL);
	EXPECT_EQ(d.type, WC);
	EXPECT_FALSE(d.mask_fixed);

	const mtrr_var_range high = encode_var_range(0x100000, 0x40000, WB, m.size_and_mask);
	EXPECT_EQ(high.base_hi, 1u);
	const var_range_pages h = decode_var_range(high, m.size_or_mask);
	EXPECT_EQ(h.base, 0x100000UL);
	EXPECT_EQ(h.size, 0x40000UL);

	// Size 0 is the empty pair, which decodes as a free register.
	const mtrr_var_range none = encode_var_range(0x100, 0, WB, m.size_and_mask);
	EXPECT_EQ(none.mask_lo, 0u);
	EXPECT_EQ(decode_var_range(none, m.size_or_mask).size, 0UL);
}

TEST(mtrr_rules, firmware_mask_without_its_middle_bits_is_fixed)
{
	// 36 bits, a valid mask with only bits 28..31 set: read as 256 MiB
	// and reported as wrong on every read.
	const mtrr_var_range r{0x00000006, 0, 0xf0000800, 0};
	const var_range_pages d = decode_var_range(r, masks_for_width(36).size_or_mask);
	EXPECT_TRUE(d.mask_fixed);
	EXPECT_EQ(d.size, 0x10000UL);
	EXPECT_TRUE(decode_var_range(r, masks_for_width(36).size_or_mask).mask_fixed);
}

TEST(mtrr_rules, alignment_check_wants_an_aligned_power_of_two)
{
	struct Case {
		unsigned long base, size;
		bool ok;
	} cases[] = {
		{0x1, 0x3, false},	  // 0x1000 bytes at 0x1000, 0x3000 long
		{0x0, 0x100000, true},	  // 4 GiB at 0
		{0xd0000, 0x10000, true}, // 256 MiB aligned
		{0xd8000, 0x10000, false},
		{0x1, 0x1, true},
		{0x2, 0x2, true},
		{0x2, 0x4, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(range_is_power_of_two_aligned(c.base, c.size), c.ok) << std::hex << c.base << "," << c.size;
}

TEST(mtrr_rules, addition_inside_a_register_of_its_type_reuses_it)
{
	Regs regs{{{0, 0x80000, WB, false}, {0, 0, 0, false}}};
	const add_plan p = plan_add(regs, regs.size(), 0x1000, 0x1000, WB);
	EXPECT_EQ(p.action, add_action::reuse);
	EXPECT_EQ(p.reg, 0);
}

TEST(mtrr_rules, addition_against_the_registers_in_use)
{
	// UC at 3.5 GiB (512 MiB), WC at 3 GiB (256 MiB), two WB of 64 MiB.
	Regs regs{{{0xe0000, 0x20000, UC, false},
		   {0xc0000, 0x10000, WC, false},
		   {0x00000, 0x4000, WB, false},
		   {0x04000, 0x4000, WB, false},
		   {0, 0, 0, false}}};
	struct Case {
		unsigned long base, size;
		u8 type;
		add_action action;
		int reg;
	} cases[] = {
		// Equal to the UC register, WC: compatible, a new register.
		{0xe0000, 0x20000, WC, add_action::take_free, -1},
		// WB inside the WC register: type mismatch.
		{0xc0000, 0x1000, WB, add_action::type_mismatch, 1},
		// Enclosing both WB registers: neither is replaced.
		{0x00000, 0x8000, WB, add_action::take_free, -2},
		// Enclosing one WB register: it is the one to replace.
		{0x04000, 0x4000 + 0x0, WB, add_action::reuse, 3},
		{0x00000, 0x4000 + 0x0, WT, add_action::take_free, -1},
		// Half over the WC register: overlap.
		{0xb8000, 0x10000, WC, add_action::overlap, 1},
		// Nothing there.
		{0x40000, 0x1000, WC, add_action::take_free, -1},
	};
	for (const Case &c : cases) {
		const add_plan p = plan_add(regs, regs.size(), c.base, c.size, c.type);
		EXPECT_EQ(p.action, c.action) << std::hex << c.base;
		EXPECT_EQ(p.reg, c.reg) << std::hex << c.base;
	}
	Regs one{{{0x04000, 0x4000, WB, false}, {0, 0, 0, false}}};
	const add_plan p = plan_add(one, one.size(), 0x0, 0x8000, WB);
	EXPECT_EQ(p.action, add_action::take_free);
	EXPECT_EQ(p.reg, 0);
}

TEST(mtrr_rules, free_region_prefers_the_register_to_replace)
{
	Regs regs{{{0, 0x4000, WB, false}, {0, 0, 0, false}, {0, 0, 0, false}}};
	EXPECT_EQ(find_free_region(regs, regs.size(), 0), 0);
	EXPECT_EQ(find_free_region(regs, regs.size(), -1), 1);
	EXPECT_EQ(find_free_region(regs, regs.size(), -2), 1);
	EXPECT_EQ(find_free_region(regs, regs.size(), 7), 1);
	Regs full{{{0, 0x4000, WB, false}}};
	EXPECT_EQ(find_free_region(full, full.size(), -1), -1);
}

TEST(mtrr_rules, type_names)
{
	EXPECT_STREQ(mtrr_attrib_to_str(0), "uncachable");
	EXPECT_STREQ(mtrr_attrib_to_str(1), "write-combining");
	EXPECT_STREQ(mtrr_attrib_to_str(2), "?");
	EXPECT_STREQ(mtrr_attrib_to_str(6), "write-back");
	EXPECT_STREQ(mtrr_attrib_to_str(7), "?");
	EXPECT_STREQ(mtrr_attrib_to_str(0xff), "?");
}

TEST(mtrr_rules, command_takes_all_but_the_last_byte)
{
	EXPECT_EQ(command_bytes(0), 0UL);
	EXPECT_EQ(command_bytes(1), 0UL);
	EXPECT_EQ(command_bytes(40), 39UL);
	EXPECT_EQ(command_bytes(80), 79UL);
	EXPECT_EQ(command_bytes(4096), 79UL);
}

TEST(mtrr_rules, proc_commands_parse)
{
	struct Case {
		const char *text;
		command_kind kind;
		unsigned long long a, b;
		u8 type;
	} cases[] = {
		{"disable=2", command_kind::disable, 2, 0, 0},
		{"disable=0x3", command_kind::disable, 3, 0, 0},
		{"disable=", command_kind::invalid, 0, 0, 0},
		{"disable=x", command_kind::invalid, 0, 0, 0},
		{"base=0xd0000000 size=0x1000000 type=write-combining", command_kind::add, 0xd0000000, 0x1000000, WC},
		{"base=0xd0000000   size=16777216 type=  uncachable", command_kind::add, 0xd0000000, 0x1000000, UC},
		{"base=0 size=0x800 type=write-back", command_kind::add, 0, 0x800, WB},
		// A name cut by one letter, as a write without its newline gives.
		{"base=0xd0000000 size=0x1000000 type=write-combinin", command_kind::invalid, 0, 0, 0},
		// The reserved types have no name.
		{"base=0xd0000000 size=0x1000000 type=?", command_kind::invalid, 0, 0, 0},
		{"base=0xd0000000 type=write-back", command_kind::invalid, 0, 0, 0},
		{"base=0xd0000000 size=0x1000000", command_kind::invalid, 0, 0, 0},
		{"base=99999999999999999999 size=0x1000 type=write-back", command_kind::invalid, 0, 0, 0},
		{"enable=1", command_kind::invalid, 0, 0, 0},
		{"", command_kind::invalid, 0, 0, 0},
	};
	for (const Case &c : cases) {
		const mtrr_command m = parse_mtrr_command(c.text);
		EXPECT_EQ(m.kind, c.kind) << c.text;
		if (m.kind == command_kind::disable) {
			EXPECT_EQ(m.reg, c.a) << c.text;
		}
		if (m.kind == command_kind::add) {
			EXPECT_EQ(m.base, c.a) << c.text;
			EXPECT_EQ(m.size, c.b) << c.text;
			EXPECT_EQ(m.type, c.type) << c.text;
		}
	}
}

TEST(mtrr_rules, get_entry_hides_registers_beyond_4_gib_in_bytes_only)
{
	const reported_entry low = report_entry(0xd0000, 0x1000, WC, false);
	EXPECT_EQ(low.base, 0xd0000000ULL);
	EXPECT_EQ(low.size, 0x1000000u);
	EXPECT_EQ(low.type, WC);
	const reported_entry high = report_entry(0x100000, 0x40000, WB, false);
	EXPECT_EQ(high.base, 0u);
	EXPECT_EQ(high.size, 0u);
	EXPECT_EQ(high.type, 0u);
	const reported_entry high_pages = report_entry(0x100000, 0x40000, WB, true);
	EXPECT_EQ(high_pages.base, 0x100000ULL);
	EXPECT_EQ(high_pages.size, 0x40000u);
	EXPECT_EQ(high_pages.type, WB);
	// 4 GiB at 0 reaches page 0x100000: zeros in bytes.
	EXPECT_EQ(report_entry(0, 0x100000, WB, false).size, 0u);
	EXPECT_EQ(report_entry(0, 0xfffff, WB, false).size, 0xfffff000u);
	EXPECT_EQ(report_entry(0, 0x100000000UL, WB, true).size, 0u);
}

} // namespace
