/*
 * qtestfs: a tiny block file system that exists only to test disk quota
 * (it is no feature of this system). This is its on-disk layout, shared by
 * the kernel and by the mkfs program under tests/.
 *
 * Blocks of QTESTFS_BLOCK_SIZE bytes: 0 the super block, 1 the block
 * bitmap (one bit a block, set when used), then the inode table, then
 * data. Inodes are numbered from 1: QTESTFS_ROOT_INO is the root
 * directory; the user and group quota files are hidden inodes that no
 * directory names. Files have QTESTFS_DIRECT direct block pointers and one
 * indirect block. A directory's data is an array of fixed-size entries,
 * inode 0 marking a free one. All numbers are little-endian.
 */
#ifndef VARNO_QTESTFS_FORMAT_H
#define VARNO_QTESTFS_FORMAT_H

#include <stdint.h>

#ifdef __cplusplus
#define QTESTFS_ASSERT(c) static_assert(c, #c)
#else
#define QTESTFS_ASSERT(c) _Static_assert(c, #c)
#endif

#define QTESTFS_MAGIC 0x51544653u /* "QTFS" */
#define QTESTFS_BLOCK_SIZE 4096u
#define QTESTFS_BITMAP_BLOCK 1u
#define QTESTFS_ITABLE_BLOCK 2u
#define QTESTFS_INODES 256u
#define QTESTFS_INODE_SIZE 128u
#define QTESTFS_ITABLE_BLOCKS (QTESTFS_INODES * QTESTFS_INODE_SIZE / QTESTFS_BLOCK_SIZE)
#define QTESTFS_DATA_START (QTESTFS_ITABLE_BLOCK + QTESTFS_ITABLE_BLOCKS)
/* The bitmap's one block covers this many blocks. */
#define QTESTFS_MAX_BLOCKS (QTESTFS_BLOCK_SIZE * 8u)
#define QTESTFS_ROOT_INO 1u
#define QTESTFS_USR_QUOTA_INO 2u
#define QTESTFS_GRP_QUOTA_INO 3u
#define QTESTFS_FIRST_FREE_INO 4u
#define QTESTFS_DIRECT 12u
#define QTESTFS_PER_INDIRECT (QTESTFS_BLOCK_SIZE / 4u)
#define QTESTFS_NAME_LEN 59u

struct qtestfs_super {
	uint32_t magic;
	uint32_t block_size;
	uint32_t nblocks;
	uint32_t ninodes;
	uint32_t bitmap_block;
	uint32_t itable_block;
	uint32_t data_start;
	uint32_t root_ino;
	uint32_t quota_ino[2]; /* user, group */
};
QTESTFS_ASSERT(sizeof(struct qtestfs_super) == 40);

struct qtestfs_inode {
	uint16_t mode; /* 0: free */
	uint16_t nlink;
	uint32_t uid;
	uint32_t gid;
	uint32_t mtime;
	uint64_t size;
	uint32_t ctime;
	uint32_t atime;
	uint32_t direct[QTESTFS_DIRECT];
	uint32_t indirect;
	uint32_t blocks; /* blocks held, the indirect one included */
	uint8_t pad[QTESTFS_INODE_SIZE - 88];
};
QTESTFS_ASSERT(sizeof(struct qtestfs_inode) == QTESTFS_INODE_SIZE);
QTESTFS_ASSERT(__builtin_offsetof(struct qtestfs_inode, size) == 16);
QTESTFS_ASSERT(__builtin_offsetof(struct qtestfs_inode, direct) == 32);
QTESTFS_ASSERT(__builtin_offsetof(struct qtestfs_inode, indirect) == 80);

struct qtestfs_dirent {
	uint32_t ino; /* 0: free */
	char name[QTESTFS_NAME_LEN + 1];
};
QTESTFS_ASSERT(sizeof(struct qtestfs_dirent) == 64);

/*
 * The quota file: a header, then records in slots of their own size; a
 * record's position in the file is its slot's offset (never 0).
 */
#define QTESTFS_QUOTA_MAGIC 0x51544451u /* "QDTQ" */
#define QTESTFS_QUOTA_FORMAT 0x51 /* the format's identifier for quotactl */

struct qtestfs_quota_header {
	uint32_t magic;
	uint32_t type;
	uint32_t bgrace; /* seconds */
	uint32_t igrace;
	uint32_t flags;
	uint32_t nslots; /* slots in the file after the header */
	uint8_t pad[40];
};
QTESTFS_ASSERT(sizeof(struct qtestfs_quota_header) == 64);

struct qtestfs_quota_record {
	uint32_t id;
	uint32_t used; /* 0: a free slot */
	uint64_t bhardlimit; /* bytes */
	uint64_t bsoftlimit;
	uint64_t curspace;
	uint64_t ihardlimit;
	uint64_t isoftlimit;
	uint64_t curinodes;
	int64_t btime;
	int64_t itime;
};
QTESTFS_ASSERT(sizeof(struct qtestfs_quota_record) == 72);

#endif
