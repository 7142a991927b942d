// The VT-d DMA-mapping operations on QEMU's unit, proven end to end with
// the edu device: DMA through a mapping lands, DMA to an address that is
// not mapped faults and lands nowhere, and freed ranges wait for the
// batched invalidation (at 250 pending, or by the timer).
#include <asm/page.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/kthread.h>
#include <varno/ktest_kthread.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>

#include "intel-iommu_ktest.h"

using namespace vtd_ktest;

namespace {

// One page of memory below the edu device's reach, freed on scope exit.
class Page {
public:
	Page() : page_(alloc_pages(gfp_t{GFP_KERNEL} | GFP_DMA32 | GFP_ZERO, 0)) {}
	~Page()
	{
		if (page_)
			__free_pages(page_, 0);
	}
	Page(const Page &) = delete;
	Page &operator=(const Page &) = delete;
	explicit operator bool() const { return page_ && page_to_phys(page_) < Edu::dma_mask; }
	struct page *get() const { return page_; }
	u8 *data() const { return static_cast<u8 *>(page_address(page_)); }
	phys_addr_t phys() const { return page_to_phys(page_); }

private:
	struct page *page_;
};

dma_addr_t map(Edu &edu, const Page &p, unsigned long offset, size_t size, int dir)
{
	return ops_of(edu.dev())->map_page(edu.dev(), p.get(), offset, size,
					   static_cast<enum dma_data_direction>(dir), nullptr);
}
void unmap(Edu &edu, dma_addr_t addr, size_t size, int dir)
{
	ops_of(edu.dev())->unmap_page(edu.dev(), addr, size, static_cast<enum dma_data_direction>(dir), nullptr);
}

// The timer's flush replaced by nothing while a case fills the batch by
// hand; the batch is flushed and the timer given back when it goes.
class HeldFlushTimer {
public:
	HeldFlushTimer()
	{
		flush_unmaps_timeout(0);
		del_timer_sync(&unmap_timer);
		unmap_timer.function = [](unsigned long) {};
	}
	~HeldFlushTimer()
	{
		del_timer_sync(&unmap_timer);
		unmap_timer.function = flush_unmaps_timeout;
		flush_unmaps_timeout(0);
	}
	HeldFlushTimer(const HeldFlushTimer &) = delete;
	HeldFlushTimer &operator=(const HeldFlushTimer &) = delete;
};

// Strict mode for the life of a case.
class StrictMode {
public:
	StrictMode() : was_(intel_iommu_strict) { intel_iommu_strict = 1; }
	~StrictMode() { intel_iommu_strict = was_; }
	StrictMode(const StrictMode &) = delete;
	StrictMode &operator=(const StrictMode &) = delete;

private:
	int was_;
};

bool pattern_is(const u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != static_cast<u8>(seed + i))
			return false;
	return true;
}
void fill_pattern(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<u8>(seed + i);
}


} // namespace

KTEST(vtd_dma, dma_through_a_mapping_lands_in_the_mapped_page)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	Page src, dst;
	KT_ASSERT(src && dst);
	fill_pattern(src.data(), PAGE_SIZE, 0x5A);

	dma_addr_t in = map(edu, src, 0, PAGE_SIZE, vtd::dma_to_device);
	dma_addr_t out = map(edu, dst, 0, PAGE_SIZE, vtd::dma_from_device);
	KT_ASSERT(in && out);
	// Translated addresses inside the device's reach, not the pages' own.
	KT_EXPECT(in != src.phys() && out != dst.phys());
	KT_EXPECT(in <= Edu::dma_mask && out <= Edu::dma_mask);

	KT_ASSERT(edu.from_memory(in, 0, Edu::buffer_size));
	KT_ASSERT(edu.to_memory(out, 0, Edu::buffer_size));
	unmap(edu, in, PAGE_SIZE, vtd::dma_to_device);
	unmap(edu, out, PAGE_SIZE, vtd::dma_from_device);
	KT_EXPECT(pattern_is(dst.data(), Edu::buffer_size, 0x5A));
}

