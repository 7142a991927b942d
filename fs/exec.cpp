// Program execution. Present form: no file system is mounted, so no
// program file can be found.
#include <varno/binfmts.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>

extern "C" int do_execve(struct filename *filename, const char *const *, const char *const *)
{
	if (IS_ERR(filename))
		return static_cast<int>(PTR_ERR(filename));
	putname(filename);
	return -ENOENT;
}
