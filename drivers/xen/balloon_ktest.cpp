// The balloon against the stand-in hypervisor: pages lent to it and taken
// back toward a target, the target files of xen_memory0, a hypervisor
// that refuses to populate (limited retries stop, the back-off grows),
// and frames borrowed by grant users.
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_wait.h>
#include <varno/mm.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <varno/xen.h>
#include <varno/xen/balloon.h>
#include <varno/xen/xenbus.h>

#include "../../arch/x86/xen/standin/standin_memory.h"

extern "C" void xen_balloon_flush_worker(void);
extern "C" bool xen_balloon_worker_pending(void);

namespace {

bool balloon_up() { return xen_hvm_domain() && balloon_stats.current_pages; }

// The balloon back where it was when the scope ends: target and back-off
// limits restored, the worker run until the target is met.
class BalloonScope {
public:
	BalloonScope()
	    : target_(balloon_stats.target_pages), max_delay_(balloon_stats.max_schedule_delay),
	      max_retry_(balloon_stats.max_retry_count)
	{
	}
	~BalloonScope()
	{
		xen_standin_memory_refuse_populate(0);
		balloon_stats.max_schedule_delay = max_delay_;
		balloon_stats.max_retry_count = max_retry_;
		balloon_set_new_target(target_);
		ktest_wait_bounded([this] { return balloon_stats.current_pages == target_; });
	}
	BalloonScope(const BalloonScope &) = delete;
	BalloonScope &operator=(const BalloonScope &) = delete;
	unsigned long target() const { return target_; }

private:
	unsigned long target_, max_delay_, max_retry_;
};

constexpr unsigned long LEND = 1000; // pages: two batches of 512 and less

} // namespace

KTEST(xen_balloon, lends_pages_and_takes_them_back)
{
	if (!balloon_up())
		KT_SKIP("not a Xen guest");
	BalloonScope scope;
	const unsigned long start = balloon_stats.current_pages;
	const unsigned long taken = xen_standin_memory_taken();
	const unsigned long low = balloon_stats.balloon_low;
	const unsigned long decreases = xen_standin_decrease_calls();

	balloon_set_new_target(start - LEND);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == start - LEND; }));
	KT_EXPECT_EQ(balloon_stats.balloon_low, low + LEND);
	KT_EXPECT_EQ(xen_standin_memory_taken(), taken + LEND);
	// In batches of at most 512 pages.
	KT_EXPECT(xen_standin_decrease_calls() >= decreases + 2);
	KT_EXPECT_EQ(balloon_stats.retry_count, 1ul);

	balloon_set_new_target(start);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == start; }));
	KT_EXPECT_EQ(balloon_stats.balloon_low, low);
	KT_EXPECT_EQ(xen_standin_memory_taken(), taken);
}

KTEST(xen_balloon, target_files_read_back_what_was_written)
{
	if (!balloon_up())
		KT_SKIP("not a Xen guest");
	BalloonScope scope;
	KtestSysfsMount sys("/ktest_xen_balloon_sys");
	KT_ASSERT(sys.mounted());
	const char *dir = "/ktest_xen_balloon_sys/devices/system/xen_memory/xen_memory0/";
	char path[128], text[64];

	const unsigned long target_kb = (scope.target() - 256) * 4; // a megabyte less
	snprintf(path, sizeof(path), "%starget_kb", dir);
	snprintf(text, sizeof(text), "%lu\n", target_kb);
	KT_ASSERT(ktest_write_file(path, text, strlen(text), 0));
	KT_EXPECT_EQ(balloon_stats.target_pages, scope.target() - 256);
	snprintf(path, sizeof(path), "%starget", dir);
	long n = ktest_read_file(path, text, sizeof(text) - 1);
	KT_ASSERT(n > 0);
	text[n] = 0;
	char expect[64];
	snprintf(expect, sizeof(expect), "%llu\n", static_cast<unsigned long long>(target_kb) * 1024);
	KT_EXPECT_STREQ(text, expect);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == scope.target() - 256; }));

	// The byte target takes a size suffix.
	snprintf(text, sizeof(text), "%luK", (scope.target() - 512) * 4);
	KT_ASSERT(ktest_write_file(path, text, strlen(text), 0));
	KT_EXPECT_EQ(balloon_stats.target_pages, scope.target() - 512);

	snprintf(path, sizeof(path), "%sinfo/current_kb", dir);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == scope.target() - 512; }));
	n = ktest_read_file(path, text, sizeof(text) - 1);
	KT_ASSERT(n > 0);
	text[n] = 0;
	snprintf(expect, sizeof(expect), "%lu\n", (scope.target() - 512) * 4);
	KT_EXPECT_STREQ(text, expect);

	// The back-off counters read in hexadecimal.
	snprintf(path, sizeof(path), "%smax_schedule_delay", dir);
	n = ktest_read_file(path, text, sizeof(text) - 1);
	KT_ASSERT(n > 0);
	text[n] = 0;
	KT_EXPECT_STREQ(text, "20\n");
}

