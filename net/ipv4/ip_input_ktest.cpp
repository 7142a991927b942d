// The IPv4 receive path and ICMP driven with frames received on one end of
// a test pair whose end holds 10.77.0.1/24: malformed headers dropped and
// counted, echo and timestamp requests answered (the answers caught on the
// other end), errors about unknown protocols sent within the rate limit,
// and errors quoting truncated headers refused. The same pair carries what
// the tunnel helpers send: there is no tunnel device, so the tests act as
// its driver.
#include <asm/checksum.h>
#include <asm/timex.h>
#include <uapi/varno/if_ether.h>
#include <varno/arp.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/flow.h>
#include <varno/icmp.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/ip_tunnels.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/sch_generic.h>
#include <varno/ktest_tpair.h>
#include <varno/neighbour.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/netlink.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/xfrm.h>
#include "../core/dev_internal.h" // the backlog, for the lost-frame report
#include "route_ktest.h"

namespace {

constexpr u32 LOCAL = 0x0A4D0001;  // 10.77.0.1, on end a
constexpr u32 PEER = 0x0A4D0002;   // 10.77.0.2, behind end b
constexpr u32 PEER_2 = 0x0A4D0003; // 10.77.0.3, a second sender for the rate limit
constexpr u8 UNKNOWN_PROTO = 253;

// What end b receives: the frames a sends.
KtestFrameTap tap;

// A test pair kt_ipa/kt_ipb, both up, with 10.77.0.1/24 on kt_ipa, its
// senders' link addresses known, and a tap on kt_ipb.
class Pair {
public:
	struct net_device *a = nullptr;
	struct net_device *b = nullptr;

	Pair()
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_ipa", "kt_ipb");
		if (!a)
			return;
		b = __dev_get_by_name(&init_net, "kt_ipb");
		dev_change_flags(a, a->flags | IFF_UP);
		dev_change_flags(b, b->flags | IFF_UP);
		addressed = ktest_add_ipv4_address(a, LOCAL, 0x0A4D00FF);

		const u32 senders[] = {PEER, PEER_2};
		for (u32 sender : senders) {
			const u32 key = htonl(sender);
			struct neighbour *n = __neigh_create(&arp_tbl, &key, a, true);
			if (IS_ERR(n)) {
				addressed = false;
				continue;
			}
			neigh_update(n, b->dev_addr, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
			neigh_release(n);
		}

		tap.attach(b, ETH_P_IP);
	}

	~Pair()
	{
		if (b)
			tap.detach();
		if (a)
			ktest_tpair_delete(a);
	}

	bool ready() const { return a && b && addressed; }

	// The next frame kt_ipa sent, without its link header, or none: a
	// frame that never comes fails the test instead of stopping the run,
	// and what each step counted says where it was lost.
	struct sk_buff *next_sent() const
	{
		if (!wait_for_completion_timeout(&tap.got, 120 * HZ)) {
			struct netdev_queue *txq = netdev_get_tx_queue(a, 0);
			const struct softnet_data *sd = &per_cpu(softnet_data, raw_smp_processor_id());
			printk("ktest: no frame on %s: %s sent %lu, dropped %lu, queue %s with %u waiting; "
			       "%s received %lu, dropped %lu; backlog %s with %u and %u queued\n",
			       b->name, a->name, a->stats.tx_packets, a->stats.tx_dropped,
			       netif_xmit_stopped(txq) ? "stopped" : "running", txq->qdisc->q.qlen, b->name,
			       b->stats.rx_packets, b->stats.rx_dropped,
			       test_bit(NAPI_STATE_SCHED, &sd->backlog.state) ? "scheduled" : "idle", skb_queue_len(&sd->input_pkt_queue),
			       skb_queue_len(&sd->process_queue));
			return nullptr;
		}
		struct sk_buff *skb = skb_dequeue(&tap.frames);
		if (skb)
			skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
		return skb;
	}

private:
	bool addressed = false;
};

u64 ip_count(int field) { return snmp_fold_field(net_ipv4(&init_net)->ip_statistics, field); }
u64 icmp_count(int field) { return snmp_fold_field(net_ipv4(&init_net)->icmp_statistics, field); }
long icmpmsg_count(int index) { return atomic_long_read(&net_ipv4(&init_net)->icmpmsg_statistics->mibs[index]); }

// Frame bytes: the IP header (and what follows) of a packet from `from`
// to 10.77.0.1, built in a buffer the cases then spoil.
struct Packet {
	alignas(4) u8 bytes[256] = {};
	unsigned int len = 0;

	struct iphdr *ip() { return reinterpret_cast<struct iphdr *>(bytes); }
	u8 *payload() { return bytes + sizeof(struct iphdr); }

