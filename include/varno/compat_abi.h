// The records 32-bit x86 programs pass to the kernel: 32-bit longs,
// pointers and times. Fixed-size types only, so that host tests can use
// them beside the native records.
#pragma once

#include <varno/types.h>

#include <uapi/varno/stat_field_macros_aside.h>

typedef u32 compat_uptr_t;
typedef s32 compat_long_t;
typedef u32 compat_aio_context_t;
typedef u32 compat_ulong_t;
typedef s32 compat_time_t;
typedef s32 compat_clock_t;
typedef s32 compat_off_t;
typedef s64 compat_loff_t;
typedef s32 compat_pid_t;
typedef u16 __compat_uid_t;
typedef u16 __compat_gid_t;
typedef u32 __compat_uid32_t;
typedef u32 __compat_gid32_t;
typedef s32 compat_key_t;
typedef s32 compat_timer_t;
typedef s32 compat_clockid_t;
typedef u16 compat_mode_t;
typedef u32 compat_size_t;
typedef s32 compat_ssize_t;

// RLIM_INFINITY as 32-bit programs write it.
inline constexpr u32 COMPAT_RLIM_INFINITY = 0xffffffffu;
// The x32 flag of a 64-bit system-call number.
inline constexpr unsigned long __X32_SYSCALL_BIT = 0x40000000UL;

// ------------------------------------------------------------------ time
struct compat_timespec {
	compat_time_t tv_sec;
	s32 tv_nsec;
};
static_assert(sizeof(compat_timespec) == 8 && __builtin_offsetof(compat_timespec, tv_nsec) == 4);

struct compat_timeval {
	compat_time_t tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(compat_timeval) == 8 && __builtin_offsetof(compat_timeval, tv_usec) == 4);

struct compat_itimerspec {
	struct compat_timespec it_interval;
	struct compat_timespec it_value;
};
static_assert(sizeof(compat_itimerspec) == 16 && __builtin_offsetof(compat_itimerspec, it_value) == 8);

struct compat_itimerval {
	struct compat_timeval it_interval;
	struct compat_timeval it_value;
};
static_assert(sizeof(compat_itimerval) == 16 && __builtin_offsetof(compat_itimerval, it_value) == 8);

struct compat_utimbuf {
	compat_time_t actime;
	compat_time_t modtime;
};
static_assert(sizeof(compat_utimbuf) == 8);

struct compat_timex {
	u32 modes;
	s32 offset;
	s32 freq;
	s32 maxerror;
	s32 esterror;
	s32 status;
	s32 constant;
	s32 precision;
	s32 tolerance;
	struct compat_timeval time;
	s32 tick;
	s32 ppsfreq;
	s32 jitter;
	s32 shift;
	s32 stabil;
	s32 jitcnt;
	s32 calcnt;
	s32 errcnt;
	s32 stbcnt;
	s32 tai;
	s32 reserved[11];
};
static_assert(sizeof(compat_timex) == 128);
static_assert(__builtin_offsetof(compat_timex, time) == 36 && __builtin_offsetof(compat_timex, tick) == 44 &&
	      __builtin_offsetof(compat_timex, tai) == 80);

// --------------------------------------------------- signals and resources
struct compat_sigevent {
	u32 sigev_value;
	s32 sigev_signo;
	s32 sigev_notify;
	union {
		s32 _pad[13];
		s32 _tid;
		struct {
			compat_uptr_t _function;
			compat_uptr_t _attribute;
		} _sigev_thread;
	} _sigev_un;
};
static_assert(sizeof(compat_sigevent) == 64 && __builtin_offsetof(compat_sigevent, _sigev_un) == 12);

// Two words, low word first.
struct compat_sigset_t {
	u32 sig[2];
};
static_assert(sizeof(compat_sigset_t) == 8);

