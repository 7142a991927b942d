/* The stack tracer through its files and its sysctl: the table while it
 * is off, a maximum recorded for a filtered function and for every
 * function, stack_max_size reset by writing 0, a second "on" that changes
 * nothing, and the refusals of bad writes. Everything it switches it
 * switches back. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include "check.h"
#include "trace_files.h"
#include "test_mounts.h"

#define ENABLED "/proc/sys/kernel/stack_tracer_enabled"

static char buf[65536];

static long max_size(void)
{
	char text[64];
	if (read_file(T "stack_max_size", text, sizeof(text)) <= 0)
		return -1;
	return strtol(text, NULL, 10);
}

static void while_off(void)
{
	CHECK(read_file(ENABLED, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
	CHECK_EQ(write_file(T "stack_max_size", "0"), 0);
	CHECK_EQ(max_size(), 0);
	CHECK(read_file(T "stack_trace", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "        Depth    Size   Location    (", 37));
	CHECK(strstr(buf, "#  Stack tracer disabled\n") != NULL);
	CHECK(strstr(buf, "# or 'echo 1 > /proc/sys/kernel/stack_tracer_enabled'\n") != NULL);
	/* Nothing is recorded while it is off. */
	call_getppid(10);
	CHECK_EQ(max_size(), 0);
}

static void bad_writes(void)
{
	static const struct refused_write cases[] = {
		{T "stack_max_size", "deep", EINVAL},
		{T "stack_max_size", "-1", EINVAL},
		{T "stack_max_size", "99999999999999999999999", ERANGE},
		{T "stack_trace_filter", "no_such_function_for_the_stack_test\n", EINVAL},
		{ENABLED, "on", EINVAL},
	};
	expect_refused_writes(cases, sizeof(cases) / sizeof(cases[0]));
	CHECK(read_file(ENABLED, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
	CHECK_EQ(write_file(T "stack_trace", "1"), EINVAL);
}

static void filtered(void)
{
	CHECK_EQ(write_truncating(T "stack_trace_filter", "sys_getppid"), 0);
	CHECK(read_file(T "stack_trace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getppid\n"));
	CHECK_EQ(write_truncating(ENABLED, "1"), 0);
	/* A second "on" does not register the callback twice. */
	CHECK_EQ(write_truncating(ENABLED, "2"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sys_getppid (1)\n") != NULL);

	CHECK_EQ(write_file(T "stack_max_size", "0"), 0);
	call_getppid(3);
	long deepest = max_size();
	CHECK(deepest > 0 && deepest < 16384);
	CHECK(read_file(T "stack_trace", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "Stack tracer disabled") == NULL);
	CHECK(strstr(buf, "  0) ") != NULL);
	CHECK(strstr(buf, "sys_getppid+0x5/") != NULL);
	/* Writing 0 starts again: the same call records the same maximum. */
	CHECK_EQ(write_file(T "stack_max_size", "0"), 0);
	call_getppid(1);
	CHECK_EQ(max_size(), deepest);

	CHECK_EQ(write_truncating(ENABLED, "0"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) >= 0);
	CHECK(strstr(buf, "sys_getppid") == NULL);
	CHECK_EQ(write_truncating(T "stack_trace_filter", ""), 0);
	CHECK(read_file(T "stack_trace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
}

static void every_function(void)
{
	CHECK_EQ(write_truncating(ENABLED, "1"), 0);
	CHECK_EQ(write_file(T "stack_max_size", "0"), 0);
	call_getppid(1);
	CHECK(max_size() > 0);
	CHECK(read_file(T "stack_trace", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "  1) ") != NULL);
	CHECK_EQ(write_truncating(ENABLED, "0"), 0);
	CHECK_EQ(write_file(T "stack_max_size", "0"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) >= 0);
	CHECK(!strcmp(buf, ""));
}

int main(void)
{
	mount_tracing();
	while_off();
	bad_writes();
	filtered();
	every_function();
	CHECK_EQ(write_truncating(ENABLED, "0"), 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
