// Partition editing through the block special file: the command, its
// argument and the partition record it points to.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

inline constexpr unsigned int BLKPG = 0x1269;

enum : int {
	BLKPG_ADD_PARTITION = 1,
	BLKPG_DEL_PARTITION = 2,
	BLKPG_RESIZE_PARTITION = 3,
};

inline constexpr int BLKPG_DEVNAMELTH = 64;
inline constexpr int BLKPG_VOLNAMELTH = 64;

struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void __user *data;
};
static_assert(sizeof(blkpg_ioctl_arg) == 24 && __builtin_offsetof(blkpg_ioctl_arg, data) == 16);

struct blkpg_partition {
	long long start;  // bytes
	long long length; // bytes
	int pno;
	char devname[BLKPG_DEVNAMELTH]; // not used
	char volname[BLKPG_VOLNAMELTH]; // not used
};
static_assert(sizeof(blkpg_partition) == 152 && __builtin_offsetof(blkpg_partition, pno) == 16 &&
	      __builtin_offsetof(blkpg_partition, devname) == 20 && __builtin_offsetof(blkpg_partition, volname) == 84);
