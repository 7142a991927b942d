// TCP MD5 signatures (RFC 2385) over IPv4: each socket keeps one key per
// peer address; every segment to or from such a peer carries option kind
// 19 with the MD5 digest of the pseudo-header, the fixed TCP header, the
// payload and the key. The hashing contexts are per processor, created at
// the first key anywhere and kept for the life of the system.
#include <crypto/hash.h>
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <varno/bottom_half.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/inet6.h>
#include <varno/ipv6_proto.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/net.h>
#include <varno/netdev_features.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>
#include <varno/uaccess.h>

#include "tcp_md5_rules.h"

namespace md5r = tcp_md5_rules;

// This processor's context; the name stands for the variable from here on.
static DEFINE_PER_CPU(struct tcp_md5sig_pool, tcp_md5sig_pool);

namespace {

bool tcp_md5sig_pool_populated;
DEFINE_MUTEX(tcp_md5sig_mutex);

constexpr int KEY_SIZE = static_cast<int>(sizeof(struct tcp_md5sig_key));

// Keys compare 4 address bytes for IPv4 and 16 for IPv6.
unsigned int addr_size(int family) { return family == AF_INET ? 4u : 16u; }

void tcp_md5sig_pool_create(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct tcp_md5sig_pool *hp = &per_cpu(tcp_md5sig_pool, cpu);
		if (hp->md5_desc)
			continue;
		struct crypto_shash *tfm = crypto_alloc_shash("md5", 0, 0);
		if (IS_ERR(tfm))
			return;
		auto *desc = static_cast<struct shash_desc *>(
			kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL));
		if (!desc) {
			crypto_free_shash(tfm);
			return;
		}
		desc->tfm = tfm;
		hp->md5_desc = desc;
	}
	// Readers see every context before the flag.
	smp_wmb();
	WRITE_ONCE(tcp_md5sig_pool_populated, true);
}

int hash_pseudoheader(struct tcp_md5sig_pool *hp, u32 daddr, u32 saddr, int nbytes)
{
	md5r::tcp4_pseudohdr bp{};
	bp.saddr = saddr;
	bp.daddr = daddr;
	bp.pad = 0;
	bp.protocol = IPPROTO_TCP;
	bp.len = htons(static_cast<u16>(nbytes));
	memcpy(hp->md5_blk.ip4, &bp, sizeof(bp));
	return crypto_shash_update(hp->md5_desc, hp->md5_blk.ip4, sizeof(bp));
}

int hash_pseudoheader(struct tcp_md5sig_pool *hp, const struct in6_addr *daddr, const struct in6_addr *saddr,
		      int nbytes)
{
	// Source, destination, the 32-bit length and the 32-bit protocol.
	u8 *blk = hp->md5_blk.ip6;
	memcpy(blk, saddr, 16);
	memcpy(blk + 16, daddr, 16);
	const u32 len = htonl(static_cast<u32>(nbytes));
	const u32 proto = htonl(IPPROTO_TCP);
	memcpy(blk + 32, &len, 4);
	memcpy(blk + 36, &proto, 4);
	return crypto_shash_update(hp->md5_desc, blk, 40);
}

// The signature of a segment: the pseudo-header for `nbytes` of TCP, the
// header, what `hash_data` adds, then the key. Any failure leaves an
// all-zero signature and gives 1; the per-CPU pool is put back either way.
template <typename Addr, typename HashData>
int sign_segment(char *md5_hash, const struct tcp_md5sig_key *key, Addr daddr, Addr saddr, int nbytes,
		 const struct tcphdr *th, HashData hash_data)
{
	bool signed_ok = false;
	if (struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool()) {
		signed_ok = !crypto_shash_init(hp->md5_desc) && !hash_pseudoheader(hp, daddr, saddr, nbytes) &&
			    !tcp_md5_hash_header(hp, th) && !hash_data(hp) && !tcp_md5_hash_key(hp, key) &&
			    !crypto_shash_final(hp->md5_desc, reinterpret_cast<u8 *>(md5_hash));
		tcp_put_md5sig_pool();
	}
	if (signed_ok)
		return 0;
	memset(md5_hash, 0, 16);
	return 1;
}

} // namespace