struct compat_rusage {
	struct compat_timeval ru_utime;
	struct compat_timeval ru_stime;
	s32 ru_maxrss;
	s32 ru_ixrss;
	s32 ru_idrss;
	s32 ru_isrss;
	s32 ru_minflt;
	s32 ru_majflt;
	s32 ru_nswap;
	s32 ru_inblock;
	s32 ru_oublock;
	s32 ru_msgsnd;
	s32 ru_msgrcv;
	s32 ru_nsignals;
	s32 ru_nvcsw;
	s32 ru_nivcsw;
};
static_assert(sizeof(compat_rusage) == 72 && __builtin_offsetof(compat_rusage, ru_maxrss) == 16 &&
	      __builtin_offsetof(compat_rusage, ru_nivcsw) == 68);

struct compat_tms {
	compat_clock_t tms_utime;
	compat_clock_t tms_stime;
	compat_clock_t tms_cutime;
	compat_clock_t tms_cstime;
};
static_assert(sizeof(compat_tms) == 16);

struct compat_rlimit {
	u32 rlim_cur;
	u32 rlim_max;
};
static_assert(sizeof(compat_rlimit) == 8);

struct compat_sysinfo {
	s32 uptime;
	u32 loads[3];
	u32 totalram;
	u32 freeram;
	u32 sharedram;
	u32 bufferram;
	u32 totalswap;
	u32 freeswap;
	u16 procs;
	u16 pad;
	u32 totalhigh;
	u32 freehigh;
	u32 mem_unit;
	char _f[8];
};
static_assert(sizeof(compat_sysinfo) == 64 && __builtin_offsetof(compat_sysinfo, procs) == 40 &&
	      __builtin_offsetof(compat_sysinfo, mem_unit) == 52);

// ------------------------------------------------------------------ files
struct compat_stat {
	u16 st_dev;
	u16 __pad1;
	u32 st_ino;
	u16 st_mode;
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u16 st_rdev;
	u16 __pad2;
	u32 st_size;
	u32 st_blksize;
	u32 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u32 __unused4;
	u32 __unused5;
};
static_assert(sizeof(compat_stat) == 64 && __builtin_offsetof(compat_stat, st_ino) == 4 &&
	      __builtin_offsetof(compat_stat, st_uid) == 12 && __builtin_offsetof(compat_stat, st_rdev) == 16 &&
	      __builtin_offsetof(compat_stat, st_size) == 20 && __builtin_offsetof(compat_stat, st_atime) == 32 &&
	      __builtin_offsetof(compat_stat, st_ctime_nsec) == 52);

struct compat_statfs {
	s32 f_type;
	s32 f_bsize;
	s32 f_blocks;
	s32 f_bfree;
	s32 f_bavail;
	s32 f_files;
	s32 f_ffree;
	s32 f_fsid[2];
	s32 f_namelen;
	s32 f_frsize;
	s32 f_flags;
	s32 f_spare[4];
};
static_assert(sizeof(compat_statfs) == 64 && __builtin_offsetof(compat_statfs, f_fsid) == 28 &&
	      __builtin_offsetof(compat_statfs, f_namelen) == 36 && __builtin_offsetof(compat_statfs, f_spare) == 48);

struct __attribute__((packed)) compat_statfs64 {
	u32 f_type;
	u32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	s32 f_fsid[2];
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(compat_statfs64) == 84 && __builtin_offsetof(compat_statfs64, f_blocks) == 8 &&
	      __builtin_offsetof(compat_statfs64, f_fsid) == 48 && __builtin_offsetof(compat_statfs64, f_flags) == 64 &&
	      __builtin_offsetof(compat_statfs64, f_spare) == 68);

struct compat_ustat {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(compat_ustat) == 20 && __builtin_offsetof(compat_ustat, f_fpack) == 14);

struct compat_flock {
	s16 l_type;
	s16 l_whence;
	compat_off_t l_start;
	compat_off_t l_len;
	compat_pid_t l_pid;
};
static_assert(sizeof(compat_flock) == 16 && __builtin_offsetof(compat_flock, l_pid) == 12);

struct __attribute__((packed)) compat_flock64 {
	s16 l_type;
	s16 l_whence;
	compat_loff_t l_start;
	compat_loff_t l_len;
	compat_pid_t l_pid;
};
static_assert(sizeof(compat_flock64) == 24 && __builtin_offsetof(compat_flock64, l_start) == 4 &&
	      __builtin_offsetof(compat_flock64, l_len) == 12 && __builtin_offsetof(compat_flock64, l_pid) == 20);

