// The machine-check record and log as user programs see them: each read
// of /dev/mcelog returns whole records of this layout, and dump tools find
// the log in memory by its signature. Little-endian, fixed size.
#pragma once

#include <varno/types.h>

// One hardware error (a bank's registers and where and when it was seen).
struct mce {
	u64 status;    // MCi_STATUS
	u64 misc;      // MCi_MISC, 0 unless MISCV
	u64 addr;      // MCi_ADDR, 0 unless ADDRV
	u64 mcgstatus; // MCG_STATUS
	u64 ip;        // interrupted instruction pointer
	u64 tsc;       // time-stamp counter when gathered, 0 where none
	u64 time;      // wall-clock seconds when gathered
	u8 cpuvendor;  // boot CPU's vendor code
	u8 inject_flags;
	u16 pad;
	u32 cpuid; // CPUID leaf 1 EAX
	u8 cs;	   // interrupted code segment, low byte
	u8 bank;   // bank number, MCE_THERMAL_BANK for thermal events
	u8 cpu;	   // logical CPU, low 8 bits
	u8 finished; // 1 once the record is wholly written into the log
	u32 extcpu;  // logical CPU, full width
	u32 socketid;
	u32 apicid;
	u64 mcgcap;
};
static_assert(sizeof(struct mce) == 88);
static_assert(__builtin_offsetof(struct mce, misc) == 8);
static_assert(__builtin_offsetof(struct mce, addr) == 16);
static_assert(__builtin_offsetof(struct mce, mcgstatus) == 24);
static_assert(__builtin_offsetof(struct mce, ip) == 32);
static_assert(__builtin_offsetof(struct mce, tsc) == 40);
static_assert(__builtin_offsetof(struct mce, time) == 48);
static_assert(__builtin_offsetof(struct mce, cpuvendor) == 56);
static_assert(__builtin_offsetof(struct mce, inject_flags) == 57);
static_assert(__builtin_offsetof(struct mce, pad) == 58);
static_assert(__builtin_offsetof(struct mce, cpuid) == 60);
static_assert(__builtin_offsetof(struct mce, cs) == 64);
static_assert(__builtin_offsetof(struct mce, bank) == 65);
static_assert(__builtin_offsetof(struct mce, cpu) == 66);
static_assert(__builtin_offsetof(struct mce, finished) == 67);
static_assert(__builtin_offsetof(struct mce, extcpu) == 68);
static_assert(__builtin_offsetof(struct mce, socketid) == 72);
static_assert(__builtin_offsetof(struct mce, apicid) == 76);
static_assert(__builtin_offsetof(struct mce, mcgcap) == 80);

inline constexpr unsigned int MCE_LOG_LEN = 32;
inline constexpr char MCE_LOG_SIGNATURE[] = "MACHINECHECK";
inline constexpr unsigned int MCE_OVERFLOW = 0; // bit of mce_log::flags
inline constexpr unsigned int MCE_THERMAL_BANK = 128;

// The in-memory log; `next` is the only field writers race on.
struct mce_log {
	char signature[12]; // MCE_LOG_SIGNATURE without its NUL
	unsigned len;	    // MCE_LOG_LEN
	unsigned next;	    // next free entry, 0..MCE_LOG_LEN
	unsigned flags;	    // bit MCE_OVERFLOW: a record was dropped
	unsigned recordlen; // sizeof(struct mce)
	struct mce entry[MCE_LOG_LEN];
};
static_assert(__builtin_offsetof(struct mce_log, len) == 12);
static_assert(__builtin_offsetof(struct mce_log, next) == 16);
static_assert(__builtin_offsetof(struct mce_log, flags) == 20);
static_assert(__builtin_offsetof(struct mce_log, recordlen) == 24);
static_assert(__builtin_offsetof(struct mce_log, entry) == 32);
static_assert(sizeof(struct mce_log) == 32 + 32 * 88);

// /dev/mcelog ioctls; each stores a 32-bit integer at the argument.
inline constexpr unsigned int MCE_GET_RECORD_LEN = 0x80044d01;
inline constexpr unsigned int MCE_GET_LOG_LEN = 0x80044d02;
inline constexpr unsigned int MCE_GETCLEAR_FLAGS = 0x80044d03;
