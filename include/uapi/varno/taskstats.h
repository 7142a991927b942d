/* Per-task statistics over the generic-netlink family "TASKSTATS": the
 * statistics record, the commands and the attributes of requests and
 * replies. The record is in native byte order; the gaps are zero. */
#ifndef _UAPI_VARNO_TASKSTATS_H
#define _UAPI_VARNO_TASKSTATS_H

#include <stdint.h>

#define TASKSTATS_VERSION 8
#define TS_COMM_LEN 32

struct taskstats {
	uint16_t version;
	uint32_t ac_exitcode; /* leader only */
	uint8_t ac_flag;      /* AFORK, ASU, ACORE, AXSIG */
	uint8_t ac_nice;      /* static priority - 120 */

	/* Delay accounting: counts and nanosecond totals. */
	uint64_t cpu_count __attribute__((aligned(8)));
	uint64_t cpu_delay_total;
	uint64_t blkio_count;
	uint64_t blkio_delay_total;
	uint64_t swapin_count;
	uint64_t swapin_delay_total;
	uint64_t cpu_run_real_total;
	uint64_t cpu_run_virtual_total;

	/* Basic accounting. */
	char ac_comm[TS_COMM_LEN];
	uint8_t ac_sched __attribute__((aligned(8)));
	uint8_t ac_pad[3];
	uint32_t ac_uid __attribute__((aligned(8)));
	uint32_t ac_gid;
	uint32_t ac_pid;
	uint32_t ac_ppid;
	uint32_t ac_btime;                             /* seconds since the epoch */
	uint64_t ac_etime __attribute__((aligned(8))); /* microseconds */
	uint64_t ac_utime;                             /* microseconds */
	uint64_t ac_stime;                             /* microseconds */
	uint64_t ac_minflt;
	uint64_t ac_majflt;

	/* Extended accounting. */
	uint64_t coremem; /* MiB x microseconds */
	uint64_t virtmem; /* MiB x microseconds */
	uint64_t hiwater_rss; /* KiB */
	uint64_t hiwater_vm;  /* KiB */
	uint64_t read_char;
	uint64_t write_char;
	uint64_t read_syscalls;
	uint64_t write_syscalls;
	uint64_t read_bytes;
	uint64_t write_bytes;
	uint64_t cancelled_write_bytes;

	uint64_t nvcsw;
	uint64_t nivcsw;
	uint64_t ac_utimescaled;
	uint64_t ac_stimescaled;
	uint64_t cpu_scaled_run_real_total;

	uint64_t freepages_count;
	uint64_t freepages_delay_total;
};

#ifdef __cplusplus
static_assert(sizeof(struct taskstats) == 328);
static_assert(__builtin_offsetof(struct taskstats, ac_exitcode) == 4);
static_assert(__builtin_offsetof(struct taskstats, ac_flag) == 8);
static_assert(__builtin_offsetof(struct taskstats, ac_nice) == 9);
static_assert(__builtin_offsetof(struct taskstats, cpu_count) == 16);
static_assert(__builtin_offsetof(struct taskstats, cpu_delay_total) == 24);
static_assert(__builtin_offsetof(struct taskstats, blkio_count) == 32);
static_assert(__builtin_offsetof(struct taskstats, blkio_delay_total) == 40);
static_assert(__builtin_offsetof(struct taskstats, swapin_count) == 48);
static_assert(__builtin_offsetof(struct taskstats, swapin_delay_total) == 56);
static_assert(__builtin_offsetof(struct taskstats, cpu_run_real_total) == 64);
static_assert(__builtin_offsetof(struct taskstats, cpu_run_virtual_total) == 72);
static_assert(__builtin_offsetof(struct taskstats, ac_comm) == 80);
static_assert(__builtin_offsetof(struct taskstats, ac_sched) == 112);
static_assert(__builtin_offsetof(struct taskstats, ac_pad) == 113);
static_assert(__builtin_offsetof(struct taskstats, ac_uid) == 120);
static_assert(__builtin_offsetof(struct taskstats, ac_gid) == 124);
static_assert(__builtin_offsetof(struct taskstats, ac_pid) == 128);
static_assert(__builtin_offsetof(struct taskstats, ac_ppid) == 132);
static_assert(__builtin_offsetof(struct taskstats, ac_btime) == 136);
static_assert(__builtin_offsetof(struct taskstats, ac_etime) == 144);
static_assert(__builtin_offsetof(struct taskstats, ac_utime) == 152);
static_assert(__builtin_offsetof(struct taskstats, ac_stime) == 160);
static_assert(__builtin_offsetof(struct taskstats, ac_minflt) == 168);
static_assert(__builtin_offsetof(struct taskstats, ac_majflt) == 176);
static_assert(__builtin_offsetof(struct taskstats, coremem) == 184);
static_assert(__builtin_offsetof(struct taskstats, virtmem) == 192);
static_assert(__builtin_offsetof(struct taskstats, hiwater_rss) == 200);
static_assert(__builtin_offsetof(struct taskstats, hiwater_vm) == 208);
static_assert(__builtin_offsetof(struct taskstats, read_char) == 216);
static_assert(__builtin_offsetof(struct taskstats, write_char) == 224);
static_assert(__builtin_offsetof(struct taskstats, read_syscalls) == 232);
static_assert(__builtin_offsetof(struct taskstats, write_syscalls) == 240);
static_assert(__builtin_offsetof(struct taskstats, read_bytes) == 248);
static_assert(__builtin_offsetof(struct taskstats, write_bytes) == 256);
static_assert(__builtin_offsetof(struct taskstats, cancelled_write_bytes) == 264);
static_assert(__builtin_offsetof(struct taskstats, nvcsw) == 272);
static_assert(__builtin_offsetof(struct taskstats, nivcsw) == 280);
static_assert(__builtin_offsetof(struct taskstats, ac_utimescaled) == 288);
static_assert(__builtin_offsetof(struct taskstats, ac_stimescaled) == 296);
static_assert(__builtin_offsetof(struct taskstats, cpu_scaled_run_real_total) == 304);
static_assert(__builtin_offsetof(struct taskstats, freepages_count) == 312);
static_assert(__builtin_offsetof(struct taskstats, freepages_delay_total) == 320);
#endif

