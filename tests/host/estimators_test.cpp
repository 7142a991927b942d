// Proportions, dynamic queue limits, averages and CPU reverse maps: the
// cases of each, and convergence tables for proportions and queue limits.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "libextra_kernel.h"

extern "C" {
int percpu_counter_startup(void);
void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_online(unsigned int cpu, bool online);
}

// One processor: counter batches of 8, as the boot processor alone has.
class Proportions : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ = nr_cpu_ids;
		nr_cpu_ids = 1;
	}
	void TearDown() override { nr_cpu_ids = saved_; }

private:
	int saved_;
};

TEST_F(Proportions, NoEventsMeansNoNewPeriod)
{
	fprop_global p;
	ASSERT_EQ(fprop_global_init(&p), 0);
	EXPECT_FALSE(fprop_new_period(&p, 1));
	EXPECT_EQ(p.period, 0u);
	fprop_global_destroy(&p);
}

TEST_F(Proportions, AgingHalvesAndSourcesCatchUp)
{
	fprop_global p;
	fprop_local_single a;
	ASSERT_EQ(fprop_global_init(&p), 0);
	ASSERT_EQ(fprop_local_init_single(&a), 0);
	for (int i = 0; i < 100; i++)
		__fprop_inc_single(&p, &a);
	EXPECT_EQ(percpu_counter_sum(&p.events), 101);
	EXPECT_TRUE(fprop_new_period(&p, 1));
	EXPECT_EQ(percpu_counter_sum(&p.events), 50);
	EXPECT_EQ(p.period, 1u);
	unsigned long num, den;
	fprop_fraction_single(&p, &a, &num, &den);
	EXPECT_EQ(num, 50u);
	EXPECT_EQ(den, 50u);

	// Far behind: all forgotten.
	__fprop_inc_single(&p, &a);
	EXPECT_TRUE(fprop_new_period(&p, 64));
	for (int i = 0; i < 3; i++)
		__fprop_inc_single(&p, &a);
	fprop_fraction_single(&p, &a, &num, &den);
	EXPECT_EQ(num, 3u);
	fprop_local_destroy_single(&a);
	fprop_global_destroy(&p);
}

TEST_F(Proportions, MaxVariantStopsCountingAboveTheLimit)
{
	fprop_global p;
	fprop_local_percpu a, b;
	ASSERT_EQ(fprop_global_init(&p), 0);
	ASSERT_EQ(fprop_local_init_percpu(&a), 0);
	ASSERT_EQ(fprop_local_init_percpu(&b), 0);
	for (int i = 0; i < 300; i++)
		__fprop_inc_percpu(&p, &b);
	// A may have up to a half: it stops at about as many events as B.
	for (int i = 0; i < 1000; i++)
		__fprop_inc_percpu_max(&p, &a, 512);
	unsigned long num, den;
	fprop_fraction_percpu(&p, &a, &num, &den);
	EXPECT_LE(num, den / 2 + 16);
	EXPECT_GE(num, den / 2 - 16);
	// Without a limit every event counts.
	for (int i = 0; i < 100; i++)
		__fprop_inc_percpu_max(&p, &a, 1024);
	EXPECT_GE(percpu_counter_sum(&a.events), 390);
	fprop_local_destroy_percpu(&a);
	fprop_local_destroy_percpu(&b);
	fprop_global_destroy(&p);
}

// The sources' per-CPU counters fold by batches of 8 × (1 + log2 of the
// processor count); the global counter, shared by every source, by the
// system-wide batch.
TEST_F(Proportions, GlobalCounterFoldsByTheSystemWideBatch)
{
	ASSERT_GT(percpu_counter_batch, 20);
	fprop_global p;
	fprop_local_percpu a;
	fprop_local_single b;
	ASSERT_EQ(fprop_global_init(&p), 0);
	ASSERT_EQ(fprop_local_init_percpu(&a), 0);
	ASSERT_EQ(fprop_local_init_single(&b), 0);
	for (int i = 0; i < 10; i++)
		__fprop_inc_percpu(&p, &a);
	for (int i = 0; i < 10; i++)
		__fprop_inc_single(&p, &b);
	EXPECT_EQ(percpu_counter_read(&a.events), 8);
	EXPECT_EQ(percpu_counter_sum(&a.events), 10);
	// Twenty events are still below the global batch: none folded yet.
	EXPECT_EQ(percpu_counter_read(&p.events), 1);
	EXPECT_EQ(percpu_counter_sum(&p.events), 21);
	// Read against the folded global count, the share is clamped to 1.
	unsigned long num, den;
	fprop_fraction_single(&p, &b, &num, &den);
	EXPECT_EQ(num, 10u);
	EXPECT_EQ(den, 10u);
	fprop_local_destroy_percpu(&a);
	fprop_local_destroy_single(&b);
	fprop_global_destroy(&p);
}

