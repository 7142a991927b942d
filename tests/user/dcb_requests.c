/*
 * Data-centre bridging over routing netlink on the test pair: settings
 * read back as they were set (state, priority groups, flow control,
 * class counts, the exchange mode, the IEEE records), the system
 * application table through CEE and IEEE requests, change notifications
 * on the DCB group, and the requests that must be refused: bad commands,
 * missing or short attributes, devices without DCB, sets without the
 * capability.
 */
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capabilities.h"
#include "check.h"
#include "link_request.h"
#include "netlink_msg.h"

enum {
	RTM_GETDCB_ = 78, RTM_SETDCB_ = 79, RTNLGRP_DCB_ = 23,
	CAP_NET_ADMIN_ = 12,
	/* commands */
	GSTATE = 1, SSTATE = 2, PGTX_GCFG = 3, PGTX_SCFG = 4, PFC_GCFG = 7, PFC_SCFG = 8, GPERM_HWADDR = 10,
	GCAP = 11, GNUMTCS = 12, SNUMTCS = 13, GAPP = 18, SAPP = 19, IEEE_SET = 20, IEEE_GET = 21, GDCBX = 22,
	SDCBX = 23, CEE_GET = 26, IEEE_DEL = 27,
	/* top-level attributes */
	A_IFNAME = 1, A_STATE = 2, A_PFC_CFG = 4, A_PG_CFG = 6, A_PERM_HWADDR = 8, A_CAP = 9, A_NUMTCS = 10,
	A_APP = 12, A_IEEE = 13, A_DCBX = 14, A_CEE = 16,
	/* nested */
	PG_TC_0 = 1, PG_TC_ALL = 10, PG_BW_ID_0 = 11, PG_BW_ID_ALL = 20, TC_PGID = 1, TC_BW_PCT = 4,
	PFC_UP_ALL = 9, CAP_ALL = 1, CAP_PG = 2, CAP_UP2TC = 4, NUMTCS_ALL = 1, NUMTCS_PG = 2, NUMTCS_PFC = 3,
	APP_IDTYPE = 1, APP_ID = 2, APP_PRIORITY = 3, IEEE_ETS = 1, IEEE_APP_TABLE = 3, IEEE_APP = 1,
	CEE_PEER_APP_TABLE = 3, CEE_TX_PG = 4,
};

#define PAIR "dcba"
#define PEER "dcbb"

struct ets_ {
	uint8_t willing, ets_cap, cbs, tc_tx_bw[8], tc_rx_bw[8], tc_tsa[8], prio_tc[8], tc_reco_bw[8],
		tc_reco_tsa[8], reco_prio_tc[8];
};
_Static_assert(sizeof(struct ets_) == 59, "ieee_ets");

struct app_ {
	uint8_t selector, priority;
	uint16_t protocol;
};

static unsigned char reply[8192];

/* A DCB request: the message, its command and the interface. */
static void *dcb_start(struct msg *m, int type, int cmd, const char *ifname)
{
	unsigned char *dcb = msg_start(m, type, 0, 4);
	m->nlh.flags = 1; /* a request; the answer is the reply or an error */
	dcb[1] = (unsigned char)cmd;
	if (ifname)
		msg_str(m, A_IFNAME, ifname);
	return dcb;
}

/* Sends and reads the answer: 0 with the reply in `reply`, or -errno. */
static int dcb_exchange(int fd, struct msg *m)
{
	if (send(fd, m->buf, m->nlh.len, 0) != (long)m->nlh.len)
		return -1000 - errno;
	long n = recv(fd, reply, sizeof(reply), 0);
	if (n < 16)
		return -2000 - errno;
	struct nlmsghdr_ *h = (struct nlmsghdr_ *)reply;
	if (h->type == NLMSG_ERROR_)
		return *(int *)(h + 1);
	return h->type == RTM_GETDCB_ || h->type == RTM_SETDCB_ ? 0 : -4000;
}

/* An attribute of type `type` among those at [start, end), or NULL. */
static struct nlattr_ *find(unsigned char *start, unsigned char *end, int type)
{
	while (start + 4 <= end) {
		struct nlattr_ *a = (struct nlattr_ *)start;
		if (a->len < 4)
			return NULL;
		if ((a->type & 0x3fff) == type)
			return a;
		start += (a->len + 3) & ~3;
	}
	return NULL;
}

static struct nlattr_ *top(int type)
{
	struct nlmsghdr_ *h = (struct nlmsghdr_ *)reply;
	return find(reply + 20, reply + h->len, type);
}

static struct nlattr_ *inner(struct nlattr_ *nest, int type)
{
	return nest ? find((unsigned char *)(nest + 1), (unsigned char *)nest + nest->len, type) : NULL;
}

