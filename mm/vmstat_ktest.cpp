// The periodic fold of the memory counters: a differential too small to
// pass its threshold still reaches the zone and global values, by a direct
// fold and by each processor's work item.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>
#include <varno/file.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <asm/numa.h>

namespace {

// Counted by nothing else, so a test alone moves it.
constexpr enum zone_stat_item quiet_item = NR_WRITEBACK_TEMP;

// How long a periodic fold may take at worst on a loaded host before the
// wait counts as a failure.
constexpr unsigned long fold_patience = 60 * HZ;

struct zone *first_zone()
{
	struct zone *zone;
	for_each_populated_zone(zone) return zone;
	return nullptr;
}

// The zone's and the global folded value and this processor's pending
// differential, read together with interrupts off.
struct Reading {
	long zone_value;
	long global_value;
	long diff;
	long threshold;
};

Reading read_local(struct zone *zone)
{
	IrqSaveGuard irqs;
	const struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
	return {atomic_long_read(&zone->vm_stat[quiet_item]), atomic_long_read(&vm_stat[quiet_item]),
		p->vm_stat_diff[quiet_item], p->stat_threshold};
}

// Between a run and its requeue the item is briefly not pending.
bool wait_queued(struct delayed_work *work)
{
	const unsigned long deadline = jiffies + fold_patience;
	while (!delayed_work_pending(work) && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	return delayed_work_pending(work);
}

} // namespace

KTEST(vmstat, direct_fold_moves_small_differential_into_zone)
{
	struct zone *zone = first_zone();
	KT_ASSERT(zone != nullptr);
	KtestStayOnProcessor pin;
	refresh_cpu_vm_stats();
	const long t = read_local(zone).threshold;
	KT_ASSERT(t >= 1);
	const long deltas[] = {1, -1, t, -t};
	for (long delta : deltas) {
		refresh_cpu_vm_stats();
		const Reading before = read_local(zone);
		KT_ASSERT_EQ(before.diff, 0L);
		{
			// Not preempted, so the work item cannot fold in between.
			PreemptDisableGuard no_preempt;
			mod_zone_page_state(zone, quiet_item, delta);
			// Within the threshold: the update stays pending here.
			const Reading pending = read_local(zone);
			KT_EXPECT_EQ(pending.diff, delta);
			KT_EXPECT_EQ(pending.zone_value, before.zone_value);
		}
		refresh_cpu_vm_stats();
		const Reading after = read_local(zone);
		KT_EXPECT_EQ(after.diff, 0L);
		KT_EXPECT_EQ(after.zone_value, before.zone_value + delta);
		KT_EXPECT_EQ(after.global_value, before.global_value + delta);
		mod_zone_page_state(zone, quiet_item, -delta);
		refresh_cpu_vm_stats();
		KT_EXPECT_EQ(read_local(zone).zone_value, before.zone_value);
	}
}

// Nothing here calls the fold: each processor's work item does it.
KTEST(vmstat, periodic_fold_reaches_zone)
{
	struct zone *zone = first_zone();
	KT_ASSERT(zone != nullptr);
	long expected;
	{
		KtestStayOnProcessor pin;
		const Reading before = read_local(zone);
		KT_ASSERT(before.diff + 1 <= before.threshold);
		expected = before.zone_value + before.diff + 1;
		mod_zone_page_state(zone, quiet_item, 1);
	}
	const unsigned long deadline = jiffies + fold_patience;
	while (atomic_long_read(&zone->vm_stat[quiet_item]) != expected && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(atomic_long_read(&zone->vm_stat[quiet_item]), expected);
	mod_zone_page_state(zone, quiet_item, -1);
}

KTEST(vmstat, fold_work_queued_deferrable_on_each_online_cpu)
{
	int cpu;
	for_each_online_cpu(cpu) {
		struct delayed_work *work = &per_cpu(vmstat_work, cpu);
		KT_EXPECT(wait_queued(work));
		KT_EXPECT(work->work.func != nullptr);
		KT_EXPECT((reinterpret_cast<unsigned long>(work->timer.base) & TIMER_DEFERRABLE) != 0);
	}
}

// A processor going down takes its item off the queue and folds nothing
// more; coming up it gets the item back.
KTEST(vmstat, fold_work_follows_processor_hotplug)
{
	unsigned int cpu = cpumask_next(0, cpu_online_mask);
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("no second processor");
	struct delayed_work *work = &per_cpu(vmstat_work, static_cast<int>(cpu));
	if (cpu_down(cpu))
		KT_SKIP("the second processor cannot go down");
	KT_EXPECT(!delayed_work_pending(work));
	KT_EXPECT(work->work.func == nullptr);
	// A processor of no known node marks none.
	const int node = cpu_to_node(static_cast<int>(cpu));
	const bool known_node = node >= 0 && node < MAX_NUMNODES;
	if (known_node) {
		bool node_keeps_a_cpu = false;
		unsigned int other;
		for_each_online_cpu(other)
			if (cpu_to_node(static_cast<int>(other)) == node)
				node_keeps_a_cpu = true;
		KT_EXPECT_EQ(node_state(node, N_CPU), node_keeps_a_cpu);
	}
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	KT_EXPECT(wait_queued(work));
	KT_EXPECT(work->work.func != nullptr);
	if (known_node)
		KT_EXPECT(node_state(node, N_CPU));
}

// Near 0 a failure would be for lack of memory, near 1000 for
// fragmentation; -1000 says a block of the order is free. The unusable
// index is the share of free memory no allocation of the order can use.
KTEST(vmstat, fragmentation_and_unusable_indexes)
{
	struct Case {
		const char *name;
		unsigned int order;
		struct contig_page_info info; // free pages, blocks, suitable blocks
		int fragmentation;
		int unusable;
	};
	const Case cases[] = {
		{"no free memory", 3, {0, 0, 0}, 0, 1000},
		{"a block of the order is free", 1, {4, 3, 1}, -1000, 500},
		{"only single pages free", 2, {8, 8, 0}, 625, 1000},
		{"few large blocks short of the order", 4, {24, 3, 0}, 167, 1000},
		{"everything in blocks of the order", 3, {16, 2, 2}, -1000, 0},
	};
	for (const Case &c : cases) {
		KT_EXPECT_EQ(__fragmentation_index(c.order, &c.info), c.fragmentation);
		KT_EXPECT_EQ(unusable_free_index(c.order, &c.info), c.unusable);
	}
}

// The debugfs files print one line per zone with an index per order, in
// thousandths as a decimal fraction.
KTEST(vmstat, extfrag_files_print_every_zone_and_order)
{
	KernelAddrLimitGuard ds;
	KT_ASSERT(sys_mkdir("/ktest-extfrag", 0755) == 0);
	KT_ASSERT(sys_mount(const_cast<char *>("debugfs"), const_cast<char *>("/ktest-extfrag"),
			    const_cast<char *>("debugfs"), 0, nullptr) == 0);
	static char text[4096];
	const char *const files[] = {"/ktest-extfrag/extfrag/extfrag_index", "/ktest-extfrag/extfrag/unusable_index"};
	for (const char *path : files) {
		text[0] = '\0';
		const long fd = sys_open(path, O_RDONLY, 0);
		KT_EXPECT(fd >= 0);
		if (fd >= 0) {
			const long n = sys_read(static_cast<unsigned>(fd), text, sizeof(text) - 1);
			text[n > 0 ? n : 0] = '\0';
			sys_close(static_cast<unsigned>(fd));
		}
		KT_EXPECT(strncmp(text, "Node 0, zone ", 13) == 0);
		int zones = 0;
		struct zone *zone;
		for_each_populated_zone(zone) zones++;
		int lines = 0, fractions = 0;
		for (const char *c = text; *c; c++) {
			lines += *c == '\n';
			fractions += *c == '.';
		}
		KT_EXPECT_EQ(lines, zones);
		KT_EXPECT_EQ(fractions, zones * MAX_ORDER);
	}
	flush_delayed_fput();
	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/ktest-extfrag"), 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/ktest-extfrag"), 0);
}

