// Console requests shared with user programs (the 0x4B.. family) and the
// records they carry.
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

// ---- Display, video ports and fonts -------------------------------------

// Grant or revoke one video port (0x3B4..0x3DF, by value), or all of them.
inline constexpr unsigned int KDADDIO = 0x4B34;
inline constexpr unsigned int KDDELIO = 0x4B35;
inline constexpr unsigned int KDENABIO = 0x4B36;
inline constexpr unsigned int KDDISABIO = 0x4B37;
inline constexpr unsigned long GPFIRST = 0x3B4;
inline constexpr unsigned long GPLAST = 0x3DF;
inline constexpr unsigned long GPNUM = GPLAST - GPFIRST + 1;

// Display mode by value (KD_TEXT, KD_GRAPHICS, or these two, read as
// text); KDGETMODE writes it to an int.
inline constexpr unsigned int KDSETMODE = 0x4B3A;
inline constexpr unsigned int KDGETMODE = 0x4B3B;
inline constexpr unsigned long KD_TEXT0 = 2;
inline constexpr unsigned long KD_TEXT1 = 3;
// Mapping the display into the caller: not supported (-EINVAL).
inline constexpr unsigned int KDMAPDISP = 0x4B3C;
inline constexpr unsigned int KDUNMAPDISP = 0x4B3D;

// The foreground console's font, 256 glyphs of 32 rows of 8 pixels.
inline constexpr unsigned int GIO_FONT = 0x4B60;
inline constexpr unsigned int PIO_FONT = 0x4B61;
// The same with its size: a struct consolefontdesc.
inline constexpr unsigned int GIO_FONTX = 0x4B6B;
inline constexpr unsigned int PIO_FONTX = 0x4B6C;
// The colour map: 16 red, green, blue triples of bytes.
inline constexpr unsigned int GIO_CMAP = 0x4B70;
inline constexpr unsigned int PIO_CMAP = 0x4B71;
// A font operation on this console: a struct console_font_op.
inline constexpr unsigned int KDFONTOP = 0x4B72;

struct consolefontdesc {
	unsigned short charcount; // glyphs
	unsigned short charheight; // rows of each glyph
	char __user *chardata; // 32 rows of 8 pixels per glyph
};
static_assert(sizeof(struct consolefontdesc) == 16);
static_assert(offsetof(struct consolefontdesc, charheight) == 2);
static_assert(offsetof(struct consolefontdesc, chardata) == 8);

// struct consolefontdesc as 32-bit callers lay it out.
struct compat_consolefontdesc {
	unsigned short charcount;
	unsigned short charheight;
	u32 chardata; // a 32-bit user address
};
static_assert(sizeof(struct compat_consolefontdesc) == 8);
static_assert(offsetof(struct compat_consolefontdesc, chardata) == 4);

// ---- Keyboard -----------------------------------------------------------

inline constexpr unsigned int KDSETSOUND = 0x4B2F; // tone of 1193182 / arg Hz, 0 off
inline constexpr unsigned int KDSETTONE = 0x4B30; // low 16 bits divisor, high 16 bits ms
inline constexpr unsigned int KDGETLED = 0x4B31;
inline constexpr unsigned int KDSETLED = 0x4B32;
inline constexpr unsigned int KDGKBTYPE = 0x4B33;
inline constexpr unsigned int KDGKBMODE = 0x4B44;
inline constexpr unsigned int KDSKBMODE = 0x4B45;
inline constexpr unsigned int KDGKBENT = 0x4B46;
inline constexpr unsigned int KDSKBENT = 0x4B47;
inline constexpr unsigned int KDGKBSENT = 0x4B48;
inline constexpr unsigned int KDSKBSENT = 0x4B49;
inline constexpr unsigned int KDGKBDIACR = 0x4B4A;
inline constexpr unsigned int KDSKBDIACR = 0x4B4B;
inline constexpr unsigned int KDGETKEYCODE = 0x4B4C;
inline constexpr unsigned int KDSETKEYCODE = 0x4B4D;
inline constexpr unsigned int KDSIGACCEPT = 0x4B4E;
inline constexpr unsigned int KDKBDRATE = 0x4B52;
inline constexpr unsigned int KDGKBMETA = 0x4B62;
inline constexpr unsigned int KDSKBMETA = 0x4B63;
inline constexpr unsigned int KDGKBLED = 0x4B64;
inline constexpr unsigned int KDSKBLED = 0x4B65;
inline constexpr unsigned int KDGKBDIACRUC = 0x4BFA;
inline constexpr unsigned int KDSKBDIACRUC = 0x4BFB;

