// Raw IPv4 sockets: whole IP datagrams of one protocol number. Every
// received packet of that protocol is copied to each matching raw socket
// before, and regardless of, its transport; ICMP errors about the packets
// such sockets sent are reported to them; on send the socket builds the IP
// header itself, or takes it from the user when it includes headers.
// /proc/net/raw lists the table.
#include <asm/checksum.h>
#include <varno/xfrm.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/icmp.h>
#include <varno/inet_sock.h>
#include <varno/inetpeer.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/mroute.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/raw.h>
#include <varno/route.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/udp.h>
#include <varno/uio.h>
#include <varno/user_namespace.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/socket.h>

#include "sock_seq_line.h"

extern "C" {
constinit struct raw_hashinfo raw_v4_hashinfo = {
	.lock = __RW_LOCK_UNLOCKED(raw_v4_hashinfo.lock),
	.ht = {},
};
}

namespace {

constexpr unsigned short SOL_RAW = IPPROTO_RAW;

// Whether the socket's ICMP type filter drops the packet (data at its
// transport header).
bool icmp_filter_drops(const struct sock *sk, const struct sk_buff *skb)
{
	struct icmphdr buffer;
	const int offset = static_cast<int>(skb_transport_header(skb) - skb->data);
	const auto *hdr = static_cast<const struct icmphdr *>(skb_header_pointer(skb, offset, sizeof(buffer), &buffer));
	if (!hdr)
		return true;
	const unsigned int type = hdr->type;
	if (type < 32)
		return (raw_sk(sk)->filter.data & (1U << type)) != 0;
	return false;
}

// The receive queue takes the packet, positioned at its IP header; 1 when
// it could not.
int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	ipv4_pktinfo_prepare(sk, skb);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return 1;
	}
	return 0;
}

// Reports one ICMP error to one socket; skb's data is at the quoted
// header.
void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;

	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
		ipv4_sk_update_pmtu(skb, sk, info);
	} else if (type == ICMP_REDIRECT) {
		ipv4_sk_redirect(skb, sk);
		return;
	}
	// A socket that did not ask for errors hears of them only while
	// connected: an unconnected socket may be talking to many peers.
	if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;

	int err = EHOSTUNREACH;
	bool harderr = false;
	switch (type) {
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code > NR_ICMP_UNREACH)
			break;
		err = icmp_err_convert[code].errno_value;
		harderr = icmp_err_convert[code].fatal;
		if (code == ICMP_FRAG_NEEDED) {
			harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		}
		break;
	default:
		break;
	}

	if (inet->recverr) {
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
		u8 *payload = skb->data + iph->ihl * 4;
		if (inet->hdrincl)
			payload = skb->data;
		ip_icmp_error(sk, skb, err, 0, info, payload);
	}
	if (inet->recverr || harderr) {
		__atomic_store_n(&sk->sk_err, err, __ATOMIC_SEQ_CST);
		sk->sk_error_report(sk);
	}
}

// Sends a datagram whose IP header the user wrote. Errors after the MTU
// test count an output discard.
int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, struct msghdr *msg, size_t length, struct rtable *rt,
		    unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	// The device's MTU, not the route's path MTU: the sender wrote the
	// header and chose the size.
	const unsigned int mtu = rt->dst.dev->mtu;
	if (length > mtu) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, sk->skc_dport, mtu);
		return -EMSGSIZE;
	}
	if (flags & MSG_PROBE)
		return 0;

	int err = 0;
	struct sk_buff *skb = raw_hdrinc_skb(sk, msg, length, &rt->dst, htons(0x0800), flags, &err);
	if (!skb) {
		ip_inc_stats(net, IPSTATS_MIB_OUTDISCARDS);
		return raw_send_error(err, inet->recverr);
	}
	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_network_header(skb));
	// Without a single byte there is no header length to take: refused
	// like a header longer than the data.
	const unsigned int iphlen = length ? iph->ihl * 4U : 1;
	if (iphlen > length) {
		kfree_skb(skb);
		ip_inc_stats(net, IPSTATS_MIB_OUTDISCARDS);
		return -EINVAL;
	}
	if (iphlen >= sizeof(struct iphdr)) {
		if (!iph->saddr)
			iph->saddr = fl4->saddr;
		iph->check = 0;
		iph->tot_len = htons(static_cast<u16>(length));
		if (!iph->id && (!(iph->frag_off & htons(IP_DF)) || skb->ignore_df))
			__ip_select_ident(iph, 1);
		ip_send_check(iph);
	}
	if (iph->protocol == IPPROTO_ICMP && length > iphlen)
		icmp_out_count(net, reinterpret_cast<const u8 *>(iph)[iphlen]);

	// Not through the local-output step, which would rewrite the user's
	// length and checksum.
	if ((err = raw_hdrinc_output(NFPROTO_IPV4, skb))) {
		ip_inc_stats(net, IPSTATS_MIB_OUTDISCARDS);
		return raw_send_error(err, inet->recverr);
	}
	return 0;
}