extern "C" {

// ---- Hashing contexts ----

bool tcp_alloc_md5sig_pool(void)
{
	if (unlikely(!READ_ONCE(tcp_md5sig_pool_populated))) {
		MutexGuard guard(tcp_md5sig_mutex);
		if (!tcp_md5sig_pool_populated)
			tcp_md5sig_pool_create();
	}
	return READ_ONCE(tcp_md5sig_pool_populated);
}
EXPORT_SYMBOL(tcp_alloc_md5sig_pool);

struct tcp_md5sig_pool *tcp_get_md5sig_pool(void)
{
	local_bh_disable();
	if (READ_ONCE(tcp_md5sig_pool_populated)) {
		smp_rmb();
		return this_cpu_ptr(&tcp_md5sig_pool);
	}
	local_bh_enable();
	return nullptr;
}
EXPORT_SYMBOL(tcp_get_md5sig_pool);

void tcp_put_md5sig_pool(void) { local_bh_enable(); }
EXPORT_SYMBOL(tcp_put_md5sig_pool);

int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th)
{
	struct tcphdr hdr = *th;
	hdr.check = 0;
	return crypto_shash_update(hp->md5_desc, reinterpret_cast<const u8 *>(&hdr), sizeof(hdr));
}
EXPORT_SYMBOL(tcp_md5_hash_header);

int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb, unsigned int header_len)
{
	struct shash_desc *desc = hp->md5_desc;
	const unsigned int head_data_len = skb_headlen(skb) > header_len ? skb_headlen(skb) - header_len : 0;
	if (head_data_len && crypto_shash_update(desc, skb->data + header_len, head_data_len))
		return 1;
	const struct skb_shared_info *shi = skb_shinfo(skb);
	for (unsigned int i = 0; i < shi->nr_frags; ++i) {
		const skb_frag_t *f = &shi->frags[i];
		const u8 *p = static_cast<const u8 *>(page_address(f->page)) + f->page_offset;
		if (crypto_shash_update(desc, p, skb_frag_size(f)))
			return 1;
	}
	for (const struct sk_buff *frag = shi->frag_list; frag; frag = frag->next)
		if (tcp_md5_hash_skb_data(hp, frag, 0))
			return 1;
	return 0;
}
EXPORT_SYMBOL(tcp_md5_hash_skb_data);

int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key)
{
	return crypto_shash_update(hp->md5_desc, key->key, key->keylen);
}
EXPORT_SYMBOL(tcp_md5_hash_key);

int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, u32 daddr, u32 saddr,
			const struct tcphdr *th)
{
	return sign_segment(md5_hash, key, daddr, saddr, th->doff << 2, th, [](struct tcp_md5sig_pool *) { return 0; });
}
EXPORT_SYMBOL(tcp_v4_md5_hash_hdr);

int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct request_sock *req, const struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	u32 saddr, daddr;
	if (sk) {
		saddr = inet_sk(sk)->inet_saddr;
		daddr = sk->skc_daddr;
	} else if (req) {
		saddr = req->__req_common.skc_rcv_saddr;
		daddr = req->__req_common.skc_daddr;
	} else {
		const struct iphdr *iph = ip_hdr(skb);
		saddr = iph->saddr;
		daddr = iph->daddr;
	}

	return sign_segment(md5_hash, key, daddr, saddr, static_cast<int>(skb->len), th,
			    [&](struct tcp_md5sig_pool *hp) { return tcp_md5_hash_skb_data(hp, skb, th->doff << 2); });
}
EXPORT_SYMBOL(tcp_v4_md5_hash_skb);

const u8 *tcp_parse_md5sig_option(const struct tcphdr *th)
{
	const int length = (th->doff << 2) - static_cast<int>(sizeof(*th));
	const u8 *opts = reinterpret_cast<const u8 *>(th + 1);
	const int off = md5r::signature_offset(opts, length);
	return off < 0 ? nullptr : opts + off;
}
EXPORT_SYMBOL(tcp_parse_md5sig_option);

// ---- Keys ----

