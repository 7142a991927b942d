/* The virtual consoles from user space: the first console line and the
 * current console open on the console driver and take writes; the line
 * reports the console's size and resizes it; TIOCVARNO answers its
 * subcodes (foreground console, blanking, power-saving level, kernel
 * message redirection) and refuses unknown ones, bad pointers and callers
 * without the right; a cursor-position request is answered on the line's
 * input; tty0's "active" names the shown console and the boot
 * display's vtconsole entry cannot be unbound. The VGA text console's
 * screen is 80x25; a framebuffer's console (an EFI boot) is as large as
 * the firmware's graphics mode holds. */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "capabilities.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"
#include "vt_display.h"

#define TIOCVARNO_REQ 0x541C
#define CAP_SYS_ADMIN_BIT 21

static int open_console(const char *path, unsigned minor)
{
	unlink(path);
	if (mknod(path, S_IFCHR | 0600, makedev(4, minor)) != 0)
		return -1;
	return open(path, O_RDWR | O_NOCTTY);
}

static int request(int fd, unsigned char *arg)
{
	return ioctl(fd, TIOCVARNO_REQ, arg);
}

static int subcode(int fd, unsigned char code, signed char value)
{
	unsigned char arg[8] = {code, (unsigned char)value};
	return request(fd, arg);
}

static void lines_open_and_write(int tty1, int tty0, int vga)
{
	CHECK(isatty(tty1));
	CHECK(isatty(tty0));
	CHECK(write(tty1, "hello\r\n", 7) == 7);
	CHECK(write(tty0, "current\r\n", 9) == 9);

	/* The VGA text console's boot mode is 80x25; a framebuffer's console
	 * is as large as its mode holds, and both lines show the one screen. */
	struct winsize ws = {0}, current = {0};
	CHECK(ioctl(tty1, TIOCGWINSZ, &ws) == 0);
	CHECK(ioctl(tty0, TIOCGWINSZ, &current) == 0);
	CHECK(ws.ws_row == current.ws_row && ws.ws_col == current.ws_col);
	if (vga)
		CHECK(ws.ws_row == 25 && ws.ws_col == 80);
	else
		CHECK(ws.ws_row >= 25 && ws.ws_col >= 80);
}

/* The console answers a cursor-position request through the line's input. */
static void cursor_report_comes_back(int fd)
{
	struct termios saved, raw;
	CHECK(tcgetattr(fd, &saved) == 0);
	raw = saved;
	raw.c_lflag &= ~(ICANON | ECHO);
	raw.c_cc[VMIN] = 0;
	raw.c_cc[VTIME] = 0;
	CHECK(tcsetattr(fd, TCSANOW, &raw) == 0);
	tcflush(fd, TCIFLUSH);
	const char request_text[] = "\033[4;8H\033[6n";
	CHECK(write(fd, request_text, sizeof(request_text) - 1) == (ssize_t)sizeof(request_text) - 1);
	char reply[16] = {0};
	size_t got = 0;
	/* The bound only turns a missing reply into a failure. */
	for (int round = 0; round < 100 && got < 6; round++) {
		struct pollfd p = {.fd = fd, .events = POLLIN};
		if (poll(&p, 1, 100) <= 0)
			continue;
		ssize_t n = read(fd, reply + got, sizeof(reply) - 1 - got);
		if (n > 0)
			got += (size_t)n;
	}
	CHECK(got == 6 && memcmp(reply, "\033[4;8R", 6) == 0);
	CHECK(tcsetattr(fd, TCSANOW, &saved) == 0);
}

static void window_size_resizes_the_console(int vga)
{
	int fd = open_console("/tmp/vt-tty3", 3);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	/* A size every text display can show. */
	struct winsize ws = {.ws_row = 20, .ws_col = 60};
	CHECK(ioctl(fd, TIOCSWINSZ, &ws) == 0);
	struct winsize now = {0};
	CHECK(ioctl(fd, TIOCGWINSZ, &now) == 0);
	CHECK(now.ws_row == 20 && now.ws_col == 60);
	/* Wider than the VGA's boot screen: the adapter cannot show it, and
	 * the console keeps its size. */
	if (vga) {
		ws.ws_row = 30;
		ws.ws_col = 100;
		CHECK_ERR(ioctl(fd, TIOCSWINSZ, &ws), EINVAL);
		CHECK(ioctl(fd, TIOCGWINSZ, &now) == 0);
		CHECK(now.ws_row == 20 && now.ws_col == 60);
	}
	/* Past the largest size the console takes. */
	ws.ws_row = 25;
	ws.ws_col = 40000;
	CHECK_ERR(ioctl(fd, TIOCSWINSZ, &ws), EINVAL);
	/* The largest size has a buffer no allocation gives. */
	ws.ws_row = 32767;
	ws.ws_col = 32767;
	CHECK_ERR(ioctl(fd, TIOCSWINSZ, &ws), ENOMEM);
	ws.ws_row = 25;
	ws.ws_col = 80;
	CHECK(ioctl(fd, TIOCSWINSZ, &ws) == 0);
	close(fd);
	unlink("/tmp/vt-tty3");
}

