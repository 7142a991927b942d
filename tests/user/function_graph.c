/* The function-graph tracer driven through its files as the shell does:
 * set_graph_function narrowing the graph to getppid's calls, the nested
 * listing with its duration column, the funcgraph-* options changing the
 * columns, max_graph_depth cutting the tree, and back to nop. */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

static char big[1 << 20];

/* The listing of a fresh run of getppid under the current options. */
static void traced_run(void)
{
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	call_getppid(3);
	CHECK(read_file(T "trace", big, sizeof(big)) > 0);
}

/* The line holding text, copied into line (empty when none). */
static void line_with(const char *text, char *line, size_t size)
{
	line[0] = 0;
	const char *p = strstr(big, text);
	if (!p)
		return;
	const char *start = p;
	while (start > big && start[-1] != '\n')
		start--;
	const char *end = strchr(p, '\n');
	size_t len = end ? (size_t)(end - start) : strlen(start);
	if (len >= size)
		len = size - 1;
	memcpy(line, start, len);
	line[len] = 0;
}

/* The column where a line's function text starts (after the last "|  "). */
static int text_column(const char *line)
{
	const char *bar = strrchr(line, '|');
	if (!bar)
		return -1;
	const char *p = bar + 1;
	while (*p == ' ')
		p++;
	return (int)(p - line);
}

static void nested_listing(void)
{
	char line[512];
	traced_run();
	CHECK(strstr(big, "# tracer: function_graph\n") != NULL);
	CHECK(strstr(big, "# CPU  DURATION                  FUNCTION CALLS\n") != NULL);
	CHECK(strstr(big, "# |     |   |                     |   |   |   |\n") != NULL);
	/* getppid calls other traced functions: it opens a block whose
	 * callees sit deeper and whose closing line carries the time. */
	line_with("sys_getppid() {", line, sizeof(line));
	if (!line[0])
		printf("%s\n", big);
	CHECK(line[0] != 0);
	const int outer = text_column(line);
	/* The first line after it that is not an interrupt marker. */
	const char *after = strstr(big, "sys_getppid() {");
	CHECK(after != NULL);
	if (!after)
		return;
	char callee[512] = "";
	for (const char *p = strchr(after, '\n'); p && p[1]; p = strchr(p + 1, '\n')) {
		const char *end = strchr(p + 1, '\n');
		size_t len = end ? (size_t)(end - p - 1) : strlen(p + 1);
		if (len >= sizeof(callee))
			len = sizeof(callee) - 1;
		memcpy(callee, p + 1, len);
		callee[len] = 0;
		if (!strstr(callee, "==========>") && !strstr(callee, "<=========="))
			break;
	}
	CHECK_EQ(text_column(callee), outer + 2);
	CHECK(strstr(callee, "();") != NULL || strstr(callee, "() {") != NULL);
	/* The opening line has no time; a closing one has. */
	CHECK(strstr(line, " us ") == NULL);
	CHECK(strstr(big, " us    |  }") != NULL || strstr(big, " us   |  }") != NULL ||
	      strstr(big, " us  |  }") != NULL || strstr(big, " us |  }") != NULL);
	/* The processor column by default: " N) ". */
	CHECK(line[0] == ' ' && isdigit((unsigned char)line[1]) && line[2] == ')');
}

/* A message written to trace_marker prints as a comment in the listing. */
static void marker_comment(void)
{
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	call_getppid(1);
	CHECK_EQ(write_file(T "trace_marker", "fgraph-marker\n"), 0);
	call_getppid(1);
	CHECK(read_file(T "trace", big, sizeof(big)) > 0);
	CHECK(strstr(big, "/* fgraph-marker */\n") != NULL);
}

/* An option's listing: switched on, a run's trace holds each text of
 * `present` and none of `absent`; then switched back. */
