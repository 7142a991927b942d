// The framebuffer console's drawing back ends, driven directly on a
// console record over a framebuffer in system memory drawn by the sys_*
// routines: glyphs upright and in each rotation at their cells, runs split
// over the scratch buffer, glyphs packed bit by bit, blocks moved and
// cleared, the border cleared, the cursor drawn and erased (by the driver
// or in software), rotated glyphs built once per font and rotation,
// attributes on a monochrome framebuffer, panning, and tiles through a
// driver that records them. Pixels are read back from the frame memory.
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/ktest.h>
#include <varno/ktest_fb.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "bitblit.h"
#include "fbcon.h"

namespace {

constexpr u32 MARK = 0x5A5A5A5A;  // frame memory nothing drew on
constexpr u32 GLYPHS = 256;

// What the drawing driver was asked.
struct Calls {
	int fills, copies, images, cursors, settile, tilecopy, tilefill, tileblit, tilecursor;
	struct fb_image last_image;
	u32 image_widths[8];
	u32 image_x[8];
	u32 image_y[8];
	struct fb_cursor last_cursor;
	int cursor_result; // what the driver's cursor answers
	struct fb_tilemap tilemap;
	struct fb_tilearea tilearea;
	struct fb_tilerect tilerect;
	struct fb_tileblit tileblit_req;
	u32 tile_indices[8];
	struct fb_tilecursor tilecursor_req;
};

Calls *calls;

void record_fill(struct fb_info *info, const struct fb_fillrect *rect)
{
	calls->fills++;
	sys_fillrect(info, rect);
}

void record_copy(struct fb_info *info, const struct fb_copyarea *area)
{
	calls->copies++;
	sys_copyarea(info, area);
}

void record_image(struct fb_info *info, const struct fb_image *image)
{
	if (calls->images < 8) {
		calls->image_widths[calls->images] = image->width;
		calls->image_x[calls->images] = image->dx;
		calls->image_y[calls->images] = image->dy;
	}
	calls->images++;
	calls->last_image = *image;
	sys_imageblit(info, image);
}

int record_cursor(struct fb_info *, struct fb_cursor *cursor)
{
	calls->cursors++;
	calls->last_cursor = *cursor;
	return calls->cursor_result;
}

// A tile operation that counts its calls and keeps its last request.
template <typename Request, int Calls::*Count, Request Calls::*Last>
void record_tile(struct fb_info *, Request *request)
{
	calls->*Count += 1;
	calls->*Last = *request;
}

void record_tileblit(struct fb_info *info, struct fb_tileblit *blit)
{
	record_tile<struct fb_tileblit, &Calls::tileblit, &Calls::tileblit_req>(info, blit);
	for (u32 i = 0; i < blit->length && i < 8; i++)
		calls->tile_indices[i] = blit->indices[i];
}

constinit struct fb_tile_ops recording_tile_ops = {
	.fb_settile = record_tile<struct fb_tilemap, &Calls::settile, &Calls::tilemap>,
	.fb_tilecopy = record_tile<struct fb_tilearea, &Calls::tilecopy, &Calls::tilearea>,
	.fb_tilefill = record_tile<struct fb_tilerect, &Calls::tilefill, &Calls::tilerect>,
	.fb_tileblit = record_tileblit,
	.fb_tilecursor = record_tile<struct fb_tilecursor, &Calls::tilecursor, &Calls::tilecursor_req>,
	.fb_get_tilemax = nullptr,
};

// The glyph of character c: a pattern no rotation or mirror leaves
// unchanged, different for every character.
u8 glyph_row(u32 c, u32 row, u32 fw, u32 byte)
{
	u32 bits = (row == 0 ? 0xF0000000u : row == 1 ? 0x80000000u : 0) | (0x80000000u >> ((c + row) % fw));
	u32 mask = fw >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> fw);
	return u8(((bits & mask) >> (24 - 8 * byte)) & 0xFF);
}

