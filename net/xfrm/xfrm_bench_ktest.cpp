// The cost of replay protection on receive, asked for by name
// (ktest=xfrm_bench.replay_check_and_advance) and printed, never judged:
// under QEMU's -icount a time-stamp counter delta counts guest
// instructions. Each packet is one check and one advance of an in-order
// sequence number, through the legacy 32-packet window, the bitmap form
// with a 128-packet window and the extended-sequence-number form.
#include <asm/timex.h>
#include <varno/byteorder.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/xfrm.h>

namespace {

constexpr u32 rounds = 1000;
constexpr unsigned int bmp_words = 4;

// A state outside the tables with the window form asked for.
struct xfrm_state *bench_state(bool bitmap, bool esn)
{
	struct xfrm_state *x = xfrm_state_alloc(&init_net);
	if (!x)
		return nullptr;
	x->props.family = AF_INET;
	x->props.replay_window = 32;
	if (bitmap) {
		const size_t size = sizeof(struct xfrm_replay_state_esn) + bmp_words * sizeof(u32);
		x->replay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(size, GFP_KERNEL));
		x->preplay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(size, GFP_KERNEL));
		if (x->replay_esn && x->preplay_esn) {
			x->replay_esn->bmp_len = x->preplay_esn->bmp_len = bmp_words;
			x->replay_esn->replay_window = x->preplay_esn->replay_window = bmp_words * 32;
		}
		if (esn)
			x->props.flags |= XFRM_STATE_ESN;
	}
	if ((bitmap && (!x->replay_esn || !x->preplay_esn)) || xfrm_init_replay(x)) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
		return nullptr;
	}
	return x;
}

// Instructions per packet: check, then advance, sequence numbers 1 on.
u64 per_packet(struct xfrm_state *x, struct sk_buff *skb, u32 *refused)
{
	u64 total = 0;
	*refused = 0;
	PreemptDisableGuard on_one_cpu;
	for (u32 seq = 1; seq <= rounds; seq++) {
		const u64 start = get_cycles();
		if (x->repl->check(x, skb, htonl(seq)))
			++*refused;
		else
			x->repl->advance(x, htonl(seq));
		total += get_cycles() - start;
	}
	return total / rounds;
}

} // namespace

KTEST_MANUAL(xfrm_bench, replay_check_and_advance)
{
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_ESP, 64);
	KT_ASSERT(skb);
	const struct {
		const char *name;
		bool bitmap, esn;
	} forms[] = {{"legacy", false, false}, {"bitmap", true, false}, {"esn", true, true}};
	for (const auto &f : forms) {
		struct xfrm_state *x = bench_state(f.bitmap, f.esn);
		KT_ASSERT(x);
		u32 refused = 0;
		const u64 cost = per_packet(x, skb, &refused);
		KT_EXPECT_EQ(refused, 0u);
		pr_info("xfrm_bench: replay check and advance, %s window: %llu instructions per packet\n", f.name,
			static_cast<unsigned long long>(cost));
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
	}
	kfree_skb(skb);
}
