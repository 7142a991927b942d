/* Pseudo-terminals: pairs from /dev/ptmx with their slaves in devpts, the
 * slave lock, data both ways in canonical and raw mode, packet mode, the
 * signal request, the hangup of the slave when the master closes, window
 * changes, the announcement of new slaves to watchers, and private devpts
 * instances with their limit and options. */
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>

#include "check.h"
#include "test_mounts.h"

#define DEVPTS_MAGIC 0x1cd1

/* The initial devpts instance on /dev/pts, as a system mounts it. */
static void mount_pts(void)
{
	struct statfs sfs;
	test_mount_kept("/proc", 0555, "proc");
	if (statfs("/dev/pts", &sfs) == 0 && sfs.f_type == DEVPTS_MAGIC)
		return;
	mkdir("/dev/pts", 0755);
	CHECK_OK(mount("devpts", "/dev/pts", "devpts", 0, NULL));
	CHECK_OK(statfs("/dev/pts", &sfs));
	CHECK_EQ(sfs.f_type, DEVPTS_MAGIC);
}

/* Reads fd until want has arrived (the accumulated text is kept in buf);
 * 0 when it did, -1 at end of file or an error first. */
static int read_until(int fd, const char *want, char *buf, size_t size)
{
	size_t len = 0;
	buf[0] = 0;
	while (!strstr(buf, want)) {
		if (len + 1 >= size) {
			memmove(buf, buf + size / 2, len - size / 2 + 1);
			len -= size / 2;
		}
		ssize_t n = read(fd, buf + len, size - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			printf("read_until(\"%s\"): read gave %zd (errno %d) after \"%s\"\n", want, n, errno, buf);
			return -1;
		}
		/* Packet-mode prefixes and NULs must not end the text. */
		for (ssize_t i = 0; i < n; i++)
			if (!buf[len + i])
				buf[len + i] = '.';
		len += (size_t)n;
		buf[len] = 0;
	}
	return 0;
}

static int expect_text(int fd, const char *want)
{
	char buf[4096];
	int r = read_until(fd, want, buf, sizeof(buf));
	CHECK_EQ(r, 0);
	return r;
}

/* A new pair: the master, its number, and (when unlock) the slave opened
 * without becoming a controlling terminal. */
