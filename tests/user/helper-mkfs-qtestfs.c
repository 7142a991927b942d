/*
 * mkfs for qtestfs, the test-only file system of the quota tests: formats
 * the block device named by its argument with an empty root directory and
 * the two hidden quota files (a header each, grace periods of a week).
 * Exit status 0 on success.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../fs/qtestfs/qtestfs_format.h"

static unsigned char block[QTESTFS_BLOCK_SIZE];

static int put_block(int fd, uint32_t n)
{
	return pwrite(fd, block, sizeof(block), (off_t)n * QTESTFS_BLOCK_SIZE) == (ssize_t)sizeof(block) ? 0 : -1;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
		return 2;
	}
	int fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	off_t size = lseek(fd, 0, SEEK_END);
	uint32_t nblocks = (uint32_t)(size / QTESTFS_BLOCK_SIZE);
	if (nblocks > QTESTFS_MAX_BLOCKS)
		nblocks = QTESTFS_MAX_BLOCKS;
	if (nblocks < QTESTFS_DATA_START + 8) {
		fprintf(stderr, "%s: too small\n", argv[1]);
		return 1;
	}
	const uint32_t quota_block[2] = {QTESTFS_DATA_START, QTESTFS_DATA_START + 1};

	memset(block, 0, sizeof(block));
	struct qtestfs_super super = {
		.magic = QTESTFS_MAGIC,
		.block_size = QTESTFS_BLOCK_SIZE,
		.nblocks = nblocks,
		.ninodes = QTESTFS_INODES,
		.bitmap_block = QTESTFS_BITMAP_BLOCK,
		.itable_block = QTESTFS_ITABLE_BLOCK,
		.data_start = QTESTFS_DATA_START,
		.root_ino = QTESTFS_ROOT_INO,
		.quota_ino = {QTESTFS_USR_QUOTA_INO, QTESTFS_GRP_QUOTA_INO},
	};
	memcpy(block, &super, sizeof(super));
	if (put_block(fd, 0))
		return 1;

	/* The bitmap: the metadata and the two quota-file blocks are used. */
	memset(block, 0, sizeof(block));
	for (uint32_t b = 0; b <= quota_block[1]; b++)
		block[b / 8] |= (unsigned char)(1u << (b % 8));
	if (put_block(fd, QTESTFS_BITMAP_BLOCK))
		return 1;

	/* The inode table. */
	for (uint32_t t = 0; t < QTESTFS_ITABLE_BLOCKS; t++) {
		memset(block, 0, sizeof(block));
		struct qtestfs_inode *inodes = (struct qtestfs_inode *)block;
		const uint32_t per_block = QTESTFS_BLOCK_SIZE / QTESTFS_INODE_SIZE;
		for (uint32_t i = 0; i < per_block; i++) {
			uint32_t ino = t * per_block + i;
			struct qtestfs_inode *rec = &inodes[i];
			if (ino == QTESTFS_ROOT_INO) {
				rec->mode = S_IFDIR | 0755;
				rec->nlink = 2;
			} else if (ino == QTESTFS_USR_QUOTA_INO || ino == QTESTFS_GRP_QUOTA_INO) {
				rec->mode = S_IFREG | 0600;
				rec->nlink = 1;
				rec->size = sizeof(struct qtestfs_quota_header);
				rec->direct[0] = quota_block[ino - QTESTFS_USR_QUOTA_INO];
				rec->blocks = 1;
			}
		}
		if (put_block(fd, QTESTFS_ITABLE_BLOCK + t))
			return 1;
	}

	/* The quota files' headers. */
	for (int type = 0; type < 2; type++) {
		memset(block, 0, sizeof(block));
		struct qtestfs_quota_header h = {
			.magic = QTESTFS_QUOTA_MAGIC,
			.type = (uint32_t)type,
			.bgrace = 7 * 24 * 3600,
			.igrace = 7 * 24 * 3600,
		};
		memcpy(block, &h, sizeof(h));
		if (put_block(fd, quota_block[type]))
			return 1;
	}
	if (fsync(fd) || close(fd))
		return 1;
	return 0;
}
