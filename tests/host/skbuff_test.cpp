// Packet buffers on the host: reads, writes, sums and sequential reads over
// linear, paged and chained data against a flat copy of the same bytes;
// sequences of operations against the buffer invariants and a model of the
// contents; clones, clone pairs, head reallocation, pulls, trims, splits,
// shifts and coalescing with their page references; and the queues.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "skbuff_support.h"

namespace {

using namespace skb_host;

// A packet's layout: linear bytes, fragment sizes, then chained packets
// (each a linear part and fragments of its own).
struct Layout {
	unsigned int linear;
	std::vector<unsigned int> frags;
	std::vector<Layout> chain;
};

struct Packet {
	struct sk_buff *skb = nullptr;
	std::vector<u8> flat;
};

// Fragments start at odd page offsets, so that odd positions are met in
// every region.
void add_frags(struct sk_buff *skb, const std::vector<unsigned int> &sizes, std::vector<u8> &flat, u8 &next)
{
	int i = 0;
	for (unsigned int size : sizes) {
		struct page *page = take_page();
		ASSERT_NE(page, nullptr);
		const int offset = 3 + 2 * i;
		for (unsigned int b = 0; b < size; b++) {
			page_bytes(page)[offset + b] = next;
			flat.push_back(next++);
		}
		skb_add_rx_frag(skb, i, page, offset, static_cast<int>(size), 4096);
		i++;
	}
}

struct sk_buff *build(const Layout &layout, std::vector<u8> &flat, u8 &next)
{
	struct sk_buff *skb = alloc_skb(layout.linear + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	u8 *p = skb_put(skb, layout.linear);
	for (unsigned int b = 0; b < layout.linear; b++) {
		p[b] = next;
		flat.push_back(next++);
	}
	add_frags(skb, layout.frags, flat, next);
	struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
	for (const Layout &sub : layout.chain) {
		struct sk_buff *c = build(sub, flat, next);
		*tail = c;
		tail = &c->next;
		skb->len += c->len;
		skb->data_len += c->len;
		skb->truesize += c->truesize;
	}
	return skb;
}

Packet make(const Layout &layout, u8 first = 1)
{
	Packet pk;
	u8 next = first;
	pk.skb = build(layout, pk.flat, next);
	return pk;
}

unsigned int fragment_bytes(const struct sk_buff *skb)
{
	unsigned int n = 0;
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		n += skb_shinfo(skb)->frags[i].size;
	return n;
}

// The record's invariants, recursively through the chain.
void expect_invariants(const struct sk_buff *skb)
{
	unsigned int chained = 0;
	for (const struct sk_buff *c = skb_shinfo(skb)->frag_list; c; c = c->next) {
		expect_invariants(c);
		chained += c->len;
	}
	EXPECT_EQ(skb->len, skb_headlen(skb) + skb->data_len);
	EXPECT_EQ(skb->data_len, fragment_bytes(skb) + chained);
	EXPECT_LE(skb->head, skb->data);
	EXPECT_LE(skb->data, skb_tail_pointer(skb));
	EXPECT_LE(skb->tail, skb->end);
	EXPECT_LE(skb_shinfo(skb)->nr_frags, MAX_SKB_FRAGS);
}

std::vector<u8> contents(const struct sk_buff *skb)
{
	std::vector<u8> out(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, out.data(), static_cast<int>(out.size())), 0);
	return out;
}

const Layout layouts[] = {
	{37, {}, {}},
	{5, {1, 9, 4}, {}},
	{0, {7, 6}, {}},
	{6, {3, 5}, {{4, {2, 7}, {}}, {0, {5}, {}}, {9, {}, {}}}},
};

class PacketTest : public ::testing::Test {
protected:
	void SetUp() override { reset_pages(); }
	void TearDown() override { EXPECT_TRUE(all_pages_returned()); }
};

TEST_F(PacketTest, copy_bits_reads_every_range_as_the_flat_bytes)
{
	for (const Layout &layout : layouts) {
		Packet pk = make(layout);
		expect_invariants(pk.skb);
		const int len = static_cast<int>(pk.flat.size());
		ASSERT_EQ(pk.skb->len, pk.flat.size());
		for (int off = 0; off <= len; off++) {
			for (int n = 0; off + n <= len; n++) {
				std::vector<u8> got(static_cast<size_t>(n) + 1, 0xee);
				ASSERT_EQ(skb_copy_bits(pk.skb, off, got.data(), n), 0) << off << "+" << n;
				ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, pk.flat.begin() + off))
					<< off << "+" << n;
				EXPECT_EQ(got[static_cast<size_t>(n)], 0xee);
			}
		}
		u8 byte;
		EXPECT_EQ(skb_copy_bits(pk.skb, len, &byte, 0), 0);
		EXPECT_EQ(skb_copy_bits(pk.skb, len, &byte, 1), -EFAULT);
		EXPECT_EQ(skb_copy_bits(pk.skb, 0, &byte, -1), -EFAULT);
		EXPECT_EQ(skb_copy_bits(pk.skb, 1 - static_cast<int>(skb_headroom(pk.skb)) - 2, &byte, 1), -EFAULT);
		kfree_skb(pk.skb);
	}
}