	static Packet make(u8 protocol, const void *data, unsigned int data_len, u32 from = PEER)
	{
		Packet p;
		p.len = sizeof(struct iphdr) + data_len;
		struct iphdr *iph = p.ip();
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = htons(static_cast<u16>(p.len));
		iph->id = htons(0x1234);
		iph->ttl = 64;
		iph->protocol = protocol;
		iph->saddr = htonl(from);
		iph->daddr = htonl(LOCAL);
		memcpy(p.payload(), data, data_len);
		ip_send_check(iph);
		return p;
	}
};

// An ICMP message with its checksum.
Packet icmp_packet(u8 type, u8 code, u32 rest, const void *data, unsigned int data_len, u32 from = PEER)
{
	u8 msg[200] = {};
	auto *icmph = reinterpret_cast<struct icmphdr *>(msg);
	icmph->type = type;
	icmph->code = code;
	icmph->un.gateway = rest;
	memcpy(msg + sizeof(struct icmphdr), data, data_len);
	const unsigned int len = sizeof(struct icmphdr) + data_len;
	icmph->checksum = csum_fold(csum_partial(msg, static_cast<int>(len), 0));
	return Packet::make(IPPROTO_ICMP, msg, len, from);
}

// Receives `bytes` on kt_ipa as sent by kt_ipb, and returns once the
// receive path has seen it (its InReceives count moved).
void receive(const Pair &pair, const u8 *bytes, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + len + 32, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve(skb, 16);
	auto *eth = reinterpret_cast<struct ethhdr *>(skb_put(skb, ETH_HLEN));
	memcpy(eth->h_dest, pair.a->dev_addr, ETH_ALEN);
	memcpy(eth->h_source, pair.b->dev_addr, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IP);
	memcpy(skb_put(skb, len), bytes, len);
	skb->dev = pair.a;
	skb->protocol = eth_type_trans(skb, pair.a);
	const u64 seen = ip_count(IPSTATS_MIB_INPKTS);
	netif_rx_ni(skb);
	while (ip_count(IPSTATS_MIB_INPKTS) == seen)
		cond_resched();
}

void receive(const Pair &pair, Packet &p) { receive(pair, p.bytes, p.len); }

bool icmp_checksum_ok(const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const unsigned int hl = iph->ihl * 4U;
	return csum_fold(csum_partial(skb->data + hl, static_cast<int>(ntohs(iph->tot_len) - hl), 0)) == 0;
}

// Sends a good echo request of identifier id and expects the first frame
// sent from now on to be its reply: nothing went out for what came before.
void expect_nothing_sent_before_an_echo_reply(struct ktest *__kt, const Pair &pair, u16 id)
{
	Packet good = icmp_packet(ICMP_ECHO, 0, htonl(static_cast<u32>(id) << 16 | 1), "after", 5);
	receive(pair, good);
	struct sk_buff *reply = pair.next_sent();
	KT_ASSERT(reply != nullptr);
	KT_EXPECT_EQ(reply->data[20], ICMP_ECHOREPLY);
	KT_EXPECT_EQ(reply->data[24] << 8 | reply->data[25], id);
	kfree_skb(reply);
}

} // namespace

KTEST(ip_input, malformed_headers_are_dropped_and_counted)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	const u8 ping[8] = {ICMP_ECHO, 0, 0xF7, 0xFF, 0, 0, 0, 0};

	struct Case {
		const char *what;
		void (*spoil)(Packet &p);
		int counter;        // the counter that must move by one
		int second_counter; // another one that must move, or -1
	};
	static const Case cases[] = {
		{"19-byte packet", [](Packet &p) { p.len = 19; }, IPSTATS_MIB_INHDRERRORS, -1},
		{"version 6", [](Packet &p) { p.ip()->version = 6; ip_send_check(p.ip()); }, IPSTATS_MIB_INHDRERRORS, -1},
		{"header length 4", [](Packet &p) { p.ip()->ihl = 4; }, IPSTATS_MIB_INHDRERRORS, -1},
		{"header length 15 on 40 bytes",
		 [](Packet &p) {
			 p.len = 40;
			 p.ip()->ihl = 15;
			 p.ip()->tot_len = htons(40);
		 },
		 IPSTATS_MIB_INHDRERRORS, -1},
		{"bad header checksum", [](Packet &p) { p.ip()->check ^= 0x0101; }, IPSTATS_MIB_CSUMERRORS,
		 IPSTATS_MIB_INHDRERRORS},
		{"total length beyond the frame",
		 [](Packet &p) {
			 p.ip()->tot_len = htons(static_cast<u16>(p.len + 1));
			 ip_send_check(p.ip());
		 },
		 IPSTATS_MIB_INTRUNCATEDPKTS, -1},
		{"total length inside the header",
		 [](Packet &p) {
			 p.ip()->tot_len = htons(19);
			 ip_send_check(p.ip());
		 },
		 IPSTATS_MIB_INHDRERRORS, -1},
	};
	for (const Case &c : cases) {
		Packet p = Packet::make(IPPROTO_ICMP, ping, sizeof(ping));
		c.spoil(p);
		const u64 before = ip_count(c.counter);
		const u64 before_second = c.second_counter >= 0 ? ip_count(c.second_counter) : 0;
		const u64 header_errors = ip_count(IPSTATS_MIB_INHDRERRORS);
		const u64 delivered = ip_count(IPSTATS_MIB_INDELIVERS);
		receive(pair, p);
		if (ip_count(c.counter) != before + 1)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
		if (c.second_counter >= 0 && ip_count(c.second_counter) != before_second + 1)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
		// A truncated packet is not a header error.
		if (c.counter == IPSTATS_MIB_INTRUNCATEDPKTS && ip_count(IPSTATS_MIB_INHDRERRORS) != header_errors)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
		if (ip_count(IPSTATS_MIB_INDELIVERS) != delivered)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
	}

	// None of them was answered.
	expect_nothing_sent_before_an_echo_reply(__kt, pair, 7);
}

