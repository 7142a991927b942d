// Dirty limits as the tunables set them: the thresholds follow the ratio
// or byte form last written, the other form is cleared, bad values are
// refused and change nothing, and the hard limit and the per-processor
// rate limit follow a new hard limit. And the guest instructions of a
// buffered write at the dirty set point, printed.
#include <asm/timex.h>
#include <trace/events/writeback.h>
#include <varno/backing-dev.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/sched/signal.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/sysctl.h>
#include <varno/vm_sysctl.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

#include "dirty_rules.h"
#include "ktest_page_cache.h"

namespace {

// Puts the four threshold tunables back as they were.
class SavedDirtySettings {
public:
	SavedDirtySettings()
		: bg_ratio_(dirty_background_ratio), bg_bytes_(dirty_background_bytes), ratio_(vm_dirty_ratio),
		  bytes_(vm_dirty_bytes)
	{
	}
	~SavedDirtySettings()
	{
		dirty_background_ratio = bg_ratio_;
		dirty_background_bytes = bg_bytes_;
		vm_dirty_ratio = ratio_;
		vm_dirty_bytes = bytes_;
		writeback_set_ratelimit();
	}
	SavedDirtySettings(const SavedDirtySettings &) = delete;
	SavedDirtySettings &operator=(const SavedDirtySettings &) = delete;

private:
	int bg_ratio_;
	unsigned long bg_bytes_;
	int ratio_;
	unsigned long bytes_;
};

// Writes text to a tunable through its handler, as a write of the file
// would; the handler's result.
int write_tunable(proc_handler_fn *handler, void *data, int maxlen, const char *text)
{
	struct ctl_table t = {};
	t.data = data;
	t.maxlen = maxlen;
	t.mode = 0644;
	char buf[32];
	strlcpy(buf, text, sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	return handler(&t, 1, reinterpret_cast<void __user *>(buf), &len, &pos);
}

int write_ratio(proc_handler_fn *handler, int *data, const char *text)
{
	return write_tunable(handler, data, sizeof(int), text);
}

int write_bytes(proc_handler_fn *handler, unsigned long *data, const char *text)
{
	return write_tunable(handler, data, sizeof(unsigned long), text);
}

} // namespace

KTEST(dirty_limits, thresholds_follow_the_tunable_last_written)
{
	SavedDirtySettings saved;
	KtestPrivateFiles files; // kernel buffers pass as the user's
	unsigned long bg, dirty;

	KT_ASSERT_EQ(write_bytes(dirty_bytes_handler, &vm_dirty_bytes, "1048576"), 0);
	KT_EXPECT_EQ(vm_dirty_ratio, 0);
	KT_ASSERT_EQ(write_bytes(dirty_background_bytes_handler, &dirty_background_bytes, "524288"), 0);
	KT_EXPECT_EQ(dirty_background_ratio, 0);
	global_dirty_limits(&bg, &dirty);
	KT_EXPECT_EQ(dirty, 256ul);
	KT_EXPECT_EQ(bg, 128ul);
	// The new hard limit at once, and the processors' rate limit with it.
	KT_EXPECT_EQ(global_dirty_limit, 256ul);

	// Background above the hard limit: half the hard limit.
	KT_ASSERT_EQ(write_bytes(dirty_background_bytes_handler, &dirty_background_bytes, "4194304"), 0);
	global_dirty_limits(&bg, &dirty);
	KT_EXPECT_EQ(bg, 128ul);

	// Bad values are refused and change nothing.
	struct BadWrite {
		const char *name;
		proc_handler_fn *handler;
		bool ratio;
		const char *text;
	};
	const BadWrite bad[] = {
		{"dirty_ratio", dirty_ratio_handler, true, "101"},
		{"dirty_ratio", dirty_ratio_handler, true, "-1"},
		{"dirty_background_ratio", dirty_background_ratio_handler, true, "1000"},
		{"dirty_bytes", dirty_bytes_handler, false, "8191"},
		{"dirty_bytes", dirty_bytes_handler, false, "-8192"},
		{"dirty_background_bytes", dirty_background_bytes_handler, false, "0"},
		{"dirty_ratio", dirty_ratio_handler, true, "ten"},
	};
	for (const BadWrite &b : bad) {
		int ratio_value = 7;
		unsigned long bytes_value = 7;
		const int ret = b.ratio ? write_ratio(b.handler, &ratio_value, b.text)
					: write_bytes(b.handler, &bytes_value, b.text);
		if (ret != -EINVAL)
			printk("dirty_limits: %s=%s answered %d\n", b.name, b.text, ret);
		KT_EXPECT_EQ(ret, -EINVAL);
	}
	KT_EXPECT_EQ(vm_dirty_bytes, 1048576ul);
	KT_EXPECT_EQ(dirty_background_bytes, 4194304ul);

	// Writing the ratio the hard limit already had (0) keeps the bytes.
	KT_ASSERT_EQ(write_ratio(dirty_ratio_handler, &vm_dirty_ratio, "0"), 0);
	KT_EXPECT_EQ(vm_dirty_bytes, 1048576ul);

	// Ratios again: a share of dirtyable memory.
	KT_ASSERT_EQ(write_ratio(dirty_ratio_handler, &vm_dirty_ratio, "40"), 0);
	KT_EXPECT_EQ(vm_dirty_bytes, 0ul);
	KT_ASSERT_EQ(write_ratio(dirty_background_ratio_handler, &dirty_background_ratio, "5"), 0);
	KT_EXPECT_EQ(dirty_background_bytes, 0ul);
	const unsigned long dirtyable = global_dirtyable_memory();
	global_dirty_limits(&bg, &dirty);
	// Free memory moves under the test: within 1 % of what it was.
	const unsigned long want = 40 * dirtyable / 100;
	KT_EXPECT(dirty + want / 100 + 1 >= want && dirty <= want + want / 100 + 1);
	KT_EXPECT(bg * 8 <= dirty + 8 && bg * 8 + 16 >= dirty);
}

namespace {

int bench_writepage(struct page *page, struct writeback_control *)
{
	unlock_page(page);
	return 0;
}

const struct address_space_operations bench_aops = {
	.writepage = bench_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

// A file on a device of its own that accounts dirty pages and is never
// registered, so no flusher writes its pages behind the test's back.
class DirtyFile {
public:
	DirtyFile()
	{
		if (bdi_init(&bdi_))
			return;
		bdi_.name = "dirty-bench";
		inode_ = ktest_cache_inode(&bench_aops, &bdi_, 0);
		if (!inode_)
			return;
		// Already marked dirty: dirtying a page does not list the inode.
		inode_->i_state = I_DIRTY_PAGES;
		ok_ = true;
	}
	~DirtyFile()
	{
		ktest_cache_inode_free(inode_);
		bdi_destroy(&bdi_);
	}
	DirtyFile(const DirtyFile &) = delete;
	DirtyFile &operator=(const DirtyFile &) = delete;

	bool ok() const { return ok_; }
	struct address_space *mapping() const { return &inode_->i_data; }
	struct backing_dev_info *bdi() { return &bdi_; }

	// A 4 KiB buffered write of page index: the page, its data, dirty.
	bool write(pgoff_t index)
	{
		struct page *page = grab_cache_page_write_begin(mapping(), index, 0);
		if (!page)
			return false;
		memset(page_address(page), static_cast<int>(index), PAGE_SIZE);
		SetPageUptodate(page);
		set_page_dirty(page);
		unlock_page(page);
		page_cache_release(page);
		balance_dirty_pages_ratelimited(mapping());
		return true;
	}

	// Page index written back at once: clean again.
	bool clean(pgoff_t index)
	{
		struct page *page = find_lock_page(mapping(), index);
		if (!page)
			return false;
		const bool was_dirty = clear_page_dirty_for_io(page);
		unlock_page(page);
		page_cache_release(page);
		return was_dirty;
	}

	// Page index handed to a device that never ends its writeback, until
	// end_writeback.
	bool start_writeback(pgoff_t index)
	{
		struct page *page = find_lock_page(mapping(), index);
		if (!page)
			return false;
		const bool started = clear_page_dirty_for_io(page) && !test_set_page_writeback(page);
		unlock_page(page);
		page_cache_release(page);
		return started;
	}

	void end_writeback(pgoff_t index)
	{
		struct page *page = find_get_page(mapping(), index);
		if (!page)
			return;
		if (PageWriteback(page))
			end_page_writeback(page);
		page_cache_release(page);
	}

private:
	struct backing_dev_info bdi_ = {};
	struct inode *inode_ = nullptr;
	bool ok_ = false;
};

} // namespace

// Guest instructions per 4 KiB buffered write (page, copy, dirtying and the
// throttle's checks) with dirty memory at the set point, on a device fast
// enough that no pause falls due; asked for by name
// (ktest=dirty_bench.buffered_write_at_the_set_point) and printed, never
// judged: under QEMU's -icount the time-stamp counter counts instructions.
KTEST_MANUAL(dirty_bench, buffered_write_at_the_set_point)
{
	constexpr unsigned long dirty_pages = 2048, measured = 1024;
	SavedDirtySettings saved;
	DirtyFile f;
	KT_ASSERT(f.ok());
	for (unsigned long i = 0; i < dirty_pages; i++)
		KT_ASSERT(f.write(i));
	// Hard limit at 8/7 of what is dirty now and background at half of
	// it: the set point (7/8 of the limit) is where dirty memory stands.
	const unsigned long nr_dirty = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK);
	const unsigned long thresh = nr_dirty * 8 / 7;
	vm_dirty_ratio = 0;
	vm_dirty_bytes = thresh * PAGE_SIZE;
	dirty_background_ratio = 0;
	dirty_background_bytes = thresh / 2 * PAGE_SIZE;
	writeback_set_ratelimit();
	// The device writes far faster than the test dirties.
	f.bdi()->write_bandwidth = f.bdi()->avg_write_bandwidth = 1UL << 24;
	f.bdi()->dirty_ratelimit = f.bdi()->balanced_dirty_ratelimit = 1UL << 24;
	f.bdi()->bw_time_stamp = jiffies;

