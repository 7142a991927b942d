// The VGA text console: drives the PC's character-mode adapters (MDA, CGA,
// EGA and VGA) for the virtual consoles. The foreground console's screen
// lives in the adapter's video memory itself: the console layer writes its
// cells there, so drawing is nothing, and a scroll of the whole screen
// moves the hardware start address through the video memory window, whose
// older screens are the scroll-back history.
//
// Every operation runs with the console lock held. The start address and
// the cursor are also written when kernel messages print from interrupt
// context, through the CRT controller's index port; so vga_lock is taken
// with interrupts saved around the CRT controller, sequencer, graphics and
// attribute sequences that such a write must not split. The palette (DAC)
// sequences are only reached under the console lock and take no vga_lock.
// One CRT controller sequence runs outside vga_lock: the first
// power-saving blank takes only the index and miscellaneous registers
// under it and reads the timing registers it saves after letting it go.
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/sysfb.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/vt_kern.h>

#include "vgacon_internal.h"
#include "vgacon_rules.h"

using namespace vgacon_rules;

inline constexpr u16 SEQUENCER_INDEX = 0x3C4;
inline constexpr u16 SEQUENCER_DATA = 0x3C5;
inline constexpr u16 GRAPHICS_INDEX = 0x3CE;
inline constexpr u16 ATTRIBUTE_WRITE = 0x3C0;
inline constexpr u16 DAC_MASK = 0x3C6;
inline constexpr u16 DAC_WRITE_INDEX = 0x3C8;
inline constexpr u16 DAC_DATA = 0x3C9;
inline constexpr u16 MISC_WRITE = 0x3C2;
inline constexpr u16 MISC_READ = 0x3CC;
inline constexpr u16 COLOUR_INPUT_STATUS = 0x3DA;
// The input status register sits 6 past the CRTC index port.
inline constexpr u16 INPUT_STATUS_OFFSET = 6;

// CRT controller registers.
inline constexpr u8 CRTC_H_TOTAL = 0x00;
inline constexpr u8 CRTC_H_DISP = 0x01;
inline constexpr u8 CRTC_H_SYNC_START = 0x04;
inline constexpr u8 CRTC_H_SYNC_END = 0x05;
inline constexpr u8 CRTC_OVERFLOW = 0x07;
inline constexpr u8 CRTC_MAX_SCAN = 0x09;
inline constexpr u8 CRTC_CURSOR_START = 0x0A;
inline constexpr u8 CRTC_CURSOR_END = 0x0B;
inline constexpr u8 CRTC_START_HI = 0x0C;
inline constexpr u8 CRTC_CURSOR_HI = 0x0E;
inline constexpr u8 CRTC_V_SYNC_START = 0x10;
inline constexpr u8 CRTC_V_SYNC_END = 0x11;
inline constexpr u8 CRTC_V_DISP_END = 0x12;
inline constexpr u8 CRTC_OFFSET = 0x13;
inline constexpr u8 CRTC_MODE = 0x17;
inline constexpr u8 SEQ_CLOCK_MODE = 0x01;

// Plane 2 holds the glyphs, 32 bytes a glyph, at 0xA0000; the second set
// of a 512-glyph font at 0xA4000.
inline constexpr unsigned long FONT_PLANE = 0xA0000;
inline constexpr unsigned long FONT_SECOND_SET = 0xA4000;
inline constexpr unsigned int FONT_SET_BYTES = 8192;
inline constexpr u16 BLANK_CELL = 0x0020;

// The driver's state: one adapter in the system, all guarded by the
// console lock; the registers behind them by vga_lock.
constinit u8 vga_video_type;
constinit unsigned long vga_vram_base, vga_vram_end;
constinit u32 vga_vram_size;
constinit u16 vga_video_port_reg, vga_video_port_val;
constinit unsigned int vga_video_num_columns, vga_video_num_lines;
constinit int vga_can_do_color;
constinit unsigned int vga_default_font_height;
constinit int vga_video_font_height;
constinit int vga_scan_lines;
constinit u8 vga_hardscroll_enabled;
constinit u8 vga_hardscroll_user_enable = 1;
constinit int vga_vesa_blanked;
constinit int vga_palette_blanked;
constinit int vga_is_gfx;
constinit int vga_512_chars;
constinit unsigned int vga_rolled_over;
constinit u32 vgacon_xres, vgacon_yres;
constinit int cursor_size_lastfrom, cursor_size_lastto;
constinit struct uni_pagedir *vgacon_uni_pagedir;
constinit int vgacon_refcount;
constinit int vga_init_done;
constinit int vgacon_text_mode_force;
constinit struct vga_saved_state vga_state;
constinit DEFINE_RAW_SPINLOCK(vga_lock);

