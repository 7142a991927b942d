/*
 * Routing netlink of the bridge family (7) on devices that keep no
 * forwarding table of their own: entries added for the device itself land
 * on its address lists and come back in a RTM_GETNEIGH dump; bad entry
 * requests get their errors; a RTM_GETLINK dump lists the test pair's ends
 * as bridge-family links and leaves lo out.
 *
 * The netlink records are written out here: the host's kernel headers are
 * no reference for this system's.
 */
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "check.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

enum {
	AF_BRIDGE_ = 7,
	IFLA_OPERSTATE_ = 16, IFLA_AF_SPEC_ = 26,
	IFLA_BRIDGE_FLAGS_ = 0, IFLA_BRIDGE_MODE_ = 1,
};

static int link_index(const char *name)
{
	if (bb("ip link show %s", name) != 0)
		return 0;
	return atoi(out);
}

/* A forwarding-database request; lladdr_len 0 leaves the address out. */
static int fdb_request(int type, int flags, int ifindex, unsigned char ndm_flags, unsigned short state,
		       const unsigned char *lladdr, int lladdr_len)
{
	int fd = nl_socket();
	struct msg m;
	struct ndmsg_ *ndm = msg_start(&m, type, flags, sizeof(struct ndmsg_));
	ndm->family = AF_BRIDGE_;
	ndm->ifindex = ifindex;
	ndm->flags = ndm_flags;
	ndm->state = state;
	if (lladdr_len)
		msg_attr(&m, NDA_LLADDR_, lladdr, lladdr_len);
	return msg_request_and_close(fd, &m);
}

/* What a dump said about one device: its entries' addresses, or for a
 * link dump whether it came and its bridge attributes. */
struct seen {
	int entries;
	unsigned char addrs[8][6];
	int bad_entries; /* entries of the device not marked static and own */
	int links;
	int bridge_flags, bridge_mode, operstate;
};

static const struct nlattr_ *attr_next(const struct nlattr_ *a) { return (const void *)((const char *)a + ((a->len + 3) & ~3)); }

static void read_entry(const struct nlmsghdr_ *h, int ifindex, struct seen *s)
{
	const struct ndmsg_ *ndm = (const void *)(h + 1);
	if (ndm->ifindex != ifindex)
		return;
	if (ndm->family != AF_BRIDGE_ || ndm->state != NUD_PERMANENT_ || ndm->flags != NTF_SELF_)
		s->bad_entries++;
	const char *end = (const char *)h + h->len;
	for (const struct nlattr_ *a = (const void *)(ndm + 1); (const char *)a + 4 <= end && a->len >= 4; a = attr_next(a))
		if (a->type == NDA_LLADDR_ && a->len == 10 && s->entries < 8)
			memcpy(s->addrs[s->entries++], a + 1, 6);
}

static void read_link(const struct nlmsghdr_ *h, int ifindex, struct seen *s)
{
	const struct ifinfomsg_ *ifm = (const void *)(h + 1);
	if (ifm->index != ifindex)
		return;
	if (ifm->family == AF_BRIDGE_)
		s->links++;
	const char *end = (const char *)h + h->len;
	for (const struct nlattr_ *a = (const void *)(ifm + 1); (const char *)a + 4 <= end && a->len >= 4; a = attr_next(a)) {
		if (a->type == IFLA_OPERSTATE_)
			s->operstate = *(const unsigned char *)(a + 1);
		if ((a->type & 0x7fff) != IFLA_AF_SPEC_)
			continue;
		const char *nend = (const char *)a + a->len;
		for (const struct nlattr_ *n = a + 1; (const char *)n + 4 <= nend && n->len >= 4; n = attr_next(n)) {
			if (n->type == IFLA_BRIDGE_FLAGS_)
				s->bridge_flags = *(const uint16_t *)(n + 1);
			if (n->type == IFLA_BRIDGE_MODE_)
				s->bridge_mode = *(const uint16_t *)(n + 1);
		}
	}
}

/* Dumps `type` of the bridge family and reads what concerns ifindex. The
 * socket's buffer is kept small so a dump spans several reads. */
