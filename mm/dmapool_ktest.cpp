// DMA pools on a device that reaches the first 4 GiB: blocks within their
// boundaries, pages filled before new ones are made, and the reports of
// bad frees and of a pool destroyed while in use.
#include <asm/page.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmapool.h>
#include <varno/devres.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/string.h>

extern struct device_attribute dev_attr_pools;

namespace {

u64 ktest_dma_mask;
struct device ktest_dev;

struct device *fresh_device(u64 mask)
{
	ktest_dma_mask = mask;
	ktest_dev.numa_node = -1;
	ktest_dev.dma_mask = &ktest_dma_mask;
	ktest_dev.coherent_dma_mask = mask;
	INIT_LIST_HEAD(&ktest_dev.dma_pools);
	ktest_dev.archdata.dma_ops = nullptr;
	return &ktest_dev;
}

constexpr int max_blocks = 128;
void *blocks[max_blocks];
dma_addr_t handles[max_blocks];

unsigned long page_of(dma_addr_t dma) { return static_cast<unsigned long>(dma) & ~(PAGE_SIZE - 1); }

} // namespace

KTEST(dmapool, blocks_never_cross_the_boundary_and_fill_a_page_first)
{
	struct device *dev = fresh_device(DMA_BIT_MASK(32));
	// 100-byte blocks, boundary 1024: ten blocks per kilobyte, forty per
	// 4 KiB allocation.
	struct dma_pool *pool = dma_pool_create("ktest-100", dev, 100, 4, 1024);
	KT_ASSERT(pool != nullptr);
	KT_EXPECT(!list_empty(&dev->dma_pools));
	dma_addr_t h;
	for (int i = 0; i < 41; i++) {
		if (i == 40) {
			// The page is full. Freed blocks are handed out again,
			// the last freed first, before any new page is made.
			dma_pool_free(pool, blocks[7], handles[7]);
			dma_pool_free(pool, blocks[3], handles[3]);
			KT_EXPECT(dma_pool_alloc(pool, GFP_KERNEL, &h) == blocks[3]);
			KT_EXPECT_EQ(h, handles[3]);
			KT_EXPECT(dma_pool_alloc(pool, GFP_ATOMIC, &h) == blocks[7]);
			memset(blocks[3], 3, 100);
			memset(blocks[7], 7, 100);
		}
		blocks[i] = dma_pool_alloc(pool, GFP_KERNEL, &handles[i]);
		KT_ASSERT(blocks[i] != nullptr);
		KT_EXPECT_EQ(handles[i], static_cast<dma_addr_t>(__pa(blocks[i])));
		KT_EXPECT(handles[i] + 100 <= DMA_BIT_MASK(32) + 1);
		const unsigned long in_page = static_cast<unsigned long>(handles[i]) % PAGE_SIZE;
		KT_EXPECT_EQ(in_page, (i % 40) / 10 * 1024UL + (i % 10) * 100UL);
		KT_EXPECT(in_page % 1024 + 100 <= 1024);
		memset(blocks[i], i, 100);
	}
	for (int i = 1; i < 40; i++)
		KT_EXPECT_EQ(page_of(handles[i]), page_of(handles[0]));
	KT_EXPECT(page_of(handles[40]) != page_of(handles[0]));
	for (int i = 0; i < 41; i++) {
		const auto *bytes = static_cast<const unsigned char *>(blocks[i]);
		KT_EXPECT(bytes[0] == i && bytes[99] == i);
	}

	// The device's "pools" file: blocks in use, room, block size, pages.
	static char text[PAGE_SIZE];
	struct dma_pool *other = dma_pool_create("ktest-other", dev, 8, 8, 0);
	KT_ASSERT(other != nullptr);
	const ssize_t n = dev_attr_pools.show(dev, &dev_attr_pools, text);
	KT_EXPECT_EQ(n, static_cast<ssize_t>(strlen(text)));
	KT_EXPECT_STREQ(text, "poolinfo - 0.1\n"
			      "ktest-other         0    0    8  0\n"
			      "ktest-100          41   80  100  2\n");
	dma_pool_destroy(other);

	for (int i = 0; i < 41; i++)
		dma_pool_free(pool, blocks[i], handles[i]);
	dma_pool_destroy(pool);
	KT_EXPECT(list_empty(&dev->dma_pools));
}

