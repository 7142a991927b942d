/* Futexes shared between processes through a file: a word is named by the
 * file and its place in it, not by the address it is mapped at, and each
 * wait or wake holds the file for as long as it needs it. Reading another
 * process's robust list takes the right to trace it: the same user, and
 * every capability the process holds. */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "file_text.h"
#include "task_state.h"
#include "test_mounts.h"

#define FILE_NAME "/tmp/futex-file"
/* Shared (not process-private) futex commands. */
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define NOBODY 65534
#define HUGE_DIR "/tmp/futex-huge"
#define HUGE (2UL << 20)

static long futex(int *word, int op, int val)
{
	return syscall(SYS_futex, word, op, val, NULL, NULL, 0);
}

/* Wakes one waiter on the word again and again until the child, woken,
 * has exited, and checks that it exited with 0. */
static void wake_until_exited(int *word, pid_t pid)
{
	int status = 0;
	for (;;) {
		CHECK(futex(word, FUTEX_WAKE, 1) >= 0);
		pid_t got = waitpid(pid, &status, WNOHANG);
		if (got == pid)
			break;
		CHECK_EQ(got, 0);
		if (got != 0)
			return;
		sched_yield();
	}
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
	wake_until_exited(parent_word, pid);
	munmap((char *)parent_word - 4096 - 64, 8192);
}

/* A task asleep in a futex wait is marked for the freezer to pass over
 * (PF_FREEZER_SKIP): it enters the freezer by itself on waking, before it
 * looks at the word again. */
#define PF_FREEZER_SKIP 0x40000000UL

static void waiter_is_skipped_by_the_freezer(void)
{
	int *word = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(word != MAP_FAILED);
	if (word == MAP_FAILED)
		return;
	*word = 0;
	pid_t pid = fork();
	if (pid == 0) {
		while (__atomic_load_n(word, __ATOMIC_SEQ_CST) == 0) {
			if (futex(word, FUTEX_WAIT, 0) == -1 && errno != EAGAIN && errno != EINTR)
				_exit(3);
		}
		_exit(0);
	}
	CHECK(pid > 0);
	if (pid > 0) {
		wait_for(pid, 'S', SYS_futex);
		CHECK(task_flags(pid) & PF_FREEZER_SKIP);
		CHECK(!(task_flags(getpid()) & PF_FREEZER_SKIP));
		__atomic_store_n(word, 1, __ATOMIC_SEQ_CST);
		wake_until_exited(word, pid);
	}
	munmap(word, 4096);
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

/* A child of user 1000 that may be looked at by its user (dumpable),
 * keeping every capability it had as root when keep_caps is set; it
 * reports ready on the pipe and waits to be killed. */
static pid_t start_target(int keep_caps)
{
	int ready[2];
	if (pipe(ready))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		if (keep_caps && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0))
			_exit(20);
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(21);
		if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0))
			_exit(22);
		if (write(ready[1], "k", 1) != 1)
			_exit(23);
		for (;;)
			pause();
	}
	close(ready[1]);
	char c;
	int ok = read(ready[0], &c, 1) == 1;
	close(ready[0]);
	if (!ok && pid > 0) {
		waitpid(pid, NULL, 0);
		return -1;
	}
	return pid;
}

/* The same user is not enough when the process holds capabilities the
 * reader does not. */
static void capabilities_close_a_process_to_its_user(void)
{
	pid_t privileged = start_target(1), plain = start_target(0);
	CHECK(privileged > 0 && plain > 0);
	if (privileged > 0 && plain > 0) {
		pid_t reader = fork();
		if (reader == 0) {
			if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
				_exit(30);
			void *h;
			size_t l;
			if (get_robust_list(plain, &h, &l))
				_exit(31);
			if (get_robust_list(privileged, &h, &l) != -1 || errno != EPERM)
				_exit(32);
			_exit(0);
		}
		int status;
		CHECK_EQ(waitpid(reader, &status, 0), reader);
		if (!WIFEXITED(status) || WEXITSTATUS(status))
			printf("the reader ended with status %#x\n", status);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	for (int i = 0; i < 2; i++) {
		pid_t pid = i ? privileged : plain;
		if (pid <= 0)
			continue;
		kill(pid, SIGKILL);
		CHECK_EQ(waitpid(pid, NULL, 0), pid);
	}
}

/* Words in two base pages of one huge page of a hugetlbfs file are two
 * futexes: waking the word of the second page wakes nobody waiting on the
 * first page's word, then waking that word wakes the waiter. The same for
 * an anonymous shared mapping's transparent huge page would go through
 * shmem, which has none, so the file is a hugetlbfs one. */
static void words_of_one_huge_page_are_apart(void)
{
	mkdir(HUGE_DIR, 0755);
	if (write_text("/proc/sys/vm/nr_hugepages", "2\n") < 0 || mount("none", HUGE_DIR, "hugetlbfs", 0, NULL)) {
		printf("no huge-page pool or hugetlbfs here: words of one huge page not checked\n");
		return;
	}
	int fd = open(HUGE_DIR "/words", O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	int *first = fd < 0 ? MAP_FAILED : mmap(NULL, HUGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(first != MAP_FAILED);
	if (first == MAP_FAILED) {
		umount(HUGE_DIR);
		return;
	}
	int *second = first + 4096 / sizeof(int);
	*first = 0;
	*second = 0;
	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		if (write(ready[1], "r", 1) != 1)
			_exit(2);
		while (__atomic_load_n(first, __ATOMIC_SEQ_CST) == 0)
			if (futex(first, FUTEX_WAIT, 0) == -1 && errno != EAGAIN && errno != EINTR)
				_exit(3);
		_exit(0);
	}
	close(ready[1]);
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	wait_sleeping(pid);
	/* The second page's word has no waiter. */
	CHECK_EQ(futex(second, FUTEX_WAKE, 1), 0);
	__atomic_store_n(first, 1, __ATOMIC_SEQ_CST);
	wake_until_exited(first, pid);
	munmap(first, HUGE);
	close(fd);
	unlink(HUGE_DIR "/words");
	CHECK_OK(umount(HUGE_DIR));
	write_text("/proc/sys/vm/nr_hugepages", "0\n");
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	wake_across_processes();
	waiter_is_skipped_by_the_freezer();
	words_of_one_huge_page_are_apart();
	keys_let_their_files_go();
	robust_list_needs_tracing_access();
	capabilities_close_a_process_to_its_user();
	return check_result();
}