KTEST(vtd_dma, dma_to_an_unmapped_address_faults_and_lands_nowhere)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	Page victim, probe;
	KT_ASSERT(victim && probe);
	// Bind the device to its domain with one mapping first.
	dma_addr_t bound = map(edu, probe, 0, PAGE_SIZE, vtd::dma_bidirectional);
	KT_ASSERT(bound);
	struct dmar_domain *domain = find_domain(edu.dev());
	KT_ASSERT(domain);
	// The victim's physical address, used as an I/O address: not mapped.
	KT_ASSERT(!find_iova(&domain->iovad, static_cast<unsigned long>(victim.phys() >> PAGE_SHIFT)));

	// The requester may be a bridge's identity: match the write and its
	// address.
	char needle[64];
	snprintf(needle, sizeof(needle), "] fault addr %llx", static_cast<unsigned long long>(victim.phys()));
	int before = ktest_log_count(needle);

	fill_pattern(victim.data(), PAGE_SIZE, 0x11);
	KT_ASSERT(edu.to_memory(victim.phys(), 0, 64));
	KT_EXPECT(ktest_wait_bounded([&] { return ktest_log_count(needle) > before; }));
	KT_EXPECT(pattern_is(victim.data(), PAGE_SIZE, 0x11));
	unmap(edu, bound, PAGE_SIZE, vtd::dma_bidirectional);
}

KTEST(vtd_dma, a_buffer_crossing_a_page_gets_two_pages_and_keeps_its_offset)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	struct page *pages = alloc_pages(gfp_t{GFP_KERNEL} | GFP_DMA32 | GFP_ZERO, 1);
	KT_ASSERT(pages);
	dma_addr_t addr = ops_of(edu.dev())->map_page(edu.dev(), pages, 0xFF0, 100, DMA_BIDIRECTIONAL, nullptr);
	KT_ASSERT(addr);
	KT_EXPECT_EQ(addr & (PAGE_SIZE - 1), 0xFF0ULL);
	struct dmar_domain *domain = find_domain(edu.dev());
	KT_ASSERT(domain);
	struct iova *range = find_iova(&domain->iovad, static_cast<unsigned long>(addr >> PAGE_SHIFT));
	KT_ASSERT(range);
	KT_EXPECT_EQ(range->pfn_hi - range->pfn_lo + 1, 2UL);
	// Both pages reach the buffer's pages.
	int level = 0;
	struct dma_pte *pte = pfn_to_dma_pte(domain, range->pfn_lo + 1, &level);
	KT_ASSERT(pte);
	KT_EXPECT_EQ(vtd::pte_address(pte->val), page_to_phys(pages) + PAGE_SIZE);
	ops_of(edu.dev())->unmap_page(edu.dev(), addr, 100, DMA_BIDIRECTIONAL, nullptr);
	__free_pages(pages, 1);
}

KTEST(vtd_dma, entries_carry_the_protection_of_the_direction)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	struct intel_iommu *iommu = first_unit();
	KT_ASSERT(iommu);
	const bool zlr = cap_zlr(iommu->cap);
	struct {
		int dir;
		u64 want;
	} cases[] = {
		{vtd::dma_to_device, vtd::pte_read},
		{vtd::dma_from_device, vtd::pte_write | (zlr ? 0 : vtd::pte_read)},
		{vtd::dma_bidirectional, vtd::pte_read | vtd::pte_write},
	};
	Page p;
	KT_ASSERT(p);
	for (auto &c : cases) {
		dma_addr_t addr = map(edu, p, 0, PAGE_SIZE, c.dir);
		KT_ASSERT(addr);
		int level = 0;
		struct dma_pte *pte = pfn_to_dma_pte(find_domain(edu.dev()), static_cast<unsigned long>(addr >> PAGE_SHIFT), &level);
		KT_ASSERT(pte);
		KT_EXPECT_EQ(pte->val & (vtd::pte_read | vtd::pte_write), c.want);
		unmap(edu, addr, PAGE_SIZE, c.dir);
	}
}

