/*
 * The user-space test runner, run as process 1 from the test archive.
 *
 * Runs every program in /tests in name order, each in its own child with
 * its output going to a file and a time limit, and prints one line per
 * program on the console:
 *
 *   user-test: PASS name
 *   user-test: FAIL name (exit 3)      or (signal 11), (timeout),
 *                                      (not in /tests)
 *   user-test: | a line of the failed program's output
 *
 * then "user-test: N passed, N failed", and powers the machine off.
 * Words "only=a,b" on the command line (handed to process 1 as
 * arguments or environment) restrict the run to the programs named; a
 * named program missing from /tests is a failure of its own.
 *
 * The output files lie on the root, which the programs' own files share:
 * each file has its first OUTPUT_ROOM bytes taken before the program
 * runs, and the runner says when that failed, when a failed program's
 * file is empty or the root was full as it ended, and which passing
 * program left much on the root. "show_free" prints the free memory and
 * root before each program; "fill_root" runs each with the root full.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#define TEST_DIR "/tests"
#define OUT_DIR "/tmp"
#define TIME_LIMIT 120 /* seconds of guest time per program */
/* Seconds before the limit at which the runner shows where the program's
 * processes wait. */
#define STUCK_NOTICE 10
#define MAX_TESTS 1024
/* Room taken for a program's output file before it runs, so that what it
 * prints on failure is kept even when the root fills up meanwhile. */
#define OUTPUT_ROOM (64 * 1024)
/* A program that leaves more than this on the root is named. */
#define LEFT_BEHIND_KIB 256
/* The least room the root keeps for the programs' files: a small
 * machine's root (a tmpfs of half its memory) is mostly the archive. */
#define ROOT_ROOM_KIB (16 * 1024)

static const char *only;
/* Set by the word "show_free" on the command line: the runner prints the
 * free memory and the root's free room before each program. */
static int show_free;
/* Set by the word "fill_root": each program runs with the root filled up
 * (by a file the runner removes afterwards), to show what the runner
 * reports then. */
static int fill_root;
#define FILL_FILE OUT_DIR "/.runner-fill"
/* Set when the console cannot be written: lines then go to the first
 * serial port directly (see uart_write). */
static int no_console;

/* The fall-back when there is no console to write to: the first serial
 * port's transmit register, polled, through a port grant. */
static void uart_write(const char *p, size_t n)
{
	static int granted;
	if (!granted) {
		if (ioperm(0x3f8, 8, 1) != 0)
			return;
		granted = 1;
	}
	for (size_t i = 0; i < n; i++) {
		if (p[i] == '\n')
			uart_write("\r", 1);
		for (int spin = 0; spin < 100000 && !(inb(0x3fd) & 0x20); spin++)
			;
		outb((unsigned char)p[i], 0x3f8);
	}
}

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if ((size_t)n >= sizeof(line))
		n = sizeof(line) - 1;
	/* One write per line, so that lines from the kernel log do not cut it. */
	const char *p = line;
	while (n > 0 && !no_console) {
		ssize_t w = write(1, p, (size_t)n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			no_console = 1;
			break;
		}
		p += w;
		n -= (int)w;
	}
	if (n > 0 && no_console)
		uart_write(p, (size_t)n);
	/* Let the line leave before the next program runs: kernel messages
	 * go out directly and would otherwise cut into it. */
	else if (!no_console)
		tcdrain(1);
}

static int selected(const char *name)
{
	if (!only)
		return 1;
	size_t len = strlen(name);
	for (const char *p = only; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		if (n == len && !strncmp(p, name, n))
			return 1;
		if (!end)
			break;
		p = end + 1;
	}
	return 0;
}

