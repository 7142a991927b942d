// The arithmetic of monitors: checking and repairing EDID blocks, decoding
// their timings, identity and limits, the modes of a CEA extension, the
// monitor-limit test of a mode, and the GTF and CVT timing formulas.
// Freestanding and allocation-free: fbmon.cpp calls these, allocates the
// mode arrays and prints, and the host tests prove them.
#pragma once

#include <varno/fb.h>
#include <varno/math64.h>
#include <varno/types.h>

#include "modedb_rules.h"

namespace fbmon_rules {

inline constexpr unsigned int EDID_LENGTH = 128;
inline constexpr u8 edid_v1_header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// Byte offsets of the base block.
inline constexpr unsigned int ID_MANUFACTURER_NAME = 8;
inline constexpr unsigned int ID_MODEL = 10;
inline constexpr unsigned int ID_SERIAL_NUMBER = 12;
inline constexpr unsigned int WEEK_OF_MANUFACTURE = 16;
inline constexpr unsigned int YEAR_OF_MANUFACTURE = 17;
inline constexpr unsigned int EDID_STRUCT_VERSION = 18;
inline constexpr unsigned int EDID_STRUCT_REVISION = 19;
inline constexpr unsigned int VIDEO_INPUT_DEFINITION = 20;
inline constexpr unsigned int MAX_SIZE_HORIZONTAL = 21;
inline constexpr unsigned int MAX_SIZE_VERTICAL = 22;
inline constexpr unsigned int DISPLAY_GAMMA = 23;
inline constexpr unsigned int FEATURE_SUPPORT = 24;
inline constexpr unsigned int CHROMA_LOW_RED_GREEN = 25;
inline constexpr unsigned int CHROMA_LOW_BLUE_WHITE = 26;
inline constexpr unsigned int CHROMA_HIGH = 27;
inline constexpr unsigned int ESTABLISHED_TIMING_1 = 35;
inline constexpr unsigned int ESTABLISHED_TIMING_2 = 36;
inline constexpr unsigned int MANUFACTURERS_TIMINGS = 37;
inline constexpr unsigned int STD_TIMING_DESCRIPTIONS_START = 38;
inline constexpr unsigned int STD_TIMING_COUNT = 8;
inline constexpr unsigned int DETAILED_TIMING_DESCRIPTIONS_START = 54;
inline constexpr unsigned int DETAILED_TIMING_DESCRIPTION_SIZE = 18;
inline constexpr unsigned int NO_DETAILED_TIMING_DESCRIPTIONS = 4;
inline constexpr unsigned int EDID_CHECKSUM = 127;

// Display descriptor tags (byte 3 of a descriptor block that is no timing).
inline constexpr u8 DESCRIPTOR_SERIAL_NUMBER = 0xff;
inline constexpr u8 DESCRIPTOR_ASCII_TEXT = 0xfe;
inline constexpr u8 DESCRIPTOR_MONITOR_LIMITS = 0xfd;
inline constexpr u8 DESCRIPTOR_MONITOR_NAME = 0xfc;
inline constexpr u8 DESCRIPTOR_STD_TIMINGS = 0xfa;

// Room of the mode database built from a base block.
inline constexpr unsigned int MODEDB_ROOM = 50;
// Short video descriptors kept from one CEA extension.
inline constexpr unsigned int MAX_SVDS = 64;

// Monitors whose EDID is known to be wrong, and the repair each needs.
namespace edid_fix {
inline constexpr u32 header = 1; // rebuild the header
inline constexpr u32 input = 2; // reset the input type to analogue
inline constexpr u32 timings = 3; // add a monitor range descriptor
} // namespace edid_fix

inline constexpr broken_edid brokendb[] = {
	{"DEC", 0x073A, edid_fix::header},
	{"VSC", 0x5A44, edid_fix::input},
	{"SHP", 0x138E, edid_fix::timings},
};

// ---------------------------------------------------------------------
// Blocks and descriptors.

constexpr const u8 *descriptor(const u8 *edid, unsigned int n)
{
	return edid + DETAILED_TIMING_DESCRIPTIONS_START + n * DETAILED_TIMING_DESCRIPTION_SIZE;
}

// A descriptor block carries a detailed timing when its pixel clock is set.
constexpr bool is_detailed_timing(const u8 *block)
{
	return block[0] || block[1];
}

// A display descriptor: bytes 0, 1, 2 and 4 are 0 and byte 3 is the tag.
constexpr bool is_display_descriptor(const u8 *block)
{
	return !block[0] && !block[1] && !block[2] && !block[4];
}

constexpr bool is_descriptor_with_tag(const u8 *block, u8 tag)
{
	return is_display_descriptor(block) && block[3] == tag;
}

// The three letters of the manufacturer's code, NUL-terminated.
constexpr void manufacturer_name(const u8 *edid, u8 out[4])
{
	u8 high = edid[ID_MANUFACTURER_NAME], low = edid[ID_MANUFACTURER_NAME + 1];
	out[0] = static_cast<u8>(((high >> 2) & 0x1f) + 0x40);
	out[1] = static_cast<u8>((((high & 0x3) << 3) | (low >> 5)) + 0x40);
	out[2] = static_cast<u8>((low & 0x1f) + 0x40);
	out[3] = '\0';
}

constexpr u32 product_code(const u8 *edid)
{
	return edid[ID_MODEL] | static_cast<u32>(edid[ID_MODEL + 1]) << 8;
}

constexpr bool header_matches(const u8 *edid)
{
	for (unsigned int i = 0; i < sizeof(edid_v1_header); i++)
		if (edid[i] != edid_v1_header[i])
			return false;
	return true;
}

constexpr bool has_range_limits(const u8 *edid)
{
	for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++)
		if (is_descriptor_with_tag(descriptor(edid, i), DESCRIPTOR_MONITOR_LIMITS))
			return true;
	return false;
}

