// The arithmetic of the basic clock types, worked out by hand at the
// edges: divider register values and divisors, the divisor search with and
// without asking the parent, rounding to the closest rate, multiplexer
// fields, gate bits, fractional and fixed-factor rates.
#include <gtest/gtest.h>

#include <numeric>

#include <varno/clk_rules.h>

namespace {

struct DivEntry {
	unsigned int val;
	unsigned int div;
};

using Divider = clk_rules::Divider<DivEntry>;

constexpr DivEntry TABLE_1_3_7[] = {{0, 1}, {1, 3}, {2, 7}, {0, 0}};
constexpr DivEntry EMPTY_TABLE[] = {{0, 0}};

// A parent that gives whatever is asked of it.
unsigned long any_rate(unsigned long r) { return r; }

} // namespace

TEST(ClkRules, DividerValuesAndDivisors)
{
	struct Case {
		const char *what;
		Divider d;
		unsigned int val;
		unsigned long div, max;
	} cases[] = {
		{"plain: divisor is value + 1", {2, 0, nullptr}, 3, 4, 4},
		{"one-based: the value itself", {3, CLK_DIVIDER_ONE_BASED, nullptr}, 5, 5, 7},
		{"one-based value 0 names no divisor", {3, CLK_DIVIDER_ONE_BASED, nullptr}, 0, 0, 7},
		{"power of two: 1 << value", {2, CLK_DIVIDER_POWER_OF_TWO, nullptr}, 3, 8, 8},
		{"power of two at the widest field that fits", {5, CLK_DIVIDER_POWER_OF_TWO, nullptr}, 31, 1U << 31,
		 1U << 31},
		{"power of two beyond 2^31 names none", {6, CLK_DIVIDER_POWER_OF_TWO, nullptr}, 40, 0, 1U << 31},
		{"table hit", {2, 0, TABLE_1_3_7}, 2, 7, 7},
		{"table miss", {2, 0, TABLE_1_3_7}, 3, 0, 7},
		{"empty table", {2, 0, EMPTY_TABLE}, 0, 0, 0},
		{"32-bit field", {32, 0, nullptr}, 0xfffffffe, 0xffffffff, 1UL << 32},
		{"32-bit field at its top", {32, 0, nullptr}, 0xffffffff, 1UL << 32, 1UL << 32},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.d.divisor_of(c.val), c.div);
		EXPECT_EQ(c.d.max_divisor(), c.max);
		if (c.div) {
			EXPECT_EQ(c.d.value_of(c.div), c.val);
		}
	}
	// One-based and power-of-two take precedence over a table.
	const Divider both{2, CLK_DIVIDER_ONE_BASED, TABLE_1_3_7};
	EXPECT_EQ(both.divisor_of(2), 2UL);
	EXPECT_EQ(Divider({2, 0, TABLE_1_3_7}).value_of(2), 0UL); // not in the table
}

TEST(ClkRules, ValidDivisorsAndTheNextCandidate)
{
	const Divider pow2{3, CLK_DIVIDER_POWER_OF_TWO, nullptr};
	EXPECT_FALSE(pow2.valid(0));
	EXPECT_FALSE(pow2.valid(6));
	EXPECT_TRUE(pow2.valid(64));
	EXPECT_EQ(pow2.next_divisor(1), 2UL);
	EXPECT_EQ(pow2.next_divisor(2), 4UL);
	EXPECT_EQ(pow2.next_divisor(4), 8UL);

	const Divider table{2, 0, TABLE_1_3_7};
	EXPECT_TRUE(table.valid(3));
	EXPECT_FALSE(table.valid(2));
	EXPECT_EQ(table.next_divisor(1), 3UL);
	EXPECT_EQ(table.next_divisor(3), 7UL);
	EXPECT_EQ(table.next_divisor(7), static_cast<unsigned long>(clk_rules::NO_TABLE_DIVISOR));

	const Divider plain{4, 0, nullptr};
	EXPECT_TRUE(plain.valid(13));
	EXPECT_EQ(plain.next_divisor(5), 6UL);
}

