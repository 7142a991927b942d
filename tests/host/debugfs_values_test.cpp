// The text of debugfs value files: the attribute formats by width, the
// low bits a setter keeps, the flag letters and the array line.
#include <gtest/gtest.h>

#include <string>

#include "../../fs/debugfs/values.h"

extern "C" int kern_snprintf(char *buf, size_t size, const char *fmt, ...);

namespace {
using namespace debugfs_values;

std::string format(const char *fmt, unsigned long long value)
{
	char buf[32];
	kern_snprintf(buf, sizeof(buf), fmt, value);
	return buf;
}

TEST(DebugfsValues, AttributeFormats)
{
	struct Case {
		const char *fmt;
		unsigned long long value;
		const char *text;
	} cases[] = {
		{fmt_unsigned, 300, "300\n"},
		{fmt_unsigned, 18446744073709551615ull, "18446744073709551615\n"},
		{fmt_signed, static_cast<unsigned long long>(-5ll), "-5\n"},
		{fmt_x8, 0xa, "0x0a\n"},
		{fmt_x16, 10, "0x000a\n"},
		{fmt_x32, 0xdeadbeef, "0xdeadbeef\n"},
		{fmt_x64, 0x1234, "0x0000000000001234\n"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(format(c.fmt, c.value), c.text) << c.fmt;
}

TEST(DebugfsValues, SettersKeepTheLowBits)
{
	EXPECT_EQ(narrow<u8>(300), 44);
	EXPECT_EQ(narrow<u8>(0x10), 16);
	EXPECT_EQ(narrow<u16>(0x12345), 0x2345);
	EXPECT_EQ(narrow<u32>(0x100000001ull), 1u);
}

TEST(DebugfsValues, FlagLetters)
{
	char out[3];
	bool_text(0, out);
	EXPECT_STREQ(out, "N\n");
	bool_text(7, out);
	EXPECT_STREQ(out, "Y\n");
}

TEST(DebugfsValues, ArrayLine)
{
	u32 values[] = {1, 22, 333, 4294967295u};
	char buf[array_text_size(4)];
	EXPECT_EQ(debugfs_format_u32_array(buf, sizeof(buf), values, 3), 9u);
	EXPECT_STREQ(buf, "1 22 333\n");
	// The largest values fit the 11 bytes kept per element.
	u32 big[] = {4294967295u, 4294967295u};
	char big_buf[array_text_size(2)];
	debugfs_format_u32_array(big_buf, sizeof(big_buf), big, 2);
	EXPECT_STREQ(big_buf, "4294967295 4294967295\n");
	char empty[array_text_size(0)];
	EXPECT_EQ(debugfs_format_u32_array(empty, sizeof(empty), values, 0), 0u);
	EXPECT_STREQ(empty, "");
}
} // namespace
