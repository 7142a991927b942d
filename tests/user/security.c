/* The capability rules beside no security module, as root and as user
 * 1000: the lowest address a program may map (vm/mmap_min_addr, its
 * 65536 floor and who may change it), and securityfs on
 * /sys/kernel/security. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>

#include "check.h"

#define USER 1000
#define MIN_ADDR_FILE "/proc/sys/vm/mmap_min_addr"
#define SECURITYFS_MAGIC 0x73636673
#define CAP_SYS_RAWIO 17

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static long read_number(const char *path)
{
	char buf[32] = {0};
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atol(buf) : -1;
}

/* Removes one capability from the effective set. */
static int drop_effective(int cap)
{
	struct {
		unsigned int version;
		int pid;
	} header = {0x20080522, 0};
	struct {
		unsigned int effective, permitted, inheritable;
	} data[2];
	if (syscall(SYS_capget, &header, data))
		return -1;
	data[cap / 32].effective &= ~(1u << (cap % 32));
	return (int)syscall(SYS_capset, &header, data);
}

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
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) && errno != EBUSY) {
		mkdir("/sys", 0755);
		CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	}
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
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		CHECK(0);
	min_addr_table();
	min_addr_refusals();
	securityfs_mounts();
	return check_result();
}
