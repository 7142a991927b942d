/*
 * Children of the namespace tests: a fork with extra clone flags, the
 * reaping of a child into one number, and a function run in a child whose
 * check verdict comes back. Include after check.h.
 */
#ifndef VARNO_USER_CHILD_RUN_H
#define VARNO_USER_CHILD_RUN_H

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* fork with extra clone flags: the child runs on a copy of the stack. */
static inline pid_t fork_with(unsigned long flags)
{
	return (pid_t)syscall(SYS_clone, flags | SIGCHLD, NULL, NULL, NULL, NULL);
}

/* Waits for pid; its exit code, or 100 + the signal that killed it. */
static inline int reap(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, __WALL) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

/* Runs fn in a child; its check verdict. */
static inline int in_child(void (*fn)(void))
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		fn();
		_exit(check_result());
	}
	return reap(pid);
}

#endif