// Copies from a user vector land where the packet holds each byte
// (linear part, fragments, chained buffers), start the given number of
// bytes into the vector, leave the vector as it was, and read back
// through the copy to a vector.
TEST_F(PacketTest, vector_copies_in_and_out_cover_every_region)
{
	for (const Layout &layout : layouts) {
		Packet pk = make(layout);
		const int len = static_cast<int>(pk.flat.size());
		std::vector<u8> src(static_cast<size_t>(len) + 7);
		for (size_t i = 0; i < src.size(); i++)
			src[i] = static_cast<u8>(0xa0 + i);
		// Three pieces of uneven length.
		const size_t cut1 = src.size() / 3, cut2 = src.size() - 2;
		struct iovec vec[3] = {{src.data(), cut1}, {src.data() + cut1, cut2 - cut1}, {src.data() + cut2, src.size() - cut2}};
		const struct iovec saved[3] = {vec[0], vec[1], vec[2]};
		for (int off = 0; off <= len; off += 3) {
			const int n = len - off;
			const int from_off = n % 7;
			ASSERT_EQ(skb_copy_datagram_from_iovec(pk.skb, off, vec, from_off, n), 0) << off;
			for (int i = 0; i < 3; i++)
				EXPECT_EQ(vec[i].iov_base, saved[i].iov_base);
			const std::vector<u8> got = contents(pk.skb);
			EXPECT_TRUE(std::equal(got.begin() + off, got.end(), src.begin() + from_off)) << off;
			std::vector<u8> back(static_cast<size_t>(n) + 1, 0xee);
			struct iovec out = {back.data(), static_cast<size_t>(n)};
			ASSERT_EQ(skb_copy_datagram_iovec(pk.skb, off, &out, n), 0);
			EXPECT_TRUE(std::equal(back.begin(), back.begin() + n, src.begin() + from_off)) << off;
		}
		// Past the packet's end: refused.
		EXPECT_EQ(skb_copy_datagram_from_iovec(pk.skb, 1, vec, 0, len), -EFAULT);
		EXPECT_EQ(skb_copy_datagram_from_iovec(pk.skb, -1, vec, 0, 1), -EFAULT);
		kfree_skb(pk.skb);
	}
}

TEST_F(PacketTest, copy_bits_reaches_back_into_the_headroom)
{
	Packet pk = make({8, {4}, {}});
	std::memset(pk.skb->head, 0xab, skb_headroom(pk.skb));
	std::vector<u8> got(4 + pk.flat.size());
	ASSERT_EQ(skb_copy_bits(pk.skb, -4, got.data(), static_cast<int>(got.size())), 0);
	EXPECT_EQ(got[0], 0xab);
	EXPECT_EQ(got[3], 0xab);
	EXPECT_TRUE(std::equal(pk.flat.begin(), pk.flat.end(), got.begin() + 4));
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, store_bits_writes_where_copy_bits_reads)
{
	for (const Layout &layout : layouts) {
		Packet pk = make(layout);
		const int len = static_cast<int>(pk.flat.size());
		std::mt19937 rng(7);
		for (int round = 0; round < 50; round++) {
			const int off = static_cast<int>(rng() % (len + 1));
			const int n = static_cast<int>(rng() % (len - off + 1));
			std::vector<u8> src(static_cast<size_t>(n));
			for (auto &b : src)
				b = static_cast<u8>(rng());
			ASSERT_EQ(skb_store_bits(pk.skb, off, src.data(), n), 0);
			std::copy(src.begin(), src.end(), pk.flat.begin() + off);
			ASSERT_EQ(contents(pk.skb), pk.flat);
		}
		u8 byte = 0;
		EXPECT_EQ(skb_store_bits(pk.skb, len, &byte, 1), -EFAULT);
		kfree_skb(pk.skb);
	}
}

TEST_F(PacketTest, checksums_over_every_range_match_the_flat_sum)
{
	for (const Layout &layout : layouts) {
		Packet pk = make(layout);
		const int len = static_cast<int>(pk.flat.size());
		for (int off = 0; off <= len; off++) {
			for (int n = 0; off + n <= len; n++) {
				const __sum16 want = csum_fold(csum_partial(pk.flat.data() + off, n, 0));
				ASSERT_EQ(csum_fold(skb_checksum(pk.skb, off, n, 0)), want) << off << "+" << n;
				std::vector<u8> copy(static_cast<size_t>(n) + 1);
				const __wsum got = skb_copy_and_csum_bits(pk.skb, off, copy.data(), n, 0);
				ASSERT_EQ(csum_fold(got), want) << off << "+" << n;
				ASSERT_TRUE(std::equal(copy.begin(), copy.begin() + n, pk.flat.begin() + off));
			}
		}
		kfree_skb(pk.skb);
	}
}

TEST_F(PacketTest, device_copy_inserts_the_folded_sum_at_the_offset)
{
	Packet pk = make({10, {5, 6}, {}});
	// Sum from byte 4 of the data; the result goes 2 bytes further in.
	pk.skb->ip_summed = CHECKSUM_PARTIAL;
	pk.skb->csum_start = static_cast<u16>(skb_headroom(pk.skb) + 4);
	pk.skb->csum_offset = 2;
	std::vector<u8> out(pk.flat.size());
	skb_copy_and_csum_dev(pk.skb, out.data());
	std::vector<u8> want = pk.flat;
	const __sum16 sum = csum_fold(csum_partial(pk.flat.data() + 4, static_cast<int>(pk.flat.size()) - 4, 0));
	std::memcpy(want.data() + 6, &sum, 2);
	EXPECT_EQ(out, want);
	kfree_skb(pk.skb);
}

// Loopback hands packets over with the checksum still left to a device:
// such a packet needs no software check, like one the device verified.
TEST_F(PacketTest, receive_checksum_verdicts_count_partial_as_verified)
{
	static const struct {
		u8 ip_summed;
		bool csum_valid;
		bool verified;
	} cases[] = {
		{CHECKSUM_NONE, false, false},     {CHECKSUM_COMPLETE, false, false},
		{CHECKSUM_UNNECESSARY, false, true}, {CHECKSUM_PARTIAL, false, true},
		{CHECKSUM_NONE, true, true},
	};
	Packet pk = make({64, {}, {}});
	for (const auto &c : cases) {
		pk.skb->ip_summed = c.ip_summed;
		pk.skb->csum_valid = c.csum_valid;
		EXPECT_EQ(skb_csum_unnecessary(pk.skb), c.verified) << int(c.ip_summed) << " " << c.csum_valid;
	}
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, sequential_reads_return_the_range_in_blocks)
{
	for (const Layout &layout : layouts) {
		Packet pk = make(layout);
		const unsigned int len = static_cast<unsigned int>(pk.flat.size());
		for (unsigned int from = 0; from <= len; from++) {
			for (unsigned int to = from; to <= len; to++) {
				struct skb_seq_state st;
				skb_prepare_seq_read(pk.skb, from, to, &st);
				std::vector<u8> got;
				unsigned int consumed = 0;
				const u8 *data;
				while (unsigned int n = skb_seq_read(consumed, &data, &st)) {
					// Blocks are not cut at the end of the range.
					const unsigned int take = std::min(n, to - from - consumed);
					got.insert(got.end(), data, data + take);
					consumed += take;
				}
				ASSERT_EQ(got, std::vector<u8>(pk.flat.begin() + from, pk.flat.begin() + to))
					<< from << ".." << to;
			}
		}
		kfree_skb(pk.skb);
	}
}

