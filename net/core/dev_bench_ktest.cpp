// The cost of one frame on lo, from dev_queue_xmit to the packet-type
// handler that receives it, asked for by name
// (ktest=netdev_bench.lo_frame_to_handler) and printed, never judged: under
// QEMU's -icount the time-stamp counter advances one tick per guest
// instruction, so a delta counts instructions.
#include <asm/timex.h>
#include <varno/byteorder.h>
#include <varno/completion.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

// A local experimental EtherType that no protocol of the system claims.
constexpr u16 BENCH_PROTO = 0x88B6;
constexpr unsigned int rounds = 1000;

struct Receiver {
	struct packet_type pt;
	struct completion got;
	u64 arrived; // cycle count when the handler ran
};

Receiver receiver;

int bench_handler(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	receiver.arrived = get_cycles();
	kfree_skb(skb);
	complete(&receiver.got);
	return NET_RX_SUCCESS;
}

} // namespace

KTEST_MANUAL(netdev_bench, lo_frame_to_handler)
{
	struct net_device *lo = dev_get_by_name(&init_net, "lo");
	KT_ASSERT(lo);
	receiver = {};
	receiver.pt.type = htons(BENCH_PROTO);
	receiver.pt.func = bench_handler;
	init_completion(&receiver.got);
	dev_add_pack(&receiver.pt);
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP), 0);
	}
	const u8 dest[ETH_ALEN] = {};
	u64 total = 0;
	unsigned int done = 0;
	for (; done < rounds; done++) {
		struct sk_buff *skb = alloc_skb(ETH_HLEN + 64 + 16, GFP_KERNEL);
		if (!skb)
			break;
		skb_reserve(skb, 16);
		memset(skb_put(skb, 64), 0x5a, 64);
		skb->dev = lo;
		lo->header_ops->create(skb, lo, BENCH_PROTO, dest, nullptr, skb->len);
		reinit_completion(&receiver.got);
		const u64 start = get_cycles();
		if (dev_queue_xmit(skb))
			break;
		wait_for_completion(&receiver.got);
		total += receiver.arrived - start;
	}
	dev_remove_pack(&receiver.pt);
	dev_put(lo);
	KT_ASSERT_EQ(done, rounds);
	printk("bench: one 64-byte frame from dev_queue_xmit on lo to its packet-type handler: %llu instructions\n",
	       static_cast<unsigned long long>(total / rounds));
}
