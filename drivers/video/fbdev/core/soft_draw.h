// Software drawing into frame memory: rectangle fill, area copy and image
// drawing, one template over the memory access kind. The I/O-memory
// member (cfb_*) and the system-memory member (sys_*) each instantiate it
// in a file of their own; their steps are the same and only the loads and
// stores differ.
//
// Pixels of `bits_per_pixel` bits are packed from the lowest address and,
// within a word, from the least significant bit. Fill and copy work on
// 64-bit words, image drawing on 32-bit words; only the words at the edges
// of a run are read, modified and written back.
//
// Nothing is clipped: the caller keeps every request inside the virtual
// screen. Nothing is drawn while the framebuffer is suspended.
#pragma once

#include <varno/bug.h>
#include <varno/fb.h>
#include <varno/printk.h>
#include <varno/types.h>

namespace soft_draw {

// Frame memory in ordinary RAM: plain loads and stores.
struct SystemMemory {
	static u64 read64(const u64 *p) { return *p; }
	static void write64(u64 value, u64 *p) { *p = value; }
	static u32 read32(const u32 *p) { return *p; }
	static void write32(u32 value, u32 *p) { *p = value; }
};

// Frame memory mapped as device memory: every access is one load or
// store of the full width that the compiler may neither merge, split nor
// drop, which is what the processor's memory-mapped I/O needs.
struct IoMemory {
	static u64 read64(const u64 *p) { return *static_cast<const volatile u64 *>(p); }
	static void write64(u64 value, u64 *p) { *static_cast<volatile u64 *>(p) = value; }
	static u32 read32(const u32 *p) { return *static_cast<const volatile u32 *>(p); }
	static void write32(u32 value, u32 *p) { *static_cast<volatile u32 *>(p) = value; }
};

enum class Rop { Copy, Xor };

// The expansion table of a depth for the fast monochrome path: entry i
// covers the 32 / depth pixels of one 32-bit word, the first pixel (lowest
// address) selected by the most significant of the index bits.
template <unsigned Depth>
struct ExpansionTable {
	u32 entry[1u << (32 / Depth)];
};

template <unsigned Depth>
constexpr ExpansionTable<Depth> make_expansion_table()
{
	constexpr unsigned pixels = 32 / Depth;
	ExpansionTable<Depth> table{};
	for (unsigned i = 0; i < (1u << pixels); i++) {
		u32 word = 0;
		for (unsigned j = 0; j < pixels; j++)
			if (i & (1u << (pixels - 1 - j)))
				word |= (Depth == 32 ? 0xffffffffu : ((1u << Depth) - 1)) << (j * Depth);
		table.entry[i] = word;
	}
	return table;
}

// A pixel value of the depth, with bits above the depth cleared so that
// they cannot spill into the neighbours.
constexpr u32 pixel_bits(u32 pixel, u32 depth)
{
	return depth >= 32 ? pixel : pixel & ((1u << depth) - 1);
}

// The request's colour as a pixel value: an index into the pseudo
// palette for the true-colour and direct-colour visuals.
inline u32 colour_to_pixel(const struct fb_info *info, u32 colour)
{
	if (info->fix.visual == fb_visual::true_colour || info->fix.visual == fb_visual::direct_colour)
		return static_cast<const u32 *>(info->pseudo_palette)[colour];
	return colour;
}

// Depths the drawing handles at all; a request of any other depth (0, or
// beyond a 32-bit pixel) draws nothing.
constexpr bool drawable_depth(u32 depth) { return depth >= 1 && depth <= 32; }

// The pixel replicated over 64 bits: the pixel times the depth's
// multiplier, a 1 at the start of every pixel position.
struct PatternMultiplier {
	u32 depth;
	u64 multiplier;
};
inline constexpr PatternMultiplier pattern_multipliers[] = {
	{2, 0x5555555555555555ULL},  {4, 0x1111111111111111ULL},  {8, 0x0101010101010101ULL},
	{12, 0x1001001001001001ULL}, {16, 0x0001000100010001ULL}, {24, 0x0001000001000001ULL},
	{32, 0x0000000100000001ULL},
};

inline u64 pixel_to_pat(u32 bpp, u32 pixel)
{
	if (bpp == 1)
		return pixel ? ~0ULL : 0;
	for (const PatternMultiplier &m : pattern_multipliers)
		if (m.depth == bpp)
			return pixel * m.multiplier;
	WARN(1, "pixel_to_pat(): unsupported pixelformat %d\n", static_cast<int>(bpp));
	return 0;
}

// The first-word mask of a run at bit offset o, and the last-word mask of
// a run ending (exclusive) at offset end % 64 (0: the run ends on a word
// boundary and there is no last mask).
constexpr u64 first_mask(unsigned o) { return ~0ULL << o; }
constexpr u64 last_mask(unsigned end) { return end % 64 ? ~(~0ULL << (end % 64)) : 0; }

template <typename Access, Rop R>
inline void merge64(u64 *dst, u64 pattern, u64 mask)
{
	const u64 old = Access::read64(dst);
	if constexpr (R == Rop::Xor)
		Access::write64(old ^ (pattern & mask), dst);
	else
		Access::write64((pattern & mask) | (old & ~mask), dst);
}

template <typename Access, Rop R>
inline void store64(u64 *dst, u64 pattern)
{
	if constexpr (R == Rop::Xor)
		Access::write64(Access::read64(dst) ^ pattern, dst);
	else
		Access::write64(pattern, dst);
}

// Fills n bits at bit offset o (0-63) of the word at dst with a pattern
// whose period divides 64.
template <typename Access, Rop R>
void fill_aligned(u64 *dst, unsigned o, u64 pattern, unsigned long n)
{
	if (!n)
		return;
	u64 first = first_mask(o);
	const u64 last = last_mask(o + n);
	if (o + n <= 64) {
		if (last)
			first &= last;
		merge64<Access, R>(dst, pattern, first);
		return;
	}
	if (first != ~0ULL) {
		merge64<Access, R>(dst, pattern, first);
		dst++;
		n -= 64 - o;
	}
	unsigned long words = n / 64;
	for (; words >= 8; words -= 8, dst += 8) {
		store64<Access, R>(dst + 0, pattern);
		store64<Access, R>(dst + 1, pattern);
		store64<Access, R>(dst + 2, pattern);
		store64<Access, R>(dst + 3, pattern);
		store64<Access, R>(dst + 4, pattern);
		store64<Access, R>(dst + 5, pattern);
		store64<Access, R>(dst + 6, pattern);
		store64<Access, R>(dst + 7, pattern);
	}
	for (; words; words--)
		store64<Access, R>(dst++, pattern);
	if (last)
		merge64<Access, R>(dst, pattern, last);
}

// The same for depths whose period does not divide 64 (12, 24): the
// pattern is rotated after every word, (pattern << left) | (pattern >> right)
// with right = 64 % depth and left = depth - right.
template <typename Access, Rop R>
void fill_unaligned(u64 *dst, unsigned o, u64 pattern, unsigned left, unsigned right, unsigned long n)
{
	if (!n)
		return;
	u64 first = first_mask(o);
	const u64 last = last_mask(o + n);
	auto rotate = [&] { pattern = (pattern << left) | (pattern >> right); };
	if (o + n <= 64) {
		if (last)
			first &= last;
		merge64<Access, R>(dst, pattern, first);
		return;
	}
	merge64<Access, R>(dst, pattern, first);
	dst++;
	rotate();
	n -= 64 - o;
	unsigned long words = n / 64;
	for (; words >= 4; words -= 4) {
		store64<Access, R>(dst++, pattern);
		rotate();
		store64<Access, R>(dst++, pattern);
		rotate();
		store64<Access, R>(dst++, pattern);
		rotate();
		store64<Access, R>(dst++, pattern);
		rotate();
	}
	for (; words; words--) {
		store64<Access, R>(dst++, pattern);
		rotate();
	}
	if (last)
		merge64<Access, R>(dst, pattern, last);
}

inline void draw_sync(struct fb_info *info)
{
	if (info->fbops && info->fbops->fb_sync)
		info->fbops->fb_sync(info);
}

template <typename Access, Rop R>
void fill_rows(struct fb_info *info, const struct fb_fillrect *rect, u64 pattern)
{
	const u32 bpp = info->var.bits_per_pixel;
	const auto base = reinterpret_cast<unsigned long>(info->screen_base);
	u64 *dst = reinterpret_cast<u64 *>(base & ~7UL);
	const unsigned long line_bits = static_cast<unsigned long>(info->fix.line_length) * 8;
	unsigned long bits = (base % 8) * 8 + rect->dy * line_bits + static_cast<unsigned long>(rect->dx) * bpp;
	const unsigned long width_bits = static_cast<unsigned long>(rect->width) * bpp;

	if (64 % bpp == 0) {
		for (u32 row = 0; row < rect->height; row++) {
			dst += bits / 64;
			bits %= 64;
			fill_aligned<Access, R>(dst, static_cast<unsigned>(bits), pattern, width_bits);
			bits += line_bits;
		}
		return;
	}
	const unsigned right = 64 % bpp;
	const unsigned left = bpp - right;
	for (u32 row = 0; row < rect->height; row++) {
		dst += bits / 64;
		bits %= 64;
		// The pattern starts with the first bit of a pixel at the offset.
		const unsigned r = static_cast<unsigned>(bits % bpp);
		const u64 rotated = r ? (pattern << r) | (pattern >> (bpp - r)) : pattern;
		fill_unaligned<Access, R>(dst, static_cast<unsigned>(bits), rotated, left, right, width_bits);
		bits += line_bits;
	}
}

template <typename Access>
void fillrect(struct fb_info *info, const struct fb_fillrect *rect, const char *unknown_rop_message)
{
	if (info->state != fb_state::running)
		return;
	const u32 bpp = info->var.bits_per_pixel;
	const u64 pattern = pixel_to_pat(bpp, pixel_bits(colour_to_pixel(info, rect->color), bpp));
	if (!drawable_depth(bpp))
		return;
	draw_sync(info);
	switch (rect->rop) {
	case fb_rop::exclusive_or:
		fill_rows<Access, Rop::Xor>(info, rect, pattern);
		return;
	default:
		printk(KERN_ERR "%s", unknown_rop_message);
		[[fallthrough]];
	case ROP_COPY:
		fill_rows<Access, Rop::Copy>(info, rect, pattern);
		return;
	}
}

// 64 source bits for the destination word at index w, whose bit k is the
// source bit at (64 * w + k + shift) counted from `base`; only the bits lo
// to hi (inclusive) are needed, and only the source words holding them
// are read, so that no word outside the frame memory is touched.
template <typename Access>
u64 gather(const u64 *base, long w, long shift, unsigned lo, unsigned hi)
{
	const long x = 64 * w + shift;
	// Floor division: x may lie before the start when lo is past it.
	const long a = x >= 0 ? x / 64 : -((-x + 63) / 64);
	const unsigned sh = static_cast<unsigned>(x - a * 64);
	if (!sh)
		return Access::read64(base + a);
	u64 value = 0;
	if (lo <= 63 - sh)
		value |= Access::read64(base + a) >> sh;
	if (hi >= 64 - sh)
		value |= Access::read64(base + a + 1) << (64 - sh);
	return value;
}

// Copies n bits from source bit s to destination bit t (both counted from
// `base`), word by word from the lowest address (forward) or from the
// highest (backward). Every destination word's source bits are read
// before the word is written: forward copies have the source at or after
// the destination and backward ones at or before it, so no source bit is
// overwritten before it is copied.
template <typename Access, bool Backward>
void copy_bits(u64 *base, unsigned long t, unsigned long s, unsigned long n)
{
	if (!n)
		return;
	const long first_word = static_cast<long>(t / 64);
	const long last_word = static_cast<long>((t + n - 1) / 64);
	const unsigned first_bit = static_cast<unsigned>(t % 64);
	const unsigned last_bit = static_cast<unsigned>((t + n - 1) % 64);
	const long shift = static_cast<long>(s) - static_cast<long>(t);

	auto one_word = [&](long w) {
		const unsigned lo = w == first_word ? first_bit : 0;
		const unsigned hi = w == last_word ? last_bit : 63;
		const u64 mask = (~0ULL << lo) & (~0ULL >> (63 - hi));
		const u64 value = gather<Access>(base, w, shift, lo, hi);
		if (mask == ~0ULL)
			Access::write64(value, base + w);
		else
			merge64<Access, Rop::Copy>(base + w, value, mask);
	};
	if constexpr (Backward) {
		long w = last_word;
		for (; w - 7 >= first_word; w -= 8) {
			one_word(w);
			one_word(w - 1);
			one_word(w - 2);
			one_word(w - 3);
			one_word(w - 4);
			one_word(w - 5);
			one_word(w - 6);
			one_word(w - 7);
		}
		for (; w >= first_word; w--)
			one_word(w);
	} else {
		long w = first_word;
		for (; w + 8 <= last_word + 1; w += 8) {
			one_word(w);
			one_word(w + 1);
			one_word(w + 2);
			one_word(w + 3);
			one_word(w + 4);
			one_word(w + 5);
			one_word(w + 6);
			one_word(w + 7);
		}
		for (; w <= last_word; w++)
			one_word(w);
	}
}

template <typename Access, bool Backward>
void copy_rows(struct fb_info *info, const struct fb_copyarea *area)
{
	const u32 bpp = info->var.bits_per_pixel;
	const auto screen = reinterpret_cast<unsigned long>(info->screen_base);
	u64 *base = reinterpret_cast<u64 *>(screen & ~7UL);
	const unsigned long line_bits = static_cast<unsigned long>(info->fix.line_length) * 8;
	const unsigned long lead = (screen % 8) * 8;
	const unsigned long n = static_cast<unsigned long>(area->width) * bpp;
	const unsigned long dx_bits = static_cast<unsigned long>(area->dx) * bpp;
	const unsigned long sx_bits = static_cast<unsigned long>(area->sx) * bpp;

	for (u32 i = 0; i < area->height; i++) {
		// Backward copies start below the last row and step up a line
		// before each row.
		const unsigned long dy = Backward ? area->dy + area->height - 1 - i : area->dy + i;
		const unsigned long sy = Backward ? area->sy + area->height - 1 - i : area->sy + i;
		copy_bits<Access, Backward>(base, lead + dy * line_bits + dx_bits, lead + sy * line_bits + sx_bits, n);
	}
}

template <typename Access>
void copyarea(struct fb_info *info, const struct fb_copyarea *area)
{
	if (info->state != fb_state::running)
		return;
	draw_sync(info);
	if (area->dy > area->sy || (area->dy == area->sy && area->dx > area->sx))
		copy_rows<Access, true>(info, area);
	else
		copy_rows<Access, false>(info, area);
}

// Where an image row starts: the 32-bit word at the row's bit address
// rounded down, and the offset within it. Rows are computed from their
// exact bit address, so a line length that is not a multiple of 4 bytes
// still puts consecutive rows exactly line_length bytes apart.
struct ImageRow {
	u32 *word;
	unsigned offset;
};

inline ImageRow image_row(const struct fb_info *info, unsigned long bit)
{
	return {reinterpret_cast<u32 *>(info->screen_base + (bit / 32) * 4), static_cast<unsigned>(bit % 32)};
}

// One row of the slow path: pixels from `pixel(i)` packed from `offset`,
// the bits below the start offset and above the end kept.
template <typename Access, typename Pixel>
void draw_row_slow(u32 *dst, unsigned offset, u32 width, u32 bpp, Pixel pixel)
{
	u32 val = offset ? Access::read32(dst) & ((1u << offset) - 1) : 0;
	for (u32 i = 0; i < width; i++) {
		const u32 colour = pixel(i);
		val |= colour << offset;
		if (offset >= 32 - bpp) {
			Access::write32(val, dst++);
			// The part of the pixel that did not fit starts the next word.
			val = offset + bpp == 32 ? 0 : colour >> (32 - offset);
		}
		offset = (offset + bpp) % 32;
	}
	if (offset) {
		const u32 keep = ~0u << offset;
		Access::write32((val & ~keep) | (Access::read32(dst) & keep), dst);
	}
}

template <typename Access, typename Pixel>
void draw_rows_slow(struct fb_info *info, const struct fb_image *image, u32 bpp, Pixel pixel)
{
	const unsigned long line_bits = static_cast<unsigned long>(info->fix.line_length) * 8;
	unsigned long bit = image->dy * line_bits + static_cast<unsigned long>(image->dx) * bpp;
	for (u32 y = 0; y < image->height; y++, bit += line_bits) {
		const ImageRow row = image_row(info, bit);
		draw_row_slow<Access>(row.word, row.offset, image->width, bpp, [&](u32 x) { return pixel(x, y); });
	}
}

// The fast monochrome path: whole words from the expansion table.
template <typename Access, unsigned Depth>
void draw_rows_fast(struct fb_info *info, const struct fb_image *image, u32 fg, u32 bg,
		    const ExpansionTable<Depth> &table)
{
	constexpr unsigned k = 32 / Depth;
	constexpr u32 replicate = Depth == 8 ? 0x01010101u : Depth == 16 ? 0x00010001u : 1u;
	const u32 fgx = fg * replicate;
	const u32 bgx = bg * replicate;
	const u32 eorx = fgx ^ bgx;
	const u32 pitch = (image->width + 7) / 8;
	const auto *src_row = reinterpret_cast<const u8 *>(image->data);
	char *row_base = info->screen_base + image->dy * static_cast<unsigned long>(info->fix.line_length) +
			 static_cast<unsigned long>(image->dx) * Depth / 8;
	for (u32 y = 0; y < image->height; y++) {
		u32 *dst = reinterpret_cast<u32 *>(row_base);
		const u8 *src = src_row;
		unsigned used = 0; // bits of *src taken
		for (u32 w = 0; w < image->width / k; w++) {
			const u32 bits = (*src >> (8 - k - used)) & ((1u << k) - 1);
			Access::write32((table.entry[bits] & eorx) ^ bgx, dst++);
			used += k;
			if (used == 8) {
				used = 0;
				src++;
			}
		}
		row_base += info->fix.line_length;
		src_row += pitch;
	}
}

// Each member passes its own expansion tables for depths 8, 16 and 32.
template <typename Access>
void imageblit(struct fb_info *info, const struct fb_image *image, const ExpansionTable<8> &tab8,
	       const ExpansionTable<16> &tab16, const ExpansionTable<32> &tab32)
{
	if (info->state != fb_state::running)
		return;
	const u32 bpp = info->var.bits_per_pixel;
	if (!drawable_depth(bpp))
		return;
	draw_sync(info);

	if (image->depth != 1) {
		// One byte per pixel, a colour index or the value itself.
		const auto *data = reinterpret_cast<const u8 *>(image->data);
		draw_rows_slow<Access>(info, image, bpp, [&](u32 x, u32 y) {
			return pixel_bits(colour_to_pixel(info, data[y * image->width + x]), bpp);
		});
		return;
	}

	const u32 fg = pixel_bits(colour_to_pixel(info, image->fg_color), bpp);
	const u32 bg = pixel_bits(colour_to_pixel(info, image->bg_color), bpp);
	const unsigned long start_bit =
		image->dy * static_cast<unsigned long>(info->fix.line_length) * 8 + static_cast<unsigned long>(image->dx) * bpp;
	const bool aligned = start_bit % 32 == 0 && info->fix.line_length % 4 == 0;
	if (aligned && (bpp == 8 || bpp == 16 || bpp == 32) && image->width % (32 / bpp) == 0) {
		if (bpp == 8)
			draw_rows_fast<Access, 8>(info, image, fg, bg, tab8);
		else if (bpp == 16)
			draw_rows_fast<Access, 16>(info, image, fg, bg, tab16);
		else
			draw_rows_fast<Access, 32>(info, image, fg, bg, tab32);
		return;
	}
	const u32 pitch = (image->width + 7) / 8;
	const auto *data = reinterpret_cast<const u8 *>(image->data);
	draw_rows_slow<Access>(info, image, bpp, [&](u32 x, u32 y) {
		const u8 byte = data[y * pitch + x / 8];
		return byte & (0x80u >> (x % 8)) ? fg : bg;
	});
}

} // namespace soft_draw
