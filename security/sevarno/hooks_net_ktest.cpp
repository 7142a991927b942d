// SEVarno's network hooks with the module active and a test policy loaded:
// packet parsing and the receive, forward and send checks, connection
// labels, IPsec contexts and labels, and netlink message permissions, on
// packets and sockets the tests build, for the paths no user program can
// reach. The test task runs as kernel_t; objects labelled ok_t (and the
// network labels) are allowed to it, no_t is not. Enforcing mode is on
// only around the checks that must be refused.
#include <varno/errno.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/lsm_audit.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/printk.h>
#include <varno/request_sock.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/xfrm.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/ipv6.h>
#include <uapi/varno/netlink.h>

#include "../../tests/user/sevarno_policy.h"
#include "hooks.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/enforcing_ktest.h"
#include "include/net_hooks.h"
#include "include/objsec.h"
#include "include/policy_ktest.h"
#include "include/security.h"
#include "include/xfrm.h"

namespace {

const char *const net_classes[] = {"process", "socket", "tcp_socket", "udp_socket", "rawip_socket", "node", "netif",
				   "netlink_socket", "unix_stream_socket", "unix_dgram_socket",
				   "netlink_route_socket", "netlink_audit_socket", "association", "packet", "peer",
				   "dccp_socket", "tun_socket", nullptr};
const char *const allowed_types[] = {"kernel_t", "ok_t", "port_t", "http_port_t", "node_t", "netif_t",
				     "unlabeled_t", "pkt_ok_t", "ctx_t", nullptr};
const char *const all_types[] = {"kernel_t", "ok_t", "no_t", "port_t", "http_port_t", "node_t", "netif_t",
				 "unlabeled_t", "pkt_ok_t", "pkt_no_t", "ctx_t", nullptr};
const char *const allowed_attr[] = {"allowed_a", nullptr};
const struct svp_type types[] = {
	{"allowed_a", nullptr, 1},
	{"kernel_t", nullptr, 0, nullptr, allowed_attr},
	{"ok_t", nullptr, 0, nullptr, allowed_attr},
	{"no_t"},
	{"port_t", nullptr, 0, nullptr, allowed_attr},
	{"http_port_t", nullptr, 0, nullptr, allowed_attr},
	{"node_t", nullptr, 0, nullptr, allowed_attr},
	{"netif_t", nullptr, 0, nullptr, allowed_attr},
	{"unlabeled_t", nullptr, 0, nullptr, allowed_attr},
	{"pkt_ok_t", nullptr, 0, nullptr, allowed_attr},
	{"pkt_no_t"},
	{"ctx_t", nullptr, 0, nullptr, allowed_attr},
	{nullptr},
};
const struct svp_role roles[] = {{"system_r", all_types}, {nullptr}};
const char *const user_roles[] = {"system_r", nullptr};
const struct svp_user users[] = {{"system_u", user_roles}, {nullptr}};

// kernel_t may do everything to the allowed types in every network class.
constexpr int rule_count = sizeof(net_classes) / sizeof(net_classes[0]) - 1;
struct svp_rule rules[rule_count + 1];

const char *const kernel_ctx = "system_u:system_r:kernel_t";
struct svp_isid isids[SECINITSID_NUM + 1];

// Ports 80 of TCP and UDP have their own label.
const struct svp_port ports[] = {{"system_u:system_r:http_port_t", 6, 80, 80},
				 {"system_u:system_r:http_port_t", 17, 80, 80},
				 {nullptr}};

// Loads the test policy once per boot, with the given capabilities and
// unknown-permission handling; 0 or the load's error.
int load_test_policy(u32 policycaps, u32 handle_unknown)
{
	for (int i = 0; i < rule_count; i++)
		rules[i] = {SVP_ALLOW, "kernel_t", "allowed_a", net_classes[i], nullptr, nullptr};
	rules[rule_count] = {};
	for (u32 sid = 1; sid <= SECINITSID_NUM; sid++) {
		const char *ctx = kernel_ctx;
		if (sid == SECINITSID_UNLABELED)
			ctx = "system_u:system_r:unlabeled_t";
		else if (sid == SECINITSID_PORT)
			ctx = "system_u:system_r:port_t";
		else if (sid == SECINITSID_NODE)
			ctx = "system_u:system_r:node_t";
		else if (sid == SECINITSID_NETIF)
			ctx = "system_u:system_r:netif_t";
		isids[sid - 1] = {sid, ctx};
	}
	isids[SECINITSID_NUM] = {};
	struct svp_policy p = {};
	p.handle_unknown = handle_unknown;
	p.system_classes = net_classes;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.rules = rules;
	p.isids = isids;
	p.ports = ports;
	p.policycaps = policycaps;
	return sevarno_ktest::load_test_policy(p);
}

constexpr u32 NETPEER = 1u << POLICYDB_CAPABILITY_NETPEER;

u32 sid_of(const char *type)
{
	char ctx[64];
	snprintf(ctx, sizeof(ctx), "system_u:system_r:%s", type);
	u32 sid = 0;
	if (security_context_to_sid(ctx, static_cast<u32>(strlen(ctx)), &sid, GFP_KERNEL))
		return 0;
	return sid;
}

using sevarno_ktest::Enforcing;

// Packet labels in use for one scope.
struct SecmarkInUse {
	SecmarkInUse() { sevarno_secmark_refcount_inc(); }
	~SecmarkInUse() { sevarno_secmark_refcount_dec(); }
	SecmarkInUse(const SecmarkInUse &) = delete;
	SecmarkInUse &operator=(const SecmarkInUse &) = delete;
};

struct SkbGuard {
	struct sk_buff *skb;
	explicit SkbGuard(struct sk_buff *s) : skb(s) {}
	~SkbGuard()
	{
		if (skb) {
			skb->sp = nullptr; // the tests' paths live on their stacks
			kfree_skb(skb);
		}
	}
	SkbGuard(const SkbGuard &) = delete;
	SkbGuard &operator=(const SkbGuard &) = delete;
};

// An IPv4 packet 10.1.2.3:1234 -> 10.9.9.9:80 of the protocol, with the
// fragment word (host order) and header length given.
struct sk_buff *ipv4_packet(u8 protocol, u16 frag_off = 0, unsigned ihl = 5)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *ih = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(ih, 0, sizeof(*ih));
	ih->version = 4;
	ih->ihl = ihl & 0xf;
	ih->protocol = protocol;
	ih->frag_off = htons(frag_off);
	ih->saddr = htonl(0x0a010203);
	ih->daddr = htonl(0x0a090909);
	const u16 ports[10] = {htons(1234), htons(80)};
	memcpy(skb_put(skb, sizeof(ports)), ports, sizeof(ports));
	skb->protocol = htons(ETH_P_IP);
	return skb;
}

