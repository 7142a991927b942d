/*
 * Queueing disciplines through the traffic-control messages: busybox `tc`
 * adding, replacing, showing and deleting disciplines on a test pair,
 * grafting below a class of the "vtest" kind (a test module, loaded when a
 * request names it), automatic handles, and hostile requests that must be
 * refused with the right error and leave the device as it was.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "busybox_run.h"
#include "check.h"
#include "link_request.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

enum {
	RTM_NEWQDISC_ = 36,
	RTM_DELQDISC_ = 37,
	RTM_GETQDISC_ = 38,
	RTM_NEWTCLASS_ = 40,
	RTM_DELTCLASS_ = 41,
	RTM_GETTCLASS_ = 42,
	RTM_NEWTFILTER_ = 44,
	RTM_DELTFILTER_ = 45,
	RTM_GETTFILTER_ = 46,
	RTM_NEWACTION_ = 48,
	RTM_DELACTION_ = 49,
	RTM_GETACTION_ = 50,
	TCA_KIND_ = 1,
	TCA_OPTIONS_ = 2,
	TCA_STATS_ = 3,
	TCA_RATE_ = 5,
	TCA_STATS2_ = 7,
	TCA_STAB_ = 8,
	TCA_STAB_BASE_ = 1,
	TCA_STAB_DATA_ = 2,
	TCA_STATS_RATE_EST_ = 2,
};
#define TC_ROOT 0xFFFFFFFFu
#define NLM_F_ROOT_ 0x100
#define TC_INGRESS 0xFFFFFFF1u
#define H(maj, min) (((uint32_t)(maj) << 16) | (uint32_t)(min))

struct tcmsg_ {
	uint8_t family, pad1;
	uint16_t pad2;
	int32_t ifindex;
	uint32_t handle, parent, info;
};
_Static_assert(sizeof(struct tcmsg_) == 20, "tcmsg");

struct tc_sizespec_ {
	uint8_t cell_log, size_log;
	int16_t cell_align;
	int32_t overhead;
	uint32_t linklayer, mpu, mtu, tsize;
};
_Static_assert(sizeof(struct tc_sizespec_) == 24, "tc_sizespec");

static const char *DEV = "tcq0";
static int ifindex;

static int if_index(const char *name)
{
	if (bb("ip link show %s", name) != 0)
		return 0;
	return atoi(out);
}

/* A discipline request on the test device. */
static struct tcmsg_ *tc_start(struct msg *m, int type, int flags, uint32_t parent, uint32_t handle)
{
	struct tcmsg_ *t = msg_start(m, type, flags, sizeof(struct tcmsg_));
	t->ifindex = ifindex;
	t->parent = parent;
	t->handle = handle;
	return t;
}

static int tc_req(int type, int flags, uint32_t parent, uint32_t handle, const char *kind)
{
	int fd = nl_socket();
	struct msg m;
	tc_start(&m, type, flags, parent, handle);
	if (kind)
		msg_str(&m, TCA_KIND_, kind);
	return msg_request_and_close(fd, &m);
}

/* The qdisc lines `tc qdisc show dev DEV` prints, in `out`. */
static void show(void)
{
	CHECK_EQ(bb("tc qdisc show dev %s", DEV), 0);
}

/* Dumps the disciplines and calls each(h, t, arg) for every one of the
 * device's; -1 when the request could not be sent. */
static int for_each_qdisc(void (*each)(const struct nlmsghdr_ *h, const struct tcmsg_ *t, void *arg), void *arg)
{
	int fd = nl_socket();
	struct msg m;
	msg_start(&m, RTM_GETQDISC_, NLM_F_DUMP_, sizeof(struct tcmsg_));
	if (send(fd, m.buf, m.nlh.len, 0) != (long)m.nlh.len) {
		close(fd);
		return -1;
	}
	static unsigned char reply[32768];
	for (int done = 0; !done;) {
		long len = recv(fd, reply, sizeof(reply), 0);
		if (len < 16)
			break;
		for (long off = 0; off + 16 <= len;) {
			const struct nlmsghdr_ *h = (const struct nlmsghdr_ *)(reply + off);
			if (h->type == NLMSG_DONE_ || h->type == NLMSG_ERROR_) {
				done = 1;
				break;
			}
			const struct tcmsg_ *t = (const struct tcmsg_ *)(h + 1);
			if (h->type == RTM_NEWQDISC_ && t->ifindex == ifindex)
				each(h, t, arg);
			off += (h->len + 3) & ~3U;
		}
	}
	close(fd);
	return 0;
}

struct handle_list {
	uint32_t *handles;
	int n, max;
};

static void add_handle(const struct nlmsghdr_ *h, const struct tcmsg_ *t, void *arg)
{
	(void)h;
	struct handle_list *l = arg;
	if (l->n < l->max)
		l->handles[l->n++] = t->handle;
}

/* The handles of the device's disciplines, through a dump; how many. */
static int dump_handles(uint32_t *handles, int max)
{
	struct handle_list l = {handles, 0, max};
	return for_each_qdisc(add_handle, &l) ? -1 : l.n;
}

static int has_handle(uint32_t h)
{
	uint32_t hs[32];
	int n = dump_handles(hs, 32);
	for (int i = 0; i < n; i++)
		if (hs[i] == h)
			return 1;
	return 0;
}

