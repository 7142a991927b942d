// Stand-ins for the page and slab allocator tests: the kernel globals the
// allocators read, the memory map's backing, the image's section bounds,
// the scheduler, taint and mutex calls, per-CPU memory from the host heap,
// warnings counted, and the physical window as the only kernel memory.
#include <cstdlib>

#include "kapi.h"
#include "simulated_node.h"

#include "kapi_rename_on.h"
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/jump_label.h>
#include <varno/migrate.h>
#include <varno/panic.h>
#include <varno/sysctl.h>
#include <asm/processor.h>
#include <asm/apic.h>
#include <varno/memcontrol.h>
#include "kapi_rename_off.h"

// The boot processor's description: no cache line known, so the slab
// allocator takes 64 bytes.
struct cpuinfo_x86 boot_cpu_data;

// The processors' APIC ids as the firmware tables would give them: none.
DEFINE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_cpu_to_apicid, BAD_APICID);

extern "C" {
// The node discovery's view of memory: the fixtures build their nodes
// themselves, and no firmware method finds any.
unsigned long max_pfn, max_pfn_mapped;
int x86_acpi_numa_init(void) { return -ENOENT; }
int amd_numa_init(void) { return -ENOENT; }

struct page *host_vmemmap;
// Memory control groups keep no per-node data in these tests.
void pgdat_page_cgroup_init(struct pglist_data *) {}
// No block devices here: no page of theirs is cached.
long nr_blockdev_pages(void) { return 0; }

// String sysctl files as the table would serve them; the host has no user
// space, so the buffer is plain memory. A write stops at a line end and
// keeps the terminator inside the file's length.
int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	char *data = static_cast<char *>(table->data);
	const size_t maxlen = static_cast<size_t>(table->maxlen);
	if (write) {
		const char *p = static_cast<const char *>(buffer);
		size_t n = 0;
		while (n < *lenp && n + 1 < maxlen && p[n] && p[n] != '\n') {
			data[n] = p[n];
			n++;
		}
		data[n] = 0;
		*ppos += static_cast<loff_t>(*lenp);
		return 0;
	}
	size_t n = strnlen(data, maxlen);
	if (n > *lenp)
		n = *lenp;
	memcpy(buffer, data, n);
	*lenp = n;
	*ppos += static_cast<loff_t>(n);
	return 0;
}
unsigned long volatile jiffies;
enum system_states system_state = SYSTEM_BOOTING;
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};

// No task holds a memory policy here: allocations take the local node.
struct page *alloc_pages_current(gfp_t gfp_mask, unsigned int order) { return alloc_pages_node(-1, gfp_mask, order); }

// One thread runs the fixture: there is no other processor to hold.
int stop_machine(int (*fn)(void *), void *data, const struct cpumask *) { return fn(data); }

// The memory map's backing needs page tables: the host tests stop at
// marking sections present.
struct page *sparse_mem_map_populate(unsigned long, int) { return nullptr; }
void sparse_mem_maps_populate_node(struct page **, unsigned long, unsigned long, unsigned long, int) {}
void vmemmap_free(unsigned long, unsigned long) {}
// Hardware-poison handling is not built here; removing a section still
// gives back the count of the frames it takes away.
atomic_long_t num_poisoned_pages;
void vmemmap_populate_print_last(void) {}
// Every task may use every node: the host has no cpusets.
void cpuset_init_current_mems_allowed(void) {}
struct static_key cpusets_enabled_key = STATIC_KEY_INIT_FALSE;
bool __cpuset_node_allowed_softwall(int, gfp_t) { return true; }
bool __cpuset_node_allowed_hardwall(int, gfp_t) { return true; }
int cpuset_slab_spread_node(void) { return 0; }
int cpuset_memory_pressure_enabled;
void __cpuset_memory_pressure_bump(void) {}
// No socket here may use the emergency reserves.
struct static_key memalloc_socks = STATIC_KEY_INIT_FALSE;
// No task here has a memory policy: slab objects come from the one node.
unsigned int mempolicy_slab_node(void) { return 0; }
// No page waits in a per-CPU LRU cache, and no module is loaded.
void lru_add_drain_cpu(int) {}
void print_modules(void) {}

// The out-of-memory killer has no tasks to choose from here: the zone lists
// are always free to claim and a kill frees nothing.
bool oom_killer_disabled;
int try_set_zonelist_oom(struct zonelist *, gfp_t) { return 1; }
void clear_zonelist_oom(struct zonelist *, gfp_t) {}
void out_of_memory(struct zonelist *, gfp_t, int, nodemask_t *, bool) {}
void note_oom_kill(void) {}

// The host's task has no delay record, so direct reclaim never stamps
// its waits; the entry points only have to exist.
void __delayacct_freepages_start(void) {}
void __delayacct_freepages_end(void) {}

