/* Futexes shared between processes through a file: a word is named by the
 * file and its place in it, not by the address it is mapped at, and each
 * wait or wake holds the file for as long as it needs it. Reading another
 * process's robust list takes the right to trace it. */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"

#define FILE_NAME "/tmp/futex-file"
/* Shared (not process-private) futex commands. */
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define NOBODY 65534

static long futex(int *word, int op, int val)
{
	return syscall(SYS_futex, word, op, val, NULL, NULL, 0);
}

static int *map_word(int fd)
{
	void *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	/* The second page: the key carries the page's place in the file. */
	return p == MAP_FAILED ? NULL : (int *)((char *)p + 4096 + 64);
}

/* A child waits on the word through a mapping of its own; the parent wakes
 * it through another mapping at another address after the file is gone
 * from the directory and closed. */
static void wake_across_processes(void)
{
	int fd = open(FILE_NAME, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, 8192));
	int *parent_word = map_word(fd);
	if (!parent_word)
		return;
	*parent_word = 0;

	pid_t pid = fork();
	if (pid == 0) {
		int *word = map_word(fd);
		close(fd);
		if (!word || word == parent_word)
			_exit(2);
		*word = 1;
		/* Wakes whoever waits for the child to be ready. */
		futex(word, FUTEX_WAKE, 1);
		while (*word == 1) {
			if (futex(word, FUTEX_WAIT, 1) == -1 && errno != EAGAIN && errno != EINTR)
				_exit(3);
		}
		_exit(*word == 2 ? 0 : 4);
	}
	while (*parent_word == 0)
		futex(parent_word, FUTEX_WAIT, 0);
	CHECK_OK(unlink(FILE_NAME));
	CHECK_OK(close(fd));
	/* Wake until the child has gone to sleep and been woken. */
	__atomic_store_n(parent_word, 2, __ATOMIC_SEQ_CST);
	int status;
	for (;;) {
		CHECK(futex(parent_word, FUTEX_WAKE, 1) >= 0);
		pid_t got = waitpid(pid, &status, WNOHANG);
		if (got == pid)
			break;
		CHECK_EQ(got, 0);
		if (got != 0)
			return;
		sched_yield();
	}
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	munmap((char *)parent_word - 4096 - 64, 8192);
}

static long inodes_in_use(void)
{
	char buf[64] = {0};
	int fd = open("/proc/sys/fs/inode-nr", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atol(buf) : -1;
}

/* Keys of removed files are let go: the files' inodes do not stay. */
static void keys_let_their_files_go(void)
{
	long before = inodes_in_use();
	CHECK(before > 0);
	for (int i = 0; i < 50; i++) {
		int fd = open(FILE_NAME, O_RDWR | O_CREAT | O_TRUNC, 0600);
		CHECK(fd >= 0);
		CHECK_OK(ftruncate(fd, 8192));
		int *word = map_word(fd);
		if (!word)
			return;
		*word = 7;
		CHECK_ERR(futex(word, FUTEX_WAIT, 8), EAGAIN);
		CHECK_EQ(futex(word, FUTEX_WAKE, 1), 0);
		munmap((char *)word - 4096 - 64, 8192);
		close(fd);
		CHECK_OK(unlink(FILE_NAME));
	}
	long after = inodes_in_use();
	if (after > before)
		printf("inodes in use: %ld before, %ld after\n", before, after);
	CHECK(after <= before);
}

static long get_robust_list(pid_t pid, void **head, size_t *len)
{
	return syscall(SYS_get_robust_list, pid, head, len);
}

static void robust_list_needs_tracing_access(void)
{
	void *head;
	size_t len = 0;
	CHECK_OK(get_robust_list(0, &head, &len));
	CHECK_EQ(len, 24);
	pid_t parent = getpid();

	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		if (setresgid(NOBODY, NOBODY, NOBODY) || setresuid(NOBODY, NOBODY, NOBODY))
			_exit(10);
		void *h;
		size_t l;
		/* Its own list, and not that of a process of another user. */
		if (get_robust_list(0, &h, &l) || get_robust_list(getpid(), &h, &l))
			_exit(11);
		if (get_robust_list(parent, &h, &l) != -1 || errno != EPERM)
			_exit(12);
		if (write(ready[1], "k", 1) != 1)
			_exit(13);
		for (;;)
			pause();
	}
	close(ready[1]);
	char c;
	if (read(ready[0], &c, 1) != 1) {
		/* The child ended early: its status says which check failed. */
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		printf("the unprivileged child ended with status %#x\n", status);
		CHECK(0);
		close(ready[0]);
		return;
	}
	close(ready[0]);
	/* The privileged parent may read the list of another user's process. */
	len = 0;
	CHECK_OK(get_robust_list(pid, &head, &len));
	CHECK_EQ(len, 24);
	CHECK_ERR(get_robust_list(0x3ffffff0, &head, &len), ESRCH);
	kill(pid, SIGKILL);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

int main(void)
{
	wake_across_processes();
	keys_let_their_files_go();
	robust_list_needs_tracing_access();
	return check_result();
}
