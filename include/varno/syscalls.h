// The file-system calls, for kernel code that calls them with kernel
// buffers under the kernel address limit (start-up, tests).
#pragma once

#include <varno/compiler.h>

#include <cstddef>
#include <varno/types.h>
#include <varno/uidgid.h>

struct iovec;
struct stat;
struct statfs;
struct timespec;
struct timeval;

extern "C" {
long sys_access(const char __user *filename, int mode);
long sys_chdir(const char __user *filename);
long sys_chmod(const char __user *filename, umode_t mode);
long sys_chown(const char __user *filename, uid_t user, gid_t group);
long sys_chroot(const char __user *filename);
long sys_close(unsigned int fd);
long sys_creat(const char __user *pathname, umode_t mode);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
long sys_fchdir(unsigned int fd);
long sys_fchmod(unsigned int fd, umode_t mode);
long sys_fchown(unsigned int fd, uid_t user, gid_t group);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fdatasync(unsigned int fd);
long sys_fsync(unsigned int fd);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_getcwd(char __user *buf, unsigned long size);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_lchown(const char __user *filename, uid_t user, gid_t group);
long sys_link(const char __user *oldname, const char __user *newname);
long sys_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_mkdir(const char __user *pathname, umode_t mode);
long sys_mknod(const char __user *filename, umode_t mode, unsigned int dev);
long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type, unsigned long flags, void __user *data);
long sys_newfstatat(int dfd, const char __user *filename, struct stat __user *statbuf, int flag);
long sys_newlstat(const char __user *filename, struct stat __user *statbuf);
long sys_newstat(const char __user *filename, struct stat __user *statbuf);
long sys_open(const char __user *filename, int flags, umode_t mode);
long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode);
long sys_pivot_root(const char __user *new_root, const char __user *put_old);
long sys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);
long sys_read(unsigned int fd, char __user *buf, size_t count);
long sys_readlink(const char __user *path, char __user *buf, int bufsiz);
long sys_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen);
long sys_rename(const char __user *oldname, const char __user *newname);
long sys_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, unsigned int flags);
long sys_rmdir(const char __user *pathname);
long sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, size_t count);
long sys_statfs(const char __user *pathname, struct statfs __user *buf);
long sys_symlink(const char __user *oldname, const char __user *newname);
long sys_sync(void);
long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
long sys_syncfs(int fd);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
long sys_truncate(const char __user *pathname, long length);
long sys_umask(int mask);
long sys_umount(char __user *name, int flags);
long sys_unlink(const char __user *pathname);
long sys_unlinkat(int dfd, const char __user *pathname, int flag);
long sys_utimensat(int dfd, const char __user *filename, struct timespec __user *utimes, int flags);
long sys_utimes(const char __user *filename, struct timeval __user *utimes);
long sys_write(unsigned int fd, const char __user *buf, size_t count);
long sys_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen);
}