// Options are parsed: good ones let the request through to its answer, a
// bad one is a header error answered with a parameter problem pointing at
// the bad byte.
KTEST(ip_input, options_are_parsed_and_bad_ones_answered)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	struct Case {
		const char *what;
		u8 options[8];
		u8 answer;  // ICMP type of the answer
		u8 pointer; // of a parameter problem
	};
	static const Case cases[] = {
		{"no-operations", {1, 1, 1, 1, 1, 1, 1, 0}, ICMP_ECHOREPLY, 0},
		{"record route with room", {7, 7, 4, 0, 0, 0, 0, 0}, ICMP_ECHOREPLY, 0},
		{"length 1", {7, 1, 4, 0, 0, 0, 0, 0}, ICMP_PARAMETERPROB, 20},
		{"length beyond the header", {1, 7, 9, 4, 0, 0, 0, 0}, ICMP_PARAMETERPROB, 21},
		{"record route pointer 3", {7, 7, 3, 0, 0, 0, 0, 0}, ICMP_PARAMETERPROB, 22},
		{"timestamp overflowed 15 times", {68, 4, 5, 0xF0, 0, 0, 0, 0}, ICMP_PARAMETERPROB, 23},
	};
	u16 seq = 100;
	for (const Case &c : cases) {
		const u8 ping[8] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, static_cast<u8>(++seq)};
		u8 msg[8];
		memcpy(msg, ping, sizeof(msg));
		auto *icmph = reinterpret_cast<struct icmphdr *>(msg);
		icmph->checksum = csum_fold(csum_partial(msg, sizeof(msg), 0));
		Packet p = Packet::make(IPPROTO_ICMP, msg, sizeof(msg));
		memmove(p.payload() + 8, p.payload(), sizeof(msg));
		memcpy(p.payload(), c.options, 8);
		p.len += 8;
		p.ip()->ihl = 7;
		p.ip()->tot_len = htons(static_cast<u16>(p.len));
		ip_send_check(p.ip());
		const u64 header_errors = ip_count(IPSTATS_MIB_INHDRERRORS);
		receive(pair, p);
		struct sk_buff *answer = pair.next_sent();
		if (!answer) {
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
			continue;
		}
		const unsigned int hl = ip_hdr(answer)->ihl * 4U;
		if (answer->data[hl] != c.answer)
			ktest_fail_values(__kt, __FILE__, __LINE__, c.what, answer->data[hl], c.answer);
		if (c.answer == ICMP_PARAMETERPROB) {
			if (answer->data[hl + 4] != c.pointer)
				ktest_fail_values(__kt, __FILE__, __LINE__, c.what, answer->data[hl + 4], c.pointer);
			if (ip_count(IPSTATS_MIB_INHDRERRORS) != header_errors + 1)
				ktest_fail(__kt, __FILE__, __LINE__, c.what);
		}
		kfree_skb(answer);
	}
}

KTEST(icmp, echo_request_is_answered_and_padding_is_not_quoted)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	const u8 data[] = "abcdefghijklmnopqrstuvwxyz";
	Packet p = icmp_packet(ICMP_ECHO, 0, htonl(0x4242002A), data, sizeof(data));
	const unsigned int sent_len = p.len;
	// Link-layer padding after the packet: trimmed before the answer.
	p.len += 10;

	const u64 in_msgs = icmp_count(ICMP_MIB_INMSGS);
	const u64 out_msgs = icmp_count(ICMP_MIB_OUTMSGS);
	const long in_echo = icmpmsg_count(ICMP_ECHO);
	const long out_reply = icmpmsg_count(0x100 + ICMP_ECHOREPLY);
	receive(pair, p);

	struct sk_buff *reply = pair.next_sent();
	KT_ASSERT(reply != nullptr);
	const struct iphdr *iph = ip_hdr(reply);
	KT_EXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
	KT_EXPECT_EQ(ntohs(iph->tot_len), sent_len);
	KT_EXPECT_EQ(iph->protocol, IPPROTO_ICMP);
	KT_EXPECT_EQ(ntohl(iph->saddr), LOCAL);
	KT_EXPECT_EQ(ntohl(iph->daddr), PEER);
	KT_EXPECT(icmp_checksum_ok(reply));
	const auto *icmph = reinterpret_cast<const struct icmphdr *>(reply->data + 20);
	KT_EXPECT_EQ(icmph->type, ICMP_ECHOREPLY);
	KT_EXPECT_EQ(icmph->code, 0);
	KT_EXPECT_EQ(ntohl(icmph->un.gateway), 0x4242002AU);
	KT_EXPECT(!memcmp(reply->data + 28, data, sizeof(data)));
	kfree_skb(reply);

	KT_EXPECT_EQ(icmp_count(ICMP_MIB_INMSGS), in_msgs + 1);
	KT_EXPECT_EQ(icmp_count(ICMP_MIB_OUTMSGS), out_msgs + 1);
	KT_EXPECT_EQ(icmpmsg_count(ICMP_ECHO), in_echo + 1);
	KT_EXPECT_EQ(icmpmsg_count(0x100 + ICMP_ECHOREPLY), out_reply + 1);
}