// An IPv6 UDP packet ::1:5000 -> ::2:53 behind one hop-by-hop header.
struct sk_buff *ipv6_packet_with_option()
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *ip6 = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(ip6, 0, sizeof(*ip6));
	ip6->version = 6;
	ip6->nexthdr = 0; // hop-by-hop options
	ip6->saddr.s6_addr[15] = 1;
	ip6->daddr.s6_addr[15] = 2;
	unsigned char *opt = skb_put(skb, 8);
	memset(opt, 0, 8);
	opt[0] = 17; // then UDP
	const u16 ports[4] = {htons(5000), htons(53)};
	memcpy(skb_put(skb, sizeof(ports)), ports, sizeof(ports));
	skb->protocol = htons(ETH_P_IPV6);
	return skb;
}

struct parsed {
	int err;
	struct lsm_network_audit net;
	char *addrp;
	u8 proto;
};

parsed parse(struct sk_buff *skb, u16 family, int src)
{
	parsed p = {};
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &p.net;
	p.net.family = family;
	p.err = sevarno_parse_skb(skb, &ad, &p.addrp, src, &p.proto);
	return p;
}

// A kernel UDP socket relabelled for the test.
struct TestSocket {
	struct socket *sock = nullptr;
	TestSocket(int family, int type, u32 sid)
	{
		if (sock_create_kern(family, type, 0, &sock))
			sock = nullptr;
		else
			static_cast<struct sk_security_struct *>(sock->sk->sk_security)->sid = sid;
	}
	~TestSocket()
	{
		if (sock)
			sock_release(sock);
	}
	struct sk_security_struct *sec() { return static_cast<struct sk_security_struct *>(sock->sk->sk_security); }
	TestSocket(const TestSocket &) = delete;
	TestSocket &operator=(const TestSocket &) = delete;
};

// Loads the test policy on the first call; false when the case cannot
// run (the module is off) or the load failed (reported).
bool policy_ready(struct ktest *__kt)
{
	if (!sevarno_is_enabled()) {
		ktest_skip(__kt, __FILE__, __LINE__, "SEVarno is not the chosen module");
		return false;
	}
	static int loaded = 1;
	if (loaded == 1)
		loaded = load_test_policy(NETPEER, SVP_ALLOW_UNKNOWN);
	KT_EXPECT_EQ(loaded, 0);
	if (loaded != 0)
		return false;
	if (sevarno_ops.sk_alloc_security != sevarno_sk_alloc_security) {
		ktest_skip(__kt, __FILE__, __LINE__, "the socket hooks are not in SEVarno's table");
		return false;
	}
	return true;
}

} // namespace