static int count_in(struct nlattr_ *nest)
{
	int n = 0;
	unsigned char *p = (unsigned char *)(nest + 1), *end = (unsigned char *)nest + nest->len;
	while (p + 4 <= end) {
		n++;
		p += (((struct nlattr_ *)p)->len + 3) & ~3;
	}
	return n;
}

static int u8_of(struct nlattr_ *a)
{
	return a ? *(uint8_t *)(a + 1) : -1;
}

static int simple(int fd, int type, int cmd, int attr, uint8_t value)
{
	struct msg m;
	dcb_start(&m, type, cmd, PAIR);
	if (attr)
		msg_attr(&m, attr, &value, 1);
	return dcb_exchange(fd, &m);
}

static void refused(int fd)
{
	static const struct {
		const char *what;
		int cmd;
		const char *ifname;
		int err;
	} cases[] = {
		{"a command past the last", 28, PAIR, -EINVAL},
		{"no handler", 0, PAIR, -EOPNOTSUPP},
		{"no interface", GSTATE, NULL, -EINVAL},
		{"no such interface", GSTATE, "nodcb0", -ENODEV},
		{"a device without DCB", GSTATE, "lo", -EOPNOTSUPP},
		{"a set without its attribute", SSTATE, PAIR, -EINVAL},
		{"priority groups without their nest", PGTX_GCFG, PAIR, -EINVAL},
		{"an IEEE set without its nest", IEEE_SET, PAIR, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct msg m;
		dcb_start(&m, cases[i].cmd == SSTATE || cases[i].cmd == IEEE_SET ? RTM_SETDCB_ : RTM_GETDCB_,
			  cases[i].cmd, cases[i].ifname);
		int err = dcb_exchange(fd, &m);
		if (err != cases[i].err) {
			printf("dcb_requests: %s gave %d, expected %d\n", cases[i].what, err, cases[i].err);
			CHECK(!"refused request");
		}
	}
	/* A message shorter than its DCB header. */
	struct msg m;
	dcb_start(&m, RTM_GETDCB_, GSTATE, NULL);
	m.nlh.len = 18;
	CHECK_EQ(dcb_exchange(fd, &m), -EINVAL);
	/* A u8 attribute with no byte. */
	dcb_start(&m, RTM_SETDCB_, SSTATE, PAIR);
	msg_attr(&m, A_STATE, NULL, 0);
	CHECK(dcb_exchange(fd, &m) < 0);
	/* An ETS record shorter than the record. */
	dcb_start(&m, RTM_SETDCB_, IEEE_SET, PAIR);
	msg_begin(&m, A_IEEE);
	msg_attr(&m, IEEE_ETS, "short", 5);
	msg_end(&m);
	CHECK(dcb_exchange(fd, &m) < 0);

	/* Without the capability a get goes through and a set does not, in
	 * whichever message type the set command comes. */
	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(CAP_NET_ADMIN_))
			_exit(2);
		int failed = simple(fd, RTM_GETDCB_, GSTATE, 0, 0) != 0;
		failed |= simple(fd, RTM_SETDCB_, SSTATE, A_STATE, 1) != -EPERM;
		failed |= simple(fd, RTM_SETDCB_, GSTATE, 0, 0) != -EPERM;
		/* A set command in a get message changes as much: refused too. */
		failed |= simple(fd, RTM_GETDCB_, SSTATE, A_STATE, 1) != -EPERM;
		failed |= simple(fd, RTM_GETDCB_, SDCBX, A_DCBX, 4) != -EPERM;
		_exit(failed);
	}
	CHECK_CHILD_OK(pid);
}

