// IPv4 socket options of level 0, the control messages datagram sends
// accept and receives produce, and the socket's error queue.
#include <uapi/varno/icmp.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <varno/xfrm.h>
#include <varno/byteorder.h>
#include <varno/capability.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/errqueue.h>
#include <varno/export.h>
#include <varno/icmp.h>
#include <varno/igmp.h>
#include <varno/inet_connection_sock.h>
#include <varno/inet_sock.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/lockdep.h>
#include <varno/mcast_sockopt.h>
#include <varno/mroute.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/uaccess.h>

namespace {

// Queueing priority of a TOS value, by its bits 1 to 4.
constexpr u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
constexpr char rt_tos2priority(u8 tos) { return static_cast<char>(ip_tos2prio[(tos & IPTOS_TOS_MASK) >> 1]); }

// Options 200 to 211 belong to the multicast-routing daemon.
constexpr bool mroute_option(int optname) { return optname >= 200 && optname <= 211; }

// The options whose value is an integer (or one byte).
constexpr bool int_option(int optname)
{
	switch (optname) {
	case IPSO_TOS: case IPSO_TTL: case IPSO_HDRINCL: case IPSO_ROUTER_ALERT: case IPSO_RECVOPTS:
	case IPSO_RETOPTS: case IPSO_PKTINFO: case IPSO_MTU_DISCOVER: case IPSO_RECVERR: case IPSO_RECVTTL:
	case IPSO_RECVTOS: case IPSO_FREEBIND: case IPSO_PASSSEC: case IPSO_TRANSPARENT: case IPSO_RECVORIGDSTADDR:
	case IPSO_MINTTL: case IPSO_NODEFRAG: case IPSO_MULTICAST_TTL: case IPSO_MULTICAST_LOOP:
	case IPSO_MULTICAST_ALL: case IPSO_UNICAST_IF:
		return true;
	default:
		return false;
	}
}

// The cmsg_flags bit an option turns on and off; 0 for other options.
constexpr u16 cmsg_flag_of(int optname)
{
	switch (optname) {
	case IPSO_PKTINFO: return IPCM_F_PKTINFO;
	case IPSO_RECVTTL: return IPCM_F_TTL;
	case IPSO_RECVTOS: return IPCM_F_TOS;
	case IPSO_RECVOPTS: return IPCM_F_RECVOPTS;
	case IPSO_RETOPTS: return IPCM_F_RETOPTS;
	case IPSO_PASSSEC: return IPCM_F_PASSSEC;
	case IPSO_RECVORIGDSTADDR: return IPCM_F_ORIGDSTADDR;
	default: return 0;
	}
}


// The error queue keeps the control block's start, where receive records
// the packet info.
static_assert(sizeof(struct ip_pktinfo_record) <= sizeof(static_cast<struct sock_exterr_skb *>(nullptr)->header));

int set_multicast_if(struct sock *sk, char __user *optval, unsigned int optlen)
{
	if (sk->sk_type == SOCK_STREAM || optlen < sizeof(u32))
		return -EINVAL;
	struct ip_mreqn mreq = {};
	if (optlen >= sizeof(struct ip_mreqn)) {
		if (copy_from_user(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
	} else if (optlen >= 2 * sizeof(u32)) {
		if (copy_from_user(&mreq, optval, 2 * sizeof(u32)))
			return -EFAULT;
	} else if (copy_from_user(&mreq.imr_address, optval, sizeof(u32))) {
		return -EFAULT;
	}
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct net_device *dev = nullptr;
	if (!mreq.imr_ifindex) {
		if (!mreq.imr_address) {
			inet->mc_index = 0;
			inet->mc_addr = 0;
			return 0;
		}
		dev = ip_dev_find(net, mreq.imr_address);
		if (dev)
			mreq.imr_ifindex = dev->ifindex;
	} else {
		dev = dev_get_by_index(net, mreq.imr_ifindex);
	}
	if (!dev)
		return -EADDRNOTAVAIL;
	dev_put(dev);
	if (sk->skc_bound_dev_if && mreq.imr_ifindex != sk->skc_bound_dev_if)
		return -EINVAL;
	inet->mc_index = mreq.imr_ifindex;
	inet->mc_addr = mreq.imr_address;
	return 0;
}

// IP_OPTIONS: parses the user's option bytes into a new block and swaps
// it in; output reads the block under RCU, so the old one is freed after a
// grace period.
int set_socket_options_locked(struct sock *sk, char __user *optval, unsigned int optlen)
{
	lockdep_assert_held(&sk->sk_lock);
	if (optlen > IP_OPTIONS_MAX)
		return -EINVAL;
	struct ip_options_rcu *opt = nullptr;
	if (const int err = ip_options_get_from_user(sock_net(sk), &opt, reinterpret_cast<unsigned char __user *>(optval),
						     static_cast<int>(optlen)))
		return err;
	struct inet_sock *inet = inet_sk(sk);
	struct ip_options_rcu *old = inet->inet_opt;
	if (sk->sk_type == SOCK_STREAM && sk->sk_family == AF_INET) {
		// A connection's segments shrink by the header growth.
		struct inet_connection_sock *icsk = inet_csk(sk);
		int ext = icsk->icsk_ext_hdr_len;
		if (old)
			ext -= old->opt.optlen;
		if (opt)
			ext += opt->opt.optlen;
		icsk->icsk_ext_hdr_len = static_cast<u16>(ext);
		// Before the first route there is no path MTU to size against;
		// connecting sizes the segments then.
		if (icsk->icsk_pmtu_cookie)
			tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	}
	rcu_assign_pointer(inet->inet_opt, opt);
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

// Frees a chain entry once no reader can see it, with the hold it had on
// its socket.
void ip_ra_destroy_rcu(struct rcu_head *head)
{
	struct ip_ra_chain *ra = container_of(head, struct ip_ra_chain, rcu);
	sock_put(ra->saved_sk);
	kfree(ra);
}

// ---- group memberships and source filters ----

bool inet_group(const struct __kernel_sockaddr_storage &ss) { return ss.ss_family == AF_INET; }

u32 group_address(const struct __kernel_sockaddr_storage &ss)
{
	struct sockaddr_in sin;
	memcpy(&sin, &ss, sizeof(sin));
	return sin.sin_addr.s_addr;
}


int set_membership_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	switch (optname) {
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		if (inet_sk(sk)->is_icsk)
			return -EPROTO;
		if (optlen < 2 * sizeof(u32))
			return -EINVAL;
		struct ip_mreqn mreq = {};
		const size_t take = optlen >= sizeof(mreq) ? sizeof(mreq) : 2 * sizeof(u32);
		if (copy_from_user(&mreq, optval, take))
			return -EFAULT;
		return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case IP_UNBLOCK_SOURCE:
	case IP_BLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP: {
		struct ip_mreq_source mreqs;
		if (optlen != sizeof(mreqs))
			return -EINVAL;
		if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
			return -EFAULT;
		const mcast_source_option o = mcast_source_option_of(optname);
		if (o.join_first) {
			struct ip_mreqn mreq = {mreqs.imr_multiaddr, mreqs.imr_interface, 0};
			const int err = ip_mc_join_group(sk, &mreq);
			if (err && err != -EADDRINUSE)
				return err;
		}
		return ip_mc_source(o.add, o.mode, sk, &mreqs, 0);
	}
	case IPSO_MSFILTER: {
		KmallocBuffer<struct ip_msfilter> msf;
		if (const int err = mcast_filter_copy_in(msf, optval, optlen, sysctl_igmp_max_msf))
			return err;
		return ip_mc_msfilter(sk, msf.p, 0);
	}
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		struct group_req greq;
		if (optlen < sizeof(greq))
			return -EINVAL;
		if (copy_from_user(&greq, optval, sizeof(greq)))
			return -EFAULT;
		if (!inet_group(greq.gr_group))
			return -EINVAL;
		struct ip_mreqn mreq = {group_address(greq.gr_group), 0, static_cast<int>(greq.gr_interface)};
		return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	}
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE: {
		struct group_source_req greqs;
		if (optlen != sizeof(greqs))
			return -EINVAL;
		if (copy_from_user(&greqs, optval, sizeof(greqs)))
			return -EFAULT;
		if (!inet_group(greqs.gsr_group) || !inet_group(greqs.gsr_source))
			return -EADDRNOTAVAIL;
		struct ip_mreq_source mreqs = {group_address(greqs.gsr_group), 0, group_address(greqs.gsr_source)};
		int ifindex = static_cast<int>(greqs.gsr_interface);
		const mcast_source_option o = mcast_source_option_of(optname);
		if (o.join_first) {
			struct ip_mreqn mreq = {mreqs.imr_multiaddr, 0, ifindex};
			const int err = ip_mc_join_group(sk, &mreq);
			if (err && err != -EADDRINUSE)
				return err;
			ifindex = mreq.imr_ifindex;
		}
		return ip_mc_source(o.add, o.mode, sk, &mreqs, ifindex);
	}
	case MCAST_SO_MSFILTER: {
		KmallocBuffer<struct group_filter> gsf;
		if (const int err = mcast_filter_copy_in(gsf, optval, optlen, sysctl_igmp_max_msf))
			return err;
		const u32 n = gsf.p->gf_numsrc;
		KmallocBuffer<struct ip_msfilter> msf(IP_MSFILTER_SIZE(n));
		if (!msf.p)
			return -ENOBUFS;
		if (!inet_group(gsf.p->gf_group))
			return -EADDRNOTAVAIL;
		msf.p->imsf_multiaddr = group_address(gsf.p->gf_group);
		msf.p->imsf_interface = 0;
		msf.p->imsf_fmode = gsf.p->gf_fmode;
		msf.p->imsf_numsrc = n;
		for (u32 i = 0; i < n; i++) {
			if (!inet_group(gsf.p->gf_slist[i]))
				return -EADDRNOTAVAIL;
			msf.p->imsf_slist[i] = group_address(gsf.p->gf_slist[i]);
		}
		return ip_mc_msfilter(sk, msf.p, static_cast<int>(gsf.p->gf_interface));
	}
	default:
		return -ENOPROTOOPT;
	}
}

bool membership_option(int optname) { return optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_SO_MSFILTER; }

// The options taken under the socket lock. val is the integer the caller
// read for integer options.
int do_ip_setsockopt_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen, int val)
{
	lockdep_assert_held(&sk->sk_lock);
	struct inet_sock *inet = inet_sk(sk);
	if (const u16 flag = cmsg_flag_of(optname)) {
		if (val)
			inet->cmsg_flags |= flag;
		else
			inet->cmsg_flags &= static_cast<u16>(~flag);
		return 0;
	}
	switch (optname) {
	case IPSO_TOS:
		// A stream socket's ECN bits are its congestion control's.
		if (sk->sk_type == SOCK_STREAM)
			val = (val & ~3) | (inet->tos & 3);
		if (inet->tos != static_cast<u8>(val)) {
			inet->tos = static_cast<u8>(val);
			sk_dst_reset(sk);
		}
		return 0;
	case IPSO_TTL:
		if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
			return -EINVAL;
		inet->uc_ttl = static_cast<s16>(val);
		return 0;
	case IPSO_HDRINCL:
		if (sk->sk_type != SOCK_RAW)
			return -ENOPROTOOPT;
		inet->hdrincl = val != 0;
		return 0;
	case IPSO_NODEFRAG:
		if (sk->sk_type != SOCK_RAW)
			return -ENOPROTOOPT;
		inet->nodefrag = val != 0;
		return 0;
	case IPSO_MTU_DISCOVER:
		if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
			return -EINVAL;
		inet->pmtudisc = static_cast<u8>(val);
		return 0;
	case IPSO_RECVERR:
		inet->recverr = val != 0;
		if (!val)
			skb_queue_purge(&sk->sk_error_queue);
		return 0;
	case IPSO_FREEBIND:
		if (optlen < 1)
			return -EINVAL;
		inet->freebind = val != 0;
		return 0;
	case IPSO_TRANSPARENT:
		if (val && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
		    !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (optlen < 1)
			return -EINVAL;
		inet->transparent = val != 0;
		return 0;
	case IPSO_MINTTL:
		if (optlen < 1 || val < 0 || val > 255)
			return -EINVAL;
		inet->min_ttl = static_cast<u8>(val);
		return 0;
	case IPSO_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM || optlen < 1)
			return -EINVAL;
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			return -EINVAL;
		inet->mc_ttl = static_cast<u8>(val);
		return 0;
	case IPSO_MULTICAST_LOOP:
		if (optlen < 1)
			return -EINVAL;
		inet->mc_loop = val != 0;
		return 0;
	case IPSO_MULTICAST_ALL:
		if (optlen < 1 || (val != 0 && val != 1))
			return -EINVAL;
		inet->mc_all = val;
		return 0;
	case IPSO_UNICAST_IF: {
		if (optlen != sizeof(int))
			return -EINVAL;
		const int ifindex = static_cast<int>(ntohl(static_cast<u32>(val)));
		if (!ifindex) {
			inet->uc_index = 0;
			return 0;
		}
		struct net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
		if (!dev)
			return -EADDRNOTAVAIL;
		dev_put(dev);
		if (sk->skc_bound_dev_if)
			return -EINVAL;
		inet->uc_index = ifindex;
		return 0;
	}
	case IPSO_ROUTER_ALERT:
		return ip_ra_control(sk, val ? 1 : 0, nullptr);
	case IPSO_MULTICAST_IF:
		return set_multicast_if(sk, optval, optlen);
	case IPSO_OPTIONS:
		return set_socket_options_locked(sk, optval, optlen);
	case IPSO_IPSEC_POLICY:
	case IPSO_XFRM_POLICY:
		// A per-socket IPsec policy, compiled by a key manager.
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return xfrm_user_policy(sk, optname, reinterpret_cast<u8 __user *>(optval), static_cast<int>(optlen));
	default:
		if (membership_option(optname))
			return set_membership_locked(sk, optname, optval, optlen);
		return -ENOPROTOOPT;
	}
}

int put_int_option(int val, int len, char __user *optval, int __user *optlen)
{
	if (len < static_cast<int>(sizeof(int)) && len > 0 && val >= 0 && val <= 255) {
		const unsigned char ucval = static_cast<unsigned char>(val);
		len = 1;
		if (put_user(len, optlen) || copy_to_user(optval, &ucval, 1))
			return -EFAULT;
		return 0;
	}
	len = len < static_cast<int>(sizeof(int)) ? len : static_cast<int>(sizeof(int));
	if (put_user(len, optlen) || copy_to_user(optval, &val, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" {

struct ip_ra_chain *ip_ra_chain;
// Guards the links of the chain for its writers; the receive path walks it
// under RCU without it.
static DEFINE_SPINLOCK(ip_ra_lock);

int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
	if (sk->sk_type != SOCK_RAW || sk->skc_num == IPPROTO_RAW)
		return -EINVAL;
	// Allocated before the lock is taken, since it may sleep.
	struct ip_ra_chain *new_ra = on ? static_cast<struct ip_ra_chain *>(kmalloc(sizeof(*new_ra), GFP_KERNEL))
					: nullptr;

	struct ip_ra_chain *leaving = nullptr;
	{
		SpinLockBhGuard guard(ip_ra_lock);
		struct ip_ra_chain **rap = &ip_ra_chain;
		for (struct ip_ra_chain *ra; (ra = rcu_dereference_protected(*rap, true)) != nullptr; rap = &ra->next) {
			if (ra->sk != sk)
				continue;
			if (on) {
				kfree(new_ra);
				return -EADDRINUSE;
			}
			// Readers that still reach the entry skip it from now on.
			WRITE_ONCE(ra->sk, nullptr);
			RCU_INIT_POINTER(*rap, rcu_dereference_protected(ra->next, true));
			leaving = ra;
			break;
		}
		if (!leaving) {
			if (!new_ra)
				return -ENOBUFS;
			new_ra->sk = sk;
			new_ra->destructor = destructor;
			RCU_INIT_POINTER(new_ra->next, nullptr);
			sock_hold(sk);
			rcu_assign_pointer(*rap, new_ra);
			return 0;
		}
	}
	if (leaving->destructor)
		leaving->destructor(sk);
	// The socket stays held until no reader can still hand it a packet.
	leaving->saved_sk = sk;
	call_rcu(&leaving->rcu, ip_ra_destroy_rcu);
	return 0;
}
EXPORT_SYMBOL(ip_ra_control);

int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != IPPROTO_IP)
		return -ENOPROTOOPT;
	int val = 0;
	if (int_option(optname)) {
		if (optlen >= sizeof(int)) {
			if (get_user(val, reinterpret_cast<int __user *>(optval)))
				return -EFAULT;
		} else if (optlen >= 1) {
			unsigned char ucval;
			if (get_user(ucval, reinterpret_cast<unsigned char __user *>(optval)))
				return -EFAULT;
			val = ucval;
		}
	}
	// The routing daemon's options keep their own locking.
	if (mroute_option(optname))
		return ip_mroute_setsockopt(sk, optname, optval, optlen);
	SockLockGuard lock(sk);
	const int err = do_ip_setsockopt_locked(sk, optname, optval, optlen, val);
	// What no one here knows may belong to a packet-filter module.
	if (err == -ENOPROTOOPT && optname != IPSO_HDRINCL && optname != IPSO_IPSEC_POLICY &&
	    optname != IPSO_XFRM_POLICY)
		return nf_setsockopt(sk, AF_INET, optname, optval, optlen);
	return err;
}
EXPORT_SYMBOL(ip_setsockopt);

static int do_ip_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	if (mroute_option(optname))
		return ip_mroute_getsockopt(sk, optname, optval, optlen);
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	struct inet_sock *inet = inet_sk(sk);
	int val;
	{
		SockLockGuard lock(sk);
		if (const u16 flag = cmsg_flag_of(optname)) {
			val = (inet->cmsg_flags & flag) != 0;
		} else {
			switch (optname) {
			case IPSO_TOS: val = inet->tos; break;
			case IPSO_TTL: val = inet->uc_ttl == -1 ? sysctl_ip_default_ttl : inet->uc_ttl; break;
			case IPSO_HDRINCL: val = inet->hdrincl; break;
			case IPSO_RECVERR: val = inet->recverr; break;
			case IPSO_FREEBIND: val = inet->freebind; break;
			case IPSO_TRANSPARENT: val = inet->transparent; break;
			case IPSO_NODEFRAG: val = inet->nodefrag; break;
			case IPSO_MULTICAST_LOOP: val = inet->mc_loop; break;
			case IPSO_MULTICAST_ALL: val = inet->mc_all; break;
			case IPSO_MTU_DISCOVER: val = inet->pmtudisc; break;
			case IPSO_MINTTL: val = inet->min_ttl; break;
			case IPSO_MULTICAST_TTL: val = inet->mc_ttl; break;
			case IPSO_UNICAST_IF: val = static_cast<int>(htonl(static_cast<u32>(inet->uc_index))); break;
			case IPSO_MTU:
				val = sk->sk_dst_cache ? static_cast<int>(dst_mtu(sk->sk_dst_cache)) : 0;
				if (!val)
					return -ENOTCONN;
				break;
			case IPSO_OPTIONS: {
				// Handed back as the user wrote them: parsing moved the
				// first hop of a source route and advanced the pointers.
				struct ip_options_data copy;
				const struct ip_options_rcu *opt = inet->inet_opt;
				if (!opt) {
					if (put_user(0, optlen))
						return -EFAULT;
					return 0;
				}
				memcpy(&copy.opt.opt, &opt->opt, sizeof(struct ip_options) + opt->opt.optlen);
				ip_options_undo(&copy.opt.opt);
				len = len < copy.opt.opt.optlen ? len : copy.opt.opt.optlen;
				if (put_user(len, optlen) ||
				    copy_to_user(optval, copy.opt.opt.__data, static_cast<unsigned long>(len)))
					return -EFAULT;
				return 0;
			}
			case IPSO_MSFILTER: {
				struct ip_msfilter msf;
				if (len < static_cast<int>(IP_MSFILTER_SIZE(0)))
					return -EINVAL;
				if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
					return -EFAULT;
				return ip_mc_msfget(sk, &msf, reinterpret_cast<struct ip_msfilter __user *>(optval), optlen);
			}
			case MCAST_SO_MSFILTER: {
				struct group_filter gsf;
				if (len < static_cast<int>(GROUP_FILTER_SIZE(0)))
					return -EINVAL;
				if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
					return -EFAULT;
				return ip_mc_gsfget(sk, &gsf, reinterpret_cast<struct group_filter __user *>(optval), optlen);
			}
			case IPSO_MULTICAST_IF: {
				const u32 addr = inet->mc_addr;
				len = len < static_cast<int>(sizeof(addr)) ? len : static_cast<int>(sizeof(addr));
				if (put_user(len, optlen) || copy_to_user(optval, &addr, static_cast<unsigned long>(len)))
					return -EFAULT;
				return 0;
			}
			default:
				return -ENOPROTOOPT;
			}
		}
	}
	return put_int_option(val, len, optval, optlen);
}