// The boot screen's cursor is taken over once, by the first save.
static constinit bool vga_first_save_done;

// ---- Register access -------------------------------------------------

static u8 crtc_read(u8 reg)
{
	outb_p(reg, vga_video_port_reg);
	return inb_p(vga_video_port_val);
}

static void crtc_write(u8 reg, u8 value)
{
	outb_p(reg, vga_video_port_reg);
	outb_p(value, vga_video_port_val);
}

static u8 seq_read(u8 reg)
{
	outb_p(reg, SEQUENCER_INDEX);
	return inb_p(SEQUENCER_DATA);
}

static void seq_write(u8 reg, u8 value)
{
	outb_p(reg, SEQUENCER_INDEX);
	outb_p(value, SEQUENCER_DATA);
}

// A 16-bit value into a CRTC register pair (high byte first), as two
// 16-bit writes to the index port.
static void write_vga(u8 reg, unsigned int value)
{
	RawSpinLockIrqSaveGuard guard(vga_lock);
	outw(index_word(reg, static_cast<u8>(value >> 8)), vga_video_port_reg);
	outw(index_word(static_cast<u8>(reg + 1), static_cast<u8>(value)), vga_video_port_reg);
}

// The cell offset of an address in the window.
static unsigned int cell_offset(unsigned long address)
{
	return static_cast<unsigned int>((address - vga_vram_base) / 2);
}

static void vga_set_mem_top(struct vc_data *vc)
{
	write_vga(CRTC_START_HI, cell_offset(vc->vc_visible_origin));
}

// ---- Video memory ----------------------------------------------------

static volatile u16 *vram_cell(unsigned long address)
{
	return reinterpret_cast<volatile u16 *>(address);
}

// Copies count bytes of cells, either direction, overlap allowed.
static void vram_move(unsigned long to, unsigned long from, unsigned long count)
{
	volatile u16 *d = vram_cell(to);
	volatile const u16 *s = vram_cell(from);
	unsigned long cells = count / 2;
	if (to <= from) {
		for (unsigned long i = 0; i < cells; i++)
			d[i] = s[i];
	} else {
		for (unsigned long i = cells; i > 0; i--)
			d[i - 1] = s[i - 1];
	}
}

static void vram_fill(unsigned long to, u16 cell, unsigned long count)
{
	volatile u16 *d = vram_cell(to);
	for (unsigned long i = 0; i < count / 2; i++)
		d[i] = cell;
}

static unsigned long screen_copy_size(const struct vc_data *vc)
{
	return vc->vc_screenbuf_size < vga_vram_size ? vc->vc_screenbuf_size : vga_vram_size;
}

// ---- Palette ---------------------------------------------------------

static void vga_set_palette(struct vc_data *vc, const unsigned char *table)
{
	outb(0xFF, DAC_MASK);
	for (int i = 0, j = 0; i < 16; i++) {
		outb(table[i], DAC_WRITE_INDEX);
		outb(static_cast<u8>(vc->vc_palette[j++] >> 2), DAC_DATA);
		outb(static_cast<u8>(vc->vc_palette[j++] >> 2), DAC_DATA);
		outb(static_cast<u8>(vc->vc_palette[j++] >> 2), DAC_DATA);
	}
}

static void vga_pal_blank(void)
{
	outb(0xFF, DAC_MASK);
	for (u8 i = 0; i < 16; i++) {
		outb(i, DAC_WRITE_INDEX);
		outb(0, DAC_DATA);
		outb(0, DAC_DATA);
		outb(0, DAC_DATA);
	}
}

// ---- Start-up --------------------------------------------------------

static void claim_regions(u8 type)
{
	switch (type) {
	case VIDEO_TYPE_MDA:
		request_region(0x3B0, 12, "mda");
		request_region(0x3BF, 1, "mda");
		break;
	case VIDEO_TYPE_EGAM:
		request_region(0x3B0, 16, "ega");
		break;
	case VIDEO_TYPE_CGA:
		request_region(0x3D4, 2, "cga");
		break;
	case VIDEO_TYPE_EGAC:
		request_region(0x3C0, 32, "ega");
		break;
	default:
		request_region(0x3C0, 32, "vga+");
		break;
	}
}

// The palette registers back to the identity and the DAC to the console
// layer's default colours.
static void vga_reset_palette(void)
{
	for (u8 i = 0; i < 16; i++) {
		inb_p(COLOUR_INPUT_STATUS);
		outb_p(i, ATTRIBUTE_WRITE);
		outb_p(i, ATTRIBUTE_WRITE);
	}
	outb_p(0x20, ATTRIBUTE_WRITE);
	for (int i = 0; i < 16; i++) {
		outb_p(color_table[i], DAC_WRITE_INDEX);
		outb_p(static_cast<u8>(default_red[i]), DAC_DATA);
		outb_p(static_cast<u8>(default_grn[i]), DAC_DATA);
		outb_p(static_cast<u8>(default_blu[i]), DAC_DATA);
	}
}