KTEST(xen_balloon, limited_retries_stop_when_populate_is_refused)
{
	if (!balloon_up())
		KT_SKIP("not a Xen guest");
	BalloonScope scope;
	const unsigned long start = balloon_stats.current_pages;
	balloon_set_new_target(start - 64);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == start - 64; }));

	balloon_stats.max_schedule_delay = 1;
	balloon_stats.max_retry_count = 3;
	xen_standin_memory_refuse_populate(~0ul);
	const unsigned long calls = xen_standin_populate_calls();
	balloon_set_new_target(start);
	// Three refused attempts, then the worker gives up.
	KT_ASSERT(ktest_wait_bounded([&] { return xen_standin_populate_calls() >= calls + 3; }));
	KT_ASSERT(ktest_wait_bounded([] { return !xen_balloon_worker_pending(); }));
	xen_balloon_flush_worker();
	KT_EXPECT_EQ(xen_standin_populate_calls(), calls + 3);
	KT_EXPECT_EQ(balloon_stats.current_pages, start - 64);
	KT_EXPECT_EQ(balloon_stats.retry_count, 1ul);
	KT_EXPECT_EQ(balloon_stats.schedule_delay, 1ul);
	// The scope lets populate through again and takes the pages back.
}

KTEST(xen_balloon, unlimited_retries_grow_the_delay)
{
	if (!balloon_up())
		KT_SKIP("not a Xen guest");
	BalloonScope scope;
	const unsigned long start = balloon_stats.current_pages;
	balloon_set_new_target(start - 16);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == start - 16; }));

	balloon_stats.max_schedule_delay = 2;
	balloon_stats.max_retry_count = 0;
	xen_standin_memory_refuse_populate(~0ul);
	const unsigned long calls = xen_standin_populate_calls();
	balloon_set_new_target(start);
	// After the first refusal the delay is 2 seconds, the cap; it stays.
	KT_ASSERT(ktest_wait_bounded([&] { return xen_standin_populate_calls() >= calls + 2; }));
	KT_EXPECT_EQ(balloon_stats.schedule_delay, 2ul);
	KT_EXPECT(balloon_stats.retry_count >= 2ul);
	KT_EXPECT(xen_balloon_worker_pending());
	// Let populate through: the next attempt succeeds and resets both.
	xen_standin_memory_refuse_populate(0);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == start; }));
	KT_EXPECT_EQ(balloon_stats.retry_count, 1ul);
	KT_EXPECT_EQ(balloon_stats.schedule_delay, 1ul);
}

KTEST(xen_balloon, borrowed_frames_come_back)
{
	if (!balloon_up())
		KT_SKIP("not a Xen guest");
	BalloonScope scope;
	const unsigned long start = balloon_stats.current_pages;
	const unsigned long taken = xen_standin_memory_taken();
	struct page *pages[4] = {};
	// The balloon is empty: it inflates by what is asked.
	KT_ASSERT_EQ(alloc_xenballooned_pages(4, pages, false), 0);
	for (int i = 0; i < 4; i++) {
		KT_EXPECT(pages[i] != nullptr);
		KT_EXPECT(xen_standin_frame_taken(page_to_pfn(pages[i])));
		for (int j = 0; j < i; j++)
			KT_EXPECT(pages[i] != pages[j]);
	}
	KT_EXPECT_EQ(xen_standin_memory_taken(), taken + 4);
	KT_EXPECT_EQ(balloon_stats.current_pages, start - 4);

	free_xenballooned_pages(4, pages);
	// Back in the balloon, and the worker takes them back to the target.
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == start; }));
	KT_EXPECT_EQ(xen_standin_memory_taken(), taken);
}

KTEST(xen_balloon, store_target_moves_the_balloon)
{
	if (!balloon_up())
		KT_SKIP("not a Xen guest");
	if (!xenstored_ready)
		KT_SKIP("no store on this boot");
	BalloonScope scope;
	const unsigned long start = balloon_stats.current_pages;
	// The toolstack writes kilobytes.
	KT_ASSERT_EQ(xenbus_printf(XBT_NIL, "memory", "target", "%llu",
				   static_cast<unsigned long long>(start - 128) * 4),
		     0);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.target_pages == start - 128; }));
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == start - 128; }));
	// A value that is no number changes nothing.
	KT_ASSERT_EQ(xenbus_write(XBT_NIL, "memory", "target", "lots"), 0);
	KT_ASSERT_EQ(xenbus_printf(XBT_NIL, "memory", "target", "%llu", static_cast<unsigned long long>(start) * 4), 0);
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.target_pages == start; }));
	KT_ASSERT(ktest_wait_bounded([&] { return balloon_stats.current_pages == start; }));
	xenbus_rm(XBT_NIL, "memory", "target");
}
