/*
 * IPv6 forwarding, fragmentation and reassembly seen from user space: a
 * router namespace R between two test pairs, the sender A (this
 * program's own namespace) and the far end B in namespaces of their own.
 *
 *   A: f6a 2001:db8:761::1 ---- f6r1 ::2  R  f6r2 2001:db8:762::2 ---- f6b ::1 :B
 *
 * With forwarding off the router counts the packet as an address error;
 * on, echoes cross it, hop limit 1 is answered with time exceeded by the
 * router and hop limit 2 still reaches B. A 3,000-byte datagram leaves A
 * as three fragments and reaches a raw socket of B whole. Fragment
 * sequences played from A through a header-including raw socket get B's
 * answers: parameter problems for a middle fragment not ending on 8, an
 * end beyond 65,535 and a fragment header nested in a reassembled packet;
 * overlaps and empty fragments are dropped and counted; a queue without
 * its first fragment times out silently and one with it draws time
 * exceeded (the reassembly time shortened through ip6frag_time). Last, a
 * packet too big for the router's outgoing link draws packet too big with
 * that link's MTU.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "busybox_run.h"
#include "check.h"
#include "file_text.h"
#include "link_request.h"
#include "netlink_msg.h"
#include "netns_hold.h"
#include "rtnetlink_abi.h"
#include "test_mounts.h"
#include "ipv6_router.h"
#include "test_modules.h"

enum { SOL_IPV6_ = 41, IPV6_UNICAST_HOPS_ = 16, IPV6_HDRINCL_PROTO_ = 255 };
enum { ECHO_REQUEST_ = 128, ECHO_REPLY_ = 129, TOOBIG_ = 2, TIME_EXCEED_ = 3, PARAMPROB_ = 4 };


struct icmp6 {
	uint8_t type, code;
	uint16_t cksum;
	uint32_t word; /* id and seq, the MTU or the pointer */
	uint8_t body[1500];
};

static void send_echo(int fd, const char *to, uint16_t seq, int hops)
{
	CHECK_OK(setsockopt(fd, SOL_IPV6_, IPV6_UNICAST_HOPS_, &hops, sizeof(hops)));
	struct icmp6 req;
	memset(&req, 0, sizeof(req));
	req.type = ECHO_REQUEST_;
	req.word = htonl(0x7600u << 16 | seq);
	struct sockaddr_in6 dst = sin6_of(to, 0);
	CHECK_EQ(sendto(fd, &req, 16, 0, (struct sockaddr *)&dst, sizeof(dst)), 16);
}

/* Waits for an ICMPv6 message of `type` (and, for echo replies, `word`)
 * from `from`; returns it in *got, or 0 when none came in a long while. */
static int wait_icmp(int fd, int type, uint32_t word, const char *from, struct icmp6 *got)
{
	struct in6_addr want = in6(from);
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		/* Only a bound for a failure: the message normally comes at once. */
		if (poll(&p, 1, 20000) != 1) {
			printf("no ICMPv6 type %d from %s\n", type, from);
			return 0;
		}
		struct sockaddr_in6 sender;
		socklen_t slen = sizeof(sender);
		ssize_t n = recvfrom(fd, got, sizeof(*got), 0, (struct sockaddr *)&sender, &slen);
		if (n < 8)
			continue;
		if (got->type == type && !memcmp(&sender.sin6_addr, &want, 16) &&
		    (type != ECHO_REPLY_ || got->word == word))
			return 1;
	}
}

/* ---- fragments played from A ---- */

static int hdrincl = -1;

/* Sends one packet from A to B: the fixed header naming a fragment
 * header with `field` (host order) and identification `id`, whose next
 * header is `inner`, then `len` bytes of data (the pattern from `offset`,
 * or `data` when given). */