// Whether the first two cells of the window hold what is written there;
// they are left as they were.
static bool vram_answers(void)
{
	volatile u16 *p = vram_cell(vga_vram_base);
	u16 saved0 = p[0], saved1 = p[1];
	bool ok = true;
	p[0] = 0xAA55;
	p[1] = 0x55AA;
	if (p[0] != 0xAA55 || p[1] != 0x55AA)
		ok = false;
	if (ok) {
		p[0] = 0x55AA;
		p[1] = 0xAA55;
		if (p[0] != 0x55AA || p[1] != 0xAA55)
			ok = false;
	}
	p[0] = saved0;
	p[1] = saved1;
	return ok;
}

static const char *vgacon_startup(void)
{
	const struct screen_info &si = screen_info;
	Adapter a = classify(si);
	if (a.usable) {
		vga_video_num_lines = si.orig_video_lines;
		vga_video_num_columns = si.orig_video_cols;
		vga_video_type = a.type;
		vga_can_do_color = a.can_do_color;
		vga_vram_base = reinterpret_cast<unsigned long>(__va(a.window));
		vga_vram_size = a.window_size;
		vga_vram_end = vga_vram_base + vga_vram_size;
		vga_video_port_reg = a.crtc_index;
		vga_video_port_val = static_cast<u16>(a.crtc_index + 1);
		if (a.font_height)
			vga_video_font_height = static_cast<int>(a.font_height);
		claim_regions(a.type);
		if (a.type == VIDEO_TYPE_VGAC)
			vga_reset_palette();
		if (!vram_answers())
			a.usable = false;
	}
	if (!a.usable) {
		conswitchp = &dummy_con;
		return conswitchp->con_startup();
	}
	if (vga_video_type >= VIDEO_TYPE_EGAM) {
		vga_hardscroll_enabled = vga_hardscroll_user_enable;
		vga_default_font_height = si.orig_video_points;
		vga_video_font_height = si.orig_video_points;
		vga_scan_lines = vga_video_font_height * static_cast<int>(vga_video_num_lines);
	}
	vgacon_xres = si.orig_video_cols * FONT_WIDTH;
	vgacon_yres = static_cast<u32>(vga_scan_lines);
	vga_init_done = 1;
	return a.description;
}

// ---- Consoles --------------------------------------------------------

static void vgacon_init(struct vc_data *vc, int init)
{
	vc->vc_can_do_color = vga_can_do_color;
	// Only the size may be set at the very first set-up.
	if (init) {
		vc->vc_cols = vga_video_num_columns;
		vc->vc_rows = vga_video_num_lines;
	} else {
		vc_resize(vc, vga_video_num_columns, vga_video_num_lines);
	}
	vc->vc_scan_lines = static_cast<unsigned int>(vga_scan_lines);
	vc->vc_font.height = static_cast<unsigned int>(vga_video_font_height);
	vc->vc_complement_mask = 0x7700;
	if (vga_512_chars)
		vc->vc_hi_font_mask = 0x0800;
	// All consoles of the adapter share one Unicode map, counted.
	struct uni_pagedir *own = *vc->vc_uni_pagedir_loc;
	if (vc->vc_uni_pagedir_loc != &vgacon_uni_pagedir) {
		con_free_unimap(vc);
		vc->vc_uni_pagedir_loc = &vgacon_uni_pagedir;
		vgacon_refcount++;
	}
	// Consoles handed back by another driver arrive without a map (the VT
	// layer drops a console's own map before this set-up), and the last
	// one to leave freed the shared map: build it again for them too.
	if (!vgacon_uni_pagedir && (own || !init))
		con_set_default_unimap(vc);
	if (global_cursor_default == -1)
		global_cursor_default = !(screen_info.flags & VIDEO_FLAGS_NOCURSOR);
}

static void vgacon_deinit(struct vc_data *vc)
{
	if (con_is_visible(vc)) {
		vc->vc_visible_origin = vga_vram_base;
		vga_set_mem_top(vc);
	}
	if (vc->vc_uni_pagedir_loc == &vgacon_uni_pagedir) {
		// The last console on the shared map frees it; the others only
		// stop pointing at it.
		if (!--vgacon_refcount)
			con_free_unimap(vc);
		vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
	}
	con_set_default_unimap(vc);
}