int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != IPPROTO_IP)
		return -EOPNOTSUPP;
	const int err = do_ip_getsockopt(sk, optname, optval, optlen);
	// What no one here knows may belong to a packet-filter module.
	if (err != -ENOPROTOOPT || optname == IPSO_PKTOPTIONS || mroute_option(optname))
		return err;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	int ret;
	{
		SockLockGuard lock(sk);
		ret = nf_getsockopt(sk, AF_INET, optname, optval, &len);
	}
	if (ret >= 0 && put_user(len, optlen))
		return -EFAULT;
	return ret;
}
EXPORT_SYMBOL(ip_getsockopt);

int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6)
{
	return for_each_cmsg(msg, [&](const struct cmsghdr &hdr, const u8 *data) {
		const size_t cmsg_len = hdr.cmsg_len;

		if (allow_ipv6 && hdr.cmsg_level == SOL_IPV6 && hdr.cmsg_type == IPV6_PKTINFO) {
			if (cmsg_len < cmsg::length(sizeof(struct in6_pktinfo)))
				return -EINVAL;
			struct in6_pktinfo info;
			memcpy(&info, data, sizeof(info));
			static constexpr u8 mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
			if (memcmp(&info.ipi6_addr, mapped_prefix, sizeof(mapped_prefix)))
				return -EINVAL;
			ipc->oif = info.ipi6_ifindex;
			memcpy(&ipc->addr, reinterpret_cast<const u8 *>(&info.ipi6_addr) + 12, sizeof(u32));
			return 0;
		}
		if (hdr.cmsg_level != IPPROTO_IP)
			return 0;
		switch (hdr.cmsg_type) {
		case IPSO_PKTINFO: {
			if (cmsg_len != cmsg::length(sizeof(struct in_pktinfo)))
				return -EINVAL;
			struct in_pktinfo info;
			memcpy(&info, data, sizeof(info));
			ipc->oif = info.ipi_ifindex;
			ipc->addr = info.ipi_spec_dst.s_addr;
			break;
		}
		case IPSO_TTL:
		case IPSO_TOS: {
			if (cmsg_len != cmsg::length(sizeof(int)))
				return -EINVAL;
			int val;
			memcpy(&val, data, sizeof(val));
			if (hdr.cmsg_type == IPSO_TTL) {
				if (val < 1 || val > 255)
					return -EINVAL;
				ipc->ttl = static_cast<u8>(val);
			} else {
				if (val < 0 || val > 255)
					return -EINVAL;
				ipc->tos = static_cast<s16>(val);
				ipc->priority = rt_tos2priority(static_cast<u8>(val));
			}
			break;
		}
		case IPSO_RETOPTS: {
			// Options for this datagram alone, in place of the socket's;
			// the caller owns the block.
			size_t datalen = cmsg_len - cmsg::length(0);
			if (datalen > IP_OPTIONS_MAX)
				datalen = IP_OPTIONS_MAX;
			if (const int err = ip_options_get(net, &ipc->opt, const_cast<unsigned char *>(data),
							   static_cast<int>(datalen)))
				return err;
			break;
		}
		default:
			// Refused like any other message this layer cannot honour.
			return -EINVAL;
		}
		return 0;
	});
}
EXPORT_SYMBOL(ip_cmsg_send);

