// The VGA text console on the machine's adapter: the foreground console's
// cells are the text memory at 0xB8000, the cursor location and shape are
// in the CRT controller, a scroll moves the start address, blanking and
// unblanking, a font goes through plane 2 and back, screens the window
// cannot hold are refused, a screen kept outside video memory is never
// scrolled by the hardware, the consoles share one Unicode map, and the
// boot option that forbids hardware scrolling. Without a card, the dummy
// console is the display.
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/page.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_kern.h>

#include "vgacon_internal.h"
#include "vgacon_rules.h"

namespace {

volatile u16 *text_memory()
{
	return static_cast<volatile u16 *>(__va(COLOUR_TEXT_WINDOW));
}

u8 crtc(u8 reg)
{
	outb(reg, vga_video_port_reg);
	return inb(vga_video_port_val);
}

unsigned int crtc_word(u8 reg)
{
	return static_cast<unsigned int>(crtc(reg)) << 8 | crtc(static_cast<u8>(reg + 1));
}

// The foreground console when the VGA console drives it, under the
// console lock; null otherwise.
struct vc_data *vga_foreground()
{
	struct vc_data *vc = vc_cons[fg_console].d;
	if (!vc || vc->vc_sw != &vga_con || vga_video_type != vgacon_rules::VIDEO_TYPE_VGAC)
		return nullptr;
	return vc;
}

// Puts the screen back as the test found it: origin at the window start,
// the cells it had, the cursor shown again.
class ScreenKeeper {
public:
	explicit ScreenKeeper(struct vc_data *vc) : vc_(vc)
	{
		saved_ = static_cast<u16 *>(kmalloc(vc->vc_screenbuf_size, GFP_KERNEL));
		if (saved_)
			for (unsigned int i = 0; i < vc->vc_screenbuf_size / 2; i++)
				saved_[i] = reinterpret_cast<u16 *>(vc->vc_origin)[i];
		x_ = vc->vc_x;
		y_ = vc->vc_y;
	}
	~ScreenKeeper()
	{
		vc_->vc_sw->con_set_origin(vc_);
		vc_->vc_scr_end = vc_->vc_origin + vc_->vc_screenbuf_size;
		if (saved_) {
			for (unsigned int i = 0; i < vc_->vc_screenbuf_size / 2; i++)
				reinterpret_cast<u16 *>(vc_->vc_origin)[i] = saved_[i];
			kfree(saved_);
		}
		gotoxy(vc_, static_cast<int>(x_), static_cast<int>(y_));
		set_cursor(vc_);
	}
	ScreenKeeper(const ScreenKeeper &) = delete;
	ScreenKeeper &operator=(const ScreenKeeper &) = delete;

private:
	struct vc_data *vc_;
	u16 *saved_ = nullptr;
	unsigned int x_, y_;
};

} // namespace

KTEST(vgacon, the_boot_adapter_is_a_colour_vga)
{
	ConsoleLockGuard guard;
	// A serial console's video BIOS may describe a CGA without a card.
	if (!vga_init_done || vga_video_type != vgacon_rules::VIDEO_TYPE_VGAC)
		KT_SKIP("no VGA text adapter on this machine");
	KT_EXPECT_EQ(vga_vram_size, 0x8000u);
	KT_EXPECT_EQ(vga_vram_base, reinterpret_cast<unsigned long>(__va(0xB8000)));
	KT_EXPECT_EQ(vga_video_port_reg, 0x3D4);
	KT_EXPECT_EQ(vga_can_do_color, 1);
	KT_EXPECT_EQ(vga_video_font_height, 16);
	KT_EXPECT_EQ(vga_scan_lines, 400);
	KT_EXPECT_EQ(vgacon_xres, 640u);
	KT_EXPECT_EQ(vgacon_yres, 400u);
	KT_EXPECT(conswitchp == &vga_con);
	// Start-up claimed the VGA's ports: nobody else gets them.
	struct resource *taken = request_region(0x3C0, 32, "vgacon test");
	KT_EXPECT(taken == nullptr);
	if (taken)
		release_region(0x3C0, 32);
	struct vc_data *vc = vc_cons[0].d;
	KT_ASSERT(vc != nullptr);
	KT_EXPECT(vc->vc_sw == &vga_con);
	KT_EXPECT_EQ(vc->vc_cols, 80u);
	KT_EXPECT_EQ(vc->vc_rows, 25u);
	KT_EXPECT_EQ(vc->vc_complement_mask, 0x7700);
	KT_EXPECT(vc->vc_uni_pagedir_loc == &vgacon_uni_pagedir);
}