// Drawing is the console layer's own writes into video memory.
template <typename Result, typename... Args>
static Result vgacon_dummy(Args...)
{
	if constexpr (!__is_same(Result, void))
		return 0;
}

static u8 vgacon_build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
			    u8 italic)
{
	Rendition r{};
	r.can_do_color = vga_can_do_color;
	r.color = color;
	r.intensity = intensity;
	r.blink = blink;
	r.underline = underline;
	r.reverse = reverse;
	r.italic = italic;
	r.ulcolor = vc->vc_ulcolor;
	r.itcolor = vc->vc_itcolor;
	r.halfcolor = vc->vc_halfcolor;
	return build_attr(r);
}

static void vgacon_invert_region(struct vc_data *, u16 *cells, int count)
{
	for (int i = 0; i < count; i++)
		cells[i] = invert_cell(cells[i], vga_can_do_color);
}

// ---- Scroll-back and origin -----------------------------------------

// Whether the console's screen is in video memory. While the adapter is
// blanked other than by its palette, the console layer may keep the text
// in the console's own buffer; window offsets of that buffer are nonsense
// and would move the view or the erase outside both.
static bool vgacon_screen_in_window(const struct vc_data *vc)
{
	return screen_in_window(vga_vram_base, vga_vram_end, vc->vc_origin, vc->vc_scr_end);
}

static int vgacon_scrolldelta(struct vc_data *vc, int lines)
{
	if (!vgacon_screen_in_window(vc))
		return 0;
	if (!lines) {
		vc->vc_visible_origin = vc->vc_origin;
		vga_set_mem_top(vc);
		return 1;
	}
	ScrollbackState s{};
	s.visible = vc->vc_visible_origin - vga_vram_base;
	s.origin = vc->vc_origin - vga_vram_base;
	s.screen_end = vc->vc_scr_end - vga_vram_base;
	s.rolled_over = vga_rolled_over;
	s.window_size = vga_vram_size;
	s.row = vc->vc_size_row;
	vc->vc_visible_origin = vga_vram_base + scrollback_view(s, lines);
	vga_set_mem_top(vc);
	return 1;
}

// A scrolled-back view goes back to the live screen first.
static void vgacon_restore_screen(struct vc_data *vc)
{
	if (vc->vc_origin != vc->vc_visible_origin)
		vgacon_scrolldelta(vc, 0);
}

static int vgacon_set_origin(struct vc_data *vc)
{
	if (vga_is_gfx || (console_blanked && !vga_palette_blanked))
		return 0;
	vc->vc_origin = vc->vc_visible_origin = vga_vram_base;
	vga_set_mem_top(vc);
	vga_rolled_over = 0;
	return 1;
}

static void vgacon_save_screen(struct vc_data *vc)
{
	if (!vga_first_save_done) {
		vga_first_save_done = true;
		vc->vc_x = screen_info.orig_x;
		vc->vc_y = screen_info.orig_y;
	}
	if (!vga_is_gfx)
		vram_move(reinterpret_cast<unsigned long>(vc->vc_screenbuf), vc->vc_origin, screen_copy_size(vc));
}

// ---- Cursor ----------------------------------------------------------

static void vgacon_set_cursor_size(CursorShape shape)
{
	if (shape.start == cursor_size_lastfrom && shape.end == cursor_size_lastto)
		return;
	cursor_size_lastfrom = shape.start;
	cursor_size_lastto = shape.end;
	bool vga = vga_video_type >= VIDEO_TYPE_VGAC;
	RawSpinLockIrqSaveGuard guard(vga_lock);
	u8 old_start = 0, old_end = 0;
	if (vga) {
		old_start = crtc_read(CRTC_CURSOR_START);
		old_end = crtc_read(CRTC_CURSOR_END);
	}
	CursorRegisters regs = cursor_registers(shape, vga, old_start, old_end);
	crtc_write(CRTC_CURSOR_START, regs.start);
	crtc_write(CRTC_CURSOR_END, regs.end);
}

static void vgacon_cursor(struct vc_data *vc, int mode)
{
	if (vc->vc_mode != KD_TEXT)
		return;
	vgacon_restore_screen(vc);
	bool vga = vga_video_type >= VIDEO_TYPE_VGAC;
	switch (mode) {
	case CM_ERASE:
		write_vga(CRTC_CURSOR_HI, cell_offset(vc->vc_pos));
		vgacon_set_cursor_size(hidden_cursor(vga));
		break;
	case CM_MOVE:
	case CM_DRAW:
		write_vga(CRTC_CURSOR_HI, cell_offset(vc->vc_pos));
		vgacon_set_cursor_size(
			cursor_shape(vc->vc_cursor_type & 0x0F, static_cast<int>(vc->vc_font.height), vga));
		break;
	default:
		break;
	}
}

