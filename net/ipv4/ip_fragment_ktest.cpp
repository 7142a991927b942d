// Reassembly driven by direct ip_defrag calls (fragments in any order,
// overlapping, duplicated, too long, with mixed ECN marks) and the
// fragment-queue framework on a descriptor of its own (the bucket depth
// limit, eviction of the least recently fed queues, a secret change, and
// namespace exit).
#include <uapi/varno/if_ether.h>
#include <varno/bottom_half.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/inet_frag.h>
#include <varno/ip.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/scope_exit.h>
#include <varno/net.h>
#include <varno/ratelimit.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr u32 SOURCE = 0x7F000002; // 127.0.0.2
constexpr u32 DEST = 0x7F000001;

// The byte at datagram offset i, for fragments that carry "their" data.
u8 pattern(unsigned int i) { return static_cast<u8>(i * 7 + 3); }

struct Frag {
	unsigned int offset; // bytes, a multiple of 8
	unsigned int len;    // payload bytes
	bool more;
	u8 tos = 0;
	bool df = false;
	int fill = -1; // -1: the pattern; else every byte this value
};

// One fragment of datagram `id` as the receive path hands it over.
struct sk_buff *make_fragment(u16 id, const Frag &f)
{
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_UDP, f.len);
	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);
	iph->tos = f.tos;
	iph->id = htons(id);
	u16 field = static_cast<u16>(f.offset / 8);
	if (f.more)
		field |= IP_MF;
	if (f.df)
		field |= IP_DF;
	iph->frag_off = htons(field);
	iph->saddr = htonl(SOURCE);
	iph->daddr = htonl(DEST);
	ip_send_check(iph);
	u8 *data = skb_put(skb, f.len);
	for (unsigned int i = 0; i < f.len; i++)
		data[i] = f.fill < 0 ? pattern(f.offset + i) : static_cast<u8>(f.fill);
	skb->transport_header = static_cast<u16>(skb->network_header + sizeof(struct iphdr));
	skb->dev = init_net.loopback_dev;
	skb->protocol = htons(ETH_P_IP);
	return skb;
}

// Feeds the fragments in order; returns the results, and the buffer that
// became the datagram (or null).
struct Fed {
	int results[8];
	struct sk_buff *datagram = nullptr;
};
Fed feed(u16 id, const Frag *frags, unsigned int n)
{
	Fed fed{};
	BottomHalvesOff bh;
	for (unsigned int i = 0; i < n; i++) {
		struct sk_buff *skb = make_fragment(id, frags[i]);
		if (!skb) {
			fed.results[i] = -ENOMEM;
			continue;
		}
		fed.results[i] = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
		if (fed.results[i] == 0)
			fed.datagram = skb;
	}
	return fed;
}

// Whether the datagram holds `len` payload bytes, each as `expect` says.
template <typename Expect>
bool payload_is(struct sk_buff *skb, unsigned int len, Expect expect)
{
	if (skb->len != sizeof(struct iphdr) + len)
		return false;
	for (unsigned int i = 0; i < len; i++) {
		u8 b;
		if (skb_copy_bits(skb, static_cast<int>(sizeof(struct iphdr) + i), &b, 1) || b != expect(i))
			return false;
	}
	return true;
}

u16 next_id()
{
	static u16 id = 0x4000;
	return ++id;
}

} // namespace