void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb)
{
	unsigned int flags = inet_sk(skb->sk)->cmsg_flags;
	const struct iphdr *iph = ip_hdr(skb);
	if (flags & IPCM_F_PKTINFO) {
		const struct ip_pktinfo_record *recorded = PKTINFO_SKB_CB(skb);
		struct in_pktinfo info = {};
		info.ipi_ifindex = recorded->ifindex;
		info.ipi_spec_dst.s_addr = recorded->spec_dst;
		info.ipi_addr.s_addr = iph->daddr;
		put_cmsg(msg, IPPROTO_IP, IPSO_PKTINFO, sizeof(info), &info);
	}
	if (!(flags >>= 1))
		return;
	if (flags & 1) {
		const int ttl = iph->ttl;
		put_cmsg(msg, IPPROTO_IP, IPSO_TTL, sizeof(ttl), &ttl);
	}
	if (!(flags >>= 1))
		return;
	if (flags & 1)
		put_cmsg(msg, IPPROTO_IP, IPSO_TOS, 1, &iph->tos);
	if (!(flags >>= 1))
		return;
	const int optlen = iph->ihl * 4 - static_cast<int>(sizeof(struct iphdr));
	if ((flags & 1) && optlen > 0)
		put_cmsg(msg, IPPROTO_IP, IPSO_RECVOPTS, optlen, iph + 1);
	if (!(flags >>= 1))
		return;
	// The options a reply to this packet would carry, in the form a
	// sender gives them; options that cannot be echoed leave the
	// truncation flag instead.
	if ((flags & 1) && IPCB(skb)->opt.optlen) {
		struct ip_options_data echoed;
		struct ip_options *opt = &echoed.opt.opt;
		if (ip_options_echo(opt, skb)) {
			msg->msg_flags |= MSG_CTRUNC;
		} else {
			ip_options_undo(opt);
			put_cmsg(msg, IPPROTO_IP, IPSO_RETOPTS, opt->optlen, opt->__data);
		}
	}
	if (!(flags >>= 1))
		return;
	// The sender's security context, when the module gives one.
	if (flags & 1) {
		u32 secid;
		char *secdata;
		u32 seclen;
		if (!security_socket_getpeersec_dgram(nullptr, skb, &secid) &&
		    !security_secid_to_secctx(secid, &secdata, &seclen)) {
			put_cmsg(msg, IPPROTO_IP, SCM_SECURITY, static_cast<int>(seclen), secdata);
			security_release_secctx(secdata, seclen);
		}
	}
	if (!(flags >>= 1))
		return;
	const int transport_offset = static_cast<int>(skb_transport_header(skb) - skb->data);
	if ((flags & 1) && transport_offset + 4 <= static_cast<int>(skb->len)) {
		const auto *ports = reinterpret_cast<const u16 *>(skb_transport_header(skb));
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = iph->daddr;
		sin.sin_port = ports[1];
		put_cmsg(msg, IPPROTO_IP, IPSO_RECVORIGDSTADDR, sizeof(sin), &sin);
	}
}
EXPORT_SYMBOL(ip_cmsg_recv);

