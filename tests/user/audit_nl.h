/*
 * The audit control protocol from a test's side: a NETLINK_AUDIT socket,
 * requests acknowledged by the kernel, the records that come meanwhile kept
 * in order for the reader, the status query and change, and rules built in
 * one buffer. Every receive blocks, bounded by a receive timeout so that a
 * lost message fails the test instead of hanging it.
 */
#ifndef VARNO_USER_AUDIT_NL_H
#define VARNO_USER_AUDIT_NL_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "../../include/uapi/varno/audit.h"
#include "../../include/uapi/varno/netlink.h"
#include "check.h"

static uint32_t next_seq = 1;

/* A socket bound to the multicast groups given; -1 on failure. */
static inline int open_audit_groups(uint32_t groups)
{
	int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
	if (s < 0)
		return -1;
	struct sockaddr_nl sa = {AF_NETLINK, 0, 0, groups};
	if (bind(s, (struct sockaddr *)&sa, sizeof(sa))) {
		close(s);
		return -1;
	}
	struct timeval tv = {30, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return s;
}

static inline int open_audit(void)
{
	return open_audit_groups(0);
}

/* The last message received, and its text with a NUL after it. */
static union {
	struct nlmsghdr nlh;
	unsigned char buf[9000];
} in;
static char text[9000];

/* One datagram; 0 when none came. */
static inline int receive(int s)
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

/* Sends a request with the flags given beside NLM_F_REQUEST; sendto's
 * result, or -1 when the payload does not fit. */
static inline long send_msg(int s, int type, int flags, const void *payload, size_t len)
{
	unsigned char buf[2048] = {0};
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
 * that caused it), in order, cut to the room kept: the markers tests look
 * for are near the front. */
#define SAVED_MAX 32
static struct {
	int type;
	char text[1024];
} saved[SAVED_MAX];
static int saved_count;
static int saved_socket = -1; /* the socket they came from */

/* Sends a request asking for an acknowledgement: its error (0 or a
 * negative errno), or 1 when none came. Records that arrive first are
 * kept for next_record. */
static inline int request(int s, int type, const void *payload, size_t len)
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
			memcpy(saved[saved_count].text, text, sizeof(saved[0].text) - 1);
			saved[saved_count].text[sizeof(saved[0].text) - 1] = '\0';
			saved_count++;
		}
	}
	return 1;
}

/* The next record: a kept one first, else one received; 0 when none came. */
static inline int next_record(int s)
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
static inline int wait_for(int s, int type, const char *needle)
{
	while (next_record(s)) {
		if (in.nlh.nlmsg_type == type && (!needle || strstr(text, needle)))
			return 1;
	}
	return 0;
}

static inline int get_status(int s, struct audit_status *st)
{
	if (request(s, AUDIT_GET, NULL, 0) != 0)
		return -1;
	while (next_record(s)) {
		if (in.nlh.nlmsg_type == AUDIT_GET && in.nlh.nlmsg_len == NLMSG_HDRLEN + sizeof(*st)) {
			memcpy(st, in.buf + NLMSG_HDRLEN, sizeof(*st));
			return 0;
		}
	}
	return -1;
}

/* AUDIT_SET with len bytes of st: the request's error. */
static inline int set_status(int s, const struct audit_status *st, size_t len)
{
	return request(s, AUDIT_SET, st, len);
}

/* AUDIT_SET of the enabled state and the daemon's pid, as mask selects. */
static inline int set_enabled_pid(int s, uint32_t mask, uint32_t enabled, uint32_t pid)
{
	struct audit_status st = {0};
	st.mask = mask;
	st.enabled = enabled;
	st.pid = pid;
	return set_status(s, &st, sizeof(st));
}

/* The start of a test that becomes the daemon: the control socket, with
 * the status as the test found it in was (no daemon registered); -1 when
 * the test cannot go on: a failure (checked) or a locked configuration
 * (skipped). */
static inline int open_audit_unlocked(struct audit_status *was)
{
	int s = open_audit();
	CHECK(s >= 0);
	if (s < 0)
		return -1;
	CHECK_EQ(get_status(s, was), 0);
	if (was->enabled == 2) {
		printf("SKIP: the audit configuration is locked\n");
		close(s);
		return -1;
	}
	CHECK_EQ(was->pid, 0);
	return s;
}

/* Auditing on and this process the registered daemon, each step checked:
 * the records of what the test does come to its socket. */
static inline void become_daemon(int s)
{
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_ENABLED, 1, 0), 0);
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_PID, 0, (uint32_t)getpid()), 0);
}

/* The user and group a forked child takes to send as a sender without
 * capabilities. */
#define UNPRIVILEGED 65534

/* In a forked child: gives root up for UNPRIVILEGED and opens a control
 * socket as that user. The child exits 2 when it cannot give root up and
 * 3 when the socket cannot be had, so a refusal the test looks for is
 * never mistaken for either. */
static inline int open_audit_unprivileged(void)
{
	if (setgid(UNPRIVILEGED) || setuid(UNPRIVILEGED))
		_exit(2);
	int s = open_audit();
	if (s < 0)
		_exit(3);
	return s;
}

/* The serial in a record's stamp "audit(sec.ms:serial): ". */
static inline unsigned long serial_of(const char *t)
{
	const char *colon = strchr(t, ':');
	return colon ? strtoul(colon + 1, NULL, 10) : 0;
}

/* A rule being built, with room for its strings. */
static union {
	uint32_t align;
	unsigned char bytes[sizeof(struct audit_rule_data) + 512];
} rule_room;

static inline struct audit_rule_data *new_rule(uint32_t flags, uint32_t action)
{
	memset(&rule_room, 0, sizeof(rule_room));
	struct audit_rule_data *r = (struct audit_rule_data *)rule_room.bytes;
	r->flags = flags;
	r->action = action;
	return r;
}

static inline void rule_field(struct audit_rule_data *r, uint32_t type, uint32_t op, uint32_t val)
{
	r->fields[r->field_count] = type;
	r->fieldflags[r->field_count] = op;
	r->values[r->field_count] = val;
	r->field_count++;
}

/* A string field: its text goes in the rule's buffer, its length in the
 * field's value. */
static inline void rule_string(struct audit_rule_data *r, uint32_t type, const char *str)
{
	uint32_t len = (uint32_t)strlen(str);
	memcpy(r->buf + r->buflen, str, len);
	r->buflen += len;
	rule_field(r, type, AUDIT_EQUAL, len);
}

/* The rule's system-call mask gains call nr. */
static inline void rule_call(struct audit_rule_data *r, unsigned int nr)
{
	r->mask[nr / 32] |= 1u << (nr % 32);
}

static inline size_t rule_size(const struct audit_rule_data *r)
{
	return sizeof(*r) + r->buflen;
}

#endif