// What KDGKBTYPE answers: a 101-key keyboard.
inline constexpr unsigned char KB_101 = 0x02;

// Keyboard mode codes of KDGKBMODE and KDSKBMODE.
namespace kb_mode_code {
inline constexpr int raw = 0;
inline constexpr int translate = 1;
inline constexpr int medium_raw = 2;
inline constexpr int unicode = 3;
inline constexpr int off = 4;
} // namespace kb_mode_code

// Meta codes of KDGKBMETA and KDSKBMETA.
namespace kb_meta_code {
inline constexpr int meta_bit = 3; // meta sets bit 7
inline constexpr int esc_prefix = 4; // meta sends ESC first
} // namespace kb_meta_code

// LED bits of KDGETLED, KDSETLED and the flags of KDGKBLED/KDSKBLED
// (flags in bits 0..3, the defaults a reset restores in bits 4..7).
inline constexpr unsigned char LED_SCR = 0x01;
inline constexpr unsigned char LED_NUM = 0x02;
inline constexpr unsigned char LED_CAP = 0x04;

struct kbentry {
	u8 kb_table; // map index
	u8 kb_index; // keycode
	u16 kb_value; // ioctl form: the stored entry XOR 0xF000
};
static_assert(sizeof(struct kbentry) == 4);
static_assert(offsetof(struct kbentry, kb_index) == 1);
static_assert(offsetof(struct kbentry, kb_value) == 2);

struct kbsentry {
	u8 kb_func; // string slot
	u8 kb_string[512];
};
static_assert(sizeof(struct kbsentry) == 513);
static_assert(offsetof(struct kbsentry, kb_string) == 1);

struct kbdiacr {
	u8 diacr, base, result;
};
static_assert(sizeof(struct kbdiacr) == 3);
static_assert(offsetof(struct kbdiacr, result) == 2);

struct kbdiacrs {
	u32 kb_cnt;
	struct kbdiacr kbdiacr[256];
};
static_assert(sizeof(struct kbdiacrs) == 772);
static_assert(offsetof(struct kbdiacrs, kbdiacr) == 4);

struct kbdiacruc {
	u32 diacr, base, result; // Unicode
};
static_assert(sizeof(struct kbdiacruc) == 12);
static_assert(offsetof(struct kbdiacruc, base) == 4);
static_assert(offsetof(struct kbdiacruc, result) == 8);

struct kbdiacrsuc {
	u32 kb_cnt;
	struct kbdiacruc kbdiacruc[256];
};
static_assert(sizeof(struct kbdiacrsuc) == 3076);
static_assert(offsetof(struct kbdiacrsuc, kbdiacruc) == 4);

struct kbkeycode {
	u32 scancode, keycode;
};
static_assert(sizeof(struct kbkeycode) == 8);
static_assert(offsetof(struct kbkeycode, keycode) == 4);

// Auto-repeat delay and period in milliseconds (KDKBDRATE).
struct kbd_repeat {
	int delay;
	int period;
};
static_assert(sizeof(struct kbd_repeat) == 8);
static_assert(offsetof(struct kbd_repeat, period) == 4);

// ---- End of keyboard ----------------------------------------------------
