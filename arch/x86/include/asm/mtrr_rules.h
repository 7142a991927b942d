// The memory-type range registers on plain values: the saved register
// state, the fixed-range index of an address below 1 MiB, the overlap rule
// between two types, the lookup of a range that may span several variable
// registers, the decoding and encoding of a variable register pair, the
// checks an addition must pass against the registers in use, and the
// text commands of the proc file. The kernel runs these over its saved
// boot-CPU state; host tests over hand-made states.
#pragma once

// The kernel's number reader (lib/kstrtox.cpp): the prefix picks the base
// ("0x" hexadecimal, "0" octal) when base is 0.
#include <varno/kstrtox.h>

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

// The first address and the size of fixed range i, the inverse of
// fixed_range_index.
constexpr u64 fixed_range_size(unsigned i)
{
	return i < 8 ? 0x10000 : i < 24 ? 0x4000 : 0x1000;
}

constexpr u64 fixed_range_base(unsigned i)
{
	if (i < 8)
		return static_cast<u64>(i) << 16;
	if (i < 24)
		return 0x80000 + (static_cast<u64>(i - 8) << 14);
	return 0xc0000 + (static_cast<u64>(i - 24) << 12);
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

// Types that may cover the same memory without a conflict: UC with
// anything, and WT with WB.
constexpr bool types_compatible(u8 a, u8 b)
{
	return a == MTRR_TYPE_UNCACHABLE || b == MTRR_TYPE_UNCACHABLE ||
	       (a == MTRR_TYPE_WRTHROUGH && b == MTRR_TYPE_WRBACK) ||
	       (a == MTRR_TYPE_WRBACK && b == MTRR_TYPE_WRTHROUGH);
}

// The page masks of a physical address width: size_or_mask has every bit
// at or above (width - 12), size_and_mask the bits below it from bit 20,
// those a register's high word holds.
struct phys_masks {
	unsigned long size_or_mask;
	unsigned long size_and_mask;
};

constexpr phys_masks masks_for_width(unsigned phys_bits)
{
	const unsigned long or_mask = ~((1UL << (phys_bits - MTRR_PAGE_SHIFT)) - 1);
	return {or_mask, ~or_mask & 0xfffff00000UL};
}

// One variable register read back in pages. A mask whose bits above its
// highest set bit are not all ones is one the firmware got wrong: the
// extended mask is used and mask_fixed says so.
struct var_range_pages {
	unsigned long base;
	unsigned long size; // 0: the register is free
	u8 type;
	bool mask_fixed;
};

constexpr var_range_pages decode_var_range(const mtrr_var_range &r, unsigned long size_or_mask)
{
	if (!(r.mask_lo & MTRR_MASK_VALID))
		return {0, 0, 0, false};
	const unsigned long own = (static_cast<unsigned long>(r.mask_hi) << 20) | (r.mask_lo >> MTRR_PAGE_SHIFT);
	unsigned long mask = own | size_or_mask;
	bool fixed = false;
	if (own) {
		const unsigned top = 63 - static_cast<unsigned>(__builtin_clzl(own));
		const unsigned long extended = own | ~((1UL << top) - 1);
		if (extended != mask) {
			mask = extended;
			fixed = true;
		}
	}
	return {(static_cast<unsigned long>(r.base_hi) << 20) | (r.base_lo >> MTRR_PAGE_SHIFT), -mask,
		static_cast<u8>(r.base_lo & 0xff), fixed};
}

// The register pair that holds [base, base + size) pages of a type; size
// 0 gives the all-zero, invalid pair.
constexpr mtrr_var_range encode_var_range(unsigned long base, unsigned long size, u8 type,
					  unsigned long size_and_mask)
{
	if (!size)
		return {0, 0, 0, 0};
	return {static_cast<u32>(base << MTRR_PAGE_SHIFT) | type, static_cast<u32>((base & size_and_mask) >> 20),
		static_cast<u32>(-size << MTRR_PAGE_SHIFT) | MTRR_MASK_VALID,
		static_cast<u32>((-size & size_and_mask) >> 20)};
}

// A register covers a power-of-two number of pages aligned on that size:
// shifting the first and last page right together while the first ends in
// 0 and the last in 1 must leave them equal.
constexpr bool range_is_power_of_two_aligned(unsigned long base, unsigned long size)
{
	unsigned long last = base + size - 1;
	while ((base & 1) == 0 && (last & 1) == 1) {
		base >>= 1;
		last >>= 1;
	}
	return base == last;
}

// What an addition must do, from the registers in use.
enum class add_action {
	reuse,	       // the request lies in a register of its type: `reg`
	take_free,     // program a register; `reg` is the one it may replace
	overlap,       // it overlaps register `reg` in a way no type allows
	type_mismatch, // it lies in register `reg` of a conflicting type
};

struct add_plan {
	add_action action;
	int reg; // take_free: -1 none to replace, -2 several, else the register
};

// The registers one at a time, in pages: get(i) gives {base, size, type}.
// A request that encloses registers of its own type may replace one of
// them; one that lies inside a register must match or be compatible.
template <typename Get>
constexpr add_plan plan_add(Get get, unsigned num, unsigned long base, unsigned long size, u8 type)
{
	int replace = -1;
	const unsigned long last = base + size - 1;
	for (unsigned i = 0; i < num; i++) {
		const var_range_pages r = get(i);
		if (!r.size)
			continue;
		const unsigned long rlast = r.base + r.size - 1;
		if (base > rlast || last < r.base)
			continue;
		const int reg = static_cast<int>(i);
		if (base < r.base || last > rlast) {
			// Not inside: allowed only when it encloses the register.
			if (base <= r.base && last >= rlast) {
				if (r.type == type) {
					replace = replace == -1 ? reg : -2;
					continue;
				}
				if (types_compatible(type, r.type))
					continue;
			}
			return {add_action::overlap, reg};
		}
		if (r.type != type) {
			if (types_compatible(type, r.type))
				continue;
			return {add_action::type_mismatch, reg};
		}
		return {add_action::reuse, reg};
	}
	return {add_action::take_free, replace};
}

// The register an addition programs: the one to replace when it is a
// register, else the first free one; -1 when none is free.
template <typename Get>
constexpr int find_free_region(Get get, unsigned num, int replace)
{
	if (replace >= 0 && static_cast<unsigned>(replace) < num)
		return replace;
	for (unsigned i = 0; i < num; i++)
		if (!get(i).size)
			return static_cast<int>(i);
	return -1;
}

// The names of the types, as the proc file reads and writes them.
inline constexpr const char *mtrr_strings[MTRR_NUM_TYPES] = {
	"uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

constexpr const char *mtrr_attrib_to_str(unsigned type)
{
	return type < MTRR_NUM_TYPES ? mtrr_strings[type] : "?";
}

// Types 2 and 3 are reserved: a register given one faults when written.
constexpr bool type_is_reserved(unsigned type)
{
	return type == 2 || type == 3;
}

// Of a write of n bytes to the proc file, the bytes taken as a command:
// all but the last (normally the newline that ends it), at most 79.
inline constexpr unsigned long MTRR_COMMAND_MAX = 79;

constexpr unsigned long command_bytes(unsigned long n)
{
	return n == 0 ? 0 : (n - 1 < MTRR_COMMAND_MAX ? n - 1 : MTRR_COMMAND_MAX);
}

enum class command_kind { disable, add, invalid };

struct mtrr_command {
	command_kind kind;
	unsigned long long reg;	 // disable
	unsigned long long base; // add: bytes
	unsigned long long size; // add: bytes
	u8 type;		 // add
};

namespace detail {

constexpr bool starts_with(const char *s, const char *prefix)
{
	for (; *prefix; s++, prefix++)
		if (*s != *prefix)
			return false;
	return true;
}

constexpr bool equal(const char *a, const char *b)
{
	for (; *a && *a == *b; a++, b++) {
	}
	return *a == *b;
}

constexpr const char *skip_spaces(const char *s)
{
	while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r')
		s++;
	return s;
}

// A number in any base at *s, moving *s past it; false when there is no
// digit or the value does not fit 64 bits.
inline bool read_number(const char *&s, unsigned long long &value)
{
	unsigned int base = 0;
	const char *p = _parse_integer_fixup_radix(s, &base);
	const unsigned int rv = _parse_integer(p, base, &value);
	const unsigned int digits = rv & ~KSTRTOX_OVERFLOW;
	if ((rv & KSTRTOX_OVERFLOW) || digits == 0)
		return false;
	s = p + digits;
	return true;
}

} // namespace detail

// One command of the proc file, its final newline already dropped:
// "disable=" register, or "base=" B spaces "size=" S spaces "type="
// spaces and a type name. Only the names of real types match: "?" (the
// reserved types) is no name.
inline mtrr_command parse_mtrr_command(const char *line)
{
	mtrr_command c{command_kind::invalid, 0, 0, 0, 0};
	if (detail::starts_with(line, "disable=")) {
		const char *p = line + 8;
		if (detail::read_number(p, c.reg))
			c.kind = command_kind::disable;
		return c;
	}
	if (!detail::starts_with(line, "base="))
		return c;
	const char *p = line + 5;
	if (!detail::read_number(p, c.base))
		return c;
	p = detail::skip_spaces(p);
	if (!detail::starts_with(p, "size="))
		return c;
	p += 5;
	if (!detail::read_number(p, c.size))
		return c;
	p = detail::skip_spaces(p);
	if (!detail::starts_with(p, "type="))
		return c;
	p = detail::skip_spaces(p + 5);
	for (unsigned i = 0; i < MTRR_NUM_TYPES; i++) {
		if (type_is_reserved(i) || !detail::equal(p, mtrr_strings[i]))
			continue;
		c.type = static_cast<u8>(i);
		c.kind = command_kind::add;
		return c;
	}
	return c;
}

// What a get command reports of a register (in pages from the interface):
// in bytes, registers reaching 4 GiB or beyond read as zeros; in pages, a
// size beyond 32 bits does.
struct reported_entry {
	u64 base;
	u32 size;
	u32 type;
};

constexpr reported_entry report_entry(unsigned long base, unsigned long size, u8 type, bool in_pages)
{
	constexpr unsigned long PAGES_4G = 1UL << (32 - MTRR_PAGE_SHIFT);
	if (in_pages) {
		if (size != static_cast<u32>(size))
			return {0, 0, 0};
		return {base, static_cast<u32>(size), type};
	}
	if (base + size - 1 >= PAGES_4G || size >= PAGES_4G)
		return {0, 0, 0};
	return {static_cast<u64>(base) << MTRR_PAGE_SHIFT, static_cast<u32>(size << MTRR_PAGE_SHIFT), type};
}

} // namespace mtrr_rules
