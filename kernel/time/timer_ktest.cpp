// Timer-wheel timers, the tick rate and the jiffy sleeps on the running
// kernel. Times under emulation are uneven: the checks count jiffies and
// bound waits generously.
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>

#include "timer_text.h"
#include "time_ktest.h"

namespace {

using time_ktest::wait_jiffies;

struct fire_record {
	struct timer_list timer;
	volatile unsigned long fired_at;
	volatile int fired;
};

void record_fire(unsigned long data)
{
	auto *r = reinterpret_cast<struct fire_record *>(data);
	r->fired_at = jiffies;
	r->fired = r->fired + 1;
}

} // namespace

KTEST(timer, fires_after_at_least_n_jiffies)
{
	const unsigned long delays[] = {0, 1, 3, 17, 60};
	for (unsigned long n : delays) {
		struct fire_record r = {};
		setup_timer(&r.timer, record_fire, reinterpret_cast<unsigned long>(&r));
		unsigned long armed;
		{
			// No tick may run the timer between arming and the check.
			IrqSaveGuard irqs_off;
			armed = jiffies;
			r.timer.expires = armed + n;
			add_timer(&r.timer);
			KT_EXPECT(timer_pending(&r.timer));
		}
		KT_ASSERT(wait_jiffies(n + 5 * HZ, [&] { return r.fired != 0; }));
		KT_EXPECT(!timer_pending(&r.timer));
		KT_EXPECT(time_after_eq(r.fired_at, armed + n));
		KT_EXPECT_EQ(r.fired, 1);
		KT_EXPECT_EQ(del_timer_sync(&r.timer), 0);
	}
}

KTEST(timer, expiry_in_the_past_runs_at_the_next_tick)
{
	struct fire_record r = {};
	setup_timer(&r.timer, record_fire, reinterpret_cast<unsigned long>(&r));
	mod_timer(&r.timer, jiffies - 100);
	KT_ASSERT(wait_jiffies(5 * HZ, [&] { return r.fired != 0; }));
	KT_EXPECT_EQ(r.fired, 1);
}

KTEST(timer, mod_timer_and_del_timer_results)
{
	struct fire_record r = {};
	setup_timer(&r.timer, record_fire, reinterpret_cast<unsigned long>(&r));
	KT_EXPECT_EQ(del_timer(&r.timer), 0);
	KT_EXPECT_EQ(mod_timer(&r.timer, jiffies + 10 * HZ), 0);
	// Pending at the same expiry: 1 at once.
	KT_EXPECT_EQ(mod_timer(&r.timer, r.timer.expires), 1);
	KT_EXPECT_EQ(mod_timer(&r.timer, jiffies + 20 * HZ), 1);
	KT_EXPECT_EQ(mod_timer_pending(&r.timer, jiffies + 30 * HZ), 1);
	KT_EXPECT_EQ(del_timer(&r.timer), 1);
	KT_EXPECT_EQ(del_timer(&r.timer), 0);
	KT_EXPECT_EQ(mod_timer_pending(&r.timer, jiffies + 1), 0);
	KT_EXPECT(!timer_pending(&r.timer));
	KT_EXPECT_EQ(r.fired, 0);
}

namespace {

struct rearm_record {
	struct timer_list timer;
	volatile int runs;
	volatile int try_del_result;
};

// Re-arms itself once, then asks to be deleted while still running.
void rearm_and_try_delete(unsigned long data)
{
	auto *r = reinterpret_cast<struct rearm_record *>(data);
	r->runs = r->runs + 1;
	if (r->runs == 1) {
		mod_timer(&r->timer, jiffies + 10 * HZ);
		r->try_del_result = try_to_del_timer_sync(&r->timer);
	}
}

} // namespace

KTEST(timer, del_timer_sync_on_a_running_rearmed_timer)
{
	struct rearm_record r = {};
	setup_timer(&r.timer, rearm_and_try_delete, reinterpret_cast<unsigned long>(&r));
	mod_timer(&r.timer, jiffies + 1);
	KT_ASSERT(wait_jiffies(5 * HZ, [&] { return r.runs != 0; }));
	// While its callback ran, the timer could not be deleted and stayed
	// pending after re-arming itself.
	KT_EXPECT_EQ(r.try_del_result, -1);
	KT_EXPECT(timer_pending(&r.timer));
	// Outside the callback it goes: pending before, neither pending nor
	// running after.
	KT_EXPECT_EQ(del_timer_sync(&r.timer), 1);
	KT_EXPECT(!timer_pending(&r.timer));
	KT_EXPECT_EQ(r.runs, 1);
}

