/*
 * For the helper programs the kernel starts: appends one line with the
 * program's arguments and its environment, each word in brackets, to a
 * log file the test reads back. 0, or 2 when the file cannot be opened and
 * 3 when the line cannot be written.
 */
#ifndef VARNO_USER_HELPER_LOG_H
#define VARNO_USER_HELPER_LOG_H

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

extern char **environ;

static int log_invocation(const char *path, int argc, char **argv)
{
	char line[1024];
	size_t n = 0;
	for (int i = 0; i < argc && n < sizeof(line); i++)
		n += (size_t)snprintf(line + n, sizeof(line) - n, "[%s]", argv[i]);
	if (n < sizeof(line))
		n += (size_t)snprintf(line + n, sizeof(line) - n, " |");
	for (char **e = environ; *e && n < sizeof(line); e++)
		n += (size_t)snprintf(line + n, sizeof(line) - n, "[%s]", *e);
	if (n < sizeof(line))
		n += (size_t)snprintf(line + n, sizeof(line) - n, "\n");
	if (n > sizeof(line))
		n = sizeof(line);
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return 2;
	int ok = write(fd, line, n) == (ssize_t)n;
	close(fd);
	return ok ? 0 : 3;
}

#endif