/* What a dump says of the device's discipline of one handle. */
struct qinfo {
	char kind[16];
	uint32_t parent;
	uint32_t limit; /* the FIFO kinds' options */
	uint64_t bytes;
	long bps; /* -1: no rate written */
};

static void parse_stats(const unsigned char *a, const unsigned char *end, struct qinfo *qi)
{
	while (a + 4 <= end) {
		const struct nlattr_ *in = (const struct nlattr_ *)a;
		if (in->len < 4)
			break;
		if (in->type == 1 /* basic */)
			memcpy(&qi->bytes, a + 4, 8);
		if (in->type == TCA_STATS_RATE_EST_) {
			uint32_t r;
			memcpy(&r, a + 4, 4);
			qi->bps = r;
		}
		a += (in->len + 3) & ~3U;
	}
}

struct qdisc_query {
	uint32_t handle;
	struct qinfo *qi;
	int found;
};

static void read_qdisc(const struct nlmsghdr_ *h, const struct tcmsg_ *t, void *arg)
{
	struct qdisc_query *q = arg;
	if (t->handle != q->handle)
		return;
	struct qinfo *qi = q->qi;
	q->found = 1;
	memset(qi, 0, sizeof(*qi));
	qi->bps = -1;
	qi->parent = t->parent;
	const unsigned char *a = (const unsigned char *)(t + 1);
	const unsigned char *end = (const unsigned char *)h + h->len;
	while (a + 4 <= end) {
		const struct nlattr_ *at = (const struct nlattr_ *)a;
		if (at->len < 4)
			break;
		int type = at->type & 0x3FFF;
		if (type == TCA_KIND_)
			snprintf(qi->kind, sizeof(qi->kind), "%s", (const char *)(a + 4));
		if (type == TCA_OPTIONS_ && at->len == 8)
			memcpy(&qi->limit, a + 4, 4);
		if (type == TCA_STATS2_)
			parse_stats(a + 4, a + at->len, qi);
		a += (at->len + 3) & ~3U;
	}
}

/* 1 when the dump holds the discipline, its facts in *qi. */
static int qdisc_info(uint32_t handle, struct qinfo *qi)
{
	struct qdisc_query q = {handle, qi, 0};
	for_each_qdisc(read_qdisc, &q);
	return q.found;
}

/* The discipline of `handle` is of `kind` with that limit. */
static void expect_fifo(uint32_t handle, const char *kind, uint32_t limit)
{
	struct qinfo qi;
	CHECK(qdisc_info(handle, &qi));
	CHECK(strcmp(qi.kind, kind) == 0);
	CHECK_EQ(qi.limit, limit);
}

/* A FIFO request with its limit. */
static int tc_fifo(int flags, uint32_t parent, uint32_t handle, const char *kind, uint32_t limit)
{
	int fd = nl_socket();
	struct msg m;
	tc_start(&m, RTM_NEWQDISC_, flags, parent, handle);
	msg_str(&m, TCA_KIND_, kind);
	msg_u32(&m, TCA_OPTIONS_, limit);
	return msg_request_and_close(fd, &m);
}

/* Busybox's tc (1.35) parses only `show`; the changes go as messages of
 * their own and busybox shows what they made. */
static void add_replace_change_delete(void)
{
	CHECK_EQ(tc_fifo(NLM_F_CREATE_ | NLM_F_EXCL_, TC_ROOT, H(1, 0), "pfifo", 100), 0);
	show();
	CHECK(strstr(out, "qdisc pfifo 1: root refcnt 2") != NULL);
	expect_fifo(H(1, 0), "pfifo", 100);
	/* Adding again at the root with that handle: it exists. */
	CHECK_EQ(tc_fifo(NLM_F_CREATE_ | NLM_F_EXCL_, TC_ROOT, H(1, 0), "pfifo", 50), -EEXIST);
	/* Another handle without replace: the root is taken. */
	CHECK_EQ(tc_fifo(NLM_F_CREATE_, TC_ROOT, H(2, 0), "bfifo", 3000), -EEXIST);
	/* Replacing by another kind under a new handle. */
	CHECK_EQ(tc_fifo(NLM_F_CREATE_ | NLM_F_REPLACE_, TC_ROOT, H(2, 0), "bfifo", 3000), 0);
	show();
	CHECK(strstr(out, "qdisc bfifo 2: root refcnt 2") != NULL);
	expect_fifo(H(2, 0), "bfifo", 3000);
	CHECK(strstr(out, "pfifo") == NULL);
	/* Create and replace without a kind changes the root in place; with
	 * another kind it replaces it. */
	CHECK_EQ(tc_fifo(NLM_F_CREATE_ | NLM_F_REPLACE_, TC_ROOT, 0, "bfifo", 4000), 0);
	expect_fifo(H(2, 0), "bfifo", 4000);
	CHECK_EQ(tc_fifo(NLM_F_CREATE_ | NLM_F_REPLACE_, TC_ROOT, 0, "pfifo", 7), 0);
	show();
	CHECK(strstr(out, "qdisc pfifo 8") != NULL);
	uint32_t hs[4];
	CHECK_EQ(dump_handles(hs, 4), 1);
	CHECK(hs[0] >> 16 >= 0x8001);
	expect_fifo(hs[0], "pfifo", 7);
	CHECK(strstr(out, "bfifo") == NULL);
	/* Deleting the root brings the default back, which has no handle and
	 * cannot be deleted. */
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, TC_ROOT, 0, NULL), 0);
	show();
	CHECK(strstr(out, "qdisc pfifo_fast 0: root") != NULL);
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, TC_ROOT, 0, NULL), -ENOENT);
}

