/* The page frame behind a virtual address, as a process's pagemap file
 * gives it. */
#ifndef VARNO_USER_PAGE_FRAMES_H
#define VARNO_USER_PAGE_FRAMES_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

/* The frame of addr in process pid's address space (0 when not present). */
static inline uint64_t frame_of(pid_t pid, const void *addr)
{
	enum { PAGE_BYTES = 4096, ENTRY_BYTES = 8 };
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/pagemap", (int)pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	uint64_t entry = 0;
	if (pread(fd, &entry, sizeof(entry), (off_t)((uintptr_t)addr / PAGE_BYTES * ENTRY_BYTES)) != sizeof(entry))
		entry = 0;
	close(fd);
	/* Bit 63: present; bits 0 to 54: the frame. */
	if (!(entry >> 63))
		return 0;
	return entry & ((1ULL << 55) - 1);
}

#endif
