// The seek answers and memory-map range rules of a shared buffer's file.
#include <gtest/gtest.h>

#include "../../drivers/base/dma-buf-rules.h"

namespace {

using namespace dma_buf_rules;

TEST(DmaBufSeek, OnlyOffsetZeroFromTheEndOrStartIsAnswered)
{
	struct Case {
		u64 size;
		s64 offset;
		int origin;
		s64 result;
	};
	const Case cases[] = {
		{16384, 0, SEEK_END, 16384},
		{16384, 0, SEEK_SET, 0},
		{5000, 0, SEEK_END, 5000}, // the byte size, not the pages
		{0, 0, SEEK_END, 0},
		{16384, 1, SEEK_END, -EINVAL},
		{16384, -1, SEEK_END, -EINVAL},
		{16384, 4096, SEEK_SET, -EINVAL},
		{16384, 0, 1, -EINVAL}, // from the current position
		{16384, 0, 3, -EINVAL},
		{16384, 0, -1, -EINVAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(seek_result(c.size, c.offset, c.origin), c.result)
			<< c.size << " " << c.offset << " " << c.origin;
}

TEST(DmaBufPages, PartialLastPageCounts)
{
	EXPECT_EQ(size_in_pages(0), 0u);
	EXPECT_EQ(size_in_pages(1), 1u);
	EXPECT_EQ(size_in_pages(4096), 1u);
	EXPECT_EQ(size_in_pages(4097), 2u);
	EXPECT_EQ(size_in_pages(~u64{0}), u64{1} << 52);
}

TEST(DmaBufMapRange, ProgramAndDriverMapsRefuseRangesOutsideTheBuffer)
{
	constexpr u64 four_pages = 4 * page_size;
	struct Case {
		u64 pgoff, pages, size;
		int user, kernel;
	};
	const Case cases[] = {
		{0, 4, four_pages, 0, 0},
		{2, 2, four_pages, 0, 0},
		{2, 3, four_pages, -EINVAL, -EINVAL}, // 3 pages at page 2 of 4
		{4, 1, four_pages, -EINVAL, -EINVAL},
		{0, 0, four_pages, 0, 0},
		{0, 2, four_pages + 1, 0, 0}, // into the partial fifth page
		{4, 1, four_pages + 1, 0, 0},
		{5, 1, four_pages + 1, -EINVAL, -EINVAL},
		{~u64{0}, 1, four_pages, -EINVAL, -EOVERFLOW}, // the sum wraps to 0
		{~u64{0} - 2, 4, four_pages, -EINVAL, -EOVERFLOW},
		{~u64{0}, 0, four_pages, -EINVAL, -EINVAL}, // large but no wrap
	};
	for (const Case &c : cases) {
		EXPECT_EQ(user_map_error(c.pgoff, c.pages, c.size), c.user) << c.pgoff << " " << c.pages;
		EXPECT_EQ(kernel_map_error(c.pgoff, c.pages, c.size), c.kernel) << c.pgoff << " " << c.pages;
	}
}

} // namespace
