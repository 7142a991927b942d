// Packet-buffer queues and lifetimes: order kept through appends, unlinks
// from the middle and purges; a buffer with several users freed only by
// the last, its destructor run once; local socket pairs made and released
// by the kernel leave no socket behind; receive buffers from the
// per-processor fragment page and its reuse; user-memory fragments copied
// before sharing; clone pairs from their cache.
#include <varno/af_unix.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/page-flags.h>
#include <varno/preempt.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

int destructed;

void count_destructor(struct sk_buff *)
{
	destructed++;
}

struct sk_buff *tagged(unsigned char tag)
{
	struct sk_buff *skb = alloc_skb(4, GFP_KERNEL);
	if (skb) {
		*skb_put(skb, 1) = tag;
		skb->destructor = count_destructor;
	}
	return skb;
}

} // namespace

KTEST(skbuff, queue_keeps_order_through_unlinks_and_purges)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	KT_EXPECT(skb_queue_empty(&q));
	KT_EXPECT(!skb_peek(&q));
	struct sk_buff *b[5];
	for (unsigned char i = 0; i < 5; i++) {
		b[i] = tagged(i);
		KT_ASSERT(b[i]);
		skb_queue_tail(&q, b[i]);
	}
	KT_EXPECT_EQ(skb_queue_len(&q), 5u);
	KT_EXPECT(skb_peek(&q) == b[0]);
	KT_EXPECT(skb_peek_tail(&q) == b[4]);

	// Out of the middle: the neighbours close up.
	skb_unlink(b[2], &q);
	KT_EXPECT_EQ(skb_queue_len(&q), 4u);
	KT_EXPECT(skb_peek_next(b[1], &q) == b[3]);
	destructed = 0;
	kfree_skb(b[2]);
	KT_EXPECT_EQ(destructed, 1);

	const unsigned char order[] = {0, 1, 3};
	for (unsigned char want : order) {
		struct sk_buff *skb = skb_dequeue(&q);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(skb->data[0], want);
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(destructed, 4);
	KT_EXPECT(skb_peek_next(b[4], &q) == nullptr);
	skb_queue_purge(&q);
	KT_EXPECT_EQ(destructed, 5);
	KT_EXPECT(skb_queue_empty(&q));
	KT_EXPECT(!skb_dequeue(&q));
}

// A purge that finds the queue empty returns at once without touching it;
// what is queued afterwards is still purged, every buffer of it.
KTEST(skbuff, purge_of_an_empty_queue_leaves_it_usable_for_the_next_purge)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	skb_queue_purge(&q);
	KT_EXPECT(skb_queue_empty(&q));
	KT_EXPECT_EQ(skb_queue_len(&q), 0u);
	destructed = 0;
	for (unsigned char i = 0; i < 3; i++) {
		struct sk_buff *skb = tagged(i);
		KT_ASSERT(skb);
		skb_queue_tail(&q, skb);
	}
	skb_queue_purge(&q);
	KT_EXPECT_EQ(destructed, 3);
	KT_EXPECT(skb_queue_empty(&q));
	KT_EXPECT_EQ(skb_queue_len(&q), 0u);
	skb_queue_purge(&q);
	KT_EXPECT_EQ(destructed, 3);
}

KTEST(skbuff, last_user_frees_and_destructs_once)
{
	struct sk_buff *skb = tagged(7);
	KT_ASSERT(skb);
	atomic_inc(&skb->users);
	destructed = 0;
	kfree_skb(skb);
	KT_EXPECT_EQ(destructed, 0);
	KT_EXPECT_EQ(atomic_read(&skb->users), 1);
	kfree_skb(skb);
	KT_EXPECT_EQ(destructed, 1);
	// Room is kept: at least what was asked (the allocator's slack is
	// tailroom too), and a buffer never grows past its end.
	struct sk_buff *small = alloc_skb(3, GFP_KERNEL);
	KT_ASSERT(small);
	KT_EXPECT(skb_tailroom(small) >= 3);
	skb_put(small, static_cast<unsigned int>(skb_tailroom(small)));
	KT_EXPECT_EQ(skb_tailroom(small), 0);
	kfree_skb(small);
}

