// The attributes of a performance event, as the event-opening call and
// kernel-owned counters give them.
#pragma once

#include <varno/types.h>

// Event sources (`type`).
enum perf_type_id {
	PERF_TYPE_HARDWARE = 0,
	PERF_TYPE_SOFTWARE = 1,
	PERF_TYPE_TRACEPOINT = 2,
	PERF_TYPE_HW_CACHE = 3,
	PERF_TYPE_RAW = 4,
	PERF_TYPE_BREAKPOINT = 5,
};

inline constexpr u32 PERF_TYPE_MAX = 6;

// Hardware events (`config` of PERF_TYPE_HARDWARE).
enum perf_hw_id {
	PERF_COUNT_HW_CPU_CYCLES = 0,
	PERF_COUNT_HW_INSTRUCTIONS = 1,
	PERF_COUNT_HW_CACHE_REFERENCES = 2,
	PERF_COUNT_HW_CACHE_MISSES = 3,
	PERF_COUNT_HW_BRANCH_INSTRUCTIONS = 4,
	PERF_COUNT_HW_BRANCH_MISSES = 5,
	PERF_COUNT_HW_BUS_CYCLES = 6,
	PERF_COUNT_HW_STALLED_CYCLES_FRONTEND = 7,
	PERF_COUNT_HW_STALLED_CYCLES_BACKEND = 8,
	PERF_COUNT_HW_REF_CPU_CYCLES = 9,
	PERF_COUNT_HW_MAX = 10,
};

// Hardware-cache events: `config` of PERF_TYPE_HW_CACHE is the cache in
// byte 0, the operation in byte 1 and the result in byte 2.
enum perf_hw_cache_id {
	PERF_COUNT_HW_CACHE_L1D = 0,
	PERF_COUNT_HW_CACHE_L1I = 1,
	PERF_COUNT_HW_CACHE_LL = 2,
	PERF_COUNT_HW_CACHE_DTLB = 3,
	PERF_COUNT_HW_CACHE_ITLB = 4,
	PERF_COUNT_HW_CACHE_BPU = 5,
	PERF_COUNT_HW_CACHE_NODE = 6,
	PERF_COUNT_HW_CACHE_MAX = 7,
};
enum perf_hw_cache_op_id {
	PERF_COUNT_HW_CACHE_OP_READ = 0,
	PERF_COUNT_HW_CACHE_OP_WRITE = 1,
	PERF_COUNT_HW_CACHE_OP_PREFETCH = 2,
	PERF_COUNT_HW_CACHE_OP_MAX = 3,
};
enum perf_hw_cache_op_result_id {
	PERF_COUNT_HW_CACHE_RESULT_ACCESS = 0,
	PERF_COUNT_HW_CACHE_RESULT_MISS = 1,
	PERF_COUNT_HW_CACHE_RESULT_MAX = 2,
};

// Software events (`config` of PERF_TYPE_SOFTWARE).
enum perf_sw_ids {
	PERF_COUNT_SW_CPU_CLOCK = 0,
	PERF_COUNT_SW_TASK_CLOCK = 1,
	PERF_COUNT_SW_PAGE_FAULTS = 2,
	PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
	PERF_COUNT_SW_CPU_MIGRATIONS = 4,
	PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
	PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
	PERF_COUNT_SW_ALIGNMENT_FAULTS = 7,
	PERF_COUNT_SW_EMULATION_FAULTS = 8,
	PERF_COUNT_SW_DUMMY = 9,
	PERF_COUNT_SW_MAX = 10,
};

// What a sample holds (`sample_type`), in this order of bits.
enum perf_event_sample_format : u64 {
	PERF_SAMPLE_IP = 1U << 0,
	PERF_SAMPLE_TID = 1U << 1,
	PERF_SAMPLE_TIME = 1U << 2,
	PERF_SAMPLE_ADDR = 1U << 3,
	PERF_SAMPLE_READ = 1U << 4,
	PERF_SAMPLE_CALLCHAIN = 1U << 5,
	PERF_SAMPLE_ID = 1U << 6,
	PERF_SAMPLE_CPU = 1U << 7,
	PERF_SAMPLE_PERIOD = 1U << 8,
	PERF_SAMPLE_STREAM_ID = 1U << 9,
	PERF_SAMPLE_RAW = 1U << 10,
	PERF_SAMPLE_BRANCH_STACK = 1U << 11,
	PERF_SAMPLE_REGS_USER = 1U << 12,
	PERF_SAMPLE_STACK_USER = 1U << 13,
	PERF_SAMPLE_WEIGHT = 1U << 14,
	PERF_SAMPLE_DATA_SRC = 1U << 15,
	PERF_SAMPLE_IDENTIFIER = 1U << 16,
	PERF_SAMPLE_TRANSACTION = 1U << 17,
	PERF_SAMPLE_MAX = 1U << 18,
};