static int open_pair(const char *ptmx, int *slave, int *number, int unlock)
{
	int m = open(ptmx, O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	if (m < 0)
		return -1;
	unsigned int n = ~0u;
	CHECK_OK(ioctl(m, TIOCGPTN, &n));
	*number = (int)n;
	if (slave) {
		*slave = -1;
		if (unlock) {
			int zero = 0;
			CHECK_OK(ioctl(m, TIOCSPTLCK, &zero));
			char path[32];
			snprintf(path, sizeof(path), "/dev/pts/%u", n);
			*slave = open(path, O_RDWR | O_NOCTTY);
			CHECK(*slave >= 0);
		}
	}
	return m;
}

/* Runs a case on a new pair of /dev/ptmx with its slave unlocked and
 * open, then closes both ends. */
static void on_unlocked_pair(void (*run)(int m, int s))
{
	int s, n;
	int m = open_pair("/dev/ptmx", &s, &n, 1);
	if (m < 0 || s < 0)
		return;
	run(m, s);
	close(s);
	close(m);
}

static void lock_and_nodes(void)
{
	int slave, n;
	int m = open_pair("/dev/ptmx", &slave, &n, 0);
	if (m < 0)
		return;
	char path[32];
	snprintf(path, sizeof(path), "/dev/pts/%d", n);
	struct stat st;
	CHECK_OK(stat(path, &st));
	CHECK(S_ISCHR(st.st_mode));
	CHECK_EQ(major(st.st_rdev), 136);
	CHECK_EQ(minor(st.st_rdev), n);
	CHECK_EQ(st.st_mode & 07777, 0600);
	CHECK_EQ(st.st_uid, getuid());
	CHECK(isatty(m));

	/* Locked until the master says otherwise. */
	int locked = -1;
	CHECK_OK(ioctl(m, TIOCGPTLCK, &locked));
	CHECK_EQ(locked, 1);
	CHECK_ERR(open(path, O_RDWR | O_NOCTTY), EIO);
	int zero = 0, one = 1;
	CHECK_OK(ioctl(m, TIOCSPTLCK, &zero));
	CHECK_OK(ioctl(m, TIOCGPTLCK, &locked));
	CHECK_EQ(locked, 0);
	int s = open(path, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	char name[64];
	CHECK(ttyname_r(s, name, sizeof(name)) == 0 && !strcmp(name, path));
	/* Locking again shuts out further opens only. */
	CHECK_OK(ioctl(m, TIOCSPTLCK, &one));
	CHECK_ERR(open(path, O_RDWR | O_NOCTTY), EIO);
	CHECK_OK(ioctl(m, TIOCSPTLCK, &zero));

	/* Bad pointers. */
	CHECK_ERR(ioctl(m, TIOCGPTN, (void *)1), EFAULT);
	CHECK_ERR(ioctl(m, TIOCSPTLCK, (void *)1), EFAULT);
	CHECK_ERR(ioctl(m, TIOCPKT, (void *)1), EFAULT);
	CHECK_ERR(ioctl(m, TIOCGPKT, (void *)1), EFAULT);
	/* The master's requests are the master's. */
	CHECK_ERR(ioctl(s, TIOCGPTN, &locked), ENOTTY);

	/* Another master takes the next number; closing gives numbers back. */
	int n2;
	int m2 = open_pair("/dev/ptmx", NULL, &n2, 0);
	CHECK(n2 != n);
	close(m2);
	snprintf(path, sizeof(path), "/dev/pts/%d", n2);
	CHECK_ERR(access(path, F_OK), ENOENT);
	close(s);
	close(m);
}

static void limits_in_proc(void)
{
	char buf[64];
	int fd = open("/proc/sys/kernel/pty/max", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t r = read(fd, buf, sizeof(buf) - 1);
	CHECK(r > 0);
	buf[r > 0 ? r : 0] = 0;
	CHECK(!strcmp(buf, "4096\n"));
	close(fd);

	int nr_before = -1, nr_open = -1;
	FILE *f = fopen("/proc/sys/kernel/pty/nr", "r");
	CHECK(f && fscanf(f, "%d", &nr_before) == 1);
	if (f)
		fclose(f);
	int n;
	int m = open_pair("/dev/ptmx", NULL, &n, 0);
	f = fopen("/proc/sys/kernel/pty/nr", "r");
	CHECK(f && fscanf(f, "%d", &nr_open) == 1);
	if (f)
		fclose(f);
	CHECK_EQ(nr_open, nr_before + 1);
	close(m);
	/* nr is read-only. */
	CHECK_ERR(open("/proc/sys/kernel/pty/nr", O_WRONLY), EACCES);
}

/* A new slave node is announced to the watchers of its directory, by
 * name. */
static void new_slave_is_announced(void)
{
	int in = inotify_init1(IN_NONBLOCK);
	CHECK(in >= 0);
	CHECK(inotify_add_watch(in, "/dev/pts", IN_CREATE) >= 0);
	int n;
	int m = open_pair("/dev/ptmx", NULL, &n, 0);
	char want[16];
	snprintf(want, sizeof(want), "%d", n);
	union {
		struct inotify_event ev;
		char bytes[sizeof(struct inotify_event) + 64];
	} buf;
	ssize_t r = read(in, &buf, sizeof(buf));
	CHECK(r >= (ssize_t)sizeof(struct inotify_event));
	if (r >= (ssize_t)sizeof(struct inotify_event)) {
		CHECK(buf.ev.mask & IN_CREATE);
		CHECK(buf.ev.len > 0 && !strcmp(buf.ev.name, want));
	}
	close(m);
	close(in);
}

/* Puts the slave s in raw mode, a read returning as soon as one byte is
 * there; *t is left with the settings made. */
static void set_raw_byte_reads(int s, struct termios *t)
{
	CHECK_OK(tcgetattr(s, t));
	cfmakeraw(t);
	t->c_cc[VMIN] = 1;
	t->c_cc[VTIME] = 0;
	CHECK_OK(tcsetattr(s, TCSANOW, t));
}

static void canonical_and_raw(int m, int s)
{
	char buf[256];

	/* Canonical: the slave reads whole lines; the master sees the echo
	 * and the slave's output with NL mapped to CR NL. */
	CHECK_EQ(write(m, "hello\n", 6), 6);
	ssize_t r = read(s, buf, sizeof(buf));
	CHECK_EQ(r, 6);
	CHECK(r == 6 && !memcmp(buf, "hello\n", 6));
	expect_text(m, "hello\r\n");
	CHECK_EQ(write(s, "world\n", 6), 6);
	expect_text(m, "world\r\n");

	/* Erase works on the line before the slave reads it. */
	CHECK_EQ(write(m, "abX\x7f" "c\n", 6), 6);
	r = read(s, buf, sizeof(buf));
	CHECK(r == 4 && !memcmp(buf, "abc\n", 4));

	/* Raw: bytes pass unchanged both ways. */
	struct termios t;
	set_raw_byte_reads(s, &t);
	CHECK_OK(tcflush(m, TCIFLUSH));
	CHECK_EQ(write(m, "\x03q\r", 3), 3);
	size_t got = 0;
	while (got < 3) {
		r = read(s, buf + got, sizeof(buf) - got);
		CHECK(r > 0);
		if (r <= 0)
			break;
		got += (size_t)r;
	}
	CHECK(got == 3 && !memcmp(buf, "\x03q\r", 3));
	CHECK_EQ(write(s, "raw\n", 4), 4);
	expect_text(m, "raw\n");

	/* A pty stays 8 bits wide without parity, whatever is asked. */
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
	CHECK_OK(tcsetattr(s, TCSANOW, &t));
	CHECK_OK(tcgetattr(s, &t));
	CHECK_EQ(t.c_cflag & CSIZE, CS8);
	CHECK(!(t.c_cflag & PARENB));
}

static void packet_mode(int m, int s)
{
	int on = 1, off = 0, mode = -1;
	CHECK_OK(ioctl(m, TIOCGPKT, &mode));
	CHECK_EQ(mode, 0);
	CHECK_OK(ioctl(m, TIOCPKT, &on));
	CHECK_OK(ioctl(m, TIOCGPKT, &mode));
	CHECK_EQ(mode, 1);

	unsigned char buf[64];
	/* Data comes with a zero prefix. */
	CHECK_EQ(write(s, "d", 1), 1);
	ssize_t r = read(m, buf, sizeof(buf));
	CHECK(r == 2 && buf[0] == TIOCPKT_DATA && buf[1] == 'd');

	/* Flushing the slave's output is reported alone; turning packet
	 * mode on again while it is on keeps the pending event. */
	CHECK_OK(tcflush(s, TCOFLUSH));
	CHECK_OK(ioctl(m, TIOCPKT, &on));
	r = read(m, buf, sizeof(buf));
	CHECK(r == 1 && (buf[0] & TIOCPKT_FLUSHWRITE));

	/* Off and on again forgets an event not yet read. */
	CHECK_OK(tcflush(s, TCOFLUSH));
	CHECK_OK(ioctl(m, TIOCPKT, &off));
	CHECK_OK(ioctl(m, TIOCPKT, &on));
	CHECK_EQ(write(s, "f", 1), 1);
	r = read(m, buf, sizeof(buf));
	CHECK(r == 2 && buf[0] == TIOCPKT_DATA && buf[1] == 'f');

	/* Stopping and starting output. */
	CHECK_OK(tcflow(s, TCOOFF));
	r = read(m, buf, sizeof(buf));
	CHECK(r == 1 && (buf[0] & TIOCPKT_STOP));
	CHECK_OK(tcflow(s, TCOON));
	r = read(m, buf, sizeof(buf));
	CHECK(r == 1 && (buf[0] & TIOCPKT_START));

	/* Off: data comes bare. */
	CHECK_OK(ioctl(m, TIOCPKT, &off));
	CHECK_EQ(write(s, "e", 1), 1);
	r = read(m, buf, sizeof(buf));
	CHECK(r == 1 && buf[0] == 'e');
}

/* Writes wait for room in the other side, which its reader makes; a
 * stopped side takes nothing. */
static void flow_control(int m, int s)
{
	struct termios t;
	set_raw_byte_reads(s, &t);

	static char big[20000], in[4096];
	memset(big, 'z', sizeof(big));
	/* Without a reader only part of a large write fits. */
	int fl = fcntl(m, F_GETFL);
	CHECK_OK(fcntl(m, F_SETFL, fl | O_NONBLOCK));
	ssize_t r = write(m, big, sizeof(big));
	CHECK(r > 0 && r < (ssize_t)sizeof(big));
	CHECK_OK(fcntl(m, F_SETFL, fl));
	ssize_t got = 0;
	while (r > 0 && got < r) {
		ssize_t k = read(s, in, sizeof(in));
		CHECK(k > 0);
		if (k <= 0)
			break;
		got += k;
	}
	CHECK_EQ(got, r);

	/* A blocked writer goes on as the reader drains. */
	pid_t pid = fork();
	if (pid == 0) {
		size_t total = 0;
		while (total < sizeof(big)) {
			ssize_t k = read(s, in, sizeof(in));
			if (k <= 0)
				_exit(10);
			for (ssize_t i = 0; i < k; i++)
				if (in[i] != 'z')
					_exit(11);
			total += (size_t)k;
		}
		_exit(0);
	}
	CHECK_EQ(write(m, big, sizeof(big)), (long)sizeof(big));
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);

	/* Output stopped on the slave: its writes wait. */
	CHECK_OK(fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK));
	CHECK_OK(tcflow(s, TCOOFF));
	CHECK_ERR(write(s, "x", 1), EAGAIN);
	CHECK_OK(tcflow(s, TCOON));
	CHECK_EQ(write(s, "y", 1), 1);
	expect_text(m, "y");
}

/* Child: a session whose controlling terminal is the slave, with a
 * grandchild as the foreground group. "G" on the line says it is set up;
 * "S" that the group stopped; the child's status is 0 when the group
 * stopped on SIGTSTP and then died of SIGINT. */
static void signal_session(int m, const char *path)
{
	close(m);
	setsid();
	int s = open(path, O_RDWR);
	if (s < 0)
		_exit(10);
	pid_t gc = fork();
	if (gc == 0) {
		setpgid(0, 0);
		for (;;)
			pause();
	}
	setpgid(gc, gc);
	signal(SIGTTOU, SIG_IGN);
	if (tcsetpgrp(s, gc) < 0)
		_exit(11);
	if (write(s, "G", 1) != 1)
		_exit(12);
	int st;
	if (waitpid(gc, &st, WUNTRACED) != gc || !WIFSTOPPED(st) || WSTOPSIG(st) != SIGTSTP)
		_exit(13);
	kill(gc, SIGCONT);
	if (write(s, "S", 1) != 1)
		_exit(14);
	if (waitpid(gc, &st, 0) != gc || !WIFSIGNALED(st) || WTERMSIG(st) != SIGINT)
		_exit(15);
	_exit(0);
}

static void signal_request(void)
{
	int n;
	int m = open_pair("/dev/ptmx", NULL, &n, 0);
	if (m < 0)
		return;
	/* No slave group yet: nothing to signal, and no error. */
	CHECK_OK(ioctl(m, TIOCSIG, SIGINT));
	CHECK_ERR(ioctl(m, TIOCSIG, SIGKILL), EINVAL);
	CHECK_ERR(ioctl(m, TIOCSIG, 0), EINVAL);
	int zero = 0;
	CHECK_OK(ioctl(m, TIOCSPTLCK, &zero));
	char path[32];
	snprintf(path, sizeof(path), "/dev/pts/%d", n);
	pid_t pid = fork();
	if (pid == 0)
		signal_session(m, path);
	if (expect_text(m, "G") == 0) {
		CHECK_OK(ioctl(m, TIOCSIG, SIGTSTP));
		if (expect_text(m, "S") == 0)
			CHECK_OK(ioctl(m, TIOCSIG, SIGINT));
	}
	CHECK_CHILD_OK(pid);
	close(m);
}

static volatile sig_atomic_t hups, winches;
static void on_hup(int sig) { (void)sig; hups++; }
static void on_winch(int sig) { (void)sig; winches++; }

/* A new pair with its slave unlocked, and a child that runs session(m,
 * the slave's path) and never returns; the master, or -1. */
static int pair_with_session(void (*session)(int m, const char *path), char path[32], pid_t *pid)
{
	int n;
	int m = open_pair("/dev/ptmx", NULL, &n, 0);
	if (m < 0)
		return -1;
	int zero = 0;
	CHECK_OK(ioctl(m, TIOCSPTLCK, &zero));
	snprintf(path, 32, "/dev/pts/%d", n);
	*pid = fork();
	if (*pid == 0)
		session(m, path);
	return m;
}

/* Child: session leader on the slave; reports "H", reads until the hangup
 * and then waits for its SIGHUP. Status 0 when both came. */
static void hangup_session(int m, const char *path)
{
	close(m);
	setsid();
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGHUP);
	sigprocmask(SIG_BLOCK, &block, &old);
	signal(SIGHUP, on_hup);
	int s = open(path, O_RDWR);
	if (s < 0)
		_exit(10);
	if (write(s, "H", 1) != 1)
		_exit(11);
	char c;
	ssize_t r;
	while ((r = read(s, &c, 1)) > 0)
		;
	if (r < 0 && errno != EIO)
		_exit(12);
	/* The read ends as soon as the master is gone; the hangup that makes
	 * writes fail comes after it, and its SIGHUP says it is done. */
	while (!hups)
		sigsuspend(&old);
	if (write(s, "x", 1) != -1 || errno != EIO)
		_exit(13);
	_exit(0);
}

