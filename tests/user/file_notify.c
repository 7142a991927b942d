/* File-change notification as programs use it: inotify records with names,
 * rename cookies, removal notices and the overflow record; the limits in
 * /proc/sys/fs/inotify and the fdinfo lines; busybox inotifyd watching a
 * directory; debugfs entries made by the kernel announced on their parent;
 * and the errors for bad input. The constants are written out
 * here as the system defines them. */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "busybox_sh.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define N_ACCESS 0x00000001u
#define N_MODIFY 0x00000002u
#define N_ATTRIB 0x00000004u
#define N_CLOSE_WRITE 0x00000008u
#define N_CLOSE_NOWRITE 0x00000010u
#define N_OPEN 0x00000020u
#define N_MOVED_FROM 0x00000040u
#define N_MOVED_TO 0x00000080u
#define N_CREATE 0x00000100u
#define N_DELETE 0x00000200u
#define N_DELETE_SELF 0x00000400u
#define N_MOVE_SELF 0x00000800u
#define N_Q_OVERFLOW 0x00004000u
#define N_IGNORED 0x00008000u
#define N_ISDIR 0x40000000u
#define W_MASK_ADD 0x20000000u
#define W_ONESHOT 0x80000000u

struct record {
	int32_t wd;
	uint32_t mask;
	uint32_t cookie;
	uint32_t len;
	char name[256];
};

static int in_init1(int flags) { return (int)syscall(SYS_inotify_init1, flags); }
static int in_add(int fd, const char *path, uint32_t mask) { return (int)syscall(SYS_inotify_add_watch, fd, path, mask); }
static int in_rm(int fd, int wd) { return (int)syscall(SYS_inotify_rm_watch, fd, wd); }

/* Reads records from a non-blocking descriptor into recs; their count. */
static int read_records(int fd, struct record *recs, int max)
{
	static char buf[65536];
	int n = 0;
	ssize_t len = read(fd, buf, sizeof(buf));
	for (ssize_t off = 0; len > 0 && off < len && n < max;) {
		struct record *r = &recs[n++];
		memcpy(r, buf + off, 16);
		memset(r->name, 0, sizeof(r->name));
		if (r->len)
			memcpy(r->name, buf + off + 16, r->len < sizeof(r->name) ? r->len : sizeof(r->name) - 1);
		off += 16 + r->len;
	}
	return n;
}

static int find(const struct record *recs, int n, uint32_t mask, const char *name)
{
	for (int i = 0; i < n; i++)
		if (recs[i].mask == mask && (!name || !strcmp(recs[i].name, name)))
			return i;
	return -1;
}

static int read_int(const char *path) { return (int)read_number(path); }

static void write_int(const char *path, int v)
{
	char buf[32];
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	int len = snprintf(buf, sizeof(buf), "%d\n", v);
	CHECK(write(fd, buf, len) == len);
	close(fd);
}

/* Directory events with names: create, write, close, rename (one cookie
 * for both halves), delete, and the directory's own bit. */
