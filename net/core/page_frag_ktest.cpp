// Send caches of page fragments: a page only the cache holds is reused from
// its start even when full, a page with room is kept, a full page others
// still hold is replaced; data copied into a buffer's page fragments is
// charged to the socket and given back when the buffer goes; the
// eighteenth fragment and a fault in the copy are refused.
#include <varno/ktest.h>
#include <varno/ktest_socket.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/scope_exit.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <uapi/varno/ip.h>

namespace {

// A kernel UDP socket, released at the end.
struct KernelSocket : KtestKernelSocket {
	KernelSocket() : KtestKernelSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) {}
};

// Copies from a kernel buffer; a source of NULL stands for a fault.
int copy_from_kernel(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	if (!from)
		return -EFAULT;
	memcpy(to, static_cast<const char *>(from) + offset, static_cast<size_t>(len));
	return 0;
}

} // namespace

KTEST(page_frag, refill_reuses_keeps_or_replaces_the_page)
{
	struct page_frag frag = {};
	KT_ASSERT(skb_page_frag_refill(32, &frag, GFP_KERNEL));
	struct page *first = frag.page;
	KT_ASSERT(first);
	KT_EXPECT_EQ(frag.offset, 0u);
	KT_EXPECT(frag.size >= PAGE_SIZE && frag.size <= 8 * PAGE_SIZE);

	// Full, but nobody else holds the page: it starts over.
	frag.offset = frag.size;
	KT_ASSERT(skb_page_frag_refill(32, &frag, GFP_KERNEL));
	KT_EXPECT(frag.page == first);
	KT_EXPECT_EQ(frag.offset, 0u);

	// A piece is out (a buffer holds the page) and there is room: kept.
	get_page(first);
	frag.offset = 100;
	KT_ASSERT(skb_page_frag_refill(32, &frag, GFP_KERNEL));
	KT_EXPECT(frag.page == first);
	KT_EXPECT_EQ(frag.offset, 100u);

	// No room left while the piece is out: the cache moves to a new page
	// and the old one stays with the piece's holder alone.
	frag.offset = frag.size - 31;
	KT_ASSERT(skb_page_frag_refill(32, &frag, GFP_KERNEL));
	KT_EXPECT(frag.page != first);
	KT_EXPECT_EQ(frag.offset, 0u);
	KT_EXPECT_EQ(page_count(first), 1);
	put_page(first);
	put_page(frag.page);
}

KTEST(page_frag, socket_cache_follows_the_allocation_mode)
{
	KernelSocket s;
	KT_ASSERT(s.sock);
	struct sock *sk = s.sock->sk;
	const gfp_t saved = sk->sk_allocation;
	sk->sk_allocation = GFP_KERNEL;
	KT_EXPECT(sk_page_frag(sk) == &current->task_frag);
	sk->sk_allocation = GFP_ATOMIC;
	KT_EXPECT(sk_page_frag(sk) == &sk->sk_frag);
	// The socket's own page goes with the socket.
	KT_EXPECT(sk_page_frag_refill(sk, &sk->sk_frag));
	KT_EXPECT(sk->sk_frag.page != nullptr);
	sk->sk_allocation = saved;
}

KTEST(page_frag, data_appended_as_fragments_is_charged_and_given_back)
{
	KernelSocket s;
	KT_ASSERT(s.sock);
	struct sock *sk = s.sock->sk;
	// Two 70,000-byte buffers from the heap, not the image's zeroed data.
	constexpr size_t len = 70000;
	char *data = static_cast<char *>(vmalloc(2 * len));
	KT_ASSERT(data);
	ScopeExit free_buffers([data] { vfree(data); });
	char *back = data + len;
	for (size_t i = 0; i < len; i++)
		data[i] = static_cast<char>(i * 31 + 7);

	const int wmem_before = atomic_read(&sk->sk_wmem_alloc);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_set_owner_w(skb, sk);
	const unsigned int truesize = skb->truesize;
	KT_ASSERT_EQ(skb_append_datato_frags(sk, skb, copy_from_kernel, data, len), 0);
	KT_EXPECT_EQ(skb->len, len);
	KT_EXPECT_EQ(skb->data_len, len);
	KT_EXPECT_EQ(skb->truesize, truesize + len);
	KT_EXPECT(skb_shinfo(skb)->nr_frags >= 3);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), wmem_before + static_cast<int>(skb->truesize));
	KT_ASSERT_EQ(skb_copy_bits(skb, 0, back, len), 0);
	KT_EXPECT(memcmp(back, data, len) == 0);
	kfree_skb(skb);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), wmem_before);

	// One fragment per call: the eighteenth is refused, as is a fault.
	skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_set_owner_w(skb, sk);
	for (unsigned int i = 0; i < MAX_SKB_FRAGS; i++)
		KT_ASSERT_EQ(skb_append_datato_frags(sk, skb, copy_from_kernel, data, 10), 0);
	KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, MAX_SKB_FRAGS);
	KT_EXPECT_EQ(skb_append_datato_frags(sk, skb, copy_from_kernel, data, 10), -EMSGSIZE);
	KT_EXPECT_EQ(skb->len, 10u * MAX_SKB_FRAGS);
	kfree_skb(skb);

	skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_set_owner_w(skb, sk);
	KT_EXPECT_EQ(skb_append_datato_frags(sk, skb, copy_from_kernel, nullptr, 10), -EFAULT);
	KT_EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), wmem_before);
}
