// Copies between kernel buffers and I/O vectors: the consuming forms use
// up the vector, the offset forms leave it alone, and a fault stops the
// walk with -EFAULT.
#include <asm/page.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/vmalloc.h>

KTEST(iovec, consuming_copies_use_up_the_vector_and_pass_empty_entries)
{
	KernelAddrLimitGuard kernel_buffers;
	char a[3] = {'a', 'b', 'c'};
	char b[5] = {'d', 'e', 'f', 'g', 'h'};
	struct iovec iov[3] = {{a, sizeof(a)}, {nullptr, 0}, {b, sizeof(b)}};
	unsigned char out[8] = {};

	KT_ASSERT_EQ(memcpy_fromiovec(out, iov, 6), 0);
	KT_EXPECT(memcmp(out, "abcdef", 6) == 0);
	KT_EXPECT_EQ(iov[0].iov_len, 0UL);
	KT_EXPECT(iov[0].iov_base == a + 3);
	KT_EXPECT_EQ(iov[2].iov_len, 2UL);
	KT_EXPECT(iov[2].iov_base == b + 3);
	// The next copy goes on where this one stopped.
	KT_ASSERT_EQ(memcpy_fromiovec(out, iov, 2), 0);
	KT_EXPECT(memcmp(out, "gh", 2) == 0);
	KT_EXPECT_EQ(iov[2].iov_len, 0UL);

	char c[2], d[4];
	struct iovec to[3] = {{c, sizeof(c)}, {nullptr, 0}, {d, sizeof(d)}};
	unsigned char text[] = "vwxyz";
	KT_ASSERT_EQ(memcpy_toiovec(to, text, 5), 0);
	KT_EXPECT(memcmp(c, "vw", 2) == 0);
	KT_EXPECT(memcmp(d, "xyz", 3) == 0);
	KT_EXPECT_EQ(to[0].iov_len, 0UL);
	KT_EXPECT_EQ(to[2].iov_len, 1UL);
	KT_EXPECT(to[2].iov_base == d + 3);
}

KTEST(iovec, offset_copies_start_inside_the_vector_and_leave_it_alone)
{
	KernelAddrLimitGuard kernel_buffers;
	char a[3], b[5];
	memset(a, '.', sizeof(a));
	memset(b, '.', sizeof(b));
	const struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
	unsigned char text[] = "XYZ";

	// Offset 4 passes the whole first entry and one byte of the second.
	KT_ASSERT_EQ(memcpy_toiovecend(iov, text, 4, 3), 0);
	KT_EXPECT(memcmp(a, "...", 3) == 0);
	KT_EXPECT(memcmp(b, ".XYZ.", 5) == 0);
	KT_EXPECT(iov[0].iov_base == a && iov[0].iov_len == 3);
	KT_EXPECT(iov[1].iov_base == b && iov[1].iov_len == 5);

	// A piece that spans both entries.
	memcpy(a, "abc", 3);
	memcpy(b, "defgh", 5);
	unsigned char out[8] = {};
	KT_ASSERT_EQ(memcpy_fromiovecend(out, iov, 1, 5), 0);
	KT_EXPECT(memcmp(out, "bcdef", 5) == 0);
	KT_EXPECT(iov[0].iov_base == a && iov[0].iov_len == 3);
	KT_EXPECT_EQ(memcpy_fromiovecend(out, iov, 8, 0), 0);
}

KTEST(iovec, a_fault_stops_the_walk_with_efault)
{
	char *page = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(page);
	char *hole = page + PAGE_SIZE;	// the area's unmapped guard page
	KernelAddrLimitGuard kernel_buffers;
	unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};

	struct iovec iov[2] = {{page, 2}, {hole, 4}};
	KT_EXPECT_EQ(memcpy_toiovec(iov, data, 6), -EFAULT);
	KT_EXPECT_EQ(page[1], 2);
	struct iovec back[2] = {{page, 2}, {hole, 4}};
	KT_EXPECT_EQ(memcpy_fromiovec(data, back, 6), -EFAULT);
	KT_EXPECT_EQ(memcpy_toiovecend(iov, data, 0, 1), -EFAULT); // iov[0] was used up
	const struct iovec fresh[2] = {{page, 2}, {hole, 4}};
	KT_EXPECT_EQ(memcpy_fromiovecend(data, fresh, 2, 1), -EFAULT);
	KT_EXPECT_EQ(memcpy_fromiovecend(data, fresh, 0, 2), 0);
	vfree(page);
}