KTEST(icmp, timestamp_request_is_answered_and_a_short_one_is_an_error)
{
	Pair pair;
	KT_ASSERT(pair.ready());

	// Only 3 bytes of originate time: an in-error, no answer.
	const u64 in_errors = icmp_count(ICMP_MIB_INERRORS);
	Packet shorter = icmp_packet(ICMP_TIMESTAMP, 0, htonl(0x00090001), "\x01\x02\x03", 3);
	receive(pair, shorter);
	KT_EXPECT_EQ(icmp_count(ICMP_MIB_INERRORS), in_errors + 1);

	const u32 times[3] = {htonl(12345678), 0, 0};
	Packet p = icmp_packet(ICMP_TIMESTAMP, 0, htonl(0x00090002), times, sizeof(times));
	receive(pair, p);
	struct sk_buff *reply = pair.next_sent();
	KT_ASSERT(reply != nullptr);
	const struct iphdr *iph = ip_hdr(reply);
	KT_EXPECT_EQ(ntohs(iph->tot_len), 20U + 20U);
	KT_EXPECT(icmp_checksum_ok(reply));
	const auto *icmph = reinterpret_cast<const struct icmphdr *>(reply->data + 20);
	KT_EXPECT_EQ(icmph->type, ICMP_TIMESTAMPREPLY);
	// The answer to the good request is the first: the short one got none.
	KT_EXPECT_EQ(ntohl(icmph->un.gateway), 0x00090002U);
	u32 reply_times[3];
	memcpy(reply_times, reply->data + 28, sizeof(reply_times));
	KT_EXPECT_EQ(ntohl(reply_times[0]), 12345678U);
	KT_EXPECT(ntohl(reply_times[1]) < 86400U * 1000U);
	KT_EXPECT_EQ(reply_times[1], reply_times[2]);
	kfree_skb(reply);
}

KTEST(icmp, bad_messages_are_counted_as_in_errors)
{
	Pair pair;
	KT_ASSERT(pair.ready());

	struct Case {
		const char *what;
		Packet packet;
		int counter;
	};
	// A destination-unreachable quoting 10 bytes of a header; a
	// parameter problem quoting a header of length 4; a message with a
	// bad checksum; a type above 18.
	const u8 truncated[10] = {0x45, 0, 0, 40};
	const u8 short_ihl[28] = {0x44, 0, 0, 28};
	Case cases[] = {
		{"unreachable quoting a truncated header",
		 icmp_packet(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, truncated, sizeof(truncated)), ICMP_MIB_INERRORS},
		{"parameter problem quoting header length 4",
		 icmp_packet(ICMP_PARAMETERPROB, 0, 0, short_ihl, sizeof(short_ihl)), ICMP_MIB_INERRORS},
		{"bad checksum", icmp_packet(ICMP_ECHO, 0, 0, "x", 1), ICMP_MIB_CSUMERRORS},
		{"type above 18", icmp_packet(40, 0, 0, "x", 1), ICMP_MIB_INERRORS},
	};
	cases[2].packet.payload()[2] ^= 0xFF; // spoil the ICMP checksum
	for (Case &c : cases) {
		const u64 before = icmp_count(c.counter);
		const u64 errors = icmp_count(ICMP_MIB_INERRORS);
		receive(pair, c.packet);
		if (icmp_count(c.counter) != before + 1 || icmp_count(ICMP_MIB_INERRORS) != errors + 1)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
	}

	// No answer went out for any of them, nor an error about an error.
	expect_nothing_sent_before_an_echo_reply(__kt, pair, 8);
}