/* Sends one 100-byte frame out of the device. */
static void send_frame(int ps)
{
	struct sockaddr_ll_ {
		unsigned short family, protocol;
		int ifindex;
		unsigned short hatype;
		unsigned char pkttype, halen, addr[8];
	} to = {.family = 17 /* AF_PACKET */, .protocol = 0x0008, .ifindex = ifindex, .halen = 6,
		.addr = {0x02, 0, 0, 0, 0, 1}};
	unsigned char frame[100] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
	sendto(ps, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to));
}

/* Sends `frames` 100-byte frames marked `mark` out of the device: the
 * qdisc at handle counts each of their bytes, within about a second. */
static void expect_marked_frames_counted(uint32_t handle, int mark, int frames)
{
	struct qinfo before, after;
	CHECK(qdisc_info(handle, &before));
	int ps = socket(17 /* AF_PACKET */, SOCK_RAW, 0);
	CHECK(ps >= 0);
	CHECK_OK(setsockopt(ps, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)));
	after = before;
	const uint64_t want = before.bytes + 100 * (uint64_t)frames;
	for (int i = 0; i < 1000 && after.bytes < want; i++) {
		if (i < frames)
			send_frame(ps);
		else
			usleep(1000);
		qdisc_info(handle, &after);
	}
	close(ps);
	CHECK_EQ(after.bytes, want);
}

/* A rate estimator on a root pfifo: its rate is dumped once frames flow. */
static void estimator(void)
{
	int fd = nl_socket();
	struct msg m;
	tc_start(&m, RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_REPLACE_, TC_ROOT, H(5, 0));
	msg_str(&m, TCA_KIND_, "pfifo");
	const signed char est[2] = {-2, 1};
	msg_attr(&m, TCA_RATE_, est, 2);
	CHECK_EQ(msg_request(fd, &m), 0);
	/* A bad interval is refused and leaves nothing behind. */
	tc_start(&m, RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_REPLACE_, TC_ROOT, H(6, 0));
	msg_str(&m, TCA_KIND_, "bfifo");
	const signed char bad[2] = {4, 2};
	msg_attr(&m, TCA_RATE_, bad, 2);
	CHECK_EQ(msg_request(fd, &m), -EINVAL);
	close(fd);
	struct qinfo qi;
	CHECK(!qdisc_info(H(6, 0), &qi));
	CHECK(qdisc_info(H(5, 0), &qi));
	CHECK_EQ(qi.bps, 0);
	CHECK_EQ(qi.bytes, 0);
	int ps = socket(17 /* AF_PACKET */, SOCK_RAW, 0);
	CHECK(ps >= 0);
	/* Frames flow until the estimate moves (a quarter-second interval). */
	for (int i = 0; i < 20000 && qi.bps <= 0; i++) {
		send_frame(ps);
		usleep(2000);
		qdisc_info(H(5, 0), &qi);
	}
	close(ps);
	CHECK(qi.bytes >= 100);
	CHECK(qi.bps > 0);
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, TC_ROOT, H(5, 0), NULL), 0);
}

/* Class messages on the vtest root 1: (its classes 1:1 and 1:2, with
 * the bfifo a: below 1:1) and its child 20:. */
static void classes(void)
{
	CHECK_EQ(bb("tc class show dev %s", DEV), 0);
	CHECK(strstr(out, "class vtest 1:1 root leaf a \n") != NULL);
	CHECK(strstr(out, "class vtest 1:2 root leaf 14 \n") != NULL);
	CHECK(strstr(out, "class vtest 14:1 root \n") != NULL);
	CHECK(strstr(out, "class vtest 14:2 root \n") != NULL);
	/* A dump restricted to one discipline's classes (busybox cannot ask
	 * for one). */
	int fd = nl_socket();
	struct msg m;
	uint32_t parents[] = {0, H(0x14, 0), H(1, 0), H(10, 0)};
	int counts[] = {4, 2, 2, 0};
	for (int i = 0; i < 4; i++) {
		tc_start(&m, RTM_GETTCLASS_, NLM_F_DUMP_, parents[i], 0);
		CHECK_EQ(msg_exchange(fd, &m, RTM_NEWTCLASS_), counts[i]);
	}
	close(fd);
	/* 0:2 below 1:0 is class 1:2, which exists. */
	CHECK_EQ(tc_req(RTM_NEWTCLASS_, NLM_F_CREATE_, H(1, 0), H(0, 2), NULL), 0);
	CHECK_EQ(tc_req(RTM_NEWTCLASS_, NLM_F_CREATE_ | NLM_F_EXCL_, H(1, 0), H(0, 2), NULL), -EEXIST);
	/* The kind refuses a third class; without create there is none. */
	CHECK_EQ(tc_req(RTM_NEWTCLASS_, NLM_F_CREATE_, H(1, 0), H(1, 3), NULL), -EINVAL);
	CHECK_EQ(tc_req(RTM_NEWTCLASS_, 0, H(1, 0), H(1, 3), NULL), -ENOENT);
	CHECK_EQ(tc_req(RTM_GETTCLASS_, 0, H(1, 0), H(1, 3), NULL), -ENOENT);
	/* Majors that disagree; a discipline that is not there; a classless one. */
	CHECK_EQ(tc_req(RTM_GETTCLASS_, 0, H(2, 0), H(1, 0), NULL), -EINVAL);
	CHECK_EQ(tc_req(RTM_GETTCLASS_, 0, H(9, 0), H(9, 1), NULL), -ENOENT);
	CHECK_EQ(tc_req(RTM_GETTCLASS_, 0, H(10, 0), H(10, 1), NULL), -EINVAL);
	CHECK_EQ(tc_req(RTM_GETTCLASS_, 0, H(1, 0), H(1, 1), NULL), 0);
	/* The kind cannot delete classes. */
	CHECK_EQ(tc_req(RTM_DELTCLASS_, 0, H(1, 0), H(1, 1), NULL), -EOPNOTSUPP);
	/* A short header. */
	fd = nl_socket();
	tc_start(&m, RTM_GETTCLASS_, 0, H(1, 0), H(1, 1));
	m.nlh.len = 16 + 16;
	CHECK_EQ(msg_request(fd, &m), -EINVAL);
	close(fd);
}