KTEST(sevarno_net_hooks, ipv4_packets_are_parsed_with_ports_of_first_fragments_only)
{
	const struct {
		u8 protocol;
		u16 frag_off;
		u16 sport, dport;
	} cases[] = {
		{6, 0, 1234, 80},
		{17, 0, 1234, 80},
		{33, 0, 1234, 80},
		{6, 0x2000, 1234, 80}, // the first of several fragments
		{6, 0x0002, 0, 0},     // a later fragment has no ports
		{1, 0, 0, 0},          // ICMP has none
	};
	for (const auto &c : cases) {
		SkbGuard g(ipv4_packet(c.protocol, c.frag_off));
		KT_ASSERT(g.skb);
		const parsed p = parse(g.skb, AF_INET, 1);
		KT_EXPECT_EQ(p.err, 0);
		KT_EXPECT_EQ(p.proto, c.protocol);
		KT_EXPECT_EQ(ntohs(p.net.sport), c.sport);
		KT_EXPECT_EQ(ntohs(p.net.dport), c.dport);
		KT_EXPECT_EQ(ntohl(p.net.fam.v4.saddr), 0x0a010203u);
		KT_EXPECT(p.addrp != nullptr);
	}
}

KTEST(sevarno_net_hooks, parsing_points_at_the_address_asked_for)
{
	SkbGuard g(ipv4_packet(6));
	KT_ASSERT(g.skb);
	struct lsm_network_audit net = {};
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	net.family = AF_INET;
	char *addrp = nullptr;
	KT_ASSERT_EQ(sevarno_parse_skb(g.skb, &ad, &addrp, 1, nullptr), 0);
	KT_EXPECT(addrp == reinterpret_cast<char *>(&net.fam.v4.saddr));
	KT_ASSERT_EQ(sevarno_parse_skb(g.skb, &ad, &addrp, 0, nullptr), 0);
	KT_EXPECT(addrp == reinterpret_cast<char *>(&net.fam.v4.daddr));
	// Another family has no address and is no error.
	net.family = AF_UNIX;
	KT_ASSERT_EQ(sevarno_parse_skb(g.skb, &ad, &addrp, 1, nullptr), 0);
	KT_EXPECT(addrp == nullptr);
}

KTEST(sevarno_net_hooks, short_ipv4_header_is_refused_with_a_warning)
{
	SkbGuard g(ipv4_packet(6, 0, 4));
	KT_ASSERT(g.skb);
	const int before = ktest_log_count("SEVarno: failure in sevarno_parse_skb(), unable to parse packet");
	KT_EXPECT_EQ(parse(g.skb, AF_INET, 1).err, -EINVAL);
	KT_EXPECT_EQ(ktest_log_count("SEVarno: failure in sevarno_parse_skb(), unable to parse packet"), before + 1);
}

KTEST(sevarno_net_hooks, ipv6_extension_headers_are_skipped_to_the_ports)
{
	SkbGuard g(ipv6_packet_with_option());
	KT_ASSERT(g.skb);
	const parsed p = parse(g.skb, AF_INET6, 0);
	KT_ASSERT_EQ(p.err, 0);
	KT_EXPECT_EQ(p.proto, 17);
	KT_EXPECT_EQ(ntohs(p.net.sport), 5000);
	KT_EXPECT_EQ(ntohs(p.net.dport), 53);
	KT_EXPECT_EQ(p.net.fam.v6.daddr.s6_addr[15], 2);
}

KTEST(sevarno_net_hooks, without_labels_packets_are_not_even_parsed)
{
	if (!policy_ready(__kt))
		return;
	KT_ASSERT_EQ(atomic_read(&sevarno_secmark_refcount), 0);
	KT_ASSERT_EQ(atomic_read(&sevarno_xfrm_refcount), 0);
	TestSocket s(AF_INET, SOCK_DGRAM, sid_of("no_t"));
	KT_ASSERT(s.sock);
	// A packet the parser would refuse passes every check untouched.
	SkbGuard g(ipv4_packet(17, 0, 4));
	KT_ASSERT(g.skb);
	const int before = ktest_log_count("unable to parse packet");
	Enforcing on;
	KT_EXPECT_EQ(sevarno_socket_sock_rcv_skb(s.sock->sk, g.skb), 0);
	struct net_device *lo = dev_get_by_index(&init_net, 1);
	KT_ASSERT(lo);
	KT_EXPECT_EQ(sevarno_ipv4_forward(nullptr, g.skb, lo, lo, nullptr), NF_ACCEPT);
	KT_EXPECT_EQ(sevarno_ipv4_postroute(nullptr, g.skb, lo, lo, nullptr), NF_ACCEPT);
	KT_EXPECT_EQ(sevarno_ipv4_output(nullptr, g.skb, lo, lo, nullptr), NF_ACCEPT);
	dev_put(lo);
	KT_EXPECT_EQ(ktest_log_count("unable to parse packet"), before);
}

