// Program execution. Present form: no file system is mounted, so no
// program file can be found.
#include <varno/err.h>
#include <varno/errno.h>

struct filename;
extern "C" void putname(struct filename *name);

extern "C" int do_execve(struct filename *filename, const char *const *, const char *const *)
{
	if (IS_ERR(filename))
		return static_cast<int>(PTR_ERR(filename));
	putname(filename);
	return -ENOENT;
}
