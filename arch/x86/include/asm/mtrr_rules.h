// The memory type of a physical range as the MTRRs give it, on plain
// values: the saved register state, the fixed-range index of an address
// below 1 MiB, the overlap rule between two types and the lookup of a
// range that may span several variable registers. The kernel runs these
// over its saved boot-CPU state; host tests over hand-made states.
#pragma once

namespace mtrr_rules {

using u8 = __UINT8_TYPE__;
using u32 = __UINT32_TYPE__;
using u64 = __UINT64_TYPE__;

// Memory types, as the registers hold them; 2 and 3 are reserved.
inline constexpr u8 MTRR_TYPE_UNCACHABLE = 0;
inline constexpr u8 MTRR_TYPE_WRCOMB = 1;
inline constexpr u8 MTRR_TYPE_WRTHROUGH = 4;
inline constexpr u8 MTRR_TYPE_WRPROT = 5;
inline constexpr u8 MTRR_TYPE_WRBACK = 6;
inline constexpr u8 MTRR_NUM_TYPES = 7;
// The lookup's answer when the registers were not read or are off.
inline constexpr u8 MTRR_TYPE_INVALID = 0xff;

inline constexpr unsigned MTRR_MAX_VAR_RANGES = 256;
inline constexpr unsigned MTRR_NUM_FIXED_RANGES = 88;

// MTRRdefType enable bits as kept in `enabled`.
inline constexpr u8 MTRR_STATE_FIXED_ENABLED = 1;
inline constexpr u8 MTRR_STATE_VAR_ENABLED = 2;
// Valid bit of a variable register's mask (low word).
inline constexpr u32 MTRR_MASK_VALID = 0x800;

inline constexpr u64 MTRR_PAGE_SIZE = 4096;
inline constexpr unsigned MTRR_PAGE_SHIFT = 12;

// One variable register pair as read from its MSRs.
struct mtrr_var_range {
	u32 base_lo;
	u32 base_hi;
	u32 mask_lo;
	u32 mask_hi;
};
static_assert(sizeof(mtrr_var_range) == 16);

// The boot CPU's registers, the reference every CPU copies.
struct mtrr_state_type {
	mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	u8 fixed_ranges[MTRR_NUM_FIXED_RANGES];
	u8 enabled;
	u8 have_fixed;
	u8 def_type;
};

// What a lookup reads besides the registers themselves.
struct lookup_view {
	const mtrr_state_type *state;
	bool state_set;		     // the registers were read
	unsigned num_var_ranges;     // never above MTRR_MAX_VAR_RANGES
	unsigned long size_or_mask;  // pages: every bit at or above (width - 12)
	u64 tom2;		     // AMD top of memory 2 in bytes, 0 when unused
};

// The index into the 88 fixed types of an address below 1 MiB: eight
// 64 KiB ranges from 0, sixteen 16 KiB ranges from 0x80000, sixty-four
// 4 KiB ranges from 0xc0000.
constexpr unsigned fixed_range_index(u64 addr)
{
	if (addr < 0x80000)
		return static_cast<unsigned>(addr >> 16);
	if (addr < 0xc0000)
		return 8 + static_cast<unsigned>((addr - 0x80000) >> 14);
	return 24 + static_cast<unsigned>((addr - 0xc0000) >> 12);
}

// Two types that cover the same memory: UC with anything is UC, WB with
// WT is WT, any other difference is UC. Both are set to the outcome; the
// answer is true when the outcome is UC, which ends a lookup.
constexpr bool check_type_overlap(u8 &prev, u8 &curr)
{
	if (prev == MTRR_TYPE_UNCACHABLE || curr == MTRR_TYPE_UNCACHABLE) {
		prev = curr = MTRR_TYPE_UNCACHABLE;
		return true;
	}
	if ((prev == MTRR_TYPE_WRBACK && curr == MTRR_TYPE_WRTHROUGH) ||
	    (prev == MTRR_TYPE_WRTHROUGH && curr == MTRR_TYPE_WRBACK))
		prev = curr = MTRR_TYPE_WRTHROUGH;
	if (prev != curr) {
		prev = curr = MTRR_TYPE_UNCACHABLE;
		return true;
	}
	return false;
}

// The size in bytes of a variable register from its byte mask, with the
// bits above the physical width filled in.
constexpr u64 var_range_size(const lookup_view &v, u64 mask)
{
	const u64 pages = (mask >> MTRR_PAGE_SHIFT) | v.size_or_mask;
	return (~pages + 1) << MTRR_PAGE_SHIFT;
}

struct one_lookup {
	u8 type;
	bool repeat;	      // only [start, partial_end) was answered
	u64 partial_end;
	bool bad_partial_end; // a register split the range at or below start
};

// One pass over [start, end) (end exclusive, above start).
constexpr one_lookup lookup_once(const lookup_view &v, u64 start, u64 end)
{
	one_lookup r{MTRR_TYPE_INVALID, false, 0, false};
	const mtrr_state_type &s = *v.state;
	if (!v.state_set || !s.enabled)
		return r;
	end--;
	// Fixed ranges answer for the address the range starts at only: they
	// count when the registers say they are present and switched on.
	if (s.have_fixed && (s.enabled & MTRR_STATE_FIXED_ENABLED) && start < 0x100000) {
		r.type = s.fixed_ranges[fixed_range_index(start)];
		return r;
	}
	if (!(s.enabled & MTRR_STATE_VAR_ENABLED)) {
		r.type = s.def_type;
		return r;
	}
	u8 prev_match = MTRR_TYPE_INVALID;
	const unsigned n = v.num_var_ranges < MTRR_MAX_VAR_RANGES ? v.num_var_ranges : MTRR_MAX_VAR_RANGES;
	for (unsigned i = 0; i < n; i++) {
		const mtrr_var_range &vr = s.var_ranges[i];
		if (!(vr.mask_lo & MTRR_MASK_VALID))
			continue;
		const u64 base = (static_cast<u64>(vr.base_hi) << 32) | (vr.base_lo & ~0xfffU);
		const u64 mask = (static_cast<u64>(vr.mask_hi) << 32) | (vr.mask_lo & ~0xfffU);
		const bool start_in = (start & mask) == (base & mask);
		const bool end_in = (end & mask) == (base & mask);
		if (start_in != end_in) {
			r.partial_end = start_in ? base + var_range_size(v, mask) : base;
			if (r.partial_end <= start) {
				r.bad_partial_end = true;
				r.partial_end = start + MTRR_PAGE_SIZE;
			}
			end = r.partial_end - 1;
			r.repeat = true;
		}
		if (!start_in)
			continue;
		u8 curr = static_cast<u8>(vr.base_lo & 0xff);
		if (prev_match == MTRR_TYPE_INVALID) {
			prev_match = curr;
			continue;
		}
		if (check_type_overlap(prev_match, curr)) {
			r.type = curr;
			return r;
		}
	}
	if (v.tom2 && start >= (1ULL << 32) && end < v.tom2) {
		r.type = MTRR_TYPE_WRBACK;
		return r;
	}
	r.type = prev_match != MTRR_TYPE_INVALID ? prev_match : s.def_type;
	return r;
}

struct lookup_result {
	u8 type;
	bool bad_partial_end;
};

// The effective type of [start, end): each part a register boundary cuts
// off is looked up again and combined by the overlap rule, UC ending it.
// A part that would begin at or beyond end is empty and ends the walk,
// so a split that lands past the range cannot loop.
constexpr lookup_result type_lookup(const lookup_view &v, u64 start, u64 end)
{
	if (start >= end)
		return {MTRR_TYPE_INVALID, false};
	one_lookup r = lookup_once(v, start, end);
	lookup_result out{r.type, r.bad_partial_end};
	while (r.repeat && r.partial_end < end) {
		u8 prev = out.type;
		r = lookup_once(v, r.partial_end, end);
		out.bad_partial_end |= r.bad_partial_end;
		u8 curr = r.type;
		const bool uc = check_type_overlap(prev, curr);
		out.type = curr;
		if (uc)
			break;
	}
	return out;
}

} // namespace mtrr_rules
