/*
 * Whether the kernel's command line holds a word, read from /proc/cmdline
 * (mounted for the moment when nobody has).
 */
#ifndef VARNO_USER_BOOT_LINE_H
#define VARNO_USER_BOOT_LINE_H

#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

static inline int booted_with(const char *option)
{
	struct stat st;
	int own_proc = 0;
	if (stat("/proc/cmdline", &st) != 0) {
		mkdir("/proc", 0555);
		if (mount("proc", "/proc", "proc", 0, NULL) == 0)
			own_proc = 1;
	}
	char buf[1024] = {0};
	int fd = open("/proc/cmdline", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (own_proc)
		umount("/proc");
	return n > 0 && strstr(buf, option) != NULL;
}

#endif
