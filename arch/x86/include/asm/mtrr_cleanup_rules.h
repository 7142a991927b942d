// The boot-time MTRR clean-up on plain values: the write-back memory a set
// of variable registers covers, a layout of write-back registers with
// uncachable holes for a chunk size and granularity, the search over all
// pairs for the one that needs the fewest registers without losing
// coverage, and the RAM the write-back registers leave uncovered. The
// kernel runs these over the boot CPU's registers; host tests over
// hand-made ones. Messages go to a sink the caller supplies.
#pragma once

#include <asm/mtrr_rules.h>
#include <varno/range.h>

namespace mtrr_cleanup_rules {

using mtrr_rules::u8;
using mtrr_rules::u64;
using mtrr_rules::MTRR_TYPE_UNCACHABLE;
using mtrr_rules::MTRR_TYPE_WRBACK;
using mtrr_rules::MTRR_TYPE_WRPROT;
using mtrr_rules::MTRR_NUM_TYPES;

inline constexpr unsigned RANGE_NUM = 256;
inline constexpr unsigned NUM_RESULT = 136;
// Pages to KiB.
inline constexpr unsigned PSHIFT = 2;
inline constexpr unsigned long PAGES_1M = 1UL << (20 - 12);
inline constexpr unsigned long PAGES_4G = 1UL << (32 - 12);

struct var_mtrr_range_state {
	unsigned long base_pfn;
	unsigned long size_pfn;
	u8 type;
};

struct mtrr_cleanup_result {
	unsigned long gran_sizek;
	unsigned long chunk_sizek;
	unsigned long lose_cover_sizek;
	unsigned int num_reg;
	int bad;
};

// The layout builder's pending write-back range and next register.
struct var_mtrr_state {
	unsigned long range_startk;
	unsigned long range_sizek;
	unsigned long chunk_sizek;
	unsigned long gran_sizek;
	unsigned int reg;
};

// Everything the clean-up works on; large, so the kernel keeps one in
// start-up memory.
struct cleanup_state {
	var_mtrr_range_state range_state[RANGE_NUM];
	struct range range[RANGE_NUM];
	struct range range_new[RANGE_NUM];
	int nr_range;
	unsigned long range_sums;
	mtrr_cleanup_result result[NUM_RESULT];
	unsigned long min_loss_pfn[RANGE_NUM];
	unsigned int num_var_ranges; // never above RANGE_NUM - 1
	bool fixed_enabled;	     // fixed ranges present and switched on
	bool debug;
};

// A KiB count in its largest whole unit: K, M or G.
constexpr unsigned long to_size_factor(unsigned long sizek, char *factor)
{
	if (sizek & ((1UL << 10) - 1)) {
		*factor = 'K';
		return sizek;
	}
	if (sizek & ((1UL << 20) - 1)) {
		*factor = 'M';
		return sizek >> 10;
	}
	*factor = 'G';
	return sizek >> 20;
}

// Rounding to a multiple that need not be a power of two (the chunk and
// granularity may come from the command line).
constexpr unsigned long round_up_to(unsigned long x, unsigned long m)
{
	return (x + m - 1) / m * m;
}

constexpr unsigned long sum_ranges(const struct range *r, int nr)
{
	unsigned long sum = 0;
	for (int i = 0; i < nr; i++)
		sum += r[i].end - r[i].start;
	return sum;
}

// The type counts of the working copy; index MTRR_NUM_TYPES counts the
// empty registers.
struct type_counts {
	unsigned int num[MTRR_NUM_TYPES + 1];
};

inline type_counts count_types(const cleanup_state &s)
{
	type_counts c{};
	for (unsigned i = 0; i < s.num_var_ranges; i++) {
		unsigned type = s.range_state[i].type;
		if (type >= MTRR_NUM_TYPES)
			continue;
		if (!s.range_state[i].size_pfn)
			type = MTRR_NUM_TYPES;
		c.num[type]++;
	}
	return c;
}

// Only layouts of write-back and uncachable registers are understood.
inline bool only_wb_and_uc(const cleanup_state &s, const type_counts &c)
{
	return c.num[MTRR_TYPE_WRBACK] + c.num[MTRR_TYPE_UNCACHABLE] == s.num_var_ranges - c.num[MTRR_NUM_TYPES];
}

// The write-back memory of the working copy added to out[0..nr) (merged),
// minus its uncachable and write-protect registers and the extra range;
// sorted, without empty entries. The new count.
template <typename Sink>
int x86_get_mtrr_mem_range(const cleanup_state &s, struct range *out, int nr_range, unsigned long extra_remove_base,
			   unsigned long extra_remove_size, Sink &sink)
{
	for (unsigned i = 0; i < s.num_var_ranges; i++) {
		const var_mtrr_range_state &r = s.range_state[i];
		if (r.type != MTRR_TYPE_WRBACK)
			continue;
		nr_range = add_range_with_merge(out, RANGE_NUM, nr_range, r.base_pfn, r.base_pfn + r.size_pfn);
	}
	if (s.debug)
		sink.ranges("After WB checking\n", out, nr_range);

	for (unsigned i = 0; i < s.num_var_ranges; i++) {
		const var_mtrr_range_state &r = s.range_state[i];
		if (r.type != MTRR_TYPE_UNCACHABLE && r.type != MTRR_TYPE_WRPROT)
			continue;
		unsigned long base = r.base_pfn, size = r.size_pfn;
		if (!size)
			continue;
		// Below 1 MiB the fixed ranges decide: only the part above counts.
		if (base < PAGES_1M && s.fixed_enabled) {
			sink.strange_uc(i);
			if (base + size <= PAGES_1M)
				continue;
			size -= PAGES_1M - base;
			base = PAGES_1M;
		}
		subtract_range(out, RANGE_NUM, base, base + size);
	}
	if (extra_remove_size)
		subtract_range(out, RANGE_NUM, extra_remove_base, extra_remove_base + extra_remove_size);
	if (s.debug)
		sink.ranges("After UC checking\n", out, RANGE_NUM);

	nr_range = clean_sort_range(out, RANGE_NUM);
	if (s.debug)
		sink.ranges("After sorting\n", out, nr_range);
	return nr_range;
}

inline void save_var_mtrr(cleanup_state &s, unsigned reg, unsigned long basek, unsigned long sizek, u8 type)
{
	s.range_state[reg] = {basek >> PSHIFT, sizek >> PSHIFT, type};
}

// [startk, startk + sizek) as registers of one type, from `reg` on: each
// the largest power of two that fits the rest and that the start is
// aligned to. The next free register.
template <typename Sink>
unsigned range_to_mtrr(cleanup_state &s, unsigned reg, unsigned long range_startk, unsigned long range_sizek,
		       u8 type, Sink &sink)
{
	if (!range_sizek || reg >= s.num_var_ranges)
		return reg;
	while (range_sizek) {
		const unsigned max_align = range_startk ? static_cast<unsigned>(__builtin_ctzl(range_startk)) : 63;
		unsigned align = 63 - static_cast<unsigned>(__builtin_clzl(range_sizek));
		if (align > max_align)
			align = max_align;
		const unsigned long sizek = 1UL << align;
		if (s.debug)
			sink.setting(reg, range_startk, sizek, type);
		save_var_mtrr(s, reg++, range_startk, sizek, type);
		range_startk += sizek;
		range_sizek -= sizek;
		if (reg >= s.num_var_ranges)
			break;
	}
	return reg;
}

// Writes the pending range as chunk-sized write-back blocks with an
// uncachable hole where that saves registers, given the next range
// [basek, basek + sizek) (sizek 0: none). The part of the next range's
// start already covered.
template <typename Sink>
unsigned long range_to_mtrr_with_hole(cleanup_state &s, var_mtrr_state &state, unsigned long basek,
				      unsigned long sizek, Sink &sink)
{
	const unsigned long chunk = state.chunk_sizek, gran = state.gran_sizek;
	unsigned long hole_sizek = 0, second_sizek = 0;

	const unsigned long range_basek_aligned = round_up_to(state.range_startk, gran);
	if (range_basek_aligned > basek && basek)
		return second_sizek;
	const unsigned long shift = range_basek_aligned - state.range_startk;
	state.range_sizek = state.range_sizek > shift ? state.range_sizek - shift : 0;
	unsigned long range_sizek = round_up_to(state.range_sizek, gran);
	while (range_sizek > state.range_sizek) {
		range_sizek -= gran;
		if (!range_sizek)
			return 0;
	}
	if (!range_sizek)
		return 0;
	state.range_sizek = range_sizek;

	const unsigned long range0_basek = state.range_startk;
	unsigned long range0_sizek = round_up_to(state.range_sizek, chunk);
	if (range0_sizek == state.range_sizek) {
		state.reg = range_to_mtrr(s, state.reg, range0_basek, state.range_sizek, MTRR_TYPE_WRBACK, sink);
		return 0;
	}
	if (sizek) {
		while (range0_basek + range0_sizek > basek + sizek) {
			range0_sizek = range0_sizek >= chunk ? range0_sizek - chunk : 0;
			if (!range0_sizek)
				break;
		}
	}

	unsigned long range_basek;
	for (;;) {
		range_basek = range0_basek + range0_sizek;
		if (range_basek > basek && range_basek <= basek + sizek)
			second_sizek = range_basek - basek;
		if (range0_sizek > state.range_sizek) {
			hole_sizek = range0_sizek - state.range_sizek - second_sizek;
			if (hole_sizek >= (range0_sizek >> 1) && range0_sizek >= chunk) {
				range0_sizek -= chunk;
				second_sizek = 0;
				hole_sizek = 0;
				continue;
			}
		}
		break;
	}

	if (range0_sizek)
		state.reg = range_to_mtrr(s, state.reg, range0_basek, range0_sizek, MTRR_TYPE_WRBACK, sink);
	if (range0_sizek < state.range_sizek)
		state.reg = range_to_mtrr(s, state.reg, range_basek, state.range_sizek - range0_sizek,
					  MTRR_TYPE_WRBACK, sink);
	if (hole_sizek)
		state.reg = range_to_mtrr(s, state.reg, range_basek - hole_sizek - second_sizek, hole_sizek,
					  MTRR_TYPE_UNCACHABLE, sink);
	return second_sizek;
}

template <typename Sink>
void set_var_mtrr_range(cleanup_state &s, var_mtrr_state &state, unsigned long basek, unsigned long sizek,
			Sink &sink)
{
	if (state.reg >= s.num_var_ranges)
		return;
	// Low memory and ranges that follow on join the pending range.
	if (basek <= 1024 || state.range_startk + state.range_sizek == basek) {
		state.range_sizek = basek + sizek - state.range_startk;
		return;
	}
	unsigned long second_sizek = 0;
	if (state.range_sizek != 0)
		second_sizek = range_to_mtrr_with_hole(s, state, basek, sizek, sink);
	state.range_startk = basek + second_sizek;
	state.range_sizek = sizek - second_sizek;
}

// The working copy rebuilt from the coverage for one pair (sizes in
// KiB); the number of registers it takes.
template <typename Sink>
unsigned x86_setup_var_mtrrs(cleanup_state &s, unsigned long chunk_sizek, unsigned long gran_sizek, Sink &sink)
{
	var_mtrr_state state{0, 0, chunk_sizek, gran_sizek, 0};
	for (unsigned i = 0; i < RANGE_NUM; i++)
		s.range_state[i] = {0, 0, 0};
	for (int i = 0; i < s.nr_range; i++)
		set_var_mtrr_range(s, state, static_cast<unsigned long>(s.range[i].start << PSHIFT),
				   static_cast<unsigned long>((s.range[i].end - s.range[i].start) << PSHIFT), sink);
	if (state.range_sizek != 0)
		range_to_mtrr_with_hole(s, state, 0, 0, sink);
	const unsigned num_reg = state.reg;
	for (; state.reg < s.num_var_ranges; state.reg++)
		save_var_mtrr(s, state.reg, 0, 0, 0);
	return num_reg;
}

inline bool same_ranges(const struct range *a, const struct range *b)
{
	for (unsigned i = 0; i < RANGE_NUM; i++)
		if (a[i].start != b[i].start || a[i].end != b[i].end)
			return false;
	return true;
}

// Evaluates one pair (sizes in bytes) into result[i].
template <typename Sink>
void mtrr_calc_range_state(cleanup_state &s, u64 chunk_size, u64 gran_size, unsigned long x_remove_base,
			   unsigned long x_remove_size, unsigned i, Sink &sink)
{
	const unsigned num_reg = x86_setup_var_mtrrs(s, static_cast<unsigned long>(chunk_size >> 10),
						     static_cast<unsigned long>(gran_size >> 10), sink);
	for (unsigned k = 0; k < RANGE_NUM; k++)
		s.range_new[k] = {0, 0};
	const int nr_range_new = x86_get_mtrr_mem_range(s, s.range_new, 0, x_remove_base, x_remove_size, sink);
	const unsigned long range_new_sums = sum_ranges(s.range_new, nr_range_new);

	mtrr_cleanup_result &r = s.result[i];
	r.chunk_sizek = static_cast<unsigned long>(chunk_size >> 10);
	r.gran_sizek = static_cast<unsigned long>(gran_size >> 10);
	r.num_reg = num_reg;
	r.bad = 0;
	if (range_new_sums > s.range_sums) {
		r.lose_cover_sizek = (range_new_sums - s.range_sums) << PSHIFT;
		r.bad = 1;
	} else {
		r.lose_cover_sizek = (s.range_sums - range_new_sums) << PSHIFT;
	}
	// No loss, yet other memory: not the same coverage.
	if (!r.bad && !r.lose_cover_sizek && (nr_range_new != s.nr_range || !same_ranges(s.range, s.range_new)))
		r.bad = 1;
	if (!r.bad && s.range_sums - range_new_sums < s.min_loss_pfn[num_reg])
		s.min_loss_pfn[num_reg] = s.range_sums - range_new_sums;
}

// Every pair from 64 KiB granularity up, chunks from the granularity up,
// both below 4 GiB, at most NUM_RESULT of them.
template <typename Sink>
void mtrr_search_optimal(cleanup_state &s, unsigned long x_remove_base, unsigned long x_remove_size, Sink &sink)
{
	for (unsigned k = 0; k < RANGE_NUM; k++)
		s.min_loss_pfn[k] = ~0UL;
	for (unsigned k = 0; k < NUM_RESULT; k++)
		s.result[k] = {};
	unsigned i = 0;
	for (u64 gran_size = 1ULL << 16; gran_size < (1ULL << 32); gran_size <<= 1) {
		for (u64 chunk_size = gran_size; chunk_size < (1ULL << 32); chunk_size <<= 1) {
			if (i >= NUM_RESULT)
				continue;
			mtrr_calc_range_state(s, chunk_size, gran_size, x_remove_base, x_remove_size, i, sink);
			if (s.debug)
				sink.result(s.result[i], true);
			i++;
		}
	}
}

// The result to use: the first in search order, not bad and losing
// nothing, with the fewest registers (1 up to the count less the spares)
// that any lossless result needs; -1 when there is none.
inline int mtrr_choose_result(cleanup_state &s, unsigned long &nr_mtrr_spare_reg)
{
	if (nr_mtrr_spare_reg >= s.num_var_ranges)
		nr_mtrr_spare_reg = s.num_var_ranges - 1;
	int num_reg_good = -1;
	for (unsigned long n = s.num_var_ranges - nr_mtrr_spare_reg; n > 0; n--)
		if (!s.min_loss_pfn[n])
			num_reg_good = static_cast<int>(n);
	if (num_reg_good == -1)
		return -1;
	for (unsigned i = 0; i < NUM_RESULT; i++) {
		const mtrr_cleanup_result &r = s.result[i];
		if (!r.bad && r.num_reg == static_cast<unsigned>(num_reg_good) && !r.lose_cover_sizek)
			return static_cast<int>(i);
	}
	return -1;
}

// One register of the working copy as its MSR pair for a physical width.
inline mtrr_rules::mtrr_var_range var_mtrr_pair(const var_mtrr_range_state &r, unsigned address_bits)
{
	const unsigned long basek = r.base_pfn << PSHIFT, sizek = r.size_pfn << PSHIFT;
	if (!sizek)
		return {0, 0, 0, 0};
	u64 mask = (1ULL << address_bits) - 1;
	mask &= ~((static_cast<u64>(sizek) << 10) - 1);
	const u64 base = (static_cast<u64>(basek) << 10) | r.type;
	mask |= mtrr_rules::MTRR_MASK_VALID;
	return {static_cast<mtrr_rules::u32>(base), static_cast<mtrr_rules::u32>(base >> 32),
		static_cast<mtrr_rules::u32>(mask), static_cast<mtrr_rules::u32>(mask >> 32)};
}

// The stretches of RAM below end_pfn that the coverage (sorted, non-empty
// ranges) leaves out: before the first range, between ranges, after the
// last. Each is handed to trim(start_pfn, end_pfn), whose results are
// summed.
template <typename Trim>
u64 trim_uncovered(const struct range *r, int nr_range, unsigned long end_pfn, Trim trim)
{
	u64 total = 0;
	if (nr_range <= 0)
		return 0;
	if (r[0].start)
		total += trim(0, r[0].start);
	for (int i = 0; i < nr_range - 1; i++)
		if (r[i].end < r[i + 1].start)
			total += trim(r[i].end, r[i + 1].start);
	if (r[nr_range - 1].end < end_pfn)
		total += trim(r[nr_range - 1].end, end_pfn);
	return total;
}

} // namespace mtrr_cleanup_rules
