// AppArmor DFA blobs: the format, the checks the kernel runs on them before
// a DFA is used, and the one transition every match loop takes.
//
// A blob is big-endian: a header (magic, header size, a word not read, the
// flags), then tables back to back, each a 12-byte header (id, width code,
// high length not used, element count) and its elements, padded to a
// multiple of 8. Everything here is freestanding and allocation-free except
// through the allocator the caller passes; match.cpp calls it with the
// kernel's table allocator, the host tests with the C library's.
#pragma once

#include <uapi/varno/errno.h>
#include <varno/byteorder.h>
#include <varno/types.h>

inline constexpr u32 AA_DFA_MAGIC = 0x1B5E783D;
// The blob header is at least this long (magic, size, a word, the flags).
inline constexpr size_t AA_DFA_MIN_BLOB = 16;
inline constexpr size_t AA_DFA_TABLE_HEADER = 12;

// Table slots: the id in the blob minus one.
enum aa_dfa_table_slot : int {
	AA_DFA_ACCEPT = 0,
	AA_DFA_BASE = 1,
	AA_DFA_CHECK = 2,
	AA_DFA_DEFAULT = 3,
	AA_DFA_EQUIV = 4,
	AA_DFA_META = 5,
	AA_DFA_ACCEPT2 = 6,
	AA_DFA_NEXT = 7,
};
inline constexpr int AA_DFA_TABLE_SLOTS = 8;

// Element width codes.
inline constexpr u16 AA_DFA_WIDTH_8 = 1;
inline constexpr u16 AA_DFA_WIDTH_16 = 2;
inline constexpr u16 AA_DFA_WIDTH_32 = 4;

// Unpack flags: the width codes accepted for the accept table (bits 0-5)
// and the accept-2 table (bits 6-11); a non-zero group makes the table
// required. AA_DFA_FLAG_VERIFY_STATES asks for the state checks.
inline constexpr int AA_DFA_ACCEPT1_SHIFT = 0;
inline constexpr int AA_DFA_ACCEPT2_SHIFT = 6;
inline constexpr int AA_DFA_ACCEPT_GROUP_MASK = 0x3f;
inline constexpr int AA_DFA_FLAG_VERIFY_STATES = 0x1000;
// What the policy reader passes: 32-bit accept tables of both kinds.
inline constexpr int AA_DFA_FLAGS_POLICY = (AA_DFA_WIDTH_32 << AA_DFA_ACCEPT1_SHIFT) |
					   (AA_DFA_WIDTH_32 << AA_DFA_ACCEPT2_SHIFT);
static_assert(AA_DFA_FLAGS_POLICY == 0x104);

// The transition window of a state is base & AA_DFA_BASE_INDEX_MASK.
inline constexpr u32 AA_DFA_BASE_INDEX_MASK = 0xFFFFFF;

// The no-match state and the usual start state.
inline constexpr unsigned int AA_DFA_NOMATCH = 0;
inline constexpr unsigned int AA_DFA_START = 1;

// One unpacked table: its header, then td_lolen elements of the width
// td_flags names, in host order. td_id is the slot (the blob's id minus one).
struct table_header {
	u16 td_id;
	u16 td_flags;
	u32 td_hilen;
	u32 td_lolen;
	char td_data[];
};
static_assert(sizeof(struct table_header) == 12);
static_assert(__builtin_offsetof(struct table_header, td_flags) == 2);
static_assert(__builtin_offsetof(struct table_header, td_hilen) == 4);
static_assert(__builtin_offsetof(struct table_header, td_lolen) == 8);
static_assert(__builtin_offsetof(struct table_header, td_data) == 12);