// The repair a block needs: the fix of its brokendb row when the fault
// that row describes is there, else 0.
constexpr u32 needed_fix(const u8 *edid)
{
	u8 name[4] = {};
	manufacturer_name(edid, name);
	u32 model = product_code(edid);
	for (const broken_edid &row : brokendb) {
		if (name[0] != row.manufacturer[0] || name[1] != row.manufacturer[1] ||
		    name[2] != row.manufacturer[2] || model != row.model)
			continue;
		switch (row.fix) {
		case edid_fix::header:
			return header_matches(edid) ? 0 : edid_fix::header;
		case edid_fix::input:
			return (edid[FEATURE_SUPPORT] & 0x1) && (edid[VIDEO_INPUT_DEFINITION] & 0x80)
				       ? edid_fix::input
				       : 0;
		case edid_fix::timings:
			return has_range_limits(edid) ? 0 : edid_fix::timings;
		default:
			return 0;
		}
	}
	return 0;
}

constexpr u8 block_sum(const u8 *block)
{
	u8 sum = 0;
	for (unsigned int i = 0; i < EDID_LENGTH; i++)
		sum = static_cast<u8>(sum + block[i]);
	return sum;
}

// Applies a repair of needed_fix. The input fix moves the checksum by the
// bit it clears; the timing fix rewrites the first free descriptor as a
// range descriptor, if there is one, and then sets the checksum so that the
// block sums to 0 in either case.
constexpr void apply_fix(u8 *edid, u32 fix)
{
	switch (fix) {
	case edid_fix::header:
		for (unsigned int i = 0; i < sizeof(edid_v1_header); i++)
			edid[i] = edid_v1_header[i];
		break;
	case edid_fix::input:
		edid[VIDEO_INPUT_DEFINITION] &= static_cast<u8>(~0x80);
		edid[EDID_CHECKSUM] = static_cast<u8>(edid[EDID_CHECKSUM] + 0x80);
		break;
	case edid_fix::timings:
		for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
			u8 *block = edid + DETAILED_TIMING_DESCRIPTIONS_START + i * DETAILED_TIMING_DESCRIPTION_SIZE;
			if (!is_display_descriptor(block) || block[3] == DESCRIPTOR_SERIAL_NUMBER ||
			    block[3] == DESCRIPTOR_ASCII_TEXT || block[3] == DESCRIPTOR_MONITOR_NAME)
				continue;
			constexpr u8 range[11] = {0, 0, 0, DESCRIPTOR_MONITOR_LIMITS, 0, 60, 60, 30, 75, 17, 0};
			for (unsigned int j = 0; j < sizeof(range); j++)
				block[j] = range[j];
			break;
		}
		edid[EDID_CHECKSUM] = 0;
		edid[EDID_CHECKSUM] = static_cast<u8>(0x100 - block_sum(edid));
		break;
	default:
		break;
	}
}

// The checksum test (after any repair): the bytes sum to 0 and are not
// all 0.
constexpr bool checksum_ok(const u8 *block)
{
	bool any = false;
	for (unsigned int i = 0; i < EDID_LENGTH; i++)
		any = any || block[i];
	return any && block_sum(block) == 0;
}

// ---------------------------------------------------------------------
// Monitor limits and the limit test of a mode.

struct monitor_limits {
	u32 hfmin, hfmax; // Hz
	u32 vfmin, vfmax; // Hz
	u32 dclkmin, dclkmax; // Hz
};

// What a mode is held to when the monitor gave no usable limits.
inline constexpr monitor_limits default_limits = {29000, 30000, 60, 60, 0, 25000000};

// The monitor's limits when all three maxima are set and none is below its
// minimum; the defaults otherwise, and without a monitor.
constexpr monitor_limits limits_of(const struct fb_monspecs *specs)
{
	if (!specs || !specs->hfmax || !specs->vfmax || !specs->dclkmax || specs->hfmax < specs->hfmin ||
	    specs->vfmax < specs->vfmin || specs->dclkmax < specs->dclkmin)
		return default_limits;
	return {specs->hfmin, specs->hfmax, specs->vfmin, specs->vfmax, specs->dclkmin, specs->dclkmax};
}

using modedb_rules::scanned_lines;

constexpr u32 round_to_khz(u32 hz)
{
	return (hz + 500) / 1000 * 1000;
}

// 0 when the mode's refresh, horizontal frequency and pixel clock lie
// within the limits, else -EINVAL.
constexpr int validate_mode(const struct fb_var_screeninfo &var, const monitor_limits &limits)
{
	u32 htotal = var.xres + var.right_margin + var.hsync_len + var.left_margin;
	u32 vtotal = scanned_lines(var.yres + var.lower_margin + var.vsync_len + var.upper_margin, var.vmode);
	if (!var.pixclock || !htotal || !vtotal)
		return -EINVAL;
	u32 dclk = (1000000000u / var.pixclock) * 1000u;
	u32 hfreq = round_to_khz(dclk / htotal);
	u32 vfreq = hfreq / vtotal;
	if (vfreq < limits.vfmin || vfreq > limits.vfmax || hfreq < limits.hfmin || hfreq > limits.hfmax ||
	    dclk < limits.dclkmin || dclk > limits.dclkmax)
		return -EINVAL;
	return 0;
}

// ---------------------------------------------------------------------
// GTF.

inline constexpr u32 FLYBACK = 550;	   // microseconds
inline constexpr u32 V_FRONTPORCH = 1;	   // lines
inline constexpr u32 GTF_C = 30000;	   // blanking duty-cycle offset, percent x 1,000
inline constexpr u32 GTF_M_NUMERATOR = 300000000; // M = this / horizontal frequency

constexpr u32 gtf_vblank(u32 hfreq)
{
	return ((hfreq * FLYBACK) / 1000 + 500) / 1000 + V_FRONTPORCH;
}

constexpr u32 gtf_hblank_by_hfreq(u32 hfreq, u32 hactive)
{
	u32 m = GTF_M_NUMERATOR / hfreq;
	return hactive * (GTF_C - m) / (70000 + m);
}

inline u32 gtf_hblank_by_dclk(u32 dclk, u32 hactive)
{
	u32 per_khz = 5 * (dclk / 1000);
	if (!per_khz) // only reached by a wrapped product
		return 0;
	u32 p = 4900 + (600000 * hactive) / per_khz;
	p = static_cast<u32>(int_sqrt(static_cast<unsigned long>(p) * 10000));
	p = ((p - 7000) * 1000) / 600;
	u32 duty = GTF_C - (300 * p) / 100;
	if (duty == 100000) // only reached by a wrapped duty cycle
		return 0;
	return (hactive * duty / (100000 - duty) + 8) & ~15u;
}

