// The framebuffer console's own state and helpers, shared by its files:
// fbcon.cpp (the driver, the console map, start-up, release, the boot
// option and sysfs), fbcon_scroll.cpp (drawing entry points, scrolling and
// scroll-back), fbcon_font.cpp (fonts, modes and framebuffer events) and
// fbcon_cursor.cpp (cursor, blink timer, switching, blanking, palette).
// Everything is guarded by the console lock.
#pragma once

#include "fbcon.h"

// Logo states (logo_shown); 0..62 is the console showing it.
namespace fbcon_logo {
inline constexpr int may_show = -1;
inline constexpr int draw_pending = -2;
inline constexpr int never_show = -3;
} // namespace fbcon_logo

extern "C" {
extern s8 con2fb_map[fbcon_rules::fbcon_limit::consoles];
extern s8 con2fb_map_boot[fbcon_rules::fbcon_limit::consoles];
extern struct display fb_display[fbcon_rules::fbcon_limit::consoles];
extern int info_idx;
extern int first_fb_vc;
extern int last_fb_vc;
extern int fbcon_is_default;
extern int fbcon_has_console_bind;
extern int fbcon_has_exited;
extern int primary_device;
extern int map_override;
extern char fontname[40];
extern int initial_rotation;
extern int fbcon_softback_size;
extern int logo_shown;
extern int logo_lines;
extern int fbcon_cursor_noblink;

// Hardware scroll-back of the foreground console.
extern int scrollback_phys_max;
extern int scrollback_max;
extern int scrollback_current;
// Software scroll-back: a ring of whole rows, softback_top 0 when off.
extern unsigned long softback_buf;
extern unsigned long softback_curr;
extern unsigned long softback_in;
extern unsigned long softback_top;
extern unsigned long softback_end;
extern int softback_lines;

// fbcon.cpp
int set_con2fb_map(int unit, int newidx, int user);
int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int unit, int oldidx);
bool fbcon_event_map(unsigned long action, struct fb_event *event, int *result);
void fbcon_rotate_or_upright(struct vc_data *vc, struct fb_info *info);
void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows, int new_cols,
			int new_rows);
const char *fbcon_startup(void);
void fbcon_init(struct vc_data *vc, int init);
void fbcon_deinit(struct vc_data *vc);
int fbcon_debug_enter(struct vc_data *vc);
int fbcon_debug_leave(struct vc_data *vc);

// fbcon_scroll.cpp
void fbcon_clear(struct vc_data *vc, int sy, int sx, int height, int width);
void fbcon_putc(struct vc_data *vc, int c, int ypos, int xpos);
void fbcon_putcs(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos);
void fbcon_clear_margins(struct vc_data *vc, int bottom_only);
int fbcon_scroll(struct vc_data *vc, int t, int b, int dir, int count);
void fbcon_bmove(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
int fbcon_scrolldelta(struct vc_data *vc, int lines);
int fbcon_set_origin(struct vc_data *vc);
void fbcon_invert_region(struct vc_data *vc, u16 *p, int cnt);
u16 *fbcon_screen_pos(struct vc_data *vc, int offset);
unsigned long fbcon_getxy(struct vc_data *vc, unsigned long pos, int *px, int *py);
void fbcon_redraw_move(struct vc_data *vc, struct display *p, int line, int count, int dy);
void updatescrollmode(struct display *p, struct fb_info *info, struct vc_data *vc);
void fbcon_update_softback(struct vc_data *vc);
// Chooses the scroll method again and pans back to the top.
void fbcon_scroll_restart(struct vc_data *vc, struct fb_info *info);
void fbcon_softback_reset(void);

// fbcon_font.cpp
int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned flags);
int fbcon_get_font(struct vc_data *vc, struct console_font *font);
int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name);
int fbcon_copy_font(struct vc_data *vc, int con);
int fbcon_resize(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int user);
int var_to_display(struct display *disp, struct fb_var_screeninfo *var, struct fb_info *info);
void display_to_var(struct fb_var_screeninfo *var, struct display *disp);
void fbcon_set_disp(struct fb_info *info, struct fb_var_screeninfo *var, int unit);
void fbcon_modechanged(struct fb_info *info);
void fbcon_set_all_vcs(struct fb_info *info);
int fbcon_event_notify(struct notifier_block *self, unsigned long action, void *data);
void fbcon_free_font(struct display *p, bool freefont);
// Gives the console the font of its display's foreground console, if that
// has one.
bool fbcon_share_fg_font(struct vc_data *vc, struct display *p);
void fbcon_set_vc_colour_masks(struct vc_data *vc, struct fb_info *info, u32 charcount);
void fbcon_give_default_unimaps(struct vc_data *vc);

// fbcon_cursor.cpp
void fbcon_cursor(struct vc_data *vc, int mode);
void fbcon_add_cursor_timer(struct fb_info *info);
void fbcon_del_cursor_timer(struct fb_info *info);
int fbcon_switch(struct vc_data *vc);
int fbcon_blank(struct vc_data *vc, int blank, int mode_switch);
void fbcon_set_palette(struct vc_data *vc, const unsigned char *table);
int fbcon_load_palette(struct vc_data *vc, const unsigned char *table);
int fbcon_fb_blanked(struct fb_info *info, int blank);
int get_color(struct vc_data *vc, struct fb_info *info, u16 c, int is_fg);
void fb_flashcursor(struct work_struct *work);
}

// The framebuffer that shows a console, or null when it is unmapped or its
// slot is empty.
inline struct fb_info *fbcon_info_of(int unit)
{
	if (unit < 0 || unit >= fbcon_rules::fbcon_limit::consoles || con2fb_map[unit] < 0)
		return nullptr;
	return registered_fb[con2fb_map[unit]];
}
inline struct fb_info *fbcon_info_of(const struct vc_data *vc) { return fbcon_info_of(vc->vc_num); }

// Whether drawing on this framebuffer for this console is to be left out.
bool fbcon_is_inactive(const struct vc_data *vc, const struct fb_info *info);

// Rows and columns of the framebuffer's screen in characters of the
// console's font, in the console's orientation.
inline void fbcon_screen_chars(const struct fb_info *info, int rotate, u32 font_w, u32 font_h, int *cols, int *rows)
{
	u32 xres = info->var.xres, yres = info->var.yres;
	if (rotate == fbcon_rules::fb_rotation::clockwise || rotate == fbcon_rules::fb_rotation::counter_clockwise) {
		u32 t = xres;
		xres = yres;
		yres = t;
	}
	*cols = static_cast<int>(font_w ? xres / font_w : 0);
	*rows = static_cast<int>(font_h ? yres / font_h : 0);
}

inline int fbcon_colour_depth(struct fb_info *info) { return fb_get_color_depth(&info->var, &info->fix); }

// A console number is inside the range this driver takes over.
inline bool fbcon_in_range(int unit) { return unit >= first_fb_vc && unit <= last_fb_vc; }

// Pointer to a cell of the console's screen buffer.
inline u16 *fbcon_cell(struct vc_data *vc, int row, int col)
{
	return reinterpret_cast<u16 *>(vc->vc_origin) + row * static_cast<int>(vc->vc_cols) + col;
}
