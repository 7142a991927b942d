// The IPv6 socket family: socket creation through the IPv6 protocol
// switch, the family's bind, getname, ioctl and release, the IPv6 state
// of every IPv6 transport socket, and the start-up of the whole IPv6
// stack with its per-namespace defaults and counters.
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/sockios.h>
#include <varno/ip6_flowlabel.h>
#include <varno/mroute6.h>
#include <varno/addrconf.h>
#include <varno/capability.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/init.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/mcast6.h>
#include <varno/moduleparam.h>
#include <varno/ndisc.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter_ipv6.h>
#include <varno/netns_ipv6.h>
#include <varno/percpu.h>
#include <varno/ping.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_ipv6.h>
#include <varno/udp.h>
#include <varno/user_namespace.h>

#include "addrconf_internal.h"
#include "icmp_rules.h"
#include "../ipv4/inet_proto_ops.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ipv6."

// The boot-time record of "ipv6.disable_ipv6" and "ipv6.autoconf".
extern "C" {
constinit struct ipv6_params ipv6_defaults = {.disable_ipv6 = 0, .autoconf = 1};
}

namespace {

// "ipv6.disable": non-zero leaves the whole IPv6 stack unregistered.
constinit int disable_ipv6_mod = 0;

} // namespace

module_param_named(disable, disable_ipv6_mod, int, 0444);
module_param_named(disable_ipv6, ipv6_defaults.disable_ipv6, int, 0444);
module_param_named(autoconf, ipv6_defaults.autoconf, int, 0444);

// The initial namespace's IPv6 state is static; every other namespace gets
// its own record, made before every other IPv6 set-up of the namespace.
static constinit struct netns_ipv6 init_netns_ipv6;

struct netns_ipv6 *net_ipv6(const struct net *net) { return net->ipv6; }

namespace {

// One list of switch entries per socket type. Writers hold inetsw6_lock
// with bottom halves off; inet6_create walks the lists under RCU.
constinit struct list_head inetsw6[SOCK_MAX];
DEFINE_SPINLOCK(inetsw6_lock);

// Finds the entry for (type, protocol).
int inetsw6_find(int type, int protocol, struct inet_protosw_match *out)
{
	return inet_protosw_find(&inetsw6[type], protocol, out);
}

// The IPv6 state lies at the end of the transport's record.
struct ipv6_pinfo *inet6_sk_generic(struct sock *sk)
{
	const unsigned int offset = sk->sk_prot->obj_size - sizeof(struct ipv6_pinfo);
	return reinterpret_cast<struct ipv6_pinfo *>(reinterpret_cast<char *>(sk) + offset);
}

void inet6_sock_destruct(struct sock *sk)
{
	// The transports' destroy has freed the IPv6 state already.
	inet_sock_destruct(sk);
}

int inet6_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct sock *sk = inet_sock_from_protosw(net, sock, &inetsw6[sock->type], AF_INET6, protocol, kern);
	if (IS_ERR(sk))
		return static_cast<int>(PTR_ERR(sk));
	struct inet_sock *inet = inet_sk(sk);
	sk->sk_destruct = inet6_sock_destruct;
	sk->sk_family = AF_INET6;

	struct ipv6_pinfo *np = inet6_sk_generic(sk);
	inet->pinet6 = np;
	np->hop_limit = -1;
	np->mcast_hops = 1;
	np->mc_loop = 1;
	np->pmtudisc = IP_PMTUDISC_WANT;
	np->ipv6only = net->ipv6->bindv6only ? 1 : 0;

	// The IPv4 part, for IPv4-mapped use; mc_all stays 0.
	inet_sock_ipv4_defaults(inet);
	inet->pmtudisc = net_ipv4(net)->sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

	return inet_create_finish(sock, sk);
}

constinit const struct net_proto_family inet6_family_ops = {
	.family = AF_INET6,
	.create = inet6_create,
	.owner = nullptr,
};