static void play(uint32_t id, uint16_t field, unsigned offset, unsigned len, uint8_t inner, const uint8_t *data)
{
	static uint8_t pkt[1600];
	memset(pkt, 0, 48);
	pkt[0] = 0x60;
	const unsigned plen = 8 + len;
	pkt[4] = (uint8_t)(plen >> 8);
	pkt[5] = (uint8_t)plen;
	pkt[6] = 44;
	pkt[7] = 64;
	struct in6_addr s = in6("2001:db8:761::1"), d = in6("2001:db8:762::1");
	memcpy(pkt + 8, &s, 16);
	memcpy(pkt + 24, &d, 16);
	pkt[40] = inner;
	pkt[42] = (uint8_t)(field >> 8);
	pkt[43] = (uint8_t)field;
	uint32_t nid = htonl(id);
	memcpy(pkt + 44, &nid, 4);
	for (unsigned i = 0; i < len; i++)
		pkt[48 + i] = data ? data[i] : (uint8_t)(offset + i);
	struct sockaddr_in6 dst = sin6_of("2001:db8:762::1", 0);
	CHECK_EQ(sendto(hdrincl, pkt, 48 + len, 0, (struct sockaddr *)&dst, sizeof(dst)), (ssize_t)(48 + len));
}

static void fragment_sequences(int icmp, int sink)
{
	hdrincl = socket(AF_INET6, SOCK_RAW, IPV6_HDRINCL_PROTO_);
	CHECK(hdrincl >= 0);
	struct icmp6 got;

	/* Answered with parameter problems: the pointer names the field. */
	play(0x7601, 0x0001, 0, 100, PROTO_, NULL);
	CHECK(wait_icmp(icmp, PARAMPROB_, 0, "2001:db8:762::1", &got));
	CHECK_EQ(got.code, 0);
	CHECK_EQ(ntohl(got.word), 4u);
	play(0x7602, 65528, 65528, 16, PROTO_, NULL);
	CHECK(wait_icmp(icmp, PARAMPROB_, 0, "2001:db8:762::1", &got));
	CHECK_EQ(ntohl(got.word), 42u);
	/* A whole packet in one fragment whose data is another fragment
	 * header: fragments are not nested. */
	const uint8_t nested[16] = {PROTO_, 0, 0, 0, 0, 0, 0x76, 0x03};
	play(0x7603, 0, 0, sizeof(nested), 44, nested);
	CHECK(wait_icmp(icmp, PARAMPROB_, 0, "2001:db8:762::1", &got));
	CHECK_EQ(ntohl(got.word), 48u);

	/* Overlaps and an empty middle fragment are dropped and counted; the
	 * overlap took the fragment before it along, so the last fragment
	 * that follows completes nothing, and the first packet B's socket
	 * sees is the good one after them. */
	const long fails = snmp6(far.fd, "Ip6ReasmFails");
	play(0x7604, 0x0001, 0, 16, PROTO_, NULL);
	play(0x7604, 8 | 1, 8, 16, PROTO_, NULL);
	play(0x7604, 16, 16, 16, PROTO_, NULL);
	play(0x7605, 8 | 1, 8, 0, PROTO_, NULL);
	wait_snmp6(far.fd, "Ip6ReasmFails", fails + 2);
	play(0x7606, 0x0001, 0, 16, PROTO_, NULL);
	play(0x7606, 16, 16, 24, PROTO_, NULL);
	uint8_t buf[64];
	CHECK_EQ(recv(sink, buf, sizeof(buf), 0), 40);
	for (unsigned i = 0; i < 40; i++)
		if (buf[i] != (uint8_t)i) {
			CHECK_EQ(buf[i], (uint8_t)i);
			break;
		}

	/* Time-outs, one second long here: without the first fragment
	 * nothing is said, with it time exceeded code 1 comes back. */
	char old[32] = "";
	netns_enter(far.fd);
	CHECK(slurp("/proc/sys/net/ipv6/ip6frag_time", old, sizeof(old)) > 0);
	CHECK_OK(write_text("/proc/sys/net/ipv6/ip6frag_time", "1"));
	netns_enter(home);
	const long timeouts = snmp6(far.fd, "Ip6ReasmTimeout");
	play(0x7607, 16, 16, 16, PROTO_, NULL);
	wait_snmp6(far.fd, "Ip6ReasmTimeout", timeouts + 1);
	play(0x7608, 0x0001, 0, 16, PROTO_, NULL);
	CHECK(wait_icmp(icmp, TIME_EXCEED_, 0, "2001:db8:762::1", &got));
	CHECK_EQ(got.code, 1);
	netns_enter(far.fd);
	CHECK_OK(write_text("/proc/sys/net/ipv6/ip6frag_time", old));
	netns_enter(home);
	close(hdrincl);
}

