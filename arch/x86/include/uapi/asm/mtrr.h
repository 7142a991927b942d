// The records and ioctl commands of the proc file "mtrr", for 64-bit
// callers and for 32-bit callers of the compatibility layer.
#pragma once

#include <varno/types.h>

// The 64-bit records.
struct mtrr_sentry {
	u64 base; // bytes or pages, by command
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_sentry) == 16);
static_assert(__builtin_offsetof(mtrr_sentry, size) == 8 && __builtin_offsetof(mtrr_sentry, type) == 12);

struct mtrr_gentry {
	u64 base;
	u32 size;
	u32 regnum;
	u32 type;
	u32 _pad;
};
static_assert(sizeof(mtrr_gentry) == 24);
static_assert(__builtin_offsetof(mtrr_gentry, size) == 8 && __builtin_offsetof(mtrr_gentry, regnum) == 12 &&
	      __builtin_offsetof(mtrr_gentry, type) == 16 && __builtin_offsetof(mtrr_gentry, _pad) == 20);

// The 32-bit records: every command but the get commands, and those.
struct mtrr_sentry32 {
	u32 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_sentry32) == 12);
static_assert(__builtin_offsetof(mtrr_sentry32, size) == 4 && __builtin_offsetof(mtrr_sentry32, type) == 8);

struct mtrr_gentry32 {
	u32 regnum;
	u32 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_gentry32) == 16);
static_assert(__builtin_offsetof(mtrr_gentry32, base) == 4 && __builtin_offsetof(mtrr_gentry32, size) == 8 &&
	      __builtin_offsetof(mtrr_gentry32, type) == 12);

// A command number: direction (1 write, 3 read and write) in bits 30..31,
// the record size in bits 16..29, the group 'M' in bits 8..15, the
// command in bits 0..7.
constexpr unsigned int mtrr_ioc(unsigned int dir, unsigned int nr, unsigned int size)
{
	return (dir << 30) | (size << 16) | (0x4dU << 8) | nr;
}
constexpr unsigned int MTRR_IOC_WRITE = 1;
constexpr unsigned int MTRR_IOC_READ_WRITE = 3;

constexpr unsigned int MTRRIOC_ADD_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 0, sizeof(mtrr_sentry));
constexpr unsigned int MTRRIOC_SET_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 1, sizeof(mtrr_sentry));
constexpr unsigned int MTRRIOC_DEL_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 2, sizeof(mtrr_sentry));
constexpr unsigned int MTRRIOC_GET_ENTRY = mtrr_ioc(MTRR_IOC_READ_WRITE, 3, sizeof(mtrr_gentry));
constexpr unsigned int MTRRIOC_KILL_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 4, sizeof(mtrr_sentry));
constexpr unsigned int MTRRIOC_ADD_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 5, sizeof(mtrr_sentry));
constexpr unsigned int MTRRIOC_SET_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 6, sizeof(mtrr_sentry));
constexpr unsigned int MTRRIOC_DEL_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 7, sizeof(mtrr_sentry));
constexpr unsigned int MTRRIOC_GET_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_READ_WRITE, 8, sizeof(mtrr_gentry));
constexpr unsigned int MTRRIOC_KILL_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 9, sizeof(mtrr_sentry));

constexpr unsigned int MTRRIOC32_ADD_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 0, sizeof(mtrr_sentry32));
constexpr unsigned int MTRRIOC32_SET_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 1, sizeof(mtrr_sentry32));
constexpr unsigned int MTRRIOC32_DEL_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 2, sizeof(mtrr_sentry32));
constexpr unsigned int MTRRIOC32_GET_ENTRY = mtrr_ioc(MTRR_IOC_READ_WRITE, 3, sizeof(mtrr_gentry32));
constexpr unsigned int MTRRIOC32_KILL_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 4, sizeof(mtrr_sentry32));
constexpr unsigned int MTRRIOC32_ADD_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 5, sizeof(mtrr_sentry32));
constexpr unsigned int MTRRIOC32_SET_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 6, sizeof(mtrr_sentry32));
constexpr unsigned int MTRRIOC32_DEL_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 7, sizeof(mtrr_sentry32));
constexpr unsigned int MTRRIOC32_GET_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_READ_WRITE, 8, sizeof(mtrr_gentry32));
constexpr unsigned int MTRRIOC32_KILL_PAGE_ENTRY = mtrr_ioc(MTRR_IOC_WRITE, 9, sizeof(mtrr_sentry32));

static_assert(MTRRIOC_ADD_ENTRY == 0x40104d00 && MTRRIOC_GET_ENTRY == 0xc0184d03 &&
	      MTRRIOC_KILL_PAGE_ENTRY == 0x40104d09 && MTRRIOC_GET_PAGE_ENTRY == 0xc0184d08);
static_assert(MTRRIOC32_ADD_ENTRY == 0x400c4d00 && MTRRIOC32_GET_ENTRY == 0xc0104d03 &&
	      MTRRIOC32_KILL_PAGE_ENTRY == 0x400c4d09 && MTRRIOC32_GET_PAGE_ENTRY == 0xc0104d08);
