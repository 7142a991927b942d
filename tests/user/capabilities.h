/* Capability helpers shared by the user-space tests. */
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

/* Removes one capability from the effective set. */
static inline int drop_effective(int cap)
{
	struct {
		unsigned int version;
		int pid;
	} header = {0x20080522, 0};
	struct {
		unsigned int effective, permitted, inheritable;
	} data[2];
	if (syscall(SYS_capget, &header, data))
		return -1;
	data[cap / 32].effective &= ~(1u << (cap % 32));
	return (int)syscall(SYS_capset, &header, data);
}
