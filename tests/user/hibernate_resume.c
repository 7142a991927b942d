/*
 * Hibernation and the resume at the next boot, in one machine whose RAM
 * survives its reset: the swap area lies on the RAM block device made on
 * memory the boot options set aside, the disk file chooses "reboot", and
 * writing "disk" to the state file makes the image, writes it to swap and
 * resets the machine. The kernel that boots next finds the image through
 * "resume=", loads it and jumps into it: the write returns in this same
 * program, which finds the file it wrote before and its own memory as it
 * left them. Without "resume=/dev/tblk0" on the boot line (the boot of all
 * programs) it does nothing.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "boot_line.h"
#include "busybox_run.h"
#include "check.h"
#include "file_text.h"

#define NODE "/tmp/hibernate-swap"
#define FILE_BEFORE "/tmp/hibernate-before"

static long swapon(const char *path, int flags) { return syscall(SYS_swapon, path, flags); }
static long swapoff(const char *path) { return syscall(SYS_swapoff, path); }

static int put_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	long n = write(fd, text, strlen(text));
	close(fd);
	return n == (long)strlen(text) ? 0 : -1;
}

/* Memory of this program that must come back as it was. */
static volatile unsigned long pattern[4096];

int main(void)
{
	if (!booted_with("resume=/dev/tblk0"))
		return 0;
	mkdir("/sys", 0755);
	mkdir("/proc", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int mounted_proc = mount("proc", "/proc", "proc", 0, NULL) == 0;

	char text[64];
	CHECK(slurp_line("/sys/block/tblk0/dev", text, sizeof(text)) > 0);
	unsigned int major = 0, minor = 0;
	CHECK(sscanf(text, "%u:%u", &major, &minor) == 2);
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFBLK | 0600, makedev(major, minor)));
	CHECK_EQ(bb("busybox mkswap %s", NODE), 0);
	CHECK_OK(swapon(NODE, 0));

	int fd = open(FILE_BEFORE, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "written before hibernating\n", 27), 27);
	CHECK_OK(close(fd));
	for (unsigned long i = 0; i < 4096; i++)
		pattern[i] = i * 0x9e3779b97f4a7c15UL;

	CHECK_OK(put_text("/sys/power/disk", "reboot"));
	printf("hibernate_resume: hibernating\n");
	fflush(stdout);
	/* Returns in the restored system. */
	CHECK_OK(put_text("/sys/power/state", "disk"));
	printf("hibernate_resume: running again\n");
	fflush(stdout);

	CHECK(slurp_line(FILE_BEFORE, text, sizeof(text)) > 0);
	CHECK(strncmp(text, "written before hibernating", 26) == 0);
	unsigned long wrong = 0;
	for (unsigned long i = 0; i < 4096; i++)
		wrong += pattern[i] != i * 0x9e3779b97f4a7c15UL;
	CHECK_EQ(wrong, 0);
	/* The area is a swap area again. */
	CHECK_OK(swapoff(NODE));
	unlink(FILE_BEFORE);
	unlink(NODE);
	if (mounted_proc)
		umount("/proc");
	if (mounted_sys)
		umount("/sys");
	return check_result();
}
