/* The partition-editing command and its records. */
#ifndef BLKPG_ABI_H
#define BLKPG_ABI_H

#define BLKPG 0x1269
struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};
struct blkpg_partition {
	long long start;
	long long length;
	int pno;
	char devname[64];
	char volname[64];
};
_Static_assert(sizeof(struct blkpg_ioctl_arg) == 24, "native layout");
_Static_assert(sizeof(struct blkpg_partition) == 152, "native layout");

#endif
