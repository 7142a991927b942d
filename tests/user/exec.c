/* exec: what the new image starts from. One thread per process with the
 * process's number, handler tables and descriptor tables that others
 * shared left to them, no POSIX timers, the peak resident size kept, no
 * segment base of the old program. And the old uselib call's file checks.
 *
 * The new images are this program again, started with a word saying what
 * to check; they answer by their exit status (0: all held). */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"

#define SELF "/tests/exec"

/* ---- The new images ------------------------------------------------------ */

static int threads_of_self(void)
{
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return -1;
	int n = 0;
	struct dirent *e;
	while ((e = readdir(d)))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

/* "single PID": the process PID with one thread, whose number is PID too,
 * and SIGUSR1 back to its default action. */
static int image_single(pid_t pid)
{
	if (getpid() != pid)
		return 10;
	if (syscall(SYS_gettid) != pid)
		return 11;
	if (threads_of_self() != 1)
		return 12;
	struct sigaction sa;
	if (sigaction(SIGUSR1, NULL, &sa) != 0 || sa.sa_handler != SIG_DFL)
		return 13;
	return 0;
}

/* "closed FD": the close-on-exec descriptor FD is gone. */
static int image_closed(int fd)
{
	return fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 20;
}

/* "timers ID ID": both timers are gone, the timer's queued signal with
 * them; another queued signal stays pending. */
static int image_timers(int id1, int id2)
{
	struct itimerspec its;
	if (syscall(SYS_timer_gettime, id1, &its) != -1 || errno != EINVAL)
		return 30;
	if (syscall(SYS_timer_gettime, id2, &its) != -1 || errno != EINVAL)
		return 31;
	sigset_t pending;
	if (sigpending(&pending) != 0)
		return 32;
	if (sigismember(&pending, SIGRTMIN))
		return 33;
	if (!sigismember(&pending, SIGRTMIN + 1))
		return 34;
	return 0;
}

/* "maxrss KIB": the process's peak resident size is at least KIB. */
static int image_maxrss(long kib)
{
	struct rusage ru;
	if (getrusage(RUSAGE_SELF, &ru) != 0)
		return 40;
	return ru.ru_maxrss >= kib ? 0 : 41;
}

/* The signals whose actions the exec test sets: every one a process may
 * change, but those the C library keeps for itself. */
static int action_test_signal(int sig)
{
	return sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig > 34);
}

/* "actions": every signal that was ignored before exec (the odd ones) is
 * still ignored; every one that had a handler (the even ones) is back to
 * the default, with no flags and an empty mask. */
static int image_actions(void)
{
	for (int sig = 1; sig <= 64; sig++) {
		if (!action_test_signal(sig))
			continue;
		struct sigaction sa;
		if (sigaction(sig, NULL, &sa) != 0)
			return 50;
		if (sa.sa_handler != (sig % 2 ? SIG_IGN : SIG_DFL))
			return 51;
		if (sig % 2 == 0 && (sa.sa_flags & ~SA_RESTORER) != 0)
			return 52;
		for (int m = 1; m <= 64; m++)
			if (action_test_signal(m) && sigismember(&sa.sa_mask, m) == 1)
				return 53;
	}
	return 0;
}

#define ARCH_SET_GS 0x1001
#define ARCH_GET_GS 0x1004
#define OLD_GS_BASE 0x123456789000UL

static unsigned long gs_base(void)
{
	unsigned long base = 1;
	if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) != 0)
		return 2;
	return base;
}

/* The GS base the old program set is gone. */
static int image_gsbase(void)
{
	return gs_base() == 0 ? 0 : 60;
}

#define READ_IMPLIES_EXEC 0x0400000

static long persona(unsigned long value)
{
	return syscall(SYS_personality, value);
}

/* A program with a non-executable stack header runs without
 * readable-implies-executable, whatever the program before it had. */
static int image_personality(void)
{
	const long now = persona(0xffffffff);
	return now >= 0 && !(now & READ_IMPLIES_EXEC) ? 0 : 61;
}

static int run_image(int argc, char **argv)
{
	if (!strcmp(argv[1], "gsbase") && argc == 3)
		return image_gsbase();
	if (!strcmp(argv[1], "personality") && argc == 3)
		return image_personality();
	if (!strcmp(argv[1], "actions") && argc == 3)
		return image_actions();
	if (!strcmp(argv[1], "single") && argc == 3)
		return image_single(atoi(argv[2]));
	if (!strcmp(argv[1], "closed") && argc == 3)
		return image_closed(atoi(argv[2]));
	if (!strcmp(argv[1], "timers") && argc == 4)
		return image_timers(atoi(argv[2]), atoi(argv[3]));
	if (!strcmp(argv[1], "maxrss") && argc == 3)
		return image_maxrss(atol(argv[2]));
	return 99;
}

