// The state bits of a buffer head and the changes that I/O completion and
// invalidation make to them: plain values only, so that the transitions are
// checked on their own. fs/buffer.cpp applies a change bit by bit with
// atomic operations, the bits it sets first.
#pragma once

// Bits of buffer_head::b_state.
enum bh_state_bits {
	BH_Uptodate,	    // holds valid data
	BH_Dirty,	    // must be written
	BH_Lock,	    // under I/O
	BH_Req,		    // has been submitted
	BH_Uptodate_Lock,   // serialises the page's async completions
	BH_Mapped,	    // has a disk mapping
	BH_New,		    // freshly allocated by get_block
	BH_Async_Read,	    // in an async read of its page
	BH_Async_Write,	    // in an async write of its page
	BH_Delay,	    // not yet allocated on disk
	BH_Boundary,	    // the next block is discontiguous
	BH_Write_EIO,	    // a write failed
	BH_Unwritten,	    // allocated but not written
	BH_Quiet,	    // no error messages
	BH_Meta,	    // metadata
	BH_Prio,	    // boosted priority
	BH_Defer_Completion, // complete in a work queue
	BH_PrivateStart,    // the first bit file systems may use
};

// The bits one event sets and clears; never both for one bit.
struct bh_state_change {
	unsigned long set;
	unsigned long clear;
};

constexpr unsigned long bh_bit(bh_state_bits b) { return 1UL << b; }

// A read finished: the data is valid only when it succeeded.
constexpr bh_state_change bh_read_done(bool uptodate)
{
	if (uptodate)
		return {bh_bit(BH_Uptodate), 0};
	return {0, bh_bit(BH_Uptodate)};
}

// A write finished: a failure also records the write error, which stays
// until the buffer is submitted for writing again.
constexpr bh_state_change bh_write_done(bool uptodate)
{
	if (uptodate)
		return {bh_bit(BH_Uptodate), 0};
	return {bh_bit(BH_Write_EIO), bh_bit(BH_Uptodate)};
}

// A buffer wholly inside an invalidated range loses its data and its
// mapping; whether it was valid (and its lock) is left as it stands.
constexpr bh_state_change bh_invalidated = {
	0, bh_bit(BH_Dirty) | bh_bit(BH_Mapped) | bh_bit(BH_Req) | bh_bit(BH_New) | bh_bit(BH_Delay) |
		   bh_bit(BH_Unwritten)};

// The state word after a change, as the bit-by-bit application leaves it.
constexpr unsigned long bh_state_apply(unsigned long state, bh_state_change change)
{
	return (state | change.set) & ~change.clear;
}
