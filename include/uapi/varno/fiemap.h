// Extent maps (FS_IOC_FIEMAP), space reservation and the block-mapping and
// freezing ioctls of regular files and file systems.
#pragma once

#include <varno/types.h>

struct fiemap_extent {
	u64 fe_logical;  // byte offset in the file
	u64 fe_physical; // byte offset on the device
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;
	u32 fe_reserved[3];
};
static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(__builtin_offsetof(struct fiemap_extent, fe_flags) == 40);

struct fiemap {
	u64 fm_start;
	u64 fm_length;
	u32 fm_flags;          // in: request; out: flags refused
	u32 fm_mapped_extents; // out
	u32 fm_extent_count;   // in: room in fm_extents
	u32 fm_reserved;
	struct fiemap_extent fm_extents[];
};
static_assert(sizeof(struct fiemap) == 32);
static_assert(__builtin_offsetof(struct fiemap, fm_extent_count) == 24);

#define FIEMAP_MAX_OFFSET (~0ULL)
#define FIEMAP_MAX_EXTENTS 76695844u

#define FIEMAP_FLAG_SYNC 0x00000001
#define FIEMAP_FLAG_XATTR 0x00000002
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST 0x00000001
#define FIEMAP_EXTENT_UNKNOWN 0x00000002
#define FIEMAP_EXTENT_DELALLOC 0x00000004
#define FIEMAP_EXTENT_ENCODED 0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED 0x00000100
#define FIEMAP_EXTENT_DATA_INLINE 0x00000200
#define FIEMAP_EXTENT_DATA_TAIL 0x00000400
#define FIEMAP_EXTENT_MERGED 0x00001000

// Space reservation (FS_IOC_RESVSP): only l_whence, l_start, l_len count.
struct space_resv {
	s16 l_type;
	s16 l_whence; // 0 start, 1 current position, 2 end of file
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
};
static_assert(sizeof(struct space_resv) == 48);
static_assert(__builtin_offsetof(struct space_resv, l_start) == 8);
static_assert(__builtin_offsetof(struct space_resv, l_pad) == 32);

#define FIBMAP 1
#define FIGETBSZ 2
#define FIFREEZE 0xC0045877u
#define FITHAW 0xC0045878u
#define FS_IOC_FIEMAP 0xC020660Bu
#define FS_IOC_RESVSP 0x40305828u
#define FS_IOC_RESVSP64 0x4030582Au