KTEST(vtd_dma, an_unmatched_unmap_warns_once_and_changes_nothing)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	Page p;
	KT_ASSERT(p);
	dma_addr_t bound = map(edu, p, 0, PAGE_SIZE, vtd::dma_bidirectional);
	KT_ASSERT(bound);
	const char *needle = "Driver unmaps unmatched page at PFN";
	int before = ktest_log_count(needle);
	int pending = list_size;
	// Low addresses: the allocator hands ranges out from the top.
	const dma_addr_t never = 0x10000;
	KT_ASSERT(!find_iova(&find_domain(edu.dev())->iovad, static_cast<unsigned long>(never >> PAGE_SHIFT)));
	unmap(edu, never, PAGE_SIZE, vtd::dma_bidirectional);
	unmap(edu, never, PAGE_SIZE, vtd::dma_bidirectional);
	int after = ktest_log_count(needle);
	KT_EXPECT(after - before <= 1);
	KT_EXPECT(after >= 1);
	KT_EXPECT_EQ(list_size, pending);
	unmap(edu, bound, PAGE_SIZE, vtd::dma_bidirectional);
}

KTEST(vtd_dma, the_batch_is_flushed_once_at_the_251st_unmap)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	if (intel_iommu_strict)
		KT_SKIP("strict mode flushes every unmap");
	struct intel_iommu *iommu = first_unit();
	KT_ASSERT(iommu);
	Page p;
	KT_ASSERT(p);
	struct dmar_domain *domain = nullptr;
	{
		dma_addr_t a = map(edu, p, 0, PAGE_SIZE, vtd::dma_bidirectional);
		KT_ASSERT(a);
		domain = find_domain(edu.dev());
		unmap(edu, a, PAGE_SIZE, vtd::dma_bidirectional);
	}
	KT_ASSERT(domain);

	HeldFlushTimer held;
	FlushRecorder rec(iommu);
	dma_addr_t first = 0;
	for (int i = 0; i < vtd::deferred_high_water; i++) {
		dma_addr_t a = map(edu, p, 0, PAGE_SIZE, vtd::dma_bidirectional);
		KT_ASSERT(a);
		if (i == 0)
			first = a;
		unmap(edu, a, PAGE_SIZE, vtd::dma_bidirectional);
	}
	KT_EXPECT_EQ(list_size, vtd::deferred_high_water);
	KT_EXPECT_EQ(rec.log().iotlb_global, 0);
	// Freed ranges are not reused before the flush.
	KT_EXPECT(find_iova(&domain->iovad, static_cast<unsigned long>(first >> PAGE_SHIFT)) != nullptr);

	dma_addr_t last = map(edu, p, 0, PAGE_SIZE, vtd::dma_bidirectional);
	KT_ASSERT(last);
	unmap(edu, last, PAGE_SIZE, vtd::dma_bidirectional);
	KT_EXPECT_EQ(list_size, 1);
	if (cap_caching_mode(iommu->cap))
		KT_EXPECT(rec.log().iotlb_page + rec.log().iotlb_domain >= vtd::deferred_high_water);
	else
		KT_EXPECT_EQ(rec.log().iotlb_global, 1);
	KT_EXPECT(find_iova(&domain->iovad, static_cast<unsigned long>(first >> PAGE_SHIFT)) == nullptr);
}

KTEST(vtd_dma, a_single_unmap_is_flushed_by_the_timer)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	if (intel_iommu_strict)
		KT_SKIP("strict mode flushes every unmap");
	Page p;
	KT_ASSERT(p);
	flush_unmaps_timeout(0);
	dma_addr_t a = map(edu, p, 0, PAGE_SIZE, vtd::dma_bidirectional);
	KT_ASSERT(a);
	struct dmar_domain *domain = find_domain(edu.dev());
	KT_ASSERT(domain);
	{
		// With interrupts off here the timer cannot fire on this processor
		// before the pending state is seen.
		IrqSaveGuard irqs;
		unmap(edu, a, PAGE_SIZE, vtd::dma_bidirectional);
		KT_EXPECT_EQ(list_size, 1);
		KT_EXPECT_EQ(timer_on, 1);
	}
	KT_EXPECT(ktest_wait_bounded([] { return list_size == 0 && timer_on == 0; }));
	KT_EXPECT(find_iova(&domain->iovad, static_cast<unsigned long>(a >> PAGE_SHIFT)) == nullptr);
}

