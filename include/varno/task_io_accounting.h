// Per-task I/O counts.
#pragma once

#include <varno/types.h>

struct task_io_accounting {
	u64 rchar;  // bytes passed by read-type calls
	u64 wchar;  // bytes passed by write-type calls
	u64 syscr;  // read-type calls
	u64 syscw;  // write-type calls
	u64 read_bytes;
	u64 write_bytes;
	u64 cancelled_write_bytes;
};

static inline void task_io_accounting_add(struct task_io_accounting *dst, const struct task_io_accounting *src)
{
	dst->rchar += src->rchar;
	dst->wchar += src->wchar;
	dst->syscr += src->syscr;
	dst->syscw += src->syscw;
	dst->read_bytes += src->read_bytes;
	dst->write_bytes += src->write_bytes;
	dst->cancelled_write_bytes += src->cancelled_write_bytes;
}

// The usage report counts blocks of 512 bytes read from and written to
// storage.
constexpr unsigned int IO_BLOCK_SHIFT = 9;

static inline unsigned long io_inblock(const struct task_io_accounting *ioac)
{
	return static_cast<unsigned long>(ioac->read_bytes >> IO_BLOCK_SHIFT);
}

static inline unsigned long io_oublock(const struct task_io_accounting *ioac)
{
	return static_cast<unsigned long>(ioac->write_bytes >> IO_BLOCK_SHIFT);
}
