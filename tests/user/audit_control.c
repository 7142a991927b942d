/* The audit control protocol over a NETLINK_AUDIT socket: the status
 * query (acknowledged before its reply) and changes of the enabled state,
 * the rate and backlog limits; bad values, short payloads, unknown and old
 * types refused with EINVAL or EOPNOTSUPP; an unprivileged sender refused
 * with EPERM; the daemon's registration, after which a user message comes
 * back as a record of its own type, and while auditing is off only the
 * type logged regardless does; the feature query and the (empty) rule
 * list; unregistration. The machine is put back as the test found it.
 * Every wait is a blocking receive. */
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "../../include/uapi/varno/audit.h"
#include "../../include/uapi/varno/netlink.h"
#include "check.h"

#define UNPRIVILEGED 65534

static uint32_t next_seq = 1;

static int open_audit_groups(uint32_t groups)
{
	int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
	if (s < 0)
		return -1;
	struct sockaddr_nl sa = {AF_NETLINK, 0, 0, groups};
	if (bind(s, (struct sockaddr *)&sa, sizeof(sa))) {
		close(s);
		return -1;
	}
	/* A bound on a lost message, not a wait: the test fails instead of
	 * hanging. */
	struct timeval tv = {30, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return s;
}

static int open_audit(void)
{
	return open_audit_groups(0);
}

static union {
	struct nlmsghdr nlh;
	unsigned char buf[9000];
} in;
/* The text of the last record received, with a NUL after it. */
static char text[9000];

/* One datagram; 0 when none came. */
static int receive(int s)
{
	long n = recv(s, in.buf, sizeof(in.buf), 0);
	if (n < (long)NLMSG_HDRLEN)
		return 0;
	size_t len = (size_t)n - NLMSG_HDRLEN;
	/* A record's length field counts its text alone. */
	if (in.nlh.nlmsg_type != NLMSG_ERROR && in.nlh.nlmsg_len < len)
		len = in.nlh.nlmsg_len;
	if (len >= sizeof(text))
		len = sizeof(text) - 1;
	memcpy(text, in.buf + NLMSG_HDRLEN, len);
	text[len] = '\0';
	return 1;
}

static long send_msg(int s, int type, int flags, const void *payload, size_t len)
{
	unsigned char buf[256] = {0};
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (len > sizeof(buf) - NLMSG_HDRLEN)
		return -1;
	nlh->nlmsg_len = (uint32_t)(NLMSG_HDRLEN + len);
	nlh->nlmsg_type = (uint16_t)type;
	nlh->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
	nlh->nlmsg_seq = next_seq++;
	if (len)
		memcpy(buf + NLMSG_HDRLEN, payload, len);
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	return sendto(s, buf, nlh->nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* Records that arrived while a request waited for its acknowledgement
 * (kauditd may deliver a record before the acknowledgement of the request
 * that caused it), in order. */
#define SAVED_MAX 32
static struct {
	int type;
	char text[512];
} saved[SAVED_MAX];
static int saved_count;
static int saved_socket = -1; /* the socket they came from */

/* Sends a request asking for an acknowledgement: its error (0 or a
 * negative errno), or 1 when none came. Records that arrive first are
 * skipped. */
static int request(int s, int type, const void *payload, size_t len)
{
	if (send_msg(s, type, NLM_F_ACK, payload, len) < 0)
		return 1;
	const uint32_t seq = next_seq - 1;
	while (receive(s)) {
		if (in.nlh.nlmsg_type == NLMSG_ERROR && in.nlh.nlmsg_seq == seq)
			return ((struct nlmsgerr *)(in.buf + NLMSG_HDRLEN))->error;
		if (in.nlh.nlmsg_type != NLMSG_ERROR && saved_count < SAVED_MAX) {
			saved_socket = s;
			saved[saved_count].type = in.nlh.nlmsg_type;
			/* Cut to the room kept: the markers are near the front. */
			memcpy(saved[saved_count].text, text, sizeof(saved[0].text) - 1);
			saved[saved_count].text[sizeof(saved[0].text) - 1] = '\0';
			saved_count++;
		}
	}
	return 1;
}

/* The next record: a kept one first, else one received; 0 when none came. */
static int next_record(int s)
{
	if (saved_count && s == saved_socket) {
		in.nlh.nlmsg_type = (uint16_t)saved[0].type;
		in.nlh.nlmsg_flags = 0;
		memcpy(text, saved[0].text, sizeof(saved[0].text));
		saved_count--;
		memmove(&saved[0], &saved[1], sizeof(saved[0]) * (size_t)saved_count);
		return 1;
	}
	return receive(s);
}

/* Waits for a message of the type whose text holds needle (any text when
 * needle is NULL): 1 when it came. */
static int wait_for(int s, int type, const char *needle)
{
	while (next_record(s)) {
		if (in.nlh.nlmsg_type == type && (!needle || strstr(text, needle)))
			return 1;
	}
	return 0;
}

static int get_status(int s, struct audit_status *st)
{
	if (request(s, AUDIT_GET, NULL, 0) != 0)
		return -1;
	if (!wait_for(s, AUDIT_GET, NULL))
		return -1;
	if (in.nlh.nlmsg_len != NLMSG_HDRLEN + sizeof(*st))
		return -1;
	memcpy(st, in.buf + NLMSG_HDRLEN, sizeof(*st));
	return 0;
}

static int set_status(int s, const struct audit_status *st, size_t len)
{
	return request(s, AUDIT_SET, st, len);
}

static void unprivileged_sender_is_refused(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setgid(UNPRIVILEGED) || setuid(UNPRIVILEGED))
			_exit(2);
		int s = open_audit();
		if (s < 0)
			_exit(3);
		struct audit_status st = {0};
		st.mask = AUDIT_STATUS_ENABLED;
		/* Reading the copy of every record needs the audit-read
		 * capability. */
		errno = 0;
		if (open_audit_groups(1 << (AUDIT_NLGRP_READLOG - 1)) != -1 || errno != EPERM) {
			printf("unprivileged: joined the read-only group (errno %d)\n", errno);
			_exit(5);
		}
		int get = request(s, AUDIT_GET, NULL, 0);
		int set = set_status(s, &st, sizeof(st));
		int user = request(s, AUDIT_USER, "x", 1);
		if (get != -EPERM || set != -EPERM || user != -EPERM) {
			printf("unprivileged: get %d set %d user %d\n", get, set, user);
			_exit(4);
		}
		_exit(0);
	}
	CHECK_CHILD_OK(pid);
}

static void bad_requests_are_refused(int s)
{
	struct audit_status st = {0};
	st.mask = AUDIT_STATUS_BACKLOG_WAIT_TIME;
	st.backlog_wait_time = 100;
	CHECK_EQ(set_status(s, &st, 36), -EINVAL);
	st.backlog_wait_time = 150001;
	CHECK_EQ(set_status(s, &st, sizeof(st)), -EINVAL);
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_ENABLED;
	st.enabled = 3;
	CHECK_EQ(set_status(s, &st, sizeof(st)), -EINVAL);
	st.mask = AUDIT_STATUS_FAILURE;
	st.failure = 7;
	CHECK_EQ(set_status(s, &st, sizeof(st)), -EINVAL);
	CHECK_EQ(request(s, 1099, NULL, 0), -EINVAL);
	CHECK_EQ(request(s, 3000, NULL, 0), -EINVAL);
	CHECK_EQ(request(s, AUDIT_ADD, NULL, 0), -EOPNOTSUPP);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, "short", 5), -EINVAL);
	/* Someone else cannot unregister the daemon. */
	struct audit_status now;
	CHECK_EQ(get_status(s, &now), 0);
	if (now.pid == 0) {
		memset(&st, 0, sizeof(st));
		st.mask = AUDIT_STATUS_PID;
		st.pid = 0;
		CHECK_EQ(set_status(s, &st, sizeof(st)), -EACCES);
	}
}

