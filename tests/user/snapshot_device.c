/*
 * The snapshot device, /dev/snapshot (misc minor 231), and the /sys/power
 * files of hibernation: one opener at a time, never for reading and
 * writing at once; no image to read before one is made; the requests'
 * refusals in the wrong state (creating an image while not frozen,
 * restoring before an image is loaded, suspending while not frozen), the
 * swap-area requests without an area, unknown requests; freezing twice is
 * one freeze, and the device thaws what it froze; a stream that is no
 * image is refused. The disk file lists the
 * modes with the current one bracketed and takes only whole names; the
 * resume file shows the resume device and takes one without an image;
 * image_size takes numbers only.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"

#define NODE "/tmp/snapshot-node"

#define SNAPSHOT_FREEZE 0x3301
#define SNAPSHOT_UNFREEZE 0x3302
#define SNAPSHOT_ATOMIC_RESTORE 0x3304
#define SNAPSHOT_FREE 0x3305
#define SNAPSHOT_FREE_SWAP_PAGES 0x3309
#define SNAPSHOT_S2RAM 0x330b
#define SNAPSHOT_SET_SWAP_AREA 0x400c330d
#define SNAPSHOT_GET_IMAGE_SIZE 0x8008330e
#define SNAPSHOT_PLATFORM_SUPPORT 0x330f
#define SNAPSHOT_CREATE_IMAGE 0x40043311
#define SNAPSHOT_AVAIL_SWAP_SIZE 0x80083313
#define SNAPSHOT_ALLOC_SWAP_PAGE 0x80083314

struct __attribute__((packed)) resume_swap_area {
	int64_t offset;
	uint32_t dev;
};

static void put_text(const char *path, const char *text, int expect_errno)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	if (expect_errno)
		CHECK_ERR(write(fd, text, strlen(text)), expect_errno);
	else
		CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	close(fd);
}

static void power_files(void)
{
	char text[128];
	CHECK(slurp_line("/sys/power/disk", text, sizeof(text)) > 0);
	/* Under QEMU the platform offers its hibernation state. */
	CHECK(strstr(text, "[platform] shutdown reboot suspend") == text || strstr(text, "[shutdown] reboot suspend") == text);
	put_text("/sys/power/disk", "reboot\n", 0);
	CHECK(slurp_line("/sys/power/disk", text, sizeof(text)) > 0);
	CHECK(strstr(text, "[reboot]") != NULL);
	put_text("/sys/power/disk", "rebootx", EINVAL);
	put_text("/sys/power/disk", "shut", EINVAL);
	put_text("/sys/power/disk", "shutdown", 0);
	CHECK(slurp_line("/sys/power/disk", text, sizeof(text)) > 0);
	CHECK(strstr(text, "[shutdown]") != NULL);

	CHECK(slurp_line("/sys/power/resume", text, sizeof(text)) > 0);
	CHECK(strcmp(text, "0:0") == 0 || strcmp(text, "0:0\n") == 0);
	put_text("/sys/power/resume", "/dev/nothing-here", EINVAL);
	/* A device without an image: the write is taken, the system goes on. */
	char dev[32];
	if (slurp_line("/sys/block/tblk0/dev", dev, sizeof(dev)) > 0) {
		put_text("/sys/power/resume", "/dev/tblk0\n", 0);
		CHECK(slurp_line("/sys/power/resume", text, sizeof(text)) > 0);
		CHECK(strncmp(text, dev, strlen(dev)) == 0);
	}

	CHECK(slurp_line("/sys/power/image_size", text, sizeof(text)) > 0);
	char saved[128];
	snprintf(saved, sizeof(saved), "%s", text);
	put_text("/sys/power/image_size", "12345678", 0);
	CHECK(slurp_line("/sys/power/image_size", text, sizeof(text)) > 0);
	CHECK(strncmp(text, "12345678", 8) == 0);
	put_text("/sys/power/image_size", "lots", EINVAL);
	put_text("/sys/power/image_size", saved, 0);
	CHECK(slurp_line("/sys/power/reserved_size", text, sizeof(text)) > 0);
	put_text("/sys/power/reserved_size", "x", EINVAL);

	CHECK(slurp_line("/sys/power/state", text, sizeof(text)) > 0);
	CHECK(strstr(text, "disk") != NULL);
}

