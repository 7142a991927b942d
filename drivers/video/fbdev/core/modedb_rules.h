// The rules of video modes: the refresh rate of a var, conversion between
// modes and vars, mode equality, the mode-string syntax, the choices of
// the best, nearest and display mode among a list, and fb_find_mode's
// search of a database. Freestanding and allocation-free: modedb.cpp
// calls these with its lists and the driver's check, and the host tests
// prove them.
#pragma once

#include <varno/fb.h>
#include <varno/types.h>

// The built-in database fb_find_mode searches when the caller gives none
// (defined in modedb.cpp, beside vesa_modes and cea_modes).
inline constexpr unsigned int MODEDB_COUNT = 60;
extern "C" const struct fb_videomode modedb[MODEDB_COUNT];

namespace modedb_rules {

// What fb_find_mode reports it did.
enum : int {
	FIND_MODE_NONE = 0,	      // no mode could be set
	FIND_MODE_FOUND = 1,	      // the requested mode, or one of that name or resolution
	FIND_MODE_OTHER_REFRESH = 2,  // such a mode, with another refresh than requested
	FIND_MODE_DEFAULT = 3,	      // the default mode
	FIND_MODE_FIRST_ACCEPTED = 4, // the first database mode the driver accepted
	FIND_MODE_BEST_FIT = 5,	      // the nearest resolution
};

// Vertical lines a scan puts on screen per frame: half for interlaced,
// twice for double-scanned modes. The refresh here and the monitor limits
// and GTF of fbmon_rules.h share it.
constexpr u32 scanned_lines(u32 lines, u32 vmode)
{
	if (vmode & fb_vmode::interlaced)
		lines /= 2;
	if (vmode & fb_vmode::double_scan)
		lines *= 2;
	return lines;
}

// The refresh a set of timings gives, in Hz; 0 without a clock or with a
// zero total. Unsigned 32-bit arithmetic, truncating at each step.
constexpr u32 refresh_of(u32 pixclock, u32 htotal, u32 vtotal, u32 vmode)
{
	if (!pixclock)
		return 0;
	vtotal = scanned_lines(vtotal, vmode);
	if (!htotal || !vtotal)
		return 0;
	u32 rate = (1000000000u / pixclock) * 1000u;
	return rate / htotal / vtotal;
}

constexpr u32 var_refresh(const struct fb_var_screeninfo &var)
{
	return refresh_of(var.pixclock, var.xres + var.right_margin + var.hsync_len + var.left_margin,
			  var.yres + var.lower_margin + var.vsync_len + var.upper_margin, var.vmode);
}

constexpr void var_to_videomode(struct fb_videomode &mode, const struct fb_var_screeninfo &var)
{
	mode.name = nullptr;
	mode.xres = var.xres;
	mode.yres = var.yres;
	mode.pixclock = var.pixclock;
	mode.hsync_len = var.hsync_len;
	mode.vsync_len = var.vsync_len;
	mode.left_margin = var.left_margin;
	mode.right_margin = var.right_margin;
	mode.upper_margin = var.upper_margin;
	mode.lower_margin = var.lower_margin;
	mode.sync = var.sync;
	mode.vmode = var.vmode & fb_vmode::mode_bits;
	mode.flag = fb_mode_source::from_var;
	mode.refresh = var_refresh(var);
}

// The timings of a mode into var, with the virtual resolution equal to the
// visible one and no offsets; depth, colour layout and activation stay.
// vmode_mask says which bits of the mode's vmode are copied.
constexpr void videomode_to_var(struct fb_var_screeninfo &var, const struct fb_videomode &mode,
				u32 vmode_mask = fb_vmode::mode_bits)
{
	var.xres = mode.xres;
	var.yres = mode.yres;
	var.xres_virtual = mode.xres;
	var.yres_virtual = mode.yres;
	var.xoffset = 0;
	var.yoffset = 0;
	var.pixclock = mode.pixclock;
	var.left_margin = mode.left_margin;
	var.right_margin = mode.right_margin;
	var.upper_margin = mode.upper_margin;
	var.lower_margin = mode.lower_margin;
	var.hsync_len = mode.hsync_len;
	var.vsync_len = mode.vsync_len;
	var.sync = mode.sync;
	var.vmode = mode.vmode & vmode_mask;
}

// Equal timings; refresh, flag and name are not compared.
constexpr bool mode_is_equal(const struct fb_videomode &a, const struct fb_videomode &b)
{
	return a.xres == b.xres && a.yres == b.yres && a.pixclock == b.pixclock && a.hsync_len == b.hsync_len &&
	       a.vsync_len == b.vsync_len && a.left_margin == b.left_margin && a.right_margin == b.right_margin &&
	       a.upper_margin == b.upper_margin && a.lower_margin == b.lower_margin && a.sync == b.sync &&
	       a.vmode == b.vmode;
}

// ---------------------------------------------------------------------
// Mode strings: <xres>x<yres>[M][R][-<bpp>][@<refresh>][i][m], or a
// mode name.

struct mode_string {
	u32 xres, yres, refresh, bpp;
	bool res_specified;
	bool yres_specified;
	bool refresh_specified;
	bool bpp_specified;
	bool cvt;
	bool rb;
	bool margins;
	bool interlace;
	unsigned int name_len; // the leading characters that may name a mode
};

constexpr bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// The decimal number at the start of text (0 when there is none); stops at
// the first non-digit and saturates rather than wrap.
constexpr u32 leading_number(const char *text)
{
	u32 value = 0;
	for (; is_digit(*text); text++) {
		u32 digit = static_cast<u32>(*text - '0');
		value = value > (0xffffffffu - digit) / 10 ? 0xffffffffu : value * 10 + digit;
	}
	return value;
}

constexpr unsigned int text_length(const char *text)
{
	unsigned int n = 0;
	while (text[n])
		n++;
	return n;
}

// Reads a mode string from its last character towards its first.
constexpr mode_string parse_mode_string(const char *text, u32 default_bpp)
{
	mode_string s = {};
	s.bpp = default_bpp;
	unsigned int len = text_length(text);
	s.name_len = len;
	bool stopped = false;
	for (unsigned int i = len; i-- > 0 && !stopped;) {
		char c = text[i];
		switch (c) {
		case '@':
			s.name_len = i;
			if (s.refresh_specified || s.bpp_specified || s.yres_specified) {
				stopped = true;
				break;
			}
			s.refresh = leading_number(text + i + 1);
			s.refresh_specified = true;
			s.cvt = false;
			break;
		case '-':
			s.name_len = i;
			if (s.bpp_specified || s.yres_specified) {
				stopped = true;
				break;
			}
			s.bpp = leading_number(text + i + 1);
			s.bpp_specified = true;
			s.cvt = false;
			break;
		case 'x':
			if (s.yres_specified) {
				stopped = true;
				break;
			}
			s.yres = leading_number(text + i + 1);
			s.yres_specified = true;
			break;
		case 'M':
			if (!s.yres_specified)
				s.cvt = true;
			break;
		case 'R':
			if (!s.cvt)
				s.rb = true;
			break;
		case 'm':
			if (!s.cvt)
				s.margins = true;
			break;
		case 'i':
			if (!s.cvt)
				s.interlace = true;
			break;
		default:
			if (!is_digit(c))
				stopped = true;
			break;
		}
	}
	if (!stopped && s.yres_specified) {
		s.xres = leading_number(text);
		s.res_specified = true;
	}
	return s;
}

// ---------------------------------------------------------------------
// Choices among a list. each(visit) calls visit(const fb_videomode &) for
// every entry, in list order; the entries outlive the returned pointer.

constexpr u32 distance(u32 a, u32 b)
{
	return a > b ? a - b : b - a;
}

// The entry at least as wide and as high as var with the least excess; of
// equal excess the higher refresh, then the earlier entry.
template <typename Each>
constexpr const struct fb_videomode *best_mode(const struct fb_var_screeninfo &var, Each &&each)
{
	const struct fb_videomode *best = nullptr;
	u32 best_diff = 0xffffffffu;
	each([&](const struct fb_videomode &m) {
		if (m.xres < var.xres || m.yres < var.yres)
			return;
		u32 diff = (m.xres - var.xres) + (m.yres - var.yres);
		if (!best || diff < best_diff || (diff == best_diff && m.refresh > best->refresh)) {
			best = &m;
			best_diff = diff;
		}
	});
	return best;
}

// The entry nearest in resolution to mode; of equal distance the nearer
// refresh, then the earlier entry.
template <typename Each>
constexpr const struct fb_videomode *nearest_mode(const struct fb_videomode &mode, Each &&each)
{
	const struct fb_videomode *best = nullptr;
	u32 best_diff = 0, best_refresh_diff = 0;
	each([&](const struct fb_videomode &m) {
		u32 diff = distance(m.xres, mode.xres) + distance(m.yres, mode.yres);
		u32 refresh_diff = distance(m.refresh, mode.refresh);
		if (!best || diff < best_diff || (diff == best_diff && refresh_diff < best_refresh_diff)) {
			best = &m;
			best_diff = diff;
			best_refresh_diff = refresh_diff;
		}
	});
	return best;
}

// The mode to use for a monitor: its preferred mode when it says the
// first detailed timing is preferred, else the best mode for its picture
// size at 72 dots per inch, else the preferred mode, else the first.
template <typename Each>
constexpr const struct fb_videomode *best_display(const struct fb_monspecs &specs, Each &&each)
{
	const struct fb_videomode *first = nullptr, *preferred = nullptr;
	each([&](const struct fb_videomode &m) {
		if (!first)
			first = &m;
		if (!preferred && (m.flag & fb_mode_source::preferred))
			preferred = &m;
	});
	if (!first)
		return nullptr;
	if (specs.misc & fb_misc::first_detail_preferred)
		return preferred;
	if (specs.max_x && specs.max_y) {
		struct fb_var_screeninfo var = {};
		var.xres = (specs.max_x * 7200u) / 254;
		var.yres = (specs.max_y * 7200u) / 254;
		if (const struct fb_videomode *m = best_mode(var, each))
			return m;
	}
	return preferred ? preferred : first;
}

// ---------------------------------------------------------------------
// fb_find_mode's search.

struct find_request {
	const char *mode_option; // null or empty: no mode string
	const struct fb_videomode *db;
	unsigned int dbsize;
	const struct fb_videomode *default_mode; // may be null
	u32 default_bpp;
	// The caller passed its own database and the monitor's limits are all
	// known: without a refresh in the string, aim as high as possible.
	bool aim_high;
};

// try_mode(mode, bpp) loads a mode into the caller's var and returns 0
// when the driver accepts it; cvt(mode, margins, rb) computes CVT timings
// into mode and returns 0 on success. Returns a FIND_MODE_* value; the
// var holds the last mode tried.
template <typename TryMode, typename Cvt>
constexpr int find_mode(const find_request &r, TryMode &&try_mode, Cvt &&cvt)
{
	auto fall_back = [&]() {
		if (r.default_mode && !try_mode(*r.default_mode, r.default_bpp))
			return FIND_MODE_DEFAULT;
		for (unsigned int i = 0; i < r.dbsize; i++)
			if (!try_mode(r.db[i], r.default_bpp))
				return FIND_MODE_FIRST_ACCEPTED;
		return FIND_MODE_NONE;
	};

	if (!r.mode_option || !*r.mode_option)
		return fall_back();

	const char *name = r.mode_option;
	mode_string s = parse_mode_string(name, r.default_bpp);

	if (s.cvt) {
		struct fb_videomode cvt_mode = {};
		cvt_mode.xres = s.xres;
		cvt_mode.yres = s.yres;
		cvt_mode.refresh = s.refresh_specified ? s.refresh : 60;
		cvt_mode.vmode = s.interlace ? fb_vmode::interlaced : fb_vmode::progressive;
		if (!cvt(cvt_mode, s.margins, s.rb) && !try_mode(cvt_mode, s.bpp))
			return FIND_MODE_FOUND;
	}

	u32 target = s.refresh_specified ? s.refresh : (r.aim_high ? 1000 : 60);

	if (!r.dbsize)
		return r.default_mode && !try_mode(*r.default_mode, r.default_bpp) ? FIND_MODE_DEFAULT
										 : FIND_MODE_NONE;

	auto name_matches = [&](const struct fb_videomode &m) {
		if (!m.name || text_length(m.name) != s.name_len)
			return false;
		for (unsigned int i = 0; i < s.name_len; i++)
			if (m.name[i] != name[i])
				return false;
		return true;
	};

	const struct fb_videomode *kept = nullptr;
	u32 kept_diff = 0;
	for (unsigned int i = 0; i < r.dbsize; i++) {
		const struct fb_videomode &m = r.db[i];
		bool matches = name_matches(m) || (s.res_specified && m.xres == s.xres && m.yres == s.yres);
		if (!matches || try_mode(m, s.bpp))
			continue;
		if (s.refresh_specified && m.refresh == s.refresh)
			return FIND_MODE_FOUND;
		u32 diff = distance(m.refresh, target);
		if (!kept || diff < kept_diff) {
			kept = &m;
			kept_diff = diff;
		}
	}
	if (kept) {
		try_mode(*kept, s.bpp);
		return s.refresh_specified ? FIND_MODE_OTHER_REFRESH : FIND_MODE_FOUND;
	}

	// The nearest resolution; one smaller than asked in either direction is
	// penalised, and nothing twice as far as the request counts.
	u64 x = s.xres, y = s.yres;
	const struct fb_videomode *best = nullptr;
	u64 best_diff = 0;
	for (unsigned int i = 0; i < r.dbsize; i++) {
		const struct fb_videomode &m = r.db[i];
		if (try_mode(m, s.bpp))
			continue;
		u64 diff = distance(m.xres, s.xres) + static_cast<u64>(distance(m.yres, s.yres));
		if (m.xres < x || m.yres < y)
			diff += x + y;
		if (diff < 2 * (x + y) && (!best || diff < best_diff)) {
			best = &m;
			best_diff = diff;
		}
	}
	if (best) {
		try_mode(*best, s.bpp);
		return FIND_MODE_BEST_FIT;
	}

	return fall_back();
}

} // namespace modedb_rules