/* A packet the router sends back out of the link it came in on draws a
 * redirect naming the better first hop, and is forwarded all the same; a
 * link-local source may not leave its link. */
static void same_link_and_scope(int icmp)
{
	enum { REDIRECT_ = 137, DEST_UNREACH_ = 1 };
	set_conf("f6a", "accept_redirects", "0");
	CHECK_EQ(bb("ip -6 route add 2001:db8:763::/64 via 2001:db8:761::2 dev f6a"), 0);
	netns_enter(router.fd);
	CHECK_EQ(add_neighbour("f6r1", "fe80::ff:fe76:101", MAC_A), 0);
	CHECK_EQ(bb("ip -6 route add 2001:db8:763::/64 via fe80::ff:fe76:101 dev f6r1"), 0);
	netns_enter(home);
	/* Back at A, which does not forward: each one is an address error
	 * there, the witness that the router sent every one on. */
	const long back = snmp6(home, "Ip6InAddrErrors");
	int src = socket(AF_INET6, SOCK_RAW, PROTO_);
	CHECK(src >= 0);
	struct sockaddr_in6 c = sin6_of("2001:db8:763::1", 0);
	for (int i = 0; i < 8; i++)
		CHECK_EQ(sendto(src, "redirect", 8, 0, (struct sockaddr *)&c, sizeof(c)), 8);
	struct icmp6 got;
	CHECK(wait_icmp(icmp, REDIRECT_, 0, "fe80::ff:fe76:102", &got));
	wait_snmp6(home, "Ip6InAddrErrors", back + 8);
	close(src);

	/* From A's link-local address to B: beyond the source's scope. */
	static uint8_t pkt[48];
	pkt[0] = 0x60;
	pkt[5] = 8;
	pkt[6] = PROTO_;
	pkt[7] = 64;
	struct in6_addr s = in6("fe80::ff:fe76:101"), d = in6("2001:db8:762::1");
	memcpy(pkt + 8, &s, 16);
	memcpy(pkt + 24, &d, 16);
	int raw = socket(AF_INET6, SOCK_RAW, IPV6_HDRINCL_PROTO_);
	CHECK(raw >= 0);
	struct sockaddr_in6 b = sin6_of("2001:db8:762::1", 0);
	CHECK_EQ(sendto(raw, pkt, sizeof(pkt), 0, (struct sockaddr *)&b, sizeof(b)), (ssize_t)sizeof(pkt));
	CHECK(wait_icmp(icmp, DEST_UNREACH_, 0, "fe80::ff:fe76:102", &got));
	CHECK_EQ(got.code, 2);
	close(raw);
}

/* The redirect a forwarded packet draws passes the router's IPsec lookup
 * as any message it sends: under an output policy for redirects' flow
 * (from its link-local address to A) with no association, the test key
 * manager hears the router acquire one for it. */
static void redirect_under_policy(void)
{
	const char *control = "/sys/kernel/debug/xfrm_vtest/control", *log = "/sys/kernel/debug/xfrm_vtest/log";
	mkdir("/sys", 0755);
	const int sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	const int debug = mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0;
	CHECK_EQ(load("xfrm_vkm"), 0);
	netns_enter(router.fd);
	CHECK(put(control, "policy add dir=out family=inet6 src=fe80::ff:fe76:102/128 dst=2001:db8:761::1/128 "
			   "proto=icmpv6 tmpl=esp,transport,,,76\n") > 0);
	netns_enter(home);
	int src = socket(AF_INET6, SOCK_RAW, PROTO_);
	CHECK(src >= 0);
	/* A destination of its own, so that its redirect is due at once;
	 * sent again until the acquire shows, should a rate limit hold it. */
	struct sockaddr_in6 c = sin6_of("2001:db8:763::7", 0);
	int heard = 0;
	for (int i = 0; i < 300 && !heard; i++) {
		CHECK_EQ(sendto(src, "redirect", 8, 0, (struct sockaddr *)&c, sizeof(c)), 8);
		heard = strstr(read_text(log), "dst=2001:db8:761::1 proto=50 mode=0 reqid=76") != NULL;
		if (!heard)
			poll(NULL, 0, 100); /* the next redirect token */
	}
	CHECK(heard);
	if (!heard)
		printf("key manager log:\n%s", read_text(log));
	close(src);
	netns_enter(router.fd);
	CHECK(put(control, "policy flush\n") > 0);
	CHECK(put(control, "state flush\n") > 0);
	netns_enter(home);
	CHECK_EQ(unload("xfrm_vkm"), 0);
	if (debug)
		CHECK_OK(umount("/sys/kernel/debug"));
	if (sys)
		CHECK_OK(umount("/sys"));
}