// A console of its own over the 64 x 32 test framebuffer, with its
// console data and display, a font of fw x fh glyphs, drawing through the
// recording operations above, and the frame memory marked.
class DrawFixture {
public:
	DrawFixture(u32 fw, u32 fh, int rotate = fbcon_rules::fb_rotation::upright, u32 pixmap_size = 8192)
	{
		calls_ = {};
		calls = &calls_;
		if (!fb_.ok())
			return;
		info_ = fb_.info();
		ops_table_ = *info_->fbops;
		ops_table_.fb_fillrect = record_fill;
		ops_table_.fb_copyarea = record_copy;
		ops_table_.fb_imageblit = record_image;
		info_->fbops = &ops_table_;
		for (u32 i = 0; i < 16; i++)
			static_cast<u32 *>(info_->pseudo_palette)[i] = 0x11111111u * i;
		info_->pixmap.addr = static_cast<u8 *>(kmalloc(pixmap_size, GFP_KERNEL));
		info_->pixmap.size = pixmap_size;
		info_->pixmap.buf_align = 1;
		info_->pixmap.scan_align = 1;
		info_->pixmap.access_align = 32;
		vc_ = static_cast<struct vc_data *>(kzalloc(sizeof(struct vc_data), GFP_KERNEL));
		ops_ = static_cast<struct fbcon_ops *>(kzalloc(sizeof(struct fbcon_ops), GFP_KERNEL));
		u32 cell = fbcon_rules::glyph_size(fw, fh);
		font_ = static_cast<u8 *>(kzalloc(cell * GLYPHS, GFP_KERNEL));
		if (!info_->pixmap.addr || !vc_ || !ops_ || !font_)
			return;
		for (u32 c = 0; c < GLYPHS; c++)
			for (u32 row = 0; row < fh; row++)
				for (u32 b = 0; b < fbcon_rules::glyph_pitch(fw); b++)
					font_[c * cell + row * fbcon_rules::glyph_pitch(fw) + b] = glyph_row(c, row, fw, b);
		bool quarter = rotate == fbcon_rules::fb_rotation::clockwise || rotate == fbcon_rules::fb_rotation::counter_clockwise;
		vc_->vc_font = {fw, fh, GLYPHS, font_};
		vc_->vc_cols = (quarter ? KtestFramebuffer::YRES : KtestFramebuffer::XRES) / fw;
		vc_->vc_rows = (quarter ? KtestFramebuffer::XRES : KtestFramebuffer::YRES) / fh;
		vc_->vc_can_do_color = 1;
		vc_->vc_video_erase_char = 0x3720; // background 3, foreground 7
		vc_->vc_pos = reinterpret_cast<unsigned long>(&cursor_cell_);
		display_.fontdata = font_;
		display_.scrollmode = fbcon_rules::scroll_method::move;
		display_.con_rotate = rotate;
		display_.cursor_shape = -1;
		ops_->p = &display_;
		ops_->cur_rotate = -1;
		ops_->rotate = rotate;
		ops_->var = info_->var;
		info_->fbcon_par = ops_;
		fbcon_set_bitops(ops_);
		if (rotate != fbcon_rules::fb_rotation::upright) {
			fbcon_set_rotate(ops_);
			if (ops_->rotate_font(info_, vc_))
				return;
		}
		mark();
		ok_ = true;
	}
	~DrawFixture()
	{
		if (ops_) {
			kfree(const_cast<char *>(ops_->cursor_state.mask));
			kfree(ops_->cursor_data);
			kfree(ops_->fontbuffer);
			kfree(ops_->cursor_src);
			kfree(ops_);
		}
		if (info_) {
			info_->fbcon_par = nullptr;
			kfree(info_->pixmap.addr);
			info_->pixmap.addr = nullptr;
		}
		kfree(font_);
		kfree(vc_);
		calls = nullptr;
	}
	DrawFixture(const DrawFixture &) = delete;
	DrawFixture &operator=(const DrawFixture &) = delete;

	bool ok() const { return ok_; }
	struct fb_info *info() const { return info_; }
	struct vc_data *vc() const { return vc_; }
	struct fbcon_ops *ops() const { return ops_; }
	struct display *display() { return &display_; }
	Calls &calls_made() { return calls_; }
	struct fb_ops &driver_ops() { return ops_table_; }
	KtestFramebuffer &fb() { return fb_; }
	u16 cursor_cell_ = 0;

	void mark()
	{
		u32 *p = reinterpret_cast<u32 *>(fb_.memory());
		for (u32 i = 0; i < KtestFramebuffer::MEMORY / 4; i++)
			p[i] = MARK;
	}
	u32 pixel(u32 x, u32 y) const
	{
		return reinterpret_cast<const u32 *>(fb_.memory())[y * KtestFramebuffer::XRES + x];
	}
	bool glyph_bit(u32 c, u32 x, u32 y) const
	{
		u32 pitch = fbcon_rules::glyph_pitch(vc_->vc_font.width);
		u8 byte = font_[c * fbcon_rules::glyph_size(vc_->vc_font.width, vc_->vc_font.height) + y * pitch + x / 8];
		return (byte >> (7 - x % 8)) & 1;
	}
	// Where pixel (x, y) of the cell at (row, column) lands on the screen:
	// the upright console picture turned as a whole.
	void screen_at(u32 row, u32 column, u32 x, u32 y, u32 *sx, u32 *sy) const
	{
		u32 cx = column * vc_->vc_font.width + x, cy = row * vc_->vc_font.height + y;
		u32 w = KtestFramebuffer::XRES, h = KtestFramebuffer::YRES;
		switch (ops_->rotate) {
		case fbcon_rules::fb_rotation::clockwise:
			*sx = w - 1 - cy;
			*sy = cx;
			break;
		case fbcon_rules::fb_rotation::upside_down:
			*sx = w - 1 - cx;
			*sy = h - 1 - cy;
			break;
		case fbcon_rules::fb_rotation::counter_clockwise:
			*sx = cy;
			*sy = h - 1 - cx;
			break;
		default:
			*sx = cx;
			*sy = cy;
			break;
		}
	}
	// Pixels of the cell whose value differs from glyph c in colours fg
	// and bg, the cursor's rows (the bottom `inverted` rows) inverted.
	int cell_mismatches(u32 row, u32 column, u32 c, u32 fg, u32 bg, u32 inverted = 0) const
	{
		int bad = 0;
		u32 fw = vc_->vc_font.width, fh = vc_->vc_font.height;
		for (u32 y = 0; y < fh; y++)
			for (u32 x = 0; x < fw; x++) {
				bool on = glyph_bit(c, x, y) != (y >= fh - inverted);
				u32 sx, sy;
				screen_at(row, column, x, y, &sx, &sy);
				if (pixel(sx, sy) != 0x11111111u * (on ? fg : bg))
					bad++;
			}
		return bad;
	}
	// Pixels of the cell still marked.
	int cell_marked(u32 row, u32 column) const
	{
		int marked = 0;
		for (u32 y = 0; y < vc_->vc_font.height; y++)
			for (u32 x = 0; x < vc_->vc_font.width; x++) {
				u32 sx, sy;
				screen_at(row, column, x, y, &sx, &sy);
				marked += pixel(sx, sy) == MARK;
			}
		return marked;
	}
	int cells() const { return int(vc_->vc_font.width * vc_->vc_font.height); }
	// Turns the console at run time, as a mode change after the rotate
	// files does: the family of the rotation and its glyphs, the cursor
	// state kept. False when the glyphs could not be built.
	bool turn(int rotate)
	{
		ops_->rotate = rotate;
		display_.con_rotate = rotate;
		fbcon_set_bitops(ops_);
		if (rotate == fbcon_rules::fb_rotation::upright)
			return true;
		fbcon_set_rotate(ops_);
		return ops_->rotate_font(info_, vc_) == 0;
	}

private:
	KtestFramebuffer fb_;
	struct fb_info *info_ = nullptr;
	struct fb_ops ops_table_ = {};
	struct vc_data *vc_ = nullptr;
	struct fbcon_ops *ops_ = nullptr;
	struct display display_ = {};
	u8 *font_ = nullptr;
	Calls calls_ = {};
	bool ok_ = false;
};

