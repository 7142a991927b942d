/* The mouse device: "mice" and "psaux" exist from start-up and answer PS/2
 * commands written to them (identifier, status, reset, the wheel and
 * five-button switch sequences); a short read leaves the rest of a reply;
 * a non-blocking read with nothing pending fails with EAGAIN; a file in
 * asynchronous mode is signalled when a reply waits. In the boot
 * with "input_test_device" a stand-in mouse reports, when first opened, a
 * motion of 300 to the right and a side-button click: its "mouse%d" file
 * reads that as packets of 127, 127 and 46, then the click on the middle
 * bit of the PS/2 protocol. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "boot_line.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

static int open_node(const char *path, const char *sysfs_dev, unsigned int major, unsigned int minor)
{
	if (sysfs_dev) {
		char text[32];
		CHECK(slurp_line(sysfs_dev, text, sizeof(text)) > 0);
		CHECK(sscanf(text, "%u:%u", &major, &minor) == 2);
	}
	unlink(path);
	CHECK_OK(mknod(path, S_IFCHR | 0600, makedev(major, minor)));
	int fd = open(path, O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0);
	return fd;
}

/* Writes the bytes and reads the whole reply; its length. */
static int command(int fd, const unsigned char *bytes, size_t n, unsigned char *reply)
{
	CHECK_EQ(write(fd, bytes, n), (long)n);
	ssize_t got = read(fd, reply, 16);
	return (int)got;
}

#define EXPECT_REPLY(fd, reply_bytes, ...)                                              \
	do {                                                                            \
		static const unsigned char cmd_[] = reply_bytes;                         \
		static const unsigned char want_[] = {__VA_ARGS__};                      \
		unsigned char got_[16];                                                 \
		int n_ = command(fd, cmd_, sizeof(cmd_), got_);                          \
		CHECK_EQ(n_, (long)sizeof(want_));                                       \
		CHECK(n_ == (int)sizeof(want_) && memcmp(got_, want_, sizeof(want_)) == 0); \
	} while (0)

#define BYTES(...) {__VA_ARGS__}

static void command_replies(int fd)
{
	EXPECT_REPLY(fd, BYTES(0xf2), 0xfa, 0);
	EXPECT_REPLY(fd, BYTES(0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2), 0xfa, 3);
	EXPECT_REPLY(fd, BYTES(0xf3, 200, 0xf3, 200, 0xf3, 80, 0xf2), 0xfa, 4);
	EXPECT_REPLY(fd, BYTES(0xff), 0xfa, 0xaa, 0x00);
	EXPECT_REPLY(fd, BYTES(0xf2), 0xfa, 0);
	EXPECT_REPLY(fd, BYTES(0xe8), 0xfa);

	/* A short read leaves the rest of the reply for the next one. */
	static const unsigned char status[] = {0xe9};
	CHECK_EQ(write(fd, status, 1), 1);
	struct pollfd p = {fd, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLIN | POLLOUT);
	unsigned char b[8];
	CHECK_EQ(read(fd, b, 1), 1);
	CHECK_EQ(b[0], 0xfa);
	CHECK_EQ(read(fd, b, sizeof(b)), 3);
	CHECK(b[0] == 0x60 && b[1] == 3 && b[2] == 200);

	/* Nothing pending. */
	CHECK_ERR(read(fd, b, sizeof(b)), EAGAIN);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLOUT);
	/* Seeking is refused. */
	CHECK_ERR(lseek(fd, 0, SEEK_SET), ESPIPE);
}

/* The stand-in's stream: the motion in three packets, then the side
 * button (the middle bit in PS/2) pressed and released. */
static void read_stand_in_stream(int fd)
{
	static const unsigned char want[][3] = {
		{0x08, 127, 0}, {0x08, 127, 0}, {0x08, 46, 0}, {0x0c, 0, 0}, {0x08, 0, 0},
	};
	for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		unsigned char b[8];
		ssize_t n = read(fd, b, sizeof(b));
		CHECK_EQ(n, 3);
		if (n != 3 || memcmp(b, want[i], 3) != 0)
			printf("packet %zu: %02x %02x %02x\n", i, b[0], b[1], b[2]);
		CHECK(n == 3 && memcmp(b, want[i], 3) == 0);
	}
}