// A destination of a family other than AF_INET is told about once a boot;
// an unset family is let through for the programs that leave it so.
int raw_check_family(sa_family_t family)
{
	if (family == AF_INET)
		return 0;
	static bool warned;
	if (!warned) {
		warned = true;
		printk(KERN_INFO "%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current->comm);
	}
	return family ? -EAFNOSUPPORT : 0;
}

int raw_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	u32 daddr;
	if (const int err = inet_datagram_send_daddr(sk, msg, raw_check_family, &daddr))
		return err;

	struct inet_send_params params;
	if (const int err = inet_datagram_send_params(sk, msg, daddr, false, &params))
		return err;
	struct ipcm_cookie &ipc = params.ipc;
	// A header the user writes carries the user's options, if any.
	if (inet->hdrincl && ipc.opt)
		return -EINVAL;

	struct flowi4 fl4;
	u8 flow_flags = 0;
	if (inet->transparent || inet->hdrincl)
		flow_flags |= FLOWI_FLAG_ANYSRC;
	if (inet->hdrincl)
		flow_flags |= FLOWI_FLAG_KNOWN_NH;
	flowi4_init_output(&fl4, params.oif, sk->sk_mark, params.tos, RT_SCOPE_UNIVERSE,
			   inet->hdrincl ? static_cast<u8>(IPPROTO_RAW) : static_cast<u8>(sk->sk_protocol), flow_flags,
			   params.target, params.saddr, 0, 0);
	if (!inet->hdrincl && sk->sk_protocol == IPPROTO_ICMP) {
		// The ICMP type and code take part in the policy lookup.
		u8 type_code[2] = {};
		if (len && memcpy_fromiovecend(type_code, msg->msg_iov, 0, len < 2 ? static_cast<int>(len) : 2))
			return -EFAULT;
		fl4.fl4_icmp_type = type_code[0];
		fl4.fl4_icmp_code = type_code[1];
	}

	security_sk_classify_flow(sk, flowi4_to_flowi(&fl4));
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt))
		return static_cast<int>(PTR_ERR(rt));
	int err = 0;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		err = -EACCES;
	} else {
		if (msg->msg_flags & MSG_CONFIRM)
			dst_confirm(&rt->dst);
		if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
		} else if (inet->hdrincl) {
			err = raw_send_hdrinc(sk, &fl4, msg, len, rt, msg->msg_flags);
		} else {
			if (!ipc.addr)
				ipc.addr = fl4.daddr;
			SockLockGuard lock(sk);
			err = ip_append_data(sk, &fl4, ip_generic_getfrag, msg->msg_iov, static_cast<int>(len), 0, &ipc,
					     &rt, msg->msg_flags);
			if (err)
				ip_flush_pending_frames(sk);
			else if (!(msg->msg_flags & MSG_MORE))
				err = ip_push_pending_frames(sk, &fl4);
			if (err == -ENOBUFS && !inet->recverr)
				err = 0;
		}
	}
	if (rt)
		ip_rt_put(rt);
	return err < 0 ? err : static_cast<int>(len);
}

int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	return ip_recv_datagram(sk, msg, len, noblock, flags, addr_len, true);
}

// Disconnecting keeps the socket in the table: its place there is its
// protocol, not a port it could give back.
int raw_disconnect(struct sock *sk, int)
{
	SockLockGuard lock(sk);
	inet_datagram_forget_peer_locked(sk);
	return 0;
}

