/*
 * A device's neighbour settings and entries seen from user space, in a
 * network namespace of its own: "unres_qlen" and "unres_qlen_bytes" are
 * one limit in two units; a packet limit set through routing netlink
 * that is too large for the byte limit gives the largest byte limit; a
 * new-neighbour request without the replace flag cannot change a valid
 * entry's address but can change its state; a permanent entry can be
 * deleted and then shows failed (or is gone); a proxy entry without a
 * device is listed with interface index 0.
 *
 * The records are written out here: the host's kernel headers are no
 * reference for this system's.
 */
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>

#include "check.h"
#include "file_check.h"
#include "file_text.h"
#include "test_mounts.h"
#include "tpair_debug.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"

enum {
	RTM_SETNEIGHTBL_ = 67,
	NDTA_NAME_ = 1, NDTA_PARMS_ = 6,
	NDTPA_IFINDEX_ = 1, NDTPA_QUEUE_LEN_ = 8,
	NUD_FAILED_ = 0x20, NUD_NOARP_ = 0x40,
};

#define SETTINGS "/proc/sys/net/ipv4/neigh/nsa/"

static void queue_limit_in_two_units(void)
{
	CHECK_OK(write_text(SETTINGS "unres_qlen", "10"));
	check_file_text(SETTINGS "unres_qlen_bytes", "20900\n");
	CHECK_OK(write_text(SETTINGS "unres_qlen_bytes", "65536"));
	check_file_text(SETTINGS "unres_qlen", "31\n");
	/* Out of range: refused, the limit kept. */
	CHECK(write_text(SETTINGS "unres_qlen", "1027505") < 0);
	CHECK(write_text(SETTINGS "ucast_solicit", "-1") < 0);
	check_file_text(SETTINGS "unres_qlen_bytes", "65536\n");
}

/* Sets the device set's queue limit in packets through routing netlink. */
static int set_queue_len(int ifindex, uint32_t packets)
{
	struct msg m;
	unsigned char *ndtm = msg_start(&m, RTM_SETNEIGHTBL_, 0, 4);
	ndtm[0] = AF_INET;
	msg_str(&m, NDTA_NAME_, "arp_cache");
	msg_begin(&m, NDTA_PARMS_);
	msg_u32(&m, NDTPA_IFINDEX_, (uint32_t)ifindex);
	msg_u32(&m, NDTPA_QUEUE_LEN_, packets);
	msg_end(&m);
	return msg_request_and_close(nl_socket(), &m);
}

static void packet_limit_too_large_for_bytes(int ifindex)
{
	CHECK_EQ(set_queue_len(ifindex, 3), 0);
	check_file_text(SETTINGS "unres_qlen_bytes", "6270\n");
	/* 0xffffffff packets of 2090 bytes do not fit: the largest limit. */
	CHECK_EQ(set_queue_len(ifindex, 0xffffffffu), 0);
	check_file_text(SETTINGS "unres_qlen_bytes", "2147483647\n");
	CHECK_OK(write_text(SETTINGS "unres_qlen_bytes", "65536"));
}

/* The entry for dst on ifindex (proxy entries when proxy is set), as the
 * dump shows it: 1 with its state, flags and address filled, 0 when the
 * dump has none, -1 on a failed dump. */
struct shown {
	int state, flags, ifindex;
	unsigned char lladdr[6];
};

struct entry_search {
	int ifindex;
	uint32_t dst;
	struct shown *out;
	int found;
};

static void entry_seen(const struct nlmsghdr_ *h, void *ctx)
{
	struct entry_search *q = ctx;
	const struct ndmsg_ *e = (const struct ndmsg_ *)(h + 1);
	int match = 0;
	struct shown s = {e->state, e->flags, e->ifindex, {0}};
	for (unsigned a = 16 + sizeof(*e); a + 4 <= h->len;) {
		const struct nlattr_ *at = (const struct nlattr_ *)((const unsigned char *)h + a);
		if (at->len < 4)
			break;
		if (at->type == NDA_DST_ && at->len == 8 && !memcmp(at + 1, &q->dst, 4))
			match = 1;
		if (at->type == NDA_LLADDR_ && at->len == 10)
			memcpy(s.lladdr, at + 1, 6);
		a += (at->len + 3u) & ~3u;
	}
	if (match && e->ifindex == q->ifindex) {
		*q->out = s;
		q->found = 1;
	}
}

static int find_entry(int ifindex, uint32_t dst, int proxy, struct shown *out)
{
	struct msg m;
	struct ndmsg_ *ndm = msg_start(&m, RTM_GETNEIGH_, 0, sizeof(*ndm));
	ndm->family = AF_INET;
	ndm->flags = proxy ? NTF_PROXY_ : 0;
	struct entry_search q = {ifindex, dst, out, 0};
	if (msg_dump(nl_socket(), &m, 32768, entry_seen, &q))
		return -1;
	return q.found;
}

