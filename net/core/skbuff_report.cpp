// Packet-level services at the device boundary: transmit status reports
// queued on the sending socket's error queue (software and hardware
// transmit stamps, wireless acknowledgements), and the partial-checksum
// set-up of packets received from virtual devices.
#include <uapi/varno/in6.h>
#include <varno/checksum.h>
#include <varno/errno.h>
#include <varno/errqueue.h>
#include <varno/export.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/timekeeping.h>

// ---- transmit status reports ----

namespace {

// A report on the socket's error queue: the buffer with a transmit-status
// record. Dropped silently when the queue has no room.
void queue_tx_report(struct sock *sk, struct sk_buff *skb)
{
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = EE_ORIGIN_TXSTATUS;
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

} // namespace

extern "C" void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
	struct sock *sk = orig_skb->sk;
	if (!sk)
		return;
	// Hardware stamps live in the shared part, so the clone has them too.
	if (hwtstamps)
		skb_shinfo(orig_skb)->hwtstamps = *hwtstamps;
	else
		orig_skb->tstamp = ktime_get_real();
	struct sk_buff *skb = skb_clone(orig_skb, GFP_ATOMIC);
	if (!skb)
		return;
	queue_tx_report(sk, skb);
}
EXPORT_SYMBOL_GPL(skb_tstamp_tx);

namespace {

// A reference on a socket that still has one. A closed socket kept only by
// the send charges of its buffers is not brought back: its count stays 0.
class LiveSockRef {
public:
	explicit LiveSockRef(struct sock *sk) : sk_(atomic_inc_not_zero(&sk->sk_refcnt) ? sk : nullptr) {}
	~LiveSockRef()
	{
		if (sk_)
			sock_put(sk_);
	}
	LiveSockRef(const LiveSockRef &) = delete;
	LiveSockRef &operator=(const LiveSockRef &) = delete;
	explicit operator bool() const { return sk_ != nullptr; }

private:
	struct sock *sk_;
};

} // namespace

extern "C" void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
	struct sock *sk = skb->sk;
	skb->wifi_acked_valid = 1;
	skb->wifi_acked = acked;
	// Queueing orphans the buffer, and its send destructor frees a closed
	// socket whose last charge it holds; the reference keeps the socket
	// until the report is queued. A closed socket has no reader for the
	// report: the buffer is freed, and with it, maybe, the socket.
	LiveSockRef ref(sk);
	if (!ref) {
		kfree_skb(skb);
		return;
	}
	queue_tx_report(sk, skb);
}
EXPORT_SYMBOL_GPL(skb_complete_wifi_ack);

// ---- checksum set-up of packets from virtual devices ----

namespace {

// Makes len bytes linear, pulling at most max in all.
int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max)
{
	if (skb_headlen(skb) >= len)
		return 0;
	if (max > skb->len)
		max = skb->len;
	if (!__pskb_pull_tail(skb, static_cast<int>(max - skb_headlen(skb))))
		return -ENOMEM;
	return skb_headlen(skb) < len ? -EPROTO : 0;
}

constexpr unsigned int MAX_IP_HDR_LEN = 128;
constexpr unsigned int MAX_IPV6_HDR_LEN = 256;

// The transport checksum's place for a header at off; where its pseudo
// header sum goes is returned (null on error, err set).
__sum16 *skb_checksum_setup_ip(struct sk_buff *skb, u8 proto, unsigned int off, int *err)
{
	unsigned int field;
	if (proto == IPPROTO_TCP) {
		*err = skb_maybe_pull_tail(skb, off + sizeof(struct tcphdr), off + 60);
		field = 16;
	} else if (proto == IPPROTO_UDP) {
		*err = skb_maybe_pull_tail(skb, off + 8, off + 8);
		field = 6;
	} else {
		*err = -EPROTO;
		return nullptr;
	}
	if (*err)
		return nullptr;
	if (!skb_partial_csum_set(skb, static_cast<u16>(off), static_cast<u16>(field))) {
		*err = -EPROTO;
		return nullptr;
	}
	return reinterpret_cast<__sum16 *>(skb->data + off + field);
}

int skb_checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
	if (const int err = skb_maybe_pull_tail(skb, sizeof(struct iphdr), MAX_IP_HDR_LEN))
		return err;
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	if (ntohs(iph->frag_off) & (IP_MF | IP_OFFSET))
		return -EPROTO;
	const unsigned int off = iph->ihl * 4u;
	int err;
	__sum16 *csum = skb_checksum_setup_ip(skb, iph->protocol, off, &err);
	if (!csum)
		return err;
	iph = reinterpret_cast<const struct iphdr *>(skb->data);
	if (recalculate)
		*csum = static_cast<__sum16>(~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - off, iph->protocol, 0));
	return 0;
}

int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
	constexpr unsigned int IPV6_HLEN = 40;
	if (const int err = skb_maybe_pull_tail(skb, IPV6_HLEN, MAX_IPV6_HDR_LEN))
		return err;
	const u8 *h = skb->data;
	const unsigned int len = IPV6_HLEN + (static_cast<unsigned int>(h[4]) << 8 | h[5]);
	u8 nexthdr = h[6];
	unsigned int off = IPV6_HLEN;
	bool fragment = false;
	bool done = false;
	while (off <= len && !done) {
		switch (nexthdr) {
		case 0:  // hop-by-hop options
		case 43: // routing
		case 60: // destination options
			if (const int err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN))
				return err;
			nexthdr = skb->data[off];
			off += (skb->data[off + 1] + 1u) * 8;
			break;
		case 44: { // fragment
			if (const int err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN))
				return err;
			const u16 frag_off = static_cast<u16>(skb->data[off + 2] << 8 | skb->data[off + 3]);
			if (frag_off & 0xfff9) // an offset, or more fragments to come
				fragment = true;
			nexthdr = skb->data[off];
			off += 8;
			break;
		}
		case 51: // authentication
			if (const int err = skb_maybe_pull_tail(skb, off + 12, MAX_IPV6_HDR_LEN))
				return err;
			nexthdr = skb->data[off];
			off += (skb->data[off + 1] + 2u) * 4;
			break;
		default:
			done = true;
			break;
		}
	}
	if (!done || fragment)
		return -EPROTO;
	int err;
	__sum16 *csum = skb_checksum_setup_ip(skb, nexthdr, off, &err);
	if (!csum)
		return err;
	if (recalculate) {
		const auto *saddr = reinterpret_cast<const struct in6_addr *>(skb->data + 8);
		const auto *daddr = reinterpret_cast<const struct in6_addr *>(skb->data + 24);
		*csum = static_cast<__sum16>(~csum_ipv6_magic(saddr, daddr, skb->len - off, nexthdr, 0));
	}
	return 0;
}

} // namespace

extern "C" int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
	switch (skb->protocol) {
	case htons(ETH_P_IP):
		return skb_checksum_setup_ipv4(skb, recalculate);
	case htons(ETH_P_IPV6):
		return skb_checksum_setup_ipv6(skb, recalculate);
	default:
		return -EPROTO;
	}
}
EXPORT_SYMBOL(skb_checksum_setup);
