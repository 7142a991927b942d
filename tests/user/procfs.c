/* The proc file system: mounting, self, the process directories and
 * their files, the global files, /proc/sys and the hidepid option, and
 * the busybox applets that read them. */
#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <sched.h>
#include <stdarg.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <signal.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

static void check_contains(const char *path, const char *needle)
{
	static char buf[65536];
	ssize_t n = slurp(path, buf, sizeof(buf));
	int ok = n >= 0 && strstr(buf, needle) != NULL;
	if (!ok)
		printf("%s does not contain \"%s\":\n%s\n", path, needle, n >= 0 ? buf : "(unreadable)");
	CHECK(ok);
}

/* Field n (from 1) of a stat line, after the command name. */
static long stat_field(const char *line, int n)
{
	const char *p = strrchr(line, ')');
	if (!p)
		return -9999;
	p += 2; /* field 3 */
	for (int i = 3; i < n; i++) {
		p = strchr(p, ' ');
		if (!p)
			return -9999;
		p++;
	}
	return strtol(p, NULL, 10);
}

static void self_and_names(void)
{
	char buf[4096], path[64];
	ssize_t n = readlink("/proc/self", buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK_EQ(atoi(buf), getpid());

	/* Names that are not process ids find nothing. */
	const char *bad[] = {"/proc/01", "/proc/+1", "/proc/1a", "/proc/4294967295", "/proc/0", "/proc/00"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		struct stat st;
		CHECK_ERR(stat(bad[i], &st), ENOENT);
	}
	struct stat st;
	CHECK_OK(stat("/proc/1", &st));
	CHECK(S_ISDIR(st.st_mode));

	/* The listing shows self before the processes, and no thread ids. */
	DIR *d = opendir("/proc");
	CHECK(d != NULL);
	int seen_self = 0, seen_me = 0, self_first = 0;
	struct dirent *e;
	while (d && (e = readdir(d))) {
		if (!strcmp(e->d_name, "self"))
			seen_self = 1;
		if (atoi(e->d_name) == getpid()) {
			seen_me = 1;
			self_first = seen_self;
		}
	}
	if (d)
		closedir(d);
	CHECK(seen_self && seen_me && self_first);

	/* exe points at this program; cwd at the working directory. */
	snprintf(path, sizeof(path), "/proc/%d/exe", getpid());
	n = readlink(path, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK(strstr(buf, "/tests/procfs") != NULL);
	CHECK_OK(chdir("/tmp"));
	n = readlink("/proc/self/cwd", buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK(!strcmp(buf, "/tmp"));
}

static void stat_status_cmdline(char **argv)
{
	char buf[8192];
	CHECK(slurp("/proc/self/stat", buf, sizeof(buf)) > 0);
	char expect[64];
	snprintf(expect, sizeof(expect), "%d (procfs) R ", getpid());
	CHECK(!strncmp(buf, expect, strlen(expect)));
	CHECK_EQ(stat_field(buf, 4), getppid());
	CHECK_EQ(stat_field(buf, 20), 1); /* one thread */

	/* A name with a newline: escaped in status, as is in stat. */
	CHECK_OK(prctl(PR_SET_NAME, "a\\b\nc", 0, 0, 0));
	check_contains("/proc/self/status", "Name:\ta\\\\b\\nc\n");
	CHECK(slurp("/proc/self/stat", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "(a\\b\nc)") != NULL);
	CHECK_OK(prctl(PR_SET_NAME, "procfs", 0, 0, 0));
	check_contains("/proc/self/status", "State:\tR (running)\n");
	check_contains("/proc/self/status", "Uid:\t0\t0\t0\t0\n");
	check_contains("/proc/self/status", "Groups:\t\n");
	check_contains("/proc/self/status", "VmRSS:");

	ssize_t n = slurp("/proc/self/cmdline", buf, sizeof(buf));
	CHECK_EQ(n, (long)strlen(argv[0]) + 1);
	CHECK(!strcmp(buf, argv[0]));

	CHECK(slurp("/proc/self/statm", buf, sizeof(buf)) > 0);
	long size, resident;
	CHECK_EQ(sscanf(buf, "%ld %ld", &size, &resident), 2);
	CHECK(size > 0 && resident > 0 && resident <= size);

	check_contains("/proc/self/limits", "Limit                     Soft Limit           Hard Limit           Units     \n");
	check_contains("/proc/self/maps", "[stack]");
	check_contains("/proc/self/mountinfo", " / /proc ");
}

static void zombie(void)
{
	int fds[2];
	/* The child exits at once; its stat shows Z until it is reaped. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	char path[64], buf[1024];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	int zombie = 0;
	for (int tries = 0; tries < 100000 && !zombie; tries++) {
		if (slurp(path, buf, sizeof(buf)) > 0 && strchr(buf, ')')[2] == 'Z')
			zombie = 1;
		else
			sched_yield();
	}
	CHECK(zombie);
	CHECK_EQ(stat_field(buf, 23), 0); /* vsize */
	CHECK_EQ(stat_field(buf, 24), 0); /* rss */
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "State:\tZ (zombie)\n") != NULL);
	CHECK(strstr(buf, "VmSize") == NULL);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	(void)fds;
}

/* A mem transfer whose user buffer ends in an unmapped page moves the
 * chunks before it and says so: the count, with the position past them. */
static void mem_fault_after_a_page(void)
{
	static char source[3 * 4096] __attribute__((aligned(4096)));
	memset(source, 's', sizeof(source));
	char *area = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	if (area == MAP_FAILED)
		return;
	CHECK_OK(munmap(area + 4096, 4096));
	int fd = open("/proc/self/mem", O_RDWR);
	CHECK(fd >= 0);
	off_t at = (off_t)(unsigned long)source;
	CHECK_EQ(pread(fd, area, 2 * 4096, at), 4096);
	CHECK(area[0] == 's' && area[4095] == 's');
	CHECK(lseek(fd, at, SEEK_SET) == at);
	CHECK_EQ(read(fd, area, 2 * 4096), 4096);
	CHECK(lseek(fd, 0, SEEK_CUR) == at + 4096);
	memset(area, 'w', 4096);
	CHECK(lseek(fd, at, SEEK_SET) == at);
	CHECK_EQ(write(fd, area, 2 * 4096), 4096);
	CHECK(source[0] == 'w' && source[4095] == 'w' && source[4096] == 's');
	/* Nothing moved at all: the fault itself. */
	CHECK_ERR(read(fd, area + 4096, 16), EFAULT);
	close(fd);
	munmap(area, 4096);
}

static void control_files(void)
{
	char buf[256];
	/* oom_adj: the legacy scale over oom_score_adj. */
	CHECK_EQ(put("/proc/self/oom_score_adj", "500"), 3);
	CHECK(!strcmp(read_text("/proc/self/oom_adj"), "8\n"));
	CHECK_EQ(put("/proc/self/oom_adj", "15"), 2);
	CHECK(!strcmp(read_text("/proc/self/oom_score_adj"), "1000\n"));
	CHECK_EQ(put("/proc/self/oom_adj", "-17"), 3);
	CHECK(!strcmp(read_text("/proc/self/oom_score_adj"), "-1000\n"));
	CHECK_ERR(put("/proc/self/oom_adj", "16"), EINVAL);
	CHECK_ERR(put("/proc/self/oom_score_adj", "1001"), EINVAL);
	CHECK_ERR(put("/proc/self/oom_score_adj", "x"), EINVAL);
	CHECK_EQ(put("/proc/self/oom_score_adj", "0"), 1);

	/* coredump_filter: the value and one newline are consumed. */
	CHECK_EQ(put("/proc/self/coredump_filter", "0x33\n"), 5);
	CHECK(!strcmp(read_text("/proc/self/coredump_filter"), "00000033\n"));
	CHECK_EQ(put("/proc/self/coredump_filter", "\n"), 1);
	CHECK(!strcmp(read_text("/proc/self/coredump_filter"), "00000000\n"));
	CHECK_ERR(put("/proc/self/coredump_filter", "x"), EINVAL);

	/* comm keeps 15 characters; another process may not write it. */
	CHECK_EQ(put("/proc/self/comm", "abcdefghijklmnopqrst"), 20);
	CHECK(!strcmp(read_text("/proc/self/comm"), "abcdefghijklmno\n"));
	CHECK_OK(prctl(PR_SET_NAME, "procfs", 0, 0, 0));
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/comm", getppid());
	CHECK_ERR(put(path, "x"), EINVAL);

	/* The user-namespace files show the initial namespace's whole map. */
	CHECK(slurp("/proc/self/uid_map", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "4294967295\n") != NULL);
	CHECK(!strcmp(read_text("/proc/self/setgroups"), "allow\n"));

	/* mem: only set and current seeks. */
	int fd = open("/proc/self/mem", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(lseek(fd, 0, SEEK_END), EINVAL);
	static const char secret[] = "in my own memory";
	CHECK(lseek(fd, (off_t)(unsigned long)secret, SEEK_SET) != -1);
	CHECK_EQ(read(fd, buf, sizeof(secret)), (long)sizeof(secret));
	CHECK(!memcmp(buf, secret, sizeof(secret)));
	close(fd);
	mem_fault_after_a_page();

	/* fdinfo shows the close-on-exec flag. */
	fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "flags:\t02") != NULL);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	char target[256];
	ssize_t n = readlink(path, target, sizeof(target) - 1);
	CHECK(n > 0);
	target[n > 0 ? n : 0] = 0;
	CHECK(!strcmp(target, "/proc/self/stat") || strstr(target, "/stat") != NULL);
	close(fd);
	struct stat st;
	CHECK_ERR(stat(path, &st), ENOENT);
	CHECK_ERR(stat("/proc/self/fd/00", &st), ENOENT);
}