KTEST(sevarno_net_hooks, received_packets_need_recv_of_their_packet_label)
{
	if (!policy_ready(__kt))
		return;
	SecmarkInUse secmark;
	TestSocket s(AF_INET, SOCK_DGRAM, sid_of("kernel_t"));
	KT_ASSERT(s.sock);
	SkbGuard g(ipv4_packet(17));
	KT_ASSERT(g.skb);
	Enforcing on;
	g.skb->secmark = sid_of("pkt_ok_t");
	KT_EXPECT_EQ(sevarno_socket_sock_rcv_skb(s.sock->sk, g.skb), 0);
	g.skb->secmark = sid_of("pkt_no_t");
	KT_EXPECT_EQ(sevarno_socket_sock_rcv_skb(s.sock->sk, g.skb), -EACCES);
	// A local socket is never checked here.
	TestSocket u(AF_UNIX, SOCK_DGRAM, sid_of("kernel_t"));
	KT_ASSERT(u.sock);
	KT_EXPECT_EQ(sevarno_socket_sock_rcv_skb(u.sock->sk, g.skb), 0);
	// An IPv6 socket reads an IPv4 packet as IPv4: a short IPv4 header is
	// refused, though its 40 bytes would pass for an IPv6 header.
	TestSocket s6(AF_INET6, SOCK_DGRAM, sid_of("kernel_t"));
	KT_ASSERT(s6.sock);
	SkbGuard mapped(ipv4_packet(17));
	SkbGuard short_header(ipv4_packet(17, 0, 4));
	KT_ASSERT(mapped.skb && short_header.skb);
	mapped.skb->secmark = sid_of("pkt_no_t");
	KT_EXPECT_EQ(sevarno_socket_sock_rcv_skb(s6.sock->sk, mapped.skb), -EACCES);
	short_header.skb->secmark = sid_of("pkt_ok_t");
	KT_EXPECT_EQ(sevarno_socket_sock_rcv_skb(s6.sock->sk, short_header.skb), -EINVAL);
}

KTEST(sevarno_net_hooks, sent_packets_are_checked_with_send_and_refused_with_connrefused)
{
	if (!policy_ready(__kt))
		return;
	SecmarkInUse secmark;
	TestSocket s(AF_INET, SOCK_DGRAM, sid_of("kernel_t"));
	KT_ASSERT(s.sock);
	struct net_device *lo = dev_get_by_index(&init_net, 1);
	KT_ASSERT(lo);
	{
		SkbGuard g(ipv4_packet(17));
		KT_ASSERT(g.skb);
		Enforcing on;
		// Sent by the kernel itself: the kernel label.
		g.skb->secmark = sid_of("pkt_ok_t");
		KT_EXPECT_EQ(sevarno_ipv4_postroute(nullptr, g.skb, nullptr, lo, nullptr), NF_ACCEPT);
		g.skb->secmark = sid_of("pkt_no_t");
		KT_EXPECT_EQ(sevarno_ipv4_postroute(nullptr, g.skb, nullptr, lo, nullptr), 0x6f0000u);
		// Sent by a socket: its label.
		g.skb->sk = s.sock->sk;
		s.sec()->sid = sid_of("no_t");
		g.skb->secmark = sid_of("pkt_ok_t");
		KT_EXPECT_EQ(sevarno_ipv4_postroute(nullptr, g.skb, nullptr, lo, nullptr), 0x6f0000u);
		g.skb->sk = nullptr;
	}
	dev_put(lo);
}

KTEST(sevarno_net_hooks, connection_labels_come_from_the_listener_without_a_peer_label)
{
	if (!policy_ready(__kt))
		return;
	TestSocket s(AF_INET, SOCK_STREAM, sid_of("ok_t"));
	KT_ASSERT(s.sock);
	SkbGuard g(ipv4_packet(6));
	KT_ASSERT(g.skb);
	struct request_sock req = {};
	KT_ASSERT_EQ(sevarno_inet_conn_request(s.sock->sk, g.skb, &req), 0);
	KT_EXPECT_EQ(req.secid, sid_of("ok_t"));
	KT_EXPECT_EQ(req.peer_secid, 0u);
	u32 conn = 0;
	KT_EXPECT_EQ(sevarno_conn_sid(sid_of("ok_t"), 0, &conn), 0);
	KT_EXPECT_EQ(conn, sid_of("ok_t"));
	struct flowi fl = {};
	sevarno_req_classify_flow(&req, &fl);
	KT_EXPECT_EQ(fl.u.__fl_common.flowic_secid, sid_of("ok_t"));
}

