// The initial RAM file system in the running kernel: the unpacker's file
// operations through the system-call handlers, and the start-up step that
// unpacks the built-in archive and the boot loader's.
#include <varno/init.h>
#include <varno/initrd.h>
#include <varno/ioport.h>
#include <varno/kexec.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/time.h>

#include "initramfs_fs.h"

namespace initramfs_fs {

long lstat_mode(const char *name, umode_t *mode)
{
	struct stat st;
	long r = sys_newlstat(name, &st);
	if (r == 0)
		*mode = static_cast<umode_t>(st.st_mode);
	return r;
}

long rmdir(const char *name)
{
	return sys_rmdir(name);
}

long unlink(const char *name)
{
	return sys_unlink(name);
}

long link(const char *oldname, const char *newname)
{
	return sys_link(oldname, newname);
}

long open_write(const char *name, bool keep, umode_t mode)
{
	int flags = O_WRONLY | O_CREAT | O_LARGEFILE;
	if (!keep)
		flags |= O_TRUNC;
	return sys_open(name, flags, mode);
}

long fchown(int fd, unsigned int uid, unsigned int gid)
{
	return sys_fchown(static_cast<unsigned>(fd), uid, gid);
}

long fchmod(int fd, umode_t mode)
{
	return sys_fchmod(static_cast<unsigned>(fd), mode);
}

long ftruncate(int fd, unsigned long length)
{
	return sys_ftruncate(static_cast<unsigned>(fd), length);
}

long write(int fd, const char *buf, unsigned long count)
{
	return sys_write(static_cast<unsigned>(fd), buf, count);
}

long close(int fd)
{
	return sys_close(static_cast<unsigned>(fd));
}

long mkdir(const char *name, umode_t mode)
{
	return sys_mkdir(name, mode);
}

long chown(const char *name, unsigned int uid, unsigned int gid)
{
	return sys_chown(name, uid, gid);
}

long lchown(const char *name, unsigned int uid, unsigned int gid)
{
	return sys_lchown(name, uid, gid);
}

long chmod(const char *name, umode_t mode)
{
	return sys_chmod(name, mode);
}

long mknod(const char *name, umode_t mode, unsigned dev)
{
	return sys_mknod(name, mode, dev);
}

long symlink(const char *target, const char *name)
{
	return sys_symlink(target, name);
}

long utime(const char *name, long mtime)
{
	struct timespec t[2];
	t[0].tv_sec = mtime;
	t[0].tv_nsec = 0;
	t[1] = t[0];
	return sys_utimensat(AT_FDCWD, name, t, AT_SYMLINK_NOFOLLOW);
}

} // namespace initramfs_fs

namespace {

// The archive built into the image: the directories "dev" (0755) and
// "root" (0700) and the console's node "dev/console" (character device
// 5:1, 0600), all owned by 0:0; a 512-byte newc archive, gzip-compressed.
__initconst const unsigned char builtin_initramfs[] = {
	0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x33, 0x30, 0x37, 0x30, 0x37,
	0x30, 0x34, 0x80, 0x00, 0x30, 0x6d, 0x62, 0x98, 0x9a, 0x62, 0x80, 0x1d, 0x18, 0x19, 0x90,
	0x07, 0x4c, 0x60, 0x8c, 0x94, 0xd4, 0x32, 0x06, 0x06, 0x06, 0x03, 0x64, 0x3b, 0xc1, 0x66,
	0x1a, 0x19, 0x5a, 0xe0, 0xd2, 0x6b, 0x48, 0xa4, 0x1d, 0xa6, 0x68, 0xea, 0x93, 0x91, 0xec,
	0xd4, 0x4f, 0xce, 0xcf, 0x2b, 0xce, 0xcf, 0x49, 0x45, 0xb7, 0xdb, 0x18, 0xe2, 0xdf, 0x64,
	0x03, 0x2a, 0xfb, 0x17, 0xe6, 0x16, 0x83, 0xa2, 0xfc, 0xfc, 0x12, 0x34, 0x3b, 0x09, 0x01,
	0x43, 0x32, 0xed, 0x4c, 0x82, 0x31, 0x42, 0x82, 0x1c, 0x3d, 0x7d, 0x5c, 0x83, 0x14, 0x15,
	0x15, 0x19, 0x88, 0x00, 0x00, 0xff, 0x8a, 0xb6, 0xa9, 0x00, 0x02, 0x00, 0x00,
};

__initdata int do_retain_initrd;

int __init retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = 1;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

void __init free_initrd()
{
	if (!do_retain_initrd) {
		// Memory set aside for a crash kernel stays set aside: the
		// area is cleared and only what lies outside the reservation
		// is freed.
		unsigned long crashk_start = reinterpret_cast<unsigned long>(__va(crashk_res.start));
		unsigned long crashk_end = reinterpret_cast<unsigned long>(__va(crashk_res.end + 1));
		if (crashk_res.end > crashk_res.start && initrd_start < crashk_end &&
		    initrd_end > crashk_start) {
			memset(reinterpret_cast<void *>(initrd_start), 0, initrd_end - initrd_start);
			if (initrd_start < crashk_start)
				free_initrd_mem(initrd_start, crashk_start);
			if (initrd_end > crashk_end)
				free_initrd_mem(crashk_end, initrd_end);
		} else {
			free_initrd_mem(initrd_start, initrd_end);
		}
	}
	initrd_start = 0;
	initrd_end = 0;
}

// The root-file-system step of start-up: the built-in archive (whose
// failure is fatal), then the boot loader's (whose failure is reported).
int __init populate_rootfs()
{
	KernelAddrLimitGuard kernel_limit;
	const char *err = unpack_to_rootfs(
		const_cast<char *>(reinterpret_cast<const char *>(builtin_initramfs)), sizeof(builtin_initramfs));
	if (err)
		panic("%s", err);
	if (initrd_start) {
		pr_info("Unpacking initramfs...\n");
		err = unpack_to_rootfs(reinterpret_cast<char *>(initrd_start), initrd_end - initrd_start);
		if (err)
			printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
		free_initrd();
	}
	// The chosen I/O scheduler may be a module in the archive just
	// unpacked; the disks found by the device initcalls want it.
	load_default_modules();
	return 0;
}
rootfs_initcall(populate_rootfs);

} // namespace