/* Runs fn as user 1000 in a child; its exit status. */
static int as_user(void (*fn)(pid_t), pid_t arg)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(99);
		fn(arg);
		_exit(check_result());
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void other_users_memory(pid_t target)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/environ", target);
	CHECK_ERR(open(path, O_RDONLY), EACCES);
	snprintf(path, sizeof(path), "/proc/%d/mem", target);
	CHECK_ERR(open(path, O_RDONLY), EACCES);
	snprintf(path, sizeof(path), "/proc/%d/exe", target);
	char buf[64];
	CHECK_ERR(readlink(path, buf, sizeof(buf)), EACCES);
	/* The directory itself is visible (hidepid 0). */
	snprintf(path, sizeof(path), "/proc/%d", target);
	struct stat st;
	CHECK_OK(stat(path, &st));
}

static void hidden_two(pid_t target)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d", target);
	struct stat st;
	CHECK_ERR(stat(path, &st), ENOENT);
	/* Its own directory stays. */
	CHECK_OK(stat("/proc/self/stat", &st));
}

static void hidden_one(pid_t target)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d", target);
	struct stat st;
	CHECK_OK(stat(path, &st));
	snprintf(path, sizeof(path), "/proc/%d/stat", target);
	CHECK_ERR(open(path, O_RDONLY), EPERM);
}