/* Commands: requests 1 and 4, replies and exit notifications 2 and 5. */
enum {
	TASKSTATS_CMD_UNSPEC = 0,
	TASKSTATS_CMD_GET = 1,
	TASKSTATS_CMD_NEW = 2,
	CGROUPSTATS_CMD_GET = 4,
	CGROUPSTATS_CMD_NEW = 5,
};

/* Reply attributes. */
enum {
	TASKSTATS_TYPE_UNSPEC = 0,
	TASKSTATS_TYPE_PID = 1,       /* u32 */
	TASKSTATS_TYPE_TGID = 2,      /* u32 */
	TASKSTATS_TYPE_STATS = 3,     /* struct taskstats */
	TASKSTATS_TYPE_AGGR_PID = 4,  /* nest: PID, STATS */
	TASKSTATS_TYPE_AGGR_TGID = 5, /* nest: TGID, STATS */
	TASKSTATS_TYPE_NULL = 6,
};

/* Request attributes of TASKSTATS_CMD_GET. */
enum {
	TASKSTATS_CMD_ATTR_UNSPEC = 0,
	TASKSTATS_CMD_ATTR_PID = 1,                 /* u32 */
	TASKSTATS_CMD_ATTR_TGID = 2,                /* u32 */
	TASKSTATS_CMD_ATTR_REGISTER_CPUMASK = 3,    /* CPU range list */
	TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK = 4,  /* CPU range list */
	TASKSTATS_CMD_ATTR_MAX = TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK,
};

#define TASKSTATS_GENL_NAME "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1

/* The task states of one control group. */
struct cgroupstats {
	uint64_t nr_sleeping;
	uint64_t nr_running;
	uint64_t nr_stopped;
	uint64_t nr_uninterruptible;
	uint64_t nr_io_wait;
};

#ifdef __cplusplus
static_assert(sizeof(struct cgroupstats) == 40);
static_assert(__builtin_offsetof(struct cgroupstats, nr_io_wait) == 32);
#endif

/* Reply attribute of CGROUPSTATS_CMD_NEW, request attribute of
 * CGROUPSTATS_CMD_GET. */
enum {
	CGROUPSTATS_TYPE_UNSPEC = 0,
	CGROUPSTATS_TYPE_CGROUP_STATS = 1, /* struct cgroupstats */
	CGROUPSTATS_TYPE_MAX = CGROUPSTATS_TYPE_CGROUP_STATS,
};

enum {
	CGROUPSTATS_CMD_ATTR_UNSPEC = 0,
	CGROUPSTATS_CMD_ATTR_FD = 1, /* u32 */
	CGROUPSTATS_CMD_ATTR_MAX = CGROUPSTATS_CMD_ATTR_FD,
};

#endif
