/* The console memory devices from user space: devtmpfs holds vcs, vcsa,
 * vcs1 and vcsa1 with their numbers; text written to tty1 is read back
 * from vcs1 (characters) and vcsa1 (header, characters and attributes);
 * writes through vcs1 and vcsa1 change the screen and vcsa1's header
 * moves the cursor tty1 writes at; seeks stay within the file; a missing
 * console is ENXIO, a position past the end EINVAL, a bad buffer EFAULT
 * (also when some bytes did arrive); poll and SIGIO report an update; the
 * devices are in the "vc" class in sysfs. The screen's size is the one
 * vcsa1's header and the line report (80x25 on the VGA text console). */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"
#include "vt_display.h"

#define DEVDIR "/tmp/vcs-dev"

/* The screen of console 1, from vcsa1's header. */
static int rows, cols;

static void node_is(const char *name, unsigned major, unsigned minor)
{
	char path[64];
	snprintf(path, sizeof(path), DEVDIR "/%s", name);
	struct stat st;
	CHECK(stat(path, &st) == 0);
	CHECK(S_ISCHR(st.st_mode));
	CHECK_EQ(major(st.st_rdev), major);
	CHECK_EQ(minor(st.st_rdev), minor);
}

static int open_dev(const char *name, int flags)
{
	char path[64];
	snprintf(path, sizeof(path), DEVDIR "/%s", name);
	return open(path, flags);
}

static void say(int tty, const char *text)
{
	CHECK_EQ(write(tty, text, strlen(text)), (ssize_t)strlen(text));
}

static void nodes_in_devtmpfs(void)
{
	node_is("vcs", 7, 0);
	node_is("vcsa", 7, 128);
	node_is("vcs1", 7, 1);
	node_is("vcsa1", 7, 129);
	/* Console 60 was never made: no nodes. */
	CHECK_ERR(access(DEVDIR "/vcs61", F_OK), ENOENT);
	CHECK_ERR(access(DEVDIR "/vcsa61", F_OK), ENOENT);
}

static void text_comes_back(int tty, int text, int attr)
{
	/* Clear the screen, home the cursor, write on row 0. */
	say(tty, "\033[H\033[2J\033[0mvcs-hello");
	char row[256] = {0};
	CHECK_EQ(pread(text, row, cols, 0), cols);
	CHECK(memcmp(row, "vcs-hello", 9) == 0);
	CHECK(row[9] == ' ' && row[cols - 1] == ' ');

	unsigned char head[4 + 2 * 10];
	CHECK_EQ(pread(attr, head, sizeof(head), 0), (ssize_t)sizeof(head));
	CHECK_EQ(head[0], rows);
	CHECK_EQ(head[1], cols);
	CHECK_EQ(head[2], 9); /* cursor column */
	CHECK_EQ(head[3], 0); /* cursor row */
	CHECK_EQ(head[4], 'v');
	CHECK_EQ(head[5], 0x07);
	CHECK_EQ(head[6], 'c');
	CHECK_EQ(head[4 + 2 * 8], 'o');
	/* Offset 5 starts with the first cell's attribute byte. */
	unsigned char odd[3];
	CHECK_EQ(pread(attr, odd, 3, 5), 3);
	CHECK(odd[0] == 0x07 && odd[1] == 'c' && odd[2] == 0x07);

	/* A second row, with a bold rendition: its attribute differs. */
	say(tty, "\r\n\033[1mB\033[0m");
	unsigned char b[2];
	CHECK_EQ(pread(attr, b, 2, 4 + 2 * cols), 2);
	CHECK_EQ(b[0], 'B');
	CHECK_EQ(b[1], 0x0F);
	CHECK_EQ(pread(text, b, 1, cols), 1);
	CHECK_EQ(b[0], 'B');
}