// ---- Geometry --------------------------------------------------------

static void vgacon_doresize(struct vc_data *vc, unsigned int width, unsigned int height)
{
	RawSpinLockIrqSaveGuard guard(vga_lock);
	vgacon_xres = width * FONT_WIDTH;
	vgacon_yres = height * vc->vc_font.height;
	bool vga = vga_video_type >= VIDEO_TYPE_VGAC;
	VerticalRegisters vertical{};
	u8 vsync_end = 0;
	if (vga) {
		u8 max_scan = crtc_read(CRTC_MAX_SCAN);
		u8 mode = crtc_read(CRTC_MODE);
		u8 overflow = crtc_read(CRTC_OVERFLOW);
		vertical = geometry_registers(height, vc->vc_font.height, max_scan, mode, overflow);
		// Bit 7 of the vertical retrace end write-protects registers 0-7.
		vsync_end = crtc_read(CRTC_V_SYNC_END);
		crtc_write(CRTC_V_SYNC_END, vsync_end & 0x7F);
	}
	crtc_write(CRTC_H_DISP, static_cast<u8>(width - 1));
	crtc_write(CRTC_OFFSET, static_cast<u8>(width / 2));
	if (vga) {
		crtc_write(CRTC_V_DISP_END, vertical.display_end);
		crtc_write(CRTC_OVERFLOW, vertical.overflow);
		crtc_write(CRTC_V_SYNC_END, vsync_end);
	}
}

static bool vgacon_geometry_fits(const struct vc_data *vc, unsigned int width, unsigned int height)
{
	return screen_fits_window(width, height, vga_vram_size) &&
	       geometry_fits(width, height, screen_info.orig_video_cols, screen_info.orig_video_lines,
			     vga_default_font_height, vc->vc_font.height);
}

static int vgacon_switch(struct vc_data *vc)
{
	vga_video_num_columns = vc->vc_cols;
	vga_video_num_lines = vc->vc_rows;
	// The console layer keeps the screen in video memory itself; only
	// the screen that was not shown is copied in.
	if (!vga_is_gfx) {
		vram_move(vc->vc_origin, reinterpret_cast<unsigned long>(vc->vc_screenbuf), screen_copy_size(vc));
		unsigned int x = vc->vc_cols * FONT_WIDTH;
		unsigned int y = vc->vc_rows * vc->vc_font.height;
		if ((vgacon_xres != x || vgacon_yres != y) && vgacon_geometry_fits(vc, vc->vc_cols, vc->vc_rows))
			vgacon_doresize(vc, vc->vc_cols, vc->vc_rows);
	}
	return 0;
}

static int vgacon_resize(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int user)
{
	// The console layer writes the visible screen straight into video
	// memory: one bigger than the window is refused even to a user.
	if (!screen_fits_window(width, height, vga_vram_size))
		return -EINVAL;
	if (!vgacon_geometry_fits(vc, width, height))
		// A user's program may have retimed the adapter itself.
		return user ? 0 : -EINVAL;
	if (con_is_visible(vc) && !vga_is_gfx)
		vgacon_doresize(vc, width, height);
	return 0;
}

// ---- Scrolling -------------------------------------------------------

static int vgacon_scroll(struct vc_data *vc, int top, int bottom, int dir, int lines)
{
	if (top < 0 || bottom < 0 || lines <= 0)
		return 0;
	ScrollRequest r{static_cast<unsigned int>(top),
			static_cast<unsigned int>(bottom),
			vc->vc_rows,
			static_cast<unsigned int>(lines),
			vga_is_gfx != 0,
			vc->vc_mode == KD_TEXT,
			vga_hardscroll_enabled != 0,
			vc->vc_screenbuf_size,
			vga_vram_size};
	if (!can_hardscroll(r) || !vgacon_screen_in_window(vc))
		return 0;
	vgacon_restore_screen(vc);
	unsigned long old = vc->vc_origin;
	unsigned long delta = static_cast<unsigned long>(lines) * vc->vc_size_row;
	ScrollPlan p = scroll_plan(vga_vram_size, old - vga_vram_base, vc->vc_screenbuf_size, delta, dir == SM_UP);
	if (p.move)
		vram_move(vga_vram_base + p.move_to, vga_vram_base + p.move_from, p.move_length);
	if (p.rolled)
		vga_rolled_over = static_cast<unsigned int>(p.rolled_over_at);
	if (p.reset_rolled)
		vga_rolled_over = 0;
	unsigned long origin = vga_vram_base + p.origin;
	vram_fill(vga_vram_base + p.fill_at, vc->vc_video_erase_char, delta);
	vc->vc_origin = origin;
	vc->vc_scr_end = origin + vc->vc_screenbuf_size;
	vc->vc_visible_origin = origin;
	vga_set_mem_top(vc);
	vc->vc_pos += origin - old;
	return 1;
}