KTEST(sevarno_net_hooks, user_contexts_up_to_a_page_and_their_count)
{
	if (!policy_ready(__kt))
		return;
	const char text[] = "system_u:system_r:ctx_t";
	const u16 len = sizeof(text) - 1;
	auto *u = static_cast<struct xfrm_user_sec_ctx *>(kzalloc(sizeof(struct xfrm_user_sec_ctx) + 4096, GFP_KERNEL));
	KT_ASSERT(u);
	u->ctx_doi = 1;
	u->ctx_alg = 1;
	u->ctx_len = len;
	u->len = static_cast<u16>(sizeof(*u) + len);
	memcpy(u + 1, text, len);
	const int before = atomic_read(&sevarno_xfrm_refcount);
	struct xfrm_sec_ctx *ctx = nullptr;
	KT_EXPECT_EQ(sevarno_xfrm_policy_alloc(&ctx, u, GFP_KERNEL), 0);
	KT_ASSERT(ctx);
	KT_EXPECT_EQ(ctx->ctx_sid, sid_of("ctx_t"));
	KT_EXPECT_EQ(ctx->ctx_len, len);
	KT_EXPECT_EQ(ctx->ctx_str[len], '\0');
	KT_EXPECT_EQ(atomic_read(&sevarno_xfrm_refcount), before + 1);
	struct xfrm_sec_ctx *copy = nullptr;
	KT_EXPECT_EQ(sevarno_xfrm_policy_clone(ctx, &copy), 0);
	KT_EXPECT_EQ(atomic_read(&sevarno_xfrm_refcount), before + 2);
	KT_EXPECT_EQ(sevarno_xfrm_policy_delete(ctx), 0);
	sevarno_xfrm_policy_free(copy);
	sevarno_xfrm_policy_free(ctx);
	KT_EXPECT_EQ(atomic_read(&sevarno_xfrm_refcount), before);
	// A page of string is refused for its length, one byte less is not.
	u->ctx_len = 4096;
	u->len = static_cast<u16>(sizeof(*u) + 4096);
	KT_EXPECT_EQ(sevarno_xfrm_policy_alloc(&ctx, u, GFP_KERNEL), -ENOMEM);
	u->ctx_len = 4095;
	u->len = static_cast<u16>(sizeof(*u) + 4095);
	ctx = nullptr;
	const int err = sevarno_xfrm_policy_alloc(&ctx, u, GFP_KERNEL);
	KT_EXPECT(err != -ENOMEM);
	if (!err)
		sevarno_xfrm_policy_free(ctx);
	// Foreign contexts and no context at all.
	u->ctx_alg = 2;
	KT_EXPECT_EQ(sevarno_xfrm_policy_alloc(&ctx, u, GFP_KERNEL), -EINVAL);
	KT_EXPECT_EQ(sevarno_xfrm_policy_alloc(&ctx, nullptr, GFP_KERNEL), -EINVAL);
	KT_EXPECT_EQ(sevarno_xfrm_policy_delete(nullptr), 0);
	KT_EXPECT_EQ(atomic_read(&sevarno_xfrm_refcount), before);
	kfree(u);
}

// A context record of the given label, as the transform framework holds it.
struct xfrm_sec_ctx *labelled(u32 sid, u8 alg = 1)
{
	auto *ctx = static_cast<struct xfrm_sec_ctx *>(kzalloc(sizeof(struct xfrm_sec_ctx) + 1, GFP_KERNEL));
	if (ctx) {
		ctx->ctx_doi = 1;
		ctx->ctx_alg = alg;
		ctx->ctx_sid = sid;
	}
	return ctx;
}

