/* System-call entry, identity calls, uname, sysinfo, clocks and user copies. */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>

#include "bench_tsc.h"
#include "check.h"
#include "kernel_log.h"
#include "test_mounts.h"

/* Past the 64-bit calls (511), the x32 numbers (512 up, and any with bit
 * 30) and numbers with upper bits set are refused while syscall.x32 is
 * off, whatever their low bits name (39 is getpid). */
static void unknown_numbers_give_enosys(void)
{
	static const long numbers[] = {1000, 545, 100000, -1L, 0x7fffffffL, 511, 512, 544,
				       0x40000000L | 39, (1L << 32) | 39};
	for (unsigned i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++)
		CHECK_ERR(syscall(numbers[i], 0, 0, 0), ENOSYS);
}

static void identity(void)
{
	CHECK(getpid() > 1);
	CHECK_EQ(syscall(SYS_gettid), getpid());
	CHECK_EQ(getppid(), 1);
	CHECK_EQ(getuid(), 0);
	CHECK_EQ(geteuid(), 0);
	CHECK_EQ(getgid(), 0);
	/* The runner made this program a session leader. */
	CHECK_EQ(getsid(0), getpid());
	CHECK_EQ(getpgrp(), getpid());
	CHECK_ERR(setsid(), EPERM);
}

static void uname_and_hostname(void)
{
	struct utsname u;
	CHECK_OK(uname(&u));
	CHECK(!strcmp(u.sysname, "Varno"));
	CHECK(!strcmp(u.machine, "x86_64"));
	CHECK(u.release[0] != 0);
	printf("uname: %s %s %s %s %s\n", u.sysname, u.nodename, u.release, u.version, u.machine);
	CHECK_OK(sethostname("testhost", 8));
	CHECK_OK(uname(&u));
	CHECK(!strcmp(u.nodename, "testhost"));
	CHECK_ERR(sethostname("x", 1000), EINVAL);
	CHECK_ERR(uname((struct utsname *)1), EFAULT);
}

static void system_information(void)
{
	struct sysinfo si;
	CHECK_OK(sysinfo(&si));
	CHECK(si.totalram > 0);
	CHECK(si.freeram > 0 && si.freeram <= si.totalram);
	CHECK(si.procs >= 2);
	CHECK(si.mem_unit >= 1);
	struct rlimit rl;
	CHECK_OK(getrlimit(RLIMIT_NOFILE, &rl));
	CHECK(rl.rlim_cur > 3 && rl.rlim_cur <= rl.rlim_max);
	struct rusage ru;
	CHECK_OK(getrusage(RUSAGE_SELF, &ru));
	CHECK_ERR(getrusage(12345, &ru), EINVAL);
}

/* prctl's time-stamp-counter switch: reading the counter is allowed until
 * a thread turns it into a fault. */
enum { OPT_GET_TSC = 25, OPT_SET_TSC = 26, TSC_ENABLE = 1, TSC_SIGSEGV = 2 };

static void time_stamp_counter_switch(void)
{
	unsigned int mode = 0;
	CHECK_OK(syscall(SYS_prctl, OPT_GET_TSC, &mode, 0, 0, 0));
	CHECK_EQ(mode, TSC_ENABLE);
	CHECK_ERR(syscall(SYS_prctl, OPT_SET_TSC, 3, 0, 0, 0), EINVAL);
	CHECK_ERR(syscall(SYS_prctl, OPT_SET_TSC, 0, 0, 0, 0), EINVAL);
	CHECK_ERR(syscall(SYS_prctl, OPT_GET_TSC, 1, 0, 0, 0), EFAULT);
	CHECK_OK(syscall(SYS_prctl, OPT_SET_TSC, TSC_ENABLE, 0, 0, 0));

	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		if (syscall(SYS_prctl, OPT_SET_TSC, TSC_SIGSEGV, 0, 0, 0))
			_exit(2);
		unsigned int now = 0;
		if (syscall(SYS_prctl, OPT_GET_TSC, &now, 0, 0, 0) || now != TSC_SIGSEGV)
			_exit(3);
		(void)rdtsc();
		_exit(4);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status));
	CHECK_EQ(WTERMSIG(status), SIGSEGV);
	/* The parent's own switch was not touched. */
	CHECK_OK(syscall(SYS_prctl, OPT_GET_TSC, &mode, 0, 0, 0));
	CHECK_EQ(mode, TSC_ENABLE);
	(void)rdtsc();
}