static void reading_side(void)
{
	int fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	/* One opener at a time. */
	CHECK_ERR(open(NODE, O_RDONLY), EBUSY);
	CHECK_ERR(open(NODE, O_WRONLY), EBUSY);

	char page[8192];
	CHECK_ERR(read(fd, page, sizeof(page)), ENODATA);
	uint64_t size = 0;
	CHECK_ERR(ioctl(fd, SNAPSHOT_GET_IMAGE_SIZE, &size), ENODATA);
	int in_suspend = -1;
	CHECK_ERR(ioctl(fd, SNAPSHOT_CREATE_IMAGE, &in_suspend), EPERM);
	CHECK_ERR(ioctl(fd, SNAPSHOT_ATOMIC_RESTORE), EPERM);
	CHECK_ERR(ioctl(fd, SNAPSHOT_S2RAM), EPERM);
	/* No swap area chosen. */
	CHECK_ERR(ioctl(fd, SNAPSHOT_ALLOC_SWAP_PAGE, &size), ENODEV);
	CHECK_ERR(ioctl(fd, SNAPSHOT_FREE_SWAP_PAGES), ENODEV);
	struct resume_swap_area area = {0, 0};
	CHECK_ERR(ioctl(fd, SNAPSHOT_SET_SWAP_AREA, &area), EINVAL);
	/* A device that holds no active swap area. */
	area.dev = (1 << 8) | 3;
	CHECK_ERR(ioctl(fd, SNAPSHOT_SET_SWAP_AREA, &area), ENODEV);
	CHECK_ERR(ioctl(fd, SNAPSHOT_SET_SWAP_AREA, (void *)16), EFAULT);
	/* Unknown requests. */
	CHECK_ERR(ioctl(fd, 0x3315), ENOTTY);
	CHECK_ERR(ioctl(fd, 0x3303), ENOTTY);
	CHECK_ERR(ioctl(fd, 0x5401), ENOTTY);
	CHECK_EQ(ioctl(fd, SNAPSHOT_PLATFORM_SUPPORT, 0), 0);

	/* Freezing twice is one freeze; unfreezing thaws. */
	CHECK_EQ(ioctl(fd, SNAPSHOT_FREEZE), 0);
	CHECK_EQ(ioctl(fd, SNAPSHOT_FREEZE), 0);
	CHECK_ERR(ioctl(fd, SNAPSHOT_ATOMIC_RESTORE), EPERM);
	CHECK_EQ(ioctl(fd, SNAPSHOT_UNFREEZE), 0);
	CHECK_EQ(ioctl(fd, SNAPSHOT_UNFREEZE), 0);
	CHECK_EQ(ioctl(fd, SNAPSHOT_FREE), 0);
	/* Closing with the tasks frozen thaws them. */
	CHECK_EQ(ioctl(fd, SNAPSHOT_FREEZE), 0);
	CHECK_OK(close(fd));

	/* Given back at close. */
	fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
}

static void writing_side(void)
{
	/* Reading and writing at once is refused and leaves the device free. */
	CHECK_ERR(open(NODE, O_RDWR), ENOSYS);
	int fd = open(NODE, O_WRONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_ERR(ioctl(fd, SNAPSHOT_ATOMIC_RESTORE), EPERM);
	int in_suspend = -1;
	CHECK_ERR(ioctl(fd, SNAPSHOT_CREATE_IMAGE, &in_suspend), EPERM);
	/* A header page that is not an image: taken, then refused when the
	 * stream moves past it. */
	char page[4096];
	memset(page, 0x5a, sizeof(page));
	CHECK_EQ(write(fd, page, sizeof(page)), (long)sizeof(page));
	CHECK(write(fd, page, sizeof(page)) < 0);
	CHECK_ERR(ioctl(fd, SNAPSHOT_ATOMIC_RESTORE), EPERM);
	CHECK_OK(close(fd));
}

int main(void)
{
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	char text[32];
	CHECK(slurp_line("/sys/class/misc/snapshot/dev", text, sizeof(text)) > 0);
	unsigned int major = 0, minor = 0;
	CHECK(sscanf(text, "%u:%u", &major, &minor) == 2);
	CHECK_EQ(minor, 231);
	mkdir("/tmp", 01777);
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFCHR | 0600, makedev(major, minor)));

	power_files();
	reading_side();
	writing_side();

	unlink(NODE);
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