TEST(ClkRules, BestDivisorWithAFixedParent)
{
	constexpr unsigned long P = 120000000;
	struct Case {
		const char *what;
		Divider d;
		unsigned long rate, div;
	} cases[] = {
		{"a third of the parent in a 2-bit field", {2, 0, nullptr}, P / 3, 3},
		{"just above a third rounds the divisor up", {2, 0, nullptr}, P / 3 + 1, 3},
		{"beyond the largest divisor stops there", {2, 0, nullptr}, P / 100, 4},
		{"0 Hz counts as 1 Hz", {2, 0, nullptr}, 0, 4},
		{"above the parent rate: divisor 1", {2, 0, nullptr}, 2 * P, 1},
		{"power of two, parent/3 rounds up to 4", {2, CLK_DIVIDER_POWER_OF_TWO, nullptr}, P / 3, 4},
		{"power of two, closest: 4 is nearer than 2",
		 {2, CLK_DIVIDER_POWER_OF_TWO | CLK_DIVIDER_ROUND_CLOSEST, nullptr}, P / 3, 4},
		{"table, parent/2 gives divisor 3", {2, 0, TABLE_1_3_7}, P / 2, 3},
		{"table, closest to parent/2 picks 3 over 1", {2, CLK_DIVIDER_ROUND_CLOSEST, TABLE_1_3_7}, P / 2, 3},
		{"table with nothing large enough: its largest", {2, 0, TABLE_1_3_7}, P / 100, 7},
		{"closest, plain: parent/2.6 picks 3", {3, CLK_DIVIDER_ROUND_CLOSEST, nullptr}, P * 10 / 26, 3},
		{"closest, above twice the parent: divisor 1", {3, CLK_DIVIDER_ROUND_CLOSEST, nullptr}, 3 * P, 1},
		{"closest, power of two, above twice the parent",
		 {3, CLK_DIVIDER_POWER_OF_TWO | CLK_DIVIDER_ROUND_CLOSEST, nullptr}, 3 * P, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unsigned long parent = P;
		EXPECT_EQ(c.d.best_divisor(c.rate, &parent, false, any_rate), c.div);
		EXPECT_EQ(parent, P);
	}
	// The closest rate from the largest parent rate does not overflow.
	const Divider closest{3, CLK_DIVIDER_ROUND_CLOSEST, nullptr};
	unsigned long top = ~0UL;
	EXPECT_EQ(closest.best_divisor(~0UL / 2, &top, false, any_rate), 2UL);
	// A full 32-bit field divides by up to 2^32.
	const Divider wide{32, 0, nullptr};
	unsigned long four_ghz = 4000000000UL;
	EXPECT_EQ(wide.best_divisor(1, &four_ghz, false, any_rate), 4000000000UL);
	EXPECT_EQ(wide.value_of(4000000000UL), 3999999999UL);
	EXPECT_EQ(clk_rules::div_round_up(~0UL, 1), ~0UL);
	EXPECT_EQ(clk_rules::div_round_up(~0UL, 2), 1UL << 63);
	EXPECT_EQ(clk_rules::div_round_up(0, 7), 0UL);
}

TEST(ClkRules, BestDivisorAskingTheParent)
{
	// The ideal case: rate * i equals the parent's current rate.
	const Divider plain{3, 0, nullptr};
	unsigned long parent = 48000000;
	EXPECT_EQ(plain.best_divisor(12000000, &parent, true, any_rate), 4UL);
	EXPECT_EQ(parent, 48000000UL);

	// A parent stuck at 50 MHz: 12 MHz is best reached with divisor 5 (10 MHz),
	// the best rate not above the request (44 MHz now, so no divisor
	// lands on the current rate exactly).
	parent = 44000000;
	auto stuck = [](unsigned long) { return 50000000UL; };
	EXPECT_EQ(plain.best_divisor(12000000, &parent, true, stuck), 5UL);
	EXPECT_EQ(parent, 50000000UL);

	// Round closest: 50/4 = 12.5 MHz is nearer to 12 MHz than 10 MHz.
	const Divider closest{3, CLK_DIVIDER_ROUND_CLOSEST, nullptr};
	parent = 44000000;
	EXPECT_EQ(closest.best_divisor(12000000, &parent, true, stuck), 4UL);

	// A parent that can only go too fast: nothing fits, so the largest
	// divisor with the parent rate asked for 1 Hz.
	parent = 0;
	auto too_fast = [](unsigned long r) { return r == 1 ? 7UL : r * 2; };
	EXPECT_EQ(plain.best_divisor(1000, &parent, true, too_fast), 8UL);
	EXPECT_EQ(parent, 7UL);

	// rate * i must not overflow: a huge rate leaves divisor 1 only.
	parent = 0;
	EXPECT_EQ(plain.best_divisor(~0UL / 2 + 1, &parent, true, any_rate), 1UL);
	EXPECT_EQ(parent, ~0UL / 2 + 1);

	// Table dividers try only their divisors, and stop after the last.
	const Divider table{2, 0, TABLE_1_3_7};
	parent = 0;
	int asked = 0;
	auto counting = [&asked](unsigned long r) {
		asked++;
		return r;
	};
	EXPECT_EQ(table.best_divisor(1000, &parent, true, counting), 1UL);
	EXPECT_EQ(asked, 3);
}

TEST(ClkRules, RegisterFields)
{
	EXPECT_EQ(clk_rules::field_mask(0), 0U);
	EXPECT_EQ(clk_rules::field_mask(5), 0x1fU);
	EXPECT_EQ(clk_rules::field_mask(32), 0xffffffffU);
	// Read-modify-write keeps the other bits; write-mask ignores them.
	EXPECT_EQ(clk_rules::field_update(0xffffffff, 2, 4, 0x7, false), 0xffffffafU);
	EXPECT_EQ(clk_rules::field_update(0xffffffff, 2, 4, 0x7, true), 0x00700020U);
	// A value wider than the field is cut to it.
	EXPECT_EQ(clk_rules::field_update(0, 0x1f, 0, 0x7, false), 0x7U);
	EXPECT_EQ(clk_rules::field_get(0xabcd, 4, 0xff), 0xbcU);
	EXPECT_EQ(clk_rules::mask_width(0), 0U);
	EXPECT_EQ(clk_rules::mask_width(0x7), 3U);
	EXPECT_EQ(clk_rules::mask_width(0x18), 2U);
}

TEST(ClkRules, MultiplexerIndexes)
{
	struct Case {
		const char *what;
		u32 val;
		u8 flags;
		int index;
	} cases[] = {
		{"plain", 2, 0, 2},
		{"index one, value 0 stays 0", 0, CLK_MUX_INDEX_ONE, 0},
		{"index one, value 3 is parent 2", 3, CLK_MUX_INDEX_ONE, 2},
		{"bit per parent, value 8 is parent 3", 8, CLK_MUX_BIT_PER_PARENT, 3},
		{"bit per parent, lowest bit wins", 0xc, CLK_MUX_BIT_PER_PARENT, 2},
		{"beyond the parents", 4, 0, -22},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(clk_rules::mux_index_of(c.val, c.flags, nullptr, 4), c.index);
	}
	const u32 table[] = {5, 9, 0x112, 14};
	EXPECT_EQ(clk_rules::mux_index_of(9, 0, table, 4), 1);
	EXPECT_EQ(clk_rules::mux_index_of(7, 0, table, 4), -22);
	EXPECT_EQ(clk_rules::mux_index_of(0, 0, nullptr, 0), -22);

	EXPECT_EQ(clk_rules::mux_value_of(3, CLK_MUX_BIT_PER_PARENT, nullptr), 8U);
	EXPECT_EQ(clk_rules::mux_value_of(2, CLK_MUX_INDEX_ONE, nullptr), 3U);
	EXPECT_EQ(clk_rules::mux_value_of(2, 0, table), 0x12U); // the table's low 8 bits
	EXPECT_EQ(clk_rules::mux_value_of(40, CLK_MUX_BIT_PER_PARENT, nullptr), 0U);

	// A table mux counting from one: the table holds the register values,
	// so what is written for a parent reads back as that parent.
	const u32 from_one[] = {1, 2, 3, 4};
	for (u8 i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		const u32 val = clk_rules::mux_value_of(i, CLK_MUX_INDEX_ONE, from_one);
		EXPECT_EQ(val, from_one[i]);
		EXPECT_EQ(clk_rules::mux_index_of(val, CLK_MUX_INDEX_ONE, from_one, 4), i);
	}
}

TEST(ClkRules, GateBits)
{
	EXPECT_EQ(clk_rules::gate_update(0x1, 3, 0, true), 0x9U);
	EXPECT_EQ(clk_rules::gate_update(0x9, 3, 0, false), 0x1U);
	EXPECT_EQ(clk_rules::gate_update(0x9, 3, CLK_GATE_SET_TO_DISABLE, true), 0x1U);
	EXPECT_EQ(clk_rules::gate_update(0xffff, 3, CLK_GATE_WRITE_MASK, true), 0x00080008U);
	EXPECT_EQ(clk_rules::gate_update(0xffff, 3, CLK_GATE_WRITE_MASK, false), 0x00080000U);
	EXPECT_TRUE(clk_rules::gate_is_enabled(0x8, 3, 0));
	EXPECT_FALSE(clk_rules::gate_is_enabled(0x8, 3, CLK_GATE_SET_TO_DISABLE));
	EXPECT_TRUE(clk_rules::gate_is_enabled(0x0, 3, CLK_GATE_SET_TO_DISABLE));
}

TEST(ClkRules, FractionalDivider)
{
	// gcd(48000000, 115200) = 38400 gives n = 1250; three halvings bring
	// it to 156 (below 256), so the rate is 115200 * 8.
	constexpr unsigned long P = 48000000;
	EXPECT_EQ(std::gcd(P, 115200UL), 38400UL);
	EXPECT_EQ(clk_rules::fd_round(115200, P, std::gcd(P, 115200UL), 256), 921600UL);
	// 0 Hz and rates at or above the parent give the parent rate.
	EXPECT_EQ(clk_rules::fd_round(0, P, P, 256), P);
	EXPECT_EQ(clk_rules::fd_round(P, P, P, 256), P);
	EXPECT_EQ(clk_rules::fd_round(2 * P, P, P, 256), P);
	// A denominator that fits is left alone.
	EXPECT_EQ(clk_rules::fd_round(12000000, P, std::gcd(P, 12000000UL), 256), 12000000UL);
	// A 0-bit n field (limit 1) doubles until the denominator is 1 and stops.
	EXPECT_EQ(clk_rules::fd_round(3, 8, 1, 1), 24UL);
	// Rates: parent * m / n, exact past 64-bit products; n = 0 has none.
	EXPECT_EQ(clk_rules::fd_rate(P, 1, 4), 12000000UL);
	EXPECT_EQ(clk_rules::fd_rate(P, 3, 0), 0UL);
	EXPECT_EQ(clk_rules::fd_rate(~0UL, 0xffffffff, 0xffffffff), ~0UL);
	EXPECT_EQ(clk_rules::fd_rate(1UL << 62, 3, 4), 3UL << 60);
}

TEST(ClkRules, FixedFactor)
{
	EXPECT_EQ(clk_rules::factor_rate(4000000, 3, 2), 6000000UL);
	EXPECT_EQ(clk_rules::factor_rate(4000000, 3, 0), 0UL);
	EXPECT_EQ(clk_rules::factor_rate(1UL << 63, 2, 4), 1UL << 62);
	// The parent is asked for (rate / mult) * div, in that order.
	EXPECT_EQ(clk_rules::factor_parent_request(10, 3, 2), 6UL);
	EXPECT_EQ(clk_rules::factor_parent_request(10, 0, 2), 0UL);
	EXPECT_EQ(clk_rules::factor_round(7, 3, 2), 9UL);
	EXPECT_EQ(clk_rules::factor_round(7, 3, 0), 0UL);
}

TEST(ClkRules, DivisorSearchEndsWithTableDivisorsPastTheEndMarker)
{
	// A table divisor above the end marker 2147483647 is never a
	// candidate, but the largest divisor is above the marker: the walk
	// must still end once it reaches the marker.
	constexpr DivEntry HUGE_TABLE[] = {{0, 1}, {1, 0xfffffff0}, {0, 0}};
	const Divider d{2, 0, HUGE_TABLE};
	EXPECT_EQ(d.next_divisor(1), static_cast<unsigned long>(clk_rules::NO_TABLE_DIVISOR));
	EXPECT_GT(d.next_divisor(clk_rules::NO_TABLE_DIVISOR), static_cast<unsigned long>(d.max_divisor()));
	unsigned long parent_rate = 1000;
	int asked = 0;
	const unsigned long div = d.best_divisor(1, &parent_rate, true, [&asked](unsigned long r) {
		asked++;
		return r;
	});
	EXPECT_EQ(div, 1UL);
	EXPECT_EQ(parent_rate, 1UL);
	EXPECT_EQ(asked, 1);
}
