/* The capability rules beside no security module, as root and as user
 * 1000: file capabilities from "security.capability" on tmpfs (a write
 * removes them) and the
 * set-user-ID-root rules of exec (with AT_SECURE), the lowest address a program may map (vm/mmap_min_addr, its
 * 65536 floor and who may change it), and securityfs on
 * /sys/kernel/security. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "capabilities.h"
#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define USER 1000
#define MIN_ADDR_FILE "/proc/sys/vm/mmap_min_addr"
#define SECURITYFS_MAGIC 0x73636673
#define CAP_SYS_RAWIO 17

/* The errno of a one-page mapping at addr, by root or by user 1000 (0 when
 * it was made there). A hint (not fixed) is judged by where the mapping
 * lands instead: 0 at or above 65536, the floor no setting lowers. */
static int map_errno(unsigned long addr, int fixed, int as_user)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (as_user && (setresgid(USER, USER, USER) || setresuid(USER, USER, USER)))
			_exit(100);
		void *p = mmap((void *)addr, 4096, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED : 0), -1, 0);
		if (p == MAP_FAILED)
			_exit(errno);
		if (!fixed)
			_exit((unsigned long)p >= 65536 ? 0 : 102);
		_exit(p == (void *)addr ? 0 : 101);
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum { HINT, FIXED };

static void min_addr_table(void)
{
	static const struct {
		const char *written; /* NULL: the boot value */
		long reads_back;
		unsigned long addr;
		int fixed;
		int as_user;
		int expected;
	} cases[] = {
		{NULL, 65536, 0x8000, FIXED, 1, EPERM},
		{NULL, 65536, 0x10000, FIXED, 1, 0},
		{NULL, 65536, 0x8000, FIXED, 0, 0},
		{NULL, 65536, 0x8000, HINT, 1, 0},
		/* The capability rule follows the administrator's value; the
		 * placement of hints keeps the 65536 floor. */
		{"4096", 4096, 0x0, FIXED, 1, EPERM},
		{"4096", 4096, 0x8000, FIXED, 1, 0},
		{"4096", 4096, 0x8000, HINT, 1, 0},
		{"131072", 131072, 0x18000, FIXED, 1, EPERM},
		{"131072", 131072, 0x20000, FIXED, 1, 0},
		{"131072", 131072, 0x18000, FIXED, 0, 0},
		{"65536", 65536, 0x18000, FIXED, 1, 0},
	};
	CHECK_EQ(read_number(MIN_ADDR_FILE), 65536);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (cases[i].written)
			CHECK_OK(write_text(MIN_ADDR_FILE, cases[i].written));
		CHECK_EQ(read_number(MIN_ADDR_FILE), cases[i].reads_back);
		int got = map_errno(cases[i].addr, cases[i].fixed, cases[i].as_user);
		if (got != cases[i].expected)
			printf("case %zu: map at %#lx gave %d\n", i, cases[i].addr, got);
		CHECK_EQ(got, cases[i].expected);
	}
}

static void min_addr_refusals(void)
{
	CHECK_ERR(write_text(MIN_ADDR_FILE, "lots\n"), EINVAL);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(CAP_SYS_RAWIO))
			_exit(2);
		_exit(write_text(MIN_ADDR_FILE, "4096\n") < 0 && errno == EPERM ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(read_number(MIN_ADDR_FILE), 65536);
}

static void securityfs_mounts(void)
{
	/* sysfs is mounted here only for this test: later tests mount it. */
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);
	struct stat st;
	CHECK_OK(stat("/sys/kernel/security", &st));
	CHECK(S_ISDIR(st.st_mode));
	CHECK_OK(mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL));
	struct statfs fs;
	CHECK_OK(statfs("/sys/kernel/security", &fs));
	CHECK_EQ(fs.f_type, SECURITYFS_MAGIC);
	/* No module publishes anything: only the root directory. */
	DIR *dir = opendir("/sys/kernel/security");
	CHECK(dir != NULL);
	int entries = 0;
	struct dirent *d;
	while (dir && (d = readdir(dir)))
		if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
			entries++;
	if (dir)
		closedir(dir);
	CHECK_EQ(entries, 0);
	/* Users cannot create entries. */
	CHECK(mkdir("/sys/kernel/security/mine", 0755) == -1);
	/* A second mount shares the one instance. */
	mkdir("/tmp/secfs", 0755);
	CHECK_OK(mount("securityfs", "/tmp/secfs", "securityfs", 0, NULL));
	struct stat a, b;
	CHECK_OK(stat("/tmp/secfs", &a));
	CHECK_OK(stat("/sys/kernel/security", &b));
	CHECK_EQ(a.st_dev, b.st_dev);
	CHECK_OK(umount("/tmp/secfs"));
	CHECK_OK(umount("/sys/kernel/security"));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
}

