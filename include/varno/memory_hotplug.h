// Memory hot-plug events, as the memory manager hears them.
#pragma once

struct notifier_block;

// Actions handed to the memory notifier chain.
inline constexpr unsigned long MEM_ONLINE = 1;
inline constexpr unsigned long MEM_GOING_OFFLINE = 2;
inline constexpr unsigned long MEM_OFFLINE = 4;
inline constexpr unsigned long MEM_GOING_ONLINE = 8;
inline constexpr unsigned long MEM_CANCEL_ONLINE = 16;
inline constexpr unsigned long MEM_CANCEL_OFFLINE = 32;

// What a memory notifier is told.
struct memory_notify {
	unsigned long start_pfn;
	unsigned long nr_pages;
	int status_change_nid;
};

extern "C" {
int register_memory_notifier(struct notifier_block *nb);
void unregister_memory_notifier(struct notifier_block *nb);
// Runs the chain; the notifier result (with the stop bit on refusal).
int memory_notify(unsigned long val, void *v);
// Registers the "memory" system subsystem (from driver_init).
int memory_dev_init(void);
}
