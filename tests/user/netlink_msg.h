/*
 * Routing-netlink requests built by hand: a message with nested
 * attributes, sent on a socket, answered by its acknowledgement.
 */
#ifndef VARNO_USER_NETLINK_MSG_H
#define VARNO_USER_NETLINK_MSG_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "check.h"
#include "rtnetlink_abi.h"

struct msg {
	union {
		struct nlmsghdr_ nlh;
		unsigned char buf[512];
	};
	int nest[4]; /* where each open nested attribute starts */
	int depth;
};

/* A request of `type` asking for an acknowledgement, with a zeroed
 * family header of bodylen bytes, which is returned. */
static inline void *msg_start(struct msg *m, int type, int flags, int bodylen)
{
	memset(m, 0, sizeof(*m));
	m->nlh.type = (uint16_t)type;
	m->nlh.flags = (uint16_t)(NLM_F_REQUEST_ | NLM_F_ACK_ | flags);
	m->nlh.seq = 1;
	m->nlh.len = (uint32_t)(16 + bodylen);
	return m->buf + 16;
}

static inline void msg_attr(struct msg *m, int type, const void *data, int len)
{
	struct nlattr_ *a = (struct nlattr_ *)(m->buf + m->nlh.len);
	a->type = (uint16_t)type;
	a->len = (uint16_t)(4 + len);
	if (len)
		memcpy(a + 1, data, (size_t)len);
	m->nlh.len += (uint32_t)((4 + len + 3) & ~3);
}

static inline void msg_str(struct msg *m, int type, const char *s)
{
	msg_attr(m, type, s, (int)strlen(s) + 1);
}

static inline void msg_u32(struct msg *m, int type, uint32_t v)
{
	msg_attr(m, type, &v, 4);
}

/* Opens a nested attribute; msg_end closes the innermost one. */
static inline void msg_begin(struct msg *m, int type)
{
	m->nest[m->depth++] = (int)m->nlh.len;
	msg_attr(m, type | 0x8000, NULL, 0);
}

static inline void msg_end(struct msg *m)
{
	int at = m->nest[--m->depth];
	((struct nlattr_ *)(m->buf + at))->len = (uint16_t)(m->nlh.len - (uint32_t)at);
}

/* Whether the message at byte off of a reply of n bytes lies inside it. A
 * header whose length is below a header's size or runs past the bytes
 * received would send a walk outside the reply: it is a failed check,
 * printed with where it lies. */
static inline int msg_fits(const unsigned char *reply, long off, long n)
{
	const struct nlmsghdr_ *h = (const struct nlmsghdr_ *)(reply + off);
	if (h->len >= sizeof(*h) && h->len <= (unsigned long)(n - off))
		return 1;
	printf("netlink reply: the message at byte %ld of %ld claims %u bytes\n", off, n, h->len);
	fflush(stdout);
	check_failures++;
	return 0;
}

/* Sends m on fd and reads the answer. For a request (dump_type -1): the
 * acknowledgement's error (0 or a negative errno), other messages passed
 * over. For a dump (dump_type: the type each of its messages must have):
 * how many came before NLMSG_DONE, or the error an NLMSG_ERROR carries; a
 * message of another type gives -4000. A failed send or receive gives
 * -1000 or -2000 minus errno, a malformed reply -3000 (msg_fits). */
static inline int msg_exchange(int fd, struct msg *m, int dump_type)
{
	if (send(fd, m->buf, m->nlh.len, 0) != (long)m->nlh.len)
		return -1000 - errno;
	static unsigned char reply[32768];
	int count = 0;
	for (;;) {
		long n = recv(fd, reply, sizeof(reply), 0);
		if (n < 16)
			return -2000 - errno;
		for (long off = 0; off + 16 <= n;) {
			if (!msg_fits(reply, off, n))
				return -3000;
			struct nlmsghdr_ *h = (struct nlmsghdr_ *)(reply + off);
			if (h->type == NLMSG_ERROR_)
				return h->len >= 20 ? *(int *)(h + 1) : -3000;
			if (dump_type >= 0) {
				if (h->type == NLMSG_DONE_)
					return count;
				if (h->type != dump_type)
					return -4000;
				count++;
			}
			off += (h->len + 3) & ~3U;
		}
	}
}

/* Sends the dump request m on fd and hands each message of the answer to
 * each(h, ctx), up to NLMSG_DONE or an error message, reading into a
 * buffer of room bytes (at most 32768). 0, or -1 when the send fails, a
 * read fails or comes back short of a header or truncated, or a message
 * does not fit in what was read (msg_fits). fd stays open, for a socket
 * the caller goes on using. */
static inline int msg_dump_keep_open(int fd, struct msg *m, size_t room,
				     void (*each)(const struct nlmsghdr_ *h, void *ctx), void *ctx)
{
	m->nlh.flags = (uint16_t)(NLM_F_REQUEST_ | NLM_F_DUMP_);
	if (send(fd, m->buf, m->nlh.len, 0) != (long)m->nlh.len)
		return -1;
	static unsigned char reply[32768];
	if (room > sizeof(reply))
		room = sizeof(reply);
	for (;;) {
		struct iovec iov = {reply, room};
		struct msghdr mh = {0};
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		long n = recvmsg(fd, &mh, 0);
		if (n < 16 || (mh.msg_flags & MSG_TRUNC))
			return -1;
		for (long off = 0; off + 16 <= n;) {
			if (!msg_fits(reply, off, n))
				return -1;
			const struct nlmsghdr_ *h = (const struct nlmsghdr_ *)(reply + off);
			if (h->type == NLMSG_DONE_ || h->type == NLMSG_ERROR_)
				return 0;
			each(h, ctx);
			off += (h->len + 3) & ~3U;
		}
	}
}

/* msg_dump_keep_open on a socket opened for the one dump: closes fd. */
static inline int msg_dump(int fd, struct msg *m, size_t room, void (*each)(const struct nlmsghdr_ *h, void *ctx),
			   void *ctx)
{
	int ret = msg_dump_keep_open(fd, m, room, each, ctx);
	close(fd);
	return ret;
}

/* Sends m on fd and returns the acknowledgement's error (msg_exchange). */
static inline int msg_request(int fd, struct msg *m)
{
	return msg_exchange(fd, m, -1);
}

/* msg_request on a socket opened for the one request, closed after it. */
static inline int msg_request_and_close(int fd, struct msg *m)
{
	int err = msg_request(fd, m);
	close(fd);
	return err;
}

/* A routing-netlink socket; a failure to open one is a failed check. */
static inline int nl_socket(void)
{
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	CHECK(fd >= 0);
	return fd;
}

enum { SOL_NETLINK_ = 270, NETLINK_ADD_MEMBERSHIP_ = 1 };

/* A routing-netlink socket that hears the multicast group `group`. A
 * listener needs a port id of its own: it is bound. A step that fails is
 * a failed check. */
static inline int nl_listener(int group)
{
	int fd = nl_socket();
	struct {
		unsigned short family, pad;
		uint32_t pid, groups;
	} local = {AF_NETLINK_, 0, 0, 0};
	CHECK(bind(fd, (struct sockaddr *)&local, sizeof(local)) == 0);
	CHECK(setsockopt(fd, SOL_NETLINK_, NETLINK_ADD_MEMBERSHIP_, &group, sizeof(group)) == 0);
	return fd;
}

#endif
