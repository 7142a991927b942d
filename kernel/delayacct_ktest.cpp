// Delay accounting and the taskstats record built from it: the
// scheduler's I/O wait records a block-I/O delay, or a swap-in delay while
// a swap-in is marked; reclaim waits count apart; /proc's tick figure and
// the record's sums follow the totals.
#include <varno/delayacct.h>
#include <varno/ktest.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/taskstats_kern.h>
#include <varno/taskstats_rules.h>
#include <varno/time.h>
#include <varno/user_namespace.h>
#include <uapi/varno/taskstats.h>

namespace {

struct DelaySnapshot {
	u64 blkio_delay, swapin_delay, freepages_delay;
	u32 blkio_count, swapin_count, freepages_count;
};

DelaySnapshot snapshot(const struct task_delay_info *d)
{
	return {d->blkio_delay, d->swapin_delay, d->freepages_delay,
		d->blkio_count, d->swapin_count, d->freepages_count};
}

// One tick asleep in the scheduler's I/O wait.
void io_wait_one_tick()
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	io_schedule_timeout(1);
}

// A kind of I/O wait: the figures it is counted in, those it leaves alone,
// and the task flag it clears again once counted.
struct IoWaitKind {
	const char *name;
	bool swapin; // waited inside a DelayacctSwapinScope
	u32 DelaySnapshot::*count;
	u64 DelaySnapshot::*delay;
	u32 DelaySnapshot::*other_count;
	u64 DelaySnapshot::*other_delay;
	unsigned int flag;
};

constexpr IoWaitKind io_wait_kinds[] = {
	{"block-I/O wait", false, &DelaySnapshot::blkio_count, &DelaySnapshot::blkio_delay,
	 &DelaySnapshot::swapin_count, &DelaySnapshot::swapin_delay, DELAYACCT_PF_BLKIO},
	{"swap-in wait", true, &DelaySnapshot::swapin_count, &DelaySnapshot::swapin_delay,
	 &DelaySnapshot::blkio_count, &DelaySnapshot::blkio_delay, DELAYACCT_PF_SWAPIN},
};

// One tick in the I/O wait as kind k: counted once in its own figures, its
// delay grown, the other kind's figures untouched. A failure names the kind.
void expect_io_wait_counted(struct ktest *t, const struct task_delay_info *d, const IoWaitKind &k)
{
	const DelaySnapshot before = snapshot(d);
	if (k.swapin) {
		DelayacctSwapinScope swapin;
		io_wait_one_tick();
	} else {
		io_wait_one_tick();
	}
	const DelaySnapshot after = snapshot(d);
	if (after.*k.count != before.*k.count + 1)
		ktest_fail_values(t, __FILE__, __LINE__, k.name, after.*k.count, before.*k.count + 1);
	if (!(after.*k.delay > before.*k.delay))
		ktest_fail_values(t, __FILE__, __LINE__, k.name, static_cast<long long>(after.*k.delay),
				  static_cast<long long>(before.*k.delay));
	if (after.*k.other_count != before.*k.other_count)
		ktest_fail_values(t, __FILE__, __LINE__, k.name, after.*k.other_count, before.*k.other_count);
	if (after.*k.other_delay != before.*k.other_delay)
		ktest_fail_values(t, __FILE__, __LINE__, k.name, static_cast<long long>(after.*k.other_delay),
				  static_cast<long long>(before.*k.other_delay));
	if (d->flags & k.flag)
		ktest_fail_values(t, __FILE__, __LINE__, k.name, d->flags, 0);
}

} // namespace

KTEST(delayacct, io_wait_is_a_blkio_delay_or_a_swapin_delay_when_marked)
{
	if (!delayacct_on)
		KT_SKIP("delay accounting is off (nodelayacct)");
	const struct task_delay_info *d = current->delays;
	KT_ASSERT(d);

	for (const IoWaitKind &k : io_wait_kinds)
		expect_io_wait_counted(__kt, d, k);

	const DelaySnapshot swapin = snapshot(d);
	delayacct_freepages_start();
	delayacct_freepages_end();
	const DelaySnapshot reclaim = snapshot(d);
	KT_EXPECT_EQ(reclaim.freepages_count, swapin.freepages_count + 1);
	KT_EXPECT_EQ(reclaim.blkio_count, swapin.blkio_count);
	KT_EXPECT_EQ(reclaim.swapin_count, swapin.swapin_count);

	// /proc/PID/stat shows block-I/O and swap-in waits together in 1/100 s.
	KT_EXPECT_EQ(delayacct_blkio_ticks(current), nsec_to_clock_t(d->blkio_delay + d->swapin_delay));
}

KTEST(delayacct, record_adds_the_task_totals_and_zeroes_a_wrapped_sum)
{
	if (!delayacct_on)
		KT_SKIP("delay accounting is off (nodelayacct)");
	KT_ASSERT(current->delays);
	io_wait_one_tick();
	const DelaySnapshot now = snapshot(current->delays);

	struct taskstats stats = {};
	stats.blkio_count = 5;
	stats.swapin_delay_total = 7;
	// A total that wraps is reported as 0; the count still adds.
	stats.blkio_delay_total = ~0ull - now.blkio_delay / 2;
	// A tick may charge this task between the call's reading of its times
	// and the test's: the total lies between the two readings.
	const u64 cpu_before = (current->utime + current->stime) * static_cast<u64>(TICK_NSEC);
	KT_ASSERT_EQ(delayacct_add_tsk(&stats, current), 0);
	const u64 cpu_after = (current->utime + current->stime) * static_cast<u64>(TICK_NSEC);
	KT_EXPECT_EQ(stats.blkio_delay_total, 0ull);
	KT_EXPECT_EQ(stats.blkio_count, 5ull + now.blkio_count);
	KT_EXPECT_EQ(stats.swapin_delay_total, 7ull + now.swapin_delay);
	KT_EXPECT_EQ(stats.freepages_count, static_cast<u64>(now.freepages_count));
	KT_EXPECT(stats.cpu_run_real_total >= cpu_before && stats.cpu_run_real_total <= cpu_after);
	KT_EXPECT_EQ(stats.cpu_run_real_total % static_cast<u64>(TICK_NSEC), 0ull);
}

KTEST(taskstats, record_of_a_task_without_address_space)
{
	struct taskstats stats;
	memset(&stats, 0xa5, sizeof(stats));
	taskstats_fill_stats(&init_user_ns, &init_pid_ns, &init_task, &stats);
	KT_EXPECT_EQ(stats.version, static_cast<u16>(TASKSTATS_VERSION));
	KT_EXPECT_EQ(stats.ac_pid, 0u);
	KT_EXPECT_EQ(stats.hiwater_rss, 0ull);
	KT_EXPECT_EQ(stats.hiwater_vm, 0ull);
	KT_EXPECT_EQ(stats.coremem, 0ull);
	KT_EXPECT_EQ(stats.ac_nice, static_cast<u8>(init_task.static_prio - 120));
	KT_EXPECT_EQ(strncmp(stats.ac_comm, init_task.comm, sizeof(init_task.comm)), 0);
	// The gaps and the padding are zero.
	const auto *bytes = reinterpret_cast<const unsigned char *>(&stats);
	constexpr unsigned int gaps[] = {2, 3, 10, 11, 12, 13, 14, 15, 113, 114, 115, 116, 117, 118, 119, 140, 141, 142, 143};
	for (unsigned int off : gaps)
		KT_EXPECT_EQ(bytes[off], 0);
	for (unsigned int i = sizeof(init_task.comm); i < TS_COMM_LEN; i++)
		KT_EXPECT_EQ(stats.ac_comm[i], '\0');
}
