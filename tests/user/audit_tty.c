/* Terminal input auditing over NETLINK_AUDIT: the terminal status query
 * and change (a field other than 0 or 1 refused with EINVAL and nothing
 * changed, a short request taken over zeros, an unprivileged sender
 * refused with EPERM, each change recorded); with auditing turned on for
 * this process, a line read from a pseudo-terminal slave comes back as a
 * terminal record with its device numbers, command name and data in
 * hexadecimal, reads from the master never do, nor reads while the audit
 * system is disabled, a line read with echo off only once passwords are
 * asked for, an injected character at once; the settings pass to a
 * child; a terminal user message flushes first and is refused while
 * terminal auditing is off. The machine is put back as the
 * test found it. Every wait is a blocking receive. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>

#include "audit_nl.h"
#include "check.h"
#include "test_mounts.h"

#define DEVPTS_MAGIC 0x1cd1

/* devpts on /dev/pts for the slaves, mounted for this program unless a
 * system mount is there already. */
static void mount_pts(void)
{
	struct statfs sfs;
	if (statfs("/dev/pts", &sfs) == 0 && sfs.f_type == DEVPTS_MAGIC)
		return;
	test_mount("/dev/pts", 0755, "devpts");
}

/* Sends a user message holding marker and reads records up to its own:
 * how many terminal records came before it. */
static int tty_records_until_marker(int s, const char *marker)
{
	if (request(s, AUDIT_FIRST_USER_MSG, marker, strlen(marker)) != 0)
		return -1;
	int n = 0;
	while (next_record(s)) {
		if (in.nlh.nlmsg_type == AUDIT_TTY)
			n++;
		if (in.nlh.nlmsg_type == AUDIT_FIRST_USER_MSG && strstr(text, marker))
			return n;
	}
	return -1;
}

/* The terminal status; {~0, ~0} when the query failed. */
static struct audit_tty_status tty_get(int s)
{
	struct audit_tty_status t = {~0u, ~0u};
	if (request(s, AUDIT_TTY_GET, NULL, 0) != 0 || !wait_for(s, AUDIT_TTY_GET, NULL))
		return t;
	if (in.nlh.nlmsg_len == NLMSG_HDRLEN + sizeof(t))
		memcpy(&t, in.buf + NLMSG_HDRLEN, sizeof(t));
	return t;
}

static int tty_set(int s, uint32_t enabled, uint32_t log_passwd)
{
	struct audit_tty_status t = {enabled, log_passwd};
	return request(s, AUDIT_TTY_SET, &t, sizeof(t));
}

static void unprivileged_sender_is_refused(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int s = open_audit_unprivileged();
		int get = request(s, AUDIT_TTY_GET, NULL, 0);
		int set = tty_set(s, 1, 0);
		if (get != -EPERM || set != -EPERM) {
			printf("unprivileged: tty get %d set %d\n", get, set);
			_exit(4);
		}
		_exit(0);
	}
	CHECK_CHILD_OK(pid);
}

static void bad_requests_change_nothing(int s, struct audit_tty_status was)
{
	CHECK_EQ(tty_set(s, 2, 0), -EINVAL);
	CHECK_EQ(tty_set(s, 0, 2), -EINVAL);
	CHECK_EQ(tty_set(s, 0xffffffffu, 1), -EINVAL);
	struct audit_tty_status now = tty_get(s);
	CHECK_EQ(now.enabled, was.enabled);
	CHECK_EQ(now.log_passwd, was.log_passwd);
	/* The first word alone is a whole request: the other reads as 0. */
	struct audit_tty_status t = {1, 1};
	CHECK_EQ(tty_set(s, 0, 1), 0);
	CHECK_EQ(request(s, AUDIT_TTY_SET, &t, 4), 0);
	now = tty_get(s);
	CHECK_EQ(now.enabled, 1);
	CHECK_EQ(now.log_passwd, 0);
	CHECK_EQ(tty_set(s, was.enabled, was.log_passwd), 0);
}

static void hex(char *out, const char *bytes)
{
	static const char digits[] = "0123456789ABCDEF";
	for (; *bytes; bytes++) {
		*out++ = digits[(unsigned char)*bytes >> 4];
		*out++ = digits[(unsigned char)*bytes & 15];
	}
	*out = '\0';
}

/* Types line into the master and reads it from the slave. */
static void type_and_read(int m, int slave, const char *line)
{
	char buf[128];
	size_t len = strlen(line);
	CHECK_EQ(write(m, line, len), (long)len);
	CHECK_EQ(read(slave, buf, sizeof(buf)), (long)len);
}

/* The terminal record of a line read from the slave (description "tty")
 * or injected ("ioctl=TIOCSTI"): 1 when it came with every field. */
static int wait_for_tty_record(int s, const char *description, int slave, const char *data)
{
	struct stat st;
	if (fstat(slave, &st))
		return 0;
	char head[96], tail[320];
	snprintf(head, sizeof(head), "%s pid=%d uid=0 auid=", description, getpid());
	char hexdata[256];
	hex(hexdata, data);
	snprintf(tail, sizeof(tail), " major=%u minor=%u comm=\"audit_tty\" data=%s", major(st.st_rdev),
		 minor(st.st_rdev), hexdata);
	if (!wait_for(s, AUDIT_TTY, tail))
		return 0;
	if (!strstr(text, head)) {
		printf("terminal record without \"%s\": %s\n", head, text);
		return 0;
	}
	return 1;
}