	// Each write is matched by an old page cleaned, as the device would,
	// so dirty memory stays at the set point; the cleaning is not counted.
	u64 ticks = 0;
	for (unsigned long i = 0; i < measured; i++) {
		const u64 start = get_cycles();
		const bool written = f.write(dirty_pages + i);
		ticks += get_cycles() - start;
		KT_ASSERT(written);
		KT_ASSERT(f.clean(i));
	}
	printk("bench: buffered 4 KiB write at the dirty set point: %llu instructions per write\n",
	       static_cast<unsigned long long>(ticks / measured));
}

namespace {

// Pages of a file held under writeback that never finishes, with the hard
// dirty limit at two pages, for as long as this lives.
class StuckWriteback {
public:
	static constexpr pgoff_t PAGES = 48;

	StuckWriteback()
	{
		if (!file_.ok())
			return;
		// Written under the usual limits: under the low one the writer
		// would wait for these very pages.
		for (pgoff_t i = 0; i < PAGES; i++)
			if (!file_.write(i) || !file_.start_writeback(i))
				return;
		vm_dirty_ratio = 0;
		vm_dirty_bytes = 2 * PAGE_SIZE;
		dirty_background_bytes = 0;
		dirty_background_ratio = 10;
		writeback_set_ratelimit();
		// The counts reclaim reads, with this processor's share folded
		// in (another's may lag by its small per-processor threshold).
		refresh_cpu_vm_stats();
		ok_ = true;
	}
	~StuckWriteback()
	{
		for (pgoff_t i = 0; i < PAGES; i++)
			file_.end_writeback(i);
	}
	StuckWriteback(const StuckWriteback &) = delete;
	StuckWriteback &operator=(const StuckWriteback &) = delete;

