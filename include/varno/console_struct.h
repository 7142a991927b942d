// The virtual consoles: one record per allocated console and the table of
// all of them. Everything here is guarded by the console lock.
#pragma once

#include <uapi/varno/vt.h>
#include <varno/console.h>
#include <varno/tty_port.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct pid;
struct uni_pagedir;

inline constexpr unsigned int MAX_NR_CONSOLES = 63;
inline constexpr unsigned int NPAR = 16;
// The largest width or height a resize accepts.
inline constexpr unsigned int VC_RESIZE_MAXCOL = 32767;
inline constexpr unsigned int VC_RESIZE_MAXROW = 32767;

inline constexpr unsigned char KD_TEXT = 0;
inline constexpr unsigned char KD_GRAPHICS = 1;

struct vc_data {
	struct tty_port port;
	unsigned short vc_num;
	unsigned int vc_cols, vc_rows;
	unsigned int vc_size_row; // 2 * vc_cols
	unsigned int vc_scan_lines;
	unsigned long vc_origin; // the buffer, or driver memory while it holds the origin
	unsigned long vc_scr_end;
	unsigned long vc_visible_origin;
	unsigned int vc_top, vc_bottom; // scrolling region: first row, one past the last
	const struct consw *vc_sw;
	unsigned short *vc_screenbuf;
	unsigned int vc_screenbuf_size;
	unsigned char vc_mode;
	unsigned char vc_attr;
	unsigned char vc_def_color;
	unsigned char vc_color;
	unsigned char vc_s_color;
	unsigned char vc_ulcolor;
	unsigned char vc_itcolor;
	unsigned char vc_halfcolor;
	unsigned int vc_cursor_type;
	unsigned short vc_complement_mask;
	unsigned short vc_s_complement_mask;
	unsigned int vc_x, vc_y;
	unsigned int vc_saved_x, vc_saved_y;
	unsigned long vc_pos;
	unsigned short vc_hi_font_mask;
	struct console_font vc_font;
	unsigned short vc_video_erase_char;
	unsigned int vc_state;
	unsigned int vc_npar;
	unsigned int vc_par[NPAR];
	struct vt_mode vt_mode;
	struct pid *vt_pid;
	int vt_newvt;
	wait_queue_head_t paste_wait;
	unsigned int vc_charset : 1;
	unsigned int vc_s_charset : 1;
	unsigned int vc_disp_ctrl : 1;
	unsigned int vc_toggle_meta : 1;
	unsigned int vc_decscnm : 1;
	unsigned int vc_decom : 1;
	unsigned int vc_decawm : 1;
	unsigned int vc_deccm : 1;
	unsigned int vc_decim : 1;
	unsigned int vc_deccolm : 1;
	unsigned int vc_intensity : 2;
	unsigned int vc_italic : 1;
	unsigned int vc_underline : 1;
	unsigned int vc_blink : 1;
	unsigned int vc_reverse : 1;
	unsigned int vc_s_intensity : 2;
	unsigned int vc_s_italic : 1;
	unsigned int vc_s_underline : 1;
	unsigned int vc_s_blink : 1;
	unsigned int vc_s_reverse : 1;
	unsigned int vc_ques : 1;
	unsigned int vc_need_wrap : 1;
	unsigned int vc_can_do_color : 1;
	unsigned int vc_report_mouse : 2;
	unsigned char vc_utf : 1;
	unsigned char vc_utf_count;
	int vc_utf_char;
	unsigned int vc_tab_stop[8];
	unsigned char vc_palette[16 * 3];
	unsigned short *vc_translate;
	unsigned char vc_G0_charset;
	unsigned char vc_G1_charset;
	unsigned char vc_saved_G0;
	unsigned char vc_saved_G1;
	unsigned int vc_resize_user;
	unsigned int vc_bell_pitch;
	unsigned int vc_bell_duration;
	struct vc_data **vc_display_fg;
	struct uni_pagedir *vc_uni_pagedir;
	struct uni_pagedir **vc_uni_pagedir_loc;
	bool vc_panic_force_write;
};

struct vc {
	struct vc_data *d;
	struct work_struct SAK_work;
};

// Events of vt_notifier_list.
inline constexpr unsigned long VT_ALLOCATE = 1;
inline constexpr unsigned long VT_DEALLOCATE = 2;
inline constexpr unsigned long VT_WRITE = 3;
inline constexpr unsigned long VT_UPDATE = 4;
inline constexpr unsigned long VT_PREWRITE = 5;

struct vt_notifier_param {
	struct vc_data *vc;
	unsigned int c;
};

extern "C" {
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
extern int console_blanked;
}

static inline bool con_is_visible(const struct vc_data *vc)
{
	return *vc->vc_display_fg == vc;
}
