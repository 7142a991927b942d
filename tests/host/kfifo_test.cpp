// Kernel FIFOs: capacity, wrap-around, counter wrap, records, user copies
// with faults and scatter-list descriptions.
#include "containers_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "containers_kernel.h"

namespace {

using containers_host::user_fault_at;

std::vector<unsigned char> seq(unsigned n, unsigned char start = 0)
{
	std::vector<unsigned char> v(n);
	std::iota(v.begin(), v.end(), start);
	return v;
}

TEST(Kfifo, AllocationRoundsUpToAPowerOfTwoAndRefusesTinySizes)
{
	struct __kfifo f;
	EXPECT_EQ(__kfifo_alloc(&f, 5, 1, GFP_KERNEL), 0);
	EXPECT_EQ(f.mask, 7u);
	__kfifo_free(&f);
	EXPECT_EQ(f.data, nullptr);
	for (unsigned size : {0u, 1u}) {
		EXPECT_EQ(__kfifo_alloc(&f, size, 1, GFP_KERNEL), -EINVAL) << size;
		EXPECT_EQ(f.mask, 0u);
		EXPECT_EQ(f.data, nullptr);
	}
	EXPECT_EQ(__kfifo_alloc(&f, 0x80000001U, 1, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(__kfifo_alloc(&f, 8, 0, GFP_KERNEL), -EINVAL);
	containers_host::fail_kmalloc_after = 0;
	EXPECT_EQ(__kfifo_alloc(&f, 8, 4, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(f.mask, 0u);
	containers_host::reset();
	// A FIFO without a buffer takes nothing.
	unsigned char b = 1;
	EXPECT_EQ(__kfifo_in(&f, &b, 1), 0u);
}

TEST(Kfifo, PutsWrapAroundTheBufferEndAndStopWhenFull)
{
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 8, 1, GFP_KERNEL), 0);
	auto six = seq(6);
	EXPECT_EQ(__kfifo_in(&f, six.data(), 6), 6u);
	unsigned char out[8];
	EXPECT_EQ(__kfifo_out(&f, out, 4), 4u);
	auto five = seq(5, 100);
	EXPECT_EQ(__kfifo_in(&f, five.data(), 5), 5u);
	// Elements 6 and 7 of the buffer, then 0 to 2.
	const unsigned char *data = static_cast<const unsigned char *>(f.data);
	EXPECT_EQ(data[6], 100);
	EXPECT_EQ(data[7], 101);
	EXPECT_EQ(data[0], 102);
	EXPECT_EQ(data[2], 104);
	EXPECT_EQ(__kfifo_len(&f), 7u);
	auto seven = seq(7, 200);
	EXPECT_EQ(__kfifo_in(&f, seven.data(), 7), 1u);

	unsigned char all[8];
	EXPECT_EQ(__kfifo_out_peek(&f, all, 8), 8u);
	EXPECT_EQ(__kfifo_len(&f), 8u);
	EXPECT_EQ(__kfifo_out(&f, all, 100), 8u);
	const unsigned char want[] = {4, 5, 100, 101, 102, 103, 104, 200};
	EXPECT_EQ(std::memcmp(all, want, 8), 0);
	EXPECT_EQ(__kfifo_out(&f, all, 1), 0u);
	__kfifo_free(&f);

	// After putting in 6 and taking out 4 of a capacity-8 FIFO, 7 more store only 6.
	ASSERT_EQ(__kfifo_alloc(&f, 8, 1, GFP_KERNEL), 0);
	__kfifo_in(&f, six.data(), 6);
	__kfifo_out(&f, out, 4);
	EXPECT_EQ(__kfifo_in(&f, seven.data(), 7), 6u);
	__kfifo_free(&f);
}

TEST(Kfifo, CountersNearTheirWrapKeepTheUsedCount)
{
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), 0);
	f.in = f.out = 0xfffffffaU;
	std::vector<unsigned> words(12);
	std::iota(words.begin(), words.end(), 1000u);
	EXPECT_EQ(__kfifo_in(&f, words.data(), 12), 12u);
	EXPECT_LT(f.in, f.out); // wrapped
	EXPECT_EQ(__kfifo_len(&f), 12u);
	EXPECT_EQ(__kfifo_unused(&f), 4u);
	std::vector<unsigned> back(12);
	EXPECT_EQ(__kfifo_out(&f, back.data(), 12), 12u);
	EXPECT_EQ(back, words);
	EXPECT_EQ(__kfifo_len(&f), 0u);
	__kfifo_free(&f);
}

TEST(Kfifo, CallerBuffersNeverHoldMoreThanFits)
{
	// 12 elements of 4 bytes fit: the FIFO uses 8 (ASan guards the rest).
	unsigned *buffer = static_cast<unsigned *>(std::malloc(48));
	struct __kfifo f;
	EXPECT_EQ(__kfifo_init(&f, buffer, 48, 4), 0);
	EXPECT_EQ(f.mask, 7u);
	std::vector<unsigned> words(20, 7);
	EXPECT_EQ(__kfifo_in(&f, words.data(), 20), 8u);
	EXPECT_EQ(__kfifo_init(&f, buffer, 7, 4), -EINVAL);
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(__kfifo_init(&f, buffer, 8, 0), -EINVAL);
	std::free(buffer);

	kfifo<unsigned short> typed;
	unsigned short store[6];
	ASSERT_EQ(typed.init(store, sizeof(store)), 0);
	EXPECT_EQ(typed.size(), 4u);
	const unsigned short vals[] = {1, 2, 3, 4, 5};
	EXPECT_EQ(typed.in(vals, 5), 4u);
	EXPECT_TRUE(typed.is_full());
	unsigned short got[4];
	EXPECT_EQ(typed.out(got, 4), 4u);
	EXPECT_EQ(got[3], 4);
	EXPECT_TRUE(typed.is_empty());
}

TEST(KfifoRecords, HeadersCarryTheLengthLowByteFirst)
{
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
	f.in = f.out = 1000; // the header and the data wrap
	auto rec = seq(300, 0);
	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 300, 2), 300u);
	const unsigned char *data = static_cast<const unsigned char *>(f.data);
	EXPECT_EQ(data[1000 & 1023], 0x2c);
	EXPECT_EQ(data[1001 & 1023], 0x01);
	EXPECT_EQ(__kfifo_len_r(&f, 2), 300u);
	std::vector<unsigned char> back(400);
	EXPECT_EQ(__kfifo_out_peek_r(&f, back.data(), 400, 2), 300u);
	EXPECT_EQ(__kfifo_out_r(&f, back.data(), 400, 2), 300u);
	back.resize(300);
	EXPECT_EQ(back, rec);
	EXPECT_EQ(__kfifo_out_r(&f, back.data(), 10, 2), 0u); // empty
	EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
	EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
	__kfifo_free(&f);
}