static void directory_events(void)
{
	mkdir("/tmp/fn", 0755);
	int fd = in_init1(O_NONBLOCK);
	CHECK(fd >= 0);
	int wd = in_add(fd, "/tmp/fn", 0xFFF);
	CHECK(wd > 0);

	CHECK_OK(create_text("/tmp/fn/a", "x"));
	CHECK(rename("/tmp/fn/a", "/tmp/fn/b") == 0);
	CHECK(mkdir("/tmp/fn/d", 0755) == 0);
	CHECK(rmdir("/tmp/fn/d") == 0);
	CHECK(unlink("/tmp/fn/b") == 0);

	struct record r[32];
	int n = read_records(fd, r, 32);
	CHECK(find(r, n, N_CREATE, "a") >= 0);
	CHECK(find(r, n, N_OPEN, "a") >= 0);
	CHECK(find(r, n, N_MODIFY, "a") >= 0);
	CHECK(find(r, n, N_CLOSE_WRITE, "a") >= 0);
	int from = find(r, n, N_MOVED_FROM, "a");
	int to = find(r, n, N_MOVED_TO, "b");
	CHECK(from >= 0 && to == from + 1);
	if (from >= 0 && to >= 0)
		CHECK(r[from].cookie != 0 && r[from].cookie == r[to].cookie);
	CHECK(find(r, n, N_CREATE | N_ISDIR, "d") >= 0);
	CHECK(find(r, n, N_DELETE | N_ISDIR, "d") >= 0);
	CHECK(find(r, n, N_DELETE, "b") >= 0);
	for (int i = 0; i < n; i++) {
		CHECK(r[i].wd == wd);
		CHECK(r[i].len % 16 == 0);
	}

	/* The removal notice of an explicit removal; then no such watch. */
	CHECK(in_rm(fd, wd) == 0);
	n = read_records(fd, r, 32);
	CHECK(n == 1 && r[0].mask == N_IGNORED && r[0].wd == wd);
	CHECK_ERR(in_rm(fd, wd), EINVAL);
	close(fd);
}

/* A watched file deleted: attribute (link count), delete-self, removal. A
 * one-shot watch: its event, then its removal notice. */
static void file_watches(void)
{
	CHECK_OK(create_text("/tmp/fn/f", "data"));
	int fd = in_init1(O_NONBLOCK | O_CLOEXEC);
	CHECK(fd >= 0);
	int wd = in_add(fd, "/tmp/fn/f", N_ATTRIB | N_DELETE_SELF);
	CHECK(wd > 0);
	/* The same inode again: the same descriptor. */
	CHECK(in_add(fd, "/tmp/fn/f", N_ATTRIB | N_DELETE_SELF | W_MASK_ADD) == wd);
	CHECK(unlink("/tmp/fn/f") == 0);
	struct record r[8];
	int n = read_records(fd, r, 8);
	CHECK(n == 3);
	if (n == 3) {
		CHECK(r[0].mask == N_ATTRIB && r[0].len == 0);
		CHECK(r[1].mask == N_DELETE_SELF);
		CHECK(r[2].mask == N_IGNORED && r[2].wd == wd);
	}

	CHECK_OK(create_text("/tmp/fn/g", "data"));
	int wd2 = in_add(fd, "/tmp/fn/g", N_OPEN | W_ONESHOT);
	CHECK(wd2 > 0 && wd2 != wd);
	close(open("/tmp/fn/g", O_RDONLY));
	close(open("/tmp/fn/g", O_RDONLY));
	n = read_records(fd, r, 8);
	CHECK(n == 2);
	if (n == 2) {
		CHECK(r[0].mask == N_OPEN && r[0].wd == wd2);
		CHECK(r[1].mask == N_IGNORED && r[1].wd == wd2);
	}
	unlink("/tmp/fn/g");
	close(fd);
}

/* Record sizes, FIONREAD, a too small buffer, merging and poll. */
static void reading(void)
{
	int fd = in_init1(0);
	CHECK(fd >= 0);
	int wd = in_add(fd, "/tmp/fn", N_CREATE | N_ACCESS);
	CHECK(wd > 0);
	int avail = -1;
	CHECK(ioctl(fd, FIONREAD, &avail) == 0 && avail == 0);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 0);

	CHECK_OK(create_text("/tmp/fn/fifteen-bytes-x", ""));  /* 15 bytes: 16 of name */
	CHECK_OK(create_text("/tmp/fn/sixteen-bytes-xy", "")); /* 16 bytes: 32 of name */
	CHECK(ioctl(fd, FIONREAD, &avail) == 0 && avail == 16 + 16 + 16 + 32);
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLIN));
	char buf[128];
	CHECK_ERR(read(fd, buf, 31), EINVAL);
	CHECK(read(fd, buf, 32) == 32);
	/* Two identical reads merge into one record. */
	int f = open("/tmp/fn/fifteen-bytes-x", O_RDONLY);
	char c;
	CHECK_OK(create_text("/tmp/fn/fifteen-bytes-x", "ab"));
	CHECK(read(f, &c, 1) == 1);
	CHECK(read(f, &c, 1) == 1);
	close(f);
	struct record r[8];
	int fl = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, fl | O_NONBLOCK);
	int n = read_records(fd, r, 8);
	CHECK(n == 2);
	if (n == 2) {
		CHECK(r[0].mask == N_CREATE && r[0].len == 32 && !strcmp(r[0].name, "sixteen-bytes-xy"));
		CHECK(r[1].mask == N_ACCESS && !strcmp(r[1].name, "fifteen-bytes-x"));
	}
	CHECK_ERR(read(fd, buf, sizeof(buf)), EAGAIN);
	unlink("/tmp/fn/fifteen-bytes-x");
	unlink("/tmp/fn/sixteen-bytes-xy");
	close(fd);
}

