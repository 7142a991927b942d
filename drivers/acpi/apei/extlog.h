// The extended error log's directory as the firmware lays it out, and the
// calls its in-kernel tests drive.
#pragma once

#include <varno/types.h>

// The L1 directory's header; the u64 entries (one per processor and bank)
// follow it.
struct __attribute__((packed)) extlog_l1_head {
	u32 ver;
	u32 hdr_len;
	u64 total_len; // the whole directory, bytes
	u64 elog_base; // the error log area
	u64 elog_len;
	u32 flags; // bit 0: the operating system takes part
	u8 rev0[12];
	u32 entries; // per processor
	u8 rev1[12];
};
static_assert(sizeof(struct extlog_l1_head) == 64);
static_assert(__builtin_offsetof(struct extlog_l1_head, total_len) == 8);
static_assert(__builtin_offsetof(struct extlog_l1_head, elog_base) == 16);
static_assert(__builtin_offsetof(struct extlog_l1_head, elog_len) == 24);
static_assert(__builtin_offsetof(struct extlog_l1_head, flags) == 32);
static_assert(__builtin_offsetof(struct extlog_l1_head, entries) == 48);

extern "C" {
// Start-up: 0 or a negative error.
int extlog_init(void);
// The part of start-up after the directory's address is known.
int extlog_setup(u64 l1_dirbase);
void extlog_exit(void);
// What the decode chain's callback answers for a record (tests).
struct mce;
int extlog_print_record(struct mce *m);
}
