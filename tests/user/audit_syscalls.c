/* System-call records seen by a registered daemon: an exit rule on three
 * call numbers, one process id and success records that process's uname,
 * its stat of a relative name (with the working directory and the path)
 * and its exec (with the program's arguments, one in hexadecimal), each
 * event ending with its title and end marker under one serial; the same
 * call by another process is not recorded; an exec no loader takes is
 * recorded as a failed call without arguments. The machine is put back: no
 * rule, no daemon, auditing as it was. Every wait is a blocking receive
 * or a wait for a child. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include "audit_nl.h"
#include "check.h"

#define HELPER "/tests/helper-args" /* exits 200 without its variable */

static const char key[] = "audit_syscalls_key";

/* The exit rule: uname and exec by pid, when they succeed. */
static size_t make_rule(pid_t pid)
{
	struct audit_rule_data *r = new_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	rule_call(r, SYS_uname);
	rule_call(r, SYS_stat);
	rule_call(r, SYS_execve);
	rule_field(r, AUDIT_PID, AUDIT_EQUAL, (uint32_t)pid);
	rule_field(r, AUDIT_SUCCESS, AUDIT_EQUAL, 1);
	rule_string(r, AUDIT_FILTERKEY, key);
	return rule_size(r);
}

/* The rule for a failing exec: execve by pid, whatever its outcome. */
static size_t make_failed_exec_rule(pid_t pid)
{
	struct audit_rule_data *r = new_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	rule_call(r, SYS_execve);
	rule_field(r, AUDIT_PID, AUDIT_EQUAL, (uint32_t)pid);
	return sizeof(*r);
}

/* A file that no loader takes: executable, but text without "#!". */
static const char not_a_program[] = "/audit_syscalls_not_a_program";

/* A child that waits on the pipe, then tries to execute that file. */
static pid_t start_failing_exec(int ready_fd)
{
	pid_t pid = fork();
	if (pid == 0) {
		char go;
		if (read(ready_fd, &go, 1) != 1)
			_exit(2);
		char *argv[] = {(char *)not_a_program, "a", "b", "c", "d", NULL};
		char *envp[] = {NULL};
		execve(not_a_program, argv, envp);
		_exit(errno == ENOEXEC ? 0 : 3);
	}
	return pid;
}

/* A child that waits on the pipe, then calls uname and, when asked,
 * executes the helper. */
static pid_t start_child(int ready_fd, int do_exec)
{
	pid_t pid = fork();
	if (pid == 0) {
		char go;
		if (read(ready_fd, &go, 1) != 1)
			_exit(2);
		struct utsname u;
		if (uname(&u))
			_exit(3);
		if (do_exec) {
			/* A relative name: its record comes with the directory. */
			struct stat st;
			if (chdir("/") || syscall(SYS_stat, "tests", &st))
				_exit(5);
			char *argv[] = {HELPER, "one", "two words", NULL};
			char *envp[] = {NULL};
			execve(HELPER, argv, envp);
			_exit(4);
		}
		_exit(0);
	}
	return pid;
}

/* Reads records until the one of type holding needle; every record met
 * on the way is checked not to hold forbidden (when given). */
static int wait_for_unless(int s, int type, const char *needle, const char *forbidden)
{
	while (next_record(s)) {
		if (forbidden && strstr(text, forbidden)) {
			printf("unexpected record: %s\n", text);
			return 0;
		}
		if (in.nlh.nlmsg_type == type && strstr(text, needle))
			return 1;
	}
	return 0;
}

