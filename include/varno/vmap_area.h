// The record of a vmalloc range in use, shared with the crash-dump
// information, which names its layout.
#pragma once

#include <varno/list.h>

struct vm_struct;

// One range of the vmalloc space in use; named in crash dumps'
// information, so its layout is shared here.
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end; // exclusive
	unsigned long flags;
	struct list_head list;       // vmap_area_list, address order
	struct list_head purge_list; // a purge's private list
	struct vm_struct *vm;
};

extern "C" {
// Every vmap area in address order, under the vmalloc code's lock.
extern struct list_head vmap_area_list;
}