static const struct option_listing {
	const char *on, *off;
	const char *present[3], *absent[2];
} option_listings[] = {
	{"nofuncgraph-duration", "funcgraph-duration", {"sys_getppid() {"}, {" us ", "DURATION"}},
	{"funcgraph-tail", "nofuncgraph-tail", {"} /* sys_getppid */\n"}, {NULL}},
	{"funcgraph-overrun", "nofuncgraph-overrun", {" (Overruns: "}, {NULL}},
	{"latency-format",
	 "nolatency-format",
	 {"#      _-----=> irqs-off        \n", "#    ||| /                      \n",
	  "# CPU||||  DURATION                  FUNCTION CALLS\n"},
	 {NULL}},
	{"nocontext-info", "context-info", {"\nsys_getppid() {\n"}, {"FUNCTION CALLS", " us "}},
};

/* The listings of the table's rows from..to-1. */
static void expect_option_listings(size_t from, size_t to)
{
	for (size_t i = from; i < to; i++) {
		const struct option_listing *o = &option_listings[i];
		const int failures = check_failures;
		CHECK_EQ(write_file(T "trace_options", o->on), 0);
		traced_run();
		for (size_t k = 0; k < 3 && o->present[k]; k++)
			CHECK(strstr(big, o->present[k]) != NULL);
		for (size_t k = 0; k < 2 && o->absent[k]; k++)
			CHECK(strstr(big, o->absent[k]) == NULL);
		if (check_failures != failures)
			printf("with the option %s\n", o->on);
		CHECK_EQ(write_file(T "trace_options", o->off), 0);
	}
}

static void options(void)
{
	char line[512];
	char pid[32];
	snprintf(pid, sizeof(pid), "-%d", getpid());

	/* Task column on, processor column off. */
	CHECK_EQ(write_file(T "trace_options", "funcgraph-proc"), 0);
	CHECK_EQ(write_file(T "trace_options", "nofuncgraph-cpu"), 0);
	traced_run();
	CHECK(strstr(big, "#  TASK/PID         DURATION                  FUNCTION CALLS\n") != NULL);
	line_with("sys_getppid() {", line, sizeof(line));
	CHECK(strstr(line, pid) != NULL);
	CHECK(strstr(line, " | ") != NULL);
	CHECK(!(isdigit((unsigned char)line[1]) && line[2] == ')'));
	CHECK_EQ(write_file(T "trace_options", "nofuncgraph-proc"), 0);
	CHECK_EQ(write_file(T "trace_options", "funcgraph-cpu"), 0);

	/* No duration column: no time anywhere; and the closing brace names
	 * its function. */
	expect_option_listings(0, 2);

	/* The absolute time column. */
	CHECK_EQ(write_file(T "trace_options", "funcgraph-abstime"), 0);
	traced_run();
	CHECK(strstr(big, "#     TIME        CPU  DURATION") != NULL);
	line_with("sys_getppid() {", line, sizeof(line));
	CHECK(strchr(line, '.') != NULL && strstr(line, " |  ") != NULL);
	CHECK_EQ(write_file(T "trace_options", "nofuncgraph-abstime"), 0);

	/* Overruns printed at each return, the latency columns and their
	 * legend, and without context information only the function text. */
	expect_option_listings(2, 5);
	CHECK_EQ(write_file(T "trace_options", "no_such_option_for_the_test"), EINVAL);
}

