/*
 * The triple-build check: compat_calls built as a 64-bit, a 32-bit and an
 * x32 program must print the same lines. The x32 build runs only when the
 * kernel was started with syscall.x32=1; otherwise its calls are refused
 * and it is left out.
 */
#include <fcntl.h>
#include <sys/wait.h>

#include "check.h"

#define OUT_MAX 8192

/* Runs path with its output captured; the output's length, or -1. */
static long run_capture(const char *path, char *out, long size, int *status)
{
	int p[2];
	if (pipe(p))
		return -1;
	pid_t child = fork();
	if (child == 0) {
		dup2(p[1], 1);
		close(p[0]);
		close(p[1]);
		execl(path, path, (char *)NULL);
		_exit(127);
	}
	close(p[1]);
	long len = 0;
	for (long n; len < size - 1 && (n = read(p[0], out + len, (size_t)(size - 1 - len))) > 0;)
		len += n;
	out[len] = 0;
	close(p[0]);
	waitpid(child, status, 0);
	return len;
}

static int x32_enabled(void)
{
	char line[1024] = {0};
	int fd = open("/proc/cmdline", O_RDONLY);
	if (fd < 0)
		return 0;
	long n = read(fd, line, sizeof(line) - 1);
	close(fd);
	return n > 0 && strstr(line, "syscall.x32=1") != NULL;
}

int main(void)
{
	static char native[OUT_MAX], other[OUT_MAX];
	int status = -1;
	long len = run_capture("/tests/compat_calls", native, OUT_MAX, &status);
	CHECK(len > 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	const char *builds[] = {"/tests/compat_calls_m32", x32_enabled() ? "/tests/compat_calls_mx32" : NULL};
	for (unsigned i = 0; i < sizeof(builds) / sizeof(builds[0]); i++) {
		if (!builds[i])
			continue;
		status = -1;
		run_capture(builds[i], other, OUT_MAX, &status);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		if (strcmp(native, other)) {
			/* The first line that differs, from both builds. */
			const char *a = native, *b = other;
			while (*a && *a == *b) {
				const char *na = strchr(a, '\n'), *nb = strchr(b, '\n');
				if (!na || !nb || na - a != nb - b || strncmp(a, b, (size_t)(na - a)))
					break;
				a = na + 1;
				b = nb + 1;
			}
			printf("%s differs from the 64-bit build:\n64-bit: %.*s\n%s: %.*s\n", builds[i],
			       (int)strcspn(a, "\n"), a, builds[i], (int)strcspn(b, "\n"), b);
			check_failures++;
		}
	}
	return check_result();
}
