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
// The request came through the old font interface.
inline constexpr u32 KD_FONT_FLAG_OLD = 0x80000000;