// Operation sequences on one buffer, checked after each step against the
// invariants and a model of the data.
TEST_F(PacketTest, operation_sequences_keep_the_invariants_and_the_bytes)
{
	for (unsigned int seed = 1; seed <= 40; seed++) {
		std::mt19937 rng(seed);
		Packet pk = make(layouts[seed % 4], static_cast<u8>(seed));
		struct sk_buff *skb = pk.skb;
		std::vector<u8> model = pk.flat;
		struct sk_buff *other = nullptr;  // a clone that must keep its bytes
		std::vector<u8> other_model;
		for (int step = 0; step < 30; step++) {
			const unsigned int op = rng() % 11;
			const unsigned int n = rng() % 12;
			switch (op) {
			case 0:  // push into the headroom
				if (n <= skb_headroom(skb) && !skb_cloned(skb)) {
					u8 *p = skb_push(skb, n);
					for (unsigned int i = 0; i < n; i++)
						p[i] = static_cast<u8>(0x80 + i);
					std::vector<u8> front(n);
					for (unsigned int i = 0; i < n; i++)
						front[i] = static_cast<u8>(0x80 + i);
					model.insert(model.begin(), front.begin(), front.end());
				}
				break;
			case 1:  // pull from the front, through the pages when needed
				if (n <= skb->len && pskb_may_pull(skb, n)) {
					ASSERT_NE(skb_pull(skb, n), nullptr);
					model.erase(model.begin(), model.begin() + n);
				}
				break;
			case 2:  // put at the tail of a linear, private buffer
				if (!skb_is_nonlinear(skb) && !skb_cloned(skb) && static_cast<int>(n) <= skb_tailroom(skb)) {
					u8 *p = skb_put(skb, n);
					for (unsigned int i = 0; i < n; i++) {
						p[i] = static_cast<u8>(0x40 + i);
						model.push_back(static_cast<u8>(0x40 + i));
					}
				}
				break;
			case 3:  // trim
				if (n < skb->len) {
					const unsigned int keep = skb->len - n;
					ASSERT_EQ(pskb_trim(skb, keep), 0);
					model.resize(keep);
				}
				break;
			case 4:  // clone, once
				if (!other) {
					other = skb_clone(skb, GFP_KERNEL);
					ASSERT_NE(other, nullptr);
					other_model = model;
				}
				break;
			case 5:  // private head with more room at both ends
				ASSERT_EQ(pskb_expand_head(skb, static_cast<int>(n), static_cast<int>(n), GFP_KERNEL), 0);
				EXPECT_FALSE(skb_cloned(skb));
				break;
			case 6: {  // write in place, after making the bytes private
				if (skb->len && !skb_cloned(skb) && !skb_is_nonlinear(skb)) {
					const unsigned int at = rng() % skb->len;
					skb->data[at] ^= 0xff;
					model[at] ^= 0xff;
				}
				break;
			}
			case 7: {  // replace with a whole linear copy
				struct sk_buff *copy = (n & 1) ? skb_copy(skb, GFP_KERNEL)
							       : skb_copy_expand(skb, static_cast<int>(n), 3, GFP_KERNEL);
				ASSERT_NE(copy, nullptr);
				EXPECT_FALSE(skb_is_nonlinear(copy));
				kfree_skb(skb);
				skb = copy;
				break;
			}
			case 8: {  // replace with a copy of the head sharing the rest
				struct sk_buff *copy = pskb_copy(skb, GFP_KERNEL);
				ASSERT_NE(copy, nullptr);
				kfree_skb(skb);
				skb = copy;
				break;
			}
			case 9:  // pull every paged byte into the linear part
				if (skb->data_len) {
					ASSERT_NE(__pskb_pull_tail(skb, static_cast<int>(skb->data_len)), nullptr);
				}
				break;
			case 10: {  // more headroom through a new buffer
				struct sk_buff *bigger = skb_realloc_headroom(skb, skb_headroom(skb) + n);
				ASSERT_NE(bigger, nullptr);
				EXPECT_GE(skb_headroom(bigger), skb_headroom(skb) + n);
				kfree_skb(skb);
				skb = bigger;
				break;
			}
			}
			expect_invariants(skb);
			ASSERT_EQ(contents(skb), model) << "seed " << seed << " step " << step << " op " << op;
			if (other) {
				expect_invariants(other);
				ASSERT_EQ(contents(other), other_model) << "seed " << seed << " step " << step;
			}
		}
		kfree_skb(other);
		kfree_skb(skb);
	}
}

