/* System-call events under /sys/kernel/debug/tracing/events/syscalls: the
 * listing, the entry and exit formats, and busybox's `echo hi > /dev/null`
 * streamed through trace_pipe as a write with its arguments and result. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

#define SC T "events/syscalls/"

/* Opens with truncation: the buffer is emptied. */
static int write_flags_trunc(const char *path)
{
	int fd = open(path, O_WRONLY | O_TRUNC);
	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

/* The format file of an event, compared with its expected text after the
 * id line. */
static void expect_format(const char *event, const char *fields, const char *print_fmt)
{
	char path[256], id[32], want[4096], buf[4096];
	snprintf(path, sizeof(path), SC "%s/id", event);
	CHECK(read_file(path, id, sizeof(id)) > 0);
	snprintf(want, sizeof(want), "name: %s\nID: %d\n%s%s\nprint fmt: %s\n", event, atoi(id), COMMON_FIELDS, fields,
		 print_fmt);
	snprintf(path, sizeof(path), SC "%s/format", event);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	if (strcmp(buf, want))
		printf("%s:\n%s\nexpected:\n%s\n", path, buf, want);
	CHECK(!strcmp(buf, want));
}

static void listing_and_formats(void)
{
	static char buf[1 << 16];
	CHECK(read_file(T "available_events", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "syscalls:sys_enter_write\n") != NULL);
	CHECK(strstr(buf, "syscalls:sys_exit_write\n") != NULL);
	CHECK(strstr(buf, "syscalls:sys_enter_getpid\n") != NULL);
	struct stat st;
	CHECK(stat(SC "enable", &st) == 0);

	expect_format("sys_enter_write",
		      "\tfield:int nr;\toffset:8;\tsize:4;\tsigned:1;\n"
		      "\tfield:unsigned int fd;\toffset:16;\tsize:8;\tsigned:0;\n"
		      "\tfield:const char * buf;\toffset:24;\tsize:8;\tsigned:0;\n"
		      "\tfield:size_t count;\toffset:32;\tsize:8;\tsigned:0;\n",
		      "\"fd: 0x%08lx, buf: 0x%08lx, count: 0x%08lx\", ((unsigned long)(REC->fd)), "
		      "((unsigned long)(REC->buf)), ((unsigned long)(REC->count))");
	expect_format("sys_exit_write",
		      "\tfield:int nr;\toffset:8;\tsize:4;\tsigned:1;\n"
		      "\tfield:long ret;\toffset:16;\tsize:8;\tsigned:1;\n",
		      "\"0x%lx\", REC->ret");
	/* No arguments: an empty text. */
	expect_format("sys_enter_getpid", "\tfield:int nr;\toffset:8;\tsize:4;\tsigned:1;\n", "\"\"");
}

/* Reads the pipe until a line holds all three texts, and shows that
 * line: 1, or 0 at its end. */
static int pipe_until3(int fd, const char *a, const char *b, const char *c)
{
	for (const char *line; (line = pipe_line(fd)) != NULL;) {
		if (strstr(line, a) && strstr(line, b) && strstr(line, c)) {
			printf("%s\n", line);
			return 1;
		}
	}
	return 0;
}

static void echo_through_busybox(void)
{
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write_file(SC "sys_enter_write/enable", "1"), 0);
	CHECK_EQ(write_file(SC "sys_exit_write/enable", "1"), 0);
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"busybox", "sh", "-c", "echo hi > /dev/null", NULL};
		char *envp[] = {"PATH=/bin", NULL};
		execve("/bin/busybox", argv, envp);
		_exit(121);
	}
	CHECK(pid > 0);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	char who[32];
	snprintf(who, sizeof(who), "-%d ", (int)pid);
	/* The shell's write of "hi\n" to its redirected standard output. */
	CHECK(pipe_until3(fd, who, "sys_write(fd: 1, buf: ", ", count: 3)"));
	CHECK(pipe_until3(fd, who, "sys_write -> 0x3", ""));
	CHECK_EQ(write_file(SC "enable", "0"), 0);
	close(fd);
}

/* An instance's system-call events record into it alone, and its removal
 * with events on detaches them. */
static void in_an_instance(void)
{
#define I T "instances/trace_syscalls_a/"
	static char buf[1 << 16];
	CHECK_EQ(mkdir(I, 0755), 0);
	CHECK_EQ(write_file(I "events/syscalls/sys_enter_getppid/enable", "1"), 0);
	CHECK(read_file(SC "sys_enter_getppid/enable", buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
	CHECK_EQ(write_file(T "trace_marker", "trace-syscalls-top"), 0);
	int fd = open(I "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	char who[32];
	snprintf(who, sizeof(who), "-%d ", (int)getpid());
	getppid();
	CHECK(pipe_until3(fd, who, "sys_getppid()", ""));
	close(fd);
	CHECK(read_file(T "trace", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "trace-syscalls-top") != NULL);
	CHECK(strstr(buf, "sys_getppid()") == NULL);
	CHECK_EQ(rmdir(I), 0);
	/* Calls go on without the instance. */
	getppid();
	CHECK_EQ(write_flags_trunc(T "trace"), 0);
#undef I
}

int main(void)
{
	mount_tracing();
	listing_and_formats();
	echo_through_busybox();
	in_an_instance();
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
