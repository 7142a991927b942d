/* fork, exec, exit and wait: return values, status encodings, PIDs; kcmp
 * of what processes share. */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

static void fork_return_values(void)
{
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0)
		_exit(getppid() == parent ? 7 : 1);
	CHECK(pid > 0 && pid != parent);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 7);
}

/* A child made with CLONE_CHILD_SETTID finds its own thread id stored at
 * the address it was given, in its copy of the memory, before it runs a
 * single instruction of its own; the parent's copy stays as it was. */
static void child_settid_is_stored_in_the_child(void)
{
	volatile int tid = -1;
	long pid = syscall(SYS_clone, CLONE_CHILD_SETTID | SIGCHLD, 0, NULL, &tid, 0);
	if (pid == 0)
		_exit(tid == (int)syscall(SYS_gettid) ? 7 : 1);
	CHECK(pid > 0);
	int status;
	CHECK_EQ(waitpid((pid_t)pid, &status, 0), (pid_t)pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 7);
	CHECK_EQ(tid, -1);
}

static void status_encodings(void)
{
	int status;
	/* Exit codes keep their low 8 bits. */
	static const int codes[] = {0, 1, 42, 255, 256 + 3};
	for (unsigned i = 0; i < sizeof(codes) / sizeof(codes[0]); i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(codes[i]);
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status));
		CHECK_EQ(WEXITSTATUS(status), codes[i] & 0xff);
	}
	/* Death by a signal. */
	static const int sigs[] = {SIGKILL, SIGTERM, SIGUSR1};
	for (unsigned i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			for (;;)
				pause();
		}
		CHECK_OK(kill(pid, sigs[i]));
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFSIGNALED(status));
		CHECK_EQ(WTERMSIG(status), sigs[i]);
	}
	/* A fault kills with SIGSEGV. */
	pid_t pid = fork();
	if (pid == 0) {
		*(volatile int *)16 = 1;
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	/* So does a privileged instruction (a general protection fault,
	 * logged with the mapping of the instruction). */
	pid = fork();
	if (pid == 0) {
		__asm__ volatile("hlt");
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	/* Stopped and continued. */
	pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	CHECK_OK(kill(pid, SIGSTOP));
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
	CHECK_OK(kill(pid, SIGCONT));
	CHECK_EQ(waitpid(pid, &status, WCONTINUED), pid);
	CHECK(WIFCONTINUED(status));
	CHECK_OK(kill(pid, SIGKILL));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

/* A siginfo record whose fields from the user ID on lie past the end of
 * mapped memory: the wait fails with EFAULT, and which fields arrived first
 * tells the order. A report that leaves the child in place writes the PID
 * and then faults at the user ID; a reap writes the status before the PID,
 * so it faults at the status and leaves the PID untouched. */
static void siginfo_at_the_end_of_memory(void)
{
	long page = sysconf(_SC_PAGESIZE);
	char *area = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	if (area == MAP_FAILED)
		return;
	CHECK_OK(munmap(area + page, page));
	const int user_id_offset = 20, pid_offset = 16, code_offset = 8;
	char *record = area + page - user_id_offset;
	int untouched = 0x55555555;

	pid_t pid = fork();
	if (pid == 0)
		_exit(5);
	memcpy(record + pid_offset, &untouched, sizeof(int));
	CHECK_ERR(syscall(SYS_waitid, P_PID, pid, record, WEXITED | WNOWAIT, NULL), EFAULT);
	int seen;
	memcpy(&seen, record + pid_offset, sizeof(int));
	CHECK_EQ(seen, pid);
	memcpy(&seen, record + code_offset, sizeof(int));
	CHECK_EQ(seen, CLD_EXITED);

	/* The child is still there; this wait reaps it. */
	memcpy(record + pid_offset, &untouched, sizeof(int));
	memset(record + code_offset, 0, sizeof(int));
	CHECK_ERR(syscall(SYS_waitid, P_PID, pid, record, WEXITED, NULL), EFAULT);
	memcpy(&seen, record + pid_offset, sizeof(int));
	CHECK_EQ(seen, untouched);
	memcpy(&seen, record + code_offset, sizeof(int));
	CHECK_EQ(seen, CLD_EXITED);
	int status;
	CHECK_ERR(waitpid(pid, &status, WNOHANG), ECHILD);
	CHECK_OK(munmap(area, page));
}

static void wait_errors(void)
{
	int status;
	CHECK_ERR(waitpid(-1, &status, 0), ECHILD);
	CHECK_ERR(waitpid(getpid(), &status, 0), ECHILD);
	CHECK_ERR(waitpid(-1, &status, 0x100), EINVAL);
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
	kill(pid, SIGKILL);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	/* waitid with the siginfo form. */
	pid = fork();
	if (pid == 0)
		_exit(9);
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	CHECK_OK(waitid(P_PID, (id_t)pid, &si, WEXITED));
	CHECK_EQ(si.si_pid, pid);
	CHECK_EQ(si.si_code, CLD_EXITED);
	CHECK_EQ(si.si_status, 9);
	siginfo_at_the_end_of_memory();
}

static int cmp_pid(const void *a, const void *b)
{
	pid_t x = *(const pid_t *)a, y = *(const pid_t *)b;
	return (x > y) - (x < y);
}

/* Many forks in a row: each child gets a PID no other live one has. */
static void many_forks_unique_pids(void)
{
	enum { BATCH = 50, ROUNDS = 20 };
	static pid_t seen[BATCH * ROUNDS];
	int n = 0;
	for (int r = 0; r < ROUNDS; r++) {
		pid_t batch[BATCH];
		for (int i = 0; i < BATCH; i++) {
			batch[i] = fork();
			if (batch[i] == 0) {
				for (;;)
					pause();
			}
			CHECK(batch[i] > 0);
		}
		/* Live together, so unique among themselves. */
		pid_t sorted[BATCH];
		memcpy(sorted, batch, sizeof(sorted));
		qsort(sorted, BATCH, sizeof(pid_t), cmp_pid);
		for (int i = 1; i < BATCH; i++)
			CHECK(sorted[i] != sorted[i - 1]);
		for (int i = 0; i < BATCH; i++) {
			kill(batch[i], SIGKILL);
			int status;
			CHECK_EQ(waitpid(batch[i], &status, 0), batch[i]);
			seen[n++] = batch[i];
		}
	}
	/* PIDs are not handed out again at once. */
	qsort(seen, (size_t)n, sizeof(pid_t), cmp_pid);
	int repeats = 0;
	for (int i = 1; i < n; i++)
		repeats += seen[i] == seen[i - 1];
	CHECK_EQ(repeats, 0);
}

static void exit_reparents_to_init(void)
{
	/* A grandchild outliving its parent gets process 1 as its parent. */
	char path[] = "/tmp/processes-orphan";
	unlink(path);
	pid_t pid = fork();
	if (pid == 0) {
		pid_t g = fork();
		if (g == 0) {
			while (getppid() != 1)
				sched_yield();
			int fd = open(path, O_WRONLY | O_CREAT, 0600);
			_exit(fd >= 0 ? 0 : 1);
		}
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(path_appears(path));
	unlink(path);
}

static void nproc_limit(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* An unprivileged user at its process limit cannot fork. */
		struct rlimit rl = {1, 1};
		if (setrlimit(RLIMIT_NPROC, &rl) != 0 || setuid(1234) != 0)
			_exit(2);
		pid_t c = fork();
		if (c == 0)
			_exit(0);
		_exit(c < 0 && errno == EAGAIN ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

static void exec_programs(void)
{
	int status;
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"helper-args", "one", "two words", NULL};
		char *envp[] = {"HELPER=yes", NULL};
		execve("/tests/helper-args", argv, envp);
		_exit(100);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 3); /* argc, after the helper checked its words */

	/* Errors come back to the caller, who goes on. */
	CHECK_ERR(execve("/no/such/program", (char *[]){"x", NULL}, (char *[]){NULL}), ENOENT);
	int fd = open("/tmp/processes-data", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "just data\n", 10), 10);
	close(fd);
	CHECK_ERR(execve("/tmp/processes-data", (char *[]){"x", NULL}, (char *[]){NULL}), EACCES);
	CHECK_OK(chmod("/tmp/processes-data", 0755));
	CHECK_ERR(execve("/tmp/processes-data", (char *[]){"x", NULL}, (char *[]){NULL}), ENOEXEC);
	CHECK_ERR(execve("/tests", (char *[]){"x", NULL}, (char *[]){NULL}), EACCES);
	unlink("/tmp/processes-data");

	/* A script runs through its interpreter line. */
	fd = open("/tmp/processes-script", O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK(fd >= 0);
	const char *script = "#!/tests/helper-args one\n";
	CHECK_EQ(write(fd, script, strlen(script)), (long)strlen(script));
	close(fd);
	pid = fork();
	if (pid == 0) {
		char *argv[] = {"processes-script", NULL};
		char *envp[] = {"HELPER=script", NULL};
		execve("/tmp/processes-script", argv, envp);
		_exit(100);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	/* helper-args, "one", the script's path */
	CHECK_EQ(WEXITSTATUS(status), 3);
	unlink("/tmp/processes-script");

	/* Close-on-exec descriptors are gone in the new program, others stay. */
	int keep = open("/tests", O_RDONLY);
	int drop = open("/tests", O_RDONLY | O_CLOEXEC);
	pid = fork();
	if (pid == 0) {
		char k[16], d[16];
		snprintf(k, sizeof(k), "%d", keep);
		snprintf(d, sizeof(d), "%d", drop);
		char *argv[] = {"helper-args", "fds", k, d, NULL};
		execve("/tests/helper-args", argv, (char *[]){NULL});
		_exit(100);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(keep);
	close(drop);
}

/* kcmp's object types (its ABI, not in the C library's headers). */
enum { KCMP_FILE, KCMP_VM, KCMP_FILES, KCMP_FS, KCMP_SIGHAND, KCMP_IO, KCMP_SYSVSEM, KCMP_TYPES };

static long kcmp(pid_t a, pid_t b, int type, unsigned long i1, unsigned long i2)
{
	return syscall(SYS_kcmp, a, b, type, i1, i2);
}

static int kcmp_release_pipe[2];
static char kcmp_child_stack[64 * 1024] __attribute__((aligned(16)));

/* Waits until the parent closes the pipe, with its tables as made. A
 * child that shares the parent's descriptor table leaves its write end
 * alone: the parent closes it for both. */
static int kcmp_waiting_child(void *shares_files)
{
	char c;
	if (!shares_files)
		close(kcmp_release_pipe[1]);
	while (read(kcmp_release_pipe[0], &c, 1) > 0)
		;
	return 0;
}

/* kcmp says 0 for the same object, 1 or 2 (one the mirror of the other)
 * for different ones: per type, for children made with and without
 * sharing. Descriptors compare by the open file they name. */
static void kcmp_table(void)
{
	pid_t self = getpid();
	static const struct {
		const char *what;
		unsigned long flags;
		int same[KCMP_TYPES]; /* indexed by type, KCMP_FILE unused */
	} cases[] = {
		{"fork", 0, {0, 0, 0, 0, 0, 1, 1}},
		{"CLONE_FILES", CLONE_FILES, {0, 0, 1, 0, 0, 1, 1}},
		{"CLONE_FS", CLONE_FS, {0, 0, 0, 1, 0, 1, 1}},
		{"CLONE_FILES|CLONE_FS", CLONE_FILES | CLONE_FS, {0, 0, 1, 1, 0, 1, 1}},
		{"CLONE_VM|CLONE_SIGHAND", CLONE_VM | CLONE_SIGHAND, {0, 1, 0, 0, 1, 1, 1}},
	};
	int a = open("/tests", O_RDONLY);
	int b = dup(a);
	int c = open("/tests", O_RDONLY);
	CHECK(a >= 0 && b >= 0 && c >= 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_OK(pipe(kcmp_release_pipe));
		pid_t child = clone(kcmp_waiting_child, kcmp_child_stack + sizeof(kcmp_child_stack),
				    (int)cases[i].flags | SIGCHLD, (void *)(cases[i].flags & CLONE_FILES));
		CHECK(child > 0);
		for (int type = KCMP_VM; type < KCMP_TYPES; type++) {
			long ab = kcmp(self, child, type, 0, 0);
			long ba = kcmp(child, self, type, 0, 0);
			if (cases[i].same[type]) {
				if (ab != 0)
					printf("case %s, type %d: %ld\n", cases[i].what, type, ab);
				CHECK_EQ(ab, 0);
				CHECK_EQ(ba, 0);
			} else {
				if (!((ab == 1 && ba == 2) || (ab == 2 && ba == 1)))
					printf("case %s, type %d: %ld and %ld\n", cases[i].what, type, ab, ba);
				CHECK((ab == 1 && ba == 2) || (ab == 2 && ba == 1));
			}
		}
		/* The child's descriptors name the parent's open files. */
		CHECK_EQ(kcmp(self, child, KCMP_FILE, a, a), 0);
		CHECK_EQ(kcmp(self, child, KCMP_FILE, a, b), 0);
		long ac = kcmp(self, child, KCMP_FILE, a, c);
		CHECK(ac == 1 || ac == 2);
		CHECK_EQ(kcmp(child, self, KCMP_FILE, c, a), 3 - ac);
		close(kcmp_release_pipe[0]);
		close(kcmp_release_pipe[1]);
		CHECK_CHILD_OK(child);
	}
	/* Within one process. */
	CHECK_EQ(kcmp(self, self, KCMP_VM, 0, 0), 0);
	CHECK_EQ(kcmp(self, self, KCMP_FILE, a, b), 0);
	CHECK_EQ(kcmp(self, self, KCMP_FILE, b, a), 0);
	long ac = kcmp(self, self, KCMP_FILE, a, c);
	CHECK(ac == 1 || ac == 2);
	CHECK_EQ(kcmp(self, self, KCMP_FILE, a, c), ac);

	/* Errors. */
	int closed = dup(a);
	close(closed);
	CHECK_ERR(kcmp(self, self, KCMP_TYPES, 0, 0), EINVAL);
	CHECK_ERR(kcmp(self, self, -1, 0, 0), EINVAL);
	CHECK_ERR(kcmp(self, 99999, KCMP_VM, 0, 0), ESRCH);
	CHECK_ERR(kcmp(99999, self, KCMP_VM, 0, 0), ESRCH);
	CHECK_ERR(kcmp(self, self, KCMP_FILE, a, closed), EBADF);
	CHECK_ERR(kcmp(self, self, KCMP_FILE, closed, a), EBADF);
	CHECK_ERR(kcmp(self, self, KCMP_FILE, a, 1UL << 40), EBADF);
	CHECK_ERR(kcmp(self, self, KCMP_FILE, a, 100000), EBADF);
	/* Without tracing access to a process, no answer about it. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(4321) != 0)
			_exit(2);
		_exit(kcmp(getpid(), 1, KCMP_VM, 0, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	close(a);
	close(b);
	close(c);
}

/* A reaped child's times reach its parent as the child's own adjusted
 * totals: never less than what the child last read of itself. */
static long usec_of(struct timeval tv)
{
	return tv.tv_sec * 1000000L + tv.tv_usec;
}

static void reaped_child_times_are_its_adjusted_totals(void)
{
	struct rusage before, after;
	CHECK_OK(getrusage(RUSAGE_CHILDREN, &before));
	int fds[2];
	CHECK_OK(pipe(fds));
	pid_t pid = fork();
	if (pid == 0) {
		struct rusage self;
		/* Run until the clock has charged some time both ways. */
		do {
			if (getrusage(RUSAGE_SELF, &self) != 0)
				_exit(1);
		} while (usec_of(self.ru_utime) + usec_of(self.ru_stime) < 40000);
		long seen[2] = {usec_of(self.ru_utime), usec_of(self.ru_stime)};
		_exit(write(fds[1], seen, sizeof(seen)) == sizeof(seen) ? 0 : 2);
	}
	CHECK(pid > 0);
	close(fds[1]);
	long seen[2] = {0, 0};
	CHECK_EQ(read(fds[0], seen, sizeof(seen)), (ssize_t)sizeof(seen));
	close(fds[0]);
	CHECK_CHILD_OK(pid);
	CHECK_OK(getrusage(RUSAGE_CHILDREN, &after));
	const long user = usec_of(after.ru_utime) - usec_of(before.ru_utime);
	const long sys = usec_of(after.ru_stime) - usec_of(before.ru_stime);
	if (user < seen[0] || sys < seen[1])
		printf("child saw %ld/%ld us, parent got %ld/%ld us\n", seen[0], seen[1], user, sys);
	CHECK(user >= seen[0]);
	CHECK(sys >= seen[1]);
}

/* The execution domains: only the one built in. */
static void execdomains_listing(void)
{
	char text[256];
	test_mount_kept("/proc", 0555, "proc");
	CHECK(slurp("/proc/execdomains", text, sizeof(text)) > 0);
	if (strcmp(text, "0-0\tVarno           \t[kernel]\n") != 0)
		printf("execdomains: \"%s\"\n", text);
	CHECK(strcmp(text, "0-0\tVarno           \t[kernel]\n") == 0);
}

int main(void)
{
	fork_return_values();
	child_settid_is_stored_in_the_child();
	status_encodings();
	wait_errors();
	many_forks_unique_pids();
	exit_reparents_to_init();
	nproc_limit();
	exec_programs();
	kcmp_table();
	execdomains_listing();
	reaped_child_times_are_its_adjusted_totals();
	return check_result();
}