// Frees a namespace's counters (each may be missing).
void inet6_mib_free(struct netns_ipv6 *ns)
{
	free_percpu(ns->ip6_statistics);
	free_percpu(ns->icmpv6_statistics);
	kfree(ns->icmpv6msg_statistics);
	free_percpu(ns->udp_stats_in6);
	free_percpu(ns->udplite_stats_in6);
	ns->ip6_statistics = nullptr;
	ns->icmpv6_statistics = nullptr;
	ns->icmpv6msg_statistics = nullptr;
	ns->udp_stats_in6 = ns->udplite_stats_in6 = nullptr;
}

// The per-namespace defaults and counters.
int inet6_net_init(struct net *net)
{
	struct netns_ipv6 *ns = &init_netns_ipv6;
	if (!net_eq(net, &init_net)) {
		ns = static_cast<struct netns_ipv6 *>(kzalloc(sizeof(struct netns_ipv6), GFP_KERNEL));
		if (!ns)
			return -ENOMEM;
	}
	ns->bindv6only = 0;
	ns->icmpv6_time = icmpv6_rules::ratelimit_default_jiffies;
	ns->flowlabel_consistency = 1;
	ns->ip6_statistics = alloc_percpu(struct ipstats_mib);
	ns->icmpv6_statistics = alloc_percpu(struct icmpv6_mib);
	ns->icmpv6msg_statistics =
		static_cast<struct icmpv6msg_mib *>(kzalloc(sizeof(struct icmpv6msg_mib), GFP_KERNEL));
	ns->udp_stats_in6 = alloc_percpu(struct udp_mib);
	ns->udplite_stats_in6 = alloc_percpu(struct udp_mib);
	if (!ns->ip6_statistics || !ns->icmpv6_statistics || !ns->icmpv6msg_statistics || !ns->udp_stats_in6 ||
	    !ns->udplite_stats_in6) {
		inet6_mib_free(ns);
		if (ns != &init_netns_ipv6)
			kfree(ns);
		return -ENOMEM;
	}
	ns->bindv6only = 0;
	ns->anycast_src_echo_reply = 0;
	ns->flowlabel_consistency = 1;
	ns->fwmark_reflect = 0;
	net->ipv6 = ns;
	if (ac6_proc_init(net)) {
		net->ipv6 = nullptr;
		inet6_mib_free(ns);
		if (ns != &init_netns_ipv6)
			kfree(ns);
		return -ENOMEM;
	}
	return 0;
}

void inet6_net_exit(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	ac6_proc_exit(net);
	net->ipv6 = nullptr;
	inet6_mib_free(ns);
	if (ns != &init_netns_ipv6)
		kfree(ns);
}

constinit struct pernet_operations inet6_net_ops = pernet_ops(inet6_net_init, inet6_net_exit);


int register_family(void) { return sock_register(&inet6_family_ops); }
void unregister_family(void) { sock_unregister(AF_INET6); }
int register_net_ops(void) { return register_pernet_subsys(&inet6_net_ops); }
void unregister_net_ops(void) { unregister_pernet_subsys(&inet6_net_ops); }
int register_rawv6_prot(void) { return proto_register(&rawv6_prot, 1); }
void unregister_rawv6_prot(void) { proto_unregister(&rawv6_prot); }
int proc_files_init(void)
{
	if (raw6_proc_init())
		return -ENOMEM;
	if (ipv6_misc_proc_init()) {
		raw6_proc_exit();
		return -ENOMEM;
	}
	if (if6_proc_init()) {
		ipv6_misc_proc_exit();
		raw6_proc_exit();
		return -ENOMEM;
	}
	return 0;
}
void proc_files_exit(void)
{
	if6_proc_exit();
	ipv6_misc_proc_exit();
	raw6_proc_exit();
}
int packet_init(void)
{
	ipv6_packet_init();
	return 0;
}

// One step of the start-up and its undo (none where the step keeps
// nothing that could be given back).
struct StartStep {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
};

