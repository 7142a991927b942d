/*
 * BSD process accounting: acct(2)'s refusals, one record per ended
 * process read back and checked (flags, exit code, parent, owner, command),
 * nothing more once it is switched off, a PID namespace's own file with
 * the PIDs it sees, unmounting or remounting read-only the file's file
 * system switching accounting off, and the pause at 2% free space with its
 * resumption at 4%.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "check.h"
#include "file_text.h"

#define LOG "/tmp/acct.log"
#define MNT "/tmp/acct-mnt"

/* The version-3 record as it lies in the file. */
struct acct_v3 {
	uint8_t ac_flag;
	char ac_version;
	uint16_t ac_tty;
	uint32_t ac_exitcode, ac_uid, ac_gid, ac_pid, ac_ppid, ac_btime, ac_etime;
	uint16_t ac_utime, ac_stime, ac_mem, ac_io, ac_rw, ac_minflt, ac_majflt, ac_swaps;
	char ac_comm[16];
};
_Static_assert(sizeof(struct acct_v3) == 64, "64-byte records");

#define AFORK 0x01
#define AXSIG 0x10

static long sys_acct(const char *name)
{
	return syscall(SYS_acct, name);
}

static void refusals(void)
{
	CHECK_EQ(sys_acct(NULL), 0); /* never on: nothing to switch off */
	CHECK_ERR(sys_acct("/tmp/no/such/file"), ENOENT);
	CHECK_OK(mknod("/tmp/acct-node", S_IFCHR | 0600, makedev(1, 3)));
	CHECK_ERR(sys_acct("/tmp/acct-node"), EACCES); /* not a regular file */
	unlink("/tmp/acct-node");
	pid_t child = fork();
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(sys_acct(LOG) == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(child);
}

/* The record of pid, or NULL. */
static const struct acct_v3 *find(const struct acct_v3 *recs, int n, pid_t pid)
{
	for (int i = 0; i < n; i++)
		if (recs[i].ac_pid == (uint32_t)pid)
			return &recs[i];
	return NULL;
}

static void records(void)
{
	unlink(LOG);
	int fd = open(LOG, O_CREAT | O_WRONLY, 0600);
	CHECK(fd >= 0);
	close(fd);
	CHECK_EQ(sys_acct(LOG), 0);

	static const struct {
		const char *what;
		int exit_code, signal;
		int execs;
		uint8_t flags;
	} cases[] = {
		{"exits without exec", 7, 0, 0, AFORK},
		{"killed by a signal", 0, SIGKILL, 0, AFORK | AXSIG},
		{"exits after exec", 3, 0, 1, 0},
	};
	enum { N = sizeof(cases) / sizeof(cases[0]) };
	pid_t pids[N];
	for (int i = 0; i < N; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			if (cases[i].execs)
				execl("/bin/busybox", "sh", "-c", "exit 3", (char *)NULL);
			if (cases[i].signal)
				raise(cases[i].signal);
			_exit(cases[i].exit_code);
		}
		int status;
		CHECK_EQ(waitpid(pids[i], &status, 0), pids[i]);
	}
	/* Switching off offers the caller's own record to the old file, but
	 * the switched-off structure is inactive: nothing more is written. */
	CHECK_EQ(sys_acct(NULL), 0);

	struct acct_v3 recs[16];
	fd = open(LOG, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t got = read(fd, recs, sizeof(recs));
	close(fd);
	CHECK(got > 0 && got % 64 == 0);
	int n = got > 0 ? (int)(got / 64) : 0;
	/* Every task that ends while accounting is on is recorded, a kernel
	 * worker retiring on another processor too: count only our children. */
	int ours = 0;
	for (int i = 0; i < n; i++)
		ours += recs[i].ac_ppid == (uint32_t)getpid();
	CHECK_EQ(ours, N);
	for (int i = 0; i < N; i++) {
		const struct acct_v3 *r = find(recs, n, pids[i]);
		if (!r) {
			printf("no record for the child that %s\n", cases[i].what);
			check_failures++;
			continue;
		}
		uint32_t status = cases[i].signal ? (uint32_t)cases[i].signal : (uint32_t)cases[i].exit_code << 8;
		if (cases[i].execs && access("/bin/busybox", X_OK) != 0)
			continue;
		CHECK_EQ(r->ac_version, 3);
		CHECK_EQ(r->ac_flag & (AFORK | AXSIG), cases[i].flags);
		CHECK_EQ(r->ac_exitcode, status);
		CHECK_EQ(r->ac_ppid, getpid());
		CHECK_EQ(r->ac_uid, 0);
		CHECK(r->ac_comm[15] == '\0');
		CHECK(!strcmp(r->ac_comm, cases[i].execs ? "busybox" : "acct"));
		CHECK(r->ac_mem != 0);
	}
	unlink(LOG);
}

#define NS_LOG "/tmp/acct-ns.log"

/* Reads the records of a file; returns how many. */
static int read_records(const char *file, struct acct_v3 *recs, int max)
{
	int fd = open(file, O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t got = read(fd, recs, (size_t)max * sizeof(*recs));
	close(fd);
	return got > 0 ? (int)(got / (ssize_t)sizeof(*recs)) : 0;
}

static const struct acct_v3 *find_child_of(const struct acct_v3 *recs, int n, uint32_t ppid)
{
	for (int i = 0; i < n; i++)
		if (recs[i].ac_ppid == ppid)
			return &recs[i];
	return NULL;
}

/*
 * A process in a PID namespace with its own accounting file is recorded
 * there with the PIDs the namespace sees (2, child of its init 1), and in
 * the host's file with the host's PIDs.
 */
static void pid_namespaces(void)
{
	unlink(LOG);
	unlink(NS_LOG);
	static const char *const files[] = {LOG, NS_LOG};
	for (int i = 0; i < 2; i++) {
		int fd = open(files[i], O_CREAT | O_WRONLY, 0600);
		CHECK(fd >= 0);
		close(fd);
	}
	CHECK_EQ(sys_acct(LOG), 0);
	pid_t outer = fork();
	if (outer == 0) {
		if (unshare(CLONE_NEWPID) != 0)
			_exit(2);
		pid_t init = fork();
		if (init == 0) {
			if (sys_acct(NS_LOG) != 0)
				_exit(3);
			pid_t leaf = fork();
			if (leaf == 0)
				_exit(0);
			if (waitpid(leaf, NULL, 0) != leaf)
				_exit(4);
			/* Off again, so that init's own end is not in its file. */
			if (sys_acct(NULL) != 0)
				_exit(5);
			_exit(leaf == 2 ? 0 : 6);
		}
		int status;
		if (waitpid(init, &status, 0) != init)
			_exit(7);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
	}
	CHECK_CHILD_OK(outer);
	CHECK_EQ(sys_acct(NULL), 0);

	struct acct_v3 recs[32];
	int n = read_records(NS_LOG, recs, 32);
	CHECK_EQ(n, 1);
	if (n == 1) {
		CHECK_EQ(recs[0].ac_pid, 2);
		CHECK_EQ(recs[0].ac_ppid, 1);
	}
	n = read_records(LOG, recs, 32);
	const struct acct_v3 *init_rec = find_child_of(recs, n, (uint32_t)outer);
	CHECK(init_rec != NULL);
	if (init_rec) {
		const struct acct_v3 *leaf_rec = find_child_of(recs, n, init_rec->ac_pid);
		CHECK(leaf_rec != NULL);
		if (leaf_rec) {
			CHECK(init_rec->ac_pid != 1);
			CHECK(leaf_rec->ac_pid != 2);
		}
	}
	unlink(LOG);
	unlink(NS_LOG);
}

/* A small tmpfs on MNT with accounting switched on to a file in it. */
static void account_to_a_tmpfs_file(void)
{
	mkdir(MNT, 0755);
	CHECK_OK(mount("tmpfs", MNT, "tmpfs", 0, "size=64k"));
	int fd = open(MNT "/log", O_CREAT | O_WRONLY, 0600);
	CHECK(fd >= 0);
	close(fd);
	CHECK_EQ(sys_acct(MNT "/log"), 0);
}

/* Accounting pins its file's mount: the unmount succeeds and ends it. */
static void unmount_switches_off(void)
{
	account_to_a_tmpfs_file();
	CHECK_OK(umount(MNT));
	/* Nothing is left to switch off. */
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(sys_acct(NULL), 0);
	rmdir(MNT);
}

/* A read-only remount of the file's file system switches accounting off
 * and succeeds: the accounting file is no writer left in its way. */
static void readonly_remount_switches_off(void)
{
	account_to_a_tmpfs_file();
	CHECK_OK(mount(NULL, MNT, NULL, MS_REMOUNT | MS_RDONLY, NULL));
	struct stat before;
	CHECK_OK(stat(MNT "/log", &before));
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	struct stat after;
	CHECK_OK(stat(MNT "/log", &after));
	CHECK_EQ(after.st_size, before.st_size); /* no record after the remount */
	CHECK_EQ(sys_acct(NULL), 0);
	CHECK_OK(umount(MNT));
	rmdir(MNT);
}

#define SMALL "/tmp/acct-small"
#define PAGE 4096

/* Forks a child that exits at once; whether its record reached the file. */
static int exit_is_recorded(const char *file)
{
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	struct acct_v3 recs[64];
	int fd = open(file, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t got = read(fd, recs, sizeof(recs));
	close(fd);
	return got > 0 && find(recs, (int)(got / 64), child) != NULL;
}

/* Grows or shrinks the filler until the file system has `free_blocks`
 * blocks available. */
static void leave_free(int filler, long free_blocks)
{
	struct statfs sf;
	CHECK_OK(fstatfs(filler, &sf));
	off_t size = lseek(filler, 0, SEEK_END);
	size += ((off_t)sf.f_bavail - free_blocks) * PAGE;
	CHECK(size >= 0);
	/* Pages of a tmpfs file are taken when written, not when the size grows. */
	static char page[PAGE];
	CHECK_OK(ftruncate(filler, size));
	for (off_t at = 0; at < size; at += PAGE)
		CHECK_EQ(pwrite(filler, page, PAGE, at), PAGE);
	CHECK_OK(fstatfs(filler, &sf));
	CHECK_EQ(sf.f_bavail, free_blocks);
}

/* Accounting pauses when at most 2% of the blocks are free and resumes when
 * at least 4% are; between the two it stays as it is. The check interval is
 * set to 0 so that every exit checks. */
static void pauses_for_free_space(void)
{
	int own_proc = access("/proc/sys/kernel/acct", F_OK) != 0;
	if (own_proc) {
		mkdir("/proc", 0755);
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
	}
	CHECK_OK(write_text("/proc/sys/kernel/acct", "4 2 0"));
	mkdir(SMALL, 0755);
	/* 100 blocks of 4 KiB: 2% is two blocks, 4% four. */
	CHECK_OK(mount("tmpfs", SMALL, "tmpfs", 0, "size=400k"));
	struct statfs sf;
	CHECK_OK(statfs(SMALL, &sf));
	CHECK_EQ(sf.f_blocks, 100);
	CHECK_EQ(sf.f_bsize, PAGE);
	int fd = open(SMALL "/log", O_CREAT | O_WRONLY, 0600);
	CHECK(fd >= 0);
	close(fd);
	int filler = open(SMALL "/filler", O_CREAT | O_RDWR, 0600);
	CHECK(filler >= 0);
	CHECK_EQ(sys_acct(SMALL "/log"), 0);
	/* The log's first page is taken by the first record; later records
	 * fit in it, so a full file system alone would not stop them. */
	CHECK(exit_is_recorded(SMALL "/log"));

	static const struct {
		long free_blocks;
		int recorded;
	} steps[] = {
		{1, 0}, /* 1%: paused */
		{3, 0}, /* 3%: still paused */
		{4, 1}, /* 4%: resumed */
		{3, 1}, /* 3%: still on */
		{2, 0}, /* 2%: paused again */
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		leave_free(filler, steps[i].free_blocks);
		if (exit_is_recorded(SMALL "/log") != steps[i].recorded) {
			printf("with %ld blocks free, an exit %s recorded\n", steps[i].free_blocks,
			       steps[i].recorded ? "was not" : "was");
			check_failures++;
		}
	}
	CHECK_EQ(sys_acct(NULL), 0);
	close(filler);
	CHECK_OK(write_text("/proc/sys/kernel/acct", "4 2 30"));
	CHECK_OK(umount(SMALL));
	rmdir(SMALL);
	if (own_proc)
		CHECK_OK(umount("/proc"));
}

int main(void)
{
	refusals();
	records();
	pid_namespaces();
	unmount_switches_off();
	readonly_remount_switches_off();
	pauses_for_free_space();
	return check_result();
}
