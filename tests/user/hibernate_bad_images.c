/*
 * Images the boot must refuse, in one machine whose RAM survives its
 * reset: the swap area on the RAM block device (on memory the boot options
 * set aside, kept across boots) is given a header that announces an image
 * which is not there, and the machine is reset. The kernel that boots next
 * finds the announcement through "resume=", fails to load the image,
 * puts the swap signature back and boots on normally; this program, run
 * again, sees the signature restored and tries the next case: an image
 * whose first metadata page is empty (truncated), then one whose pages
 * hold no image header (garbage). The boot stage is kept in the area's
 * boot block, which the kernel leaves alone. Without "resume=/dev/tblk0"
 * on the boot line it does nothing.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "boot_line.h"
#include "busybox_run.h"
#include "check.h"
#include "file_text.h"

#define NODE "/tmp/hibernate-bad-swap"
#define STAGE_MAGIC "hib-bad-stage:"

static int read_page(int fd, uint64_t page, unsigned char *buf)
{
	return pread(fd, buf, 4096, (off_t)(page * 4096)) == 4096 ? 0 : -1;
}

static int write_page(int fd, uint64_t page, const unsigned char *buf)
{
	return pwrite(fd, buf, 4096, (off_t)(page * 4096)) == 4096 ? 0 : -1;
}

/* Announces an image whose first metadata page is the given page. */
static void announce_image(int fd, int stage, uint64_t map_page)
{
	unsigned char hdr[4096];
	CHECK_OK(read_page(fd, 0, hdr));
	snprintf((char *)hdr, 64, STAGE_MAGIC "%d", stage);
	memcpy(hdr + 4076, "SWAPSPACE2", 10);
	memcpy(hdr + 4086, "S1SUSPEND\0", 10);
	memcpy(hdr + 4064, &map_page, 8);
	uint32_t flags = 2; /* not compressed */
	memcpy(hdr + 4072, &flags, 4);
	CHECK_OK(write_page(fd, 0, hdr));
	CHECK_OK(fsync(fd));
}

int main(void)
{
	if (!booted_with("resume=/dev/tblk0"))
		return 0;
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	char text[64];
	CHECK(slurp_line("/sys/block/tblk0/dev", text, sizeof(text)) > 0);
	unsigned int major = 0, minor = 0;
	CHECK(sscanf(text, "%u:%u", &major, &minor) == 2);
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFBLK | 0600, makedev(major, minor)));
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return check_result();

	unsigned char hdr[4096];
	CHECK_OK(read_page(fd, 0, hdr));
	int stage = 0;
	if (!memcmp(hdr, STAGE_MAGIC, strlen(STAGE_MAGIC)))
		stage = hdr[strlen(STAGE_MAGIC)] - '0';
	printf("hibernate_bad_images: stage %d\n", stage);
	if (stage > 0) {
		/* The refused image's announcement is gone again. */
		CHECK(!memcmp(hdr + 4086, "SWAPSPACE2", 10));
	}
	unsigned char page[4096];
	switch (stage) {
	case 0:
		/* A fresh area: no image was found at this boot. */
		CHECK_EQ(bb("busybox mkswap %s", NODE), 0);
		/* Truncated: the first metadata page lists no page at all. */
		memset(page, 0, sizeof(page));
		CHECK_OK(write_page(fd, 1, page));
		announce_image(fd, 1, 1);
		break;
	case 1: {
		/* Garbage: the metadata page names pages with no image header. */
		uint64_t entries[512];
		for (int i = 0; i < 511; i++)
			entries[i] = 3;
		entries[511] = 0;
		CHECK_OK(write_page(fd, 2, (unsigned char *)entries));
		memset(page, 0xa5, sizeof(page));
		CHECK_OK(write_page(fd, 3, page));
		announce_image(fd, 2, 2);
		break;
	}
	default:
		close(fd);
		unlink(NODE);
		if (mounted_sys)
			umount("/sys");
		return check_result();
	}
	close(fd);
	fflush(stdout);
	if (check_failures)
		return check_result();
	sync();
	reboot(RB_AUTOBOOT);
	printf("hibernate_bad_images: the reset did not happen\n");
	return 1;
}
