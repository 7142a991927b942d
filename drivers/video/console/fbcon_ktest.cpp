// The framebuffer console over a test framebuffer in system memory drawn
// with the sys_* routines: take-over when it registers and give-back when
// it goes, glyph pixels in the cell's colours, scrolling by each method the
// framebuffer's abilities choose, the cursor, a font change, a resize,
// blanking by the driver and in software, the palette, and the sysfs
// files of the "fbcon" device. Every case holds the console lock while it
// draws and looks, so that the VT layer and the blink work stay out.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/ktest_fb.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_kern.h>

#include "fbcon_internal.h"

namespace {

constexpr u32 colour_value(int index) { return 0x111111u * static_cast<u32>(index); }

// A registered test framebuffer that draws into its memory, with the
// foreground console's screen text saved and put back at the end.
struct FbconCase {
	struct fb_ops ops = ktest_fb::ops;
	KtestFramebuffer fb;
	int registered = -ENODEV;
	u16 *saved_text = nullptr;
	unsigned saved_size = 0;
	unsigned saved_cursor_type = 0;

	explicit FbconCase(int flags = 0) : fb("ktest fbcon", flags)
	{
		if (!fb.ok())
			return;
		ops.fb_fillrect = sys_fillrect;
		ops.fb_copyarea = sys_copyarea;
		ops.fb_imageblit = sys_imageblit;
		fb.info()->fbops = &ops;
		auto *pseudo = static_cast<u32 *>(fb.info()->pseudo_palette);
		for (int i = 0; i < 16; i++)
			pseudo[i] = colour_value(i);
		registered = fb.register_now();
		ConsoleLockGuard guard;
		struct vc_data *vc = vc_cons[fg_console].d;
		saved_cursor_type = vc->vc_cursor_type;
		saved_size = vc->vc_screenbuf_size;
		saved_text = static_cast<u16 *>(kmalloc(saved_size, GFP_KERNEL));
		if (saved_text)
			memcpy(saved_text, vc->vc_screenbuf, saved_size);
	}
	~FbconCase()
	{
		{
			ConsoleLockGuard guard;
			struct vc_data *vc = vc_cons[fg_console].d;
			vc->vc_cursor_type = saved_cursor_type;
			if (saved_text && saved_size == vc->vc_screenbuf_size)
				memcpy(vc->vc_screenbuf, saved_text, saved_size);
		}
		kfree(saved_text);
		if (registered == 0)
			fb.unregister_now();
	}
	// The console shows on this framebuffer.
	bool shown() const
	{
		ConsoleLockGuard guard;
		return registered == 0 && con2fb_map[fg_console] == fb.info()->node && con_is_bound(&fb_con) &&
		       fbcon_ops_of(fb.info());
	}
	struct vc_data *vc() const { return vc_cons[fg_console].d; }
	struct fbcon_ops *fops() const { return fbcon_ops_of(fb.info()); }
	struct display *disp() const { return &fb_display[fg_console]; }
	u32 pixel(u32 x, u32 y) const
	{
		return reinterpret_cast<const u32 *>(fb.memory())[y * KtestFramebuffer::XRES + x];
	}
	// Whether visible cell (row, col) shows character ch in colours fg on bg.
	bool cell_shows(int row, int col, unsigned ch, int fg, int bg) const
	{
		struct vc_data *v = vc();
		u32 fw = v->vc_font.width, fh = v->vc_font.height, pitch = (fw + 7) / 8;
		const u8 *glyph = v->vc_font.data + ch * pitch * fh;
		int vrow = fbcon_virtual_row(disp(), row);
		for (u32 y = 0; y < fh; y++) {
			for (u32 x = 0; x < fw; x++) {
				bool set = glyph[y * pitch + x / 8] & (0x80 >> (x % 8));
				u32 want = colour_value(set ? fg : bg);
				if (pixel(static_cast<u32>(col) * fw + x, static_cast<u32>(vrow) * fh + y) != want)
					return false;
			}
		}
		return true;
	}
	// Fills the screen buffer with erase cells and clears the screen, the
	// cursor hidden so that its drawing stays out of the way.
	void blank_slate() const
	{
		struct vc_data *v = vc();
		v->vc_cursor_type = fbcon_rules::cursor_shape::none;
		u16 *cells = reinterpret_cast<u16 *>(v->vc_origin);
		for (unsigned i = 0; i < v->vc_rows * v->vc_cols; i++)
			cells[i] = v->vc_video_erase_char;
		fbcon_clear(v, 0, 0, static_cast<int>(v->vc_rows), static_cast<int>(v->vc_cols));
	}
	// Writes and draws one character per row: 'A' + row, attribute 0x1E.
	void letter_rows() const
	{
		struct vc_data *v = vc();
		for (int r = 0; r < static_cast<int>(v->vc_rows); r++) {
			u16 cell = static_cast<u16>(0x1E00 | ('A' + r));
			*fbcon_cell(v, r, 1) = cell;
			fbcon_putcs(v, fbcon_cell(v, r, 1), 1, r, 1);
		}
	}
	// Scrolls the whole screen one row as the VT layer does: the driver
	// first, and the buffer moved here when the driver only moved pixels.
	void scroll(int dir) const
	{
		struct vc_data *v = vc();
		int rows = static_cast<int>(v->vc_rows);
		if (fbcon_scroll(v, 0, rows, dir, 1))
			return;
		int erased = dir == SM_UP ? rows - 1 : 0;
		if (dir == SM_UP)
			memmove(fbcon_cell(v, 0, 0), fbcon_cell(v, 1, 0), (rows - 1) * v->vc_size_row);
		else
			memmove(fbcon_cell(v, 1, 0), fbcon_cell(v, 0, 0), (rows - 1) * v->vc_size_row);
		for (unsigned i = 0; i < v->vc_cols; i++)
			*fbcon_cell(v, erased, static_cast<int>(i)) = v->vc_video_erase_char;
	}
};

#define FBCON_CASE(name, ...)                                                      \
	FbconCase name{__VA_ARGS__};                                               \
	if (!name.fb.ok())                                                         \
		KT_SKIP("no memory for the test framebuffer");                     \
	if (name.registered == 0 && name.fb.info()->node != con2fb_map_boot[fg_console]) \
		KT_SKIP("another framebuffer holds the boot map's index");          \
	KT_ASSERT(name.shown())

} // namespace

