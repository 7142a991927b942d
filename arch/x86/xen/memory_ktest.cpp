// Memory exchange, contiguous regions, foreign-frame removal and the HVM
// MMU hooks, against the stand-in hypervisor: an exchange gives frames
// back and takes a machine-contiguous run below the limit, a refused one
// changes nothing, a translated guest's contiguous region needs no
// exchange, and the memory type answers which frames are RAM.
#include <asm/page.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/xen.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/page.h>

#include "standin/standin_memory.h"

namespace {

bool over_standin() { return xen_hvm_domain(); }

// An aligned run of 2^order pages of the page allocator, given back when
// the scope ends.
class PageRun {
public:
	explicit PageRun(unsigned int order)
	    : order_(order), addr_(__get_free_pages(gfp_t(GFP_KERNEL) | gfp_t(GFP_DMA32), order))
	{
	}
	~PageRun()
	{
		if (addr_)
			free_pages(addr_, order_);
	}
	PageRun(const PageRun &) = delete;
	PageRun &operator=(const PageRun &) = delete;
	bool ok() const { return addr_ != 0; }
	unsigned long pfn() const { return __pa(reinterpret_cast<void *>(addr_)) >> PAGE_SHIFT; }
	void *addr() const { return reinterpret_cast<void *>(addr_); }

private:
	unsigned int order_;
	unsigned long addr_;
};

} // namespace

KTEST(xen_memory, exchange_gives_back_and_takes_a_contiguous_run)
{
	if (!over_standin())
		KT_SKIP("not a Xen guest");
	PageRun run(2);
	KT_ASSERT(run.ok());
	unsigned long in[4];
	for (unsigned long i = 0; i < 4; i++)
		in[i] = run.pfn() + i;
	unsigned long out = run.pfn();
	const unsigned long taken = xen_standin_memory_taken();
	const unsigned long calls = xen_standin_exchange_calls();
	KT_ASSERT(xen_exchange_memory(4, 0, in, 1, 2, &out, 32));
	KT_EXPECT_EQ(xen_standin_exchange_calls(), calls + 1);
	// The run was aligned and below 4 GiB already: the same frames come
	// back as one extent, and no frame is lost.
	KT_EXPECT_EQ(out, run.pfn());
	KT_EXPECT_EQ(xen_standin_memory_taken(), taken);
	for (unsigned long i = 0; i < 4; i++)
		KT_EXPECT(!xen_standin_frame_taken(run.pfn() + i));
	// And back to four single frames.
	unsigned long back = run.pfn();
	unsigned long singles[4] = {};
	KT_EXPECT(xen_exchange_memory(1, 2, &back, 4, 0, singles, 0));
	for (unsigned long i = 0; i < 4; i++)
		KT_EXPECT_EQ(singles[i], run.pfn() + i);
	KT_EXPECT_EQ(xen_standin_memory_taken(), taken);
}

KTEST(xen_memory, refused_exchange_changes_nothing)
{
	if (!over_standin())
		KT_SKIP("not a Xen guest");
	PageRun run(1);
	KT_ASSERT(run.ok());
	unsigned long in[2] = {run.pfn(), run.pfn() + 1};
	unsigned long out = 0xdead;
	const unsigned long taken = xen_standin_memory_taken();
	xen_standin_memory_refuse_exchange(1);
	KT_EXPECT(!xen_exchange_memory(2, 0, in, 1, 1, &out, 32));
	KT_EXPECT_EQ(out, 0xdeadul);
	KT_EXPECT_EQ(xen_standin_memory_taken(), taken);
	KT_EXPECT(!xen_standin_frame_taken(run.pfn()));
	// An exchange the stand-in cannot meet (a run below 4 KiB) is undone
	// whole, too.
	KT_EXPECT(!xen_exchange_memory(2, 0, in, 1, 1, &out, 12));
	KT_EXPECT_EQ(xen_standin_memory_taken(), taken);
	KT_EXPECT(!xen_standin_frame_taken(run.pfn() + 1));
}

KTEST(xen_memory, translated_guest_needs_no_contiguous_exchange)
{
	if (!over_standin())
		KT_SKIP("not a Xen guest");
	PageRun run(3);
	KT_ASSERT(run.ok());
	const unsigned long calls = xen_standin_exchange_calls();
	dma_addr_t handle = 0x1234;
	// The frames are machine frames already: nothing changes, not even
	// the handle; order 10 and more is no different.
	KT_EXPECT_EQ(xen_create_contiguous_region(__pa(run.addr()), 3, 32, &handle), 0);
	KT_EXPECT_EQ(handle, 0x1234ull);
	KT_EXPECT_EQ(xen_create_contiguous_region(__pa(run.addr()), 10, 32, &handle), 0);
	xen_destroy_contiguous_region(__pa(run.addr()), 3);
	KT_EXPECT_EQ(xen_standin_exchange_calls(), calls);
}

KTEST(xen_memory, foreign_frames_leave_the_physical_map_last_first)
{
	if (!over_standin())
		KT_SKIP("not a Xen guest");
	PageRun a(0), b(0);
	KT_ASSERT(a.ok() && b.ok());
	struct page *pages[2] = {virt_to_page(a.addr()), virt_to_page(b.addr())};
	KT_EXPECT_EQ(xen_unmap_domain_mfn_range(nullptr, 2, pages), 0);
	KT_EXPECT_EQ(xen_standin_last_removed_gpfn(), a.pfn());
	// Without pages there is nothing to remove.
	KT_EXPECT_EQ(xen_unmap_domain_mfn_range(nullptr, 2, nullptr), 0);
	KT_EXPECT_EQ(xen_standin_last_removed_gpfn(), a.pfn());
}

KTEST(xen_memory, old_memory_is_ram_where_the_hypervisor_says_so)
{
	if (!over_standin())
		KT_SKIP("not a Xen guest");
	PageRun run(0);
	KT_ASSERT(run.ok());
	KT_EXPECT_EQ(xen_oldmem_pfn_is_ram(run.pfn()), 1);
	// The legacy video window is emulated, not RAM.
	KT_EXPECT_EQ(xen_oldmem_pfn_is_ram(0xa0), 0);
}

KTEST(xen_memory, pagetable_dying_probe_follows_the_hypervisor)
{
	if (!over_standin())
		KT_SKIP("not a Xen guest");
	KT_EXPECT(xen_hvm_pagetable_dying_supported());
	xen_standin_memory_refuse_pagetable_dying(true);
	KT_EXPECT(!xen_hvm_pagetable_dying_supported());
	xen_standin_memory_refuse_pagetable_dying(false);
	KT_EXPECT(xen_hvm_pagetable_dying_supported());
}