static void clocks(void)
{
	struct timespec a, b;
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &a));
	for (volatile int i = 0; i < 100000; i++)
		;
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &b));
	CHECK(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec));
	CHECK_OK(clock_gettime(CLOCK_REALTIME, &a));
	CHECK(a.tv_sec > 1000000000); /* after 2001 */
	struct timeval tv;
	CHECK_OK(gettimeofday(&tv, NULL));
	CHECK(tv.tv_sec >= a.tv_sec - 1);
	CHECK_OK(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a));
	CHECK_ERR(clock_gettime((clockid_t)1000, &a), EINVAL);
}

/* Sleeping and yielding: a sleep lasts at least what was asked, out-of-range
 * requests are refused, and a yield with nothing else to run returns. */
static void sleep_and_yield(void)
{
	struct timespec a, b, req = {0, 20 * 1000 * 1000};
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &a));
	CHECK_OK(nanosleep(&req, NULL));
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &b));
	long long slept = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
	CHECK(slept >= 20 * 1000 * 1000);
	struct timespec zero = {0, 0}, bad = {0, 1000000000}, negative = {-1, 0};
	CHECK_OK(nanosleep(&zero, NULL));
	CHECK_ERR(syscall(SYS_nanosleep, &bad, NULL), EINVAL);
	CHECK_ERR(syscall(SYS_nanosleep, &negative, NULL), EINVAL);
	CHECK_ERR(syscall(SYS_nanosleep, (void *)1, NULL), EFAULT);
	CHECK_OK(sched_yield());
}

/* A write from a buffer whose tail is unmapped copies up to the hole. */
static void copies_across_an_unmapped_page(void)
{
	long page = sysconf(_SC_PAGESIZE);
	char *two = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE,
			 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(two != MAP_FAILED);
	if (two == MAP_FAILED)
		return;
	memset(two, 'x', (size_t)page);
	CHECK_OK(munmap(two + page, (size_t)page));
	int fd = open("/tmp/syscalls-copy", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	/* Either the bytes before the hole are written and counted, or the
	 * call fails with EFAULT and writes nothing: never more. */
	ssize_t n = write(fd, two + page - 100, 200);
	CHECK(n == 100 || (n == -1 && errno == EFAULT));
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_size, n == 100 ? 100 : 0);
	CHECK_ERR(write(fd, two + page, 10), EFAULT);
	/* Reading into the hole: at most the bytes before it land. */
	char data[200];
	memset(data, 'd', sizeof(data));
	CHECK_OK(pwrite(fd, data, sizeof(data), 0));
	memset(two, 0, (size_t)page);
	n = pread(fd, two + page - 50, 100, 0);
	CHECK(n == 50 || (n == -1 && errno == EFAULT));
	if (n == 50)
		CHECK(two[page - 50] == 'd' && two[page - 1] == 'd');
	close(fd);
	unlink("/tmp/syscalls-copy");
	/* Kernel addresses are refused. */
	CHECK_ERR(write(1, (void *)0xffffffff81000000UL, 16), EFAULT);
	munmap(two, (size_t)page);
}

/* Pointers from user space that do not point at the caller's memory:
 * EFAULT from every call, and the kernel goes on. */
static void bad_pointers(void)
{
	static const unsigned long bad[] = {
		1UL, 0xfffUL, 0x00007ffffffff000UL, 0x0000800000000000UL,
		0xffff880000000000UL, 0xffffffff81000000UL, ~0UL - 7,
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		void *p = (void *)bad[i];
		struct stat st;
		CHECK_ERR(syscall(SYS_stat, p, &st), EFAULT);
		CHECK_ERR(syscall(SYS_stat, "/", p), EFAULT);
		CHECK_ERR(syscall(SYS_open, p, O_RDONLY), EFAULT);
		CHECK_ERR(syscall(SYS_uname, p), EFAULT);
		CHECK_ERR(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, p), EFAULT);
		CHECK_ERR(syscall(SYS_rt_sigaction, SIGUSR1, p, NULL, 8), EFAULT);
		CHECK_ERR(syscall(SYS_rt_sigprocmask, SIG_BLOCK, p, NULL, 8), EFAULT);
		CHECK_ERR(syscall(SYS_wait4, -1, p, WNOHANG, NULL), ECHILD);
		CHECK_ERR(syscall(SYS_getcwd, p, 100), EFAULT);
		CHECK_ERR(syscall(SYS_execve, p, NULL, NULL), EFAULT);
		int dir = open("/", O_RDONLY | O_DIRECTORY);
		CHECK_ERR(syscall(SYS_getdents64, dir, p, 4096), EFAULT);
		close(dir);
		CHECK_ERR(syscall(SYS_writev, 1, p, 1), EFAULT);
	}
	/* A vector count that is negative or too large. */
	char buf[16];
	CHECK_ERR(syscall(SYS_writev, 1, buf, -1), EINVAL);
	CHECK_ERR(syscall(SYS_writev, 1, buf, 100000), EINVAL);
}