// ---- Blanking --------------------------------------------------------

// Saves, at the first power-saving blank, the registers it changes.
static void vga_vesa_save_state(void)
{
	{
		RawSpinLockIrqSaveGuard guard(vga_lock);
		vga_state.SeqCtrlIndex = inb_p(SEQUENCER_INDEX);
		vga_state.CrtCtrlIndex = inb_p(vga_video_port_reg);
		vga_state.CrtMiscIO = inb_p(MISC_READ);
	}
	vga_state.HorizontalTotal = crtc_read(CRTC_H_TOTAL);
	vga_state.HorizDisplayEnd = crtc_read(CRTC_H_DISP);
	vga_state.StartHorizRetrace = crtc_read(CRTC_H_SYNC_START);
	vga_state.EndHorizRetrace = crtc_read(CRTC_H_SYNC_END);
	vga_state.Overflow = crtc_read(CRTC_OVERFLOW);
	vga_state.StartVertRetrace = crtc_read(CRTC_V_SYNC_START);
	vga_state.EndVertRetrace = crtc_read(CRTC_V_SYNC_END);
	vga_state.ModeControl = crtc_read(CRTC_MODE);
	vga_state.ClockingMode = seq_read(SEQ_CLOCK_MODE);
}

static void vga_vesa_blank(int mode)
{
	if (!vga_vesa_blanked)
		vga_vesa_save_state();
	RawSpinLockIrqSaveGuard guard(vga_lock);
	seq_write(SEQ_CLOCK_MODE, vga_state.ClockingMode | 0x20); // screen off
	if (vga_state.CrtMiscIO & 0x80)
		outb_p(vga_state.CrtMiscIO & 0xEF, MISC_WRITE);
	if (mode & 1) { // vertical sync suspended
		crtc_write(CRTC_V_SYNC_START, 0xFF);
		crtc_write(CRTC_V_SYNC_END, 0x40);
		crtc_write(CRTC_OVERFLOW, vga_state.Overflow | 0x84);
	}
	if (mode & 2) { // horizontal sync suspended
		crtc_write(CRTC_H_SYNC_START, 0xFF);
		crtc_write(CRTC_H_SYNC_END, 0x00);
	}
	outb_p(vga_state.SeqCtrlIndex, SEQUENCER_INDEX);
	outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
}

static void vga_vesa_unblank(void)
{
	RawSpinLockIrqSaveGuard guard(vga_lock);
	outb_p(vga_state.CrtMiscIO, MISC_WRITE);
	crtc_write(CRTC_H_TOTAL, vga_state.HorizontalTotal);
	crtc_write(CRTC_H_DISP, vga_state.HorizDisplayEnd);
	crtc_write(CRTC_H_SYNC_START, vga_state.StartHorizRetrace);
	crtc_write(CRTC_H_SYNC_END, vga_state.EndHorizRetrace);
	crtc_write(CRTC_OVERFLOW, vga_state.Overflow);
	crtc_write(CRTC_V_SYNC_START, vga_state.StartVertRetrace);
	crtc_write(CRTC_V_SYNC_END, vga_state.EndVertRetrace);
	crtc_write(CRTC_MODE, vga_state.ModeControl);
	seq_write(SEQ_CLOCK_MODE, vga_state.ClockingMode);
	outb_p(vga_state.SeqCtrlIndex, SEQUENCER_INDEX);
	outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
}

static int vgacon_blank(struct vc_data *vc, int blank, int mode_switch)
{
	switch (blank) {
	case 0:
		if (vga_vesa_blanked) {
			vga_vesa_unblank();
			vga_vesa_blanked = 0;
		}
		if (vga_palette_blanked) {
			vga_set_palette(vc, color_table);
			vga_palette_blanked = 0;
			return 0;
		}
		vga_is_gfx = 0;
		return 1; // the console layer redraws the screen
	case 1:
	case -1:
		if (!mode_switch && vga_video_type == VIDEO_TYPE_VGAC) {
			vga_pal_blank();
			vga_palette_blanked = 1;
			return 0;
		}
		vgacon_set_origin(vc);
		vram_fill(vga_vram_base, BLANK_CELL, vc->vc_screenbuf_size);
		if (mode_switch)
			vga_is_gfx = 1;
		return 1;
	default:
		if (vga_video_type == VIDEO_TYPE_VGAC) {
			vga_vesa_blank(blank - 1);
			vga_vesa_blanked = blank;
		}
		return 0;
	}
}

