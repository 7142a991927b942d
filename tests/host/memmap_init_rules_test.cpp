// The early page-array set-up's walk on simulated machines: every frame of
// a zone's range that is valid and the node's own is set up exactly once,
// and no other frame is, whatever the node ranges and sections.
#include <gtest/gtest.h>

#include <vector>

#include "../../mm/memmap_init_rules.h"

namespace {

using namespace memmap_rules;

constexpr unsigned long SECTION = 16;

// A range of the boot memory map: frames [start, end) of node nid.
struct Range {
	unsigned long start, end;
	int nid;
};

// A machine: its map's ranges and its valid sections (by section number).
struct Machine {
	std::vector<Range> ranges;
	std::vector<bool> valid_sections;
};

// The node cache of the kernel, searched only when a frame leaves the
// cached range; counts its searches.
struct NodeCache {
	const Machine &machine;
	unsigned long start = 0, end = 0;
	int nid = -1;
	unsigned long searches = 0;

	node_answer answer(unsigned long pfn, int node)
	{
		if (!(start <= pfn && pfn < end)) {
			searches++;
			for (const Range &r : machine.ranges)
				if (r.start <= pfn && pfn < r.end) {
					start = r.start;
					end = r.end;
					nid = r.nid;
					return {nid == node, start, end};
				}
			// In no range: the cache keeps what it held.
			return {true, start, end};
		}
		return {nid == node, start, end};
	}
};

// Which node owns pfn in the map; -1 for a frame in no range.
int owner(const Machine &m, unsigned long pfn)
{
	for (const Range &r : m.ranges)
		if (r.start <= pfn && pfn < r.end)
			return r.nid;
	return -1;
}

// Runs the walk over [start, end) for node and checks every frame was set
// up as often as it should be: once when valid and the node's own (or in
// no range), never otherwise.
void expect_every_frame_once(const Machine &m, unsigned long start, unsigned long end, int node)
{
	NodeCache cache{m};
	std::vector<int> times(end, 0);
	unsigned long last = start;
	early_runs(
		start, end, SECTION, [&](unsigned long pfn) { return bool(m.valid_sections[pfn / SECTION]); },
		[&](unsigned long pfn) { return cache.answer(pfn, node); },
		[&](unsigned long first, unsigned long run_end) {
			ASSERT_LE(last, first) << "runs out of order";
			ASSERT_LT(first, run_end);
			ASSERT_LE(run_end, end);
			for (unsigned long pfn = first; pfn < run_end; pfn++)
				times[pfn]++;
			last = run_end;
		});
	for (unsigned long pfn = start; pfn < end; pfn++) {
		const int o = owner(m, pfn);
		const bool wanted = m.valid_sections[pfn / SECTION] && (o < 0 || o == node);
		EXPECT_EQ(times[pfn], wanted ? 1 : 0) << "node " << node << " frame " << pfn;
	}
}

TEST(MemmapInitRules, RunEndsAtTheCachedRangeOrTheSection)
{
	const struct {
		const char *name;
		unsigned long pfn, section_end;
		node_answer answer;
		unsigned long run_end;
	} cases[] = {
		{"range past the section", 3, 16, {true, 0, 40}, 16},
		{"range ends inside the section", 3, 16, {true, 0, 9}, 9},
		{"another node's range ends inside the section", 3, 16, {false, 2, 9}, 9},
		{"range ends at the section", 3, 16, {true, 0, 16}, 16},
		{"frame in no range", 3, 16, {true, 5, 9}, 4},
		{"frame past the cached range", 9, 16, {true, 5, 9}, 10},
	};
	for (const auto &c : cases)
		EXPECT_EQ(run_end(c.pfn, c.section_end, c.answer), c.run_end) << c.name;
}

// Node 1's range lies inside node 0's zone and meets node 0 inside
// sections at both ends: node 0's frames after it in the same section are
// set up by node 0, and node 1's are not.
TEST(MemmapInitRules, ZoneHoldingAnotherNodesRangeInsideASection)
{
	const Machine m{{{0, 21, 0}, {21, 37, 1}, {37, 64, 0}}, std::vector<bool>(4, true)};
	expect_every_frame_once(m, 0, 64, 0);
	expect_every_frame_once(m, 0, 64, 1);
	expect_every_frame_once(m, 21, 37, 1);
	expect_every_frame_once(m, 5, 60, 0);
}

// Ranges that interleave several nodes, holes between them and invalid
// sections, walked for each node over several zone ranges.
TEST(MemmapInitRules, InterleavedNodesHolesAndInvalidSections)
{
	const Machine machines[] = {
		{{{1, 7, 0}, {7, 12, 1}, {12, 13, 2}, {13, 30, 0}, {34, 50, 1}, {50, 51, 0}, {60, 64, 2}},
		 {true, true, true, true}},
		{{{0, 10, 1}, {10, 20, 0}, {20, 33, 1}, {40, 47, 0}, {47, 64, 1}}, {true, false, true, true}},
		{{{2, 3, 0}, {3, 4, 1}, {4, 5, 0}, {5, 6, 1}, {17, 18, 0}, {18, 63, 1}}, {false, true, true, true}},
	};
	const struct {
		unsigned long start, end;
	} zones[] = {{0, 64}, {0, 16}, {16, 64}, {3, 61}, {12, 13}, {30, 30}};
	for (const Machine &m : machines)
		for (const auto &z : zones)
			for (int node = 0; node < 3; node++)
				expect_every_frame_once(m, z.start, z.end, node);
}

// One search of the map per run, not per frame: a section-sized range
// costs one search for its whole length.
TEST(MemmapInitRules, OneSearchPerRun)
{
	const Machine m{{{0, 64, 0}}, std::vector<bool>(4, true)};
	NodeCache cache{m};
	unsigned long runs = 0;
	early_runs(
		0, 64, SECTION, [](unsigned long) { return true; },
		[&](unsigned long pfn) { return cache.answer(pfn, 0); }, [&](unsigned long, unsigned long) { runs++; });
	EXPECT_EQ(runs, 4UL);
	EXPECT_EQ(cache.searches, 1UL);
}

} // namespace
