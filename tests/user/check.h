/*
 * Checks for the user-space test programs. A failed check prints its place,
 * its expression and errno, and counts; the program's exit status is the
 * verdict (0: every check held).
 */
#ifndef VARNO_USER_CHECK_H
#define VARNO_USER_CHECK_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int check_failures;

/* Output goes out line by line: a program stopped at its time limit
 * leaves every line it printed. */
__attribute__((constructor)) static void check_line_buffered(void)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
}

/* The errno printed is the one the failed condition left (a failed call's). */
#define CHECK(cond)                                                                   \
	do {                                                                          \
		if (!(cond)) {                                                        \
			int check_errno_ = errno;                                     \
			printf("%s:%d: check failed: %s (errno %d: %s)\n", __FILE__, \
			       __LINE__, #cond, check_errno_, strerror(check_errno_));  \
			fflush(stdout);                                               \
			check_failures++;                                             \
		}                                                                     \
	} while (0)

/* A call that must fail with the given errno. */
#define CHECK_ERR(call, err)                                                          \
	do {                                                                          \
		errno = 0;                                                            \
		long check_ret_ = (long)(call);                                       \
		int check_errno_ = errno;                                             \
		if (check_ret_ != -1 || check_errno_ != (err)) {                      \
			printf("%s:%d: %s gave %ld errno %d (%s), expected errno %d\n", \
			       __FILE__, __LINE__, #call, check_ret_, check_errno_,   \
			       strerror(check_errno_), (err));                        \
			fflush(stdout);                                               \
			check_failures++;                                             \
		}                                                                     \
	} while (0)

/* A call that must not return -1. */
#define CHECK_OK(call) CHECK((long)(call) != -1)

#define CHECK_EQ(a, b)                                                                \
	do {                                                                          \
		long long check_a_ = (long long)(a), check_b_ = (long long)(b);       \
		if (check_a_ != check_b_) {                                           \
			printf("%s:%d: check failed: %s == %s (%lld vs %lld, errno %d)\n", \
			       __FILE__, __LINE__, #a, #b, check_a_, check_b_, errno); \
			fflush(stdout);                                               \
			check_failures++;                                             \
		}                                                                     \
	} while (0)

/* Waits for the child pid, which must have exited with status 0. */
#define CHECK_CHILD_OK(pid)                                                           \
	do {                                                                          \
		pid_t check_pid_ = (pid);                                             \
		int check_status_ = -1;                                               \
		if (waitpid(check_pid_, &check_status_, 0) != check_pid_ ||           \
		    !WIFEXITED(check_status_) || WEXITSTATUS(check_status_) != 0) {   \
			printf("%s:%d: child %s ended with status 0x%x (errno %d)\n", \
			       __FILE__, __LINE__, #pid, check_status_, errno);       \
			fflush(stdout);                                               \
			check_failures++;                                             \
		}                                                                     \
	} while (0)

static inline int check_result(void)
{
	fflush(stdout);
	return check_failures ? 1 : 0;
}

#endif
