/* Benchmark, run as /init (rdinit=/tests/helper-bench-tmpfs) under
 * -icount: the guest instructions (time-stamp counter ticks) of a 4 KiB
 * write (also with one inotify watch on the file) and of a 4 KiB read of a
 * cached tmpfs file, of a create and
 * unlink pair, of a stat and of an open and close pair (what the security
 * hooks on those paths cost shows here), and of a 1-byte round trip through a pseudo-terminal pair
 * (the slave in raw mode echoes what the master writes, through another
 * process), each averaged over many repetitions and printed; then the
 * machine powers off. The root file system is tmpfs. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "bench_pages.h"
#include "bench_tsc.h"

#define PAGES 256
#define PASSES 8
#define FILES 2000
#define ROUND_TRIPS 2000

static void file_io(void)
{
	int fd = open("/tmp/bench-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		printf("bench: tmpfs 4 KiB write and read: not measured (no file)\n");
		return;
	}
	/* The first pass allocates the pages; the timed ones find them cached. */
	unsigned long long write_cost, read_cost;
	int ok = cached_page_costs(fd, PAGES, PASSES, &write_cost, &read_cost);
	close(fd);
	unlink("/tmp/bench-file");
	if (ok) {
		printf("bench: tmpfs 4 KiB write of a cached file: %llu guest instructions\n", write_cost);
		printf("bench: tmpfs 4 KiB read of a cached file: %llu guest instructions\n", read_cost);
	} else {
		printf("bench: tmpfs 4 KiB write and read: not measured (short transfer)\n");
	}
}

/* A cached 4 KiB write with one inotify watch (modifications) on the
 * file: what posting and merging the event costs over the unwatched
 * write above. */
static void watched_write(void)
{
	int fd = open("/tmp/bench-watched", O_RDWR | O_CREAT | O_TRUNC, 0600);
	int in = (int)syscall(SYS_inotify_init1, O_NONBLOCK);
	int ok = fd >= 0 && in >= 0 && syscall(SYS_inotify_add_watch, in, "/tmp/bench-watched", 0x2) > 0;
	ok = ok && page_passes(fd, PAGES, 1, 1);
	unsigned long long start = rdtsc();
	ok = ok && page_passes(fd, PAGES, 1, PASSES);
	unsigned long long end = rdtsc();
	if (in >= 0)
		close(in);
	if (fd >= 0)
		close(fd);
	unlink("/tmp/bench-watched");
	if (ok)
		printf("bench: tmpfs 4 KiB write of a cached file with one inotify watch: %llu guest instructions\n",
		       (end - start) / (PASSES * PAGES));
	else
		printf("bench: tmpfs 4 KiB write with one inotify watch: not measured\n");
}

static void create_unlink(void)
{
	int ok = 1;
	unsigned long long start = rdtsc();
	for (int i = 0; i < FILES && ok; i++) {
		int fd = open("/tmp/bench-create", O_WRONLY | O_CREAT | O_EXCL, 0600);
		ok = fd >= 0 && close(fd) == 0 && unlink("/tmp/bench-create") == 0;
	}
	unsigned long long end = rdtsc();
	if (ok)
		printf("bench: tmpfs create and unlink: %llu guest instructions\n", (end - start) / FILES);
	else
		printf("bench: tmpfs create and unlink: not measured (errno %d)\n", errno);
}

static void stat_open_close(void)
{
	int fd = open("/tmp/bench-stat", O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || close(fd)) {
		printf("bench: stat and open+close: not measured (no file)\n");
		return;
	}
	struct stat st;
	int ok = 1;
	unsigned long long start = rdtsc();
	for (int i = 0; i < FILES && ok; i++)
		ok = stat("/tmp/bench-stat", &st) == 0;
	unsigned long long mid = rdtsc();
	for (int i = 0; i < FILES && ok; i++) {
		fd = open("/tmp/bench-stat", O_RDONLY);
		ok = fd >= 0 && close(fd) == 0;
	}
	unsigned long long end = rdtsc();
	unlink("/tmp/bench-stat");
	if (ok) {
		printf("bench: stat of a tmpfs file: %llu guest instructions\n", (mid - start) / FILES);
		printf("bench: open and close of a tmpfs file: %llu guest instructions\n", (end - mid) / FILES);
	} else {
		printf("bench: stat and open+close: not measured (errno %d)\n", errno);
	}
}

static void pty_round_trips(void)
{
	mkdir("/dev/pts", 0755);
	if (mount("devpts", "/dev/pts", "devpts", 0, NULL) && errno != EBUSY) {
		printf("bench: pty 1-byte round trip: not measured (no devpts)\n");
		return;
	}
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	if (m < 0 || grantpt(m) || unlockpt(m)) {
		printf("bench: pty 1-byte round trip: not measured (no pair)\n");
		return;
	}
	int s = open(ptsname(m), O_RDWR | O_NOCTTY);
	struct termios t;
	if (s < 0 || tcgetattr(s, &t)) {
		printf("bench: pty 1-byte round trip: not measured (no slave)\n");
		return;
	}
	/* Bytes as they come, no echo, no translation. */
	cfmakeraw(&t);
	tcsetattr(s, TCSANOW, &t);
	pid_t pid = fork();
	if (pid == 0) {
		close(m);
		char c;
		while (read(s, &c, 1) == 1 && write(s, &c, 1) == 1)
			;
		_exit(0);
	}
	close(s);
	char c = 'x';
	int ok = write(m, &c, 1) == 1 && read(m, &c, 1) == 1;
	unsigned long long start = rdtsc();
	for (int i = 0; i < ROUND_TRIPS && ok; i++)
		ok = write(m, &c, 1) == 1 && read(m, &c, 1) == 1;
	unsigned long long end = rdtsc();
	close(m);
	waitpid(pid, NULL, 0);
	if (ok)
		printf("bench: pty 1-byte round trip through another process: %llu guest instructions\n",
		       (end - start) / ROUND_TRIPS);
	else
		printf("bench: pty 1-byte round trip: not measured (short transfer)\n");
}

int main(void)
{
	file_io();
	watched_write();
	create_unlink();
	stat_open_close();
	pty_round_trips();
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