KTEST(vgacon, cells_reach_the_text_memory)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	ScreenKeeper keep(vc);
	redraw_screen(vc, 0);
	KT_EXPECT_EQ(vc->vc_origin, vga_vram_base);
	KT_EXPECT_EQ(crtc_word(0x0C), 0u);
	// What the console layer writes at the cursor lands in the adapter.
	gotoxy(vc, 10, 3);
	*reinterpret_cast<u16 *>(vc->vc_pos) = 0x1E41;
	KT_EXPECT_EQ(text_memory()[3 * 80 + 10], 0x1E41);
	// A screen kept in the buffer is copied in when the console is shown.
	for (unsigned int i = 0; i < vc->vc_screenbuf_size / 2; i++)
		vc->vc_screenbuf[i] = static_cast<u16>(0x0700 | ('a' + i % 26));
	KT_EXPECT_EQ(vga_con.con_switch(vc), 0);
	KT_EXPECT_EQ(text_memory()[0], 0x0761);
	KT_EXPECT_EQ(text_memory()[1999], static_cast<u16>(0x0700 | ('a' + 1999 % 26)));
	// And saved back out of it.
	text_memory()[5] = 0x4F5A;
	vga_con.con_save_screen(vc);
	KT_EXPECT_EQ(vc->vc_screenbuf[5], 0x4F5A);
}

KTEST(vgacon, the_cursor_is_in_the_crt_controller)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	ScreenKeeper keep(vc);
	redraw_screen(vc, 0);
	unsigned int type = vc->vc_cursor_type;
	gotoxy(vc, 7, 4);
	vc->vc_cursor_type = vgacon_rules::CUR_UNDERLINE;
	vga_con.con_cursor(vc, CM_DRAW);
	KT_EXPECT_EQ(crtc_word(0x0E), 4u * 80 + 7);
	KT_EXPECT_EQ(crtc(0x0A) & 0x1F, 13);
	KT_EXPECT_EQ(crtc(0x0B) & 0x1F, 14);
	vc->vc_cursor_type = 6; // block
	vga_con.con_cursor(vc, CM_MOVE);
	KT_EXPECT_EQ(crtc(0x0A) & 0x1F, 1);
	KT_EXPECT_EQ(crtc(0x0B) & 0x1F, 16);
	vga_con.con_cursor(vc, CM_ERASE);
	KT_EXPECT_EQ(crtc(0x0A) & 0x1F, 31);
	KT_EXPECT_EQ(crtc(0x0B) & 0x1F, 30);
	// The same shape again is not written: a changed register stays.
	vc->vc_cursor_type = vgacon_rules::CUR_LOWER_HALF;
	vga_con.con_cursor(vc, CM_DRAW);
	KT_EXPECT_EQ(crtc(0x0A) & 0x1F, 8);
	outb(0x0A, vga_video_port_reg);
	outb(static_cast<u8>((crtc(0x0A) & 0xE0) | 3), vga_video_port_val);
	vga_con.con_cursor(vc, CM_DRAW);
	KT_EXPECT_EQ(crtc(0x0A) & 0x1F, 3);
	cursor_size_lastfrom = cursor_size_lastto = 0;
	vga_con.con_cursor(vc, CM_DRAW);
	KT_EXPECT_EQ(crtc(0x0A) & 0x1F, 8);
	vc->vc_cursor_type = type;
}