static int by_name(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Copies a small /proc file into buf without its last newline; "" when
 * it cannot be read. */
static void read_small(const char *path, char *buf, size_t size)
{
	buf[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		n = 0;
	buf[n] = 0;
	if (n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = 0;
}

/* The kibibytes of one /proc/meminfo field ("MemFree:"), -1 when absent. */
static long meminfo_field(const char *meminfo, const char *field)
{
	const char *at = strstr(meminfo, field);
	return at ? strtol(at + strlen(field), NULL, 10) : -1;
}

/* The kibibytes free on the root (the file system of OUT_DIR), -1 when
 * unknown. */
static long root_free_kib(void)
{
	struct statfs st;
	if (statfs(OUT_DIR, &st) != 0)
		return -1;
	return (long)(st.f_bavail * st.f_bsize / 1024);
}

/* Grows the root, by remounting it with a larger size, when it has less
 * than ROOT_ROOM_KIB free, as a user of a small machine would. */
static void make_root_room(void)
{
	struct statfs st;
	if (statfs(OUT_DIR, &st) != 0)
		return;
	const long free_kib = (long)(st.f_bavail * st.f_bsize / 1024);
	if (free_kib >= ROOT_ROOM_KIB)
		return;
	const long used_kib = (long)((st.f_blocks - st.f_bfree) * st.f_bsize / 1024);
	char options[32];
	snprintf(options, sizeof(options), "size=%ldk", used_kib + ROOT_ROOM_KIB);
	if (mount("rootfs", "/", NULL, MS_REMOUNT, options) != 0)
		say("user-test: the root (%ld KiB free) could not be grown: errno %d\n", free_kib, errno);
}

/* Describes the room left for the programs' files and output: free
 * memory and what holds it from the runner's own /proc, and the free
 * blocks of the file system the output goes to. */
static void free_room(char *buf, size_t size)
{
	struct statfs st;
	long root_free = root_free_kib(), root_size = -1;
	if (statfs(OUT_DIR, &st) == 0)
		root_size = (long)(st.f_blocks * st.f_bsize / 1024);
	const char *proc = OUT_DIR "/.runner-proc";
	static char meminfo[4096];
	meminfo[0] = 0;
	mkdir(proc, 0555);
	if (mount("proc", proc, "proc", 0, NULL) == 0) {
		read_small(OUT_DIR "/.runner-proc/meminfo", meminfo, sizeof(meminfo));
		umount(proc);
	}
	snprintf(buf, size, "%s: %ld of %ld KiB free; memory: %ld KiB free, shmem %ld, slab %ld, page tables %ld",
		 OUT_DIR, root_free, root_size, meminfo_field(meminfo, "MemFree:"), meminfo_field(meminfo, "Shmem:"),
		 meminfo_field(meminfo, "Slab:"), meminfo_field(meminfo, "PageTables:"));
}

/* Shows a failed program's output file; root_full: the root had no room
 * left when the program ended (free_kib free). */
static void show_output(const char *path, int root_full, long free_kib)
{
	FILE *f = fopen(path, "r");
	if (!f) {
		say("user-test: | (no output file: errno %d)\n", errno);
		return;
	}
	char line[400];
	int lines = 0;
	while (fgets(line, sizeof(line), f)) {
		size_t n = strlen(line);
		if (n && line[n - 1] == '\n')
			line[n - 1] = 0;
		if (++lines > 200) {
			say("user-test: | (output cut)\n");
			break;
		}
		say("user-test: | %s\n", line);
	}
	fclose(f);
	if (root_full)
		say("user-test: | (the root was full when the program ended, %ld KiB free: what it printed past "
		    "the first %d KiB is lost, and its own files may have been cut)\n",
		    free_kib, OUTPUT_ROOM / 1024);
	/* A failed program prints why; an empty file says that what it
	 * printed could not be written. */
	if (!lines) {
		char room[300];
		free_room(room, sizeof(room));
		say("user-test: | (the output file is empty: nothing printed could be written, or nothing was "
		    "printed; %s)\n",
		    room);
	}
}

static volatile sig_atomic_t limit_near;

static void on_alarm(int sig)
{
	(void)sig;
	limit_near = 1;
}

/* A program near its time limit: shows each process of its session with
 * its state, where it waits and its kernel stack, through a /proc of the
 * runner's own (the programs mount theirs where they like). */
static void show_stuck(pid_t session)
{
	const char *proc = OUT_DIR "/.runner-proc";
	mkdir(proc, 0555);
	if (mount("proc", proc, "proc", 0, NULL) != 0) {
		say("user-test: | (near the time limit; no /proc to show: errno %d)\n", errno);
		return;
	}
	DIR *dir = opendir(proc);
	struct dirent *d;
	while (dir && (d = readdir(dir))) {
		if (d->d_name[0] < '0' || d->d_name[0] > '9')
			continue;
		char path[300], stat[512], wchan[128], stack[1024];
		snprintf(path, sizeof(path), "%s/%s/stat", proc, d->d_name);
		read_small(path, stat, sizeof(stat));
		/* pid (comm) state ppid pgrp session ...: comm may hold anything. */
		const char *end = strrchr(stat, ')');
		char state;
		int ppid, pgrp, sid;
		if (!end || sscanf(end + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4 || sid != session)
			continue;
		snprintf(path, sizeof(path), "%s/%s/wchan", proc, d->d_name);
		read_small(path, wchan, sizeof(wchan));
		say("user-test: | near the time limit: %.*s state %c wchan %s\n", (int)(end + 1 - stat), stat, state,
		    wchan);
		snprintf(path, sizeof(path), "%s/%s/stack", proc, d->d_name);
		read_small(path, stack, sizeof(stack));
		for (char *line = strtok(stack, "\n"); line; line = strtok(NULL, "\n"))
			say("user-test: |   %s\n", line);
	}
	if (dir)
		closedir(dir);
	umount(proc);
}

/* Fills the root up to its last block (for "fill_root"). */
static void fill_the_root(void)
{
	static char zeros[65536];
	int fd = open(FILL_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return;
	while (write(fd, zeros, sizeof(zeros)) > 0)
		;
	close(fd);
}

/* Gives back the room taken past the end of a kept output file. */
static void release_output_room(const char *out)
{
	int fd = open(out, O_WRONLY);
	struct stat st;
	if (fd < 0)
		return;
	if (fstat(fd, &st) == 0 && st.st_size < OUTPUT_ROOM)
		fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, OUTPUT_ROOM - st.st_size);
	close(fd);
}

/* Runs one program; returns 1 when it passed. */
static int run_one(const char *name)
{
	char path[300], out[300];
	snprintf(path, sizeof(path), "%s/%s", TEST_DIR, name);
	snprintf(out, sizeof(out), "%s/%s.out", OUT_DIR, name);

	long free_before = root_free_kib();
	pid_t pid = fork();
	if (pid < 0) {
		say("user-test: FAIL %s (fork: errno %d)\n", name, errno);
		return 0;
	}
	if (pid == 0) {
		/* While fd 1 is still the console, the output file is made and
		 * its room taken; a failure of either is said there. */
		int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0) {
			say("user-test: cannot make the output file of %s: errno %d\n", name, errno);
		} else if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, OUTPUT_ROOM) != 0) {
			int err = errno;
			char room[300];
			free_room(room, sizeof(room));
			say("user-test: no room for the output of %s: errno %d; %s\n", name, err, room);
		}
		if (fd >= 0) {
			dup2(fd, 1);
			dup2(fd, 2);
			if (fd > 2)
				close(fd);
		}
		if (fill_root)
			fill_the_root();
		/* Each program leads a session of its own, on no terminal. */
		setsid();
		/* A program's crash leaves no core file unless it raises its
		 * own limit. */
		struct rlimit no_core = {0, RLIM_INFINITY};
		setrlimit(RLIMIT_CORE, &no_core);
		alarm(TIME_LIMIT);
		char *argv[] = {(char *)name, NULL};
		char *envp[] = {"PATH=/bin:/tests", "HOME=/", NULL};
		execve(path, argv, envp);
		dprintf(2, "execve %s: errno %d\n", path, errno);
		_exit(127);
	}

	int status;
	pid_t got;
	limit_near = 0;
	alarm(TIME_LIMIT - STUCK_NOTICE);
	while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
		if (limit_near) {
			limit_near = 0;
			show_stuck(pid);
		}
	}
	alarm(0);
	/* Process 1 also inherits the programs' orphans: reap them. */
	while (waitpid(-1, NULL, WNOHANG) > 0)
		;
	/* Less than the room taken for the output left means the root was
	 * full: what the program printed past that room is lost. */
	long free_after = root_free_kib();
	int root_full = free_after >= 0 && free_after < OUTPUT_ROOM / 1024;
	if (fill_root)
		unlink(FILL_FILE);
	if (got != pid) {
		say("user-test: FAIL %s (waitpid: errno %d)\n", name, errno);
		show_output(out, root_full, free_after);
		release_output_room(out);
		return 0;
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
		say("user-test: PASS %s\n", name);
		unlink(out);
		/* Files a program leaves on the root are room the later ones
		 * lack. */
		long free_now = root_free_kib();
		if (free_before >= 0 && free_now >= 0 && free_before - free_now > LEFT_BEHIND_KIB)
			say("user-test: %s left %ld KiB on the root (%ld KiB free)\n", name, free_before - free_now,
			    free_now);
		return 1;
	}
	if (WIFEXITED(status))
		say("user-test: FAIL %s (exit %d)\n", name, WEXITSTATUS(status));
	else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
		say("user-test: FAIL %s (timeout)\n", name);
	else if (WIFSIGNALED(status))
		say("user-test: FAIL %s (signal %d)\n", name, WTERMSIG(status));
	else
		say("user-test: FAIL %s (status 0x%x)\n", name, status);
	show_output(out, root_full, free_after);
	release_output_room(out);
	return 0;
}

