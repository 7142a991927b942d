// The firmware framebuffer: the screen description the boot loader left,
// the simple-framebuffer formats it can be named by, and the per-model
// corrections for machines whose firmware describes it wrongly.
#pragma once

#include <asm/bootparam.h>
#include <uapi/varno/fb.h>
#include <varno/types.h>

inline constexpr u32 VIDEO_CAPABILITY_SKIP_QUIRKS = 1u << 0;

struct simplefb_format {
	const char *name;
	u32 bits_per_pixel;
	struct fb_bitfield red, green, blue, transp;
	u32 fourcc;
};

struct simplefb_platform_data {
	u32 width;
	u32 height;
	u32 stride; // bytes per line
	const char *format;
};

// Per-model corrections: which fields of the list entry replace what the
// firmware gave.
inline constexpr int OVERRIDE_NONE = 0x0;
inline constexpr int OVERRIDE_BASE = 0x1;
inline constexpr int OVERRIDE_STRIDE = 0x2;
inline constexpr int OVERRIDE_HEIGHT = 0x4;
inline constexpr int OVERRIDE_WIDTH = 0x8;

struct efifb_dmi_info {
	const char *optname;
	unsigned long base;
	int stride;
	int width;
	int height;
	int flags;
};

enum {
	M_I17, M_I20, M_I20_SR, M_I24, M_I24_8_1, M_I24_10_1, M_I27_11_1, M_MINI, M_MINI_3_1, M_MINI_4_1,
	M_MB, M_MB_2, M_MB_3, M_MB_5_1, M_MB_6_1, M_MB_7_1, M_MB_SR, M_MBA, M_MBA_3, M_MBP, M_MBP_2,
	M_MBP_2_2, M_MBP_SR, M_MBP_4, M_MBP_5_1, M_MBP_5_2, M_MBP_5_3, M_MBP_6_1, M_MBP_6_2, M_MBP_7_1,
	M_MBP_8_2, M_UNKNOWN,
};

namespace sysfb_rules {

inline constexpr simplefb_format simplefb_formats[] = {
	{"r5g6b5", 16, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, {0, 0, 0}, 0x36314752},
	{"x1r5g5b5", 16, {10, 5, 0}, {5, 5, 0}, {0, 5, 0}, {0, 0, 0}, 0x35315258},
	{"a1r5g5b5", 16, {10, 5, 0}, {5, 5, 0}, {0, 5, 0}, {15, 1, 0}, 0x35315241},
	{"r8g8b8", 24, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {0, 0, 0}, 0x34324752},
	{"x8r8g8b8", 32, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {0, 0, 0}, 0x34325258},
	{"a8r8g8b8", 32, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {24, 8, 0}, 0x34325241},
	{"a8b8g8r8", 32, {0, 8, 0}, {8, 8, 0}, {16, 8, 0}, {24, 8, 0}, 0x34324241},
	{"x2r10g10b10", 32, {20, 10, 0}, {10, 10, 0}, {0, 10, 0}, {0, 0, 0}, 0x30335258},
	{"a2r10g10b10", 32, {20, 10, 0}, {10, 10, 0}, {0, 10, 0}, {30, 2, 0}, 0x30335241},
};

constexpr bool same_field(const fb_bitfield &f, u8 size, u8 pos)
{
	return f.length == size && f.offset == pos;
}

// Names the firmware framebuffer as a simple framebuffer: only EFI and
// VESA linear framebuffers, and only in a format of the table.
constexpr bool parse_mode(const struct screen_info *si, struct simplefb_platform_data *mode)
{
	if (si->orig_video_isVGA != VIDEO_TYPE_EFI && si->orig_video_isVGA != VIDEO_TYPE_VLFB)
		return false;
	for (const simplefb_format &f : simplefb_formats) {
		if (f.bits_per_pixel == si->lfb_depth && same_field(f.red, si->red_size, si->red_pos) &&
		    same_field(f.green, si->green_size, si->green_pos) &&
		    same_field(f.blue, si->blue_size, si->blue_pos) &&
		    same_field(f.transp, si->rsvd_size, si->rsvd_pos)) {
			mode->width = si->lfb_width;
			mode->height = si->lfb_height;
			mode->stride = si->lfb_linelength;
			mode->format = f.name;
			return true;
		}
	}
	return false;
}

// The bytes the simple framebuffer covers: whole pages of its lines.
constexpr u64 simplefb_size(const struct simplefb_platform_data *mode)
{
	return (static_cast<u64>(mode->stride) * mode->height + 4095) & ~u64{4095};
}

// Whether those bytes lie within the memory the firmware advertised.
constexpr bool simplefb_fits(const struct screen_info *si, const struct simplefb_platform_data *mode)
{
	return simplefb_size(mode) <= static_cast<u64>(si->lfb_size) * 65536;
}

// The name of the fallback device for the screen's kind.
constexpr const char *fallback_device_name(const struct screen_info *si)
{
	if (si->orig_video_isVGA == VIDEO_TYPE_EFI)
		return "efi-framebuffer";
	if (si->orig_video_isVGA == VIDEO_TYPE_VLFB)
		return "vesa-framebuffer";
	return "platform-framebuffer";
}

// The per-model corrections run unless the firmware's EFI framebuffer asks
// to skip them.
constexpr bool wants_quirks(const struct screen_info *si)
{
	return !(si->orig_video_isVGA == VIDEO_TYPE_EFI && (si->capabilities & VIDEO_CAPABILITY_SKIP_QUIRKS));
}

constexpr int choose(int entry, int firmware, int flags, int flag)
{
	return (flags & flag) || firmware == 0 ? entry : firmware;
}

// Applies one list entry to the screen description; true when it did
// (and the caller reports the framebuffer found). base_is_in_vga(base)
// tells whether a display device's memory holds that address: a guessed
// base outside every display device is not used.
template <class BaseCheck>
constexpr bool apply_dmi_info(struct screen_info *si, const struct efifb_dmi_info &info, BaseCheck &&base_is_in_vga)
{
	if (!info.base && !info.height && !info.width && !info.stride)
		return false;
	// A base the firmware gave is never replaced.
	if (!si->lfb_base && info.base) {
		si->lfb_base = static_cast<u32>(info.base);
		if (!base_is_in_vga(info.base))
			si->lfb_base = 0;
	}
	if (!si->lfb_base) {
		si->lfb_linelength = 0;
		si->lfb_width = 0;
		si->lfb_height = 0;
		si->orig_video_isVGA = 0;
		return false;
	}
	si->lfb_linelength = static_cast<u16>(choose(info.stride, si->lfb_linelength, info.flags, OVERRIDE_STRIDE));
	si->lfb_width = static_cast<u16>(choose(info.width, si->lfb_width, info.flags, OVERRIDE_WIDTH));
	si->lfb_height = static_cast<u16>(choose(info.height, si->lfb_height, info.flags, OVERRIDE_HEIGHT));
	if (!si->orig_video_isVGA)
		si->orig_video_isVGA = VIDEO_TYPE_EFI;
	return true;
}

} // namespace sysfb_rules

