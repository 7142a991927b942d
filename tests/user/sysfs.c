/* The sysfs file system as programs use it: mounting, the layout of the
 * devices that exist, attribute reads and writes, links, poll after a
 * change, refused writes, and busybox reading it. */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

static void check_is_dir(const char *path)
{
	struct stat st;
	int ok = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
	if (!ok)
		printf("%s is not a directory\n", path);
	CHECK(ok);
}

static void check_file_is(const char *path, const char *want)
{
	char buf[4096];
	ssize_t n = slurp(path, buf, sizeof(buf));
	int ok = n >= 0 && strcmp(buf, want) == 0;
	if (!ok)
		printf("%s reads \"%s\", not \"%s\"\n", path, n >= 0 ? buf : "(unreadable)", want);
	CHECK(ok);
}

static void check_link_is(const char *path, const char *want)
{
	char buf[4096];
	ssize_t n = readlink(path, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	int ok = n > 0 && strcmp(buf, want) == 0;
	if (!ok)
		printf("%s points at \"%s\", not \"%s\"\n", path, buf, want);
	CHECK(ok);
}

static int dir_has(const char *dir, const char *name)
{
	DIR *d = opendir(dir);
	if (!d)
		return 0;
	int found = 0;
	struct dirent *e;
	while ((e = readdir(d)))
		if (!strcmp(e->d_name, name))
			found = 1;
	closedir(d);
	return found;
}

static void layout(void)
{
	const char *dirs[] = {
		"/sys/devices",	 "/sys/devices/virtual", "/sys/devices/system", "/sys/bus",	   "/sys/class",
		"/sys/class/tty", "/sys/class/mem",	 "/sys/class/misc",	"/sys/dev/char", "/sys/dev/block",
		"/sys/kernel",	 "/sys/fs",		 "/sys/bus/platform/devices",	"/sys/bus/platform/drivers",
		"/sys/firmware", "/sys/hypervisor",
	};
	for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++)
		check_is_dir(dirs[i]);

	/* The memory devices: their class links, numbers and /sys/dev. */
	check_link_is("/sys/class/mem/null", "../../devices/virtual/mem/null");
	check_file_is("/sys/class/mem/null/dev", "1:3\n");
	check_file_is("/sys/devices/virtual/mem/zero/dev", "1:5\n");
	check_link_is("/sys/dev/char/1:3", "../../devices/virtual/mem/null");
	check_link_is("/sys/devices/virtual/mem/null/subsystem", "../../../../class/mem");
	check_file_is("/sys/dev/char/1:3/dev", "1:3\n");
	check_is_dir("/sys/class/tty/tty/");
	check_file_is("/sys/class/tty/tty/dev", "5:0\n");
	check_file_is("/sys/class/tty/console/dev", "5:1\n");
	CHECK(dir_has("/sys/class/mem", "null"));
	CHECK(dir_has("/sys/class/mem", "urandom"));
	CHECK(dir_has("/sys", "kernel"));

	/* A device's uevent file shows what its events carry. */
	char buf[4096];
	CHECK(slurp("/sys/class/mem/null/uevent", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "MAJOR=1\nMINOR=3\nDEVNAME=null\n") != NULL);

	/* Files are regular with the modes of their attributes; links and
	 * directories are what they say. */
	struct stat st;
	CHECK_OK(stat("/sys/class/mem/null/dev", &st));
	CHECK(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0444);
	CHECK_OK(stat("/sys/kernel/uevent_helper", &st));
	CHECK((st.st_mode & 07777) == 0644);
	CHECK_OK(lstat("/sys/class/mem/null", &st));
	CHECK(S_ISLNK(st.st_mode));
	/* A bus's control files. */
	check_file_is("/sys/bus/platform/drivers_autoprobe", "1\n");
	CHECK_OK(stat("/sys/bus/platform/uevent", &st));
	CHECK((st.st_mode & 07777) == 0200);
	CHECK_ERR(open("/sys/bus/platform/uevent", O_RDONLY), EACCES);
	CHECK_ERR(put("/sys/bus/platform/drivers_probe", "no-such-device"), ENODEV);
	/* Nothing that does not exist, and nothing can be made by hand. */
	CHECK_ERR(stat("/sys/class/no-such-class", &st), ENOENT);
	CHECK_ERR(mkdir("/sys/kernel/made-by-hand", 0755), EPERM);
	CHECK_ERR(open("/sys/kernel/new-file", O_CREAT | O_WRONLY, 0644), EACCES);
}

