// The handler of every system-call number that has no call.
#include <varno/errno.h>

extern "C" long sys_ni_syscall(void)
{
	return -ENOSYS;
}