const int rotations[] = {fbcon_rules::fb_rotation::upright, fbcon_rules::fb_rotation::clockwise, fbcon_rules::fb_rotation::upside_down, fbcon_rules::fb_rotation::counter_clockwise};

} // namespace

KTEST(fbcon_draw, glyphs_are_drawn_at_their_cells_in_their_colours_in_each_rotation)
{
	// A font 12 pixels wide packs glyphs bit by bit: three take 36 bits
	// of each image row.
	struct Case {
		u32 fw;
		int rotate;
		u32 image_width;
	} cases[] = {
		{8, fbcon_rules::fb_rotation::upright, 24}, {8, fbcon_rules::fb_rotation::clockwise, 8},  {8, fbcon_rules::fb_rotation::upside_down, 24},
		{8, fbcon_rules::fb_rotation::counter_clockwise, 8},      {12, fbcon_rules::fb_rotation::upright, 36}, {12, fbcon_rules::fb_rotation::upside_down, 36},
	};
	for (const Case &c : cases) {
		DrawFixture f(c.fw, 8, c.rotate);
		KT_ASSERT(f.ok());
		const unsigned short text[] = {'A', 'b', 'Z'};
		f.ops()->putcs(f.vc(), f.info(), text, 3, 1, 1, 7, 2);
		KT_ASSERT_EQ(f.calls_made().images, 1);
		KT_EXPECT_EQ(f.calls_made().last_image.width, c.image_width);
		for (u32 i = 0; i < 3; i++)
			KT_EXPECT_EQ(f.cell_mismatches(1, 1 + i, text[i], 7, 2), 0);
		// The cells around the run are left alone.
		KT_EXPECT_EQ(f.cell_marked(1, 0), f.cells());
		if (f.vc()->vc_cols > 4)
			KT_EXPECT_EQ(f.cell_marked(1, 4), f.cells());
		KT_EXPECT_EQ(f.cell_marked(0, 1), f.cells());
		KT_EXPECT_EQ(f.cell_marked(2, 2), f.cells());
	}
}

KTEST(fbcon_draw, fonts_twelve_by_twenty_two_and_thirty_two_square_draw_text_and_the_cursor_in_each_rotation)
{
	// 22 rows are not whole bytes once turned a quarter; 32 columns are
	// four bytes a row.
	struct Case {
		u32 fw, fh;
		int rotate;
	} cases[] = {
		{12, 22, fbcon_rules::fb_rotation::clockwise},      {12, 22, fbcon_rules::fb_rotation::counter_clockwise}, {12, 22, fbcon_rules::fb_rotation::upside_down},
		{32, 32, fbcon_rules::fb_rotation::upright}, {32, 32, fbcon_rules::fb_rotation::clockwise},  {32, 32, fbcon_rules::fb_rotation::upside_down},
		{32, 32, fbcon_rules::fb_rotation::counter_clockwise},
	};
	for (const Case &c : cases) {
		DrawFixture f(c.fw, c.fh, c.rotate);
		KT_ASSERT(f.ok());
		u32 cols = f.vc()->vc_cols, rows = f.vc()->vc_rows;
		KT_ASSERT(cols >= 1 && rows >= 1);
		const unsigned short text[] = {'A', 'b'};
		u32 count = cols < 2 ? cols : 2;
		f.ops()->putcs(f.vc(), f.info(), text, int(count), 0, 0, 7, 2);
		for (u32 i = 0; i < count; i++)
			KT_EXPECT_EQ(f.cell_mismatches(0, i, text[i], 7, 2), 0);
		if (rows > 1)
			KT_EXPECT_EQ(f.cell_marked(1, 0), f.cells());

		// A lower-half cursor on the last row.
		f.cursor_cell_ = 'Q';
		f.vc()->vc_x = 0;
		f.vc()->vc_y = rows - 1;
		f.vc()->vc_cursor_type = 4;
		u32 before = u32(f.calls_made().images);
		f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 1);
		KT_EXPECT_EQ(u32(f.calls_made().images), before + 1);
		KT_EXPECT_EQ(f.cell_mismatches(rows - 1, 0, 'Q', 7, 1, c.fh / 2), 0);
		f.ops()->cursor(f.vc(), f.info(), CM_ERASE, 0, 7, 1);
		KT_EXPECT_EQ(f.cell_mismatches(rows - 1, 0, 'Q', 7, 1), 0);
	}
}