TEST_F(PacketTest, expanding_a_clone_leaves_the_other_holder_its_bytes_and_shares_pages)
{
	Packet pk = make({6, {4}, {}});
	struct sk_buff *clone = skb_clone(pk.skb, GFP_KERNEL);
	ASSERT_NE(clone, nullptr);
	EXPECT_TRUE(skb_cloned(pk.skb));
	EXPECT_TRUE(skb_cloned(clone));
	EXPECT_EQ(clone->data, pk.skb->data);
	struct page *page = skb_shinfo(pk.skb)->frags[0].page;
	EXPECT_EQ(page_refs(page), 1);
	const u16 unset = clone->mac_header;
	ASSERT_EQ(pskb_expand_head(clone, 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(clone->mac_header, unset);
	EXPECT_NE(clone->data, pk.skb->data);
	EXPECT_EQ(page_refs(page), 2);
	clone->data[0] = 0xff;
	EXPECT_EQ(pk.skb->data[0], pk.flat[0]);
	EXPECT_FALSE(skb_cloned(pk.skb));
	kfree_skb(clone);
	EXPECT_EQ(page_refs(page), 1);
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, a_clone_pair_hands_out_its_companion_once_at_a_time)
{
	for (bool parent_first : {true, false}) {
		struct sk_buff *skb = alloc_skb_fclone(32, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->fclone, SKB_FCLONE_ORIG);
		struct sk_buff *c1 = skb_clone(skb, GFP_KERNEL);
		ASSERT_EQ(c1, skb + 1);
		EXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
		struct sk_buff *c2 = skb_clone(skb, GFP_KERNEL);
		ASSERT_NE(c2, nullptr);
		EXPECT_NE(c2, skb + 1);
		EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
		kfree_skb(c2);
		kfree_skb(c1);
		// The companion is free again.
		struct sk_buff *c3 = skb_clone(skb, GFP_KERNEL);
		EXPECT_EQ(c3, skb + 1);
		if (parent_first) {
			kfree_skb(skb);
			kfree_skb(c3);
		} else {
			kfree_skb(c3);
			kfree_skb(skb);
		}
	}
}

TEST_F(PacketTest, pulling_exactly_a_chained_buffer_frees_it_and_a_shared_one_is_cloned)
{
	Packet pk = make({4, {}, {{5, {}, {}}, {6, {}, {}}}});
	struct sk_buff *second = skb_shinfo(pk.skb)->frag_list->next;
	skb_get(second);  // another holder
	ASSERT_TRUE(pskb_may_pull(pk.skb, 4 + 5));
	EXPECT_EQ(skb_shinfo(pk.skb)->frag_list, second);
	ASSERT_TRUE(pskb_may_pull(pk.skb, 4 + 5 + 2));
	// The shared buffer was not pulled in place.
	EXPECT_NE(skb_shinfo(pk.skb)->frag_list, second);
	EXPECT_EQ(second->len, 6u);
	EXPECT_EQ(atomic_read(&second->users), 1);
	EXPECT_EQ(contents(pk.skb), pk.flat);
	expect_invariants(pk.skb);
	kfree_skb(second);
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, trims_into_the_linear_part_the_pages_and_a_shared_chain)
{
	{
		Packet pk = make({8, {4, 4}, {}});
		ASSERT_EQ(pskb_trim(pk.skb, 5), 0);
		EXPECT_EQ(pk.skb->data_len, 0u);
		EXPECT_EQ(skb_shinfo(pk.skb)->nr_frags, 0);
		EXPECT_EQ(contents(pk.skb), std::vector<u8>(pk.flat.begin(), pk.flat.begin() + 5));
		kfree_skb(pk.skb);
	}
	{
		Packet pk = make({8, {4, 4}, {}});
		ASSERT_EQ(pskb_trim(pk.skb, 10), 0);
		EXPECT_EQ(skb_shinfo(pk.skb)->nr_frags, 1);
		EXPECT_EQ(skb_shinfo(pk.skb)->frags[0].size, 2u);
		expect_invariants(pk.skb);
		kfree_skb(pk.skb);
	}
	{
		Packet pk = make({3, {}, {{5, {}, {}}, {5, {}, {}}}});
		struct sk_buff *first = skb_shinfo(pk.skb)->frag_list;
		skb_get(first);
		ASSERT_EQ(pskb_trim(pk.skb, 6), 0);
		EXPECT_NE(skb_shinfo(pk.skb)->frag_list, first);
		EXPECT_EQ(first->len, 5u);
		EXPECT_EQ(contents(pk.skb), std::vector<u8>(pk.flat.begin(), pk.flat.begin() + 6));
		expect_invariants(pk.skb);
		kfree_skb(first);
		kfree_skb(pk.skb);
	}
}

TEST_F(PacketTest, pad_zeroes_after_the_data_and_keeps_the_length)
{
	Packet pk = make({5, {3}, {}});
	ASSERT_EQ(skb_pad(pk.skb, 20), 0);
	EXPECT_EQ(pk.skb->len, 8u);
	EXPECT_FALSE(skb_is_nonlinear(pk.skb));
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(pk.skb->data[8 + i], 0);
	EXPECT_EQ(contents(pk.skb), pk.flat);
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, split_moves_the_tail_and_shares_the_fragment_across_the_cut)
{
	struct Case {
		u32 at;
		int first_frags, second_frags;
	} cases[] = {
		{3, 0, 2},   // inside the linear part
		{6, 0, 2},   // at the head length: every fragment moves
		{8, 1, 2},   // inside the first fragment
		{10, 1, 1},  // between the fragments
	};
	for (const Case &c : cases) {
		Packet pk = make({6, {4, 5}, {}});
		struct sk_buff *rest = alloc_skb(16, GFP_KERNEL);
		ASSERT_NE(rest, nullptr);
		skb_split(pk.skb, rest, c.at);
		EXPECT_EQ(skb_shinfo(pk.skb)->nr_frags, c.first_frags) << c.at;
		EXPECT_EQ(skb_shinfo(rest)->nr_frags, c.second_frags) << c.at;
		expect_invariants(pk.skb);
		expect_invariants(rest);
		std::vector<u8> joined = contents(pk.skb);
		std::vector<u8> tail = contents(rest);
		joined.insert(joined.end(), tail.begin(), tail.end());
		EXPECT_EQ(pk.skb->len, c.at);
		EXPECT_EQ(joined, pk.flat) << c.at;
		kfree_skb(rest);
		kfree_skb(pk.skb);
	}
}

TEST_F(PacketTest, shift_moves_leading_fragments_or_changes_nothing)
{
	{
		Packet tgt = make({0, {4}, {}});
		Packet src = make({0, {3, 5}, {}}, 100);
		ASSERT_EQ(skb_shift(tgt.skb, src.skb, 5), 5);
		expect_invariants(tgt.skb);
		expect_invariants(src.skb);
		std::vector<u8> want = tgt.flat;
		want.insert(want.end(), src.flat.begin(), src.flat.begin() + 5);
		EXPECT_EQ(contents(tgt.skb), want);
		EXPECT_EQ(contents(src.skb), std::vector<u8>(src.flat.begin() + 5, src.flat.end()));
		kfree_skb(tgt.skb);
		kfree_skb(src.skb);
	}
	{
		// The whole source with too few free slots: refused untouched.
		Packet tgt = make({0, std::vector<unsigned int>(16, 1), {}});
		Packet src = make({0, {2, 2}, {}}, 100);
		EXPECT_EQ(skb_shift(tgt.skb, src.skb, 4), 0);
		EXPECT_EQ(skb_shinfo(tgt.skb)->nr_frags, 16);
		EXPECT_EQ(contents(src.skb), src.flat);
		kfree_skb(tgt.skb);
		kfree_skb(src.skb);
	}
}

TEST_F(PacketTest, coalescing_refuses_seventeen_fragments_and_copies_what_fits)
{
	{
		Packet to = make({0, std::vector<unsigned int>(7, 2), {}});
		Packet from = make({0, std::vector<unsigned int>(10, 2), {}});
		// The head is not page-based: refused before anything moves.
		struct sk_buff *linear = alloc_skb(600, GFP_KERNEL);
		skb_put(linear, 600);
		bool stolen;
		int delta;
		EXPECT_FALSE(skb_try_coalesce(to.skb, linear, &stolen, &delta));
		// Ten fragments and a head would make eighteen.
		Packet headed = make({3, std::vector<unsigned int>(10, 2), {}}, 200);
		EXPECT_FALSE(skb_try_coalesce(to.skb, headed.skb, &stolen, &delta));
		EXPECT_EQ(skb_shinfo(to.skb)->nr_frags, 7);
		kfree_skb(headed.skb);
		EXPECT_TRUE(skb_try_coalesce(to.skb, from.skb, &stolen, &delta));
		EXPECT_FALSE(stolen);
		EXPECT_EQ(skb_shinfo(to.skb)->nr_frags, 17);
		expect_invariants(to.skb);
		std::vector<u8> want = to.flat;
		want.insert(want.end(), from.flat.begin(), from.flat.end());
		EXPECT_EQ(contents(to.skb), want);
		kfree_skb_partial(from.skb, stolen);
		kfree_skb(linear);
		kfree_skb(to.skb);
	}
	{
		Packet to = make({20, {}, {}});
		Packet from = make({5, {}, {}}, 50);
		bool stolen;
		int delta;
		EXPECT_TRUE(skb_try_coalesce(to.skb, from.skb, &stolen, &delta));
		EXPECT_EQ(delta, 0);
		std::vector<u8> want = to.flat;
		want.insert(want.end(), from.flat.begin(), from.flat.end());
		EXPECT_EQ(contents(to.skb), want);
		kfree_skb(from.skb);
		kfree_skb(to.skb);
	}
}

TEST_F(PacketTest, coalescing_an_empty_buffer_into_a_paged_one_takes_nothing)
{
	Packet to = make({4, {7, 3}, {}});
	struct sk_buff *empty = alloc_skb(16, GFP_KERNEL);
	ASSERT_NE(empty, nullptr);
	bool stolen = true;
	int delta = -1;
	EXPECT_TRUE(skb_try_coalesce(to.skb, empty, &stolen, &delta));
	EXPECT_FALSE(stolen);
	EXPECT_EQ(delta, 0);
	EXPECT_EQ(contents(to.skb), to.flat);
	expect_invariants(to.skb);
	kfree_skb(empty);
	kfree_skb(to.skb);
}

TEST_F(PacketTest, pull_rcsum_takes_the_pulled_bytes_out_of_a_complete_sum)
{
	Packet pk = make({20, {}, {}});
	pk.skb->ip_summed = CHECKSUM_COMPLETE;
	pk.skb->csum = csum_partial(pk.flat.data(), 20, 0);
	skb_pull_rcsum(pk.skb, 6);
	EXPECT_EQ(csum_fold(pk.skb->csum), csum_fold(csum_partial(pk.flat.data() + 6, 14, 0)));
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, put_and_pull_edges)
{
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	const int room = skb_tailroom(skb);
	EXPECT_GE(room, 10);
	skb_put(skb, static_cast<unsigned int>(room));
	EXPECT_EQ(skb_tailroom(skb), 0);
	EXPECT_EQ(skb_pull(skb, skb->len + 1), nullptr);
	EXPECT_EQ(skb->len, static_cast<unsigned int>(room));
	unsigned char *end = skb_tail_pointer(skb);
	EXPECT_EQ(skb_pull(skb, skb->len), end);
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);
	kfree_skb(nullptr);
}

// A search that reads the blocks the packet supplies one after another.
struct NaiveSearch {
	struct ts_config conf;
	std::string pattern;
};

unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	auto *search = reinterpret_cast<NaiveSearch *>(conf);
	std::string text;
	const u8 *block;
	unsigned int consumed = 0;
	while (unsigned int n = conf->get_next_block(consumed, &block, conf, state)) {
		text.append(reinterpret_cast<const char *>(block), n);
		consumed += n;
	}
	const size_t at = text.find(search->pattern);
	return at == std::string::npos ? ~0U : static_cast<unsigned int>(at);
}

