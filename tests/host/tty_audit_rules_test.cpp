// Terminal input auditing's decisions: which reads are collected, when a
// buffer is written out before new data joins it, and how a long read is
// split at the buffer's size.
#include <gtest/gtest.h>

#include "../../drivers/tty/tty_audit_rules.h"

namespace {

using namespace tty_audit_rules;

TEST(TtyAuditCollects, TableOfReads)
{
	struct Case {
		Read read;
		bool collected;
		const char *why;
	} cases[] = {
		{{5, false, true, 0, false}, true, "raw read"},
		{{5, true, true, 0, false}, true, "canonical read with echo"},
		{{0, false, true, 0, false}, false, "empty read"},
		{{5, true, false, 0, false}, false, "password line"},
		{{5, true, false, 1, false}, true, "password line, passwords logged"},
		{{5, false, false, 0, false}, true, "raw read with echo off is not a password"},
		{{5, false, true, 1, true}, false, "pty master"},
		{{5, true, true, 0, true}, false, "pty master, canonical"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(collects(c.read), c.collected) << c.why;
}

TEST(TtyAuditSwitches, AnotherTerminalOrModeWritesOutFirst)
{
	const Source held = {136, 3, true};
	EXPECT_FALSE(switches(held, {136, 3, true}));
	EXPECT_TRUE(switches(held, {136, 4, true}));
	EXPECT_TRUE(switches(held, {4, 3, true}));
	EXPECT_TRUE(switches(held, {136, 3, false}));
}

TEST(TtyAuditFits, LongReadSplitsAtTheBufferSize)
{
	// 5,000 bytes into an empty buffer: 4,096 fill it (a record), the
	// other 904 wait for the next push.
	size_t valid = 0, size = 5000;
	size_t records = 0;
	while (size) {
		const size_t n = fits(valid, size);
		ASSERT_GT(n, 0u);
		valid += n;
		size -= n;
		if (valid == buf_size) {
			records++;
			valid = 0;
		}
	}
	EXPECT_EQ(records, 1u);
	EXPECT_EQ(valid, 904u);
	EXPECT_EQ(fits(4000, 200), 96u);
	EXPECT_EQ(fits(4095, 1), 1u);
	EXPECT_EQ(fits(0, buf_size), buf_size);
}

} // namespace
