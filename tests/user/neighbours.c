/*
 * Neighbour-table and policy-rule messages seen from user space: a table
 * of malformed requests, each with the error it must get, and dumps of
 * entries, tables and rules that end cleanly.
 *
 * The records are written out here: the host's kernel headers are no
 * reference for this system's.
 */
#include <stdint.h>
#include <sys/socket.h>

#include "check.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

enum {
	RTM_GETRULE_ = 34,
	RTM_NEWNEIGHTBL_ = 64, RTM_GETNEIGHTBL_ = 66, RTM_SETNEIGHTBL_ = 67,
	NDTA_NAME_ = 1, NDTA_THRESH1_ = 2,
	FRA_PRIORITY_ = 6, FR_ACT_GOTO_ = 2,
};

struct fib_rule_hdr_ {
	uint8_t family, dst_len, src_len, tos, table, res1, res2, action;
	uint32_t flags;
};

static void msg_init(struct msg *m, int type, int flags, const void *hdr, int hdrlen)
{
	/* The length of a short header is what it claims. */
	memcpy(msg_start(m, type, flags, hdrlen), hdr, (size_t)hdrlen);
}

/* Sends and returns the acknowledgement's error (0 or a negative errno). */
static int nl_request(int fd, struct msg *m)
{
	return msg_request(fd, m);
}

/* Runs a dump: the number of messages of `type` before NLMSG_DONE, or a
 * negative errno; any other message type fails. */
static int nl_dump(int fd, int req_type, const void *hdr, int hdrlen, int type)
{
	struct msg m;
	msg_init(&m, req_type, NLM_F_DUMP_, hdr, hdrlen);
	m.nlh.flags = (uint16_t)(NLM_F_REQUEST_ | NLM_F_DUMP_);
	return msg_exchange(fd, &m, type);
}

static const uint32_t dst4 = 0x0100000a; /* 10.0.0.1 */

struct neigh_case {
	const char *name;
	int type;
	int flags;
	struct ndmsg_ ndm;
	int hdrlen;    /* bytes of the ndmsg sent */
	int with_dst;  /* 0: none, else its length */
	int want;
};

static const struct neigh_case neigh_cases[] = {
	{"new: header shorter than an ndmsg", RTM_NEWNEIGH_, NLM_F_CREATE_, {2, 0, 0, 1, 0x80, 0, 0}, 8, 4, -EINVAL},
	{"new: no destination", RTM_NEWNEIGH_, NLM_F_CREATE_, {2, 0, 0, 1, 0x80, 0, 0}, 12, 0, -EINVAL},
	{"new: unknown device", RTM_NEWNEIGH_, NLM_F_CREATE_, {2, 0, 0, 999, 0x80, 0, 0}, 12, 4, -ENODEV},
	{"new: family without a table", RTM_NEWNEIGH_, NLM_F_CREATE_, {77, 0, 0, 1, 0x80, 0, 0}, 12, 4,
	 -EAFNOSUPPORT},
	{"new proxy: family without a table", RTM_NEWNEIGH_, NLM_F_CREATE_, {77, 0, 0, 0, 0, NTF_PROXY_, 0}, 12, 4,
	 -EAFNOSUPPORT},
	{"delete: header shorter than an ndmsg", RTM_DELNEIGH_, 0, {2, 0, 0, 1, 0, 0, 0}, 6, 0, -EINVAL},
	{"delete: no destination", RTM_DELNEIGH_, 0, {2, 0, 0, 1, 0, 0, 0}, 12, 0, -EINVAL},
	{"delete: unknown device", RTM_DELNEIGH_, 0, {2, 0, 0, 999, 0, 0, 0}, 12, 4, -ENODEV},
	{"delete: family without a table", RTM_DELNEIGH_, 0, {77, 0, 0, 1, 0, 0, 0}, 12, 4, -EAFNOSUPPORT},
};

static void malformed_neighbour_messages(void)
{
	int fd = nl_socket();
	struct msg m;
	for (size_t i = 0; i < sizeof(neigh_cases) / sizeof(neigh_cases[0]); i++) {
		const struct neigh_case *c = &neigh_cases[i];
		msg_init(&m, c->type, c->flags, &c->ndm, c->hdrlen);
		if (c->with_dst)
			msg_attr(&m, NDA_DST_, &dst4, c->with_dst);
		int got = nl_request(fd, &m);
		if (got != c->want)
			printf("case \"%s\": got %d, want %d\n", c->name, got, c->want);
		CHECK_EQ(got, c->want);
	}
	close(fd);
}

static void malformed_table_and_rule_messages(void)
{
	int fd = nl_socket();
	struct msg m;
	uint32_t four = 4;

	/* Table set: short header, no name, unknown name. */
	msg_init(&m, RTM_SETNEIGHTBL_, 0, "\0\0", 2);
	CHECK_EQ(nl_request(fd, &m), -EINVAL);
	msg_init(&m, RTM_SETNEIGHTBL_, 0, "\0\0\0\0", 4);
	msg_attr(&m, NDTA_THRESH1_, &four, 4);
	CHECK_EQ(nl_request(fd, &m), -EINVAL);
	msg_init(&m, RTM_SETNEIGHTBL_, 0, "\0\0\0\0", 4);
	msg_attr(&m, NDTA_NAME_, "no_such_cache", 14);
	CHECK_EQ(nl_request(fd, &m), -ENOENT);

	/* Rules: short header, a family with no rules. */
	struct fib_rule_hdr_ frh;
	memset(&frh, 0, sizeof(frh));
	frh.family = 2;
	msg_init(&m, RTM_NEWRULE_, NLM_F_CREATE_, &frh, 8);
	CHECK_EQ(nl_request(fd, &m), -EINVAL);
	frh.family = 77;
	msg_init(&m, RTM_NEWRULE_, NLM_F_CREATE_, &frh, (int)sizeof(frh));
	CHECK_EQ(nl_request(fd, &m), -EAFNOSUPPORT);
	msg_init(&m, RTM_DELRULE_, 0, &frh, (int)sizeof(frh));
	msg_attr(&m, FRA_PRIORITY_, &four, 4);
	CHECK_EQ(nl_request(fd, &m), -EAFNOSUPPORT);
	close(fd);
}

static void dumps_end_cleanly(void)
{
	int fd = nl_socket();
	/* A one-byte family header dumps entries; every message is an entry. */
	CHECK(nl_dump(fd, RTM_GETNEIGH_, "\0", 1, RTM_NEWNEIGH_) >= 0);
	struct ndmsg_ proxy = {0, 0, 0, 0, 0, NTF_PROXY_, 0};
	CHECK(nl_dump(fd, RTM_GETNEIGH_, &proxy, (int)sizeof(proxy), RTM_NEWNEIGH_) >= 0);
	CHECK(nl_dump(fd, RTM_GETNEIGHTBL_, "\0", 1, RTM_NEWNEIGHTBL_) >= 0);
	CHECK(nl_dump(fd, RTM_GETRULE_, "\0", 1, RTM_NEWRULE_) >= 0);
	close(fd);
}

int main(void)
{
	malformed_neighbour_messages();
	malformed_table_and_rule_messages();
	dumps_end_cleanly();
	return check_result();
}
