// File modes and the status records user programs read (x86-64).
#pragma once

#include <cstddef>

#if __STDC_HOSTED__
// Host test programs also see the C library's spellings of these names: the
// values are the same.
#undef S_IFMT
#undef S_IFSOCK
#undef S_IFLNK
#undef S_IFREG
#undef S_IFBLK
#undef S_IFDIR
#undef S_IFCHR
#undef S_IFIFO
#undef S_ISUID
#undef S_ISGID
#undef S_ISVTX
#undef S_IRWXU
#undef S_IRUSR
#undef S_IWUSR
#undef S_IXUSR
#undef S_IRWXG
#undef S_IRGRP
#undef S_IWGRP
#undef S_IXGRP
#undef S_IRWXO
#undef S_IROTH
#undef S_IWOTH
#undef S_IXOTH
#undef S_ISLNK
#undef S_ISREG
#undef S_ISDIR
#undef S_ISCHR
#undef S_ISBLK
#undef S_ISFIFO
#undef S_ISSOCK
#undef UTIME_NOW
#undef UTIME_OMIT
#undef ST_RDONLY
#undef ST_NOSUID
#undef ST_NODEV
#undef ST_NOEXEC
#undef ST_SYNCHRONOUS
#undef ST_VALID
#undef ST_MANDLOCK
#undef ST_NOATIME
#undef ST_NODIRATIME
#undef ST_RELATIME
#endif
#include <uapi/varno/stat_field_macros_aside.h>

// File types (the top four bits of a mode).
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000

// Special bits.
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000

// Permission bits.
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001

#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

// The status record of stat, fstat, lstat and newfstatat.
struct stat {
	unsigned long st_dev;   // new device encoding
	unsigned long st_ino;
	unsigned long st_nlink;
	unsigned int st_mode;
	unsigned int st_uid;
	unsigned int st_gid;
	unsigned int __pad0;
	unsigned long st_rdev;  // new device encoding
	long st_size;
	long st_blksize;
	long st_blocks;         // 512-byte units
	unsigned long st_atime;
	unsigned long st_atime_nsec;
	unsigned long st_mtime;
	unsigned long st_mtime_nsec;
	unsigned long st_ctime;
	unsigned long st_ctime_nsec;
	long __unused[3];
};
static_assert(sizeof(struct stat) == 144);
static_assert(offsetof(struct stat, st_ino) == 8 && offsetof(struct stat, st_nlink) == 16 &&
	      offsetof(struct stat, st_mode) == 24 && offsetof(struct stat, st_uid) == 28 &&
	      offsetof(struct stat, st_gid) == 32 && offsetof(struct stat, __pad0) == 36 &&
	      offsetof(struct stat, st_rdev) == 40 && offsetof(struct stat, st_size) == 48 &&
	      offsetof(struct stat, st_blksize) == 56 && offsetof(struct stat, st_blocks) == 64 &&
	      offsetof(struct stat, st_atime) == 72 && offsetof(struct stat, st_atime_nsec) == 80 &&
	      offsetof(struct stat, st_mtime) == 88 && offsetof(struct stat, st_mtime_nsec) == 96 &&
	      offsetof(struct stat, st_ctime) == 104 && offsetof(struct stat, st_ctime_nsec) == 112 &&
	      offsetof(struct stat, __unused) == 120);

// The old 16-bit status record of the old 32-bit calls.
struct __old_kernel_stat {
	unsigned short st_dev;
	unsigned short st_ino;
	unsigned short st_mode;
	unsigned short st_nlink;
	unsigned short st_uid;
	unsigned short st_gid;
	unsigned short st_rdev;
	unsigned short __pad;
	unsigned int st_size;
	unsigned int st_atime;
	unsigned int st_mtime;
	unsigned int st_ctime;
};
static_assert(sizeof(struct __old_kernel_stat) == 32);
static_assert(offsetof(struct __old_kernel_stat, st_ino) == 2 && offsetof(struct __old_kernel_stat, st_mode) == 4 &&
	      offsetof(struct __old_kernel_stat, st_nlink) == 6 && offsetof(struct __old_kernel_stat, st_uid) == 8 &&
	      offsetof(struct __old_kernel_stat, st_gid) == 10 && offsetof(struct __old_kernel_stat, st_rdev) == 12 &&
	      offsetof(struct __old_kernel_stat, st_size) == 16 && offsetof(struct __old_kernel_stat, st_atime) == 20 &&
	      offsetof(struct __old_kernel_stat, st_mtime) == 24 && offsetof(struct __old_kernel_stat, st_ctime) == 28);

// File-system status (statfs, fstatfs); statfs64 is the same record here.
struct statfs {
	long f_type;
	long f_bsize;
	unsigned long f_blocks;
	unsigned long f_bfree;
	unsigned long f_bavail;
	unsigned long f_files;
	unsigned long f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};
static_assert(sizeof(struct statfs) == 120);
static_assert(offsetof(struct statfs, f_bsize) == 8 && offsetof(struct statfs, f_blocks) == 16 &&
	      offsetof(struct statfs, f_bfree) == 24 && offsetof(struct statfs, f_bavail) == 32 &&
	      offsetof(struct statfs, f_files) == 40 && offsetof(struct statfs, f_ffree) == 48 &&
	      offsetof(struct statfs, f_fsid) == 56 && offsetof(struct statfs, f_namelen) == 64 &&
	      offsetof(struct statfs, f_frsize) == 72 && offsetof(struct statfs, f_flags) == 80 &&
	      offsetof(struct statfs, f_spare) == 88);
struct statfs64 : statfs {};
static_assert(sizeof(struct statfs64) == 120);

// ustat's record.
struct ustat {
	int f_tfree;
	int __pad0;
	unsigned long f_tinode;
	char f_fname[6];
	char f_fpack[6];
	int __pad1;
};
static_assert(sizeof(struct ustat) == 32);
static_assert(offsetof(struct ustat, f_tinode) == 8 && offsetof(struct ustat, f_fname) == 16 &&
	      offsetof(struct ustat, f_fpack) == 22);

#include <uapi/varno/stat_field_macros_back.h>

// utime's record: seconds only.
struct utimbuf {
	long actime;
	long modtime;
};
static_assert(sizeof(struct utimbuf) == 16);

// Special nanosecond values of utimensat.
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)

// statfs f_flags bits.
#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000
