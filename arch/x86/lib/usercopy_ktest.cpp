// User copies that fault end early through the exception table; refused
// ranges copy nothing.
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/uaccess.h>

namespace {

// Near the top of user space, where nothing is mapped in kernel tasks.
const char __user *const unmapped_user = reinterpret_cast<const char __user *>(0x00007fff00000000UL);

} // namespace

KTEST(usercopy, fault_on_an_unmapped_user_page_is_reported)
{
	char buf[16] = {};
	KT_EXPECT_EQ(copy_from_user(buf, unmapped_user, sizeof(buf)), sizeof(buf));
	KT_EXPECT_EQ(copy_to_user(const_cast<char __user *>(unmapped_user), buf, 8), 8UL);
	int value = 5;
	KT_EXPECT_EQ(kstrtoint_from_user(unmapped_user, 4, 10, &value), -EFAULT);
	KT_EXPECT_EQ(value, 5);
}

KTEST(usercopy, kernel_addresses_are_refused_before_any_access)
{
	static const char text[] = "1234";
	char buf[8] = {};
	KT_EXPECT_EQ(copy_from_user(buf, text, 4), 4UL);
	KT_EXPECT_EQ(buf[0], 0);
	unsigned long long v = 9;
	KT_EXPECT_EQ(kstrtoull_from_user(text, 4, 10, &v), -EFAULT);
	KT_EXPECT_EQ(v, 9ULL);
}
