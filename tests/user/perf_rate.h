/* The full sample rate with no lowering, for a program whose samples come
 * in quick succession: on a loaded host the overflow interrupts look slow,
 * the kernel lowers the rate (the lowering stays for later programs), and
 * a second sample in one tick is throttled away. perf_full_rate_end puts
 * back the settings perf_full_rate_begin found. */
#ifndef PERF_RATE_H
#define PERF_RATE_H

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define PERF_RATE_FILE "/proc/sys/kernel/perf_event_max_sample_rate"
#define PERF_PERCENT_FILE "/proc/sys/kernel/perf_cpu_time_max_percent"

struct perf_rate_saved {
	char rate[32];
	char percent[32];
};

static inline void perf_full_rate_begin(struct perf_rate_saved *saved)
{
	saved->rate[0] = saved->percent[0] = 0;
	test_mount_unless(PERF_RATE_FILE, "/proc", 0555, "proc");
	CHECK(slurp_line(PERF_RATE_FILE, saved->rate, sizeof(saved->rate)) > 0);
	CHECK(slurp_line(PERF_PERCENT_FILE, saved->percent, sizeof(saved->percent)) > 0);
	CHECK(write_text(PERF_PERCENT_FILE, "0") == 0);
	CHECK(write_text(PERF_RATE_FILE, "100000") == 0);
}

static inline void perf_full_rate_end(const struct perf_rate_saved *saved)
{
	if (saved->rate[0])
		CHECK(write_text(PERF_RATE_FILE, saved->rate) == 0);
	if (saved->percent[0])
		CHECK(write_text(PERF_PERCENT_FILE, saved->percent) == 0);
}

#endif
