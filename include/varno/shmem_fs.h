// Shared memory and tmpfs.
#pragma once

struct super_block;

extern "C" {
// Fills a memory-backed super block from mount data ("mode=", "uid=",
// "gid="). Until tmpfs exists, the super block is a ramfs one.
int shmem_fill_super(struct super_block *sb, void *data, int silent);
}