// The per-model list, indexed by the M_ enumeration. The firmware
// framebuffer driver also picks an entry by its option name.
extern "C" {
inline constexpr struct efifb_dmi_info efifb_dmi_list[] = {
	{"i17", 0x80010000, 5888, 1440, 900, OVERRIDE_NONE},
	{"i20", 0x80010000, 6912, 1680, 1050, OVERRIDE_NONE},
	{"imac7", 0x40010000, 6912, 1680, 1050, OVERRIDE_NONE},
	{"i24", 0x80010000, 8192, 1920, 1200, OVERRIDE_NONE},
	{"imac8", 0xC0060000, 8192, 1920, 1200, OVERRIDE_NONE},
	{"imac10", 0xC0010000, 8192, 1920, 1080, OVERRIDE_NONE},
	{"imac11", 0xC0010000, 10240, 2560, 1440, OVERRIDE_NONE},
	{"mini", 0x80000000, 8192, 1024, 768, OVERRIDE_NONE},
	{"mini31", 0x40010000, 4096, 1024, 768, OVERRIDE_NONE},
	{"mini41", 0xC0010000, 8192, 1920, 1200, OVERRIDE_NONE},
	{"macbook", 0x80000000, 8192, 1280, 800, OVERRIDE_NONE},
	{nullptr, 0, 0, 0, 0, OVERRIDE_NONE},
	{nullptr, 0, 0, 0, 0, OVERRIDE_NONE},
	{"macbook51", 0x80010000, 8192, 1280, 800, OVERRIDE_NONE},
	{"macbook61", 0x80010000, 8192, 1280, 800, OVERRIDE_NONE},
	{"macbook71", 0x80010000, 8192, 1280, 800, OVERRIDE_NONE},
	{nullptr, 0, 0, 0, 0, OVERRIDE_NONE},
	{"mba", 0x80000000, 8192, 1280, 800, OVERRIDE_NONE},
	{"mba3", 0, 8192, 0, 0, OVERRIDE_STRIDE},
	{"mbp", 0x80010000, 5888, 1440, 900, OVERRIDE_NONE},
	{"mbp2", 0, 0, 0, 0, OVERRIDE_NONE},
	{"mbp22", 0x80010000, 5888, 1440, 900, OVERRIDE_NONE},
	{"mbp3", 0x80030000, 8192, 1440, 900, OVERRIDE_NONE},
	{"mbp4", 0xC0060000, 8192, 1920, 1200, OVERRIDE_NONE},
	{"mbp51", 0xC0010000, 8192, 1440, 900, OVERRIDE_NONE},
	{"mbp52", 0xC0010000, 8192, 1920, 1200, OVERRIDE_NONE},
	{"mbp53", 0xD0010000, 8192, 1440, 900, OVERRIDE_NONE},
	{"mbp61", 0x90030000, 8192, 1920, 1200, OVERRIDE_NONE},
	{"mbp62", 0x90030000, 8192, 1680, 1050, OVERRIDE_NONE},
	{"mbp71", 0xC0010000, 8192, 1280, 800, OVERRIDE_NONE},
	{"mbp82", 0x90010000, 5888, 1440, 900, OVERRIDE_NONE},
	{nullptr, 0, 0, 0, 0, OVERRIDE_NONE},
};
}
static_assert(sizeof(efifb_dmi_list) / sizeof(efifb_dmi_list[0]) == M_UNKNOWN + 1);