static void exec_image(const char *word, long a, long b)
{
	char sa[24], sb[24];
	snprintf(sa, sizeof(sa), "%ld", a);
	snprintf(sb, sizeof(sb), "%ld", b);
	char *argv[] = {"exec", (char *)word, sa, b < 0 ? NULL : sb, NULL};
	execve(SELF, argv, (char *[]){NULL});
}

/* The exit status of child, 1000 + signal when it was killed. */
static int status_of(pid_t child)
{
	int status;
	if (waitpid(child, &status, 0) != child)
		return -1;
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return 1000 + WTERMSIG(status);
}

/* ---- One thread, the process's number ------------------------------------- */

static void *idle_thread(void *arg)
{
	(void)arg;
	for (;;)
		pause();
	return NULL;
}

/* Whether the thread tid of this process has become a zombie. */
static int thread_is_zombie(pid_t tid)
{
	char path[64], line[256];
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 1; /* gone, or no way to tell: go on */
	ssize_t n = read(fd, line, sizeof(line) - 1);
	close(fd);
	if (n <= 0)
		return 1;
	line[n] = '\0';
	const char *state = strrchr(line, ')');
	return !state || state[2] == 'Z';
}

static pid_t process_pid;
static int leader_exits_first;

static void *exec_thread(void *arg)
{
	(void)arg;
	if (leader_exits_first) {
		/* The leader is a zombie before the exec starts. */
		while (!thread_is_zombie(process_pid))
			sched_yield();
	}
	exec_image("single", process_pid, -1);
	_exit(90);
}

/* Exec from the leader and from other threads of a process with several:
 * the new image is the process's only thread and has its number; the
 * parent sees the process end once, with the new image's status. */
static void exec_ends_other_threads(void)
{
	static const struct {
		const char *what;
		int from_leader;
		int idle_threads;
		int leader_exits_first;
	} cases[] = {
		{"leader, one other thread", 1, 1, 0},
		{"leader, three other threads", 1, 3, 0},
		{"non-leader, leader running", 0, 0, 0},
		{"non-leader, two more threads", 0, 2, 0},
		{"non-leader, leader already exited", 0, 1, 1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t child = fork();
		if (child == 0) {
			process_pid = getpid();
			leader_exits_first = cases[i].leader_exits_first;
			pthread_t t;
			for (int k = 0; k < cases[i].idle_threads; k++)
				if (pthread_create(&t, NULL, idle_thread, NULL) != 0)
					_exit(91);
			if (cases[i].from_leader) {
				exec_image("single", process_pid, -1);
				_exit(90);
			}
			if (pthread_create(&t, NULL, exec_thread, NULL) != 0)
				_exit(91);
			if (cases[i].leader_exits_first)
				pthread_exit(NULL);
			for (;;)
				pause();
		}
		CHECK(child > 0);
		int status = status_of(child);
		if (status != 0)
			printf("case \"%s\": status %d\n", cases[i].what, status);
		CHECK_EQ(status, 0);
		/* Nothing else of the process is left to wait for. */
		CHECK_ERR(waitpid(-1, NULL, WNOHANG), ECHILD);
	}
}

/* ---- Tables shared with other processes ----------------------------------- */

static volatile sig_atomic_t usr1_caught;
static void on_usr1(int sig)
{
	(void)sig;
	usr1_caught++;
}

static char child_stack[64 * 1024] __attribute__((aligned(16)));

static int exec_single_child(void *arg)
{
	(void)arg;
	exec_image("single", syscall(SYS_getpid), -1);
	return 90;
}

/* A process sharing its handler table with another (CLONE_SIGHAND without
 * CLONE_THREAD) gets its own at exec: the handlers of the other stay. */
static void exec_leaves_shared_handlers(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	pid_t child = clone(exec_single_child, child_stack + sizeof(child_stack),
			    CLONE_VM | CLONE_SIGHAND | SIGCHLD, NULL);
	CHECK(child > 0);
	CHECK_EQ(status_of(child), 0);
	struct sigaction now;
	CHECK_OK(sigaction(SIGUSR1, NULL, &now));
	CHECK(now.sa_handler == on_usr1);
	usr1_caught = 0;
	CHECK_OK(raise(SIGUSR1));
	CHECK_EQ(usr1_caught, 1);
	signal(SIGUSR1, SIG_DFL);
}

/* exec sets every handled signal back to its default and leaves every
 * ignored one ignored, over the whole table of actions. */
static void exec_resets_handled_and_keeps_ignored_signals(void)
{
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		for (int sig = 1; sig <= 64; sig++) {
			if (!action_test_signal(sig))
				continue;
			struct sigaction sa;
			memset(&sa, 0, sizeof(sa));
			sa.sa_handler = sig % 2 ? SIG_IGN : on_usr1;
			sa.sa_flags = SA_RESTART;
			sigfillset(&sa.sa_mask);
			if (sigaction(sig, &sa, NULL) != 0)
				_exit(60);
		}
		exec_image("actions", 0, -1);
		_exit(61);
	}
	CHECK_EQ(status_of(child), 0);
}

