// The Xen balloon: the guest gives pages back to the hypervisor (inflating)
// or takes them back (deflating) toward a target the toolstack sets
// through the store key "memory/target" or the xen_memory0 device of
// sysfs. Grant back ends borrow ballooned page frames to map foreign
// pages into.
#pragma once

#include <varno/types.h>

struct page;

// The counters of the balloon (all pages unless stated), in this order.
// Guarded by balloon_mutex (drivers/xen/balloon.cpp).
struct balloon_stats {
	unsigned long current_pages; // pages the guest holds
	unsigned long target_pages;
	unsigned long balloon_low; // pages in the balloon
	unsigned long balloon_high;
	unsigned long schedule_delay;	  // seconds to the next attempt
	unsigned long max_schedule_delay; // seconds
	unsigned long retry_count;
	unsigned long max_retry_count; // 0: unlimited
	unsigned long hotplug_pages;   // hot-plugged pages in use
	unsigned long balloon_hotplug; // hot-plugged pages not yet in use
};

extern "C" {
extern struct balloon_stats balloon_stats;

// A new target (pages); the worker runs at once.
void balloon_set_new_target(unsigned long target);
// nr_pages frames of the balloon lent to the caller (high memory allowed
// or not): 0, or -ENOMEM with nothing taken.
int alloc_xenballooned_pages(int nr_pages, struct page **pages, bool highmem);
// Gives lent frames back (null entries are skipped).
void free_xenballooned_pages(int nr_pages, struct page **pages);
// This CPU's scratch page (paravirtual guests), with preemption held off
// until it is put back.
struct page *get_balloon_scratch_page(void);
void put_balloon_scratch_page(void);
}
