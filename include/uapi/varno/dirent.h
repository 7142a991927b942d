// Directory records of getdents, getdents64 and old_readdir.
#pragma once

#include <varno/types.h>

// getdents: the type code is the last byte of each record.
struct varno_dirent {
	u64 d_ino;
	s64 d_off; // position of the next entry
	unsigned short d_reclen;
	char d_name[1];
};
static_assert(__builtin_offsetof(struct varno_dirent, d_name) == 18);

struct varno_dirent64 {
	u64 d_ino;
	s64 d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[1];
};
static_assert(__builtin_offsetof(struct varno_dirent64, d_type) == 18);
static_assert(__builtin_offsetof(struct varno_dirent64, d_name) == 19);

// old_readdir: one entry per call.
struct old_varno_dirent {
	u64 d_ino;
	u64 d_offset; // the entry's own position
	unsigned short d_namlen;
	char d_name[1];
};
static_assert(__builtin_offsetof(struct old_varno_dirent, d_name) == 18);

// Directory-entry type codes.
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14
