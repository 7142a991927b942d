// Taskstats: the layout of one reply part written out byte by byte, the
// CPU list attribute's length limits and parsing, and the sums that fall
// to 0 when they wrap.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <varno/taskstats_rules.h>

using namespace taskstats_rules;

namespace {

constexpr unsigned int kLongBits = 8 * sizeof(unsigned long);
constexpr unsigned int kMapLongs = TASKSTATS_CPULIST_CPUS / kLongBits;

TEST(TaskstatsPart, NestIdAndRecordLaidOutInOrder)
{
	struct taskstats stats = {};
	stats.version = TASKSTATS_VERSION;
	stats.blkio_count = 3;
	stats.ac_comm[0] = 'x';
	struct {
		int aggr, id_type;
		unsigned int id;
	} cases[] = {
		{TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, 0x1234},
		{TASKSTATS_TYPE_AGGR_TGID, TASKSTATS_TYPE_TGID, 0xfedcba98},
	};
	for (const auto &c : cases) {
		// Offset 4 in an 8-aligned buffer: the record lands 4-aligned, as
		// it does behind a netlink and a generic header.
		alignas(8) unsigned char buf[TASKSTATS_PART_SIZE + 8];
		memset(buf, 0xee, sizeof(buf));
		taskstats_put_part(buf + 4, c.aggr, c.id_type, c.id, &stats);
		const unsigned char *p = buf + 4;
		const unsigned char headers[] = {
			0x58, 0x01, static_cast<unsigned char>(c.aggr), 0x00,    // nest, 344 bytes
			0x08, 0x00, static_cast<unsigned char>(c.id_type), 0x00, // ID attribute
			static_cast<unsigned char>(c.id), static_cast<unsigned char>(c.id >> 8),
			static_cast<unsigned char>(c.id >> 16), static_cast<unsigned char>(c.id >> 24),
			0x4c, 0x01, TASKSTATS_TYPE_STATS, 0x00, // record attribute, 332 bytes
		};
		EXPECT_EQ(memcmp(p, headers, sizeof(headers)), 0) << c.aggr;
		EXPECT_EQ(memcmp(p + sizeof(headers), &stats, sizeof(stats)), 0) << c.aggr;
		EXPECT_EQ(buf[3], 0xee);
		EXPECT_EQ(buf[4 + TASKSTATS_PART_SIZE], 0xee);
	}
}

std::vector<unsigned int> parsed_cpus(const unsigned long *map)
{
	std::vector<unsigned int> cpus;
	for (unsigned int i = 0; i < TASKSTATS_CPULIST_CPUS; i++)
		if (map[i / kLongBits] & (1ul << (i % kLongBits)))
			cpus.push_back(i);
	return cpus;
}

TEST(TaskstatsCpulist, ParsesRangeListsOfTheAttributePayload)
{
	struct {
		std::string payload; // may hold a NUL; no terminator added
		int result;
		std::vector<unsigned int> cpus;
	} cases[] = {
		{"0", 0, {0}},
		{"0-3", 0, {0, 1, 2, 3}},
		{"1,3,511", 0, {1, 3, 511}},
		{"0-1\n", 0, {0, 1}},
		{std::string("2\0junk", 6), 0, {2}},
		{"512", -ERANGE, {}},
		{"3-1", -EINVAL, {}},
		{"cpu0", -EINVAL, {}},
	};
	for (const auto &c : cases) {
		unsigned long map[kMapLongs] = {};
		const int rc = taskstats_parse_cpulist(c.payload.data(), static_cast<int>(c.payload.size()), map);
		EXPECT_EQ(rc, c.result) << c.payload;
		if (!rc) {
			EXPECT_EQ(parsed_cpus(map), c.cpus) << c.payload;
		}
	}
}

TEST(TaskstatsCpulist, LengthLimits)
{
	// 3172 bytes of a list that names CPU 0 over and over is accepted;
	// one byte more is too big whatever it says; nothing is invalid.
	std::string longest = "0";
	while (longest.size() + 2 <= static_cast<size_t>(TASKSTATS_CPUMASK_MAXLEN))
		longest += ",0";
	longest += "\n";
	ASSERT_EQ(longest.size(), static_cast<size_t>(TASKSTATS_CPUMASK_MAXLEN));
	unsigned long map[kMapLongs] = {};
	EXPECT_EQ(taskstats_parse_cpulist(longest.data(), TASKSTATS_CPUMASK_MAXLEN, map), 0);
	EXPECT_EQ(parsed_cpus(map), std::vector<unsigned int>{0});

	const std::string too_long(TASKSTATS_CPUMASK_MAXLEN + 1, '0');
	EXPECT_EQ(taskstats_parse_cpulist(too_long.data(), TASKSTATS_CPUMASK_MAXLEN + 1, map), -E2BIG);
	EXPECT_EQ(taskstats_parse_cpulist("", 0, map), -EINVAL);
}

TEST(TaskstatsSums, WrappedSumsReportZero)
{
	struct {
		u64 total, add, signed_sum, unsigned_sum;
	} cases[] = {
		{0, 0, 0, 0},
		{5, 7, 12, 12},
		{0x7fffffffffffffffull, 1, 0, 0x8000000000000000ull},
		{~0ull, 2, 1, 0},
		{~0ull - 9, 5, ~0ull - 4, ~0ull - 4},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(add_or_zero_signed(c.total, c.add), c.signed_sum) << c.total << "+" << c.add;
		EXPECT_EQ(add_or_zero_unsigned(c.total, c.add), c.unsigned_sum) << c.total << "+" << c.add;
	}
}

TEST(TaskstatsSums, IoCountersInWholeKib)
{
	const u64 cases[][2] = {{0, 0}, {1023, 0}, {1024, 1024}, {2047, 1024}, {~0ull, ~0ull - 1023}};
	for (const auto &c : cases)
		EXPECT_EQ(round_down_kib(c[0]), c[1]) << c[0];
}

// 256 pages of 4 KiB are one MiB. An integral past 2^52 page-microseconds
// (a GiB resident for under five hours) once wrapped when multiplied by the
// page size before the division.
TEST(TaskstatsSums, MemoryIntegralsInMibWithoutWrapping)
{
	const u64 cases[][2] = {
		{0, 0}, {255, 0}, {256, 1}, {1000, 3}, {1ull << 52, 1ull << 44}, {~0ull, ~0ull / 256},
	};
	for (const auto &c : cases)
		EXPECT_EQ(page_usecs_to_mib_usecs<4096>(c[0]), c[1]) << c[0];
}

} // namespace
