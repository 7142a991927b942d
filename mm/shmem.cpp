// Shared memory and tmpfs. Present form: not built yet.
#include <varno/init.h>

extern "C" int __init shmem_init(void)
{
	return 0;
}

#include <varno/errno.h>
#include <varno/mm.h>

// Shared anonymous memory needs a tmpfs object behind it, which does not
// exist yet: such requests are refused.
extern "C" int shmem_zero_setup(struct vm_area_struct *)
{
	return -ENODEV;
}