struct tcp_md5sig_key *tcp_md5_do_lookup(const struct sock *sk, const union tcp_md5_addr *addr, int family)
{
	const struct tcp_md5sig_info *md5sig = rcu_dereference(tcp_sk(sk)->md5sig_info);
	if (!md5sig)
		return nullptr;
	const unsigned int size = addr_size(family);
	struct tcp_md5sig_key *key;
	hlist_for_each_entry_rcu(key, &md5sig->head, node) {
		if (key->family != family)
			continue;
		if (!memcmp(&key->addr, addr, size))
			return key;
	}
	return nullptr;
}
EXPORT_SYMBOL(tcp_md5_do_lookup);

struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, const struct sock *addr_sk)
{
	union tcp_md5_addr addr{};
	addr.a4 = addr_sk->skc_daddr;
	return tcp_md5_do_lookup(sk, &addr, AF_INET);
}
EXPORT_SYMBOL(tcp_v4_md5_lookup);

struct tcp_md5sig_key *tcp_v4_reqsk_md5_lookup(struct sock *sk, struct request_sock *req)
{
	union tcp_md5_addr addr{};
	addr.a4 = ir_rmt_addr(req);
	return tcp_md5_do_lookup(sk, &addr, AF_INET);
}

int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey, u8 newkeylen,
		   gfp_t gfp)
{
	if (newkeylen > TCP_MD5SIG_MAXKEYLEN)
		return -EINVAL;
	struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);
	if (key) {
		// Readers may see the old or the new key bytes mid-change, as
		// with any key replaced under traffic.
		memcpy(key->key, newkey, newkeylen);
		key->keylen = newkeylen;
		return 0;
	}

	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_md5sig_info *md5sig = tp->md5sig_info;
	if (!md5sig) {
		md5sig = static_cast<struct tcp_md5sig_info *>(kmalloc(sizeof(*md5sig), gfp));
		if (!md5sig)
			return -ENOMEM;
		// Signed segments are built one by one.
		sk_nocaps_add(sk, NETIF_F_GSO_MASK);
		INIT_HLIST_HEAD(&md5sig->head);
		rcu_assign_pointer(tp->md5sig_info, md5sig);
	}

	key = static_cast<struct tcp_md5sig_key *>(sock_kmalloc(sk, KEY_SIZE, gfp));
	if (!key)
		return -ENOMEM;
	if (!tcp_alloc_md5sig_pool()) {
		sock_kfree_s(sk, key, KEY_SIZE);
		return -ENOMEM;
	}
	memset(key, 0, sizeof(*key));
	memcpy(key->key, newkey, newkeylen);
	key->keylen = newkeylen;
	key->family = static_cast<u8>(family);
	memcpy(&key->addr, addr, addr_size(family));
	hlist_add_head_rcu(&key->node, &md5sig->head);
	return 0;
}
EXPORT_SYMBOL(tcp_md5_do_add);

int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family)
{
	struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);
	if (!key)
		return -ENOENT;
	hlist_del_rcu(&key->node);
	atomic_sub(KEY_SIZE, &sk->sk_omem_alloc);
	kfree_rcu(key, rcu);
	return 0;
}
EXPORT_SYMBOL(tcp_md5_do_del);

void tcp_clear_md5_list(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_md5sig_info *md5sig = tp->md5sig_info;
	if (!md5sig)
		return;
	struct tcp_md5sig_key *key;
	struct hlist_node *n;
	hlist_for_each_entry_safe(key, n, &md5sig->head, node) {
		hlist_del_rcu(&key->node);
		atomic_sub(KEY_SIZE, &sk->sk_omem_alloc);
		kfree_rcu(key, rcu);
	}
	RCU_INIT_POINTER(tp->md5sig_info, nullptr);
	kfree_rcu(md5sig, rcu);
}
EXPORT_SYMBOL(tcp_clear_md5_list);

void tcp_v4_md5_copy_to_child(struct sock *listener, struct sock *newsk)
{
	// The clone shares the listener's list pointer until here.
	tcp_sk(newsk)->md5sig_info = nullptr;
	struct tcp_md5sig_key *key = tcp_v4_md5_lookup(listener, newsk);
	if (!key)
		return;
	union tcp_md5_addr addr{};
	addr.a4 = newsk->skc_daddr;
	// Without the copy the child's segments go unsigned and the peer
	// drops them; the connection then times out as the peer wishes.
	tcp_md5_do_add(newsk, &addr, AF_INET, key->key, key->keylen, GFP_ATOMIC);
	sk_nocaps_add(newsk, NETIF_F_GSO_MASK);
}

