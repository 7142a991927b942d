// The bounce-buffer pool's boot option and, over a pool in host memory
// standing for low physical memory, the slot allocator's runs, strides,
// segments and merging, checked against the free-run rule after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "libextra_kernel.h"

extern "C" {
extern unsigned char *host_phys_window;
extern unsigned long host_phys_window_size;
}

namespace {

// Page allocations for the late set-up come from the top of the window.
unsigned long next_page_phys;

} // namespace

extern "C" unsigned long __get_free_pages(unsigned int, unsigned int order)
{
	unsigned long size = 4096UL << order;
	if (next_page_phys + size > host_phys_window_size)
		return 0;
	unsigned long v = reinterpret_cast<unsigned long>(host_phys_window + next_page_phys);
	next_page_phys += size;
	return v;
}

extern "C" void free_pages(unsigned long, unsigned int) {}

// No tracing here: the bounce event has nothing to record into.
extern "C" void trace_swiotlb_bounced(struct device *, dma_addr_t, size_t, int) {}

TEST(Swiotlb, BootOptionTable)
{
	struct {
		const char *value;
		unsigned long size;
		int force;
	} cases[] = {
		{"1000", 1024UL << 11, 0},
		{"force", 64UL << 20, 1},
		{"65536,force", 65536UL << 11, 1},
		{"0x80", 128UL << 11, 0},
		{"129", 256UL << 11, 0},
		{"99999999999999999999999", 64UL << 20, 0},
		{"4294967296", 1UL << 32, 0},
		{"12junk", 64UL << 20, 0},
		{"", 64UL << 20, 0},
	};
	for (auto &c : cases) {
		// Back to no size and no forcing.
		char zero[] = "0";
		setup_io_tlb_npages(zero);
		swiotlb_force = 0;
		std::vector<char> v(c.value, c.value + std::strlen(c.value) + 1);
		EXPECT_EQ(setup_io_tlb_npages(v.data()), 0);
		EXPECT_EQ(swiotlb_size_or_default(), c.size) << c.value;
		EXPECT_EQ(swiotlb_force, c.force) << c.value;
	}
	char zero[] = "0";
	setup_io_tlb_npages(zero);
	swiotlb_force = 0;
}

TEST(Swiotlb, SlotAllocatorAgainstAModel)
{
	const unsigned long window = 8UL << 20;
	void *mem = std::aligned_alloc(4096, window);
	host_phys_window = static_cast<unsigned char *>(mem);
	host_phys_window_size = window;
	next_page_phys = 4UL << 20;

	// 300 slabs: the last segment ends inside the pool.
	const unsigned long nslabs = 300;
	char *pool = reinterpret_cast<char *>(host_phys_window + (1UL << 20));
	ASSERT_EQ(swiotlb_late_init_with_tbl(pool, nslabs), 0);
	const phys_addr_t start = 1UL << 20;
	EXPECT_TRUE(is_swiotlb_buffer(start));
	EXPECT_FALSE(is_swiotlb_buffer(start + nslabs * 2048));

	std::mt19937 rng(52);
	std::vector<bool> used(nslabs, false);
	std::map<phys_addr_t, size_t> held;
	// The caller's buffers live in the window too.
	unsigned long buffers = 2UL << 20;
	for (int step = 0; step < 3000; step++) {
		if (rng() % 2 || held.empty()) {
			size_t size = 1 + rng() % (rng() % 8 ? 9000 : 300000);
			phys_addr_t orig = buffers + (rng() % 1000) * 64;
			phys_addr_t tlb = swiotlb_tbl_map_single(nullptr, start, orig, size, DMA_TO_DEVICE);
			size_t nslots = (size + 2047) / 2048;
			if (tlb == SWIOTLB_MAP_ERROR) {
				// Only when no suitable run exists.
				unsigned long stride = size > 4096 ? 2 : 1;
				bool possible = false;
				for (unsigned long i = 0; i + nslots <= nslabs && nslots <= 128 && !possible; i += stride) {
					if (i / 128 != (i + nslots - 1) / 128)
						continue;
					bool free_run = true;
					for (unsigned long j = i; j < i + nslots; j++)
						free_run &= !used[j];
					possible = free_run;
				}
				EXPECT_FALSE(possible) << "refused a mapping of " << size << " that fits";
				continue;
			}
			unsigned long index = (tlb - start) / 2048;
			ASSERT_LE(index + nslots, nslabs);
			EXPECT_EQ(index / 128, (index + nslots - 1) / 128) << "run crosses a segment";
			if (size > 4096) {
				EXPECT_EQ(index % 2, 0u);
			}
			for (unsigned long j = index; j < index + nslots; j++) {
				EXPECT_FALSE(used[j]) << "slab handed out twice";
				used[j] = true;
			}
			EXPECT_EQ(std::memcmp(host_phys_window + tlb, host_phys_window + orig, size), 0);
			held[tlb] = size;
		} else {
			auto it = held.begin();
			std::advance(it, rng() % held.size());
			swiotlb_tbl_unmap_single(nullptr, it->first, it->second, DMA_TO_DEVICE);
			unsigned long index = (it->first - start) / 2048;
			for (unsigned long j = index; j < index + (it->second + 2047) / 2048; j++)
				used[j] = false;
			held.erase(it);
		}
	}
	for (auto &[tlb, size] : held)
		swiotlb_tbl_unmap_single(nullptr, tlb, size, DMA_FROM_DEVICE);
	// All free again: every segment whole, the last one to the pool's end.
	phys_addr_t a = swiotlb_tbl_map_single(nullptr, start, buffers, 128 * 2048, DMA_TO_DEVICE);
	phys_addr_t b = swiotlb_tbl_map_single(nullptr, start, buffers, 128 * 2048, DMA_TO_DEVICE);
	phys_addr_t c = swiotlb_tbl_map_single(nullptr, start, buffers, 44 * 2048, DMA_TO_DEVICE);
	EXPECT_NE(a, SWIOTLB_MAP_ERROR);
	EXPECT_NE(b, SWIOTLB_MAP_ERROR);
	EXPECT_NE(c, SWIOTLB_MAP_ERROR);
	EXPECT_EQ(swiotlb_tbl_map_single(nullptr, start, buffers, 2048, DMA_TO_DEVICE), SWIOTLB_MAP_ERROR);
	// Nothing may run past the pool's end even with its last segment short.
	EXPECT_LE(std::max({a, b, c}), start + (nslabs - 44) * 2048);

	swiotlb_free();
	EXPECT_EQ(swiotlb_nr_tbl(), 0u);
	EXPECT_FALSE(is_swiotlb_buffer(start));
	host_phys_window = nullptr;
	host_phys_window_size = 0;
	std::free(mem);
}