KTEST(fbcon, takes_the_consoles_over_when_a_framebuffer_registers_and_gives_them_back)
{
	const struct consw *before;
	{
		ConsoleLockGuard guard;
		before = vc_cons[fg_console].d->vc_sw;
	}
	KT_ASSERT(before != &fb_con);
	{
		FBCON_CASE(c);
		ConsoleLockGuard guard;
		KT_EXPECT(c.vc()->vc_sw == &fb_con);
		KT_EXPECT_EQ(info_idx, c.fb.info()->node);
		KT_EXPECT_EQ(c.fops()->currcon, fg_console);
		KT_EXPECT_EQ(c.fb.driver()->open_calls, 1);
		// The screen in characters of the 8x8 font chosen for 64x32.
		KT_EXPECT_EQ(c.vc()->vc_font.width, 8u);
		KT_EXPECT_EQ(c.vc()->vc_cols, KtestFramebuffer::XRES / 8);
		KT_EXPECT_EQ(c.vc()->vc_rows, KtestFramebuffer::YRES / c.vc()->vc_font.height);
	}
	ConsoleLockGuard guard;
	KT_EXPECT(vc_cons[fg_console].d->vc_sw == before);
	KT_EXPECT(!con_is_bound(&fb_con));
	KT_EXPECT_EQ(info_idx, -1);
	KT_EXPECT_EQ(con2fb_map[fg_console], -1);
}

KTEST(fbcon, a_framebuffer_without_drawing_operations_is_left_alone)
{
	KtestFramebuffer fb("ktest plain");
	KT_ASSERT(fb.ok());
	KT_ASSERT_EQ(fb.register_now(), 0);
	ConsoleLockGuard guard;
	KT_EXPECT(!con_is_bound(&fb_con));
	KT_EXPECT_EQ(fb.driver()->open_calls, 0);
	KT_EXPECT_EQ(info_idx, -1);
}

KTEST(fbcon, text_is_drawn_as_glyph_pixels_in_the_cell_colours)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	c.blank_slate();
	// A run is drawn in the colours of its first cell.
	const u16 cells[] = {0x1E41, 0x4F42, 0x0723};
	fbcon_putcs(c.vc(), cells, 3, 1, 2);
	KT_EXPECT(c.cell_shows(1, 2, 'A', 0xE, 0x1));
	KT_EXPECT(c.cell_shows(1, 3, 'B', 0xE, 0x1));
	KT_EXPECT(c.cell_shows(1, 4, '#', 0xE, 0x1));
	fbcon_putcs(c.vc(), cells + 1, 1, 2, 3);
	KT_EXPECT(c.cell_shows(2, 3, 'B', 0xF, 0x4));
	fbcon_putcs(c.vc(), cells + 2, 1, 2, 4);
	KT_EXPECT(c.cell_shows(2, 4, '#', 0x7, 0x0));
	// Cells not drawn keep the background of the cleared screen.
	KT_EXPECT(c.cell_shows(0, 0, ' ', 0, 0));
	fbcon_putc(c.vc(), 0x2E5A, 3, 7);
	KT_EXPECT(c.cell_shows(3, 7, 'Z', 0xE, 0x2));
}