static void master_close_hangs_up(void)
{
	char path[32];
	pid_t pid;
	int m = pair_with_session(hangup_session, path, &pid);
	if (m < 0)
		return;
	expect_text(m, "H");
	close(m);
	/* The node goes with the master. */
	CHECK_ERR(access(path, F_OK), ENOENT);
	CHECK_CHILD_OK(pid);

	/* The slave's last close ends the master's input. */
	int s, n;
	m = open_pair("/dev/ptmx", &s, &n, 1);
	if (m >= 0 && s >= 0) {
		close(s);
		char c;
		errno = 0;
		ssize_t r = read(m, &c, 1);
		CHECK(r == 0 || (r < 0 && errno == EIO));
		close(m);
	}
}

/* Child: session leader on the slave counting SIGWINCH; status 0 when
 * each change and nothing else signalled once. */
static void winch_session(int m, const char *path)
{
	setsid();
	signal(SIGWINCH, on_winch);
	int s = open(path, O_RDWR);
	if (s < 0)
		_exit(10);
	struct winsize a = {.ws_row = 24, .ws_col = 80}, b = {.ws_row = 50, .ws_col = 132}, back;
	/* A signal to our own group arrives before the call returns. */
	if (ioctl(m, TIOCSWINSZ, &a) < 0 || winches != 1)
		_exit(11);
	if (ioctl(m, TIOCSWINSZ, &a) < 0 || winches != 1)
		_exit(12);
	if (ioctl(s, TIOCSWINSZ, &b) < 0 || winches != 2)
		_exit(13);
	if (ioctl(m, TIOCGWINSZ, &back) < 0 || back.ws_row != 50 || back.ws_col != 132)
		_exit(14);
	if (ioctl(m, TIOCSWINSZ, &a) < 0 || winches != 3)
		_exit(15);
	if (ioctl(s, TIOCGWINSZ, &back) < 0 || back.ws_row != 24 || back.ws_col != 80)
		_exit(16);
	if (ioctl(m, TIOCSWINSZ, (void *)1) != -1 || errno != EFAULT)
		_exit(17);
	_exit(0);
}

