// What is left of the old RAM-disk start-up path: there is no RAM-disk
// block driver, so an initial RAM disk is only ever a cpio archive.
#include <varno/init.h>
#include <varno/initrd.h>
#include <varno/kdev_t.h>
#include <varno/syscalls.h>

#include <uapi/varno/stat.h>

extern "C" {

int initrd_below_start_ok;
}

namespace {

__initdata int mount_initrd = 1;

int __init no_initrd(char *str)
{
	if (*str)
		return 0;
	mount_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd);

} // namespace

// Called when the archive has no /init: the RAM disk is never the root
// here.
extern "C" int __init initrd_load(void)
{
	if (mount_initrd) {
		sys_unlink("/dev/ram");
		sys_mknod("/dev/ram", S_IFBLK | 0600, new_encode_dev(MKDEV(1, 0)));
	}
	sys_unlink("/initrd.image");
	return 0;
}
