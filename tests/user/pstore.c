/*
 * The persistent store as user space sees it.
 *
 * Always: the pstore file system mounts on /sys/fs/pstore; mount options
 * other than kmsg_bytes, and a kmsg_bytes that is not a number, are
 * ignored, not refused.
 *
 * With "pstore_region=ADDR" on the boot line (a boot that also reserves
 * memmap=1M$ADDR, sets oops=panic and panic=N, and lets a reset
 * reboot the machine): loads the RAM test back end with crash=1. On the
 * first boot the back end finds its region empty and oopses, the log is
 * saved and the machine resets warm. On the boot after, the region holds
 * the records, the back end does not oops, and the last oops shows as a
 * dmesg file, uncompressed; unlinking the files erases the records, so a
 * new mount shows none.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "check.h"
#include "test_mounts.h"
#include "test_modules.h"

#define MNT "/sys/fs/pstore"

static char text[65536];

static long slurp(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t have = 0;
	long n;
	while (have < size - 1 && (n = read(fd, buf + have, size - 1 - have)) > 0)
		have += (size_t)n;
	buf[have] = '\0';
	close(fd);
	return (long)have;
}

/* The names of the files of the mounted store, as one string. */
static int list_records(char *names, size_t size)
{
	DIR *d = opendir(MNT);
	CHECK(d != NULL);
	if (!d)
		return -1;
	int n = 0;
	names[0] = '\0';
	struct dirent *e;
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		strncat(names, e->d_name, size - strlen(names) - 2);
		strcat(names, "\n");
		n++;
	}
	closedir(d);
	return n;
}

static void mount_options(void)
{
	/* Unknown options and a value that is not a number are ignored. */
	static const char *const options[] = {"nosuch=1", "kmsg_bytes=12x", "kmsg_bytes=", "kmsg_bytes=20000",
					      "kmsg_bytes=20000,bogus"};
	for (unsigned i = 0; i < sizeof(options) / sizeof(options[0]); i++) {
		if (mount("pstore", MNT, "pstore", 0, options[i])) {
			printf("mount -o %s: errno %d\n", options[i], errno);
			check_failures++;
			continue;
		}
		CHECK(slurp("/proc/mounts", text, sizeof(text)) > 0);
		CHECK(strstr(text, "pstore " MNT " pstore ") != NULL);
		CHECK_OK(umount(MNT));
	}
	/* Back to the default dump size. */
	CHECK_OK(mount("pstore", MNT, "pstore", 0, "kmsg_bytes=10240"));
	CHECK_OK(umount(MNT));
}

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	test_mount_unless("/sys/fs", "/sys", 0555, "sysfs");
	mount_options();

	CHECK(slurp("/proc/cmdline", text, sizeof(text)) > 0);
	const char *word = strstr(text, "pstore_region=");
	if (!word) {
		printf("no reserved region on the boot line: mount options only\n");
		test_unmount_all();
		return check_result();
	}
	unsigned long region = strtoul(word + strlen("pstore_region="), NULL, 0);
	CHECK(region != 0);

	char args[64];
	snprintf(args, sizeof(args), "region=%#lx crash=1", region);
	int fd = open(MODDIR "kmt_pstore_ram.ko", O_RDONLY);
	CHECK(fd >= 0);
	printf("loading the back end (it oopses when its region is empty)\n");
	/* On the first boot the machine resets inside this call. */
	CHECK_OK(syscall(SYS_finit_module, fd, args, 0));
	close(fd);

	CHECK_OK(mount("pstore", MNT, "pstore", 0, ""));
	char names[4096];
	int n = list_records(names, sizeof(names));
	printf("records:\n%s", names);
	CHECK(n >= 1);
	CHECK(strstr(names, "dmesg-ramtest-") != NULL);
	/* Every log record inflated: none is left compressed. */
	CHECK(strstr(names, ".enc.z") == NULL);

	/* The oops, with its header and the module's last words. */
	int found_oops = 0;
	for (char *line = strtok(names, "\n"); line; line = strtok(NULL, "\n")) {
		char path[300];
		snprintf(path, sizeof(path), MNT "/%s", line);
		struct stat st;
		CHECK_OK(stat(path, &st));
		CHECK_EQ(st.st_mode & 07777, 0444);
		static char record[65536];
		long len = slurp(path, record, sizeof(record));
		CHECK(len > 0 && len == st.st_size);
		if (!strncmp(record, "Oops#1 Part1\n", 13) && strstr(record, "kmt_pstore_ram: oopsing on request"))
			found_oops = 1;
		CHECK_OK(unlink(path));
	}
	CHECK(found_oops);
	CHECK_EQ(list_records(text, sizeof(text)), 0);
	CHECK_OK(umount(MNT));

	/* Erased from the back end: a new mount shows nothing. */
	CHECK_OK(mount("pstore", MNT, "pstore", 0, ""));
	CHECK_EQ(list_records(text, sizeof(text)), 0);
	CHECK_OK(umount(MNT));
	test_unmount_all();
	return check_result();
}