void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb)
{
	struct ip_pktinfo_record info = {};
	struct rtable *rt = skb_rtable(skb);
	if ((inet_sk(sk)->cmsg_flags & IPCM_F_PKTINFO) && rt) {
		info.ifindex = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
		info.spec_dst = fib_compute_spec_dst(skb);
	}
	*PKTINFO_SKB_CB(skb) = info;
	skb_dst_drop(skb);
}
EXPORT_SYMBOL(ipv4_pktinfo_prepare);

// skb: the ICMP message, its network header the one it came in with;
// payload: where the returned packet's data beyond its transport header
// begins.
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, u16 port, u32 info, u8 *payload)
{
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone)
		return;
	ipv4_pktinfo_prepare(sk, clone);
	struct sock_exterr_skb *serr = SKB_EXT_ERR(clone);
	const struct icmphdr *icmph = icmp_hdr(skb);
	serr->ee = {static_cast<u32>(err), EE_ORIGIN_ICMP, icmph->type, icmph->code, 0, info, 0};
	const auto *quoted = reinterpret_cast<const struct iphdr *>(icmph + 1);
	serr->addr_offset = static_cast<u16>(reinterpret_cast<const u8 *>(&quoted->daddr) - skb_network_header(skb));
	serr->port = port;
	if (payload >= clone->data && skb_pull(clone, static_cast<unsigned int>(payload - clone->data))) {
		clone->transport_header = static_cast<u16>(clone->data - clone->head);
		if (!sock_queue_err_skb(sk, clone))
			return;
	}
	kfree_skb(clone);
}
EXPORT_SYMBOL(ip_icmp_error);

