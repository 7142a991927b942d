/*
 * File systems a test program mounts for itself. The tests of one boot run
 * one after the other in the same tree: what a program mounts it unmounts
 * before it ends, and a file system an earlier program left mounted is left
 * as it is.
 */
#ifndef VARNO_USER_TEST_MOUNTS_H
#define VARNO_USER_TEST_MOUNTS_H

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"

/* The directories this program mounted, most recent last. */
static const char *test_mounted[8];
static int test_mounted_count;

/* Records dir as mounted by this program, for test_unmount_all. */
static inline void test_mounted_here(const char *dir)
{
	if (test_mounted_count < (int)(sizeof(test_mounted) / sizeof(test_mounted[0])))
		test_mounted[test_mounted_count++] = dir;
}

/* Mounts a file system of the given type (its source named as the type) on
 * dir, made first with mode if missing; a failure is a failed check.
 * Whether it is mounted now. */
static inline int test_mount(const char *dir, mode_t mode, const char *type)
{
	mkdir(dir, mode);
	int ok = mount(type, dir, type, 0, NULL) == 0;
	CHECK(ok);
	if (ok)
		test_mounted_here(dir);
	return ok;
}

/* The same, only when probe is missing (the file system is not there yet).
 * Whether this call mounted it. */
static inline int test_mount_unless(const char *probe, const char *dir, mode_t mode, const char *type)
{
	if (access(probe, F_OK) == 0)
		return 0;
	return test_mount(dir, mode, type);
}

/* Mounts a file system that this program and the later ones share and
 * none unmounts, unless it is mounted there already (EBUSY); a failure is a
 * failed check. Whether it is there now. */
static inline int test_mount_kept(const char *dir, mode_t mode, const char *type)
{
	mkdir(dir, mode);
	int ok = mount(type, dir, type, 0, NULL) == 0 || errno == EBUSY;
	CHECK(ok);
	return ok;
}

/* sysfs on /sys and debugfs in it, mounted for this program unless they
 * are there already; debugfs failing for another reason than that is a
 * failed check. test_unmount_all takes down the ones this call mounted. */
static inline void test_mount_debugfs(void)
{
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) == 0)
		test_mounted_here("/sys");
	if (mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0)
		test_mounted_here("/sys/kernel/debug");
	else
		CHECK(errno == EBUSY);
}

/* Unmounts what test_mount and test_mount_debugfs mounted, the latest
 * first; how many unmounts failed. */
static inline int test_unmount_all(void)
{
	int failed = 0;
	while (test_mounted_count > 0)
		failed += umount(test_mounted[--test_mounted_count]) != 0;
	return failed;
}

#endif