// Reclaim tightens the thresholds of zones whose drift matters (a drift
// mark is set) in every possible processor's set, and relaxes them again;
// zones without a mark keep theirs.
KTEST(vmstat, node_thresholds_switch_only_where_drift_matters)
{
	struct zone *zone = first_zone();
	KT_ASSERT(zone);
	pg_data_t *pgdat = zone->zone_pgdat;
	const unsigned long saved_mark = zone->percpu_drift_mark;
	const int normal = calculate_normal_threshold(zone);
	const int pressure = calculate_pressure_threshold(zone);
	auto count_at = [zone](int value) {
		int n = 0;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			n += per_cpu_ptr(zone->pageset, static_cast<int>(cpu))->stat_threshold == value;
		return n;
	};
	auto thresholds_are = [&](int expected) { return count_at(expected) == static_cast<int>(num_possible_cpus()); };

	// The normal threshold is at least 2: a 1 shows the call reached the zone.
	// The refresh may set the mark itself (whenever the processors' whole
	// drift could pass the low-min watermark gap), so the mark is cleared
	// after it, right before the call it governs.
	refresh_zone_stat_thresholds();
	zone->percpu_drift_mark = 0;
	set_pgdat_percpu_threshold(pgdat, [](struct zone *) { return 1; });
	KT_EXPECT_EQ(count_at(1), 0);

	zone->percpu_drift_mark = zone->watermark[WMARK_HIGH] + 1;
	set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	KT_EXPECT(thresholds_are(pressure));
	set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
	KT_EXPECT(thresholds_are(normal));

	zone->percpu_drift_mark = saved_mark;
	refresh_zone_stat_thresholds();
}

