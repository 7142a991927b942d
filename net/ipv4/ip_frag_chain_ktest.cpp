// The check both families make before sending a datagram's chain as
// fragments in place: members that fit are taken over by the datagram's
// socket with their true size moved off the datagram's, and a member that
// does not fit gives everything back, with or without a socket.
#include <varno/gfp.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/skbuff.h>

namespace {

// A head with two chained members of the given lengths, each with 64
// bytes of headroom; true size and lengths counted as a chain's are.
struct Chain {
	struct sk_buff *head = nullptr;
	struct sk_buff *first = nullptr;
	struct sk_buff *second = nullptr;

	Chain(unsigned int first_len, unsigned int second_len)
	{
		head = alloc_skb(128, GFP_KERNEL);
		first = alloc_skb(64 + first_len, GFP_KERNEL);
		second = alloc_skb(64 + second_len, GFP_KERNEL);
		if (!head || !first || !second)
			return;
		skb_put(head, 64);
		skb_reserve(first, 64);
		skb_put(first, first_len);
		skb_reserve(second, 64);
		skb_put(second, second_len);
		skb_shinfo(head)->frag_list = first;
		first->next = second;
		head->len += first_len + second_len;
		head->data_len += first_len + second_len;
		head->truesize += first->truesize + second->truesize;
		chained = true;
	}
	~Chain()
	{
		if (chained) {
			kfree_skb(head); // the chain goes with it
			return;
		}
		kfree_skb(head);
		kfree_skb(first);
		kfree_skb(second);
	}
	Chain(const Chain &) = delete;
	Chain &operator=(const Chain &) = delete;
	bool ok() const { return chained; }

private:
	bool chained = false;
};

} // namespace

KTEST(ip_frag_chain, members_that_fit_move_their_true_size_off_the_datagram)
{
	Chain c(1480, 100);
	KT_ASSERT(c.ok());
	const unsigned int whole = c.head->truesize;
	KT_ASSERT(ip_frag_chain_claim(c.head, 1480, 20));
	KT_EXPECT_EQ(c.head->truesize, whole - c.first->truesize - c.second->truesize);
	// No socket owns the datagram: none owns the members.
	KT_EXPECT(c.first->sk == nullptr && c.first->destructor == nullptr);
	// Put back as the chain's, for the chain's release.
	c.head->truesize = whole;
}

// A member that is not a multiple of 8 and not the last stops the check
// at the second member: the first member's true size comes back to the
// datagram even though no socket owns it (a forwarded or reassembled
// datagram).
KTEST(ip_frag_chain, a_member_that_does_not_fit_gives_back_what_was_taken_without_a_socket)
{
	struct Case {
		unsigned int first_len, second_len, space, headroom;
	};
	constexpr Case cases[] = {
		{1480, 2000, 1480, 20}, // the second is too long
		{1480, 100, 1480, 80},  // too little headroom in front of the members
		{1001, 100, 1480, 20},  // the first is not a multiple of 8
	};
	for (const Case &k : cases) {
		Chain c(k.first_len, k.second_len);
		KT_ASSERT(c.ok());
		const unsigned int whole = c.head->truesize;
		KT_EXPECT(!ip_frag_chain_claim(c.head, k.space, k.headroom));
		KT_EXPECT_EQ(c.head->truesize, whole);
		KT_EXPECT(c.first->destructor == nullptr && c.second->destructor == nullptr);
	}
}
