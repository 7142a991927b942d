// The generated system-call table: handlers defined anywhere fill their
// slots, listed handlers defined nowhere return -ENOSYS, unlisted numbers
// hold sys_ni_syscall, and the table has exactly 545 slots.
#include <gtest/gtest.h>

extern "C" {
typedef long (*sys_call_ptr_t)(unsigned long, unsigned long, unsigned long, unsigned long,
			       unsigned long, unsigned long);
extern const sys_call_ptr_t sys_call_table[545];

// The kernel's own, from kernel/sys_ni.cpp.
long sys_ni_syscall(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
		    unsigned long);

// Handlers "defined elsewhere": their strong definitions must win over the
// table's weak stand-ins.
long sys_getpid(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
		unsigned long)
{
	return 4242;
}

long sys_write(unsigned long fd, unsigned long, unsigned long count, unsigned long,
	       unsigned long, unsigned long)
{
	return static_cast<long>(fd * 1000 + count);
}

long compat_sys_io_submit(unsigned long, unsigned long, unsigned long, unsigned long,
			  unsigned long, unsigned long)
{
	return 544;
}
}

namespace {

long call(unsigned int nr, unsigned long a = 0, unsigned long c = 0)
{
	return sys_call_table[nr](a, 0, c, 0, 0, 0);
}

TEST(syscall_table, defined_handlers_fill_their_slots_with_their_arguments)
{
	EXPECT_EQ(call(39), 4242);
	EXPECT_EQ(call(1, 2, 7), 2007);
	EXPECT_EQ(call(544), 544);
}

TEST(syscall_table, unlisted_numbers_hold_sys_ni_syscall)
{
	for (unsigned int nr : {134u, 174u, 177u, 178u, 180u, 185u, 205u, 236u, 317u, 318u, 320u,
				400u, 511u})
		EXPECT_EQ(sys_call_table[nr], &sys_ni_syscall) << nr;
}

TEST(syscall_table, listed_handlers_defined_nowhere_return_enosys)
{
	// read, fork's stub, the x32 rt_sigaction: none defined in this program.
	for (unsigned int nr : {0u, 57u, 319u, 512u}) {
		EXPECT_NE(sys_call_table[nr], &sys_ni_syscall) << nr;
		EXPECT_EQ(call(nr), -38) << nr;
	}
}

} // namespace