KTEST(fbcon, scrolling_up_and_down_moves_text_by_each_method)
{
	struct Case {
		const char *what;
		int flags;
		u16 scrollmode;
	};
	const Case cases[] = {
		{"redraw without acceleration", 0, fbcon_rules::scroll_method::redraw},
		{"move with fast reads", FB_FLAG_READS_FAST, fbcon_rules::scroll_method::move},
		{"pan with fast reads", FB_FLAG_READS_FAST | FB_FLAG_HW_YPAN, fbcon_rules::scroll_method::pan_move},
		{"pan and redraw", FB_FLAG_HW_YPAN, fbcon_rules::scroll_method::pan_redraw},
	};
	for (const Case &k : cases) {
		FBCON_CASE(c, k.flags);
		ConsoleLockGuard guard;
		struct vc_data *vc = c.vc();
		updatescrollmode(c.disp(), c.fb.info(), vc);
		KT_EXPECT_EQ(c.disp()->scrollmode, k.scrollmode);
		c.blank_slate();
		c.letter_rows();
		int rows = static_cast<int>(vc->vc_rows);
		int pans = c.fb.driver()->pan_calls;
		c.scroll(SM_UP);
		for (int r = 0; r < rows - 1; r++)
			KT_EXPECT(c.cell_shows(r, 1, 'A' + r + 1, 0xE, 0x1));
		KT_EXPECT(c.cell_shows(rows - 1, 1, ' ', 0, 0));
		bool pans_expected = k.flags & FB_FLAG_HW_YPAN;
		KT_EXPECT_EQ(c.fb.driver()->pan_calls > pans, pans_expected);
		KT_EXPECT_EQ(c.disp()->yscroll, pans_expected ? 1 : 0);
		c.scroll(SM_DOWN);
		KT_EXPECT(c.cell_shows(0, 1, ' ', 0, 0));
		for (int r = 1; r < rows; r++)
			KT_EXPECT(c.cell_shows(r, 1, 'A' + r, 0xE, 0x1));
		KT_EXPECT_EQ(c.disp()->yscroll, 0);
	}
}

KTEST(fbcon, panning_past_the_end_of_the_virtual_screen_starts_again_at_the_top)
{
	FBCON_CASE(c, FB_FLAG_READS_FAST | FB_FLAG_HW_YPAN);
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	updatescrollmode(c.disp(), c.fb.info(), vc);
	KT_ASSERT_EQ(c.disp()->scrollmode, fbcon_rules::scroll_method::pan_move);
	int rows = static_cast<int>(vc->vc_rows);
	int span = c.disp()->vrows - rows;
	KT_ASSERT(span > 0);
	c.blank_slate();
	c.letter_rows();
	for (int i = 0; i <= span; i++)
		c.scroll(SM_UP);
	KT_EXPECT(c.disp()->yscroll <= span);
	KT_EXPECT(c.disp()->yscroll >= 0);
	// What stays in the buffer is on screen at the rows it now has.
	for (int r = 0; r < rows; r++) {
		u16 cell = *fbcon_cell(vc, r, 1);
		if ((cell & 0xFF) != ' ')
			KT_EXPECT(c.cell_shows(r, 1, cell & 0xFF, 0xE, 0x1));
	}
}

KTEST(fbcon, a_scroll_count_larger_than_the_screen_clears_it)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	c.blank_slate();
	c.letter_rows();
	int rows = static_cast<int>(vc->vc_rows);
	KT_EXPECT_EQ(fbcon_scroll(vc, 0, rows, SM_UP, rows + 5), 1);
	for (int r = 0; r < rows; r++)
		KT_EXPECT(c.cell_shows(r, 1, ' ', 0, 0));
}

KTEST(fbcon, without_panning_or_a_history_buffer_scroll_back_is_refused)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	unsigned long top = softback_top;
	softback_top = 0;
	scrollback_phys_max = 0;
	KT_EXPECT_EQ(fbcon_scrolldelta(c.vc(), -1), -ENOSYS);
	softback_top = top;
}

KTEST(fbcon, the_cursor_is_drawn_and_erased_on_its_cell)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	c.blank_slate();
	const u16 cell = 0x1E41;
	*fbcon_cell(vc, 2, 3) = cell;
	fbcon_putcs(vc, &cell, 1, 2, 3);
	unsigned x = vc->vc_x, y = vc->vc_y;
	unsigned long pos = vc->vc_pos;
	vc->vc_x = 3;
	vc->vc_y = 2;
	vc->vc_pos = reinterpret_cast<unsigned long>(fbcon_cell(vc, 2, 3));
	vc->vc_cursor_type = fbcon_rules::cursor_shape::lower_half;
	c.fops()->cursor_reset = 1;
	fbcon_cursor(vc, CM_DRAW);
	KT_EXPECT(!c.cell_shows(2, 3, 'A', 0xE, 0x1));
	KT_EXPECT(c.fops()->cursor_state.enable);
	fbcon_cursor(vc, CM_ERASE);
	KT_EXPECT(c.cell_shows(2, 3, 'A', 0xE, 0x1));
	KT_EXPECT_EQ(c.fops()->cursor_flash, 0);
	vc->vc_cursor_type = fbcon_rules::cursor_shape::none;
	vc->vc_x = x;
	vc->vc_y = y;
	vc->vc_pos = pos;
}