KTEST(dmapool, default_boundary_leaves_the_last_block_of_a_page_unused)
{
	struct device *dev = fresh_device(DMA_BIT_MASK(32));
	struct dma_pool *pool = dma_pool_create("ktest-64", dev, 64, 0, 0);
	KT_ASSERT(pool != nullptr);
	for (int i = 0; i < 64; i++) {
		blocks[i] = dma_pool_alloc(pool, GFP_KERNEL, &handles[i]);
		KT_ASSERT(blocks[i] != nullptr);
	}
	KT_EXPECT_EQ(page_of(handles[62]), page_of(handles[0]));
	KT_EXPECT_EQ(static_cast<unsigned long>(handles[62]) % PAGE_SIZE, 62 * 64UL);
	KT_EXPECT(page_of(handles[63]) != page_of(handles[0]));
	for (int i = 0; i < 64; i++)
		dma_pool_free(pool, blocks[i], handles[i]);

	// Blocks larger than a page: one block per allocation.
	struct dma_pool *big = dma_pool_create("ktest-6000", dev, 6000, 8, 0);
	KT_ASSERT(big != nullptr);
	void *a = dma_pool_alloc(big, GFP_KERNEL, &handles[0]);
	void *b = dma_pool_alloc(big, GFP_KERNEL, &handles[1]);
	KT_ASSERT(a && b);
	KT_EXPECT(handles[0] % PAGE_SIZE == 0 && handles[1] % PAGE_SIZE == 0);
	KT_EXPECT(handles[0] != handles[1]);
	memset(a, 0x5a, 6000);
	dma_pool_free(big, a, handles[0]);
	dma_pool_free(big, b, handles[1]);
	dma_pool_destroy(big);
	dma_pool_destroy(pool);
}

KTEST(dmapool, creation_refuses_bad_geometry)
{
	struct device *dev = fresh_device(DMA_BIT_MASK(32));
	struct {
		size_t size, align, boundary;
	} const bad[] = {{0, 8, 0}, {64, 3, 0}, {64, 8, 32}, {64, 8, 1000}, {~size_t{0} - 2, 64, 0}};
	for (const auto &c : bad)
		KT_EXPECT(dma_pool_create("ktest-bad", dev, c.size, c.align, c.boundary) == nullptr);
	KT_EXPECT(list_empty(&dev->dma_pools));

}

namespace {
void managed_release(struct device *) {}
} // namespace

KTEST(dmapool, a_managed_pool_goes_with_the_device_records)
{
	static u64 mask;
	struct device managed = {};
	device_initialize(&managed);
	managed.release = managed_release;
	mask = DMA_BIT_MASK(32);
	managed.dma_mask = &mask;
	managed.coherent_dma_mask = mask;
	struct dma_pool *pool = dmam_pool_create("ktest-managed", &managed, 64, 8, 0);
	KT_ASSERT(pool != nullptr);
	KT_EXPECT(!list_empty(&managed.dma_pools));
	KT_EXPECT_EQ(devres_release_all(&managed), 1);
	KT_EXPECT(list_empty(&managed.dma_pools));
	// Destroyed by hand, the record goes too.
	pool = dmam_pool_create("ktest-managed", &managed, 64, 8, 0);
	KT_ASSERT(pool != nullptr);
	dmam_pool_destroy(pool);
	KT_EXPECT_EQ(devres_release_all(&managed), 0);
	put_device(&managed);
}

