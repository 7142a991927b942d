// File attributes and file-system status as the kernel reads them.
#pragma once

#include <uapi/varno/stat.h>
#include <uapi/varno/time.h>
#include <varno/types.h>
#include <varno/uidgid.h>

#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)

// An inode's attributes, as getattr and generic_fillattr give them.
struct kstat {
	u64 ino;
	dev_t dev;
	umode_t mode;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	dev_t rdev;
	loff_t size;
	struct timespec atime;
	struct timespec mtime;
	struct timespec ctime;
	unsigned long blksize;
	unsigned long long blocks; // 512-byte units
};

// A file system's status, as its statfs method fills it.
struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};

struct path;
struct inode;
extern "C" {
void generic_fillattr(struct inode *inode, struct kstat *stat);
int vfs_getattr_nosec(struct path *path, struct kstat *stat);
int vfs_getattr(struct path *path, struct kstat *stat);
int vfs_fstat(unsigned int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flag);
int vfs_stat(const char *name, struct kstat *stat);
int vfs_lstat(const char *name, struct kstat *stat);
int vfs_statfs(struct path *path, struct kstatfs *buf);
int user_statfs(const char *pathname, struct kstatfs *st);
int fd_statfs(int fd, struct kstatfs *st);
int vfs_ustat(dev_t dev, struct kstatfs *sbuf);
long do_utimes(int dfd, const char *filename, struct timespec *times, int flags);
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
}
