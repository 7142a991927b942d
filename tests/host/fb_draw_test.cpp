// Software drawing over a buffer: fills with each raster operation, copies
// that overlap in both directions, monochrome images expanded into the
// foreground and background and colour images through the pseudo
// palette, at every depth, with the expected pixels written out for the
// common depths and a pixel model for the rest. Both members run every
// case: the I/O-memory one (cfb_*) and the system-memory one (sys_*).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The kernel's framebuffer header defines the kernel's own limits, of the
// same values as the C library's: the library's give way.
#undef USHRT_MAX
#undef INT_MAX
#undef INT_MIN
#undef UINT_MAX
#undef LONG_MAX
#undef LONG_MIN
#undef ULONG_MAX
#undef LLONG_MAX
#undef LLONG_MIN
#undef ULLONG_MAX
#include "kapi_rename_on.h"
#include <varno/fb.h>
#include "kapi_rename_off.h"

namespace {

struct Member {
	const char *name;
	void (*fillrect)(struct fb_info *, const struct fb_fillrect *);
	void (*copyarea)(struct fb_info *, const struct fb_copyarea *);
	void (*imageblit)(struct fb_info *, const struct fb_image *);
};

const Member MEMBERS[] = {
	{"cfb", cfb_fillrect, cfb_copyarea, cfb_imageblit},
	{"sys", sys_fillrect, sys_copyarea, sys_imageblit},
};

const unsigned DEPTHS[] = {1, 2, 4, 8, 12, 16, 24, 32};

int sync_calls;
int count_sync(struct fb_info *)
{
	sync_calls++;
	return 0;
}

// A framebuffer over a buffer of `lines` lines of `line_length` bytes,
// starting `lead` bytes past an 8-byte boundary, with spare words around it
// for the edge words the drawing reads.
class Surface {
public:
	Surface(unsigned bpp, unsigned width, unsigned lines, unsigned line_length = 0, unsigned lead = 0,
		unsigned visual = fb_visual::pseudo_colour)
		: line_length_(line_length ? line_length : (width * bpp + 7) / 8),
		  words_((static_cast<size_t>(line_length_) * lines + lead) / 8 + 8)
	{
		memset(&info_, 0, sizeof(info_));
		memset(&ops_, 0, sizeof(ops_));
		ops_.fb_sync = count_sync;
		info_.fbops = &ops_;
		info_.var.bits_per_pixel = bpp;
		info_.var.xres = info_.var.xres_virtual = width;
		info_.var.yres = info_.var.yres_virtual = lines;
		info_.fix.line_length = line_length_;
		info_.fix.visual = visual;
		info_.screen_base = reinterpret_cast<char *>(words_.data() + 2) + lead;
		info_.pseudo_palette = palette_;
		for (unsigned i = 0; i < 16; i++)
			palette_[i] = 0x01020304u * (i + 1);
	}

	struct fb_info *info() { return &info_; }
	uint32_t *palette() { return palette_; }
	unsigned bpp() const { return info_.var.bits_per_pixel; }
	unsigned line_length() const { return line_length_; }

	// Every byte of the buffer, edges included.
	std::vector<uint8_t> all_bytes() const
	{
		const auto *p = reinterpret_cast<const uint8_t *>(words_.data());
		return std::vector<uint8_t>(p, p + words_.size() * 8);
	}
	void fill_random(uint32_t seed)
	{
		std::mt19937_64 rng(seed);
		for (auto &w : words_)
			w = rng();
	}
	uint8_t *bytes() { return reinterpret_cast<uint8_t *>(info_.screen_base); }

	uint32_t pixel(unsigned x, unsigned y) const
	{
		const uint64_t bit = static_cast<uint64_t>(y) * line_length_ * 8 + static_cast<uint64_t>(x) * bpp();
		uint32_t v = 0;
		for (unsigned i = 0; i < bpp(); i++)
			v |= static_cast<uint32_t>(get_bit(bit + i)) << i;
		return v;
	}
	void set_pixel(unsigned x, unsigned y, uint32_t v)
	{
		const uint64_t bit = static_cast<uint64_t>(y) * line_length_ * 8 + static_cast<uint64_t>(x) * bpp();
		for (unsigned i = 0; i < bpp(); i++)
			set_bit(bit + i, (v >> i) & 1);
	}

private:
	bool get_bit(uint64_t bit) const
	{
		return (reinterpret_cast<const uint8_t *>(info_.screen_base)[bit / 8] >> (bit % 8)) & 1;
	}
	void set_bit(uint64_t bit, bool on)
	{
		auto *b = reinterpret_cast<uint8_t *>(info_.screen_base) + bit / 8;
		*b = static_cast<uint8_t>(on ? *b | (1u << (bit % 8)) : *b & ~(1u << (bit % 8)));
	}

