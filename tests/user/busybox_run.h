/* Running busybox from a test program and capturing what it prints. */
#ifndef BUSYBOX_RUN_H
#define BUSYBOX_RUN_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

static char out[16384];

/* Runs busybox with the words of `cmd` (split on spaces); its exit status,
 * with its standard output and error in `out`. */
static int bb(const char *fmt, ...)
{
	char cmd[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(cmd, sizeof(cmd), fmt, ap);
	va_end(ap);
	char *argv[32];
	int argc = 0;
	for (char *w = strtok(cmd, " "); w && argc < 31; w = strtok(NULL, " "))
		argv[argc++] = w;
	argv[argc] = NULL;

	int fds[2];
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		close(fds[0]);
		execv("/bin/busybox", argv);
		_exit(127);
	}
	close(fds[1]);
	size_t have = 0;
	long n;
	while (have < sizeof(out) - 1 && (n = read(fds[0], out + have, sizeof(out) - 1 - have)) > 0)
		have += (size_t)n;
	out[have] = '\0';
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

/* The command succeeds and prints exactly `want`. */
static inline void expect_output(const char *cmd, const char *want)
{
	int status = bb("%s", cmd);
	if (status != 0 || strcmp(out, want) != 0) {
		printf("`%s`: status %d, output:\n%s(expected:)\n%s", cmd, status, out, want);
		check_failures++;
	}
}

/* busybox httpd serving dir on a free port, and busybox wget fetching its
 * index.html (holding page) through host (an address as a URL writes it,
 * "[::1]" for IPv6) until the server answers; the server is stopped at the
 * end. The fetched page is checked against page. */
static inline void httpd_serves(const char *dir, int port, const char *host, const char *page)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/index.html", dir);
	mkdir(dir, 0755);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, page, strlen(page)), (long)strlen(page));
	close(fd);
	pid_t pid = fork();
	if (pid == 0) {
		char p[16];
		snprintf(p, sizeof(p), "%d", port);
		execl("/bin/busybox", "busybox", "httpd", "-f", "-p", p, "-h", dir, (char *)NULL);
		_exit(127);
	}
	int status = 1;
	for (int tries = 0; tries < 100000 && status; tries++) {
		status = bb("busybox wget -q -O - http://%s:%d/index.html", host, port);
		if (status)
			usleep(1000);
	}
	CHECK_EQ(status, 0);
	CHECK(strcmp(out, page) == 0);
	kill(pid, SIGTERM);
	waitpid(pid, &status, 0);
	unlink(path);
	rmdir(dir);
}

/* busybox nc -l on the wildcard address at `port`, reading /dev/null and
 * printing into a pipe: the listener's pid, with the pipe's reading end in
 * *printed. */
static inline pid_t nc_listener(int port, int *printed)
{
	int fds[2];
	CHECK_OK(pipe(fds));
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		dup2(fds[1], 1);
		close(fds[0]);
		char p[16];
		snprintf(p, sizeof(p), "%d", port);
		execl("/bin/busybox", "busybox", "nc", "-l", "-p", p, (char *)NULL);
		_exit(127);
	}
	close(fds[1]);
	*printed = fds[0];
	return pid;
}

/* What the listener printed, up to its end, is `want`; the listener is
 * waited for. */
static inline void nc_listener_printed(pid_t pid, int printed, const char *want)
{
	char buf[64] = {0};
	long have = 0, n;
	while (have < (long)sizeof(buf) - 1 && (n = read(printed, buf + have, sizeof(buf) - 1 - have)) > 0)
		have += n;
	CHECK(strcmp(buf, want) == 0);
	close(printed);
	int status;
	waitpid(pid, &status, 0);
}

/* The network device `name` exists. */
static inline int link_exists(const char *name)
{
	return bb("ip link show %s", name) == 0;
}

#endif
