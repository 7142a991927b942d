// A copy_from_user() bigger than a destination of known size is refused
// with a warning; one that fits is an ordinary copy. The user string
// routines stop at the address limit.
#include <asm/page.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

namespace {

// Sizes the compiler cannot fold, so the check runs as it does for a
// length that comes from user space.
volatile unsigned long fits_len = 8;
volatile unsigned long over_len = 12;

} // namespace

KTEST(usercopy, copy_past_a_known_destination_is_refused)
{
	static const char source[16] = "abcdefghijklmno";
	char dest[8];
	KernelAddrLimitGuard kernel_buffers;

	memset(dest, 'x', sizeof(dest));
	KT_EXPECT_EQ(copy_from_user(dest, source, fits_len), 0UL);
	KT_EXPECT(memcmp(dest, source, 8) == 0);

	u64 id_before = oops_id;
	memset(dest, 'x', sizeof(dest));
	pr_info("ktest-expect: Buffer overflow detected!\n");
	KT_EXPECT_EQ(copy_from_user(dest, source, over_len), over_len);
	// Nothing of the source, and nothing stale, is left behind.
	for (char c : dest)
		KT_EXPECT_EQ(c, 0);
	KT_EXPECT(test_taint(TAINT_WARN));
	KT_EXPECT(oops_id != id_before); // the warning's report was printed
}

// The address limit ends the reachable part of a string like an unmapped
// page does: a string that runs into it without a NUL is a fault for the
// copy and unmeasurable for the length, however much of it was read.
KTEST(user_strings, a_string_cut_by_the_address_limit_is_a_fault)
{
	alignas(8) static const char text[16] = "abcdefghijklmno";
	const unsigned long start = reinterpret_cast<unsigned long>(text);
	char out[16];
	KernelAddrLimitGuard widened;
	set_fs(start + 5);

	memset(out, 0, sizeof(out));
	KT_EXPECT_EQ(strncpy_from_user(out, text, 10), static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(strnlen_user(text, 10), 0L);
	KT_EXPECT_EQ(strlen_user(text), 0L);
	// Within the limit the count ends the string first: no fault.
	KT_EXPECT_EQ(strncpy_from_user(out, text, 3), 3L);
	KT_EXPECT(memcmp(out, "abc", 3) == 0);
	KT_EXPECT(strnlen_user(text, 3) > 3);
	KT_EXPECT_EQ(strncpy_from_user(out, text, 5), 5L);
	// At or above the limit nothing is read.
	KT_EXPECT_EQ(strncpy_from_user(out, text + 5, 4), static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(strnlen_user(text + 5, 4), 0L);

	// A NUL inside the limit ends the string as usual, including one in
	// a word that reaches past the limit's end.
	alignas(8) static const char shortstr[8] = "ab";
	set_fs(reinterpret_cast<unsigned long>(shortstr) + 4);
	KT_EXPECT_EQ(strncpy_from_user(out, shortstr, 10), 2L);
	KT_EXPECT_EQ(strnlen_user(shortstr, 10), 3L);
}

// The count bounds the copy including the NUL: a string as long as the
// count is copied whole without one, a longer one is cut at the count.
KTEST(user_strings, the_count_bounds_copy_and_length)
{
	static const char hello[] = "hello";
	KernelAddrLimitGuard kernel_strings;
	struct {
		long count;
		long copied;		// strncpy_from_user's result
		bool terminated;	// whether a NUL follows the copied bytes
	} const cases[] = {
		{10, 5, true}, {6, 5, true}, {5, 5, false}, {3, 3, false}, {1, 1, false}, {0, 0, false}, {-1, 0, false},
	};
	for (const auto &c : cases) {
		char out[16];
		memset(out, 'x', sizeof(out));
		KT_EXPECT_EQ(strncpy_from_user(out, hello, c.count), c.copied);
		KT_EXPECT(memcmp(out, hello, static_cast<size_t>(c.copied)) == 0);
		KT_EXPECT_EQ(out[c.copied], c.terminated ? '\0' : 'x');
	}

	KT_EXPECT_EQ(strnlen_user(hello, 10), 6L);
	KT_EXPECT_EQ(strnlen_user(hello, 6), 6L);
	KT_EXPECT(strnlen_user(hello, 3) > 3);
	KT_EXPECT(strnlen_user(hello, 5) > 5);
	KT_EXPECT_EQ(strnlen_user(hello, 0), 0L);
	KT_EXPECT_EQ(strnlen_user(hello, -5), 0L);
	KT_EXPECT_EQ(strlen_user(hello), 6L);

	// Every start alignment: the bytes before the string in its first
	// word never count as its end.
	alignas(8) static const char zeros_before[24] = {0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 0};
	KT_EXPECT_EQ(strnlen_user(zeros_before + 7, 20), 4L);
	char out[8];
	KT_EXPECT_EQ(strncpy_from_user(out, zeros_before + 7, 8), 3L);
	KT_EXPECT_STREQ(out, "abc");
}

// Strings at the end of a mapped page, with the unmapped guard page of a
// vmalloc area after it: a word that would cross into the hole is not a
// fault by itself; only a byte of the string inside the hole is.
KTEST(user_strings, strings_before_an_unmapped_page)
{
	char *page = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(page);
	char *end = page + PAGE_SIZE;	// the guard page starts here
	KernelAddrLimitGuard kernel_strings;
	char out[32];

	// Three bytes before the hole, ended in its second byte.
	memcpy(end - 3, "a\0z", 3);
	KT_EXPECT_EQ(strnlen_user(end - 3, 32), 2L);
	KT_EXPECT_EQ(strncpy_from_user(out, end - 3, 32), 1L);
	KT_EXPECT_STREQ(out, "a");

	// Ten characters and the NUL in the last eleven bytes: the second
	// word read faults, and the bytes after it are copied one by one.
	memcpy(end - 11, "abcdefghij", 11);
	KT_EXPECT_EQ(strncpy_from_user(out, end - 11, 32), 10L);
	KT_EXPECT_STREQ(out, "abcdefghij");
	KT_EXPECT_EQ(strnlen_user(end - 11, 32), 11L);

	// No NUL before the hole: a fault for the copy, no length.
	memcpy(end - 3, "xyz", 3);
	KT_EXPECT_EQ(strncpy_from_user(out, end - 3, 32), static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(strnlen_user(end - 3, 32), 0L);
	// Unless the count ends the string before the hole.
	KT_EXPECT_EQ(strncpy_from_user(out, end - 3, 3), 3L);
	KT_EXPECT(strnlen_user(end - 3, 3) > 3);

	vfree(page);
}