/* What a program started by exec holds: "<permitted> <effective> <secure>"
 * from /proc/self/status and the auxiliary vector. */
static int report_caps(void)
{
	char line[256];
	unsigned long long prm = 0, eff = 0;
	FILE *f = fopen("/proc/self/status", "r");
	if (!f)
		return 1;
	while (fgets(line, sizeof(line), f)) {
		sscanf(line, "CapPrm: %llx", &prm);
		sscanf(line, "CapEff: %llx", &eff);
	}
	fclose(f);
	printf("%llx %llx %lu\n", prm, eff, getauxval(AT_SECURE));
	return 0;
}

/* Runs path as user 1000 and returns its report, or "exec failed: N". */
static void run_as_user(const char *path, char *out, size_t size)
{
	int fds[2];
	out[0] = 0;
	if (pipe(fds))
		return;
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		if (setresgid(USER, USER, USER) || setresuid(USER, USER, USER))
			_exit(100);
		execl(path, path, "report-caps", (char *)NULL);
		printf("exec failed: %d\n", errno);
		_exit(0);
	}
	close(fds[1]);
	ssize_t n = read(fds[0], out, size - 1);
	out[n > 0 ? n : 0] = 0;
	close(fds[0]);
	waitpid(pid, NULL, 0);
	char *nl = strchr(out, '\n');
	if (nl)
		*nl = 0;
}

static int copy_self(const char *to)
{
	char buf[65536];
	int in = open("/proc/self/exe", O_RDONLY);
	int out = open(to, O_CREAT | O_TRUNC | O_WRONLY, 0755);
	if (in < 0 || out < 0)
		return -1;
	ssize_t n;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, (size_t)n) != n)
			return -1;
	close(in);
	close(out);
	return 0;
}

static void file_caps(void)
{
	static const char prog[] = "/tmp/fcaps-prog";
	CHECK_OK(copy_self(prog));
	/* Revision 2: permitted CAP_SYS_RAWIO (17) and CAP_SYS_TIME (25),
	 * the effective flag set. */
	unsigned int caps[5] = {0x02000001, (1u << 17) | (1u << 25), 0, 0, 0};
	static const struct {
		size_t size;
		unsigned int magic;
		const char *report;
	} cases[] = {
		{0, 0, "0 0 0"},		 /* no attribute: nothing for user 1000 */
		{20, 0x02000001, "2020000 2020000 1"}, /* forced and effective */
		{20, 0x02000000, "2020000 0 1"},	 /* forced, not effective */
		{12, 0x01000001, "2020000 2020000 1"}, /* revision 1 */
		{12, 0x02000001, "exec failed: 22"},  /* a revision 2 value of 12 bytes */
		{20, 0x01000001, "exec failed: 22"},  /* a revision 1 value of 20 bytes */
		{20, 0x03000001, "exec failed: 22"},  /* an unknown revision */
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		removexattr(prog, "security.capability");
		if (cases[i].size) {
			caps[0] = cases[i].magic;
			CHECK_OK(setxattr(prog, "security.capability", caps, cases[i].size, 0));
		}
		char out[128];
		run_as_user(prog, out, sizeof(out));
		if (strcmp(out, cases[i].report))
			printf("case %zu: gave \"%s\", expected \"%s\"\n", i, out, cases[i].report);
		CHECK(strcmp(out, cases[i].report) == 0);
	}
	/* A write to the file takes its capabilities away, even from root. */
	caps[0] = 0x02000001;
	CHECK_OK(setxattr(prog, "security.capability", caps, 20, 0));
	int fd = open(prog, O_WRONLY | O_APPEND);
	CHECK(fd >= 0);
	CHECK(write(fd, "", 1) == 1);
	close(fd);
	CHECK(getxattr(prog, "security.capability", caps, sizeof(caps)) == -1 && errno == ENODATA);
	/* Set-user-ID root: the full permitted set and secure mode. */
	removexattr(prog, "security.capability");
	CHECK_OK(chmod(prog, 04755));
	char out[128];
	run_as_user(prog, out, sizeof(out));
	CHECK(strcmp(out, "3fffffffff 3fffffffff 1") == 0);
	if (strcmp(out, "3fffffffff 3fffffffff 1"))
		printf("set-user-ID root gave \"%s\"\n", out);
	unlink(prog);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "report-caps"))
		return report_caps();
	test_mount_kept("/proc", 0555, "proc");
	min_addr_table();
	min_addr_refusals();
	securityfs_mounts();
	file_caps();
	return check_result();
}