KTEST(timer, deferrable_timers_fire_too)
{
	struct fire_record r = {};
	setup_deferrable_timer(&r.timer, record_fire, reinterpret_cast<unsigned long>(&r));
	unsigned long armed = jiffies;
	mod_timer(&r.timer, armed + 2);
	KT_ASSERT(wait_jiffies(5 * HZ, [&] { return r.fired != 0; }));
	KT_EXPECT(time_after_eq(r.fired_at, armed + 2));
}

KTEST(timer, schedule_timeout_sleeps_at_least_its_time)
{
	const long timeouts[] = {1, 4, 25};
	for (long n : timeouts) {
		unsigned long start = jiffies;
		long left = schedule_timeout_uninterruptible(n);
		KT_EXPECT_EQ(left, 0L);
		KT_EXPECT(time_after_eq(jiffies, start + static_cast<unsigned long>(n)));
		KT_EXPECT_EQ(current->state, static_cast<long>(TASK_RUNNING));
	}
	// A negative timeout is refused at once.
	KT_EXPECT_EQ(schedule_timeout(-5), 0L);
	KT_EXPECT_EQ(current->state, static_cast<long>(TASK_RUNNING));
}

KTEST(timer, msleep_sleeps_at_least_a_jiffy_more)
{
	unsigned long start = jiffies;
	msleep(0);
	KT_EXPECT(time_after_eq(jiffies, start + 1));
	start = jiffies;
	msleep(40);
	KT_EXPECT(time_after_eq(jiffies, start + 10 + 1));
}

KTEST(timer, round_jiffies_lands_on_whole_seconds)
{
	unsigned long j = (jiffies / HZ + 10) * HZ + 7;
	unsigned long r = __round_jiffies(j, 0);
	KT_EXPECT_EQ(r % HZ, 0UL);
	KT_EXPECT(r == j - 7);
	unsigned long up = __round_jiffies_up(j, 0);
	KT_EXPECT_EQ(up, j - 7 + HZ);
	// Processor 1 is skewed 3 jiffies earlier.
	KT_EXPECT_EQ((__round_jiffies_up(j, 1) + 3) % HZ, 0UL);
	// Relative forms: a delay from now, rounded.
	unsigned long rel = round_jiffies_relative(5 * HZ);
	KT_EXPECT(rel >= 4 * HZ && rel <= 6 * HZ);
}

namespace {

// Jiffies counted over `seconds` of clock-source time, from a tick edge;
// the number a 250 Hz tick should have given goes to *expected.
long count_ticks(long seconds, long *expected)
{
	unsigned long j = jiffies;
	while (jiffies == j)
		cpu_relax();
	unsigned long j0 = jiffies;
	ktime_t t0 = ktime_get();
	ktime_t t1;
	do {
		cpu_relax();
		t1 = ktime_get();
	} while (t1 - t0 < seconds * NSEC_PER_SEC && time_before(jiffies, j0 + 20 * HZ * seconds));
	long ticks = static_cast<long>(jiffies - j0);
	*expected = static_cast<long>((t1 - t0) / (NSEC_PER_SEC / HZ));
	printk(KERN_INFO "tick: %ld jiffies in %lld ns of clock-source time (%ld expected)\n", ticks,
	       static_cast<long long>(t1 - t0), *expected);
	return ticks;
}

} // namespace

// The tick against the clock source over two seconds. An emulator starved
// by its host merges timer interrupts the guest did not accept in time, so
// a loaded host loses ticks (a machine with every core busy has shown
// fewer than one in ten): this check only tells a running tick from a
// stopped, doubled or fast one. The exact check runs in virtual time
// (below).
KTEST(tick, rate_matches_the_clock_source)
{
	long expected;
	long ticks = count_ticks(2, &expected);
	KT_EXPECT(ticks > 0);
	KT_EXPECT(ticks * 100 <= expected * 105);
}

// The same in virtual time (QEMU's -icount, where no interrupt is lost to
// the host): within 2 % over one second. Asked for by name.
KTEST_MANUAL(tick, rate_is_exact_in_virtual_time)
{
	long expected;
	long ticks = count_ticks(1, &expected);
	KT_EXPECT(ticks * 100 >= expected * 98);
	KT_EXPECT(ticks * 100 <= expected * 102);
}