KTEST(icmp, unknown_protocol_is_answered_within_the_rate_limit)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	const u64 unknown = ip_count(IPSTATS_MIB_INUNKNOWNPROTOS);
	const unsigned long start = jiffies;

	// A first sender: its peer record is new, so six tokens wait for it.
	constexpr int sent = 8;
	for (int i = 0; i < sent; i++) {
		Packet p = Packet::make(UNKNOWN_PROTO, "payload!", 8, PEER_2);
		receive(pair, p);
	}
	const unsigned long elapsed = jiffies - start;
	KT_EXPECT_EQ(ip_count(IPSTATS_MIB_INUNKNOWNPROTOS), unknown + sent);

	// Then an echo from the other sender marks the end of the answers.
	Packet marker = icmp_packet(ICMP_ECHO, 0, htonl(0x00050005), "m", 1);
	receive(pair, marker);
	int errors = 0;
	for (;;) {
		struct sk_buff *skb = pair.next_sent();
		KT_ASSERT(skb != nullptr);
		const u8 type = skb->data[20];
		if (type == ICMP_ECHOREPLY) {
			kfree_skb(skb);
			break;
		}
		const struct iphdr *iph = ip_hdr(skb);
		KT_EXPECT_EQ(type, ICMP_DEST_UNREACH);
		KT_EXPECT_EQ(skb->data[21], ICMP_PROT_UNREACH);
		KT_EXPECT_EQ(ntohl(iph->daddr), PEER_2);
		KT_EXPECT_EQ(iph->tos, 0xc0);
		KT_EXPECT(icmp_checksum_ok(skb));
		// The quote: the offending header and its 8 bytes of payload.
		KT_EXPECT_EQ(ntohs(iph->tot_len), 20U + 8U + 28U);
		KT_EXPECT_EQ(skb->data[28 + 9], UNKNOWN_PROTO);
		kfree_skb(skb);
		errors++;
	}
	// Six at once; one more for each second the sending took.
	KT_EXPECT(errors >= 6);
	KT_EXPECT(errors <= 6 + static_cast<int>(elapsed / HZ));
}

namespace {

// The packets whose answers the security module was asked to label (a
// reply flow's classification asks for no full check).
int classified;
int classify_answer(struct sk_buff *, u32 *secid, int ckall)
{
	if (!ckall)
		classified++;
	*secid = 0x1c3;
	return 0;
}

} // namespace

// The flow of an echo reply and of an error is labelled by the security
// module from the packet answered before the route is looked up.
KTEST(icmp, replies_and_errors_are_labelled_by_the_security_module)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	static struct security_operations ops = {.name = "icmp_kt"};
	ops.xfrm_decode_session = classify_answer;
	if (register_security(&ops))
		KT_SKIP("another security module is active");
	ScopeExit unregister([] { reset_security_ops(); });

	classified = 0;
	Packet echo = icmp_packet(ICMP_ECHO, 0, htonl(0x00070001), "label", 5);
	receive(pair, echo);
	struct sk_buff *reply = pair.next_sent();
	KT_ASSERT(reply != nullptr);
	KT_EXPECT_EQ(reply->data[20], ICMP_ECHOREPLY);
	kfree_skb(reply);
	KT_EXPECT_EQ(classified, 1);

	// An unknown protocol from a sender of its own, whose rate-limit
	// tokens are all there.
	constexpr u32 sender = 0x0A4D0004; // 10.77.0.4
	{
		const u32 key = htonl(sender);
		struct neighbour *n = __neigh_create(&arp_tbl, &key, pair.a, true);
		KT_ASSERT(!IS_ERR(n));
		neigh_update(n, pair.b->dev_addr, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(n);
	}
	Packet unknown = Packet::make(UNKNOWN_PROTO, "payload!", 8, sender);
	receive(pair, unknown);
	struct sk_buff *error = pair.next_sent();
	KT_ASSERT(error != nullptr);
	KT_EXPECT_EQ(error->data[20], ICMP_DEST_UNREACH);
	kfree_skb(error);
	KT_EXPECT_EQ(classified, 2);
}

namespace {

// A host route in the main table to `to` on dev whose MTU metric is mtu
// (added, or deleted when add is false).
int host_route_with_mtu(bool add, u32 to, struct net_device *dev, u32 mtu)
{
	struct {
		struct nlattr attr;
		u32 value;
	} metric = {{sizeof(metric), RTAX_MTU}, mtu};
	struct fib_config cfg = route_ktest::main_route_config(RTN_UNICAST, htonl(to), 32, dev, 0);
	cfg.fc_mx = &metric.attr;
	cfg.fc_mx_len = sizeof(metric);
	return route_ktest::change_main_route(add, cfg);
}

bool add_sender(const Pair &pair, u32 sender)
{
	const u32 key = htonl(sender);
	struct neighbour *n = __neigh_create(&arp_tbl, &key, pair.a, true);
	if (IS_ERR(n))
		return false;
	neigh_update(n, pair.b->dev_addr, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return true;
}

} // namespace

// An error fits the MTU of the route back: the quote is cut to what the
// route carries after the headers, and a route too small for the headers
// themselves gets no error at all rather than a truncated ICMP header.
KTEST(icmp, error_quote_is_cut_to_the_route_mtu)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	struct Case {
		const char *what;
		u32 sender; // a sender of its own, with all its rate-limit tokens
		u32 mtu;
		unsigned int total; // length of the error sent, 0 for none
	};
	static const Case cases[] = {
		{"MTU 24, below the headers", 0x0A4D0014, 24, 0},
		{"MTU 20, the IP header only", 0x0A4D0015, 20, 0},
		{"MTU 68, a 40-byte quote", 0x0A4D0016, 68, 68},
	};
	u16 id = 30;
	u8 payload[60];
	memset(payload, 0x5a, sizeof(payload));
	for (const Case &c : cases) {
		KT_ASSERT(add_sender(pair, c.sender));
		KT_ASSERT_EQ(host_route_with_mtu(true, c.sender, pair.a, c.mtu), 0);
		ScopeExit unroute([&] { host_route_with_mtu(false, c.sender, pair.a, c.mtu); });
		Packet unknown = Packet::make(UNKNOWN_PROTO, payload, sizeof(payload), c.sender);
		receive(pair, unknown);
		// An echo from PEER marks the end of what was sent about it.
		Packet marker = icmp_packet(ICMP_ECHO, 0, htonl(static_cast<u32>(++id) << 16 | 1), "m", 1);
		receive(pair, marker);
		struct sk_buff *first = pair.next_sent();
		KT_ASSERT(first != nullptr);
		if (c.total == 0) {
			if (first->data[20] != ICMP_ECHOREPLY)
				ktest_fail(__kt, __FILE__, __LINE__, c.what);
			kfree_skb(first);
			continue;
		}
		const struct iphdr *iph = ip_hdr(first);
		if (first->data[20] != ICMP_DEST_UNREACH || ntohl(iph->daddr) != c.sender ||
		    ntohs(iph->tot_len) != c.total || !icmp_checksum_ok(first))
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
		kfree_skb(first);
		struct sk_buff *reply = pair.next_sent();
		KT_ASSERT(reply != nullptr);
		KT_EXPECT_EQ(reply->data[20], ICMP_ECHOREPLY);
		kfree_skb(reply);
	}
}

