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
