/* Running busybox from a test program and capturing what it prints. */
#ifndef BUSYBOX_RUN_H
#define BUSYBOX_RUN_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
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

/* The network device `name` exists. */
static inline int link_exists(const char *name)
{
	return bb("ip link show %s", name) == 0;
}

#endif