// Each step refuses values whose division would be by zero, with false.
constexpr bool gtf_by_vfreq(__fb_timings &t)
{
	if (t.vfreq > 1000000 / FLYBACK)
		return false;
	u32 period = (1000000 - t.vfreq * FLYBACK) / 1000;
	if (!period)
		return false;
	t.hfreq = (t.vfreq * 1000 * (t.vactive + 1)) / period;
	if (!t.hfreq)
		return false;
	t.vblank = gtf_vblank(t.hfreq);
	t.vtotal = t.vactive + t.vblank;
	t.hblank = gtf_hblank_by_hfreq(t.hfreq, t.hactive);
	t.htotal = t.hactive + t.hblank;
	t.dclk = t.htotal * t.hfreq;
	return true;
}

constexpr bool gtf_by_hfreq(__fb_timings &t)
{
	if (!t.hfreq)
		return false;
	t.vblank = gtf_vblank(t.hfreq);
	t.vtotal = t.vactive + t.vblank;
	if (!t.vtotal)
		return false;
	t.vfreq = t.hfreq / t.vtotal;
	t.hblank = gtf_hblank_by_hfreq(t.hfreq, t.hactive);
	t.htotal = t.hactive + t.hblank;
	t.dclk = t.htotal * t.hfreq;
	return true;
}

inline bool gtf_by_dclk(__fb_timings &t)
{
	if (t.dclk < 1000)
		return false;
	t.hblank = gtf_hblank_by_dclk(t.dclk, t.hactive);
	t.htotal = t.hactive + t.hblank;
	if (!t.htotal)
		return false;
	t.hfreq = t.dclk / t.htotal;
	t.vblank = gtf_vblank(t.hfreq);
	t.vtotal = t.vactive + t.vblank;
	if (!t.vtotal)
		return false;
	t.vfreq = t.hfreq / t.vtotal;
	return true;
}

// GTF timings for the xres x yres of var, from what flags say is given in
// val (or, for fb_timings::monitor_maximum, as fast as the monitor allows). Writes the
// timing fields of var and returns 0, or -EINVAL.
inline int get_mode(int flags, u32 val, struct fb_var_screeninfo &var, const struct fb_monspecs *specs)
{
	monitor_limits limits = limits_of(specs);
	__fb_timings t = {};
	t.hactive = var.xres;
	t.vactive = scanned_lines(var.yres, var.vmode);

	bool ok = false;
	switch (flags & 0xff) {
	case fb_timings::monitor_maximum:
		t.hfreq = limits.hfmax;
		ok = gtf_by_hfreq(t);
		if (ok && t.vfreq > limits.vfmax) {
			t.vfreq = limits.vfmax;
			ok = gtf_by_vfreq(t);
		}
		if (ok && t.dclk > limits.dclkmax) {
			t.dclk = limits.dclkmax;
			ok = gtf_by_dclk(t);
		}
		break;
	case fb_timings::from_refresh:
		t.vfreq = val;
		ok = gtf_by_vfreq(t);
		break;
	case fb_timings::from_horizontal_frequency:
		t.hfreq = val;
		ok = gtf_by_hfreq(t);
		break;
	case fb_timings::from_pixel_clock:
		if (!val)
			return -EINVAL;
		t.dclk = (1000000000u / val) * 1000u;
		ok = gtf_by_dclk(t);
		break;
	default:
		return -EINVAL;
	}
	if (!ok || t.dclk < 1000)
		return -EINVAL;

	if (!(flags & fb_timings::ignore_monitor) &&
	    (t.vfreq < limits.vfmin || t.vfreq > limits.vfmax || t.hfreq < limits.hfmin ||
	     t.hfreq > limits.hfmax || t.dclk < limits.dclkmin || t.dclk > limits.dclkmax))
		return -EINVAL;

	var.pixclock = 1000000000u / (t.dclk / 1000);
	var.hsync_len = (t.htotal * 8) / 100;
	var.right_margin = (t.hblank / 2) - var.hsync_len;
	var.left_margin = t.hblank - (t.hblank / 2);
	u32 interlace = (var.vmode & fb_vmode::interlaced) ? 2 : 1;
	u32 dscan = (var.vmode & fb_vmode::double_scan) ? 2 : 1;
	var.vsync_len = (3 * interlace) / dscan;
	var.lower_margin = (1 * interlace) / dscan;
	var.upper_margin = (t.vblank * interlace) / dscan - (var.vsync_len + var.lower_margin);
	return 0;
}

// ---------------------------------------------------------------------
// Timings of a block.

// The fields of an 18-byte detailed timing.
struct detailed_timing {
	u32 clock; // 10 kHz
	u32 hactive, hblank, hsync_offset, hsync_width;
	u32 vactive, vblank, vsync_offset, vsync_width;
	u8 flags;
};

constexpr detailed_timing decode_detailed_timing(const u8 *block)
{
	detailed_timing t = {};
	t.clock = block[0] | static_cast<u32>(block[1]) << 8;
	t.hactive = block[2] | static_cast<u32>(block[4] >> 4) << 8;
	t.hblank = block[3] | static_cast<u32>(block[4] & 0x0f) << 8;
	t.vactive = block[5] | static_cast<u32>(block[7] >> 4) << 8;
	t.vblank = block[6] | static_cast<u32>(block[7] & 0x0f) << 8;
	t.hsync_offset = block[8] | static_cast<u32>((block[11] >> 6) & 0x3) << 8;
	t.hsync_width = block[9] | static_cast<u32>((block[11] >> 4) & 0x3) << 8;
	t.vsync_offset = (block[10] >> 4) | static_cast<u32>((block[11] >> 2) & 0x3) << 4;
	t.vsync_width = (block[10] & 0x0f) | static_cast<u32>(block[11] & 0x3) << 4;
	t.flags = block[17];
	return t;
}