KTEST(vgacon, scrolling_moves_the_start_address)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	if (!vga_hardscroll_enabled)
		KT_SKIP("hardware scrolling is off");
	ScreenKeeper keep(vc);
	redraw_screen(vc, 0);
	unsigned int row = vc->vc_size_row;
	for (unsigned int r = 0; r < vc->vc_rows; r++)
		for (unsigned int c = 0; c < vc->vc_cols; c++)
			text_memory()[r * 80 + c] = static_cast<u16>(0x0700 | ('A' + r));
	gotoxy(vc, 3, 24);
	unsigned long pos = vc->vc_pos;
	KT_ASSERT_EQ(vga_con.con_scroll(vc, 0, 25, SM_UP, 2), 1);
	KT_EXPECT_EQ(vc->vc_origin, vga_vram_base + 2 * row);
	KT_EXPECT_EQ(vc->vc_visible_origin, vc->vc_origin);
	KT_EXPECT_EQ(vc->vc_scr_end, vc->vc_origin + vc->vc_screenbuf_size);
	KT_EXPECT_EQ(vc->vc_pos, pos + 2 * row);
	KT_EXPECT_EQ(crtc_word(0x0C), 160u);
	KT_EXPECT_EQ(*reinterpret_cast<u16 *>(vc->vc_origin), 0x0700 | 'C');
	KT_EXPECT_EQ(reinterpret_cast<u16 *>(vc->vc_origin)[24 * 80], vc->vc_video_erase_char);
	// Back into the history: the rows scrolled off are shown again.
	KT_EXPECT_EQ(vga_con.con_scrolldelta(vc, -2), 1);
	KT_EXPECT_EQ(vc->vc_visible_origin, vga_vram_base);
	KT_EXPECT_EQ(crtc_word(0x0C), 0u);
	KT_EXPECT_EQ(vga_con.con_scrolldelta(vc, 0), 1);
	KT_EXPECT_EQ(crtc_word(0x0C), 160u);
	KT_ASSERT_EQ(vga_con.con_scroll(vc, 0, 25, SM_DOWN, 1), 1);
	KT_EXPECT_EQ(crtc_word(0x0C), 80u);
	KT_EXPECT_EQ(*reinterpret_cast<u16 *>(vc->vc_origin), vc->vc_video_erase_char);
	// Half the screen or a region is left to the console layer.
	KT_EXPECT_EQ(vga_con.con_scroll(vc, 0, 25, SM_UP, 12), 0);
	KT_EXPECT_EQ(vga_con.con_scroll(vc, 1, 25, SM_UP, 1), 0);
	KT_EXPECT_EQ(vga_con.con_scroll(vc, 0, 24, SM_UP, 1), 0);
	KT_EXPECT_EQ(crtc_word(0x0C), 80u);
}

KTEST(vgacon, scrolling_past_the_window_end_rolls_over)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	if (!vga_hardscroll_enabled)
		KT_SKIP("hardware scrolling is off");
	ScreenKeeper keep(vc);
	redraw_screen(vc, 0);
	// 32 KiB hold 204 rows of 160 bytes: the screen's 25 rows fit 179
	// one-row scrolls before the end.
	for (int i = 0; i < 179; i++)
		KT_ASSERT_EQ(vga_con.con_scroll(vc, 0, 25, SM_UP, 1), 1);
	KT_EXPECT_EQ(vc->vc_origin, vga_vram_base + 179 * 160);
	KT_EXPECT_EQ(vga_rolled_over, 0u);
	reinterpret_cast<u16 *>(vc->vc_origin)[80] = 0x0758; // row 1
	KT_ASSERT_EQ(vga_con.con_scroll(vc, 0, 25, SM_UP, 1), 1);
	KT_EXPECT_EQ(vc->vc_origin, vga_vram_base);
	KT_EXPECT_EQ(vga_rolled_over, 179u * 160);
	KT_EXPECT_EQ(text_memory()[0], 0x0758);
	KT_EXPECT_EQ(crtc_word(0x0C), 0u);
	// The view now reaches into the region above the screen's end.
	vga_con.con_scroll(vc, 0, 25, SM_UP, 1);
	vga_con.con_scroll(vc, 0, 25, SM_UP, 1);
	KT_EXPECT_EQ(vga_con.con_scrolldelta(vc, -10), 1);
	KT_EXPECT(vc->vc_visible_origin > vc->vc_scr_end);
	KT_EXPECT_EQ(vga_con.con_scrolldelta(vc, 0), 1);
	KT_EXPECT_EQ(vc->vc_visible_origin, vc->vc_origin);
}

