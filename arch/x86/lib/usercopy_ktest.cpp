// User copies that fault end early through the exception table; refused
// ranges copy nothing.
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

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

// A copy that runs into an unmapped page stops at its first byte: the count
// left is exact whether the fault comes in the word moves or the ragged
// end, and the kernel side of a copy from user memory is zeroed from there.
// A vmalloc area ends at a guard page that is never mapped; with the limit
// widened the copies run into it as into the end of a user mapping.
KTEST(usercopy, a_fault_midway_leaves_the_exact_count)
{
	static constexpr struct {
		unsigned long len, mapped;
	} cases[] = {
		{1, 0}, {5, 3}, {8, 0}, {8, 3}, {9, 8}, {16, 7}, {16, 8}, {64, 13}, {200, 100}, {255, 254},
	};
	constexpr unsigned long BUF = 256;
	char *area = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(area);
	char *end = area + PAGE_SIZE;
	unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	int bad = 0;
	for (const auto &c : cases) {
		char *user = end - c.mapped;
		for (unsigned long i = 0; i < c.mapped; i++)
			user[i] = static_cast<char>(i + 1);
		char buf[BUF];
		memset(buf, 0x5a, BUF);
		bad += copy_from_user(buf, user, c.len) != c.len - c.mapped;
		for (unsigned long i = 0; i < BUF; i++) {
			char want = i < c.mapped ? static_cast<char>(i + 1) : i < c.len ? 0 : 0x5a;
			bad += buf[i] != want;
		}

		for (unsigned long i = 0; i < BUF; i++)
			buf[i] = static_cast<char>(0x80 | i);
		memset(area, 0, PAGE_SIZE);
		bad += copy_to_user(user, buf, c.len) != c.len - c.mapped;
		for (unsigned long i = 0; i < c.mapped; i++)
			bad += user[i] != static_cast<char>(0x80 | i);
		bad += c.mapped < PAGE_SIZE && area[PAGE_SIZE - c.mapped - 1] != 0;

		memset(area, 0x33, PAGE_SIZE);
		bad += clear_user(user, c.len) != c.len - c.mapped;
		for (unsigned long i = 0; i < c.mapped; i++)
			bad += user[i] != 0;
		bad += area[PAGE_SIZE - c.mapped - 1] != 0x33;
	}
	set_fs(old);
	vfree(area);
	KT_EXPECT_EQ(bad, 0);
}

// A single value of 1, 4 or 8 bytes moves whole when it lies in a mapped
// page; in an unmapped page it moves nothing and reads as zero; across
// into an unmapped page it leaves the mapped bytes copied and the rest of
// a read zero, as any copy does. The guard page after a vmalloc area plays
// the unmapped user page, with the limit widened.
template <typename T>
int single_value_cases(char *end)
{
	int bad = 0;
	const T pattern = static_cast<T>(0x8877665544332211ULL);
	const unsigned long offsets[] = {sizeof(T), sizeof(T) - 1, 0};
	for (const unsigned long mapped : offsets) {
		auto *user = reinterpret_cast<T __user *>(end - mapped);
		char *bytes = end - mapped;
		memset(end - 16, 0, 16);
		bad += put_user(pattern, user) != (mapped == sizeof(T) ? 0 : -EFAULT);
		for (unsigned long i = 0; i < mapped; i++)
			bad += bytes[i] != reinterpret_cast<const char *>(&pattern)[i];
		T value = static_cast<T>(~0ULL);
		bad += get_user(value, user) != (mapped == sizeof(T) ? 0 : -EFAULT);
		T want = 0;
		memcpy(&want, &pattern, mapped);
		bad += value != want;
	}
	return bad;
}

KTEST(usercopy, single_values_move_whole_or_report_the_fault)
{
	char *area = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(area);
	unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	int bad = single_value_cases<u8>(area + PAGE_SIZE) + single_value_cases<u32>(area + PAGE_SIZE) +
		  single_value_cases<u64>(area + PAGE_SIZE);
	set_fs(old);
	// A kernel address under the user limit: refused, read as zero.
	u64 value = 7;
	bad += get_user(value, reinterpret_cast<u64 __user *>(area)) != -EFAULT || value != 0;
	bad += put_user(value, reinterpret_cast<u64 __user *>(area)) != -EFAULT;
	vfree(area);
	KT_EXPECT_EQ(bad, 0);
}
