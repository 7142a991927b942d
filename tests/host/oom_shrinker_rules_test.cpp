// The out-of-memory killer's badness, reported score, tie rule and report
// lines (formatted by the kernel's own snprintf), and the shrinkers'
// pressure arithmetic with its deferral and batches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../mm/oom_kill_rules.h"
#include "../../mm/shrinker_rules.h"

extern "C" int kern_snprintf(char *buf, size_t size, const char *fmt, ...);

namespace {

TEST(OomBadness, FootprintAdjustAndPrivilege)
{
	struct Case {
		const char *what;
		oom::footprint mm;
		int adj;
		bool admin;
		unsigned long totalpages;
		unsigned long points;
	} cases[] = {
		{"resident, page tables and swap add up", {100, 200, 3, 7}, 0, false, 1000, 310},
		{"negative counters read as empty", {-5, 200, 0, -1}, 0, false, 1000, 200},
		{"administrator loses 3%", {1000, 0, 0, 0}, 0, true, 10000, 970},
		{"3% rounds down", {99, 0, 0, 0}, 0, true, 10000, 97},
		{"adj 1000 adds all of totalpages", {10, 0, 0, 0}, 1000, false, 5000, 5010},
		{"adj counts thousandths, divided first", {10, 0, 0, 0}, 1, false, 1999, 11},
		{"a negative adj below the footprint still scores 1", {10, 0, 0, 0}, -500, false, 100000, 1},
		{"an empty task still scores 1", {0, 0, 0, 0}, 0, false, 1000, 1},
		{"a big negative adj on a big task", {4000, 0, 0, 0}, -100, false, 20000, 2000},
	};
	for (const Case &c : cases)
		EXPECT_EQ(oom::badness(c.mm, c.adj, c.admin, c.totalpages), c.points) << c.what;
}

TEST(OomBadness, ReportedScoreAndTies)
{
	EXPECT_EQ(oom::reported_points(500, 1000), 500u);
	EXPECT_EQ(oom::reported_points(250, 100000), 2u);
	EXPECT_EQ(oom::reported_points(3000, 1000), 3000u);
	EXPECT_EQ(oom::reported_points(oom::chosen_outright, 1000), 1000u);
	EXPECT_EQ(oom::reported_points(7, 0), 7000u);

	struct Case {
		unsigned long points, chosen;
		bool chosen_leads;
		bool replaces;
	} ties[] = {
		{10, 20, true, false}, {10, 20, false, false}, {30, 20, true, true},
		{20, 20, true, false}, {20, 20, false, true},
	};
	for (const Case &c : ties)
		EXPECT_EQ(oom::replaces_choice(c.points, c.chosen, c.chosen_leads), c.replaces)
			<< c.points << " vs " << c.chosen << " leader " << c.chosen_leads;
}

TEST(OomBadness, PanicSetting)
{
	struct Case {
		int panic_on_oom;
		bool constrained;
		bool panics;
	} cases[] = {
		{0, false, false}, {0, true, false}, {1, false, true}, {1, true, false}, {2, false, true}, {2, true, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(oom::panics(c.panic_on_oom, c.constrained), c.panics) << c.panic_on_oom << c.constrained;
	EXPECT_STREQ(oom::panic_kind(1), "system-wide");
	EXPECT_STREQ(oom::panic_kind(2), "compulsory");
}

template <typename... Args>
std::string line(const char *fmt, Args... args)
{
	char buf[256];
	kern_snprintf(buf, sizeof(buf), fmt, args...);
	return buf;
}

TEST(OomReport, Lines)
{
	EXPECT_EQ(line(oom::header_format, "hog", 0x280daU, 0, static_cast<short>(-17)),
		  "hog invoked oom-killer: gfp_mask=0x280da, order=0, oom_score_adj=-17\n");
	EXPECT_EQ(line("%s", oom::task_table_header),
		  "[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name\n");
	EXPECT_EQ(line(oom::task_table_row_format, 42, 0, 42, 1234UL, 567UL, 3L, 0UL, static_cast<short>(1000), "hog"),
		  "[   42]     0    42     1234      567       3        0          1000 hog\n");
	EXPECT_EQ(line(oom::task_table_row_format, 7, 1000, 7, 10UL, 2UL, 1L, 5UL, static_cast<short>(-1000), "init"),
		  "[    7]  1000     7       10        2       1        5         -1000 init\n");
	EXPECT_EQ(line(oom::sacrifice_format, "Out of memory", 42, "hog", 912),
		  "Out of memory: Kill process 42 (hog) score 912 or sacrifice child\n");
	EXPECT_EQ(line(oom::killed_format, 43, "child", 8192UL, 4096UL, 128UL),
		  "Killed process 43 (child) total-vm:8192kB, anon-rss:4096kB, file-rss:128kB\n");
	EXPECT_EQ(line(oom::sharing_format, 44, "vfork"), "Kill process 44 (vfork) sharing same memory\n");
	EXPECT_EQ(line(oom::panic_format, oom::panic_kind(2)), "Out of memory: compulsory panic_on_oom is enabled\n");
	EXPECT_STREQ(oom::no_killable_message, "Out of memory and no killable processes...\n");
}

TEST(ShrinkerPressure, Plan)
{
	struct Case {
		const char *what;
		long deferred;
		unsigned long scanned;
		int seeks;
		unsigned long freeable, lru_pages;
		unsigned long long delta;
		long total_scan;
	} cases[] = {
		{"proportional to the pages scanned", 0, 32, 2, 1000, 1023, 62, 62},
		{"seeks divide before the cache size multiplies", 0, 1, 2, 1000, 0, 2000, 2000},
		{"capped at twice the cache", 0, 1000, 2, 100, 9, 20000, 200},
		{"a backlog alone takes at most half the cache", 900, 32, 2, 1000, 100000, 0, 500},
		{"fresh pressure of a quarter lets the backlog through", 900, 1000, 2, 1000, 7999, 250, 1150},
		{"no seeks counts as one", 0, 10, 0, 100, 39, 100, 100},
		{"the lru count keeps its high bits", 0, 1UL << 20, 1, 1UL << 20, 0xffffffffUL, 1024, 1024},
	};
	for (const Case &c : cases) {
		const auto plan = shrinker_rules::plan_scan(c.deferred, c.scanned, c.seeks, c.freeable, c.lru_pages);
		EXPECT_EQ(plan.delta, c.delta) << c.what;
		EXPECT_EQ(plan.total_scan, c.total_scan) << c.what;
		EXPECT_FALSE(plan.negative) << c.what;
	}
	const auto broken = shrinker_rules::plan_scan(-5000, 32, 2, 100, 1000);
	EXPECT_TRUE(broken.negative);
	EXPECT_EQ(broken.total_scan, 50); // the cache size, then the half-cache limit
}

struct FakeCache {
	unsigned long objects;
	bool stopping = false;
	std::vector<unsigned long> calls;
	unsigned long scanned_events = 0;

	shrinker_rules::scan_result run(long total_scan, unsigned long batch)
	{
		return shrinker_rules::run_batches(
			total_scan, batch, objects,
			[this](unsigned long n) {
				calls.push_back(n);
				if (stopping)
					return shrinker_rules::scan_stopped;
				const unsigned long freed = n < objects ? n : objects;
				objects -= freed;
				return freed;
			},
			[this](unsigned long n) { scanned_events += n; });
	}
};

TEST(ShrinkerPressure, BatchesAndDeferral)
{
	// Whole batches, the remainder below a batch left for later.
	FakeCache big{1000};
	auto r = big.run(300, 128);
	EXPECT_EQ(big.calls, (std::vector<unsigned long>{128, 128}));
	EXPECT_EQ(r.freed, 256u);
	EXPECT_EQ(r.left, 44);
	EXPECT_EQ(big.scanned_events, 256u);

	// A cache smaller than a batch is scanned whole when the plan covers it.
	FakeCache small{50};
	r = small.run(60, 128);
	EXPECT_EQ(small.calls, (std::vector<unsigned long>{60}));
	EXPECT_EQ(r.freed, 50u);
	EXPECT_EQ(r.left, 0);

	// ... but not when it covers less than all of it.
	FakeCache partial{50};
	r = partial.run(40, 128);
	EXPECT_TRUE(partial.calls.empty());
	EXPECT_EQ(r.left, 40);

	// A shrinker that cannot work now leaves the whole plan deferred, and
	// its batch counts 0 as the default of 128.
	FakeCache stuck{1000};
	stuck.stopping = true;
	r = stuck.run(500, 0);
	EXPECT_EQ(stuck.calls, (std::vector<unsigned long>{128}));
	EXPECT_EQ(r.freed, 0u);
	EXPECT_EQ(r.left, 500);
	EXPECT_EQ(stuck.scanned_events, 0u);

	// The deferred work comes back capped by the next call's plan.
	const auto next = shrinker_rules::plan_scan(r.left, 32, 2, 1000, 100000);
	EXPECT_EQ(next.total_scan, 500);
	const auto backlog = shrinker_rules::plan_scan(1900, 32, 2, 1000, 100000);
	EXPECT_EQ(backlog.total_scan, 500);
}

} // namespace
