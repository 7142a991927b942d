/* The tracing file tree under /sys/kernel/debug/tracing: the control
 * files read and written as the shell does, their refusals of bad input,
 * markers seen through trace and trace_pipe, the raw page reader, and the
 * readers' edge cases (a short read continuing a line, the end of the
 * trace once tracing is off, truncation emptying the buffer). */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "busybox_sh.h"
#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"


static void control_files(void)
{
	char buf[8192];
	expect_content(T "available_tracers", "blk function_graph function nop\n");
	expect_content(T "current_tracer", "nop\n");
	CHECK_EQ(write_file(T "current_tracer", "nop\n"), 0);
	CHECK_EQ(write_file(T "current_tracer", "no_such_tracer"), EINVAL);
	CHECK(read_file(T "README", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "tracing mini-HOWTO:", 19));

	/* A tracer was set: the buffers have their full size. */
	expect_content(T "buffer_size_kb", "1408\n");
	static const struct {
		const char *text;
		int err;
	} sizes[] = {
		{"0", EINVAL},
		{"18014398509481984", ENOMEM}, /* its bytes would wrap to 0 */
		{"99999999999999999999999", ERANGE},
		{"abc", EINVAL},
		{"16", 0},
	};
	for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		int err = write_file(T "buffer_size_kb", sizes[i].text);
		if (err != sizes[i].err)
			printf("buffer_size_kb \"%s\": %d, expected %d\n", sizes[i].text, err, sizes[i].err);
		CHECK_EQ(err, sizes[i].err);
		/* A refused size leaves the buffers as they were. */
		expect_content(T "buffer_size_kb", i < 4 ? "1408\n" : "16\n");
	}
	expect_content(T "per_cpu/cpu0/buffer_size_kb", "16\n");
	/* Every possible processor has a buffer (and a per_cpu directory),
	 * online or not. */
	long ncpu = 0;
	DIR *per_cpu = opendir(T "per_cpu");
	CHECK(per_cpu != NULL);
	for (struct dirent *d; per_cpu && (d = readdir(per_cpu));)
		ncpu += !strncmp(d->d_name, "cpu", 3);
	if (per_cpu)
		closedir(per_cpu);
	snprintf(buf, sizeof(buf), "%ld\n", 16 * ncpu);
	expect_content(T "buffer_total_size_kb", buf);
	CHECK_EQ(write_file(T "buffer_size_kb", "1408"), 0);

	expect_content(T "tracing_on", "1\n");
	CHECK_EQ(write_file(T "tracing_on", "0"), 0);
	expect_content(T "tracing_on", "0\n");
	CHECK_EQ(write_file(T "tracing_on", "1"), 0);
	expect_content(T "tracing_on", "1\n");

	CHECK(read_file(T "trace_options", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "print-parent\nnosym-offset\nnosym-addr\nnoverbose\n", 47));
	CHECK(strstr(buf, "\nfunction-trace\n") != NULL);
	char word[80];
	memset(word, 'x', 64);
	word[64] = 0;
	CHECK_EQ(write_file(T "trace_options", word), EINVAL);
	CHECK_EQ(write_file(T "trace_options", "no_such_option"), EINVAL);
	CHECK_EQ(write_file(T "trace_options", "sym-offset\n"), 0);
	expect_content(T "options/sym-offset", "1\n");
	CHECK_EQ(write_file(T "options/sym-offset", "0"), 0);
	CHECK(read_file(T "trace_options", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\nnosym-offset\n") != NULL);
	CHECK_EQ(write_file(T "options/sym-offset", "2"), EINVAL);
	/* The current tracer's own options, in trace_options and as files. */
	CHECK(strstr(buf, "\nnotest_nop_accept\nnotest_nop_refuse\n") != NULL);
	expect_content(T "options/test_nop_accept", "0\n");
	CHECK_EQ(write_file(T "options/test_nop_accept", "1"), 0);
	expect_content(T "options/test_nop_accept", "1\n");
	CHECK_EQ(write_file(T "options/test_nop_accept", "0"), 0);
	CHECK_EQ(write_file(T "options/test_nop_refuse", "1"), EINVAL);
	expect_content(T "options/test_nop_refuse", "0\n");

	expect_content(T "trace_clock", "[local] global counter uptime perf x86-tsc\n");
	CHECK_EQ(write_file(T "trace_clock", "global\n"), 0);
	expect_content(T "trace_clock", "local [global] counter uptime perf x86-tsc\n");
	CHECK_EQ(write_file(T "trace_clock", "sundial"), EINVAL);
	CHECK_EQ(write_file(T "trace_clock", "local"), 0);

	CHECK_EQ(write_file(T "tracing_max_latency", "100"), 0);
	expect_content(T "tracing_max_latency", "100\n");
	CHECK_EQ(write_file(T "tracing_max_latency", "0"), 0);
	expect_content(T "tracing_thresh", "0\n");

	/* 512 CPUs: 16 groups of 8 digits. */
	CHECK_EQ(read_file(T "tracing_cpumask", buf, sizeof(buf)), 16 * 9);
	CHECK_EQ(write_file(T "tracing_cpumask", "1"), 0);
	CHECK(read_file(T "tracing_cpumask", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf + 16 * 9 - 10, ",00000001\n"));
	snprintf(buf, sizeof(buf), "%lx", (1UL << ncpu) - 1);
	CHECK_EQ(write_file(T "tracing_cpumask", buf), 0);

	expect_content(T "saved_cmdlines_size", "128\n");
	CHECK_EQ(write_file(T "saved_cmdlines_size", "0"), EINVAL);
	CHECK_EQ(write_file(T "saved_cmdlines_size", "32769"), EINVAL);
	CHECK_EQ(write_file(T "saved_cmdlines_size", "256"), 0);
	expect_content(T "saved_cmdlines_size", "256\n");

	/* The count of prepared function-trace sites, a blank and a newline. */
	struct stat st;
	CHECK_OK(stat(T "dyn_ftrace_total_info", &st));
	CHECK_EQ(st.st_mode & 07777, 0444);
	long len = read_file(T "dyn_ftrace_total_info", buf, sizeof(buf));
	CHECK(len >= 3);
	char *end = NULL;
	long sites = strtol(buf, &end, 10);
	CHECK(end != buf && sites > 0);
	CHECK(end && !strcmp(end, " \n"));

	CHECK(read_file(T "per_cpu/cpu0/stats", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "entries: ", 9));
	CHECK(strstr(buf, "\nread events: ") != NULL);
}

/* Empties the buffer by opening trace for writing with truncation. */
static void truncate_trace(void)
{
	int fd = open(T "trace", O_WRONLY | O_TRUNC);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "x", 1), 1); /* ignored */
	close(fd);
}