KTEST(fbcon_draw, a_512_character_mask_over_a_256_glyph_font_stays_inside_the_font)
{
	for (int rotate : rotations) {
		DrawFixture f(8, 8, rotate);
		KT_ASSERT(f.ok());
		// With 512 characters the colour bits start one higher: 0x0200
		// is the ninth character bit, here over a font of 256 glyphs.
		f.vc()->vc_hi_font_mask = 0x100;
		const unsigned short text[] = {u16(0x0100 | 'A'), 'B'};
		f.ops()->putcs(f.vc(), f.info(), text, 2, 0, 0, 7, 0);
		KT_EXPECT_EQ(f.cell_mismatches(0, 0, 'A', 7, 0), 0);
		KT_EXPECT_EQ(f.cell_mismatches(0, 1, 'B', 7, 0), 0);
		f.cursor_cell_ = u16(0x0100 | 'C');
		f.ops()->cursor_reset = 1;
		f.ops()->cursor(f.vc(), f.info(), CM_ERASE, 0, 7, 0);
		KT_EXPECT_EQ(f.cell_mismatches(0, 0, 'C', 7, 0), 0);
	}
}

KTEST(fbcon_draw, a_run_longer_than_the_scratch_buffer_is_drawn_as_several_images_side_by_side)
{
	struct Case {
		int rotate;
		u32 count;
		int images;
		u32 x[3], y[3];
	} cases[] = {
		{fbcon_rules::fb_rotation::upright, 7, 3, {0, 24, 48}, {8, 8, 8}},
		// Upside down the run's last glyphs come first, from the left.
		{fbcon_rules::fb_rotation::upside_down, 7, 3, {8, 32, 56}, {16, 16, 16}},
		// Counter-clockwise (four columns) the images go down the screen.
		{fbcon_rules::fb_rotation::counter_clockwise, 4, 2, {8, 8}, {0, 24}},
	};
	for (const Case &c : cases) {
		// Room for three 8 x 8 glyphs.
		DrawFixture f(8, 8, c.rotate, 24);
		KT_ASSERT(f.ok());
		const unsigned short text[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
		f.ops()->putcs(f.vc(), f.info(), text, int(c.count), 1, 0, 3, 1);
		KT_ASSERT_EQ(f.calls_made().images, c.images);
		for (int i = 0; i < c.images; i++) {
			KT_EXPECT_EQ(f.calls_made().image_x[i], c.x[i]);
			KT_EXPECT_EQ(f.calls_made().image_y[i], c.y[i]);
		}
		for (u32 i = 0; i < c.count; i++)
			KT_EXPECT_EQ(f.cell_mismatches(1, i, text[i], 3, 1), 0);
	}
}

KTEST(fbcon_draw, a_block_moves_and_an_area_clears_to_the_erase_colour_in_each_rotation)
{
	for (int rotate : rotations) {
		DrawFixture f(8, 8, rotate);
		KT_ASSERT(f.ok());
		const unsigned short text[] = {'M', 'N'};
		f.ops()->putcs(f.vc(), f.info(), text, 2, 0, 0, 6, 0);
		f.ops()->bmove(f.vc(), f.info(), 0, 0, 2, 1, 1, 2);
		KT_EXPECT_EQ(f.calls_made().copies, 1);
		KT_EXPECT_EQ(f.cell_mismatches(2, 1, 'M', 6, 0), 0);
		KT_EXPECT_EQ(f.cell_mismatches(2, 2, 'N', 6, 0), 0);
		KT_EXPECT_EQ(f.cell_marked(2, 0), f.cells());
		KT_EXPECT_EQ(f.cell_marked(2, 3), f.cells());
		// The erase cell's background is colour 3.
		f.ops()->clear(f.vc(), f.info(), 0, 0, 1, 1);
		KT_EXPECT_EQ(f.calls_made().fills, 1);
		u32 sx, sy, filled = 0;
		for (u32 y = 0; y < 8; y++)
			for (u32 x = 0; x < 8; x++) {
				f.screen_at(0, 0, x, y, &sx, &sy);
				filled += f.pixel(sx, sy) == 0x33333333u;
			}
		KT_EXPECT_EQ(filled, 64u);
		KT_EXPECT_EQ(f.cell_mismatches(0, 1, 'N', 6, 0), 0);
	}
}

KTEST(fbcon_draw, the_border_a_screen_of_whole_characters_leaves_is_cleared)
{
	// A 6 x 10 font: upright 10 columns and 3 rows leave 4 pixels at the
	// right and 2 at the bottom; clockwise 5 columns and 6 rows leave 2 at
	// the bottom and 4 at the left.
	struct Case {
		int rotate;
		bool bottom_only;
		// Whether pixel (x, y) of the visible screen is in the border.
		bool (*border)(u32 x, u32 y);
	} cases[] = {
		{fbcon_rules::fb_rotation::upright, false, [](u32 x, u32 y) { return x >= 60 || y >= 30; }},
		{fbcon_rules::fb_rotation::upright, true, [](u32 x, u32 y) { return x < 60 && y >= 30; }},
		{fbcon_rules::fb_rotation::clockwise, false, [](u32 x, u32 y) { return y >= 30 || x < 4; }},
		{fbcon_rules::fb_rotation::upside_down, false, [](u32 x, u32 y) { return x < 4 || y < 2; }},
		{fbcon_rules::fb_rotation::counter_clockwise, true, [](u32 x, u32) { return x >= 60; }},
	};
	for (const Case &c : cases) {
		DrawFixture f(6, 10, c.rotate);
		KT_ASSERT(f.ok());
		f.ops()->clear_margins(f.vc(), f.info(), c.bottom_only);
		int wrong = 0;
		for (u32 y = 0; y < KtestFramebuffer::YRES; y++)
			for (u32 x = 0; x < KtestFramebuffer::XRES; x++)
				wrong += (f.pixel(x, y) == 0) != c.border(x, y);
		KT_EXPECT_EQ(wrong, 0);
	}
}

KTEST(fbcon_draw, the_software_cursor_inverts_the_cursor_rows_and_erasing_draws_the_glyph_back)
{
	struct Case {
		int rotate;
		unsigned type;
		u32 rows; // of an 8-row cell
	} cases[] = {
		{fbcon_rules::fb_rotation::upright, 0, 8}, {fbcon_rules::fb_rotation::upright, 2, 1}, {fbcon_rules::fb_rotation::upright, 4, 4},
		{fbcon_rules::fb_rotation::clockwise, 4, 4},      {fbcon_rules::fb_rotation::upside_down, 5, 5},      {fbcon_rules::fb_rotation::counter_clockwise, 2, 1},
	};
	for (const Case &c : cases) {
		DrawFixture f(8, 8, c.rotate);
		KT_ASSERT(f.ok());
		f.cursor_cell_ = 'Q';
		f.vc()->vc_x = 2;
		f.vc()->vc_y = 1;
		f.vc()->vc_cursor_type = c.type;
		f.ops()->cursor_reset = 1;
		f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 1);
		KT_EXPECT_EQ(f.calls_made().images, 1);
		KT_EXPECT_EQ(f.cell_mismatches(1, 2, 'Q', 7, 1, c.rows), 0);
		KT_EXPECT_EQ(f.cell_marked(1, 1), f.cells());
		KT_EXPECT_EQ(f.ops()->cursor_reset, 0);
		f.ops()->cursor(f.vc(), f.info(), CM_ERASE, 0, 7, 1);
		KT_EXPECT_EQ(f.calls_made().images, 2);
		KT_EXPECT_EQ(f.ops()->cursor_state.enable, 0);
		KT_EXPECT_EQ(f.cell_mismatches(1, 2, 'Q', 7, 1), 0);
	}
}

