/* Terminal settings as programs see them: the termios and termios2
 * records, the flag bits the terminal layer interprets, the control
 * character indices and the speed codes. */
#ifndef _UAPI_VARNO_TERMBITS_H
#define _UAPI_VARNO_TERMBITS_H

typedef unsigned char cc_t;
typedef unsigned int speed_t;
typedef unsigned int tcflag_t;

#define NCCS 19

/* The 36-byte record of TCGETS/TCSETS: no numeric speeds. */
struct termios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;     /* line discipline number */
	cc_t c_cc[NCCS]; /* control characters */
};

/* The 44-byte record of TCGETS2/TCSETS2: termios plus the speeds in bits
 * per second, used with the speed code BOTHER. */
struct termios2 {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;
	speed_t c_ospeed;
};

static_assert(sizeof(struct termios) == 36);
static_assert(__builtin_offsetof(struct termios, c_lflag) == 12);
static_assert(__builtin_offsetof(struct termios, c_line) == 16);
static_assert(__builtin_offsetof(struct termios, c_cc) == 17);
static_assert(sizeof(struct termios2) == 44);
static_assert(__builtin_offsetof(struct termios2, c_line) == 16);
static_assert(__builtin_offsetof(struct termios2, c_cc) == 17);
static_assert(__builtin_offsetof(struct termios2, c_ispeed) == 36);
static_assert(__builtin_offsetof(struct termios2, c_ospeed) == 40);

/* c_cc indices; a control character of value 0 is disabled. */
#define VINTR 0
#define VQUIT 1
#define VERASE 2
#define VKILL 3
#define VEOF 4
#define VTIME 5
#define VMIN 6
#define VSWTC 7     /* switch character, not interpreted */
#define VSTART 8
#define VSTOP 9
#define VSUSP 10
#define VEOL 11
#define VREPRINT 12
#define VDISCARD 13 /* not interpreted */
#define VWERASE 14
#define VLNEXT 15
#define VEOL2 16

/* c_iflag */
#define IGNBRK 0x0001
#define BRKINT 0x0002
#define IGNPAR 0x0004
#define PARMRK 0x0008
#define INPCK 0x0010
#define ISTRIP 0x0020
#define INLCR 0x0040
#define IGNCR 0x0080
#define ICRNL 0x0100
#define IUCLC 0x0200 /* map upper case to lower case */
#define IXON 0x0400
#define IXANY 0x0800
#define IXOFF 0x1000
#define IUTF8 0x4000 /* UTF-8 input: continuation bytes take no column */

/* c_oflag */
#define OPOST 0x0001
#define OLCUC 0x0002 /* map lower case to upper case */
#define ONLCR 0x0004
#define OCRNL 0x0008
#define ONOCR 0x0010
#define ONLRET 0x0020
#define TABDLY 0x1800
#define XTABS 0x1800 /* the TABDLY value that expands tabs to spaces */

/* c_cflag */
#define CBAUD 0x0000100f  /* output speed code */
#define CBAUDEX 0x00001000 /* the extension bit of the speed code */
#define CSIZE 0x00000030
#define CS5 0x00000000
#define CS6 0x00000010
#define CS7 0x00000020
#define CS8 0x00000030
#define CSTOPB 0x00000040
#define CREAD 0x00000080
#define PARENB 0x00000100
#define PARODD 0x00000200
#define HUPCL 0x00000400
#define CLOCAL 0x00000800
#define CIBAUD 0x100f0000 /* input speed code; 0 means the output speed */
#define IBSHIFT 16
#define CMSPAR 0x40000000 /* stick parity */
#define CRTSCTS 0x80000000

/* Speed codes (CBAUD field). */
#define B0 0x00000000 /* hang up */
#define B50 0x00000001
#define B75 0x00000002
#define B110 0x00000003
#define B134 0x00000004
#define B150 0x00000005
#define B200 0x00000006
#define B300 0x00000007
#define B600 0x00000008
#define B1200 0x00000009
#define B1800 0x0000000a
#define B2400 0x0000000b
#define B4800 0x0000000c
#define B9600 0x0000000d
#define B19200 0x0000000e
#define B38400 0x0000000f
#define BOTHER 0x00001000 /* the speed is in c_ospeed (c_ispeed for input) */
#define B57600 0x00001001
#define B115200 0x00001002
#define B230400 0x00001003
#define B460800 0x00001004
#define B500000 0x00001005
#define B576000 0x00001006
#define B921600 0x00001007
#define B1000000 0x00001008
#define B1152000 0x00001009
#define B1500000 0x0000100a
#define B2000000 0x0000100b
#define B2500000 0x0000100c
#define B3000000 0x0000100d
#define B3500000 0x0000100e
#define B4000000 0x0000100f

/* c_lflag */
#define ISIG 0x00001
#define ICANON 0x00002
#define ECHO 0x00008
#define ECHOE 0x00010
#define ECHOK 0x00020
#define ECHONL 0x00040
#define NOFLSH 0x00080
#define TOSTOP 0x00100
#define ECHOCTL 0x00200 /* echo control characters as ^X */
#define ECHOPRT 0x00400 /* echo erased characters between \ and / */
#define ECHOKE 0x00800  /* echo kill by erasing the line */
#define IEXTEN 0x08000
#define EXTPROC 0x10000 /* external processing */

/* TCXONC arguments */
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3

/* TCFLSH arguments */
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

#endif