static void markers_and_readers(void)
{
	char buf[16384];
	/* Every record of this test on CPU 0. */
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(0, &set);
	CHECK_OK(sched_setaffinity(0, sizeof(set), &set));

	truncate_trace();
	CHECK(read_file(T "trace", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "# tracer: nop\n#\n", 16));
	CHECK(strstr(buf, "# entries-in-buffer/entries-written: 0/0") != NULL);

	CHECK_EQ(write_file(T "trace_marker", "hello tracing\n"), 0);
	CHECK(read_file(T "trace", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "# entries-in-buffer/entries-written: 1/1") != NULL);
	/* "NAME-PID [CPU] FLAGS TIME: FUNCTION: TEXT"; the flags depend on
	 * the moment (a pending reschedule shows). */
	char pid_column[32];
	snprintf(pid_column, sizeof(pid_column), "-%-5d [000] ", (int)getpid());
	if (!strstr(buf, pid_column))
		printf("%s", buf);
	CHECK(strstr(buf, pid_column) != NULL);
	CHECK(strstr(buf, ": tracing_mark_write: hello tracing\n") != NULL);
	CHECK(strstr(buf, ": hello tracing\n") != NULL);
	/* While trace is open for reading nothing is recorded. */
	int reader = open(T "trace", O_RDONLY);
	CHECK(reader >= 0);
	CHECK_EQ(write_file(T "trace_marker", "while reading"), EBADF);
	close(reader);
	/* An over-long marker is cut to 1024 bytes. */
	static char longtext[2000];
	memset(longtext, 'm', sizeof(longtext) - 1);
	int fd = open(T "trace_marker", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, longtext, strlen(longtext)), 1024);
	close(fd);

	/* The pipe consumes: a 10-byte read returns part of the first line
	 * and the next one continues it. */
	fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	char part[11] = {0};
	CHECK_EQ(read(fd, part, 10), 10);
	char rest[8192];
	ssize_t r = read(fd, rest, sizeof(rest) - 1);
	CHECK(r > 0);
	rest[r > 0 ? r : 0] = 0;
	char joined[8300];
	snprintf(joined, sizeof(joined), "%s%s", part, rest);
	char *nl = strchr(joined, '\n');
	char *hello = strstr(joined, ": hello tracing");
	CHECK(nl != NULL && hello != NULL && hello < nl);
	/* Read on until the long marker has been seen to its end. */
	while (!strstr(rest, "mmmm\n")) {
		r = read(fd, rest, sizeof(rest) - 1);
		CHECK(r > 0);
		if (r <= 0)
			break;
		rest[r] = 0;
	}
	/* Everything was consumed: with tracing off the next read ends. */
	CHECK_EQ(write_file(T "tracing_on", "0"), 0);
	CHECK_EQ(read(fd, rest, sizeof(rest)), 0);
	CHECK_EQ(write_file(T "tracing_on", "1"), 0);
	close(fd);

	fd = open(T "trace_pipe", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK_ERR(read(fd, rest, sizeof(rest)), EAGAIN);
	/* A blocking reader wakes for a marker written by a child. */
	int flags = fcntl(fd, F_GETFL);
	CHECK_OK(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
	pid_t child = fork();
	if (!child) {
		_exit(write_file(T "trace_marker", "from the child") ? 1 : 0);
	}
	rest[0] = 0;
	size_t got = 0;
	while (!strstr(rest, "from the child\n")) {
		r = read(fd, rest + got, sizeof(rest) - 1 - got);
		CHECK(r > 0);
		if (r <= 0)
			break;
		got += (size_t)r;
		rest[got] = 0;
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
}

static void raw_pages(void)
{
	static char page[4096];
	int p[2];
	CHECK_OK(pipe(p));
	/* More than a page of records; splicing 6000 bytes moves one page. */
	truncate_trace();
	int fd = open(T "per_cpu/cpu0/trace_pipe_raw", O_RDONLY);
	CHECK(fd >= 0);
	for (int i = 0; i < 64; i++)
		CHECK_EQ(write_file(T "trace_marker", "filling the first page of cpu0 with markers, each about a hundred bytes long"), 0);
	CHECK_EQ(splice(fd, NULL, p[1], NULL, 6000, SPLICE_F_NONBLOCK), 4096);
	CHECK_EQ(read(p[0], page, sizeof(page)), 4096);
	CHECK(memmem(page, sizeof(page), "filling the first page", 22) != NULL);
	close(fd);

	truncate_trace();
	CHECK_EQ(write_file(T "trace_marker", "raw page marker"), 0);
	fd = open(T "per_cpu/cpu0/trace_pipe_raw", O_RDONLY);
	CHECK(fd >= 0);
	/* Too small for any record: nothing, although records wait. */
	CHECK_EQ(read(fd, page, 16), 0);
	/* 100 bytes: the page's first 100 bytes; the rest follows. */
	CHECK_EQ(read(fd, page, 100), 100);
	/* Page header: time stamp, then the commit (bytes of data). */
	unsigned long long commit;
	memcpy(&commit, page + 8, 8);
	CHECK(commit > 16 && commit <= 84);
	CHECK(memmem(page, 100, "raw page marker\n", 16) != NULL);
	/* Splicing needs a page-aligned position. */
	CHECK_ERR(splice(fd, NULL, p[1], NULL, 4096, SPLICE_F_NONBLOCK), EINVAL);
	CHECK_EQ(read(fd, page, sizeof(page)), 4096 - 100);
	close(fd);
	close(p[0]);
	close(p[1]);
}

/* Readers of one CPU's raw pipe, each with its own pages, share the
 * records: every record is handed out once, and seeking is refused. */
static void many_raw_readers(void)
{
	enum { READERS = 3, MARKERS = 200 };
	truncate_trace();
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(lseek(fd, 0, SEEK_SET), ESPIPE);
	close(fd);
	int done[2], counts[2];
	CHECK_OK(pipe(done));
	CHECK_OK(pipe(counts));
	for (int r = 0; r < READERS; r++) {
		if (fork())
			continue;
		close(done[1]);
		int raw = open(T "per_cpu/cpu0/trace_pipe_raw", O_RDONLY | O_NONBLOCK);
		if (raw < 0)
			_exit(1);
		if (lseek(raw, 4096, SEEK_SET) != -1 || errno != ESPIPE)
			_exit(2);
		static char page[4096];
		int seen = 0, finished = 0;
		struct pollfd pfd = {.fd = done[0], .events = POLLIN};
		for (;;) {
			ssize_t n = read(raw, page, sizeof(page));
			if (n > 0) {
				for (char *p = page; (p = memmem(p, (size_t)(page + n - p), "many readers ", 13)); p += 13)
					seen++;
				continue;
			}
			if (n < 0 && errno != EAGAIN)
				_exit(3);
			/* Empty: finished once the writer said so before this look. */
			if (finished)
				break;
			finished = poll(&pfd, 1, -1) == 1 && (pfd.revents & (POLLIN | POLLHUP));
		}
		if (write(counts[1], &seen, sizeof(seen)) != sizeof(seen))
			_exit(4);
		_exit(0);
	}
	close(done[0]);
	char text[32];
	for (int i = 0; i < MARKERS; i++) {
		snprintf(text, sizeof(text), "many readers %d", i);
		CHECK_EQ(write_file(T "trace_marker", text), 0);
	}
	close(done[1]);
	int total = 0;
	for (int r = 0; r < READERS; r++) {
		int status, seen = 0;
		CHECK_EQ(read(counts[0], &seen, sizeof(seen)), (long)sizeof(seen));
		total += seen;
		CHECK(wait(&status) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	CHECK_EQ(total, MARKERS);
	close(counts[0]);
	close(counts[1]);
}

/* The tree as the shell uses it. */
static void shell_over_the_tree(void)
{
	static const struct {
		const char *cmd;
		int status;
	} cmds[] = {
		{"cd " T " && cat available_tracers | grep -qw nop", 0},
		{"echo nop > " T "current_tracer", 0},
		{"echo no_such_tracer > " T "current_tracer", 1},
		{"echo 'shell marker' > " T "trace_marker && grep -q 'tracing_mark_write: shell marker$' " T "trace", 0},
		{"echo > " T "trace && ! grep -q 'shell marker' " T "trace", 0},
		{"grep -q '^entries: ' " T "per_cpu/cpu0/stats", 0},
		{"echo 0 > " T "buffer_size_kb", 1},
		{"grep -qx '\\[local\\] global counter uptime perf x86-tsc' " T "trace_clock", 0},
	};
	for (size_t i = 0; i < sizeof(cmds) / sizeof(cmds[0]); i++) {
		int status = sh(cmds[i].cmd);
		if (status != cmds[i].status)
			printf("case %zu: status %d, expected %d\n", i, status, cmds[i].status);
		CHECK_EQ(status, cmds[i].status);
	}
}

static void free_buffer_shrinks(void)
{
	int fd = open(T "free_buffer", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "1", 1), 1);
	close(fd);
	/* The size asked for is shown: 0 (the buffers keep their two pages). */
	expect_content(T "buffer_size_kb", "0\n");
	CHECK_EQ(write_file(T "buffer_size_kb", "1408"), 0);
}

/* The hex and binary formats start a record with its context: pid, cpu
 * and time stamp, as hex digits (most significant first) or as the bytes
 * in memory. Option files take only "0" and "1". */
static void hex_and_binary_lines(void)
{
	CHECK_EQ(write_file(T "options/hex", "2"), EINVAL);
	CHECK_EQ(write_file(T "options/hex", "1"), 0);
	truncate_trace();
	CHECK_EQ(write_file(T "trace_marker", "hex line"), 0);
	int fd = open(T "trace_pipe", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	char buf[4096];
	ssize_t r = read(fd, buf, sizeof(buf) - 1);
	CHECK(r > 0);
	buf[r > 0 ? r : 0] = 0;
	close(fd);
	char context[32];
	snprintf(context, sizeof(context), "%08x 00000000 ", (unsigned)getpid());
	if (strncmp(buf, context, strlen(context)))
		printf("hex line: %s\n", buf);
	CHECK(!strncmp(buf, context, strlen(context)));
	CHECK_EQ(write_file(T "options/hex", "0"), 0);

	CHECK_EQ(write_file(T "options/bin", "1"), 0);
	truncate_trace();
	CHECK_EQ(write_file(T "trace_marker", "binary line"), 0);
	fd = open(T "trace_pipe", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	r = read(fd, buf, sizeof(buf));
	CHECK(r >= 16);
	close(fd);
	int pid, cpu;
	memcpy(&pid, buf, sizeof(pid));
	memcpy(&cpu, buf + sizeof(pid), sizeof(cpu));
	CHECK_EQ(pid, (int)getpid());
	CHECK_EQ(cpu, 0);
	CHECK_EQ(write_file(T "options/bin", "0"), 0);
}

int main(void)
{
	mount_tracing();
	struct stat st;
	CHECK_OK(stat(T "trace_pipe", &st));
	CHECK_EQ(st.st_mode & 07777, 0444);
	CHECK_OK(stat(T "trace_marker", &st));
	CHECK_EQ(st.st_mode & 07777, 0220);
	control_files();
	markers_and_readers();
	hex_and_binary_lines();
	raw_pages();
	many_raw_readers();
	shell_over_the_tree();
	free_buffer_shrinks();
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