// The label a packet leaving the host is sent with, by who sends it: a
// forwarded packet its peer label (with "forward_out"), a listener's reply
// the listener's own label when the packet has no peer label, for both
// families.
KTEST(sevarno_net_hooks, sent_packets_are_labelled_by_their_sender)
{
	if (!policy_ready(__kt))
		return;
	SecmarkInUse secmark;
	struct net_device *lo = dev_get_by_index(&init_net, 1);
	KT_ASSERT(lo);
	struct xfrm_sec_ctx *ctx = labelled(0);
	auto *x = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_KERNEL));
	KT_ASSERT(ctx && x);
	x->security = ctx;
	{
		// Forwarded: the peer label, not the kernel's, needs forward_out.
		SkbGuard g(ipv4_packet(17));
		KT_ASSERT(g.skb);
		struct sec_path sp = {};
		sp.len = 1;
		sp.xvec[0] = x;
		g.skb->sp = &sp;
		g.skb->skb_iif = lo->ifindex;
		g.skb->secmark = sid_of("pkt_ok_t");
		Enforcing on;
		ctx->ctx_sid = sid_of("kernel_t");
		KT_EXPECT_EQ(sevarno_ipv4_postroute(nullptr, g.skb, nullptr, lo, nullptr), NF_ACCEPT);
		ctx->ctx_sid = sid_of("ctx_t");
		KT_EXPECT_EQ(sevarno_ipv4_postroute(nullptr, g.skb, nullptr, lo, nullptr), 0x6f0000u);
	}
	const struct {
		int family;
		struct sk_buff *(*packet)();
		unsigned int (*postroute)(const struct nf_hook_ops *, struct sk_buff *, const struct net_device *,
					  const struct net_device *, int (*)(struct sk_buff *));
	} families[] = {
		{AF_INET, [] { return ipv4_packet(6); }, sevarno_ipv4_postroute},
		{AF_INET6, ipv6_packet_with_option, sevarno_ipv6_postroute},
	};
	for (const auto &f : families) {
		TestSocket s(f.family, SOCK_STREAM, sid_of("kernel_t"));
		KT_ASSERT(s.sock);
		SkbGuard g(f.packet());
		KT_ASSERT(g.skb);
		g.skb->secmark = sid_of("pkt_ok_t");
		const int state = s.sock->sk->sk_state;
		s.sock->sk->sk_state = TCP_LISTEN;
		g.skb->sk = s.sock->sk;
		unsigned int allowed, refused;
		{
			Enforcing on;
			allowed = f.postroute(nullptr, g.skb, nullptr, lo, nullptr);
			s.sec()->sid = sid_of("no_t");
			refused = f.postroute(nullptr, g.skb, nullptr, lo, nullptr);
		}
		g.skb->sk = nullptr;
		s.sock->sk->sk_state = static_cast<unsigned char>(state);
		KT_EXPECT_EQ(allowed, NF_ACCEPT);
		KT_EXPECT_EQ(refused, 0x6f0000u);
	}
	kfree(x);
	kfree(ctx);
	dev_put(lo);
}

KTEST(sevarno_net_hooks, policy_lookup_and_association_matching)
{
	if (!policy_ready(__kt))
		return;
	struct xfrm_sec_ctx *ok = labelled(sid_of("ok_t"));
	struct xfrm_sec_ctx *foreign = labelled(sid_of("ok_t"), 2);
	KT_ASSERT(ok && foreign);
	{
		Enforcing on;
		KT_EXPECT_EQ(sevarno_xfrm_policy_lookup(nullptr, sid_of("no_t"), 0), 0);
		KT_EXPECT_EQ(sevarno_xfrm_policy_lookup(ok, sid_of("kernel_t"), 0), 0);
		// A flow that may not use the policy passes it over.
		KT_EXPECT_EQ(sevarno_xfrm_policy_lookup(ok, sid_of("no_t"), 0), -ESRCH);
		KT_EXPECT_EQ(sevarno_xfrm_policy_lookup(foreign, sid_of("kernel_t"), 0), -EINVAL);

		struct xfrm_state x = {};
		struct xfrm_policy xp = {};
		struct flowi fl = {};
		fl.u.__fl_common.flowic_secid = sid_of("ok_t");
		KT_EXPECT_EQ(sevarno_xfrm_state_pol_flow_match(&x, &xp, &fl), 1); // both unlabelled
		x.security = ok;
		KT_EXPECT_EQ(sevarno_xfrm_state_pol_flow_match(&x, &xp, &fl), 0); // unlabelled policy
		xp.security = ok;
		x.security = nullptr;
		KT_EXPECT_EQ(sevarno_xfrm_state_pol_flow_match(&x, &xp, &fl), 0); // unlabelled association
		x.security = foreign;
		KT_EXPECT_EQ(sevarno_xfrm_state_pol_flow_match(&x, &xp, &fl), 0);
		x.security = ok;
		KT_EXPECT_EQ(sevarno_xfrm_state_pol_flow_match(&x, &xp, &fl), 0); // ok_t may not send to itself
		fl.u.__fl_common.flowic_secid = sid_of("kernel_t");
		KT_EXPECT_EQ(sevarno_xfrm_state_pol_flow_match(&x, &xp, &fl), 0); // labels differ
		ok->ctx_sid = sid_of("kernel_t");
		KT_EXPECT_EQ(sevarno_xfrm_state_pol_flow_match(&x, &xp, &fl), 1); // same label, may send
	}
	kfree(ok);
	kfree(foreign);
}