KTEST(af_unix, kernel_pairs_leave_no_socket_behind)
{
	const long before = unix_nr_sockets();
	static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
	for (int type : types) {
		struct socket *a, *b;
		KT_ASSERT_EQ(sock_create_kern(AF_UNIX, type, 0, &a), 0);
		KT_ASSERT_EQ(sock_create_kern(AF_UNIX, type, 0, &b), 0);
		KT_EXPECT_EQ(unix_nr_sockets(), before + 2);
		KT_EXPECT_EQ(a->ops->socketpair(a, b), 0);
		KT_EXPECT(unix_sk(a->sk)->peer == b->sk);
		KT_EXPECT(unix_sk(b->sk)->peer == a->sk);
		sock_release(a);
		// The survivor sees the hang-up of a connected pair.
		if (type != SOCK_DGRAM)
			KT_EXPECT_EQ(b->sk->sk_shutdown, SHUTDOWN_MASK);
		sock_release(b);
		KT_EXPECT_EQ(unix_nr_sockets(), before);
	}
	struct socket *s;
	KT_EXPECT_EQ(sock_create_kern(AF_UNIX, 0, 0, &s), -ESOCKTNOSUPPORT);
	KT_EXPECT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 7, &s), -EPROTONOSUPPORT);
	KT_EXPECT_EQ(sock_create_kern(NPROTO, SOCK_STREAM, 0, &s), -EAFNOSUPPORT);
	KT_EXPECT_EQ(unix_nr_sockets(), before);
}

namespace {

struct page *head_page_of(const void *addr)
{
	struct page *page = virt_to_page(addr);
	return PageTail(page) ? page->first_page : page;
}

bool starts_its_page(const void *addr)
{
	return addr == page_address(head_page_of(addr));
}

} // namespace

KTEST(skbuff, receive_buffers_come_from_the_fragment_cache_or_the_heap)
{
	struct {
		unsigned int length;
		gfp_t gfp;
		bool from_fragment;
	} cases[] = {
		{100, GFP_ATOMIC, true},
		{100, GFP_KERNEL, false},  // may sleep: the heap
		{4096, GFP_ATOMIC, false},  // more than a page with the shared info
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = __netdev_alloc_skb(nullptr, c.length, c.gfp);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(skb->head_frag, c.from_fragment ? 1u : 0u);
		KT_EXPECT_EQ(skb_headroom(skb), 64u);
		KT_EXPECT(skb_tailroom(skb) >= static_cast<int>(c.length));
		memset(skb_put(skb, c.length), 0x5a, c.length);
		kfree_skb(skb);
	}
}

KTEST(skbuff, fragment_page_is_reused_once_every_fragment_came_back)
{
	// One processor's cache throughout.
	PreemptDisableGuard no_migration;
	constexpr unsigned int fragsz = 4096;
	// Run to the start of a fresh page.
	void *frag = nullptr;
	for (int i = 0; i < 32 && !(frag && starts_its_page(frag)); i++) {
		if (frag)
			put_page(head_page_of(frag));
		frag = netdev_alloc_frag(fragsz);
		KT_ASSERT(frag);
	}
	KT_ASSERT(starts_its_page(frag));
	// Hold every fragment of this page: the cache then moves to a new
	// page and leaves the old one to the holders.
	struct page *held_page = head_page_of(frag);
	void *held[8] = {frag};
	int nheld = 1;
	void *next;
	for (;;) {
		next = netdev_alloc_frag(fragsz);
		KT_ASSERT(next);
		if (head_page_of(next) != held_page || starts_its_page(next) || nheld == 8)
			break;
		held[nheld++] = next;
	}
	KT_EXPECT(head_page_of(next) != held_page);
	KT_EXPECT(starts_its_page(next));
	for (int i = 0; i < nheld; i++)
		put_page(head_page_of(held[i]));
	// Give every fragment of the new page back as soon as it is taken:
	// when it is used up, it is reused in place.
	struct page *page = head_page_of(next);
	void *start = next;
	put_page(page);
	void *again = nullptr;
	for (int i = 0; i < 9; i++) {
		again = netdev_alloc_frag(fragsz);
		KT_ASSERT(again);
		put_page(head_page_of(again));
		if (again == start)
			break;
	}
	KT_EXPECT(again == start);
}