// ---- Keys set by the user ----

} // extern "C"

namespace {

// The TCP_MD5SIG option's record, whole: 0 or an error.
int tcp_md5_copy_cmd(struct tcp_md5sig *cmd, const char __user *optval, int optlen)
{
	if (optlen < static_cast<int>(sizeof(*cmd)))
		return -EINVAL;
	if (copy_from_user(cmd, optval, sizeof(*cmd)))
		return -EFAULT;
	return 0;
}

// A zero key length deletes the peer's key; any other sets it.
int tcp_md5_apply_cmd(struct sock *sk, const union tcp_md5_addr *addr, int family,
			     const struct tcp_md5sig &cmd)
{
	if (!cmd.tcpm_keylen)
		return tcp_md5_do_del(sk, addr, family);
	if (cmd.tcpm_keylen > TCP_MD5SIG_MAXKEYLEN)
		return -EINVAL;
	return tcp_md5_do_add(sk, addr, family, cmd.tcpm_key, static_cast<u8>(cmd.tcpm_keylen), GFP_KERNEL);
}

// Whether an arriving segment is dropped for its signature: one is wanted
// exactly when the peer has a key, and then it must match what `hash`
// computes (0 or a failure); `report` says why a signature was refused.
template <typename Hash, typename Report>
bool tcp_md5_inbound_refused(struct sock *sk, const struct tcp_md5sig_key *expected, const u8 *found,
				    Hash hash, Report report)
{
	if (!expected && !found)
		return false;
	if (expected && !found) {
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPMD5NOTFOUND);
		return true;
	}
	if (!expected && found) {
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPMD5UNEXPECTED);
		return true;
	}
	char newhash[16];
	const int failed = hash(newhash, expected);
	if (failed || memcmp(found, newhash, 16) != 0) {
		if (net_ratelimit())
			report(failed);
		return true;
	}
	return false;
}

} // namespace

extern "C" {

int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen)
{
	struct tcp_md5sig cmd;
	if (const int err = tcp_md5_copy_cmd(&cmd, optval, optlen))
		return err;
	struct sockaddr_in sin;
	memcpy(&sin, cmd.tcpm_addr, sizeof(sin));
	if (sin.sin_family != AF_INET)
		return -EINVAL;
	union tcp_md5_addr addr{};
	addr.a4 = sin.sin_addr.s_addr;
	return tcp_md5_apply_cmd(sk, &addr, AF_INET, cmd);
}
EXPORT_SYMBOL(tcp_v4_parse_md5_keys);

// ---- Input ----

bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	union tcp_md5_addr addr{};
	addr.a4 = iph->saddr;
	const struct tcp_md5sig_key *expected = tcp_md5_do_lookup(sk, &addr, AF_INET);
	const u8 *found = tcp_parse_md5sig_option(th);
	return tcp_md5_inbound_refused(
		sk, expected, found,
		[&](char *newhash, const struct tcp_md5sig_key *key) {
			return tcp_v4_md5_hash_skb(newhash, key, nullptr, nullptr, skb);
		},
		[&](int failed) {
			pr_info("TCP: MD5 Hash failed for (%pI4, %d)->(%pI4, %d)%s\n", &iph->saddr, ntohs(th->source),
				&iph->daddr, ntohs(th->dest), failed ? " tcp_v4_calc_md5_hash failed" : "");
		});
}
EXPORT_SYMBOL(tcp_v4_inbound_md5_hash);

// ---- IPv6 ----

struct tcp_md5sig_key *tcp_v6_md5_do_lookup(const struct sock *sk, const struct in6_addr *addr)
{
	union tcp_md5_addr a{};
	memcpy(a.a6, addr, 16);
	return tcp_md5_do_lookup(sk, &a, AF_INET6);
}
EXPORT_SYMBOL(tcp_v6_md5_do_lookup);