// Which branches a branch-stack sample records (`branch_sample_type`).
enum perf_branch_sample_type : u64 {
	PERF_SAMPLE_BRANCH_USER = 1U << 0,
	PERF_SAMPLE_BRANCH_KERNEL = 1U << 1,
	PERF_SAMPLE_BRANCH_HV = 1U << 2,
	PERF_SAMPLE_BRANCH_ANY = 1U << 3,
	PERF_SAMPLE_BRANCH_ANY_CALL = 1U << 4,
	PERF_SAMPLE_BRANCH_ANY_RETURN = 1U << 5,
	PERF_SAMPLE_BRANCH_IND_CALL = 1U << 6,
	PERF_SAMPLE_BRANCH_ABORT_TX = 1U << 7,
	PERF_SAMPLE_BRANCH_IN_TX = 1U << 8,
	PERF_SAMPLE_BRANCH_NO_TX = 1U << 9,
	PERF_SAMPLE_BRANCH_COND = 1U << 10,
	PERF_SAMPLE_BRANCH_MAX = 1U << 11,
};
inline constexpr u64 PERF_SAMPLE_BRANCH_PLM_ALL =
	PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV;

// The registers' layout in a user-register sample.
enum perf_sample_regs_abi {
	PERF_SAMPLE_REGS_ABI_NONE = 0,
	PERF_SAMPLE_REGS_ABI_32 = 1,
	PERF_SAMPLE_REGS_ABI_64 = 2,
};

// Markers between the parts of a call chain: entries at or above
// PERF_CONTEXT_MAX (as unsigned numbers) are markers, not addresses.
enum perf_callchain_context : u64 {
	PERF_CONTEXT_HV = static_cast<u64>(-32),
	PERF_CONTEXT_KERNEL = static_cast<u64>(-128),
	PERF_CONTEXT_USER = static_cast<u64>(-512),
	PERF_CONTEXT_GUEST = static_cast<u64>(-2048),
	PERF_CONTEXT_GUEST_KERNEL = static_cast<u64>(-2176),
	PERF_CONTEXT_GUEST_USER = static_cast<u64>(-2560),
	PERF_CONTEXT_MAX = static_cast<u64>(-4095),
};

// The most entries a call chain holds (markers included).
inline constexpr unsigned int PERF_MAX_STACK_DEPTH = 127;

// What `read` and READ samples give (`read_format`).
enum perf_event_read_format : u64 {
	PERF_FORMAT_TOTAL_TIME_ENABLED = 1U << 0,
	PERF_FORMAT_TOTAL_TIME_RUNNING = 1U << 1,
	PERF_FORMAT_ID = 1U << 2,
	PERF_FORMAT_GROUP = 1U << 3,
	PERF_FORMAT_MAX = 1U << 4,
};

// Sizes of the record's versions.
#define PERF_ATTR_SIZE_VER0 64
#define PERF_ATTR_SIZE_VER1 72
#define PERF_ATTR_SIZE_VER2 80
#define PERF_ATTR_SIZE_VER3 96

struct perf_event_attr {
	u32 type;
	u32 size;
	u64 config;
	union {
		u64 sample_period;
		u64 sample_freq;
	};
	u64 sample_type;
	u64 read_format;
	u64 disabled : 1, inherit : 1, pinned : 1, exclusive : 1, exclude_user : 1, exclude_kernel : 1,
		exclude_hv : 1, exclude_idle : 1, mmap : 1, comm : 1, freq : 1, inherit_stat : 1,
		enable_on_exec : 1, task : 1, watermark : 1, precise_ip : 2, mmap_data : 1, sample_id_all : 1,
		exclude_host : 1, exclude_guest : 1, exclude_callchain_kernel : 1, exclude_callchain_user : 1,
		mmap2 : 1, comm_exec : 1, __reserved_1 : 39;
	union {
		u32 wakeup_events;
		u32 wakeup_watermark;
	};
	u32 bp_type;
	union {
		u64 bp_addr;
		u64 config1;
	};
	union {
		u64 bp_len;
		u64 config2;
	};
	u64 branch_sample_type;
	u64 sample_regs_user;
	u32 sample_stack_user;
	u32 __reserved_2;
};
static_assert(sizeof(struct perf_event_attr) == PERF_ATTR_SIZE_VER3);
static_assert(__builtin_offsetof(struct perf_event_attr, config) == 8);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_period) == 16);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_type) == 24);
static_assert(__builtin_offsetof(struct perf_event_attr, read_format) == 32);
static_assert(__builtin_offsetof(struct perf_event_attr, wakeup_events) == 48);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_type) == 52);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_addr) == 56);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_len) == 64);
static_assert(__builtin_offsetof(struct perf_event_attr, branch_sample_type) == 72);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_regs_user) == 80);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_stack_user) == 88);

