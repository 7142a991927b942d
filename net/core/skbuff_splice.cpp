// Splicing a packet buffer's bytes into a pipe by page reference, for
// transports that hand received data to splice.
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/splice.h>
#include <varno/string.h>

namespace {

void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
	put_page(spd->pages[i]);
}

// The pages gathered for one hand-over to a pipe: at most one buffer's
// worth of pieces.
class SpliceGather {
public:
	SpliceGather(struct sock *sk, unsigned int flags)
		: spd_{pages_, partial_, 0, MAX_SKB_FRAGS, flags, &nosteal_pipe_buf_ops, sock_spd_release}, sk_(sk)
	{
	}
	SpliceGather(const SpliceGather &) = delete;
	SpliceGather &operator=(const SpliceGather &) = delete;

	struct splice_pipe_desc *spd() { return &spd_; }

	// Adds the bytes of one segment (a linear part or a fragment) from
	// *offset on, at most *len of them; both are lowered by what was
	// used. True when the gather is full or *len is used up.
	bool add_segment(struct page *page, unsigned int poff, const u8 *bytes, unsigned int plen, bool must_copy,
			 unsigned int *offset, unsigned int *len)
	{
		if (!*len)
			return true;
		if (*offset >= plen) {
			*offset -= plen;
			return false;
		}
		poff += *offset;
		bytes += *offset;
		plen -= *offset;
		*offset = 0;
		while (plen && *len) {
			unsigned int piece = *len < plen ? *len : plen;
			if (!add_piece(page, poff, bytes, must_copy, &piece))
				return true;
			poff += piece;
			bytes += piece;
			plen -= piece;
			*len -= piece;
		}
		return *len == 0;
	}

private:
	// A piece whose bytes may still change (a heap or cloned head) is
	// copied into the socket's page-fragment cache first, as far as the
	// cache page has room (*piece shrinks to it). False: full, or the
	// cache cannot be refilled.
	bool add_piece(struct page *page, unsigned int poff, const u8 *bytes, bool must_copy, unsigned int *piece)
	{
		if (spd_.nr_pages == static_cast<int>(MAX_SKB_FRAGS))
			return false;
		if (must_copy) {
			// Without a socket there is no cache to copy into.
			if (!sk_)
				return false;
			struct page_frag *pfrag = sk_page_frag(sk_);
			if (!sk_page_frag_refill(sk_, pfrag))
				return false;
			const unsigned int room = pfrag->size - pfrag->offset;
			if (*piece > room)
				*piece = room;
			memcpy(static_cast<u8 *>(page_address(pfrag->page)) + pfrag->offset, bytes, *piece);
			page = pfrag->page;
			poff = pfrag->offset;
			pfrag->offset += *piece;
		}
		const int n = spd_.nr_pages;
		if (n && pages_[n - 1] == page && partial_[n - 1].offset + partial_[n - 1].len == poff) {
			partial_[n - 1].len += *piece;
			return true;
		}
		get_page(page);
		pages_[n] = page;
		partial_[n] = {poff, *piece, 0};
		spd_.nr_pages = n + 1;
		return true;
	}

	struct page *pages_[MAX_SKB_FRAGS];
	struct partial_page partial_[MAX_SKB_FRAGS];
	struct splice_pipe_desc spd_;
	struct sock *sk_; // whose page-fragment cache takes copied pieces
};

// Gathers from one buffer: its linear part, then its fragments. True when
// the gather is full or the length used up.
bool splice_one_buffer(SpliceGather &gather, const struct sk_buff *skb, unsigned int *offset, unsigned int *len)
{
	// A head that is no page of its own, or that a clone shares and may
	// still change under the pipe's reader, is copied; a private
	// page-based head is lent by page reference like a fragment.
	const bool must_copy = !skb->head_frag || skb_cloned(skb);
	struct page *head_page = compound_head(virt_to_page(skb->head));
	const unsigned int head_offset =
		static_cast<unsigned int>(skb->data - static_cast<const u8 *>(page_address(head_page)));
	if (gather.add_segment(head_page, head_offset, skb->data, skb_headlen(skb), must_copy, offset, len))
		return true;
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		const u8 *bytes = static_cast<const u8 *>(page_address(frag->page)) + frag->page_offset;
		if (gather.add_segment(frag->page, frag->page_offset, bytes, frag->size, false, offset, len))
			return true;
	}
	return false;
}

} // namespace

extern "C" int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe,
			       unsigned int len, unsigned int flags)
{
	SpliceGather gather(skb->sk, flags);
	if (!splice_one_buffer(gather, skb, &offset, &len)) {
		for (const struct sk_buff *fl = skb_shinfo(skb)->frag_list; fl; fl = fl->next) {
			if (splice_one_buffer(gather, fl, &offset, &len))
				break;
		}
	}
	if (!gather.spd()->nr_pages)
		return 0;
	// The pipe may make us wait for its reader: meanwhile the socket
	// takes in what arrives. The buffer may be gone after this point.
	SockLockLetGo unlocked(skb->sk);
	return static_cast<int>(splice_to_pipe(pipe, gather.spd()));
}
EXPORT_SYMBOL(skb_splice_bits);