static void window_changes(void)
{
	char path[32];
	pid_t pid;
	int m = pair_with_session(winch_session, path, &pid);
	if (m < 0)
		return;
	CHECK_CHILD_OK(pid);
	close(m);
}

/* The line of /proc/mounts for a mount point. */
static int mount_line(const char *dir, char *line, size_t size)
{
	FILE *f = fopen("/proc/mounts", "r");
	if (!f)
		return -1;
	int found = -1;
	char want[128];
	snprintf(want, sizeof(want), " %s devpts ", dir);
	while (fgets(line, (int)size, f))
		if (strstr(line, want)) {
			found = 0;
			break;
		}
	fclose(f);
	return found;
}

static void private_instance(void)
{
	const char *dir = "/tmp/pts2";
	mkdir(dir, 0755);
	CHECK_ERR(mount("devpts", dir, "devpts", 0, "newinstance,max=-1"), EINVAL);
	CHECK_ERR(mount("devpts", dir, "devpts", 0, "newinstance,mode=9"), EINVAL);
	CHECK_ERR(mount("devpts", dir, "devpts", 0, "newinstance,bogus"), EINVAL);
	CHECK_OK(mount("devpts", dir, "devpts", 0, "newinstance,ptmxmode=0666,max=2"));
	char line[256];
	CHECK_EQ(mount_line(dir, line, sizeof(line)), 0);
	CHECK(strstr(line, "mode=600,ptmxmode=666,max=2"));

	struct stat st;
	CHECK_OK(stat("/tmp/pts2/ptmx", &st));
	CHECK_EQ(st.st_mode, S_IFCHR | 0666);
	CHECK_EQ(st.st_rdev, makedev(5, 2));

	/* Its own numbers from 0, and no third pty. */
	int n0, n1, n2;
	int m0 = open_pair("/tmp/pts2/ptmx", NULL, &n0, 0);
	int m1 = open_pair("/tmp/pts2/ptmx", NULL, &n1, 0);
	CHECK_EQ(n0, 0);
	CHECK_EQ(n1, 1);
	CHECK_ERR(open("/tmp/pts2/ptmx", O_RDWR | O_NOCTTY), ENOSPC);
	CHECK_OK(access("/tmp/pts2/1", F_OK));
	close(m0);
	int m2 = open_pair("/tmp/pts2/ptmx", NULL, &n2, 0);
	CHECK_EQ(n2, 0);

	/* A bad remount changes nothing: neither the options nor the ptmx
	 * node's mode. */
	CHECK_ERR(mount("devpts", dir, "devpts", MS_REMOUNT, "mode=620,bogus"), EINVAL);
	CHECK_ERR(mount("devpts", dir, "devpts", MS_REMOUNT, "ptmxmode=8"), EINVAL);
	CHECK_EQ(mount_line(dir, line, sizeof(line)), 0);
	CHECK(strstr(line, "mode=600,ptmxmode=666,max=2"));
	CHECK_OK(stat("/tmp/pts2/ptmx", &st));
	CHECK_EQ(st.st_mode, S_IFCHR | 0666);
	/* A good one resets what it does not name. */
	CHECK_OK(mount("devpts", dir, "devpts", MS_REMOUNT, "mode=620"));
	CHECK_EQ(mount_line(dir, line, sizeof(line)), 0);
	CHECK(strstr(line, "mode=620,ptmxmode=000") && !strstr(line, "max="));
	CHECK_OK(stat("/tmp/pts2/ptmx", &st));
	CHECK_EQ(st.st_mode, S_IFCHR);

	close(m1);
	close(m2);
	CHECK_OK(umount(dir));
	rmdir(dir);
}

int main(void)
{
	mount_pts();
	lock_and_nodes();
	limits_in_proc();
	new_slave_is_announced();
	on_unlocked_pair(canonical_and_raw);
	on_unlocked_pair(packet_mode);
	on_unlocked_pair(flow_control);
	signal_request();
	master_close_hangs_up();
	window_changes();
	private_instance();
	return check_result();
}