static int shared_fd;

static int exec_closed_child(void *arg)
{
	(void)arg;
	exec_image("closed", shared_fd, -1);
	return 90;
}

static int unshare_and_close_child(void *arg)
{
	(void)arg;
	if (unshare(CLONE_FILES) != 0)
		return 92;
	return close(shared_fd) == 0 ? 0 : 93;
}

static int close_child(void *arg)
{
	(void)arg;
	return close(shared_fd) == 0 ? 0 : 93;
}

/* A process sharing its descriptor table (CLONE_FILES) works on a copy
 * from exec or unshare on: what it closes stays open for the other. */
static void exec_leaves_shared_descriptors(void)
{
	static const struct {
		const char *what;
		int (*child)(void *);
		int open_after;
	} cases[] = {
		{"exec closes its close-on-exec copy", exec_closed_child, 1},
		{"unshare, then close", unshare_and_close_child, 1},
		{"close in the shared table", close_child, 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		shared_fd = open("/tests", O_RDONLY | O_CLOEXEC);
		CHECK(shared_fd >= 0);
		pid_t child = clone(cases[i].child, child_stack + sizeof(child_stack),
				    CLONE_FILES | SIGCHLD, NULL);
		CHECK(child > 0);
		int status = status_of(child);
		if (status != 0)
			printf("case \"%s\": status %d\n", cases[i].what, status);
		CHECK_EQ(status, 0);
		int flags = fcntl(shared_fd, F_GETFD);
		if ((flags >= 0) != cases[i].open_after)
			printf("case \"%s\": descriptor %s\n", cases[i].what, flags >= 0 ? "open" : "closed");
		CHECK_EQ(flags >= 0, cases[i].open_after);
		if (flags >= 0) {
			CHECK_EQ(flags, FD_CLOEXEC);
			close(shared_fd);
		}
	}
}

/* ---- Timers and resident size -------------------------------------------- */

/* Waits until sig is pending; 0 once it is, -1 after ten seconds. */
static int wait_pending(int sig)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		sigset_t pending;
		if (sigpending(&pending) == 0 && sigismember(&pending, sig))
			return 0;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec - start.tv_sec > 10)
			return -1;
		sched_yield();
	}
}

/* The old image's POSIX timers go at exec, and so does the signal one of
 * them has queued; a signal queued otherwise stays pending. */
static void exec_deletes_timers(void)
{
	pid_t child = fork();
	if (child == 0) {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGRTMIN);
		sigaddset(&set, SIGRTMIN + 1);
		if (sigprocmask(SIG_BLOCK, &set, NULL) != 0)
			_exit(80);
		struct sigevent sev;
		memset(&sev, 0, sizeof(sev));
		sev.sigev_notify = SIGEV_SIGNAL;
		sev.sigev_signo = SIGRTMIN;
		int fired = -1, armed = -1;
		if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &sev, &fired) != 0 ||
		    syscall(SYS_timer_create, CLOCK_MONOTONIC, &sev, &armed) != 0)
			_exit(81);
		struct itimerspec soon = {{0, 0}, {0, 1}};
		struct itimerspec late = {{0, 0}, {1000, 0}};
		if (syscall(SYS_timer_settime, fired, 0, &soon, NULL) != 0 ||
		    syscall(SYS_timer_settime, armed, 0, &late, NULL) != 0)
			_exit(82);
		if (wait_pending(SIGRTMIN) != 0)
			_exit(83);
		if (sigqueue(getpid(), SIGRTMIN + 1, (union sigval){.sival_int = 7}) != 0)
			_exit(84);
		exec_image("timers", fired, armed);
		_exit(90);
	}
	CHECK(child > 0);
	CHECK_EQ(status_of(child), 0);
}