static void writes_change_the_screen(int tty, int text, int attr)
{
	say(tty, "\033[H\033[2J");
	CHECK_EQ(pwrite(text, "XYZ", 3, 160), 3);
	unsigned char cells[6];
	CHECK_EQ(pread(attr, cells, 6, 4 + 2 * 160), 6);
	/* The characters are replaced, the attributes kept. */
	CHECK(cells[0] == 'X' && cells[1] == 0x07 && cells[2] == 'Y' && cells[4] == 'Z');
	const unsigned char pair[2] = {'Q', 0x1E};
	CHECK_EQ(pwrite(attr, pair, 2, 4 + 2 * 161), 2);
	char row[4] = {0};
	CHECK_EQ(pread(text, row, 3, 160), 3);
	CHECK(strcmp(row, "XQZ") == 0);
	CHECK_EQ(pread(attr, cells, 2, 4 + 2 * 161), 2);
	CHECK(cells[0] == 'Q' && cells[1] == 0x1E);

	/* The header's cursor bytes move the cursor tty1 writes at. */
	const unsigned char xy[2] = {5, 3};
	CHECK_EQ(pwrite(attr, xy, 2, 2), 2);
	unsigned char head[4];
	CHECK_EQ(pread(attr, head, 4, 0), 4);
	CHECK(head[2] == 5 && head[3] == 3);
	say(tty, "!");
	char c = 0;
	CHECK_EQ(pread(text, &c, 1, 3 * cols + 5), 1);
	CHECK_EQ(c, '!');
	/* Rows and columns are not writable. */
	const unsigned char size[2] = {10, 10};
	CHECK_EQ(pwrite(attr, size, 2, 0), 2);
	CHECK_EQ(pread(attr, head, 2, 0), 2);
	CHECK(head[0] == rows && head[1] == cols);
}

static void seeks_and_ends(int text, int attr)
{
	const off_t cells = (off_t)rows * cols;
	CHECK_EQ(lseek(text, 0, SEEK_END), cells);
	CHECK_EQ(lseek(attr, 0, SEEK_END), 4 + 2 * cells);
	CHECK_EQ(lseek(attr, -4, SEEK_END), 2 * cells);
	CHECK_ERR(lseek(attr, 4 + 2 * cells + 1, SEEK_SET), EINVAL);
	CHECK_ERR(lseek(attr, -1, SEEK_SET), EINVAL);
	CHECK_EQ(lseek(text, cells - 5, SEEK_SET), cells - 5);
	char buf[16];
	CHECK_EQ(read(text, buf, sizeof(buf)), 5);
	CHECK_EQ(read(text, buf, sizeof(buf)), 0);
	CHECK_EQ(lseek(text, 0, SEEK_CUR), cells);
	/* A write is cut at the end, starts at the end with nothing, and is
	 * refused past it. */
	CHECK_EQ(pwrite(text, "abcdef", 6, cells - 3), 3);
	CHECK_EQ(pwrite(text, "a", 1, cells), 0);
	CHECK_ERR(pwrite(text, "a", 1, cells + 1), EINVAL);
	CHECK_ERR(pwrite(attr, "a", 1, 4 + 2 * cells + 1), EINVAL);
	CHECK_EQ(pread(attr, buf, 4, 4 + 2 * cells), 0);
	CHECK_EQ(pread(attr, buf, 4, 1L << 40), 0);
}

static void missing_consoles(void)
{
	/* Console 60 (minor 61) does not exist. */
	const char *path = "/tmp/vcs-61";
	unlink(path);
	CHECK(mknod(path, S_IFCHR | 0600, makedev(7, 61)) == 0);
	CHECK_ERR(open(path, O_RDONLY), ENXIO);
	unlink(path);
	CHECK(mknod(path, S_IFCHR | 0600, makedev(7, 128 + 61)) == 0);
	CHECK_ERR(open(path, O_RDONLY), ENXIO);
	unlink(path);
}

static void bad_buffers(int text)
{
	CHECK_ERR(pread(text, (char *)8, 4, 0), EFAULT);
	CHECK_ERR(pwrite(text, (const char *)8, 4, 0), EFAULT);
	/* A buffer that ends in an unmapped page: the bytes before it arrive
	 * and the read fails; read() keeps the file position on a failure. */
	long page = sysconf(_SC_PAGESIZE);
	char *two = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(two != MAP_FAILED);
	if (two == MAP_FAILED)
		return;
	CHECK(munmap(two + page, page) == 0);
	CHECK_EQ(pwrite(text, "edge", 4, 240), 4);
	CHECK_EQ(lseek(text, 240, SEEK_SET), 240);
	memset(two + page - 4, 0, 4);
	CHECK_ERR(read(text, two + page - 4, 8), EFAULT);
	CHECK(memcmp(two + page - 4, "edge", 4) == 0);
	CHECK_EQ(lseek(text, 0, SEEK_CUR), 240);
	memset(two + page - 4, 0, 4);
	CHECK_ERR(pread(text, two + page - 4, 8, 240), EFAULT);
	CHECK(memcmp(two + page - 4, "edge", 4) == 0);
	/* A write from it: what arrived is written. */
	memcpy(two + page - 2, "ok", 2);
	CHECK_EQ(lseek(text, 320, SEEK_SET), 320);
	CHECK_EQ(write(text, two + page - 2, 8), 2);
	char back[3] = {0};
	CHECK_EQ(pread(text, back, 2, 320), 2);
	CHECK(strcmp(back, "ok") == 0);
	munmap(two, page);
}

