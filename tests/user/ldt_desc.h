/* The record of modify_ldt and the thread-area calls, and the LDT call. */
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

struct ldt_desc {
	unsigned int entry_number;
	unsigned int base_addr;
	unsigned int limit;
	unsigned int seg_32bit : 1;
	unsigned int contents : 2;
	unsigned int read_exec_only : 1;
	unsigned int limit_in_pages : 1;
	unsigned int seg_not_present : 1;
	unsigned int useable : 1;
	unsigned int lm : 1;
};
_Static_assert(sizeof(struct ldt_desc) == 16, "user_desc is 16 bytes");

static inline long modify_ldt(int func, void *ptr, unsigned long count)
{
	return syscall(SYS_modify_ldt, func, ptr, count);
}