/* One action of an action table: kind, and the vcount settings (index,
 * verdict) when with_opts, or the index alone when not. */
static void action_entry(struct msg *m, int order, const char *kind, uint32_t index, int with_opts)
{
	msg_begin(m, order);
	if (kind)
		msg_str(m, 1 /* kind */, kind);
	if (with_opts) {
		uint32_t parms[4] = {index, 0 /* pass */, 0, 0};
		msg_attr(m, 2 /* options */, parms, sizeof(parms));
	} else {
		msg_u32(m, 3 /* index */, index);
	}
	msg_end(m);
}

static int action_req(int type, int flags, const char *kind, const uint32_t *indices, int n, int with_opts)
{
	int fd = nl_socket();
	struct msg m;
	msg_start(&m, type, flags, 4);
	msg_begin(&m, 1 /* the table */);
	for (int i = 0; i < n; i++)
		action_entry(&m, indices[i] >> 16 ? (int)(indices[i] >> 16) : i + 1, kind, indices[i] & 0xFFFF,
			     with_opts);
	msg_end(&m);
	int err = type == RTM_GETACTION_ && (flags & NLM_F_DUMP_) ? msg_exchange(fd, &m, RTM_GETACTION_)
								 : msg_request(fd, &m);
	close(fd);
	return err;
}

/* A filter request on the chain of `parent`: priority prio, protocol
 * proto (host order), entry handle; a vmark entry's class id when
 * classid is not 0. */
static int tc_filter_act(int type, int flags, uint32_t parent, uint32_t prio, uint16_t proto, uint32_t handle,
			 const char *kind, uint32_t classid, uint32_t action_index)
{
	int fd = nl_socket();
	struct msg m;
	struct tcmsg_ *t = tc_start(&m, type, flags, parent, handle);
	t->info = (prio << 16) | (uint16_t)((proto >> 8) | (proto << 8));
	if (kind)
		msg_str(&m, TCA_KIND_, kind);
	if (classid) {
		msg_begin(&m, TCA_OPTIONS_);
		msg_u32(&m, 1 /* class id */, classid);
		if (action_index) {
			/* One vcount action of that index, passing packets. */
			msg_begin(&m, 2 /* actions */);
			msg_begin(&m, 1);
			msg_str(&m, 1, "vcount");
			uint32_t parms[4] = {action_index, 0, 0, 0};
			msg_attr(&m, 2, parms, sizeof(parms));
			msg_end(&m);
			msg_end(&m);
		}
		msg_end(&m);
	}
	return msg_request_and_close(fd, &m);
}

static int tc_filter(int type, int flags, uint32_t parent, uint32_t prio, uint16_t proto, uint32_t handle,
		     const char *kind, uint32_t classid)
{
	return tc_filter_act(type, flags, parent, prio, proto, handle, kind, classid, 0);
}

/* A vmark entry (priority 1 of 1:) sending mark `handle` to class 1:2
 * when the mark also has the bits of `mask`, through one ematch of kind
 * em_kind with em_flags and a data_len-byte value. */
static int tc_filter_ematch(uint32_t handle, uint16_t em_kind, uint16_t em_flags, int data_len, uint32_t mask)
{
	int fd = nl_socket();
	struct msg m;
	struct tcmsg_ *t = tc_start(&m, RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), handle);
	t->info = (1u << 16) | 0x0300;
	msg_begin(&m, TCA_OPTIONS_);
	msg_u32(&m, 1 /* class id */, H(1, 2));
	msg_begin(&m, 3 /* ematch tree */);
	uint16_t hdr[2] = {1, 0};
	msg_attr(&m, 1, hdr, sizeof(hdr));
	msg_begin(&m, 2);
	unsigned char match[12] = {0};
	uint16_t mh[4] = {0, em_kind, em_flags, 0};
	memcpy(match, mh, 8);
	memcpy(match + 8, &mask, 4);
	msg_attr(&m, 1, match, 8 + data_len);
	msg_end(&m);
	msg_end(&m);
	msg_end(&m);
	return msg_request_and_close(fd, &m);
}

