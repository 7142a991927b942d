// The arithmetic of the basic clock types, shared with the host tests:
// divider register values and divisors, the divisor search, multiplexer
// fields, gate bits, fractional and fixed-factor rates. Nothing here
// touches hardware; the clock types read and write their registers and
// call these for the numbers.
#pragma once

#include <varno/types.h>

// Divider flags.
inline constexpr u8 CLK_DIVIDER_ONE_BASED = 0x1;      // register value is the divisor
inline constexpr u8 CLK_DIVIDER_POWER_OF_TWO = 0x2;   // register value is log2 of the divisor
inline constexpr u8 CLK_DIVIDER_ALLOW_ZERO = 0x4;     // divisor 0 silently means the parent rate
inline constexpr u8 CLK_DIVIDER_WRITE_MASK = 0x8;     // upper 16 bits select the bits written
inline constexpr u8 CLK_DIVIDER_ROUND_CLOSEST = 0x10; // closest rate, not closest below
inline constexpr u8 CLK_DIVIDER_READ_ONLY = 0x20;     // divisor never changed

// Multiplexer flags.
inline constexpr u8 CLK_MUX_INDEX_ONE = 0x1;      // register value = index + 1
inline constexpr u8 CLK_MUX_BIT_PER_PARENT = 0x2; // bit k selects parent k
inline constexpr u8 CLK_MUX_WRITE_MASK = 0x4;
inline constexpr u8 CLK_MUX_READ_ONLY = 0x8;

// Gate flags.
inline constexpr u8 CLK_GATE_SET_TO_DISABLE = 0x1;
inline constexpr u8 CLK_GATE_WRITE_MASK = 0x2;

namespace clk_rules {

inline constexpr unsigned int NO_TABLE_DIVISOR = 2147483647;
inline constexpr unsigned long ULONG_ALL_ONES = ~0UL;

// n / d rounded up, without the overflow of (n + d - 1) / d near the top.
constexpr unsigned long div_round_up(unsigned long n, unsigned long d) { return n / d + (n % d != 0); }

// a * b / c, exact whenever the result fits: with a = q * c + r the
// product r * b stays below 2^64 for 32-bit b and c. 0 for c = 0 (no
// defined rate).
constexpr unsigned long mul_div(unsigned long a, u32 b, u32 c)
{
	if (!c)
		return 0;
	return (a / c) * b + (a % c) * b / c;
}

// Field mask of a register field of width bits (at most 32).
constexpr u32 field_mask(u8 width) { return width >= 32 ? ~0U : (1U << width) - 1; }

// The register word after writing value into the field at shift: with a
// write-mask register the upper 16 bits select the bits changed and the
// old contents do not matter; otherwise the field of old is replaced.
constexpr u32 field_update(u32 old, u32 value, u8 shift, u32 mask, bool write_mask)
{
	value &= mask;
	if (write_mask)
		return (mask << (shift + 16)) | (value << shift);
	return (old & ~(mask << shift)) | (value << shift);
}

constexpr u32 field_get(u32 reg, u8 shift, u32 mask) { return (reg >> shift) & mask; }

// A divider: its field width, flags and optional divisor table, an array
// of records with `val` and `div` ending with div 0.
template <typename Entry>
struct Divider {
	u8 width;
	u8 flags;
	const Entry *table;

	// Power-of-two helpers of the power-of-two dividers.
	static constexpr bool is_power_of_two(unsigned long x) { return x && !(x & (x - 1)); }

	static constexpr unsigned long round_up_power_of_two(unsigned long x)
	{
		if (x <= 1)
			return 1;
		if (x > (1UL << 63))
			return 1UL << 63;
		return 1UL << (64 - __builtin_clzl(x - 1));
	}

	static constexpr unsigned long round_down_power_of_two(unsigned long x)
	{
		if (!x)
			return 0;
		return 1UL << (63 - __builtin_clzl(x));
	}

	constexpr bool one_based() const { return flags & CLK_DIVIDER_ONE_BASED; }
	constexpr bool power_of_two() const { return flags & CLK_DIVIDER_POWER_OF_TWO; }
	constexpr u32 mask() const { return field_mask(width); }

	// Divisor of a register value; 0 when the value names none. A power of
	// two beyond 2^31 names none either. Divisors are unsigned long: a
	// plain divider with a full 32-bit field reaches 2^32.
	constexpr unsigned long divisor_of(unsigned int val) const
	{
		if (one_based())
			return val;
		if (power_of_two())
			return val < 32 ? 1U << val : 0;
		if (table) {
			for (const Entry *e = table; e->div; e++)
				if (e->val == val)
					return e->div;
			return 0;
		}
		return val + 1UL;
	}