TEST_F(PacketTest, text_search_spans_the_regions_and_reports_no_match_as_all_ones)
{
	Packet pk = make(layouts[3]);
	struct ts_ops ops = {};
	ops.find = naive_find;
	NaiveSearch search;
	search.conf.ops = &ops;
	// Bytes 5..9 run from the linear part into the first fragment.
	search.pattern.assign(pk.flat.begin() + 5, pk.flat.begin() + 10);
	struct ts_state state;
	EXPECT_EQ(skb_find_text(pk.skb, 0, pk.skb->len, &search.conf, &state), 5u);
	EXPECT_EQ(skb_find_text(pk.skb, 2, pk.skb->len, &search.conf, &state), 3u);
	// Past the range's end: no match even though the bytes exist.
	EXPECT_EQ(skb_find_text(pk.skb, 0, 8, &search.conf, &state), ~0U);
	search.pattern = "not in the packet";
	EXPECT_EQ(skb_find_text(pk.skb, 0, pk.skb->len, &search.conf, &state), ~0U);
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, zerocopy_copies_the_head_and_shares_the_pages)
{
	Packet from = make({6, {4, 5}, {}});
	EXPECT_EQ(skb_zerocopy_headlen(from.skb), 6u);  // a heap head is copied
	struct sk_buff *to = alloc_skb(8, GFP_KERNEL);
	ASSERT_NE(to, nullptr);
	struct page *shared = skb_shinfo(from.skb)->frags[1].page;
	// More than the tailroom: head copied, fragments shared.
	const int len = static_cast<int>(from.skb->len) - 2;
	skb_reserve(to, static_cast<unsigned int>(skb_tailroom(to)) - 8);
	ASSERT_EQ(skb_zerocopy(to, from.skb, len, 6), 0);
	EXPECT_EQ(skb_shinfo(to)->nr_frags, 2);
	EXPECT_EQ(page_refs(shared), 2);
	expect_invariants(to);
	EXPECT_EQ(contents(to), std::vector<u8>(from.flat.begin(), from.flat.begin() + len));
	kfree_skb(to);
	EXPECT_EQ(page_refs(shared), 1);
	kfree_skb(from.skb);
}