KTEST(sevarno_net_hooks, inbound_labels_of_two_associations_must_agree_when_checked)
{
	if (!policy_ready(__kt))
		return;
	struct xfrm_sec_ctx *a = labelled(sid_of("ok_t"));
	struct xfrm_sec_ctx *b = labelled(sid_of("ctx_t"));
	struct xfrm_state *xa = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_KERNEL));
	struct xfrm_state *xb = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_KERNEL));
	KT_ASSERT(a && b && xa && xb);
	xa->security = a;
	xb->security = b;
	{
		SkbGuard g(ipv4_packet(6));
		KT_ASSERT(g.skb);
		struct sec_path sp = {};
		sp.len = 2;
		sp.xvec[0] = xa;
		sp.xvec[1] = xb;
		g.skb->sp = &sp;
		u32 sid = 1;
		KT_EXPECT_EQ(sevarno_xfrm_decode_session(g.skb, &sid, 1), -EINVAL);
		KT_EXPECT_EQ(sid, 0u);
		// Without the check the last association's label wins.
		KT_EXPECT_EQ(sevarno_xfrm_decode_session(g.skb, &sid, 0), 0);
		KT_EXPECT_EQ(sid, sid_of("ctx_t"));
		KT_EXPECT_EQ(sevarno_xfrm_skb_sid(g.skb, &sid), 0);
		KT_EXPECT_EQ(sid, sid_of("ctx_t"));
		xb->security = a;
		KT_EXPECT_EQ(sevarno_xfrm_decode_session(g.skb, &sid, 1), 0);
		KT_EXPECT_EQ(sid, sid_of("ok_t"));
		// The compatible receive check asks recvfrom of the first label.
		KT_EXPECT_EQ(sevarno_xfrm_sock_rcv_skb(sid_of("kernel_t"), g.skb, nullptr), 0);
		u32 none = 1;
		KT_EXPECT_EQ(sevarno_xfrm_decode_session(nullptr, &none, 1), 0);
		KT_EXPECT_EQ(none, 0u);
	}
	kfree(xa);
	kfree(xb);
	kfree(a);
	kfree(b);
}

KTEST(sevarno_net_hooks, ipsec_packets_pass_the_compatible_send_check)
{
	if (!policy_ready(__kt))
		return;
	SkbGuard g(ipv4_packet(6));
	KT_ASSERT(g.skb);
	Enforcing on;
	// no_t may not send to "unlabeled" associations, unless the packet is
	// IPsec already.
	KT_EXPECT_EQ(sevarno_xfrm_postroute_last(sid_of("no_t"), g.skb, nullptr, 6), -EACCES);
	KT_EXPECT_EQ(sevarno_xfrm_postroute_last(sid_of("no_t"), g.skb, nullptr, 50), 0);
	KT_EXPECT_EQ(sevarno_xfrm_postroute_last(sid_of("no_t"), g.skb, nullptr, 51), 0);
	KT_EXPECT_EQ(sevarno_xfrm_postroute_last(sid_of("no_t"), g.skb, nullptr, 108), 0);
	KT_EXPECT_EQ(sevarno_xfrm_postroute_last(sid_of("kernel_t"), g.skb, nullptr, 6), 0);
}

// A netlink message of the type, len bytes long.
struct sk_buff *netlink_message(u16 type, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	unsigned char *data = skb_put(skb, len);
	memset(data, 0, len);
	if (len >= sizeof(struct nlmsghdr)) {
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(data);
		nlh->nlmsg_len = len;
		nlh->nlmsg_type = type;
	}
	return skb;
}

KTEST(sevarno_net_hooks, netlink_messages_need_their_table_permission)
{
	if (!policy_ready(__kt))
		return;
	TestSocket s(AF_NETLINK, SOCK_RAW, sid_of("ok_t"));
	KT_ASSERT(s.sock);
	KT_ASSERT_EQ(s.sec()->sclass, SECCLASS_NETLINK_ROUTE_SOCKET);
	SkbGuard getlink(netlink_message(18, 16));
	SkbGuard short_msg(netlink_message(18, 15));
	SkbGuard unknown(netlink_message(87, 16));
	KT_ASSERT(getlink.skb && short_msg.skb && unknown.skb);
	Enforcing on;
	KT_EXPECT_EQ(sevarno_netlink_send(s.sock->sk, getlink.skb), 0);
	KT_EXPECT_EQ(sevarno_netlink_send(s.sock->sk, short_msg.skb), -EINVAL);
	// An unknown type is reported; this policy allows unknown permissions.
	const int before = ktest_log_count("unrecognized netlink message type=87 for sclass=30");
	KT_EXPECT_EQ(sevarno_netlink_send(s.sock->sk, unknown.skb), 0);
	KT_EXPECT_EQ(ktest_log_count("unrecognized netlink message type=87 for sclass=30"), before + 1);
	s.sec()->sid = sid_of("no_t");
	KT_EXPECT_EQ(sevarno_netlink_send(s.sock->sk, getlink.skb), -EACCES);
	// A class without a table is not checked.
	s.sec()->sclass = SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET;
	KT_EXPECT_EQ(sevarno_netlink_send(s.sock->sk, getlink.skb), 0);
	s.sec()->sclass = SECCLASS_NETLINK_ROUTE_SOCKET;
}

