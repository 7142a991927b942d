// Block I/O tracing as user programs see it: the binary record a trace
// writes (to the relay files, or rebuilt from the ring buffer), its
// categories, actions and notes, the remap payload, and the set-up record
// and commands of the block device's trace ioctls. Native byte order
// except the payloads, which are big-endian.
#pragma once

#include <varno/types.h>

// Categories (the high half of an action).
enum blktrace_cat : u32 {
	BLK_TC_READ = 1u << 0,
	BLK_TC_WRITE = 1u << 1,
	BLK_TC_FLUSH = 1u << 2,
	BLK_TC_SYNC = 1u << 3,
	BLK_TC_QUEUE = 1u << 4,
	BLK_TC_REQUEUE = 1u << 5,
	BLK_TC_ISSUE = 1u << 6,
	BLK_TC_COMPLETE = 1u << 7,
	BLK_TC_FS = 1u << 8,
	BLK_TC_PC = 1u << 9,
	BLK_TC_NOTIFY = 1u << 10,
	BLK_TC_AHEAD = 1u << 11,
	BLK_TC_META = 1u << 12,
	BLK_TC_DISCARD = 1u << 13,
	BLK_TC_DRV_DATA = 1u << 14,
	BLK_TC_FUA = 1u << 15,
	BLK_TC_END = 1u << 15, // the last category
};
inline constexpr int BLK_TC_SHIFT = 16;
constexpr u32 BLK_TC_ACT(u32 act) { return act << BLK_TC_SHIFT; }

// Action codes (the low half).
enum blktrace_act : u32 {
	__BLK_TA_QUEUE = 1,
	__BLK_TA_BACKMERGE,
	__BLK_TA_FRONTMERGE,
	__BLK_TA_GETRQ,
	__BLK_TA_SLEEPRQ,
	__BLK_TA_REQUEUE,
	__BLK_TA_ISSUE,
	__BLK_TA_COMPLETE,
	__BLK_TA_PLUG,
	__BLK_TA_UNPLUG_IO,
	__BLK_TA_UNPLUG_TIMER,
	__BLK_TA_INSERT,
	__BLK_TA_SPLIT,
	__BLK_TA_BOUNCE,
	__BLK_TA_REMAP,
	__BLK_TA_ABORT,
	__BLK_TA_DRV_DATA,
};
static_assert(__BLK_TA_DRV_DATA == 17);

// Notes.
enum blktrace_notify : u32 {
	__BLK_TN_PROCESS = 0,
	__BLK_TN_TIMESTAMP,
	__BLK_TN_MESSAGE,
};

// Actions with their categories, as records carry them.
inline constexpr u32 BLK_TA_QUEUE = __BLK_TA_QUEUE | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_BACKMERGE = __BLK_TA_BACKMERGE | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_FRONTMERGE = __BLK_TA_FRONTMERGE | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_GETRQ = __BLK_TA_GETRQ | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_SLEEPRQ = __BLK_TA_SLEEPRQ | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_REQUEUE = __BLK_TA_REQUEUE | BLK_TC_ACT(BLK_TC_REQUEUE);
inline constexpr u32 BLK_TA_ISSUE = __BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_ISSUE);
inline constexpr u32 BLK_TA_COMPLETE = __BLK_TA_COMPLETE | BLK_TC_ACT(BLK_TC_COMPLETE);
inline constexpr u32 BLK_TA_PLUG = __BLK_TA_PLUG | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_UNPLUG_IO = __BLK_TA_UNPLUG_IO | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_UNPLUG_TIMER = __BLK_TA_UNPLUG_TIMER | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_INSERT = __BLK_TA_INSERT | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_SPLIT = __BLK_TA_SPLIT;
inline constexpr u32 BLK_TA_BOUNCE = __BLK_TA_BOUNCE;
inline constexpr u32 BLK_TA_REMAP = __BLK_TA_REMAP | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_ABORT = __BLK_TA_ABORT | BLK_TC_ACT(BLK_TC_QUEUE);
inline constexpr u32 BLK_TA_DRV_DATA = __BLK_TA_DRV_DATA | BLK_TC_ACT(BLK_TC_DRV_DATA);
inline constexpr u32 BLK_TN_PROCESS = __BLK_TN_PROCESS | BLK_TC_ACT(BLK_TC_NOTIFY);
inline constexpr u32 BLK_TN_TIMESTAMP = __BLK_TN_TIMESTAMP | BLK_TC_ACT(BLK_TC_NOTIFY);
inline constexpr u32 BLK_TN_MESSAGE = __BLK_TN_MESSAGE | BLK_TC_ACT(BLK_TC_NOTIFY);
static_assert(BLK_TN_MESSAGE == 0x4000002);