TEST_F(PacketTest, a_receive_fragment_from_the_reserves_marks_the_buffer)
{
	for (const bool reserve : {false, true}) {
		struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		struct page *page = take_page();
		ASSERT_NE(page, nullptr);
		page->pfmemalloc = reserve;
		skb_add_rx_frag(skb, 0, page, 0, 100, 4096);
		EXPECT_EQ(skb->pfmemalloc, reserve ? 1 : 0);
		EXPECT_EQ(skb->len, 100u);
		page->pfmemalloc = false;
		kfree_skb(skb);
	}
}

// Making a chain writable: a linear, private buffer with room is left as it
// is; a shared list buffer is copied, and so is every one after it.
TEST_F(PacketTest, cow_data_copies_from_the_first_shared_list_buffer_on)
{
	{
		Packet pk = make({40, {}, {}});
		const unsigned char *head = pk.skb->head;
		struct sk_buff *trailer = nullptr;
		const int room = skb_tailroom(pk.skb);
		EXPECT_EQ(skb_cow_data(pk.skb, room, &trailer), 1);
		EXPECT_EQ(trailer, pk.skb);
		EXPECT_EQ(pk.skb->head, head);
		EXPECT_EQ(contents(pk.skb), pk.flat);
		kfree_skb(pk.skb);
	}
	{
		Packet pk = make({6, {3}, {{4, {}, {}}, {5, {}, {}}, {7, {}, {}}}});
		struct sk_buff *first = skb_shinfo(pk.skb)->frag_list;
		struct sk_buff *second = first->next;
		struct sk_buff *third = second->next;
		skb_get(second); // shared: someone else holds it
		struct sk_buff *trailer = nullptr;
		EXPECT_EQ(skb_cow_data(pk.skb, 0, &trailer), 4);
		EXPECT_EQ(skb_shinfo(pk.skb)->nr_frags, 0);
		struct sk_buff *now_first = skb_shinfo(pk.skb)->frag_list;
		EXPECT_EQ(now_first, first);
		EXPECT_NE(now_first->next, second);
		EXPECT_NE(now_first->next->next, third);
		EXPECT_EQ(trailer, now_first->next->next);
		EXPECT_EQ(trailer->next, nullptr);
		expect_invariants(pk.skb);
		EXPECT_EQ(contents(pk.skb), pk.flat);
		kfree_skb(second);
		kfree_skb(pk.skb);
	}
	{
		// The last buffer gets the tail asked for.
		Packet pk = make({6, {}, {{4, {2}, {}}}});
		struct sk_buff *trailer = nullptr;
		EXPECT_EQ(skb_cow_data(pk.skb, 300, &trailer), 2);
		EXPECT_GE(skb_tailroom(trailer), 300);
		EXPECT_EQ(contents(pk.skb), pk.flat);
		kfree_skb(pk.skb);
	}
}

TEST(PacketDeathTest, put_past_the_end_stops_the_machine)
{
	struct sk_buff *skb = alloc_skb(8, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	const unsigned int room = static_cast<unsigned int>(skb_tailroom(skb));
	EXPECT_DEATH(skb_put(skb, room + 1), "");
	kfree_skb(skb);
}

TEST(PacketQueue, both_ends_and_neighbours)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	EXPECT_EQ(skb_dequeue_tail(&q), nullptr);
	EXPECT_EQ(skb_queue_len(&q), 0u);
	struct sk_buff *b[4];
	for (auto &p : b)
		p = alloc_skb(1, GFP_KERNEL);
	skb_queue_tail(&q, b[1]);
	skb_queue_head(&q, b[0]);
	skb_append(b[1], b[3], &q);  // after the last: the new last
	EXPECT_EQ(skb_peek_tail(&q), b[3]);
	skb_insert(b[3], b[2], &q);
	EXPECT_EQ(skb_queue_len(&q), 4u);
	EXPECT_EQ(skb_dequeue_tail(&q), b[3]);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(skb_dequeue(&q), b[i]);
	skb_queue_tail(&q, b[0]);
	skb_unlink(b[0], &q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(b[0]->next, nullptr);
	for (auto *p : b)
		kfree_skb(p);
}

} // namespace

