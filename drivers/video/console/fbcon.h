// The framebuffer console's records, shared by the console (fbcon*.cpp)
// and its drawing back ends (upright, rotated and tiled drawing and the
// software cursor). Everything here is guarded by the console lock, except
// that the blink timer only queues work that takes it.
#pragma once

#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/fb.h>
#include <varno/timer.h>
#include <varno/types.h>

#include "fbcon_rules.h"

// Bits of fb_info.flags that the console reads (the core defines
// FB_FLAG_HW_YPAN, FB_FLAG_USER_EVENT and FB_FLAG_FIRMWARE).
inline constexpr int FB_FLAG_MODULE = 0x1;             // the driver is a module: no logo
inline constexpr int FB_FLAG_HW_DISABLED = 0x2;        // acceleration off
inline constexpr int FB_FLAG_PARTIAL_PAN_OK = 0x40;    // panning may serve partial-screen scrolls
inline constexpr int FB_FLAG_READS_FAST = 0x80;        // reading frame memory is fast
inline constexpr int FB_FLAG_HW_COPYAREA = 0x100;      // accelerated fb_copyarea
inline constexpr int FB_FLAG_HW_FILLRECT = 0x200;      // accelerated fb_fillrect
inline constexpr int FB_FLAG_HW_IMAGEBLIT = 0x400;     // accelerated fb_imageblit
inline constexpr int FB_FLAG_HW_YWRAP = 0x4000;        // the device can wrap vertically
inline constexpr int FB_FLAG_TILEBLITTING = 0x20000;   // the driver draws tiles
inline constexpr int FB_FLAG_ALWAYS_SETPAR = 0x40000;  // set the mode again on every switch
inline constexpr int FB_FLAG_CAN_FORCE_OUTPUT = 0x200000; // may be written during a crash

// fix.type of a text-mode framebuffer.
namespace fb_type {
inline constexpr u32 text = 3;
} // namespace fb_type

// fb_cursor.set: what changed since the last cursor request.
namespace fb_cursor_set {
inline constexpr u16 image = 0x01;
inline constexpr u16 position = 0x02;
inline constexpr u16 hotspot = 0x04;
inline constexpr u16 colour = 0x08;
inline constexpr u16 shape = 0x10;
inline constexpr u16 size = 0x20;
inline constexpr u16 all = 0x3F;
} // namespace fb_cursor_set

// fbcon_ops.flags.
namespace fbcon_flag {
inline constexpr int mode_set = 0x1; // the console set the framebuffer's mode
inline constexpr int cursor_timer = 0x2; // the blink timer runs
} // namespace fbcon_flag

// Cursor modes of the drawing cursor: CM_DRAW, CM_ERASE, CM_MOVE, plus this
// for a request made while the software scroll-back view is shown.
inline constexpr int cursor_mode_scrollback_view = 8;

// Per-console display state, one per virtual console.
struct display {
	u8 *fontdata;    // glyphs in use, shared between consoles
	int userfont;    // 1: a user font, with the header below before fontdata
	u16 scrollmode;  // fbcon_rules::scroll_method::*
	u16 inverse;     // not used
	s16 yscroll;     // hardware scroll offset in text rows
	int vrows;       // text rows of the virtual screen
	int cursor_shape; // cursor type the drawing cursor's mask was built for
	int con_rotate;  // requested rotation, fbcon_rules::fb_rotation::*
	// The console's saved mode.
	u32 xres_virtual;
	u32 yres_virtual;
	u32 height;
	u32 width;
	u32 bits_per_pixel;
	u32 grayscale;
	u32 nonstd;
	u32 accel_flags;
	u32 rotate;
	struct fb_bitfield red;
	struct fb_bitfield green;
	struct fb_bitfield blue;
	struct fb_bitfield transp;
	const struct fb_videomode *mode; // the framebuffer's mode-list entry of that mode
};

// The header of a user font, four 32-bit integers before the glyph data;
// the allocation starts at the header.
inline constexpr size_t user_font_header_bytes = 16;
inline u32 &fbcon_font_checksum(u8 *data) { return reinterpret_cast<u32 *>(data)[-4]; }
inline u32 &fbcon_font_charcount(u8 *data) { return reinterpret_cast<u32 *>(data)[-3]; }
inline u32 &fbcon_font_size(u8 *data) { return reinterpret_cast<u32 *>(data)[-2]; }
inline u32 &fbcon_font_refcount(u8 *data) { return reinterpret_cast<u32 *>(data)[-1]; }

// Characters of a display's font: a user font's count, else 256.
inline u32 fbcon_display_charcount(const struct display *p)
{
	return p->userfont && p->fontdata ? fbcon_font_charcount(p->fontdata) : 256;
}

