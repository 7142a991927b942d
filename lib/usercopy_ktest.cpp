// A copy_from_user() bigger than a destination of known size is refused
// with a warning; one that fits is an ordinary copy.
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