constexpr u32 detailed_pixclock(const detailed_timing &t)
{
	return t.clock ? 1000000000u / (t.clock * 10) : 0;
}

constexpr u32 detailed_sync(const detailed_timing &t)
{
	return ((t.flags & 0x2) ? fb_sync_polarity::horizontal_high : 0) | ((t.flags & 0x4) ? fb_sync_polarity::vertical_high : 0);
}

// The mode of a detailed timing, flagged as one. An interlaced timing
// gets the interlace bit and its vertical fields doubled, unless
// interlace is false (fb_parse_edid takes the fields as they stand).
constexpr struct fb_videomode detailed_timing_mode(const u8 *block, bool interlace = true)
{
	detailed_timing t = decode_detailed_timing(block);
	struct fb_videomode mode = {};
	mode.xres = t.hactive;
	mode.yres = t.vactive;
	mode.pixclock = detailed_pixclock(t);
	mode.right_margin = t.hsync_offset;
	mode.left_margin = t.hblank - t.hsync_offset - t.hsync_width;
	mode.lower_margin = t.vsync_offset;
	mode.upper_margin = t.vblank - t.vsync_offset - t.vsync_width;
	mode.hsync_len = t.hsync_width;
	mode.vsync_len = t.vsync_width;
	mode.sync = detailed_sync(t);
	u32 pixels = (t.hactive + t.hblank) * (t.vactive + t.vblank);
	mode.refresh = pixels ? t.clock * 10000 / pixels : 0;
	if (interlace && (t.flags & 0x80)) {
		mode.vmode |= fb_vmode::interlaced;
		mode.yres *= 2;
		mode.upper_margin *= 2;
		mode.lower_margin *= 2;
		mode.vsync_len *= 2;
	}
	mode.flag = fb_mode_source::detailed;
	return mode;
}

// The GTF mode of a resolution and refresh that no table row gives; false
// when no timing can be computed for it.
inline bool calculated_mode(u32 xres, u32 yres, u32 refresh, struct fb_videomode &mode)
{
	struct fb_var_screeninfo var = {};
	var.xres = xres;
	var.yres = yres;
	if (get_mode(fb_timings::from_refresh | fb_timings::ignore_monitor, refresh, var, nullptr))
		return false;
	modedb_rules::var_to_videomode(mode, var);
	mode.refresh = refresh;
	mode.flag = 0;
	return true;
}

// EDID before version 1.3 gives aspect bits 00 the ratio 1:1, later 16:10.
constexpr bool before_1_3(u8 version, u8 revision)
{
	return version < 1 || (version == 1 && revision < 3);
}

// A two-byte standard timing as a mode: the vesa_modes row of that
// resolution and refresh, flagged as standard, or a GTF mode. False for an
// unused slot.
inline bool standard_timing_mode(const u8 *timing, u8 version, u8 revision, const struct fb_videomode *vesa,
				 unsigned int vesa_count, struct fb_videomode &mode)
{
	if (timing[0] < 2)
		return false;
	u32 xres = (timing[0] + 31) * 8;
	u32 yres = 0;
	switch (timing[1] >> 6) {
	case 0:
		yres = before_1_3(version, revision) ? xres : (xres * 10) / 16;
		break;
	case 1:
		yres = (xres * 3) / 4;
		break;
	case 2:
		yres = (xres * 4) / 5;
		break;
	default:
		yres = (xres * 9) / 16;
		break;
	}
	u32 refresh = (timing[1] & 0x3f) + 60;
	for (unsigned int i = 0; i < vesa_count; i++) {
		if (vesa[i].xres == xres && vesa[i].yres == yres && vesa[i].refresh == refresh) {
			mode = vesa[i];
			mode.flag |= fb_mode_source::standard;
			return true;
		}
	}
	return calculated_mode(xres, yres, refresh, mode);
}

// The established timings: each bit either names a vesa_modes row or a
// resolution and refresh computed with GTF.
struct established_timing {
	u8 byte;
	u8 bit;
	int vesa_index; // -1: computed
	u16 xres, yres;
	u8 refresh;
};

inline constexpr established_timing established_timings[] = {
	{ESTABLISHED_TIMING_1, 7, -1, 720, 400, 70},
	{ESTABLISHED_TIMING_1, 6, -1, 720, 400, 88},
	{ESTABLISHED_TIMING_1, 5, 3, 0, 0, 0},
	{ESTABLISHED_TIMING_1, 4, -1, 640, 480, 67},
	{ESTABLISHED_TIMING_1, 3, 4, 0, 0, 0},
	{ESTABLISHED_TIMING_1, 2, 5, 0, 0, 0},
	{ESTABLISHED_TIMING_1, 1, 7, 0, 0, 0},
	{ESTABLISHED_TIMING_1, 0, 8, 0, 0, 0},
	{ESTABLISHED_TIMING_2, 7, 9, 0, 0, 0},
	{ESTABLISHED_TIMING_2, 6, 10, 0, 0, 0},
	{ESTABLISHED_TIMING_2, 5, -1, 832, 624, 75},
	{ESTABLISHED_TIMING_2, 4, 12, 0, 0, 0},
	{ESTABLISHED_TIMING_2, 3, 13, 0, 0, 0},
	{ESTABLISHED_TIMING_2, 2, 14, 0, 0, 0},
	{ESTABLISHED_TIMING_2, 1, 15, 0, 0, 0},
	{ESTABLISHED_TIMING_2, 0, 21, 0, 0, 0},
	{MANUFACTURERS_TIMINGS, 7, 17, 0, 0, 0},
};

// The mode database of a base block, into room for MODEDB_ROOM modes
// (zeroed by the caller): the detailed timings in block order (the first
// also marked preferred), the established timings, the eight standard
// timings, then the six of each standard-timing descriptor. Returns the
// count.
inline unsigned int create_modedb(const u8 *edid, const struct fb_videomode *vesa, unsigned int vesa_count,
				  struct fb_videomode *modes)
{
	unsigned int count = 0;
	auto add = [&](const struct fb_videomode &mode) {
		if (count < MODEDB_ROOM)
			modes[count++] = mode;
	};

