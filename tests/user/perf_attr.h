/* The performance-event attribute as the programs here pass it, and the
 * calls they make on an event descriptor. */
#ifndef PERF_ATTR_H
#define PERF_ATTR_H

#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

struct attr {
	uint32_t type;
	uint32_t size;
	uint64_t config;
	uint64_t sample_period;
	uint64_t sample_type;
	uint64_t read_format;
	uint64_t flags;
	uint32_t wakeup_events;
	uint32_t bp_type;
	union {
		uint64_t config1;
		uint64_t bp_addr; /* a breakpoint's address */
	};
	union {
		uint64_t config2;
		uint64_t bp_len; /* and its length */
	};
	uint64_t branch_sample_type;
	uint64_t sample_regs_user;
	uint32_t sample_stack_user;
	uint32_t reserved2;
};
_Static_assert(sizeof(struct attr) == 96, "attribute size");

#define TYPE_TRACEPOINT 2

#define IOC_ENABLE 0x2400
#define IOC_DISABLE 0x2401
#define IOC_RESET 0x2403
#define IOC_PERIOD 0x40082404
#define IOC_SET_FILTER 0x40082406
#define IOC_ID 0x80082407
#define IOC_FLAG_GROUP 1

/* An attribute of the given type and configuration, the rest zero. */
static inline struct attr perf_attr_of(uint32_t type, uint64_t config)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = type;
	a.size = sizeof(a);
	a.config = config;
	return a;
}

static inline long perf_open(struct attr *a, long pid, int cpu, int group_fd, unsigned long flags)
{
	return syscall(298, a, pid, cpu, group_fd, flags);
}

#endif