namespace {

struct text_buffer {
	char buf[16384];
	size_t len;
};

void to_buffer(void *ctx, const char *text, size_t len)
{
	auto *b = static_cast<struct text_buffer *>(ctx);
	size_t room = sizeof(b->buf) - 1 - b->len;
	if (len > room)
		len = room;
	memcpy(b->buf + b->len, text, len);
	b->len += len;
	b->buf[b->len] = '\0';
}

struct text_buffer text;

} // namespace

KTEST(timer, stats_collect_expiries_while_on)
{
	KT_EXPECT_EQ(timer_stats_write("1", 1, 0), static_cast<ssize_t>(-EINVAL));
	KT_EXPECT_EQ(timer_stats_write("1\n\n", 3, 0), static_cast<ssize_t>(-EINVAL));
	KT_EXPECT_EQ(timer_stats_write("x\n", 2, 0), static_cast<ssize_t>(-EINVAL));
	KT_EXPECT_EQ(timer_stats_write("1\n", 2, 1), static_cast<ssize_t>(-EINVAL));
	KT_ASSERT_EQ(timer_stats_write("1\n", 2, 0), static_cast<ssize_t>(2));
	// A second start changes nothing.
	KT_EXPECT_EQ(timer_stats_write("1\n", 2, 0), static_cast<ssize_t>(2));

	struct fire_record r = {};
	setup_timer(&r.timer, record_fire, reinterpret_cast<unsigned long>(&r));
	mod_timer(&r.timer, jiffies + 1);
	bool fired = wait_jiffies(5 * HZ, [&] { return r.fired != 0; });

	text.len = 0;
	struct timer_text_sink m = {to_buffer, &text};
	timer_stats_show(&m);
	KT_EXPECT_EQ(timer_stats_write("0\n", 2, 0), static_cast<ssize_t>(2));
	KT_ASSERT(fired);
	KT_EXPECT(strstr(text.buf, "Timer Stats Version: v0.3\n") != nullptr);
	KT_EXPECT(strstr(text.buf, "Collection: active\n") != nullptr);
	KT_EXPECT(strstr(text.buf, "record_fire") != nullptr);
	KT_EXPECT(strstr(text.buf, "total events") != nullptr);

	text.len = 0;
	timer_stats_show(&m);
	KT_EXPECT(strstr(text.buf, "Collection: inactive\n") != nullptr);
}

KTEST(timer, timer_list_shows_bases_and_tick_devices)
{
	text.len = 0;
	struct timer_text_sink m = {to_buffer, &text};
	timer_list_show_all(&m);
	static const char header[] = "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at ";
	KT_EXPECT(strncmp(text.buf, header, sizeof(header) - 1) == 0);
	KT_EXPECT(strstr(text.buf, "cpu: 0\n clock 0:\n") != nullptr);
	KT_EXPECT(strstr(text.buf, "  .get_time:   ktime_get\n") != nullptr);
	KT_EXPECT(strstr(text.buf, "  .get_time:   ktime_get_real\n") != nullptr);
	KT_EXPECT(strstr(text.buf, "  .hres_active    : ") != nullptr);
	KT_EXPECT(strstr(text.buf, "  .nohz_mode      : ") != nullptr);
	KT_EXPECT(strstr(text.buf, "\nBroadcast device\nClock Event Device: ") != nullptr);
	KT_EXPECT(strstr(text.buf, "Per CPU device: 0\nClock Event Device: ") != nullptr);
	// Periodic ticking, or the tick emulated on a one-shot device.
	KT_EXPECT(strstr(text.buf, " event_handler:  tick_handle_periodic\n") != nullptr ||
		  strstr(text.buf, " event_handler:  hrtimer_interrupt\n") != nullptr ||
		  strstr(text.buf, " event_handler:  tick_nohz_handler\n") != nullptr);
}