KTEST(fbcon_draw, the_driver_cursor_is_told_only_what_changed_and_a_failing_one_gets_the_software_cursor)
{
	DrawFixture f(8, 8);
	KT_ASSERT(f.ok());
	f.driver_ops().fb_cursor = record_cursor;
	f.cursor_cell_ = 'C';
	f.vc()->vc_cursor_type = 2;
	f.ops()->cursor_reset = 1;
	Calls &calls = f.calls_made();
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 0);
	KT_ASSERT_EQ(calls.cursors, 1);
	KT_EXPECT_EQ(calls.last_cursor.set, fb_cursor_set::all);
	KT_EXPECT_EQ(calls.last_cursor.enable, 1);
	KT_EXPECT_EQ(calls.last_cursor.rop, fb_rop::exclusive_or);
	KT_EXPECT_EQ(calls.last_cursor.image.width, 8u);
	KT_EXPECT_EQ(calls.last_cursor.image.depth, 1);
	KT_EXPECT_EQ(u8(calls.last_cursor.mask[7]), 0xFF);
	KT_EXPECT_EQ(u8(calls.last_cursor.mask[6]), 0);
	KT_EXPECT_EQ(calls.images, 0);
	struct Step {
		void (*change)(DrawFixture &);
		u16 set;
	} steps[] = {
		{[](DrawFixture &) {}, 0},
		{[](DrawFixture &d) { d.vc()->vc_x = 3; }, fb_cursor_set::position},
		{[](DrawFixture &d) { d.vc()->vc_cursor_type = 4; }, fb_cursor_set::shape},
		{[](DrawFixture &d) { d.cursor_cell_ = 'D'; }, fb_cursor_set::image},
	};
	for (const Step &s : steps) {
		s.change(f);
		f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 0);
		KT_EXPECT_EQ(calls.last_cursor.set, s.set);
	}
	// A different colour pair is a colour change.
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 6, 0);
	KT_EXPECT_EQ(calls.last_cursor.set, fb_cursor_set::colour);
	// Erasing sends the cursor disabled.
	f.ops()->cursor(f.vc(), f.info(), CM_ERASE, 0, 6, 0);
	KT_EXPECT_EQ(calls.last_cursor.enable, 0);
	KT_EXPECT_EQ(calls.images, 0);

	// The driver refuses: the software cursor draws it with fb_imageblit.
	calls.cursor_result = -ENXIO;
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 6, 0);
	KT_EXPECT_EQ(calls.images, 1);
	KT_EXPECT_EQ(f.cell_mismatches(0, 3, 'D', 6, 0, 4), 0);
}

KTEST(fbcon_draw, a_rotation_change_that_keeps_the_cell_size_rebuilds_the_cursor_mask)
{
	// Square cells keep their size through every turn: the underline
	// must follow the rotation all the same.
	DrawFixture f(8, 8);
	KT_ASSERT(f.ok());
	f.cursor_cell_ = 'Q';
	f.vc()->vc_x = 2;
	f.vc()->vc_y = 1;
	f.vc()->vc_cursor_type = 2;
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 1);
	KT_EXPECT_EQ(f.cell_mismatches(1, 2, 'Q', 7, 1, 1), 0);
	const int turns[] = {fbcon_rules::fb_rotation::upside_down, fbcon_rules::fb_rotation::clockwise, fbcon_rules::fb_rotation::counter_clockwise, fbcon_rules::fb_rotation::upright};
	for (int rotate : turns) {
		KT_ASSERT(f.turn(rotate));
		f.mark();
		f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 1);
		KT_EXPECT_EQ(f.cell_mismatches(1, 2, 'Q', 7, 1, 1), 0);
	}
}

