// The /dev/kmsg line format and the level prefix of written messages.
#include <gtest/gtest.h>
#include <string>

#include "kapi.h"
#include "../../kernel/printk/devkmsg_format.h"
#include "../../kernel/printk/internal.h"

namespace {

std::string format(const devkmsg_record &rec, u8 prev, size_t size = DEVKMSG_LINE_MAX)
{
	std::string buf(size, '\0');
	size_t n = devkmsg_format(&rec, prev, buf.data(), size);
	EXPECT_LE(n, size);
	buf.resize(n);
	return buf;
}

devkmsg_record record(const std::string &text, u8 flags = LOG_NEWLINE, const std::string &dict = "")
{
	static std::string t, d;
	t = text;
	d = dict;
	return devkmsg_record{6, 42, 1500000000ull, flags, t.data(), t.size(), d.empty() ? nullptr : d.data(),
			      d.size()};
}

} // namespace

TEST(DevkmsgFormat, HeaderEscapesAndDictionary)
{
	EXPECT_EQ(format(record("a\tb\\c\x7f\xc3"), 0), "6,42,1500000,-;a\\x09b\\x5cc\\x7f\\xc3\n");
	static const char raw[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";
	std::string dict(raw, sizeof(raw) - 1);
	EXPECT_EQ(format(record("probe", LOG_NEWLINE | LOG_PREFIX, dict), 0),
		  "6,42,1500000,-;probe\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n");
}

TEST(DevkmsgFormat, ContinuationMarks)
{
	struct {
		u8 flags, prev;
		char mark;
	} cases[] = {
		{LOG_CONT, 0, 'c'},
		{LOG_CONT, LOG_CONT, '+'},
		{LOG_NEWLINE, LOG_CONT, '+'},
		{LOG_NEWLINE | LOG_PREFIX, LOG_CONT, '-'},
		{LOG_NEWLINE, LOG_NEWLINE, '-'},
	};
	for (auto &c : cases) {
		std::string line = format(record("x", c.flags), c.prev);
		EXPECT_EQ(line[13], c.mark) << line;
	}
}

TEST(DevkmsgFormat, NeverWritesPastTheBuffer)
{
	std::string text(100, '\x01');
	for (size_t size : {1u, 10u, 17u, 18u, 19u, 20u, 21u, 64u}) {
		std::string line = format(record(text), 0, size);
		EXPECT_LE(line.size(), size);
		// No escape is cut in the middle.
		size_t body = line.find(';');
		if (body != std::string::npos) {
			EXPECT_EQ((line.size() - body - 1) % 4, 0u) << size;
		}
	}
}

TEST(DevkmsgFormat, WrittenPrefixes)
{
	struct {
		const char *text;
		int facility, level;
		size_t skip;
	} cases[] = {
		{"<14>hello", 1, 6, 4}, {"<3>x", 1, 3, 3},  {"<0>x", 1, 0, 3},   {"<191>x", 23, 7, 5},
		{"plain", 1, 4, 0},     {"<x>y", 1, 4, 0},  {"<>y", 1, 4, 0},    {"<5", 1, 4, 0},
		{"", 1, 4, 0},          {"<12", 1, 4, 0},   {"<7>", 1, 7, 3},
		// The facility is the record's one byte: a number whose facility
		// wraps to 0 must not pass for a kernel message.
		{"<2054>x", 1, 6, 6},   {"<2062>x", 1, 6, 6}, {"<4095>x", 255, 7, 6},
	};
	for (auto &c : cases) {
		devkmsg_prefix p = devkmsg_parse_prefix(c.text, strlen(c.text), 4);
		EXPECT_EQ(p.facility, c.facility) << c.text;
		EXPECT_EQ(p.level, c.level) << c.text;
		EXPECT_EQ(p.skip, c.skip) << c.text;
	}
}
