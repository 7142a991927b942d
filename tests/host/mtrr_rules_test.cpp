// The MTRR memory-type lookup over hand-made register states: fixed
// ranges answer for the start only, variable registers that overlap are
// combined by the overlap rule, a range cut by a register boundary is
// looked up piece by piece, and switched-off or unread registers answer
// 0xff.
#include <gtest/gtest.h>

#include <asm/mtrr_rules.h>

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

} // namespace
