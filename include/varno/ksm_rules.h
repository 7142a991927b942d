// The pure rules of same-page merging: the page checksum that decides
// whether a page held still for a pass, the order of pages in the search
// trees, and the state an item's address carries in its low bits.
#pragma once

#include <varno/jhash.h>
#include <varno/types.h>

namespace ksm_rules {

inline constexpr u32 CHECKSUM_SEED = 17;
// An item's address: the page address, with in its low 12 bits the tree it
// is in and, in an unstable tree, the low 8 bits of the pass number.
inline constexpr unsigned long SEQNR_MASK = 0x0ff;
inline constexpr unsigned long UNSTABLE_FLAG = 0x100;
inline constexpr unsigned long STABLE_FLAG = 0x200;

// The checksum of a page of nwords 32-bit words.
inline u32 page_checksum(const u32 *words, u32 nwords)
{
	return jhash2(words, nwords, CHECKSUM_SEED);
}

// The order of two pages of len bytes in a tree, byte by byte as unsigned
// values: negative goes left, positive right, 0 is a match.
inline int page_order(const void *a, const void *b, unsigned long len)
{
	return __builtin_memcmp(a, b, len);
}

// The address of an item entering an unstable tree in pass seqnr.
constexpr unsigned long unstable_address(unsigned long address, unsigned long seqnr)
{
	return address | UNSTABLE_FLAG | (seqnr & SEQNR_MASK);
}

// How many passes ago an item entered its unstable tree (0: this pass,
// still linked; 1: the previous one, whose tree was emptied since).
constexpr unsigned char unstable_age(unsigned long seqnr, unsigned long address)
{
	return static_cast<unsigned char>(seqnr - address);
}

} // namespace ksm_rules
