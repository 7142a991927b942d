// The software I/O TLB over a real pool of boot memory: data bounce in
// and out of real pages, runs respect segments and strides, release merges
// the free runs back, and exhaustion gives the overflow buffer.
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swiotlb.h>
#include <trace/events/swiotlb.h>
#include <asm/page.h>

#include "page_frames.h"

namespace {

constexpr unsigned long slab = 1UL << IO_TLB_SHIFT;

// A pool of 512 slabs (1 MiB) for one test, released at its end. Boot
// memory is long gone when the tests run, so the pool is set up as a late
// one, over pages below 4 GiB that the test takes itself.
constexpr unsigned long pool_slabs = 512;
constexpr unsigned int pool_order = 8;
static_assert((PAGE_SIZE << pool_order) == pool_slabs << IO_TLB_SHIFT);

class TestPool {
public:
	explicit TestPool(struct ktest *t) : t_(t)
	{
		unsigned long tbl = __get_free_pages(GFP_DMA32, pool_order);
		ok_ = tbl && swiotlb_late_init_with_tbl(reinterpret_cast<char *>(tbl), pool_slabs) == 0 &&
		      swiotlb_nr_tbl() == pool_slabs;
		if (tbl && !ok_)
			free_pages(tbl, pool_order);
	}
	~TestPool() { swiotlb_free(); }
	bool ok() const { return ok_; }

private:
	struct ktest *t_;
	bool ok_;
};

unsigned char *buffer(size_t size, unsigned char seed)
{
	auto *p = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
	if (p)
		for (size_t i = 0; i < size; i++)
			p[i] = static_cast<unsigned char>(seed + i * 7);
	return p;
}

} // namespace

KTEST(swiotlb, bounce_through_real_pages)
{
	TestPool pool(__kt);
	KT_ASSERT(pool.ok());

	const size_t size = 6000;
	unsigned char *buf = buffer(size, 3);
	KT_ASSERT(buf != nullptr);
	phys_addr_t tlb = swiotlb_tbl_map_single(nullptr, 0, __pa(buf), size, DMA_BIDIRECTIONAL);
	KT_EXPECT(tlb != SWIOTLB_MAP_ERROR);
	KT_EXPECT(is_swiotlb_buffer(tlb));
	KT_EXPECT(tlb < (1ULL << 32));
	// 6000 bytes take three slabs from an even slab (a page's stride).
	unsigned char *slot = static_cast<unsigned char *>(__va(tlb));
	KT_EXPECT_EQ(memcmp(slot, buf, size), 0);

	// The device writes; the processor syncs and sees it.
	slot[100] = 0xee;
	swiotlb_tbl_sync_single(nullptr, tlb + 64, 64, DMA_BIDIRECTIONAL, SYNC_FOR_CPU);
	KT_EXPECT_EQ(buf[100], 0xee);
	// The processor writes; the device is synced.
	buf[5000] = 0x11;
	swiotlb_tbl_sync_single(nullptr, tlb + 4096, 2048, DMA_TO_DEVICE, SYNC_FOR_DEVICE);
	KT_EXPECT_EQ(slot[5000], 0x11);
	// A to-device sync for the processor copies nothing.
	slot[10] = 0x99;
	swiotlb_tbl_sync_single(nullptr, tlb, 64, DMA_TO_DEVICE, SYNC_FOR_CPU);
	KT_EXPECT(buf[10] != 0x99);

	// Unmapping a from-device mapping copies the slabs back.
	memset(slot, 0x5a, size);
	swiotlb_tbl_unmap_single(nullptr, tlb, size, DMA_FROM_DEVICE);
	KT_EXPECT_EQ(buf[0], 0x5a);
	KT_EXPECT_EQ(buf[size - 1], 0x5a);
	kfree(buf);
}

