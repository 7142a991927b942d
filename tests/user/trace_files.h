/* Reading and writing the tracing files, and reading trace_pipe until a
 * line holds a text, for the trace event tests. */
#ifndef VARNO_USER_TRACE_FILES_H
#define VARNO_USER_TRACE_FILES_H

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"

#define T "/sys/kernel/debug/tracing/"

/* The whole content of a file (at most size - 1 bytes), or -1. */
static inline long read_file(const char *path, char *buf, size_t size) { return (long)slurp(path, buf, size); }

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

/* The file holds exactly want. */
static inline void expect_content(const char *path, const char *want)
{
	static char buf[16384];
	CHECK(read_file(path, buf, sizeof(buf)) >= 0);
	if (strcmp(buf, want))
		printf("%s: \"%s\", expected \"%s\"\n", path, buf, want);
	CHECK(!strcmp(buf, want));
}

/* An event ("system/name") and a text its format file holds. */
struct format_text {
	const char *event;
	const char *text;
};

/* Each event's format file holds its text. */
static inline void expect_format_texts(const struct format_text *cases, size_t n)
{
	static char buf[65536];
	for (size_t i = 0; i < n; i++) {
		char path[128];
		snprintf(path, sizeof(path), T "events/%s/format", cases[i].event);
		CHECK(read_file(path, buf, sizeof(buf)) > 0);
		if (!strstr(buf, cases[i].text))
			printf("format of %s:\n%s", cases[i].event, buf);
		CHECK(strstr(buf, cases[i].text) != NULL);
	}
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

/* The top-level trace as trace_line last read it, cut into lines. */
#define TRACE_TEXT_SIZE (1 << 20)
static inline char *trace_text(void)
{
	static char text[TRACE_TEXT_SIZE];
	return text;
}

/* Empties the top-level buffer. */
static inline void clear_trace(void) { CHECK_EQ(write_flags(T "trace", "", O_TRUNC), 0); }

/* The top-level trace's line holding both texts (b may be NULL), or NULL. */
static inline const char *trace_line(const char *a, const char *b)
{
	char *text = trace_text();
	CHECK(read_file(T "trace", text, TRACE_TEXT_SIZE) >= 0);
	for (char *line = text; *line;) {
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

/* With no probe in use, truncating a probe events file deletes every
 * probe: the file and its profile are empty, the event `enable` names is
 * gone, and the records of `event` (a line's start) with it. */
static inline void expect_truncation_deletes_probes(const char *file, const char *profile, const char *enable,
						    const char *event)
{
	CHECK_EQ(write_flags(file, "", O_TRUNC), 0);
	expect_content(file, "");
	expect_content(profile, "");
	CHECK_ERR(open(enable, O_RDONLY), ENOENT);
	CHECK(trace_line(event, NULL) == NULL);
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

/* Reads the pipe until a line holds the text: 1, or 0 at its end. */
static inline int pipe_until(int fd, const char *text)
{
	for (const char *line; (line = pipe_line(fd)) != NULL;)
		if (strstr(line, text))
			return 1;
	return 0;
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

#endif