// The order of start-up: each step may use everything above it.
constexpr StartStep start_steps[] = {
	{"raw protocol", register_rawv6_prot, unregister_rawv6_prot},
	{"raw switch entry", rawv6_init, rawv6_exit},
	{"family", register_family, unregister_family},
	{"packet-filter routines", ipv6_netfilter_init, ipv6_netfilter_fini},
	{"namespaces", register_net_ops, unregister_net_ops},
	{"icmpv6", icmpv6_init, icmpv6_cleanup},
	{"multicast routing", ip6_mr_init, ip6_mr_cleanup},
	{"neighbour discovery", ndisc_init, nullptr},
	{"listener discovery", igmp6_init, igmp6_cleanup},
	{"proc files", proc_files_init, proc_files_exit},
	{"routing", ip6_route_init, nullptr},
	{"flow labels", ip6_flowlabel_init, ip6_flowlabel_cleanup},
	{"address configuration", addrconf_init, nullptr},
	{"late routing", ip6_route_init_late, nullptr},
	{"late neighbour discovery", ndisc_late_init, nullptr},
	{"extension headers", ipv6_exthdrs_init, ipv6_exthdrs_exit},
	{"fragments", ipv6_frag_init, ipv6_frag_exit},
	{"udp", udpv6_init, udpv6_exit},
	{"udplite", udplitev6_init, udplitev6_exit},
	{"tcp", tcpv6_init, tcpv6_exit},
	// The packet handler last: every handler above it is in place.
	{"packet handler", packet_init, nullptr},
	{"ping", pingv6_init, pingv6_exit},
	{"sysctl tables", ipv6_sysctl_register, ipv6_sysctl_unregister},
};

} // namespace

extern "C" {

int inet6_register_protosw(struct inet_protosw *p)
{
	return inet_protosw_insert(inetsw6, &inetsw6_lock, p, "IPv6");
}
EXPORT_SYMBOL(inet6_register_protosw);

struct proto *inet6_protosw_prot(int type, int protocol)
{
	struct inet_protosw_match match;
	if (type < 0 || type >= SOCK_MAX || inetsw6_find(type, protocol, &match))
		return nullptr;
	return match.prot;
}

void inet6_unregister_protosw(struct inet_protosw *p) { inet_protosw_remove(&inetsw6_lock, p, "IPv6"); }
EXPORT_SYMBOL(inet6_unregister_protosw);

int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	const auto *addr = reinterpret_cast<const struct sockaddr_in6 *>(uaddr);
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	struct net *net = sock_net(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	const u32 addr_type = __ipv6_addr_type(&addr->sin6_addr);
	if ((addr_type & ADDRTYPE_MULTICAST) && sock->type == SOCK_STREAM)
		return -EINVAL;
	const unsigned short snum = ntohs(addr->sin6_port);
	if (const int err = inet_bind_port_check(net, snum))
		return err;

	SockLockGuard lock(sk);
	if (sk->sk_state != TCP_CLOSE || inet->inet_sport)
		return -EINVAL;
	u32 v4addr = 0;
	int new_bound_dev_if = sk->skc_bound_dev_if;
	if (addr_type & ADDRTYPE_MAPPED) {
		if (np->ipv6only)
			return -EINVAL;
		// The IPv4 rules apply to the mapped address.
		v4addr = addr->sin6_addr.s6_addr32[3];
		if (const int err = inet_bind_addr_check(sk, v4addr, inet_addr_type(net, v4addr)))
			return err;
	} else if ((addr_type & 0xFFFF) != ADDRTYPE_ANY) {
		RcuReadGuard rcu;
		struct net_device *dev = nullptr;
		if (__ipv6_addr_needs_scope_id(addr_type)) {
			// The bound device changes only when the whole bind
			// succeeds.
			int bound_dev_if = sk->skc_bound_dev_if;
			if (addr_len >= static_cast<int>(sizeof(struct sockaddr_in6)) && addr->sin6_scope_id)
				bound_dev_if = static_cast<int>(addr->sin6_scope_id);
			if (!bound_dev_if)
				return -EINVAL;
			dev = dev_get_by_index_rcu(net, bound_dev_if);
			if (!dev)
				return -ENODEV;
			new_bound_dev_if = bound_dev_if;
		}
		v4addr = LOOPBACK4_IPV6;
		if (!(addr_type & ADDRTYPE_MULTICAST) && !(inet->freebind || inet->transparent) &&
		    !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0))
			return -EADDRNOTAVAIL;
	}
	sk->skc_bound_dev_if = new_bound_dev_if;
	inet->inet_saddr = sk->skc_rcv_saddr = v4addr;
	sk->skc_v6_rcv_saddr = addr->sin6_addr;
	if (!(addr_type & ADDRTYPE_MULTICAST))
		np->saddr = addr->sin6_addr;
	if (sk->sk_prot->get_port && sk->sk_prot->get_port(sk, snum)) {
		inet->inet_saddr = sk->skc_rcv_saddr = 0;
		sk->skc_v6_rcv_saddr = {};
		np->saddr = {};
		return -EADDRINUSE;
	}
	if ((addr_type & 0xFFFF) != ADDRTYPE_ANY) {
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
		if (!(addr_type & ADDRTYPE_MAPPED))
			np->ipv6only = 1;
	}
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->inet_sport = htons(sk->skc_num);
	sk->skc_dport = 0;
	sk->skc_daddr = 0;
	return 0;
}
EXPORT_SYMBOL(inet6_bind);