/* Messages of a filter dump of parent's chain restricted to prio. */
static int filter_dump(uint32_t parent, uint32_t prio)
{
	int fd = nl_socket();
	struct msg m;
	struct tcmsg_ *t = tc_start(&m, RTM_GETTFILTER_, NLM_F_DUMP_, parent, 0);
	t->info = prio << 16;
	int n = msg_exchange(fd, &m, RTM_NEWTFILTER_);
	close(fd);
	return n;
}

/* Filters of the "vmark" kind (a module loaded on demand) on the vtest
 * root 1:, sending marked packets to class 1:2 (the vtest 20:). */
static void filters(void)
{
	enum { ALL = 0x0003, IP = 0x0800 };
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_ | NLM_F_EXCL_, H(1, 0), 1, ALL, 5, "vmark", H(1, 2)), 0);
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_ | NLM_F_EXCL_, H(1, 0), 1, ALL, 5, "vmark", H(1, 2)),
		 -EEXIST);
	CHECK_EQ(tc_filter(RTM_GETTFILTER_, 0, H(1, 0), 1, ALL, 5, NULL, 0), 0);
	CHECK_EQ(tc_filter(RTM_GETTFILTER_, 0, H(1, 0), 1, ALL, 6, NULL, 0), -ENOENT);
	/* That priority with another protocol; another kind. */
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), 1, IP, 6, "vmark", H(1, 1)), -EINVAL);
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), 1, ALL, 6, "other", H(1, 1)), -EINVAL);
	/* Priority 0: the next free one below 0xC000. */
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), 0, ALL, 7, "vmark", H(1, 1)), 0);
	CHECK_EQ(tc_filter(RTM_GETTFILTER_, 0, H(1, 0), 0xC000, ALL, 7, NULL, 0), 0);
	/* A header and an entry message per instance. */
	CHECK_EQ(filter_dump(H(1, 0), 0), 4);
	CHECK_EQ(filter_dump(H(1, 0), 1), 2);
	CHECK_EQ(filter_dump(H(1, 0), 9), 0);
	/* Unknown kinds, missing kinds, parents that cannot have filters. */
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), 3, ALL, 1, "nosuchcls", H(1, 1)), -ENOENT);
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), 3, ALL, 1, NULL, H(1, 1)), -EINVAL);
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), 3, 0, 1, "vmark", H(1, 1)), -EINVAL);
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, 0, H(1, 0), 3, ALL, 1, "vmark", H(1, 1)), -ENOENT);
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(10, 0), 3, ALL, 1, "vmark", H(1, 1)), -EINVAL);
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(9, 0), 3, ALL, 1, "vmark", H(1, 1)), -EINVAL);
	CHECK_EQ(tc_filter(RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), 0, ALL, 1, "vmark", 0), -EINVAL);
	CHECK_EQ(filter_dump(H(1, 0), 0), 4);

	/* Marked frames go to class 1:2, whose vtest 20: counts them. */
	expect_marked_frames_counted(H(20, 0), 5, 3);

	/* An entry with an action (its kind a module too): the action is
	 * bound while the entry lives, and goes with it. */
	CHECK_EQ(tc_filter_act(RTM_NEWTFILTER_, NLM_F_CREATE_, H(1, 0), 1, ALL, 8, NULL, H(1, 2), 77), 0);
	const uint32_t i77[] = {77};
	CHECK_EQ(action_req(RTM_GETACTION_, 0, "vcount", i77, 1, 0), 0);
	CHECK_EQ(action_req(RTM_DELACTION_, 0, "vcount", i77, 1, 0), -EPERM);
	expect_marked_frames_counted(H(20, 0), 8, 1);
	CHECK_EQ(tc_filter(RTM_DELTFILTER_, 0, H(1, 0), 1, ALL, 8, NULL, 0), 0);
	CHECK_EQ(action_req(RTM_GETACTION_, 0, "vcount", i77, 1, 0), -ENOENT);

	/* An entry with an ematch tree whose kind is a module loaded on
	 * demand; malformed trees are refused. */
	enum { SIMPLE = 8, REL_MASK = 3 };
	CHECK_EQ(tc_filter_ematch(0x19, 32353, SIMPLE, 4, 0x10), -ENOENT);
	CHECK_EQ(tc_filter_ematch(0x19, 32352, SIMPLE | REL_MASK, 4, 0x10), -EINVAL);
	CHECK_EQ(tc_filter_ematch(0x19, 32352, SIMPLE, 2, 0x10), -EINVAL);
	CHECK_EQ(tc_filter(RTM_GETTFILTER_, 0, H(1, 0), 1, ALL, 0x19, NULL, 0), -ENOENT);
	CHECK_EQ(tc_filter_ematch(0x19, 32352, SIMPLE, 4, 0x10), 0);
	CHECK_EQ(tc_filter(RTM_GETTFILTER_, 0, H(1, 0), 1, ALL, 0x19, NULL, 0), 0);
	expect_marked_frames_counted(H(20, 0), 0x19, 1);
	CHECK_EQ(tc_filter(RTM_DELTFILTER_, 0, H(1, 0), 1, ALL, 0x19, NULL, 0), 0);

	/* Handle 0 deletes a whole instance; an entry goes alone. */
	CHECK_EQ(tc_filter(RTM_DELTFILTER_, 0, H(1, 0), 0xC000, ALL, 0, NULL, 0), 0);
	CHECK_EQ(filter_dump(H(1, 0), 0), 2);
	CHECK_EQ(tc_filter(RTM_DELTFILTER_, 0, H(1, 0), 1, ALL, 5, NULL, 0), 0);
	CHECK_EQ(tc_filter(RTM_GETTFILTER_, 0, H(1, 0), 1, ALL, 5, NULL, 0), -ENOENT);
	CHECK_EQ(filter_dump(H(1, 0), 0), 1);
}

