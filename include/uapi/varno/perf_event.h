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

// Hardware events (`config` of PERF_TYPE_HARDWARE).
enum perf_hw_id {
	PERF_COUNT_HW_CPU_CYCLES = 0,
};

// Sizes of the record's versions.
#define PERF_ATTR_SIZE_VER0 64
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
