// What the firmware framebuffer drivers (EFI, VESA, simple) share: the
// mode templates, the timings made up for a mode the firmware set, the
// colour-register rules, the sizes of the mapping and their option lists.
//
// The rules are free of kernel state so that the host tests check the
// very routines the drivers call.
#pragma once

#include <asm/sysfb_rules.h>
#include <uapi/varno/fb.h>
#include <varno/sprintf.h>
#include <varno/types.h>

namespace firmware_fb {

inline constexpr u32 PAGE_BYTES = 4096;

// The var template of the EFI and VESA drivers: physical size unknown,
// made-up margins, activated at once, progressive.
constexpr struct fb_var_screeninfo timed_var_template()
{
	struct fb_var_screeninfo var{};
	var.height = 0xFFFFFFFFu;
	var.width = 0xFFFFFFFFu;
	var.right_margin = 32;
	var.upper_margin = 16;
	var.lower_margin = 4;
	var.vsync_len = 4;
	var.activate = fb_activate::now;
	var.vmode = fb_vmode::progressive;
	return var;
}

// The simple driver's template: no timings at all.
constexpr struct fb_var_screeninfo untimed_var_template()
{
	struct fb_var_screeninfo var{};
	var.height = 0xFFFFFFFFu;
	var.width = 0xFFFFFFFFu;
	var.activate = fb_activate::now;
	var.vmode = fb_vmode::progressive;
	return var;
}

// A pixel clock and horizontal timings for a mode whose real timings only
// the firmware knows: a picture of about 100 Hz.
constexpr void set_made_up_timings(struct fb_var_screeninfo &var)
{
	var.pixclock = var.xres && var.yres ? 10000000 / var.xres * 1000 / var.yres : 0;
	var.left_margin = (var.xres / 8) & ~7u;
	var.hsync_len = var.left_margin;
}

// The bytes an EFI framebuffer maps: twice the visible picture for
// redraws, at most what the firmware reported (never less than the
// picture), in whole pages.
struct MemorySizes {
	u64 visible;
	u64 total;
	u64 mapped;
};

constexpr u64 page_align(u64 bytes) { return (bytes + PAGE_BYTES - 1) & ~u64{PAGE_BYTES - 1}; }

// The largest mapping smem_len can state in whole pages: a mapping is cut
// to it rather than wrapped below the picture.
inline constexpr u64 MAX_MAPPED_BYTES = u64{0xFFFFFFFFu} & ~u64{PAGE_BYTES - 1};

constexpr u32 mapped_length(u64 mapped)
{
	return static_cast<u32>(mapped > MAX_MAPPED_BYTES ? MAX_MAPPED_BYTES : mapped);
}

// Whether the firmware's mode lies in what is mapped: a line's pixels
// within the line length and every line within the mapping. Drawing
// trusts both.
constexpr bool geometry_fits(u32 xres, u32 yres, u32 bits_per_pixel, u32 line_length, u64 mapped)
{
	return (u64{xres} * bits_per_pixel + 7) / 8 <= line_length && u64{yres} * line_length <= mapped;
}

constexpr MemorySizes efifb_sizes(u32 height, u32 line_length, u64 reported_total)
{
	MemorySizes s{};
	s.visible = static_cast<u64>(height) * line_length;
	s.total = reported_total < s.visible ? s.visible : reported_total;
	s.mapped = s.visible * 2;
	if (s.mapped > s.total)
		s.mapped = s.total;
	s.mapped = page_align(s.mapped);
	if (s.mapped > MAX_MAPPED_BYTES)
		s.mapped = MAX_MAPPED_BYTES;
	return s;
}

// A VESA framebuffer's: the total from "vtotal:" (MiB) or the firmware's
// 64 KiB units, the mapping from "vremap:" (MiB) or twice the picture;
// the mapping is at least the picture and at most the total.
constexpr MemorySizes vesafb_sizes(u32 height, u32 line_length, u32 size_64k, u32 vtotal_mib, u32 vremap_mib)
{
	MemorySizes s{};
	s.visible = static_cast<u64>(height) * line_length;
	s.total = vtotal_mib ? u64{vtotal_mib} << 20 : u64{size_64k} * 65536;
	if (s.total < s.visible)
		s.total = s.visible;
	s.mapped = vremap_mib ? u64{vremap_mib} << 20 : s.visible * 2;
	if (s.mapped < s.visible)
		s.mapped = s.visible;
	if (s.mapped > s.total)
		s.mapped = s.total;
	if (s.mapped > MAX_MAPPED_BYTES)
		s.mapped = MAX_MAPPED_BYTES;
	return s;
}

// The DAC width of an 8-bit VESA mode is the firmware's green size. A
// width above 16 is the one unsafe value (the palette shift, 16 minus the
// width, would be negative): it is taken as 16.
constexpr u32 vesafb_dac_width(u32 green_size) { return green_size > 16 ? 16 : green_size; }

// A 16-bit colour component scaled to a field's width and placed.
constexpr u32 component_top_byte(u32 value, u32 offset) { return (value >> 8) << offset; }

constexpr u32 component_scaled(u32 value, const struct fb_bitfield &field)
{
	return field.length > 16 ? 0 : (value >> (16 - field.length)) << field.offset;
}

// The pseudo-palette entry of a VESA direct-colour mode.
constexpr u32 vesafb_pseudo_colour(u32 depth, u32 red_offset, u32 green_offset, u32 blue_offset, u32 red, u32 green,
				   u32 blue)
{
	if (depth == 24 || depth == 32)
		return component_top_byte(red, red_offset) | component_top_byte(green, green_offset) |
		       component_top_byte(blue, blue_offset);
	if (red_offset == 10) // 5-5-5
		return ((red & 0xF800) >> 1) | ((green & 0xF800) >> 6) | ((blue & 0xF800) >> 11);
	return (red & 0xF800) | ((green & 0xFC00) >> 5) | ((blue & 0xF800) >> 11); // 5-6-5
}

// Walks a comma-separated option list, empty items skipped; each item is
// handed to fn as a NUL-terminated copy (longer items are cut).
template <typename Fn>
constexpr void for_each_option(const char *options, Fn &&fn)
{
	if (!options)
		return;
	while (*options) {
		char item[64] = {};
		size_t n = 0;
		for (; options[n] && options[n] != ','; n++)
			if (n < sizeof(item) - 1)
				item[n] = options[n];
		if (n)
			fn(static_cast<const char *>(item));
		options += n;
		if (*options == ',')
			options++;
	}
}

// Whether text begins with prefix; rest then points after it.
constexpr bool starts_with(const char *text, const char *prefix, const char **rest)
{
	size_t i = 0;
	for (; prefix[i]; i++)
		if (text[i] != prefix[i])
			return false;
	*rest = text + i;
	return true;
}

constexpr bool equals(const char *a, const char *b)
{
	const char *rest = nullptr;
	return starts_with(a, b, &rest) && !*rest;
}

// Applies the "efifb" options to the screen description: a machine
// layout by name, or the base, stride (in pixels of 4 bytes), height and
// width one by one.
inline void efifb_apply_options(struct screen_info *si, const char *options)
{
	for_each_option(options, [si](const char *item) {
		for (const struct efifb_dmi_info &layout : efifb_dmi_list) {
			if (layout.optname && layout.base && equals(item, layout.optname)) {
				si->lfb_base = static_cast<u32>(layout.base);
				si->lfb_linelength = static_cast<u16>(layout.stride);
				si->lfb_width = static_cast<u16>(layout.width);
				si->lfb_height = static_cast<u16>(layout.height);
			}
		}
		const char *number = nullptr;
		if (starts_with(item, "base:", &number))
			si->lfb_base = static_cast<u32>(simple_strtoul(number, nullptr, 0));
		else if (starts_with(item, "stride:", &number))
			si->lfb_linelength = static_cast<u16>(simple_strtoul(number, nullptr, 0) * 4);
		else if (starts_with(item, "height:", &number))
			si->lfb_height = static_cast<u16>(simple_strtoul(number, nullptr, 0));
		else if (starts_with(item, "width:", &number))
			si->lfb_width = static_cast<u16>(simple_strtoul(number, nullptr, 0));
	});
}

// The "mtrr:" option's memory types.
enum class MemoryType : u8 { none = 0, uncached = 1, write_back = 2, write_combining = 3, write_through = 4 };

// An "mtrr:" number: 0 to 4 name their type; any other is unknown and
// maps uncached without a range, as 0 and 1 do (never cut to a known
// type, as 258 would be to write-back).
constexpr MemoryType memory_type(unsigned long number)
{
	return number <= static_cast<unsigned long>(MemoryType::write_through) ? static_cast<MemoryType>(number)
									       : MemoryType::uncached;
}

struct VesaOptions {
	MemoryType mtrr = MemoryType::none;
	u32 vtotal_mib = 0;
	u32 vremap_mib = 0;
};

// The "vesafb" options.
inline VesaOptions vesafb_options(const char *options)
{
	VesaOptions o;
	for_each_option(options, [&o](const char *item) {
		const char *number = nullptr;
		// "inverse", "redraw", "ypan", "ywrap", "vgapal" and "pmipal"
		// are accepted: without the protected-mode interface the
		// picture is always redrawn and the palette set through the
		// VGA ports.
		if (equals(item, "nomtrr"))
			o.mtrr = MemoryType::none;
		else if (starts_with(item, "mtrr:", &number))
			o.mtrr = memory_type(simple_strtoul(number, nullptr, 0));
		else if (starts_with(item, "vtotal:", &number))
			o.vtotal_mib = static_cast<u32>(simple_strtoul(number, nullptr, 0));
		else if (starts_with(item, "vremap:", &number))
			o.vremap_mib = static_cast<u32>(simple_strtoul(number, nullptr, 0));
	});
	return o;
}

} // namespace firmware_fb
