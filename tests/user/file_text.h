/*
 * Whole-file reads and one-call writes of small text files (proc, sysfs).
 */
#ifndef VARNO_USER_FILE_TEXT_H
#define VARNO_USER_FILE_TEXT_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Reads what is left of an open file into buf (NUL-terminated); its
 * length. The descriptor stays open. */
static inline ssize_t slurp_fd(int fd, char *buf, size_t size)
{
	size_t got = 0;
	for (;;) {
		ssize_t n = read(fd, buf + got, size - 1 - got);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	buf[got] = 0;
	return (ssize_t)got;
}

/* Reads a whole file into buf (NUL-terminated); its length or -1. */
static inline ssize_t slurp(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t got = slurp_fd(fd, buf, size);
	close(fd);
	return got;
}

/* One read of path into buf (NUL-terminated), for files whose reads are
 * looked at one by one; the read's count, or -1. */
static inline ssize_t read_once(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

/* Reads a file of one line into buf without its newline; its length or -1. */
static inline ssize_t slurp_line(const char *path, char *buf, size_t size)
{
	ssize_t n = slurp(path, buf, size);
	if (n > 0 && buf[n - 1] == '\n')
		buf[--n] = '\0';
	return n;
}

/* The state letter of a /proc stat file, the field after the name in
 * parentheses ('S', 'D', 'Z'...); '?' when the file cannot be read. */
static inline char stat_state(const char *path)
{
	char line[512];
	if (slurp(path, line, sizeof(line)) <= 0)
		return '?';
	const char *p = strrchr(line, ')');
	return p && p[1] == ' ' ? p[2] : '?';
}

/* The number a small file (a sysctl, say) starts with, or -1 when it
 * cannot be read or is empty. */
static inline long read_number(const char *path)
{
	char buf[32];
	return slurp(path, buf, sizeof(buf)) > 0 ? atol(buf) : -1;
}

/* Writes len bytes in one call to path opened with flags (a file it
 * creates gets mode 0644); the write's result (errno kept). */
static inline ssize_t put_flags(const char *path, int flags, const char *text, size_t len)
{
	int fd = open(path, flags, 0644);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, len);
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

/* Writes len bytes to path in one call; the write's result (errno kept). */
static inline ssize_t put_len(const char *path, const char *text, size_t len)
{
	return put_flags(path, O_WRONLY, text, len);
}

static inline ssize_t put(const char *path, const char *text)
{
	return put_len(path, text, strlen(text));
}

/* Writes text in one call: 0 when all of it went, else -1 (errno kept). */
static inline int write_text(const char *path, const char *text)
{
	const size_t len = strlen(text);
	return put_len(path, text, len) == (ssize_t)len ? 0 : -1;
}

/* Writes text in one call: 0 when all of it went, else the errno (EIO
 * for a short write that set none). */
static inline int write_text_error(const char *path, const char *text)
{
	errno = 0;
	if (write_text(path, text) == 0)
		return 0;
	return errno ? errno : EIO;
}

/* The same into a file made or emptied first. */
static inline int create_text(const char *path, const char *text)
{
	const size_t len = strlen(text);
	return put_flags(path, O_WRONLY | O_CREAT | O_TRUNC, text, len) == (ssize_t)len ? 0 : -1;
}

/* The number on the line of a small file that starts with name and a
 * colon or a space ("MemFree:" of /proc/meminfo, "nr_free_pages " of
 * /proc/vmstat); -1 when the file or the line is missing. */
static inline long file_field(const char *path, const char *name)
{
	char buf[16384];
	if (slurp(path, buf, sizeof(buf)) <= 0)
		return -1;
	size_t len = strlen(name);
	for (char *p = buf; (p = strstr(p, name)); p += len)
		if ((p == buf || p[-1] == '\n') && (p[len] == ' ' || p[len] == ':'))
			return strtol(p + len + 1, NULL, 10);
	return -1;
}

/* Waits until the path exists (a node devtmpfs makes with a device's
 * uevent, a mark another process leaves), about ten seconds at the most:
 * whether it came. */
static inline int path_appears(const char *path)
{
	for (int i = 0; i < 10000; i++) {
		if (access(path, F_OK) == 0)
			return 1;
		usleep(1000);
	}
	return 0;
}

/* Whether a bitmap as the kernel prints it ("0000,00000004\n") is value. */
static inline int mask_is(const char *text, unsigned long long value)
{
	char digits[256];
	size_t n = 0;
	for (const char *p = text; *p && *p != '\n' && n + 1 < sizeof(digits); p++)
		if (*p != ',')
			digits[n++] = *p;
	digits[n] = 0;
	const char *tail = n > 16 ? digits + n - 16 : digits;
	for (const char *p = digits; p < tail; p++)
		if (*p != '0')
			return 0;
	return n > 0 && strtoull(tail, NULL, 16) == value;
}

/* The text of a small file, in a buffer the next call reuses; NULL when
 * the file cannot be opened. */
static inline char *read_text_or_null(const char *path)
{
	static char text[65536];
	return slurp(path, text, sizeof(text)) < 0 ? NULL : text;
}

/* The same, empty when the file cannot be opened. */
static inline const char *read_text(const char *path)
{
	const char *text = read_text_or_null(path);
	return text ? text : "";
}

#endif