/* The image's notes: whole records that fill the file, among them the
 * linker's 20-byte build ID (owner "GNU", type 3); nothing past the end. */
static void image_notes(void)
{
	struct stat st;
	CHECK_OK(stat("/sys/kernel/notes", &st));
	CHECK((st.st_mode & 07777) == 0444);
	unsigned char notes[4096];
	int fd = open("/sys/kernel/notes", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, notes, sizeof(notes));
	CHECK(len > 0 && len == st.st_size && len < (ssize_t)sizeof(notes));
	char extra;
	CHECK_EQ(read(fd, &extra, 1), 0);
	CHECK_EQ(pread(fd, &extra, 1, len), 0);
	CHECK_EQ(pread(fd, notes, 4, 4), 4);
	close(fd);
	fd = open("/sys/kernel/notes", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(read(fd, notes, sizeof(notes)), len);
	close(fd);

	int build_id = 0;
	ssize_t at = 0;
	while (at + 12 <= len) {
		unsigned int namesz, descsz, type;
		memcpy(&namesz, notes + at, 4);
		memcpy(&descsz, notes + at + 4, 4);
		memcpy(&type, notes + at + 8, 4);
		ssize_t next = at + 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
		CHECK(next <= len);
		if (namesz == 4 && !memcmp(notes + at + 12, "GNU", 4) && type == 3 && descsz == 20)
			build_id++;
		at = next;
	}
	CHECK_EQ(at, len);
	CHECK_EQ(build_id, 1);
}

static void kernel_files(void)
{
	char buf[4096];
	CHECK(slurp("/sys/kernel/fscaps", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n") || !strcmp(buf, "1\n"));
	CHECK(slurp("/sys/kernel/uevent_seqnum", buf, sizeof(buf)) > 0);
	CHECK(atoll(buf) > 0);

	/* uevent_helper keeps the text without its newline. */
	check_file_is("/sys/kernel/uevent_helper", "\n");
	CHECK_EQ(put("/sys/kernel/uevent_helper", "/sbin/hotplug-test\n"), 19);
	check_file_is("/sys/kernel/uevent_helper", "/sbin/hotplug-test\n");
	/* 255 bytes fit, 256 do not. */
	char longtext[300];
	memset(longtext, 'a', sizeof(longtext));
	longtext[0] = '/';
	CHECK_EQ(put_len("/sys/kernel/uevent_helper", longtext, 255), 255);
	CHECK_ERR(put_len("/sys/kernel/uevent_helper", longtext, 256), ENOENT);
	/* An event with a helper set: no helper program can run yet, and
	 * the event still counts. */
	CHECK_EQ(put("/sys/class/mem/null/uevent", "change"), 6);
	CHECK_EQ(put("/sys/kernel/uevent_helper", "\n"), 1);
	check_file_is("/sys/kernel/uevent_helper", "\n");

	/* Bad writes: an empty one reaches nobody, a non-number is refused,
	 * more than a page is cut to a page, a read-only file cannot be
	 * opened for writing. */
	check_file_is("/sys/kernel/rcu_expedited", "0\n");
	CHECK_EQ(put_len("/sys/kernel/rcu_expedited", "", 0), 0);
	CHECK_ERR(put("/sys/kernel/rcu_expedited", "not a number"), EINVAL);
	CHECK_ERR(put("/sys/kernel/rcu_expedited", "12abc"), EINVAL);
	check_file_is("/sys/kernel/rcu_expedited", "0\n");
	CHECK_EQ(put("/sys/kernel/rcu_expedited", "1\n"), 2);
	check_file_is("/sys/kernel/rcu_expedited", "1\n");
	CHECK_EQ(put("/sys/kernel/rcu_expedited", "0"), 1);
	static char big[5000];
	memset(big, 'x', sizeof(big));
	CHECK_EQ(put_len("/sys/class/mem/null/uevent", big, sizeof(big)), 4096);
	CHECK_ERR(open("/sys/class/mem/null/dev", O_WRONLY), EACCES);
	CHECK_ERR(open("/sys/kernel/uevent_seqnum", O_RDWR), EACCES);
	/* An unknown action word is ignored, as the file says. */
	CHECK_EQ(put("/sys/class/mem/null/uevent", "chan"), 4);
	image_notes();
}

/* Extended attributes: "trusted." ones kept in memory on files,
 * directories and links; "security." ones go to the security module,
 * which labels nothing without a module; no other names. */
static void extended_attributes(void)
{
	static const struct {
		const char *path;
		int follow;
	} nodes[] = {{"/sys/kernel/uevent_seqnum", 1}, {"/sys/kernel", 1}, {"/sys/class/net/lo", 0}};
	for (unsigned i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		const char *p = nodes[i].path;
		int (*set)(const char *, const char *, const void *, size_t, int) = nodes[i].follow ? setxattr : lsetxattr;
		ssize_t (*get)(const char *, const char *, void *, size_t) = nodes[i].follow ? getxattr : lgetxattr;
		ssize_t (*list)(const char *, char *, size_t) = nodes[i].follow ? listxattr : llistxattr;
		int (*rm)(const char *, const char *) = nodes[i].follow ? removexattr : lremovexattr;
		char buf[64];
		CHECK_OK(set(p, "trusted.kt", "v1", 2, XATTR_CREATE));
		CHECK_ERR(set(p, "trusted.kt", "v2", 2, XATTR_CREATE), EEXIST);
		CHECK_EQ(get(p, "trusted.kt", buf, sizeof(buf)), 2);
		CHECK(!memcmp(buf, "v1", 2));
		CHECK_EQ(list(p, buf, sizeof(buf)), (ssize_t)sizeof("trusted.kt"));
		CHECK(!strcmp(buf, "trusted.kt"));
		CHECK_OK(rm(p, "trusted.kt"));
		CHECK_ERR(get(p, "trusted.kt", buf, sizeof(buf)), ENODATA);
		CHECK_ERR(set(p, "security.kt", "x", 1, 0), EOPNOTSUPP);
		CHECK_ERR(set(p, "user.kt", "x", 1, 0), nodes[i].follow ? EINVAL : EPERM);
	}
	/* Unprivileged callers may not touch trusted names. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(2);
		_exit(setxattr("/sys/kernel/uevent_seqnum", "trusted.kt", "x", 1, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
}

static void module_parameters(void)
{
	char buf[64];
	/* Built-in parameters with a mode, by module; the bare names belong
	 * to "kernel". Parameters without a mode have no file. */
	check_is_dir("/sys/module/printk/parameters");
	check_is_dir("/sys/module/kernel/parameters");
	CHECK(slurp("/sys/module/printk/parameters/time", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "Y\n") || !strcmp(buf, "N\n"));
	char saved[64];
	strcpy(saved, buf);
	CHECK_EQ(put("/sys/module/printk/parameters/time", "N"), 1);
	check_file_is("/sys/module/printk/parameters/time", "N\n");
	CHECK_ERR(put("/sys/module/printk/parameters/time", "maybe"), EINVAL);
	CHECK_EQ(put("/sys/module/printk/parameters/time", saved), 2);
	check_file_is("/sys/module/printk/parameters/time", saved);
	CHECK(slurp("/sys/module/kernel/parameters/panic", buf, sizeof(buf)) > 0);
	CHECK_ERR(put("/sys/module/kernel/parameters/panic", "soon"), EINVAL);
	check_file_is("/sys/module/kernel/parameters/panic", buf);
	struct stat st;
	CHECK_OK(stat("/sys/module/workqueue/parameters/power_efficient", &st));
	CHECK((st.st_mode & 07777) == 0444);
	/* Built-in code that names its version shows it, read-only. */
	check_file_is("/sys/module/xz_dec/version", "1.0\n");
	check_file_is("/sys/module/tcp_cubic/version", "2.3\n");
	CHECK_OK(stat("/sys/module/tcp_cubic/version", &st));
	CHECK((st.st_mode & 07777) == 0444);
	CHECK_ERR(open("/sys/module/workqueue/parameters/power_efficient", O_WRONLY), EACCES);
	CHECK_OK(stat("/sys/module/rcupdate/parameters/rcu_cpu_stall_suppress", &st));
	CHECK_ERR(stat("/sys/module/rcupdate/parameters/rcu_expedited", &st), ENOENT);
}

static void firmware_files(void)
{
	/* The loader's timeout: negative values become 0. */
	check_file_is("/sys/class/firmware/timeout", "60\n");
	CHECK_EQ(put("/sys/class/firmware/timeout", "-5"), 2);
	check_file_is("/sys/class/firmware/timeout", "0\n");
	CHECK_EQ(put("/sys/class/firmware/timeout", "60\n"), 3);
	check_file_is("/sys/class/firmware/timeout", "60\n");
	/* Its search path: empty (an empty value shows no newline). */
	check_file_is("/sys/module/firmware_class/parameters/path", "");
	struct stat st;
	CHECK_OK(stat("/sys/module/firmware_class/parameters/path", &st));
	CHECK((st.st_mode & 07777) == 0644);
}

static void poll_after_notify(void)
{
	char buf[64];
	int fd = open("/sys/kernel/uevent_seqnum", O_RDONLY);
	CHECK(fd >= 0);
	/* Fresh: reported as changed until read. */
	struct pollfd p = {fd, POLLPRI, 0};
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK(p.revents & POLLPRI);
	CHECK(read(fd, buf, sizeof(buf)) > 0);
	long long before = atoll(buf);
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 0), 0);

	/* An event changes the number; poll wakes without a timeout. */
	pid_t child = fork();
	if (child == 0)
		_exit(put("/sys/class/mem/zero/uevent", "change\n") == 7 ? 0 : 1);
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK(p.revents & POLLPRI);
	CHECK(p.revents & POLLERR);
	CHECK_CHILD_OK(child);
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	CHECK(atoll(buf) > before);
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 0), 0);
	close(fd);
}