	bool first = true;
	for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const u8 *block = descriptor(edid, i);
		if (!is_detailed_timing(block))
			continue;
		struct fb_videomode mode = detailed_timing_mode(block);
		if (first)
			mode.flag |= fb_mode_source::preferred;
		first = false;
		add(mode);
	}

	for (const established_timing &row : established_timings) {
		if (!(edid[row.byte] & (1u << row.bit)))
			continue;
		struct fb_videomode mode = {};
		if (row.vesa_index >= 0) {
			if (static_cast<unsigned int>(row.vesa_index) >= vesa_count)
				continue;
			add(vesa[row.vesa_index]);
		} else if (calculated_mode(row.xres, row.yres, row.refresh, mode)) {
			mode.flag = fb_mode_source::calculated;
			add(mode);
		}
	}

	u8 version = edid[EDID_STRUCT_VERSION], revision = edid[EDID_STRUCT_REVISION];
	for (unsigned int i = 0; i < STD_TIMING_COUNT; i++) {
		struct fb_videomode mode = {};
		if (standard_timing_mode(edid + STD_TIMING_DESCRIPTIONS_START + 2 * i, version, revision, vesa,
					 vesa_count, mode))
			add(mode);
	}

	for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const u8 *block = descriptor(edid, i);
		if (!is_descriptor_with_tag(block, DESCRIPTOR_STD_TIMINGS))
			continue;
		for (unsigned int j = 0; j < 6; j++) {
			struct fb_videomode mode = {};
			if (standard_timing_mode(block + 5 + 2 * j, version, revision, vesa, vesa_count, mode))
				add(mode);
		}
	}
	return count;
}

// ---------------------------------------------------------------------
// Identity, limits and colour of a base block.

// Up to 13 characters of a text descriptor, stopping at a line feed,
// without trailing spaces, NUL-terminated.
constexpr void descriptor_text(const u8 *block, u8 out[14])
{
	unsigned int len = 0;
	while (len < 13 && block[5 + len] != 0x0a) {
		out[len] = block[5 + len];
		len++;
	}
	while (len && out[len - 1] == ' ')
		len--;
	for (unsigned int i = len; i < 14; i++)
		out[i] = 0;
}

// Widens the limits of specs to hold each mode of a database, for a
// monitor without a range descriptor. Modes without a clock or with a
// zero total are left out.
constexpr void limits_from_modes(struct fb_monspecs &specs, const struct fb_videomode *modes, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		const struct fb_videomode &m = modes[i];
		u32 htotal = m.xres + m.right_margin + m.hsync_len + m.left_margin;
		u32 vtotal = scanned_lines(m.yres + m.lower_margin + m.vsync_len + m.upper_margin, m.vmode);
		if (!m.pixclock || !htotal || !vtotal)
			continue;
		u32 dclk = (1000000000u / m.pixclock) * 1000u;
		u32 hfreq = round_to_khz((dclk + htotal / 2) / htotal);
		u32 vfreq = (hfreq + vtotal / 2) / vtotal;
		if (!specs.dclkmin || specs.dclkmin > dclk)
			specs.dclkmin = dclk;
		if (!specs.dclkmax || specs.dclkmax < dclk)
			specs.dclkmax = dclk;
		if (!specs.hfmin || specs.hfmin > hfreq)
			specs.hfmin = hfreq;
		if (!specs.hfmax || specs.hfmax < hfreq)
			specs.hfmax = hfreq;
		if (!specs.vfmin || specs.vfmin > vfreq)
			specs.vfmin = static_cast<u16>(vfreq);
		if (!specs.vfmax || specs.vfmax < vfreq)
			specs.vfmax = static_cast<u16>(vfreq);
	}
}

// The limits of the first range descriptor; false when there is none.
constexpr bool limits_from_descriptor(const u8 *edid, struct fb_monspecs &specs)
{
	for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const u8 *block = descriptor(edid, i);
		if (!is_descriptor_with_tag(block, DESCRIPTOR_MONITOR_LIMITS))
			continue;
		specs.hfmin = block[7] * 1000u;
		specs.hfmax = block[8] * 1000u;
		specs.vfmin = block[5];
		specs.vfmax = block[6];
		specs.dclkmax = block[9] * 10000000u;
		specs.gtf = block[10] ? 1 : 0;
		return true;
	}
	return false;
}

constexpr u32 chroma_thousandths(u32 value)
{
	return (value * 1000 + 512) / 1024;
}