/* A proxy entry for a link-local address on the router's arrival link:
 * such an address cannot be proxied, and the sender hears that it is
 * unreachable. */
static void proxied_link_local(int icmp)
{
	enum { DEST_UNREACH_ = 1 };
	netns_enter(router.fd);
	CHECK_OK(write_text("/proc/sys/net/ipv6/conf/all/proxy_ndp", "1"));
	struct msg m;
	struct ndmsg_ *ndm = msg_start(&m, RTM_NEWNEIGH_, NLM_F_CREATE_, sizeof(*ndm));
	ndm->family = AF_INET6;
	ndm->ifindex = (int32_t)if_nametoindex("f6r1");
	ndm->flags = NTF_PROXY_;
	struct in6_addr proxied = in6("fe80::77");
	msg_attr(&m, NDA_DST_, &proxied, 16);
	int nl = nl_socket();
	CHECK_EQ(msg_request(nl, &m), 0);
	close(nl);
	const long discards = file_field("/proc/net/snmp6", "Ip6InDiscards");
	netns_enter(home);

	CHECK_EQ(add_neighbour("f6a", "fe80::77", MAC_R1), 0);
	int src = socket(AF_INET6, SOCK_RAW, PROTO_);
	CHECK(src >= 0);
	struct sockaddr_in6 to = sin6_of("fe80::77", 0);
	to.sin6_scope_id = if_nametoindex("f6a");
	CHECK_EQ(sendto(src, "proxied", 7, 0, (struct sockaddr *)&to, sizeof(to)), 7);
	struct icmp6 got;
	CHECK(wait_icmp(icmp, DEST_UNREACH_, 0, "fe80::ff:fe76:102", &got));
	CHECK_EQ(got.code, 3);
	wait_snmp6(router.fd, "Ip6InDiscards", discards + 1);
	close(src);
}

/* A packet asking routers to look at it goes to the router's raw socket
 * that asked for router-alert packets of its value, not on. */
