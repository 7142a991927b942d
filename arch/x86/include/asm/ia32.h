// Records of the 32-bit user ABI that the 32-bit system calls read and
// write.
#pragma once

#include <varno/types.h>

// The file attributes of the 32-bit stat64 family: 96 bytes, packed as the
// i386 ABI lays them out (64-bit fields on 4-byte boundaries).
struct stat64 {
	u64 st_dev;
	unsigned char __pad0[4];
	// The inode number cut to 32 bits; the whole one is st_ino at the end.
	u32 __st_ino;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u64 st_rdev;
	unsigned char __pad3[4];
	s64 st_size;
	u32 st_blksize;
	s64 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u64 st_ino;
} __attribute__((packed));

static_assert(sizeof(stat64) == 96);
static_assert(__builtin_offsetof(stat64, __st_ino) == 12);
static_assert(__builtin_offsetof(stat64, st_uid) == 24);
static_assert(__builtin_offsetof(stat64, st_rdev) == 32);
static_assert(__builtin_offsetof(stat64, st_size) == 44);
static_assert(__builtin_offsetof(stat64, st_blksize) == 52);
static_assert(__builtin_offsetof(stat64, st_blocks) == 56);
static_assert(__builtin_offsetof(stat64, st_atime) == 64);
static_assert(__builtin_offsetof(stat64, st_ctime_nsec) == 84);
static_assert(__builtin_offsetof(stat64, st_ino) == 88);

// The argument block of the old 32-bit mmap: six words, the offset in
// bytes.
struct mmap_arg_struct32 {
	u32 addr;
	u32 len;
	u32 prot;
	u32 flags;
	u32 fd;
	u32 offset;
};

static_assert(sizeof(mmap_arg_struct32) == 24);

// Joins the two 32-bit halves of a 64-bit argument, the low half first.
constexpr u64 join_halves(u32 low, u32 high) { return (static_cast<u64>(high) << 32) | low; }