KTEST(sevarno_net_hooks, unknown_netlink_types_are_refused_only_when_enforcing_denies_unknown)
{
	if (!policy_ready(__kt))
		return;
	TestSocket s(AF_NETLINK, SOCK_RAW, sid_of("ok_t"));
	KT_ASSERT(s.sock);
	SkbGuard unknown(netlink_message(87, 16));
	KT_ASSERT(unknown.skb);
	KT_ASSERT_EQ(load_test_policy(NETPEER, 0), 0);
	KT_EXPECT_EQ(sevarno_netlink_send(s.sock->sk, unknown.skb), 0);
	{
		Enforcing on;
		KT_EXPECT_EQ(sevarno_netlink_send(s.sock->sk, unknown.skb), -EINVAL);
	}
	KT_ASSERT_EQ(load_test_policy(NETPEER, SVP_ALLOW_UNKNOWN), 0);
}

KTEST(sevarno_net_hooks, datagram_peer_of_a_local_socket_is_its_own_inode)
{
	if (!policy_ready(__kt))
		return;
	TestSocket u(AF_UNIX, SOCK_DGRAM, sid_of("kernel_t"));
	KT_ASSERT(u.sock);
	auto *isec = static_cast<struct inode_security_struct *>(SOCK_INODE(u.sock)->i_security);
	isec->sid = sid_of("ok_t");
	u32 secid = 0;
	KT_EXPECT_EQ(sevarno_socket_getpeersec_dgram(u.sock, nullptr, &secid), 0);
	KT_EXPECT_EQ(secid, sid_of("ok_t"));
	// Neither packet nor socket: no label.
	secid = 1;
	KT_EXPECT_EQ(sevarno_socket_getpeersec_dgram(nullptr, nullptr, &secid), -EINVAL);
	KT_EXPECT_EQ(secid, 0u);
}

KTEST(sevarno_net_hooks, datagram_peer_of_a_packet_without_a_socket_is_its_association_label)
{
	if (!policy_ready(__kt))
		return;
	struct xfrm_sec_ctx *ctx = labelled(sid_of("ctx_t"));
	auto *x = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_KERNEL));
	KT_ASSERT(ctx && x);
	x->security = ctx;
	// Neither IPv4 nor IPv6, and no socket to take the family from.
	const u16 protocols[] = {htons(ETH_P_IP), htons(ETH_P_IPV6), 0};
	for (const u16 protocol : protocols) {
		SkbGuard g(ipv4_packet(17));
		KT_ASSERT(g.skb);
		g.skb->protocol = protocol;
		struct sec_path sp = {};
		sp.len = 1;
		sp.xvec[0] = x;
		g.skb->sp = &sp;
		u32 secid = 0;
		KT_EXPECT_EQ(sevarno_socket_getpeersec_dgram(nullptr, g.skb, &secid), 0);
		KT_EXPECT_EQ(secid, sid_of("ctx_t"));
	}
	kfree(x);
	kfree(ctx);
}

KTEST(sevarno_net_hooks, kernel_sockets_bypass_socket_checks)
{
	if (!policy_ready(__kt))
		return;
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &sock), 0);
	const auto *sksec = static_cast<const struct sk_security_struct *>(sock->sk->sk_security);
	KT_EXPECT_EQ(sksec->sid, SECINITSID_KERNEL);
	KT_EXPECT_EQ(sksec->sclass, SECCLASS_TCP_SOCKET);
	{
		Enforcing on;
		KT_EXPECT_EQ(sevarno_socket_listen(sock, 1), 0);
		KT_EXPECT_EQ(sevarno_socket_getsockopt(sock, 1, 1), 0);
	}
	sock_release(sock);
	u32 secid = 0;
	sevarno_sk_getsecid(nullptr, &secid);
	KT_EXPECT_EQ(secid, SECINITSID_ANY_SOCKET);
}