// Per-framebuffer console data, the framebuffer's fbcon_par.
struct fbcon_ops {
	// Drawing, chosen by the blitting type. Rows are virtual rows.
	void (*bmove)(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx, int height,
		      int width);
	void (*clear)(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width);
	void (*putcs)(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count, int yy,
		      int xx, int fg, int bg);
	void (*clear_margins)(struct vc_data *vc, struct fb_info *info, int bottom_only);
	void (*cursor)(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg, int bg);
	int (*update_start)(struct fb_info *info);
	int (*rotate_font)(struct fb_info *info, struct vc_data *vc);
	struct fb_var_screeninfo var; // xoffset, yoffset and vmode go to update_start
	struct timer_list cursor_timer;
	struct fb_cursor cursor_state; // the last cursor sent; mask is owned here
	struct display *p;  // display of the console being drawn
	int currcon;        // console shown on this framebuffer, -1 none
	int cursor_flash;   // 1 while the cursor should blink
	int cursor_reset;   // rebuild the cursor image at the next draw
	int blank_state;    // last blank level applied
	int graphics;       // 1: the console must not draw
	int save_graphics;  // graphics while a kernel debugger has the console
	int flags;          // fbcon_flag::*
	int rotate;         // rotation in force
	int cur_rotate;     // rotation fontbuffer was built for, -1 none
	u8 *cursor_data;    // the cursor glyph with attributes applied
	u8 *fontbuffer;     // rotated glyphs, fd_size bytes
	u8 *fontdata;       // the font fontbuffer was built from
	u8 *cursor_src;     // the software cursor's image record and pixels
	u32 cursor_size;    // bytes of cursor_src
	u32 fd_size;        // bytes of fontbuffer
};

inline struct fbcon_ops *fbcon_ops_of(const struct fb_info *info)
{
	return static_cast<struct fbcon_ops *>(info->fbcon_par);
}

// Whether the console uses a 512-character font.
inline bool fbcon_hi_font(const struct vc_data *vc) { return vc->vc_hi_font_mask != 0; }

// The glyph attributes a cell is drawn with on this framebuffer.
inline u16 fbcon_glyph_attributes(const struct fb_info *info, u16 cell)
{
	return fbcon_rules::glyph_attributes(cell, fb_get_color_depth(const_cast<struct fb_var_screeninfo *>(&info->var),
								       const_cast<struct fb_fix_screeninfo *>(&info->fix)));
}

// The framebuffer's monochrome colour.
inline u32 fbcon_mono_colour(const struct fb_info *info)
{
	return fbcon_rules::mono_colour(info->var.red.length, info->var.green.length, info->var.blue.length);
}

// Colours of the console's erase cell, so that erased areas are black on
// monochrome framebuffers and the erase colour on colour ones.
inline u32 fbcon_erase_bg(const struct vc_data *vc, const struct fb_info *info)
{
	if (vc->vc_can_do_color)
		return fbcon_rules::colour_erase_bg(vc->vc_video_erase_char, fbcon_hi_font(vc));
	return fbcon_rules::mono_erase_bg(vc->vc_video_erase_char, info->fix.visual, fbcon_mono_colour(info));
}
inline u32 fbcon_erase_fg(const struct vc_data *vc, const struct fb_info *info)
{
	if (vc->vc_can_do_color)
		return fbcon_rules::colour_erase_fg(vc->vc_video_erase_char, fbcon_hi_font(vc));
	return fbcon_rules::mono_erase_fg(vc->vc_video_erase_char, info->fix.visual, fbcon_mono_colour(info));
}

// The virtual-screen row of the console's visible row `row`.
inline int fbcon_virtual_row(const struct display *p, int row)
{
	return fbcon_rules::virtual_row(row, p->yscroll, p->vrows);
}

// Bytes per glyph row and per glyph of the console's font.
inline u32 fbcon_glyph_pitch(const struct vc_data *vc) { return fbcon_rules::glyph_pitch(vc->vc_font.width); }
inline u32 fbcon_glyph_size(const struct vc_data *vc)
{
	return fbcon_rules::glyph_size(vc->vc_font.width, vc->vc_font.height);
}

extern "C" {
// The console driver.
extern const struct consw fb_con;

// The drawing back ends. fbcon_set_bitops installs the upright family with
// rotate_font cleared; fbcon_set_rotate replaces the six drawing
// operations by the family of ops->rotate and sets rotate_font;
// fbcon_set_tileops installs the tile family and loads the font into the
// driver.
void fbcon_set_bitops(struct fbcon_ops *ops);
void fbcon_set_tileops(struct vc_data *vc, struct fb_info *info);
void fbcon_set_rotate(struct fbcon_ops *ops);
void fbcon_rotate_cw(struct fbcon_ops *ops);
void fbcon_rotate_ud(struct fbcon_ops *ops);
void fbcon_rotate_ccw(struct fbcon_ops *ops);
int fbcon_rotate_font(struct fb_info *info, struct vc_data *vc);
// Draws a cursor request with fb_imageblit for drivers without a cursor.
int soft_cursor(struct fb_info *info, struct fb_cursor *cursor);

// The console, for the back ends and the tests.
void set_blitting_type(struct vc_data *vc, struct fb_info *info);
}