KTEST(vgacon, blanking_and_unblanking)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	if (console_blanked)
		KT_SKIP("the screen is blanked already");
	ScreenKeeper keep(vc);
	redraw_screen(vc, 0);
	// A normal blank blackens the palette and keeps the text.
	text_memory()[0] = 0x0741;
	KT_EXPECT_EQ(vga_con.con_blank(vc, 1, 0), 0);
	KT_EXPECT_EQ(vga_palette_blanked, 1);
	KT_EXPECT_EQ(text_memory()[0], 0x0741);
	outb(7, 0x3C7); // DAC read index: the grey of colour 7
	KT_EXPECT_EQ(inb(0x3C9), 0);
	KT_EXPECT_EQ(vga_con.con_blank(vc, 0, 0), 0);
	KT_EXPECT_EQ(vga_palette_blanked, 0);
	outb(7, 0x3C7);
	KT_EXPECT_EQ(inb(0x3C9), 0xAA >> 2);
	// A power-saving blank turns the screen off and back on.
	u8 clocking = (outb(1, 0x3C4), inb(0x3C5));
	KT_EXPECT_EQ(vga_con.con_blank(vc, 2, 0), 0);
	KT_EXPECT_EQ(vga_vesa_blanked, 2);
	KT_EXPECT_EQ((outb(1, 0x3C4), inb(0x3C5)) & 0x20, 0x20);
	KT_EXPECT_EQ(vga_con.con_blank(vc, 0, 0), 1);
	KT_EXPECT_EQ(vga_vesa_blanked, 0);
	KT_EXPECT_EQ((outb(1, 0x3C4), inb(0x3C5)), clocking);
	// Entering graphics mode clears the text and leaves the adapter be.
	KT_EXPECT_EQ(vga_con.con_blank(vc, -1, 1), 1);
	KT_EXPECT_EQ(vga_is_gfx, 1);
	KT_EXPECT_EQ(text_memory()[0], 0x0020);
	KT_EXPECT_EQ(text_memory()[1999], 0x0020);
	KT_EXPECT_EQ(vga_con.con_set_origin(vc), 0);
	KT_EXPECT_EQ(vga_con.con_blank(vc, 0, 1), 1);
	KT_EXPECT_EQ(vga_is_gfx, 0);
	KT_EXPECT_EQ(vga_con.con_set_origin(vc), 1);
}

KTEST(vgacon, a_font_goes_through_plane_2_and_back)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	constexpr unsigned int bytes = 512 * 32;
	u8 *original = static_cast<u8 *>(kmalloc(bytes, GFP_KERNEL));
	u8 *font = static_cast<u8 *>(kmalloc(bytes, GFP_KERNEL));
	u8 *back = static_cast<u8 *>(kzalloc(bytes, GFP_KERNEL));
	KT_ASSERT(original && font && back);
	ScreenKeeper keep(vc);
	redraw_screen(vc, 0);
	// Cells written before the load: the glyph planes 0 and 1 and their
	// odd/even addressing must be back afterwards for them to read so.
	text_memory()[0] = 0x0741;
	text_memory()[1] = 0x1E42;
	text_memory()[1999] = 0x4F5A;
	struct console_font f = {8, 16, 256, original};
	KT_ASSERT_EQ(vga_con.con_font_get(vc, &f), 0);
	KT_EXPECT_EQ(f.width, 8u);
	KT_EXPECT_EQ(f.height, 16u);
	KT_EXPECT_EQ(f.charcount, 256u);
	for (unsigned int i = 0; i < bytes; i++)
		font[i] = static_cast<u8>(i * 7 + (i >> 9));
	// The same height keeps the geometry; the glyphs come back.
	struct console_font load = {8, 16, 256, font};
	KT_EXPECT_EQ(vga_con.con_font_set(vc, &load, 0), 0);
	struct console_font get = {0, 0, 0, back};
	KT_EXPECT_EQ(vga_con.con_font_get(vc, &get), 0);
	KT_EXPECT_EQ(memcmp(back, font, 8192), 0);
	KT_EXPECT_EQ(vc->vc_rows, 25u);
	// The text is still where it was once text mode is back.
	KT_EXPECT_EQ(text_memory()[0], 0x0741);
	KT_EXPECT_EQ(text_memory()[1], 0x1E42);
	KT_EXPECT_EQ(text_memory()[1999], 0x4F5A);
	// 512 glyphs: attribute bit 3 becomes the selector, cleared in the
	// screen buffers.
	reinterpret_cast<u16 *>(vc->vc_origin)[1] = 0x0F42;
	load.charcount = 512;
	KT_EXPECT_EQ(vga_con.con_font_set(vc, &load, vgacon_rules::FONT_FLAG_DONT_RECALC), 0);
	KT_EXPECT_EQ(vga_512_chars, 1);
	KT_EXPECT_EQ(vc->vc_hi_font_mask, 0x0800);
	KT_EXPECT_EQ(reinterpret_cast<u16 *>(vc->vc_origin)[1] & 0x0800, 0);
	memset(back, 0, bytes);
	get = {0, 0, 0, back};
	KT_EXPECT_EQ(vga_con.con_font_get(vc, &get), 0);
	KT_EXPECT_EQ(get.charcount, 512u);
	KT_EXPECT_EQ(memcmp(back, font, bytes), 0);
	// What the adapter cannot take.
	struct console_font wide = {9, 16, 256, font};
	KT_EXPECT_EQ(vga_con.con_font_set(vc, &wide, 0), -EINVAL);
	struct console_font odd = {8, 16, 300, font};
	KT_EXPECT_EQ(vga_con.con_font_set(vc, &odd, 0), -EINVAL);
	struct console_font none = {8, 16, 256, nullptr};
	KT_EXPECT_EQ(vga_con.con_font_set(vc, &none, 0), -EINVAL);
	// A height whose rows the window cannot hold (400 rows of one scan
	// line) is refused before the adapter changes: the glyphs and the
	// 256-glyph state stay.
	struct console_font boot_256 = {8, 16, 256, original};
	KT_ASSERT_EQ(vga_con.con_font_set(vc, &boot_256, 0), 0);
	KT_ASSERT_EQ(vga_512_chars, 0);
	struct console_font flat = {8, 1, 512, font};
	KT_EXPECT_EQ(vga_con.con_font_set(vc, &flat, 0), -EINVAL);
	KT_EXPECT_EQ(vga_512_chars, 0);
	KT_EXPECT_EQ(vc->vc_hi_font_mask, 0);
	KT_EXPECT_EQ(vc->vc_rows, 25u);
	KT_EXPECT_EQ(vga_video_font_height, 16);
	memset(back, 0, bytes);
	get = {0, 0, 0, back};
	KT_EXPECT_EQ(vga_con.con_font_get(vc, &get), 0);
	KT_EXPECT_EQ(get.charcount, 256u);
	KT_EXPECT_EQ(memcmp(back, original, 8192), 0);
	KT_EXPECT_EQ(crtc(0x09) & 0x1F, 15);
	// Back to the boot font.
	struct console_font boot = {8, 16, 256, original};
	KT_EXPECT_EQ(vga_con.con_font_set(vc, &boot, 0), 0);
	KT_EXPECT_EQ(vga_512_chars, 0);
	KT_EXPECT_EQ(vc->vc_hi_font_mask, 0);
	kfree(original);
	kfree(font);
	kfree(back);
}