	bool ok() const { return ok_; }
	DirtyFile &file() { return file_; }

private:
	SavedDirtySettings saved_; // put back after the pages are released
	DirtyFile file_;
	bool ok_ = false;
};

// Marks the running task as the out-of-memory killer's victim while this
// lives.
class AsOomVictim {
public:
	AsOomVictim() { set_tsk_thread_flag(current, TIF_MEMDIE); }
	~AsOomVictim() { clear_tsk_thread_flag(current, TIF_MEMDIE); }
	AsOomVictim(const AsOomVictim &) = delete;
	AsOomVictim &operator=(const AsOomVictim &) = delete;
};

} // namespace

// Reclaim's writeback throttle with far more pages under writeback than
// the limit allows, none of which will ever finish: it gives up once a
// period passes with no page done (it used to wait for ever, so a task in
// reclaim, the killer's victim among them, never came back and the
// out-of-memory killer was never called again). A victim does not wait.
KTEST(dirty_throttle, reclaim_does_not_wait_for_writeback_that_cannot_finish)
{
	StuckWriteback stuck;
	KT_ASSERT(stuck.ok());
	// Far over the limit (two pages and a tenth).
	KT_ASSERT(global_page_state(NR_WRITEBACK) > StuckWriteback::PAGES / 2);
	const gfp_t masks[] = {GFP_KERNEL, GFP_NOFS, GFP_NOIO};
	for (gfp_t mask : masks)
		throttle_vm_writeout(mask);
	AsOomVictim victim;
	throttle_vm_writeout(GFP_KERNEL);
	KT_EXPECT_EQ(atomic_long_read(&stuck.file().bdi()->bdi_stat[BDI_WRITEBACK]),
		     static_cast<long>(StuckWriteback::PAGES));
}

// A writer far over the limit whose device's pages cannot drain is paused
// for ever, unless it is dying: the killer's victim is never held back.
KTEST(dirty_throttle, the_killers_victim_is_not_paused)
{
	StuckWriteback stuck;
	KT_ASSERT(stuck.ok());
	AsOomVictim victim;
	struct task_struct *tsk = current;
	const unsigned int saved_pause = tsk->nr_dirtied_pause;
	// The next dirtied page is checked.
	tsk->nr_dirtied = 0;
	tsk->nr_dirtied_pause = 1;
	KT_EXPECT(stuck.file().write(StuckWriteback::PAGES));
	KT_EXPECT_EQ(tsk->nr_dirtied, 0u);
	tsk->nr_dirtied_pause = saved_pause;
}

namespace {

struct dirty_page_seen {
	struct page *page;
	struct address_space *mapping;
	unsigned long count;
};

void note_dirty_page(void *data, struct page *page, struct address_space *mapping)
{
	auto *seen = static_cast<dirty_page_seen *>(data);
	if (mapping != seen->mapping)
		return;
	seen->page = page;
	seen->count++;
}

} // namespace

// A probe attached to the page-dirtying event sees each page of the file
// as it is dirtied, with its mapping; once detached it sees no more.
KTEST(writeback, dirtying_a_page_reaches_an_attached_probe)
{
	DirtyFile f;
	KT_ASSERT(f.ok());
	dirty_page_seen seen = {nullptr, f.mapping(), 0};
	{
		KT_ASSERT_EQ(trace_writeback_dirty_page.register_probe(note_dirty_page, &seen), 0);
		KT_EXPECT(f.write(3));
		KT_EXPECT_EQ(trace_writeback_dirty_page.unregister_probe(note_dirty_page, &seen), 0);
	}
	KT_EXPECT_EQ(seen.count, 1UL);
	KT_ASSERT(seen.page != nullptr);
	KT_EXPECT_EQ(seen.page->index, 3UL);
	KT_EXPECT(f.write(4));
	KT_EXPECT_EQ(seen.count, 1UL);
	KT_EXPECT(f.clean(3));
	KT_EXPECT(f.clean(4));
}

// ---- The writeback walk of a mapping ----

namespace {

// What the recording writepage saw and does: the indices it was handed in
// order, the index it fails on, whether it gives pages up (redirtying
// them), and a page it dirties while the pass runs.
struct walk_log {
	pgoff_t written[16];
	unsigned count;
	pgoff_t fail_at;
	bool give_up;
	struct page *dirty_meanwhile;
};
walk_log wlog;

int recording_writepage(struct page *page, struct writeback_control *wbc)
{
	if (wlog.count < 16)
		wlog.written[wlog.count++] = page->index;
	if (wlog.dirty_meanwhile) {
		set_page_dirty(wlog.dirty_meanwhile);
		wlog.dirty_meanwhile = nullptr;
	}
	if (page->index == wlog.fail_at) {
		unlock_page(page);
		return -EIO;
	}
	if (wlog.give_up) {
		redirty_page_for_writepage(wbc, page);
		unlock_page(page);
		return 0;
	}
	// Written at once: under writeback and done again.
	test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

const struct address_space_operations walk_aops = {
	.writepage = recording_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

// A file like DirtyFile whose writepage records the walk.
class WalkFile {
public:
	WalkFile()
	{
		wlog = {};
		wlog.fail_at = ~0UL;
		if (bdi_init(&bdi_))
			return;
		bdi_.name = "walk-test";
		inode_ = ktest_cache_inode(&walk_aops, &bdi_, 1 << 20);
		if (!inode_)
			return;
		inode_->i_state = I_DIRTY_PAGES;
		ok_ = true;
	}
	~WalkFile()
	{
		ktest_cache_inode_free(inode_);
		bdi_destroy(&bdi_);
	}
	WalkFile(const WalkFile &) = delete;
	WalkFile &operator=(const WalkFile &) = delete;

	bool ok() const { return ok_; }
	struct address_space *mapping() const { return &inode_->i_data; }
	long stat(enum bdi_stat_item item) { return atomic_long_read(&bdi_.bdi_stat[item]); }

	// Page index cached and up to date, dirty when asked: its reference
	// (the cache keeps one more), or null.
	struct page *page(pgoff_t index, bool dirty)
	{
		struct page *page = grab_cache_page_write_begin(mapping(), index, 0);
		if (!page)
			return nullptr;
		SetPageUptodate(page);
		if (dirty)
			set_page_dirty(page);
		unlock_page(page);
		return page;
	}
	bool dirty(pgoff_t index)
	{
		struct page *p = page(index, true);
		if (p)
			page_cache_release(p);
		return p != nullptr;
	}
	bool is_dirty(pgoff_t index)
	{
		struct page *p = find_get_page(mapping(), index);
		const bool d = p && PageDirty(p);
		if (p)
			page_cache_release(p);
		return d;
	}

private:
	struct backing_dev_info bdi_ = {};
	struct inode *inode_ = nullptr;
	bool ok_ = false;
};

struct writeback_control cyclic_pass(long nr_to_write)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = nr_to_write;
	wbc.range_cyclic = 1;
	return wbc;
}

} // namespace

// A cyclic pass allowed one page writes exactly one and leaves the
// mapping's writeback index at it; the next pass starts there, finds it
// clean and goes on to the next dirty page.
KTEST(writeback, cyclic_pass_of_one_page_resumes_where_it_stopped)
{
	WalkFile f;
	KT_ASSERT(f.ok());
	KT_ASSERT(f.dirty(3) && f.dirty(7));
	struct writeback_control wbc = cyclic_pass(1);
	KT_EXPECT_EQ(do_writepages(f.mapping(), &wbc), 0);
	KT_EXPECT_EQ(wlog.count, 1u);
	KT_EXPECT_EQ(wlog.written[0], 3UL);
	KT_EXPECT_EQ(f.mapping()->writeback_index, 3UL);
	KT_EXPECT(!f.is_dirty(3) && f.is_dirty(7));
	wbc = cyclic_pass(1);
	KT_EXPECT_EQ(do_writepages(f.mapping(), &wbc), 0);
	KT_EXPECT_EQ(wlog.count, 2u);
	KT_EXPECT_EQ(wlog.written[1], 7UL);
	KT_EXPECT_EQ(f.mapping()->writeback_index, 7UL);
	// Nothing left to write: a pass of none changes nothing.
	wbc = cyclic_pass(0);
	KT_EXPECT_EQ(do_writepages(f.mapping(), &wbc), 0);
	KT_EXPECT_EQ(wlog.count, 2u);
}

// A cyclic pass starting at 100 writes from there up, then wraps to the
// pages below 100, and stops.
KTEST(writeback, cyclic_pass_wraps_around_once)
{
	WalkFile f;
	KT_ASSERT(f.ok());
	KT_ASSERT(f.dirty(2) && f.dirty(99) && f.dirty(100) && f.dirty(150));
	f.mapping()->writeback_index = 100;
	struct writeback_control wbc = cyclic_pass(LONG_MAX);
	KT_EXPECT_EQ(do_writepages(f.mapping(), &wbc), 0);
	KT_ASSERT_EQ(wlog.count, 4u);
	KT_EXPECT_EQ(wlog.written[0], 100UL);
	KT_EXPECT_EQ(wlog.written[1], 150UL);
	KT_EXPECT_EQ(wlog.written[2], 2UL);
	KT_EXPECT_EQ(wlog.written[3], 99UL);
	KT_EXPECT_EQ(f.mapping()->writeback_index, 99UL);
}

// A writepage failure on page 5 ends the pass with its error, leaves the
// writeback index just past the failing page and the error in the
// mapping for a later fsync.
KTEST(writeback, failing_writepage_ends_the_pass_past_its_page)
{
	WalkFile f;
	KT_ASSERT(f.ok());
	KT_ASSERT(f.dirty(4) && f.dirty(5) && f.dirty(6));
	wlog.fail_at = 5;
	struct writeback_control wbc = cyclic_pass(LONG_MAX);
	KT_EXPECT_EQ(do_writepages(f.mapping(), &wbc), -EIO);
	KT_EXPECT_EQ(wlog.count, 2u);
	KT_EXPECT_EQ(f.mapping()->writeback_index, 6UL);
	KT_EXPECT(f.is_dirty(6));
	KT_EXPECT_EQ(filemap_check_errors(f.mapping()), -EIO);
}

// A data-integrity pass writes what was dirty when it tagged the range:
// a page dirtied while it runs waits for the next pass.
KTEST(writeback, integrity_pass_skips_pages_dirtied_after_tagging)
{
	WalkFile f;
	KT_ASSERT(f.ok());
	KT_ASSERT(f.dirty(0));
	struct page *later = f.page(1, false);
	KT_ASSERT(later);
	wlog.dirty_meanwhile = later;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	KT_EXPECT_EQ(do_writepages(f.mapping(), &wbc), 0);
	KT_EXPECT_EQ(wlog.count, 1u);
	KT_EXPECT_EQ(wlog.written[0], 0UL);
	KT_EXPECT(PageDirty(later));
	KT_EXPECT(!mapping_tagged(f.mapping(), PAGECACHE_TAG_TOWRITE));
	page_cache_release(later);

	// Tagging covers the dirty pages of the range, and only those.
	KT_ASSERT(f.dirty(8) && f.dirty(9));
	tag_pages_for_writeback(f.mapping(), 2, 8);
	pgoff_t index = 0;
	struct page *got[4];
	KT_ASSERT_EQ(find_get_pages_tag(f.mapping(), &index, PAGECACHE_TAG_TOWRITE, 4, got), 1U);
	KT_EXPECT_EQ(got[0]->index, 8UL);
	page_cache_release(got[0]);
}

// A writepage that gives its page up leaves it dirty and counted dirty
// once: the dirtying counts stay those of the first dirtying, and the
// pass counts the page as skipped. Dirtying a dirty page, or cancelling a
// clean one, changes no counter.
KTEST(writeback, redirtied_page_is_counted_once)
{
	WalkFile f;
	KT_ASSERT(f.ok());
	const long dirtied = f.stat(BDI_DIRTIED), reclaimable = f.stat(BDI_RECLAIMABLE);
	struct page *page = f.page(2, true);
	KT_ASSERT(page);
	KT_EXPECT_EQ(f.stat(BDI_DIRTIED), dirtied + 1);
	KT_EXPECT_EQ(f.stat(BDI_RECLAIMABLE), reclaimable + 1);
	KT_EXPECT_EQ(set_page_dirty(page), 0);
	KT_EXPECT_EQ(f.stat(BDI_DIRTIED), dirtied + 1);

	wlog.give_up = true;
	struct writeback_control wbc = cyclic_pass(LONG_MAX);
	KT_EXPECT_EQ(do_writepages(f.mapping(), &wbc), 0);
	KT_EXPECT_EQ(wlog.count, 1u);
	KT_EXPECT_EQ(wbc.pages_skipped, 1L);
	KT_EXPECT(PageDirty(page));
	KT_EXPECT_EQ(f.stat(BDI_DIRTIED), dirtied + 1);
	KT_EXPECT_EQ(f.stat(BDI_RECLAIMABLE), reclaimable + 1);

	lock_page(page);
	KT_EXPECT_EQ(clear_page_dirty_for_io(page), 1);
	unlock_page(page);
	KT_EXPECT_EQ(f.stat(BDI_RECLAIMABLE), reclaimable);
	cancel_dirty_page(page, PAGE_SIZE);
	KT_EXPECT_EQ(f.stat(BDI_RECLAIMABLE), reclaimable);
	page_cache_release(page);
}