// A fragment page from the emergency reserves marks the buffer; the same
// word on a page with a mapping is that page's index, never the mark. The
// page is only described, never freed: the fragment is taken back after.
KTEST(skbuff, a_received_fragment_marks_the_buffer_only_for_an_unmapped_reserve_page)
{
	static constexpr struct {
		const char *name;
		bool reserve;
		bool mapped;
		bool marked;
	} cases[] = {
		{"ordinary page", false, false, false},
		{"reserve page", true, false, true},
		{"mapped page whose index shares the mark", true, true, false},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
		KT_ASSERT(skb);
		struct page page = {};
		page.pfmemalloc = c.reserve;
		page.mapping = c.mapped ? reinterpret_cast<struct address_space *>(&page) : nullptr;
		const unsigned int truesize = skb->truesize;
		skb_add_rx_frag(skb, 0, &page, 10, 100, PAGE_SIZE);
		if (skb->pfmemalloc != c.marked)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.name, skb->pfmemalloc, c.marked);
		KT_EXPECT(skb_shinfo(skb)->frags[0].page == &page);
		KT_EXPECT_EQ(skb_shinfo(skb)->frags[0].page_offset, 10u);
		KT_EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 100u);
		KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
		KT_EXPECT_EQ(skb->len, 100u);
		KT_EXPECT_EQ(skb->data_len, 100u);
		KT_EXPECT_EQ(skb->truesize, truesize + PAGE_SIZE);
		skb_shinfo(skb)->nr_frags = 0;
		skb->len = skb->data_len = 0;
		skb->truesize = truesize;
		kfree_skb(skb);
	}
}

KTEST(skbuff, user_memory_fragments_are_copied_before_a_clone_shares_them)
{
	struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
	KT_ASSERT(skb);
	KtestLentPage lent;
	KT_ASSERT(ktest_lend_page(skb, &lent, 10, 100));
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	KT_ASSERT(clone);
	// The sender was told its pages were not sent from in place, and the
	// buffer now holds a kernel copy.
	KT_EXPECT_EQ(lent.reports, 1);
	KT_EXPECT(!lent.in_place);
	KT_EXPECT(!(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY));
	KT_EXPECT(skb_shinfo(skb)->frags[0].page != lent.page);
	KT_EXPECT_EQ(page_count(lent.page), 1);
	u8 byte = 0;
	KT_EXPECT_EQ(skb_copy_bits(clone, 99, &byte, 1), 0);
	KT_EXPECT_EQ(byte, 0x77);
	kfree_skb(clone);
	kfree_skb(skb);
	put_page(lent.page);
}

KTEST(skbuff, a_clone_pair_shares_one_allocation)
{
	struct sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
	KT_ASSERT(skb);
	struct sk_buff *first = skb_clone(skb, GFP_KERNEL);
	struct sk_buff *second = skb_clone(skb, GFP_KERNEL);
	KT_ASSERT(first && second);
	KT_EXPECT(first == skb + 1);
	KT_EXPECT(second != skb + 1);
	kfree_skb(skb);
	kfree_skb(second);
	kfree_skb(first);
}

KTEST(skbuff, coalescing_a_stolen_head_counts_its_bytes_once)
{
	// A full linear buffer: what follows cannot be copied into its tail.
	struct sk_buff *to = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(to);
	const unsigned int head = static_cast<unsigned int>(skb_tailroom(to));
	memset(skb_put(to, head), 0x11, head);
	// A receive buffer whose head sits in a fragment page can give its
	// head away as a fragment.
	struct sk_buff *from = __netdev_alloc_skb(nullptr, 300, GFP_ATOMIC);
	KT_ASSERT(from);
	KT_ASSERT(from->head_frag);
	memset(skb_put(from, 300), 0x22, 300);
	const unsigned int to_truesize = to->truesize;

	bool stolen = false;
	int delta = 0;
	KT_ASSERT(skb_try_coalesce(to, from, &stolen, &delta));
	KT_EXPECT(stolen);
	KT_EXPECT_EQ(to->len, head + 300);
	KT_EXPECT_EQ(to->data_len, 300u);
	KT_EXPECT_EQ(skb_headlen(to), head);
	KT_EXPECT_EQ(skb_shinfo(to)->nr_frags, 1);
	KT_EXPECT_EQ(to->truesize, to_truesize + static_cast<unsigned int>(delta));
	unsigned char bytes[2] = {};
	KT_EXPECT_EQ(skb_copy_bits(to, static_cast<int>(head) - 1, bytes, 2), 0);
	KT_EXPECT_EQ(bytes[0], 0x11);
	KT_EXPECT_EQ(bytes[1], 0x22);
	KT_EXPECT_EQ(skb_copy_bits(to, static_cast<int>(head + 299), bytes, 1), 0);
	KT_EXPECT_EQ(bytes[0], 0x22);
	KT_EXPECT(skb_copy_bits(to, static_cast<int>(head + 300), bytes, 1) != 0);
	kfree_skb_partial(from, stolen);
	kfree_skb(to);
}