/* The pipe shows the same listing and consumes it. */
static void pipe_listing(void)
{
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	call_getppid(2);
	int fd = open(T "trace_pipe", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK(pipe_until(fd, "sys_getppid() {"));
	CHECK(pipe_until(fd, " us "));
	close(fd);
}

/* With funcgraph-irqs off, nothing of an interrupt handler is recorded:
 * a whole-kernel run shows no interrupt marker and no timer handler. */
static void without_irqs(void)
{
	CHECK_EQ(write_file(T "trace_options", "nofuncgraph-irqs"), 0);
	CHECK_EQ(write_truncating(T "set_graph_function", ""), 0);
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	call_getppid(20);
	CHECK(read_file(T "trace", big, sizeof(big)) > 0);
	CHECK(strstr(big, "sys_getppid") != NULL);
	CHECK(strstr(big, "==========>") == NULL);
	CHECK(strstr(big, "smp_apic_timer_interrupt") == NULL);
	CHECK_EQ(write_file(T "trace_options", "funcgraph-irqs"), 0);
	CHECK_EQ(write_truncating(T "set_graph_function", "sys_getppid"), 0);
}

/* With tracing_thresh set when the tracer starts, only returns of calls
 * that took at least that long are written, and no entries. The last
 * case: the tracer is left stopped, since starting or stopping it patches
 * every function of the kernel, which takes seconds under emulation. */
static void threshold(void)
{
	CHECK_EQ(write_truncating(T "current_tracer", "nop"), 0);
	CHECK_EQ(write_truncating(T "tracing_thresh", "1"), 0);
	CHECK_EQ(write_truncating(T "current_tracer", "function_graph"), 0);
	traced_run();
	CHECK(strstr(big, "} /* sys_getppid */") != NULL);
	CHECK(strstr(big, "() {") == NULL);
	CHECK(strstr(big, "();") == NULL);
	CHECK_EQ(write_truncating(T "current_tracer", "nop"), 0);
	CHECK_EQ(write_truncating(T "tracing_thresh", "0"), 0);
}

/* ftrace_enabled 0 takes the hooks away, the graph's too; 1 brings them
 * back. */
#define FTRACE_ENABLED "/proc/sys/kernel/ftrace_enabled"

static void hooks_switched_off(void)
{
	CHECK_EQ(write_truncating(FTRACE_ENABLED, "0"), 0);
	traced_run();
	CHECK(strstr(big, "sys_getppid") == NULL);
	CHECK_EQ(write_truncating(FTRACE_ENABLED, "1"), 0);
	traced_run();
	CHECK(strstr(big, "sys_getppid() {") != NULL);
}

static void depth_limit(void)
{
	char buf[64];
	CHECK(read_file(T "max_graph_depth", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
	CHECK_EQ(write_truncating(T "max_graph_depth", "1"), 0);
	CHECK(read_file(T "max_graph_depth", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1\n"));
	/* Only the outermost call: getppid is a leaf now. */
	traced_run();
	CHECK(strstr(big, "sys_getppid();\n") != NULL);
	CHECK(strstr(big, "sys_getppid() {") == NULL);
	CHECK_EQ(write_truncating(T "max_graph_depth", "abc"), EINVAL);
	CHECK_EQ(write_truncating(T "max_graph_depth", "-1"), EINVAL);
	CHECK_EQ(write_truncating(T "max_graph_depth", "0"), 0);
	CHECK(read_file(T "max_graph_depth", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
}

/* Every function of the kernel hooked while a child is forked, runs and
 * is reaped, and the interrupts that come meanwhile. */
static void whole_kernel(void)
{
	CHECK_EQ(write_truncating(T "set_graph_function", ""), 0);
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	pid_t child = fork();
	if (child == 0)
		_exit(syscall(SYS_getppid) > 0 ? 7 : 1);
	CHECK(child > 0);
	int status = 0;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
	CHECK(read_file(T "trace", big, sizeof(big)) > 0);
	CHECK(strstr(big, "sys_getppid") != NULL);
	CHECK(strstr(big, "() {\n") != NULL);
	CHECK(strstr(big, "();\n") != NULL);
	/* Tasks taking turns on a processor are separated. */
	CHECK(strstr(big, " ------------------------------------------\n") != NULL);
	CHECK(strstr(big, " => ") != NULL);
	CHECK_EQ(write_truncating(T "set_graph_function", "sys_getppid"), 0);
}

int main(void)
{
	mount_tracing();
	CHECK_EQ(write_truncating(T "set_graph_function", "sys_getppid"), 0);
	CHECK_EQ(write_truncating(T "current_tracer", "function_graph"), 0);
	char buf[64];
	CHECK(read_file(T "current_tracer", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "function_graph\n"));
	nested_listing();
	whole_kernel();
	marker_comment();
	options();
	pipe_listing();
	without_irqs();
	hooks_switched_off();
	depth_limit();
	threshold();
	CHECK_EQ(write_truncating(T "current_tracer", "nop"), 0);
	CHECK_EQ(write_truncating(T "set_graph_function", ""), 0);
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
