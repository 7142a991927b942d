// Opening files and checking access. Present form: no file system is
// mounted, so no path exists.
#include <varno/errno.h>
#include <varno/types.h>

extern "C" long sys_open(const char *, int, unsigned short)
{
	return -ENOENT;
}

extern "C" long sys_access(const char *, int)
{
	return -ENOENT;
}
