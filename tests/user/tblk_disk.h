/*
 * Test disks made through the tblk control file of debugfs, and their
 * nodes in a devtmpfs the test mounted.
 */
#ifndef VARNO_USER_TBLK_DISK_H
#define VARNO_USER_TBLK_DISK_H

#include <stdio.h>
#include <unistd.h>

#include "file_text.h"

/* The most tblk disks a test looks through for the one it made. */
#define TBLK_DISKS 64

/* Writes an "add" line to the control file and names in `name` the disk it
 * made: the first tblkN not there before. 0, or -1 when the write failed
 * (errno kept) or no new disk showed. */
static inline int tblk_add(const char *control, const char *line, char *name, size_t size)
{
	int before[TBLK_DISKS];
	char path[64];
	for (int i = 0; i < TBLK_DISKS; i++) {
		snprintf(path, sizeof(path), "/sys/block/tblk%d", i);
		before[i] = access(path, F_OK) == 0;
	}
	if (write_text(control, line))
		return -1;
	for (int i = 0; i < TBLK_DISKS; i++) {
		snprintf(path, sizeof(path), "/sys/block/tblk%d", i);
		if (!before[i] && access(path, F_OK) == 0) {
			snprintf(name, size, "tblk%d", i);
			return 0;
		}
	}
	return -1;
}

/* tblk_add, and the path of the disk's node under devdir in `dev`, once
 * the node is there: 0 or -1. */
static inline int tblk_add_node(const char *control, const char *line, const char *devdir, char *dev, size_t size)
{
	char name[16];
	if (tblk_add(control, line, name, sizeof(name)))
		return -1;
	snprintf(dev, size, "%s/%s", devdir, name);
	return path_appears(dev) ? 0 : -1;
}

#endif