/* Grafting below the classes of a classful kind, and loops refused. */
static void grafting(void)
{
	/* The kind comes from its module, asked for by name. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, TC_ROOT, H(1, 0), "vtest"), 0);
	CHECK(has_handle(H(1, 0)));
	/* A bfifo below class 1:1, a second vtest below 1:2. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, H(1, 1), H(10, 0), "bfifo"), 0);
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, H(1, 2), H(20, 0), "vtest"), 0);
	CHECK(has_handle(H(10, 0)));
	CHECK(has_handle(H(20, 0)));
	show();
	CHECK(strstr(out, "qdisc bfifo a: parent 1:1") != NULL);
	CHECK(strstr(out, "qdisc vtest 14: parent 1:2") != NULL);
	/* No such class, no such parent. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, H(1, 7), H(30, 0), "pfifo"), -ENOENT);
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, H(9, 1), H(30, 0), "pfifo"), -ENOENT);
	/* A classless parent cannot take a child. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, H(10, 1), H(30, 0), "pfifo"), -EOPNOTSUPP);
	/* Moving 1: below its own descendant 20:, or 20: below itself. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_REPLACE_, H(20, 1), H(1, 0), NULL), -ELOOP);
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_REPLACE_, H(20, 2), H(20, 0), NULL), -ELOOP);
	/* A named existing discipline of another kind. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_REPLACE_, H(20, 1), H(10, 0), "pfifo"), -EINVAL);
	classes();
	filters();
	/* Deleting the child below 1:1 puts a default child back. */
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, H(1, 1), H(10, 0), NULL), 0);
	CHECK(!has_handle(H(10, 0)));
	/* Automatic handles: 8001: and up, each new. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, H(20, 1), 0, "pfifo"), 0);
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, H(20, 2), 0, "pfifo"), 0);
	uint32_t hs[32];
	int n = dump_handles(hs, 32);
	int autos = 0;
	for (int i = 0; i < n; i++)
		if ((hs[i] >> 16) >= 0x8001 && (hs[i] & 0xFFFF) == 0)
			autos++;
	CHECK_EQ(autos, 2);
	/* Deleting the root takes the whole tree; the default comes back. */
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, TC_ROOT, H(1, 0), NULL), 0);
	n = dump_handles(hs, 32);
	CHECK_EQ(n, 1);
	CHECK(n == 1 && hs[0] == 0);
}

/* A vtest root with a rate of `cell_log` and a table of rtab_len bytes:
 * the request's error. The request is too long for struct msg. */
static int vtest_with_rate(int rtab_len, uint8_t cell_log)
{
	static unsigned char buf[2048];
	memset(buf, 0, sizeof(buf));
	struct nlmsghdr_ *h = (struct nlmsghdr_ *)buf;
	h->type = RTM_NEWQDISC_;
	h->flags = NLM_F_REQUEST_ | NLM_F_ACK_ | NLM_F_CREATE_ | NLM_F_EXCL_;
	h->seq = 1;
	struct tcmsg_ *t = (struct tcmsg_ *)(h + 1);
	t->ifindex = ifindex;
	t->parent = TC_ROOT;
	t->handle = H(7, 0);
	unsigned char *p = (unsigned char *)(t + 1);
	struct nlattr_ *kind = (struct nlattr_ *)p;
	kind->type = TCA_KIND_;
	kind->len = 4 + 6;
	memcpy(p + 4, "vtest", 6);
	p += 12;
	struct nlattr_ *opts = (struct nlattr_ *)p;
	opts->type = TCA_OPTIONS_ | 0x8000;
	unsigned char *o = p + 4;
	struct nlattr_ *rate = (struct nlattr_ *)o;
	rate->type = 1;
	rate->len = 4 + 12;
	o[4] = cell_log;           /* cell_log */
	o[5] = 1;                  /* Ethernet */
	uint32_t bps = 125000;
	memcpy(o + 4 + 8, &bps, 4); /* rate */
	o += 16;
	struct nlattr_ *tab = (struct nlattr_ *)o;
	tab->type = 2;
	tab->len = (uint16_t)(4 + rtab_len);
	for (int i = 0; i < rtab_len / 4; i++) {
		uint32_t v = 1000 + (uint32_t)i;
		memcpy(o + 4 + 4 * i, &v, 4);
	}
	o += (4 + rtab_len + 3) & ~3;
	opts->len = (uint16_t)(o - p);
	h->len = (uint32_t)(o - buf);
	int fd = nl_socket();
	int err = -1000;
	if (send(fd, buf, h->len, 0) == (long)h->len) {
		static unsigned char reply[4096];
		long n = recv(fd, reply, sizeof(reply), 0);
		struct nlmsghdr_ *r = (struct nlmsghdr_ *)reply;
		if (n >= 20 && r->type == NLMSG_ERROR_)
			err = *(int *)(r + 1);
	}
	close(fd);
	return err;
}

