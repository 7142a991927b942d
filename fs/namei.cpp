// Path names. Present form: a kernel path is wrapped as is; no lookup can
// follow it yet.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/slab.h>
#include <varno/string.h>

struct filename {
	const char *name;
};

extern "C" struct filename *getname_kernel(const char *name)
{
	auto *result = static_cast<struct filename *>(kmalloc(sizeof(struct filename), GFP_KERNEL));
	if (!result)
		return ERR_PTR<struct filename>(-ENOMEM);
	result->name = name;
	return result;
}

extern "C" void putname(struct filename *name)
{
	kfree(name);
}
