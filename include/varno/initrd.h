// The initial RAM disk as the boot loader left it.
#pragma once

extern "C" {
// Virtual start and end of the RAM disk, 0 when there is none (set by the
// architecture set-up).
extern unsigned long initrd_start, initrd_end;
// Set when the RAM disk may lie below the lowest page the kernel manages.
extern int initrd_below_start_ok;

// Unpacks a cpio archive into the root file system (init/initramfs.cpp):
// NULL, or what was wrong with the archive.
const char *unpack_to_rootfs(char *buf, unsigned long len);
// Loads an old-style RAM disk image as the root device
// (init/do_mounts_initrd.cpp): 1 when the root was mounted from it.
int initrd_load(void);
// Gives the RAM disk's pages back to the allocator (the architecture's).
void free_initrd_mem(unsigned long start, unsigned long end);
}