static void permissions(void)
{
	CHECK_EQ(as_user(other_users_memory, getpid()), 0);
	CHECK_OK(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=2"));
	check_contains("/proc/mounts", "hidepid=2");
	CHECK_EQ(as_user(hidden_two, getpid()), 0);
	CHECK_OK(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=1"));
	CHECK_EQ(as_user(hidden_one, getpid()), 0);
	CHECK_ERR(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=3"), EINVAL);
	CHECK_ERR(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=x"), EINVAL);
	CHECK_ERR(mount("proc", "/proc", "proc", MS_REMOUNT, "nosuchoption"), EINVAL);
	/* Empty items are skipped; the options show group first. */
	CHECK_OK(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=2,,gid=10"));
	check_contains("/proc/mounts", ",gid=10,hidepid=2");
	CHECK_OK(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=0,gid=0"));
	char buf[4096];
	CHECK(slurp("/proc/mounts", buf, sizeof(buf)) > 0);
	char *line = strstr(buf, "proc /proc proc ");
	CHECK(line != NULL);
	char *end = line ? strchr(line, '\n') : NULL;
	if (end)
		*end = 0;
	CHECK(line && !strstr(line, "gid=") && !strstr(line, "hidepid="));
}

static void global_files(void)
{
	char buf[16384];
	CHECK(slurp("/proc/loadavg", buf, sizeof(buf)) > 0);
	double a, b, c;
	int running, threads, last;
	CHECK_EQ(sscanf(buf, "%lf %lf %lf %d/%d %d", &a, &b, &c, &running, &threads, &last), 6);
	CHECK(running >= 1 && threads >= running);
	check_contains("/proc/meminfo", "MemTotal:");
	check_contains("/proc/meminfo", "SwapTotal:             0 kB\n");
	// No frame is poisoned in the test run; the huge-page pool and the
	// direct mapping's page sizes follow the fixed block.
	check_contains("/proc/meminfo", "\nHardwareCorrupted:     0 kB\nAnonHugePages:  ");
	check_contains("/proc/meminfo", "\nHugePages_Total: ");
	check_contains("/proc/meminfo", "\nHugepagesize:       2048 kB\n");
	check_contains("/proc/meminfo", "\nDirectMap4k:    ");
	check_contains("/proc/meminfo", "\nDirectMap2M:    ");
	CHECK(slurp("/proc/stat", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "cpu  ", 5));
	CHECK(strstr(buf, "\nctxt ") && strstr(buf, "\nbtime ") && strstr(buf, "\nprocesses "));
	check_contains("/proc/uptime", ".");
	check_contains("/proc/version", "Varno version ");
	check_contains("/proc/cpuinfo", "processor\t: 0\n");
	check_contains("/proc/cpuinfo", "flags\t\t: fpu");
	check_contains("/proc/interrupts", "LOC: ");
	check_contains("/proc/interrupts", "ERR: ");
	check_contains("/proc/devices", "Character devices:\n");
	check_contains("/proc/devices", "  1 mem\n");
	check_contains("/proc/filesystems", "proc");
	check_contains("/proc/tty/drivers", "/dev/tty             /dev/tty        5       0 system:/dev/tty\n");
	check_contains("/proc/softirqs", "TIMER:");
	check_contains("/proc/mounts", "proc /proc proc rw");
	check_contains("/proc/self/mounts", "proc /proc proc rw");
	check_contains("/proc/irq/default_smp_affinity", "\n");
	check_contains("/proc/iomem", " : System RAM\n");
	check_contains("/proc/ioports", "0000-");
	check_contains("/proc/kallsyms", " T _stext\n");
	CHECK(slurp("/proc/misc", buf, sizeof(buf)) >= 0);
	check_contains("/proc/timer_list", "Timer List Version");
	check_contains("/proc/buddyinfo", "Node 0, zone ");
	check_contains("/proc/dma", " 4: cascade\n");
	check_contains("/proc/crypto", "name         : sha1\n");
	check_contains("/proc/crypto", "driver       : sha1-generic\nmodule       : kernel\n");
	check_contains("/proc/crypto", "selftest     : passed\ntype         : shash\nblocksize    : 64\ndigestsize   : 20\n\n");
	check_contains("/proc/sys/kernel/ostype", "Varno\n");
	check_contains("/proc/sys/kernel/random/poolsize", "4096\n");
	check_contains("/proc/sys/crypto/fips_enabled", "0\n");
}

static int count_of(const char *text, const char *needle)
{
	int n = 0;
	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

/* /proc/timer_list read in small pieces, so that each read resumes at a
 * record position: every online processor's section once in each pass,
 * the headers and the broadcast device once. */
static void timer_list_in_pieces(void)
{
	static char buf[262144];
	int fd = open("/proc/timer_list", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	size_t len = 0;
	ssize_t n;
	while (len < sizeof(buf) - 1 && (n = read(fd, buf + len, 61)) > 0)
		len += (size_t)n;
	close(fd);
	buf[len] = 0;
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	CHECK(len < sizeof(buf) - 1);
	CHECK_EQ(count_of(buf, "Timer List Version: v0.7\n"), 1);
	CHECK_EQ(count_of(buf, "\ncpu: "), online);
	CHECK_EQ(count_of(buf, "\njiffies: "), online);
	CHECK_EQ(count_of(buf, "Broadcast device\n"), 1);
	CHECK_EQ(count_of(buf, "Per CPU device: "), online);
	CHECK(strstr(buf, "Per CPU device: 0\nClock Event Device: ") != NULL);
	/* The tick devices come after every processor's timers. */
	const char *last_cpu = buf;
	for (const char *p = strstr(buf, "\ncpu: "); p; p = strstr(p + 1, "\ncpu: "))
		last_cpu = p;
	const char *bc = strstr(buf, "Broadcast device\n");
	CHECK(bc != NULL && bc > last_cpu);
}

/* /proc/timer_stats takes exactly two bytes at offset 0; a write of any
 * other size is refused as such before its buffer is read, so a bad
 * pointer with a bad size still gets EINVAL. */
static void timer_stats_writes(void)
{
	int fd = open("/proc/timer_stats", O_WRONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	void *bad = (void *)8;
	CHECK_ERR(write(fd, bad, 3), EINVAL);
	CHECK_ERR(write(fd, bad, 1), EINVAL);
	CHECK_ERR(write(fd, bad, 2), EFAULT);
	CHECK_ERR(write(fd, "x\n", 2), EINVAL);
	CHECK_EQ(write(fd, "1\n", 2), 2);
	CHECK_EQ(write(fd, "1\n", 2), 2);
	check_contains("/proc/timer_stats", "Collection: active\n");
	CHECK_EQ(write(fd, "0\n", 2), 2);
	check_contains("/proc/timer_stats", "Collection: inactive\n");
	close(fd);
}

/* The memory counters: every zone counter, the dirty thresholds and the
 * event sums in vmstat; each populated zone's block in zoneinfo; the free
 * lists by migrate type and the block counts in pagetypeinfo. */
static void memory_files(void)
{
	static char buf[65536];
	CHECK(slurp("/proc/vmstat", buf, sizeof(buf)) > 0);
	int lines = 0;
	for (char *p = buf; *p; p++)
		lines += *p == '\n';
	CHECK_EQ(lines, 114);
	CHECK(!strncmp(buf, "nr_free_pages ", 14));
	CHECK(strstr(buf, "\nnr_free_cma 0\nnr_dirty_threshold ") != NULL);
	char *fault = strstr(buf, "\npgfault ");
	CHECK(fault != NULL && strtoul(fault + 9, NULL, 10) > 0);
	CHECK(strstr(buf, "\nthp_zero_page_alloc_failed 0\n") != NULL);

	CHECK(slurp("/proc/zoneinfo", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "Node 0, zone      DMA\n  pages free     ", 39));
	CHECK(strstr(buf, "\n        managed  ") != NULL);
	CHECK(strstr(buf, "\n    nr_free_pages ") != NULL);
	CHECK(strstr(buf, "\n        protection: (0, ") != NULL);
	CHECK(strstr(buf, ")\n  pagesets\n    cpu: 0\n              count: ") != NULL);
	CHECK(strstr(buf, "\n  vm stats threshold: ") != NULL);
	CHECK(strstr(buf, "\n  all_unreclaimable: ") != NULL);
	CHECK(strstr(buf, "\n  start_pfn:         ") != NULL);
	CHECK(strstr(buf, "Node 0, zone    DMA32\n") != NULL);

	CHECK(slurp("/proc/pagetypeinfo", buf, sizeof(buf)) > 0);
	static const char head[] = "Page block order: 9\nPages per block:  512\n\n"
				   "Free pages count per migrate type at order       0      1 ";
	CHECK(!strncmp(buf, head, strlen(head)));
	CHECK(strstr(buf, "Node    0, zone    DMA32, type      Movable ") != NULL);
	CHECK(strstr(buf, "\nNumber of blocks type     Unmovable  Reclaimable      Movable      Reserve      Isolate \n") != NULL);
	char *blocks = strstr(buf, "Node 0, zone    DMA32 ");
	CHECK(blocks != NULL);
	if (blocks) {
		unsigned long count[5] = {0}, total = 0;
		CHECK_EQ(sscanf(blocks + 22, "%lu %lu %lu %lu %lu", &count[0], &count[1], &count[2], &count[3], &count[4]), 5);
		for (int i = 0; i < 5; i++)
			total += count[i];
		CHECK(count[2] > 0 && total > count[2] / 2);
	}
}

/* The vsyscall page is no mapping of the address space, yet maps and smaps
 * show it last as "[vsyscall]", a listing read a few bytes at a time shows
 * it once, and /proc/self/mem reads its entry code but cannot write it. */
#define VSYSCALL_LINE "ffffffffff600000-ffffffffff601000 r-xp 00000000 00:00 0 "
static void gate_area(void)
{
	static char whole[65536], pieces[65536];
	CHECK(slurp("/proc/self/maps", whole, sizeof(whole)) > 0);
	char *last = strrchr(whole, '\n');
	CHECK(last != NULL && last[1] == 0);
	if (!last)
		return;
	*last = 0;
	char *line = strrchr(whole, '\n');
	line = line ? line + 1 : whole;
	/* The name starts after the padding to 72 columns and one space. */
	CHECK(!strncmp(line, VSYSCALL_LINE, strlen(VSYSCALL_LINE)));
	CHECK_EQ(strlen(line), 73 + strlen("[vsyscall]"));
	CHECK(!strcmp(line + 73, "[vsyscall]"));
	*last = '\n';

	/* Small reads resume mapping by mapping and end after the gate. */
	int fd = open("/proc/self/maps", O_RDONLY);
	CHECK(fd >= 0);
	size_t got = 0;
	for (ssize_t n; fd >= 0 && got < sizeof(pieces) - 1; got += (size_t)n) {
		n = read(fd, pieces + got, 7);
		if (n <= 0)
			break;
	}
	if (fd >= 0)
		close(fd);
	pieces[got] = 0;
	CHECK(!strcmp(pieces, whole));
	char *first = strstr(pieces, "[vsyscall]");
	CHECK(first != NULL && strstr(first + 1, "[vsyscall]") == NULL);

	static char smaps[262144];
	CHECK(slurp("/proc/self/smaps", smaps, sizeof(smaps)) > 0);
	char *gate = strstr(smaps, VSYSCALL_LINE);
	CHECK(gate != NULL);
	if (gate) {
		CHECK(strstr(gate, "[vsyscall]\nSize:                  4 kB\n") != NULL);
		CHECK(strstr(gate, "VmFlags: rd ex \n") != NULL);
	}

	static const unsigned char gettimeofday_entry[10] = {0x48, 0xc7, 0xc0, 0x60, 0x00, 0x00, 0x00, 0x0f, 0x05, 0xc3};
	unsigned char code[16] = {0};
	fd = open("/proc/self/mem", O_RDWR);
	CHECK(fd >= 0);
	CHECK(lseek(fd, (off_t)0xffffffffff600000UL, SEEK_SET) == (off_t)0xffffffffff600000UL);
	CHECK_EQ(read(fd, code, sizeof(code)), (ssize_t)sizeof(code));
	CHECK(!memcmp(code, gettimeofday_entry, sizeof(gettimeofday_entry)));
	CHECK(lseek(fd, (off_t)0xffffffffff600000UL, SEEK_SET) == (off_t)0xffffffffff600000UL);
	CHECK_ERR(write(fd, code, 1), EIO);
	/* The page after it is nothing. */
	CHECK(lseek(fd, (off_t)0xffffffffff601000UL, SEEK_SET) == (off_t)0xffffffffff601000UL);
	CHECK_ERR(read(fd, code, 1), EIO);
	close(fd);
}

/* /proc/slabinfo lists every cache and retunes one by name; /proc/vmallocinfo
 * lists the areas of the vmalloc space. */
static void allocator_files(void)
{
	static char buf[65536];
	CHECK(slurp("/proc/slabinfo", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "slabinfo - version: 2.1\n# name            <active_objs> <num_objs> <objsize>", 76));
	char *line = strstr(buf, "\nkmalloc-64 ");
	CHECK(line != NULL);
	unsigned long active, total, limit, batch, shared;
	unsigned size, per_slab;
	int pages;
	if (line) {
		CHECK_EQ(sscanf(line + 1, "kmalloc-64 %lu %lu %u %u %d : tunables %lu %lu %lu", &active, &total, &size,
				&per_slab, &pages, &limit, &batch, &shared), 8);
		CHECK(active <= total && size >= 64 && per_slab > 0 && pages >= 1);
	}

	char cmd[200];
	/* Nonsense limits change nothing and still succeed; a name that is
	 * no cache, a missing number or an over-long command are refused. */
	CHECK_EQ(put("/proc/slabinfo", "kmalloc-64 0 0 0"), 16);
	CHECK_ERR(put("/proc/slabinfo", "no-such-cache 32 16 0"), EINVAL);
	CHECK_ERR(put("/proc/slabinfo", "kmalloc-64 32 16"), EINVAL);
	CHECK_ERR(put("/proc/slabinfo", "kmalloc-64"), EINVAL);
	memset(cmd, ' ', 129);
	memcpy(cmd, "kmalloc-64 32 16 0", 18);
	cmd[129] = '\0';
	CHECK_ERR(put("/proc/slabinfo", cmd), EINVAL);

	/* A real retune shows in the cache's line; the old values come back. */
	CHECK_EQ(put("/proc/slabinfo", "kmalloc-64 32 16 0"), 18);
	CHECK(slurp("/proc/slabinfo", buf, sizeof(buf)) > 0);
	line = strstr(buf, "\nkmalloc-64 ");
	CHECK(line != NULL && strstr(line, " : tunables   32   16    0 : slabdata ") != NULL);
	snprintf(cmd, sizeof(cmd), "kmalloc-64 %lu %lu %lu", limit, batch, shared);
	CHECK_EQ(put("/proc/slabinfo", cmd), (long)strlen(cmd));

	CHECK(slurp("/proc/vmallocinfo", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "0x", 2));
	CHECK(strstr(buf, " vmalloc") != NULL);
	CHECK(strstr(buf, " pages=") != NULL);
	CHECK(strstr(buf, " N0=") != NULL);
}

static void no_map_files(pid_t target)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/map_files", target);
	errno = 0;
	CHECK(opendir(path) == NULL && errno == EACCES);
	/* Its own directory opens, but only the administrator may list it. */
	CHECK_OK(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0));
	DIR *d = opendir("/proc/self/map_files");
	CHECK(d != NULL);
	if (d) {
		errno = 0;
		CHECK(readdir(d) == NULL && errno == EPERM);
		closedir(d);
	}
	snprintf(path, sizeof(path), "/proc/%d/syscall", target);
	CHECK_ERR(open(path, O_RDONLY), EACCES);
}

/* syscall: the call a task sleeps in and its arguments; timers: the
 * process's POSIX timers; map_files: a link per file mapping, for the
 * administrator alone. */
static void task_information(void)
{
	char buf[4096], path[64];
	pid_t child = fork();
	if (child == 0) {
		for (;;)
			syscall(SYS_pause);
	}
	/* The child reports the pause call once it sleeps in it. */
	snprintf(path, sizeof(path), "/proc/%d/syscall", child);
	long nr = -2;
	unsigned long sp = 0, pc = 0;
	/* Before it sleeps it may be running, or in user mode ("-1 sp pc"). */
	for (int tries = 0; tries < 1000000 && nr != SYS_pause; tries++) {
		sched_yield();
		if (slurp(path, buf, sizeof(buf)) <= 0 ||
		    sscanf(buf, "%ld 0x%*x 0x%*x 0x%*x 0x%*x 0x%*x 0x%*x 0x%lx 0x%lx", &nr, &sp, &pc) != 3)
			nr = -2;
	}
	if (nr != SYS_pause)
		printf("last /proc/%d/syscall: %s\n", child, buf);
	CHECK(nr == SYS_pause && sp != 0 && pc != 0);
	CHECK_EQ(as_user(no_map_files, child), 0);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);

	struct sigevent sev = {0};
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = SIGUSR1;
	timer_t timer;
	CHECK_OK(timer_create(CLOCK_MONOTONIC, &sev, &timer));
	CHECK(slurp("/proc/self/timers", buf, sizeof(buf)) > 0);
	char expect[128];
	snprintf(expect, sizeof(expect), "\nnotify: signal/pid.%d\nClockID: 1\n", getpid());
	CHECK(!strncmp(buf, "ID: ", 4) && strstr(buf, "\nsignal: 10/") != NULL && strstr(buf, expect) != NULL);
	CHECK_OK(timer_delete(timer));
	CHECK(slurp("/proc/self/timers", buf, sizeof(buf)) == 0);

	/* Every file mapping is listed; its link names the file. */
	DIR *d = opendir("/proc/self/map_files");
	CHECK(d != NULL);
	int links = 0, ours = 0;
	struct dirent *e;
	while (d && (e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		links++;
		char target[256];
		snprintf(path, sizeof(path), "/proc/self/map_files/%.40s", e->d_name);
		ssize_t n = readlink(path, target, sizeof(target) - 1);
		CHECK(n > 0);
		if (n > 0) {
			target[n] = '\0';
			ours += strstr(target, "procfs") != NULL;
		}
		struct stat st;
		CHECK_OK(lstat(path, &st));
		CHECK(S_ISLNK(st.st_mode) && (st.st_mode & 0400));
	}
	if (d)
		closedir(d);
	CHECK(links > 0 && ours > 0);
	/* One numa_maps line per mapping: the policy, the file or kind, and
	 * the pages by kind and node. */
	char *area = mmap(NULL, 8 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	for (int i = 0; i < 4; i++)
		area[i * 4096] = 1;
	static char maps[16384];
	CHECK(slurp("/proc/self/numa_maps", maps, sizeof(maps)) > 0);
	snprintf(expect, sizeof(expect), "\n%08lx default anon=4 dirty=4 ", (unsigned long)area);
	char *line = strstr(maps, expect);
	CHECK(line != NULL && strstr(line, " N0=4\n") != NULL);
	CHECK(strstr(maps, " default file=") != NULL && strstr(maps, " stack ") != NULL);
	munmap(area, 8 * 4096);

	/* The scheduler's view: name, pid and threads, then the figures. */
	CHECK(slurp("/proc/self/sched", buf, sizeof(buf)) > 0);
	snprintf(expect, sizeof(expect), "procfs (%d, #threads: 1)\n-------------------------------------------------------------------\nse.exec_start ", getpid());
	CHECK(!strncmp(buf, expect, strlen(expect)));
	CHECK(strstr(buf, "\npolicy                                       :                    0\n"
			  "prio                                         :                  120\n") != NULL);
	CHECK(strstr(buf, "\nnr_voluntary_switches ") != NULL && strstr(buf, "\nclock-delta ") != NULL);
	CHECK_EQ(put("/proc/self/sched", "anything"), 8);

	/* Groups: the top cpuset, no control-group hierarchy but the default
	 * one (listed for good once a program before this one mounted it, with
	 * this program at its root), and the autogroup of the session this
	 * program leads. */
	CHECK(slurp("/proc/self/cpuset", buf, sizeof(buf)) == 2 && !strcmp(buf, "/\n"));
	ssize_t groups = slurp("/proc/self/cgroup", buf, sizeof(buf));
	CHECK(groups == 0 || (groups >= 5 && !strncmp(buf, "0:", 2) && strchr(buf, '\n') == buf + groups - 1 &&
			      !strcmp(buf + groups - 3, ":/\n")));
	long group_id = 0;
	int group_nice = 99;
	CHECK(slurp("/proc/self/autogroup", buf, sizeof(buf)) > 0 &&
	      sscanf(buf, "/autogroup-%ld nice %d", &group_id, &group_nice) == 2 && group_id > 0 && group_nice == 0);
	CHECK_EQ(put("/proc/self/autogroup", "5"), 1);
	snprintf(expect, sizeof(expect), "/autogroup-%ld nice 5\n", group_id);
	CHECK(slurp("/proc/self/autogroup", buf, sizeof(buf)) > 0 && !strcmp(buf, expect));
	CHECK_EQ(put("/proc/self/autogroup", "0"), 1);
	CHECK_ERR(put("/proc/self/autogroup", "20"), EINVAL);
	CHECK_ERR(put("/proc/self/autogroup", "x"), EINVAL);
	snprintf(path, sizeof(path), "/proc/self/task/%d/autogroup", getpid());
	struct stat gst;
	CHECK_ERR(stat(path, &gst), ENOENT);
	snprintf(path, sizeof(path), "/proc/self/task/%d/cgroup", getpid());
	CHECK_OK(stat(path, &gst));

	/* The security attribute files are there; with no security module
	 * they keep nothing. */
	static const char *const attrs[] = {"current", "prev", "exec", "fscreate", "keycreate", "sockcreate"};
	d = opendir("/proc/self/attr");
	CHECK(d != NULL);
	int listed = 0;
	while (d && (e = readdir(d)))
		for (unsigned i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++)
			listed += !strcmp(e->d_name, attrs[i]);
	if (d)
		closedir(d);
	CHECK_EQ(listed, 6);
	int fd = open("/proc/self/attr/current", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(read(fd, buf, sizeof(buf)), EINVAL);
	close(fd);
	CHECK_ERR(put("/proc/self/attr/exec", "unconfined"), EINVAL);

	/* Only the listing's own spelling names a mapping. */
	struct stat st;
	CHECK_ERR(lstat("/proc/self/map_files/0x1-0x2", &st), ENOENT);
	CHECK_ERR(lstat("/proc/self/map_files/1000-", &st), ENOENT);
}

static void loginuid_as_user(pid_t parent)
{
	char path[64];
	/* Set, it changes only with the audit-control capability. */
	CHECK_OK(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0));
	CHECK_ERR(put("/proc/self/loginuid", "1001"), EPERM);
	snprintf(path, sizeof(path), "/proc/%d/loginuid", parent);
	CHECK_ERR(put(path, "1000"), EACCES);
}

/* The login user and session: unset at boot, set once by the task itself,
 * inherited at fork. */
static void audit_identity(void)
{
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		char buf[64], path[64];
		CHECK(slurp("/proc/self/loginuid", buf, sizeof(buf)) > 0);
		CHECK(!strcmp(buf, "4294967295"));
		CHECK(slurp("/proc/self/sessionid", buf, sizeof(buf)) > 0);
		CHECK(!strcmp(buf, "4294967295"));
		/* Another task's login user is not ours to set. */
		snprintf(path, sizeof(path), "/proc/%d/loginuid", parent);
		CHECK_ERR(put(path, "1000"), EPERM);
		CHECK_ERR(put("/proc/self/loginuid", "abc"), EINVAL);
		int fd = open("/proc/self/loginuid", O_WRONLY);
		CHECK(fd >= 0);
		CHECK_ERR(pwrite(fd, "1000", 4, 1), EINVAL);
		close(fd);

		CHECK_EQ(put("/proc/self/loginuid", "1000\n"), 5);
		CHECK(slurp("/proc/self/loginuid", buf, sizeof(buf)) > 0);
		CHECK(!strcmp(buf, "1000"));
		CHECK(slurp("/proc/self/sessionid", buf, sizeof(buf)) > 0);
		unsigned long session = strtoul(buf, NULL, 10);
		CHECK(session >= 1 && session < 4294967295UL);
		CHECK_EQ(as_user(loginuid_as_user, getpid()), 0);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

static void sysctls(void)
{
	char buf[256];
	/* Values are checked before they are stored. */
	CHECK(slurp("/proc/sys/kernel/pid_max", buf, sizeof(buf)) > 0);
	char saved[64];
	strcpy(saved, buf);
	CHECK_ERR(put("/proc/sys/kernel/pid_max", "5"), EINVAL);
	CHECK_ERR(put("/proc/sys/kernel/threads-max", "0"), EINVAL);
	CHECK_ERR(put("/proc/sys/kernel/threads-max", "-1"), EINVAL);
	CHECK_ERR(put("/proc/sys/kernel/panic", "4294967296"), EINVAL);
	CHECK_ERR(put("/proc/sys/kernel/panic", "99999999999999999999"), EINVAL);
	CHECK_ERR(put("/proc/sys/fs/file-max", "-1"), EINVAL);
	CHECK_ERR(put("/proc/sys/kernel/panic", "x"), EINVAL);
	CHECK_ERR(put("/proc/sys/kernel/panic", "08"), EINVAL);
	CHECK_EQ(put("/proc/sys/kernel/panic", " 0x10\n"), 6);
	CHECK(!strcmp(read_text("/proc/sys/kernel/panic"), "16\n"));
	/* One element: the rest is left unconsumed. */
	CHECK_EQ(put("/proc/sys/kernel/panic", "0 2"), 2);
	CHECK(!strcmp(read_text("/proc/sys/kernel/panic"), "0\n"));
	CHECK(slurp("/proc/sys/kernel/printk", buf, sizeof(buf)) > 0);
	CHECK(strchr(buf, '\t') != NULL);
	CHECK(!strcmp(saved, "32768\n") || atoi(saved) > 300);
	/* A read-only entry is refused for writing, to root too. */
	CHECK_ERR(put("/proc/sys/kernel/ngroups_max", "1"), EACCES);
	CHECK_ERR(chmod("/proc/sys/kernel/panic", 0600), EPERM);
	check_contains("/proc/sys/fs/file-nr", "\t0\t");
	/* The pipe limit is rounded to a power-of-two number of pages. */
	CHECK_EQ(put("/proc/sys/fs/pipe-max-size", "5000"), 4);
	check_contains("/proc/sys/fs/pipe-max-size", "8192\n");
	CHECK_ERR(put("/proc/sys/fs/pipe-max-size", "100"), EINVAL);
	CHECK_EQ(put("/proc/sys/fs/pipe-max-size", "1048576"), 7);
	/* The printk rate limit: an interval in jiffies shown in seconds. */
	check_contains("/proc/sys/kernel/printk_ratelimit", "5\n");
	check_contains("/proc/sys/kernel/printk_ratelimit_burst", "10\n");
	CHECK_EQ(put("/proc/sys/kernel/printk_ratelimit", "2"), 1);
	CHECK(!strcmp(read_text("/proc/sys/kernel/printk_ratelimit"), "2\n"));
	CHECK_EQ(put("/proc/sys/kernel/printk_ratelimit", "5"), 1);
	check_contains("/proc/sys/kernel/ftrace_dump_on_oops", "0\n");
	check_contains("/proc/sys/kernel/traceoff_on_warning", "0\n");
	CHECK(slurp("/proc/sys/kernel/bootloader_type", buf, sizeof(buf)) > 0);
	CHECK(slurp("/proc/sys/kernel/bootloader_version", buf, sizeof(buf)) > 0);
	CHECK_ERR(put("/proc/sys/kernel/bootloader_type", "1"), EACCES);
	/* kernel.hotplug: the uevent helper, none by default; a newline ends
	 * a written name. */
	check_contains("/proc/sys/kernel/hotplug", "\n");
	CHECK(!strcmp(read_text("/proc/sys/kernel/hotplug"), "\n"));
	CHECK_EQ(put("/proc/sys/kernel/hotplug", "/sbin/no-helper\nrest"), 20);
	CHECK(!strcmp(read_text("/proc/sys/kernel/hotplug"), "/sbin/no-helper\n"));
	CHECK_EQ(put("/proc/sys/kernel/hotplug", "\n"), 1);
	CHECK(!strcmp(read_text("/proc/sys/kernel/hotplug"), "\n"));
	struct stat dir_st;
	CHECK_OK(stat("/proc/sys/fs/binfmt_misc", &dir_st));
	CHECK(S_ISDIR(dir_st.st_mode));
	DIR *d = opendir("/proc/sys");
	CHECK(d != NULL);
	int kernel = 0, vm = 0;
	struct dirent *e;
	while (d && (e = readdir(d))) {
		kernel |= !strcmp(e->d_name, "kernel");
		vm |= !strcmp(e->d_name, "vm");
	}
	if (d)
		closedir(d);
	CHECK(kernel && vm);
}

/* Runs busybox with its arguments and checks that its output contains
 * needle. */
static void busybox(const char *needle, const char *arg0, ...)
{
	char *argv[16] = {"busybox", (char *)arg0};
	int argc = 2;
	va_list ap;
	va_start(ap, arg0);
	char *a;
	while (argc < 15 && (a = va_arg(ap, char *)) != NULL)
		argv[argc++] = a;
	va_end(ap);
	argv[argc] = NULL;
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open("/tmp/procfs-bb", O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 1);
		dup2(fd, 2);
		close(fd);
		char *envp[] = {"PATH=/bin", NULL};
		execve("/bin/busybox", argv, envp);
		_exit(121);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		printf("busybox %s exited with status 0x%x\n", arg0, status);
	check_contains("/tmp/procfs-bb", needle);
}

/* kpageflags of a page this process has written: mapped and anonymous. */
static void physical_pages(void)
{
	static char page[8192] __attribute__((aligned(4096)));
	page[0] = 1;
	int pm = open("/proc/self/pagemap", O_RDONLY);
	CHECK(pm >= 0);
	unsigned long long entry = 0;
	CHECK_EQ(pread(pm, &entry, 8, (off_t)((unsigned long)page / 4096 * 8)), 8);
	char small[12];
	CHECK_ERR(pread(pm, small, 12, 0), EINVAL);
	CHECK_ERR(pread(pm, small, 8, 4), EINVAL);
	close(pm);
	CHECK(entry >> 63); /* present */
	unsigned long long pfn = entry & ((1ULL << 55) - 1);

	int kf = open("/proc/kpageflags", O_RDONLY);
	CHECK(kf >= 0);
	unsigned long long flags = 0;
	CHECK_EQ(pread(kf, &flags, 8, (off_t)(pfn * 8)), 8);
	CHECK(flags & (1ULL << 11)); /* mmap */
	CHECK(flags & (1ULL << 12)); /* anon */
	CHECK(!(flags & (1ULL << 20)));
	CHECK_ERR(pread(kf, small, 8, 4), EINVAL);
	CHECK_ERR(pread(kf, small, 12, 0), EINVAL);
	/* Far past the last frame: nothing. */
	CHECK_EQ(pread(kf, &flags, 8, (off_t)1 << 40), 0);
	close(kf);

	int kc = open("/proc/kpagecount", O_RDONLY);
	CHECK(kc >= 0);
	unsigned long long count = 0;
	CHECK_EQ(pread(kc, &count, 8, (off_t)(pfn * 8)), 8);
	CHECK(count >= 1);
	close(kc);
}

static void applets(void)
{
	struct stat st;
	if (stat("/bin/busybox", &st)) {
		printf("no busybox: applets not run\n");
		return;
	}
	char me[32];
	snprintf(me, sizeof(me), "%d", getpid());
	busybox("PID", "ps", NULL);
	busybox("procfs", "ps", NULL);
	busybox("Mem:", "free", NULL);
	busybox("load average: ", "uptime", NULL);
	busybox("proc on /proc type proc", "mount", NULL);
	busybox("Filesystem", "df", NULL);
	busybox(me, "pidof", "procfs", NULL);
	busybox("kernel.pid_max = ", "sysctl", "-a", NULL);
	busybox("kernel.panic = 0", "sysctl", "kernel.panic", NULL);
	busybox("CPU0", "cat", "/proc/interrupts", NULL);
	busybox("Mem:", "top", "-bn1", NULL);
	unlink("/tmp/procfs-bb");
}

/* clear_refs with 4 starts soft-dirty tracking: a page written afterwards
 * shows bit 55 in pagemap, a page only read does not, and a page no
 * mapping covers reads as 0 in the new layout. Bad offsets, lengths and
 * clear types are refused. */
static uint64_t pagemap_entry(int fd, const void *addr)
{
	uint64_t entry = ~0ULL;
	CHECK_EQ(pread(fd, &entry, sizeof(entry), (off_t)((uintptr_t)addr / 4096 * 8)), (ssize_t)sizeof(entry));
	return entry;
}

static void soft_dirty_tracking(void)
{
	const size_t page = 4096;
	char *p = mmap(NULL, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	CHECK_EQ(munmap(p + 3 * page, page), 0);
	p[0] = 1;
	p[page] = 1;
	int fd = open("/proc/self/pagemap", O_RDONLY);
	CHECK(fd >= 0);
	uint64_t entry;
	CHECK_ERR(pread(fd, &entry, sizeof(entry), 3), EINVAL);
	CHECK_ERR(pread(fd, &entry, 12, 8), EINVAL);
	/* Unmapped: the page shift alone before any clear, nothing after. */
	uint64_t unmapped = pagemap_entry(fd, p + 3 * page);
	CHECK(unmapped == 0x0600000000000000ULL || unmapped == 0);

	int refs = open("/proc/self/clear_refs", O_WRONLY);
	CHECK(refs >= 0);
	CHECK_ERR(write(refs, "5", 1), EINVAL);
	CHECK_ERR(write(refs, "0", 1), EINVAL);
	CHECK_EQ(write(refs, "4\n", 2), 2);
	close(refs);

	p[0] = 2; /* written after the clear */
	volatile char seen = p[page]; /* only read */
	(void)seen;
	uint64_t written = pagemap_entry(fd, p), read_only = pagemap_entry(fd, p + page);
	uint64_t untouched = pagemap_entry(fd, p + 2 * page);
	CHECK(written >> 63);
	CHECK(written & (1ULL << 55));
	CHECK(read_only >> 63);
	CHECK(!(read_only & (1ULL << 55)));
	CHECK(!(untouched >> 63));
	CHECK(!(untouched & (1ULL << 55)));
	CHECK_EQ(pagemap_entry(fd, p + 3 * page), 0);
	close(fd);
	munmap(p, 3 * page);
}

/* A second thread, blocked in a read until the test lets it go: it says
 * it is up through thread_ready and waits on thread_gate. */
static int thread_ready[2], thread_gate[2];
static volatile pid_t second_tid;

static void *blocked_thread(void *arg)
{
	(void)arg;
	second_tid = (pid_t)syscall(SYS_gettid);
	char c = 0;
	CHECK_EQ(write(thread_ready[1], &c, 1), 1);
	/* The stack pointer saved on entry lies in this thread's stack. */
	(void)read(thread_gate[0], &c, 1);
	return NULL;
}

static int list_has(const char *dir, const char *name, int *position)
{
	DIR *d = opendir(dir);
	if (!d)
		return 0;
	int found = 0, i = 0;
	for (struct dirent *e; (e = readdir(d)) != NULL; i++) {
		if (!strcmp(e->d_name, name)) {
			found = 1;
			if (position)
				*position = i;
		}
	}
	closedir(d);
	return found;
}

/* The directories of a process and of its threads: their rows, their link
 * counts, the task listing from a thread's own process directory, and
 * whose stack each maps file names. */
static void thread_directories(void)
{
	struct stat st;
	int ns_at = -1, net_at = -1;
	CHECK(list_has("/proc/self", "ns", &ns_at) && list_has("/proc/self", "net", &net_at));
	CHECK(ns_at >= 0 && ns_at < net_at);
	CHECK_EQ(stat("/proc/self", &st), 0);
	CHECK_EQ((long)st.st_nlink, 9L);

	CHECK_EQ(pipe(thread_ready), 0);
	CHECK_EQ(pipe(thread_gate), 0);
	pthread_t thread;
	CHECK_EQ(pthread_create(&thread, NULL, blocked_thread, NULL), 0);
	char c, path[96], name[16];
	CHECK_EQ(read(thread_ready[0], &c, 1), 1);
	pid_t tid = second_tid;
	/* The thread is blocked in its read once its state says so. */
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", (int)tid);
	for (;;) {
		char text[512];
		ssize_t n = slurp(path, text, sizeof(text));
		const char *state = n > 0 ? strrchr(text, ')') : NULL;
		if (!state || state[2] == 'S')
			break;
		sched_yield();
	}

	snprintf(path, sizeof(path), "/proc/self/task/%d", (int)tid);
	CHECK_EQ(stat(path, &st), 0);
	CHECK_EQ((long)st.st_nlink, 6L);
	CHECK(!list_has(path, "net", NULL));
	CHECK(list_has(path, "children", NULL));
	snprintf(path, sizeof(path), "/proc/self/task/%d/net", (int)tid);
	CHECK_ERR(stat(path, &st), ENOENT);

	/* The thread's id names a process directory too; its task listing
	 * starts at the leader and shows every thread. */
	snprintf(path, sizeof(path), "/proc/%d/task", (int)tid);
	snprintf(name, sizeof(name), "%d", (int)getpid());
	CHECK(list_has(path, name, NULL));
	snprintf(name, sizeof(name), "%d", (int)tid);
	CHECK(list_has(path, name, NULL));

	/* Another thread's stack is "[stack:TID]" in the process's maps and
	 * "[stack]" in the thread's own, where the main stack has no name. */
	static char maps[65536];
	char needle[32];
	snprintf(needle, sizeof(needle), "[stack:%d]", (int)tid);
	check_contains("/proc/self/maps", needle);
	snprintf(path, sizeof(path), "/proc/self/task/%d/maps", (int)tid);
	CHECK(slurp(path, maps, sizeof(maps)) > 0);
	char *first = strstr(maps, "[stack]");
	CHECK(first != NULL && strstr(first + 1, "[stack]") == NULL);
	CHECK(strstr(maps, "[stack:") == NULL);

	CHECK_EQ(write(thread_gate[1], &c, 1), 1);
	CHECK_EQ(pthread_join(thread, NULL), 0);
	close(thread_ready[0]);
	close(thread_ready[1]);
	close(thread_gate[0]);
	close(thread_gate[1]);
}

/* The child of environ_with_a_hole, run with one long variable: it unmaps
 * the page holding the end of its environment, reports where that page
 * starts, and waits to be let go. */
static int environ_hole_child(void)
{
	extern char **environ;
	char *start = environ[0];
	uintptr_t end = (uintptr_t)start + strlen(start) + 1;
	uintptr_t hole = (end - 1) & ~(uintptr_t)4095;
	if (hole <= (uintptr_t)start)
		return 2;
	if (munmap((void *)hole, 4096))
		return 3;
	long before = (long)(hole - (uintptr_t)start);
	if (write(10, &before, sizeof(before)) != sizeof(before))
		return 4;
	char c;
	return read(11, &c, 1) == 1 ? 0 : 5;
}

/* An environment whose end is unmapped reads up to the hole: what was
 * copied is returned, not lost behind an end of file. */
static void environ_with_a_hole(void)
{
	int up[2], down[2];
	CHECK_OK(pipe(up));
	CHECK_OK(pipe(down));
	pid_t pid = fork();
	if (pid == 0) {
		static char var[9000];
		memcpy(var, "A=", 2);
		memset(var + 2, 'x', sizeof(var) - 3);
		char *env[] = {var, NULL};
		char *args[] = {"procfs", "--environ-hole", NULL};
		dup2(up[1], 10);
		dup2(down[0], 11);
		execve("/proc/self/exe", args, env);
		_exit(127);
	}
	CHECK(pid > 0);
	close(up[1]);
	close(down[0]);
	long before = 0;
	CHECK_EQ(read(up[0], &before, sizeof(before)), (long)sizeof(before));
	CHECK(before > 0);
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/environ", pid);
	static char buf[16384];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf));
	CHECK(n > 0 && n <= before);
	CHECK(n > 2 && !memcmp(buf, "A=xx", n < 4 ? n : 4));
	/* The position moved past what was returned: the next read is the
	 * end of what can be read, not a repeat. */
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), (off_t)n);
	close(fd);
	CHECK_EQ(write(down[1], "g", 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(up[0]);
	close(down[1]);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "--environ-hole"))
		return environ_hole_child();
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	self_and_names();
	stat_status_cmdline(argv);
	zombie();
	control_files();
	permissions();
	global_files();
	timer_stats_writes();
	timer_list_in_pieces();
	memory_files();
	environ_with_a_hole();
	gate_area();
	task_information();
	thread_directories();
	soft_dirty_tracking();
	audit_identity();
	allocator_files();
	sysctls();
	physical_pages();
	applets();
	return check_result();
}
