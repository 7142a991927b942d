// File-descriptor tables. Present form: no task has an open file yet.
#include <varno/errno.h>

extern "C" long sys_dup(unsigned int)
{
	return -EBADF;
}

#include <varno/fs.h>

extern "C" struct file *fget(unsigned int)
{
	return nullptr;
}

// The upper bound of the RLIMIT_NOFILE hard limit.
unsigned int sysctl_nr_open = 1024 * 1024;
