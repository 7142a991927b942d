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

KTEST(usercopy, a_widened_limit_passes_kernel_buffers_and_its_restore_refuses_them)
{
	static const char text[] = "limit";
	char buf[8] = {};
	unsigned long old = get_fs();
	KT_EXPECT_EQ(old, USER_ADDR_LIMIT);
	set_fs(KERNEL_ADDR_LIMIT);
	unsigned long left = copy_from_user(buf, text, sizeof(text));
	long len = strnlen_user(text, 16);
	set_fs(old);
	KT_EXPECT_EQ(left, 0UL);
	KT_EXPECT_STREQ(buf, "limit");
	KT_EXPECT_EQ(len, 6L);
	KT_EXPECT_EQ(copy_from_user(buf, text, sizeof(text)), sizeof(text));
	KT_EXPECT_EQ(strnlen_user(text, 16), 0L);
}