/* The peak resident size of the process outlives the image it was
 * reached in; the parent sees it too once the child is reaped. */
static void exec_keeps_peak_resident_size(void)
{
	const long kib = 16 * 1024;
	pid_t child = fork();
	if (child == 0) {
		size_t len = (size_t)kib * 1024;
		char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			_exit(85);
		for (size_t off = 0; off < len; off += 4096)
			p[off] = 1;
		exec_image("maxrss", kib, -1);
		_exit(90);
	}
	CHECK(child > 0);
	CHECK_EQ(status_of(child), 0);
	struct rusage ru;
	CHECK_OK(getrusage(RUSAGE_CHILDREN, &ru));
	CHECK(ru.ru_maxrss >= kib);
}

/* A GS base set with arch_prctl stays with the program that set it: the
 * new image starts with none, even once it has been switched away from
 * and back (the switch restores a saved nonzero base). */
static void exec_drops_the_old_segment_base(void)
{
	pid_t child = fork();
	if (child == 0) {
		if (syscall(SYS_arch_prctl, ARCH_SET_GS, OLD_GS_BASE) != 0 || gs_base() != OLD_GS_BASE)
			_exit(80);
		sched_yield();
		exec_image("gsbase", 0, -1);
		_exit(90);
	}
	CHECK(child > 0);
	CHECK_EQ(status_of(child), 0);
}

/* The personality bit is the loader's choice for each program, not
 * inherited from the one before. */
static void exec_decides_read_implies_exec_afresh(void)
{
	pid_t child = fork();
	if (child == 0) {
		if (persona(READ_IMPLIES_EXEC) < 0 || !(persona(0xffffffff) & READ_IMPLIES_EXEC))
			_exit(80);
		exec_image("personality", 0, -1);
		_exit(90);
	}
	CHECK(child > 0);
	CHECK_EQ(status_of(child), 0);
}

/* ---- uselib ------------------------------------------------------------------ */

/* The 32-bit entry's uselib, from this 64-bit program: its data lies
 * below 4 GiB, so 32 bits name a path in it. The entry leaves r8..r11
 * zero. */
static long uselib32(const char *path)
{
	long ret;
	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(86L), "b"(path) : "memory", "r8", "r9", "r10", "r11");
	return ret;
}

#define N_OPEN 0x00000020u
#define USELIB_DIR "/tmp/uselib"
static char uselib_dir[] = USELIB_DIR;
static char uselib_text[] = USELIB_DIR "/text";

/* A directory is refused as not a library; a regular file that no format
 * takes is opened (a watcher sees the open) and refused as no library. */
static void uselib_checks_the_file_and_reports_its_open(void)
{
	mkdir(USELIB_DIR, 0755);
	int fd = open(uselib_text, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(write(fd, "no library\n", 11), 11);
	close(fd);
	CHECK_EQ(uselib32(uselib_dir), -EINVAL);

	int in = (int)syscall(SYS_inotify_init1, O_NONBLOCK);
	CHECK(in >= 0);
	if (in < 0)
		return;
	CHECK((int)syscall(SYS_inotify_add_watch, in, uselib_text, N_OPEN) >= 0);
	CHECK_EQ(uselib32(uselib_text), -ENOEXEC);
	/* The event is queued before uselib returns. */
	char buf[256] __attribute__((aligned(8)));
	ssize_t n = read(in, buf, sizeof(buf));
	CHECK(n >= 16);
	if (n >= 16) {
		uint32_t mask;
		memcpy(&mask, buf + 4, sizeof(mask));
		CHECK_EQ(mask, N_OPEN);
	}
	close(in);
	unlink(uselib_text);
	rmdir(USELIB_DIR);
}

int main(int argc, char **argv)
{
	if (argc > 1)
		return run_image(argc, argv);
	/* The threads of a process are counted in /proc. */
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	exec_ends_other_threads();
	exec_leaves_shared_handlers();
	exec_resets_handled_and_keeps_ignored_signals();
	exec_leaves_shared_descriptors();
	exec_deletes_timers();
	exec_keeps_peak_resident_size();
	exec_drops_the_old_segment_base();
	exec_decides_read_implies_exec_afresh();
	uselib_checks_the_file_and_reports_its_open();
	return check_result();
}
