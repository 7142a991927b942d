// Test helper: builds valid DFA blobs from a list of literal strings and
// the accept values of the state each string ends in.
//
// The DFA is the trie of the strings, which is deterministic by
// construction. Every byte used by some string gets its own equivalence
// class (1, 2, ... in byte order), all other bytes class 0, which no state
// has a transition on. State 0 is the no-match state, state 1 the start
// state (the trie's root); each further byte of a string that leaves the
// trie makes one new state. State s owns the window base[s] = s * classes,
// so windows never share slots; every default is 0, so a byte that leaves
// the trie ends the match in state 0. States the strings did not need stay
// unused (accept 0, default 0). Strings may hold NUL bytes (give their
// length): "a\0b" with length 3 is the pair a, b joined by the null
// transition. Two strings ending in the same state OR their accept values.
//
// The blob has a 16-byte header and the tables accept (1), base (2), check
// (3), default (4), equivalence (5), accept 2 (7) and next (8), and passes
// aa_dfa_unpack with AA_DFA_FLAGS_POLICY | AA_DFA_FLAG_VERIFY_STATES.
// The builder is freestanding (host tests use it too); in the kernel,
// dfa_ktest_blob and dfa_ktest_dfa allocate the blob or the unpacked DFA.
#pragma once

#include <varno/types.h>

#include "match_rules.h"

struct dfa_test_entry {
	const char *str;
	size_t len; // 0: up to the NUL of str
	u32 accept;
	u32 accept2;
};