int main(void)
{
	int s = open_audit();
	CHECK(s >= 0);
	if (s < 0)
		return check_result();

	/* The acknowledgement comes before the reply. */
	CHECK_EQ(send_msg(s, AUDIT_GET, NLM_F_ACK, NULL, 0), NLMSG_HDRLEN);
	CHECK(receive(s));
	CHECK_EQ(in.nlh.nlmsg_type, NLMSG_ERROR);
	CHECK(receive(s));
	CHECK_EQ(in.nlh.nlmsg_type, AUDIT_GET);

	struct audit_status was;
	CHECK_EQ(get_status(s, &was), 0);
	CHECK_EQ(was.version, 2);
	CHECK_EQ(was.mask, 0);
	CHECK(was.enabled <= 2);
	if (was.enabled == 2) {
		printf("SKIP: the audit configuration is locked\n");
		return check_result();
	}
	CHECK_EQ(was.pid, 0);

	bad_requests_are_refused(s);
	unprivileged_sender_is_refused();

	/* Enabled with limits of the test's own. */
	struct audit_status st = {0};
	st.mask = AUDIT_STATUS_ENABLED | AUDIT_STATUS_RATE_LIMIT | AUDIT_STATUS_BACKLOG_LIMIT;
	st.enabled = 1;
	st.rate_limit = 5000;
	st.backlog_limit = 321;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	struct audit_status now;
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.enabled, 1);
	CHECK_EQ(now.rate_limit, 5000);
	CHECK_EQ(now.backlog_limit, 321);

	/* Registered, records come to this socket. */
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_PID;
	st.pid = (uint32_t)getpid();
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.pid, (uint32_t)getpid());
	/* The registration's own record was written before it took effect;
	 * the next change is the first this daemon is sent. */
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_RATE_LIMIT;
	st.rate_limit = 4000;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, "audit_rate_limit=4000 old=5000"));
	char want[64];

	/* The read-only group gets a copy of each record. */
	int reader = open_audit_groups(1 << (AUDIT_NLGRP_READLOG - 1));
	CHECK(reader >= 0);
	const char marker[] = "audit_control user marker";
	CHECK_EQ(request(s, AUDIT_USER, marker, sizeof(marker)), 0);
	if (reader >= 0) {
		CHECK(wait_for(reader, AUDIT_USER, "msg='audit_control user marker'"));
		close(reader);
	}
	CHECK(wait_for(s, AUDIT_USER, "msg='audit_control user marker'"));
	snprintf(want, sizeof(want), "pid=%d uid=0", getpid());
	CHECK(strstr(text, want) != NULL);
	CHECK(strncmp(text, "audit(", 6) == 0);

	/* With auditing off, only the type logged regardless is. */
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_ENABLED;
	st.enabled = 0;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	CHECK_EQ(request(s, AUDIT_FIRST_USER_MSG, "off_marker_ignored", 18), 0);
	CHECK_EQ(request(s, AUDIT_USER_AVC, "off_marker_logged", 17), 0);
	while (next_record(s)) {
		CHECK(!strstr(text, "off_marker_ignored"));
		if (in.nlh.nlmsg_type == AUDIT_USER_AVC && strstr(text, "off_marker_logged"))
			break;
	}
	CHECK_EQ(in.nlh.nlmsg_type, AUDIT_USER_AVC);

	/* The features and the rule list. */
	CHECK_EQ(request(s, AUDIT_GET_FEATURE, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_GET_FEATURE, NULL));
	struct audit_features af;
	CHECK_EQ(in.nlh.nlmsg_len, NLMSG_HDRLEN + sizeof(af));
	memcpy(&af, in.buf + NLMSG_HDRLEN, sizeof(af));
	CHECK_EQ(af.vers, AUDIT_FEATURE_VERSION);
	CHECK_EQ(af.features & (1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE), 0);
	/* A feature set and cleared again (never locked: locks stay until
	 * reboot); a short request is refused. */
	struct audit_features change = {AUDIT_FEATURE_VERSION, 1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE,
					1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE, 0};
	CHECK_EQ(request(s, AUDIT_SET_FEATURE, &change, 12), -EINVAL);
	CHECK_EQ(request(s, AUDIT_SET_FEATURE, &change, sizeof(change)), 0);
	CHECK_EQ(request(s, AUDIT_GET_FEATURE, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_GET_FEATURE, NULL));
	memcpy(&af, in.buf + NLMSG_HDRLEN, sizeof(af));
	CHECK(af.features & (1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE));
	change.features = 0;
	CHECK_EQ(request(s, AUDIT_SET_FEATURE, &change, sizeof(change)), 0);
	CHECK_EQ(request(s, AUDIT_GET_FEATURE, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_GET_FEATURE, NULL));
	memcpy(&af, in.buf + NLMSG_HDRLEN, sizeof(af));
	CHECK_EQ(af.features & (1u << AUDIT_FEATURE_LOGINUID_IMMUTABLE), 0);
	/* Nobody signalled the daemon. */
	CHECK_EQ(request(s, AUDIT_SIGNAL_INFO, NULL, 0), 0);
	CHECK(wait_for(s, AUDIT_SIGNAL_INFO, NULL));
	struct audit_sig_info sig;
	CHECK_EQ(in.nlh.nlmsg_len, NLMSG_HDRLEN + sizeof(sig));
	memcpy(&sig, in.buf + NLMSG_HDRLEN, sizeof(sig));
	CHECK_EQ(sig.pid, 0xffffffffu);
	CHECK_EQ(sig.uid, 0xffffffffu);
	CHECK_EQ(request(s, AUDIT_LIST_RULES, NULL, 0), 0);
	CHECK(wait_for(s, NLMSG_DONE, NULL));
	CHECK(in.nlh.nlmsg_flags & NLM_F_MULTI);

	/* Unregistered by itself, and the settings put back. */
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_PID;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	memset(&st, 0, sizeof(st));
	st.mask = AUDIT_STATUS_ENABLED | AUDIT_STATUS_RATE_LIMIT | AUDIT_STATUS_BACKLOG_LIMIT;
	st.enabled = was.enabled;
	st.rate_limit = was.rate_limit;
	st.backlog_limit = was.backlog_limit;
	CHECK_EQ(set_status(s, &st, sizeof(st)), 0);
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.pid, 0);
	CHECK_EQ(now.enabled, was.enabled);
	CHECK_EQ(now.rate_limit, was.rate_limit);
	CHECK_EQ(now.backlog_limit, was.backlog_limit);
	close(s);
	return check_result();
}
