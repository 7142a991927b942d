// Shared memory and tmpfs. Present form: not built yet.
#include <varno/init.h>

extern "C" int __init shmem_init(void)
{
	return 0;
}