KTEST(ip_defrag, any_order_gives_the_same_datagram)
{
	struct Case {
		const char *what;
		Frag frags[3];
		unsigned int completer; // which call completes
	};
	static const Case cases[] = {
		{"in order", {{0, 16, true}, {16, 16, true}, {32, 8, false}}, 2},
		{"reverse", {{32, 8, false}, {16, 16, true}, {0, 16, true}}, 2},
		{"middle first", {{16, 16, true}, {32, 8, false}, {0, 16, true}}, 2},
		{"last in the middle", {{0, 16, true}, {32, 8, false}, {16, 16, true}}, 2},
	};
	const int queues = ip_frag_nqueues(&init_net);
	for (const Case &c : cases) {
		Fed fed = feed(next_id(), c.frags, 3);
		for (unsigned int i = 0; i < c.completer; i++) {
			if (fed.results[i] != -EINPROGRESS)
				ktest_fail(__kt, __FILE__, __LINE__, c.what);
		}
		if (fed.results[c.completer] != 0 || !fed.datagram) {
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
			continue;
		}
		struct sk_buff *skb = fed.datagram;
		const struct iphdr *iph = ip_hdr(skb);
		if (!payload_is(skb, 40, pattern) || ntohs(iph->tot_len) != 60 || iph->frag_off != 0 ||
		    ip_fast_csum(iph, iph->ihl) != 0 || skb->data != skb_network_header(skb))
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(ip_frag_nqueues(&init_net), queues);
}

KTEST(ip_defrag, overlaps_and_duplicates)
{
	struct Case {
		const char *what;
		Frag frags[3];
		unsigned int n;
		int results[3];
		// The datagram's payload: the byte at i is `first` below `split`,
		// `second` from there on.
		unsigned int len, split;
		u8 first, second;
	};
	static const Case cases[] = {
		{"inside an earlier one",
		 {{0, 24, true, 0, false, 'a'}, {8, 8, true, 0, false, 'b'}, {24, 8, false, 0, false, 'a'}},
		 3, {-EINPROGRESS, -EINVAL, 0}, 32, 32, 'a', 'a'},
		{"tail of an earlier one",
		 {{0, 16, true, 0, false, 'a'}, {8, 16, false, 0, false, 'b'}},
		 2, {-EINPROGRESS, 0}, 24, 16, 'a', 'b'},
		{"covers a queued one",
		 {{8, 8, true, 0, false, 'a'}, {16, 8, false, 0, false, 'c'}, {0, 16, true, 0, false, 'b'}},
		 3, {-EINPROGRESS, -EINPROGRESS, 0}, 24, 16, 'b', 'c'},
		{"duplicate",
		 {{0, 8, true, 0, false, 'a'}, {0, 8, true, 0, false, 'a'}, {8, 8, false, 0, false, 'b'}},
		 3, {-EINPROGRESS, -EINPROGRESS, 0}, 16, 8, 'a', 'b'},
		{"last ends before data held",
		 {{0, 16, true, 0, false, 'a'}, {0, 8, false, 0, false, 'b'}, {16, 8, false, 0, false, 'c'}},
		 3, {-EINPROGRESS, -EINVAL, 0}, 24, 16, 'a', 'c'},
		{"second last disagrees",
		 {{16, 8, false, 0, false, 'c'}, {16, 16, false, 0, false, 'd'}, {0, 16, true, 0, false, 'a'}},
		 3, {-EINPROGRESS, -EINVAL, 0}, 24, 16, 'a', 'c'},
	};
	const int queues = ip_frag_nqueues(&init_net);
	for (const Case &c : cases) {
		Fed fed = feed(next_id(), c.frags, c.n);
		for (unsigned int i = 0; i < c.n; i++) {
			if (fed.results[i] != c.results[i])
				ktest_fail_values(__kt, __FILE__, __LINE__, c.what, fed.results[i], c.results[i]);
		}
		if (!fed.datagram) {
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
			continue;
		}
		if (!payload_is(fed.datagram, c.len, [&](unsigned int i) { return i < c.split ? c.first : c.second; }))
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
		kfree_skb(fed.datagram);
	}
	KT_EXPECT_EQ(ip_frag_nqueues(&init_net), queues);
}

KTEST(ip_defrag, datagram_beyond_65535_is_refused)
{
	const int queues = ip_frag_nqueues(&init_net);
	// 20 header bytes and 65,516 of data: one byte too many.
	const Frag frags[] = {{0, 65512, true}, {65512, 4, false}};
	Fed fed = feed(next_id(), frags, 2);
	KT_EXPECT_EQ(fed.results[0], -EINPROGRESS);
	KT_EXPECT_EQ(fed.results[1], -E2BIG);
	KT_EXPECT(fed.datagram == nullptr);
	KT_EXPECT_EQ(ip_frag_nqueues(&init_net), queues);

	// One byte less fits.
	const Frag fits[] = {{0, 65512, true}, {65512, 3, false}};
	fed = feed(next_id(), fits, 2);
	KT_ASSERT_EQ(fed.results[1], 0);
	KT_EXPECT_EQ(ntohs(ip_hdr(fed.datagram)->tot_len), 65535);
	kfree_skb(fed.datagram);
}

KTEST(ip_defrag, ecn_marks_combine_or_refuse)
{
	struct Case {
		const char *what;
		u8 tos_first, tos_last;
		int result;
		u8 ecn; // of the datagram
	};
	static const Case cases[] = {
		{"not-ECT and ECT(0)", 0, 2, -EINVAL, 0},
		{"ECT(1) and not-ECT", 1, 0, -EINVAL, 0},
		{"CE and not-ECT", 3, 0, -EINVAL, 0},
		{"ECT(0) and CE", 2, 3, 0, 3},
		{"ECT(1) and CE", 1, 3, 0, 3},
		{"ECT(0) both", 2, 2, 0, 2},
		{"not-ECT both", 0, 0, 0, 0},
	};
	const int queues = ip_frag_nqueues(&init_net);
	for (const Case &c : cases) {
		Frag frags[] = {{0, 8, true}, {8, 8, false}};
		frags[0].tos = c.tos_first;
		frags[1].tos = c.tos_last;
		Fed fed = feed(next_id(), frags, 2);
		if (fed.results[0] != -EINPROGRESS || fed.results[1] != c.result)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
		if (fed.datagram) {
			if ((ip_hdr(fed.datagram)->tos & 3) != c.ecn)
				ktest_fail(__kt, __FILE__, __LINE__, c.what);
			kfree_skb(fed.datagram);
		}
	}
	KT_EXPECT_EQ(ip_frag_nqueues(&init_net), queues);
}

KTEST(ip_defrag, dont_fragment_datagram_keeps_its_largest_fragment)
{
	Frag frags[] = {{0, 32, true}, {32, 8, false}};
	frags[0].df = frags[1].df = true;
	Fed fed = feed(next_id(), frags, 2);
	KT_ASSERT_EQ(fed.results[1], 0);
	KT_EXPECT_EQ(ip_hdr(fed.datagram)->frag_off, htons(IP_DF));
	KT_EXPECT_EQ(IPCB(fed.datagram)->frag_max_size, 52);
	kfree_skb(fed.datagram);

	// Without don't-fragment nothing is remembered.
	Frag plain[] = {{0, 32, true}, {32, 8, false}};
	fed = feed(next_id(), plain, 2);
	KT_ASSERT_EQ(fed.results[1], 0);
	KT_EXPECT_EQ(ip_hdr(fed.datagram)->frag_off, 0);
	KT_EXPECT_EQ(IPCB(fed.datagram)->frag_max_size, 0);
	kfree_skb(fed.datagram);
}

// ---- the framework on a descriptor of its own ----

namespace {

struct test_queue {
	struct inet_frag_queue q;
	u32 key;
};

bool one_bucket; // every key hashes to bucket 0
struct inet_frags test_frags;
struct netns_frags test_nf;

unsigned int test_hash_key(u32 key)
{
	return one_bucket ? 0 : ((key * 2654435761U) ^ test_frags.rnd) & (INETFRAGS_HASHSZ - 1);
}
unsigned int test_hashfn(const struct inet_frag_queue *q)
{
	return test_hash_key(reinterpret_cast<const struct test_queue *>(q)->key);
}
bool test_match(const struct inet_frag_queue *q, const void *key)
{
	return reinterpret_cast<const struct test_queue *>(q)->key == *static_cast<const u32 *>(key);
}
void test_constructor(struct inet_frag_queue *q, const void *key)
{
	reinterpret_cast<struct test_queue *>(q)->key = *static_cast<const u32 *>(key);
}
void test_expire(unsigned long data)
{
	auto *q = reinterpret_cast<struct inet_frag_queue *>(data);
	{
		SpinLockGuard lock(q->lock);
		inet_frag_kill(q, &test_frags);
	}
	inet_frag_put(q, &test_frags);
}

// A framework set up for one case and torn down after it.
struct TestFrags {
	TestFrags(bool single_bucket)
	{
		one_bucket = single_bucket;
		test_frags.qsize = sizeof(struct test_queue);
		test_frags.hashfn = test_hashfn;
		test_frags.match = test_match;
		test_frags.constructor = test_constructor;
		test_frags.destructor = nullptr;
		test_frags.skb_free = nullptr;
		test_frags.frag_expire = test_expire;
		test_frags.secret_interval = 600 * HZ;
		test_frags.rnd = 0x12345678;
		inet_frags_init(&test_frags);
		test_nf.timeout = 600 * HZ;
		test_nf.high_thresh = 1 << 30;
		test_nf.low_thresh = 1 << 29;
		inet_frags_init_net(&test_nf);
	}
	~TestFrags()
	{
		inet_frags_exit_net(&test_nf, &test_frags);
		del_timer_sync(&test_frags.secret_timer);
	}
	TestFrags(const TestFrags &) = delete;
	TestFrags &operator=(const TestFrags &) = delete;

	// The queue of key (a reference the caller drops), or an error.
	struct inet_frag_queue *find(u32 key)
	{
		BottomHalvesOff bh;
		return inet_frag_find(&test_nf, &test_frags, &key, test_hash_key(key));
	}
	// Whether key has a queue, leaving none behind when it had not.
	bool holds(u32 key)
	{
		const int before = test_nf.nqueues;
		struct inet_frag_queue *q = find(key);
		if (IS_ERR_OR_NULL(q))
			return false;
		const bool existed = test_nf.nqueues == before;
		BottomHalvesOff bh;
		if (!existed) {
			SpinLockGuard lock(q->lock);
			inet_frag_kill(q, &test_frags);
		}
		inet_frag_put(q, &test_frags);
		return existed;
	}
	// A new queue for key holding one fragment of `bytes`.
	bool add(u32 key, unsigned int bytes)
	{
		struct inet_frag_queue *q = find(key);
		if (IS_ERR_OR_NULL(q))
			return false;
		struct sk_buff *skb = alloc_skb(bytes, GFP_KERNEL);
		BottomHalvesOff bh;
		if (skb) {
			SpinLockGuard lock(q->lock);
			skb->next = q->fragments;
			q->fragments = skb;
			add_frag_mem_limit(q, static_cast<int>(skb->truesize));
		}
		inet_frag_put(q, &test_frags);
		return skb != nullptr;
	}
};

} // namespace

KTEST(inet_frag, deep_bucket_refuses_new_queues)
{
	TestFrags frags(true);
	for (u32 key = 1; key <= 129; key++)
		KT_ASSERT(frags.add(key, 64));
	KT_EXPECT_EQ(test_nf.nqueues, 129);
	const s64 charged = percpu_counter_sum(&test_nf.mem);
	struct inet_frag_queue *q = frags.find(1000);
	KT_EXPECT(IS_ERR(q) && PTR_ERR(q) == -ENOBUFS);
	KT_EXPECT_EQ(test_nf.nqueues, 129);
	KT_EXPECT_EQ(percpu_counter_sum(&test_nf.mem), charged);
	// Existing queues are still found.
	KT_EXPECT(frags.holds(129));
}

KTEST(inet_frag, pressure_evicts_least_recently_fed)
{
	TestFrags frags(false);
	for (u32 key = 1; key <= 200; key++)
		KT_ASSERT(frags.add(key, 4000));
	const s64 charged = percpu_counter_sum(&test_nf.mem);
	// Eviction reads the counter's cheap shared value: with the high mark
	// at 0 and the low mark at half that value, queues go, oldest first,
	// until at least that half is freed.
	const int seen = frag_mem_limit(&test_nf);
	test_nf.high_thresh = 0;
	test_nf.low_thresh = seen / 2;
	int evicted;
	{
		BottomHalvesOff bh;
		evicted = inet_frag_evictor(&test_nf, &test_frags, false);
	}
	KT_EXPECT(evicted > 0);
	KT_EXPECT_EQ(test_nf.nqueues, 200 - evicted);
	KT_EXPECT(charged - percpu_counter_sum(&test_nf.mem) >= seen - seen / 2);
	KT_EXPECT(!frags.holds(1));
	KT_EXPECT(frags.holds(200));
	// Below the high mark nothing more goes.
	test_nf.high_thresh = 1 << 30;
	BottomHalvesOff bh;
	KT_EXPECT_EQ(inet_frag_evictor(&test_nf, &test_frags, false), 0);
}

KTEST(inet_frag, queues_are_found_after_a_secret_change)
{
	TestFrags frags(false);
	for (u32 key = 1; key <= 64; key++)
		KT_ASSERT(frags.add(key, 64));
	const u32 old = test_frags.rnd;
	{
		BottomHalvesOff bh;
		inet_frag_secret_rebuild(reinterpret_cast<unsigned long>(&test_frags));
	}
	KT_EXPECT(test_frags.rnd != old);
	for (u32 key = 1; key <= 64; key++) {
		if (!frags.holds(key))
			ktest_fail(__kt, __FILE__, __LINE__, "queue lost by the secret change");
	}
	KT_EXPECT_EQ(test_nf.nqueues, 64);
}

KTEST(inet_frag, exit_frees_every_queue)
{
	TestFrags frags(false);
	for (u32 key = 1; key <= 32; key++)
		KT_ASSERT(frags.add(key, 500));
	KT_EXPECT(percpu_counter_sum(&test_nf.mem) > 0);
	test_nf.high_thresh = 1 << 30;
	{
		BottomHalvesOff bh;
		test_nf.low_thresh = 0;
		inet_frag_evictor(&test_nf, &test_frags, true);
	}
	KT_EXPECT_EQ(test_nf.nqueues, 0);
	KT_EXPECT_EQ(percpu_counter_sum(&test_nf.mem), 0);
}

// A queue that could not be found for a bucket past its limit is said once
// while network warnings are on, and not for other failures or when off.
KTEST(ip_defrag, an_overflowing_bucket_is_warned_about_while_warnings_are_on)
{
	static const char message[] = "IPv4: inet_frag_find: Fragment hash bucket list length grew over limit 128";
	const int interval = net_ratelimit_state.interval;
	const int warnings = net_msg_warn;
	ScopeExit restore([interval, warnings] {
		net_ratelimit_state.interval = interval;
		net_msg_warn = warnings;
	});
	net_ratelimit_state.interval = 0; // no rate limit while the test counts
	net_msg_warn = 1;
	const int before = ktest_log_count(message);
	inet_frag_maybe_warn_overflow(static_cast<struct inet_frag_queue *>(ERR_PTR(-ENOBUFS)), "IPv4: ");
	KT_EXPECT_EQ(ktest_log_count(message), before + 1);
	inet_frag_maybe_warn_overflow(static_cast<struct inet_frag_queue *>(ERR_PTR(-ENOMEM)), "IPv4: ");
	inet_frag_maybe_warn_overflow(nullptr, "IPv4: ");
	net_msg_warn = 0;
	inet_frag_maybe_warn_overflow(static_cast<struct inet_frag_queue *>(ERR_PTR(-ENOBUFS)), "IPv4: ");
	KT_EXPECT_EQ(ktest_log_count(message), before + 1);
}
