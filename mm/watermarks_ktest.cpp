// The handlers of the watermark and reserve files: only a written value
// counts as the user's, the ratio table is taken whole or entry by entry up
// to a refused one, and reads recompute without storing.
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/vm_sysctl.h>

#include "internal.h"

extern "C" int sysctl_min_unmapped_ratio;

namespace {

int zero_limit = 0;

// Calls a handler on a kernel buffer as a file access at pos would.
int call_handler(proc_handler_fn *handler, void *data, int maxlen, int write, char *text, size_t *len, loff_t pos)
{
	struct ctl_table table = {};
	table.procname = "ktest";
	table.data = data;
	table.maxlen = maxlen;
	table.mode = 0644;
	table.proc_handler = handler;
	table.extra1 = &zero_limit;
	KernelAddrLimitGuard kernel_buffers;
	return handler(&table, write, text, len, &pos);
}

int write_text(proc_handler_fn *handler, void *data, int maxlen, const char *text)
{
	char buf[32];
	strlcpy(buf, text, sizeof(buf));
	size_t len = strlen(buf);
	return call_handler(handler, data, maxlen, 1, buf, &len, 0);
}

int read_text(proc_handler_fn *handler, void *data, int maxlen)
{
	char buf[64];
	size_t len = sizeof(buf) - 1;
	return call_handler(handler, data, maxlen, 0, buf, &len, 0);
}

constexpr int race_rounds = 300;
// The ratio the writer leaves last; the reads must not put another back.
constexpr int last_unmapped_ratio = 3;

struct ratio_writer {
	struct completion done;
	int failures;
};

// Writes ratios of 0 (allowed) and back, and changes min_unmapped_ratio,
// while the test reads both files.
int ratio_writer_fn(void *data)
{
	auto *w = static_cast<struct ratio_writer *>(data);
	for (int i = 0; i < race_rounds; i++) {
		if (write_text(lowmem_reserve_ratio_sysctl_handler, sysctl_lowmem_reserve_ratio,
			       sizeof(sysctl_lowmem_reserve_ratio), "0 0 0\n") ||
		    write_text(lowmem_reserve_ratio_sysctl_handler, sysctl_lowmem_reserve_ratio,
			       sizeof(sysctl_lowmem_reserve_ratio), "256 256 32\n") ||
		    write_text(sysctl_min_unmapped_ratio_sysctl_handler, &sysctl_min_unmapped_ratio, sizeof(int),
			       i % 2 ? "7\n" : "5\n"))
			w->failures++;
		// Kernel code is not preempted: let the reading side run.
		cond_resched();
	}
	char last[8];
	snprintf(last, sizeof(last), "%d\n", last_unmapped_ratio);
	if (write_text(sysctl_min_unmapped_ratio_sysctl_handler, &sysctl_min_unmapped_ratio, sizeof(int), last))
		w->failures++;
	complete(&w->done);
	return 0;
}

} // namespace

KTEST(watermarks, reads_racing_ratio_writes_neither_divide_by_zero_nor_restore_an_old_ratio)
{
	int saved[MAX_NR_ZONES - 1];
	memcpy(saved, sysctl_lowmem_reserve_ratio, sizeof(saved));
	const int saved_unmapped = sysctl_min_unmapped_ratio;
	ScopeExit restore([&] {
		memcpy(sysctl_lowmem_reserve_ratio, saved, sizeof(saved));
		lowmem_reserve_ratio_accessed();
		min_unmapped_ratio_written(saved_unmapped);
	});

	struct ratio_writer w = {};
	init_completion(&w.done);
	struct task_struct *t = kthread_run(ratio_writer_fn, &w, "ktest-ratios");
	KT_ASSERT(!IS_ERR(t));
	int read_failures = 0;
	do {
		if (read_text(lowmem_reserve_ratio_sysctl_handler, sysctl_lowmem_reserve_ratio, sizeof(saved)) ||
		    read_text(sysctl_min_unmapped_ratio_sysctl_handler, &sysctl_min_unmapped_ratio, sizeof(int)))
			read_failures++;
		cond_resched();
	} while (!completion_done(&w.done));
	wait_for_completion(&w.done);
	KT_EXPECT_EQ(read_failures, 0);
	KT_EXPECT_EQ(w.failures, 0);

	KT_EXPECT_EQ(sysctl_min_unmapped_ratio, last_unmapped_ratio);
	struct zone *zone;
	for_each_zone(zone)
		KT_EXPECT_EQ(zone->min_unmapped_pages,
			     zone->managed_pages * static_cast<unsigned long>(last_unmapped_ratio) / 100);
	for (int i = 0; i < MAX_NR_ZONES - 1; i++)
		KT_EXPECT_EQ(sysctl_lowmem_reserve_ratio[i], i < 2 ? 256 : 32);
}

