// Splicing a buffer into a pipe: a private page-based head is lent to the
// pipe by page reference, while a heap head or a cloned one is copied
// first, so that nothing a clone may still change reaches the reader.
#include <initializer_list>

#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/pipe_fs_i.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/splice.h>
#include <varno/string.h>

namespace {

struct kernel_udp_socket {
	struct socket *sock = nullptr;
	kernel_udp_socket() { sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock); }
	~kernel_udp_socket()
	{
		if (sock)
			sock_release(sock);
	}
	kernel_udp_socket(const kernel_udp_socket &) = delete;
	kernel_udp_socket &operator=(const kernel_udp_socket &) = delete;
};

// A pipe without files: the private kind, never waited on here.
struct private_pipe {
	struct pipe_inode_info *pipe = alloc_pipe_info();
	private_pipe()
	{
		if (pipe)
			pipe->readers = pipe->writers = 1;
	}
	~private_pipe()
	{
		if (pipe)
			free_pipe_info(pipe);
	}
	private_pipe(const private_pipe &) = delete;
	private_pipe &operator=(const private_pipe &) = delete;
};

} // namespace

KTEST(skbuff, splice_lends_a_private_page_head_and_copies_a_shared_or_heap_one)
{
	// heap_cache_nearly_full: the copy meets a cache page with 50 bytes
	// left and goes on in a fresh one.
	enum class Head { page, page_cloned, heap, heap_cache_nearly_full };
	for (const Head kind : {Head::page, Head::page_cloned, Head::heap, Head::heap_cache_nearly_full}) {
		kernel_udp_socket s;
		KT_ASSERT(s.sock);
		private_pipe p;
		KT_ASSERT(p.pipe);
		const bool heap = kind == Head::heap || kind == Head::heap_cache_nearly_full;
		struct sk_buff *skb = heap ? alloc_skb(200, GFP_KERNEL) : __netdev_alloc_skb(nullptr, 200, GFP_ATOMIC);
		KT_ASSERT(skb);
		KT_ASSERT_EQ(skb->head_frag, heap ? 0u : 1u);
		u8 *bytes = static_cast<u8 *>(skb_put(skb, 150));
		for (unsigned int i = 0; i < 150; i++)
			bytes[i] = static_cast<u8>(i * 3 + 1);
		struct sk_buff *clone = kind == Head::page_cloned ? skb_clone(skb, GFP_KERNEL) : nullptr;
		if (kind == Head::page_cloned)
			KT_ASSERT(clone);
		struct page *head_page = compound_head(virt_to_page(skb->head));
		struct sock *sk = s.sock->sk;
		struct page *cache_page = nullptr;
		if (kind == Head::heap_cache_nearly_full) {
			struct page_frag *pfrag = sk_page_frag(sk);
			KT_ASSERT(sk_page_frag_refill(sk, pfrag));
			// Our reference keeps the cache from starting over in place.
			cache_page = pfrag->page;
			get_page(cache_page);
			pfrag->offset = pfrag->size - 50;
		}
		skb->sk = sk;
		int spliced;
		{
			SockLockGuard guard(sk);
			spliced = skb_splice_bits(skb, 10, p.pipe, 100, 0);
		}
		skb->sk = nullptr;
		KT_EXPECT_EQ(spliced, 100);
		// The pipe must outlive the buffer: free it (and its clone) first,
		// then read what the pipe holds.
		kfree_skb(clone);
		kfree_skb(skb);
		if (cache_page)
			put_page(cache_page);
		// A copy lands in the task's page-fragment cache, in two pieces
		// when the cache page had less room left than the copy; a lent
		// head is one piece of the head page itself.
		KT_ASSERT(p.pipe->nrbufs >= 1u);
		if (kind == Head::page)
			KT_ASSERT_EQ(p.pipe->nrbufs, 1u);
		if (kind == Head::heap_cache_nearly_full)
			KT_ASSERT_EQ(p.pipe->nrbufs, 2u);
		unsigned int seen = 0;
		for (unsigned int n = 0; n < p.pipe->nrbufs; n++) {
			const struct pipe_buffer *buf = &p.pipe->bufs[(p.pipe->curbuf + n) & (p.pipe->buffers - 1)];
			KT_EXPECT_EQ(buf->page == head_page, kind == Head::page);
			KT_EXPECT(page_count(buf->page) > 0);
			KT_ASSERT(seen + buf->len <= 100u);
			const u8 *held = static_cast<const u8 *>(page_address(buf->page)) + buf->offset;
			for (unsigned int i = 0; i < buf->len; i++)
				KT_ASSERT_EQ(held[i], static_cast<u8>((10 + seen + i) * 3 + 1));
			seen += buf->len;
		}
		KT_EXPECT_EQ(seen, 100u);
	}
}
