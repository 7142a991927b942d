/* Reading and writing the tracing files, and reading trace_pipe until a
 * line holds a text, for the trace event tests. */
#ifndef VARNO_USER_TRACE_FILES_H
#define VARNO_USER_TRACE_FILES_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define T "/sys/kernel/debug/tracing/"

/* The start of every event's format after its name and id lines: the
 * header fields each record begins with, and the blank line after them. */
#define COMMON_FIELDS                                                                  \
	"format:\n"                                                                    \
	"\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"         \
	"\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"         \
	"\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n" \
	"\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"                     \
	"\n"

/* Mounts what the trace tests read, where it is not there already: proc,
 * sysfs and, below it, debugfs with the tracing files. */
static inline void mount_tracing(void)
{
	test_mount_kept("/proc", 0555, "proc");
	test_mount_unless("/sys/kernel", "/sys", 0755, "sysfs");
	test_mount_unless("/sys/kernel/debug/tracing", "/sys/kernel/debug", 0755, "debugfs");
}

/* The whole content of a file (at most size - 1 bytes), or -1. */
static inline long read_file(const char *path, char *buf, size_t size) { return (long)slurp(path, buf, size); }

/* The number in a trace event's id file. */
static inline uint64_t event_id(const char *id_file)
{
	char text[32];
	CHECK(read_file(id_file, text, sizeof(text)) > 0);
	return (uint64_t)strtol(text, NULL, 10);
}

/* One write of text with the given open flags: 0, the errno of a
 * refusal, or -1 if the write was short. */
static inline int write_flags(const char *path, const char *text, int flags)
{
	int fd = open(path, O_WRONLY | flags);
	if (fd < 0)
		return errno;
	ssize_t r = write(fd, text, strlen(text));
	int err = r < 0 ? errno : r == (ssize_t)strlen(text) ? 0 : -1;
	close(fd);
	return err;
}

static inline int write_file(const char *path, const char *text) { return write_flags(path, text, 0); }
static inline int write_truncating(const char *path, const char *text) { return write_flags(path, text, O_TRUNC); }

/* Empties the top-level buffer. */
static inline void clear_trace(void) { CHECK_EQ(write_truncating(T "trace", ""), 0); }

/* The line of the file holding both texts (b NULL: a alone), read into
 * buf and cut at its end, or NULL. */
static inline const char *line_holding(const char *path, char *buf, size_t size, const char *a, const char *b)
{
	CHECK(read_file(path, buf, size) >= 0);
	for (char *line = buf; *line;) {
		char *nl = strchr(line, '\n');
		if (nl)
			*nl = 0;
		if (strstr(line, a) && (!b || strstr(line, b)))
			return line;
		if (!nl)
			break;
		line = nl + 1;
	}
	return NULL;
}

/* The file holds exactly want. */
static inline void expect_content(const char *path, const char *want)
{
	static char buf[16384];
	CHECK(read_file(path, buf, sizeof(buf)) >= 0);
	if (strcmp(buf, want))
		printf("%s: \"%s\", expected \"%s\"\n", path, buf, want);
	CHECK(!strcmp(buf, want));
}

/* The hit count of event in a probe profile, or -1: a line a probe, its
 * name and its hits first and its missed hits after (kprobe_profile), or
 * the file it probes, its name and its hits (file_first). */
static inline long probe_profile_hits(const char *profile, int file_first, const char *event)
{
	static char buf[8192];
	CHECK(read_file(profile, buf, sizeof(buf)) >= 0);
	char name[80];
	long hits, missed;
	for (char *line = buf; *line;) {
		const int got = file_first ? sscanf(line, " %*s %79s %ld", name, &hits) + 1
					   : sscanf(line, " %79s %ld %ld", name, &hits, &missed);
		if (got == 3 && !strcmp(name, event))
			return hits;
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		line = nl + 1;
	}
	return -1;
}

/* With none in use, truncating the probe definitions (events) deletes
 * every probe: the definitions and the profile read empty, and the event
 * whose enable file is named has gone. */
static inline void expect_probes_truncated(const char *events, const char *profile, const char *enable)
{
	CHECK_EQ(write_flags(events, "", O_TRUNC), 0);
	expect_content(events, "");
	expect_content(profile, "");
	CHECK_ERR(open(enable, O_RDONLY), ENOENT);
}

/* A write a tracing file refuses, and the errno it refuses it with. */
struct refused_write {
	const char *file;
	const char *text;
	int err;
};

/* Each write of the table (opened with truncation) is refused with its
 * errno. */
static inline void expect_refused_writes(const struct refused_write *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		int err = write_truncating(cases[i].file, cases[i].text);
		if (err != cases[i].err)
			printf("%s <- %s: %d, expected %d\n", cases[i].file, cases[i].text, err, cases[i].err);
		CHECK_EQ(err, cases[i].err);
	}
}

/* A probe definition a probe events file refuses, and the errno it
 * refuses it with. */
struct refused_definition {
	const char *text;
	int err;
};

/* The probe events file refuses each definition of the table, written
 * without truncation so that none of them stands in the way of the next,
 * then the name of 64 characters and a line of 4096 bytes or more before
 * its break of a probe at `site`; the file is left empty. */