static int bridge_dump(int type, int ifindex, struct seen *s)
{
	memset(s, 0, sizeof(*s));
	int fd = nl_socket();
	struct msg m;
	struct ifinfomsg_ *ifm = msg_start(&m, type, NLM_F_DUMP_, sizeof(struct ifinfomsg_));
	ifm->family = AF_BRIDGE_;
	m.nlh.flags &= (uint16_t)~NLM_F_ACK_;
	if (send(fd, m.buf, m.nlh.len, 0) != (long)m.nlh.len) {
		close(fd);
		return -1;
	}
	static unsigned char reply[32768];
	for (;;) {
		long n = recv(fd, reply, sizeof(reply), 0);
		if (n < 16) {
			close(fd);
			return -2;
		}
		for (long off = 0; off + 16 <= n;) {
			const struct nlmsghdr_ *h = (const void *)(reply + off);
			if (h->len < 16) {
				close(fd);
				return -3;
			}
			if (h->type == NLMSG_DONE_) {
				close(fd);
				return 0;
			}
			if (h->type == NLMSG_ERROR_) {
				close(fd);
				return *(const int *)(h + 1);
			}
			if (h->type == RTM_NEWNEIGH_)
				read_entry(h, ifindex, s);
			else if (h->type == RTM_NEWLINK_)
				read_link(h, ifindex, s);
			off += (h->len + 3) & ~3U;
		}
	}
}

static int has_addr(const struct seen *s, const unsigned char *addr)
{
	for (int i = 0; i < s->entries; i++)
		if (!memcmp(s->addrs[i], addr, 6))
			return 1;
	return 0;
}

