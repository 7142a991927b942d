/* What holds a process in: a changed root that ".." cannot leave, no user
 * namespace (and with it every capability) from inside one or for a
 * process that shares its root with another, and the resource limits
 * process 1 hands down, which an ordinary user can lower but not raise. */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"

#define JAIL "/tmp/jail"
#define NOBODY 65534

/* Runs fn in a child; its exit status is its count of failed checks. */
static void in_child(int (*fn)(void))
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	check_failures += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

static int become_nobody(void)
{
	return setresgid(NOBODY, NOBODY, NOBODY) == 0 && setresuid(NOBODY, NOBODY, NOBODY) == 0;
}

static int same_file(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

static struct stat jail_root;

/* Every way up from the changed root ends at it. */
static int walk_up_in_jail(void)
{
	CHECK_OK(chroot(JAIL));
	CHECK_OK(chdir("/"));
	/* A privileged process is refused a user namespace in here too. */
	CHECK_ERR(unshare(CLONE_NEWUSER), EPERM);
	CHECK(become_nobody());

	struct stat st;
	static const char *const names[] = {"/", "..", "../../..", "/..", "/../../../..", "sub/../..",
					    "/sub/../../../sub/.."};
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		CHECK_OK(stat(names[i], &st));
		if (!same_file(&st, &jail_root))
			printf("\"%s\" left the changed root\n", names[i]);
		CHECK(same_file(&st, &jail_root));
	}
	for (int i = 0; i < 10; i++)
		CHECK_OK(chdir(".."));
	CHECK_OK(stat(".", &st));
	CHECK(same_file(&st, &jail_root));
	char cwd[64];
	CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
	CHECK(!strcmp(cwd, "/"));

	/* Files are found inside only. */
	int fd = open("../../../inside", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(open("../../outside", O_RDONLY), ENOENT);
	CHECK_ERR(open("../../../tmp/outside", O_RDONLY), ENOENT);
	CHECK_ERR(stat("/tmp", &st), ENOENT);

	/* From a working directory below the root. */
	CHECK_OK(chdir("/sub"));
	CHECK_OK(chdir("../../.."));
	CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
	CHECK(!strcmp(cwd, "/"));

	/* An ordinary user can neither move the root nor get the
	 * capabilities to do it. */
	CHECK_ERR(chroot("/sub"), EPERM);
	CHECK_ERR(unshare(CLONE_NEWUSER), EPERM);
	return check_result();
}

static const char *read_setgroups(void)
{
	static char text[16];
	memset(text, 0, sizeof(text));
	int fd = open("/proc/self/setgroups", O_RDONLY);
	if (fd < 0)
		return "";
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	return n > 0 ? text : "";
}

/* Outside a changed root the same privileged process may make one. */
static int new_user_namespace(void)
{
	CHECK_OK(unshare(CLONE_NEWUSER));
	/* A fresh namespace reads "allow" until "deny" is written, though
	 * setgroups itself waits for the group map. */
	CHECK(!strcmp(read_setgroups(), "allow\n"));
	int fd = open("/proc/self/setgroups", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "deny", 4), 4);
	close(fd);
	CHECK(!strcmp(read_setgroups(), "deny\n"));
	return check_result();
}