KTEST(vgacon, resizes_the_adapter_cannot_show)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	KT_EXPECT_EQ(vga_con.con_resize(vc, 81, 25, 0), -EINVAL);
	KT_EXPECT_EQ(vga_con.con_resize(vc, 100, 25, 0), -EINVAL);
	KT_EXPECT_EQ(vga_con.con_resize(vc, 80, 26, 0), -EINVAL);
	// A user's request is taken, and the adapter left unchanged.
	KT_EXPECT_EQ(vga_con.con_resize(vc, 100, 30, 1), 0);
	KT_EXPECT_EQ(vgacon_xres, 640u);
	KT_EXPECT_EQ(vga_con.con_resize(vc, 80, 25, 0), 0);
	KT_EXPECT_EQ(crtc(0x01), 79);
	KT_EXPECT_EQ(crtc(0x13), 40);
	// A screen past the 32 KiB window is refused even to a user: the
	// console layer would write it past the window's end.
	KT_EXPECT_EQ(vga_con.con_resize(vc, 80, 400, 1), -EINVAL);
	KT_EXPECT_EQ(vga_con.con_resize(vc, 80, 205, 1), -EINVAL);
	KT_EXPECT_EQ(vga_con.con_resize(vc, 80, 400, 0), -EINVAL);
}

KTEST(vgacon, a_size_the_adapter_cannot_show_leaves_the_console_as_it_was)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	// The size a window-size request asks for (the console layer's
	// resize, not a user's retiming).
	unsigned long origin = vc->vc_origin;
	KT_EXPECT_EQ(vc_resize(vc, 100, 30), -EINVAL);
	KT_EXPECT_EQ(vc->vc_cols, 80u);
	KT_EXPECT_EQ(vc->vc_rows, 25u);
	KT_EXPECT_EQ(vc->vc_screenbuf_size, 4000u);
	KT_EXPECT_EQ(vc->vc_origin, origin);
	KT_EXPECT_EQ(vgacon_xres, 640u);
	KT_EXPECT_EQ(vgacon_yres, 400u);
	KT_EXPECT_EQ(crtc(0x01), 79);
}

