/* Reading and writing the tracing files, and reading trace_pipe until a
 * line holds a text, for the trace event tests. */
#ifndef VARNO_USER_TRACE_FILES_H
#define VARNO_USER_TRACE_FILES_H

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#define T "/sys/kernel/debug/tracing/"

static inline long read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t len = 0;
	for (;;) {
		ssize_t r = read(fd, buf + len, size - 1 - len);
		if (r <= 0)
			break;
		len += (size_t)r;
	}
	buf[len] = 0;
	close(fd);
	return (long)len;
}

/* One write of text with the given open flags: 0, the errno of a
 * refusal, or -1 if the write was short. */
static inline int write_flags(const char *path, const char *text, int flags)
{
	int fd = open(path, O_WRONLY | flags);
	if (fd < 0)
		return errno;
	ssize_t r = write(fd, text, strlen(text));
	int err = r < 0 ? errno : r == (ssize_t)strlen(text) ? 0 : -1;
	close(fd);
	return err;
}

static inline int write_file(const char *path, const char *text) { return write_flags(path, text, 0); }

/* Reads the pipe until a line holds the text: 1, or 0 at its end. */
static inline int pipe_until(int fd, const char *text)
{
	static char buf[65536];
	static size_t len;
	for (;;) {
		char *nl;
		while ((nl = memchr(buf, '\n', len)) != NULL) {
			*nl = 0;
			int found = strstr(buf, text) != NULL;
			size_t used = (size_t)(nl + 1 - buf);
			memmove(buf, nl + 1, len - used);
			len -= used;
			if (found)
				return 1;
		}
		if (len == sizeof(buf))
			len = 0;
		ssize_t r = read(fd, buf + len, sizeof(buf) - len);
		if (r <= 0)
			return 0;
		len += (size_t)r;
	}
}

#endif