int main(int argc, char **argv)
{
	/* Process 1 starts with the console on 0, 1 and 2 when the kernel
	 * could open it; otherwise try once more, then report through the
	 * serial port itself. */
	if (fcntl(1, F_GETFD) < 0) {
		int fd = open("/dev/console", O_RDWR);
		if (fd >= 0 && fd != 1)
			dup2(fd, 1);
		if (fd < 0)
			no_console = 1;
	}
	for (int i = 1; i < argc; i++) {
		if (!strncmp(argv[i], "only=", 5))
			only = argv[i] + 5;
		if (!strcmp(argv[i], "show_free"))
			show_free = 1;
		if (!strcmp(argv[i], "fill_root"))
			fill_root = 1;
	}
	if (!only)
		only = getenv("only");

	mkdir(OUT_DIR, 01777);
	make_root_room();
	/* The runner's own alarm interrupts its wait (no restart). */
	struct sigaction near = {0};
	near.sa_handler = on_alarm;
	sigaction(SIGALRM, &near, NULL);
	say("user-test: runner started as process %d\n", (int)getpid());

	DIR *dir = opendir(TEST_DIR);
	if (!dir) {
		say("user-test: cannot open %s: errno %d\n", TEST_DIR, errno);
		say("user-test: 0 passed, 1 failed\n");
		goto power_off;
	}
	static char *names[MAX_TESTS];
	int count = 0;
	struct dirent *d;
	while ((d = readdir(dir)) && count < MAX_TESTS) {
		if (d->d_name[0] == '.' || !selected(d->d_name))
			continue;
		/* Helper programs that tests run themselves are not tests. */
		if (!strncmp(d->d_name, "helper-", 7))
			continue;
		names[count++] = strdup(d->d_name);
	}
	closedir(dir);
	qsort(names, (size_t)count, sizeof(names[0]), by_name);

	int passed = 0, failed = 0;
	/* A program named by "only=" that is not in /tests (the archive was
	 * not unpacked in full) fails rather than going unnoticed. */
	for (const char *p = only; p && *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		int found = 0;
		for (int i = 0; i < count && !found; i++)
			found = strlen(names[i]) == n && !strncmp(names[i], p, n);
		if (n && !found) {
			say("user-test: FAIL %.*s (not in %s)\n", (int)n, p, TEST_DIR);
			failed++;
		}
		if (!end)
			break;
		p = end + 1;
	}
	for (int i = 0; i < count; i++) {
		if (show_free) {
			char room[300];
			free_room(room, sizeof(room));
			say("user-test: free before %s: %s\n", names[i], room);
		}
		if (run_one(names[i]))
			passed++;
		else
			failed++;
	}
	say("user-test: %d passed, %d failed\n", passed, failed);

power_off:
	sync();
	reboot(RB_POWER_OFF);
	say("user-test: power-off failed: errno %d\n", errno);
	for (;;)
		pause();
}