// Binding sets the local address only: the socket's place in the table is
// its protocol, which never changes. The socket lock keeps the addresses
// whole for connect and send, which read them under it.
int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	if (addr_len < static_cast<int>(sizeof(struct sockaddr_in)))
		return -EINVAL;
	const auto *addr = reinterpret_cast<const struct sockaddr_in *>(uaddr);
	const u32 saddr = addr->sin_addr.s_addr;
	SockLockGuard lock(sk);
	if (sk->sk_state != TCP_CLOSE)
		return -EINVAL;
	const unsigned int chk_addr_ret = inet_addr_type(sock_net(sk), saddr);
	if (saddr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	sk->skc_rcv_saddr = inet->inet_saddr = saddr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0; // sending uses the device's address
	sk_dst_reset(sk);
	return 0;
}

// The one option of the raw level: the ICMP type filter, on ICMP sockets
// only.
static int raw_filter_option(const struct sock *sk, int optname)
{
	if (optname != ICMP_FILTER_OPT)
		return -ENOPROTOOPT;
	return sk->skc_num == IPPROTO_ICMP ? 0 : -EOPNOTSUPP;
}

int raw_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (const int err = raw_filter_option(sk, optname))
		return err;
	if (optlen > sizeof(struct icmp_filter))
		optlen = sizeof(struct icmp_filter);
	if (copy_from_user(&raw_sk(sk)->filter, optval, optlen))
		return -EFAULT;
	return 0;
}

int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (const int err = raw_filter_option(sk, optname))
		return err;
	return raw_filter_to_user(&raw_sk(sk)->filter, sizeof(struct icmp_filter), optval, optlen);
}

} // namespace

extern "C" int raw_sock_ioctl(struct sock *sk, int cmd, unsigned long arg,
			      int (*routing_ioctl)(struct sock *sk, int cmd, void __user *arg))
{
	const int ret = datagram_queue_ioctl(sk, static_cast<unsigned int>(cmd), reinterpret_cast<int __user *>(arg));
	if (ret != -ENOIOCTLCMD)
		return ret;
	return routing_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
}

extern "C" int raw_filter_to_user(const void *filter, unsigned int size, char __user *optval, int __user *optlen)
{
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > static_cast<int>(size))
		len = static_cast<int>(size);
	if (put_user(len, optlen) || copy_to_user(optval, filter, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}

extern "C" struct sk_buff *raw_hdrinc_skb(struct sock *sk, struct msghdr *msg, size_t length, struct dst_entry *dst,
					  u16 protocol, unsigned int flags, int *err)
{
	struct net_device *dev = dst->dev;
	const unsigned int hlen = ll_reserved_space(dev);
	struct sk_buff *skb = sock_alloc_send_skb(sk, length + hlen + dev->needed_tailroom + 15,
						  (flags & MSG_NOWAIT) != 0, err);
	if (!skb)
		return nullptr;
	skb_reserve(skb, hlen);
	skb->protocol = protocol;
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb_dst_set(skb, dst_clone(dst));
	skb_reset_network_header(skb);
	u8 *data = skb_put(skb, static_cast<unsigned int>(length));
	skb->ip_summed = CHECKSUM_NONE;
	skb->transport_header = skb->network_header;
	if (memcpy_fromiovecend(data, msg->msg_iov, 0, static_cast<int>(length))) {
		kfree_skb(skb);
		*err = -EFAULT;
		return nullptr;
	}
	return skb;
}

extern "C" int raw_hdrinc_output(u8 pf, struct sk_buff *skb)
{
	const int err = NF_HOOK(pf, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
	if (err > 0)
		return err == NET_XMIT_CN ? 0 : -ENOBUFS;
	return err;
}

namespace {

int raw_ioctl(struct sock *sk, int cmd, unsigned long arg) { return raw_sock_ioctl(sk, cmd, arg, ipmr_ioctl); }

// A 32-bit caller's queue sizes are plain ints, the same as a 64-bit
// caller's: the generic path answers them. The routing counters have
// 32-bit records of their own.
int compat_raw_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case SIOCOUTQ:
	case SIOCINQ:
		return -ENOIOCTLCMD;
	default:
		return ipmr_compat_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
	}
}

int raw_init(struct sock *sk)
{
	if (sk->skc_num == IPPROTO_ICMP)
		raw_sk(sk)->filter.data = 0;
	return 0;
}

// A closing socket leaves the router-alert chain (it may never have
// joined: the refusal is of no concern here).
void raw_close(struct sock *sk, long)
{
	ip_ra_control(sk, 0, nullptr);
	sk_common_release(sk);
}

// A datagram corked with MSG_MORE and never sent goes with the socket.
void raw_destroy(struct sock *sk)
{
	SockLockGuard lock(sk);
	ip_flush_pending_frames(sk);
}

// ---------------------------------------------------------------- /proc/net/raw

struct raw_iter_state *raw_state(struct seq_file *seq) { return static_cast<struct raw_iter_state *>(seq->private_); }

// The first socket of the reader's namespace from sk on, in this bucket
// and the ones after it.
struct sock *raw_listed_from(struct raw_iter_state *state, struct sock *sk)
{
	for (;;) {
		for (; sk; sk = sk_next_in_bucket(sk)) {
			if (net_eq(sock_net(sk), state->net))
				return sk;
		}
		if (++state->bucket >= RAW_HTABLE_SIZE)
			return nullptr;
		sk = sk_first_in_bucket(&state->h->ht[state->bucket]);
	}
}

struct sock *raw_get_first(struct raw_iter_state *state)
{
	state->bucket = 0;
	return raw_listed_from(state, sk_first_in_bucket(&state->h->ht[0]));
}

int raw_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, IPV4_SOCK_SEQ_HEADER);
	} else {
		auto *sk = static_cast<struct sock *>(v);
		seq_printf(seq, "%4d: ", raw_state(seq)->bucket);
		ipv4_sock_seq_fields(seq, sk, {sk->skc_num, 0});
	}
	seq_putc(seq, '\n');
	return 0;
}

