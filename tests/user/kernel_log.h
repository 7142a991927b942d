/*
 * The kernel log as a test reads it: /dev/kmsg opened at its end, so only
 * the records written after the open are seen, and read without blocking
 * up to the newest.
 */
#ifndef VARNO_USER_KERNEL_LOG_H
#define VARNO_USER_KERNEL_LOG_H

#include <errno.h>
#include <fcntl.h>
#include <string.h>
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

#endif
