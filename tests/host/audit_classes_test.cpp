// The x86-64 audit system-call classes: each class holds exactly the calls
// of its table, the classes are registered in the fixed order, bad lists
// are refused, and calls are classified for the permission filter.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <asm/audit_classes.h>
#include <varno/audit.h>

namespace {

constexpr int EINVAL_ = 22;

std::vector<u32> members(const u32 *list)
{
	std::vector<u32> v;
	for (; *list != AUDIT_CLASS_END; list++)
		v.push_back(*list);
	return v;
}

std::set<u32> bitmap_members(const u32 *list)
{
	u32 mask[AUDIT_BITMASK_SIZE];
	EXPECT_EQ(audit_class_fill(mask, list), 0);
	std::set<u32> s;
	for (u32 nr = 0; nr < AUDIT_BITMASK_SIZE * 32 + 8; nr++) {
		if (audit_class_has(mask, nr))
			s.insert(nr);
	}
	return s;
}

TEST(AuditClasses, TablesHoldTheListedCalls)
{
	const std::vector<u32> dir = {82, 83, 84, 85, 86, 87, 88, 133, 258, 259, 263, 264, 265, 266};
	const std::vector<u32> ia32_dir = {38, 39, 40, 8, 9, 10, 83, 14, 296, 297, 301, 302, 303, 304};
	std::vector<u32> write = dir;
	for (u32 nr : {163, 167, 179, 76, 77, 49})
		write.push_back(nr);
	std::vector<u32> ia32_write = ia32_dir;
	for (u32 nr : {51, 87, 131, 92, 193, 93, 194})
		ia32_write.push_back(nr);
	const struct {
		const u32 *table;
		std::vector<u32> calls;
	} cases[] = {
		{dir_class, dir},
		{ia32_dir_class, ia32_dir},
		{chattr_class, {90, 91, 92, 94, 93, 188, 189, 190, 197, 198, 199, 260, 268, 86, 265}},
		{ia32_chattr_class, {15, 94, 182, 16, 95, 226, 227, 228, 235, 236, 237, 298, 306, 212, 207, 198, 9, 303}},
		{read_class, {89, 179, 194, 195, 196, 191, 192, 193, 267}},
		{ia32_read_class, {85, 131, 232, 233, 234, 229, 230, 231, 305}},
		{write_class, write},
		{ia32_write_class, ia32_write},
		{signal_class, {62, 234, 200}},
		{ia32_signal_class, {37, 270, 238}},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(members(c.table), c.calls);
		// The bit map holds exactly the listed numbers.
		EXPECT_EQ(bitmap_members(c.table), std::set<u32>(c.calls.begin(), c.calls.end()));
	}
}

TEST(AuditClasses, RegistrationOrderAndClassNumbers)
{
	const int order[] = {7, 5, 1, 3, 9, 6, 4, 0, 2, 8};
	const u32 *lists[] = {ia32_write_class, ia32_read_class, ia32_dir_class, ia32_chattr_class,
			      ia32_signal_class, write_class, read_class, dir_class, chattr_class, signal_class};
	ASSERT_EQ(sizeof(audit_class_tables) / sizeof(audit_class_tables[0]), 10U);
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(audit_class_tables[i].cls, order[i]);
		EXPECT_EQ(audit_class_tables[i].list, lists[i]);
	}
}

TEST(AuditClasses, ListsWithCallsBeyondTheMapAreRefused)
{
	u32 mask[AUDIT_BITMASK_SIZE];
	const u32 last_ok[] = {0, 2031, AUDIT_CLASS_END};
	EXPECT_EQ(audit_class_fill(mask, last_ok), 0);
	EXPECT_TRUE(audit_class_has(mask, 0));
	EXPECT_TRUE(audit_class_has(mask, 2031));
	EXPECT_FALSE(audit_class_has(mask, 2030));
	const u32 too_big[] = {5, 2032, AUDIT_CLASS_END};
	EXPECT_EQ(audit_class_fill(mask, too_big), -EINVAL_);
	const u32 empty[] = {AUDIT_CLASS_END};
	EXPECT_EQ(audit_class_fill(mask, empty), 0);
	for (u32 nr : {0U, 1U, 2047U, 2048U, 100000U})
		EXPECT_FALSE(audit_class_has(mask, nr));
}

TEST(AuditClasses, CallsAreClassifiedForThePermissionFilter)
{
	const struct {
		u32 arch;
		unsigned int nr;
		int kind;
	} cases[] = {
		{AUDIT_ARCH_X86_64, 59, 5},  {AUDIT_ARCH_X86_64, 257, 3}, {AUDIT_ARCH_X86_64, 2, 2},
		{AUDIT_ARCH_X86_64, 0, 0},   {AUDIT_ARCH_X86_64, 5, 0},	  {AUDIT_ARCH_X86_64, 102, 0},
		{AUDIT_ARCH_I386, 5, 2},     {AUDIT_ARCH_I386, 11, 5},	  {AUDIT_ARCH_I386, 102, 4},
		{AUDIT_ARCH_I386, 295, 3},   {AUDIT_ARCH_I386, 2, 1},	  {AUDIT_ARCH_I386, 59, 1},
		{AUDIT_ARCH_I386, 0, 1},     {AUDIT_ARCH_I386, 257, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(audit_classify_syscall_rule(static_cast<int>(c.arch), c.nr), c.kind) << c.arch << " " << c.nr;
	// Every 32-bit call but open, openat, socketcall and execve is a
	// 32-bit call.
	for (unsigned int nr = 0; nr < 2048; nr++) {
		if (nr != 5 && nr != 11 && nr != 102 && nr != 295) {
			EXPECT_EQ(ia32_classify_syscall_rule(nr), 1) << nr;
		}
	}
}

} // namespace