// Everything of a base block but its mode database and the limits
// derived from it: identity, texts, the range descriptor's limits, input,
// size, gamma, power management, chromaticity and features. specs is
// cleared first. Returns whether a range descriptor gave the limits.
constexpr bool decode_monspecs(const u8 *edid, struct fb_monspecs &specs)
{
	specs = {};
	specs.version = edid[EDID_STRUCT_VERSION];
	specs.revision = edid[EDID_STRUCT_REVISION];
	manufacturer_name(edid, specs.manufacturer);
	specs.model = product_code(edid);
	specs.serial = edid[ID_SERIAL_NUMBER] | static_cast<u32>(edid[ID_SERIAL_NUMBER + 1]) << 8 |
		       static_cast<u32>(edid[ID_SERIAL_NUMBER + 2]) << 16 |
		       static_cast<u32>(edid[ID_SERIAL_NUMBER + 3]) << 24;
	specs.year = edid[YEAR_OF_MANUFACTURE] + 1990u;
	specs.week = edid[WEEK_OF_MANUFACTURE];

	for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const u8 *block = descriptor(edid, i);
		if (!is_display_descriptor(block))
			continue;
		if (block[3] == DESCRIPTOR_SERIAL_NUMBER)
			descriptor_text(block, specs.serial_no);
		else if (block[3] == DESCRIPTOR_ASCII_TEXT)
			descriptor_text(block, specs.ascii);
		else if (block[3] == DESCRIPTOR_MONITOR_NAME)
			descriptor_text(block, specs.monitor);
	}

	bool range = limits_from_descriptor(edid, specs);

	u8 input = edid[VIDEO_INPUT_DEFINITION];
	if (input & 0x80) {
		specs.input = fb_input::digital;
	} else {
		constexpr u16 levels[4] = {fb_input::analogue_700_300, fb_input::analogue_714_286, fb_input::analogue_1000_400,
					   fb_input::analogue_700_000};
		specs.input = levels[(input >> 5) & 0x3];
	}
	specs.signal = static_cast<u16>(((input & 0x8) ? fb_signal::blank_to_black : 0) |
					((input & 0x4) ? fb_signal::separate_sync : 0) |
					((input & 0x2) ? fb_signal::composite_sync : 0) |
					((input & 0x1) ? fb_signal::sync_on_green : 0));

	specs.max_x = edid[MAX_SIZE_HORIZONTAL];
	specs.max_y = edid[MAX_SIZE_VERTICAL];
	specs.gamma = static_cast<u16>(edid[DISPLAY_GAMMA] + 100);

	u8 features = edid[FEATURE_SUPPORT];
	specs.dpms = static_cast<u16>(((features & 0x20) ? fb_dpms::active_off : 0) |
				      ((features & 0x40) ? fb_dpms::suspend : 0) |
				      ((features & 0x80) ? fb_dpms::standby : 0));
	constexpr u16 display_types[4] = {fb_input::monochrome, fb_input::rgb_colour, fb_input::non_rgb_colour, fb_input::undefined_type};
	specs.input = static_cast<u16>(specs.input | display_types[(features >> 3) & 0x3]);

	const u8 *high = edid + CHROMA_HIGH;
	u8 rg = edid[CHROMA_LOW_RED_GREEN], bw = edid[CHROMA_LOW_BLUE_WHITE];
	auto coordinate = [](u8 hi, u8 low_bits) { return chroma_thousandths(static_cast<u32>(hi) << 2 | low_bits); };
	specs.chroma.redx = coordinate(high[0], (rg >> 6) & 0x3);
	specs.chroma.redy = coordinate(high[1], (rg >> 4) & 0x3);
	specs.chroma.greenx = coordinate(high[2], (rg >> 2) & 0x3);
	specs.chroma.greeny = coordinate(high[3], rg & 0x3);
	specs.chroma.bluex = coordinate(high[4], (bw >> 6) & 0x3);
	specs.chroma.bluey = coordinate(high[5], (bw >> 4) & 0x3);
	specs.chroma.whitex = coordinate(high[6], (bw >> 2) & 0x3);
	specs.chroma.whitey = coordinate(high[7], bw & 0x3);

	specs.misc = static_cast<u16>(((features & 0x4) ? fb_misc::standard_colour_space : 0) |
				      ((features & 0x2) ? fb_misc::first_detail_preferred : 0));
	if (features & 0x1)
		specs.gtf = 1;
	return range;
}

// The last steps of a decode once the block's modes are known: limits
// derived from them when no range descriptor gave any, and the preferred
// flag dropped when no mode came from a detailed timing.
constexpr void finish_monspecs(struct fb_monspecs &specs, bool range, const struct fb_videomode *modes,
			       unsigned int count)
{
	if (!range)
		limits_from_modes(specs, modes, count);
	if (specs.misc & fb_misc::first_detail_preferred) {
		bool detailed = false;
		for (unsigned int i = 0; i < count; i++)
			detailed = detailed || (modes[i].flag & fb_mode_source::detailed);
		if (!detailed)
			specs.misc = static_cast<u16>(specs.misc & ~fb_misc::first_detail_preferred);
	}
}

// The first descriptor block of a base block that is not a display
// descriptor, into var (without the interlace handling); false when there
// is none.
constexpr bool parse_edid(const u8 *edid, struct fb_var_screeninfo &var)
{
	for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
		const u8 *block = descriptor(edid, i);
		if (is_display_descriptor(block))
			continue;
		const struct fb_videomode mode = detailed_timing_mode(block, false);
		var.xres = var.xres_virtual = mode.xres;
		var.yres = var.yres_virtual = mode.yres;
		var.height = var.width = 0;
		var.right_margin = mode.right_margin;
		var.left_margin = mode.left_margin;
		var.lower_margin = mode.lower_margin;
		var.upper_margin = mode.upper_margin;
		var.hsync_len = mode.hsync_len;
		var.vsync_len = mode.vsync_len;
		var.pixclock = mode.pixclock;
		var.sync = mode.sync;
		return true;
	}
	return false;
}

// ---------------------------------------------------------------------
// CEA-861 extension blocks.

inline constexpr u8 CEA_EXTENSION_TAG = 0x02;
inline constexpr u8 CEA_DATA_BLOCK_VIDEO = 2;
inline constexpr u8 CEA_DATA_BLOCK_VENDOR = 3;

// What an extension block holds: its short video descriptors (the codes,
// bit 7 cleared), where its detailed timings are and whether it names an
// HDMI sink.
struct cea_contents {
	u8 svd[MAX_SVDS];
	unsigned int svd_count;
	unsigned int timings_offset; // d
	unsigned int timing_count;   // descriptors from d with a clock
	bool hdmi;
};

// Whether an extension block is one this decoder reads: a CEA block whose
// timing offset lies between 4 and 110.
constexpr bool is_cea_extension(const u8 *block)
{
	return block[0] == CEA_EXTENSION_TAG && block[2] >= 4 && block[2] <= 110;
}

// Calls each_timing(descriptor) for each of the (128 - d) / 18 descriptor
// blocks from the timing offset d that has a pixel clock.
template <typename EachTiming>
constexpr void for_each_cea_timing(const u8 *block, EachTiming &&each_timing)
{
	unsigned int start = block[2];
	unsigned int slots = (EDID_LENGTH - start) / DETAILED_TIMING_DESCRIPTION_SIZE;
	for (unsigned int k = 0; k < slots; k++) {
		const u8 *timing = block + start + k * DETAILED_TIMING_DESCRIPTION_SIZE;
		if (is_detailed_timing(timing))
			each_timing(timing);
	}
}