/* Rate tables of the wrong length or with an oversized cell shift are
 * refused by the kind that asks for them; a good one is taken. */
static void rate_tables(void)
{
	struct {
		int len;
		uint8_t cell_log;
		int expected;
	} cases[] = {{1020, 3, -EINVAL}, {1028, 3, -EINVAL}, {0, 3, -EINVAL}, {1024, 32, -EINVAL}, {1024, 0, -EINVAL},
		     {1024, 3, 0}};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = vtest_with_rate(cases[i].len, cases[i].cell_log);
		if (err != cases[i].expected) {
			printf("rate table of %d bytes, cell_log %d: %d, expected %d\n", cases[i].len,
			       cases[i].cell_log, err, cases[i].expected);
			check_failures++;
		}
		CHECK_EQ(has_handle(H(7, 0)), cases[i].expected == 0);
	}
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, TC_ROOT, H(7, 0), NULL), 0);
}

/* The scheduler's time units. */
static void psched_file(void)
{
	char buf[128] = "";
	FILE *f = fopen("/proc/net/psched", "r");
	CHECK(f != NULL);
	if (!f)
		return;
	CHECK(fgets(buf, sizeof(buf), f) != NULL);
	fclose(f);
	CHECK(strncmp(buf, "000003e8 00000040 000f4240 ", 27) == 0);
	CHECK_EQ(strlen(buf), 36);
	struct stat st;
	CHECK_OK(stat("/proc/net/psched", &st));
	CHECK_EQ(st.st_mode & 0777, 0444);
}

/* Actions of the "vcount" kind (a module loaded on demand), made on their
 * own, read, dumped, deleted and flushed. */
static void actions(void)
{
	const uint32_t i42[] = {42}, i0[] = {0}, i43[] = {43};
	CHECK_EQ(action_req(RTM_NEWACTION_, NLM_F_CREATE_, "vcount", i0, 1, 1), 0);
	CHECK_EQ(action_req(RTM_NEWACTION_, NLM_F_CREATE_, "vcount", i42, 1, 1), 0);
	CHECK_EQ(action_req(RTM_NEWACTION_, NLM_F_CREATE_, "vcount", i42, 1, 1), -EEXIST);
	CHECK_EQ(action_req(RTM_NEWACTION_, NLM_F_CREATE_ | NLM_F_REPLACE_, "vcount", i42, 1, 1), 0);
	CHECK_EQ(action_req(RTM_GETACTION_, 0, "vcount", i42, 1, 0), 0);
	CHECK_EQ(action_req(RTM_GETACTION_, 0, "vcount", i43, 1, 0), -ENOENT);
	CHECK_EQ(action_req(RTM_GETACTION_, 0, "nosuchact", i42, 1, 0), -EINVAL);
	CHECK_EQ(action_req(RTM_NEWACTION_, NLM_F_CREATE_, "nosuchact", i0, 1, 1), -ENOENT);
	/* Orders 1, 2 and 4: the gap ends the list, so two are made. */
	const uint32_t gap[] = {(1u << 16) | 0, (2u << 16) | 0, (4u << 16) | 0};
	CHECK_EQ(action_req(RTM_NEWACTION_, NLM_F_CREATE_, "vcount", gap, 3, 1), 0);
	/* One dump message holds the four instances. */
	CHECK_EQ(action_req(RTM_GETACTION_, NLM_F_DUMP_, "vcount", i0, 1, 0), 1);
	/* Deleting 42, then every instance of the kind. */
	CHECK_EQ(action_req(RTM_DELACTION_, 0, "vcount", i42, 1, 0), 0);
	CHECK_EQ(action_req(RTM_GETACTION_, 0, "vcount", i42, 1, 0), -ENOENT);
	CHECK_EQ(action_req(RTM_DELACTION_, NLM_F_ROOT_, "vcount", i0, 1, 0), 0);
	CHECK_EQ(action_req(RTM_GETACTION_, NLM_F_DUMP_, "vcount", i0, 1, 0), 0);
	CHECK_EQ(action_req(RTM_DELACTION_, NLM_F_ROOT_, "vcount", i0, 1, 0), 0);
	/* No table; a short header. */
	int fd = nl_socket();
	struct msg m;
	msg_start(&m, RTM_NEWACTION_, NLM_F_CREATE_, 4);
	CHECK_EQ(msg_request(fd, &m), -EINVAL);
	msg_start(&m, RTM_GETACTION_, 0, 4);
	m.nlh.len = 16 + 2;
	CHECK_EQ(msg_request(fd, &m), -EINVAL);
	close(fd);
}