KTEST(fbcon, a_user_font_is_loaded_shared_read_back_and_replaced)
{
	FBCON_CASE(c);
	const u32 count = 256, pitch = 1;
	auto *glyphs = static_cast<u8 *>(kzalloc(count * 32 * pitch, GFP_KERNEL));
	KT_ASSERT(glyphs);
	// Glyph i has every row equal to i.
	for (u32 i = 0; i < count; i++)
		for (u32 r = 0; r < 8; r++)
			glyphs[i * 32 + r] = static_cast<u8>(i);
	struct console_font font = {8, 8, count, glyphs};
	{
		ConsoleLockGuard guard;
		struct vc_data *vc = c.vc();
		KT_ASSERT_EQ(fbcon_set_font(vc, &font, 0), 0);
		KT_EXPECT_EQ(c.disp()->userfont, 1);
		KT_EXPECT_EQ(fbcon_font_refcount(c.disp()->fontdata), 1u);
		KT_EXPECT_EQ(fbcon_font_charcount(c.disp()->fontdata), count);
		c.blank_slate();
		const u16 cell = 0x1E5A;
		fbcon_putcs(vc, &cell, 1, 0, 0);
		KT_EXPECT(c.cell_shows(0, 0, 0x5A, 0xE, 0x1));
		// Loading the same glyphs again shares the copy in use.
		u8 *data = c.disp()->fontdata;
		KT_ASSERT_EQ(fbcon_set_font(vc, &font, 0), 0);
		KT_EXPECT(c.disp()->fontdata == data);
		KT_EXPECT_EQ(fbcon_font_refcount(data), 1u);
		// Read back in the console font layout.
		auto *out = static_cast<u8 *>(kzalloc(count * 32, GFP_KERNEL));
		KT_ASSERT(out);
		struct console_font back = {0, 0, 0, out};
		KT_EXPECT_EQ(fbcon_get_font(vc, &back), 0);
		KT_EXPECT_EQ(back.charcount, 256u);
		KT_EXPECT_EQ(memcmp(out, glyphs, count * 32), 0);
		kfree(out);
		struct console_font refused = {7, 8, count, glyphs};
		c.fb.info()->pixmap.blit_x = 1u << 7;
		KT_EXPECT_EQ(fbcon_set_font(vc, &refused, 0), -EINVAL);
		c.fb.info()->pixmap.blit_x = ~0u;
		struct console_font def = {};
		KT_EXPECT_EQ(fbcon_set_def_font(vc, &def, nullptr), 0);
		KT_EXPECT_EQ(c.disp()->userfont, 0);
		KT_EXPECT_EQ(def.width, 8u);
	}
	kfree(glyphs);
}

KTEST(fbcon, a_resize_within_one_character_changes_no_mode)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	int checks = c.fb.driver()->check_calls;
	KT_EXPECT_EQ(fbcon_resize(vc, vc->vc_cols, vc->vc_rows, 0), 0);
	KT_EXPECT_EQ(c.fb.driver()->check_calls, checks);
	// Far larger than any mode of the list: refused.
	KT_EXPECT_EQ(fbcon_resize(vc, 400, 300, 0), -EINVAL);
}

namespace {
constinit int console_blank_events;
int count_console_blank(struct notifier_block *, unsigned long action, void *)
{
	if (action == FB_NOTIFY_CONSOLE_BLANK)
		console_blank_events++;
	return 0;
}
} // namespace

KTEST(fbcon, blanking_asks_the_driver_and_falls_back_to_a_black_screen)
{
	FBCON_CASE(c);
	struct notifier_block listener = {count_console_blank, nullptr, -1};
	fb_register_client(&listener);
	{
		ConsoleLockGuard guard;
		struct vc_data *vc = c.vc();
		c.blank_slate();
		c.letter_rows();
		int calls = c.fb.driver()->blank_calls;
		KT_EXPECT_EQ(fbcon_blank(vc, 1, 0), 0);
		KT_EXPECT_EQ(c.fb.driver()->blank_calls, calls + 1);
		KT_EXPECT_EQ(c.fb.driver()->last_blank, 1);
		KT_EXPECT_EQ(c.fops()->blank_state, 1);
		KT_EXPECT(!(c.fops()->flags & fbcon_flag::cursor_timer));
		KT_EXPECT_EQ(fbcon_blank(vc, 0, 0), 0);
		KT_EXPECT_EQ(c.fops()->blank_state, 0);
		KT_EXPECT(c.cell_shows(0, 1, 'A', 0xE, 0x1));
		// A driver that cannot blank gets a black screen from the console.
		console_blank_events = 0;
		c.fb.driver()->blank_result = -EINVAL;
		KT_EXPECT_EQ(fbcon_blank(vc, 1, 0), 0);
		KT_EXPECT_EQ(console_blank_events, 1);
		for (int r = 0; r < static_cast<int>(vc->vc_rows); r++)
			KT_EXPECT(c.cell_shows(r, 1, ' ', 0, 0));
		c.fb.driver()->blank_result = 0;
		fbcon_blank(vc, 0, 0);
	}
	fb_unregister_client(&listener);
}

KTEST(fbcon, the_palette_is_loaded_from_the_console_colours)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	int calls = c.fb.driver()->setcolreg_calls;
	KT_EXPECT_EQ(fbcon_load_palette(vc, color_table), 0);
	KT_EXPECT_EQ(c.fb.driver()->setcolreg_calls, calls + 16);
	for (int i = 0; i < 16; i++) {
		int j = color_table[i];
		KT_EXPECT_EQ(c.fb.driver()->palette[j][0], vc->vc_palette[3 * i] * 257);
		KT_EXPECT_EQ(c.fb.driver()->palette[j][2], vc->vc_palette[3 * i + 2] * 257);
	}
	// An inactive framebuffer takes no palette.
	c.fops()->graphics = 1;
	KT_EXPECT_EQ(fbcon_load_palette(vc, color_table), -EINVAL);
	c.fops()->graphics = 0;
}

