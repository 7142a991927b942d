// The window size of a terminal, as TIOCGWINSZ and TIOCSWINSZ carry it.
#pragma once

#include <cstddef>

struct winsize {
	unsigned short ws_row;
	unsigned short ws_col;
	unsigned short ws_xpixel;
	unsigned short ws_ypixel;
};

static_assert(sizeof(struct winsize) == 8);
static_assert(offsetof(struct winsize, ws_row) == 0 && offsetof(struct winsize, ws_col) == 2 &&
	      offsetof(struct winsize, ws_xpixel) == 4 && offsetof(struct winsize, ws_ypixel) == 6);
