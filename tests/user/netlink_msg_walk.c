/*
 * The netlink reply walk of the test helpers (netlink_msg.h) against
 * replies written here: a dump is handed over message by message, and a
 * message whose length is below a header's size or runs past the bytes
 * received is refused as a failed check before anything reads it, by the
 * dump walk and by the request walk alike.
 *
 * The replies come through a datagram socket pair: the helper sends its
 * request to the other end, which nobody reads, and reads the reply
 * queued there beforehand. The helper's end does not block, so a walk that
 * asks for more than was queued ends instead of waiting.
 */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

enum { DUMPED_TYPE = RTM_NEWLINK_ };

/* A reply of up to four messages, each given by the length its header
 * claims, its type and the bytes it really takes in the reply. */
struct reply_message {
	uint32_t claimed;
	uint16_t type;
	uint32_t bytes;
};

struct walk_case {
	const char *name;
	struct reply_message messages[4];
	int dump_result;     /* msg_dump_keep_open */
	int handed_over;     /* messages given to the callback */
	int exchange_result; /* msg_exchange with DUMPED_TYPE */
	int refusals;        /* failed checks each walk counts */
};

static const struct walk_case cases[] = {
	{"a dump of two messages and its end", {{20, DUMPED_TYPE, 20}, {24, DUMPED_TYPE, 24}, {20, NLMSG_DONE_, 20}},
	 0, 2, 2, 0},
	{"a length one byte short of a header", {{15, DUMPED_TYPE, 16}, {20, NLMSG_DONE_, 20}}, -1, 0, -3000, 1},
	{"a length of zero", {{0, DUMPED_TYPE, 16}, {20, NLMSG_DONE_, 20}}, -1, 0, -3000, 1},
	{"a length past the bytes received", {{64, DUMPED_TYPE, 32}}, -1, 0, -3000, 1},
	{"a second message running past the end", {{20, DUMPED_TYPE, 20}, {40, DUMPED_TYPE, 20}}, -1, 1, -3000, 1},
	{"an error message too short for its error", {{16, NLMSG_ERROR_, 16}}, 0, 0, -3000, 0},
	{"an error message with its error", {{20, NLMSG_ERROR_, 20}}, 0, 0, -22, 0},
};

/* Writes the case's reply into buf: its length. */
static long build_reply(const struct walk_case *c, unsigned char *buf, size_t room)
{
	long n = 0;
	memset(buf, 0, room);
	for (int i = 0; i < 4 && c->messages[i].bytes; i++) {
		struct nlmsghdr_ *h = (struct nlmsghdr_ *)(buf + n);
		h->len = c->messages[i].claimed;
		h->type = c->messages[i].type;
		if (c->messages[i].type == NLMSG_ERROR_ && c->messages[i].bytes >= 20)
			*(int *)(h + 1) = -22;
		n += (long)c->messages[i].bytes;
	}
	return n;
}

/* A socket pair: [0] the helper's end, not blocking, with the case's reply
 * queued on it. */
static int queue_reply(const struct walk_case *c, int fds[2])
{
	static unsigned char reply[256];
	long n = build_reply(c, reply, sizeof(reply));
	if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds))
		return -1;
	if (fcntl(fds[0], F_SETFL, O_NONBLOCK) || send(fds[1], reply, (size_t)n, 0) != n) {
		close(fds[0]);
		close(fds[1]);
		return -1;
	}
	return 0;
}

static void count_message(const struct nlmsghdr_ *h, void *ctx)
{
	(void)h;
	(*(int *)ctx)++;
}

static void dump_walk(const struct walk_case *c)
{
	int fds[2];
	CHECK_EQ(queue_reply(c, fds), 0);
	struct msg m;
	msg_start(&m, RTM_GETLINK_, 0, (int)sizeof(struct ifinfomsg_));
	/* The walk's own failed checks are counted apart from this program's. */
	int handed_over = 0, before = check_failures;
	int result = msg_dump_keep_open(fds[0], &m, 32768, count_message, &handed_over);
	int refusals = check_failures - before;
	check_failures = before;
	if (result != c->dump_result || handed_over != c->handed_over || refusals != c->refusals) {
		printf("dump walk, %s: result %d, %d handed over, %d refused\n", c->name, result, handed_over,
		       refusals);
		check_failures++;
	}
	/* The walk left the socket open: closing it here succeeds. */
	CHECK_EQ(close(fds[0]), 0);
	close(fds[1]);
}

static void exchange_walk(const struct walk_case *c)
{
	int fds[2];
	CHECK_EQ(queue_reply(c, fds), 0);
	struct msg m;
	msg_start(&m, RTM_GETLINK_, NLM_F_DUMP_, (int)sizeof(struct ifinfomsg_));
	int before = check_failures;
	int result = msg_exchange(fds[0], &m, DUMPED_TYPE);
	int refusals = check_failures - before;
	check_failures = before;
	if (result != c->exchange_result || refusals != c->refusals) {
		printf("request walk, %s: result %d, %d refused\n", c->name, result, refusals);
		check_failures++;
	}
	close(fds[0]);
	close(fds[1]);
}

int main(void)
{
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		dump_walk(&cases[i]);
		exchange_walk(&cases[i]);
	}
	return check_result();
}