int main(void)
{
	struct audit_status was;
	int s = open_audit_unlocked(&was);
	if (s < 0)
		return check_result();
	/* Enabled before the children are made: they get contexts. */
	become_daemon(s);

	int audited_pipe[2], other_pipe[2];
	CHECK_EQ(pipe(audited_pipe), 0);
	CHECK_EQ(pipe(other_pipe), 0);
	pid_t audited = start_child(audited_pipe[0], 1);
	pid_t other = start_child(other_pipe[0], 0);
	CHECK(audited > 0 && other > 0);

	size_t len = make_rule(audited);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, rule_room.bytes, len), 0);

	/* The other process's uname comes first; had it been recorded, its
	 * record would come before the audited one's. */
	int status;
	CHECK_EQ(write(other_pipe[1], "g", 1), 1);
	CHECK_EQ(waitpid(other, &status, 0), other);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(write(audited_pipe[1], "g", 1), 1);
	CHECK_EQ(waitpid(audited, &status, 0), audited);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 200);

	char other_pid[32], audited_pid[32], want[128];
	snprintf(other_pid, sizeof(other_pid), " pid=%d ", other);
	snprintf(audited_pid, sizeof(audited_pid), " pid=%d ", audited);
	snprintf(want, sizeof(want), "syscall=%d success=yes exit=0 ", SYS_uname);
	CHECK(wait_for_unless(s, AUDIT_SYSCALL, want, other_pid));
	CHECK(strstr(text, audited_pid) != NULL);
	CHECK(strstr(text, "arch=c000003e ") != NULL);
	CHECK(strstr(text, " items=0 ") != NULL);
	CHECK(strstr(text, " key=\"audit_syscalls_key\"") != NULL);
	const unsigned long uname_serial = serial_of(text);
	CHECK(uname_serial != 0);
	CHECK(wait_for(s, AUDIT_PROCTITLE, "proctitle="));
	CHECK_EQ(serial_of(text), uname_serial);
	CHECK(wait_for(s, AUDIT_EOE, ""));
	CHECK_EQ(serial_of(text), uname_serial);

	/* The stat: one name, the directory it is relative to, its path. */
	snprintf(want, sizeof(want), "syscall=%d success=yes exit=0 ", SYS_stat);
	CHECK(wait_for_unless(s, AUDIT_SYSCALL, want, other_pid));
	CHECK(strstr(text, " items=1 ") != NULL);
	const unsigned long stat_serial = serial_of(text);
	CHECK(wait_for(s, AUDIT_CWD, "cwd=\"/\""));
	CHECK_EQ(serial_of(text), stat_serial);
	CHECK(wait_for(s, AUDIT_PATH, "item=0 name=\"tests\" inode="));
	CHECK_EQ(serial_of(text), stat_serial);
	CHECK(strstr(text, " mode=040") != NULL);
	CHECK(strstr(text, " nametype=NORMAL") != NULL);
	CHECK(wait_for(s, AUDIT_EOE, ""));
	CHECK_EQ(serial_of(text), stat_serial);

	/* The exec: its call, then its arguments under the same serial. */
	snprintf(want, sizeof(want), "syscall=%d success=yes exit=0 ", SYS_execve);
	CHECK(wait_for_unless(s, AUDIT_SYSCALL, want, other_pid));
	CHECK(strstr(text, audited_pid) != NULL);
	const unsigned long exec_serial = serial_of(text);
	CHECK(exec_serial != uname_serial);
	CHECK(wait_for(s, AUDIT_EXECVE, "argc=3"));
	CHECK_EQ(serial_of(text), exec_serial);
	/* The blank forces the third argument into hexadecimal. */
	CHECK(strstr(text, "argc=3 a0=\"/tests/helper-args\" a1=\"one\" a2=74776F20776F726473") != NULL);
	CHECK(wait_for(s, AUDIT_EOE, ""));
	CHECK_EQ(serial_of(text), exec_serial);

	/* Put back the first rule. */
	len = make_rule(audited);
	CHECK_EQ(request(s, AUDIT_DEL_RULE, rule_room.bytes, len), 0);

	/* An exec that fails is recorded as a failed call, with no record
	 * of arguments: none were taken in. */
	int fd = open(not_a_program, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "no loader\n", 10), 10);
	CHECK_EQ(close(fd), 0);
	int failing_pipe[2];
	CHECK_EQ(pipe(failing_pipe), 0);
	pid_t failing = start_failing_exec(failing_pipe[0]);
	CHECK(failing > 0);
	len = make_failed_exec_rule(failing);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, rule_room.bytes, len), 0);
	CHECK_EQ(write(failing_pipe[1], "g", 1), 1);
	CHECK_EQ(waitpid(failing, &status, 0), failing);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	char failing_pid[32];
	snprintf(failing_pid, sizeof(failing_pid), " pid=%d ", failing);
	snprintf(want, sizeof(want), "syscall=%d success=no exit=%d ", SYS_execve, -ENOEXEC);
	CHECK(wait_for(s, AUDIT_SYSCALL, want));
	CHECK(strstr(text, failing_pid) != NULL);
	const unsigned long failed_serial = serial_of(text);
	for (;;) {
		if (!next_record(s)) {
			CHECK(!"the failed exec's end of event");
			break;
		}
		if (serial_of(text) != failed_serial)
			continue;
		CHECK(in.nlh.nlmsg_type != AUDIT_EXECVE);
		if (in.nlh.nlmsg_type == AUDIT_EOE)
			break;
	}
	len = make_failed_exec_rule(failing);
	CHECK_EQ(request(s, AUDIT_DEL_RULE, rule_room.bytes, len), 0);
	CHECK_EQ(unlink(not_a_program), 0);

	/* Put back: no rule, no daemon, auditing as it was. */
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_PID, 0, 0), 0);
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_ENABLED, was.enabled, 0), 0);
	struct audit_status now;
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.pid, 0);
	CHECK_EQ(now.enabled, was.enabled);
	close(s);
	return check_result();
}
