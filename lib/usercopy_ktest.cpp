// A copy_from_user() bigger than a destination of known size is refused
// with a warning; one that fits is an ordinary copy. The user string
// routines stop at the address limit.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/uaccess.h>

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