static void console_requests(int fd)
{
	CHECK(subcode(fd, 12, 0) == 0); /* the first console is shown */
	/* The blank timer may have run out before this program. */
	CHECK(subcode(fd, 4, 0) == 0);
	CHECK(subcode(fd, 15, 0) == 0);
	CHECK(subcode(fd, 14, 0) == 0);
	CHECK(subcode(fd, 15, 0) == 1);
	CHECK(subcode(fd, 4, 0) == 0);
	CHECK(subcode(fd, 15, 0) == 0);
	CHECK(subcode(fd, 10, 7) == 0);
	CHECK(subcode(fd, 10, -5) == 0);

	unsigned char arg[8] = {7, 0xAA};
	CHECK(request(fd, arg) == 0);
	CHECK(arg[0] == 0); /* no mouse reporting */
	arg[0] = 17;
	CHECK(request(fd, arg) == 0);
	CHECK(arg[0] == 0);
	CHECK(subcode(fd, 11, 2) == 0);
	arg[0] = 17;
	CHECK(request(fd, arg) == 0);
	CHECK(arg[0] == 2);
	CHECK(subcode(fd, 11, -1) == 0); /* -1 leaves it */
	arg[0] = 17;
	CHECK(request(fd, arg) == 0 && arg[0] == 2);
	CHECK(subcode(fd, 11, 0) == 0);

	const unsigned char refused[] = {0, 1, 8, 9, 16, 18, 200};
	for (unsigned i = 0; i < sizeof(refused); i++)
		CHECK_ERR(subcode(fd, refused[i], 0), EINVAL);
	CHECK_ERR(request(fd, NULL), EFAULT);
	CHECK_ERR(request(fd, (unsigned char *)8), EFAULT);
}

static void requests_need_the_right(int fd)
{
	pid_t child = fork();
	if (child == 0) {
		int bad = 0;
		if (drop_effective(CAP_SYS_ADMIN_BIT) != 0)
			_exit(2);
		/* Not its controlling terminal, and no right to act anyway. */
		errno = 0;
		if (subcode(fd, 12, 0) != -1 || errno != EPERM)
			bad = 1;
		errno = 0;
		if (subcode(fd, 11, 1) != -1 || errno != EPERM)
			bad = 1;
		_exit(bad);
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void sysfs_files(int vga)
{
	test_mount_unless("/sys/class", "/sys", 0555, "sysfs");
	char buf[64];
	CHECK(slurp("/sys/class/tty/tty0/active", buf, sizeof(buf)) > 0 && strcmp(buf, "tty1\n") == 0);
	/* The VGA text console, or the dummy one without a text adapter. */
	CHECK(slurp("/sys/class/vtconsole/vtcon0/name", buf, sizeof(buf)) > 0 &&
	      (strcmp(buf, "(S) VGA+\n") == 0 || strcmp(buf, "(S) dummy device\n") == 0));
	/* Without a text adapter a framebuffer's console (an EFI boot's) may
	 * have taken every console from the dummy one: it is then bound and
	 * the dummy one is not. */
	const char *boot_display_bind = "1\n";
	if (!vga && slurp("/sys/class/vtconsole/vtcon1/name", buf, sizeof(buf)) > 0 &&
	    strcmp(buf, "(M) frame buffer device\n") == 0) {
		CHECK(slurp("/sys/class/vtconsole/vtcon1/bind", buf, sizeof(buf)) > 0 && strcmp(buf, "1\n") == 0);
		boot_display_bind = "0\n";
	}
	CHECK(slurp("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf)) > 0 && strcmp(buf, boot_display_bind) == 0);
	/* The boot display's entry is the system's: writes leave it as it is. */
	CHECK(put("/sys/class/vtconsole/vtcon0/bind", "0\n") == 2);
	CHECK(put("/sys/class/vtconsole/vtcon0/bind", "junk") == 4);
	CHECK(slurp("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf)) > 0 && strcmp(buf, boot_display_bind) == 0);
	test_unmount_all();
}

int main(void)
{
	const int vga = display_is_vga();
	int tty1 = open_console("/tmp/vt-tty1", 1);
	int tty0 = open_console("/tmp/vt-tty0", 0);
	CHECK(tty1 >= 0);
	CHECK(tty0 >= 0);
	if (tty1 >= 0 && tty0 >= 0) {
		lines_open_and_write(tty1, tty0, vga);
		cursor_report_comes_back(tty1);
		console_requests(tty1);
		requests_need_the_right(tty1);
	}
	window_size_resizes_the_console(vga);
	sysfs_files(vga);
	if (tty1 >= 0)
		close(tty1);
	if (tty0 >= 0)
		close(tty0);
	unlink("/tmp/vt-tty1");
	unlink("/tmp/vt-tty0");
	return check_failures != 0;
}