KTEST(fbcon, the_blink_timer_runs_and_the_cursor_blink_file_turns_it_off)
{
	KtestPrivateFiles files;
	KtestSysfsMount mount{"/ktest_fbconsys"};
	KT_ASSERT(mount.mounted());
	FBCON_CASE(c);
	char buf[16];
	const char *blink = "/ktest_fbconsys/class/graphics/fbcon/cursor_blink";
	const char *rotate = "/ktest_fbconsys/class/graphics/fbcon/rotate";
	KT_ASSERT(ktest_read_text(blink, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(strcmp(buf, "1\n"), 0);
	KT_EXPECT_EQ(ktest_write_text(blink, "0"), 1);
	KT_EXPECT(ktest_read_text(blink, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(strcmp(buf, "0\n"), 0);
	KT_EXPECT_EQ(fbcon_cursor_noblink, 1);
	KT_EXPECT_EQ(ktest_write_text(blink, "1"), 1);
	KT_EXPECT(ktest_read_text(blink, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(strcmp(buf, "1\n"), 0);
	KT_EXPECT(ktest_read_text(rotate, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(strcmp(buf, "0\n"), 0);
}

KTEST(fbcon, the_console_map_is_read_and_refused_for_an_empty_slot)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	struct fb_con2fbmap map = {static_cast<unsigned>(fg_console) + 1, 99};
	struct fb_event event = {c.fb.info(), &map};
	fb_notifier_call_chain(FB_NOTIFY_GET_CONSOLE_MAP, &event);
	KT_EXPECT_EQ(map.framebuffer, static_cast<unsigned>(c.fb.info()->node));
	int empty = -1;
	for (int i = 0; i < fb_device::registry_size && empty < 0; i++)
		if (!registered_fb[i])
			empty = i;
	KT_ASSERT(empty >= 0);
	KT_EXPECT_EQ(set_con2fb_map(fg_console, empty, 1), -EINVAL);
	KT_EXPECT_EQ(set_con2fb_map(fg_console, c.fb.info()->node, 1), 0);
}

KTEST(fbcon, rows_scrolled_off_are_shown_again_when_the_view_goes_back)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	if (!softback_top)
		KT_SKIP("no memory for the history buffer");
	c.blank_slate();
	c.letter_rows();
	c.scroll(SM_UP);
	KT_EXPECT_EQ(fbcon_scrolldelta(vc, -1), 0);
	KT_EXPECT_EQ(softback_lines, 1);
	KT_EXPECT(c.cell_shows(0, 1, 'A', 0xE, 0x1));
	KT_EXPECT(c.cell_shows(1, 1, 'B', 0xE, 0x1));
	// The view cannot go back past the oldest row kept.
	fbcon_scrolldelta(vc, -1000);
	KT_EXPECT(softback_lines >= 1);
	KT_EXPECT(softback_curr == softback_top);
	KT_EXPECT_EQ(fbcon_set_origin(vc), 0);
	KT_EXPECT_EQ(softback_lines, 0);
	KT_EXPECT(c.cell_shows(0, 1, 'B', 0xE, 0x1));
	// A console switch discards the history.
	fbcon_softback_reset();
	KT_EXPECT(softback_in == softback_buf);
	KT_EXPECT(softback_top == softback_buf);
	KT_EXPECT_EQ(softback_lines, 0);
}

// Booted with "fbcon=vc:2-6,rotate:7 fbcon=scrollback:64k,font:VGA8x16".
KTEST_MANUAL(fbcon, the_console_range_option_takes_over_only_those_consoles)
{
	KT_EXPECT_EQ(first_fb_vc, 1);
	KT_EXPECT_EQ(last_fb_vc, 5);
	KT_EXPECT_EQ(fbcon_is_default, 0);
	KT_EXPECT_EQ(initial_rotation, 0);
	KT_EXPECT_EQ(fbcon_softback_size, 65536);
	KT_EXPECT_EQ(fontname[0], '\0');
	const struct consw *before;
	{
		ConsoleLockGuard guard;
		before = vc_cons[0].d->vc_sw;
	}
	FbconCase c;
	KT_ASSERT_EQ(c.registered, 0);
	{
		ConsoleLockGuard guard;
		KT_EXPECT(con_is_bound(&fb_con));
		KT_EXPECT(vc_cons[0].d->vc_sw == before);
		KT_EXPECT_EQ(con2fb_map[0], -1);
		for (int i = 1; i <= 5; i++)
			KT_EXPECT_EQ(con2fb_map[i], c.fb.info()->node);
		KT_EXPECT_EQ(con2fb_map[6], -1);
	}
	KT_EXPECT_EQ(c.fb.unregister_now(), 0);
	c.registered = -ENODEV;
	ConsoleLockGuard guard;
	KT_EXPECT(!con_is_bound(&fb_con));
}

KTEST(fbcon, mode_events_refuse_deleting_the_mode_in_use_and_report_glyph_needs)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	struct fb_info *info = c.fb.info();
	struct fb_videomode mode;
	fb_var_to_videomode(&mode, &info->var);
	struct fb_event event = {info, &mode};
	KT_EXPECT_EQ(fbcon_event_notify(nullptr, FB_NOTIFY_MODE_DELETE, &event), 1);
	struct fb_videomode other = mode;
	other.xres = 640;
	event.data = &other;
	KT_EXPECT_EQ(fbcon_event_notify(nullptr, FB_NOTIFY_MODE_DELETE, &event), 0);
	// The foreground console's 8x8 font of 256 characters.
	struct fb_blit_caps caps = {};
	event.data = &caps;
	KT_EXPECT_EQ(fbcon_event_notify(nullptr, FB_NOTIFY_GET_REQUIREMENTS, &event), 0);
	KT_EXPECT_EQ(caps.x, 1u << 7);
	KT_EXPECT_EQ(caps.y, 1u << 7);
	KT_EXPECT_EQ(caps.len, 256u);
	// For all consoles the needs are added to what is asked already.
	caps = {1u << 11, 0, 512, 1};
	fbcon_event_notify(nullptr, FB_NOTIFY_GET_REQUIREMENTS, &event);
	KT_EXPECT_EQ(caps.x, (1u << 11) | (1u << 7));
	KT_EXPECT_EQ(caps.len, 512u);
	// Suspension erases the cursor.
	c.fops()->cursor_flash = 1;
	event.data = nullptr;
	fbcon_event_notify(nullptr, FB_NOTIFY_SUSPEND, &event);
	KT_EXPECT_EQ(c.fops()->cursor_flash, 0);
}

KTEST(fbcon, the_rotate_file_turns_the_console_and_its_size)
{
	KtestPrivateFiles files;
	KtestSysfsMount mount{"/ktest_fbconrot"};
	KT_ASSERT(mount.mounted());
	FBCON_CASE(c);
	const char *rotate = "/ktest_fbconrot/class/graphics/fbcon/rotate";
	char buf[16];
	KT_EXPECT_EQ(ktest_write_text(rotate, "1"), 1);
	KT_EXPECT(ktest_read_text(rotate, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(strcmp(buf, "1\n"), 0);
	{
		ConsoleLockGuard guard;
		KT_EXPECT_EQ(c.vc()->vc_cols, KtestFramebuffer::YRES / 8);
		KT_EXPECT_EQ(c.vc()->vc_rows, KtestFramebuffer::XRES / 8);
	}
	// Values of 4 and above mean upright.
	KT_EXPECT_EQ(ktest_write_text(rotate, "9"), 1);
	KT_EXPECT(ktest_read_text(rotate, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(strcmp(buf, "0\n"), 0);
	ConsoleLockGuard guard;
	KT_EXPECT_EQ(c.vc()->vc_cols, KtestFramebuffer::XRES / 8);
	KT_EXPECT_EQ(c.vc()->vc_rows, KtestFramebuffer::YRES / 8);
}

namespace {
int refuse_release(struct fb_info *, int) { return -EBUSY; }
} // namespace

KTEST(fbcon, remapping_between_two_framebuffers_and_unbinding_the_first)
{
	FBCON_CASE(a);
	FbconCase b;
	KT_ASSERT_EQ(b.registered, 0);
	int na = a.fb.info()->node, nb = b.fb.info()->node;
	int other = fg_console == 0 ? 1 : 0;
	// Remaps write the boot map; it is put back however the case ends.
	struct BootMapBack {
		s8 saved[fbcon_rules::fbcon_limit::consoles];
		BootMapBack() { memcpy(saved, con2fb_map_boot, sizeof(saved)); }
		~BootMapBack()
		{
			ConsoleLockGuard guard;
			memcpy(con2fb_map_boot, saved, sizeof(saved));
		}
	} boot_map_back;
	{
		ConsoleLockGuard guard;
		// The default boot map names only the first: the second takes none.
		KT_EXPECT_EQ(con2fb_map[fg_console], na);
		KT_EXPECT(!fbcon_ops_of(b.fb.info()));
		KT_EXPECT_EQ(set_con2fb_map(fg_console, nb, 1), 0);
		KT_EXPECT_EQ(con2fb_map[fg_console], nb);
		KT_EXPECT_EQ(con2fb_map_boot[fg_console], nb);
		KT_EXPECT(fbcon_ops_of(b.fb.info()) != nullptr);
		KT_EXPECT_EQ(con2fb_map[other], na);
		// Leaving the second, which no other console uses, releases it; a
		// release its driver refuses leaves the console where it was.
		b.ops.fb_release = refuse_release;
		KT_EXPECT_EQ(set_con2fb_map(fg_console, na, 1), -ENODEV);
		KT_EXPECT_EQ(con2fb_map[fg_console], nb);
		KT_EXPECT(fbcon_ops_of(b.fb.info()) != nullptr);
		b.ops.fb_release = ktest_fb::release;
	}
	// Unbinding the first moves its consoles to the second.
	KT_EXPECT_EQ(a.fb.unregister_now(), 0);
	a.registered = -ENODEV;
	ConsoleLockGuard guard;
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		KT_EXPECT_EQ(con2fb_map[i], nb);
	KT_EXPECT_EQ(info_idx, nb);
	KT_EXPECT(con_is_bound(&fb_con));
}

KTEST(fbcon, a_font_of_another_row_length_drops_the_history_and_writes_inside_it)
{
	FBCON_CASE(c);
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	if (!softback_top)
		KT_SKIP("no memory for the history buffer");
	// The history is moved into a buffer of the same size followed by a
	// guard pattern, which every write must leave alone.
	const size_t size = static_cast<size_t>(fbcon_softback_size), guard_size = 4096;
	auto *ring = static_cast<u8 *>(kmalloc(size + guard_size, GFP_KERNEL));
	KT_ASSERT(ring);
	memset(ring + size, 0x5A, guard_size);
	unsigned long saved = softback_buf;
	softback_buf = softback_top = softback_curr = softback_in = reinterpret_cast<unsigned long>(ring);
	fbcon_update_softback(vc);
	c.blank_slate();
	// Three rows of history at the 8-pixel font's row length.
	for (int i = 0; i < 3; i++)
		c.scroll(SM_UP);
	KT_EXPECT(softback_in == softback_buf + 3 * vc->vc_size_row);
	const u32 count = 256, pitch = 2;
	auto *glyphs = static_cast<u8 *>(kzalloc(count * 32 * pitch, GFP_KERNEL));
	struct console_font font = {12, 12, count, glyphs};
	bool loaded = glyphs && fbcon_set_font(vc, &font, 0) == 0;
	if (loaded) {
		KT_EXPECT_EQ(vc->vc_font.width, 12u);
		KT_EXPECT(softback_in == softback_buf);
		KT_EXPECT(softback_top == softback_buf);
		// More than the whole ring at the new row length.
		int rows = static_cast<int>(size / vc->vc_size_row) + 8;
		for (int i = 0; i < rows; i++)
			c.scroll(SM_UP);
		KT_EXPECT(softback_in + vc->vc_size_row <= softback_end);
		KT_EXPECT(softback_end <= softback_buf + size);
	}
	struct console_font def = {};
	KT_EXPECT_EQ(fbcon_set_def_font(vc, &def, nullptr), 0);
	// The same with the row length changed under the history by no
	// redraw: three rows at 16 bytes, then the ring's end set again for
	// 10-byte rows, which leaves no whole number of rows to the end.
	fbcon_softback_reset();
	for (int i = 0; i < 3; i++)
		c.scroll(SM_UP);
	unsigned row = vc->vc_size_row;
	vc->vc_size_row = 10;
	fbcon_update_softback(vc);
	KT_EXPECT(softback_in == softback_buf);
	int rows = static_cast<int>(size / vc->vc_size_row) + 8;
	for (int i = 0; i < rows; i++)
		c.scroll(SM_UP);
	KT_EXPECT(softback_in + vc->vc_size_row <= softback_end);
	vc->vc_size_row = row;
	bool intact = true;
	for (size_t i = 0; i < guard_size; i++)
		intact = intact && ring[size + i] == 0x5A;
	KT_EXPECT(intact);
	softback_buf = softback_top = softback_curr = softback_in = saved;
	fbcon_update_softback(vc);
	kfree(ring);
	kfree(glyphs);
	KT_ASSERT(loaded);
}

KTEST(fbcon, copying_a_font_of_another_size_is_refused)
{
	FBCON_CASE(c);
	KtestOwnConsole own(41);
	if (!own.vc)
		KT_SKIP("console 41 is in use or could not be made");
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	int other = static_cast<int>(own.vc->vc_num);
	struct vc_data *ovc = own.vc;
	KT_ASSERT(ovc && fb_display[other].fontdata);
	KT_ASSERT_EQ(ovc->vc_font.height, 8u);
	const u32 count = 256;
	auto *glyphs = static_cast<u8 *>(kzalloc(count * 32, GFP_KERNEL));
	KT_ASSERT(glyphs);
	struct console_font font = {8, 16, count, glyphs};
	KT_EXPECT_EQ(fbcon_set_font(vc, &font, 0), 0);
	u8 *mine = c.disp()->fontdata;
	// An 8x8 font of 2,048 bytes would be read as 16 rows, 4,096 bytes.
	KT_EXPECT_EQ(fbcon_copy_font(vc, other), -EINVAL);
	KT_EXPECT(c.disp()->fontdata == mine);
	KT_EXPECT_EQ(vc->vc_font.height, 16u);
	struct console_font def = {};
	KT_EXPECT_EQ(fbcon_set_def_font(vc, &def, nullptr), 0);
	// A font of the same size is copied.
	KT_EXPECT_EQ(fbcon_copy_font(vc, other), 0);
	KT_EXPECT(vc->vc_font.data == fb_display[other].fontdata);
	kfree(glyphs);
}

KTEST(fbcon, fonts_of_one_size_but_other_heights_or_counts_are_not_shared)
{
	FBCON_CASE(c);
	KtestOwnConsole own(41);
	if (!own.vc)
		KT_SKIP("console 41 is in use or could not be made");
	ConsoleLockGuard guard;
	struct vc_data *vc = c.vc();
	int other = static_cast<int>(own.vc->vc_num);
	struct vc_data *ovc = own.vc;
	KT_ASSERT(ovc && fbcon_info_of(other) == c.fb.info());
	// 256 glyphs of 16 rows and 512 of 8 rows with the same packed bytes.
	auto *tall = static_cast<u8 *>(kzalloc(256 * 32, GFP_KERNEL));
	auto *many = static_cast<u8 *>(kzalloc(512 * 32, GFP_KERNEL));
	bool made = tall && many;
	if (made) {
		for (u32 i = 0; i < 256; i++)
			for (u32 r = 0; r < 16; r++)
				tall[i * 32 + r] = static_cast<u8>(i * 16 + r + i / 16);
		for (u32 j = 0; j < 512; j++)
			for (u32 r = 0; r < 8; r++)
				many[j * 32 + r] = static_cast<u8>(j * 8 + r + j / 32);
		struct console_font tall_font = {8, 16, 256, tall};
		struct console_font many_font = {8, 8, 512, many};
		KT_EXPECT_EQ(fbcon_set_font(vc, &tall_font, 0), 0);
		KT_EXPECT_EQ(fbcon_set_font(ovc, &many_font, 0), 0);
		KT_EXPECT(fb_display[other].fontdata != c.disp()->fontdata);
		KT_EXPECT_EQ(fbcon_font_charcount(fb_display[other].fontdata), 512u);
		KT_EXPECT_EQ(fbcon_font_refcount(c.disp()->fontdata), 1u);
		struct console_font def = {};
		KT_EXPECT_EQ(fbcon_set_def_font(ovc, &def, nullptr), 0);
		KT_EXPECT_EQ(fbcon_set_def_font(vc, &def, nullptr), 0);
	}
	kfree(tall);
	kfree(many);
	KT_ASSERT(made);
}

namespace {
// The console range shrunk for a case and put back at its end.
struct RangeBack {
	int first = first_fb_vc, last = last_fb_vc;
	~RangeBack()
	{
		ConsoleLockGuard guard;
		first_fb_vc = first;
		last_fb_vc = last;
	}
};
} // namespace

KTEST(fbcon, a_remap_of_a_console_outside_the_range_is_refused)
{
	FBCON_CASE(a);
	FbconCase b;
	KT_ASSERT_EQ(b.registered, 0);
	RangeBack range;
	ConsoleLockGuard guard;
	KT_ASSERT(fg_console < fbcon_rules::fbcon_limit::consoles - 1);
	int outside = fbcon_rules::fbcon_limit::consoles - 1;
	last_fb_vc = outside - 1;
	KT_EXPECT_EQ(set_con2fb_map(outside, b.fb.info()->node, 1), -EINVAL);
	KT_EXPECT(!fbcon_ops_of(b.fb.info()));
	KT_EXPECT_EQ(set_con2fb_map(-1, b.fb.info()->node, 1), -EINVAL);
}

KTEST(fbcon, a_refused_release_gives_back_the_new_framebuffers_console_data)
{
	FBCON_CASE(a);
	FbconCase b;
	KT_ASSERT_EQ(b.registered, 0);
	RangeBack range;
	ConsoleLockGuard guard;
	// Only the foreground console is in the range, so that leaving the
	// first framebuffer releases it; its driver refuses.
	first_fb_vc = last_fb_vc = fg_console;
	KT_EXPECT(!fbcon_ops_of(b.fb.info()));
	a.ops.fb_release = refuse_release;
	KT_EXPECT_EQ(set_con2fb_map(fg_console, b.fb.info()->node, 1), -ENODEV);
	a.ops.fb_release = ktest_fb::release;
	KT_EXPECT_EQ(con2fb_map[fg_console], a.fb.info()->node);
	KT_EXPECT(!fbcon_ops_of(b.fb.info()));
	KT_EXPECT(fbcon_ops_of(a.fb.info()) != nullptr);
}

KTEST(fbcon, a_console_that_goes_away_keeps_no_mode_of_the_list)
{
	FBCON_CASE(c);
	unsigned num = 40;
	KtestOwnConsole own(num);
	if (!own.vc)
		KT_SKIP("console 40 is in use or could not be made");
	{
		ConsoleLockGuard guard;
		KT_ASSERT(fbcon_info_of(static_cast<int>(num)) == c.fb.info());
		KT_ASSERT(fb_display[num].mode != nullptr);
	}
	own.release();
	ConsoleLockGuard guard;
	KT_EXPECT(fb_display[num].mode == nullptr);
}

namespace {
constinit int blink_draws = 0;
void count_cursor(struct vc_data *, struct fb_info *, int, int, int, int) { blink_draws++; }
} // namespace

KTEST(fbcon, the_blink_work_leaves_an_inactive_framebuffer_alone)
{
	FBCON_CASE(c);
	void (*saved)(struct vc_data *, struct fb_info *, int, int, int, int);
	{
		ConsoleLockGuard guard;
		saved = c.fops()->cursor;
		c.fops()->cursor = count_cursor;
		blink_draws = 0;
		c.vc()->vc_deccm = 1;
	}
	// The work takes the console lock itself; on an active framebuffer
	// it draws.
	fb_flashcursor(&c.fb.info()->queue);
	{
		ConsoleLockGuard guard;
		KT_EXPECT(blink_draws >= 1);
		blink_draws = 0;
		c.fops()->graphics = 1;
	}
	fb_flashcursor(&c.fb.info()->queue);
	ConsoleLockGuard guard;
	KT_EXPECT_EQ(blink_draws, 0);
	c.fops()->graphics = 0;
	c.fops()->cursor = saved;
}
