// Clock read figures, asked for by name (ktest=timekeeping_bench.clock_reads)
// and printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/timekeeping.h>

namespace {

template <typename Read>
void measure(const char *what, Read read)
{
	printk("bench: %s: %llu instructions per call\n", what, ktest_bench_cost(read));
}

} // namespace

KTEST_MANUAL(timekeeping_bench, clock_reads)
{
	struct k_clock *kc = clockid_to_kclock(CLOCK_MONOTONIC);
	KT_ASSERT(kc != nullptr);
	measure("clock_gettime(CLOCK_MONOTONIC) kernel side", [kc] {
		struct timespec ts;
		kc->clock_get(CLOCK_MONOTONIC, &ts);
	});
	measure("ktime_get", [] { (void)ktime_get(); });
	measure("current_kernel_time", [] { (void)current_kernel_time(); });
	KT_EXPECT(true);
}
