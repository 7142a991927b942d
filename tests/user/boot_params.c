/*
 * The boot data the kernel shows: /sys/kernel/boot_params with its
 * "version" and 4096-byte "data" files, the "setup_data" directory only
 * when the boot loader passed a chain, each entry's "type" and "data"; the
 * x86 debug directory; and the platform devices made at start-up for the
 * firmware framebuffer and the PC speaker.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"

#define BOOT_PARAMS "/sys/kernel/boot_params"

/* The whole file into buf; its length, or -1. */
static long read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t got = 0;
	for (;;) {
		ssize_t n = read(fd, buf + got, size - got);
		if (n <= 0) {
			close(fd);
			return n < 0 ? -1 : (long)got;
		}
		got += (size_t)n;
		if (got == size) {
			close(fd);
			return (long)got;
		}
	}
}

static void check_mode_0444(const char *path)
{
	struct stat st;
	CHECK_OK(stat(path, &st));
	CHECK_EQ(st.st_mode & 07777, 0444);
}

/* Each entry's directory N: "type" in its text form and "data" of the
 * size the file reports, with a read at its end giving 0 bytes. */
static void check_setup_data_entries(void)
{
	int entries = 0;
	for (;;) {
		char dir[128], path[160], text[64];
		snprintf(dir, sizeof(dir), BOOT_PARAMS "/setup_data/%d", entries);
		struct stat st;
		if (stat(dir, &st) != 0)
			break;
		snprintf(path, sizeof(path), "%s/type", dir);
		long n = read_file(path, text, sizeof(text) - 1);
		CHECK(n > 3);
		if (n > 3) {
			text[n] = 0;
			CHECK(strncmp(text, "0x", 2) == 0 && text[n - 1] == '\n');
		}
		snprintf(path, sizeof(path), "%s/data", dir);
		check_mode_0444(path);
		CHECK_OK(stat(path, &st));
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		if (fd >= 0) {
			char byte;
			CHECK_EQ(pread(fd, &byte, 1, st.st_size), 0);
			close(fd);
		}
		entries++;
	}
	CHECK(entries > 0);
}

int main(void)
{
	test_mount_debugfs();

	/* The block as the kernel holds it: 4096 bytes, and "version" shows
	 * the boot-protocol version at offset 0x206 of it. */
	static char data[8192];
	check_mode_0444(BOOT_PARAMS "/version");
	check_mode_0444(BOOT_PARAMS "/data");
	CHECK_EQ(read_file(BOOT_PARAMS "/data", data, sizeof(data)), 4096);
	uint16_t version;
	memcpy(&version, data + 0x206, sizeof(version));
	char expected[16], text[32];
	snprintf(expected, sizeof(expected), "0x%04x\n", version);
	long n = read_file(BOOT_PARAMS "/version", text, sizeof(text) - 1);
	CHECK_EQ(n, (long)strlen(expected));
	if (n >= 0) {
		text[n] = 0;
		CHECK(strcmp(text, expected) == 0);
	}

	/* A read past the block's end gives nothing; the files cannot be
	 * written. */
	int fd = open(BOOT_PARAMS "/data", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		char byte;
		CHECK_EQ(pread(fd, &byte, 1, 4096), 0);
		CHECK_EQ(pread(fd, &byte, 1, 0x206), 1);
		CHECK_EQ((unsigned char)byte, version & 0xff);
		close(fd);
	}
	int wfd = open(BOOT_PARAMS "/version", O_WRONLY);
	if (wfd >= 0) {
		CHECK(write(wfd, "1\n", 2) < 0);
		close(wfd);
	}

	/* The chain's head is at offset 0x250: the directory is there exactly
	 * when it is not 0. */
	uint64_t setup_data;
	memcpy(&setup_data, data + 0x250, sizeof(setup_data));
	struct stat st;
	if (setup_data) {
		CHECK_OK(stat(BOOT_PARAMS "/setup_data", &st));
		check_setup_data_entries();
	} else {
		CHECK_ERR(stat(BOOT_PARAMS "/setup_data", &st), ENOENT);
	}

	/* The architecture's debug directory. */
	CHECK_OK(stat("/sys/kernel/debug/x86", &st));
	CHECK(S_ISDIR(st.st_mode));

	/* The speaker has no instance number; the framebuffer device is one
	 * of the four kinds, instance 0. */
	CHECK_OK(stat("/sys/bus/platform/devices/pcspkr", &st));
	static const char *const framebuffers[] = {
		"simple-framebuffer.0", "efi-framebuffer.0", "vesa-framebuffer.0", "platform-framebuffer.0"};
	int found = 0;
	for (size_t i = 0; i < sizeof(framebuffers) / sizeof(framebuffers[0]); i++) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s", framebuffers[i]);
		found += stat(path, &st) == 0;
	}
	CHECK_EQ(found, 1);

	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