static void changed_root(void)
{
	mkdir(JAIL, 0755);
	mkdir(JAIL "/sub", 0755);
	int fd = open(JAIL "/inside", O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	close(fd);
	fd = open("/tmp/outside", O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK_OK(stat(JAIL, &jail_root));
	in_child(walk_up_in_jail);
	in_child(new_user_namespace);
}

static int user_ns_fd = -1;

/* Entering a user namespace gives every capability in it: refused while
 * another process shares this one's root and working directory. */
static int enter_user_namespace(void)
{
	pid_t sharer = (pid_t)syscall(SYS_clone, CLONE_FS | SIGCHLD, 0, NULL, NULL, 0);
	if (sharer == 0) {
		for (;;)
			pause();
	}
	CHECK(sharer > 0);
	CHECK_ERR(setns(user_ns_fd, CLONE_NEWUSER), EINVAL);
	if (sharer > 0) {
		kill(sharer, SIGKILL);
		CHECK_EQ(waitpid(sharer, NULL, 0), sharer);
	}
	CHECK_OK(setns(user_ns_fd, CLONE_NEWUSER));
	return check_result();
}

static void shared_root_and_setns(void)
{
	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t owner = fork();
	if (owner == 0) {
		close(ready[0]);
		if (unshare(CLONE_NEWUSER) || write(ready[1], "k", 1) != 1)
			_exit(1);
		for (;;)
			pause();
	}
	close(ready[1]);
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	char name[64];
	snprintf(name, sizeof(name), "/proc/%d/ns/user", (int)owner);
	user_ns_fd = open(name, O_RDONLY);
	CHECK(user_ns_fd >= 0);
	if (user_ns_fd >= 0) {
		in_child(enter_user_namespace);
		close(user_ns_fd);
	}
	kill(owner, SIGKILL);
	CHECK_EQ(waitpid(owner, NULL, 0), owner);
}

static const struct {
	int resource;
	const char *name;
	rlim_t cur, max;
} start_limits[] = {
	{RLIMIT_NOFILE, "RLIMIT_NOFILE", 1024, 4096},
	{RLIMIT_STACK, "RLIMIT_STACK", 8 << 20, RLIM_INFINITY},
	{RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK", 64 << 10, 64 << 10},
	{RLIMIT_NICE, "RLIMIT_NICE", 0, 0},
	{RLIMIT_RTPRIO, "RLIMIT_RTPRIO", 0, 0},
	{RLIMIT_CPU, "RLIMIT_CPU", RLIM_INFINITY, RLIM_INFINITY},
	{RLIMIT_FSIZE, "RLIMIT_FSIZE", RLIM_INFINITY, RLIM_INFINITY},
	{RLIMIT_AS, "RLIMIT_AS", RLIM_INFINITY, RLIM_INFINITY},
};

static void inherited_limits(void)
{
	struct rlimit r;
	for (unsigned i = 0; i < sizeof(start_limits) / sizeof(start_limits[0]); i++) {
		CHECK_OK(getrlimit(start_limits[i].resource, &r));
		if (r.rlim_cur != start_limits[i].cur || r.rlim_max != start_limits[i].max)
			printf("%s is %llu/%llu, expected %llu/%llu\n", start_limits[i].name,
			       (unsigned long long)r.rlim_cur, (unsigned long long)r.rlim_max,
			       (unsigned long long)start_limits[i].cur, (unsigned long long)start_limits[i].max);
		CHECK(r.rlim_cur == start_limits[i].cur && r.rlim_max == start_limits[i].max);
	}
	/* The process and queued-signal limits: one each per 64 pages of
	 * memory at start-up, the same soft and hard. */
	struct rlimit nproc, sigpending;
	CHECK_OK(getrlimit(RLIMIT_NPROC, &nproc));
	CHECK_OK(getrlimit(RLIMIT_SIGPENDING, &sigpending));
	CHECK(nproc.rlim_cur == nproc.rlim_max);
	CHECK(sigpending.rlim_cur == nproc.rlim_cur && sigpending.rlim_max == nproc.rlim_max);
	struct sysinfo si;
	CHECK_OK(sysinfo(&si));
	unsigned long long pages = (unsigned long long)si.totalram * si.mem_unit / 4096;
	CHECK(nproc.rlim_cur >= 10 && nproc.rlim_cur <= pages / 64 + 1);
	if (nproc.rlim_cur > pages / 64 + 1)
		printf("RLIMIT_NPROC %llu for %llu pages\n", (unsigned long long)nproc.rlim_cur, pages);
}

/* An ordinary user moves a soft limit up to its hard limit and a hard limit
 * down, never a hard limit up. */
static int limits_of_an_ordinary_user(void)
{
	CHECK(become_nobody());
	struct rlimit r = {1024, 8192};
	CHECK_ERR(setrlimit(RLIMIT_NOFILE, &r), EPERM);
	r = (struct rlimit){4096, 4096};
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &r));
	r = (struct rlimit){4096, 2048};
	CHECK_ERR(setrlimit(RLIMIT_NOFILE, &r), EINVAL);
	r = (struct rlimit){2048, 2048};
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &r));
	r = (struct rlimit){2048, 4096};
	CHECK_ERR(setrlimit(RLIMIT_NOFILE, &r), EPERM);
	r = (struct rlimit){8 << 20, RLIM_INFINITY};
	CHECK_OK(setrlimit(RLIMIT_STACK, &r));
	r = (struct rlimit){128 << 10, 128 << 10};
	CHECK_ERR(setrlimit(RLIMIT_MEMLOCK, &r), EPERM);
	r = (struct rlimit){0, 1};
	CHECK_ERR(setrlimit(RLIMIT_NICE, &r), EPERM);
	CHECK_OK(getrlimit(RLIMIT_NOFILE, &r));
	CHECK(r.rlim_cur == 2048 && r.rlim_max == 2048);

	/* The descriptor table stops at the soft limit. */
	r = (struct rlimit){16, 16};
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &r));
	int last = -1, fd;
	while ((fd = open("/", O_RDONLY)) >= 0)
		last = fd;
	CHECK_EQ(errno, EMFILE);
	CHECK_EQ(last, 15);

	/* Locked memory stops at 64 KiB. */
	void *locked = mmap(NULL, 32 << 10, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
	CHECK(locked != MAP_FAILED);
	CHECK(mmap(NULL, 64 << 10, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0) ==
	      MAP_FAILED);
	CHECK_EQ(errno, EAGAIN);

	/* At its process limit a user makes no more processes. */
	r = (struct rlimit){1, 1};
	CHECK_OK(setrlimit(RLIMIT_NPROC, &r));
	errno = 0;
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	CHECK(pid == -1 && errno == EAGAIN);
	if (pid > 0)
		waitpid(pid, NULL, 0);

	/* With a nice limit of 0 the nice value only goes up. */
	CHECK_OK(setpriority(PRIO_PROCESS, 0, 5));
	CHECK_ERR(setpriority(PRIO_PROCESS, 0, 4), EACCES);
	CHECK_EQ(getpriority(PRIO_PROCESS, 0), 5);
	return check_result();
}

/* The privileged may lower the nice value and raise hard limits. */
static int limits_of_the_privileged(void)
{
	CHECK_OK(setpriority(PRIO_PROCESS, 0, -5));
	CHECK_EQ(getpriority(PRIO_PROCESS, 0), -5);
	struct rlimit r = {1024, 8192};
	CHECK_OK(setrlimit(RLIMIT_NOFILE, &r));
	return check_result();
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	changed_root();
	shared_root_and_setns();
	inherited_limits();
	in_child(limits_of_an_ordinary_user);
	in_child(limits_of_the_privileged);
	return check_result();
}
