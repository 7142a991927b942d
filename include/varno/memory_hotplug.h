// Memory hot-plug: the events the memory manager hears, the memory-block
// devices of /sys/devices/system/memory, and adding, onlining, offlining
// and removing physical memory at run time.
#pragma once

#include <varno/device.h>
#include <varno/types.h>

struct notifier_block;
struct page;
struct zone;
struct mem_section;
struct pglist_data;

// Actions handed to the memory notifier chain.
inline constexpr unsigned long MEM_ONLINE = 1;
inline constexpr unsigned long MEM_GOING_OFFLINE = 2;
inline constexpr unsigned long MEM_OFFLINE = 4;
inline constexpr unsigned long MEM_GOING_ONLINE = 8;
inline constexpr unsigned long MEM_CANCEL_ONLINE = 16;
inline constexpr unsigned long MEM_CANCEL_OFFLINE = 32;

// What a memory notifier is told.
// The node fields name the node that gains or loses its last memory of
// that kind, or -1.
struct memory_notify {
	unsigned long start_pfn;
	unsigned long nr_pages;
	int status_change_nid_normal;
	int status_change_nid_high;
	int status_change_nid;
};

// The isolation chain's counting event: notifiers add the pages of
// [start_pfn, start_pfn + nr_pages) they hold that may count as movable.
inline constexpr unsigned long MEM_ISOLATE_COUNT = 1;
struct memory_isolate_notify {
	unsigned long start_pfn;
	unsigned int nr_pages;
	unsigned int pages_found;
};

// A memory block's state.
inline constexpr unsigned long MEMSTATE_ONLINE = 1;
inline constexpr unsigned long MEMSTATE_GOING_OFFLINE = 2;
inline constexpr unsigned long MEMSTATE_OFFLINE = 4;

// How a block is brought online.
inline constexpr int ONLINE_KEEP = 0;	 // in the zone it spans
inline constexpr int ONLINE_KERNEL = 1;	 // moved from Movable into the zone below
inline constexpr int ONLINE_MOVABLE = 2; // moved from the zone below into Movable

// Boot-memory metadata kinds kept in a page's first LRU link while its
// memory may be removed.
inline constexpr unsigned long SECTION_INFO = 12;
inline constexpr unsigned long MIX_SECTION_INFO = 13;
inline constexpr unsigned long NODE_INFO = 14;

// One or more consecutive 128 MiB sections, a device "memoryN".
struct memory_block {
	unsigned long start_section_nr;
	unsigned long end_section_nr;
	unsigned long state;	// MEMSTATE_*, under the device lock
	int section_count;	// present sections registered, under mem_sysfs_mutex
	int online_type;	// requested through "state"; -1 when none
	int phys_device;	// always 0 here
	void *hw;
	int (*phys_callback)(struct memory_block *);
	struct device dev;	// id = block number
};

// The per-page online step a balloon-style driver may replace.
typedef void (*online_page_callback_t)(struct page *page);

extern "C" {
int register_memory_notifier(struct notifier_block *nb);
void unregister_memory_notifier(struct notifier_block *nb);
// Runs the chain; the notifier result (with the stop bit on refusal).
int memory_notify(unsigned long val, void *v);
// Registers the "memory" system subsystem and a block for every run of
// present sections (from driver_init).
int memory_dev_init(void);

// Memory-block devices.
unsigned long memory_block_size_bytes(void);
int register_new_memory(int nid, struct mem_section *section);
int unregister_memory_section(struct mem_section *section);
struct memory_block *find_memory_block_hinted(struct mem_section *section, struct memory_block *hint);
struct memory_block *find_memory_block(struct mem_section *section);
bool is_memblock_offlined(struct memory_block *mem);
int register_memory_isolate_notifier(struct notifier_block *nb);
void unregister_memory_isolate_notifier(struct notifier_block *nb);
int memory_isolate_notify(unsigned long val, void *v);

// The hotplug lock: readers exclude layout changes, not each other.
void get_online_mems(void);
void put_online_mems(void);
void mem_hotplug_begin(void);
void mem_hotplug_done(void);

int set_online_page_callback(online_page_callback_t callback);
int restore_online_page_callback(online_page_callback_t callback);
void generic_online_page(struct page *page);
void __online_page_set_limits(struct page *page);
void __online_page_increment_counters(struct page *page);
void __online_page_free(struct page *page);

int add_memory(int nid, u64 start, u64 size);
int remove_memory(int nid, u64 start, u64 size);
int __add_pages(int nid, struct zone *zone, unsigned long start_pfn, unsigned long nr_pages);
int __remove_pages(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages);
int online_pages(unsigned long pfn, unsigned long nr_pages, int online_type);
int offline_pages(unsigned long start_pfn, unsigned long nr_pages);
int try_online_node(int nid);
void try_offline_node(int nid);
int is_mem_section_removable(unsigned long start_pfn, unsigned long nr_pages);
int walk_memory_range(unsigned long start_pfn, unsigned long end_pfn, void *arg,
		      int (*func)(struct memory_block *, void *));

void get_page_bootmem(unsigned long info, struct page *page, unsigned long type);
void put_page_bootmem(struct page *page);
void register_page_bootmem_info_node(struct pglist_data *pgdat);

// The platform's half (x86-64).
int arch_add_memory(int nid, u64 start, u64 size);
int arch_remove_memory(u64 start, u64 size);
void register_page_bootmem_memmap(unsigned long section_nr, struct page *start_page, unsigned long size);
}

// The writer side of the hotplug lock for one scope.
class MemHotplugWriter {
public:
	[[nodiscard]] MemHotplugWriter() { mem_hotplug_begin(); }
	MemHotplugWriter(const MemHotplugWriter &) = delete;
	MemHotplugWriter &operator=(const MemHotplugWriter &) = delete;
	~MemHotplugWriter() { mem_hotplug_done(); }
};

// The reader side for one scope: the memory layout holds still.
class OnlineMemsGuard {
public:
	[[nodiscard]] OnlineMemsGuard() { get_online_mems(); }
	OnlineMemsGuard(const OnlineMemsGuard &) = delete;
	OnlineMemsGuard &operator=(const OnlineMemsGuard &) = delete;
	~OnlineMemsGuard() { put_online_mems(); }
};