KTEST(dmapool, bad_and_double_frees_are_reported_and_change_nothing)
{
	struct device *dev = fresh_device(DMA_BIT_MASK(32));
	struct dma_pool *pool = dma_pool_create("ktest-df", dev, 32, 32, 0);
	KT_ASSERT(pool != nullptr);
	dma_addr_t h1, h2, h3;
	void *v1 = dma_pool_alloc(pool, GFP_KERNEL, &h1);
	void *v2 = dma_pool_alloc(pool, GFP_KERNEL, &h2);
	KT_ASSERT(v1 && v2);

	dma_pool_free(pool, v1, h1);
	pr_info("ktest-expect: dma_pool_free ktest-df, dma %llx already free\n", static_cast<unsigned long long>(h1));
	dma_pool_free(pool, v1, h1);
	// A bus address of no page of the pool.
	const dma_addr_t foreign = page_of(h1) + 16 * PAGE_SIZE * 1024;
	pr_info("ktest-expect: dma_pool_free ktest-df, %p/%lx (bad dma)\n", v2, static_cast<unsigned long>(foreign));
	dma_pool_free(pool, v2, foreign);
	// A bus address inside a block it handed out.
	pr_info("ktest-expect: dma_pool_free ktest-df, %p/%lx (bad dma)\n", static_cast<char *>(v2) + 8,
		static_cast<unsigned long>(h2 + 8));
	dma_pool_free(pool, static_cast<char *>(v2) + 8, h2 + 8);

	// The free list holds v1 once: two allocations give two blocks.
	void *a = dma_pool_alloc(pool, GFP_KERNEL, &h3);
	void *b = dma_pool_alloc(pool, GFP_KERNEL, &h1);
	KT_EXPECT(a == v1);
	KT_EXPECT(b != v1 && b != v2 && b != nullptr);
	dma_pool_free(pool, a, h3);
	dma_pool_free(pool, b, h1);
	dma_pool_free(pool, v2, h2);
	dma_pool_destroy(pool);
}

KTEST(dmapool, destroying_a_pool_in_use_keeps_the_busy_memory)
{
	struct device *dev = fresh_device(DMA_BIT_MASK(32));
	struct dma_pool *pool = dma_pool_create("ktest-busy", dev, 128, 0, 0);
	KT_ASSERT(pool != nullptr);
	dma_addr_t h;
	auto *block = static_cast<unsigned char *>(dma_pool_alloc(pool, GFP_KERNEL, &h));
	KT_ASSERT(block != nullptr);
	memset(block, 0xa5, 128);
	pr_info("ktest-expect: dma_pool_destroy ktest-busy, %p busy\n", block);
	dma_pool_destroy(pool);
	// The page was not given back: nothing reused it meanwhile.
	KT_EXPECT(block[0] == 0xa5 && block[127] == 0xa5);
	KT_EXPECT(list_empty(&dev->dma_pools));
}

KTEST(dmapool, a_device_without_a_dma_mask_gets_no_blocks)
{
	struct device *dev = fresh_device(DMA_BIT_MASK(32));
	dev->dma_mask = nullptr;
	struct dma_pool *pool = dma_pool_create("ktest-nomask", dev, 64, 8, 0);
	KT_ASSERT(pool != nullptr);
	dma_addr_t h;
	KT_EXPECT(dma_pool_alloc(pool, GFP_KERNEL, &h) == nullptr);
	dma_pool_destroy(pool);

	// A 24-bit device gets memory below 16 MiB.
	dev = fresh_device(DMA_BIT_MASK(24));
	pool = dma_pool_create("ktest-isa", dev, 64, 8, 0);
	KT_ASSERT(pool != nullptr);
	void *v = dma_pool_alloc(pool, GFP_KERNEL, &h);
	KT_ASSERT(v != nullptr);
	KT_EXPECT(h + 64 <= DMA_BIT_MASK(24) + 1);
	dma_pool_free(pool, v, h);
	dma_pool_destroy(pool);
}