// ---- Fonts -----------------------------------------------------------

// Rewrites every console of the driver for a change between 256 and 512
// glyphs: attribute bit 3 is the glyph set selector with 512.
static void vgacon_font_mask_changed(bool ch512)
{
	for (struct vc &entry : vc_cons) {
		struct vc_data *c = entry.d;
		if (!c || c->vc_sw != &vga_con)
			continue;
		c->vc_hi_font_mask = 0;
		clear_buffer_attributes(c);
		c->vc_hi_font_mask = ch512 ? 0x0800 : 0;
	}
}

static void copy_glyph_set(unsigned long phys, unsigned char *data, bool set)
{
	volatile unsigned char *plane = static_cast<volatile unsigned char *>(__va(phys));
	for (unsigned int i = 0; i < FONT_SET_BYTES; i++) {
		if (set)
			plane[i] = data[i];
		else
			data[i] = plane[i];
		cond_resched();
	}
}

// Loads (set) or reads the glyphs through plane 2, which text mode hides.
static int vgacon_do_font_op(unsigned char *data, bool set, bool ch512)
{
	if (!data)
		return -EINVAL;
	{
		RawSpinLockIrqSaveGuard guard(vga_lock);
		outw(index_word(0x00, 0x01), SEQUENCER_INDEX); // synchronous reset
		outw(index_word(0x02, 0x04), SEQUENCER_INDEX); // CPU writes plane 2 only
		outw(index_word(0x04, 0x07), SEQUENCER_INDEX); // sequential addressing
		outw(index_word(0x00, 0x03), SEQUENCER_INDEX); // end of reset
		outw(index_word(0x04, 0x02), GRAPHICS_INDEX);  // reads from plane 2
		outw(index_word(0x05, 0x00), GRAPHICS_INDEX);  // no odd/even
		outw(index_word(0x06, 0x00), GRAPHICS_INDEX);  // the map at 0xA0000
	}
	copy_glyph_set(FONT_PLANE, data, set);
	if (ch512)
		copy_glyph_set(FONT_SECOND_SET, data + FONT_SET_BYTES, set);
	bool changed = false;
	{
		RawSpinLockIrqSaveGuard guard(vga_lock);
		outw(index_word(0x00, 0x01), SEQUENCER_INDEX);
		outw(index_word(0x02, 0x03), SEQUENCER_INDEX); // planes 0 and 1
		outw(index_word(0x04, 0x03), SEQUENCER_INDEX); // odd/even
		if (set)
			outw(index_word(0x03, ch512 ? 0x04 : 0x00), SEQUENCER_INDEX); // character map select
		outw(index_word(0x00, 0x03), SEQUENCER_INDEX);
		outw(index_word(0x04, 0x00), GRAPHICS_INDEX);
		outw(index_word(0x05, 0x10), GRAPHICS_INDEX);
		outw(index_word(0x06, vga_video_type == VIDEO_TYPE_EGAM ? 0x0A : 0x0E), GRAPHICS_INDEX);
		if (set && vga_512_chars != static_cast<int>(ch512)) {
			changed = true;
			vga_512_chars = ch512;
			u16 status = static_cast<u16>(vga_video_port_reg + INPUT_STATUS_OFFSET);
			inb_p(status);
			// Colour plane enable: with 512 glyphs the intensity bit
			// selects the set instead.
			outb_p(0x12, ATTRIBUTE_WRITE);
			outb_p(ch512 ? 0x07 : 0x0F, ATTRIBUTE_WRITE);
			inb_p(status);
			outb_p(0x20, ATTRIBUTE_WRITE);
			outb_p(0, ATTRIBUTE_WRITE);
		}
	}
	if (changed)
		vgacon_font_mask_changed(ch512);
	return 0;
}

// Whether the display can take a font of this height: at least one row,
// and the rows the scan lines then hold fit the window on every console of
// the driver, each keeping its columns.
static bool vgacon_font_height_fits(const struct vc_data *vc, unsigned int height)
{
	if (!height || height > vc->vc_scan_lines)
		return false;
	unsigned int rows = vc->vc_scan_lines / height;
	for (struct vc &entry : vc_cons) {
		const struct vc_data *c = entry.d;
		if (c && c->vc_sw == &vga_con && !screen_fits_window(c->vc_cols, rows, vga_vram_size))
			return false;
	}
	return true;
}