static int neigh_request(int type, int flags, int ifindex, uint32_t dst, int state, int ndm_flags,
			 const unsigned char *mac)
{
	struct msg m;
	struct ndmsg_ *ndm = msg_start(&m, type, flags, sizeof(*ndm));
	ndm->family = AF_INET;
	ndm->ifindex = ifindex;
	ndm->state = (unsigned short)state;
	ndm->flags = (unsigned char)ndm_flags;
	msg_attr(&m, NDA_DST_, &dst, 4);
	if (mac)
		msg_attr(&m, NDA_LLADDR_, mac, 6);
	return msg_request_and_close(nl_socket(), &m);
}

static void entries_keep_their_address_without_replace(int ifindex)
{
	static const unsigned char first[6] = {2, 0, 0, 0, 0x11, 1};
	static const unsigned char second[6] = {2, 0, 0, 0, 0x22, 2};
	const uint32_t dst = htonl(0x0a4d0009); /* 10.77.0.9 */
	struct shown s;

	CHECK_EQ(neigh_request(RTM_NEWNEIGH_, NLM_F_CREATE_ | NLM_F_EXCL_, ifindex, dst, NUD_PERMANENT_, 0, first),
		 0);
	CHECK_EQ(neigh_request(RTM_NEWNEIGH_, NLM_F_CREATE_ | NLM_F_EXCL_, ifindex, dst, NUD_PERMANENT_, 0, first),
		 -EEXIST);
	/* Without the replace flag a new address is refused, state and all. */
	CHECK_EQ(neigh_request(RTM_NEWNEIGH_, 0, ifindex, dst, NUD_REACHABLE_, 0, second), 0);
	CHECK_EQ(find_entry(ifindex, dst, 0, &s), 1);
	CHECK_EQ(s.state, NUD_PERMANENT_);
	CHECK(!memcmp(s.lladdr, first, 6));
	/* Without an address the state changes. */
	CHECK_EQ(neigh_request(RTM_NEWNEIGH_, 0, ifindex, dst, NUD_NOARP_, 0, NULL), 0);
	CHECK_EQ(find_entry(ifindex, dst, 0, &s), 1);
	CHECK_EQ(s.state, NUD_NOARP_);
	CHECK(!memcmp(s.lladdr, first, 6));
	/* With it the address changes too. */
	CHECK_EQ(neigh_request(RTM_NEWNEIGH_, NLM_F_REPLACE_, ifindex, dst, NUD_PERMANENT_, 0, second), 0);
	CHECK_EQ(find_entry(ifindex, dst, 0, &s), 1);
	CHECK_EQ(s.state, NUD_PERMANENT_);
	CHECK(!memcmp(s.lladdr, second, 6));

	/* A permanent entry can be deleted: failed until collection takes it. */
	CHECK_EQ(neigh_request(RTM_DELNEIGH_, 0, ifindex, dst, 0, 0, NULL), 0);
	int left = find_entry(ifindex, dst, 0, &s);
	CHECK(left == 0 || (left == 1 && s.state == NUD_FAILED_));
	CHECK_EQ(neigh_request(RTM_NEWNEIGH_, 0, ifindex, htonl(0x0a4d000a), NUD_PERMANENT_, 0, first), -ENOENT);
}

static void proxy_entry_without_device(void)
{
	const uint32_t dst = htonl(0x0a4d0063); /* 10.77.0.99 */
	struct shown s;
	CHECK_EQ(neigh_request(RTM_NEWNEIGH_, NLM_F_CREATE_, 0, dst, 0, NTF_PROXY_, NULL), 0);
	CHECK_EQ(find_entry(0, dst, 1, &s), 1);
	CHECK(s.flags & NTF_PROXY_);
	CHECK_EQ(s.state, 0);
	/* An entry dump never lists proxy entries. */
	CHECK_EQ(find_entry(0, dst, 0, &s), 0);
	CHECK_EQ(neigh_request(RTM_DELNEIGH_, 0, 0, dst, 0, NTF_PROXY_, NULL), 0);
	CHECK_EQ(find_entry(0, dst, 1, &s), 0);
	CHECK_EQ(neigh_request(RTM_DELNEIGH_, 0, 0, dst, 0, NTF_PROXY_, NULL), -ENOENT);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	tpair_debug_mount();
	static const unsigned char our_mac[6] = {2, 0, 0, 0, 0xaa, 7};
	add_pair_with_address("nsa", "nsb", our_mac, "10.77.0.1/24");
	const int ifindex = (int)if_nametoindex("nsa");
	CHECK(ifindex > 0);

	queue_limit_in_two_units();
	packet_limit_too_large_for_bytes(ifindex);
	entries_keep_their_address_without_replace(ifindex);
	proxy_entry_without_device();
	return check_result();
}