void ip_local_error(struct sock *sk, int err, u32 daddr, u16 port, u32 info)
{
	if (!inet_sk(sk)->recverr)
		return;
	struct sk_buff *skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
	if (!skb)
		return;
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	skb_reset_network_header(skb);
	iph->daddr = daddr;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	serr->ee = {static_cast<u32>(err), EE_ORIGIN_LOCAL, 0, 0, 0, info, 0};
	serr->addr_offset = static_cast<u16>(reinterpret_cast<u8 *>(&iph->daddr) - skb_network_header(skb));
	serr->port = port;
	// The packet carries no payload: only its header names the peer.
	skb_pull(skb, sizeof(struct iphdr));
	skb->transport_header = static_cast<u16>(skb->data - skb->head);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL(ip_local_error);

int ip_recv_datagram(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len,
		     bool whole_on_trunc)
{
	return recv_one_datagram(
		sk, msg, len, noblock, flags, [&] { return ip_recv_error(sk, msg, static_cast<int>(len), addr_len); },
		[&](struct sk_buff *skb, int copied) {
			// Raw sockets report drops too; ping sockets only time stamps.
			if (whole_on_trunc)
				__sock_recv_ts_and_drops(msg, sk, skb);
			else
				sock_recv_timestamp(msg, sk, skb);
			if (auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name)) {
				sin->sin_family = AF_INET;
				sin->sin_port = 0;
				sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
				memset(sin->__pad, 0, sizeof(sin->__pad));
				*addr_len = sizeof(*sin);
			}
			if (inet_sk(sk)->cmsg_flags)
				ip_cmsg_recv(msg, skb);
			return whole_on_trunc && (flags & MSG_TRUNC) ? static_cast<int>(skb->len) : copied;
		});
}

int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct sk_buff *skb;
	const int copied = sock_recv_err_skb(sk, msg, len, &skb);
	if (copied < 0)
		return copied;
	const struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	if (auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name)) {
		sin->sin_family = AF_INET;
		memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, sizeof(u32));
		sin->sin_port = serr->port;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
	}
	struct {
		struct sock_extended_err ee;
		struct sockaddr_in offender;
	} errhdr = {};
	static_assert(sizeof(errhdr) == 32);
	errhdr.ee = serr->ee;
	if (serr->ee.ee_origin == EE_ORIGIN_ICMP) {
		errhdr.offender.sin_family = AF_INET;
		errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv(msg, skb);
	}
	put_cmsg(msg, IPPROTO_IP, IPSO_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	sock_error_queue_rearm(sk);
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL(ip_recv_error);

} // extern "C"