// Fits the display to a font height: the rows the scan lines hold, and
// every console of the driver resized to them.
static int vgacon_adjust_height(struct vc_data *vc, unsigned int height)
{
	if (!vgacon_font_height_fits(vc, height))
		return -EINVAL;
	u8 overflow, max_scan;
	{
		RawSpinLockIrqSaveGuard guard(vga_lock);
		overflow = crtc_read(CRTC_OVERFLOW);
		max_scan = crtc_read(CRTC_MAX_SCAN);
	}
	FontRegisters regs = font_registers(vc->vc_scan_lines, height, overflow, max_scan);
	{
		RawSpinLockIrqSaveGuard guard(vga_lock);
		crtc_write(CRTC_OVERFLOW, regs.overflow);
		crtc_write(CRTC_MAX_SCAN, regs.max_scan);
		crtc_write(CRTC_V_DISP_END, regs.display_end);
	}
	vga_video_font_height = static_cast<int>(height);
	for (struct vc &entry : vc_cons) {
		struct vc_data *c = entry.d;
		if (!c || c->vc_sw != &vga_con)
			continue;
		if (con_is_visible(c)) {
			cursor_size_lastfrom = cursor_size_lastto = 0;
			c->vc_sw->con_cursor(c, CM_DRAW);
		}
		c->vc_font.height = height;
		vc_resize(c, 0, regs.rows);
	}
	return 0;
}

static int vgacon_font_set(struct vc_data *vc, struct console_font *font, unsigned flags)
{
	unsigned int charcount = font->charcount;
	if (vga_video_type < VIDEO_TYPE_EGAM || font->width != FONT_WIDTH || (charcount != 256 && charcount != 512))
		return -EINVAL;
	// A height the display cannot take is refused before the adapter's
	// glyphs and 512-glyph state change.
	bool recalc = !(flags & FONT_FLAG_DONT_RECALC);
	if (recalc && !vgacon_font_height_fits(vc, font->height))
		return -EINVAL;
	int rc = vgacon_do_font_op(font->data, true, charcount == 512);
	if (rc)
		return rc;
	if (recalc)
		rc = vgacon_adjust_height(vc, font->height);
	return rc;
}

static int vgacon_font_get(struct vc_data *vc, struct console_font *font)
{
	if (vga_video_type < VIDEO_TYPE_EGAM)
		return -EINVAL;
	font->width = FONT_WIDTH;
	font->height = vc->vc_font.height;
	font->charcount = vga_512_chars ? 512 : 256;
	if (!font->data)
		return 0;
	return vgacon_do_font_op(font->data, false, vga_512_chars);
}

static void vgacon_set_palette(struct vc_data *vc, const unsigned char *table)
{
	if (vga_video_type != VIDEO_TYPE_VGAC || vga_palette_blanked || !con_is_visible(vc))
		return;
	vga_set_palette(vc, table);
}

extern "C" constinit const struct consw vga_con = {
	.owner = nullptr,
	.con_startup = vgacon_startup,
	.con_init = vgacon_init,
	.con_deinit = vgacon_deinit,
	.con_clear = vgacon_dummy<void, struct vc_data *, int, int, int, int>,
	.con_putc = vgacon_dummy<void, struct vc_data *, int, int, int>,
	.con_putcs = vgacon_dummy<void, struct vc_data *, const unsigned short *, int, int, int>,
	.con_cursor = vgacon_cursor,
	.con_scroll = vgacon_scroll,
	.con_bmove = vgacon_dummy<void, struct vc_data *, int, int, int, int, int, int>,
	.con_switch = vgacon_switch,
	.con_blank = vgacon_blank,
	.con_font_set = vgacon_font_set,
	.con_font_get = vgacon_font_get,
	.con_font_default = nullptr,
	.con_font_copy = nullptr,
	.con_resize = vgacon_resize,
	.con_set_palette = vgacon_set_palette,
	.con_scrolldelta = vgacon_scrolldelta,
	.con_set_origin = vgacon_set_origin,
	.con_save_screen = vgacon_save_screen,
	.con_build_attr = vgacon_build_attr,
	.con_invert_region = vgacon_invert_region,
	.con_screen_pos = nullptr,
	.con_getxy = nullptr,
	.con_debug_enter = nullptr,
	.con_debug_leave = nullptr,
};
EXPORT_SYMBOL(vga_con);

extern "C" bool vgacon_text_force(void)
{
	return vgacon_text_mode_force != 0;
}
EXPORT_SYMBOL(vgacon_text_force);

// "no-scroll": the console layer moves the text; the start address stays.
static int __init no_scroll(char *)
{
	vga_hardscroll_enabled = vga_hardscroll_user_enable = 0;
	return 1;
}
__setup("no-scroll", no_scroll);

// "nomodeset": display drivers leave the adapter to the text console.
static int __init text_mode(char *)
{
	vgacon_text_mode_force = 1;
	return 1;
}
__setup("nomodeset", text_mode);