// The threshold grows with the logarithms of processors and memory and is
// capped so that a differential fits its s8.
KTEST(vmstat, fold_thresholds_follow_processors_and_memory)
{
	constexpr unsigned long gib = 1UL << (30 - PAGE_SHIFT);
	struct Case {
		const char *name;
		unsigned int cpus;
		unsigned long pages;
		int expected;
	};
	const Case normal[] = {
		{"one processor, 4 GiB", 1, 4 * gib, 14},
		{"64 processors, 16 GiB, capped", 64, 16 * gib, 125},
		{"one processor, under 128 MiB", 1, 1000, 2},
		{"two processors, 256 MiB", 2, gib / 4, 12},
	};
	for (const Case &c : normal)
		KT_EXPECT_EQ(normal_stat_threshold(c.cpus, c.pages), c.expected);
	const Case pressure[] = {
		{"gap shared by processors", 4, 100, 25},
		{"at least one", 8, 3, 1},
		{"at most 125", 1, 1000, 125},
	};
	for (const Case &c : pressure)
		KT_EXPECT_EQ(pressure_stat_threshold(c.cpus, c.pages), c.expected);
	// An increment past a threshold of 14 folds 22 and starts again at -7.
	struct zone *zone = first_zone();
	KT_ASSERT(zone);
	IrqSaveGuard irqs;
	struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
	const s8 saved_threshold = p->stat_threshold;
	const s8 saved_diff = p->vm_stat_diff[quiet_item];
	p->stat_threshold = 14;
	p->vm_stat_diff[quiet_item] = 14;
	const long before = atomic_long_read(&zone->vm_stat[quiet_item]);
	__inc_zone_state(zone, quiet_item);
	const long folded = atomic_long_read(&zone->vm_stat[quiet_item]) - before;
	const int diff = p->vm_stat_diff[quiet_item];
	// Put back what the test took over, the counter's true value with it.
	zone_page_state_add(-folded, zone, quiet_item);
	p->vm_stat_diff[quiet_item] = saved_diff;
	p->stat_threshold = saved_threshold;
	KT_EXPECT_EQ(folded, 22L);
	KT_EXPECT_EQ(diff, -7);
}
