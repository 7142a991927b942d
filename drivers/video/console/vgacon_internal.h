// The VGA text console's state, shared with its in-kernel tests. Guarded
// by the console lock; the adapter registers by vga_lock.
#pragma once

#include <varno/spinlock.h>
#include <varno/types.h>

struct uni_pagedir;

// The registers a power-saving blank changes, saved at the first one.
struct vga_saved_state {
	u8 SeqCtrlIndex;
	u8 CrtCtrlIndex;
	u8 CrtMiscIO;
	u8 HorizontalTotal;
	u8 HorizDisplayEnd;
	u8 StartHorizRetrace;
	u8 EndHorizRetrace;
	u8 Overflow;
	u8 StartVertRetrace;
	u8 EndVertRetrace;
	u8 ModeControl;
	u8 ClockingMode;
};

extern u8 vga_video_type;
extern unsigned long vga_vram_base, vga_vram_end;
extern u32 vga_vram_size;
extern u16 vga_video_port_reg, vga_video_port_val;
extern unsigned int vga_video_num_columns, vga_video_num_lines;
extern int vga_can_do_color;
extern unsigned int vga_default_font_height;
extern int vga_video_font_height;
extern int vga_scan_lines;
extern u8 vga_hardscroll_enabled;
extern u8 vga_hardscroll_user_enable;
extern int vga_vesa_blanked;
extern int vga_palette_blanked;
extern int vga_is_gfx;
extern int vga_512_chars;
extern unsigned int vga_rolled_over;
extern u32 vgacon_xres, vgacon_yres;
extern int cursor_size_lastfrom, cursor_size_lastto;
extern struct uni_pagedir *vgacon_uni_pagedir;
extern int vgacon_refcount;
extern int vga_init_done;
extern int vgacon_text_mode_force;
extern struct vga_saved_state vga_state;
extern raw_spinlock_t vga_lock;
