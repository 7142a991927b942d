/* Terminals: the console as a terminal, its modes, window size, and the
 * controlling-terminal rules for a process without one. */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include "check.h"

static void console_is_a_terminal(void)
{
	int fd = open("/dev/console", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK(isatty(fd));
	/* A file is not. */
	int file = open("/tmp/terminal-file", O_RDWR | O_CREAT, 0600);
	CHECK(!isatty(file));
	CHECK_ERR(ioctl(file, TCGETS, &(struct termios){0}), ENOTTY);
	close(file);
	unlink("/tmp/terminal-file");

	struct termios saved, t;
	CHECK_OK(tcgetattr(fd, &saved));
	/* The default line: canonical, echoing, signals, output processing. */
	CHECK(saved.c_lflag & ICANON);
	CHECK(saved.c_lflag & ECHO);
	CHECK(saved.c_lflag & ISIG);
	CHECK(saved.c_oflag & OPOST);
	CHECK_EQ(saved.c_cc[VINTR], 3);
	CHECK_EQ(saved.c_cc[VEOF], 4);

	/* Raw mode and back. */
	t = saved;
	cfmakeraw(&t);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	CHECK_OK(tcsetattr(fd, TCSANOW, &t));
	struct termios now;
	CHECK_OK(tcgetattr(fd, &now));
	CHECK(!(now.c_lflag & (ICANON | ECHO | ISIG)));
	CHECK(!(now.c_oflag & OPOST));
	CHECK_EQ(now.c_cc[VMIN], 1);
	CHECK_OK(tcsetattr(fd, TCSADRAIN, &saved));
	CHECK_OK(tcgetattr(fd, &now));
	CHECK(now.c_lflag & ICANON);
	CHECK_ERR(tcsetattr(fd, 99, &saved), EINVAL);

	/* Speeds. */
	t = saved;
	CHECK_OK(cfsetspeed(&t, B9600));
	CHECK_OK(tcsetattr(fd, TCSANOW, &t));
	CHECK_OK(tcgetattr(fd, &now));
	CHECK_EQ(cfgetospeed(&now), B9600);
	CHECK_OK(tcsetattr(fd, TCSANOW, &saved));

	/* Window size: set and read back. */
	struct winsize ws, back;
	CHECK_OK(ioctl(fd, TIOCGWINSZ, &ws));
	struct winsize want = {.ws_row = 33, .ws_col = 101};
	CHECK_OK(ioctl(fd, TIOCSWINSZ, &want));
	CHECK_OK(ioctl(fd, TIOCGWINSZ, &back));
	CHECK(back.ws_row == 33 && back.ws_col == 101);
	CHECK_OK(ioctl(fd, TIOCSWINSZ, &ws));

	/* An unknown request is not for a terminal. */
	CHECK_ERR(ioctl(fd, 0x5401 + 0x7000, 0), ENOTTY);
	CHECK_ERR(ioctl(fd, TIOCGWINSZ, (void *)1), EFAULT);
	/* Output goes out. */
	CHECK_EQ(write(fd, "", 0), 0);
	CHECK_OK(tcdrain(fd));
	CHECK_OK(tcflush(fd, TCIFLUSH));
	close(fd);
}

static void no_controlling_terminal(void)
{
	/* The runner started this program in a session of its own, with no
	 * controlling terminal: /dev/tty cannot be opened. */
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	/* Opening a terminal with O_NOCTTY does not make it ours; TIOCSCTTY
	 * as the session leader does. */
	int fd = open("/dev/console", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	if (ioctl(fd, TIOCSCTTY, 1) == 0) {
		int tty = open("/dev/tty", O_RDWR);
		CHECK(tty >= 0);
		CHECK_EQ(tcgetsid(fd), getsid(0));
		pid_t pg;
		CHECK_OK(ioctl(fd, TIOCGPGRP, &pg));
		CHECK_EQ(pg, getpgrp());
		/* Giving it up as the session leader hangs up the foreground
		 * group: this one. */
		signal(SIGHUP, SIG_IGN);
		CHECK_OK(ioctl(fd, TIOCNOTTY));
		signal(SIGHUP, SIG_DFL);
		close(tty);
	} else {
		printf("TIOCSCTTY on the console: errno %d\n", errno);
		CHECK(errno == EPERM); /* only if another session holds it */
	}
	close(fd);
}

static void virtual_console_opens(void)
{
	/* The first console line is a terminal of the console driver. */
	int fd = open("/tmp/tty1", O_RDWR | O_NOCTTY);
	if (fd < 0 && mknod("/tmp/tty1", S_IFCHR | 0600, makedev(4, 1)) == 0)
		fd = open("/tmp/tty1", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		CHECK(isatty(fd));
		close(fd);
	}
	unlink("/tmp/tty1");
}

int main(void)
{
	console_is_a_terminal();
	no_controlling_terminal();
	virtual_console_opens();
	return check_result();
}
