// Arithmetic of the access vector table: the kind bits of a rule, the
// bucket count chosen for a number of rules, the bucket hash, the key
// order of the sorted chains and the checks on a rule's kind bits as read
// from a policy file. Freestanding; the kernel's table and the host tests
// both use these routines.
#pragma once

#include <varno/types.h>

// Kind bits of `specified`.
inline constexpr u16 AVTAB_ALLOWED = 0x0001;
inline constexpr u16 AVTAB_AUDITALLOW = 0x0002;
inline constexpr u16 AVTAB_AUDITDENY = 0x0004;
inline constexpr u16 AVTAB_AV = AVTAB_ALLOWED | AVTAB_AUDITALLOW | AVTAB_AUDITDENY;
inline constexpr u16 AVTAB_TRANSITION = 0x0010;
inline constexpr u16 AVTAB_MEMBER = 0x0020;
inline constexpr u16 AVTAB_CHANGE = 0x0040;
inline constexpr u16 AVTAB_TYPE = AVTAB_TRANSITION | AVTAB_MEMBER | AVTAB_CHANGE;
inline constexpr u16 AVTAB_ENABLED = 0x8000;      // entry in force (conditional table)
inline constexpr u32 AVTAB_ENABLED_OLD_FORM = 0x80000000U; // the old form's enabled bit
static_assert((AVTAB_AV & AVTAB_TYPE) == 0 && ((AVTAB_AV | AVTAB_TYPE) & AVTAB_ENABLED) == 0);

// The old file form's kinds, in the order one item's data follow.
inline constexpr u16 avtab_old_form_kinds[] = {
	AVTAB_ALLOWED, AVTAB_AUDITDENY, AVTAB_AUDITALLOW,
	AVTAB_TRANSITION, AVTAB_CHANGE, AVTAB_MEMBER,
};
inline constexpr u32 AVTAB_OLD_FORM_MAX_ITEMS = 7; // 4 header values + 3 data
inline constexpr u32 AVTAB_MAX_SLOTS = 2048;

// Bucket count for `nrules` rules: 2^s where s is the number of significant
// bits of nrules, less 2 when above 2, capped at AVTAB_MAX_SLOTS; 0 for 0.
constexpr u32 avtab_nslot_for(u32 nrules)
{
	if (nrules == 0)
		return 0;
	u32 shift = 32 - u32(__builtin_clz(nrules));
	if (shift > 2)
		shift -= 2;
	u32 nslot = 1U << shift; // shift is at most 30 here
	return nslot > AVTAB_MAX_SLOTS ? AVTAB_MAX_SLOTS : nslot;
}

// Bucket of a (source, target, class) key, computed on 16-bit values.
constexpr u16 avtab_hash_of(u16 source_type, u16 target_type, u16 target_class, u16 mask)
{
	return u16((target_class + u16(target_type << 2) + u16(source_type << 9)) & mask);
}

// (source, target, class) order of the chains: negative, 0 or positive.
constexpr int avtab_key_order(u16 s1, u16 t1, u16 c1, u16 s2, u16 t2, u16 c2)
{
	if (s1 != s2)
		return s1 < s2 ? -1 : 1;
	if (t1 != t2)
		return t1 < t2 ? -1 : 1;
	if (c1 != c2)
		return c1 < c2 ? -1 : 1;
	return 0;
}

// Two entries' kind bits overlap, the enabled bit not counted.
constexpr bool avtab_kinds_overlap(u16 spec1, u16 spec2)
{
	return ((spec1 & spec2) & u16(~AVTAB_ENABLED)) != 0;
}

// A new-form rule must name exactly one of the six kinds.
constexpr bool avtab_single_kind(u16 specified)
{
	u16 kinds = specified & (AVTAB_AV | AVTAB_TYPE);
	return kinds && !(kinds & (kinds - 1));
}

// What an old-form item's kind bits say.
enum class AvtabOldKinds {
	ok,
	null_entry, // no access or type kind
	both,       // access and type kinds together
};

constexpr AvtabOldKinds avtab_check_old_kinds(u32 kinds)
{
	if (!(kinds & (AVTAB_AV | AVTAB_TYPE)))
		return AvtabOldKinds::null_entry;
	if ((kinds & AVTAB_AV) && (kinds & AVTAB_TYPE))
		return AvtabOldKinds::both;
	return AvtabOldKinds::ok;
}

// The 16-bit little-endian fields of a rule's file form.
constexpr u16 avtab_le16_at(const unsigned char *b)
{
	return u16(b[0] | b[1] << 8);
}

constexpr void avtab_put_le16(unsigned char *b, u16 v)
{
	b[0] = u8(v);
	b[1] = u8(v >> 8);
}