KTEST(fbcon_draw, a_failed_cursor_allocation_leaves_the_cursor_undrawn_and_the_next_call_builds_the_whole_mask)
{
	DrawFixture f(32, 32);
	KT_ASSERT(f.ok());
	// First a cursor on a font of 8 x 8.
	u8 *small = static_cast<u8 *>(kzalloc(8 * GLYPHS, GFP_KERNEL));
	KT_ASSERT(small != nullptr);
	auto big = f.vc()->vc_font;
	f.vc()->vc_font = {8, 8, GLYPHS, small};
	f.cursor_cell_ = 'Q';
	f.vc()->vc_x = 1;
	f.vc()->vc_cursor_type = 4;
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 1);
	KT_EXPECT_EQ(f.calls_made().images, 1);

	// The 32 x 32 font: the first try finds no memory and draws nothing.
	f.vc()->vc_font = big;
	kfree(small);
	f.mark();
	{
		// Held so that no console elsewhere takes the failure.
		ConsoleLockGuard lock;
		fbcon_draw::cursor_alloc_failures = 1;
		f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 1);
		KT_EXPECT_EQ(fbcon_draw::cursor_alloc_failures, 0);
		fbcon_draw::cursor_alloc_failures = 0;
	}
	KT_EXPECT_EQ(f.calls_made().images, 1);
	KT_EXPECT_EQ(f.cell_marked(0, 1), f.cells());

	// The next call tries again and draws with a mask of the whole cell.
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 1);
	KT_EXPECT_EQ(f.calls_made().images, 2);
	KT_EXPECT_EQ(f.cell_mismatches(0, 1, 'Q', 7, 1, 16), 0);
	KT_EXPECT(ksize(f.ops()->cursor_state.mask) >= 32u * 32 / 8);
	KT_EXPECT_EQ(f.ops()->cursor_state.image.width, 32u);
}

KTEST(fbcon_draw, a_cursor_beyond_the_screen_with_scroll_back_is_not_drawn)
{
	DrawFixture f(8, 8);
	KT_ASSERT(f.ok());
	f.vc()->vc_y = 2;
	f.ops()->cursor_flash = 1;
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 2, 7, 0);
	KT_EXPECT_EQ(f.calls_made().images, 0);
	KT_EXPECT_EQ(f.ops()->cursor_flash, 0);
	// One row back still fits: the cursor is drawn a row further down.
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 1, 7, 0);
	KT_EXPECT_EQ(f.calls_made().images, 1);
	KT_EXPECT_EQ(f.calls_made().last_image.dy, 24u);
}

KTEST(fbcon_draw, rotated_glyphs_are_built_once_per_font_and_rotation)
{
	DrawFixture f(8, 16, fbcon_rules::fb_rotation::clockwise);
	KT_ASSERT(f.ok());
	struct fbcon_ops *ops = f.ops();
	KT_ASSERT(ops->fontbuffer != nullptr);
	KT_EXPECT_EQ(ops->cur_rotate, fbcon_rules::fb_rotation::clockwise);
	KT_EXPECT_EQ(ops->fd_size, 16u * GLYPHS);
	// Glyph 'A' turned clockwise: the left pixels of its top two rows
	// become the two rightmost pixels of the turned glyph's top row.
	u8 *a = ops->fontbuffer + 'A' * 16;
	KT_EXPECT_EQ(a[1] & 0x03, 0x03);
	u8 *buffer = ops->fontbuffer;
	buffer[0] = 0xEE;
	KT_EXPECT_EQ(ops->rotate_font(f.info(), f.vc()), 0);
	KT_EXPECT_EQ(buffer[0], 0xEE); // same font, same rotation: kept
	// Another rotation rebuilds it in the buffer it has.
	f.display()->con_rotate = fbcon_rules::fb_rotation::counter_clockwise;
	ops->rotate = fbcon_rules::fb_rotation::counter_clockwise;
	fbcon_set_rotate(ops);
	KT_EXPECT_EQ(ops->rotate_font(f.info(), f.vc()), 0);
	KT_EXPECT(ops->fontbuffer == buffer);
	KT_EXPECT(buffer[0] != 0xEE);
	KT_EXPECT_EQ(ops->cur_rotate, fbcon_rules::fb_rotation::counter_clockwise);
	// A font needing more room gets a larger buffer.
	u8 *wide = static_cast<u8 *>(kzalloc(2 * 16 * GLYPHS, GFP_KERNEL));
	KT_ASSERT(wide != nullptr);
	u8 *old_font = f.vc()->vc_font.data;
	f.vc()->vc_font.data = wide;
	f.vc()->vc_font.width = 12;
	int err = ops->rotate_font(f.info(), f.vc());
	bool rebuilt = ops->fontdata == wide && ops->fd_size == 2u * 12 * GLYPHS;
	f.vc()->vc_font.data = old_font;
	f.vc()->vc_font.width = 8;
	ops->fontdata = nullptr;
	kfree(wide);
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT(rebuilt);
}

