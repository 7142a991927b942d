// The regions of kernel address space that /proc/kcore shows as an ELF
// core file.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

enum kcore_type {
	KCORE_TEXT = 0,
	KCORE_VMALLOC = 1,
	KCORE_RAM = 2,
	KCORE_VMEMMAP = 3,
	KCORE_OTHER = 4,
};

// One region; linked on kclist_head under kclist_lock.
struct kcore_list {
	struct list_head list;
	unsigned long addr;
	size_t size;
	int type;
};

extern "C" {
// Fills new and appends it to the regions; new must live as long as the
// kernel (the RAM regions the file builds itself are the only ones freed).
void kclist_add(struct kcore_list *new_region, void *addr, size_t size, int type);
}