namespace {

// The console layer's blanked state for a test's length, as a blank of
// the foreground console leaves it.
class BlankedConsoles {
public:
	BlankedConsoles() : saved_(console_blanked) { console_blanked = fg_console + 1; }
	~BlankedConsoles() { console_blanked = saved_; }
	BlankedConsoles(const BlankedConsoles &) = delete;
	BlankedConsoles &operator=(const BlankedConsoles &) = delete;

private:
	int saved_;
};

constexpr u16 GUARD_CELL = 0x5AA5;

} // namespace

KTEST(vgacon, a_screen_outside_video_memory_is_never_hardware_scrolled)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	if (console_blanked)
		KT_SKIP("the screen is blanked already");
	if (!vga_hardscroll_enabled)
		KT_SKIP("hardware scrolling is off");
	ScreenKeeper keep(vc);
	redraw_screen(vc, 0);
	unsigned int size = vc->vc_screenbuf_size;
	unsigned int cells = size / 2;
	// The console's screen buffer with a screen's worth of guard cells
	// on either side.
	u16 *guarded = static_cast<u16 *>(kmalloc(3 * size, GFP_KERNEL));
	KT_ASSERT(guarded != nullptr);
	for (unsigned int i = 0; i < 3 * cells; i++)
		guarded[i] = GUARD_CELL;
	u16 *own = vc->vc_screenbuf;
	unsigned int start = crtc_word(0x0C);
	unsigned int rolled = vga_rolled_over;
	{
		// A power-saving blank: the origin cannot go to video memory,
		// so the console layer keeps the text in its buffer.
		KT_ASSERT_EQ(vga_con.con_blank(vc, 2, 0), 0);
		BlankedConsoles blanked;
		KT_EXPECT_EQ(vga_con.con_set_origin(vc), 0);
		vc->vc_screenbuf = guarded + cells;
		set_origin(vc);
		KT_EXPECT_EQ(vc->vc_origin, reinterpret_cast<unsigned long>(guarded + cells));
		unsigned long origin = vc->vc_origin;
		// A reverse index at the top, a line feed at the bottom, and the
		// scroll-back keys: all left to the console layer.
		KT_EXPECT_EQ(vga_con.con_scroll(vc, 0, static_cast<int>(vc->vc_rows), SM_DOWN, 1), 0);
		KT_EXPECT_EQ(vga_con.con_scroll(vc, 0, static_cast<int>(vc->vc_rows), SM_UP, 1), 0);
		KT_EXPECT_EQ(vga_con.con_scrolldelta(vc, -5), 0);
		KT_EXPECT_EQ(vga_con.con_scrolldelta(vc, 0), 0);
		KT_EXPECT_EQ(vc->vc_origin, origin);
		KT_EXPECT_EQ(vc->vc_visible_origin, origin);
		KT_EXPECT_EQ(vc->vc_scr_end, origin + size);
		KT_EXPECT_EQ(vga_rolled_over, rolled);
		KT_EXPECT_EQ(crtc_word(0x0C), start);
		unsigned int spoilt = 0;
		for (unsigned int i = 0; i < cells; i++)
			spoilt += (guarded[i] != GUARD_CELL) + (guarded[2 * cells + i] != GUARD_CELL);
		KT_EXPECT_EQ(spoilt, 0u);
		vc->vc_screenbuf = own;
		set_origin(vc);
	}
	KT_EXPECT_EQ(vga_con.con_blank(vc, 0, 0), 1);
	KT_EXPECT_EQ(vga_vesa_blanked, 0);
	set_origin(vc);
	KT_EXPECT_EQ(vc->vc_origin, vga_vram_base);
	kfree(guarded);
}