static void busybox_reads_it(void)
{
	if (access("/bin/busybox", X_OK) != 0)
		return;
	pid_t child = fork();
	if (child == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		execl("/bin/busybox", "busybox", "ls", "-lR", "/sys/class", (char *)NULL);
		_exit(127);
	}
	CHECK_CHILD_OK(child);
}

/* The node of a device: its type, number and permission bits. */
static void check_node(const char *path, unsigned major, unsigned minor, unsigned perm)
{
	struct stat st;
	int ok = stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(major, minor) &&
		 (st.st_mode & 07777) == perm;
	if (!ok)
		printf("%s is not the node %u:%u with mode %o\n", path, major, minor, perm);
	CHECK(ok);
}

static void devtmpfs_nodes(void)
{
	/* devtmpfs holds a node for every device with a number, made by the
	 * kernel; every mount shows the one tree. */
	mkdir("/tmp/devtmp", 0755);
	CHECK_OK(mount("devtmpfs", "/tmp/devtmp", "devtmpfs", 0, NULL));
	check_node("/tmp/devtmp/null", 1, 3, 0666);
	check_node("/tmp/devtmp/zero", 1, 5, 0666);
	check_node("/tmp/devtmp/tty", 5, 0, 0666);
	check_node("/tmp/devtmp/console", 5, 1, 0600);
	struct stat st;
	CHECK_OK(stat("/tmp/devtmp", &st));
	CHECK((st.st_mode & 07777) == 0755);
	/* What user space adds stays its own. */
	CHECK_OK(mknod("/tmp/devtmp/user-node", S_IFCHR | 0600, makedev(1, 3)));
	mkdir("/tmp/devtmp2", 0755);
	CHECK_OK(mount("devtmpfs", "/tmp/devtmp2", "devtmpfs", 0, NULL));
	CHECK_OK(stat("/tmp/devtmp2/user-node", &st));
	CHECK_OK(unlink("/tmp/devtmp2/user-node"));
	CHECK_OK(umount("/tmp/devtmp2"));
	CHECK_OK(umount("/tmp/devtmp"));
}