struct compat_iovec {
	compat_uptr_t iov_base;
	compat_size_t iov_len;
};
static_assert(sizeof(compat_iovec) == 8);

struct compat_sel_arg_struct {
	u32 n;
	compat_uptr_t inp;
	compat_uptr_t outp;
	compat_uptr_t exp;
	compat_uptr_t tvp;
};
static_assert(sizeof(compat_sel_arg_struct) == 20);

// getdents' 32-bit record: the name follows d_reclen, the type code is the
// record's last byte.
struct compat_varno_dirent {
	u32 d_ino;
	u32 d_off;
	u16 d_reclen;
	char d_name[1];
};
static_assert(__builtin_offsetof(compat_varno_dirent, d_name) == 10);

struct compat_old_varno_dirent {
	u32 d_ino;
	u32 d_offset;
	u16 d_namlen;
	char d_name[1];
};
static_assert(__builtin_offsetof(compat_old_varno_dirent, d_name) == 10);

// -------------------------------------------------------------------- IPC
struct compat_ipc64_perm {
	compat_key_t key;
	__compat_uid32_t uid;
	__compat_gid32_t gid;
	__compat_uid32_t cuid;
	__compat_gid32_t cgid;
	u16 mode;
	u16 __pad1;
	u16 seq;
	u16 __pad2;
	u32 unused1;
	u32 unused2;
};
static_assert(sizeof(compat_ipc64_perm) == 36 && __builtin_offsetof(compat_ipc64_perm, mode) == 20 &&
	      __builtin_offsetof(compat_ipc64_perm, seq) == 24 && __builtin_offsetof(compat_ipc64_perm, unused2) == 32);

struct compat_ipc_perm {
	compat_key_t key;
	__compat_uid_t uid;
	__compat_gid_t gid;
	__compat_uid_t cuid;
	__compat_gid_t cgid;
	u16 mode;
	u16 seq;
};
static_assert(sizeof(compat_ipc_perm) == 16 && __builtin_offsetof(compat_ipc_perm, mode) == 12);

struct compat_semid64_ds {
	struct compat_ipc64_perm sem_perm;
	compat_time_t sem_otime;
	u32 __unused1;
	compat_time_t sem_ctime;
	u32 __unused2;
	u32 sem_nsems;
	u32 __unused3;
	u32 __unused4;
};
static_assert(sizeof(compat_semid64_ds) == 64 && __builtin_offsetof(compat_semid64_ds, sem_otime) == 36 &&
	      __builtin_offsetof(compat_semid64_ds, sem_ctime) == 44 && __builtin_offsetof(compat_semid64_ds, sem_nsems) == 52);

struct compat_semid_ds {
	struct compat_ipc_perm sem_perm;
	compat_time_t sem_otime;
	compat_time_t sem_ctime;
	compat_uptr_t sem_base;
	compat_uptr_t sem_pending;
	compat_uptr_t sem_pending_last;
	compat_uptr_t undo;
	u16 sem_nsems;
};
static_assert(sizeof(compat_semid_ds) == 44 && __builtin_offsetof(compat_semid_ds, sem_otime) == 16 &&
	      __builtin_offsetof(compat_semid_ds, sem_nsems) == 40);

struct compat_msqid64_ds {
	struct compat_ipc64_perm msg_perm;
	compat_time_t msg_stime;
	u32 __unused1;
	compat_time_t msg_rtime;
	u32 __unused2;
	compat_time_t msg_ctime;
	u32 __unused3;
	u32 msg_cbytes;
	u32 msg_qnum;
	u32 msg_qbytes;
	compat_pid_t msg_lspid;
	compat_pid_t msg_lrpid;
	u32 __unused4;
	u32 __unused5;
};
static_assert(sizeof(compat_msqid64_ds) == 88 && __builtin_offsetof(compat_msqid64_ds, msg_stime) == 36 &&
	      __builtin_offsetof(compat_msqid64_ds, msg_cbytes) == 60 && __builtin_offsetof(compat_msqid64_ds, msg_qbytes) == 68 &&
	      __builtin_offsetof(compat_msqid64_ds, msg_lrpid) == 76);

