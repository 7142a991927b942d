/*
 * The test modules the archive carries, loaded and removed by name.
 */
#ifndef VARNO_USER_TEST_MODULES_H
#define VARNO_USER_TEST_MODULES_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MODDIR "/lib/modules/0.1.0/kernel/"

/* Loads MODDIR/name.ko with no parameters: finit_module's result, or -1
 * when the file does not open. */
static inline long load(const char *name)
{
	char path[128];
	snprintf(path, sizeof(path), MODDIR "%s.ko", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long r = syscall(SYS_finit_module, fd, "", 0);
	close(fd);
	return r;
}

static inline long unload(const char *name)
{
	return syscall(SYS_delete_module, name, 0);
}

#endif