int inet6_release(struct socket *sock)
{
	if (!sock->sk)
		return -EINVAL;
	// Leave the multicast groups and anycast addresses the socket joined.
	ipv6_sock_mc_close(sock->sk);
	ipv6_sock_ac_close(sock->sk);
	return inet_release(sock);
}
EXPORT_SYMBOL(inet6_release);

void inet6_free_kept_packets(struct ipv6_pinfo *np)
{
	struct sk_buff **const slots[] = {&np->pktoptions, &np->rxpmtu};
	for (struct sk_buff **slot : slots) {
		if (struct sk_buff *skb =
			    __atomic_exchange_n(slot, static_cast<struct sk_buff *>(nullptr), __ATOMIC_ACQ_REL))
			kfree_skb(skb);
	}
}
EXPORT_SYMBOL_GPL(inet6_free_kept_packets);

void inet6_destroy_sock(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np)
		return;
	inet6_free_kept_packets(np);
	fl6_free_socklist(sk);
	if (struct ipv6_txoptions *opt = __atomic_exchange_n(&np->opt, static_cast<struct ipv6_txoptions *>(nullptr),
							     __ATOMIC_ACQ_REL))
		sock_kfree_s(sk, opt, static_cast<size_t>(opt->tot_len));
}
EXPORT_SYMBOL_GPL(inet6_destroy_sock);

int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	const struct inet_sock *inet = inet_sk(sk);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 sin = {};
	sin.sin6_family = AF_INET6;
	if (peer) {
		if (!inet_getname_has_peer(sk, peer))
			return -ENOTCONN;
		sin.sin6_port = sk->skc_dport;
		sin.sin6_addr = sk->skc_v6_daddr;
		if (np->sndflow)
			sin.sin6_flowinfo = np->flow_label;
	} else {
		sin.sin6_addr = ipv6_addr_any(&sk->skc_v6_rcv_saddr) ? np->saddr : sk->skc_v6_rcv_saddr;
		sin.sin6_port = inet->inet_sport;
	}
	if (ipv6_addr_needs_scope(&sin.sin6_addr))
		sin.sin6_scope_id = static_cast<u32>(sk->skc_bound_dev_if);
	memcpy(uaddr, &sin, sizeof(sin));
	*uaddr_len = sizeof(sin);
	return 0;
}
EXPORT_SYMBOL(inet6_getname);

int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT:
		return ipv6_route_ioctl(sock_net(sk), cmd, uarg);
	case SIOCSIFADDR:
		return addrconf_add_ifaddr(sock_net(sk), uarg);
	case SIOCDIFADDR:
		return addrconf_del_ifaddr(sock_net(sk), uarg);
	case SIOCSIFDSTADDR:
		return addrconf_set_dstaddr(sock_net(sk), uarg);
	default:
		return inet_sock_ioctl(sk, cmd, arg);
	}
}
EXPORT_SYMBOL(inet6_ioctl);