static const unsigned char uc_addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
static const unsigned char mc_addr[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
static const unsigned char link_local[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
static const unsigned char long_addr[8] = {0x02, 1, 2, 3, 4, 5, 6, 7};

/* The entries among those this test adds; the device also lists the
 * groups its protocols joined (IPv6's all-nodes group, say). */
static int own_entries(const struct seen *s)
{
	const unsigned char *own[] = {uc_addr, mc_addr, link_local};
	int n = 0;
	for (int i = 0; i < s->entries; i++)
		for (size_t j = 0; j < sizeof(own) / sizeof(own[0]); j++)
			n += !memcmp(s->addrs[i], own[j], 6);
	return n;
}

static void forwarding_entries(void)
{
	CHECK_EQ(bb("ip link add fa type tpair"), 0);
	int fa = link_index("fa");
	CHECK(fa > 0);
	struct {
		const char *what;
		int type, flags, ifindex;
		unsigned char ndm_flags;
		unsigned short state;
		const unsigned char *addr;
		int addr_len;
		int err;
	} cases[] = {
		{"own unicast entry", RTM_NEWNEIGH_, 0, fa, NTF_SELF_, NUD_PERMANENT_, uc_addr, 6, 0},
		{"the same again", RTM_NEWNEIGH_, 0, fa, NTF_SELF_, NUD_PERMANENT_, uc_addr, 6, 0},
		{"the same, exclusive", RTM_NEWNEIGH_, NLM_F_EXCL_, fa, NTF_SELF_, NUD_PERMANENT_, uc_addr, 6, -EEXIST},
		{"multicast entry", RTM_NEWNEIGH_, 0, fa, NTF_SELF_, NUD_PERMANENT_, mc_addr, 6, 0},
		{"link-local group entry", RTM_NEWNEIGH_, 0, fa, NTF_SELF_, 0, link_local, 6, 0},
		{"not a static entry", RTM_NEWNEIGH_, 0, fa, NTF_SELF_, NUD_REACHABLE_, uc_addr, 6, -EINVAL},
		{"for the master of a device that is no port", RTM_NEWNEIGH_, 0, fa, 0, NUD_PERMANENT_, uc_addr, 6,
		 -EOPNOTSUPP},
		{"explicitly for the master", RTM_NEWNEIGH_, 0, fa, NTF_MASTER_, NUD_PERMANENT_, uc_addr, 6, -EOPNOTSUPP},
		{"no device", RTM_NEWNEIGH_, 0, 0, NTF_SELF_, NUD_PERMANENT_, uc_addr, 6, -EINVAL},
		{"unknown device", RTM_NEWNEIGH_, 0, 99999, NTF_SELF_, NUD_PERMANENT_, uc_addr, 6, -ENODEV},
		{"an 8-byte address", RTM_NEWNEIGH_, 0, fa, NTF_SELF_, NUD_PERMANENT_, long_addr, 8, -EINVAL},
		{"no address", RTM_NEWNEIGH_, 0, fa, NTF_SELF_, NUD_PERMANENT_, NULL, 0, -EINVAL},
		{"removal without the static state", RTM_DELNEIGH_, 0, fa, NTF_SELF_, 0, mc_addr, 6, -EINVAL},
		{"removal of the multicast entry", RTM_DELNEIGH_, 0, fa, NTF_SELF_, NUD_PERMANENT_, mc_addr, 6, 0},
		{"removal of what is gone", RTM_DELNEIGH_, 0, fa, NTF_SELF_, NUD_PERMANENT_, mc_addr, 6, -ENOENT},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = fdb_request(cases[i].type, cases[i].flags, cases[i].ifindex, cases[i].ndm_flags, cases[i].state,
				      cases[i].addr, cases[i].addr_len);
		if (err != cases[i].err) {
			printf("%s: %d, expected %d\n", cases[i].what, err, cases[i].err);
			check_failures++;
		}
	}
	/* A short request is refused before anything is read. */
	int fd = nl_socket();
	struct msg m;
	msg_start(&m, RTM_NEWNEIGH_, 0, 4);
	m.buf[16] = AF_BRIDGE_;
	CHECK_EQ(msg_request(fd, &m), -EINVAL);
	close(fd);

	struct seen s;
	CHECK_EQ(bridge_dump(RTM_GETNEIGH_, fa, &s), 0);
	CHECK_EQ(own_entries(&s), 2);
	CHECK(has_addr(&s, uc_addr));
	CHECK(has_addr(&s, link_local));
	CHECK(!has_addr(&s, mc_addr));
	CHECK_EQ(s.bad_entries, 0);

	CHECK_EQ(fdb_request(RTM_DELNEIGH_, 0, fa, NTF_SELF_, NUD_PERMANENT_, uc_addr, 6), 0);
	CHECK_EQ(bridge_dump(RTM_GETNEIGH_, fa, &s), 0);
	CHECK_EQ(own_entries(&s), 1);
	CHECK(!has_addr(&s, uc_addr));
	CHECK_EQ(bb("ip link del fa"), 0);
}

static void bridge_links(void)
{
	CHECK_EQ(bb("ip link add ba type tpair"), 0);
	CHECK_EQ(bb("ip link set ba up"), 0);
	int ba = link_index("ba");
	CHECK(ba > 0);
	struct seen s;
	CHECK_EQ(bridge_dump(RTM_GETLINK_, ba, &s), 0);
	CHECK_EQ(s.links, 1);
	CHECK_EQ(s.bridge_flags, 2); /* the device itself */
	CHECK_EQ(s.bridge_mode, 0);
	/* lo has no bridge-link operation: the dump leaves it out. */
	CHECK_EQ(bridge_dump(RTM_GETLINK_, 1, &s), 0);
	CHECK_EQ(s.links, 0);
	/* A down end reports its state as down (2). */
	CHECK_EQ(bb("ip link set ba down"), 0);
	CHECK_EQ(bridge_dump(RTM_GETLINK_, ba, &s), 0);
	CHECK_EQ(s.links, 1);
	CHECK_EQ(s.operstate, 2);
	CHECK_EQ(bb("ip link del ba"), 0);
}

int main(void)
{
	if (access("/bin/busybox", X_OK) != 0) {
		printf("links_bridge: no busybox\n");
		return 1;
	}
	forwarding_entries();
	bridge_links();
	return check_result();
}