	// Register value of a divisor; 0 when the table has no such divisor.
	// Divisors no field value holds give values above the field mask.
	constexpr unsigned long value_of(unsigned long div) const
	{
		if (one_based())
			return div;
		if (power_of_two())
			return div ? __builtin_ctzl(div) : 0;
		if (table) {
			for (const Entry *e = table; e->div; e++)
				if (e->div == div)
					return e->val;
			return 0;
		}
		return div - 1;
	}

	constexpr unsigned long max_divisor() const
	{
		if (one_based())
			return mask();
		if (power_of_two())
			return mask() < 32 ? 1U << mask() : 1U << 31;
		if (table) {
			unsigned int max = 0;
			for (const Entry *e = table; e->div; e++)
				if (e->div > max)
					max = e->div;
			return max;
		}
		return mask() + 1UL;
	}

	constexpr bool valid(unsigned long div) const
	{
		if (power_of_two())
			return is_power_of_two(div);
		if (table) {
			for (const Entry *e = table; e->div; e++)
				if (e->div == div)
					return true;
			return false;
		}
		return true;
	}

	// Smallest table divisor not below div, NO_TABLE_DIVISOR when none is.
	constexpr unsigned long table_round_up(unsigned long div) const
	{
		unsigned long up = NO_TABLE_DIVISOR;
		for (const Entry *e = table; e->div; e++)
			if (e->div >= div && e->div < up)
				up = e->div;
		return up;
	}

	// Largest table divisor not above div, else the smallest one.
	constexpr unsigned long table_round_down(unsigned long div) const
	{
		unsigned long down = 0, smallest = NO_TABLE_DIVISOR;
		for (const Entry *e = table; e->div; e++) {
			if (e->div <= div && e->div > down)
				down = e->div;
			if (e->div < smallest)
				smallest = e->div;
		}
		return down ? down : smallest;
	}

	// The candidate divisor after i in the search. It always grows, so the
	// search ends: past the largest table divisor comes the end marker,
	// and past the marker (which a table divisor may exceed) all ones.
	constexpr unsigned long next_divisor(unsigned long i) const
	{
		i++;
		if (power_of_two())
			return round_up_power_of_two(i);
		if (table) {
			const unsigned long up = table_round_up(i);
			return up >= i ? up : ULONG_ALL_ONES;
		}
		return i;
	}

	// The divisor for rate from a parent rate that may not change.
	constexpr unsigned long rounded_quotient(unsigned long parent_rate, unsigned long rate) const
	{
		if (!(flags & CLK_DIVIDER_ROUND_CLOSEST)) {
			unsigned long q = div_round_up(parent_rate, rate);
			if (power_of_two())
				return round_up_power_of_two(q);
			if (table)
				return table_round_up(q);
			return q;
		}
		unsigned long q = parent_rate / rate + ((parent_rate % rate) >= rate - rate / 2);
		unsigned long up = q, down = q;
		if (power_of_two()) {
			up = round_up_power_of_two(q);
			down = round_down_power_of_two(q);
		} else if (table) {
			up = table_round_up(q);
			down = table_round_down(q);
		}
		if (!down)
			down = 1;
		if (!up)
			up = 1;
		const unsigned long up_rate = div_round_up(parent_rate, up);
		const unsigned long down_rate = div_round_up(parent_rate, down);
		return rate - up_rate <= down_rate - rate ? up : down;
	}

	// True when now is a better answer for rate than best.
	constexpr bool better(unsigned long rate, unsigned long now, unsigned long best) const
	{
		if (flags & CLK_DIVIDER_ROUND_CLOSEST) {
			const unsigned long dn = now > rate ? now - rate : rate - now;
			const unsigned long db = best > rate ? best - rate : rate - best;
			return dn < db;
		}
		return now <= rate && now > best;
	}

