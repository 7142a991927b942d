// Checksums while copying from and to user memory: faults at the start and
// midway (into the guard page after a vmalloc area, with the limit
// widened), and the CRC32C fast hash against the table-driven CRC32C.
#include <asm/checksum.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <varno/crc32.h>
#include <varno/errno.h>
#include <varno/hash.h>
#include <varno/jhash.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

namespace {

const char __user *const unmapped_user = reinterpret_cast<const char __user *>(0x00007fff00000000UL);

} // namespace

KTEST(checksum, copy_from_an_unmapped_user_page_fails_and_zero_fills)
{
	unsigned char dst[32];
	memset(dst, 0x77, sizeof(dst));
	int err = 1;
	KT_EXPECT_EQ(csum_partial_copy_from_user(unmapped_user, dst, sizeof(dst), 0x1234, &err), 0x1234u);
	KT_EXPECT_EQ(err, -EFAULT);
	for (unsigned char b : dst)
		KT_EXPECT_EQ(b, 0);
	// A kernel address under the user limit: refused before any access.
	static const unsigned char kernel_bytes[8] = {1, 2, 3};
	err = 1;
	memset(dst, 0x77, sizeof(dst));
	KT_EXPECT_EQ(csum_partial_copy_from_user(kernel_bytes, dst, 8, 5, &err), 5u);
	KT_EXPECT_EQ(err, -EFAULT);
	KT_EXPECT_EQ(dst[0], 0);

	err = 1;
	KT_EXPECT_EQ(csum_partial_copy_to_user(dst, const_cast<char __user *>(unmapped_user), 8, 9, &err), 9u);
	KT_EXPECT_EQ(err, -EFAULT);
}

KTEST(checksum, copies_that_fault_midway_sum_what_was_copied)
{
	char *area = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(area);
	char *end = area + PAGE_SIZE;
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		area[i] = static_cast<char>(i * 7 + 3);
	KernelAddrLimitGuard ds;
	static constexpr struct {
		int len, mapped;
	} cases[] = {{20, 10}, {64, 63}, {9, 1}, {100, 0}, {40, 40}};
	for (const auto &c : cases) {
		const char *src = end - c.mapped;
		unsigned char dst[128];
		memset(dst, 0x55, sizeof(dst));
		int err = 1;
		__wsum sum = csum_partial_copy_from_user(src, dst, c.len, 0, &err);
		KT_EXPECT_EQ(err, c.len > c.mapped ? -EFAULT : 0);
		KT_EXPECT_EQ(memcmp(dst, src, static_cast<size_t>(c.mapped)), 0);
		for (int i = c.mapped; i < c.len; i++)
			KT_EXPECT_EQ(dst[i], 0);
		KT_EXPECT_EQ(dst[c.len], 0x55);
		KT_EXPECT_EQ(csum_fold(sum), csum_fold(csum_partial(src, c.mapped, 0)));

		unsigned char from[128];
		for (int i = 0; i < 128; i++)
			from[i] = static_cast<unsigned char>(0xa0 ^ i);
		err = 1;
		sum = csum_partial_copy_to_user(from, end - c.mapped, c.len, 0, &err);
		KT_EXPECT_EQ(err, c.len > c.mapped ? -EFAULT : 0);
		KT_EXPECT_EQ(memcmp(end - c.mapped, from, static_cast<size_t>(c.mapped)), 0);
		KT_EXPECT_EQ(csum_fold(sum), csum_fold(csum_partial(from, c.mapped, 0)));
	}
	// Kernel to kernel: the same sum as summing the copy.
	unsigned char a[77], b[77];
	for (int i = 0; i < 77; i++)
		a[i] = static_cast<unsigned char>(i * i);
	KT_EXPECT_EQ(csum_fold(csum_partial_copy_nocheck(a, b, 77, 3)), csum_fold(csum_partial(a, 77, 3)));
	KT_EXPECT_EQ(memcmp(a, b, 77), 0);
	vfree(area);
}

KTEST(checksum, crc32c_fast_hash_packs_the_tail_into_one_word)
{
	if (!boot_cpu_has(X86_FEATURE_XMM4_2)) {
		// Without SSE4.2 the portable hashes stay.
		const char text[] = "the portable hash";
		KT_EXPECT_EQ(arch_fast_hash(text, 17, 3), jhash(text, 17, 3));
		KT_SKIP("no SSE4.2 on this processor: the CRC32C hashes are not used");
	}
	const unsigned char data[11] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45};
	for (u32 len = 0; len <= 11; len++) {
		// Whole words as they are, a ragged tail as one zero-padded word.
		unsigned char padded[12] = {};
		memcpy(padded, data, len);
		u32 want = __crc32c_le(0x9e3779b9, padded, (len + 3) / 4 * 4);
		KT_EXPECT_EQ(arch_fast_hash(data, len, 0x9e3779b9), want);
	}
	const u32 words[3] = {0xdeadbeef, 0x01234567, 0};
	KT_EXPECT_EQ(arch_fast_hash2(words, 3, 1), __crc32c_le(1, reinterpret_cast<const unsigned char *>(words), 12));
}
