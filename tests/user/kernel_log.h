/*
 * The kernel log as a test reads it: /dev/kmsg opened at its end, so only
 * the records written after the open are seen, and read without blocking
 * up to the newest.
 */
#ifndef VARNO_USER_KERNEL_LOG_H
#define VARNO_USER_KERNEL_LOG_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

/* A reader placed after the newest record, or -1. */
static inline int kernel_log_open(void)
{
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd >= 0 && lseek(fd, 0, SEEK_END) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Reads the records written since fd was last read; counts[i] grows by
 * how many of them hold needles[i]. */
static inline void kernel_log_count_each(int fd, const char *const *needles, int *counts, int n)
{
	char record[1024];
	for (;;) {
		ssize_t got = read(fd, record, sizeof(record) - 1);
		if (got < 0 && errno == EPIPE)
			continue; /* records overwritten meanwhile */
		if (got <= 0)
			break;
		record[got] = '\0';
		for (int i = 0; i < n; i++)
			counts[i] += strstr(record, needles[i]) != NULL;
	}
}

/* How many records written since fd was last read hold needle. */
static inline int kernel_log_count(int fd, const char *needle)
{
	int count = 0;
	kernel_log_count_each(fd, &needle, &count, 1);
	return count;
}

/* Whether a record written since fd was last read holds needle. */
static inline int kernel_log_says(int fd, const char *needle)
{
	return kernel_log_count(fd, needle) > 0;
}

/* Sets kernel.printk_ratelimit (seconds) to value, /proc mounted for the
 * moment when nobody has; the interval it had, or -1 on failure. */
static inline long kernel_log_swap_ratelimit(const char *value)
{
	static const char path[] = "/proc/sys/kernel/printk_ratelimit";
	struct stat st;
	int own_proc = 0;
	if (stat(path, &st) != 0) {
		mkdir("/proc", 0555);
		own_proc = mount("proc", "/proc", "proc", 0, NULL) == 0;
	}
	long was = -1;
	char text[24];
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t got = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	if (fd >= 0)
		close(fd);
	fd = got > 0 ? open(path, O_WRONLY | O_CLOEXEC) : -1;
	if (fd >= 0) {
		if (write(fd, value, strlen(value)) == (ssize_t)strlen(value)) {
			text[got] = '\0';
			was = atol(text);
		}
		close(fd);
	}
	if (own_proc)
		umount("/proc");
	return was;
}

/* The shared printk rate limit lifted: an interval of 0 lets every
 * message through, so a message the kernel sends only once cannot be lost
 * because earlier tests used up the burst. Returns the interval for
 * kernel_log_restore_ratelimit, or -1 when it could not be lifted. */
static inline long kernel_log_lift_ratelimit(void)
{
	return kernel_log_swap_ratelimit("0");
}

static inline void kernel_log_restore_ratelimit(long interval)
{
	char text[24];
	if (interval >= 0 && snprintf(text, sizeof(text), "%ld", interval) > 0)
		kernel_log_swap_ratelimit(text);
}

#endif
