// The framebuffer core's arithmetic: which colour indices two maps share,
// whether a pan request fits, the colour depth of a layout, pieces of a
// scratch buffer, blank levels, the byte spans of a read or write at a
// position, which area an mmap page offset selects, aperture conflicts,
// the default brightness curve, the "video=" option lookup and the 32-bit
// layout of the fixed screen information. Freestanding: the core calls
// these and the host tests prove them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <uapi/varno/errno.h>
#include <uapi/varno/fb.h>

namespace fb_rules {

// The entries two colour maps share: count entries from from_offset of
// the source go to to_offset of the destination. count <= 0: none.
struct CmapOverlap {
	long count;
	uint32_t from_offset;
	uint32_t to_offset;
};

constexpr CmapOverlap cmap_overlap(uint32_t from_start, uint32_t from_len, uint32_t to_start, uint32_t to_len)
{
	CmapOverlap o{0, 0, 0};
	if (to_start > from_start)
		o.from_offset = to_start - from_start;
	else
		o.to_offset = from_start - to_start;
	long to_room = long(to_len) - long(o.to_offset);
	long from_room = long(from_len) - long(o.from_offset);
	o.count = to_room < from_room ? to_room : from_room;
	return o;
}

// Whether a pan to (xoffset, yoffset), with or without y-wrapping, fits
// the current geometry and the device's steps. The driver's own
// fb_pan_display must also be there.
constexpr bool pan_fits(const struct fb_var_screeninfo &cur, const struct fb_fix_screeninfo &fix,
			uint32_t xoffset, uint32_t yoffset, uint32_t vmode)
{
	uint32_t yres = cur.yres;
	if (yoffset) {
		if (vmode & fb_vmode::y_wrap) {
			if (!fix.ywrapstep || yoffset % fix.ywrapstep)
				return false;
			yres = 0;
		} else if (!fix.ypanstep || yoffset % fix.ypanstep) {
			return false;
		}
	}
	if (xoffset && (!fix.xpanstep || xoffset % fix.xpanstep))
		return false;
	// Compared without subtracting: a virtual size below the visible one
	// leaves no room to pan, rather than wrapping round to a huge one.
	if (uint64_t(yoffset) + yres > cur.yres_virtual)
		return false;
	if (uint64_t(xoffset) + cur.xres > cur.xres_virtual)
		return false;
	return true;
}

// Bits per pixel that carry colour: 1 for the monochrome visuals, the
// green length of a grey layout, else the sum of the three lengths.
constexpr int color_depth(const struct fb_var_screeninfo &var, const struct fb_fix_screeninfo &fix)
{
	if (fix.visual == fb_visual::monochrome_0 || fix.visual == fb_visual::monochrome_1)
		return 1;
	if (var.green.length == var.blue.length && var.green.length == var.red.length &&
	    var.green.offset == var.blue.offset && var.green.offset == var.red.offset)
		return int(var.green.length);
	return int(var.green.length + var.red.length + var.blue.length);
}

// The next piece of size bytes of a scratch buffer of buf_size bytes
// whose next free byte is offset: where it starts, and whether the
// buffer had to start over (the engine must be synchronised first).
struct BufferPiece {
	uint32_t start;
	bool wrapped;
};

constexpr BufferPiece buffer_piece(uint32_t offset, uint32_t buf_align, uint32_t size, uint32_t buf_size)
{
	uint32_t align = buf_align ? buf_align : 1;
	uint32_t start = (offset + align - 1) / align * align;
	if (uint64_t(start) + size > buf_size)
		return BufferPiece{0, true};
	return BufferPiece{start, false};
}

// Blank levels beyond the deepest one are taken as it.
constexpr int clamp_blank(int blank)
{
	return blank > FB_BLANK_POWERDOWN ? FB_BLANK_POWERDOWN : blank;
}

// The bytes a read of count at pos takes from memory of total bytes.
constexpr uint64_t read_span(uint64_t pos, uint64_t count, uint64_t total)
{
	if (pos >= total)
		return 0;
	if (count > total)
		count = total;
	if (count > total - pos)
		count = total - pos;
	return count;
}

// The bytes a write of count at pos puts into memory of total bytes, and
// the error to give when none get written (or -EFBIG at once when pos is
// past the end: count is then 0).
struct WriteSpan {
	uint64_t count;
	int err;
};

constexpr WriteSpan write_span(uint64_t pos, uint64_t count, uint64_t total)
{
	if (pos > total)
		return WriteSpan{0, -EFBIG};
	int err = 0;
	if (count > total) {
		err = -EFBIG;
		count = total;
	}
	if (count + pos > total) {
		if (!err)
			err = -ENOSPC;
		count = total - pos;
	}
	return WriteSpan{count, err};
}

// Which area a mapping at page offset pgoff reaches: the frame memory
// below its page count, the register area from there on.
struct MmapArea {
	bool registers;
	uint64_t start; // physical start of the area
	uint64_t len;
	uint64_t pgoff; // page offset inside the area
};

constexpr MmapArea mmap_area(const struct fb_fix_screeninfo &fix, uint64_t pgoff)
{
	uint64_t frame_pages = ((fix.smem_start % 4096) + uint64_t(fix.smem_len) + 4095) / 4096;
	if (pgoff >= frame_pages)
		return MmapArea{true, fix.mmio_start, fix.mmio_len, pgoff - frame_pages};
	return MmapArea{false, fix.smem_start, fix.smem_len, pgoff};
}

// A firmware framebuffer's range (generic) conflicts with a driver's
// (hardware) when it begins at or strictly inside the driver's range.
constexpr bool aperture_conflict(uint64_t gen_base, uint64_t hw_base, uint64_t hw_size)
{
	return gen_base == hw_base || (gen_base > hw_base && gen_base < hw_base + hw_size);
}

// The legacy VGA window: a firmware framebuffer there is the primary
// display's.
inline constexpr uint64_t VGA_WINDOW_BASE = 0xA0000;

// The default brightness curve of a framebuffer-driven backlight: off,
// seven steps at min, then 120 steps up to max (max not below min).
inline constexpr unsigned CURVE_LEVELS = 128;

constexpr void default_curve(uint8_t (&curve)[CURVE_LEVELS], uint8_t off, uint8_t min, uint8_t max)
{
	curve[0] = off;
	for (unsigned i = 1; i < 8; i++)
		curve[i] = min;
	for (uint32_t i = 0; i < 120; i++)
		curve[8 + i] = uint8_t(min + (uint32_t(max - min) * (i + 1)) / 120);
}

// The option of a driver in the "video=" table: the text after
// "name:" of the last entry that begins so, or null. Entries may be null.
inline const char *driver_option(const char *const *options, size_t count, const char *name)
{
	size_t name_len = 0;
	while (name[name_len])
		name_len++;
	const char *found = nullptr;
	for (size_t i = 0; i < count; i++) {
		const char *opt = options[i];
		if (!opt)
			continue;
		size_t j = 0;
		while (j < name_len && opt[j] == name[j])
			j++;
		if (j == name_len && opt[name_len] == ':')
			found = opt + name_len + 1;
	}
	return found;
}

// Whether an option string disables its driver.
constexpr bool option_disables(const char *option)
{
	return option && option[0] == 'o' && option[1] == 'f' && option[2] == 'f';
}

// What fb_get_options gives a driver: whether it is disabled and its
// option string, which is its own "video=" entry or, without one, the
// global mode string (mode_option set: the caller hands out its copy).
struct DriverOptions {
	int disabled;
	const char *option;
	bool mode_option;
};

// "ofonly" disables every driver whose name does not begin with "offb"
// (an empty or absent name included) before any entry is looked up; the
// string given out decides "off" whether or not the caller asks for it.
inline DriverOptions get_options(const char *const *options, size_t count, bool ofonly, const char *name,
				 const char *global_mode)
{
	DriverOptions r{0, nullptr, false};
	const char *n = name ? name : "";
	bool offb = n[0] == 'o' && n[1] == 'f' && n[2] == 'f' && n[3] == 'b';
	if (ofonly && !offb)
		r.disabled = 1;
	if (!r.disabled && n[0])
		r.option = driver_option(options, count, n);
	if (!r.option && global_mode) {
		r.option = global_mode;
		r.mode_option = true;
	}
	if (option_disables(r.option))
		r.disabled = 1;
	return r;
}

// The fixed screen information as a 32-bit program sees it.
struct compat_fb_fix_screeninfo {
	char id[16];
	uint32_t smem_start;
	uint32_t smem_len;
	uint32_t type;
	uint32_t type_aux;
	uint32_t visual;
	uint16_t xpanstep;
	uint16_t ypanstep;
	uint16_t ywrapstep;
	uint16_t pad;
	uint32_t line_length;
	uint32_t mmio_start;
	uint32_t mmio_len;
	uint32_t accel;
	uint16_t reserved[2];
	uint32_t unused;
};
static_assert(sizeof(compat_fb_fix_screeninfo) == 68);
static_assert(offsetof(compat_fb_fix_screeninfo, smem_start) == 16);
static_assert(offsetof(compat_fb_fix_screeninfo, smem_len) == 20);
static_assert(offsetof(compat_fb_fix_screeninfo, type) == 24);
static_assert(offsetof(compat_fb_fix_screeninfo, type_aux) == 28);
static_assert(offsetof(compat_fb_fix_screeninfo, visual) == 32);
static_assert(offsetof(compat_fb_fix_screeninfo, xpanstep) == 36);
static_assert(offsetof(compat_fb_fix_screeninfo, ypanstep) == 38);
static_assert(offsetof(compat_fb_fix_screeninfo, ywrapstep) == 40);
static_assert(offsetof(compat_fb_fix_screeninfo, line_length) == 44);
static_assert(offsetof(compat_fb_fix_screeninfo, mmio_start) == 48);
static_assert(offsetof(compat_fb_fix_screeninfo, mmio_len) == 52);
static_assert(offsetof(compat_fb_fix_screeninfo, accel) == 56);
static_assert(offsetof(compat_fb_fix_screeninfo, reserved) == 60);

// The 32-bit layout of fix; capabilities is not conveyed, the two
// reserved words are.
constexpr compat_fb_fix_screeninfo fix_to_compat(const struct fb_fix_screeninfo &fix)
{
	compat_fb_fix_screeninfo f{};
	for (unsigned i = 0; i < sizeof(f.id); i++)
		f.id[i] = fix.id[i];
	f.smem_start = uint32_t(fix.smem_start);
	f.smem_len = fix.smem_len;
	f.type = fix.type;
	f.type_aux = fix.type_aux;
	f.visual = fix.visual;
	f.xpanstep = fix.xpanstep;
	f.ypanstep = fix.ypanstep;
	f.ywrapstep = fix.ywrapstep;
	f.line_length = fix.line_length;
	f.mmio_start = uint32_t(fix.mmio_start);
	f.mmio_len = fix.mmio_len;
	f.accel = fix.accel;
	f.reserved[0] = fix.reserved[0];
	f.reserved[1] = fix.reserved[1];
	return f;
}

// The colour-map request of a 32-bit program.
struct compat_fb_cmap {
	uint32_t start;
	uint32_t len;
	uint32_t red;
	uint32_t green;
	uint32_t blue;
	uint32_t transp;
};
static_assert(sizeof(compat_fb_cmap) == 24);
static_assert(offsetof(compat_fb_cmap, red) == 8);
static_assert(offsetof(compat_fb_cmap, transp) == 20);

} // namespace fb_rules