/* Listing a directory is an access of it: the directory's own watch hears
 * it with the directory bit and no name, its parent's watch with the
 * name; a listing of an unwatched directory says nothing. */
static void directory_listing(void)
{
	CHECK(mkdir("/tmp/fn/ls", 0755) == 0);
	CHECK_OK(create_text("/tmp/fn/ls/entry", ""));
	int fd = in_init1(O_NONBLOCK);
	CHECK(fd >= 0);
	int self = in_add(fd, "/tmp/fn/ls", N_ACCESS);
	int parent = in_add(fd, "/tmp/fn", N_ACCESS);
	CHECK(self > 0 && parent > 0 && self != parent);

	int dir = open("/tmp/fn/ls", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	char buf[512];
	CHECK(syscall(SYS_getdents64, dir, buf, sizeof(buf)) > 0);
	struct record r[8];
	int n = read_records(fd, r, 8);
	CHECK(n == 2);
	int own = find(r, n, N_ACCESS | N_ISDIR, "");
	int named = find(r, n, N_ACCESS | N_ISDIR, "ls");
	CHECK(own >= 0 && r[own].wd == self && r[own].len == 0);
	CHECK(named >= 0 && r[named].wd == parent);
	/* The end of the directory is a listing too. */
	CHECK(syscall(SYS_getdents64, dir, buf, sizeof(buf)) == 0);
	CHECK(read_records(fd, r, 8) == 2);
	close(dir);

	CHECK(in_rm(fd, self) == 0);
	CHECK(in_rm(fd, parent) == 0);
	read_records(fd, r, 8);
	dir = open("/tmp/fn/ls", O_RDONLY | O_DIRECTORY);
	CHECK(syscall(SYS_getdents64, dir, buf, sizeof(buf)) > 0);
	close(dir);
	CHECK_ERR(read(fd, buf, sizeof(buf)), EAGAIN);
	close(fd);
	unlink("/tmp/fn/ls/entry");
	rmdir("/tmp/fn/ls");
}

/* The queue limit: one overflow record at the end, once. */
static void overflow(void)
{
	const char *limit = "/proc/sys/fs/inotify/max_queued_events";
	int old = read_int(limit);
	CHECK(old == 16384);
	write_int(limit, 4);
	int fd = in_init1(O_NONBLOCK);
	write_int(limit, old);
	CHECK(fd >= 0);
	CHECK(in_add(fd, "/tmp/fn", N_CREATE) > 0);
	char name[32];
	for (int i = 0; i < 8; i++) {
		snprintf(name, sizeof(name), "/tmp/fn/o%d", i);
		CHECK_OK(create_text(name, ""));
	}
	struct record r[16];
	int n = read_records(fd, r, 16);
	CHECK(n == 5);
	if (n == 5)
		CHECK(r[4].wd == -1 && r[4].mask == N_Q_OVERFLOW && r[4].cookie == 0 && r[4].len == 0);
	for (int i = 0; i < 8; i++) {
		snprintf(name, sizeof(name), "/tmp/fn/o%d", i);
		unlink(name);
	}
	close(fd);
}

static void limits_and_fdinfo(void)
{
	CHECK(read_int("/proc/sys/fs/inotify/max_user_instances") == 128);
	CHECK(read_int("/proc/sys/fs/inotify/max_user_watches") == 8192);
	int fd = in_init1(0);
	int wd = in_add(fd, "/tmp/fn", N_CREATE);
	char path[64], text[1024] = {0};
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	int f = open(path, O_RDONLY);
	CHECK(f >= 0);
	CHECK(read(f, text, sizeof(text) - 1) > 0);
	close(f);
	char want[64];
	snprintf(want, sizeof(want), "inotify wd:%x ino:", wd);
	CHECK(strstr(text, want) != NULL);
	CHECK(strstr(text, "mask:800a100 ignored_mask:0") != NULL);
	close(fd);
}

static void bad_input(void)
{
	CHECK_ERR(in_init1(1), EINVAL);
	int fd = in_init1(0);
	CHECK_ERR(in_add(fd, "/tmp/fn", 0x00100000), EINVAL); /* no known bit */
	CHECK_ERR(in_add(0x7fff, "/tmp/fn", N_CREATE), EBADF);
	int pipefd[2];
	CHECK(pipe(pipefd) == 0);
	CHECK_ERR(in_add(pipefd[0], "/tmp/fn", N_CREATE), EINVAL); /* not inotify */
	CHECK_ERR(in_rm(pipefd[0], 1), EINVAL);
	CHECK_ERR(in_add(fd, "/tmp/fn/none", N_CREATE), ENOENT);
	CHECK_ERR(in_add(fd, "/proc/self/status", N_CREATE | 0x01000000), ENOTDIR);
	CHECK_ERR(in_rm(fd, 12345), EINVAL);
	CHECK_ERR(write(fd, "x", 1), EBADF);
	close(pipefd[0]);
	close(pipefd[1]);
	close(fd);
}

/* What busybox inotifyd's "wcdnm" asks for, seen while busybox's shell
 * writes, renames and removes a file: one record for each. (Debian's
 * static busybox is built without the inotifyd applet.) */
static void shell_changes(void)
{
	mkdir("/tmp/fnd", 0755);
	int fd = in_init1(O_NONBLOCK);
	CHECK(in_add(fd, "/tmp/fnd", N_CLOSE_WRITE | N_MODIFY | N_DELETE | N_CREATE | N_MOVED_FROM) > 0);
	CHECK(sh("echo hi > /tmp/fnd/one && mv /tmp/fnd/one /tmp/fnd/two && rm /tmp/fnd/two") == 0);
	struct record r[16];
	int n = read_records(fd, r, 16);
	CHECK(n == 5);
	CHECK(find(r, n, N_CREATE, "one") == 0);
	CHECK(find(r, n, N_MODIFY, "one") == 1);
	CHECK(find(r, n, N_CLOSE_WRITE, "one") == 2);
	CHECK(find(r, n, N_MOVED_FROM, "one") == 3);
	CHECK(find(r, n, N_DELETE, "two") == 4);
	close(fd);
	rmdir("/tmp/fnd");
}

/* Unmounting a watched file's file system: the unmount event, then the
 * removal notice. */
static void unmount_events(void)
{
	mkdir("/tmp/fu", 0755);
	if (mount("tmpfs", "/tmp/fu", "tmpfs", 0, NULL) != 0) {
		CHECK(!"tmpfs mounts");
		return;
	}
	CHECK_OK(create_text("/tmp/fu/file", "x"));
	int fd = in_init1(O_NONBLOCK);
	int wd = in_add(fd, "/tmp/fu/file", N_ATTRIB);
	CHECK(wd > 0);
	CHECK(umount("/tmp/fu") == 0);
	struct record r[4];
	int n = read_records(fd, r, 4);
	CHECK(n == 2);
	if (n == 2) {
		CHECK(r[0].mask == 0x2000 && r[0].wd == wd);
		CHECK(r[1].mask == N_IGNORED && r[1].wd == wd);
	}
	close(fd);
	rmdir("/tmp/fu");
}

/* ---- Directory notification ---- */

#define D_ACCESS 0x00000001
#define D_MODIFY 0x00000002
#define D_CREATE 0x00000004
#define D_DELETE 0x00000008
#define D_RENAME 0x00000010
#define D_MULTISHOT 0x80000000
#define NOTIFY_CMD 1026
#define SETSIG_CMD 10

static volatile int dn_signals;
static volatile int dn_last_fd;
static volatile int dn_last_code;

static void on_dn_signal(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	dn_signals++;
	dn_last_fd = si->si_fd;
	dn_last_code = si->si_code;
}

/* The signal is sent by the task that changes the directory, here this
 * one: it is handled by the time the changing call returns. */
static void directory_notification(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_dn_signal;
	sa.sa_flags = SA_SIGINFO;
	int sig = SIGRTMIN + 1;
	CHECK(sigaction(sig, &sa, NULL) == 0);
	CHECK(sigaction(SIGIO, &sa, NULL) == 0);
	mkdir("/tmp/dn", 0755);
	mkdir("/tmp/dn-out", 0755);
	int dir = open("/tmp/dn", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);

	/* One-shot creation: the first file signals, the second does not. */
	CHECK(fcntl(dir, NOTIFY_CMD, D_CREATE) == 0);
	CHECK_OK(create_text("/tmp/dn/a", ""));
	CHECK(dn_signals == 1);
	CHECK_OK(create_text("/tmp/dn/b", ""));
	CHECK(dn_signals == 1);

	/* Multishot with a chosen signal: every creation, with its siginfo. */
	CHECK(fcntl(dir, SETSIG_CMD, sig) == 0);
	CHECK(fcntl(dir, NOTIFY_CMD, D_CREATE | D_MULTISHOT) == 0);
	CHECK_OK(create_text("/tmp/dn/c", ""));
	CHECK_OK(create_text("/tmp/dn/d", ""));
	CHECK(dn_signals == 3 && dn_last_fd == dir && dn_last_code == 3 /* POLL_MSG */);

	/* Create, then delete added: one registration signals for both. */
	CHECK(fcntl(dir, NOTIFY_CMD, D_DELETE | D_MULTISHOT) == 0);
	CHECK(unlink("/tmp/dn/a") == 0);
	CHECK(dn_signals == 4);
	CHECK_OK(create_text("/tmp/dn/e", ""));
	CHECK(dn_signals == 5);

	/* Only the multishot bit: the registration goes. */
	CHECK(fcntl(dir, NOTIFY_CMD, D_MULTISHOT) == 0);
	CHECK_OK(create_text("/tmp/dn/f", ""));
	CHECK(dn_signals == 5);

	/* A rename inside the directory, and a move out of it. */
	CHECK(fcntl(dir, NOTIFY_CMD, D_RENAME) == 0);
	CHECK(rename("/tmp/dn/b", "/tmp/dn/b2") == 0);
	CHECK(dn_signals == 6);
	CHECK(fcntl(dir, NOTIFY_CMD, D_DELETE) == 0);
	CHECK(rename("/tmp/dn/c", "/tmp/dn-out/c") == 0);
	CHECK(dn_signals == 7);

	/* A child's modification through its parent. */
	CHECK(fcntl(dir, NOTIFY_CMD, D_MODIFY) == 0);
	CHECK_OK(create_text("/tmp/dn/d", "changed"));
	CHECK(dn_signals == 8);

	/* Closing the descriptor removes the registration. */
	CHECK(fcntl(dir, NOTIFY_CMD, D_CREATE | D_MULTISHOT) == 0);
	close(dir);
	CHECK_OK(create_text("/tmp/dn/g", ""));
	CHECK(dn_signals == 8);

	/* Bad input. */
	int file = open("/tmp/dn/g", O_RDONLY);
	CHECK_ERR(fcntl(file, NOTIFY_CMD, D_CREATE), ENOTDIR);
	close(file);
	dir = open("/tmp/dn", O_RDONLY | O_DIRECTORY);
	write_int("/proc/sys/fs/dir-notify-enable", 0);
	CHECK_ERR(fcntl(dir, NOTIFY_CMD, D_CREATE), EINVAL);
	write_int("/proc/sys/fs/dir-notify-enable", 1);
	CHECK(read_int("/proc/sys/fs/dir-notify-enable") == 1);
	close(dir);

	const char *names[] = {"b2", "d", "e", "f", "g"};
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		char path[64];
		snprintf(path, sizeof(path), "/tmp/dn/%s", names[i]);
		CHECK(unlink(path) == 0);
	}
	unlink("/tmp/dn-out/c");
	rmdir("/tmp/dn-out");
	CHECK(rmdir("/tmp/dn") == 0);
	signal(sig, SIG_DFL);
	signal(SIGIO, SIG_DFL);
}

