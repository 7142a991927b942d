/* The function tracer driven through its files as the shell does: the
 * list of traceable functions, a glob in set_ftrace_filter, the calls seen
 * in trace, the sites listed in enabled_functions, ftrace_enabled switching
 * the hooks off and on, the probe commands (traceon, traceoff, stacktrace,
 * dump, cpudump, enable_event) and the refusals of bad filter and pid writes. */
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "trace_files.h"
#include "test_modules.h"
#include "test_mounts.h"

#define FTRACE_ENABLED "/proc/sys/kernel/ftrace_enabled"

static char big[1 << 20];

static int count_lines_with(const char *text, const char *word)
{
	int n = 0;
	for (const char *p = text; (p = strstr(p, word)); p += strlen(word))
		n++;
	return n;
}

static void listings(void)
{
	CHECK(read_file(T "available_filter_functions", big, sizeof(big)) > 0);
	CHECK(strstr(big, "\nsys_getppid\n") != NULL);
	/* Every listed site was counted when it was prepared (sites of
	 * unloaded modules stay in the count). */
	long listed = 0;
	for (const char *p = big; (p = strchr(p, '\n')); p++)
		listed++;
	char count[64];
	CHECK(read_file(T "dyn_ftrace_total_info", count, sizeof(count)) > 0);
	CHECK(atol(count) >= listed);
	char buf[4096];
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) >= 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) == 0);
	CHECK(read_file(T "set_ftrace_pid", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "no pid\n"));
}

static void bad_writes(void)
{
	static const struct refused_write cases[] = {
		{T "set_ftrace_filter", "no_such_function_for_the_test\n", EINVAL},
		{T "set_ftrace_filter", "sys_getppid:no_such_command\n", EINVAL},
		{T "set_ftrace_filter", "*:mod:\n", EINVAL},
		{T "set_ftrace_notrace", "no_such_function_for_the_test\n", EINVAL},
		{T "set_ftrace_pid", "999999999", EINVAL},
		{T "set_ftrace_pid", "12x", EINVAL},
	};
	expect_refused_writes(cases, sizeof(cases) / sizeof(cases[0]));
	/* Over 63 bytes of pid text. */
	char longpid[80];
	memset(longpid, '1', sizeof(longpid) - 1);
	longpid[sizeof(longpid) - 1] = 0;
	CHECK_EQ(write_truncating(T "set_ftrace_pid", longpid), EINVAL);
	/* White space alone changes nothing and answers one byte. */
	int fd = open(T "set_ftrace_pid", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "  \n", 3), 1);
	close(fd);
	char buf[64];
	CHECK(read_file(T "set_ftrace_pid", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "no pid\n"));
}