namespace {

// One processor's share of the concurrent unmaps: it maps and unmaps one
// page `rounds` times, keeping every DMA address it got and the most
// pending unmaps it saw.
struct UnmapLoop {
	Edu *edu;
	const Page *page;
	int rounds;
	dma_addr_t *addrs;
	int max_pending = 0;
	atomic_t done = ATOMIC_INIT(0);

	void run()
	{
		for (int i = 0; i < rounds; i++) {
			addrs[i] = map(*edu, *page, 0, PAGE_SIZE, vtd::dma_bidirectional);
			if (addrs[i])
				unmap(*edu, addrs[i], PAGE_SIZE, vtd::dma_bidirectional);
			int pending = READ_ONCE(list_size);
			if (pending > max_pending)
				max_pending = pending;
			cond_resched();
		}
		atomic_set(&done, 1);
	}
	static int thread(void *data)
	{
		static_cast<UnmapLoop *>(data)->run();
		ktest_sleep_until_stopped();
		return 0;
	}
};

} // namespace

// Two processors unmapping into the same batches, with the timer firing
// on either: no batch grows past its 250 entries, and once the last flush
// ran every range is free again and the device still translates.
KTEST(vtd_dma, unmaps_on_two_processors_share_the_batches_and_the_timer)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	if (intel_iommu_strict)
		KT_SKIP("strict mode flushes every unmap");
	KtestStayOnProcessor here;
	const int other = ktest_other_online_cpu(static_cast<int>(here.cpu()));
	if (!here.pinned() || other < 0)
		KT_SKIP("needs two processors");
	Page p;
	KT_ASSERT(p);
	constexpr int rounds = 1500;
	auto *addrs = static_cast<dma_addr_t *>(kcalloc(2 * rounds, sizeof(dma_addr_t), GFP_KERNEL));
	KT_ASSERT(addrs);
	UnmapLoop mine{&edu, &p, rounds, addrs};
	UnmapLoop theirs{&edu, &p, rounds, addrs + rounds};

	struct task_struct *t =
		ktest_start_bound_thread(UnmapLoop::thread, &theirs, "vtd_unmapper", static_cast<unsigned int>(other));
	KT_ASSERT(!IS_ERR(t));
	mine.run();
	KT_EXPECT(ktest_wait_bounded([&] { return atomic_read(&theirs.done) != 0; }));
	kthread_stop(t);
	put_task_struct(t);

	KT_EXPECT(mine.max_pending <= vtd::deferred_high_water);
	KT_EXPECT(theirs.max_pending <= vtd::deferred_high_water);
	KT_EXPECT(ktest_wait_bounded([] { return list_size == 0 && timer_on == 0; }));
	struct dmar_domain *domain = find_domain(edu.dev());
	KT_ASSERT(domain);
	int unmapped = 0, still_held = 0;
	for (int i = 0; i < 2 * rounds; i++) {
		if (!addrs[i])
			continue;
		unmapped++;
		if (find_iova(&domain->iovad, static_cast<unsigned long>(addrs[i] >> PAGE_SHIFT)))
			still_held++;
	}
	KT_EXPECT_EQ(unmapped, 2 * rounds);
	KT_EXPECT_EQ(still_held, 0);
	kfree(addrs);

	Page src, dst;
	KT_ASSERT(src && dst);
	fill_pattern(src.data(), 256, 0x3C);
	dma_addr_t in = map(edu, src, 0, PAGE_SIZE, vtd::dma_to_device);
	dma_addr_t out = map(edu, dst, 0, PAGE_SIZE, vtd::dma_from_device);
	KT_ASSERT(in && out);
	KT_EXPECT(edu.from_memory(in, 0, 256) && edu.to_memory(out, 0, 256));
	unmap(edu, in, PAGE_SIZE, vtd::dma_to_device);
	unmap(edu, out, PAGE_SIZE, vtd::dma_from_device);
	KT_EXPECT(pattern_is(dst.data(), 256, 0x3C));
}

