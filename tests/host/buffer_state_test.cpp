// Buffer-head state transitions: what a finished read or write and an
// invalidation do to the state word, from every starting state that
// matters, and that they leave the bits others own alone.
#include <gtest/gtest.h>

#include <varno/buffer_head_state.h>

namespace {

constexpr unsigned long U = bh_bit(BH_Uptodate), D = bh_bit(BH_Dirty), L = bh_bit(BH_Lock), R = bh_bit(BH_Req),
			M = bh_bit(BH_Mapped), N = bh_bit(BH_New), AR = bh_bit(BH_Async_Read),
			AW = bh_bit(BH_Async_Write), DL = bh_bit(BH_Delay), B = bh_bit(BH_Boundary),
			E = bh_bit(BH_Write_EIO), UW = bh_bit(BH_Unwritten), P = bh_bit(BH_PrivateStart);

TEST(BufferState, Transitions)
{
	struct Case {
		const char *what;
		unsigned long before;
		bh_state_change change;
		unsigned long after;
	} cases[] = {
		{"read succeeds", L | R | M | AR, bh_read_done(true), L | R | M | AR | U},
		{"read fails", L | R | M | U, bh_read_done(false), L | R | M},
		{"failed read of a buffer never valid", L | M, bh_read_done(false), L | M},
		{"read success keeps an old write error", L | M | E, bh_read_done(true), L | M | E | U},
		{"write succeeds", L | R | M | U | AW, bh_write_done(true), L | R | M | U | AW},
		{"write fails", L | R | M | U | AW, bh_write_done(false), L | R | M | AW | E},
		{"a second failure keeps the error", L | R | M | E, bh_write_done(false), L | R | M | E},
		{"a later success leaves the earlier error", L | R | M | E, bh_write_done(true), L | R | M | E | U},
		{"invalidation drops data and mapping", L | U | D | R | M | N | DL | UW | B,
		 bh_invalidated, L | U | B},
		{"invalidation of a clean unmapped buffer", L | U, bh_invalidated, L | U},
		{"nothing set", 0, bh_invalidated, 0},
		{"file-system bits survive", L | M | D | P | (P << 3), bh_invalidated, L | P | (P << 3)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(bh_state_apply(c.before, c.change), c.after);
	}
}

TEST(BufferState, ChangesNeverTouchTheLockOrAsyncBits)
{
	// The lock and the async bits are owned by the I/O paths; a change
	// that set or cleared them would race with their owners.
	const unsigned long owned = L | AR | AW | bh_bit(BH_Uptodate_Lock);
	const bh_state_change changes[] = {bh_read_done(true), bh_read_done(false), bh_write_done(true),
					   bh_write_done(false), bh_invalidated};
	for (const bh_state_change &c : changes) {
		EXPECT_EQ(c.set & owned, 0ul);
		EXPECT_EQ(c.clear & owned, 0ul);
		// Setting first and then clearing is only the same as the
		// word-wide result when no bit is in both.
		EXPECT_EQ(c.set & c.clear, 0ul);
	}
}

TEST(BufferState, ApplyingTwiceChangesNothingMore)
{
	const bh_state_change changes[] = {bh_read_done(true), bh_read_done(false), bh_write_done(true),
					   bh_write_done(false), bh_invalidated};
	const unsigned long starts[] = {0, ~0ul, U | D | M, L | E | AR};
	for (const bh_state_change &c : changes) {
		for (unsigned long s : starts) {
			unsigned long once = bh_state_apply(s, c);
			EXPECT_EQ(bh_state_apply(once, c), once) << std::hex << s;
		}
	}
}

} // namespace