/* ---- fanotify ---- */

#define FA_CLOEXEC 0x01
#define FA_NONBLOCK 0x02
#define FA_ADD 0x01
#define FA_REMOVE 0x02
#define FA_MOUNT 0x10
#define FA_IGNORED_MASK 0x20
#define FA_FLUSH 0x80

struct fa_record {
	uint32_t event_len;
	uint8_t vers;
	uint8_t reserved;
	uint16_t metadata_len;
	uint64_t mask;
	int32_t fd;
	int32_t pid;
};

static int fa_init(unsigned flags, unsigned event_flags) { return (int)syscall(SYS_fanotify_init, flags, event_flags); }
static int fa_mark(int fd, unsigned flags, uint64_t mask, int dfd, const char *path)
{
	return (int)syscall(SYS_fanotify_mark, fd, flags, mask, dfd, path);
}

/* Reads the listener's records; each one's descriptor must name path
 * (when given) and is closed. Their count. */
static int fa_read(int fd, struct fa_record *recs, int max, const char *path)
{
	ssize_t len = read(fd, recs, sizeof(*recs) * max);
	if (len < 0)
		return 0;
	int n = (int)(len / sizeof(*recs));
	for (int i = 0; i < n; i++) {
		CHECK(recs[i].event_len == 24 && recs[i].vers == 3 && recs[i].metadata_len == 24);
		if (recs[i].fd < 0)
			continue;
		if (path) {
			char link[64], target[128] = {0};
			snprintf(link, sizeof(link), "/proc/self/fd/%d", recs[i].fd);
			CHECK(readlink(link, target, sizeof(target) - 1) > 0 && !strcmp(target, path));
		}
		close(recs[i].fd);
	}
	return n;
}

