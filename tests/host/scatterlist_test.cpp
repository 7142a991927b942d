// Scatter lists: chained tables, page runs, the page and mapping iterators
// and copies.
#include "containers_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "containers_kernel.h"

namespace {

using namespace containers_host;

// Host pages: page descriptors stand for frames of the host's own memory.
struct page *frame(unsigned long pfn)
{
	return reinterpret_cast<struct page *>(0x0000100000000000UL + pfn * 56);
}

unsigned long pfn_of(struct page *p)
{
	return (reinterpret_cast<unsigned long>(p) - 0x0000100000000000UL) / 56;
}

struct page_buffer {
	unsigned char *mem;
	size_t size;
	explicit page_buffer(size_t pages) : size(pages * 4096)
	{
		mem = static_cast<unsigned char *>(std::aligned_alloc(4096, size));
		std::iota(mem, mem + size, 0);
	}
	~page_buffer() { std::free(mem); }
	struct page *page(size_t i) const { return frame(reinterpret_cast<unsigned long>(mem) / 4096 + i); }
};

TEST(SgTable, OnePageHoldsUpTo128EntriesAndLongerTablesChain)
{
	reset();
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table(&t, 128, GFP_KERNEL), 0);
	EXPECT_EQ(pages_allocated, 1);
	EXPECT_EQ(kmallocs, 0);
	EXPECT_EQ(t.orig_nents, 128u);
	EXPECT_TRUE(sg_is_last(&t.sgl[127]));
	EXPECT_FALSE(sg_is_chain(&t.sgl[127]));
	EXPECT_EQ(sg_nents(t.sgl), 128);
	sg_free_table(&t);
	EXPECT_EQ(pages_freed, 1);
	EXPECT_EQ(t.sgl, nullptr);

	reset();
	ASSERT_EQ(sg_alloc_table(&t, 129, GFP_KERNEL), 0);
	EXPECT_EQ(pages_allocated, 1);
	EXPECT_EQ(kmallocs, 1); // the 2-entry array
	EXPECT_EQ(t.orig_nents, 129u);
	EXPECT_EQ(t.nents, 129u);
	EXPECT_TRUE(sg_is_chain(&t.sgl[127]));
	struct scatterlist *second = sg_chain_ptr(&t.sgl[127]);
	EXPECT_EQ(sg_next(&t.sgl[126]), second);
	EXPECT_TRUE(sg_is_last(&second[1]));
	EXPECT_EQ(sg_next(&second[1]), nullptr);
	EXPECT_EQ(sg_nents(t.sgl), 129);
	EXPECT_EQ(sg_last(t.sgl, 129), &second[1]);
	EXPECT_EQ(sg_last(t.sgl, 500), &second[1]); // stops at the end mark
	EXPECT_EQ(sg_last(t.sgl, 2), &t.sgl[1]);
	sg_free_table(&t);
	EXPECT_EQ(pages_freed, 1);
	EXPECT_EQ(kfrees, 1);

	reset();
	ASSERT_EQ(sg_alloc_table(&t, 300, GFP_KERNEL), 0);
	EXPECT_EQ(pages_allocated, 2);
	EXPECT_EQ(sg_nents(t.sgl), 300);
	int i = 0;
	for (struct scatterlist *sg = t.sgl; sg; sg = sg_next(sg))
		ASSERT_FALSE(sg_is_chain(sg)) << i++;
	sg_free_table(&t);
	EXPECT_EQ(pages_freed, 2);
	EXPECT_EQ(kfrees, 1);
	EXPECT_EQ(sg_nents(nullptr), 0);
	reset();
}