// Walks the data blocks of an extension between byte 4 and its timing
// offset, in order: each_block(tag, length) is called for every block
// header, then each_svd(code, native) for each short video descriptor of
// that block that is kept. A block whose length would run past the offset
// is cut at it.
template <typename EachBlock, typename EachSvd>
constexpr cea_contents read_cea_extension(const u8 *block, EachBlock &&each_block, EachSvd &&each_svd)
{
	cea_contents c = {};
	unsigned int end = block[2];
	c.timings_offset = end;
	for (unsigned int i = 4; i < end;) {
		unsigned int tag = block[i] >> 5, len = block[i] & 0x1f;
		each_block(tag, len);
		unsigned int first = i + 1, last = i + 1 + len;
		if (last > end)
			last = end;
		if (tag == CEA_DATA_BLOCK_VIDEO) {
			for (unsigned int j = first; j < last && c.svd_count < MAX_SVDS; j++) {
				c.svd[c.svd_count] = block[j] & 0x7f;
				each_svd(c.svd[c.svd_count], (block[j] & 0x80) != 0);
				c.svd_count++;
			}
		} else if (tag == CEA_DATA_BLOCK_VENDOR && last - first >= 3 && block[first] == 0x03 &&
			   block[first + 1] == 0x0c && block[first + 2] == 0x00) {
			c.hdmi = true;
		}
		i += len + 1;
	}
	for_each_cea_timing(block, [&](const u8 *) { c.timing_count++; });
	return c;
}

// What a short video descriptor code gives.
enum class svd_kind { reserved, unimplemented, mode };

constexpr svd_kind classify_svd(u8 code, const struct fb_videomode *cea, unsigned int cea_count)
{
	if (code == 0 || code > 63 || code >= cea_count)
		return svd_kind::reserved;
	const struct fb_videomode &m = cea[code];
	if (!m.xres && !m.yres && !m.pixclock && !m.refresh)
		return svd_kind::unimplemented;
	return svd_kind::mode;
}

// ---------------------------------------------------------------------
// CVT.

enum : u32 {
	cvt_reduced_blanking = 1,
	cvt_margins = 2,
	cvt_interlaced = 4,
};

inline constexpr u32 cvt_cell_pixels = 8;
inline constexpr u32 cvt_min_vsync_back_porch_us = 550;
inline constexpr u32 cvt_min_vertical_porch = 3;
inline constexpr u32 cvt_min_back_porch = 6;
inline constexpr u32 cvt_reduced_min_vblank_us = 460;
inline constexpr u32 cvt_reduced_hblank = 160;
inline constexpr u32 cvt_reduced_vertical_front_porch = 3;

// Vertical sync lines by aspect ratio code.
inline constexpr u8 fb_cvt_vbi_tab[8] = {4, 5, 6, 7, 7, 8, 9, 10};

// Notes a CVT computation leaves for its log. The bits run in the order
// the computation finds them: a refusal is found at once (with no other
// note) or after every other check, so logging by rising bit keeps that
// order.
enum : u32 {
	cvt_note_refresh = 1,		// "fbcvt: Refresh rate not CVT standard"
	cvt_note_reduced_refresh = 2,	// "fbcvt: 60Hz refresh rate advised for reduced blanking"
	cvt_note_aspect = 4,		// "fbcvt: Aspect ratio not CVT standard"
	cvt_note_invalid = 8,		// "fbcvt: Invalid input parameters"
};

struct cvt_result {
	int status; // 0, or 1 for invalid input
	u32 notes;  // cvt_note_*
	char name[96]; // the logged name line, without a line end
};

