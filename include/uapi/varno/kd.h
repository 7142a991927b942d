// Console requests shared with user programs (the 0x4B.. family).
#pragma once

#include <cstddef>
#include <varno/compiler.h>
#include <varno/types.h>

// ---- Screen maps and Unicode font maps --------------------------------

// The 8-bit user table: 256 bytes, each naming glyph 0-255.
inline constexpr unsigned int GIO_SCRNMAP = 0x4B40;
inline constexpr unsigned int PIO_SCRNMAP = 0x4B41;
// The Unicode font map: a struct unimapdesc.
inline constexpr unsigned int GIO_UNIMAP = 0x4B66;
inline constexpr unsigned int PIO_UNIMAP = 0x4B67;
// Empties the Unicode font map; the argument is a struct unimapinit.
inline constexpr unsigned int PIO_UNIMAPCLR = 0x4B68;
// The user table as 256 code points (unsigned 16-bit).
inline constexpr unsigned int GIO_UNISCRNMAP = 0x4B69;
inline constexpr unsigned int PIO_UNISCRNMAP = 0x4B6A;
// Resets the font: not supported (-ENOSYS).
inline constexpr unsigned int PIO_FONTRESET = 0x4B6D;

// One entry of a Unicode font map: code point `unicode` is shown by glyph
// `fontpos`.
struct unipair {
	unsigned short unicode;
	unsigned short fontpos;
};
static_assert(sizeof(struct unipair) == 4);
static_assert(offsetof(struct unipair, fontpos) == 2);

struct unimapdesc {
	unsigned short entry_ct; // pairs at `entries`; the full count on return of GIO_UNIMAP
	struct unipair __user *entries;
};
static_assert(sizeof(struct unimapdesc) == 16);
static_assert(offsetof(struct unimapdesc, entries) == 8);

// Hash advice of an older map format: read and ignored.
struct unimapinit {
	unsigned short advised_hashsize;
	unsigned short advised_hashstep;
	unsigned short advised_hashlevel;
};
static_assert(sizeof(struct unimapinit) == 6);
static_assert(offsetof(struct unimapinit, advised_hashstep) == 2);
static_assert(offsetof(struct unimapinit, advised_hashlevel) == 4);

// struct unimapdesc as 32-bit callers lay it out.
struct compat_unimapdesc {
	unsigned short entry_ct;
	u32 entries; // a 32-bit user address
};
static_assert(sizeof(struct compat_unimapdesc) == 8);
static_assert(offsetof(struct compat_unimapdesc, entries) == 4);