// Two sources sharing events in a fixed ratio, a period every 1000 events:
// the reported fraction settles at the ratio.
TEST_F(Proportions, ConvergenceTable)
{
	struct {
		int share_a; // in 1/16
		int periods; // declared at each period change
	} cases[] = {{12, 1}, {8, 1}, {2, 1}, {15, 2}, {1, 3}};
	for (auto c : cases) {
		fprop_global p;
		fprop_local_percpu a, b;
		ASSERT_EQ(fprop_global_init(&p), 0);
		ASSERT_EQ(fprop_local_init_percpu(&a), 0);
		ASSERT_EQ(fprop_local_init_percpu(&b), 0);
		// Start lopsided the other way, to see it move.
		for (int i = 0; i < 5000; i++)
			__fprop_inc_percpu(&p, c.share_a > 8 ? &b : &a);
		for (int round = 0; round < 20; round++) {
			for (int i = 0; i < 1000; i++)
				__fprop_inc_percpu(&p, (i % 16) < c.share_a ? &a : &b);
			fprop_new_period(&p, c.periods);
		}
		for (int i = 0; i < 500; i++)
			__fprop_inc_percpu(&p, (i % 16) < c.share_a ? &a : &b);
		unsigned long num, den;
		fprop_fraction_percpu(&p, &a, &num, &den);
		double got = static_cast<double>(num) / den;
		EXPECT_NEAR(got, c.share_a / 16.0, 0.05) << c.share_a << "/16";
		fprop_local_destroy_percpu(&a);
		fprop_local_destroy_percpu(&b);
		fprop_global_destroy(&p);
	}
}

TEST(QueueLimits, StarvedQueueRaisesTheLimit)
{
	dql q;
	dql_init(&q, 10);
	EXPECT_EQ(q.limit, 0u);
	EXPECT_EQ(q.max_limit, 0x70000000u);
	dql_queued(&q, 1000);
	EXPECT_LT(dql_avail(&q), 0);
	dql_completed(&q, 1000);
	EXPECT_EQ(q.limit, 1000u);
	EXPECT_EQ(dql_avail(&q), 1000);

	// Clamped to the bounds.
	q.max_limit = 1500;
	dql_queued(&q, 3000);
	dql_completed(&q, 3000);
	EXPECT_EQ(q.limit, 1500u);
	q.min_limit = 1200;
	q.max_limit = 0x70000000;
	dql_reset(&q);
	EXPECT_EQ(q.limit, 1200u);
}

// A device that completes `rate` bytes a tick, fed packets of `pkt` bytes
// whenever the limit allows: once settled, the hardware rarely starves and
// the limit stays within a few ticks' worth of bytes.
TEST(QueueLimits, ConvergenceTable)
{
	struct {
		unsigned rate, pkt;
	} cases[] = {{1500, 1500}, {6000, 1500}, {64000, 1500}, {3000, 64}, {100000, 9000}};
	for (auto c : cases) {
		dql q;
		jiffies = 1000;
		dql_init(&q, 5);
		std::deque<unsigned> fifo;
		unsigned long budget = 0;
		int starved_late = 0;
		const int ticks = 2000;
		unsigned max_late_limit = 0;
		for (int t = 0; t < ticks; t++) {
			jiffies = 1000 + t;
			budget += c.rate;
			unsigned done = 0;
			while (!fifo.empty() && fifo.front() <= budget) {
				budget -= fifo.front();
				done += fifo.front();
				fifo.pop_front();
			}
			if (fifo.empty()) {
				if (t > ticks / 2 && budget >= c.pkt)
					starved_late++;
				budget = 0; // an idle device saves nothing up
			}
			if (done)
				dql_completed(&q, done);
			while (dql_avail(&q) >= 0) {
				dql_queued(&q, c.pkt);
				fifo.push_back(c.pkt);
			}
			if (t > ticks / 2 && q.limit > max_late_limit)
				max_late_limit = q.limit;
		}
		EXPECT_LT(starved_late, ticks / 20) << c.rate << "/" << c.pkt;
		EXPECT_LE(max_late_limit, 4 * c.rate + 2 * c.pkt) << c.rate << "/" << c.pkt;
		EXPECT_GE(max_late_limit, c.rate / 2) << c.rate << "/" << c.pkt;
	}
	jiffies = 0;
}