// The records of "timer_list": the timer pass's header and one per online
// processor, then the same for the tick-device pass; a read resumed at a
// position finds the record that many steps on, and the first read's time
// is kept for the rest of it.
KTEST(timer, timer_list_records_walk_both_passes_by_position)
{
	static struct {
		int cpu;
		bool second_pass;
	} seen[2 * (NR_CPUS + 1)];
	long records = 0;
	struct timer_list_iter iter;
	for (bool more = timer_list_start_iter(&iter, 0); more; more = timer_list_next_iter(&iter)) {
		KT_ASSERT(records < static_cast<long>(sizeof(seen) / sizeof(seen[0])));
		seen[records].cpu = iter.cpu;
		seen[records].second_pass = iter.second_pass;
		records++;
	}
	const long online = static_cast<long>(num_online_cpus());
	KT_ASSERT_EQ(records, 2 * (online + 1));
	for (long pass = 0; pass < 2; pass++) {
		long at = pass * (online + 1);
		KT_EXPECT_EQ(seen[at].cpu, -1);
		int prev = -1;
		for (long i = 0; i <= online; i++) {
			KT_EXPECT_EQ(seen[at + i].second_pass, pass == 1);
			if (i > 0) {
				KT_EXPECT(seen[at + i].cpu > prev);
				KT_EXPECT(cpu_online(static_cast<unsigned int>(seen[at + i].cpu)));
				prev = seen[at + i].cpu;
			}
		}
	}

	KT_ASSERT(timer_list_start_iter(&iter, 0));
	const u64 first_now = iter.now;
	for (long pos = 1; pos < records; pos++) {
		KT_ASSERT(timer_list_start_iter(&iter, pos));
		KT_EXPECT_EQ(iter.cpu, seen[pos].cpu);
		KT_EXPECT_EQ(iter.second_pass, seen[pos].second_pass);
		KT_EXPECT_EQ(iter.now, first_now);
	}
	KT_EXPECT(!timer_list_start_iter(&iter, records));
	KT_EXPECT(!timer_list_start_iter(&iter, 1L << 40));
}

// The tick counter starts five minutes of ticks short of a 32-bit wrap:
// the ticks since its boot value follow monotonic time, which starts at 0.
KTEST(timer, jiffies_count_from_their_boot_value)
{
	const unsigned long since_boot = jiffies - INITIAL_JIFFIES;
	const u64 monotonic_ticks = static_cast<u64>(ktime_get()) / (NSEC_PER_SEC / HZ);
	// Ticks may lag monotonic time, never lead it by more than one.
	KT_EXPECT(since_boot <= monotonic_ticks + 1);
	KT_EXPECT(since_boot > 0);
}

struct tvec_base;
DECLARE_PER_CPU(struct tvec_base *, tvec_bases);

namespace {

void never_due(unsigned long) {}

} // namespace

// Taking a processor offline moves its pending timers, deferrable ones
// included, to a live wheel with their flags and expiries unchanged.
KTEST(timer, timers_of_a_dead_processor_move_with_flags_and_expiry)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	const unsigned int victim = ktest_last_online_cpu();
	static struct timer_list deferrable, plain;
	setup_deferrable_timer(&deferrable, never_due, 0);
	setup_timer(&plain, never_due, 0);
	const unsigned long far = jiffies + 600 * HZ;
	deferrable.expires = far;
	plain.expires = far + 1;
	add_timer_on(&deferrable, static_cast<int>(victim));
	add_timer_on(&plain, static_cast<int>(victim));
	auto wheel = [](const struct timer_list *t) {
		return reinterpret_cast<unsigned long>(t->base) & ~TIMER_FLAG_MASK;
	};
	const unsigned long victim_wheel = reinterpret_cast<unsigned long>(per_cpu(tvec_bases, victim));
	KT_EXPECT_EQ(wheel(&deferrable), victim_wheel);

	KT_ASSERT_EQ(cpu_down(victim), 0);
	const bool both_pending = timer_pending(&deferrable) && timer_pending(&plain);
	const unsigned long deferrable_flags = reinterpret_cast<unsigned long>(deferrable.base) & TIMER_FLAG_MASK;
	const unsigned long plain_flags = reinterpret_cast<unsigned long>(plain.base) & TIMER_FLAG_MASK;
	const bool moved = wheel(&deferrable) != victim_wheel && wheel(&plain) != victim_wheel;
	KT_EXPECT_EQ(cpu_up(victim), 0);
	KT_EXPECT(both_pending);
	KT_EXPECT(moved);
	KT_EXPECT_EQ(deferrable_flags, static_cast<unsigned long>(TIMER_DEFERRABLE));
	KT_EXPECT_EQ(plain_flags, 0UL);
	KT_EXPECT_EQ(deferrable.expires, far);
	KT_EXPECT_EQ(plain.expires, far + 1);
	KT_EXPECT_EQ(del_timer_sync(&deferrable), 1);
	KT_EXPECT_EQ(del_timer_sync(&plain), 1);
}

// jiffies_64 is not a copy: it is the counter itself.
KTEST(timer, jiffies_64_is_the_tick_counter_itself)
{
	// Laundered, or the compiler would take two names for two objects.
	unsigned long other = reinterpret_cast<unsigned long>(&jiffies_64);
	asm volatile("" : "+r"(other));
	KT_EXPECT_EQ(other, reinterpret_cast<unsigned long>(&jiffies));
}