KTEST(vtd_dma, strict_mode_invalidates_at_every_unmap)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	struct intel_iommu *iommu = first_unit();
	KT_ASSERT(iommu);
	Page p;
	KT_ASSERT(p);
	flush_unmaps_timeout(0);
	StrictMode strict;
	dma_addr_t a = map(edu, p, 0, PAGE_SIZE, vtd::dma_bidirectional);
	KT_ASSERT(a);
	struct dmar_domain *domain = find_domain(edu.dev());
	KT_ASSERT(domain);
	FlushRecorder rec(iommu);
	unmap(edu, a, PAGE_SIZE, vtd::dma_bidirectional);
	KT_EXPECT_EQ(list_size, 0);
	KT_EXPECT_EQ(rec.log().iotlb_page + rec.log().iotlb_domain, 1);
	KT_EXPECT(find_iova(&domain->iovad, static_cast<unsigned long>(a >> PAGE_SHIFT)) == nullptr);
}

KTEST(vtd_dma, a_scatter_list_maps_into_one_range)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	Page a, b, c;
	KT_ASSERT(a && b && c);
	fill_pattern(b.data() + 0x100, 0x200, 0x33);
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], a.get(), 0x1000, 0);
	sg_set_page(&sg[1], b.get(), 0x200, 0x100);
	sg_set_page(&sg[2], c.get(), 0x800, 0x800);
	int n = ops_of(edu.dev())->map_sg(edu.dev(), sg, 3, DMA_BIDIRECTIONAL, nullptr);
	KT_ASSERT_EQ(n, 3);
	KT_EXPECT_EQ(sg[1].dma_address, sg[0].dma_address + 0x1000 + 0x100);
	KT_EXPECT_EQ(sg[2].dma_address, sg[0].dma_address + 0x2000 + 0x800);
	KT_EXPECT_EQ(sg[1].dma_length, 0x200U);
	// The device reads the second element where the list put it.
	KT_ASSERT(edu.from_memory(sg[1].dma_address, 0, 0x200));
	KT_ASSERT(edu.to_memory(sg[2].dma_address, 0, 0x200));
	ops_of(edu.dev())->unmap_sg(edu.dev(), sg, 3, DMA_BIDIRECTIONAL, nullptr);
	KT_EXPECT(pattern_is(c.data() + 0x800, 0x200, 0x33));
}

KTEST(vtd_dma, a_scatter_list_without_iova_space_reports_length_zero)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	Page a;
	KT_ASSERT(a);
	struct scatterlist sg[1];
	sg_init_table(sg, 1);
	sg_set_page(&sg[0], a.get(), 0x1000, 0);
	// A mask that reaches two pages leaves no range: the lowest starts at 2.
	u64 saved = *edu.dev()->dma_mask;
	*edu.dev()->dma_mask = DMA_BIT_MASK(13);
	int n = ops_of(edu.dev())->map_sg(edu.dev(), sg, 1, DMA_BIDIRECTIONAL, nullptr);
	*edu.dev()->dma_mask = saved;
	KT_EXPECT_EQ(n, 0);
	KT_EXPECT_EQ(sg[0].dma_length, 0U);
}

KTEST(vtd_dma, coherent_memory_is_zeroed_and_reachable)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	dma_addr_t handle = 0;
	void *buf = dma_alloc_coherent(edu.dev(), 3 * PAGE_SIZE, &handle, GFP_KERNEL);
	KT_ASSERT(buf);
	KT_EXPECT(handle != 0 && handle != __pa(buf));
	const u8 *bytes = static_cast<const u8 *>(buf);
	bool zero = true;
	for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
		zero = zero && bytes[i] == 0;
	KT_EXPECT(zero);
	fill_pattern(static_cast<u8 *>(buf), 256, 0x77);
	KT_ASSERT(edu.from_memory(handle, 0, 256));
	KT_ASSERT(edu.to_memory(handle + 2 * PAGE_SIZE, 0, 256));
	KT_EXPECT(pattern_is(bytes + 2 * PAGE_SIZE, 256, 0x77));
	dma_free_coherent(edu.dev(), 3 * PAGE_SIZE, buf, handle);
}
