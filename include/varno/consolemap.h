// The console character maps: the four 8-bit translation tables, the
// Unicode-to-glyph maps that consoles share, and the inverse tables that
// turn a glyph back into a character.
//
// Map changes and lookups run with the console lock held, except where a
// comment says otherwise. Workers that take a user pointer take the lock
// themselves.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct vc_data;
struct unipair;
struct unimapinit;

// Numbers of the translation tables (the character sets G0 and G1 name).
inline constexpr int LAT1_MAP = 0;
inline constexpr int GRAF_MAP = 1;
inline constexpr int IBMPC_MAP = 2;
inline constexpr int USER_MAP = 3;

// Code points 0xF000-0xF1FF name glyph (code point AND 0x1FF) directly.
inline constexpr u32 UNI_DIRECT_BASE = 0xF000;
inline constexpr u32 UNI_DIRECT_MASK = 0x1FF;

extern "C" {
// Records `m` as the console's active table and returns that table.
unsigned short *set_translate(int m, struct vc_data *vc);
// The glyph for a code point: -1 not printable, -2 zero width, -3 no map
// on the console, -4 no glyph.
int conv_uni_to_pc(struct vc_data *conp, long ucs);
// The character a glyph shows: the code point with `use_unicode`, else
// the 8-bit character of the console's active table; 0 for a glyph
// outside 0-511.
u16 inverse_translate(struct vc_data *conp, int glyph, int use_unicode);

// Conversions through the user table for the keyboard. Need no console
// lock: they read one 16-bit entry at a time.
u32 conv_8bit_to_uni(unsigned char c);
int conv_uni_to_8bit(u32 uni);

// The user table: 256 bytes (old form) or 256 code points (new form) at
// `arg`. Each returns 0 or -EFAULT and takes the console lock.
int con_set_trans_old(unsigned char __user *arg);
int con_get_trans_old(unsigned char __user *arg);
int con_set_trans_new(unsigned short __user *arg);
int con_get_trans_new(unsigned short __user *arg);

// Unicode maps. con_set_unimap, con_get_unimap and con_clear_unimap take
// the console lock; the others are called with it held.
int con_set_unimap(struct vc_data *vc, unsigned short ct, struct unipair __user *list);
int con_get_unimap(struct vc_data *vc, unsigned short ct, unsigned short __user *uct,
		   struct unipair __user *list);
int con_clear_unimap(struct vc_data *vc, struct unimapinit *ui);
int con_set_default_unimap(struct vc_data *vc);
int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc);
void con_free_unimap(struct vc_data *vc);

// Gives every existing console without a map the default map; once, at
// start-up.
void console_map_init(void);
}
