/* Process events over a NETLINK_CONNECTOR socket: /proc/net/connector
 * lists the process-events callback; LISTEN is acknowledged; control
 * messages of the wrong size, truncated messages, data announced past the
 * message, unknown identifiers and oversized messages are dropped unanswered,
 * an unknown operation answered with EINVAL, an unprivileged LISTEN with
 * EPERM (and the group refused to an unprivileged bind); a child's fork,
 * new session, name change, group and user changes, exec and exit arrive
 * in order with their fields; a tracer's attach and detach, a core-dumping
 * signal; and after the last IGNORE nothing more is sent. Every wait is a
 * blocking receive. */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "../../include/uapi/varno/cn_proc.h"
#include "../../include/uapi/varno/connector.h"
#include "../../include/uapi/varno/netlink.h"
#include "check.h"
#include "test_mounts.h"

#define SELF "/tests/proc_events"
#define CHILD_UID 1234
#define CHILD_GID 4321
#define UNPRIVILEGED 65534

/* One received record with its connector header. */
struct record {
	struct cn_msg msg;
	struct proc_event ev;
};

static int open_connector(uint32_t groups)
{
	int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
	if (s < 0)
		return -1;
	struct sockaddr_nl sa = {AF_NETLINK, 0, 0, groups};
	if (bind(s, (struct sockaddr *)&sa, sizeof(sa))) {
		close(s);
		return -1;
	}
	/* A bound on a lost record, not a wait: the test fails instead of
	 * hanging. */
	struct timeval tv = {120, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return s;
}

/* Sends sent bytes of buf to the kernel, whatever its headers say. */
static long send_raw(int s, const void *buf, size_t sent)
{
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	return sendto(s, buf, sent, 0, (struct sockaddr *)&to, sizeof(to));
}

/* A control message to (idx, val) with data_len bytes of data holding op. */
static long send_control(int s, uint32_t idx, uint32_t val, uint32_t seq, uint16_t data_len, uint32_t op)
{
	unsigned char buf[64] = {0};
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	struct cn_msg *msg = (struct cn_msg *)(buf + NLMSG_HDRLEN);
	nlh->nlmsg_len = NLMSG_LENGTH(sizeof(*msg) + data_len);
	nlh->nlmsg_type = NLMSG_DONE;
	nlh->nlmsg_pid = getpid();
	msg->id.idx = idx;
	msg->id.val = val;
	msg->seq = seq;
	msg->ack = seq * 10;
	msg->len = data_len;
	memcpy(msg->data, &op, sizeof(op));
	return send_raw(s, buf, nlh->nlmsg_len);
}

static long listen_op(int s, uint32_t seq, uint32_t op)
{
	return send_control(s, CN_PROC_EVENT_IDX, CN_PROC_EVENT_VAL, seq, 4, op);
}

/* The next record, checked for its framing; 0 on success. */
static int next_record(int s, struct record *r)
{
	unsigned char buf[256];
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	CHECK_EQ(n, NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(struct proc_event));
	if (n != (ssize_t)(NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(struct proc_event)))
		return -1;
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)buf;
	memcpy(&r->msg, buf + NLMSG_HDRLEN, sizeof(r->msg));
	memcpy(&r->ev, buf + NLMSG_HDRLEN + sizeof(r->msg), sizeof(r->ev));
	CHECK_EQ(nlh->nlmsg_len, n);
	CHECK_EQ(nlh->nlmsg_type, NLMSG_DONE);
	CHECK_EQ(nlh->nlmsg_flags, 0);
	CHECK_EQ(nlh->nlmsg_pid, 0);
	CHECK_EQ(nlh->nlmsg_seq, r->msg.seq);
	CHECK_EQ(r->msg.id.idx, CN_PROC_EVENT_IDX);
	CHECK_EQ(r->msg.id.val, CN_PROC_EVENT_VAL);
	CHECK_EQ(r->msg.len, sizeof(struct proc_event));
	CHECK_EQ(r->msg.flags, 0);
	return 0;
}