KTEST(fbcon_draw, an_underlined_cell_on_a_monochrome_framebuffer_has_its_last_two_rows_set)
{
	DrawFixture f(8, 16);
	KT_ASSERT(f.ok());
	f.info()->fix.visual = fb_visual::monochrome_1;
	f.vc()->vc_can_do_color = 0;
	// Colours are pixel values on a monochrome visual.
	const unsigned short cell[] = {u16(0x0400 | ' ')};
	f.ops()->putcs(f.vc(), f.info(), cell, 1, 0, 1, 1, 0);
	int wrong = 0;
	for (u32 y = 0; y < 16; y++)
		for (u32 x = 0; x < 8; x++) {
			bool on = y >= 14 || f.glyph_bit(' ', x, y);
			wrong += f.pixel(8 + x, y) != (on ? 1u : 0u);
		}
	KT_EXPECT_EQ(wrong, 0);
	// Reverse and bold together: the glyph smeared right, then inverted.
	const unsigned short bold_reverse[] = {u16(0x0A00 | 'k')};
	f.ops()->putcs(f.vc(), f.info(), bold_reverse, 1, 0, 2, 1, 0);
	wrong = 0;
	for (u32 y = 0; y < 16; y++)
		for (u32 x = 0; x < 8; x++) {
			bool on = !(f.glyph_bit('k', x, y) || (x > 0 && f.glyph_bit('k', x - 1, y)));
			wrong += f.pixel(16 + x, y) != (on ? 1u : 0u);
		}
	KT_EXPECT_EQ(wrong, 0);
	// Mono erase colours: not reversed, visual 1 fills with 0 (black).
	f.ops()->clear(f.vc(), f.info(), 0, 1, 1, 1);
	KT_EXPECT_EQ(f.pixel(8, 0), 0u);
}

KTEST(fbcon_draw, the_cursor_over_an_attributed_cell_draws_the_attributed_glyph)
{
	DrawFixture f(8, 16);
	KT_ASSERT(f.ok());
	f.info()->fix.visual = fb_visual::monochrome_1;
	f.vc()->vc_can_do_color = 0;
	f.cursor_cell_ = u16(0x0400 | 'u');
	f.vc()->vc_cursor_type = 2; // underline: two rows of sixteen
	f.ops()->cursor_reset = 1;
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 1, 0);
	KT_ASSERT(f.ops()->cursor_data != nullptr);
	KT_EXPECT(f.ops()->cursor_state.image.data == reinterpret_cast<const char *>(f.ops()->cursor_data));
	// The underlined rows are set, and the cursor inverts them again.
	int wrong = 0;
	for (u32 y = 0; y < 16; y++)
		for (u32 x = 0; x < 8; x++) {
			bool on = y < 14 && f.glyph_bit('u', x, y);
			wrong += f.pixel(x, y) != (on ? 1u : 0u);
		}
	KT_EXPECT_EQ(wrong, 0);
}

KTEST(fbcon_draw, the_software_cursor_keeps_one_buffer_of_the_size_needed_and_draws_nothing_while_suspended)
{
	DrawFixture f(8, 8);
	KT_ASSERT(f.ok());
	f.cursor_cell_ = 'S';
	f.ops()->cursor_reset = 1;
	f.ops()->cursor(f.vc(), f.info(), CM_DRAW, 0, 7, 0);
	KT_EXPECT_EQ(f.ops()->cursor_size, u32(sizeof(struct fb_image)) + 8);
	u8 *buffer = f.ops()->cursor_src;
	f.ops()->cursor(f.vc(), f.info(), CM_ERASE, 0, 7, 0);
	KT_EXPECT(f.ops()->cursor_src == buffer);
	KT_EXPECT_EQ(f.calls_made().images, 2);
	// A 16-pixel-wide cell needs rows of two bytes: a new buffer.
	struct fb_cursor wide = f.ops()->cursor_state;
	wide.image.width = 16;
	wide.enable = 0;
	u8 pixels[16] = {};
	wide.image.data = reinterpret_cast<const char *>(pixels);
	KT_EXPECT_EQ(soft_cursor(f.info(), &wide), 0);
	KT_EXPECT_EQ(f.ops()->cursor_size, u32(sizeof(struct fb_image)) + 16);
	KT_EXPECT_EQ(f.calls_made().images, 3);
	f.info()->state = fb_state::suspended;
	KT_EXPECT_EQ(soft_cursor(f.info(), &wide), 0);
	f.info()->state = fb_state::running;
	KT_EXPECT_EQ(f.calls_made().images, 3);
	wide.image.data = nullptr;
	KT_EXPECT_EQ(soft_cursor(f.info(), &wide), -EINVAL);
}

KTEST(fbcon_draw, update_start_pans_to_the_console_offsets_turned_with_the_screen)
{
	DrawFixture f(8, 8);
	KT_ASSERT(f.ok());
	f.ops()->var.yoffset = 8;
	KT_EXPECT_EQ(f.ops()->update_start(f.info()), 0);
	KT_EXPECT_EQ(f.info()->var.yoffset, 8u);
	KT_EXPECT_EQ(f.fb().driver()->pan_calls, 1);

	// Upside down with panning (the virtual height counts): yoffset 8 of
	// the console is 64 - 32 - 8 of the framebuffer.
	DrawFixture ud(8, 8, fbcon_rules::fb_rotation::upside_down);
	KT_ASSERT(ud.ok());
	ud.display()->scrollmode = fbcon_rules::scroll_method::pan_move;
	ud.ops()->var.yoffset = 8;
	KT_EXPECT_EQ(ud.ops()->update_start(ud.info()), 0);
	KT_EXPECT_EQ(ud.info()->var.yoffset, 24u);
	KT_EXPECT_EQ(ud.ops()->var.yoffset, 24u);
	// A pan the framebuffer refuses is returned.
	ud.fb().driver()->pan_result = -EINVAL;
	KT_EXPECT_EQ(ud.ops()->update_start(ud.info()), -EINVAL);
}

