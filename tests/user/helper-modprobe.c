/*
 * Installed as /sbin/modprobe in the test archive: appends one line with
 * its arguments and its environment to /tmp/modprobe.log, each word in
 * brackets, and answers as a loader that has no such module (status 1).
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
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
	int fd = open("/tmp/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return 2;
	if (write(fd, line, n) != (ssize_t)n)
		return 3;
	close(fd);
	return 1;
}