namespace {

int resubmit_seen;
int resubmit_to_254(struct sk_buff *) { return -254; }
int take_254(struct sk_buff *skb)
{
	resubmit_seen++;
	kfree_skb(skb);
	return 0;
}
constexpr struct net_protocol resubmitter = {nullptr, resubmit_to_254, nullptr, 0, 1, 0};
constexpr struct net_protocol taker = {nullptr, take_254, nullptr, 0, 1, 0};
constexpr struct net_protocol not_namespace_aware = {nullptr, take_254, nullptr, 0, 0, 0};

} // namespace

namespace {

// Senders of the forwarding case, each with its own peer record so that
// one's ICMP rate limits never hold back another's messages.
constexpr u32 FWD_SENDER_TTL = 0x0A4D0009;      // 10.77.0.9
constexpr u32 FWD_SENDER_REDIRECT = 0x0A4D000A; // 10.77.0.10
// The identification that the PRE_ROUTING hook below gives a security
// path, as if a transform had taken the packet in.
constexpr u16 FWD_ID_SECURED = 0x5ec0;

unsigned int give_secpath(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
			  const struct net_device *, nf_okfn)
{
	if (ip_hdr(skb)->id == htons(FWD_ID_SECURED) && !skb->sp)
		skb->sp = secpath_dup(nullptr);
	return NF_ACCEPT;
}

// A packet from `from` for PEER_2, a host on the link it came in by.
Packet forwarded_packet(u32 from, u8 ttl, u16 id)
{
	Packet p = Packet::make(UNKNOWN_PROTO, "fwd", 3, from);
	p.ip()->daddr = htonl(PEER_2);
	p.ip()->ttl = ttl;
	p.ip()->id = htons(id);
	ip_send_check(p.ip());
	return p;
}

} // namespace

// A router forwards between hosts of one link: a packet whose TTL would
// run out is answered with time exceeded and not sent on; one sent on
// leaves with its TTL one lower, and its sender is told it may reach the
// host directly (a redirect), unless the packet came through a security
// association, whose sender reached us through the tunnel, not over this
// link.
KTEST(ip_forward, ttl_expiry_and_redirects_on_the_incoming_link)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	{
		RtnlGuard rtnl;
		const u32 senders[] = {FWD_SENDER_TTL, FWD_SENDER_REDIRECT};
		for (u32 sender : senders) {
			const u32 key = htonl(sender);
			struct neighbour *n = __neigh_create(&arp_tbl, &key, pair.a, true);
			KT_ASSERT(!IS_ERR(n));
			neigh_update(n, pair.b->dev_addr, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
			neigh_release(n);
		}
		struct in_device *in_dev = __in_dev_get_rtnl(pair.a);
		KT_ASSERT(in_dev);
		ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, 1);
	}
	rt_cache_flush(&init_net);
	struct nf_hook_ops hook = {};
	hook.hook = give_secpath;
	hook.pf = NFPROTO_IPV4;
	hook.hooknum = NF_INET_PRE_ROUTING;
	KT_ASSERT_EQ(nf_register_hook(&hook), 0);
	ScopeExit unhook([&hook] { nf_unregister_hook(&hook); });

	// TTL 1: time exceeded in transit back to the sender, nothing on.
	const u64 hdr_errors = ip_count(IPSTATS_MIB_INHDRERRORS);
	Packet expiring = forwarded_packet(FWD_SENDER_TTL, 1, 1);
	receive(pair, expiring);
	struct sk_buff *sent = pair.next_sent();
	KT_ASSERT(sent != nullptr);
	KT_EXPECT_EQ(ip_hdr(sent)->daddr, htonl(FWD_SENDER_TTL));
	KT_EXPECT_EQ(sent->data[20], ICMP_TIME_EXCEEDED);
	KT_EXPECT_EQ(sent->data[21], ICMP_EXC_TTL);
	kfree_skb(sent);
	KT_EXPECT_EQ(ip_count(IPSTATS_MIB_INHDRERRORS), hdr_errors + 1);

	// Through a security association: sent on with TTL 1, no redirect
	// before it.
	Packet secured = forwarded_packet(FWD_SENDER_REDIRECT, 2, FWD_ID_SECURED);
	receive(pair, secured);
	sent = pair.next_sent();
	KT_ASSERT(sent != nullptr);
	KT_EXPECT_EQ(ip_hdr(sent)->protocol, UNKNOWN_PROTO);
	KT_EXPECT_EQ(ip_hdr(sent)->daddr, htonl(PEER_2));
	KT_EXPECT_EQ(ip_hdr(sent)->ttl, 1);
	KT_EXPECT_EQ(ip_fast_csum(sent->data, ip_hdr(sent)->ihl), 0);
	kfree_skb(sent);

	// The same packet without one: first the redirect to the sender,
	// naming PEER_2 itself as the better hop, then the packet.
	Packet plain = forwarded_packet(FWD_SENDER_REDIRECT, 64, 2);
	receive(pair, plain);
	sent = pair.next_sent();
	KT_ASSERT(sent != nullptr);
	KT_EXPECT_EQ(ip_hdr(sent)->daddr, htonl(FWD_SENDER_REDIRECT));
	KT_EXPECT_EQ(sent->data[20], ICMP_REDIRECT);
	KT_EXPECT_EQ(sent->data[21], ICMP_REDIR_HOST);
	u32 gateway;
	memcpy(&gateway, sent->data + 24, sizeof(gateway));
	KT_EXPECT_EQ(gateway, htonl(PEER_2));
	kfree_skb(sent);
	sent = pair.next_sent();
	KT_ASSERT(sent != nullptr);
	KT_EXPECT_EQ(ip_hdr(sent)->protocol, UNKNOWN_PROTO);
	KT_EXPECT_EQ(ip_hdr(sent)->ttl, 63);
	kfree_skb(sent);
}