void inet6_sk_flow(const struct sock *sk, struct flowi6 *fl6)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	fl6->flowi6_proto = static_cast<u8>(sk->sk_protocol);
	fl6->daddr = sk->skc_v6_daddr;
	fl6->saddr = np->saddr;
	fl6->flowi6_oif = sk->skc_bound_dev_if;
	fl6->flowi6_mark = sk->sk_mark;
	fl6->uli.ports.dport = sk->skc_dport;
	fl6->uli.ports.sport = inet_sk(sk)->inet_sport;
}

int inet6_sk_rebuild_header(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	// A route that still holds stays; the check's reference is not kept.
	if (struct dst_entry *cached = sk_dst_check(sk, np->dst_cookie)) {
		dst_release(cached);
		return 0;
	}
	struct flowi6 fl6{};
	inet6_sk_flow(sk, &fl6);
	fl6.flowlabel = np->flow_label;
	security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));
	struct in6_addr final;
	const struct in6_addr *final_p = fl6_update_dst(&fl6, np->opt, &final);
	struct dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		sk->sk_route_caps = 0;
		const int err = static_cast<int>(PTR_ERR(dst));
		sk->sk_err_soft = -err;
		return err;
	}
	sk_setup_caps(sk, dst);
	np->daddr_cache = nullptr;
	np->saddr_cache = nullptr;
	np->dst_cookie = route_cookie(dst);
	return 0;
}
EXPORT_SYMBOL_GPL(inet6_sk_rebuild_header);

bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	const auto *opt = reinterpret_cast<const struct inet6_skb_parm *>(skb->cb);
	if (!np->rxopt.all)
		return false;
	const auto &bits = np->rxopt.bits;
	if (opt->hop && (bits.hopopts || bits.ohopopts))
		return true;
	if (ip6_flowinfo(reinterpret_cast<const struct ipv6hdr *>(skb_network_header(skb))) && bits.rxflow)
		return true;
	if (opt->srcrt && (bits.srcrt || bits.osrcrt))
		return true;
	if ((opt->dst0 || opt->dst1) && (bits.dstopts || bits.odstopts))
		return true;
	return false;
}
EXPORT_SYMBOL_GPL(ipv6_opt_accepted);

constinit const struct proto_ops inet6_stream_ops = inet6_ops_from(inet_stream_ops_table<AF_INET6>);
// The datagram tables send no pages of their own; raw sockets receive
// through the generic forwarder.
constinit const struct proto_ops inet6_dgram_ops = [] {
	struct proto_ops ops = inet6_ops_from(inet_datagram_ops_from(inet_stream_ops_table<AF_INET6>, udp_poll));
	ops.sendpage = sock_no_sendpage;
	return ops;
}();
constinit const struct proto_ops inet6_sockraw_ops = [] {
	struct proto_ops ops =
		inet6_ops_from(inet_datagram_ops_from(inet_stream_ops_table<AF_INET6>, datagram_poll));
	ops.sendpage = sock_no_sendpage;
	ops.recvmsg = sock_common_recvmsg;
	return ops;
}();

} // extern "C"

// All or nothing: a step that fails undoes every step before it.
static int __init inet6_init(void)
{
	for (auto &head : inetsw6)
		INIT_LIST_HEAD(&head);
	if (disable_ipv6_mod) {
		pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
		return 0;
	}
	const size_t count = sizeof(start_steps) / sizeof(start_steps[0]);
	for (size_t i = 0; i < count; ++i) {
		const int err = start_steps[i].init();
		if (!err)
			continue;
		pr_err("IPv6: %s did not start: %d\n", start_steps[i].name, err);
		while (i--) {
			if (start_steps[i].exit)
				start_steps[i].exit();
		}
		return err;
	}
	return 0;
}
device_initcall(inet6_init);
