// The file-system calls the initial RAM file system unpacker makes, on
// paths relative to the current directory (the root at start-up). The
// kernel's form (initramfs_fs.cpp) goes through the system-call handlers;
// the host tests give a fake tree of their own. Results are 0 or a
// descriptor, or a negative error number.
#pragma once

#include <varno/types.h>

namespace initramfs_fs {

// The file type and permission bits of what is at name, not following a
// final symbolic link.
long lstat_mode(const char *name, umode_t *mode);
long rmdir(const char *name);
long unlink(const char *name);
long link(const char *oldname, const char *newname);
// Opens name for writing, creating it with mode; truncates it unless
// keep is set.
long open_write(const char *name, bool keep, umode_t mode);
long fchown(int fd, unsigned int uid, unsigned int gid);
long fchmod(int fd, umode_t mode);
long ftruncate(int fd, unsigned long length);
long write(int fd, const char *buf, unsigned long count);
long close(int fd);
long mkdir(const char *name, umode_t mode);
long chown(const char *name, unsigned int uid, unsigned int gid);
long lchown(const char *name, unsigned int uid, unsigned int gid);
long chmod(const char *name, umode_t mode);
long mknod(const char *name, umode_t mode, unsigned dev);
long symlink(const char *target, const char *name);
// Sets access and modification time to mtime (0 ns), not following a final
// symbolic link.
long utime(const char *name, long mtime);

} // namespace initramfs_fs