KTEST(ip_input, protocol_table_claims_once_and_resubmits)
{
	KT_ASSERT_EQ(inet_add_protocol(&resubmitter, UNKNOWN_PROTO), 0);
	KT_EXPECT_EQ(inet_add_protocol(&taker, UNKNOWN_PROTO), -1);
	KT_EXPECT(inet_protos[UNKNOWN_PROTO] == &resubmitter);
	KT_EXPECT_EQ(inet_add_protocol(&not_namespace_aware, 254), -EINVAL);
	KT_EXPECT_EQ(inet_del_protocol(&taker, 254), -1);
	KT_ASSERT_EQ(inet_add_protocol(&taker, 254), 0);

	{
		Pair pair;
		if (pair.ready()) {
			const u64 delivered = ip_count(IPSTATS_MIB_INDELIVERS);
			resubmit_seen = 0;
			Packet p = Packet::make(UNKNOWN_PROTO, "resubmit", 8);
			receive(pair, p);
			KT_EXPECT_EQ(resubmit_seen, 1);
			KT_EXPECT_EQ(ip_count(IPSTATS_MIB_INDELIVERS), delivered + 1);
		} else {
			ktest_fail(__kt, __FILE__, __LINE__, "pair.ready()");
		}
	}

	KT_EXPECT_EQ(inet_del_protocol(&resubmitter, UNKNOWN_PROTO), 0);
	KT_EXPECT_EQ(inet_del_protocol(&taker, 254), 0);
	KT_EXPECT(inet_protos[UNKNOWN_PROTO] == nullptr);
}

// The cost of answering one echo request: from the frame's arrival on one
// end of the test pair to the answer's arrival on the other. Asked for by
// name (ktest=icmp_bench.echo_answered_over_test_pair) and printed, never
// judged: under QEMU's -icount the time-stamp counter advances one tick per
// guest instruction, so a delta counts instructions.
KTEST_MANUAL(icmp_bench, echo_answered_over_test_pair)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	constexpr unsigned int rounds = 1000;
	Packet request = icmp_packet(ICMP_ECHO, 0, htonl(0x00010001), "0123456789abcdef0123456789abcdef", 32);
	u64 total = 0;
	unsigned int done = 0;
	for (; done < rounds; done++) {
		struct sk_buff *skb = alloc_skb(ETH_HLEN + request.len + 32, GFP_KERNEL);
		if (!skb)
			break;
		skb_reserve(skb, 16);
		auto *eth = reinterpret_cast<struct ethhdr *>(skb_put(skb, ETH_HLEN));
		memcpy(eth->h_dest, pair.a->dev_addr, ETH_ALEN);
		memcpy(eth->h_source, pair.b->dev_addr, ETH_ALEN);
		eth->h_proto = htons(ETH_P_IP);
		memcpy(skb_put(skb, request.len), request.bytes, request.len);
		skb->dev = pair.a;
		skb->protocol = eth_type_trans(skb, pair.a);
		const u64 start = get_cycles();
		netif_rx_ni(skb);
		struct sk_buff *reply = pair.next_sent();
		if (!reply)
			break;
		total += tap.arrived - start;
		kfree_skb(reply);
	}
	KT_ASSERT_EQ(done, rounds);
	printk("bench: one ICMP echo request answered over the test pair: %llu instructions\n",
	       static_cast<unsigned long long>(total / rounds));
}