/* The next acknowledgement, passing over events of other processes. */
static int next_ack(int s, struct record *r)
{
	for (;;) {
		if (next_record(s, r))
			return -1;
		if (r->ev.what == PROC_EVENT_NONE)
			break;
	}
	CHECK_EQ(r->ev.cpu, PROC_EVENT_ACK_CPU);
	CHECK_EQ(r->msg.ack, r->msg.seq * 10 + 1);
	return 0;
}

static void check_ack(int s, uint32_t seq, uint32_t err)
{
	struct record r;
	if (next_ack(s, &r))
		return;
	CHECK_EQ(r.msg.seq, seq);
	CHECK_EQ(r.ev.event_data.ack.err, err);
}

/* The process id an event is about (the child's, for fork). */
static uint32_t event_tgid(const struct proc_event *ev)
{
	switch (ev->what) {
	case PROC_EVENT_FORK:
		return ev->event_data.fork.child_tgid;
	default:
		return ev->event_data.exec.process_tgid;
	}
}

static void check_proc_file(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	char text[256] = {0};
	int fd = open("/proc/net/connector", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	CHECK(n > 0);
	close(fd);
	CHECK(strcmp(text, "Name            ID\ncn_proc         1:1\n") == 0);
	if (strcmp(text, "Name            ID\ncn_proc         1:1\n"))
		printf("/proc/net/connector: [%s]\n", text);
}

/* Nobody but a privileged listener hears the group; an unprivileged
 * LISTEN changes nothing and is answered EPERM. */
static void unprivileged_child(void)
{
	if (setresgid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) || setresuid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED))
		_exit(100);
	CHECK_EQ(open_connector(1 << (CN_PROC_EVENT_IDX - 1)), -1);
	CHECK_EQ(errno, EPERM);
	int s = open_connector(0);
	CHECK(s >= 0);
	if (s >= 0)
		CHECK_EQ(listen_op(s, 500, PROC_CN_MCAST_LISTEN), NLMSG_LENGTH(sizeof(struct cn_msg) + 4));
	_exit(check_result());
}

static void check_refused_messages(int s)
{
	/* Each is handled, or dropped, before its send returns: the next
	 * answer shows which ones got none. */
	CHECK_OK(send_control(s, CN_PROC_EVENT_IDX, CN_PROC_EVENT_VAL, 600, 3, PROC_CN_MCAST_LISTEN));
	CHECK_OK(send_control(s, CN_PROC_EVENT_IDX, CN_PROC_EVENT_VAL, 601, 8, PROC_CN_MCAST_LISTEN));
	CHECK_OK(send_control(s, CN_PROC_EVENT_IDX, CN_PROC_EVENT_VAL + 1, 602, 4, PROC_CN_MCAST_LISTEN));

	unsigned char buf[64] = {0};
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	struct cn_msg *msg = (struct cn_msg *)(buf + NLMSG_HDRLEN);
	msg->id.idx = CN_PROC_EVENT_IDX;
	msg->id.val = CN_PROC_EVENT_VAL;
	msg->len = 4;
	uint32_t op = PROC_CN_MCAST_LISTEN;
	memcpy(msg->data, &op, sizeof(op));
	/* 19 bytes of connector payload. */
	nlh->nlmsg_len = NLMSG_HDRLEN + 19;
	msg->seq = 603;
	CHECK_OK(send_raw(s, buf, nlh->nlmsg_len));
	/* A netlink length past what was sent. */
	nlh->nlmsg_len = NLMSG_LENGTH(sizeof(*msg) + 4);
	msg->seq = 604;
	CHECK_OK(send_raw(s, buf, nlh->nlmsg_len - 2));
	/* Four bytes of data announced, none inside the message. */
	nlh->nlmsg_len = NLMSG_LENGTH(sizeof(*msg));
	msg->seq = 605;
	CHECK_OK(send_raw(s, buf, sizeof(buf)));

	/* Over 16384 bytes of connector payload. */
	size_t big = NLMSG_HDRLEN + 16385;
	unsigned char *large = calloc(1, big);
	CHECK(large != NULL);
	if (large) {
		memcpy(large, buf, NLMSG_LENGTH(sizeof(*msg) + 4));
		nlh = (struct nlmsghdr *)large;
		nlh->nlmsg_len = big;
		((struct cn_msg *)(large + NLMSG_HDRLEN))->seq = 606;
		CHECK_EQ(send_raw(s, large, big), big);
		free(large);
	}

	CHECK_OK(listen_op(s, 607, 9));
	check_ack(s, 607, EINVAL);
}

