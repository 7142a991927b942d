// Secure computing: strict mode lets through the four calls of each
// numbering a call may come with. Refusals kill the caller, so they are
// the user tests' (tests/user/seccomp.c and its 32-bit build).
#include <asm/thread_info.h>
#include <varno/compat.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/seccomp.h>

namespace {

// Puts the test's own task in strict mode, its calls marked as coming
// through the 32-bit entry or not, and restores both after.
class StrictModeCall {
public:
	[[nodiscard]] explicit StrictModeCall(bool compat)
		: old_mode_(current->seccomp.mode), old_status_(current_thread_info()->status)
	{
		current->seccomp.mode = SECCOMP_MODE_STRICT;
		if (compat)
			current_thread_info()->status |= TS_COMPAT;
		else
			current_thread_info()->status &= ~TS_COMPAT;
	}
	~StrictModeCall()
	{
		current_thread_info()->status = old_status_;
		current->seccomp.mode = old_mode_;
	}
	StrictModeCall(const StrictModeCall &) = delete;
	StrictModeCall &operator=(const StrictModeCall &) = delete;

private:
	int old_mode_;
	u32 old_status_;
};

constexpr int X32 = static_cast<int>(__X32_SYSCALL_BIT);
constexpr int native_calls[] = {0, 1, 60, 15};
constexpr int x32_calls[] = {X32 | 0, X32 | 1, X32 | 60, X32 | 513};
constexpr int compat_calls[] = {3, 4, 1, 119};

} // namespace

// read, write, exit and the signal return: 0 1 60 15 natively, 3 4 1 119
// through the 32-bit entry, and the x32 table's 0 1 60 513 with its bit.
KTEST(seccomp, strict_mode_allows_the_four_calls_of_each_numbering)
{
	{
		StrictModeCall native(false);
		for (int nr : native_calls)
			KT_EXPECT_EQ(__secure_computing(nr), 0);
		for (int nr : x32_calls)
			KT_EXPECT_EQ(__secure_computing(nr), 0);
	}
	{
		StrictModeCall compat(true);
		for (int nr : compat_calls)
			KT_EXPECT_EQ(__secure_computing(nr), 0);
	}
	KT_EXPECT_EQ(current->seccomp.mode, SECCOMP_MODE_DISABLED);
}