KTEST(swiotlb, runs_stay_within_segments_and_merge_back)
{
	TestPool pool(__kt);
	KT_ASSERT(pool.ok());

	unsigned char *buf = buffer(128 * slab, 1);
	KT_ASSERT(buf != nullptr);
	phys_addr_t first = swiotlb_tbl_map_single(nullptr, 0, __pa(buf), 127 * slab, DMA_TO_DEVICE);
	KT_EXPECT(first != SWIOTLB_MAP_ERROR);
	phys_addr_t start = first; // slab 0 of a fresh pool
	// The search goes on at slab 127, which has one slab left in its
	// segment: a 4 KiB mapping starts at slab 128.
	phys_addr_t second = swiotlb_tbl_map_single(nullptr, 0, __pa(buf), 2 * slab, DMA_TO_DEVICE);
	KT_EXPECT_EQ((second - start) / slab, 128u);
	// A 6 KiB mapping starts at an even slab.
	phys_addr_t third = swiotlb_tbl_map_single(nullptr, 0, __pa(buf), 3 * slab, DMA_TO_DEVICE);
	KT_EXPECT_EQ(((third - start) / slab) % 2, 0u);

	swiotlb_tbl_unmap_single(nullptr, second, 2 * slab, DMA_TO_DEVICE);
	swiotlb_tbl_unmap_single(nullptr, first, 127 * slab, DMA_TO_DEVICE);
	swiotlb_tbl_unmap_single(nullptr, third, 3 * slab, DMA_TO_DEVICE);

	// All merged back: four whole segments can be had again.
	phys_addr_t whole[4];
	for (auto &w : whole) {
		w = swiotlb_tbl_map_single(nullptr, 0, __pa(buf), 128 * slab, DMA_TO_DEVICE);
		KT_EXPECT(w != SWIOTLB_MAP_ERROR);
		KT_EXPECT_EQ((w - start) % (128 * slab), 0u);
	}
	// Full: a mapping fails; through the page interface, 16 KiB gets the
	// overflow buffer, which counts as a mapping error.
	KT_EXPECT_EQ(swiotlb_tbl_map_single(nullptr, 0, __pa(buf), slab, DMA_TO_DEVICE), SWIOTLB_MAP_ERROR);
	dma_addr_t dma = swiotlb_map_page(nullptr, virt_to_page(buf), offset_in_page(buf), 16384,
					  DMA_TO_DEVICE, nullptr);
	KT_EXPECT(swiotlb_dma_mapping_error(nullptr, dma));
	for (auto w : whole)
		swiotlb_tbl_unmap_single(nullptr, w, 128 * slab, DMA_TO_DEVICE);

	// A device without a DMA mask gets bounced pages.
	dma = swiotlb_map_page(nullptr, virt_to_page(buf), offset_in_page(buf), 100, DMA_TO_DEVICE, nullptr);
	KT_EXPECT(is_swiotlb_buffer(dma));
	KT_EXPECT_EQ(memcmp(__va(dma), buf, 100), 0);
	swiotlb_unmap_page(nullptr, dma, 100, DMA_TO_DEVICE, nullptr);
	kfree(buf);
}

KTEST(swiotlb, iommu_area_boundaries)
{
	KT_EXPECT(iommu_is_span_boundary(0x7e, 4, 0, 0x80));
	KT_EXPECT(!iommu_is_span_boundary(0x7c, 4, 0, 0x80));
	unsigned long map[2] = {0, 0};
	// 64 bits: the last one is never handed out.
	for (int i = 0; i < 63; i++)
		KT_EXPECT_EQ(iommu_area_alloc(map, 64, 0, 1, 0, 64, 0), static_cast<unsigned long>(i));
	KT_EXPECT_EQ(iommu_area_alloc(map, 64, 0, 1, 0, 64, 0), ~0UL);
	unsigned long map2[1] = {0};
	// Runs of 4 within boundaries of 8, aligned to 2.
	KT_EXPECT_EQ(iommu_area_alloc(map2, 64, 6, 4, 0, 8, 1), 8u);
}

namespace {

struct bounce_seen {
	int calls;
	dma_addr_t addr;
	size_t size;
	int force;
};

void on_bounce(void *data, struct device *, dma_addr_t addr, size_t size, int force)
{
	auto *seen = static_cast<bounce_seen *>(data);
	seen->calls++;
	seen->addr = addr;
	seen->size = size;
	seen->force = force;
}

} // namespace

KTEST(swiotlb, bounces_fire_their_trace_event)
{
	TestPool pool(__kt);
	KT_ASSERT(pool.ok());
	unsigned char *buf = buffer(100, 1);
	KT_ASSERT(buf != nullptr);
	bounce_seen seen = {};
	KT_ASSERT_EQ(swiotlb_bounced_hook.register_probe(on_bounce, &seen), 0);
	// A device without a DMA mask bounces every mapping.
	dma_addr_t dma = swiotlb_map_page(nullptr, virt_to_page(buf), offset_in_page(buf), 100, DMA_TO_DEVICE, nullptr);
	KT_EXPECT_EQ(swiotlb_bounced_hook.unregister_probe(on_bounce, &seen), 0);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.addr, static_cast<dma_addr_t>(__pa(buf)));
	KT_EXPECT_EQ(seen.size, 100UL);
	KT_EXPECT_EQ(seen.force, swiotlb_force);
	swiotlb_unmap_page(nullptr, dma, 100, DMA_TO_DEVICE, nullptr);
	kfree(buf);

	// The event's line, from a record as the probe writes it.
	alignas(8) unsigned char raw[sizeof(swiotlb_bounced_record) + 8] = {};
	auto *rec = reinterpret_cast<swiotlb_bounced_record *>(raw);
	rec->assign(nullptr, 0x1000, 100, 1);
	KT_EXPECT_EQ(rec->dev_name, (7u << 16) | 48u);
	KT_EXPECT(!strcmp(reinterpret_cast<const char *>(raw + 48), "(null)"));
	KT_EXPECT_EQ(rec->dma_mask, 0ULL);
}