const struct seq_operations raw_seq_ops = {raw_seq_start, raw_seq_stop, raw_seq_next, raw_seq_show};

void raw_v4_seq_init(struct seq_file *seq) { raw_state(seq)->h = &raw_v4_hashinfo; }

constexpr const struct file_operations &raw_seq_fops =
	proc_net_seq_fops<&raw_seq_ops, sizeof(struct raw_iter_state), raw_v4_seq_init>;

constexpr char raw_proc_name[] = "raw";
constinit struct pernet_operations raw_net_ops = proc_net_file_ops<raw_proc_name, &raw_seq_fops>();

struct raw_hashinfo *raw_table_of(const struct sock *sk)
{
	return sk->sk_family == AF_INET6 ? &raw_v6_hashinfo : &raw_v4_hashinfo;
}

} // namespace

extern "C" {

void raw_hash_sk(struct sock *sk)
{
	struct raw_hashinfo *h = raw_table_of(sk);
	struct hlist_head *head = &h->ht[sk->skc_num & (RAW_HTABLE_SIZE - 1)];
	WriteLockBhGuard guard(h->lock);
	sock_hold(sk);
	hlist_add_head(&sk->skc_node, head);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
}
EXPORT_SYMBOL_GPL(raw_hash_sk);

void raw_unhash_sk(struct sock *sk)
{
	struct raw_hashinfo *h = raw_table_of(sk);
	WriteLockBhGuard guard(h->lock);
	if (hlist_unhashed(&sk->skc_node))
		return;
	hlist_del_init(&sk->skc_node);
	// The caller still holds its own reference: this one is never the
	// last.
	WARN_ON(atomic_dec_and_test(&sk->sk_refcnt));
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}
EXPORT_SYMBOL_GPL(raw_unhash_sk);

struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, u32 raddr, u32 laddr, int dif)
{
	for (; sk; sk = sk_next_in_bucket(sk)) {
		if (net_eq(sock_net(sk), net) && sk->skc_num == num && !(sk->skc_daddr && sk->skc_daddr != raddr) &&
		    !(sk->skc_rcv_saddr && sk->skc_rcv_saddr != laddr) &&
		    !(sk->skc_bound_dev_if && sk->skc_bound_dev_if != dif))
			return sk;
	}
	return nullptr;
}

