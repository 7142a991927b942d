// The names persistent-store records are shown under: every type of the
// table, a log record left compressed, an unknown type number, and the
// largest identifier; and the uncompressed buffer's size by back-end
// buffer size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <varno/pstore_record.h>

namespace {

struct NameCase {
	int type;
	bool compressed;
	uint64_t id;
	const char *want;
};

const NameCase cases[] = {
	{PSTORE_TYPE_DMESG, false, 3, "dmesg-ramtest-3"},
	{PSTORE_TYPE_DMESG, true, 3, "dmesg-ramtest-3.enc.z"},
	{PSTORE_TYPE_MCE, false, 0, "mce-ramtest-0"},
	{PSTORE_TYPE_MCE, true, 0, "mce-ramtest-0"},
	{PSTORE_TYPE_CONSOLE, false, 12, "console-ramtest-12"},
	{PSTORE_TYPE_FTRACE, false, 7, "ftrace-ramtest-7"},
	{PSTORE_TYPE_PPC_RTAS, false, 1, "rtas-ramtest-1"},
	{PSTORE_TYPE_PPC_OF, false, 2, "powerpc-ofw-ramtest-2"},
	{PSTORE_TYPE_PPC_COMMON, false, 4, "powerpc-common-ramtest-4"},
	{PSTORE_TYPE_UNKNOWN, false, 5, "unknown-ramtest-5"},
	{7, false, 8, "type7-ramtest-8"},
	{254, false, 9, "type254-ramtest-9"},
	// The identifier is printed as a signed number.
	{PSTORE_TYPE_DMESG, false, UINT64_MAX, "dmesg-ramtest--1"},
	{PSTORE_TYPE_DMESG, false, 0x7fffffffffffffffULL, "dmesg-ramtest-9223372036854775807"},
};

TEST(PstoreRecordName, EveryTypeOfTheTable)
{
	for (const NameCase &c : cases) {
		char buf[64];
		int n = pstore_record_name(buf, sizeof(buf), static_cast<enum pstore_type_id>(c.type), "ramtest", c.id,
					   c.compressed);
		EXPECT_STREQ(buf, c.want) << "type " << c.type;
		EXPECT_EQ(n, static_cast<int>(std::string(c.want).size()));
	}
}

TEST(PstoreRecordName, ShortBufferIsCutAndCounted)
{
	char buf[8];
	int n = pstore_record_name(buf, sizeof(buf), PSTORE_TYPE_DMESG, "ramtest", 42, true);
	EXPECT_STREQ(buf, "dmesg-r");
	EXPECT_EQ(n, static_cast<int>(sizeof("dmesg-ramtest-42.enc.z") - 1));
}

// The divisor steps at the edges of their ranges.
TEST(PstoreUncompressedSize, DivisorByBufferSize)
{
	const struct {
		size_t bufsize, want;
	} sizes[] = {
		{999, 999 * 100 / 60},   {1000, 1000 * 100 / 56}, {2000, 2000 * 100 / 56}, {2001, 2001 * 100 / 54},
		{3000, 3000 * 100 / 54}, {3001, 3001 * 100 / 52}, {3999, 3999 * 100 / 52}, {4000, 4000 * 100 / 45},
		{8000, 17777},           {10000, 10000 * 100 / 45}, {10001, 10001 * 100 / 60}, {0, 0},
	};
	for (const auto &c : sizes)
		EXPECT_EQ(pstore_uncompressed_size(c.bufsize), c.want) << c.bufsize;
}

} // namespace