struct compat_msqid_ds {
	struct compat_ipc_perm msg_perm;
	compat_uptr_t msg_first;
	compat_uptr_t msg_last;
	compat_time_t msg_stime;
	compat_time_t msg_rtime;
	compat_time_t msg_ctime;
	u32 msg_lcbytes;
	u32 msg_lqbytes;
	u16 msg_cbytes;
	u16 msg_qnum;
	u16 msg_qbytes;
	u16 msg_lspid;
	u16 msg_lrpid;
};
static_assert(sizeof(compat_msqid_ds) == 56 && __builtin_offsetof(compat_msqid_ds, msg_stime) == 24 &&
	      __builtin_offsetof(compat_msqid_ds, msg_cbytes) == 44 && __builtin_offsetof(compat_msqid_ds, msg_qbytes) == 48 &&
	      __builtin_offsetof(compat_msqid_ds, msg_lrpid) == 52);

struct compat_shmid64_ds {
	struct compat_ipc64_perm shm_perm;
	compat_size_t shm_segsz;
	compat_time_t shm_atime;
	u32 __unused1;
	compat_time_t shm_dtime;
	u32 __unused2;
	compat_time_t shm_ctime;
	u32 __unused3;
	compat_pid_t shm_cpid;
	compat_pid_t shm_lpid;
	u32 shm_nattch;
	u32 __unused4;
	u32 __unused5;
};
static_assert(sizeof(compat_shmid64_ds) == 84 && __builtin_offsetof(compat_shmid64_ds, shm_segsz) == 36 &&
	      __builtin_offsetof(compat_shmid64_ds, shm_ctime) == 56 && __builtin_offsetof(compat_shmid64_ds, shm_cpid) == 64 &&
	      __builtin_offsetof(compat_shmid64_ds, shm_nattch) == 72);

struct compat_shmid_ds {
	struct compat_ipc_perm shm_perm;
	s32 shm_segsz;
	compat_time_t shm_atime;
	compat_time_t shm_dtime;
	compat_time_t shm_ctime;
	u16 shm_cpid;
	u16 shm_lpid;
	u16 shm_nattch;
	u16 shm_unused;
	compat_uptr_t shm_unused2;
	compat_uptr_t shm_unused3;
};
static_assert(sizeof(compat_shmid_ds) == 48 && __builtin_offsetof(compat_shmid_ds, shm_cpid) == 32 &&
	      __builtin_offsetof(compat_shmid_ds, shm_nattch) == 36 && __builtin_offsetof(compat_shmid_ds, shm_unused2) == 40);

struct compat_shminfo64 {
	u32 shmmax;
	u32 shmmin;
	u32 shmmni;
	u32 shmseg;
	u32 shmall;
	u32 __unused1;
	u32 __unused2;
	u32 __unused3;
	u32 __unused4;
};
static_assert(sizeof(compat_shminfo64) == 36);

// The old shminfo: the first five words of compat_shminfo64.
inline constexpr unsigned long COMPAT_SHMINFO_OLD_SIZE = 20;

struct compat_shm_info {
	s32 used_ids;
	u32 shm_tot;
	u32 shm_rss;
	u32 shm_swp;
	u32 swap_attempts;
	u32 swap_successes;
};
static_assert(sizeof(compat_shm_info) == 24);

struct compat_msgbuf {
	s32 mtype;
	char mtext[1];
};
static_assert(__builtin_offsetof(compat_msgbuf, mtext) == 4);

struct compat_ipc_kludge {
	compat_uptr_t msgp;
	s32 msgtyp;
};
static_assert(sizeof(compat_ipc_kludge) == 8);

struct compat_mq_attr {
	s32 mq_flags;
	s32 mq_maxmsg;
	s32 mq_msgsize;
	s32 mq_curmsgs;
	s32 __reserved[4];
};
static_assert(sizeof(compat_mq_attr) == 32 && __builtin_offsetof(compat_mq_attr, mq_curmsgs) == 12);

#include <uapi/varno/stat_field_macros_back.h>