namespace dfa_ktest_builder {

inline size_t length_of(const dfa_test_entry &e)
{
	if (e.len)
		return e.len;
	size_t n = 0;
	while (e.str[n])
		n++;
	return n;
}

// The shape of the blob for a list of strings.
struct Layout {
	u8 classes[256];
	u32 class_count; // including class 0
	u32 states;      // 2 + every byte of every string: an upper bound
	u32 transitions; // states * class_count + 256
	size_t size;
};

inline constexpr size_t HEADER = 16;

inline size_t table_size(u16 width, u32 count)
{
	return static_cast<size_t>(aa_match_rules::table_blob_size(width, count));
}

// false when the trie could need more states than 16-bit tables hold.
inline bool layout_of(const dfa_test_entry *entries, size_t n, Layout *l)
{
	bool used[256] = {};
	u64 states = 2;
	for (size_t i = 0; i < n; i++) {
		size_t len = length_of(entries[i]);
		for (size_t j = 0; j < len; j++)
			used[static_cast<u8>(entries[i].str[j])] = true;
		states += len;
	}
	if (states > 0xFFFF)
		return false;
	l->class_count = 1;
	for (int c = 0; c < 256; c++)
		l->classes[c] = used[c] ? static_cast<u8>(l->class_count++) : 0;
	l->states = static_cast<u32>(states);
	l->transitions = l->states * l->class_count + 256;
	l->size = HEADER + 3 * table_size(AA_DFA_WIDTH_32, l->states) + table_size(AA_DFA_WIDTH_16, l->states) +
		  2 * table_size(AA_DFA_WIDTH_16, l->transitions) + table_size(AA_DFA_WIDTH_8, 256);
	return true;
}

inline void put_be16(u8 *p, u32 v)
{
	p[0] = static_cast<u8>(v >> 8);
	p[1] = static_cast<u8>(v);
}

inline void put_be32(u8 *p, u32 v)
{
	p[0] = static_cast<u8>(v >> 24);
	p[1] = static_cast<u8>(v >> 16);
	p[2] = static_cast<u8>(v >> 8);
	p[3] = static_cast<u8>(v);
}

// Writes a table header at p; returns the start of its elements.
inline u8 *put_table(u8 *p, u16 id, u16 width, u32 count)
{
	put_be16(p, id);
	put_be16(p + 2, width);
	put_be32(p + 4, 0);
	put_be32(p + 8, count);
	return p + AA_DFA_TABLE_HEADER;
}

// Bytes of the blob for these strings, or 0 when there are too many.
inline size_t blob_size(const dfa_test_entry *entries, size_t n)
{
	Layout l;
	return layout_of(entries, n, &l) ? l.size : 0;
}

// Builds the blob into out (cap bytes); returns its size, or 0 when cap is
// too small or there are too many strings.
inline size_t build_blob(const dfa_test_entry *entries, size_t n, u8 *out, size_t cap)
{
	Layout l;
	if (!layout_of(entries, n, &l) || cap < l.size)
		return 0;
	for (size_t i = 0; i < l.size; i++)
		out[i] = 0;
	put_be32(out, AA_DFA_MAGIC);
	put_be32(out + 4, HEADER);

	u8 *p = out + HEADER;
	u8 *accept = put_table(p, AA_DFA_ACCEPT + 1, AA_DFA_WIDTH_32, l.states);
	p += table_size(AA_DFA_WIDTH_32, l.states);
	u8 *base = put_table(p, AA_DFA_BASE + 1, AA_DFA_WIDTH_32, l.states);
	p += table_size(AA_DFA_WIDTH_32, l.states);
	u8 *check = put_table(p, AA_DFA_CHECK + 1, AA_DFA_WIDTH_16, l.transitions);
	p += table_size(AA_DFA_WIDTH_16, l.transitions);
	put_table(p, AA_DFA_DEFAULT + 1, AA_DFA_WIDTH_16, l.states); // every default is 0
	p += table_size(AA_DFA_WIDTH_16, l.states);
	u8 *equiv = put_table(p, AA_DFA_EQUIV + 1, AA_DFA_WIDTH_8, 256);
	p += table_size(AA_DFA_WIDTH_8, 256);
	u8 *accept2 = put_table(p, AA_DFA_ACCEPT2 + 1, AA_DFA_WIDTH_32, l.states);
	p += table_size(AA_DFA_WIDTH_32, l.states);
	u8 *next = put_table(p, AA_DFA_NEXT + 1, AA_DFA_WIDTH_16, l.transitions);

	for (int c = 0; c < 256; c++)
		equiv[c] = l.classes[c];
	for (u32 s = 0; s < l.states; s++)
		put_be32(base + 4 * s, s * l.class_count);

	u32 made = 2;
	for (size_t i = 0; i < n; i++) {
		u32 s = AA_DFA_START;
		size_t len = length_of(entries[i]);
		for (size_t j = 0; j < len; j++) {
			u32 pos = s * l.class_count + l.classes[static_cast<u8>(entries[i].str[j])];
			if (get_be16(check + 2 * pos) == s) {
				s = get_be16(next + 2 * pos);
				continue;
			}
			u32 t = made++;
			put_be16(check + 2 * pos, s);
			put_be16(next + 2 * pos, t);
			s = t;
		}
		put_be32(accept + 4 * s, get_be32(accept + 4 * s) | entries[i].accept);
		put_be32(accept2 + 4 * s, get_be32(accept2 + 4 * s) | entries[i].accept2);
	}
	return l.size;
}

} // namespace dfa_ktest_builder

#if !__STDC_HOSTED__
#include <varno/err.h>
#include <varno/gfp.h>

#include "match.h"

// A blob for the strings in table memory (free with aa_kvfree), or null.
inline u8 *dfa_ktest_blob(const dfa_test_entry *entries, size_t n, size_t *size)
{
	size_t bytes = dfa_ktest_builder::blob_size(entries, n);
	if (!bytes)
		return nullptr;
	auto *blob = static_cast<u8 *>(__aa_kvmalloc(bytes, GFP_KERNEL));
	if (!blob)
		return nullptr;
	*size = dfa_ktest_builder::build_blob(entries, n, blob, bytes);
	return blob;
}

// The unpacked, verified DFA of the strings (put with aa_put_dfa), or an
// error pointer.
inline struct aa_dfa *dfa_ktest_dfa(const dfa_test_entry *entries, size_t n)
{
	size_t size = 0;
	u8 *blob = dfa_ktest_blob(entries, n, &size);
	if (!blob)
		return ERR_PTR<struct aa_dfa>(-ENOMEM);
	struct aa_dfa *dfa = aa_dfa_unpack(blob, size, AA_DFA_FLAGS_POLICY | AA_DFA_FLAG_VERIFY_STATES);
	aa_kvfree(blob);
	return dfa;
}
#endif