TEST(Average, WeightedSamples)
{
	ewma avg;
	ewma_init(&avg, 1024, 8);
	EXPECT_EQ(avg.factor, 10u);
	EXPECT_EQ(avg.weight, 3u);
	ewma_add(&avg, 10);
	EXPECT_EQ(ewma_read(&avg), 10u);
	ewma_add(&avg, 18);
	EXPECT_EQ(ewma_read(&avg), 11u);
	for (int i = 0; i < 200; i++)
		ewma_add(&avg, 100);
	EXPECT_NEAR(static_cast<double>(ewma_read(&avg)), 100.0, 1.0);
}

// Two threads per core, one package, one node.
extern "C" const struct cpumask *topology_thread_cpumask(int cpu)
{
	static cpumask masks[2];
	int pair = (cpu / 2) & 1;
	cpumask_clear(&masks[pair]);
	cpumask_set_cpu(pair * 2, &masks[pair]);
	cpumask_set_cpu(pair * 2 + 1, &masks[pair]);
	return &masks[pair];
}

TEST(CpuReverseMap, NearestObjectsAndDistances)
{
	int saved = nr_cpu_ids;
	for (unsigned c = 0; c < 4; c++) {
		set_cpu_possible(c, true);
		set_cpu_online(c, true);
	}
	nr_cpu_ids = 4;

	EXPECT_EQ(alloc_cpu_rmap(65536, GFP_KERNEL), nullptr);
	cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	ASSERT_NE(rmap, nullptr);
	int objs[2];
	EXPECT_EQ(cpu_rmap_add(rmap, &objs[0]), 0);
	EXPECT_EQ(cpu_rmap_add(rmap, &objs[1]), 1);
	const u16 start[4] = {0, 1, 0, 1};
	for (int c = 0; c < 4; c++) {
		EXPECT_EQ(rmap->near[c].index, start[c]);
		EXPECT_EQ(rmap->near[c].dist, CPU_RMAP_DIST_INF);
	}

	cpumask only0;
	cpumask_clear(&only0);
	cpumask_set_cpu(0, &only0);
	EXPECT_EQ(cpu_rmap_update(rmap, 0, &only0), 0);
	EXPECT_EQ(rmap->near[0].index, 0);
	EXPECT_EQ(rmap->near[0].dist, 0);
	EXPECT_EQ(rmap->near[1].index, 0);
	EXPECT_EQ(rmap->near[1].dist, 1);
	// The rest of the node: no package information, so node distance.
	EXPECT_EQ(rmap->near[2].dist, 3);
	EXPECT_EQ(cpu_rmap_lookup_obj(rmap, 3), &objs[0]);

	cpumask only3;
	cpumask_clear(&only3);
	cpumask_set_cpu(3, &only3);
	cpu_rmap_update(rmap, 1, &only3);
	EXPECT_EQ(rmap->near[3].index, 1);
	EXPECT_EQ(rmap->near[2].index, 1);
	EXPECT_EQ(rmap->near[2].dist, 1);
	EXPECT_EQ(rmap->near[1].index, 0);

	// Without the interrupt subsystem's notifiers, adding an interrupt
	// fails and leaves the references as they were.
	cpu_rmap *irqs = alloc_cpu_rmap(1, GFP_KERNEL);
	EXPECT_EQ(irq_cpu_rmap_add(irqs, 5), -ENOSYS);
	free_irq_cpu_rmap(irqs);
	free_irq_cpu_rmap(nullptr);

	EXPECT_EQ(cpu_rmap_put(rmap), 1);

	nr_cpu_ids = saved;
	for (unsigned c = 1; c < 4; c++) {
		set_cpu_online(c, false);
		set_cpu_possible(c, false);
	}
}