struct tcp_md5sig_key *tcp_v6_md5_lookup(struct sock *sk, const struct sock *addr_sk)
{
	return tcp_v6_md5_do_lookup(sk, &addr_sk->skc_v6_daddr);
}
EXPORT_SYMBOL(tcp_v6_md5_lookup);

struct tcp_md5sig_key *tcp_v6_reqsk_md5_lookup(struct sock *sk, struct request_sock *req)
{
	return tcp_v6_md5_do_lookup(sk, &req->__req_common.skc_v6_daddr);
}

int tcp_v6_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, const struct in6_addr *daddr,
			const struct in6_addr *saddr, const struct tcphdr *th)
{
	return sign_segment(md5_hash, key, daddr, saddr, th->doff << 2, th, [](struct tcp_md5sig_pool *) { return 0; });
}
EXPORT_SYMBOL(tcp_v6_md5_hash_hdr);

int tcp_v6_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct request_sock *req, const struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct in6_addr *saddr, *daddr;
	if (sk) {
		saddr = &inet6_sk(sk)->saddr;
		daddr = &sk->skc_v6_daddr;
	} else if (req) {
		saddr = &req->__req_common.skc_v6_rcv_saddr;
		daddr = &req->__req_common.skc_v6_daddr;
	} else {
		const struct ipv6hdr *ip6h = ipv6_hdr(skb);
		saddr = &ip6h->saddr;
		daddr = &ip6h->daddr;
	}
	return sign_segment(md5_hash, key, daddr, saddr, static_cast<int>(skb->len), th,
			    [&](struct tcp_md5sig_pool *hp) { return tcp_md5_hash_skb_data(hp, skb, th->doff << 2); });
}
EXPORT_SYMBOL(tcp_v6_md5_hash_skb);

int tcp_v6_parse_md5_keys(struct sock *sk, char __user *optval, int optlen)
{
	struct tcp_md5sig cmd;
	if (const int err = tcp_md5_copy_cmd(&cmd, optval, optlen))
		return err;
	struct sockaddr_in6 sin6;
	memcpy(&sin6, cmd.tcpm_addr, sizeof(sin6));
	if (sin6.sin6_family != AF_INET6)
		return -EINVAL;
	// A mapped address names an IPv4 peer: its key signs the socket's
	// IPv4 connections.
	const bool mapped = ipv6_addr_v4mapped(&sin6.sin6_addr);
	union tcp_md5_addr addr{};
	if (mapped)
		addr.a4 = sin6.sin6_addr.s6_addr32[3];
	else
		memcpy(addr.a6, &sin6.sin6_addr, 16);
	return tcp_md5_apply_cmd(sk, &addr, mapped ? AF_INET : AF_INET6, cmd);
}
EXPORT_SYMBOL(tcp_v6_parse_md5_keys);

bool tcp_v6_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	const struct tcp_md5sig_key *expected = tcp_v6_md5_do_lookup(sk, &ip6h->saddr);
	const u8 *found = tcp_parse_md5sig_option(th);
	return tcp_md5_inbound_refused(
		sk, expected, found,
		[&](char *newhash, const struct tcp_md5sig_key *key) {
			return tcp_v6_md5_hash_skb(newhash, key, nullptr, nullptr, skb);
		},
		[&](int failed) {
			pr_info("MD5 Hash %s for [%pI6c]:%u->[%pI6c]:%u\n", failed ? "failed" : "mismatch",
				&ip6h->saddr, ntohs(th->source), &ip6h->daddr, ntohs(th->dest));
		});
}
EXPORT_SYMBOL(tcp_v6_inbound_md5_hash);

void tcp_v6_md5_copy_to_child(struct sock *listener, struct sock *newsk)
{
	tcp_sk(newsk)->md5sig_info = nullptr;
	struct tcp_md5sig_key *key = tcp_v6_md5_lookup(listener, newsk);
	if (!key)
		return;
	union tcp_md5_addr addr{};
	memcpy(addr.a6, &newsk->skc_v6_daddr, 16);
	tcp_md5_do_add(newsk, &addr, AF_INET6, key->key, key->keylen, GFP_ATOMIC);
}

} // extern "C"
