/* Debian's strace, a dynamic program run by its loader with its shared
 * libraries, traces a static program and the child it starts (-f): the
 * calls come out decoded, with their arguments and results. */
#include <fcntl.h>
#include <sys/wait.h>

#include "check.h"

#define TRACE_FILE "/tmp/strace.out"

int main(void)
{
	if (access("/bin/strace", X_OK)) {
		printf("skip: /bin/strace is not in the archive (scripts/setup.sh installs Debian's strace)\n");
		return 0;
	}
	pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/strace", "strace", "-f", "-s", "128", "-o", TRACE_FILE, "/bin/busybox", "sh", "-c",
		      "echo traced; /bin/busybox true; echo done", (char *)NULL);
		_exit(127);
	}
	CHECK_CHILD_OK(pid);

	static char trace[65536];
	int fd = open(TRACE_FILE, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = fd >= 0 ? read(fd, trace, sizeof(trace) - 1) : 0;
	if (fd >= 0)
		close(fd);
	trace[n > 0 ? n : 0] = 0;

	static const char *const expected[] = {
		"execve(\"/bin/busybox\", [\"/bin/busybox\", \"sh\", \"-c\", \"echo traced; /bin/busybox true; echo done\"]",
		"write(1, \"traced\\n\", 7)",
		"clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD",
		"execve(\"/bin/busybox\", [\"/bin/busybox\", \"true\"]",
		"--- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED",
		"write(1, \"done\\n\", 5)",
		"exit_group(0)",
		"+++ exited with 0 +++",
	};
	int missing = 0;
	for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
		if (!strstr(trace, expected[i])) {
			printf("not in the trace: %s\n", expected[i]);
			missing++;
		}
	}
	CHECK_EQ(missing, 0);
	if (missing || check_failures)
		printf("the trace:\n%s\n", trace);
	return check_result();
}
