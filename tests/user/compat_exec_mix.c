/*
 * 32-bit and 64-bit processes side by side (built -m32 -static): this
 * program, its GS register holding its TLS selector, forks children that
 * exec 64-bit and 32-bit programs over and over while a busy 32-bit and a
 * busy 64-bit process keep the processor changing hands. An exec clears
 * the TLS slots while the GS register may still name one: a task switch
 * in that window must reload a null GS rather than fault.
 */
#include <signal.h>
#include <sys/wait.h>

#include "check.h"

#ifndef __i386__
#error "compat_exec_mix is a 32-bit program"
#endif

#define SELF "/tests/compat_exec_mix"
#define NATIVE "/tests/helper-args" /* exits 200 when run without words */
#define ROUNDS 400

static __thread volatile int tls_word = 5;

static unsigned int gs_selector(void)
{
	unsigned int sel;
	__asm__ volatile("movl %%gs, %0" : "=r"(sel));
	return sel;
}

/* The 32-bit leaf: its own TLS works through its GS. */
static int leaf(void)
{
	return gs_selector() != 0 && tls_word == 5 ? 7 : 1;
}

static pid_t spawn_busy32(void)
{
	pid_t pid = fork();
	if (pid == 0)
		for (;;)
			tls_word = tls_word + 1 - 1;
	return pid;
}

/* The 64-bit busy process: the native busybox's shell in an endless loop. */
static pid_t spawn_busy64(void)
{
	if (access("/bin/busybox", X_OK) != 0)
		return 0;
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"sh", "-c", "while :; do :; done", NULL};
		char *envp[] = {NULL};
		execve("/bin/busybox", argv, envp);
		_exit(121);
	}
	return pid;
}

static int run(int native)
{
	pid_t pid = fork();
	if (pid == 0) {
		char *envp[] = {NULL};
		if (native) {
			char *argv[] = {"helper-args", NULL};
			execve(NATIVE, argv, envp);
		} else {
			char *argv[] = {"compat_exec_mix", "leaf", NULL};
			execve(SELF, argv, envp);
		}
		_exit(121);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

int main(int argc, char **argv)
{
	if (argc == 2 && !strcmp(argv[1], "leaf"))
		return leaf();
	/* The C library put its TLS behind a GDT selector. */
	CHECK(gs_selector() != 0);
	pid_t busy[2] = {spawn_busy32(), spawn_busy64()};
	CHECK(busy[0] > 0);
	for (int i = 0; i < ROUNDS && !check_failures; i++) {
		int native = i % 2 == 0;
		CHECK_EQ(run(native), native ? 200 : 7);
	}
	for (int i = 0; i < 2; i++)
		if (busy[i] > 0) {
			kill(busy[i], SIGKILL);
			CHECK_EQ(waitpid(busy[i], NULL, 0), busy[i]);
		}
	return check_result();
}