// The image's section bounds, for the boot memory summary.
char _stext[1], _etext[1], _sdata[1], _edata[1], __start_rodata[1], __end_rodata[1];
char __init_begin[1], __init_end[1], _sinittext[1], _einittext[1], __bss_start[1], __bss_stop[1];
unsigned long max_low_pfn;
int host_warnings;
unsigned host_taints;

int _cond_resched(void) { return 0; }
void add_taint(unsigned flag, enum lockdep_ok) { host_taints |= 1U << flag; }
void dump_stack(void) {}
void show_mem(unsigned int) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
int mutex_trylock(struct mutex *) { return 1; }
// The cache registry's memory hot-plug read side: no memory comes or goes
// under these tests.
void get_online_mems(void) {}
void put_online_mems(void) {}
// Only the test's physical window holds kernel memory.
bool __virt_addr_valid(unsigned long addr)
{
	extern unsigned char *host_phys_window;
	extern unsigned long host_phys_window_size;
	const auto base = reinterpret_cast<unsigned long>(host_phys_window);
	return host_phys_window && addr >= base && addr < base + host_phys_window_size;
}
void *__alloc_percpu(size_t size, size_t align) { return std::aligned_alloc(align, ALIGN(size, align)); }
void free_percpu(void *ptr) { std::free(ptr); }
// No balloon and no memory hot-plug in the simulated machine.
bool balloon_page_isolate(struct page *) { return false; }
void balloon_page_putback(struct page *) {}
int balloon_page_migrate(struct page *, struct page *, int) { return -EAGAIN; }
int register_memory_notifier(struct notifier_block *) { return 0; }
int memory_isolate_notify(unsigned long, void *) { return 0; }
void warn_slowpath_null(const char *, int) { host_warnings++; }
void warn_slowpath_fmt(const char *, int, const char *, ...) { host_warnings++; }

// Page reclaim: the simulated node has no page on an LRU list and no
// mapped page, so reclaim finds nothing to scan and nothing to free, and
// the background thread is never started.
struct zone;
struct lruvec;
struct mem_cgroup;
struct page;
struct scan_control;
int buffer_heads_over_limit;
void wakeup_kswapd(struct zone *, int, int) {}
void shrink_zone(struct zone *, struct scan_control *) {}
void shrink_lruvec(struct lruvec *, struct scan_control *) {}
bool zone_reclaimable(struct zone *) { return false; }
unsigned long zone_reclaimable_pages(struct zone *) { return 0; }
int page_mkclean(struct page *) { return 0; }
int mem_cgroup_select_victim_node(struct mem_cgroup *) { return 0; }
unsigned long mem_cgroup_soft_limit_reclaim(struct zone *, int, unsigned, unsigned long *) { return 0; }
int mem_cgroup_swappiness(struct mem_cgroup *) { return 60; }
void vmpressure_prio(unsigned, struct mem_cgroup *, int) {}
struct lruvec *mem_cgroup_zone_lruvec(struct zone *, struct mem_cgroup *) { return nullptr; }
// The memory controller is off, as built: no page is charged or counted.
struct cgroup_subsys memory_cgrp_subsys = {.disabled = 1};
atomic_t memcg_moving;
void __mem_cgroup_begin_update_page_stat(struct page *, bool *, unsigned long *) {}
void __mem_cgroup_end_update_page_stat(struct page *, unsigned long *) {}
void mem_cgroup_update_page_stat(struct page *, enum mem_cgroup_stat_index, int) {}
void wakeup_flusher_threads(long, int) {}
long schedule_timeout(long timeout) { return timeout; }
long prepare_to_wait_event(wait_queue_head_t *, wait_queue_t *, int) { return 0; }

// Compaction: with no page on an LRU list there is nothing to isolate,
// migrate or put back, and no sysfs or sysctl file to serve.
void lru_add_drain_all(void) {}
int migrate_prep_local(void) { return 0; }
int migrate_pages(struct list_head *, new_page_t, free_page_t, unsigned long, enum migrate_mode, int) { return 0; }
void putback_movable_pages(struct list_head *) {}
int __isolate_lru_page(struct page *, unsigned int) { return -EINVAL; }
int device_create_file(struct device *, const struct device_attribute *) { return 0; }
void device_remove_file(struct device *, const struct device_attribute *) {}
int proc_dointvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *) { return 0; }
int proc_dointvec_minmax_stored(struct ctl_table *, int, void __user *, size_t *, loff_t *, bool *stored)
{
	*stored = false;
	return 0;
}
// The LRU vectors compaction's scanner would take pages off: none are used.
struct lruvec *mem_cgroup_page_lruvec(struct page *, struct zone *) { return nullptr; }
void mem_cgroup_update_lru_size(struct lruvec *, enum lru_list, int) {}

}