	// The best divisor for rate. parent_rate is the parent's current rate
	// and becomes the rate the parent should run at. When the clock may
	// pass rate requests to its parent, ask_parent(r) answers what the
	// parent would give for a request of r.
	template <typename AskParent>
	unsigned long best_divisor(unsigned long rate, unsigned long *parent_rate, bool rate_to_parent,
				   AskParent &&ask_parent) const
	{
		if (!rate)
			rate = 1;
		unsigned long maxdiv = max_divisor();
		if (!rate_to_parent) {
			unsigned long div = rounded_quotient(*parent_rate, rate);
			if (!div)
				div = 1;
			return div > maxdiv ? maxdiv : div;
		}
		// rate * i must not overflow.
		if (maxdiv > ULONG_ALL_ONES / rate)
			maxdiv = ULONG_ALL_ONES / rate;
		unsigned long best = 0, bestdiv = 0, best_parent = *parent_rate;
		const unsigned long current_parent = *parent_rate;
		for (unsigned long i = 1; i <= maxdiv; i = next_divisor(i)) {
			if (!valid(i))
				continue;
			if (rate * i == current_parent) {
				*parent_rate = current_parent;
				return i;
			}
			const unsigned long parent = ask_parent(rate * i);
			const unsigned long now = div_round_up(parent, i);
			if (better(rate, now, best)) {
				bestdiv = i;
				best = now;
				best_parent = parent;
			}
		}
		if (!bestdiv) {
			*parent_rate = ask_parent(1);
			return max_divisor();
		}
		*parent_rate = best_parent;
		return bestdiv;
	}
};

// Multiplexer: the parent index in the field value, -EINVAL (as -22)
// when the value names no parent.
constexpr int mux_index_of(u32 val, u8 flags, const u32 *table, u8 num_parents)
{
	constexpr int einval = -22;
	if (table) {
		for (int i = 0; i < num_parents; i++)
			if (table[i] == val)
				return i;
		return einval;
	}
	if (val && (flags & CLK_MUX_BIT_PER_PARENT))
		val = __builtin_ctz(val);
	if (val && (flags & CLK_MUX_INDEX_ONE))
		val--;
	if (val >= num_parents)
		return einval;
	return static_cast<int>(val);
}

// Field value that selects parent index. Indexes that a bit-per-parent
// field cannot hold give 0. A table holds the register values themselves,
// so the index-one offset applies only without one: mux_index_of reads a
// table value back as it stands.
constexpr u32 mux_value_of(u8 index, u8 flags, const u32 *table)
{
	if (table)
		return table[index] & 0xff;
	u32 val = index;
	if (flags & CLK_MUX_BIT_PER_PARENT)
		val = index < 32 ? 1U << index : 0;
	if (flags & CLK_MUX_INDEX_ONE)
		val++;
	return val;
}

// Width of a mask's field: highest set bit - lowest set bit + 1.
constexpr unsigned int mask_width(u32 mask)
{
	if (!mask)
		return 0;
	return 32 - __builtin_clz(mask) - __builtin_ctz(mask);
}

// Gate: the register word after switching the clock on (enable) or off.
constexpr u32 gate_update(u32 old, u8 bit_idx, u8 flags, bool enable)
{
	const bool set = enable ^ static_cast<bool>(flags & CLK_GATE_SET_TO_DISABLE);
	if (flags & CLK_GATE_WRITE_MASK)
		return (1U << (bit_idx + 16)) | (set ? 1U << bit_idx : 0);
	return set ? old | (1U << bit_idx) : old & ~(1U << bit_idx);
}

constexpr bool gate_is_enabled(u32 reg, u8 bit_idx, u8 flags)
{
	const bool bit = reg & (1U << bit_idx);
	return bit ^ static_cast<bool>(flags & CLK_GATE_SET_TO_DISABLE);
}

// Fractional divider, rate = parent * m / n; n = 0 has no rate (0).
constexpr unsigned long fd_rate(unsigned long parent_rate, u32 m, u32 n) { return mul_div(parent_rate, m, n); }

// The rate the divider can make nearest to rate, where g is
// gcd(parent_rate, rate) and n_limit the largest n plus one: the
// denominator is halved (g and rate doubled) until it fits.
constexpr unsigned long fd_round(unsigned long rate, unsigned long parent_rate, unsigned long g,
				 unsigned long n_limit)
{
	if (!rate || rate >= parent_rate)
		return parent_rate;
	if (!g)
		g = 1;
	while (parent_rate / g > n_limit) {
		if (g > ULONG_ALL_ONES / 2 || rate > ULONG_ALL_ONES / 2)
			break;
		g <<= 1;
		rate <<= 1;
	}
	return rate;
}

// Fixed factor: parent * mult / div (0 for div 0), and the parent rate a
// request of rate asks for: (rate / mult) * div.
constexpr unsigned long factor_rate(unsigned long parent_rate, unsigned int mult, unsigned int div)
{
	return mul_div(parent_rate, mult, div);
}

constexpr unsigned long factor_parent_request(unsigned long rate, unsigned int mult, unsigned int div)
{
	if (!mult)
		return 0;
	return (rate / mult) * div;
}

constexpr unsigned long factor_round(unsigned long parent_rate, unsigned int mult, unsigned int div)
{
	if (!div)
		return 0;
	return (parent_rate / div) * mult;
}

} // namespace clk_rules
