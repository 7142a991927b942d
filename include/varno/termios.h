// The kernel's terminal settings record and the settings, speed, flush,
// flow-control and throttling calls of the terminal layer.
#pragma once

#include <varno/compiler.h>

#include <uapi/varno/termios.h>
#include <varno/types.h>

struct file;
struct tty_struct;

// One line's settings. Its layout is also the user record termios2.
struct ktermios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;     // discipline number
	cc_t c_cc[NCCS]; // control characters
	speed_t c_ispeed; // input speed in bits per second
	speed_t c_ospeed; // output speed in bits per second
};
static_assert(sizeof(struct ktermios) == 44);
static_assert(__builtin_offsetof(struct ktermios, c_oflag) == 4);
static_assert(__builtin_offsetof(struct ktermios, c_cflag) == 8);
static_assert(__builtin_offsetof(struct ktermios, c_lflag) == 12);
static_assert(__builtin_offsetof(struct ktermios, c_line) == 16);
static_assert(__builtin_offsetof(struct ktermios, c_cc) == 17);
static_assert(__builtin_offsetof(struct ktermios, c_ispeed) == 36);
static_assert(__builtin_offsetof(struct ktermios, c_ospeed) == 40);
static_assert(sizeof(struct ktermios) == sizeof(struct termios2));

// The settings a line starts with (tty_std_termios holds them).
inline constexpr struct ktermios TTY_STD_TERMIOS = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = 0,
	.c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

// The bits of c_cflag that are the line's hardware settings rather than
// its receiver, hang-up and carrier behaviour.
inline constexpr tcflag_t TERMIOS_SOFT_CFLAGS = HUPCL | CREAD | CLOCAL;

// Entries of the speed table: codes 0-15, then the extension codes 0x1001
// to 0x100f at 16-30.
inline constexpr int TTY_BAUD_TABLE_SIZE = 31;

// flow_change requests of the safe throttle calls.
inline constexpr unsigned char TTY_THROTTLE_SAFE = 1;
inline constexpr unsigned char TTY_UNTHROTTLE_SAFE = 2;

extern "C" {
// Speeds.
speed_t tty_termios_baud_rate(struct ktermios *termios);
speed_t tty_termios_input_baud_rate(struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
// The speed of table entry `index` (0-30) and the code of that entry.
speed_t tty_baud_table_speed(int index);
tcflag_t tty_baud_table_code(int index);
void tty_termios_copy_hw(struct ktermios *new_termios, struct ktermios *old);
int tty_termios_hw_change(struct ktermios *a, struct ktermios *b);

// Settings changes and requests.
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
long n_tty_compat_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd,
			       unsigned long arg);

// Driver buffer state.
int tty_chars_in_buffer(struct tty_struct *tty);
int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);

// Input throttling; the safe forms return 1 when the request was
// withdrawn meanwhile.
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);

// Waits until the driver has sent its output; timeout in jiffies, 0 for
// no limit.
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
}
