// The Xen DMA bounce layer on a device of the test's own: buffers the
// device reaches map straight through, a device without a DMA mask gets
// the error address, forced bouncing uses the pool (set up late for the
// test and given back), scatter lists and coherent memory.
#include <asm/page.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>
#include <varno/string.h>
#include <varno/swiotlb.h>
#include <varno/xen.h>
#include <varno/xen/swiotlb-xen.h>

namespace {

// A device reaching 32 bits, or nothing (no DMA mask at all).
struct TestDevice {
	u64 mask;
	struct device dev;
	explicit TestDevice(bool with_mask) : mask(DMA_BIT_MASK(32)), dev{}
	{
		dev.dma_mask = with_mask ? &mask : nullptr;
		dev.coherent_dma_mask = DMA_BIT_MASK(32);
	}
};

// A page below 4 GiB, given back when the scope ends.
class LowPage {
public:
	LowPage() : page_(alloc_page(gfp_t(GFP_KERNEL) | gfp_t(GFP_DMA32))) {}
	~LowPage()
	{
		if (page_)
			__free_page(page_);
	}
	LowPage(const LowPage &) = delete;
	LowPage &operator=(const LowPage &) = delete;
	struct page *get() const { return page_; }
	u8 *bytes() const { return static_cast<u8 *>(page_address(page_)); }

private:
	struct page *page_;
};

// The layer's pool set up late for one test, when no bounce pool exists
// yet, with bouncing forced; all undone when the scope ends.
class ForcedPool {
public:
	ForcedPool() : saved_force_(swiotlb_force)
	{
		if (swiotlb_nr_tbl() || xen_swiotlb)
			return;
		made_ = xen_swiotlb_init(0, false) == 0;
		if (made_)
			swiotlb_force = 1;
	}
	~ForcedPool()
	{
		swiotlb_force = saved_force_;
		if (made_)
			xen_swiotlb_free_late();
	}
	ForcedPool(const ForcedPool &) = delete;
	ForcedPool &operator=(const ForcedPool &) = delete;
	bool made() const { return made_; }

private:
	int saved_force_;
	bool made_ = false;
};

} // namespace

KTEST(xen_swiotlb, reachable_buffer_maps_straight_through)
{
	if (xen_pv_domain())
		KT_SKIP("a paravirtual guest's frames are not its bus addresses");
	if (swiotlb_force)
		KT_SKIP("bouncing is forced on this boot");
	TestDevice d(true);
	LowPage p;
	KT_ASSERT(p.get());
	// Four bytes at the end of a page below 4 GiB, for a 32-bit device.
	const dma_addr_t addr = xen_swiotlb_map_page(&d.dev, p.get(), PAGE_SIZE - 4, 4, DMA_TO_DEVICE, nullptr);
	KT_EXPECT_EQ(addr, page_to_phys(p.get()) + PAGE_SIZE - 4);
	KT_EXPECT(!xen_swiotlb_dma_mapping_error(&d.dev, addr));
	xen_swiotlb_unmap_page(&d.dev, addr, 4, DMA_TO_DEVICE, nullptr);
	xen_swiotlb_sync_single_for_cpu(&d.dev, addr, 4, DMA_FROM_DEVICE);
}

KTEST(xen_swiotlb, device_without_a_mask_gets_the_error_address)
{
	TestDevice d(false);
	LowPage p;
	KT_ASSERT(p.get());
	const dma_addr_t addr = xen_swiotlb_map_page(&d.dev, p.get(), 0, 64, DMA_BIDIRECTIONAL, nullptr);
	KT_EXPECT_EQ(addr, 0ull);
	KT_EXPECT(xen_swiotlb_dma_mapping_error(&d.dev, addr));
	// Nor can it be given one.
	KT_EXPECT_EQ(xen_swiotlb_set_dma_mask(&d.dev, DMA_BIT_MASK(32)), -EIO);
}

