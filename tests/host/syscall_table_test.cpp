// The generated system-call table, from the small list in syscalltbl/:
// handlers defined with their prototypes' types fill their slots and get
// their arguments, entries on the not-implemented list return -ENOSYS,
// unlisted numbers hold sys_ni_syscall, and the table has 545 slots. The
// generated prototypes are included first, as for the kernel's sources.
#include <gtest/gtest.h>

extern "C" {
typedef long (*sys_call_ptr_t)(unsigned long, unsigned long, unsigned long, unsigned long,
			       unsigned long, unsigned long);
extern const sys_call_ptr_t sys_call_table[545];

long sys_getpid(void)
{
	return 4242;
}

long sys_write(unsigned int fd, const char *, unsigned long count)
{
	return static_cast<long>(fd * 1000 + count);
}

long sys_read(unsigned int fd, char *buf, unsigned long count)
{
	buf[0] = 'r';
	return static_cast<long>(fd + count);
}

// entry_64.S's stub in the kernel.
long stub_fork(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
	       unsigned long)
{
	return 57;
}
}

namespace {

// Whether the slot holds sys_ni_syscall (compared through void (*)(void),
// the compiler's mark of a deliberate change of function type).
bool holds_ni_syscall(unsigned int nr)
{
	typedef void (*any_handler_t)(void);
	return reinterpret_cast<any_handler_t>(sys_call_table[nr]) ==
	       reinterpret_cast<any_handler_t>(&sys_ni_syscall);
}

long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
	return sys_call_table[nr](a, b, c, 0, 0, 0);
}

TEST(syscall_table, defined_handlers_fill_their_slots_with_their_arguments)
{
	EXPECT_EQ(call(39), 4242);
	EXPECT_EQ(call(1, 2, 0, 7), 2007);
	EXPECT_EQ(call(57), 57);
	char buf[1] = {};
	EXPECT_EQ(call(0, 3, reinterpret_cast<unsigned long>(buf), 4), 7);
	EXPECT_EQ(buf[0], 'r');
}

TEST(syscall_table, unlisted_numbers_hold_sys_ni_syscall)
{
	for (unsigned int nr : {2u, 134u, 174u, 236u, 318u, 320u, 400u, 511u, 512u, 543u})
		EXPECT_TRUE(holds_ni_syscall(nr)) << nr;
}

TEST(syscall_table, entries_on_the_not_implemented_list_return_enosys)
{
	for (unsigned int nr : {319u, 544u}) {
		EXPECT_FALSE(holds_ni_syscall(nr)) << nr;
		EXPECT_EQ(call(nr), -38) << nr;
	}
}

} // namespace