namespace aa_match_rules {

inline constexpr bool width_known(u16 width)
{
	return width == AA_DFA_WIDTH_8 || width == AA_DFA_WIDTH_16 || width == AA_DFA_WIDTH_32;
}

// Bytes a table takes in the blob: its header and elements, rounded up to 8.
inline constexpr u64 table_blob_size(u16 width, u32 count)
{
	return (AA_DFA_TABLE_HEADER + static_cast<u64>(count) * width + 7) & ~static_cast<u64>(7);
}

// Whether a table of this slot may have this width under the unpack flags.
inline constexpr bool width_allowed(int slot, u16 width, int flags)
{
	switch (slot) {
	case AA_DFA_ACCEPT:
		return (width & ((flags >> AA_DFA_ACCEPT1_SHIFT) & AA_DFA_ACCEPT_GROUP_MASK)) != 0;
	case AA_DFA_ACCEPT2:
		return (width & ((flags >> AA_DFA_ACCEPT2_SHIFT) & AA_DFA_ACCEPT_GROUP_MASK)) != 0;
	case AA_DFA_BASE:
		return width == AA_DFA_WIDTH_32;
	case AA_DFA_CHECK:
	case AA_DFA_DEFAULT:
	case AA_DFA_NEXT:
		return width == AA_DFA_WIDTH_16;
	case AA_DFA_EQUIV:
		return width == AA_DFA_WIDTH_8;
	default: // the meta table, and ids beyond the last
		return false;
	}
}

// Checks the blob header: 0 and the header size and flags, or -EPROTO.
inline int parse_blob_header(const u8 *blob, size_t size, size_t *hsize, u16 *hflags)
{
	if (size < AA_DFA_MIN_BLOB)
		return -EPROTO;
	if (get_be32(blob) != AA_DFA_MAGIC)
		return -EPROTO;
	u32 header_size = get_be32(blob + 4);
	if (header_size > size)
		return -EPROTO;
	*hsize = header_size;
	*hflags = get_be16(blob + 12);
	return 0;
}

// Unpacks the tables of blob into tables[] (which the caller has cleared
// and frees, whatever the result, with the free matching alloc). alloc(n)
// returns n zeroed bytes or null. Returns 0 or -EPROTO; the set checks
// follow in check_table_set.
template <typename Alloc>
int unpack_tables(const u8 *blob, size_t size, int flags, struct table_header *tables[AA_DFA_TABLE_SLOTS],
		  u16 *hflags, Alloc alloc)
{
	size_t hsize;
	if (int err = parse_blob_header(blob, size, &hsize, hflags))
		return err;
	const u8 *pos = blob + hsize;
	size_t left = size - hsize;
	while (left > 0) {
		if (left < AA_DFA_TABLE_HEADER)
			return -EPROTO;
		u16 id = get_be16(pos);
		u16 width = get_be16(pos + 2);
		u32 hilen = get_be32(pos + 4);
		u32 count = get_be32(pos + 8);
		if (!width_known(width))
			return -EPROTO;
		u64 tsize = table_blob_size(width, count);
		if (tsize > left)
			return -EPROTO;
		int slot = static_cast<int>(id) - 1;
		if (slot < 0 || slot >= AA_DFA_TABLE_SLOTS || !width_allowed(slot, width, flags))
			return -EPROTO;
		if (tables[slot])
			return -EPROTO;
		auto *table = static_cast<struct table_header *>(
			alloc(sizeof(struct table_header) + static_cast<size_t>(count) * width));
		if (!table)
			return -EPROTO;
		table->td_id = static_cast<u16>(slot);
		table->td_flags = width;
		table->td_hilen = hilen;
		table->td_lolen = count;
		const u8 *src = pos + AA_DFA_TABLE_HEADER;
		for (u32 i = 0; i < count; i++) {
			if (width == AA_DFA_WIDTH_8)
				reinterpret_cast<u8 *>(table->td_data)[i] = src[i];
			else if (width == AA_DFA_WIDTH_16)
				reinterpret_cast<u16 *>(table->td_data)[i] = get_be16(src + 2 * static_cast<size_t>(i));
			else
				reinterpret_cast<u32 *>(table->td_data)[i] = get_be32(src + 4 * static_cast<size_t>(i));
		}
		tables[slot] = table;
		pos += tsize;
		left -= tsize;
	}
	return 0;
}

// The checks on the set of tables: 0 or -EPROTO.
inline int check_table_set(struct table_header *const tables[AA_DFA_TABLE_SLOTS], int flags)
{
	const struct table_header *base = tables[AA_DFA_BASE];
	const struct table_header *dflt = tables[AA_DFA_DEFAULT];
	const struct table_header *next = tables[AA_DFA_NEXT];
	const struct table_header *check = tables[AA_DFA_CHECK];
	if (!base || !dflt || !next || !check)
		return -EPROTO;
	if ((flags >> AA_DFA_ACCEPT1_SHIFT) & AA_DFA_ACCEPT_GROUP_MASK) {
		if (!tables[AA_DFA_ACCEPT] || tables[AA_DFA_ACCEPT]->td_lolen != base->td_lolen)
			return -EPROTO;
	}
	if ((flags >> AA_DFA_ACCEPT2_SHIFT) & AA_DFA_ACCEPT_GROUP_MASK) {
		if (!tables[AA_DFA_ACCEPT2] || tables[AA_DFA_ACCEPT2]->td_lolen != base->td_lolen)
			return -EPROTO;
	}
	if (dflt->td_lolen != base->td_lolen)
		return -EPROTO;
	if (next->td_lolen != check->td_lolen)
		return -EPROTO;
	if (tables[AA_DFA_EQUIV] && tables[AA_DFA_EQUIV]->td_lolen != 256)
		return -EPROTO;
	return 0;
}

// Outcome of the state checks; the kernel prints a message for the
// bounds case only.
enum class StateCheck {
	ok,
	transitions_without_states,
	default_out_of_range,
	window_out_of_bounds, // "next/check upper bounds error"
	target_out_of_range,
};

// The state checks on a table set that passed check_table_set.
inline StateCheck verify_states(struct table_header *const tables[AA_DFA_TABLE_SLOTS])
{
	const u32 states = tables[AA_DFA_BASE]->td_lolen;
	const u32 transitions = tables[AA_DFA_NEXT]->td_lolen;
	const auto *base = reinterpret_cast<const u32 *>(tables[AA_DFA_BASE]->td_data);
	const auto *dflt = reinterpret_cast<const u16 *>(tables[AA_DFA_DEFAULT]->td_data);
	const auto *next = reinterpret_cast<const u16 *>(tables[AA_DFA_NEXT]->td_data);
	const auto *check = reinterpret_cast<const u16 *>(tables[AA_DFA_CHECK]->td_data);
	if (states == 0)
		return transitions == 0 ? StateCheck::ok : StateCheck::transitions_without_states;
	for (u32 i = 0; i < states; i++) {
		if (dflt[i] >= states)
			return StateCheck::default_out_of_range;
		if (static_cast<u64>(base[i] & AA_DFA_BASE_INDEX_MASK) + 255 >= transitions)
			return StateCheck::window_out_of_bounds;
	}
	for (u32 i = 0; i < transitions; i++) {
		if (next[i] >= states || check[i] >= states)
			return StateCheck::target_out_of_range;
	}
	return StateCheck::ok;
}

// The tables a walk reads, taken once per match.
struct Walk {
	const u32 *base;
	const u16 *dflt;
	const u16 *next;
	const u16 *check;
	const u8 *equiv; // null without an equivalence table
	u32 states;
	u32 transitions;
};

inline Walk walk_of(struct table_header *const tables[AA_DFA_TABLE_SLOTS])
{
	return Walk{reinterpret_cast<const u32 *>(tables[AA_DFA_BASE]->td_data),
		    reinterpret_cast<const u16 *>(tables[AA_DFA_DEFAULT]->td_data),
		    reinterpret_cast<const u16 *>(tables[AA_DFA_NEXT]->td_data),
		    reinterpret_cast<const u16 *>(tables[AA_DFA_CHECK]->td_data),
		    tables[AA_DFA_EQUIV] ? reinterpret_cast<const u8 *>(tables[AA_DFA_EQUIV]->td_data) : nullptr,
		    tables[AA_DFA_BASE]->td_lolen, tables[AA_DFA_NEXT]->td_lolen};
}

// One transition from state s on byte c: the slot (base[s] & 0xFFFFFF) +
// class(c) belongs to s when check says so, and then gives the next state;
// otherwise the state's default applies. The walk stays in bounds even on
// tables loaded without the state checks: a state beyond the tables goes
// to the no-match state and a slot beyond them counts as not owned.
inline unsigned int step(const Walk &w, unsigned int s, u8 c)
{
	if (s >= w.states)
		return AA_DFA_NOMATCH;
	unsigned int cls = w.equiv ? w.equiv[c] : c;
	u64 pos = static_cast<u64>(w.base[s] & AA_DFA_BASE_INDEX_MASK) + cls;
	if (pos < w.transitions && w.check[pos] == s)
		return w.next[pos];
	return w.dflt[s];
}

// The entry of a state in a 32-bit accept table. A walk of tables loaded
// without the state checks, or a start state the policy named, can reach
// a state beyond the table: it accepts nothing, and so does a DFA loaded
// without the table.
inline u32 accept_entry(const struct table_header *table, unsigned int state)
{
	if (!table || state >= table->td_lolen)
		return 0;
	return reinterpret_cast<const u32 *>(table->td_data)[state];
}

// The state after len bytes of str from start (0 at once for start 0).
inline unsigned int match_len(const Walk &w, unsigned int start, const char *str, size_t len)
{
	if (start == AA_DFA_NOMATCH)
		return AA_DFA_NOMATCH;
	unsigned int state = start;
	for (size_t i = 0; i < len; i++)
		state = step(w, state, static_cast<u8>(str[i]));
	return state;
}

// The state after str up to its NUL from start (0 at once for start 0).
inline unsigned int match_string(const Walk &w, unsigned int start, const char *str)
{
	if (start == AA_DFA_NOMATCH)
		return AA_DFA_NOMATCH;
	unsigned int state = start;
	for (; *str; str++)
		state = step(w, state, static_cast<u8>(*str));
	return state;
}

} // namespace aa_match_rules