TEST(SgTable, AFailedSecondArrayFreesTheFirstOnceAsAPage)
{
	reset();
	fail_kmalloc_after = 0; // the 2-entry second array
	struct sg_table t;
	EXPECT_EQ(sg_alloc_table(&t, 129, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(pages_allocated, 1);
	EXPECT_EQ(pages_freed, 1);
	EXPECT_EQ(kfrees, 0);
	EXPECT_EQ(t.sgl, nullptr);

	reset();
	fail_page_allocs = 1;
	EXPECT_EQ(sg_alloc_table(&t, 129, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(pages_freed, 0);
	EXPECT_EQ(t.sgl, nullptr);
	EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
	reset();
}

struct scatterlist *fail_third(unsigned int nents, gfp_t)
{
	static int calls;
	if (nents == 0) {
		calls = 0; // a reset, not an allocation
		return nullptr;
	}
	if (++calls == 3)
		return nullptr;
	return static_cast<struct scatterlist *>(std::calloc(nents, sizeof(struct scatterlist)));
}

std::vector<unsigned> freed_sizes;
void record_free(struct scatterlist *sgl, unsigned int nents)
{
	freed_sizes.push_back(nents);
	std::free(sgl);
}

TEST(SgTable, SmallArraysChainAndAPartialTableFreesEveryArrayOnce)
{
	fail_third(0, 0);
	struct sg_table t;
	EXPECT_EQ(__sg_alloc_table(&t, 10, 4, GFP_KERNEL, fail_third), -ENOMEM);
	EXPECT_EQ(t.orig_nents, 7u); // 3 + 3 + the second array's link slot
	freed_sizes.clear();
	__sg_free_table(&t, 4, record_free);
	EXPECT_EQ(freed_sizes, (std::vector<unsigned>{4, 4}));

	fail_third(0, 0);
	EXPECT_EQ(__sg_alloc_table(&t, 3, 1, GFP_KERNEL, fail_third), -EINVAL);
	EXPECT_EQ(__sg_alloc_table(&t, 6, 4, GFP_KERNEL, fail_third), 0);
	EXPECT_EQ(sg_nents(t.sgl), 6);
	freed_sizes.clear();
	__sg_free_table(&t, 4, record_free);
	EXPECT_EQ(freed_sizes, (std::vector<unsigned>{4, 3}));
}

TEST(SgTable, PageArraysBecomeOneEntryPerRunOfFrames)
{
	struct page *pages[] = {frame(10), frame(11), frame(13)};
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 3, 100, 3 * 4096 - 100, GFP_KERNEL), 0);
	ASSERT_EQ(t.orig_nents, 2u);
	EXPECT_EQ(pfn_of(sg_page(&t.sgl[0])), 10u);
	EXPECT_EQ(t.sgl[0].offset, 100u);
	EXPECT_EQ(t.sgl[0].length, 8092u);
	EXPECT_EQ(pfn_of(sg_page(&t.sgl[1])), 13u);
	EXPECT_EQ(t.sgl[1].offset, 0u);
	EXPECT_EQ(t.sgl[1].length, 4096u);
	sg_free_table(&t);

	// A size shorter than the pages ends early; no pages is refused.
	ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 3, 0, 5000, GFP_KERNEL), 0);
	EXPECT_EQ(t.sgl[0].length, 5000u);
	EXPECT_EQ(t.sgl[1].length, 0u);
	sg_free_table(&t);
	EXPECT_EQ(sg_alloc_table_from_pages(&t, pages, 0, 0, 10, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(sg_alloc_table_from_pages(&t, pages, 3, 4096, 10, GFP_KERNEL), -EINVAL);
}

TEST(SgIter, PageIterationCountsPagesFromTheOffsetPage)
{
	struct scatterlist sgl[3];
	sg_init_table(sgl, 3);
	sg_set_page(&sgl[0], frame(100), 200, 4000);  // pages 100, 101
	sg_set_page(&sgl[1], frame(200), 0, 0);       // no pages
	sg_set_page(&sgl[2], frame(300), 8000, 100);  // pages 300, 301
	std::vector<unsigned long> seen;
	struct sg_page_iter piter;
	for_each_sg_page(sgl, &piter, 3, 0)
		seen.push_back(pfn_of(sg_page_iter_page(&piter)));
	EXPECT_EQ(seen, (std::vector<unsigned long>{100, 101, 300, 301}));
	seen.clear();
	for_each_sg_page(sgl, &piter, 3, 1)
		seen.push_back(pfn_of(sg_page_iter_page(&piter)));
	EXPECT_EQ(seen, (std::vector<unsigned long>{101, 300, 301}));
	seen.clear();
	for_each_sg_page(sgl, &piter, 1, 0)
		seen.push_back(pfn_of(sg_page_iter_page(&piter)));
	EXPECT_EQ(seen, (std::vector<unsigned long>{100, 101}));
}

TEST(SgIter, MappingSplitsEntriesAtPageBoundaries)
{
	page_buffer buf(2);
	struct scatterlist sg;
	sg_init_table(&sg, 1);
	sg_set_page(&sg, buf.page(0), 200, 4000);
	struct sg_mapping_iter miter;
	sg_miter_start(&miter, &sg, 1, SG_MITER_FROM_SG);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.length, 96u);
	EXPECT_EQ(miter.addr, buf.mem + 4000);
	// Using less than the piece returns the rest first.
	miter.consumed = 50;
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.length, 46u);
	EXPECT_EQ(miter.addr, buf.mem + 4050);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.length, 104u);
	EXPECT_EQ(miter.addr, buf.mem + 4096);
	EXPECT_FALSE(sg_miter_next(&miter));
	sg_miter_stop(&miter);

	sg_miter_start(&miter, &sg, 1, SG_MITER_FROM_SG | SG_MITER_ATOMIC);
	EXPECT_TRUE(sg_miter_skip(&miter, 150));
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.addr, buf.mem + 4150);
	EXPECT_EQ(miter.length, 50u);
	EXPECT_FALSE(sg_miter_skip(&miter, 51));
	sg_miter_stop(&miter);
}

