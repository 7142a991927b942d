/*
 * The test pair's debugfs files: a frame written as hex to an end's
 * "inject" file arrives as received on that end, and its "log" holds a
 * line per frame sent or received.
 */
#ifndef VARNO_USER_TPAIR_DEBUG_H
#define VARNO_USER_TPAIR_DEBUG_H

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "file_text.h"

#define TPAIR_DEBUG "/sys/kernel/debug/tpair/"

/* Mounts sysfs on /sys and debugfs in it, where the pair's files are; a
 * failure is a failed check. */
static inline void tpair_debug_mount(void)
{
	mkdir("/sys", 0755);
	CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	CHECK_OK(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL));
}

/* Injects one frame given as hex text: 0, the write's -errno, or -EIO
 * when only part of the text was taken. */
static inline int tpair_inject(const char *end, const char *hex)
{
	char path[96];
	snprintf(path, sizeof(path), TPAIR_DEBUG "%s/inject", end);
	ssize_t n = put(path, hex);
	return n < 0 ? -errno : n == (ssize_t)strlen(hex) ? 0 : -EIO;
}

/* The number of times `needle` stands in the end's log. */
static inline int tpair_log_count(const char *end, const char *needle)
{
	static char text[8192];
	char path[96];
	snprintf(path, sizeof(path), TPAIR_DEBUG "%s/log", end);
	if (slurp(path, text, sizeof(text)) < 0)
		text[0] = '\0';
	int count = 0;
	for (const char *p = text; (p = strstr(p, needle)) != NULL; p++)
		count++;
	return count;
}

#endif
