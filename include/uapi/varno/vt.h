// Virtual-terminal records and numbers shared with user programs.
#pragma once

#include <cstddef>
#include <varno/compiler.h>
#include <varno/types.h>

// Switching mode of a console.
struct vt_mode {
	char mode; // VT_AUTO or VT_PROCESS
	char waitv; // stored, not acted on
	short relsig; // asks the owner to release the display
	short acqsig; // tells the owner it acquired the display
	short frsig; // always stored as 0
};
static_assert(sizeof(struct vt_mode) == 8);
static_assert(offsetof(struct vt_mode, relsig) == 2);
static_assert(offsetof(struct vt_mode, acqsig) == 4);
static_assert(offsetof(struct vt_mode, frsig) == 6);

inline constexpr char VT_AUTO = 0;
inline constexpr char VT_PROCESS = 1;

// The virtual-terminal requests (the 0x56.. family).
inline constexpr unsigned int VT_OPENQRY = 0x5600; // first free console, int out
inline constexpr unsigned int VT_GETMODE = 0x5601; // struct vt_mode out
inline constexpr unsigned int VT_SETMODE = 0x5602; // struct vt_mode in
inline constexpr unsigned int VT_GETSTATE = 0x5603; // struct vt_stat out
inline constexpr unsigned int VT_RELDISP = 0x5605; // 0 refuse, other release, VT_ACKACQ
inline constexpr unsigned int VT_ACTIVATE = 0x5606; // console 1..63 by value
inline constexpr unsigned int VT_WAITACTIVE = 0x5607; // console 1..63 by value
inline constexpr unsigned int VT_DISALLOCATE = 0x5608; // 0 every unused one, or console 1..63
inline constexpr unsigned int VT_RESIZE = 0x5609; // struct vt_sizes in
inline constexpr unsigned int VT_RESIZEX = 0x560A; // struct vt_consize in
inline constexpr unsigned int VT_LOCKSWITCH = 0x560B;
inline constexpr unsigned int VT_UNLOCKSWITCH = 0x560C;
inline constexpr unsigned int VT_GETHIFONTMASK = 0x560D; // u16 out
inline constexpr unsigned int VT_WAITEVENT = 0x560E; // struct vt_event in and out
inline constexpr unsigned int VT_SETACTIVATE = 0x560F; // struct vt_setactivate in

// The owner's answer to VT_RELDISP when it has acquired the display.
inline constexpr unsigned long VT_ACKACQ = 2;

struct vt_stat {
	unsigned short v_active; // the foreground console, 1-based
	unsigned short v_signal; // not written
	unsigned short v_state; // bit 0, and bit n + 1 for console n in use
};
static_assert(sizeof(struct vt_stat) == 6);
static_assert(offsetof(struct vt_stat, v_signal) == 2);
static_assert(offsetof(struct vt_stat, v_state) == 4);

struct vt_sizes {
	unsigned short v_rows;
	unsigned short v_cols;
	unsigned short v_scrollsize; // not read
};
static_assert(sizeof(struct vt_sizes) == 6);
static_assert(offsetof(struct vt_sizes, v_cols) == 2);
static_assert(offsetof(struct vt_sizes, v_scrollsize) == 4);

struct vt_consize {
	unsigned short v_rows; // text rows, or 0 for v_vlin / v_clin
	unsigned short v_cols; // text columns, or 0 for v_vcol / v_ccol
	unsigned short v_vlin; // scan lines of the screen, 0 for the console's
	unsigned short v_clin; // scan lines of a character (the font height)
	unsigned short v_vcol; // pixel columns of the screen
	unsigned short v_ccol; // pixel columns of a character
};
static_assert(sizeof(struct vt_consize) == 12);
static_assert(offsetof(struct vt_consize, v_cols) == 2);
static_assert(offsetof(struct vt_consize, v_vlin) == 4);
static_assert(offsetof(struct vt_consize, v_clin) == 6);
static_assert(offsetof(struct vt_consize, v_vcol) == 8);
static_assert(offsetof(struct vt_consize, v_ccol) == 10);

struct vt_setactivate {
	unsigned int console; // 1..63
	struct vt_mode mode;
};
static_assert(sizeof(struct vt_setactivate) == 12);
static_assert(offsetof(struct vt_setactivate, mode) == 4);

// Bits of vt_event.event.
inline constexpr unsigned int VT_EVENT_SWITCH = 0x1;
inline constexpr unsigned int VT_EVENT_BLANK = 0x2;
inline constexpr unsigned int VT_EVENT_UNBLANK = 0x4;
inline constexpr unsigned int VT_EVENT_RESIZE = 0x8;
inline constexpr unsigned int VT_MAX_EVENT = 0xF; // every valid bit

