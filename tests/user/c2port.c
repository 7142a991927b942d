/*
 * The C2-port class (core.ko) driven through sysfs, with a simulated C2
 * target behind a port of the test stand-in kmt_c2port.ko, whose debugfs
 * files show the frames on the wire, inject faults and add ports.
 * Covered: the class device and its files; what each file gives with the
 * lines off, on, and with flash access; flash reads and writes in blocks of
 * 128 bytes up to the end of the file; erase and reset; the target's
 * faults; ports of different sizes keeping their own file sizes; a long
 * name cut and terminated; a flash larger than 16-bit offsets reach; and
 * nothing left behind after unloading.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "test_modules.h"
#include "file_check.h"
#include "file_text.h"

#define CLASS "/sys/class/c2port"
#define PORT0 CLASS "/c2port0/"
#define DEBUG "/sys/kernel/debug"
#define SIM DEBUG "/kmt_c2port/"

static char text[65536];

/* Reads a text file: its contents, or -1 with errno. */
static long read_file(const char *path)
{
	memset(text, 0, sizeof(text));
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, text, sizeof(text) - 1);
	int err = errno;
	close(fd);
	errno = err;
	return n;
}

static long flash_io(const char *port, int write_it, unsigned char *buf, size_t len, off_t offset)
{
	char path[128];
	snprintf(path, sizeof(path), "%sflash_data", port);
	int fd = open(path, O_RDWR);
	if (fd < 0)
		return -1;
	long n = write_it ? pwrite(fd, buf, len, offset) : pread(fd, buf, len, offset);
	int err = errno;
	close(fd);
	errno = err;
	return n;
}

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

static long file_size(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 ? (long)st.st_size : -1;
}



/* The frames that wrote to the target, AW and DW lines in order, since
 * the wire log was last emptied. */
static const char *written_frames(const char *wire)
{
	static char frames[8192];
	frames[0] = '\0';
	char *wire_text = read_text_or_null(wire);
	if (!wire_text)
		return frames;
	size_t used = 0;
	for (char *line = strtok(wire_text, "\n"); line; line = strtok(NULL, "\n"))
		if ((line[0] == 'A' || line[0] == 'D') && line[1] == 'W' && used + strlen(line) + 2 < sizeof(frames))
			used += (size_t)sprintf(frames + used, "%s\n", line);
	return frames;
}

/* Kernel messages since the test began, read from /dev/kmsg. */
static int kmsg_fd = -1;
static char kernel_log[1 << 18];
static size_t kernel_log_len;

static int kernel_log_says(const char *words)
{
	char record[1024];
	for (;;) {
		ssize_t n = read(kmsg_fd, record, sizeof(record) - 1);
		if (n < 0 && errno == EPIPE)
			continue;
		if (n <= 0)
			break;
		if (kernel_log_len + (size_t)n + 1 < sizeof(kernel_log)) {
			memcpy(kernel_log + kernel_log_len, record, (size_t)n);
			kernel_log_len += (size_t)n;
			kernel_log[kernel_log_len] = '\0';
		}
	}
	return strstr(kernel_log, words) != NULL;
}

static void check_files(void)
{
	static const struct {
		const char *name;
		unsigned int mode;
		const char *contents; /* NULL: not read here */
	} files[] = {
		{"name", 0444, "kmt_c2port\n"},
		{"flash_blocks_num", 0444, "16\n"},
		{"flash_block_size", 0444, "512\n"},
		{"flash_size", 0444, "8192\n"},
		{"access", 0644, "0\n"},
		{"reset", 0200, NULL},
		{"dev_id", 0444, NULL},
		{"rev_id", 0444, NULL},
		{"flash_access", 0644, "0\n"},
		{"flash_erase", 0200, NULL},
		{"flash_data", 0644, NULL},
	};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), PORT0 "%s", files[i].name);
		struct stat st;
		CHECK_OK(stat(path, &st));
		if ((st.st_mode & 07777) != files[i].mode)
			printf("  %s: mode %o, expected %o\n", path, st.st_mode & 07777, files[i].mode);
		CHECK_EQ(st.st_mode & 07777, files[i].mode);
		if (files[i].contents)
			check_file_text(path, files[i].contents);
	}
	CHECK_EQ(file_size(PORT0 "flash_data"), 8192);
}

/* A read (value NULL) or write of a port file: 0, or the errno. */
static int file_error(const char *file, const char *value)
{
	char path[128];
	snprintf(path, sizeof(path), PORT0 "%s", file);
	errno = 0;
	long r = value ? put(path, value) : read_file(path);
	return r == -1 ? errno : 0;
}

/* What each file refuses with the lines off, then with the lines on and
 * flash access off; words that are not numbers are refused in both. */