	unsigned line_length_;
	std::vector<uint64_t> words_;
	struct fb_info info_;
	struct fb_ops ops_;
	uint32_t palette_[16];
};

uint32_t depth_mask(unsigned bpp) { return bpp >= 32 ? 0xffffffffu : (1u << bpp) - 1; }

// The pixels of a surface, as the model keeps them.
using Pixels = std::vector<std::vector<uint32_t>>;

Pixels snapshot(const Surface &s, unsigned width, unsigned lines)
{
	Pixels p(lines, std::vector<uint32_t>(width));
	for (unsigned y = 0; y < lines; y++)
		for (unsigned x = 0; x < width; x++)
			p[y][x] = s.pixel(x, y);
	return p;
}

void expect_pixels(const Surface &s, const Pixels &want, const std::string &what)
{
	for (unsigned y = 0; y < want.size(); y++)
		for (unsigned x = 0; x < want[y].size(); x++)
			ASSERT_EQ(s.pixel(x, y), want[y][x]) << what << ": pixel (" << x << ", " << y << ")";
}

// An image request: depth 1 expands `data` into fg and bg, other depths
// take a byte per pixel.
struct fb_image image_of(unsigned dx, unsigned dy, unsigned width, unsigned height, unsigned depth, const void *data,
			 uint32_t fg = 0, uint32_t bg = 0)
{
	struct fb_image image = {};
	image.dx = dx;
	image.dy = dy;
	image.width = width;
	image.height = height;
	image.fg_color = fg;
	image.bg_color = bg;
	image.depth = static_cast<uint8_t>(depth);
	image.data = static_cast<const char *>(data);
	return image;
}

std::vector<uint8_t> row_bytes(Surface &s, unsigned y, unsigned n)
{
	return std::vector<uint8_t>(s.bytes() + y * s.line_length(), s.bytes() + y * s.line_length() + n);
}

TEST(FbDraw, FillWritesTheExpectedBytes)
{
	struct Case {
		const char *what;
		unsigned bpp, visual, dx, width;
		uint32_t colour;
		std::vector<uint8_t> row; // the first bytes of the filled row
	};
	const Case cases[] = {
		{"8 bpp", 8, fb_visual::pseudo_colour, 1, 3, 0xab, {0x00, 0xab, 0xab, 0xab, 0x00, 0x00}},
		{"16 bpp", 16, fb_visual::pseudo_colour, 1, 2, 0x1234, {0x00, 0x00, 0x34, 0x12, 0x34, 0x12, 0x00, 0x00}},
		{"24 bpp at an odd pixel", 24, fb_visual::pseudo_colour, 1, 2, 0x123456,
		 {0x00, 0x00, 0x00, 0x56, 0x34, 0x12, 0x56, 0x34, 0x12, 0x00}},
		{"32 bpp through the pseudo palette", 32, fb_visual::true_colour, 1, 1, 3,
		 {0x00, 0x00, 0x00, 0x00, 0x10, 0x0c, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00}},
		{"4 bpp, low nibble first", 4, fb_visual::pseudo_colour, 1, 2, 0x9, {0x90, 0x09, 0x00}},
		{"1 bpp, least significant bit first", 1, fb_visual::monochrome_1, 3, 7, 1, {0xf8, 0x03, 0x00}},
		{"12 bpp", 12, fb_visual::pseudo_colour, 1, 2, 0xabc, {0x00, 0xc0, 0xab, 0xbc, 0x0a, 0x00}},
	};
	for (const Member &m : MEMBERS) {
		for (const Case &c : cases) {
			Surface s(c.bpp, 64, 4, 0, 0, c.visual);
			const struct fb_fillrect rect = {c.dx, 1, c.width, 2, c.colour, ROP_COPY};
			m.fillrect(s.info(), &rect);
			std::string what = std::string(m.name) + " " + c.what;
			EXPECT_EQ(row_bytes(s, 1, static_cast<unsigned>(c.row.size())), c.row) << what;
			EXPECT_EQ(row_bytes(s, 2, static_cast<unsigned>(c.row.size())), c.row) << what;
			EXPECT_EQ(row_bytes(s, 0, static_cast<unsigned>(c.row.size())),
				  std::vector<uint8_t>(c.row.size(), 0))
				<< what << ": the line above";
			EXPECT_EQ(row_bytes(s, 3, static_cast<unsigned>(c.row.size())),
				  std::vector<uint8_t>(c.row.size(), 0))
				<< what << ": the line below";
		}
	}
}

TEST(FbDraw, ExclusiveOrFillWritesTheExpectedBytes)
{
	struct Case {
		const char *what;
		unsigned bpp, dx, width;
		uint32_t colour;
		std::vector<uint8_t> row; // over a row of 0x0f bytes
	};
	const Case cases[] = {
		{"8 bpp", 8, 2, 2, 0xff, {0x0f, 0x0f, 0xf0, 0xf0, 0x0f}},
		{"16 bpp", 16, 1, 1, 0x0101, {0x0f, 0x0f, 0x0e, 0x0e, 0x0f, 0x0f}},
		{"24 bpp", 24, 1, 1, 0x00ff00, {0x0f, 0x0f, 0x0f, 0x0f, 0xf0, 0x0f, 0x0f}},
		{"2 bpp", 2, 1, 2, 0x3, {0x33, 0x0f}},
	};
	for (const Member &m : MEMBERS) {
		for (const Case &c : cases) {
			Surface s(c.bpp, 64, 2);
			memset(s.bytes(), 0x0f, 2 * s.line_length());
			const struct fb_fillrect rect = {c.dx, 1, c.width, 1, c.colour, fb_rop::exclusive_or};
			m.fillrect(s.info(), &rect);
			EXPECT_EQ(row_bytes(s, 1, static_cast<unsigned>(c.row.size())), c.row) << m.name << " " << c.what;
			EXPECT_EQ(row_bytes(s, 0, static_cast<unsigned>(c.row.size())),
				  std::vector<uint8_t>(c.row.size(), 0x0f))
				<< m.name << " " << c.what << ": the line above";
		}
	}
}

// Every depth, copy and exclusive or, edges inside words and across them,
// frame memory starting off an 8-byte boundary.
TEST(FbDraw, FillMatchesThePixelModelAtEveryDepth)
{
	struct Rect {
		unsigned dx, dy, width, height;
	};
	const Rect rects[] = {{0, 0, 1, 1}, {3, 1, 37, 2}, {5, 2, 90, 3}, {63, 0, 33, 1}, {0, 3, 128, 2}};
	for (const Member &m : MEMBERS) {
		for (unsigned bpp : DEPTHS) {
			for (unsigned lead : {0u, 4u}) {
				for (const Rect &r : rects) {
					for (unsigned rop : {ROP_COPY, fb_rop::exclusive_or}) {
						Surface s(bpp, 128, 6, 0, lead);
						s.fill_random(bpp * 1000 + r.dx + rop);
						const uint32_t colour = 0x9e3779b9u & depth_mask(bpp);
						Pixels want = snapshot(s, 128, 6);
						for (unsigned y = r.dy; y < r.dy + r.height; y++)
							for (unsigned x = r.dx; x < r.dx + r.width; x++)
								want[y][x] = rop == fb_rop::exclusive_or ? want[y][x] ^ colour : colour;
						const std::vector<uint8_t> before = s.all_bytes();
						const struct fb_fillrect rect = {r.dx, r.dy, r.width, r.height, colour, rop};
						m.fillrect(s.info(), &rect);
						expect_pixels(s, want,
							      std::string(m.name) + " bpp " + std::to_string(bpp) + " lead " +
								      std::to_string(lead) + " dx " + std::to_string(r.dx) +
								      (rop == fb_rop::exclusive_or ? " xor" : " copy"));
						// Bytes outside the lines stay as they were.
						const std::vector<uint8_t> after = s.all_bytes();
						const size_t start = 16 + lead, end = start + 6 * s.line_length();
						for (size_t i = 0; i < before.size(); i++) {
							if (i < start || i >= end) {
								ASSERT_EQ(after[i], before[i]) << "byte " << i << " outside the screen";
							}
						}
					}
				}
			}
		}
	}
}

TEST(FbDraw, FillEdgeCases)
{
	for (const Member &m : MEMBERS) {
		// Width or height 0 changes nothing.
		for (const struct fb_fillrect rect : {fb_fillrect{2, 1, 0, 3, 0xff, ROP_COPY},
						      fb_fillrect{2, 1, 3, 0, 0xff, ROP_COPY}}) {
			Surface s(8, 32, 4);
			s.fill_random(7);
			const auto before = s.all_bytes();
			m.fillrect(s.info(), &rect);
			EXPECT_EQ(s.all_bytes(), before) << m.name;
		}
		// Exclusive or twice restores the picture.
		{
			Surface s(24, 40, 4);
			s.fill_random(8);
			const auto before = s.all_bytes();
			const struct fb_fillrect rect = {3, 1, 29, 2, 0x5a5a5a, fb_rop::exclusive_or};
			m.fillrect(s.info(), &rect);
			EXPECT_NE(s.all_bytes(), before) << m.name;
			m.fillrect(s.info(), &rect);
			EXPECT_EQ(s.all_bytes(), before) << m.name;
		}
		// A 24-bit fill from an odd pixel gives the pixels of one from 0.
		{
			Surface a(24, 40, 2), b(24, 40, 2);
			const struct fb_fillrect from_zero = {0, 0, 20, 1, 0xc0ffee, ROP_COPY};
			const struct fb_fillrect from_odd = {7, 0, 13, 1, 0xc0ffee, ROP_COPY};
			m.fillrect(a.info(), &from_zero);
			m.fillrect(b.info(), &from_odd);
			for (unsigned x = 7; x < 20; x++)
				EXPECT_EQ(b.pixel(x, 0), a.pixel(x, 0)) << m.name << " pixel " << x;
			EXPECT_EQ(b.pixel(6, 0), 0u);
			EXPECT_EQ(b.pixel(20, 0), 0u);
		}
		// An unknown raster operation copies.
		{
			Surface s(8, 16, 2);
			s.fill_random(9);
			const struct fb_fillrect rect = {2, 0, 3, 1, 0x11, 7};
			m.fillrect(s.info(), &rect);
			EXPECT_EQ(row_bytes(s, 0, 5)[2], 0x11) << m.name;
			EXPECT_EQ(row_bytes(s, 0, 5)[4], 0x11) << m.name;
		}
		// A suspended framebuffer is not drawn into, nor synchronised.
		{
			Surface s(32, 16, 2);
			s.info()->state = fb_state::suspended;
			const auto before = s.all_bytes();
			sync_calls = 0;
			const struct fb_fillrect rect = {0, 0, 16, 2, 0xffffffff, ROP_COPY};
			const struct fb_copyarea area = {1, 1, 4, 1, 0, 0};
			uint8_t glyph[2] = {0xff, 0xff};
			const struct fb_image image = image_of(0, 0, 8, 2, 1, glyph, 1);
			m.fillrect(s.info(), &rect);
			m.copyarea(s.info(), &area);
			m.imageblit(s.info(), &image);
			EXPECT_EQ(s.all_bytes(), before) << m.name;
			EXPECT_EQ(sync_calls, 0) << m.name;
		}
		// The driver's engine is synchronised before each drawing call.
		{
			Surface s(8, 16, 2);
			sync_calls = 0;
			const struct fb_fillrect rect = {0, 0, 4, 1, 1, ROP_COPY};
			m.fillrect(s.info(), &rect);
			EXPECT_EQ(sync_calls, 1) << m.name;
		}
		// An unsupported depth warns and fills with the pattern 0.
		{
			Surface s(7, 16, 2);
			memset(s.bytes(), 0xff, 2 * s.line_length());
			const struct fb_fillrect rect = {1, 0, 3, 1, 0x7f, ROP_COPY};
			m.fillrect(s.info(), &rect);
			for (unsigned x = 1; x < 4; x++)
				EXPECT_EQ(s.pixel(x, 0), 0u) << m.name;
			EXPECT_EQ(s.pixel(0, 0), 0x7fu) << m.name;
			EXPECT_EQ(s.pixel(4, 0), 0x7fu) << m.name;
		}
	}
}

TEST(FbDraw, CopyMatchesThePixelModelInBothDirections)
{
	struct Area {
		const char *what;
		unsigned dx, dy, width, height, sx, sy;
	};
	const Area areas[] = {
		{"one line down onto itself (backward)", 2, 2, 30, 4, 2, 1},
		{"one line up onto itself (forward)", 2, 1, 30, 4, 2, 2},
		{"one pixel right, same line (backward)", 5, 1, 50, 2, 4, 1},
		{"one pixel left, same line (forward)", 4, 1, 50, 2, 5, 1},
		{"far right, different offsets", 70, 0, 41, 3, 3, 4},
		{"far left, different offsets", 1, 4, 41, 3, 66, 0},
		{"whole lines down", 0, 1, 128, 5, 0, 0},
		{"a single pixel", 127, 6, 1, 1, 0, 0},
		{"onto itself", 9, 2, 20, 3, 9, 2},
	};
	for (const Member &m : MEMBERS) {
		for (unsigned bpp : DEPTHS) {
			for (unsigned lead : {0u, 4u}) {
				for (const Area &a : areas) {
					Surface s(bpp, 128, 8, 0, lead);
					s.fill_random(bpp * 77 + a.dx + lead);
					const Pixels before = snapshot(s, 128, 8);
					Pixels want = before;
					for (unsigned y = 0; y < a.height; y++)
						for (unsigned x = 0; x < a.width; x++)
							want[a.dy + y][a.dx + x] = before[a.sy + y][a.sx + x];
					const struct fb_copyarea area = {a.dx, a.dy, a.width, a.height, a.sx, a.sy};
					m.copyarea(s.info(), &area);
					expect_pixels(s, want,
						      std::string(m.name) + " bpp " + std::to_string(bpp) + " lead " +
							      std::to_string(lead) + ": " + a.what);
				}
			}
		}
	}
}

TEST(FbDraw, CopyOneLineDownIsNotSmeared)
{
	for (const Member &m : MEMBERS) {
		Surface s(8, 8, 4);
		for (unsigned y = 0; y < 4; y++)
			memset(s.bytes() + y * 8, 0x10 * (y + 1), 8);
		const struct fb_copyarea area = {0, 1, 8, 3, 0, 0};
		m.copyarea(s.info(), &area);
		EXPECT_EQ(row_bytes(s, 0, 8), std::vector<uint8_t>(8, 0x10)) << m.name;
		EXPECT_EQ(row_bytes(s, 1, 8), std::vector<uint8_t>(8, 0x10)) << m.name;
		EXPECT_EQ(row_bytes(s, 2, 8), std::vector<uint8_t>(8, 0x20)) << m.name;
		EXPECT_EQ(row_bytes(s, 3, 8), std::vector<uint8_t>(8, 0x30)) << m.name;
	}
}

// An 8x16 glyph, one byte a row.
const uint8_t GLYPH[16] = {0x00, 0x18, 0x3c, 0x66, 0xc3, 0xc3, 0xff, 0xff,
			   0xc3, 0xc3, 0xc3, 0x81, 0x80, 0x01, 0xa5, 0x5a};

TEST(FbDraw, MonochromeImageWritesTheExpectedBytes)
{
	for (const Member &m : MEMBERS) {
		Surface s(8, 16, 2);
		const uint8_t rows[2] = {0xa0, 0x01};
		struct fb_image image = image_of(4, 0, 8, 2, 1, rows, 0xf1, 0x02);
		m.imageblit(s.info(), &image);
		EXPECT_EQ(row_bytes(s, 0, 16), (std::vector<uint8_t>{0, 0, 0, 0, 0xf1, 0x02, 0xf1, 0x02, 0x02, 0x02, 0x02,
								      0x02, 0, 0, 0, 0}))
			<< m.name;
		EXPECT_EQ(row_bytes(s, 1, 16), (std::vector<uint8_t>{0, 0, 0, 0, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
								      0xf1, 0, 0, 0, 0}))
			<< m.name;

		// 16 bpp through the pseudo palette, pixels low byte first.
		Surface t(16, 8, 1, 0, 0, fb_visual::true_colour);
		t.palette()[1] = 0xbeef;
		t.palette()[2] = 0x1234;
		const uint8_t one_row = 0x40;
		image = image_of(0, 0, 4, 1, 1, &one_row, 1, 2);
		m.imageblit(t.info(), &image);
		EXPECT_EQ(row_bytes(t, 0, 10),
			  (std::vector<uint8_t>{0x34, 0x12, 0xef, 0xbe, 0x34, 0x12, 0x34, 0x12, 0, 0}))
			<< m.name;
	}
}

// The glyph expanded at every depth and several positions, on both the
// table path (aligned starts at 8, 16, 32 bits) and the pixel path, keeping
// every destination bit outside it.
TEST(FbDraw, MonochromeImageMatchesThePixelModelAtEveryDepth)
{
	struct Place {
		unsigned dx, dy, width;
	};
	const Place places[] = {{0, 0, 8}, {4, 1, 8}, {1, 2, 8}, {3, 0, 5}, {13, 1, 3}, {32, 2, 8}};
	for (const Member &m : MEMBERS) {
		for (unsigned bpp : DEPTHS) {
			for (const Place &p : places) {
				for (unsigned visual : {fb_visual::pseudo_colour, fb_visual::true_colour}) {
					Surface s(bpp, 64, 20, 0, 0, visual);
					s.fill_random(bpp * 31 + p.dx + visual);
					s.palette()[5] = 0xdeadbeef & depth_mask(bpp);
					s.palette()[9] = 0x13579bdf & depth_mask(bpp);
					const uint32_t fg = visual == fb_visual::true_colour ? 5 : 0xa5a5a5a5u & depth_mask(bpp);
					const uint32_t bg = visual == fb_visual::true_colour ? 9 : 0x5a5a5a5au & depth_mask(bpp);
					const uint32_t fg_pixel = visual == fb_visual::true_colour ? s.palette()[5] : fg;
					const uint32_t bg_pixel = visual == fb_visual::true_colour ? s.palette()[9] : bg;
					Pixels want = snapshot(s, 64, 20);
					for (unsigned y = 0; y < 16; y++)
						for (unsigned x = 0; x < p.width; x++)
							want[p.dy + y][p.dx + x] = (GLYPH[y] & (0x80u >> x)) ? fg_pixel : bg_pixel;
					const struct fb_image image = image_of(p.dx, p.dy, p.width, 16, 1, GLYPH, fg, bg);
					m.imageblit(s.info(), &image);
					expect_pixels(s, want,
						      std::string(m.name) + " bpp " + std::to_string(bpp) + " dx " +
							      std::to_string(p.dx) + " width " + std::to_string(p.width) +
							      " visual " + std::to_string(visual));
				}
			}
		}
	}
}

TEST(FbDraw, ColourImageUsesOneBytePerPixel)
{
	const uint8_t indices[2][3] = {{1, 2, 3}, {0xff, 0, 0x80}};
	for (const Member &m : MEMBERS) {
		// True colour: each byte is an index into the pseudo palette.
		{
			Surface s(32, 8, 3, 0, 0, fb_visual::true_colour);
			s.palette()[1] = 0x00ff0000;
			s.palette()[2] = 0x0000ff00;
			s.palette()[3] = 0x000000ff;
			const uint8_t row[3] = {1, 2, 3};
			const struct fb_image image = image_of(2, 1, 3, 1, 8, row);
			m.imageblit(s.info(), &image);
			EXPECT_EQ(row_bytes(s, 1, 24), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xff, 0x00,
									      0x00, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00,
									      0, 0, 0, 0}))
				<< m.name;
		}
		// Pseudo colour at every depth: the byte is the pixel value (cut
		// to the depth), bytes above 0x7f included.
		for (unsigned bpp : DEPTHS) {
			Surface s(bpp, 40, 4);
			s.fill_random(bpp);
			Pixels want = snapshot(s, 40, 4);
			for (unsigned y = 0; y < 2; y++)
				for (unsigned x = 0; x < 3; x++)
					want[1 + y][5 + x] = indices[y][x] & depth_mask(bpp);
			const struct fb_image image = image_of(5, 1, 3, 2, 8, indices);
			m.imageblit(s.info(), &image);
			expect_pixels(s, want, std::string(m.name) + " bpp " + std::to_string(bpp));
		}
	}
}

// 1,366 pixels of 24 bits: a line of 4,098 bytes, not a multiple of 4.
TEST(FbDraw, ImageRowsFollowALineLengthThatIsNotAMultipleOfFour)
{
	for (const Member &m : MEMBERS) {
		Surface s(24, 1366, 4, 1366 * 3);
		ASSERT_EQ(s.line_length(), 4098u);
		const uint8_t rows[4] = {0x80, 0x80, 0x80, 0x80};
		const struct fb_image image = image_of(0, 0, 1, 4, 1, rows, 0xabcdef, 0);
		m.imageblit(s.info(), &image);
		for (unsigned y = 0; y < 4; y++) {
			const uint8_t *row = s.bytes() + y * 4098;
			EXPECT_EQ(row[0], 0xef) << m.name << " row " << y;
			EXPECT_EQ(row[1], 0xcd) << m.name << " row " << y;
			EXPECT_EQ(row[2], 0xab) << m.name << " row " << y;
			EXPECT_EQ(row[3], 0x00) << m.name << " row " << y;
			if (y) {
				EXPECT_EQ(row[-1], 0x00) << m.name << " before row " << y;
			}
		}
	}
}

} // namespace