// VT_WAITEVENT's record: the mask waited for in, the event that came out.
struct vt_event {
	unsigned int event;
	unsigned int oldev; // consoles, 1-based
	unsigned int newev;
	unsigned int pad[4];
};
static_assert(sizeof(struct vt_event) == 28);
static_assert(offsetof(struct vt_event, oldev) == 4);
static_assert(offsetof(struct vt_event, newev) == 8);
static_assert(offsetof(struct vt_event, pad) == 12);

// Subcodes of TIOCVARNO: the first byte at the request's argument.
inline constexpr unsigned char TIOCL_SETSEL = 2;
inline constexpr unsigned char TIOCL_PASTESEL = 3;
inline constexpr unsigned char TIOCL_UNBLANKSCREEN = 4;
inline constexpr unsigned char TIOCL_SELLOADLUT = 5;
inline constexpr unsigned char TIOCL_GETSHIFTSTATE = 6;
inline constexpr unsigned char TIOCL_GETMOUSEREPORTING = 7;
inline constexpr unsigned char TIOCL_SETVESABLANK = 10;
inline constexpr unsigned char TIOCL_SETKMSGREDIRECT = 11;
inline constexpr unsigned char TIOCL_GETFGCONSOLE = 12;
inline constexpr unsigned char TIOCL_SCROLLCONSOLE = 13;
inline constexpr unsigned char TIOCL_BLANKSCREEN = 14;
inline constexpr unsigned char TIOCL_BLANKEDSCREEN = 15;
inline constexpr unsigned char TIOCL_GETKMSGREDIRECT = 17;

// The record of TIOCL_SETSEL, read right after the subcode byte: the
// start and end cells (columns and rows counted from 1) and the mode.
struct tiocl_selection {
	unsigned short xs, ys, xe, ye;
	unsigned short sel_mode; // SEL_MODE_*, or SEL_MODE_MOUSE_REPORT with a button
};
static_assert(sizeof(struct tiocl_selection) == 10);
static_assert(offsetof(struct tiocl_selection, ys) == 2);
static_assert(offsetof(struct tiocl_selection, xe) == 4);
static_assert(offsetof(struct tiocl_selection, ye) == 6);
static_assert(offsetof(struct tiocl_selection, sel_mode) == 8);

// Selection modes.
inline constexpr unsigned short SEL_MODE_BY_CHARACTER = 0;
inline constexpr unsigned short SEL_MODE_BY_WORD = 1;
inline constexpr unsigned short SEL_MODE_BY_LINE = 2;
inline constexpr unsigned short SEL_MODE_POINTER = 3; // show the pointer only
inline constexpr unsigned short SEL_MODE_CLEAR = 4;
// Asks for a mouse report, with the button code in the low four bits,
// when the program on the console has asked for mouse reports.
inline constexpr unsigned short SEL_MODE_MOUSE_REPORT = 16;
inline constexpr unsigned short SEL_MODE_BUTTON_MASK = 15;
// TIOCL_SELLOADLUT: the word-class table (8 words of 32 bits, bit c & 31
// of word c >> 5 for character c) follows the subcode at this offset.
inline constexpr unsigned int SEL_LUT_OFFSET = 4;

// A font request: set, get, set the default or copy another console's.
struct console_font_op {
	u32 op; // KD_FONT_OP_*
	u32 flags; // KD_FONT_FLAG_*
	u32 width, height;
	u32 charcount;
	u32 pad;
	unsigned char __user *data;
};
static_assert(sizeof(struct console_font_op) == 32);
static_assert(offsetof(struct console_font_op, charcount) == 16);
static_assert(offsetof(struct console_font_op, data) == 24);

inline constexpr u32 KD_FONT_OP_SET = 0;
inline constexpr u32 KD_FONT_OP_GET = 1;
inline constexpr u32 KD_FONT_OP_SET_DEFAULT = 2;
inline constexpr u32 KD_FONT_OP_COPY = 3;
// Set: keep the console's geometry when the font height changes.
inline constexpr u32 KD_FONT_FLAG_DONT_RECALC = 0x00000001;
// The request came through the old font interface.
inline constexpr u32 KD_FONT_FLAG_OLD = 0x80000000;

// struct console_font_op as 32-bit callers lay it out.
struct compat_console_font_op {
	u32 op;
	u32 flags;
	u32 width, height;
	u32 charcount;
	u32 data; // a 32-bit user address
};
static_assert(sizeof(struct compat_console_font_op) == 24);
static_assert(offsetof(struct compat_console_font_op, charcount) == 16);
static_assert(offsetof(struct compat_console_font_op, data) == 20);
