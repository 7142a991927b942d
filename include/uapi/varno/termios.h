/* The old 18-byte terminal settings record and the modem-control record,
 * beside the records of termbits.h. */
#ifndef _UAPI_VARNO_TERMIOS_H
#define _UAPI_VARNO_TERMIOS_H

#include <uapi/varno/termbits.h>

#define NCC 8

/* TCGETA/TCSETA: the low 16 bits of each flag word and the first eight
 * control characters. */
struct termio {
	unsigned short c_iflag;
	unsigned short c_oflag;
	unsigned short c_cflag;
	unsigned short c_lflag;
	unsigned char c_line;
	unsigned char c_cc[NCC];
};
static_assert(sizeof(struct termio) == 18);
static_assert(__builtin_offsetof(struct termio, c_lflag) == 6);
static_assert(__builtin_offsetof(struct termio, c_line) == 8);
static_assert(__builtin_offsetof(struct termio, c_cc) == 9);

/* TCGETX/TCSETX: extended hardware settings, present only when the driver
 * supplies them. */
#define NFF 5
struct termiox {
	unsigned short x_hflag;
	unsigned short x_cflag;
	unsigned short x_rflag[NFF];
	unsigned short x_sflag;
};
static_assert(sizeof(struct termiox) == 16);
static_assert(__builtin_offsetof(struct termiox, x_rflag) == 4);
static_assert(__builtin_offsetof(struct termiox, x_sflag) == 14);

#endif