inline constexpr u32 BLK_IO_TRACE_MAGIC = 0x65617400;
inline constexpr u32 BLK_IO_TRACE_VERSION = 0x07;

// One record, followed by pdu_len bytes of payload.
struct blk_io_trace {
	u32 magic; // BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION
	u32 sequence;
	u64 time; // ns
	u64 sector;
	u32 bytes;
	u32 action;
	u32 pid;
	u32 device;
	u32 cpu;
	u16 error;
	u16 pdu_len;
};
static_assert(sizeof(blk_io_trace) == 48);
static_assert(__builtin_offsetof(blk_io_trace, time) == 8);
static_assert(__builtin_offsetof(blk_io_trace, sector) == 16);
static_assert(__builtin_offsetof(blk_io_trace, bytes) == 24);
static_assert(__builtin_offsetof(blk_io_trace, action) == 28);
static_assert(__builtin_offsetof(blk_io_trace, pid) == 32);
static_assert(__builtin_offsetof(blk_io_trace, device) == 36);
static_assert(__builtin_offsetof(blk_io_trace, cpu) == 40);
static_assert(__builtin_offsetof(blk_io_trace, error) == 44);
static_assert(__builtin_offsetof(blk_io_trace, pdu_len) == 46);

// The payload of a remap (big-endian).
struct blk_io_trace_remap {
	u32 device_from;
	u32 device_to;
	u64 sector_from;
};
static_assert(sizeof(blk_io_trace_remap) == 16);

inline constexpr int BLKTRACE_BDEV_SIZE = 32;

// The set-up record; the kernel fills `name`.
struct blk_user_trace_setup {
	char name[BLKTRACE_BDEV_SIZE];
	u16 act_mask;
	u32 buf_size;
	u32 buf_nr;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
};
static_assert(sizeof(blk_user_trace_setup) == 72);
static_assert(__builtin_offsetof(blk_user_trace_setup, act_mask) == 32);
static_assert(__builtin_offsetof(blk_user_trace_setup, buf_size) == 36);
static_assert(__builtin_offsetof(blk_user_trace_setup, buf_nr) == 40);
static_assert(__builtin_offsetof(blk_user_trace_setup, start_lba) == 48);
static_assert(__builtin_offsetof(blk_user_trace_setup, end_lba) == 56);
static_assert(__builtin_offsetof(blk_user_trace_setup, pid) == 64);

// The same from a 32-bit caller: no padding after buf_nr.
struct __attribute__((packed)) compat_blk_user_trace_setup {
	char name[BLKTRACE_BDEV_SIZE];
	u16 act_mask;
	u16 pad;
	u32 buf_size;
	u32 buf_nr;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
};
static_assert(sizeof(compat_blk_user_trace_setup) == 64);
static_assert(__builtin_offsetof(compat_blk_user_trace_setup, buf_size) == 36);
static_assert(__builtin_offsetof(compat_blk_user_trace_setup, start_lba) == 44);
static_assert(__builtin_offsetof(compat_blk_user_trace_setup, end_lba) == 52);
static_assert(__builtin_offsetof(compat_blk_user_trace_setup, pid) == 60);

// The block device's trace commands.
inline constexpr unsigned int BLK_TRACE_IOC_SETUP = 0xC0481273;	  // 72-byte record, read and written
inline constexpr unsigned int BLK_TRACE_IOC_SETUP32 = 0xC0401273; // the 64-byte form
inline constexpr unsigned int BLK_TRACE_IOC_START = 0x1274;
inline constexpr unsigned int BLK_TRACE_IOC_STOP = 0x1275;
inline constexpr unsigned int BLK_TRACE_IOC_TEARDOWN = 0x1276;