static pid_t wait_child(pid_t pid, int *status)
{
	pid_t got = waitpid(pid, status, 0);
	CHECK_EQ(got, pid);
	return got;
}

/* The child's life, each step one event: session, name, groups, users,
 * a new program, which exits 7. */
static void life_child(void)
{
	if (setsid() < 0)
		_exit(101);
	if (prctl(PR_SET_NAME, "cn-life", 0, 0, 0))
		_exit(102);
	if (setresgid(CHILD_GID, CHILD_GID, CHILD_GID))
		_exit(103);
	if (setresuid(CHILD_UID, CHILD_UID, CHILD_UID))
		_exit(104);
	execl(SELF, "proc_events", "exit-seven", (char *)NULL);
	_exit(105);
}

static void check_life(int s)
{
	fflush(stdout);
	pid_t child = fork();
	if (child == 0)
		life_child();
	CHECK(child > 0);
	if (child < 0)
		return;

	static const uint32_t expected[] = {PROC_EVENT_FORK, PROC_EVENT_SID, PROC_EVENT_COMM, PROC_EVENT_GID,
					    PROC_EVENT_UID,  PROC_EVENT_EXEC, PROC_EVENT_EXIT};
	const int count = sizeof(expected) / sizeof(expected[0]);
	uint64_t last_time = 0;
	int seen = 0;
	while (seen < count) {
		struct record r;
		if (next_record(s, &r))
			break;
		if (r.ev.what == PROC_EVENT_NONE || event_tgid(&r.ev) != (uint32_t)child)
			continue;
		const struct proc_event *ev = &r.ev;
		if (ev->what != expected[seen]) {
			printf("event %d of the child: what 0x%x, expected 0x%x\n", seen, ev->what, expected[seen]);
			check_failures++;
			break;
		}
		CHECK(ev->timestamp_ns >= last_time);
		last_time = ev->timestamp_ns;
		CHECK(ev->cpu < 512);
		switch (ev->what) {
		case PROC_EVENT_FORK:
			CHECK_EQ(ev->event_data.fork.parent_pid, getpid());
			CHECK_EQ(ev->event_data.fork.parent_tgid, getpid());
			CHECK_EQ(ev->event_data.fork.child_pid, child);
			break;
		case PROC_EVENT_COMM:
			CHECK_EQ(ev->event_data.comm.process_pid, child);
			CHECK(strcmp(ev->event_data.comm.comm, "cn-life") == 0);
			break;
		case PROC_EVENT_GID:
			CHECK_EQ(ev->event_data.id.process_pid, child);
			CHECK_EQ(ev->event_data.id.r.rgid, CHILD_GID);
			CHECK_EQ(ev->event_data.id.e.egid, CHILD_GID);
			break;
		case PROC_EVENT_UID:
			CHECK_EQ(ev->event_data.id.process_pid, child);
			CHECK_EQ(ev->event_data.id.r.ruid, CHILD_UID);
			CHECK_EQ(ev->event_data.id.e.euid, CHILD_UID);
			break;
		case PROC_EVENT_EXIT:
			CHECK_EQ(ev->event_data.exit.process_pid, child);
			CHECK_EQ(ev->event_data.exit.exit_code, 7 << 8);
			CHECK_EQ(ev->event_data.exit.exit_signal, SIGCHLD);
			break;
		default: /* sid, exec: pid and tgid */
			CHECK_EQ(ev->event_data.exec.process_pid, child);
			break;
		}
		/* Bytes an event leaves unused are zero. */
		if (ev->what == PROC_EVENT_SID || ev->what == PROC_EVENT_EXEC)
			for (int i = 8; i < 24; i++)
				CHECK_EQ(ev->event_data.raw[i], 0);
		seen++;
	}
	CHECK_EQ(seen, count);
	int status;
	wait_child(child, &status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

/* Attach and detach as a tracer; then a child killed by a core-dumping
 * signal. */
static void check_trace_and_core(int s)
{
	int fds[2];
	CHECK_OK(pipe(fds));
	fflush(stdout);
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(fds[1]);
		_exit(read(fds[0], &c, 1) == 0 ? 0 : 1);
	}
	close(fds[0]);
	CHECK_OK(ptrace(PTRACE_ATTACH, child, 0, 0));
	int status;
	wait_child(child, &status);
	CHECK(WIFSTOPPED(status));
	CHECK_OK(ptrace(PTRACE_DETACH, child, 0, 0));
	close(fds[1]);
	wait_child(child, &status);

	fflush(stdout);
	pid_t dumper = fork();
	if (dumper == 0) {
		signal(SIGQUIT, SIG_DFL);
		raise(SIGQUIT);
		_exit(1);
	}
	wait_child(dumper, &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT);

	int attach = 0, detach = 0, coredump = 0, dumper_exit = 0;
	while (!dumper_exit) {
		struct record r;
		if (next_record(s, &r))
			break;
		const struct proc_event *ev = &r.ev;
		if (ev->what == PROC_EVENT_PTRACE && ev->event_data.ptrace.process_pid == (uint32_t)child) {
			if (!attach) {
				attach = 1;
				CHECK_EQ(ev->event_data.ptrace.tracer_pid, getpid());
				CHECK_EQ(ev->event_data.ptrace.tracer_tgid, getpid());
			} else {
				detach = 1;
				CHECK_EQ(ev->event_data.ptrace.tracer_pid, 0);
				CHECK_EQ(ev->event_data.ptrace.tracer_tgid, 0);
			}
		} else if (ev->what == PROC_EVENT_COREDUMP && ev->event_data.coredump.process_pid == (uint32_t)dumper) {
			coredump = 1;
		} else if (ev->what == PROC_EVENT_EXIT && ev->event_data.exit.process_pid == (uint32_t)dumper) {
			dumper_exit = 1;
			CHECK_EQ(ev->event_data.exit.exit_code & 0x7f, SIGQUIT);
			CHECK_EQ(ev->event_data.exit.exit_signal, SIGCHLD);
		}
	}
	CHECK(attach && detach && coredump && dumper_exit);
}

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "exit-seven") == 0)
		return 7;

	check_proc_file();

	int s = open_connector(1 << (CN_PROC_EVENT_IDX - 1));
	CHECK(s >= 0);
	if (s < 0)
		return check_result();

	CHECK_OK(listen_op(s, 1, PROC_CN_MCAST_LISTEN));
	check_ack(s, 1, 0);

	/* The unprivileged child's LISTEN: answered EPERM, count unchanged. */
	fflush(stdout);
	pid_t child = fork();
	if (child == 0)
		unprivileged_child();
	check_ack(s, 500, EPERM);
	CHECK_CHILD_OK(child);

	check_refused_messages(s);
	check_life(s);
	check_trace_and_core(s);

	/* A second LISTEN and an IGNORE: both answered while one remains. */
	CHECK_OK(listen_op(s, 700, PROC_CN_MCAST_LISTEN));
	check_ack(s, 700, 0);
	CHECK_OK(listen_op(s, 701, PROC_CN_MCAST_IGNORE));
	check_ack(s, 701, 0);
	/* The last IGNORE is not answered, and a fork made then sends
	 * nothing: up to the answer of a new LISTEN, no record names that
	 * child and no other answer comes. */
	CHECK_OK(listen_op(s, 702, PROC_CN_MCAST_IGNORE));
	fflush(stdout);
	pid_t quiet = fork();
	if (quiet == 0)
		_exit(0);
	CHECK_CHILD_OK(quiet);
	CHECK_OK(listen_op(s, 703, PROC_CN_MCAST_LISTEN));
	for (;;) {
		struct record r;
		if (next_record(s, &r))
			break;
		if (r.ev.what == PROC_EVENT_NONE) {
			CHECK_EQ(r.msg.seq, 703);
			CHECK_EQ(r.ev.event_data.ack.err, 0);
			break;
		}
		CHECK(event_tgid(&r.ev) != (uint32_t)quiet);
	}
	CHECK_OK(listen_op(s, 704, PROC_CN_MCAST_IGNORE));
	close(s);
	test_unmount_all();
	return check_result();
}