KTEST(xen_swiotlb, forced_bouncing_uses_the_pool)
{
	if (xen_pv_domain())
		KT_SKIP("a paravirtual guest's pool is its boot's");
	ForcedPool pool;
	if (!pool.made())
		KT_SKIP("a bounce pool exists already on this boot");
	TestDevice d(true);
	LowPage p;
	KT_ASSERT(p.get());
	for (unsigned int i = 0; i < 256; i++)
		p.bytes()[i] = static_cast<u8>(i);
	const dma_addr_t addr = xen_swiotlb_map_page(&d.dev, p.get(), 0, 256, DMA_TO_DEVICE, nullptr);
	KT_ASSERT(addr != 0);
	KT_EXPECT(addr != page_to_phys(p.get()));
	// The slot holds the buffer's bytes for the device.
	KT_EXPECT_EQ(memcmp(__va(addr), p.bytes(), 256), 0);
	KT_EXPECT(xen_swiotlb_dma_supported(&d.dev, ~0ull));
	KT_EXPECT(!xen_swiotlb_dma_supported(&d.dev, 0xfff));
	KT_EXPECT_EQ(xen_swiotlb_set_dma_mask(&d.dev, DMA_BIT_MASK(32)), 0);
	xen_swiotlb_unmap_page(&d.dev, addr, 256, DMA_TO_DEVICE, nullptr);

	// Data the device wrote reach the buffer when the mapping ends.
	const dma_addr_t in = xen_swiotlb_map_page(&d.dev, p.get(), 512, 16, DMA_FROM_DEVICE, nullptr);
	KT_ASSERT(in != 0);
	memset(__va(in), 0xab, 16);
	xen_swiotlb_unmap_page(&d.dev, in, 16, DMA_FROM_DEVICE, nullptr);
	KT_EXPECT_EQ(p.bytes()[512], 0xab);
	KT_EXPECT_EQ(p.bytes()[527], 0xab);

	// Every element of a list bounces, its length kept.
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], p.get(), 100, 0);
	sg_set_page(&sg[1], p.get(), 200, 1024);
	KT_ASSERT_EQ(xen_swiotlb_map_sg_attrs(&d.dev, sg, 2, DMA_BIDIRECTIONAL, nullptr), 2);
	KT_EXPECT(sg[0].dma_address != page_to_phys(p.get()));
	KT_EXPECT(sg[1].dma_address != page_to_phys(p.get()) + 1024);
	KT_EXPECT_EQ(sg_dma_len(&sg[0]), 100u);
	KT_EXPECT_EQ(sg_dma_len(&sg[1]), 200u);
	xen_swiotlb_sync_sg_for_cpu(&d.dev, sg, 2, DMA_BIDIRECTIONAL);
	xen_swiotlb_unmap_sg_attrs(&d.dev, sg, 2, DMA_BIDIRECTIONAL, nullptr);
}

KTEST(xen_swiotlb, coherent_memory_is_zeroed_and_reachable)
{
	if (xen_pv_domain())
		KT_SKIP("a paravirtual guest exchanges its coherent memory");
	TestDevice d(true);
	dma_addr_t handle = 0;
	// A 32-bit device's memory: without it a machine with memory above
	// 4 GiB may hand out pages only an exchange could bring down.
	void *cpu = xen_swiotlb_alloc_coherent(&d.dev, 3 * PAGE_SIZE, &handle, gfp_t{GFP_KERNEL} | GFP_DMA32, nullptr);
	KT_ASSERT(cpu != nullptr);
	KT_EXPECT_EQ(handle, static_cast<dma_addr_t>(__pa(cpu)));
	KT_EXPECT(handle + 3 * PAGE_SIZE - 1 <= DMA_BIT_MASK(32));
	const u8 *bytes = static_cast<const u8 *>(cpu);
	bool zero = true;
	for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++)
		zero = zero && bytes[i] == 0;
	KT_EXPECT(zero);
	xen_swiotlb_free_coherent(&d.dev, 3 * PAGE_SIZE, cpu, handle, nullptr);
}
