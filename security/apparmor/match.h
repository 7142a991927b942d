// AppArmor DFAs: the comb-compressed transition tables every rule arrives
// in, unpacked from a big-endian blob, checked once, then walked byte by
// byte. The blob format and the checks are in match_rules.h.
#pragma once

#include <varno/gfp.h>
#include <varno/kref.h>
#include <varno/types.h>

#include "match_rules.h"

// A checked DFA, shared by reference.
struct aa_dfa {
	struct kref count;
	u16 flags;                                  // the blob header's flags, not interpreted
	struct table_header *tables[AA_DFA_TABLE_SLOTS]; // indexed by table slot
};

// Typed views of the tables of a DFA that passed the checks.
static inline u32 *aa_dfa_accept(const struct aa_dfa *dfa)
{
	return reinterpret_cast<u32 *>(dfa->tables[AA_DFA_ACCEPT]->td_data);
}
static inline u32 *aa_dfa_accept2(const struct aa_dfa *dfa)
{
	return reinterpret_cast<u32 *>(dfa->tables[AA_DFA_ACCEPT2]->td_data);
}
static inline u32 *aa_dfa_base(const struct aa_dfa *dfa)
{
	return reinterpret_cast<u32 *>(dfa->tables[AA_DFA_BASE]->td_data);
}
static inline u16 *aa_dfa_check(const struct aa_dfa *dfa)
{
	return reinterpret_cast<u16 *>(dfa->tables[AA_DFA_CHECK]->td_data);
}
static inline u16 *aa_dfa_default(const struct aa_dfa *dfa)
{
	return reinterpret_cast<u16 *>(dfa->tables[AA_DFA_DEFAULT]->td_data);
}
static inline u16 *aa_dfa_next_table(const struct aa_dfa *dfa)
{
	return reinterpret_cast<u16 *>(dfa->tables[AA_DFA_NEXT]->td_data);
}
static inline u8 *aa_dfa_equiv(const struct aa_dfa *dfa)
{
	return dfa->tables[AA_DFA_EQUIV] ? reinterpret_cast<u8 *>(dfa->tables[AA_DFA_EQUIV]->td_data)
					 : nullptr;
}
// The accept entry of a state (accept table 1 or 2); 0 for a state beyond
// the table.
static inline u32 aa_dfa_accept_of(const struct aa_dfa *dfa, unsigned int state)
{
	return aa_match_rules::accept_entry(dfa->tables[AA_DFA_ACCEPT], state);
}
static inline u32 aa_dfa_accept2_of(const struct aa_dfa *dfa, unsigned int state)
{
	return aa_match_rules::accept_entry(dfa->tables[AA_DFA_ACCEPT2], state);
}

extern "C" {
// Table memory: null for size 0; up to 65536 bytes first from the heap
// without warning or retry, else (or when that fails) virtually
// contiguous memory, zeroed when gfp asks for it.
void *__aa_kvmalloc(size_t size, gfp_t gfp);
void aa_kvfree(void *buffer);

// Unpacks and checks the blob [blob, blob + size) (flags: the accept width
// groups of match_rules.h, and AA_DFA_FLAG_VERIFY_STATES). A new DFA with
// one reference, or ERR_PTR(-ENOMEM) when the record cannot be had, or
// ERR_PTR(-EPROTO) for any other failure.
struct aa_dfa *aa_dfa_unpack(const void *blob, size_t size, int flags);
// The state reached from start over exactly len bytes (NULs included);
// 0 when start is 0.
unsigned int aa_dfa_match_len(struct aa_dfa *dfa, unsigned int start, const char *str, int len);
// The state reached from start over str up to its NUL; 0 when start is 0.
unsigned int aa_dfa_match(struct aa_dfa *dfa, unsigned int start, const char *str);
// One transition on one byte (0: the null transition between the halves of
// a paired string).
unsigned int aa_dfa_next(struct aa_dfa *dfa, unsigned int state, const char c);
// Release of the last reference.
void aa_dfa_free_kref(struct kref *kref);
} // extern "C"

static inline struct aa_dfa *aa_get_dfa(struct aa_dfa *dfa)
{
	if (dfa)
		kref_get(&dfa->count);
	return dfa;
}

static inline void aa_put_dfa(struct aa_dfa *dfa)
{
	if (dfa)
		kref_put(&dfa->count, aa_dfa_free_kref);
}