/* busybox mdev -s makes /dev from /sys: run in a mount namespace of its
 * own with an empty /dev, so that the real /dev stays as it is. */
static void mdev_scan(void)
{
	if (access("/bin/busybox", X_OK) != 0)
		return;
	pid_t child = fork();
	if (child == 0) {
		if (unshare(CLONE_NEWNS) != 0)
			_exit(10);
		if (mount("none", "/dev", "ramfs", 0, NULL) != 0)
			_exit(11);
		pid_t mdev = fork();
		if (mdev == 0) {
			execl("/bin/busybox", "busybox", "mdev", "-s", (char *)NULL);
			_exit(127);
		}
		int status;
		if (waitpid(mdev, &status, 0) != mdev || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
			_exit(12);
		struct stat st;
		if (stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3))
			_exit(13);
		if (stat("/dev/ttyS0", &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(4, 64))
			_exit(14);
		if (stat("/dev/urandom", &st) != 0 || st.st_rdev != makedev(1, 9))
			_exit(15);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

/* Reads a small file into buf without its trailing newline; 0 or -1. */
static int read_line(const char *path, char *buf, size_t size)
{
	ssize_t n = slurp(path, buf, size);
	if (n <= 0 || buf[n - 1] != '\n') {
		printf("%s: no line\n", path);
		return -1;
	}
	buf[n - 1] = 0;
	return 0;
}

/* The processor devices: the masks of the subsystem's root, each
 * processor's topology and its cache leaves. */
static void processors(void)
{
	char buf[4096], path[256], want[64];
	check_is_dir("/sys/devices/system/cpu");
	check_is_dir("/sys/bus/cpu/devices");
	check_file_is("/sys/devices/system/cpu/kernel_max", "511\n");
	/* The online processors are those this program may run on; every
	 * present one is possible, and "offline" lists the rest. */
	long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	if (ncpu == 1)
		snprintf(want, sizeof(want), "0\n");
	else
		snprintf(want, sizeof(want), "0-%ld\n", ncpu - 1);
	check_file_is("/sys/devices/system/cpu/online", want);
	char possible[256];
	CHECK_OK(read_line("/sys/devices/system/cpu/possible", possible, sizeof(possible)));
	strcat(possible, "\n");
	check_file_is("/sys/devices/system/cpu/present", possible);
	CHECK_OK(slurp("/sys/devices/system/cpu/offline", buf, sizeof(buf)));
	CHECK(!strcmp(possible, want) ? !strcmp(buf, "\n") : strlen(buf) > 1);
	CHECK(slurp("/sys/devices/system/cpu/modalias", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "cpu:type:x86,ven", 16) == 0 && strstr(buf, ":feature:") != NULL);
	/* Read-only: a write is refused. */
	CHECK_ERR(put("/sys/devices/system/cpu/online", "0"), EACCES);
	check_link_is("/sys/bus/cpu/devices/cpu0", "../../../devices/system/cpu/cpu0");
	/* The boot processor cannot be taken off line: it has no "online" file. */
	struct stat cst;
	CHECK_ERR(stat("/sys/devices/system/cpu/cpu0/online", &cst), ENOENT);
	CHECK_ERR(put("/sys/devices/system/cpu/cpu0/online", "2"), ENOENT);
	/* Every other processor has one, with the device core's rules. */
	if (stat("/sys/devices/system/cpu/cpu1", &cst) == 0) {
		const char *cpu1 = "/sys/devices/system/cpu/cpu1/online";
		CHECK_OK(stat(cpu1, &cst));
		CHECK((cst.st_mode & 07777) == 0644);
		CHECK_ERR(put(cpu1, "2"), EINVAL);
		CHECK_ERR(put(cpu1, "maybe"), EINVAL);
		char state[8];
		CHECK_OK(read_line(cpu1, state, sizeof(state)));
		if (!strcmp(state, "0")) {
			/* Off line already: asking again succeeds and changes nothing. */
			CHECK_EQ(put(cpu1, "0"), 1);
			check_file_is(cpu1, "0\n");
		}
	}

	for (long cpu = 0; cpu < ncpu; cpu++) {
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%ld/topology", cpu);
		check_is_dir(path);
		const char *numbers[] = {"core_id", "physical_package_id"};
		for (int i = 0; i < 2; i++) {
			snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%ld/topology/%s", cpu, numbers[i]);
			CHECK_OK(read_line(path, buf, sizeof(buf)));
			CHECK(buf[0] >= '0' && buf[0] <= '9');
		}
		/* A processor is its own thread sibling; the list names it. */
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%ld/topology/thread_siblings_list", cpu);
		CHECK_OK(read_line(path, buf, sizeof(buf)));
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%ld/topology/core_siblings", cpu);
		CHECK_OK(read_line(path, buf, sizeof(buf)));
		unsigned long mask = strtoul(buf + strlen(buf) - (strlen(buf) < 8 ? strlen(buf) : 8), NULL, 16);
		CHECK(cpu >= 32 || (mask & (1UL << cpu)));
	}
	if (ncpu == 1) {
		check_file_is("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "0\n");
		check_file_is("/sys/devices/system/cpu/cpu0/topology/core_siblings", "1\n");
	}

	/* The cache leaves: index0 onwards, at least an L1. */
	int leaves = 0;
	for (;; leaves++) {
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu0/cache/index%d", leaves);
		struct stat st;
		if (stat(path, &st))
			break;
		static const char *files[] = {"level", "coherency_line_size", "ways_of_associativity",
					       "number_of_sets", "physical_line_partition"};
		long v[5];
		for (int i = 0; i < 5; i++) {
			snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu0/cache/index%d/%s", leaves,
				 files[i]);
			v[i] = read_line(path, buf, sizeof(buf)) ? -1 : strtol(buf, NULL, 10);
			CHECK(v[i] > 0);
		}
		CHECK(v[0] >= 1 && v[0] <= 3);
		/* The size is sets x line x ways x partitions, in KB. */
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu0/cache/index%d/size", leaves);
		snprintf(want, sizeof(want), "%ldK\n", v[1] * v[2] * v[3] * v[4] / 1024);
		check_file_is(path, want);
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu0/cache/index%d/type", leaves);
		CHECK_OK(read_line(path, buf, sizeof(buf)));
		CHECK(!strcmp(buf, "Data") || !strcmp(buf, "Instruction") || !strcmp(buf, "Unified"));
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu0/cache/index%d/shared_cpu_list", leaves);
		CHECK_OK(read_line(path, buf, sizeof(buf)));
		CHECK(buf[0] == '0');
	}
	CHECK(leaves >= 2);
	/* The first level-1 cache belongs to processor 0 alone. */
	check_file_is("/sys/devices/system/cpu/cpu0/cache/index0/level", "1\n");
	check_file_is("/sys/devices/system/cpu/cpu0/cache/index0/shared_cpu_list", "0\n");
	check_file_is("/sys/devices/system/cpu/cpu0/cache/index0/shared_cpu_map", "1\n");
	CHECK_ERR(put("/sys/devices/system/cpu/cpu0/cache/index0/size", "1"), EACCES);
}

/* The clock-source and clock-event files, the profiling switch, the kexec
 * state and the console's "active" file. */
static void system_files(void)
{
	char buf[4096], cur[64];
	const char *cs = "/sys/devices/system/clocksource/clocksource0";
	check_is_dir(cs);
	check_link_is("/sys/bus/clocksource/devices/clocksource0", "../../../devices/system/clocksource/clocksource0");
	CHECK_OK(read_line("/sys/devices/system/clocksource/clocksource0/current_clocksource", cur, sizeof(cur)));
	CHECK_OK(read_line("/sys/devices/system/clocksource/clocksource0/available_clocksource", buf, sizeof(buf)));
	/* The current source is among the available ones (each ends in a blank). */
	char word[80];
	snprintf(word, sizeof(word), "%s ", cur);
	CHECK(cur[0] && strstr(buf, word) != NULL);

	const char *current = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
	/* Names of 32 or more characters are refused. */
	CHECK_ERR(put(current, "0123456789012345678901234567890123"), EINVAL);
	/* An unknown name is kept as the wish but changes nothing. */
	CHECK_EQ(put(current, "nosuchclock\n"), 12);
	check_file_is(current, strcat(strcpy(word, cur), "\n"));
	/* Each registered source other than jiffies can be chosen by name. */
	char *save = NULL;
	for (char *name = strtok_r(buf, " ", &save); name; name = strtok_r(NULL, " ", &save)) {
		if (!strcmp(name, "jiffies") || !strcmp(name, "\n"))
			continue;
		char line[64];
		snprintf(line, sizeof(line), "%s\n", name);
		CHECK_EQ(put(current, line), (ssize_t)strlen(line));
		check_file_is(current, line);
	}
	/* Back to the first source; a lone newline then drops the wish. */
	CHECK_EQ(put(current, word), (ssize_t)strlen(word));
	check_file_is(current, word);
	CHECK_EQ(put(current, "\n"), 1);
	const char *unbind = "/sys/devices/system/clocksource/clocksource0/unbind_clocksource";
	CHECK_ERR(put(unbind, "nosuchclock"), ENODEV);
	CHECK_ERR(put(unbind, "0123456789012345678901234567890123"), EINVAL);
	CHECK_ERR(open(unbind, O_RDONLY), EACCES);

	check_is_dir("/sys/devices/system/clockevents/clockevent0");
	check_is_dir("/sys/devices/system/clockevents/broadcast");
	CHECK(slurp("/sys/devices/system/clockevents/clockevent0/current_device", buf, sizeof(buf)) > 1);
	CHECK_ERR(put("/sys/devices/system/clockevents/clockevent0/unbind_device", "nosuchdevice"), ENODEV);
	CHECK_ERR(put("/sys/devices/system/clockevents/clockevent0/unbind_device", "\n"), EINVAL);

	/* Profiling is off until it is switched on once. */
	check_file_is("/sys/kernel/profiling", "0\n");
	CHECK_EQ(put("/sys/kernel/profiling", "2\n"), 2);
	check_file_is("/sys/kernel/profiling", "1\n");
	CHECK_ERR(put("/sys/kernel/profiling", "2\n"), EEXIST);
	struct stat st;
	if (access("/proc/self", F_OK) == 0)
		CHECK_OK(stat("/proc/profile", &st));
	check_file_is("/sys/kernel/kexec_loaded", "0\n");
	check_file_is("/sys/kernel/kexec_crash_loaded", "0\n");

	check_file_is("/sys/class/tty/console/active", "ttyS0\n");
}

/* The serial line's attributes: QEMU's first port is a 16550A at the
 * standard address and interrupt, clocked for a base rate of 115200. */
static void serial_line_attributes(void)
{
	static const struct {
		const char *name, *want;
	} attrs[] = {
		{"type", "4\n"},	  {"port", "0x3F8\n"},	      {"line", "0\n"},	     {"irq", "4\n"},
		{"uartclk", "1843200\n"}, {"xmit_fifo_size", "16\n"}, {"io_type", "0\n"}, {"iomem_base", "0x0\n"},
	};
	char path[96];
	for (size_t i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
		snprintf(path, sizeof(path), "/sys/class/tty/ttyS0/%s", attrs[i].name);
		check_file_is(path, attrs[i].want);
	}
	struct stat st;
	CHECK_OK(stat("/sys/class/tty/ttyS0/flags", &st));
	CHECK(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0440);
	/* The terminals that are no serial line have none of them. */
	CHECK_ERR(stat("/sys/class/tty/console/uartclk", &st), ENOENT);
}

/* busybox's cttyhack finds the console through the "active" file and makes
 * it the controlling terminal of a new session. */
static void cttyhack_gets_a_terminal(void)
{
	if (access("/bin/busybox", X_OK) != 0)
		return;
	/* The shell reads its own stat file: proc may not be mounted yet. */
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/tmp", 01777);
	unlink("/tmp/ctty");
	pid_t child = fork();
	if (child == 0) {
		/* Every command by busybox's own name: the applet links are made
		 * by other programs, which need not have run. */
		execl("/bin/busybox", "busybox", "setsid", "busybox", "cttyhack", "busybox", "sh", "-c",
		      "busybox cut -d' ' -f7 /proc/self/stat > /tmp/ctty", (char *)NULL);
		_exit(127);
	}
	CHECK_CHILD_OK(child);
	/* ttyS0 is 4:64: tty_nr 64 | 4 << 8. */
	check_file_is("/tmp/ctty", "1088\n");
}

int main(void)
{
	mkdir("/sys", 0755);
	CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	layout();
	processors();
	system_files();
	serial_line_attributes();
	cttyhack_gets_a_terminal();
	kernel_files();
	extended_attributes();
	module_parameters();
	firmware_files();
	poll_after_notify();
	busybox_reads_it();
	devtmpfs_nodes();
	mdev_scan();
	/* A second mount shows the same tree. */
	mkdir("/tmp/sys2", 0755);
	CHECK_OK(mount("sysfs", "/tmp/sys2", "sysfs", 0, NULL));
	struct stat a, b;
	CHECK_OK(stat("/sys/class/mem/null/dev", &a));
	CHECK_OK(stat("/tmp/sys2/class/mem/null/dev", &b));
	CHECK_EQ(a.st_ino, b.st_ino);
	CHECK_EQ(a.st_dev, b.st_dev);
	CHECK_OK(umount("/tmp/sys2"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