KTEST(watermarks, empty_or_dropped_min_free_kbytes_write_is_not_the_users_value)
{
	const int saved_min = min_free_kbytes;
	const int saved_user = user_min_free_kbytes;
	const int saved_strict = sysctl_writes_strict;
	ScopeExit restore([&] {
		sysctl_writes_strict = saved_strict;
		min_free_kbytes_written(saved_min);
		user_min_free_kbytes = saved_user;
	});
	sysctl_writes_strict = 1;

	static const struct {
		const char *text;
		size_t len;
		loff_t pos;
	} cases[] = {
		{"", 0, 0},	  // nothing written
		{"4096\n", 5, 3}, // strict mode drops a write past the start
	};
	for (const auto &c : cases) {
		user_min_free_kbytes = -1;
		char text[16];
		strlcpy(text, c.text, sizeof(text));
		size_t len = c.len;
		KT_ASSERT_EQ(call_handler(min_free_kbytes_sysctl_handler, &min_free_kbytes, sizeof(int), 1, text, &len,
					  c.pos),
			     0);
		KT_EXPECT_EQ(user_min_free_kbytes, -1);
		KT_EXPECT_EQ(min_free_kbytes, saved_min);
	}

	// A value that parses is the user's, even the one already set.
	user_min_free_kbytes = -1;
	char text[16];
	snprintf(text, sizeof(text), "%d\n", saved_min);
	size_t len = strlen(text);
	KT_ASSERT_EQ(call_handler(min_free_kbytes_sysctl_handler, &min_free_kbytes, sizeof(int), 1, text, &len, 0), 0);
	KT_EXPECT_EQ(user_min_free_kbytes, saved_min);
}

KTEST(watermarks, lowmem_reserve_ratio_write_keeps_entries_parsed_before_a_refused_one)
{
	int saved[MAX_NR_ZONES - 1];
	memcpy(saved, sysctl_lowmem_reserve_ratio, sizeof(saved));
	ScopeExit restore([&] {
		memcpy(sysctl_lowmem_reserve_ratio, saved, sizeof(saved));
		lowmem_reserve_ratio_accessed();
	});

	static const struct {
		const char *text;
		int ret;
		int expect[MAX_NR_ZONES - 1];
	} cases[] = {
		{"128 64 16\n", 0, {128, 64, 16}},
		{"0 256 32\n", 0, {1, 256, 32}}, // a 0 stands for 1 once reserves are computed
		{"8 x 4\n", -EINVAL, {8, 256, 32}},
		{"x\n", -EINVAL, {8, 256, 32}},
	};
	for (const auto &c : cases) {
		char text[32];
		strlcpy(text, c.text, sizeof(text));
		size_t len = strlen(text);
		KT_EXPECT_EQ(call_handler(lowmem_reserve_ratio_sysctl_handler, sysctl_lowmem_reserve_ratio,
					  sizeof(saved), 1, text, &len, 0),
			     c.ret);
		for (int i = 0; i < MAX_NR_ZONES - 1; i++)
			KT_EXPECT_EQ(sysctl_lowmem_reserve_ratio[i], c.expect[i]);
	}

	// The reserves follow the table: DMA's reserve against DMA32 requests
	// is DMA32's managed pages over the DMA entry.
	struct zone *dma = NODE_DATA(0)->node_zones + ZONE_DMA;
	struct zone *dma32 = NODE_DATA(0)->node_zones + ZONE_DMA32;
	KT_EXPECT_EQ(dma->lowmem_reserve[ZONE_DMA32], dma32->managed_pages / 8);

	char out[64] = {};
	size_t len = sizeof(out) - 1;
	KT_ASSERT_EQ(call_handler(lowmem_reserve_ratio_sysctl_handler, sysctl_lowmem_reserve_ratio, sizeof(saved), 0,
				  out, &len, 0),
		     0);
	KT_EXPECT_STREQ(out, "8\t256\t32\n");
}

KTEST(watermarks, min_unmapped_ratio_read_recomputes_every_zone_without_storing)
{
	const int ratio = sysctl_min_unmapped_ratio;
	struct zone *zone;
	for_each_zone(zone)
		zone->min_unmapped_pages = 0;
	char out[16] = {};
	size_t len = sizeof(out) - 1;
	KT_ASSERT_EQ(call_handler(sysctl_min_unmapped_ratio_sysctl_handler, &sysctl_min_unmapped_ratio, sizeof(int),
				  0, out, &len, 0),
		     0);
	KT_EXPECT_EQ(sysctl_min_unmapped_ratio, ratio);
	for_each_zone(zone)
		KT_EXPECT_EQ(zone->min_unmapped_pages,
			     zone->managed_pages * static_cast<unsigned long>(ratio) / 100);
}
