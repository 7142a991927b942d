/* Running a command line through busybox's shell. */
#ifndef BUSYBOX_SH_H
#define BUSYBOX_SH_H

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

/* The shell's exit status for `cmd` (printed when not 0), or -1 when it
 * did not exit. */
static int sh(const char *cmd)
{
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"busybox", "sh", "-c", (char *)cmd, NULL};
		char *envp[] = {"PATH=/bin", "HOME=/", NULL};
		execve("/bin/busybox", argv, envp);
		_exit(121);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	if (WEXITSTATUS(status))
		printf("'%s' exited with %d\n", cmd, WEXITSTATUS(status));
	return WEXITSTATUS(status);
}

#endif
