// File-descriptor tables. Present form: no task has an open file yet.
#include <varno/errno.h>

extern "C" long sys_dup(unsigned int)
{
	return -EBADF;
}