/* Short headers, bad handles, devices and kinds, size tables. */
static void hostile(void)
{
	int fd = nl_socket();
	struct msg m;
	/* A family header shorter than a tcmsg. */
	tc_start(&m, RTM_NEWQDISC_, NLM_F_CREATE_, TC_ROOT, 0);
	m.nlh.len = 16 + 12;
	CHECK_EQ(msg_request(fd, &m), -EINVAL);
	tc_start(&m, RTM_GETQDISC_, 0, TC_ROOT, 0);
	m.nlh.len = 16 + 8;
	CHECK_EQ(msg_request(fd, &m), -EINVAL);
	close(fd);
	/* No such device. */
	int saved = ifindex;
	ifindex = 99999;
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_, TC_ROOT, 0, "pfifo"), -ENODEV);
	CHECK_EQ(tc_req(RTM_GETQDISC_, 0, TC_ROOT, 0, NULL), -ENODEV);
	ifindex = saved;
	/* A handle with a minor; no handle without a parent. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_REPLACE_, TC_ROOT, H(3, 5), "pfifo"), -EINVAL);
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_, 0, 0, "pfifo"), -EINVAL);
	/* A handle nothing has, with no parent. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, 0, 0, H(0x4444, 0), NULL), -ENOENT);
	/* Without create, nothing is made. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, 0, TC_ROOT, H(3, 0), "pfifo"), -ENOENT);
	/* An unknown kind: its module is asked for, then -ENOENT. */
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, TC_ROOT, H(3, 0), "nosuchkind"), -ENOENT);
	CHECK_EQ(tc_req(RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_EXCL_, TC_ROOT, H(3, 0), NULL), -ENOENT);
	/* Deleting with no parent; getting a kind that differs. */
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, 0, 0, NULL), -EINVAL);
	CHECK_EQ(tc_req(RTM_GETQDISC_, 0, TC_ROOT, 0, "bfifo"), -EINVAL);
	CHECK_EQ(tc_req(RTM_GETQDISC_, 0, 0, H(0x4444, 0), NULL), -ENOENT);

	/* Size tables: shift counts of 32 and more, and data of the wrong
	 * length, are refused; a good one is taken. */
	struct {
		const char *name;
		uint8_t cell_log, size_log;
		uint32_t tsize;
		int data_entries;
		int expected;
	} stabs[] = {
		{"size_log 40", 0, 40, 0, 0, -EINVAL},
		{"cell_log 32", 32, 0, 4, 4, -EINVAL},
		{"too little data", 2, 0, 8, 7, -EINVAL},
		{"too much data", 2, 0, 8, 9, -EINVAL},
		{"no data", 2, 0, 8, -1, -EINVAL},
		{"good", 6, 1, 8, 8, 0},
	};
	for (size_t i = 0; i < sizeof(stabs) / sizeof(stabs[0]); i++) {
		fd = nl_socket();
		tc_start(&m, RTM_NEWQDISC_, NLM_F_CREATE_ | NLM_F_REPLACE_, TC_ROOT, H(4, 0));
		msg_str(&m, TCA_KIND_, "pfifo");
		msg_begin(&m, TCA_STAB_);
		struct tc_sizespec_ s = {.cell_log = stabs[i].cell_log, .size_log = stabs[i].size_log,
					 .tsize = stabs[i].tsize};
		msg_attr(&m, TCA_STAB_BASE_, &s, sizeof(s));
		uint16_t data[16] = {0};
		if (stabs[i].data_entries >= 0)
			msg_attr(&m, TCA_STAB_DATA_, data, stabs[i].data_entries * 2);
		msg_end(&m);
		int err = msg_request(fd, &m);
		close(fd);
		if (err != stabs[i].expected) {
			printf("size table %s: %d, expected %d\n", stabs[i].name, err, stabs[i].expected);
			check_failures++;
		}
		CHECK_EQ(has_handle(H(4, 0)), stabs[i].expected == 0);
	}
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, TC_ROOT, H(4, 0), NULL), 0);
}

/* lo, whose default is the built-in no-queue discipline, takes a root
 * FIFO and gets its default back. */
static void loopback_root(void)
{
	const int saved = ifindex;
	ifindex = if_index("lo");
	CHECK(ifindex > 0);
	uint32_t hs[4];
	CHECK_EQ(dump_handles(hs, 4), 0);
	CHECK_EQ(tc_fifo(NLM_F_CREATE_ | NLM_F_EXCL_, TC_ROOT, H(0x30, 0), "pfifo", 1000), 0);
	CHECK_EQ(bb("tc qdisc show dev lo"), 0);
	CHECK(strstr(out, "qdisc pfifo 30: root refcnt 2") != NULL);
	CHECK_EQ(tc_req(RTM_DELQDISC_, 0, TC_ROOT, H(0x30, 0), NULL), 0);
	CHECK_EQ(dump_handles(hs, 4), 0);
	ifindex = saved;
}

int main(void)
{
	if (access("/bin/busybox", X_OK) != 0) {
		printf("tc_qdisc: no busybox\n");
		return 1;
	}
	mkdir("/proc", 0555);
	if (access("/proc/self", F_OK) != 0)
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
	CHECK_EQ(add_pair(DEV, "tcq1"), 0);
	/* The bytes the disciplines count are the test's own frames. */
	CHECK_EQ(no_ipv6_on(DEV), 0);
	CHECK_EQ(bb("ip link set %s up", DEV), 0);
	ifindex = if_index(DEV);
	CHECK(ifindex > 0);
	add_replace_change_delete();
	estimator();
	grafting();
	rate_tables();
	actions();
	hostile();
	psched_file();
	loopback_root();
	CHECK_EQ(bb("ip link del %s", DEV), 0);
	return check_result();
}