int raw_local_deliver(struct sk_buff *skb, int protocol)
{
	struct raw_hashinfo *h = &raw_v4_hashinfo;
	const struct hlist_head *head = &h->ht[protocol & (RAW_HTABLE_SIZE - 1)];
	if (hlist_empty(head))
		return 0;
	const struct iphdr *iph = ip_hdr(skb);
	struct net *net = dev_net(skb->dev);
	const int dif = skb->dev->ifindex;
	int delivered = 0;
	ReadLockGuard guard(h->lock);
	struct sock *sk = __raw_v4_lookup(net, sk_first_in_bucket(head), static_cast<unsigned short>(protocol),
					  iph->saddr, iph->daddr, dif);
	while (sk) {
		delivered = 1;
		if (protocol != IPPROTO_ICMP || !icmp_filter_drops(sk, skb)) {
			if (struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC))
				raw_rcv(sk, clone);
		}
		sk = __raw_v4_lookup(net, sk_next_in_bucket(sk), static_cast<unsigned short>(protocol), iph->saddr,
				     iph->daddr, dif);
	}
	return delivered;
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	// The copy leaves the packet's path: what the firewall and the bridge
	// hold for it is no business of the reader.
	nf_reset(skb);
	// Raw sockets receive the IP header too.
	skb_push(skb, static_cast<unsigned int>(skb->data - skb_network_header(skb)));
	raw_rcv_skb(sk, skb);
	return 0;
}

void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
	struct raw_hashinfo *h = &raw_v4_hashinfo;
	const struct hlist_head *head = &h->ht[protocol & (RAW_HTABLE_SIZE - 1)];
	if (hlist_empty(head))
		return;
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	const u32 raddr = iph->daddr;
	const u32 laddr = iph->saddr;
	struct net *net = dev_net(skb->dev);
	const int dif = skb->dev->ifindex;
	ReadLockGuard guard(h->lock);
	struct sock *sk =
		__raw_v4_lookup(net, sk_first_in_bucket(head), static_cast<unsigned short>(protocol), raddr, laddr, dif);
	while (sk) {
		raw_err(sk, skb, info);
		sk = __raw_v4_lookup(net, sk_next_in_bucket(sk), static_cast<unsigned short>(protocol), raddr, laddr,
				     dif);
	}
}

int raw_seq_open(struct inode *inode, struct file *file, struct raw_hashinfo *h, const struct seq_operations *ops)
{
	if (const int err = seq_open_net(inode, file, ops, sizeof(struct raw_iter_state)))
		return err;
	raw_state(static_cast<struct seq_file *>(file->private_data))->h = h;
	return 0;
}
EXPORT_SYMBOL_GPL(raw_seq_open);

// The table's read lock is held from start to stop, so that the listing
// sees one state of every bucket it walks.
void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct raw_iter_state *state = raw_state(seq);
	read_lock_bh(&state->h->lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	struct sock *sk = raw_get_first(state);
	for (loff_t left = *pos - 1; sk && left; --left)
		sk = raw_listed_from(state, sk_next_in_bucket(sk));
	return sk;
}
EXPORT_SYMBOL_GPL(raw_seq_start);

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct raw_iter_state *state = raw_state(seq);
	++*pos;
	if (v == SEQ_START_TOKEN)
		return raw_get_first(state);
	return raw_listed_from(state, sk_next_in_bucket(static_cast<struct sock *>(v)));
}
EXPORT_SYMBOL_GPL(raw_seq_next);

void raw_seq_stop(struct seq_file *seq, void *)
{
	read_unlock_bh(&raw_state(seq)->h->lock);
}
EXPORT_SYMBOL_GPL(raw_seq_stop);

int __init raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }

void raw_proc_exit(void) { unregister_pernet_subsys(&raw_net_ops); }

constinit struct proto raw_prot = {
	.name = "RAW",
	.obj_size = sizeof(struct raw_sock),
	.init = raw_init,
	.destroy = raw_destroy,
	.close = raw_close,
	.connect = ip4_datagram_connect,
	.disconnect = raw_disconnect,
	.shutdown = nullptr,
	.ioctl = raw_ioctl,
	.setsockopt = raw_setsockopt,
	.getsockopt = raw_getsockopt,
	.compat_ioctl = compat_raw_ioctl,
	.sendmsg = raw_sendmsg,
	.recvmsg = raw_recvmsg,
	.bind = raw_bind,
	.backlog_rcv = raw_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.rehash = nullptr,
	.get_port = nullptr,
	.no_autobind = false,
	.inuse_idx = 0,
	.node = {nullptr, nullptr},
};
EXPORT_SYMBOL(raw_prot);

} // extern "C"
