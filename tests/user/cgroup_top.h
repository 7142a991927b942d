/*
 * What the control-group test programs share: their tmpfs at
 * /sys/fs/cgroup, with /proc and /sys mounted first where the runner left
 * them out, and a control file compared whole with its expected text.
 */
#ifndef VARNO_USER_CGROUP_TOP_H
#define VARNO_USER_CGROUP_TOP_H

#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"

#define TOP "/sys/fs/cgroup"

/* What mount_top mounted, for the programs after this one. */
static int mounted_proc, mounted_sys;

static inline void mount_top(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0) {
		mkdir("/proc", 0755);
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
		mounted_proc = 1;
	}
	if (stat("/sys/fs", &st) != 0) {
		mkdir("/sys", 0755);
		CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
		mounted_sys = 1;
	}
	CHECK_OK(stat(TOP, &st));
	CHECK_OK(mount("tmpfs", TOP, "tmpfs", 0, "mode=755"));
}

static inline void unmount_top(void)
{
	CHECK_OK(umount(TOP));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	if (mounted_proc)
		CHECK_OK(umount("/proc"));
}

/* Whether the file reads `want` whole; says what it read when not. */
static inline int file_is(const char *path, const char *want)
{
	char buf[1024];
	if (slurp(path, buf, sizeof(buf)) < 0) {
		printf("%s: errno %d, expected '%s'\n", path, errno, want);
		return 0;
	}
	if (strcmp(buf, want)) {
		printf("%s reads '%s', expected '%s'\n", path, buf, want);
		return 0;
	}
	return 1;
}

#endif