KTEST(vgacon, the_consoles_share_one_unicode_map)
{
	if (!vga_init_done)
		KT_SKIP("no VGA text adapter on this machine");
	constexpr unsigned int num = 57;
	struct vc_data *vc;
	int users;
	struct uni_pagedir *shared;
	{
		ConsoleLockGuard guard;
		KT_ASSERT(!vc_cons_allocated(num));
		users = vgacon_refcount;
		shared = vgacon_uni_pagedir;
		KT_ASSERT(shared != nullptr);
		KT_ASSERT_EQ(vc_allocate(num), 0);
		vc = vc_cons[num].d;
		KT_EXPECT(vc->vc_sw == &vga_con);
		KT_EXPECT(vc->vc_uni_pagedir_loc == &vgacon_uni_pagedir);
		KT_EXPECT_EQ(vgacon_refcount, users + 1);
		KT_EXPECT(vgacon_uni_pagedir == shared);
	}
	{
		// Bound elsewhere, the console gives its share back and points
		// at its own map; the other consoles keep the shared one.
		KtestDummyConsoles dummy(num, num);
		KT_ASSERT(dummy.ok());
		ConsoleLockGuard guard;
		KT_EXPECT(vc->vc_sw == &dummy_con);
		KT_EXPECT(vc->vc_uni_pagedir_loc == &vc->vc_uni_pagedir);
		KT_EXPECT_EQ(vgacon_refcount, users);
		KT_EXPECT(vgacon_uni_pagedir == shared);
		KT_EXPECT(*vc_cons[0].d->vc_uni_pagedir_loc == shared);
	}
	ConsoleLockGuard guard;
	// Back on the VGA: on the shared map again, counted once.
	KT_EXPECT(vc->vc_sw == &vga_con);
	KT_EXPECT(vc->vc_uni_pagedir_loc == &vgacon_uni_pagedir);
	KT_EXPECT_EQ(vgacon_refcount, users + 1);
	KT_EXPECT(vgacon_uni_pagedir == shared);
	kfree(vc_deallocate(num));
	KT_EXPECT_EQ(vgacon_refcount, users);
	KT_EXPECT(vgacon_uni_pagedir == shared);
	KT_EXPECT(*vc_cons[0].d->vc_uni_pagedir_loc == shared);
}

KTEST(vgacon, without_a_card_the_dummy_console_is_the_display)
{
	ConsoleLockGuard guard;
	if (vga_init_done)
		KT_SKIP("a VGA text adapter answered");
	// The adapter was refused: nothing of it was set up.
	KT_EXPECT_EQ(vga_video_type, 0);
	KT_EXPECT_EQ(vga_vram_base, 0ul);
	KT_EXPECT_EQ(vgacon_refcount, 0);
	KT_EXPECT(conswitchp == &dummy_con);
	struct vc_data *vc = vc_cons[0].d;
	KT_ASSERT(vc != nullptr);
	KT_EXPECT(vc->vc_sw == &dummy_con);
	KT_EXPECT(vc->vc_uni_pagedir_loc == &vc->vc_uni_pagedir);
	KT_EXPECT_EQ(vc->vc_cols, 80u);
	KT_EXPECT_EQ(vc->vc_rows, 25u);
	// Its ports are left to others.
	struct resource *ports = request_region(0x3C0, 32, "vgacon test");
	KT_EXPECT(ports != nullptr);
	if (ports)
		release_region(0x3C0, 32);
}

KTEST(vgacon, attributes_and_inversion)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	KT_EXPECT_EQ(vga_con.con_build_attr(vc, 0x07, 1, 0, 0, 0, 0), 0x07);
	KT_EXPECT_EQ(vga_con.con_build_attr(vc, 0x17, 0, 0, 0, 0, 0), 0x18);
	KT_EXPECT_EQ(vga_con.con_build_attr(vc, 0x1E, 1, 0, 0, 1, 0), 0x69);
	u16 cells[2] = {0x0741, 0x1E42};
	vga_con.con_invert_region(vc, cells, 2);
	KT_EXPECT_EQ(cells[0], 0x7041);
	KT_EXPECT_EQ(cells[1], 0x6942);
}

KTEST(vgacon, no_scroll_leaves_scrolling_to_the_console_layer)
{
	ConsoleLockGuard guard;
	struct vc_data *vc = vga_foreground();
	if (!vc)
		KT_SKIP("the foreground console is not on a VGA");
	if (vga_hardscroll_user_enable)
		KT_SKIP("booted without no-scroll");
	KT_EXPECT_EQ(vga_hardscroll_enabled, 0);
	KT_EXPECT_EQ(vga_con.con_scroll(vc, 0, 25, SM_UP, 1), 0);
	KT_EXPECT_EQ(vga_con.con_scroll(vc, 0, 25, SM_DOWN, 1), 0);
}

KTEST(vgacon, nomodeset_is_reported_to_display_drivers)
{
	KT_EXPECT_EQ(vgacon_text_force(), vgacon_text_mode_force != 0);
	if (!vgacon_text_mode_force)
		KT_SKIP("booted without nomodeset");
	KT_EXPECT(vgacon_text_force());
}
