// epoll's nesting guard, loop check and wake-up path limits on small
// synthetic graphs; the eventfd counter, timerfd times and signalfd record
// fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "../../fs/eventpoll_rules.h"

namespace {

using namespace eventpoll_rules;

// ---- The nesting guard ----

struct Call {
	const void *cookie, *context;
};

int level_of(const std::vector<Call> &calls, const void *cookie, const void *context)
{
	return nested_call_level(
		[&](auto &&f) {
			for (const auto &c : calls)
				f(c.cookie, c.context);
		},
		cookie, context);
}

TEST(EpollNestingGuard, LevelsLoopsAndDepth)
{
	int a, b, c, d, e, f, task1, task2;
	const struct {
		std::vector<Call> in_progress;
		const void *cookie, *context;
		int level;
	} rows[] = {
		{{}, &a, &task1, 0},
		{{{&a, &task1}}, &b, &task1, 1},
		// The same cookie again in one context is a loop.
		{{{&a, &task1}, {&b, &task1}}, &a, &task1, -1},
		// Another task's calls do not count, even with the same cookie.
		{{{&a, &task2}, {&b, &task2}}, &a, &task1, 0},
		{{{&a, &task1}, {&b, &task1}, {&c, &task1}, {&d, &task1}}, &e, &task1, 4},
		// A fifth nested call is refused.
		{{{&a, &task1}, {&b, &task1}, {&c, &task1}, {&d, &task1}, {&e, &task1}}, &f, &task1, -1},
	};
	for (const auto &r : rows)
		EXPECT_EQ(level_of(r.in_progress, r.cookie, r.context), r.level);
}

// ---- Synthetic instances and files ----

// Nodes 0..n-1; edges[x] are the targets x watches. Nodes in `instances`
// are epoll instances, the rest plain files.
struct Graph {
	std::map<int, std::vector<int>> edges;
	std::set<int> instances;

	std::vector<int> watchers(int node) const
	{
		std::vector<int> w;
		for (const auto &[from, to] : edges)
			for (int t : to)
				if (t == node)
					w.push_back(from);
		return w;
	}
};

// The guard as the kernel keeps it, for one task.
struct GuardStack {
	std::vector<Call> calls;
	int task;
	template <typename Fn>
	int run(const void *cookie, Fn &fn)
	{
		const int level = level_of(calls, cookie, &task);
		if (level < 0)
			return -1;
		calls.push_back({cookie, &task});
		const int r = fn(level);
		calls.pop_back();
		return r;
	}
};

// Node numbers as pointers for the guard's cookies.
const void *cookie_of(int node)
{
	return reinterpret_cast<const void *>(static_cast<uintptr_t>(node + 1) * 16);
}

struct LoopOps {
	const Graph &g;
	GuardStack guard;
	std::set<int> visited_set;
	std::set<int> plain;
	int max_held = 0, held = 0;

	template <typename Fn>
	int nested(const int *cookie, Fn &fn)
	{
		return guard.run(cookie_of(*cookie), fn);
	}
	template <typename Fn>
	void walk_items(const int *ep, Fn &&fn)
	{
		visited_set.insert(*ep);
		held++;
		max_held = std::max(max_held, held);
		auto it = g.edges.find(*ep);
		if (it != g.edges.end()) {
			for (const int &t : it->second) {
				const int *child = g.instances.count(t) ? &t : nullptr;
				if (!fn(&t, child))
					break;
			}
		}
		held--;
	}
	bool visited(const int *ep) { return visited_set.count(*ep) != 0; }
	void note_plain(const int *file) { plain.insert(*file); }
};

int loop_check_of(const Graph &g, int adder, int target, std::set<int> *plain = nullptr)
{
	LoopOps ops{g, {}, {}, {}};
	const int r = loop_check(ops, static_cast<const int *>(&adder), static_cast<const int *>(&target));
	if (plain)
		*plain = ops.plain;
	return r;
}

// A chain of instances 1 -> 2 -> ... -> n, each watching the next.
Graph chain(int n)
{
	Graph g;
	for (int i = 1; i <= n; i++) {
		g.instances.insert(i);
		if (i < n)
			g.edges[i].push_back(i + 1);
	}
	return g;
}

TEST(EpollLoopCheck, LoopsAndDepth)
{
	// 1 watches 2; 2 adding 1 closes a loop.
	Graph two = chain(2);
	EXPECT_EQ(loop_check_of(two, 2, 1), -1);
	// A triangle: 1 -> 2 -> 3, then 3 adding 1.
	Graph three = chain(3);
	EXPECT_EQ(loop_check_of(three, 3, 1), -1);
	// Not a loop: 4 adding the chain's head.
	three.instances.insert(4);
	EXPECT_EQ(loop_check_of(three, 4, 1), 0);

	// The adder 0 adds a target beneath which instances nest: target ->
	// A -> B -> C -> D passes, one more level is refused.
	for (int below = 4; below <= 5; below++) {
		Graph g = chain(below + 1);
		g.instances.insert(0);
		EXPECT_EQ(loop_check_of(g, 0, 1), below == 4 ? 0 : -1) << below;
	}
}

TEST(EpollLoopCheck, SharedInstancesAreWalkedOnceAndPlainFilesNoted)
{
	// A diamond: 1 -> {2, 3} -> 4, and 4 watches plain files 10 and 11.
	Graph g;
	g.instances = {0, 1, 2, 3, 4};
	g.edges[1] = {2, 3};
	g.edges[2] = {4};
	g.edges[3] = {4};
	g.edges[4] = {10, 11};
	std::set<int> plain;
	EXPECT_EQ(loop_check_of(g, 0, 1, &plain), 0);
	EXPECT_EQ(plain, (std::set<int>{10, 11}));
}

// ---- Wake-up paths ----

struct PathOps {
	const Graph &g;
	GuardStack guard;
	int strays = 0;