// Decimal digits of value into out at *pos, at least width of them.
constexpr void put_decimal(char *out, unsigned int size, unsigned int &pos, u32 value, unsigned int width = 1)
{
	char digits[12] = {};
	unsigned int n = 0;
	do {
		digits[n++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value);
	while (n < width)
		digits[n++] = '0';
	while (n && pos + 1 < size)
		out[pos++] = digits[--n];
	out[pos] = '\0';
}

constexpr void put_text(char *out, unsigned int size, unsigned int &pos, const char *text)
{
	while (*text && pos + 1 < size)
		out[pos++] = *text++;
	out[pos] = '\0';
}

constexpr u32 cvt_aspect_ratio(u32 xres, u32 yres)
{
	u64 x = xres, y = yres;
	if (x * 3 == y * 4)
		return 0;
	if (x * 9 == y * 16)
		return 1;
	if (x * 10 == y * 16)
		return 2;
	if (x * 4 == y * 5)
		return 3;
	if (x * 9 == y * 15)
		return 4;
	return 7;
}

// CVT timings for the mode's xres, yres, refresh and interlace bit, with
// margins and reduced blanking as asked; rewrites the mode's timings and
// returns the notes and name to log.
constexpr cvt_result find_mode_cvt(struct fb_videomode &mode, bool margins, bool rb)
{
	cvt_result result = {};
	fb_cvt_data cvt = {};
	if (margins)
		cvt.flags |= cvt_margins;
	if (rb)
		cvt.flags |= cvt_reduced_blanking;
	if (mode.vmode & fb_vmode::interlaced)
		cvt.flags |= cvt_interlaced;
	cvt.xres = mode.xres;
	cvt.yres = mode.yres;
	cvt.refresh = mode.refresh;
	cvt.f_refresh = cvt.refresh;
	cvt.interlace = 1;

	if (!cvt.xres || !cvt.yres || !cvt.refresh) {
		result.notes |= cvt_note_invalid;
		result.status = 1;
		return result;
	}
	if (cvt.refresh != 50 && cvt.refresh != 60 && cvt.refresh != 70 && cvt.refresh != 85) {
		result.notes |= cvt_note_refresh;
		cvt.status = 1;
	}

	cvt.xres &= ~(cvt_cell_pixels - 1);
	if (cvt.flags & cvt_interlaced) {
		cvt.interlace = 2;
		cvt.f_refresh = cvt.refresh * 2;
	}
	if ((cvt.flags & cvt_reduced_blanking) && cvt.refresh != 60) {
		result.notes |= cvt_note_reduced_refresh;
		cvt.status = 1;
	}

	u32 lines = cvt.yres / cvt.interlace;
	if (cvt.flags & cvt_margins) {
		cvt.h_margin = ((cvt.xres * 18) / 1000) & ~(cvt_cell_pixels - 1);
		cvt.v_margin = (lines * 18) / 1000;
	}

	cvt.aspect_ratio = cvt_aspect_ratio(cvt.xres, cvt.yres);
	if (cvt.aspect_ratio == 7) {
		result.notes |= cvt_note_aspect;
		cvt.status = 1;
	}
	cvt.vsync = fb_cvt_vbi_tab[cvt.aspect_ratio];

	cvt.active_pixels = cvt.xres + 2 * cvt.h_margin;
	if (!cvt.f_refresh) // a field rate that wrapped
		cvt.hperiod = 0;
	else if (cvt.flags & cvt_reduced_blanking) {
		u32 frame = 1000000000u / cvt.f_refresh;
		u32 rows = 2 * (lines + 2 * cvt.v_margin);
		cvt.hperiod = (frame > cvt_reduced_min_vblank_us * 1000 && rows)
				      ? 2 * ((frame - cvt_reduced_min_vblank_us * 1000) / rows)
				      : 0;
	} else {
		u32 frame = 1000000000u / cvt.f_refresh;
		u32 rows = 2 * (lines + 2 * cvt.v_margin + cvt_min_vertical_porch + cvt.interlace / 2);
		cvt.hperiod = (frame > cvt_min_vsync_back_porch_us * 1000 && rows)
				      ? 2 * ((frame - cvt_min_vsync_back_porch_us * 1000) / rows)
				      : 0;
	}
	if (!cvt.hperiod) {
		result.notes |= cvt_note_invalid;
		result.status = 1;
		return result;
	}

	u32 vblank_lines = 0;
	if (cvt.flags & cvt_reduced_blanking) {
		vblank_lines = (cvt_reduced_min_vblank_us * 1000) / cvt.hperiod + 1;
		if (vblank_lines < cvt_reduced_vertical_front_porch + cvt.vsync + cvt_min_back_porch)
			vblank_lines = cvt_reduced_vertical_front_porch + cvt.vsync + cvt_min_back_porch;
	} else {
		vblank_lines = (cvt_min_vsync_back_porch_us * 1000) / cvt.hperiod + 1 + cvt_min_vertical_porch;
		if (vblank_lines < cvt.vsync + cvt_min_back_porch + cvt_min_vertical_porch)
			vblank_lines = cvt.vsync + cvt_min_back_porch + cvt_min_vertical_porch;
	}
	cvt.vtotal = lines + 2 * cvt.v_margin + cvt.interlace / 2 + vblank_lines;
	if (cvt.flags & cvt_interlaced)
		cvt.vtotal |= 1;

	if (cvt.flags & cvt_reduced_blanking) {
		cvt.hblank = cvt_reduced_hblank;
	} else {
		u64 slope = (76800ull * cvt.hperiod) / 1000;
		u64 duty = slope < 7680000 ? (7680000 - slope) / 256 : 0;
		if (duty < 20000)
			duty = 20000;
		cvt.hblank = static_cast<u32>((cvt.active_pixels * duty) / (100000 - duty)) & ~(2 * cvt_cell_pixels - 1);
	}
	cvt.htotal = cvt.active_pixels + cvt.hblank;
	if (cvt.flags & cvt_reduced_blanking)
		cvt.hsync = 32;
	else
		cvt.hsync = ((8 * cvt.htotal) / 100) & ~(cvt_cell_pixels - 1);

	if (cvt.flags & cvt_reduced_blanking)
		cvt.pixclock = static_cast<u32>(u64{cvt.f_refresh} * cvt.vtotal * cvt.htotal / 1000);
	else
		cvt.pixclock = static_cast<u32>(u64{cvt.htotal} * 1000000 / cvt.hperiod);
	cvt.pixclock -= cvt.pixclock % 250;
	if (!cvt.pixclock) {
		result.notes |= cvt_note_invalid;
		result.status = 1;
		return result;
	}

	// The name line.
	unsigned int pos = 0;
	constexpr unsigned int size = sizeof(result.name);
	put_text(result.name, size, pos, "fbcvt: ");
	put_decimal(result.name, size, pos, cvt.xres);
	put_text(result.name, size, pos, "x");
	put_decimal(result.name, size, pos, cvt.yres);
	put_text(result.name, size, pos, "@");
	put_decimal(result.name, size, pos, cvt.refresh);
	put_text(result.name, size, pos, ": CVT Name - ");
	u32 pixels = cvt.xres * lines;
	if (cvt.status) {
		put_text(result.name, size, pos, "Not a CVT standard - ");
		put_decimal(result.name, size, pos, pixels / 1000000);
		put_text(result.name, size, pos, ".");
		put_decimal(result.name, size, pos, (pixels % 1000000) / 1000, 3);
		put_text(result.name, size, pos, " Mega Pixel Image");
	} else {
		if (pixels / 1000000)
			put_decimal(result.name, size, pos, pixels / 1000000);
		put_text(result.name, size, pos, ".");
		put_decimal(result.name, size, pos, (pixels % 1000000) / 1000, 3);
		put_text(result.name, size, pos, "M");
		constexpr const char *letters[8] = {"3", "9", "A", "4", "9", "", "", ""};
		put_text(result.name, size, pos, letters[cvt.aspect_ratio]);
		if (cvt.flags & cvt_reduced_blanking)
			put_text(result.name, size, pos, "-R");
	}

	mode.refresh = cvt.f_refresh;
	mode.pixclock = 1000000000u / cvt.pixclock;
	mode.left_margin = cvt.hblank / 2 + cvt.h_margin;
	mode.right_margin = cvt.hblank - cvt.hsync - mode.left_margin + 2 * cvt.h_margin;
	mode.hsync_len = cvt.hsync;
	mode.upper_margin = cvt_min_vertical_porch + cvt.v_margin;
	mode.lower_margin = cvt.vtotal - lines - mode.upper_margin - cvt.vsync;
	mode.vsync_len = cvt.vsync;
	mode.sync &= ~(fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high);
	mode.sync |= (cvt.flags & cvt_reduced_blanking) ? fb_sync_polarity::horizontal_high : fb_sync_polarity::vertical_high;
	return result;
}

} // namespace fbmon_rules
