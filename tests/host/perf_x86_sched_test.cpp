// Counter assignment by constraint weight over constraint tables: what
// fits, what is left over, fixed counters first, the order by weight and
// the step back that overlapping constraints allow.
#include <gtest/gtest.h>

#include <vector>

#include "../../arch/x86/kernel/cpu/perf_event_sched.h"

namespace {

constexpr u64 gp(std::initializer_list<int> counters)
{
	u64 m = 0;
	for (int c : counters)
		m |= 1ULL << c;
	return m;
}
constexpr u64 fixed(int i) { return 1ULL << (x86_perf::X86_PMC_IDX_FIXED + i); }

event_constraint constraint(u64 mask, bool overlap = false)
{
	event_constraint c{};
	c.idxmsk64 = mask;
	c.weight = x86_perf::counter_weight(mask);
	c.overlap = overlap;
	return c;
}

struct schedule {
	int unassigned;
	std::vector<int> assign;
	int warnings;
};

schedule run(const std::vector<event_constraint> &cs)
{
	std::vector<const event_constraint *> ptrs;
	int wmin = 64, wmax = 0;
	for (const auto &c : cs) {
		ptrs.push_back(&c);
		wmin = std::min(wmin, c.weight);
		wmax = std::max(wmax, c.weight);
	}
	schedule s{0, std::vector<int>(cs.size(), -1), 0};
	s.unassigned = x86_perf::assign_by_weight(ptrs.data(), static_cast<int>(cs.size()), wmin, wmax,
						  s.assign.data(), [&] { s.warnings++; });
	return s;
}

const u64 four = gp({0, 1, 2, 3});

TEST(X86CounterAssignment, Tables)
{
	struct {
		const char *what;
		std::vector<event_constraint> events;
		int unassigned;
		std::vector<int> assign; // -1: not checked
	} cases[] = {
		{"nothing to place", {}, 0, {}},
		{"two events that may use only counter 0", {constraint(gp({0})), constraint(gp({0}))}, 1, {0, -1}},
		{"the narrower event is placed first",
		 {constraint(gp({0, 1})), constraint(gp({0}))},
		 0,
		 {1, 0}},
		{"instructions and cycles take their fixed counters first",
		 {constraint(fixed(0) | four), constraint(fixed(1) | four), constraint(four)},
		 0,
		 {32, 33, 0}},
		{"reference cycles only ever on fixed counter 2",
		 {constraint(fixed(2)), constraint(fixed(2))},
		 1,
		 {34, -1}},
		{"a second instructions event falls back to a general counter",
		 {constraint(fixed(0) | four), constraint(fixed(0) | four)},
		 0,
		 {32, 0}},
		{"five events on four counters", {constraint(four), constraint(four), constraint(four), constraint(four), constraint(four)}, 1, {0, 1, 2, 3, -1}},
		{"counter 2 only beside unconstrained events",
		 {constraint(four), constraint(four), constraint(gp({2})), constraint(four)},
		 0,
		 {0, 1, 2, 3}},
		{"a weight-0 constraint is never placed", {constraint(0)}, 1, {-1}},
		{"without a saved state the greedy choice strands an event",
		 {constraint(gp({0, 1})), constraint(gp({1, 2})), constraint(gp({0, 1}))},
		 1,
		 {0, 1, -1}},
	};
	for (auto &c : cases) {
		schedule s = run(c.events);
		EXPECT_EQ(s.unassigned, c.unassigned) << c.what;
		for (size_t i = 0; i < c.assign.size(); i++) {
			if (c.assign[i] >= 0) {
				EXPECT_EQ(s.assign[i], c.assign[i]) << c.what << " event " << i;
			}
		}
	}
}

TEST(X86CounterAssignment, OverlappingConstraintStepsBack)
{
	// Greedy: X takes 0, Y 1, Z finds nothing. X's constraint overlaps
	// Y's: the search returns to X, moves it to 1, and all three fit.
	schedule greedy = run({constraint(gp({0, 1})), constraint(gp({1, 2})), constraint(gp({0, 1}))});
	EXPECT_EQ(greedy.unassigned, 1);
	schedule s = run({constraint(gp({0, 1}), true), constraint(gp({1, 2})), constraint(gp({0, 1}))});
	EXPECT_EQ(s.unassigned, 0);
	EXPECT_EQ(s.assign, (std::vector<int>{1, 2, 0}));
	EXPECT_EQ(s.warnings, 0);
}

TEST(X86CounterAssignment, AThirdSavedStateWarnsOnce)
{
	std::vector<event_constraint> cs = {constraint(four, true), constraint(four, true), constraint(four, true)};
	schedule s = run(cs);
	EXPECT_EQ(s.unassigned, 0);
	EXPECT_EQ(s.assign, (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(s.warnings, 1);
}

TEST(X86CounterAssignment, NoAssignArrayIsATrialRun)
{
	event_constraint a = constraint(gp({0})), b = constraint(gp({1}));
	const event_constraint *cs[] = {&a, &b};
	EXPECT_EQ(x86_perf::assign_by_weight(cs, 2, 1, 1, nullptr, [] {}), 0);
	const event_constraint *clash[] = {&a, &a};
	EXPECT_EQ(x86_perf::assign_by_weight(clash, 2, 1, 1, nullptr, [] {}), 1);
}

} // namespace
