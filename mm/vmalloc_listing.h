// The walk /proc/vmallocinfo (vmalloc_proc.cpp) makes over the areas that
// vmalloc.cpp keeps.
#pragma once

#include <varno/types.h>

struct vm_struct;

extern "C" {
// The areas in address order, the area lock held from
// vmalloc_listing_start to vmalloc_listing_stop.
void *vmalloc_listing_start(loff_t pos);
void *vmalloc_listing_next(void *p, loff_t *pos);
void vmalloc_listing_stop(void);
struct vm_struct *vmalloc_listing_area(void *p);
}