	template <typename Fn>
	int nested(const int *cookie, Fn &fn)
	{
		return guard.run(cookie_of(*cookie), fn);
	}
	template <typename Fn>
	void for_each_watcher(const int *file, Fn &&fn)
	{
		// Kept alive for the pointers handed out.
		static std::vector<std::vector<int>> keep;
		keep.push_back(g.watchers(*file));
		for (const int &w : keep.back()) {
			if (!fn(&w, g.instances.count(w) != 0, !g.watchers(w).empty()))
				break;
		}
	}
	void not_an_instance() { strays++; }
};

int paths_of(const Graph &g, int file, int *strays = nullptr)
{
	PathOps ops{g, {}};
	int counts[max_nests + 1];
	const int r = reverse_path_check_file(ops, static_cast<const int *>(&file), counts);
	if (strays)
		*strays = ops.strays;
	return r;
}

// File 0 watched by `fan` instances, each watched by one outer instance
// (level 1 paths), or by `fan` instances directly (level 0).
Graph fan_graph(int fan, bool nested)
{
	Graph g;
	for (int i = 1; i <= fan; i++) {
		g.instances.insert(i);
		g.edges[i].push_back(0);
		if (nested) {
			g.instances.insert(10000 + i);
			g.edges[10000 + i].push_back(i);
		}
	}
	return g;
}

TEST(EpollPathLimits, PerLevel)
{
	// Level 0 is unlimited.
	EXPECT_EQ(paths_of(fan_graph(2000, false), 0), 0);
	// Level 1 allows 500 paths.
	EXPECT_EQ(paths_of(fan_graph(500, true), 0), 0);
	EXPECT_EQ(paths_of(fan_graph(501, true), 0), -1);

	// Level 2: 100 allowed. File 0 <- 1 <- 2 <- k roots.
	for (int roots : {100, 101}) {
		Graph g;
		g.instances = {1, 2};
		g.edges[1] = {0};
		g.edges[2] = {1};
		for (int k = 0; k < roots; k++) {
			g.instances.insert(100 + k);
			g.edges[100 + k] = {2};
		}
		EXPECT_EQ(paths_of(g, 0), roots == 100 ? 0 : -1) << roots;
	}
}

TEST(EpollPathLimits, DepthAndStrays)
{
	// A chain of instances above the file: 5 deep is refused.
	for (int depth = 4; depth <= 6; depth++) {
		Graph g;
		for (int i = 1; i <= depth; i++) {
			g.instances.insert(i);
			g.edges[i] = {i - 1};
		}
		EXPECT_EQ(paths_of(g, 0), depth <= 5 ? 0 : -1) << depth;
	}
	// A watcher that is no instance is reported and skipped.
	Graph g;
	g.instances = {1};
	g.edges[1] = {0};
	g.edges[7] = {0};
	int strays = 0;
	EXPECT_EQ(paths_of(g, 0, &strays), 0);
	EXPECT_EQ(strays, 1);
}

TEST(EpollLimits, WatchesEventsAndKeys)
{
	// 4 % of 128 MiB of low memory at 200 bytes an item.
	EXPECT_EQ(default_max_user_watches(32768, 4096), 32768UL / 25 * 4096 / 200);
	EXPECT_FALSE(maxevents_valid(0));
	EXPECT_FALSE(maxevents_valid(-1));
	EXPECT_TRUE(maxevents_valid(1));
	EXPECT_TRUE(maxevents_valid(178956970));
	EXPECT_FALSE(maxevents_valid(178956971));
	EXPECT_GT(item_key_compare(2, 0, 1, 100), 0);
	EXPECT_LT(item_key_compare(1, 5, 1, 6), 0);
	EXPECT_EQ(item_key_compare(1, 5, 1, 5), 0);
}

// ---- eventfd, timerfd, signalfd ----

TEST(EventfdCounter, WritesReadsAndPoll)
{
	using namespace eventfd_rules;
	EXPECT_TRUE(write_fits(0, 0xfffffffffffffffeULL));
	EXPECT_FALSE(write_fits(1, 0xfffffffffffffffeULL));
	EXPECT_FALSE(write_fits(0xfffffffffffffffeULL, 1));
	EXPECT_TRUE(write_fits(0xfffffffffffffffeULL, 0));
	// At overflow even 0 does not fit.
	EXPECT_FALSE(write_fits(overflow, 0));
	EXPECT_EQ(read_amount(3, true), 1U);
	EXPECT_EQ(read_amount(3, false), 3U);
	EXPECT_EQ(read_amount(0, true), 0U);
	EXPECT_EQ(read_amount(0, false), 0U);
	EXPECT_EQ(signal_amount(overflow - 2, 5), 2U);
	EXPECT_EQ(signal_amount(0, 5), 5U);

	const struct {
		u64 count;
		unsigned int mask;
	} rows[] = {
		{0, POLLOUT},
		{1, POLLIN | POLLOUT},
		{0xfffffffffffffffdULL, POLLIN | POLLOUT},
		{0xfffffffffffffffeULL, POLLIN},
		{overflow, POLLIN | POLLERR},
	};
	for (auto r : rows)
		EXPECT_EQ(poll_mask(r.count), r.mask) << r.count;
}

TEST(TimerfdTimes, ValidityAndSaturation)
{
	using namespace timerfd_rules;
	for (int c : {0, 1, 8, 9})
		EXPECT_TRUE(clockid_valid(c)) << c;
	for (int c : {-1, 2, 3, 4, 5, 6, 7, 10, 11})
		EXPECT_FALSE(clockid_valid(c)) << c;
	EXPECT_TRUE(timespec_valid(0, 999999999));
	EXPECT_FALSE(timespec_valid(0, 1000000000));
	EXPECT_FALSE(timespec_valid(0, -1));
	EXPECT_FALSE(timespec_valid(-1, 0));
	EXPECT_EQ(timespec_to_ns(1, 5), 1000000005LL);
	EXPECT_EQ(timespec_to_ns(9223372035, 999999999), 9223372035999999999LL);
	EXPECT_EQ(timespec_to_ns(9223372036, 0), ktime_max);
	EXPECT_EQ(timespec_to_ns(0x7fffffffffffffffLL, 0), ktime_max);
}

TEST(SignalfdRecord, FieldsByClass)
{
	using namespace signalfd_rules;
	const struct {
		int code;
		unsigned int fields;
	} rows[] = {
		{0, pid | uid},                                    // SI_USER
		{-1, pid | uid | ptr | int_value},                 // SI_QUEUE
		{-6, pid | uid | ptr | int_value},                 // SI_TKILL
		{(1 << 16) | 0, tid | overrun | ptr | int_value},  // POSIX timer
		{(2 << 16) | 1, band | fd},                        // POLL_IN
		{(3 << 16) | 1, addr},                             // SEGV_MAPERR
		{(3 << 16) | 4, addr | addr_lsb},                  // BUS_MCEERR_AR
		{(3 << 16) | 5, addr | addr_lsb},                  // BUS_MCEERR_AO
		{(4 << 16) | 1, pid | uid | status | utime | stime}, // CLD_EXITED
		{(5 << 16) | 0, pid | uid | ptr | int_value},
		{(6 << 16) | 0, pid | uid | ptr | int_value},
	};
	for (auto r : rows)
		EXPECT_EQ(fields_for_code(r.code), r.fields) << r.code;
	EXPECT_EQ(user_code((4 << 16) | 1), 1);
	EXPECT_EQ(user_code(-1), -1);
	EXPECT_EQ(user_code(-6), -6);
}

} // namespace