TEST(KfifoRecords, ShortReadsDiscardTheRestAndFullFifosRefuseWholeRecords)
{
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
	auto twenty = seq(20, 1), three = seq(3, 90);
	ASSERT_EQ(__kfifo_in_r(&f, twenty.data(), 20, 1), 20u);
	ASSERT_EQ(__kfifo_in_r(&f, three.data(), 3, 1), 3u);
	unsigned char buf[10];
	EXPECT_EQ(__kfifo_out_r(&f, buf, 10, 1), 10u);
	EXPECT_EQ(buf[9], 10);
	EXPECT_EQ(__kfifo_out_r(&f, buf, 10, 1), 3u); // the next record, not the rest
	EXPECT_EQ(buf[0], 90);

	// 64 free: a record of 63 data bytes and its header fits, 64 does not.
	f.in = f.out = 0;
	auto big = seq(64);
	unsigned before = f.in;
	EXPECT_EQ(__kfifo_in_r(&f, big.data(), 64, 1), 0u);
	EXPECT_EQ(f.in, before);
	EXPECT_EQ(__kfifo_in_r(&f, big.data(), 63, 1), 63u);
	__kfifo_skip_r(&f, 1);
	EXPECT_EQ(__kfifo_len(&f), 0u);
	__kfifo_free(&f);
}