static void fanotify_listener(void)
{
	if (!test_mount("/tmp/fa", 0755, "tmpfs"))
		return;
	CHECK_OK(create_text("/tmp/fa/one", "1"));
	CHECK_OK(create_text("/tmp/fa/two", "2"));
	int fd = fa_init(FA_CLOEXEC | FA_NONBLOCK, O_RDONLY);
	CHECK(fd >= 0);
	CHECK(fa_mark(fd, FA_ADD | FA_MOUNT, N_OPEN, AT_FDCWD, "/tmp/fa") == 0);

	/* Every open on the mount: a descriptor for the file, our pid. */
	close(open("/tmp/fa/one", O_RDONLY));
	close(open("/tmp/fa/two", O_RDONLY));
	struct fa_record r[8];
	ssize_t n = fa_read(fd, r, 8, NULL);
	CHECK(n == 2);
	for (int i = 0; i < n; i++)
		CHECK(r[i].mask == N_OPEN && r[i].fd >= 0 && r[i].pid == getpid());

	/* The descriptor names the file opened. */
	close(open("/tmp/fa/one", O_RDONLY));
	CHECK(fa_read(fd, r, 8, "/tmp/fa/one") == 1);

	/* An inode's ignored mask wins over the mount's interest. */
	CHECK(fa_mark(fd, FA_ADD | FA_IGNORED_MASK, N_OPEN, AT_FDCWD, "/tmp/fa/two") == 0);
	close(open("/tmp/fa/two", O_RDONLY));
	close(open("/tmp/fa/one", O_RDONLY));
	n = fa_read(fd, r, 8, "/tmp/fa/one");
	CHECK(n == 1);

	/* Reads and a close of one file by one process fold into one record. */
	CHECK(fa_mark(fd, FA_ADD | FA_MOUNT, N_ACCESS | N_CLOSE_NOWRITE, AT_FDCWD, "/tmp/fa") == 0);
	CHECK(fa_mark(fd, FA_REMOVE | FA_MOUNT, N_OPEN, AT_FDCWD, "/tmp/fa") == 0);
	int f = open("/tmp/fa/one", O_RDONLY);
	char c;
	CHECK(pread(f, &c, 1, 0) == 1);
	CHECK(pread(f, &c, 1, 0) == 1);
	close(f);
	n = fa_read(fd, r, 8, "/tmp/fa/one");
	CHECK(n == 1 && r[0].mask == (N_ACCESS | N_CLOSE_NOWRITE));

	/* fdinfo: the flags line and the mount's mark. */
	char path[64], text[1024] = {0};
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	int info = open(path, O_RDONLY);
	CHECK(info >= 0 && read(info, text, sizeof(text) - 1) > 0);
	close(info);
	CHECK(strstr(text, "fanotify flags:0 event-flags:8000") != NULL);
	CHECK(strstr(text, "fanotify mnt_id:") != NULL);
	CHECK(strstr(text, "fanotify ino:") != NULL);

	/* Bad input. */
	char small[23];
	close(open("/tmp/fa/one", O_RDONLY));
	CHECK_ERR(read(fd, small, sizeof(small)), EINVAL);
	CHECK(fa_read(fd, r, 8, "/tmp/fa/one") == 1); /* it stayed queued */
	CHECK_ERR(write(fd, "x", 1), EINVAL);
	CHECK_ERR(fa_init(0x0C, O_RDONLY), EINVAL);
	CHECK_ERR(fa_init(0x40, O_RDONLY), EINVAL);
	CHECK_ERR(fa_init(0, 3), EINVAL);
	CHECK_ERR(fa_mark(fd, FA_ADD | FA_REMOVE, N_OPEN, AT_FDCWD, "/tmp/fa"), EINVAL);
	CHECK_ERR(fa_mark(fd, FA_ADD, 0x10000, AT_FDCWD, "/tmp/fa"), EINVAL); /* permission event */
	CHECK_ERR(fa_mark(fd, FA_ADD, 1ull << 32, AT_FDCWD, "/tmp/fa"), EINVAL);
	CHECK_ERR(fa_mark(fd, FA_ADD, 0, AT_FDCWD, "/tmp/fa"), EINVAL);
	CHECK_ERR(fa_mark(fd, FA_REMOVE, N_OPEN, AT_FDCWD, "/tmp/fa/none"), ENOENT);
	CHECK_ERR(fa_mark(fd, FA_REMOVE, N_MODIFY, AT_FDCWD, "/tmp/fa/one"), ENOENT); /* no mark there */
	CHECK_ERR(fa_mark(0, FA_ADD, N_OPEN, AT_FDCWD, "/tmp/fa"), EINVAL);
	CHECK_ERR(fa_mark(0x7fff, FA_ADD, N_OPEN, AT_FDCWD, "/tmp/fa"), EBADF);
	pid_t pid = fork();
	if (pid == 0) {
		/* Without the administration capability. */
		if (setuid(65534) != 0)
			_exit(2);
		_exit(fa_init(0, O_RDONLY) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Flushing the mount marks ends the events. */
	CHECK(fa_mark(fd, FA_FLUSH | FA_MOUNT, 0, AT_FDCWD, NULL) == 0);
	close(open("/tmp/fa/one", O_RDONLY));
	CHECK_ERR(read(fd, r, sizeof(r)), EAGAIN);
	close(fd);
	unlink("/tmp/fa/one");
	unlink("/tmp/fa/two");
}

/* A write clears an inode mark's ignored mask that does not survive
 * modification, though no group wants the modify and no mask of the inode
 * or its mount asks for anything: the mark is only on the inode's list. */
static int fa_fdinfo_has(int fd, const char *text)
{
	char path[64], info[1024] = {0};
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	int f = open(path, O_RDONLY);
	CHECK(f >= 0 && read(f, info, sizeof(info) - 1) > 0);
	close(f);
	return strstr(info, text) != NULL;
}

static void fanotify_write_clears_ignored_mask(void)
{
	if (!test_mount("/tmp/fb", 0755, "tmpfs"))
		return;
	CHECK_OK(create_text("/tmp/fb/one", "1"));
	int fd = fa_init(FA_CLOEXEC | FA_NONBLOCK, O_RDONLY);
	CHECK(fd >= 0);
	CHECK(fa_mark(fd, FA_ADD | FA_IGNORED_MASK, N_OPEN, AT_FDCWD, "/tmp/fb/one") == 0);
	CHECK(fa_fdinfo_has(fd, "mask:0 ignored_mask:40000020 "));
	int f = open("/tmp/fb/one", O_RDONLY);
	char c;
	CHECK(read(f, &c, 1) == 1);
	close(f);
	CHECK(fa_fdinfo_has(fd, "mask:0 ignored_mask:40000020 "));
	f = open("/tmp/fb/one", O_WRONLY);
	CHECK(write(f, "2", 1) == 1);
	close(f);
	CHECK(fa_fdinfo_has(fd, "mask:0 ignored_mask:0 "));
	close(fd);
	unlink("/tmp/fb/one");
}

/* Entries kernel code makes in debugfs are announced on their parent, with
 * no file-system call of the program's in between: a probe event's
 * directory appears under events/kprobes, and that system's directory
 * under events/ when it is new. */
static void append_line(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_APPEND);
	CHECK(fd >= 0);
	CHECK(write(fd, text, strlen(text)) == (ssize_t)strlen(text));
	close(fd);
}

static void debugfs_entries(void)
{
	test_mount_unless("/sys/kernel", "/sys", 0755, "sysfs");
	test_mount_unless("/sys/kernel/debug/tracing", "/sys/kernel/debug", 0755, "debugfs");
	const char *events = "/sys/kernel/debug/tracing/events";
	const char *system = "/sys/kernel/debug/tracing/events/kprobes";
	const char *defs = "/sys/kernel/debug/tracing/kprobe_events";
	int fd = in_init1(O_NONBLOCK);
	CHECK(fd >= 0);
	struct stat st;
	const int had_system = stat(system, &st) == 0;
	CHECK(in_add(fd, events, N_CREATE) > 0);
	append_line(defs, "p:fn_probe_a do_sys_open\n");
	struct record r[32];
	int n = read_records(fd, r, 32);
	if (!had_system)
		CHECK(find(r, n, N_CREATE | N_ISDIR, "kprobes") >= 0);
	CHECK(in_add(fd, system, N_CREATE) > 0);
	append_line(defs, "p:fn_probe_b do_sys_open\n");
	n = read_records(fd, r, 32);
	CHECK(find(r, n, N_CREATE | N_ISDIR, "fn_probe_b") >= 0);
	append_line(defs, "-:fn_probe_a\n");
	append_line(defs, "-:fn_probe_b\n");
	close(fd);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	directory_events();
	file_watches();
	reading();
	directory_listing();
	overflow();
	limits_and_fdinfo();
	bad_input();
	shell_changes();
	unmount_events();
	directory_notification();
	fanotify_listener();
	fanotify_write_clears_ignored_mask();
	debugfs_entries();
	rmdir("/tmp/fn");
	test_unmount_all();
	return check_failures ? 1 : 0;
}
