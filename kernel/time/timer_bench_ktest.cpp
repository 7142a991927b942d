// Timer figures, asked for by name (ktest=timer_bench.add_delete) and
// printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
#include <uapi/varno/time.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/printk.h>
#include <varno/timer.h>

namespace {

template <typename Pair>
void measure(const char *what, Pair pair)
{
	printk("bench: %s: %llu instructions per pair\n", what, ktest_bench_cost(pair));
}

void never_runs(unsigned long) {}
enum hrtimer_restart never_fires(struct hrtimer *) { return HRTIMER_NORESTART; }

} // namespace

KTEST_MANUAL(timer_bench, add_delete)
{
	struct timer_list t;
	setup_timer(&t, never_runs, 0);
	measure("timer add_timer/del_timer", [&t] {
		t.expires = jiffies + 10 * HZ;
		add_timer(&t);
		del_timer(&t);
	});
	measure("timer mod_timer/del_timer_sync", [&t] {
		mod_timer(&t, jiffies + 100);
		del_timer_sync(&t);
	});
	struct hrtimer h;
	hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	h.function = never_fires;
	measure("hrtimer start/cancel", [&h] {
		hrtimer_start(&h, 10 * NSEC_PER_SEC, HRTIMER_MODE_REL);
		hrtimer_cancel(&h);
	});
	KT_EXPECT(!timer_pending(&t));
	KT_EXPECT(!hrtimer_active(&h));
}