static inline void expect_refused_definitions(const char *file, const char *site, const struct refused_definition *bad,
					      size_t n)
{
	for (size_t i = 0; i < n; i++) {
		int err = write_file(file, bad[i].text);
		if (err != bad[i].err)
			printf("%s: %d, expected %d\n", bad[i].text, err, bad[i].err);
		CHECK_EQ(err, bad[i].err);
	}
	static char line[6000];
	char name64[65];
	memset(name64, 'n', 64);
	name64[64] = 0;
	snprintf(line, sizeof(line), "p:%s %s\n", name64, site);
	CHECK_EQ(write_file(file, line), EINVAL);
	int len = snprintf(line, sizeof(line), "p:bad %s ", site);
	memset(line + len, ' ', 5000);
	snprintf(line + len + 5000, sizeof(line) - (size_t)len - 5000, "\np:other %s\n", site);
	CHECK_EQ(write_file(file, line), EINVAL);
	expect_content(file, "");
}

/* A probe at `site` with a name of 63 characters and the arguments `args`
 * at the parser's limits is accepted; the file is emptied again. */
static inline void expect_limits_accepted(const char *file, const char *site, const char *args)
{
	char name63[64];
	memset(name63, 'n', 63);
	name63[63] = 0;
	static char line[256];
	snprintf(line, sizeof(line), "p:%s %s %s\n", name63, site, args);
	CHECK_EQ(write_file(file, line), 0);
	CHECK_EQ(write_flags(file, "", O_TRUNC), 0);
	expect_content(file, "");
}

/* Each event is listed in available_events: names "group:event", or
 * events alone of the group when group is not NULL. */
static inline void expect_events_listed(const char *group, const char *const *names, size_t n)
{
	static char buf[65536];
	CHECK(read_file(T "available_events", buf, sizeof(buf)) > 0);
	for (size_t i = 0; i < n; i++) {
		char want[80];
		snprintf(want, sizeof(want), "\n%s%s%s\n", group ? group : "", group ? ":" : "", names[i]);
		if (!strstr(buf, want))
			printf("not listed: %s\n", want + 1);
		CHECK(strstr(buf, want) != NULL);
	}
}

/* An event, as "group/event" or one of a group named apart, and a text
 * its format file holds. */
struct event_format {
	const char *event, *text;
};

/* Each event's format file holds its text; one that does not is printed. */
static inline void expect_formats(const char *group, const struct event_format *formats, size_t n)
{
	static char buf[65536];
	for (size_t i = 0; i < n; i++) {
		char path[160];
		snprintf(path, sizeof(path), T "events/%s%s%s/format", group ? group : "", group ? "/" : "",
			 formats[i].event);
		CHECK(read_file(path, buf, sizeof(buf)) > 0);
		if (!strstr(buf, formats[i].text))
			printf("format of %s:\n%s", formats[i].event, buf);
		CHECK(strstr(buf, formats[i].text) != NULL);
	}
}

/* What has been read from trace_pipe and not yet taken as lines. */
struct trace_pipe_lines {
	char buf[65536];
	size_t len, used;
};

static inline struct trace_pipe_lines *pipe_lines(void)
{
	static struct trace_pipe_lines lines;
	return &lines;
}

/* Forgets what was read from an earlier pipe. */
static inline void pipe_forget(void)
{
	pipe_lines()->len = 0;
	pipe_lines()->used = 0;
}

/* The next line read from the pipe, without its newline, in a buffer the
 * next call reuses; NULL at the pipe's end. A line longer than the buffer
 * is passed over. */
static inline char *pipe_line(int fd)
{
	struct trace_pipe_lines *p = pipe_lines();
	memmove(p->buf, p->buf + p->used, p->len - p->used);
	p->len -= p->used;
	p->used = 0;
	for (;;) {
		char *nl = memchr(p->buf, '\n', p->len);
		if (nl) {
			*nl = 0;
			p->used = (size_t)(nl + 1 - p->buf);
			return p->buf;
		}
		if (p->len == sizeof(p->buf))
			p->len = 0;
		ssize_t r = read(fd, p->buf + p->len, sizeof(p->buf) - p->len);
		if (r <= 0)
			return NULL;
		p->len += (size_t)r;
	}
}

/* Reads the pipe until a line holds both texts: the line, in the buffer
 * the next read reuses, or NULL at the pipe's end. */
static inline const char *pipe_until_both(int fd, const char *a, const char *b)
{
	for (const char *line; (line = pipe_line(fd)) != NULL;)
		if (strstr(line, a) && strstr(line, b))
			return line;
	return NULL;
}

/* Reads the pipe until a line holds the text: 1, or 0 at its end. */
static inline int pipe_until(int fd, const char *text) { return pipe_until_both(fd, text, "") != NULL; }

/* Switches on the events of the enable file, opens trace_pipe, runs
 * `provoke` (NULL: nothing; the read's own blocking and the processors'
 * ticks fire the event) and reads the pipe until each text of the
 * NULL-ended list in turn; then closes it and switches the events off. */
static inline void expect_piped(const char *enable, void (*provoke)(void), const char *const *texts)
{
	CHECK_EQ(write_file(enable, "1"), 0);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	if (provoke)
		provoke();
	for (; *texts; texts++)
		CHECK(pipe_until(fd, *texts));
	close(fd);
	CHECK_EQ(write_file(enable, "0"), 0);
}

/* Makes the system call the function tracers' tests trace, times times:
 * getppid, which does little else than get traced. */
static inline void call_getppid(int times)
{
	for (int i = 0; i < times; i++)
		syscall(SYS_getppid);
}

#endif
