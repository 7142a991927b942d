// Shared memory and tmpfs. Present form: not built yet; the super-block
// set-up that devtmpfs needs fills a ramfs super block, as rootfs does.
#include <varno/init.h>
#include <varno/ramfs.h>
#include <varno/shmem_fs.h>

extern "C" int shmem_fill_super(struct super_block *sb, void *data, int silent)
{
	return ramfs_fill_super(sb, data, silent);
}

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