TEST(KfifoUser, FaultsAdvanceOnlyPastWholeElements)
{
	containers_host::reset();
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 8, 4, GFP_KERNEL), 0);
	f.in = f.out = 6; // the copy wraps after two elements
	std::vector<unsigned> src = {1, 2, 3, 4, 5};
	unsigned copied = 0;
	// Fault 2 bytes into the fourth element (in the wrapped part).
	user_fault_at = reinterpret_cast<unsigned long>(src.data()) + 14;
	EXPECT_EQ(__kfifo_from_user(&f, src.data(), 20, &copied), -EFAULT);
	EXPECT_EQ(copied, 12u);
	EXPECT_EQ(__kfifo_len(&f), 3u);
	// Fault in the first part: nothing of the first element.
	f.in = f.out = 6;
	user_fault_at = reinterpret_cast<unsigned long>(src.data()) + 1;
	EXPECT_EQ(__kfifo_from_user(&f, src.data(), 20, &copied), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(__kfifo_len(&f), 0u);
	user_fault_at = 0;
	EXPECT_EQ(__kfifo_from_user(&f, src.data(), 21, &copied), 0); // 5 whole elements
	EXPECT_EQ(copied, 20u);

	std::vector<unsigned> dst(5, 0);
	user_fault_at = reinterpret_cast<unsigned long>(dst.data()) + 8;
	EXPECT_EQ(__kfifo_to_user(&f, dst.data(), 20, &copied), -EFAULT);
	EXPECT_EQ(copied, 8u);
	EXPECT_EQ(__kfifo_len(&f), 3u);
	user_fault_at = 0;
	EXPECT_EQ(__kfifo_to_user(&f, dst.data(), 20, &copied), 0);
	EXPECT_EQ(copied, 12u);
	EXPECT_EQ(dst[0], 3u);
	__kfifo_free(&f);
	containers_host::reset();
}

TEST(KfifoUser, RecordCopiesAreAllOrNothing)
{
	containers_host::reset();
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 32, 1, GFP_KERNEL), 0);
	auto rec = seq(10, 50);
	unsigned copied = 99;
	user_fault_at = reinterpret_cast<unsigned long>(rec.data()) + 5;
	EXPECT_EQ(__kfifo_from_user_r(&f, rec.data(), 10, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(__kfifo_len(&f), 0u);
	user_fault_at = 0;
	EXPECT_EQ(__kfifo_from_user_r(&f, rec.data(), 10, &copied, 1), 0);
	EXPECT_EQ(copied, 10u);
	EXPECT_EQ(__kfifo_from_user_r(&f, rec.data(), 40, &copied, 1), 0); // no room
	EXPECT_EQ(copied, 0u);

	std::vector<unsigned char> out(4);
	user_fault_at = reinterpret_cast<unsigned long>(out.data()) + 2;
	EXPECT_EQ(__kfifo_to_user_r(&f, out.data(), 4, &copied, 1), -EFAULT);
	EXPECT_EQ(__kfifo_len(&f), 11u); // not consumed
	user_fault_at = 0;
	EXPECT_EQ(__kfifo_to_user_r(&f, out.data(), 4, &copied, 1), 0);
	EXPECT_EQ(copied, 4u);
	EXPECT_EQ(__kfifo_len(&f), 0u); // the rest of the record is gone
	EXPECT_EQ(__kfifo_to_user_r(&f, out.data(), 4, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);
	__kfifo_free(&f);
	containers_host::reset();
}

TEST(KfifoDma, AWrappingRegionUsesASecondEntryAtTheBufferStart)
{
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
	f.in = f.out = 60;
	struct scatterlist sgl[4];
	sg_init_table(sgl, 4);
	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 4, 10), 2u);
	char *data = static_cast<char *>(f.data);
	EXPECT_EQ(static_cast<char *>(sg_virt(&sgl[0])), data + 60);
	EXPECT_EQ(sgl[0].length, 4u);
	EXPECT_EQ(static_cast<char *>(sg_virt(&sgl[1])), data);
	EXPECT_EQ(sgl[1].length, 6u);
	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 0, 10), 0u);
	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 1, 10), 1u);
	f.in += 10; // the device wrote 10 bytes
	EXPECT_EQ(__kfifo_dma_out_prepare(&f, sgl, 4, 100), 2u);
	EXPECT_EQ(sgl[0].length + sgl[1].length, 10u);

	// Records: the header is written when the transfer finishes.
	f.in = f.out = 0;
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 4, 70, 1), 0u); // 70 + 1 > 64
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 4, 20, 1), 1u);
	EXPECT_EQ(static_cast<char *>(sg_virt(&sgl[0])), data + 1);
	__kfifo_dma_in_finish_r(&f, 20, 1);
	EXPECT_EQ(__kfifo_len_r(&f, 1), 20u);
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sgl, 4, 20, 1), 1u);
	__kfifo_dma_out_finish_r(&f, 1);
	EXPECT_EQ(__kfifo_len(&f), 0u);
	__kfifo_free(&f);
}

} // namespace