// Control requests of the event file (type letter '$').
inline constexpr unsigned int PERF_IOCTL_ENABLE = 0x2400;
inline constexpr unsigned int PERF_IOCTL_DISABLE = 0x2401;
inline constexpr unsigned int PERF_IOCTL_REFRESH = 0x2402;
inline constexpr unsigned int PERF_IOCTL_RESET = 0x2403;
inline constexpr unsigned int PERF_IOCTL_PERIOD = 0x40082404;
inline constexpr unsigned int PERF_IOCTL_SET_OUTPUT = 0x2405;
inline constexpr unsigned int PERF_IOCTL_SET_FILTER = 0x40082406;
inline constexpr unsigned int PERF_IOCTL_ID = 0x80082407;
// Argument of enable, disable and reset: the whole group.
inline constexpr unsigned long PERF_IOC_FLAG_GROUP = 1;

// Flags of the event-opening call.
inline constexpr unsigned long PERF_OPEN_FD_NO_GROUP = 1UL << 0;
inline constexpr unsigned long PERF_OPEN_FD_OUTPUT = 1UL << 1;
inline constexpr unsigned long PERF_OPEN_PID_CGROUP = 1UL << 2;
inline constexpr unsigned long PERF_OPEN_FD_CLOEXEC = 1UL << 3;

// The control page at the start of an event's mapping.
struct perf_event_mmap_page {
	u32 version;
	u32 compat_version;
	// Sequence count around updates of the fields below.
	u32 lock;
	u32 index;
	s64 offset;
	u64 time_enabled;
	u64 time_running;
	union {
		u64 capabilities;
		struct {
			u64 cap_bit0 : 1, cap_bit0_is_deprecated : 1, cap_user_rdpmc : 1, cap_user_time : 1,
				cap_user_time_zero : 1, cap_____res : 59;
		};
	};
	u16 pmc_width;
	u16 time_shift;
	u32 time_mult;
	u64 time_offset;
	u64 time_zero;
	u32 size;
	u8 __reserved[118 * 8 + 4];
	// Bytes written by the kernel and consumed by the reader, both
	// free-running.
	u64 data_head;
	u64 data_tail;
};
static_assert(sizeof(struct perf_event_mmap_page) == 1040);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, lock) == 8);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, index) == 12);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, offset) == 16);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_enabled) == 24);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_running) == 32);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, capabilities) == 40);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, pmc_width) == 48);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_shift) == 50);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_mult) == 52);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_offset) == 56);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_zero) == 64);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, size) == 72);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, __reserved) == 76);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, data_head) == 1024);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, data_tail) == 1032);

// The header of every record in the output ring.
struct perf_event_header {
	u32 type;
	u16 misc;
	u16 size;
};
static_assert(sizeof(struct perf_event_header) == 8);
static_assert(__builtin_offsetof(struct perf_event_header, misc) == 4);
static_assert(__builtin_offsetof(struct perf_event_header, size) == 6);

// `misc` of a record header.
inline constexpr u16 PERF_MISC_CPUMODE_MASK = 7;
inline constexpr u16 PERF_MISC_CPUMODE_UNKNOWN = 0;
inline constexpr u16 PERF_MISC_KERNEL = 1;
inline constexpr u16 PERF_MISC_USER = 2;
inline constexpr u16 PERF_MISC_GUEST_KERNEL = 4;
inline constexpr u16 PERF_MISC_GUEST_USER = 5;
inline constexpr u16 PERF_MISC_MMAP_DATA = 0x2000;
inline constexpr u16 PERF_MISC_COMM_EXEC = 0x2000;
inline constexpr u16 PERF_MISC_EXACT_IP = 0x4000;

// Record types of the output ring.
enum perf_event_type {
	PERF_RECORD_MMAP = 1,
	PERF_RECORD_LOST = 2,
	PERF_RECORD_COMM = 3,
	PERF_RECORD_EXIT = 4,
	PERF_RECORD_THROTTLE = 5,
	PERF_RECORD_UNTHROTTLE = 6,
	PERF_RECORD_FORK = 7,
	PERF_RECORD_READ = 8,
	PERF_RECORD_SAMPLE = 9,
	PERF_RECORD_MMAP2 = 10,
};

// One taken branch in a branch-stack sample.
struct perf_branch_entry {
	u64 from;
	u64 to;
	u64 mispred : 1, predicted : 1, in_tx : 1, abort : 1, reserved : 60;
};
static_assert(sizeof(struct perf_branch_entry) == 24);

// Where a sampled memory access was served from.
union perf_mem_data_src {
	u64 val;
};
static_assert(sizeof(union perf_mem_data_src) == 8);