static void check_states(void)
{
	static const struct {
		int lines_on;
		const char *file;
		const char *write; /* NULL: read */
		int err;
	} cases[] = {
		{0, "dev_id", NULL, EBUSY},
		{0, "rev_id", NULL, EBUSY},
		{0, "reset", "1", EBUSY},
		{0, "flash_erase", "1", EBUSY},
		{0, "flash_access", "1", EBUSY},
		{0, "access", "x", EINVAL},
		{0, "access", "1x", EINVAL},
		{0, "access", "one", EINVAL},
		{0, "flash_access", "x", EINVAL},
		{0, "flash_access", "0x", EINVAL},
		{1, "flash_erase", "1", EBUSY},
		{1, "access", "x", EINVAL},
		{1, "flash_access", "-", EINVAL},
	};
	unsigned char buf[16];
	for (int lines_on = 0; lines_on < 2; lines_on++) {
		if (lines_on) {
			CHECK_EQ(put(PORT0 "access", "1\n"), 2);
			check_file_text(PORT0 "access", "1\n");
			check_file_text(PORT0 "dev_id", "22\n");
			check_file_text(PORT0 "rev_id", "2\n");
		}
		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			if (cases[i].lines_on != lines_on)
				continue;
			int err = file_error(cases[i].file, cases[i].write);
			if (err != cases[i].err)
				printf("  lines %s, %s %s: errno %d, expected %d\n", lines_on ? "on" : "off",
				       cases[i].file, cases[i].write ? cases[i].write : "(read)", err, cases[i].err);
			CHECK_EQ(err, cases[i].err);
		}
		CHECK_ERR(flash_io(PORT0, 0, buf, sizeof(buf), 0), EBUSY);
		CHECK_ERR(flash_io(PORT0, 1, buf, sizeof(buf), 0), EBUSY);
	}
	check_file_text(PORT0 "access", "1\n");
	check_file_text(PORT0 "flash_access", "0\n");
}

static void enable_flash_access(const char *port)
{
	char path[128];
	snprintf(path, sizeof(path), "%sflash_access", port);
	CHECK_EQ(put(path, "1"), 1);
}

static void check_flash(void)
{
	/* Enabling puts 0x02, 0x02, 0x01 on the wire. */
	CHECK_EQ(put(SIM "c2port0/wire", "\n"), 1);
	enable_flash_access(PORT0);
	check_file_text(PORT0 "flash_access", "1\n");
	const char *frames = written_frames(SIM "c2port0/wire");
	CHECK(strcmp(frames, "AW 02\nDW 02\nDW 01\n") == 0);
	if (strcmp(frames, "AW 02\nDW 02\nDW 01\n") != 0)
		printf("  frames: %s\n", frames);

	unsigned char buf[300], back[300];
	/* A read or write moves at most 128 bytes; the file ends at the flash. */
	CHECK_EQ(flash_io(PORT0, 0, buf, 300, 0), 128);
	for (int i = 0; i < 128; i++)
		CHECK(buf[i] == 0xFF);
	for (int i = 0; i < 300; i++)
		buf[i] = (unsigned char)(i * 7 + 3);
	CHECK_EQ(flash_io(PORT0, 1, buf, 300, 1000), 128);
	CHECK_EQ(flash_io(PORT0, 0, back, 128, 1000), 128);
	CHECK(memcmp(buf, back, 128) == 0);
	CHECK_EQ(flash_io(PORT0, 0, back, 1, 1128), 1);
	CHECK_EQ(back[0], 0xFF);
	static const struct {
		long offset;
		size_t len;
		long read, written; /* what the file gives back */
	} edges[] = {
		{8192, 16, 0, 0}, /* the end: the file layer stops a write there */
		{9000, 16, 0, 0},
		{8191, 16, 1, 1},
		{8064, 300, 128, 128},
		{8100, 200, 92, 92},
	};
	for (unsigned int i = 0; i < sizeof(edges) / sizeof(edges[0]); i++) {
		long r = flash_io(PORT0, 0, back, edges[i].len, edges[i].offset);
		long w = flash_io(PORT0, 1, buf, edges[i].len, edges[i].offset);
		if (r != edges[i].read || w != edges[i].written)
			printf("  offset %ld: read %ld written %ld\n", edges[i].offset, r, w);
		CHECK(r == edges[i].read && w == edges[i].written);
	}
	/* The last write there put buf[91] at 8191. */
	CHECK_EQ(flash_io(PORT0, 0, back, 1, 8191), 1);
	CHECK_EQ(back[0], buf[91]);
	/* The class's own bounds, reached past the file layer's: a write at or
	 * beyond the end is refused, one before it cut to what is left. */
	CHECK_ERR(put(SIM "control", "write 0 8192 1"), EINVAL);
	CHECK_ERR(put(SIM "control", "write 0 70000 1"), EINVAL);
	CHECK_ERR(put(SIM "control", "write 0 65536 1"), EINVAL);
	CHECK_ERR(put(SIM "control", "write 0 -1 1"), EINVAL);
	CHECK_OK(put(SIM "control", "write 0 8190 4"));
	CHECK_EQ(flash_io(PORT0, 0, back, 4, 8188), 4);
	CHECK(back[2] == 0x5A && back[3] == 0x5A);

	/* Erase: the command and its arming bytes, then an empty flash. */
	CHECK_EQ(put(SIM "c2port0/wire", "\n"), 1);
	CHECK_EQ(put(PORT0 "flash_erase", "1"), 1);
	frames = written_frames(SIM "c2port0/wire");
	CHECK(strcmp(frames, "AW b4\nDW 03\nDW de\nDW ad\nDW a5\n") == 0);
	if (strcmp(frames, "AW b4\nDW 03\nDW de\nDW ad\nDW a5\n") != 0)
		printf("  frames: %s\n", frames);
	CHECK_EQ(flash_io(PORT0, 0, back, 128, 1000), 128);
	for (int i = 0; i < 128; i++)
		CHECK(back[i] == 0xFF);

	/* Reset ends flash access. */
	CHECK_EQ(put(PORT0 "reset", "1"), 1);
	check_file_text(PORT0 "flash_access", "0\n");
	CHECK_ERR(flash_io(PORT0, 0, back, 16, 0), EBUSY);
	check_file_text(PORT0 "dev_id", "22\n");
}