namespace {

// Link and network headers in front of the payload a segmentation cuts.
constexpr unsigned int SEG_HDRS = ETH_HLEN + 20;

// A packet whose first SEG_HDRS linear bytes are its headers, its data at
// the payload after them, asking for segments of mss payload bytes.
Packet segmentation_request(const Layout &layout, unsigned int mss)
{
	Packet pk = make(layout);
	struct sk_buff *skb = pk.skb;
	skb->protocol = htons(ETH_P_IP);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_pull(skb, SEG_HDRS);
	skb_reset_transport_header(skb);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = static_cast<u16>(mss);
	SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
	return pk;
}

struct SegmentCase {
	Layout layout;
	unsigned int mss;
	netdev_features_t features;
};

// Every layout the engine accepts without scatter-gather, and those it
// accepts with it: paged heads, and chains as receive aggregation builds
// them (buffers of one segment's linear bytes, or of pages only).
const SegmentCase segment_cases[] = {
	{{SEG_HDRS + 3000, {}, {}}, 1448, 0},
	{{SEG_HDRS + 3000, {}, {}}, 1448, NETIF_F_SG},
	{{SEG_HDRS + 5, {1, 9, 400, 700}, {}}, 100, 0},
	{{SEG_HDRS + 5, {1, 9, 400, 700}, {}}, 100, NETIF_F_SG | NETIF_F_HW_CSUM},
	{{SEG_HDRS, {300, 300, 300}, {}}, 250, NETIF_F_SG},
	{{SEG_HDRS + 6, {3, 5}, {{4, {2, 7}, {}}, {0, {5}, {}}, {9, {}, {}}}}, 7, 0},
	{{SEG_HDRS, {}, {{500, {}, {}}, {500, {}, {}}, {120, {}, {}}}}, 500, NETIF_F_SG},
	{{SEG_HDRS, {}, {{500, {}, {}}, {500, {}, {}}, {120, {}, {}}}}, 500, 0},
	{{SEG_HDRS + 40, {60}, {{0, {100, 50}, {}}, {0, {250}, {}}}}, 100, NETIF_F_SG},
};

} // namespace

TEST_F(PacketTest, segment_gives_mss_pieces_with_copied_headers_and_every_byte_once)
{
	for (const SegmentCase &c : segment_cases) {
		Packet pk = segmentation_request(c.layout, c.mss);
		const unsigned int payload = pk.skb->len;
		struct sk_buff *segs = skb_segment(pk.skb, c.features);
		ASSERT_FALSE(IS_ERR_OR_NULL(segs));
		// The head is pushed back to its link header, whole.
		EXPECT_EQ(contents(pk.skb), pk.flat);
		unsigned int at = 0, n = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, n++) {
			expect_invariants(seg);
			const std::vector<u8> bytes = contents(seg);
			ASSERT_GT(bytes.size(), SEG_HDRS);
			const unsigned int len = static_cast<unsigned int>(bytes.size()) - SEG_HDRS;
			EXPECT_EQ(len, std::min(c.mss, payload - at)) << "segment " << n;
			EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + SEG_HDRS, pk.flat.begin()));
			ASSERT_LE(SEG_HDRS + at + len, pk.flat.size());
			EXPECT_TRUE(std::equal(bytes.begin() + SEG_HDRS, bytes.end(), pk.flat.begin() + SEG_HDRS + at))
				<< "segment " << n;
			EXPECT_EQ(skb_network_offset(seg), static_cast<int>(ETH_HLEN));
			EXPECT_EQ(seg->mac_len, ETH_HLEN);
			if (!(c.features & NETIF_F_SG)) {
				EXPECT_FALSE(skb_is_nonlinear(seg));
			}
			if (!(c.features & NETIF_F_HW_CSUM)) {
				EXPECT_EQ(seg->ip_summed, CHECKSUM_NONE);
				EXPECT_EQ(csum_fold(seg->csum),
					  csum_fold(csum_partial(bytes.data() + SEG_HDRS, static_cast<int>(len), 0)));
				EXPECT_EQ(SKB_GSO_CB(seg)->csum_start, skb_headroom(seg) + SEG_HDRS);
			}
			at += len;
		}
		EXPECT_EQ(at, payload);
		EXPECT_EQ(n, (payload + c.mss - 1) / c.mss);
		kfree_skb_list(segs);
		kfree_skb(pk.skb);
	}
}

TEST_F(PacketTest, segment_clones_chained_buffers_that_hold_one_mss_each)
{
	Packet pk = segmentation_request({SEG_HDRS, {}, {}}, 500);
	// Chained buffers as a receive path leaves them: one segment's bytes
	// each, with room in front for the copied headers.
	struct sk_buff **tail = &skb_shinfo(pk.skb)->frag_list;
	for (int i = 0; i < 2; i++) {
		struct sk_buff *c = alloc_skb(128 + 500, GFP_KERNEL);
		ASSERT_NE(c, nullptr);
		skb_reserve(c, 128);
		memset(skb_put(c, 500), 0x30 + i, 500);
		skb_header_release(c);
		*tail = c;
		tail = &c->next;
		pk.skb->len += c->len;
		pk.skb->data_len += c->len;
	}
	struct sk_buff *segs = skb_segment(pk.skb, NETIF_F_SG | NETIF_F_HW_CSUM);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	struct sk_buff *chained = skb_shinfo(pk.skb)->frag_list;
	unsigned int n = 0;
	for (struct sk_buff *seg = segs; seg; seg = seg->next, n++, chained = chained->next) {
		// The payload is the chained buffer's own area, not a copy.
		EXPECT_EQ(seg->len, SEG_HDRS + 500);
		EXPECT_EQ(seg->head, chained->head);
		EXPECT_TRUE(skb_cloned(chained));
		EXPECT_EQ(seg->data[SEG_HDRS], 0x30 + n);
	}
	EXPECT_EQ(n, 2U);
	kfree_skb_list(segs);
	EXPECT_FALSE(skb_cloned(skb_shinfo(pk.skb)->frag_list));
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, segment_refuses_a_buffer_without_a_network_protocol)
{
	Packet pk = segmentation_request({SEG_HDRS + 300, {}, {}}, 100);
	pk.skb->protocol = 0;
	EXPECT_EQ(PTR_ERR(skb_segment(pk.skb, 0)), -EINVAL);
	kfree_skb(pk.skb);
}