TEST(SgCopy, CopiesFollowChainsAndSkipsAndStopAtTheShorterSide)
{
	reset();
	page_buffer mem(4);
	struct sg_table t;
	ASSERT_EQ(__sg_alloc_table(&t, 5, 3, GFP_KERNEL, [](unsigned n, gfp_t) {
		return static_cast<struct scatterlist *>(std::calloc(n, sizeof(struct scatterlist)));
	}), 0);
	// Five pieces, some crossing pages, over a chain of two arrays.
	const unsigned offs[] = {10, 4090, 8000, 12000, 12200};
	const unsigned lens[] = {100, 20, 300, 50, 1000};
	unsigned total = 0, i = 0;
	for (struct scatterlist *sg = t.sgl; sg; sg = sg_next(sg), i++) {
		sg_set_buf(sg, mem.mem + offs[i], lens[i]);
		total += lens[i];
	}
	ASSERT_EQ(i, 5u);

	std::vector<unsigned char> out(total + 10, 0xee);
	EXPECT_EQ(sg_copy_to_buffer(t.sgl, t.nents, out.data(), out.size()), total);
	std::vector<unsigned char> want;
	for (int k = 0; k < 5; k++)
		want.insert(want.end(), mem.mem + offs[k], mem.mem + offs[k] + lens[k]);
	EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
	EXPECT_EQ(out[total], 0xee);

	std::vector<unsigned char> part(64);
	EXPECT_EQ(sg_pcopy_to_buffer(t.sgl, t.nents, part.data(), part.size(), 110), 64u);
	EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 110));
	EXPECT_EQ(sg_pcopy_to_buffer(t.sgl, t.nents, part.data(), part.size(), total + 1), 0u);
	EXPECT_EQ(sg_pcopy_to_buffer(t.sgl, t.nents, part.data(), part.size(), total - 4), 4u);

	std::vector<unsigned char> in(total, 0x5a);
	EXPECT_EQ(sg_pcopy_from_buffer(t.sgl, t.nents, in.data(), 30, 95), 30u);
	EXPECT_EQ(mem.mem[10 + 94], static_cast<unsigned char>(94 + 10));
	EXPECT_EQ(mem.mem[10 + 95], 0x5a);
	EXPECT_EQ(mem.mem[4090 + 19], 0x5a);
	EXPECT_EQ(mem.mem[8000], 0x5a);
	EXPECT_EQ(mem.mem[8000 + 4], 0x5a);
	EXPECT_NE(mem.mem[8000 + 5], 0x5a);
	EXPECT_EQ(sg_copy_from_buffer(t.sgl, 2, in.data(), in.size()), 120u);

	freed_sizes.clear();
	__sg_free_table(&t, 3, record_free);
	EXPECT_EQ(freed_sizes, (std::vector<unsigned>{3, 3}));

	struct scatterlist one;
	sg_init_one(&one, mem.mem + 5000, 10);
	EXPECT_EQ(sg_virt(&one), mem.mem + 5000);
	EXPECT_EQ(one.offset, 5000u - 4096u);
	EXPECT_TRUE(sg_is_last(&one));
	reset();
}

} // namespace