/* Each fault gives its error, says so in the kernel log, and the port
 * works again once the fault is gone. */
static void check_faults(void)
{
	unsigned char buf[64];
	static const struct {
		const char *fault;
		const char *op;
		int err;
		const char *message;
	} cases[] = {
		{"no_wait", "dev_id", EIO, "cannot read from kmt_c2port"},
		{"no_wait", "read", EIO, "cannot read kmt_c2port flash"},
		{"no_wait", "write", EIO, "cannot write kmt_c2port flash"},
		{"in_busy", "flash_access", EIO, "cannot enable kmt_c2port flash programming"},
		{"in_busy", "erase", EIO, "cannot erase kmt_c2port flash"},
		{"out_ready", "read", EIO, "cannot read kmt_c2port flash"},
		{"out_ready", "erase", EIO, "cannot erase kmt_c2port flash"},
		{"status", "read", EBUSY, "cannot read kmt_c2port flash"},
		{"status", "write", EBUSY, "cannot write kmt_c2port flash"},
		{"status", "erase", EBUSY, "cannot erase kmt_c2port flash"},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		enable_flash_access(PORT0);
		CHECK_EQ(put(SIM "c2port0/fault", cases[i].fault), (long)strlen(cases[i].fault));
		const char *op = cases[i].op;
		errno = 0;
		long r;
		memset(buf, 0x33, sizeof(buf));
		if (!strcmp(op, "read"))
			r = flash_io(PORT0, 0, buf, sizeof(buf), 0);
		else if (!strcmp(op, "write"))
			r = flash_io(PORT0, 1, buf, sizeof(buf), 0);
		else if (!strcmp(op, "erase"))
			r = put(PORT0 "flash_erase", "1");
		else if (!strcmp(op, "flash_access"))
			r = put(PORT0 "flash_access", "1");
		else
			r = read_file(PORT0 "dev_id");
		if (r != -1 || errno != cases[i].err)
			printf("  fault %s, %s: %ld errno %d, expected errno %d\n", cases[i].fault, op, r, errno,
			       cases[i].err);
		CHECK(r == -1 && errno == cases[i].err);
		CHECK(kernel_log_says(cases[i].message));
		CHECK_EQ(put(SIM "c2port0/fault", "none\n"), 5);
		check_file_text(PORT0 "dev_id", "22\n");
	}
	check_file_text(SIM "c2port0/fault", "none\n");
	CHECK_ERR(put(SIM "c2port0/fault", "sometimes"), EINVAL);
	/* The flash took none of the refused writes. */
	enable_flash_access(PORT0);
	CHECK_EQ(flash_io(PORT0, 0, buf, sizeof(buf), 0), (long)sizeof(buf));
	for (unsigned int i = 0; i < sizeof(buf); i++)
		CHECK(buf[i] == 0xFF);
}

/* Ports added beside the first: each keeps its own sizes, a long name is
 * cut to 31 characters, and a flash beyond 16-bit offsets ends its file at
 * 65536 so no write wraps onto its start. */