TEST_F(PacketTest, transport_segment_length_adds_the_tcp_header_only_for_tcp)
{
	Packet pk = segmentation_request({SEG_HDRS + 40, {}, {}}, 1000);
	// A TCP header of 8 words: 32 bytes.
	skb_transport_header(pk.skb)[12] = 8 << 4;
	skb_shinfo(pk.skb)->gso_type = SKB_GSO_TCPV4;
	EXPECT_EQ(skb_gso_transport_seglen(pk.skb), 1032U);
	skb_shinfo(pk.skb)->gso_type = SKB_GSO_UDP;
	EXPECT_EQ(skb_gso_transport_seglen(pk.skb), 1000U);
	kfree_skb(pk.skb);
}

namespace {

// A held packet as the receive aggregation keeps it: nothing parsed yet,
// its chain's last buffer itself, one segment's payload long.
void hold(struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	memset(skb->cb, 0, sizeof(skb->cb));
	NAPI_GRO_CB(skb)->last = skb;
	skb_shinfo(skb)->gso_size = static_cast<u16>(skb->len);
}

void arrive(struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	memset(skb->cb, 0, sizeof(skb->cb));
	NAPI_GRO_CB(skb)->last = skb;
}

} // namespace

// The merged length must stay below 65,536: one byte short is merged, the
// length itself is refused with nothing changed.
TEST_F(PacketTest, aggregation_refuses_a_merge_that_reaches_sixty_four_kilobytes)
{
	for (const unsigned int extra : {3135u, 3136u}) {
		Packet held = make({0, std::vector<unsigned int>(16, 3900), {}});
		Packet next = make({0, {extra}, {}}, 77);
		hold(held.skb);
		arrive(next.skb);
		struct sk_buff *head = held.skb;
		const unsigned int before = held.skb->len;
		const int got = skb_gro_receive(&head, next.skb);
		EXPECT_EQ(head, held.skb);
		if (before + extra >= 65536) {
			EXPECT_EQ(got, -E2BIG);
			EXPECT_EQ(held.skb->len, before);
			EXPECT_EQ(skb_shinfo(held.skb)->nr_frags, 16);
			EXPECT_EQ(skb_shinfo(next.skb)->nr_frags, 1);
		} else {
			ASSERT_EQ(got, 0);
			EXPECT_EQ(NAPI_GRO_CB(next.skb)->free, NAPI_GRO_FREE);
			EXPECT_EQ(skb_shinfo(held.skb)->nr_frags, 17);
			expect_invariants(held.skb);
			std::vector<u8> want = held.flat;
			want.insert(want.end(), next.flat.begin(), next.flat.end());
			EXPECT_EQ(contents(held.skb), want);
		}
		kfree_skb(next.skb);
		kfree_skb(held.skb);
	}
}

// A new packet the held one's fragments cannot take is chained on the held
// packet's list; one whose head cannot be shared as a page first gives the
// held packet a new head of headers only, with the held packet first on
// its chain.
TEST_F(PacketTest, aggregation_chains_what_the_fragments_cannot_take)
{
	{
		Packet held = make({0, std::vector<unsigned int>(17, 10), {}});
		Packet next = make({0, {10}, {}}, 200);
		hold(held.skb);
		arrive(next.skb);
		struct sk_buff *head = held.skb;
		ASSERT_EQ(skb_gro_receive(&head, next.skb), 0);
		EXPECT_EQ(head, held.skb);
		EXPECT_EQ(skb_shinfo(held.skb)->frag_list, next.skb);
		EXPECT_EQ(NAPI_GRO_CB(held.skb)->last, next.skb);
		EXPECT_EQ(NAPI_GRO_CB(held.skb)->count, 1);
		EXPECT_EQ(held.skb->len, 180u);
		expect_invariants(held.skb);
		std::vector<u8> want = held.flat;
		want.insert(want.end(), next.flat.begin(), next.flat.end());
		EXPECT_EQ(contents(held.skb), want);
		kfree_skb(held.skb);
	}
	{
		Packet held = make({0, {20, 30}, {}});
		Packet next = make({40, {}, {}}, 200);
		hold(held.skb);
		arrive(next.skb);
		struct sk_buff *head = held.skb;
		ASSERT_EQ(skb_gro_receive(&head, next.skb), 0);
		ASSERT_NE(head, held.skb);
		EXPECT_EQ(skb_shinfo(head)->frag_list, held.skb);
		EXPECT_EQ(held.skb->next, next.skb);
		EXPECT_EQ(NAPI_GRO_CB(head)->last, next.skb);
		EXPECT_EQ(skb_shinfo(head)->gso_size, 50);
		EXPECT_EQ(skb_shinfo(held.skb)->gso_size, 0);
		EXPECT_EQ(head->len, 90u);
		expect_invariants(head);
		std::vector<u8> want = held.flat;
		want.insert(want.end(), next.flat.begin(), next.flat.end());
		EXPECT_EQ(contents(head), want);
		kfree_skb(head);
	}
	{
		// Not one segment's payload: refused, nothing changed.
		Packet held = make({0, {20, 30}, {}});
		Packet next = make({40, {}, {}}, 200);
		hold(held.skb);
		skb_shinfo(held.skb)->gso_size = 49;
		arrive(next.skb);
		struct sk_buff *head = held.skb;
		EXPECT_EQ(skb_gro_receive(&head, next.skb), -E2BIG);
		EXPECT_EQ(head, held.skb);
		EXPECT_EQ(skb_shinfo(held.skb)->frag_list, nullptr);
		EXPECT_EQ(held.skb->len, 50u);
		kfree_skb(next.skb);
		kfree_skb(held.skb);
	}
}
