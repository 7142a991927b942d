// The memory controller's usage-threshold arrays and crossings, the
// event-control line, the ordering of the two limits, the OOM measure of
// a group, and the pressure levels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <varno/errno.h>
#include <varno/memcontrol_files_rules.h>

namespace {

// Stand-in eventfds: only their identity matters.
eventfd_ctx *fd(int n)
{
	return reinterpret_cast<eventfd_ctx *>(static_cast<uintptr_t>(0x1000 + n));
}

void record(eventfd_ctx *e, void *arg)
{
	static_cast<std::vector<int> *>(arg)->push_back(static_cast<int>(reinterpret_cast<uintptr_t>(e) - 0x1000));
}

TEST(MemcgThresholds, SortedAscendingEqualOnesKeepOrder)
{
	mem_cgroup_threshold e[] = {{fd(0), 8192}, {fd(1), 4096}, {fd(2), ~0ULL}, {fd(3), 4096}, {fd(4), 0}};
	mem_cgroup_threshold_sort(e, 5);
	const int order[] = {4, 1, 3, 0, 2};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(e[i].eventfd, fd(order[i])) << i;
}

TEST(MemcgThresholds, IndexOfLastAtOrBelowUsage)
{
	const mem_cgroup_threshold e[] = {{fd(0), 4096}, {fd(1), 8192}, {fd(2), 8192}, {fd(3), 16384}};
	struct {
		u64 usage;
		int index;
	} cases[] = {{0, -1}, {4095, -1}, {4096, 0}, {8191, 0}, {8192, 2}, {16383, 2}, {16384, 3}, {~0ULL, 3}};
	for (auto &k : cases)
		EXPECT_EQ(mem_cgroup_threshold_index(e, 4, k.usage), k.index) << k.usage;
	EXPECT_EQ(mem_cgroup_threshold_index(e, 0, 100), -1);
}

TEST(MemcgThresholds, EveryThresholdPassedIsSignalledOnce)
{
	const mem_cgroup_threshold e[] = {{fd(0), 4096}, {fd(1), 8192}, {fd(2), 8192}, {fd(3), 16384}};
	struct {
		int current;
		u64 usage;
		std::vector<int> signalled;
		int next;
	} cases[] = {
		{-1, 0, {}, -1},		 // nothing passed
		{-1, 8192, {0, 1, 2}, 2},	 // up through equal thresholds
		{2, 8192, {}, 2},		 // no change
		{2, 4095, {2, 1, 0}, -1},	 // down through all of them
		{3, 8192, {3}, 2},		 // down one
		{0, ~0ULL, {1, 2, 3}, 3},	 // up to the top
		{3, 0, {3, 2, 1, 0}, -1},	 // from the top to nothing
	};
	for (auto &k : cases) {
		std::vector<int> got;
		EXPECT_EQ(mem_cgroup_threshold_cross(e, 4, k.current, k.usage, record, &got), k.next) << k.current << " " << k.usage;
		EXPECT_EQ(got, k.signalled) << k.current << " " << k.usage;
	}
}

TEST(MemcgThresholds, TwoBelowUsageThenUsageFallsSignalsBoth)
{
	mem_cgroup_threshold e[] = {{fd(0), 1 << 20}, {fd(1), 1 << 21}};
	mem_cgroup_threshold_sort(e, 2);
	int current = mem_cgroup_threshold_index(e, 2, 4 << 20);
	EXPECT_EQ(current, 1);
	std::vector<int> got;
	EXPECT_EQ(mem_cgroup_threshold_cross(e, 2, current, 0, record, &got), -1);
	EXPECT_EQ(got, (std::vector<int>{1, 0}));
}

TEST(MemcgEventControl, LinesSplitOrRefused)
{
	struct {
		const char *text;
		int err;
		unsigned int efd, cfd;
		const char *args;
	} cases[] = {
		{"3 4 32M", 0, 3, 4, "32M"},
		{"3 4", 0, 3, 4, ""},
		{"3 4 ", 0, 3, 4, ""},
		{"10 11 low", 0, 10, 11, "low"},
		{"3 4 a b", 0, 3, 4, "a b"},
		{"3", -EINVAL, 0, 0, nullptr},
		{"3  4 x", -EINVAL, 0, 0, nullptr},
		{"", -EINVAL, 0, 0, nullptr},
		{"x 4 1", -EINVAL, 0, 0, nullptr},
		{"3 x 1", -EINVAL, 0, 0, nullptr},
		{"3 4x 1", -EINVAL, 0, 0, nullptr},
		{"-3 4 1", -EINVAL, 0, 0, nullptr},
		{"3 -4 1", -EINVAL, 0, 0, nullptr},
		{"99999999999 4 1", -EINVAL, 0, 0, nullptr},
		{"3\t4 1", -EINVAL, 0, 0, nullptr},
	};
	for (auto &k : cases) {
		unsigned int efd = 0, cfd = 0;
		const char *args = nullptr;
		EXPECT_EQ(memcg_parse_event_control(k.text, &efd, &cfd, &args), k.err) << k.text;
		if (!k.err) {
			EXPECT_EQ(efd, k.efd) << k.text;
			EXPECT_EQ(cfd, k.cfd) << k.text;
			EXPECT_EQ(std::string(args), k.args) << k.text;
		}
	}
}

TEST(MemcgLimits, MemoryLimitNeverAboveMemorySwapLimit)
{
	struct {
		bool memsw;
		u64 value, other;
		int err;
	} cases[] = {
		{false, 32 << 20, ~0ULL, 0},	 {false, 64 << 20, 32 << 20, -EINVAL}, {false, 32 << 20, 32 << 20, 0},
		{true, 16 << 20, 32 << 20, -EINVAL}, {true, 32 << 20, 32 << 20, 0},	       {true, ~0ULL, 32 << 20, 0},
	};
	for (auto &k : cases)
		EXPECT_EQ(mem_cgroup_limit_order_check(k.memsw, k.value, k.other), k.err) << k.memsw << " " << k.value;
}

TEST(MemcgLimits, PagesTheOomKillerMeasuresAgainst)
{
	constexpr u64 all = ~0ULL;
	struct {
		u64 mem, memsw;
		int swappiness;
		unsigned long swap_pages, pages;
	} cases[] = {
		{32 << 20, all, 0, 1000, 8192},		// no swapping: the memory limit
		{32 << 20, all, 60, 1000, 9192},	// plus all swap
		{32 << 20, 36 << 20, 60, 100000, 9216}, // capped by the memory-plus-swap limit
		{all, 64 << 20, 60, 1000, 16384},	// no memory limit: the memsw limit
		{all, all, 60, 1000, static_cast<unsigned long>(all / 4096)}, // saturates
		{0, all, 0, 0, 1},			// at least one page
	};
	for (auto &k : cases)
		EXPECT_EQ(mem_cgroup_limit_pages(k.mem, k.memsw, k.swappiness, k.swap_pages), k.pages) << k.mem << " " << k.memsw;
}

TEST(Vmpressure, LevelsFromScannedAndReclaimed)
{
	struct {
		unsigned long scanned, reclaimed, pressure;
		vmpressure_levels level;
	} cases[] = {
		{600, 600, 0, VMPRESSURE_LOW},		{512, 0, 100, VMPRESSURE_CRITICAL},
		{1000, 300, 70, VMPRESSURE_MEDIUM},	{1000, 400, 60, VMPRESSURE_MEDIUM},
		{1000, 500, 50, VMPRESSURE_LOW},	{1000, 30, 97, VMPRESSURE_CRITICAL},
		{512, 700, 0, VMPRESSURE_LOW}, // more came back than was scanned (slab): no pressure
		{0, 0, 0, VMPRESSURE_LOW},
	};
	for (auto &k : cases) {
		EXPECT_EQ(vmpressure_pressure(k.scanned, k.reclaimed), k.pressure) << k.scanned << " " << k.reclaimed;
		EXPECT_EQ(vmpressure_level(vmpressure_pressure(k.scanned, k.reclaimed)), k.level) << k.scanned;
	}
	EXPECT_EQ(vmpressure_level(94), VMPRESSURE_MEDIUM);
	EXPECT_EQ(vmpressure_level(95), VMPRESSURE_CRITICAL);
	EXPECT_EQ(vmpressure_level(59), VMPRESSURE_LOW);
}

TEST(Vmpressure, LevelNamesMatchExactly)
{
	struct {
		const char *name;
		int level;
	} cases[] = {{"low", 0}, {"medium", 1}, {"critical", 2}, {"Low", -EINVAL}, {"low ", -EINVAL}, {"", -EINVAL}, {"crit", -EINVAL}};
	for (auto &k : cases)
		EXPECT_EQ(vmpressure_parse_level(k.name), k.level) << k.name;
}

} // namespace
