// Filling a packet from the sender's own pages: the linear part is copied,
// the rest attached as fragments on the pinned pages and charged as whole
// pages; a vector that needs more fragments than a packet holds, or that
// points where nothing is mapped, is refused. Run in a user task of its
// own, whose data pages are the sender's memory.
#include <asm/page.h>
#include <varno/datagram.h>
#include <varno/ktest.h>
#include <varno/ktest_compat.h>
#include <varno/net.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/socket.h>

namespace {

u8 pattern(unsigned long at) { return static_cast<u8>(at * 13 + 5); }

void pinned_pages_become_fragments(struct ktest *__kt, u32 base)
{
	// The sender's bytes: a pattern over all the data pages.
	static u8 text[KTEST_COMPAT_PAGES * PAGE_SIZE];
	for (unsigned long i = 0; i < sizeof(text); i++)
		text[i] = pattern(i);
	char __user *user = ktest_compat_at<char>(base, 0);
	KT_ASSERT_EQ(copy_to_user(user, text, sizeof(text)), 0UL);

	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	const int wmem = atomic_read(&sk->sk_wmem_alloc);

	// 10 bytes, then 8192 from 100 bytes into the first page: the first
	// 16 go to the linear part, the rest spans three pages.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_put(skb, 16);
	skb->sk = sk;
	const unsigned int truesize = skb->truesize;
	struct iovec iov[2] = {{user, 10}, {user + 100, 2 * PAGE_SIZE}};
	KT_EXPECT_EQ(zerocopy_sg_from_iovec(skb, iov, 0, 2), 0);
	KT_EXPECT_EQ(skb->len, 16U + 2 * PAGE_SIZE - 6);
	KT_EXPECT_EQ(skb->data_len, 2 * PAGE_SIZE - 6);
	KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 3);
	KT_EXPECT_EQ(skb->truesize, truesize + 3 * PAGE_SIZE);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), wmem + static_cast<int>(3 * PAGE_SIZE));
	KT_EXPECT_EQ(skb_shinfo(skb)->frags[0].page_offset, 106U);
	KT_EXPECT_EQ(skb_shinfo(skb)->frags[0].size, PAGE_SIZE - 106);
	KT_EXPECT_EQ(skb_shinfo(skb)->frags[1].size, PAGE_SIZE);
	KT_EXPECT_EQ(skb_shinfo(skb)->frags[2].size, 100U);
	KT_EXPECT(!skb->pfmemalloc);
	// The packet's bytes are the vector's, in order.
	static u8 sent[16 + 2 * PAGE_SIZE];
	KT_ASSERT_EQ(skb_copy_bits(skb, 0, sent, static_cast<int>(skb->len)), 0);
	bool same = true;
	for (int i = 0; i < 10; i++)
		same &= sent[i] == pattern(static_cast<unsigned long>(i));
	for (unsigned long i = 10; i < skb->len; i++)
		same &= sent[i] == pattern(100 + i - 10);
	KT_EXPECT(same);
	atomic_sub(static_cast<int>(3 * PAGE_SIZE), &sk->sk_wmem_alloc);
	skb->sk = nullptr;
	kfree_skb(skb);

	// Eighteen one-byte elements on pages of their own: one fragment too
	// many.
	skb = alloc_skb(0, GFP_KERNEL);
	KT_ASSERT(skb);
	struct iovec many[18];
	for (int i = 0; i < 18; i++)
		many[i] = {user + (i % KTEST_COMPAT_PAGES) * PAGE_SIZE, 1};
	KT_EXPECT_EQ(zerocopy_sg_from_iovec(skb, many, 0, 18), -EMSGSIZE);
	KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
	kfree_skb(skb);

	// Nothing mapped at the first page of the address space.
	skb = alloc_skb(0, GFP_KERNEL);
	KT_ASSERT(skb);
	struct iovec hole = {reinterpret_cast<void *>(PAGE_SIZE), 64};
	KT_EXPECT_EQ(zerocopy_sg_from_iovec(skb, &hole, 0, 1), -EFAULT);
	KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	KT_EXPECT_EQ(skb->len, 0U);
	kfree_skb(skb);
}

} // namespace

KTEST(datagram_zerocopy, pinned_pages_become_fragments_charged_as_whole_pages)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, pinned_pages_become_fragments), 1L);
}