/* The stand-in's "mouse%d", named in its handler list. */
static int find_stand_in(char *name, size_t size)
{
	static char devices[65536];
	CHECK(slurp("/proc/bus/input/devices", devices, sizeof(devices)) > 0);
	const char *block = strstr(devices, "N: Name=\"varno test mouse\"");
	CHECK(block != NULL);
	if (!block)
		return 0;
	const char *h = strstr(block, "H: Handlers=");
	CHECK(h != NULL);
	char fmt[32];
	snprintf(fmt, sizeof(fmt), "H: Handlers=%%%zus", size - 1);
	return h && sscanf(h, fmt, name) == 1 && strncmp(name, "mouse", 5) == 0;
}

static void stand_in_stream(void)
{
	char name[32] = "";
	CHECK(find_stand_in(name, sizeof(name)));
	char sysfs_dev[128];
	snprintf(sysfs_dev, sizeof(sysfs_dev), "/sys/class/input/%s/dev", name);
	/* A legacy minor: mouse N is minor 32 + N. */
	char text[32];
	unsigned int major = 0, minor = 0;
	CHECK(slurp_line(sysfs_dev, text, sizeof(text)) > 0 && sscanf(text, "%u:%u", &major, &minor) == 2);
	CHECK_EQ(major, 13);
	CHECK_EQ(minor, 32 + (unsigned int)atoi(name + 5));
	int fd = open_node("/tmp/mouse_device_node", sysfs_dev, 0, 0);
	if (fd < 0)
		return;
	read_stand_in_stream(fd);
	command_replies(fd);
	close(fd);
	unlink("/tmp/mouse_device_node");

	char handlers[4096];
	CHECK(slurp("/proc/bus/input/handlers", handlers, sizeof(handlers)) > 0);
	CHECK(strstr(handlers, " Name=mousedev Minor=32\n") != NULL);
}

static volatile sig_atomic_t sigio_count;
static void on_sigio(int sig)
{
	(void)sig;
	sigio_count++;
}

/* A file in asynchronous mode is signalled when a reply is waiting. */
static void replies_signal_async_readers(int fd)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_sigio;
	CHECK_OK(sigaction(SIGIO, &sa, NULL));
	CHECK_OK(fcntl(fd, F_SETOWN, getpid()));
	CHECK_OK(fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC));
	sigio_count = 0;
	static const unsigned char ident[] = {0xf2};
	CHECK_EQ(write(fd, ident, 1), 1);
	CHECK(sigio_count >= 1);
	unsigned char b[4];
	CHECK_EQ(read(fd, b, sizeof(b)), 2);
	CHECK_OK(fcntl(fd, F_SETFL, O_NONBLOCK));
	signal(SIGIO, SIG_DFL);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);

	if (booted_with("input_test_device"))
		stand_in_stream();

	/* The parameters and their defaults. */
	static const char *const params[][2] = {{"xres", "1024"}, {"yres", "768"}, {"tap_time", "200"}};
	for (size_t i = 0; i < 3; i++) {
		char path[96], value[32];
		snprintf(path, sizeof(path), "/sys/module/mousedev/parameters/%s", params[i][0]);
		CHECK(slurp_line(path, value, sizeof(value)) > 0 && strcmp(value, params[i][1]) == 0);
	}

	/* The mixed device is minor 63 of the input major, in the class. */
	char text[32];
	CHECK(slurp_line("/sys/class/input/mice/dev", text, sizeof(text)) > 0);
	CHECK(strcmp(text, "13:63") == 0);
	int fd = open_node("/tmp/mouse_device_mice", NULL, 13, 63);
	if (fd >= 0) {
		/* Opening the mix opens the stand-in again: its stream comes
		 * through the mixed device too. */
		if (booted_with("input_test_device"))
			read_stand_in_stream(fd);
		command_replies(fd);
		replies_signal_async_readers(fd);
		close(fd);
	}
	unlink("/tmp/mouse_device_mice");
	/* psaux opens the same mixed stream. */
	fd = open_node("/tmp/mouse_device_psaux", NULL, 10, 1);
	if (fd >= 0) {
		EXPECT_REPLY(fd, BYTES(0xf2), 0xfa, 0);
		close(fd);
	}
	unlink("/tmp/mouse_device_psaux");

	if (mounted_sys)
		umount("/sys");
	return check_failures != 0;
}