namespace {

// A packet of `len` bytes of inner data with room in front for the outer
// header and the link header.
struct sk_buff *tunnel_payload(const u8 *data, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(128 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	memcpy(skb_put(skb, len), data, len);
	return skb;
}

struct rtable *route_to_peer()
{
	struct flowi4 fl4 = {};
	fl4.daddr = htonl(PEER);
	fl4.saddr = htonl(LOCAL);
	return ip_route_output_key(&init_net, &fl4);
}

} // namespace

KTEST(ip_tunnel, transmit_wraps_the_packet_and_reports_its_length)
{
	Pair pair;
	KT_ASSERT(pair.ready());
	const u8 data[] = "the inner packet";
	Packet inner = Packet::make(IPPROTO_UDP, data, sizeof(data));

	struct rtable *rt = route_to_peer();
	KT_ASSERT(!IS_ERR(rt));
	struct sk_buff *skb = tunnel_payload(inner.bytes, inner.len);
	KT_ASSERT(skb != nullptr);
	skb->pkt_type = PACKET_OTHERHOST; // what the scrub forgets
	const int sent = iptunnel_xmit(nullptr, rt, skb, htonl(LOCAL), htonl(PEER), IPPROTO_IPIP, 0x10, 7,
				       htons(IP_DF), false);
	KT_EXPECT_EQ(sent, static_cast<int>(inner.len));

	struct sk_buff *frame = pair.next_sent();
	KT_ASSERT(frame != nullptr);
	const struct iphdr *outer = ip_hdr(frame);
	KT_EXPECT_EQ(outer->version, 4);
	KT_EXPECT_EQ(outer->ihl, 5);
	KT_EXPECT_EQ(outer->tos, 0x10);
	KT_EXPECT_EQ(outer->ttl, 7);
	KT_EXPECT_EQ(outer->protocol, IPPROTO_IPIP);
	KT_EXPECT_EQ(outer->frag_off, htons(IP_DF));
	KT_EXPECT_EQ(ntohl(outer->saddr), LOCAL);
	KT_EXPECT_EQ(ntohl(outer->daddr), PEER);
	KT_EXPECT_EQ(ntohs(outer->tot_len), sizeof(struct iphdr) + inner.len);
	KT_EXPECT_EQ(ip_fast_csum(outer, outer->ihl), 0);
	KT_EXPECT(frame->len >= sizeof(struct iphdr) + inner.len);
	KT_EXPECT(!memcmp(frame->data + sizeof(struct iphdr), inner.bytes, inner.len));
	kfree_skb(frame);

	// Too big for the link and not to be fragmented: output refuses it,
	// and the helper reports nothing sent.
	static u8 big[1600];
	rt = route_to_peer();
	KT_ASSERT(!IS_ERR(rt));
	skb = tunnel_payload(big, sizeof(big));
	KT_ASSERT(skb != nullptr);
	KT_EXPECT_EQ(iptunnel_xmit(nullptr, rt, skb, htonl(LOCAL), htonl(PEER), IPPROTO_IPIP, 0, 64, htons(IP_DF),
				   false),
		     0);
}

KTEST(ip_tunnel, statistics_add_every_processor_and_keep_the_device_errors)
{
	struct net_device *dev = alloc_netdev(0, "kt_tun%d", [](struct net_device *) {});
	KT_ASSERT(dev != nullptr);
	dev->tstats = alloc_percpu(struct pcpu_sw_netstats);
	if (!dev->tstats) {
		free_netdev(dev);
		KT_ASSERT(false);
	}
	u64 cpus = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct pcpu_sw_netstats *stats = per_cpu_ptr(dev->tstats, cpu);
		stats->rx_packets = 1;
		stats->rx_bytes = 100;
		stats->tx_packets = 2;
		stats->tx_bytes = 1000;
		cpus++;
	}
	dev->stats.rx_errors = 3;
	dev->stats.rx_crc_errors = 4;
	dev->stats.tx_dropped = 5;
	dev->stats.collisions = 6;
	dev->stats.rx_packets = 99; // counted per processor instead

	struct rtnl_link_stats64 tot = {};
	KT_EXPECT(ip_tunnel_get_stats64(dev, &tot) == &tot);
	KT_EXPECT_EQ(tot.rx_packets, cpus);
	KT_EXPECT_EQ(tot.rx_bytes, 100 * cpus);
	KT_EXPECT_EQ(tot.tx_packets, 2 * cpus);
	KT_EXPECT_EQ(tot.tx_bytes, 1000 * cpus);
	KT_EXPECT_EQ(tot.rx_errors, 3U);
	KT_EXPECT_EQ(tot.rx_crc_errors, 4U);
	KT_EXPECT_EQ(tot.tx_dropped, 5U);
	KT_EXPECT_EQ(tot.collisions, 6U);
	free_percpu(dev->tstats);
	free_netdev(dev);
}
