// The CPU priority map and the CPU deadline heap against brute-force
// models under random operation sequences, and the deadline admission
// arithmetic against a table.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sched_cpupri_kernel.h"
#include "cpu_maps_fixture.h"

// The lock code asks whether an address lies in its own section.
char __lock_text_start[1], __lock_text_end[1];

namespace {

constexpr int kCpus = 24;

class ProcessorMaps : public ::testing::Test {
protected:
	void SetUp() override
	{
		clear_cpu_maps();
		for (unsigned c = 0; c < kCpus; c++) {
			set_cpu_possible(c, true);
			set_cpu_present(c, true);
			set_cpu_online(c, true);
		}
		setup_nr_cpu_ids();
	}
};

template <typename Rng>
cpumask_t random_mask(Rng &rng, int density)
{
	cpumask_t m = CPU_MASK_NONE;
	for (unsigned c = 0; c < kCpus; c++)
		if (static_cast<int>(rng() % 100) < density)
			cpumask_set_cpu(c, &m);
	return m;
}

// A priority as the scheduler gives them: -1, idle, normal or real-time.
int random_prio(std::mt19937 &rng)
{
	switch (rng() % 4) {
	case 0:
		return -1;
	case 1:
		return 140;
	case 2:
		return 100 + static_cast<int>(rng() % 40);
	default:
		return static_cast<int>(rng() % 100);
	}
}

int level_of(int prio)
{
	return prio == -1 ? -1 : prio == 140 ? 0 : prio >= 100 ? 1 : 101 - prio;
}

TEST_F(ProcessorMaps, PriorityMapStartsWithEveryProcessorInvalid)
{
	struct cpupri cp;
	ASSERT_EQ(cpupri_init(&cp), 0);
	for (int c = 0; c < kCpus; c++)
		EXPECT_EQ(cp.cpu_to_pri[c], CPUPRI_INVALID);
	for (auto &vec : cp.pri_to_cpu) {
		EXPECT_EQ(atomic_read(&vec.count), 0);
		EXPECT_TRUE(cpumask_empty(&vec.mask));
	}
	cpupri_cleanup(&cp);
}

TEST_F(ProcessorMaps, PriorityMapMovesAProcessorBetweenLevels)
{
	struct cpupri cp;
	ASSERT_EQ(cpupri_init(&cp), 0);
	cpupri_set(&cp, 3, 96); // level 5
	cpupri_set(&cp, 3, 96); // again: nothing changes
	EXPECT_EQ(atomic_read(&cp.pri_to_cpu[5].count), 1);
	cpupri_set(&cp, 3, 94); // level 7
	EXPECT_EQ(atomic_read(&cp.pri_to_cpu[5].count), 0);
	EXPECT_EQ(atomic_read(&cp.pri_to_cpu[7].count), 1);
	EXPECT_FALSE(cpumask_test_cpu(3, &cp.pri_to_cpu[5].mask));
	EXPECT_TRUE(cpumask_test_cpu(3, &cp.pri_to_cpu[7].mask));
	cpupri_cleanup(&cp);
}

// The model: each processor's level; the answer is the allowed processors
// of the lowest level strictly below the task's.
TEST_F(ProcessorMaps, PriorityMapFindMatchesBruteForce)
{
	std::mt19937 rng(35);
	struct cpupri cp;
	ASSERT_EQ(cpupri_init(&cp), 0);
	std::vector<int> level(kCpus, -1);
	for (int step = 0; step < 20000; step++) {
		int cpu = static_cast<int>(rng() % kCpus);
		int prio = random_prio(rng);
		cpupri_set(&cp, cpu, prio);
		level[cpu] = level_of(prio);

		int task_prio = rng() % 3 ? static_cast<int>(rng() % 100) : 100 + static_cast<int>(rng() % 40);
		cpumask_t allowed = random_mask(rng, 1 + static_cast<int>(rng() % 100));
		cpumask_t expect = CPU_MASK_NONE;
		for (int l = 0; l < level_of(task_prio) && cpumask_empty(&expect); l++) {
			for (int c = 0; c < kCpus; c++) {
				if (level[c] == l && cpumask_test_cpu(c, &allowed))
					cpumask_set_cpu(static_cast<unsigned>(c), &expect);
			}
		}
		cpumask_t got = CPU_MASK_NONE;
		int found = cpupri_find_prio(&cp, task_prio, &allowed, &got);
		ASSERT_EQ(found, !cpumask_empty(&expect)) << "step " << step;
		if (found) {
			ASSERT_TRUE(cpumask_equal(&got, &expect)) << "step " << step;
		}
		ASSERT_EQ(cpupri_find_prio(&cp, task_prio, &allowed, nullptr), found);
	}
	for (int l = 0; l < CPUPRI_NR_PRIORITIES; l++) {
		int n = 0;
		for (int c = 0; c < kCpus; c++) {
			n += level[c] == l;
		}
		EXPECT_EQ(atomic_read(&cp.pri_to_cpu[l].count), n) << "level " << l;
		EXPECT_EQ(static_cast<int>(cpumask_weight(&cp.pri_to_cpu[l].mask)), n) << "level " << l;
	}
	cpupri_cleanup(&cp);
}

TEST_F(ProcessorMaps, PriorityMapFindsOnlyIdleAndNormalForPriority99)
{
	struct cpupri cp;
	ASSERT_EQ(cpupri_init(&cp), 0);
	cpupri_set(&cp, 0, 98); // level 3: above a priority-99 task
	cpumask_t all = CPU_MASK_NONE;
	cpumask_set_cpu(0, &all);
	EXPECT_EQ(cpupri_find_prio(&cp, 99, &all, nullptr), 0);
	EXPECT_EQ(cpupri_find_prio(&cp, 0, &all, nullptr), 1);
	cpupri_set(&cp, 1, 120);
	cpumask_set_cpu(1, &all);
	cpumask_t got;
	EXPECT_EQ(cpupri_find_prio(&cp, 99, &all, &got), 1);
	EXPECT_TRUE(cpumask_equal(&got, cpumask_of(1)));
	// A normal task finds only idle processors.
	EXPECT_EQ(cpupri_find_prio(&cp, 120, &all, nullptr), 0);
	cpupri_cleanup(&cp);
}

void expect_heap_sound(const struct cpudl &cp)
{
	for (int i = 1; i < cp.size; i++)
		ASSERT_FALSE(dl_time_before(cp.elements[(i - 1) / 2].dl, cp.elements[i].dl)) << "position " << i;
	for (int i = 0; i < cp.size; i++)
		ASSERT_EQ(cp.elements[cp.elements[i].cpu].idx, i);
	int in_heap = 0;
	for (int c = 0; c < kCpus; c++) {
		in_heap += cp.elements[c].idx != -1;
		ASSERT_EQ(cpumask_test_cpu(c, &cp.free_cpus), cp.elements[c].idx == -1) << "cpu " << c;
	}
	ASSERT_EQ(in_heap, cp.size);
}

// The model: each processor's earliest deadline, or none.
TEST_F(ProcessorMaps, DeadlineHeapMatchesBruteForce)
{
	std::mt19937_64 rng(132);
	for (unsigned c = 0; c < kCpus; c += 5)
		set_cpu_active(c, true);
	struct cpudl cp;
	ASSERT_EQ(cpudl_init(&cp), 0);
	std::vector<bool> present(kCpus, false);
	std::vector<uint64_t> dl(kCpus, 0);
	// Deadlines near the wrap of the clock, so that only signed
	// differences order them.
	const uint64_t base = ~0ULL - 1000;
	for (int step = 0; step < 20000; step++) {
		int cpu = static_cast<int>(rng() % kCpus);
		bool valid = rng() % 3 != 0;
		uint64_t d = base + rng() % 3000;
		cpudl_set(&cp, cpu, d, valid);
		present[cpu] = valid;
		dl[cpu] = d;
		ASSERT_NO_FATAL_FAILURE(expect_heap_sound(cp)) << "step " << step;
		if (cp.size) {
			uint64_t latest = 0;
			bool first = true;
			for (int c = 0; c < kCpus; c++)
				if (present[c] && (first || dl_time_before(latest, dl[c]))) {
					latest = dl[c];
					first = false;
				}
			ASSERT_EQ(cp.elements[0].dl, latest);
		}

		cpumask_t allowed = random_mask(rng, 1 + static_cast<int>(rng() % 60));
		uint64_t task_dl = base + rng() % 3000;
		cpumask_t free_ok = CPU_MASK_NONE;
		for (int c = 0; c < kCpus; c++)
			if (!present[c] && cpumask_test_cpu(c, &allowed) && cpumask_test_cpu(c, cpu_active_mask))
				cpumask_set_cpu(static_cast<unsigned>(c), &free_ok);
		cpumask_t later = CPU_MASK_NONE;
		int best = cpudl_find_deadline(&cp, task_dl, &allowed, &later);
		if (!cpumask_empty(&free_ok)) {
			ASSERT_EQ(best, static_cast<int>(cpumask_first(&free_ok)));
			ASSERT_TRUE(cpumask_equal(&later, &free_ok));
		} else if (cp.size && cpumask_test_cpu(cp.elements[0].cpu, &allowed) &&
			   dl_time_before(task_dl, cp.elements[0].dl)) {
			ASSERT_EQ(best, cp.elements[0].cpu);
			ASSERT_TRUE(cpumask_test_cpu(best, &later));
		} else {
			ASSERT_EQ(best, -1);
		}
	}
	cpudl_cleanup(&cp);
}

TEST_F(ProcessorMaps, DeadlineHeapRemovesRootAndLast)
{
	struct cpudl cp;
	ASSERT_EQ(cpudl_init(&cp), 0);
	for (int c = 0; c < 7; c++)
		cpudl_set(&cp, c, 100 + static_cast<uint64_t>(c) * 10, 1);
	EXPECT_EQ(cp.elements[0].cpu, 6);
	cpudl_set(&cp, 6, 0, 0); // the root
	expect_heap_sound(cp);
	EXPECT_EQ(cp.elements[0].cpu, 5);
	cpudl_set(&cp, cp.elements[cp.size - 1].cpu, 0, 0); // the last
	expect_heap_sound(cp);
	EXPECT_EQ(cp.size, 5);
	cpudl_set(&cp, 9, 0, 0); // not in the heap: nothing
	EXPECT_EQ(cp.size, 5);
	cpudl_cleanup(&cp);
}

struct AdmissionCase {
	const char *name;
	DlChange change;
	uint64_t bw;
	int cpus;
	uint64_t total, old_bw, new_bw;
	bool admitted;
	uint64_t total_after;
};

TEST(DeadlineAdmission, Table)
{
	constexpr uint64_t limit = to_ratio(1000000, 950000); // 996147
	const AdmissionCase cases[] = {
		{"fills four processors exactly", DlChange::enter, limit, 4, 3 * limit, 0, limit, true, 4 * limit},
		{"one unit over four processors", DlChange::enter, limit, 4, 4 * limit, 0, 1, false, 4 * limit},
		{"unlimited admits anything", DlChange::enter, RUNTIME_INF, 1, 50 * limit, 0, limit, true, 51 * limit},
		{"a change replaces the old share", DlChange::change, limit, 1, limit, limit / 2, limit / 2 + 7, false, limit},
		{"a smaller change fits", DlChange::change, limit, 1, limit, limit / 2, limit / 4, true, limit - limit / 2 + limit / 4},
		{"leaving always succeeds", DlChange::leave, 0, 1, 900, 300, 0, true, 600},
		// A total short of the task's share (recounted while it changed
		// policy) stops at zero instead of wrapping to a refusal of all.
		{"leaving a short total ends at zero", DlChange::leave, limit, 1, 100, 300, 0, true, 0},
		{"a change on a short total counts the new share", DlChange::change, limit, 1, 100, 300, 200, true, 200},
		{"zero bandwidth refuses entry", DlChange::enter, 0, 8, 0, 0, 1, false, 0},
		{"boosted without the policy", DlChange::other, RUNTIME_INF, 4, 0, 0, 0, false, 0},
	};
	for (const auto &c : cases) {
		uint64_t total = c.total;
		EXPECT_EQ(dl_admit(c.change, c.bw, c.cpus, &total, c.old_bw, c.new_bw), c.admitted) << c.name;
		EXPECT_EQ(total, c.total_after) << c.name;
	}
}

TEST(DeadlineAdmission, RatioIsTwentyBitFixedPoint)
{
	EXPECT_EQ(to_ratio(100000000, 10000000), 104857u); // 10 ms of 100 ms
	EXPECT_EQ(to_ratio(1024, 1024), BW_UNIT);
	EXPECT_EQ(to_ratio(0, 1024), 0u);
	EXPECT_EQ(to_ratio(1000, RUNTIME_INF), BW_UNIT);
	// Four processors at the default limit hold 4 × 996147 and no more.
	uint64_t total = 0;
	int admitted = 0;
	while (dl_admit(DlChange::enter, to_ratio(1000000, 950000), 4, &total, 0, to_ratio(100, 10)))
		admitted++;
	EXPECT_EQ(total, 38u * to_ratio(100, 10));
	EXPECT_LE(total, 4u * 996147u);
	EXPECT_GT(total + to_ratio(100, 10), 4u * 996147u);
	EXPECT_EQ(admitted, 38);
}

} // namespace