/* The binary sysctl call's argument record, 80 bytes. */
struct sysctl_call {
	int *name;
	int nlen;
	void *oldval;
	size_t *oldlenp;
	void *newval;
	size_t newlen;
	unsigned long unused[4];
};

static long binary_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp)
{
	struct sysctl_call args = {name, nlen, oldval, oldlenp, NULL, 0, {0}};
	return syscall(SYS__sysctl, &args);
}

/* stat builds its record from the inode's own fields (the root), or from
 * what a file system's getattr method filled (a procfs directory): either
 * way it matches fstat of the same file, and a record pointer that is not
 * the caller's memory gets EFAULT. */
static void stat_records_match_fstat(void)
{
	static const char *const paths[] = {"/", "/proc/sys"};
	if (!test_mount_kept("/proc", 0555, "proc"))
		return;
	for (unsigned i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
		struct stat a, b;
		int fd = open(paths[i], O_RDONLY | O_DIRECTORY);
		CHECK(fd >= 0);
		if (fd < 0)
			continue;
		CHECK_OK(stat(paths[i], &a));
		CHECK_OK(fstat(fd, &b));
		close(fd);
		CHECK(S_ISDIR(a.st_mode));
		CHECK(a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode);
		CHECK(a.st_nlink == b.st_nlink && a.st_uid == b.st_uid && a.st_gid == b.st_gid);
		CHECK(a.st_rdev == b.st_rdev && a.st_size == b.st_size && a.st_blksize == b.st_blksize);
		CHECK(a.st_blocks == b.st_blocks && a.st_mtim.tv_sec == b.st_mtim.tv_sec);
		CHECK_ERR(syscall(SYS_stat, paths[i], (void *)1), EFAULT);
	}
}

/* The obsolete binary sysctl call checks its record, reports a name
 * family once, and always fails: the settings are only under /proc/sys. */
static void binary_sysctl_checks_its_record_and_fails(void)
{
	/* Each name family is reported once for good, even when the shared
	 * rate limit swallows the report: lift the limit first. */
	long ratelimit = kernel_log_lift_ratelimit();
	CHECK(ratelimit >= 0);
	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);
	int name[11] = {1, 99, 7, 1, 1, 1, 1, 1, 1, 1, 1};
	char old[16];
	size_t oldlen = sizeof(old);
	CHECK_ERR(binary_sysctl(name, 11, old, &oldlen), ENOTDIR);
	CHECK_ERR(binary_sysctl(name, -1, old, &oldlen), ENOTDIR);
	CHECK_ERR(binary_sysctl(name, 3, old, NULL), EFAULT);
	CHECK_ERR(binary_sysctl(name, 3, old, (size_t *)8), EFAULT);
	CHECK_ERR(binary_sysctl((int *)8, 3, old, &oldlen), EFAULT);
	CHECK_ERR(syscall(SYS__sysctl, (void *)8), EFAULT);

	/* A valid name: refused, the old length left as it was, the use
	 * reported once however often the name comes. */
	CHECK_ERR(binary_sysctl(name, 3, old, &oldlen), ENOSYS);
	CHECK_EQ(oldlen, sizeof(old));
	CHECK_ERR(binary_sysctl(name, 3, NULL, NULL), ENOSYS);
	int other[3] = {2, 99, 7};
	CHECK_ERR(binary_sysctl(other, 3, NULL, NULL), ENOSYS);
	/* kernel.version, which old C libraries read, is never reported. */
	int version[2] = {1, 4};
	CHECK_ERR(binary_sysctl(version, 2, NULL, NULL), ENOSYS);
	const char *const said[] = {
		"used the deprecated sysctl system call with 1.99.7.\n",
		"used the deprecated sysctl system call with 2.99.7.\n",
		"used the deprecated sysctl system call with 1.4.",
	};
	int counts[3] = {0, 0, 0};
	kernel_log_count_each(kmsg, said, counts, 3);
	CHECK_EQ(counts[0], 1);
	CHECK_EQ(counts[1], 1);
	CHECK_EQ(counts[2], 0);
	close(kmsg);
	kernel_log_restore_ratelimit(ratelimit);
}

int main(void)
{
	unknown_numbers_give_enosys();
	identity();
	uname_and_hostname();
	system_information();
	time_stamp_counter_switch();
	clocks();
	sleep_and_yield();
	copies_across_an_unmapped_page();
	bad_pointers();
	stat_records_match_fstat();
	binary_sysctl_checks_its_record_and_fails();
	return check_result();
}