static void terminal_input_is_recorded(int s)
{
	int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	if (m < 0)
		return;
	unsigned int n = ~0u, zero = 0;
	CHECK_OK(ioctl(m, TIOCGPTN, &n));
	CHECK_OK(ioctl(m, TIOCSPTLCK, &zero));
	char path[32];
	snprintf(path, sizeof(path), "/dev/pts/%u", n);
	int slave = open(path, O_RDWR | O_NOCTTY);
	CHECK(slave >= 0);
	if (slave < 0) {
		close(m);
		return;
	}

	/* A line read from the slave, and its echo read from the master:
	 * one record, the slave's. */
	type_and_read(m, slave, "echo hi\n");
	CHECK(wait_for_tty_record(s, "tty", slave, "echo hi\n"));
	char echo[64];
	CHECK(read(m, echo, sizeof(echo)) > 0);
	CHECK_EQ(tty_records_until_marker(s, "after_echo_marker"), 0);

	/* With the audit system disabled the line is dropped, not kept for
	 * later. */
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_ENABLED, 0, 0), 0);
	type_and_read(m, slave, "dropped\n");
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_ENABLED, 1, 0), 0);
	CHECK_EQ(tty_records_until_marker(s, "after_disabled_marker"), 0);
	CHECK(read(m, echo, sizeof(echo)) > 0);

	/* A password line: recorded only once passwords are asked for. */
	struct termios t;
	CHECK_OK(tcgetattr(slave, &t));
	t.c_lflag &= ~(tcflag_t)ECHO;
	CHECK_OK(tcsetattr(slave, TCSANOW, &t));
	type_and_read(m, slave, "hunter2\n");
	CHECK_EQ(tty_records_until_marker(s, "after_password_marker"), 0);
	CHECK_EQ(tty_set(s, 1, 1), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "op=tty_set old-enabled=1 new-enabled=1 old-log_passwd=0 "
					       "new-log_passwd=1 res=1"));
	type_and_read(m, slave, "hunter3\n");
	CHECK(wait_for_tty_record(s, "tty", slave, "hunter3\n"));
	CHECK_EQ(tty_set(s, 1, 0), 0);

	/* Without canonical mode the reads add to one record, written when
	 * the mode changes: two one-byte reads make one record. */
	t.c_lflag &= ~(tcflag_t)ICANON;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	CHECK_OK(tcsetattr(slave, TCSANOW, &t));
	CHECK_EQ(write(m, "ab", 2), 2);
	char one;
	CHECK_EQ(read(slave, &one, 1), 1);
	CHECK_EQ(read(slave, &one, 1), 1);
	t.c_lflag |= (tcflag_t)(ICANON | ECHO);
	CHECK_OK(tcsetattr(slave, TCSANOW, &t));
	type_and_read(m, slave, "z\n");
	CHECK(wait_for_tty_record(s, "tty", slave, "ab"));
	CHECK(wait_for_tty_record(s, "tty", slave, "z\n"));
	CHECK(read(m, echo, sizeof(echo)) > 0);

	/* An injected character is recorded at once. */
	char c = 'x';
	CHECK_OK(ioctl(slave, TIOCSTI, &c));
	CHECK(wait_for_tty_record(s, "ioctl=TIOCSTI", slave, "x"));

	close(slave);
	close(m);
}

static void child_inherits_the_settings(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int s = open_audit();
		if (s < 0)
			_exit(3);
		struct audit_tty_status t = tty_get(s);
		if (t.enabled != 1 || t.log_passwd != 0) {
			printf("child: tty status %u %u\n", t.enabled, t.log_passwd);
			_exit(4);
		}
		_exit(0);
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	struct audit_status was;
	int s = open_audit_unlocked(&was);
	if (s < 0)
		return check_result();
	struct audit_tty_status tty_was = tty_get(s);
	CHECK(tty_was.enabled <= 1 && tty_was.log_passwd <= 1);

	bad_requests_change_nothing(s, tty_was);
	unprivileged_sender_is_refused();

	/* Auditing on, this process the daemon. */
	become_daemon(s);

	/* Terminal input with auditing off for the process: a terminal user
	 * message is refused, and nothing is collected. */
	CHECK_EQ(tty_set(s, 0, 0), 0);
	CHECK_EQ(request(s, AUDIT_USER_TTY, "typed", 6), -EPERM);

	CHECK_EQ(tty_set(s, 1, 0), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "op=tty_set old-enabled=0 new-enabled=1 old-log_passwd=0 "
					       "new-log_passwd=0 res=1"));
	struct audit_tty_status now = tty_get(s);
	CHECK_EQ(now.enabled, 1);
	CHECK_EQ(now.log_passwd, 0);
	/* A refused change is recorded with res=0. */
	CHECK_EQ(tty_set(s, 1, 7), -EINVAL);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "op=tty_set old-enabled=1 new-enabled=1 old-log_passwd=0 "
					       "new-log_passwd=7 res=0"));

	mount_pts();
	terminal_input_is_recorded(s);
	CHECK_EQ(test_unmount_all(), 0);
	child_inherits_the_settings();

	/* With terminal auditing on, a terminal user message is logged. */
	CHECK_EQ(request(s, AUDIT_USER_TTY, "typed", 6), 0);
	CHECK(wait_for(s, AUDIT_USER_TTY, " data=\"typed\""));

	/* Put back: terminal auditing, the daemon, the enabled state. */
	CHECK_EQ(tty_set(s, tty_was.enabled, tty_was.log_passwd), 0);
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_PID, 0, 0), 0);
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_ENABLED, was.enabled, 0), 0);
	struct audit_status after;
	CHECK_EQ(get_status(s, &after), 0);
	CHECK_EQ(after.pid, 0);
	CHECK_EQ(after.enabled, was.enabled);
	now = tty_get(s);
	CHECK_EQ(now.enabled, tty_was.enabled);
	CHECK_EQ(now.log_passwd, tty_was.log_passwd);
	close(s);
	return check_result();
}