static short poll_now(int fd, int timeout_ms)
{
	struct pollfd p = {.fd = fd, .events = POLLIN | POLLPRI};
	return poll(&p, 1, timeout_ms) > 0 ? p.revents : 0;
}

static void updates_are_reported(int tty)
{
	int fd = open_dev("vcs1", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	/* A fresh poller sees the screen as changed until it reads. */
	CHECK_EQ(poll_now(fd, 0), POLLIN | POLLPRI | POLLERR);
	char c;
	CHECK_EQ(pread(fd, &c, 1, 0), 1);
	CHECK_EQ(poll_now(fd, 0), POLLIN);
	say(tty, "u");
	CHECK_EQ(poll_now(fd, 0), POLLIN | POLLPRI | POLLERR);
	CHECK_EQ(pread(fd, &c, 1, 0), 1);
	CHECK_EQ(poll_now(fd, 0), POLLIN);

	/* Signal-driven: SIGIO at the next update. */
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	CHECK(sigprocmask(SIG_BLOCK, &set, &old) == 0);
	CHECK(fcntl(fd, F_SETOWN, getpid()) == 0);
	CHECK(fcntl(fd, F_SETFL, O_ASYNC) == 0);
	say(tty, "s");
	/* The signal is queued by the write itself; the bound only turns a
	 * missing one into a failure. */
	struct timespec limit = {.tv_sec = 10};
	CHECK_EQ(sigtimedwait(&set, NULL, &limit), SIGIO);
	CHECK(fcntl(fd, F_SETFL, 0) == 0);
	say(tty, "t");
	struct timespec none = {0};
	CHECK_ERR(sigtimedwait(&set, NULL, &none), EAGAIN);
	CHECK(sigprocmask(SIG_SETMASK, &old, NULL) == 0);
	close(fd);
}

static void sysfs_entries(void)
{
	test_mount_unless("/sys/class", "/sys", 0555, "sysfs");
	char buf[32];
	CHECK(slurp("/sys/class/vc/vcs/dev", buf, sizeof(buf)) > 0 && strcmp(buf, "7:0\n") == 0);
	CHECK(slurp("/sys/class/vc/vcsa/dev", buf, sizeof(buf)) > 0 && strcmp(buf, "7:128\n") == 0);
	CHECK(slurp("/sys/class/vc/vcs1/dev", buf, sizeof(buf)) > 0 && strcmp(buf, "7:1\n") == 0);
	CHECK(slurp("/sys/class/vc/vcsa1/dev", buf, sizeof(buf)) > 0 && strcmp(buf, "7:129\n") == 0);
	CHECK_ERR(access("/sys/class/vc/vcs61", F_OK), ENOENT);
}

/* The screen's size from vcsa1's header, the same as the line reports;
 * the VGA text console's is its 80x25 boot mode. */
static int screen_size_read(int tty, int attr, int vga)
{
	unsigned char head[2];
	CHECK_EQ(pread(attr, head, 2, 0), 2);
	rows = head[0];
	cols = head[1];
	struct winsize ws = {0};
	CHECK(ioctl(tty, TIOCGWINSZ, &ws) == 0);
	CHECK(ws.ws_row == rows && ws.ws_col == cols);
	if (vga)
		CHECK(rows == 25 && cols == 80);
	/* The checks' offsets need a few rows of at least 80 columns. */
	CHECK(rows >= 4 && cols >= 80);
	return rows >= 4 && cols >= 80;
}

int main(void)
{
	const int vga = display_is_vga();
	if (!test_mount(DEVDIR, 0755, "devtmpfs"))
		return 1;
	nodes_in_devtmpfs();
	int tty = open_dev("tty1", O_RDWR | O_NOCTTY);
	int text = open_dev("vcs1", O_RDWR);
	int attr = open_dev("vcsa1", O_RDWR);
	CHECK(tty >= 0);
	CHECK(text >= 0);
	CHECK(attr >= 0);
	if (tty >= 0 && text >= 0 && attr >= 0 && screen_size_read(tty, attr, vga)) {
		text_comes_back(tty, text, attr);
		writes_change_the_screen(tty, text, attr);
		seeks_and_ends(text, attr);
		bad_buffers(text);
		updates_are_reported(tty);
		say(tty, "\033[H\033[2J");
	}
	missing_consoles();
	sysfs_entries();
	if (tty >= 0)
		close(tty);
	if (text >= 0)
		close(text);
	if (attr >= 0)
		close(attr);
	test_unmount_all();
	return check_failures != 0;
}