static void settings(int fd)
{
	CHECK_EQ(simple(fd, RTM_SETDCB_, SSTATE, A_STATE, 1), 0);
	CHECK_EQ(u8_of(top(A_STATE)), 0);
	CHECK_EQ(simple(fd, RTM_GETDCB_, GSTATE, 0, 0), 0);
	CHECK_EQ(u8_of(top(A_STATE)), 1);

	/* Priority groups: class 0 in group 2 with half the bandwidth. */
	struct msg m;
	dcb_start(&m, RTM_SETDCB_, PGTX_SCFG, PAIR);
	msg_begin(&m, A_PG_CFG);
	msg_begin(&m, PG_TC_0);
	uint8_t v = 2;
	msg_attr(&m, TC_PGID, &v, 1);
	v = 50;
	msg_attr(&m, TC_BW_PCT, &v, 1);
	msg_end(&m);
	v = 60;
	msg_attr(&m, PG_BW_ID_0, &v, 1);
	msg_end(&m);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	/* Every class asked for its group only. */
	dcb_start(&m, RTM_GETDCB_, PGTX_GCFG, PAIR);
	msg_begin(&m, A_PG_CFG);
	msg_begin(&m, PG_TC_ALL);
	v = 0;
	msg_attr(&m, TC_PGID, &v, 1);
	msg_end(&m);
	msg_attr(&m, PG_BW_ID_ALL, NULL, 0);
	msg_end(&m);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	struct nlattr_ *pg = top(A_PG_CFG);
	CHECK(pg != NULL);
	if (pg) {
		CHECK_EQ(count_in(pg), 16);
		CHECK_EQ(count_in(inner(pg, PG_TC_0 + 7)), 1);
		CHECK_EQ(u8_of(inner(inner(pg, PG_TC_0), TC_PGID)), 2);
		CHECK(inner(inner(pg, PG_TC_0), TC_BW_PCT) == NULL);
		CHECK_EQ(u8_of(inner(pg, PG_BW_ID_0)), 60);
	}

	/* Flow control on priority 3. */
	dcb_start(&m, RTM_SETDCB_, PFC_SCFG, PAIR);
	msg_begin(&m, A_PFC_CFG);
	v = 1;
	msg_attr(&m, 4, &v, 1);
	msg_end(&m);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	dcb_start(&m, RTM_GETDCB_, PFC_GCFG, PAIR);
	msg_begin(&m, A_PFC_CFG);
	msg_attr(&m, PFC_UP_ALL, NULL, 0);
	msg_end(&m);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	CHECK_EQ(count_in(top(A_PFC_CFG)), 8);
	CHECK_EQ(u8_of(inner(top(A_PFC_CFG), 4)), 1);
	CHECK_EQ(u8_of(inner(top(A_PFC_CFG), 3)), 0);

	/* Class counts: 4 taken, 0 refused (reply 1). */
	static const struct {
		uint8_t count;
		int reply;
	} counts[] = {{4, 0}, {0, 1}};
	for (unsigned i = 0; i < 2; i++) {
		dcb_start(&m, RTM_SETDCB_, SNUMTCS, PAIR);
		msg_begin(&m, A_NUMTCS);
		msg_attr(&m, NUMTCS_PG, &counts[i].count, 1);
		msg_end(&m);
		CHECK_EQ(dcb_exchange(fd, &m), 0);
		CHECK_EQ(u8_of(top(A_NUMTCS)), counts[i].reply);
	}
	dcb_start(&m, RTM_GETDCB_, GNUMTCS, PAIR);
	msg_begin(&m, A_NUMTCS);
	msg_attr(&m, NUMTCS_ALL, NULL, 0);
	msg_end(&m);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	CHECK_EQ(u8_of(inner(top(A_NUMTCS), NUMTCS_PG)), 4);
	CHECK_EQ(u8_of(inner(top(A_NUMTCS), NUMTCS_PFC)), 8);

	/* Capabilities the driver does not answer are left out. */
	dcb_start(&m, RTM_GETDCB_, GCAP, PAIR);
	msg_begin(&m, A_CAP);
	msg_attr(&m, CAP_ALL, NULL, 0);
	msg_end(&m);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	CHECK_EQ(u8_of(inner(top(A_CAP), CAP_PG)), 1);
	CHECK(inner(top(A_CAP), CAP_UP2TC) == NULL);

	/* The exchange mode: CEE, host-managed. */
	CHECK_EQ(simple(fd, RTM_SETDCB_, SDCBX, A_DCBX, 0x5), 0);
	CHECK_EQ(u8_of(top(A_DCBX)), 0);
	CHECK_EQ(simple(fd, RTM_GETDCB_, GDCBX, 0, 0), 0);
	CHECK_EQ(u8_of(top(A_DCBX)), 0x5);

	CHECK_EQ(simple(fd, RTM_GETDCB_, GPERM_HWADDR, 0, 0), 0);
	CHECK(top(A_PERM_HWADDR) != NULL && top(A_PERM_HWADDR)->len == 4 + 32);
}

static int cee_app(int fd, int type, int cmd, uint8_t idtype, uint16_t id, int priority)
{
	struct msg m;
	dcb_start(&m, type, cmd, PAIR);
	msg_begin(&m, A_APP);
	msg_attr(&m, APP_IDTYPE, &idtype, 1);
	msg_attr(&m, APP_ID, &id, 2);
	if (priority >= 0) {
		uint8_t p = (uint8_t)priority;
		msg_attr(&m, APP_PRIORITY, &p, 1);
	}
	msg_end(&m);
	return dcb_exchange(fd, &m);
}