static void trace_a_glob(void)
{
	char buf[4096];
	CHECK_EQ(write_truncating(T "set_ftrace_filter", "sys_getpp*"), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getppid\n"));
	CHECK_EQ(write_truncating(T "current_tracer", "function"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getppid (1)\n"));

	CHECK_EQ(write_truncating(T "trace", ""), 0);
	call_getppid(5);
	CHECK(read_file(T "trace", big, sizeof(big)) > 0);
	CHECK(count_lines_with(big, "sys_getppid") >= 5);

	/* The hooks off: the site is a no-op again and the trace stays empty. */
	CHECK_EQ(write_truncating(FTRACE_ENABLED, "0"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) == 0);
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	call_getppid(5);
	CHECK(read_file(T "trace", big, sizeof(big)) >= 0);
	CHECK_EQ(count_lines_with(big, "sys_getppid"), 0);
	/* Writing the same value again changes nothing. */
	CHECK_EQ(write_truncating(FTRACE_ENABLED, "0"), 0);
	CHECK_EQ(write_truncating(FTRACE_ENABLED, "1"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getppid (1)\n"));
	call_getppid(3);
	CHECK(read_file(T "trace", big, sizeof(big)) > 0);
	CHECK(count_lines_with(big, "sys_getppid") >= 3);

	CHECK_EQ(write_truncating(T "current_tracer", "nop"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) == 0);
	/* Opening with truncation and closing empties the filter. */
	CHECK_EQ(write_truncating(T "set_ftrace_filter", ""), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
}

/* A module's functions are sites from its load to its unload: chosen by
 * the mod command, patched while the tracer runs, dropped at unload. */
static void module_functions(void)
{
	char buf[4096];
	CHECK_EQ(load("kmt_base"), 0);
	CHECK(read_file(T "available_filter_functions", big, sizeof(big)) > 0);
	CHECK(strstr(big, "kmt_base_add") != NULL);
	CHECK_EQ(write_truncating(T "set_ftrace_filter", "sys_getppid\n"), 0);
	CHECK_EQ(write_flags(T "set_ftrace_filter", "*:mod:kmt_base\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "kmt_base_add") != NULL);
	CHECK(strstr(buf, "sys_getppid") != NULL);
	CHECK_EQ(write_truncating(T "current_tracer", "function"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) > 0);
	if (!strstr(buf, "kmt_base_add"))
		printf("enabled_functions: %s\n", buf);
	CHECK(strstr(buf, "kmt_base_add") != NULL);
	/* "!" removes the module's functions again. */
	CHECK_EQ(write_flags(T "set_ftrace_filter", "!:mod:kmt_base\n", O_APPEND), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getppid (1)\n"));
	CHECK_EQ(write_flags(T "set_ftrace_filter", "*:mod:kmt_base\n", O_APPEND), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) > 0);
	if (!strstr(buf, "kmt_base_add"))
		printf("enabled_functions: %s\n", buf);
	CHECK(strstr(buf, "kmt_base_add") != NULL);
	CHECK_EQ(unload("kmt_base"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getppid (1)\n"));
	CHECK(read_file(T "available_filter_functions", big, sizeof(big)) > 0);
	CHECK(strstr(big, "kmt_base_add") == NULL);
	CHECK_EQ(write_truncating(T "current_tracer", "nop"), 0);
	CHECK_EQ(write_truncating(T "set_ftrace_filter", ""), 0);
	/* Loaded again while nothing traces it: its sites are no-ops. */
	CHECK_EQ(load("kmt_base"), 0);
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) == 0);
	CHECK_EQ(unload("kmt_base"), 0);
}

/* traceoff and traceon probes on a function, with and without a count. */
static void probe_commands(void)
{
	char buf[4096];
	CHECK_EQ(write_truncating(T "tracing_on", "1"), 0);
	CHECK_EQ(write_flags(T "set_ftrace_filter", "sys_getppid:traceoff:3\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\nsys_getppid:traceoff:count=3\n"));
	call_getppid(1);
	CHECK(read_file(T "tracing_on", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sys_getppid:traceoff:count=2\n") != NULL);
	/* While off the probe does not count. */
	call_getppid(2);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sys_getppid:traceoff:count=2\n") != NULL);
	CHECK_EQ(write_flags(T "set_ftrace_filter", "!sys_getppid:traceoff:3\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));

	CHECK_EQ(write_flags(T "set_ftrace_filter", "sys_getppid:traceon\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sys_getppid:traceon:unlimited\n") != NULL);
	call_getppid(1);
	CHECK(read_file(T "tracing_on", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1\n"));
	CHECK_EQ(write_flags(T "set_ftrace_filter", "!sys_getppid:traceon\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	/* Commands belong to the filter file only; counts must parse. */
	CHECK_EQ(write_flags(T "set_ftrace_notrace", "sys_getppid:traceoff\n", O_APPEND), EINVAL);
	CHECK_EQ(write_flags(T "set_ftrace_filter", "sys_getppid:traceoff:x1\n", O_APPEND), EINVAL);
	CHECK_EQ(write_truncating(T "tracing_on", "1"), 0);
}

/* The graph function tables: at most 32 functions, no duplicates. */
/* enable_event and disable_event from a traced function: the target stays
 * registered but silent ("0*") until the function runs, then records. */
#define EXEC_ENABLE T "events/sched/sched_process_exec/enable"

static void event_commands(void)
{
	char buf[4096];
	CHECK(read_file(EXEC_ENABLE, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
	CHECK_EQ(write_flags(T "set_ftrace_filter", "sys_getppid:enable_event:sched:sched_process_exec:1\n",
			     O_APPEND), 0);
	CHECK(read_file(EXEC_ENABLE, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0*\n"));
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sys_getppid:enable_event:sched:sched_process_exec:count=1\n") != NULL);
	call_getppid(1);
	CHECK(read_file(EXEC_ENABLE, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1*\n"));
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sys_getppid:enable_event:sched:sched_process_exec:count=0\n") != NULL);

	/* An unlimited disable_event beside it switches the target off again. */
	CHECK_EQ(write_flags(T "set_ftrace_filter", "sys_getppid:disable_event:sched:sched_process_exec\n",
			     O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sys_getppid:disable_event:sched:sched_process_exec:unlimited\n") != NULL);
	call_getppid(1);
	CHECK(read_file(EXEC_ENABLE, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0*\n"));

	/* Removal with "!": the target leaves soft mode with the last one. */
	CHECK_EQ(write_flags(T "set_ftrace_filter", "!sys_getppid:disable_event:sched:sched_process_exec\n",
			     O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "disable_event") == NULL);
	CHECK(read_file(EXEC_ENABLE, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0*\n"));
	CHECK_EQ(write_flags(T "set_ftrace_filter", "!sys_getppid:enable_event:sched:sched_process_exec:1\n",
			     O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	CHECK(read_file(EXEC_ENABLE, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));

	static const struct {
		const char *file;
		const char *text;
		int err;
	} refused[] = {
		{T "set_ftrace_filter", "sys_getppid:enable_event\n", EINVAL},
		{T "set_ftrace_filter", "sys_getppid:enable_event:sched\n", EINVAL},
		{T "set_ftrace_filter", "sys_getppid:enable_event:sched:no_such_event\n", EINVAL},
		{T "set_ftrace_filter", "sys_getppid:disable_event:no_such_system:sched_process_exec\n", EINVAL},
		{T "set_ftrace_filter", "sys_getppid:enable_event:sched:sched_process_exec:\n", EINVAL},
		{T "set_ftrace_filter", "sys_getppid:enable_event:sched:sched_process_exec:x1\n", EINVAL},
		{T "set_ftrace_notrace", "sys_getppid:enable_event:sched:sched_process_exec\n", EINVAL},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int err = write_flags(refused[i].file, refused[i].text, O_APPEND);
		if (err != refused[i].err)
			printf("%s <- %s: %d, expected %d\n", refused[i].file, refused[i].text, err, refused[i].err);
		CHECK_EQ(err, refused[i].err);
	}
	/* Nothing was left behind by the refusals. */
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	CHECK(read_file(EXEC_ENABLE, buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
}

/* stacktrace records the stack behind each call while its count lasts;
 * dump and cpudump print the buffers (all, or this processor's) on the
 * console once, consuming them, and switch recording off. */
static void stack_and_dump_commands(void)
{
	char buf[4096];
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	CHECK_EQ(write_flags(T "set_ftrace_filter", "sys_getppid:stacktrace:2\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\nsys_getppid:stacktrace:count=2\n"));
	static const char *const counts[] = {"sys_getppid:stacktrace:count=1\n", "sys_getppid:stacktrace:count=0\n",
					     "sys_getppid:stacktrace:count=0\n"};
	for (int i = 0; i < 3; i++) {
		call_getppid(1);
		CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
		CHECK(strstr(buf, counts[i]) != NULL);
		CHECK(read_file(T "trace", big, sizeof(big)) > 0);
		CHECK_EQ(count_lines_with(big, "<stack trace>"), i < 2 ? i + 1 : 2);
	}
	/* Each stack starts in the traced function. */
	CHECK(strstr(big, "<stack trace>\n => sys_getppid\n") != NULL);
	CHECK_EQ(write_flags(T "set_ftrace_filter", "!sys_getppid:stacktrace:2\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	/* Unlimited: every call leaves a stack. */
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	CHECK_EQ(write_flags(T "set_ftrace_filter", "sys_getppid:stacktrace\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sys_getppid:stacktrace:unlimited\n") != NULL);
	call_getppid(3);
	CHECK(read_file(T "trace", big, sizeof(big)) > 0);
	CHECK(count_lines_with(big, "<stack trace>") >= 3);
	CHECK_EQ(write_flags(T "set_ftrace_filter", "!sys_getppid:stacktrace\n", O_APPEND), 0);
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	CHECK_EQ(write_truncating(T "trace", ""), 0);

	/* Both dumps, once each, on the one processor this runs on. */
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	CHECK_OK(sched_setaffinity(0, sizeof(one), &one));
	static const char *const dumps[] = {"dump", "cpudump"};
	for (int i = 0; i < 2; i++) {
		char cmd[64], listed[64];
		CHECK_EQ(write_file(T "trace_marker", "function probe dump marker"), 0);
		CHECK(read_file(T "trace", big, sizeof(big)) > 0);
		CHECK(strstr(big, "function probe dump marker") != NULL);
		snprintf(cmd, sizeof(cmd), "sys_getppid:%s\n", dumps[i]);
		CHECK_EQ(write_flags(T "set_ftrace_filter", cmd, O_APPEND), 0);
		snprintf(listed, sizeof(listed), "sys_getppid:%s:count=1\n", dumps[i]);
		CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
		CHECK(strstr(buf, listed) != NULL);
		call_getppid(2);
		snprintf(listed, sizeof(listed), "sys_getppid:%s:count=0\n", dumps[i]);
		CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
		CHECK(strstr(buf, listed) != NULL);
		CHECK(read_file(T "tracing_on", buf, sizeof(buf)) > 0);
		CHECK(!strcmp(buf, "0\n"));
		/* The dump consumed what it printed. */
		CHECK(read_file(T "trace", big, sizeof(big)) >= 0);
		CHECK(strstr(big, "function probe dump marker") == NULL);
		snprintf(cmd, sizeof(cmd), "!sys_getppid:%s\n", dumps[i]);
		CHECK_EQ(write_flags(T "set_ftrace_filter", cmd, O_APPEND), 0);
		CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
		CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
		CHECK_EQ(write_truncating(T "tracing_on", "1"), 0);
	}
	CPU_ZERO(&one);
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		CPU_SET(cpu, &one);
	CHECK_OK(sched_setaffinity(0, sizeof(one), &one));
	CHECK_EQ(write_truncating(T "tracing_on", "1"), 0);
}

static void graph_tables(void)
{
	char buf[4096];
	CHECK(read_file(T "set_graph_function", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	CHECK(read_file(T "set_graph_notrace", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	CHECK_EQ(write_truncating(T "set_graph_function", "sys_getppid"), 0);
	CHECK_EQ(write_flags(T "set_graph_function", "sys_getppid", O_APPEND), 0);
	CHECK(read_file(T "set_graph_function", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getppid\n"));
	CHECK_EQ(write_flags(T "set_graph_function", "no_such_function_for_the_test", O_APPEND), EINVAL);
	CHECK_EQ(write_flags(T "set_graph_function", "!sys_getppid", O_APPEND), 0);
	CHECK(read_file(T "set_graph_function", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	/* A glob fills the table up to 32; one more distinct function is refused. */
	CHECK_EQ(write_truncating(T "set_graph_function", "sys_*"), 0);
	CHECK(read_file(T "set_graph_function", buf, sizeof(buf)) > 0);
	int lines = 0;
	for (char *p = buf; (p = strchr(p, '\n')); p++)
		lines++;
	CHECK_EQ(lines, 32);
	CHECK_EQ(write_flags(T "set_graph_function", "kmalloc_order", O_APPEND), EBUSY);
	CHECK_EQ(write_truncating(T "set_graph_function", ""), 0);
	CHECK(read_file(T "set_graph_function", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
}

int main(void)
{
	mount_tracing();
	char on[8];
	CHECK(read_file(FTRACE_ENABLED, on, sizeof(on)) > 0);
	CHECK(!strcmp(on, "1\n"));
	listings();
	bad_writes();
	trace_a_glob();
	module_functions();
	probe_commands();
	event_commands();
	stack_and_dump_commands();
	graph_tables();
	CHECK_EQ(write_truncating(FTRACE_ENABLED, "1"), 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
