// The System V IPC records and constants user programs see (64-bit
// layouts), with nothing but fixed-size types so that host tests can use
// them too.
#pragma once

#include <varno/types.h>

// Identifiers are seq * IPCMNI + index.
inline constexpr int IPCMNI = 32768;
inline constexpr int SEQ_MULTIPLIER = IPCMNI;

// Flags of the get calls and of the operations.
inline constexpr key_t IPC_PRIVATE = 0;
inline constexpr int IPC_CREAT = 0x200;
inline constexpr int IPC_EXCL = 0x400;
inline constexpr int IPC_NOWAIT = 0x800;
// Commands shared by the three control calls.
inline constexpr int IPC_RMID = 0;
inline constexpr int IPC_SET = 1;
inline constexpr int IPC_STAT = 2;
inline constexpr int IPC_INFO = 3;
// The layout bit of 32-bit callers: an unknown command for the 64-bit calls.
inline constexpr int IPC_64 = 0x100;

// The table index of each object kind in a namespace.
inline constexpr int IPC_SEM_IDS = 0;
inline constexpr int IPC_MSG_IDS = 1;
inline constexpr int IPC_SHM_IDS = 2;

struct ipc64_perm {
	s32 key;
	u32 uid;
	u32 gid;
	u32 cuid;
	u32 cgid;
	u32 mode;
	u16 seq;
	u16 __pad2;
	u32 __pad3;
	u64 __unused1;
	u64 __unused2;
};
static_assert(sizeof(ipc64_perm) == 48);
static_assert(__builtin_offsetof(ipc64_perm, mode) == 20 && __builtin_offsetof(ipc64_perm, seq) == 24 &&
	      __builtin_offsetof(ipc64_perm, __unused1) == 32);

// ----------------------------------------------------------- message queues
inline constexpr int MSG_NOERROR = 0x1000;
inline constexpr int MSG_EXCEPT = 0x2000;
inline constexpr int MSG_COPY = 0x4000;
inline constexpr int MSG_STAT = 11;
inline constexpr int MSG_INFO = 12;

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	s64 msg_stime;
	s64 msg_rtime;
	s64 msg_ctime;
	u64 msg_cbytes;
	u64 msg_qnum;
	u64 msg_qbytes;
	s32 msg_lspid;
	s32 msg_lrpid;
	u64 __unused4;
	u64 __unused5;
};
static_assert(sizeof(msqid64_ds) == 120);
static_assert(__builtin_offsetof(msqid64_ds, msg_stime) == 48 && __builtin_offsetof(msqid64_ds, msg_cbytes) == 72 &&
	      __builtin_offsetof(msqid64_ds, msg_qbytes) == 88 && __builtin_offsetof(msqid64_ds, msg_lspid) == 96 &&
	      __builtin_offsetof(msqid64_ds, __unused4) == 104);

struct msginfo {
	int msgpool;
	int msgmap;
	int msgmax;
	int msgmnb;
	int msgmni;
	int msgssz;
	int msgtql;
	u16 msgseg;
	u16 __pad;
};
static_assert(sizeof(msginfo) == 32 && __builtin_offsetof(msginfo, msgseg) == 28);

// --------------------------------------------------------------- semaphores
inline constexpr int SEM_UNDO = 0x1000;
inline constexpr int GETPID = 11;
inline constexpr int GETVAL = 12;
inline constexpr int GETALL = 13;
inline constexpr int GETNCNT = 14;
inline constexpr int GETZCNT = 15;
inline constexpr int SETVAL = 16;
inline constexpr int SETALL = 17;
inline constexpr int SEM_STAT = 18;
inline constexpr int SEM_INFO = 19;
inline constexpr int SEMVMX = 32767;
inline constexpr int SEMAEM = 32767;

struct sembuf {
	u16 sem_num;
	s16 sem_op;
	s16 sem_flg;
};
static_assert(sizeof(sembuf) == 6 && __builtin_offsetof(sembuf, sem_op) == 2 &&
	      __builtin_offsetof(sembuf, sem_flg) == 4);

struct semid64_ds {
	struct ipc64_perm sem_perm;
	s64 sem_otime;
	u64 __unused1;
	s64 sem_ctime;
	u64 __unused2;
	u64 sem_nsems;
	u64 __unused3;
	u64 __unused4;
};
static_assert(sizeof(semid64_ds) == 104);
static_assert(__builtin_offsetof(semid64_ds, sem_otime) == 48 && __builtin_offsetof(semid64_ds, sem_ctime) == 64 &&
	      __builtin_offsetof(semid64_ds, sem_nsems) == 80);

struct seminfo {
	int semmap;
	int semmni;
	int semmns;
	int semmnu;
	int semmsl;
	int semopm;
	int semume;
	int semusz;
	int semvmx;
	int semaem;
};
static_assert(sizeof(seminfo) == 40 && __builtin_offsetof(seminfo, semaem) == 36);

// ----------------------------------------------------------- shared memory
inline constexpr int SHM_HUGETLB = 0x800;
// With SHM_HUGETLB: log2 of the huge page size in bits 26-31; 0 = the default.
inline constexpr int SHM_HUGE_SHIFT = 26;
inline constexpr int SHM_HUGE_MASK = 0x3f;
inline constexpr int SHM_NORESERVE = 0x1000;
inline constexpr int SHM_RDONLY = 0x1000;
inline constexpr int SHM_RND = 0x2000;
inline constexpr int SHM_REMAP = 0x4000;
inline constexpr int SHM_EXEC = 0x8000;
inline constexpr int SHM_DEST = 0x200;
inline constexpr int SHM_LOCKED = 0x400;
inline constexpr int SHM_LOCK = 11;
inline constexpr int SHM_UNLOCK = 12;
inline constexpr int SHM_STAT = 13;
inline constexpr int SHM_INFO = 14;
inline constexpr unsigned long SHMLBA = 4096;

struct shmid64_ds {
	struct ipc64_perm shm_perm;
	u64 shm_segsz;
	s64 shm_atime;
	s64 shm_dtime;
	s64 shm_ctime;
	s32 shm_cpid;
	s32 shm_lpid;
	u64 shm_nattch;
	u64 __unused4;
	u64 __unused5;
};
static_assert(sizeof(shmid64_ds) == 112);
static_assert(__builtin_offsetof(shmid64_ds, shm_segsz) == 48 && __builtin_offsetof(shmid64_ds, shm_cpid) == 80 &&
	      __builtin_offsetof(shmid64_ds, shm_nattch) == 88);

struct shminfo64 {
	u64 shmmax;
	u64 shmmin;
	u64 shmmni;
	u64 shmseg;
	u64 shmall;
	u64 __unused1;
	u64 __unused2;
	u64 __unused3;
	u64 __unused4;
};
static_assert(sizeof(shminfo64) == 72);

struct shm_info {
	s32 used_ids;
	u32 __pad;
	u64 shm_tot;
	u64 shm_rss;
	u64 shm_swp;
	u64 swap_attempts;
	u64 swap_successes;
};
static_assert(sizeof(shm_info) == 48 && __builtin_offsetof(shm_info, shm_tot) == 8);