static int ieee_apps(int fd, int cmd, const struct ets_ *ets, const struct app_ *app)
{
	struct msg m;
	dcb_start(&m, RTM_SETDCB_, cmd, PAIR);
	msg_begin(&m, A_IEEE);
	if (ets)
		msg_attr(&m, IEEE_ETS, ets, sizeof(*ets));
	msg_begin(&m, IEEE_APP_TABLE);
	msg_attr(&m, IEEE_APP, app, sizeof(*app));
	msg_end(&m);
	msg_end(&m);
	int err = dcb_exchange(fd, &m);
	return err ? err : u8_of(top(A_IEEE));
}

static void applications(int fd, int listener)
{
	/* CEE: an ethertype at priority 3, then removed by priority 0. */
	CHECK_EQ(cee_app(fd, RTM_SETDCB_, SAPP, 0, 0x8906, 3), 0);
	CHECK_EQ(u8_of(top(A_APP)), 0);
	CHECK_EQ(cee_app(fd, RTM_GETDCB_, GAPP, 0, 0x8906, -1), 0);
	CHECK_EQ(u8_of(inner(top(A_APP), APP_PRIORITY)), 3);
	CHECK_EQ(cee_app(fd, RTM_SETDCB_, SAPP, 0, 0x8906, 0), 0);
	CHECK_EQ(cee_app(fd, RTM_GETDCB_, GAPP, 0, 0x8906, -1), 0);
	CHECK_EQ(u8_of(inner(top(A_APP), APP_PRIORITY)), 0);
	CHECK_EQ(cee_app(fd, RTM_GETDCB_, GAPP, 2, 80, -1), -EINVAL);
	CHECK_EQ(cee_app(fd, RTM_SETDCB_, SAPP, 0, 80, -1), -EINVAL);

	/* IEEE: an entry added once; twice is EEXIST (low byte in the reply). */
	struct ets_ ets = {0};
	ets.tc_tsa[0] = ets.tc_tsa[1] = 2;
	ets.tc_tx_bw[0] = 30;
	ets.tc_tx_bw[1] = 70;
	ets.prio_tc[5] = 1;
	const struct app_ app = {2, 4, 3260};
	CHECK_EQ(ieee_apps(fd, IEEE_SET, &ets, &app), 0);
	CHECK_EQ(ieee_apps(fd, IEEE_SET, NULL, &app), (uint8_t)-EEXIST);
	/* The change was announced on the DCB group. */
	unsigned char note[8192];
	long n;
	do { /* the application changes before it were announced too */
		n = recv(listener, note, sizeof(note), 0);
	} while (n >= 20 && note[17] != IEEE_SET);
	CHECK(n >= 20);
	CHECK_EQ(((struct nlmsghdr_ *)note)->type, RTM_SETDCB_);

	struct msg m;
	dcb_start(&m, RTM_GETDCB_, IEEE_GET, PAIR);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	struct nlattr_ *ieee = top(A_IEEE);
	CHECK(ieee != NULL);
	struct nlattr_ *got = inner(ieee, IEEE_ETS);
	CHECK(got && !memcmp(((struct ets_ *)(got + 1))->tc_tx_bw, ets.tc_tx_bw, 8));
	struct nlattr_ *table = inner(ieee, IEEE_APP_TABLE);
	CHECK(table && count_in(table) == 1);
	struct nlattr_ *entry = inner(table, IEEE_APP);
	CHECK(entry && !memcmp(entry + 1, &app, sizeof(app)));
	CHECK(top(A_DCBX) != NULL);

	/* An ETS whose bandwidths do not add up fails, and stops the rest. */
	struct ets_ bad = ets;
	bad.tc_tx_bw[1] = 10;
	const struct app_ other = {2, 5, 3261};
	CHECK_EQ(ieee_apps(fd, IEEE_SET, &bad, &other), (uint8_t)-EINVAL);
	dcb_start(&m, RTM_GETDCB_, IEEE_GET, PAIR);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	CHECK_EQ(count_in(inner(top(A_IEEE), IEEE_APP_TABLE)), 1);

	CHECK_EQ(ieee_apps(fd, IEEE_DEL, NULL, &app), 0);
	CHECK_EQ(ieee_apps(fd, IEEE_DEL, NULL, &app), (uint8_t)-ENOENT);

	/* The CEE view: its nest with the peer's application entry. */
	dcb_start(&m, RTM_GETDCB_, CEE_GET, PAIR);
	CHECK_EQ(dcb_exchange(fd, &m), 0);
	struct nlattr_ *cee = top(A_CEE);
	CHECK(cee != NULL);
	CHECK(inner(cee, CEE_TX_PG) != NULL);
	CHECK(inner(cee, CEE_PEER_APP_TABLE) != NULL);
}

int main(void)
{
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(add_pair(PAIR, PEER), 0);
	int fd = nl_socket();
	int listener = nl_listener(RTNLGRP_DCB_);
	refused(fd);
	settings(fd);
	applications(fd, listener);
	close(listener);
	close(fd);
	return check_result();
}