static void router_alert(void)
{
	enum { IP6SO_ROUTER_ALERT_ = 22 };
	int watch = netns_socket(router.fd, home, AF_INET6, SOCK_RAW, IPV6_HDRINCL_PROTO_);
	int sel = 0;
	CHECK_OK(setsockopt(watch, SOL_IPV6_, IP6SO_ROUTER_ALERT_, &sel, sizeof(sel)));
	static uint8_t pkt[56];
	pkt[0] = 0x60;
	pkt[5] = 16;
	pkt[6] = 0; /* hop-by-hop */
	pkt[7] = 64;
	struct in6_addr s = in6("2001:db8:761::1"), d = in6("2001:db8:762::1");
	memcpy(pkt + 8, &s, 16);
	memcpy(pkt + 24, &d, 16);
	const uint8_t hbh[8] = {PROTO_, 0, 5, 2, 0, 0, 1, 0}; /* router alert 0, PadN */
	memcpy(pkt + 40, hbh, 8);
	memcpy(pkt + 48, "alerted!", 8);
	int raw = socket(AF_INET6, SOCK_RAW, IPV6_HDRINCL_PROTO_);
	CHECK(raw >= 0);
	struct sockaddr_in6 b = sin6_of("2001:db8:762::1", 0);
	CHECK_EQ(sendto(raw, pkt, sizeof(pkt), 0, (struct sockaddr *)&b, sizeof(b)), (ssize_t)sizeof(pkt));
	uint8_t got[128];
	struct pollfd p = {watch, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 20000), 1);
	ssize_t n = recv(watch, got, sizeof(got), MSG_DONTWAIT);
	CHECK(n >= 8);
	if (n >= 8)
		CHECK_EQ(memcmp(got + n - 8, "alerted!", 8), 0);
	close(raw);
	close(watch);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	CHECK(home >= 0);
	CHECK_EQ(bb("ip link set lo up"), 0);
	topology();

	int icmp = socket(AF_INET6, SOCK_RAW, 58);
	CHECK(icmp >= 0);
	struct icmp6 got;

	/* Forwarding off: the router counts an address error. */
	const long addr_errors = snmp6(router.fd, "Ip6InAddrErrors");
	send_echo(icmp, "2001:db8:762::1", 1, 64);
	wait_snmp6(router.fd, "Ip6InAddrErrors", addr_errors + 1);

	netns_enter(router.fd);
	CHECK_OK(write_text("/proc/sys/net/ipv6/conf/all/forwarding", "1"));
	netns_enter(home);
	send_echo(icmp, "2001:db8:762::1", 2, 64);
	CHECK(wait_icmp(icmp, ECHO_REPLY_, htonl(0x7600u << 16 | 2), "2001:db8:762::1", &got));
	/* Hop limit 1 ends at the router; 2 leaves it with 1 and arrives. */
	send_echo(icmp, "2001:db8:762::1", 3, 1);
	CHECK(wait_icmp(icmp, TIME_EXCEED_, 0, "2001:db8:761::2", &got));
	CHECK_EQ(got.code, 0);
	send_echo(icmp, "2001:db8:762::1", 4, 2);
	CHECK(wait_icmp(icmp, ECHO_REPLY_, htonl(0x7600u << 16 | 4), "2001:db8:762::1", &got));

	/* 3,000 bytes over 1,500-byte links: three fragments out of A, one
	 * datagram into B. */
	int sink = netns_socket(far.fd, home, AF_INET6, SOCK_RAW, PROTO_);
	int src = socket(AF_INET6, SOCK_RAW, PROTO_);
	CHECK(src >= 0);
	static uint8_t big[2960], back[3000];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = (uint8_t)(i * 7 + 1);
	const long creates = snmp6(home, "Ip6FragCreates");
	const long oks = snmp6(far.fd, "Ip6ReasmOKs");
	struct sockaddr_in6 b = sin6_of("2001:db8:762::1", 0);
	CHECK_EQ(sendto(src, big, sizeof(big), 0, (struct sockaddr *)&b, sizeof(b)), (ssize_t)sizeof(big));
	CHECK_EQ(recv(sink, back, sizeof(back), 0), (ssize_t)sizeof(big));
	CHECK_EQ(memcmp(back, big, sizeof(big)), 0);
	CHECK_EQ(snmp6(home, "Ip6FragCreates"), creates + 3);
	CHECK_EQ(snmp6(home, "Ip6FragOKs"), 1);
	CHECK_EQ(snmp6(far.fd, "Ip6ReasmOKs"), oks + 1);

	fragment_sequences(icmp, sink);
	same_link_and_scope(icmp);
	redirect_under_policy();
	proxied_link_local(icmp);
	router_alert();

	/* Too big for the router's way out: packet too big with its MTU. */
	netns_enter(router.fd);
	CHECK_EQ(bb("ip link set f6r2 mtu 1280"), 0);
	netns_enter(home);
	CHECK_EQ(sendto(src, big, 1400, 0, (struct sockaddr *)&b, sizeof(b)), 1400);
	CHECK(wait_icmp(icmp, TOOBIG_, 0, "2001:db8:761::2", &got));
	CHECK_EQ(ntohl(got.word), 1280u);

	close(src);
	close(sink);
	close(icmp);
	netns_drop(&far);
	netns_drop(&router);
	close(home);
	return check_failures ? 1 : 0;
}