KTEST(fbcon_draw, tiles_go_to_the_driver_in_cells)
{
	DrawFixture f(8, 8, fbcon_rules::fb_rotation::clockwise);
	KT_ASSERT(f.ok());
	struct fb_info *info = f.info();
	info->flags |= FB_FLAG_TILEBLITTING;
	info->tileops = &recording_tile_ops;
	Calls &calls = f.calls_made();
	fbcon_set_tileops(f.vc(), info);
	struct fbcon_ops *ops = f.ops();
	KT_EXPECT(ops->rotate_font == nullptr);
	KT_ASSERT_EQ(calls.settile, 1);
	KT_EXPECT_EQ(calls.tilemap.width, 8u);
	KT_EXPECT_EQ(calls.tilemap.height, 8u);
	KT_EXPECT_EQ(calls.tilemap.depth, 1u);
	KT_EXPECT_EQ(calls.tilemap.length, GLYPHS);
	KT_EXPECT(calls.tilemap.data == f.display()->fontdata);
	// At start-up, before the display has a font, the driver gets none.
	auto font = f.vc()->vc_font;
	u8 *fontdata = f.display()->fontdata;
	f.display()->fontdata = nullptr;
	f.vc()->vc_font.data = nullptr;
	f.vc()->vc_font.width = f.vc()->vc_font.height = 0;
	fbcon_set_tileops(f.vc(), info);
	KT_EXPECT_EQ(calls.settile, 1);
	f.vc()->vc_font = font;
	f.display()->fontdata = fontdata;

	ops->bmove(f.vc(), info, 1, 2, 3, 4, 5, 6);
	KT_EXPECT_EQ(calls.tilecopy, 1);
	KT_EXPECT_EQ(calls.tilearea.sx, 2u);
	KT_EXPECT_EQ(calls.tilearea.sy, 1u);
	KT_EXPECT_EQ(calls.tilearea.dx, 4u);
	KT_EXPECT_EQ(calls.tilearea.dy, 3u);
	KT_EXPECT_EQ(calls.tilearea.width, 6u);
	KT_EXPECT_EQ(calls.tilearea.height, 5u);

	ops->clear(f.vc(), info, 1, 2, 3, 4);
	KT_EXPECT_EQ(calls.tilefill, 1);
	KT_EXPECT_EQ(calls.tilerect.sx, 2u);
	KT_EXPECT_EQ(calls.tilerect.sy, 1u);
	KT_EXPECT_EQ(calls.tilerect.width, 4u);
	KT_EXPECT_EQ(calls.tilerect.height, 3u);
	KT_EXPECT_EQ(calls.tilerect.index, 0x20u);
	KT_EXPECT_EQ(calls.tilerect.fg, 7u);
	KT_EXPECT_EQ(calls.tilerect.bg, 3u);
	KT_EXPECT_EQ(calls.tilerect.rop, u32(ROP_COPY));

	const unsigned short text[] = {0x0741, 0x1742, 0x0143};
	ops->putcs(f.vc(), info, text, 3, 2, 5, 7, 1);
	KT_EXPECT_EQ(calls.tileblit, 1);
	KT_EXPECT_EQ(calls.tileblit_req.sx, 5u);
	KT_EXPECT_EQ(calls.tileblit_req.sy, 2u);
	KT_EXPECT_EQ(calls.tileblit_req.width, 3u);
	KT_EXPECT_EQ(calls.tileblit_req.height, 1u);
	KT_EXPECT_EQ(calls.tileblit_req.length, 3u);
	KT_EXPECT_EQ(calls.tileblit_req.fg, 7u);
	KT_EXPECT_EQ(calls.tileblit_req.bg, 1u);
	KT_EXPECT_EQ(calls.tile_indices[0], 0x41u);
	KT_EXPECT_EQ(calls.tile_indices[1], 0x42u);
	KT_EXPECT_EQ(calls.tile_indices[2], 0x43u);

	// Cursor: no scroll-back offset, the shape from the type.
	struct Case {
		int mode;
		unsigned type;
		u32 want_mode, want_shape;
	} cases[] = {
		{CM_DRAW, 2, 1, 1}, {CM_ERASE, 2, 0, 1}, {CM_DRAW, 0x14, 0, 3}, {CM_DRAW, 1, 1, 0},
		{CM_DRAW, 5, 1, 4}, {CM_DRAW, 7, 1, 5},
	};
	f.vc()->vc_x = 3;
	f.vc()->vc_y = 1;
	for (const Case &c : cases) {
		f.vc()->vc_cursor_type = c.type;
		ops->cursor(f.vc(), info, c.mode, 4, 7, 2);
		KT_EXPECT_EQ(calls.tilecursor_req.sx, 3u);
		KT_EXPECT_EQ(calls.tilecursor_req.sy, 1u);
		KT_EXPECT_EQ(calls.tilecursor_req.mode, c.want_mode);
		KT_EXPECT_EQ(calls.tilecursor_req.shape, c.want_shape);
		KT_EXPECT_EQ(calls.tilecursor_req.fg, 7u);
		KT_EXPECT_EQ(calls.tilecursor_req.bg, 2u);
	}
	// No border, and nothing drawn into the frame memory.
	ops->clear_margins(f.vc(), info, 0);
	KT_EXPECT_EQ(calls.fills + calls.copies + calls.images, 0);
	KT_EXPECT_EQ(f.pixel(0, 0), MARK);
	info->tileops = nullptr;
	info->flags &= ~FB_FLAG_TILEBLITTING;
}
