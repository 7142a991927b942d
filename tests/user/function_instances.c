/* The function tracer of a trace instance: the instance's own
 * set_ftrace_filter and set_ftrace_notrace, its "function" tracer writing
 * only into its own buffer, an open filter file keeping the instance, and
 * removal while its tracer runs. */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "trace_files.h"
#include "test_mounts.h"

#define NAME "fn_instance_test"
#define I T "instances/" NAME "/"

static char buf[1 << 20];

static int holds(const char *path, const char *text)
{
	CHECK(read_file(path, buf, sizeof(buf)) >= 0);
	return strstr(buf, text) != NULL;
}

static void own_filter_files(void)
{
	CHECK(read_file(I "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
	CHECK(read_file(I "set_ftrace_notrace", buf, sizeof(buf)) >= 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n") || !strcmp(buf, ""));
	CHECK_EQ(write_truncating(I "set_ftrace_filter", "no_such_function_for_the_instance\n"), EINVAL);
	CHECK_EQ(write_truncating(I "set_ftrace_filter", "sys_getppid:no_such_command\n"), EINVAL);
	CHECK_EQ(write_truncating(I "set_ftrace_filter", "sys_getppid\n"), 0);
	CHECK(read_file(I "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getppid\n"));
	CHECK_EQ(write_truncating(I "set_ftrace_notrace", "sys_getpid\n"), 0);
	CHECK(read_file(I "set_ftrace_notrace", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "sys_getpid\n"));
	/* The top level's filter is its own. */
	CHECK(read_file(T "set_ftrace_filter", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "#### all functions enabled ####\n"));
}

static void own_buffer(void)
{
	CHECK_EQ(write_truncating(T "trace", ""), 0);
	CHECK_EQ(write_truncating(I "trace", ""), 0);
	CHECK_EQ(write_truncating(I "current_tracer", "function"), 0);
	CHECK(holds(T "enabled_functions", "sys_getppid (1)\n"));
	call_getppid(5);
	CHECK(holds(I "trace", "sys_getppid <-"));
	CHECK(!holds(T "trace", "sys_getppid"));
	CHECK(holds(T "current_tracer", "nop"));

	/* An open filter file keeps the instance. */
	int fd = open(I "set_ftrace_filter", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(rmdir(T "instances/" NAME), EBUSY);
	close(fd);

	CHECK_EQ(write_truncating(I "current_tracer", "nop"), 0);
	CHECK(!holds(T "enabled_functions", "sys_getppid"));
	/* Removed while its tracer runs, its set goes with it. */
	CHECK_EQ(write_truncating(I "current_tracer", "function"), 0);
	CHECK(holds(T "enabled_functions", "sys_getppid (1)\n"));
	CHECK_OK(rmdir(T "instances/" NAME));
	CHECK(read_file(T "enabled_functions", buf, sizeof(buf)) >= 0);
	CHECK(!strcmp(buf, ""));
	call_getppid(1);
}

int main(void)
{
	mount_tracing();
	rmdir(T "instances/" NAME);
	CHECK_OK(mkdir(T "instances/" NAME, 0755));
	own_filter_files();
	own_buffer();
	CHECK_ERR(access(I "set_ftrace_filter", F_OK), ENOENT);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