static void check_more_ports(void)
{
	CHECK_OK(put(SIM "control", "add second 256 8"));
	CHECK_OK(put(SIM "control", "add 0123456789012345678901234567890123456789 64 4"));
	CHECK_OK(put(SIM "control", "add big 1024 128"));
	static const struct {
		const char *dir;
		const char *name;
		const char *size_text;
		long file_size;
	} ports[] = {
		{PORT0, "kmt_c2port\n", "8192\n", 8192},
		{CLASS "/c2port1/", "second\n", "2048\n", 2048},
		{CLASS "/c2port2/", "0123456789012345678901234567890\n", "256\n", 256},
		{CLASS "/c2port3/", "big\n", "131072\n", 65536},
	};
	for (unsigned int i = 0; i < sizeof(ports) / sizeof(ports[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), "%sname", ports[i].dir);
		check_file_text(path, ports[i].name);
		snprintf(path, sizeof(path), "%sflash_size", ports[i].dir);
		check_file_text(path, ports[i].size_text);
		snprintf(path, sizeof(path), "%sflash_data", ports[i].dir);
		CHECK_EQ(file_size(path), ports[i].file_size);
	}
	CHECK(kernel_log_says("C2 port second added"));
	CHECK(kernel_log_says("second flash has 8 blocks x 256 bytes (2048 bytes total)"));

	/* The big port: its start survives writes at the end of its file. */
	const char *big = CLASS "/c2port3/";
	CHECK_EQ(put(CLASS "/c2port3/access", "1"), 1);
	enable_flash_access(big);
	unsigned char start[128], tail[4], back[128];
	memset(start, 0x11, sizeof(start));
	memset(tail, 0xEE, sizeof(tail));
	CHECK_EQ(flash_io(big, 1, start, sizeof(start), 0), 128);
	CHECK_ERR(put(SIM "control", "write 3 65536 4"), EINVAL);
	CHECK_ERR(put(SIM "control", "write 3 65664 4"), EINVAL);
	CHECK_EQ(flash_io(big, 1, tail, 4, 65536), 0);
	CHECK_EQ(flash_io(big, 0, back, 4, 65536), 0);
	CHECK_EQ(flash_io(big, 1, tail, 4, 65535), 1);
	CHECK_EQ(flash_io(big, 0, back, 4, 65535), 1);
	CHECK_EQ(back[0], 0xEE);
	CHECK_EQ(flash_io(big, 0, back, sizeof(back), 0), 128);
	CHECK(memcmp(start, back, sizeof(back)) == 0);

	/* Removing one port leaves the others. */
	CHECK_OK(put(SIM "control", "remove 1"));
	CHECK(!exists(CLASS "/c2port1"));
	CHECK(exists(CLASS "/c2port2") && exists(PORT0 "name"));
	CHECK(kernel_log_says("C2 port second removed"));
	CHECK_ERR(put(SIM "control", "remove 1"), ENODEV);
	CHECK_ERR(put(SIM "control", "add bad 65536 1"), EINVAL);
	CHECK_ERR(put(SIM "control", "frobnicate"), EINVAL);
}

int main(void)
{
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int mounted_debug = mount("debugfs", DEBUG, "debugfs", 0, NULL) == 0;
	CHECK(exists(DEBUG));
	kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	CHECK(kmsg_fd >= 0);
	if (kmsg_fd >= 0)
		lseek(kmsg_fd, 0, SEEK_END);

	CHECK_EQ(load("core"), 0);
	CHECK(exists(CLASS));
	CHECK(kernel_log_says("Silicon Labs C2 port support v. 0.51.0"));
	/* The stand-in needs the class's exports: unloading core is refused. */
	CHECK_EQ(load("kmt_c2port"), 0);
	CHECK(exists(PORT0));
	CHECK(kernel_log_says("C2 port kmt_c2port added"));
	CHECK(kernel_log_says("kmt_c2port flash has 16 blocks x 512 bytes (8192 bytes total)"));
	CHECK_ERR(unload("core"), EAGAIN);

	check_files();
	check_states();
	check_flash();
	check_faults();
	check_more_ports();

	/* Unloading leaves no device, then no class; both load again. */
	CHECK_EQ(unload("kmt_c2port"), 0);
	CHECK(!exists(PORT0) && !exists(CLASS "/c2port2") && !exists(CLASS "/c2port3"));
	CHECK(exists(CLASS));
	CHECK(!exists(SIM));
	CHECK_EQ(unload("core"), 0);
	CHECK(!exists(CLASS));
	CHECK_EQ(load("core"), 0);
	CHECK_EQ(load("kmt_c2port"), 0);
	check_file_text(PORT0 "name", "kmt_c2port\n");
	CHECK(!exists(CLASS "/c2port1"));
	CHECK_EQ(unload("kmt_c2port"), 0);
	CHECK_EQ(unload("core"), 0);
	CHECK(!exists(CLASS));

	if (kmsg_fd >= 0)
		close(kmsg_fd);
	if (mounted_debug)
		CHECK_OK(umount(DEBUG));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
