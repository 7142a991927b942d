// The directory-entry and inode caches. Present form: no file system
// exists yet, so there is nothing to cache.
#include <varno/init.h>

extern "C" void __init vfs_caches_init_early(void)
{
}

extern "C" void __init vfs_caches_init(unsigned long)
{
}
