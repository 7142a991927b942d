// Side tables of the memory controller: one record per page frame telling
// whether the page is charged and to which group, and one 16-bit record per
// swap slot naming the group a swapped-out page belonged to. Both are
// indexed directly, so a lookup is arithmetic only.
#pragma once

#include <varno/bitops.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <asm/processor.h>
#include <varno/swapops.h>
#include <varno/types.h>

struct mem_cgroup;

// Bits of page_cgroup.flags.
inline constexpr int PCG_LOCK = 0; // bit spinlock of the record
inline constexpr int PCG_USED = 1; // the page is charged to mem_cgroup
inline constexpr int PCG_MIGRATION = 2; // the charge is held for a migration

struct page_cgroup {
	unsigned long flags;
	// The owning group: meaningful while PCG_USED is set; the last owner
	// stays after the uncharge (swap-out reads it). Under PCG_LOCK.
	struct mem_cgroup *mem_cgroup;
};
static_assert(sizeof(struct page_cgroup) == 16);
static_assert(offsetof(struct page_cgroup, mem_cgroup) == 8);

// Records per section array: one section, 32768 frames of 4 KiB (128 MiB).
inline constexpr unsigned long PAGE_CGROUP_SECTION_PAGES = 32768;
inline constexpr unsigned long PAGE_CGROUP_SECTION_BYTES = PAGE_CGROUP_SECTION_PAGES * sizeof(struct page_cgroup);
static_assert(PAGE_CGROUP_SECTION_BYTES == 512 * 1024);

// One swap record per slot; 2048 to a page.
struct swap_cgroup {
	unsigned short id; // css id of the owning group, 0 for none
};
static_assert(sizeof(struct swap_cgroup) == 2);
inline constexpr unsigned long SC_PER_PAGE = 4096 / sizeof(struct swap_cgroup);
static_assert(SC_PER_PAGE == 2048);

// The swap records of one swap area.
struct swap_cgroup_ctrl {
	struct page **map; // one page per SC_PER_PAGE slots
	unsigned long length; // pages in map
	spinlock_t lock; // guards changes of this area's records (interrupts saved)
};

static inline bool PageCgroupUsed(const struct page_cgroup *pc) { return test_bit(PCG_USED, &pc->flags); }
static inline void SetPageCgroupUsed(struct page_cgroup *pc) { set_bit(PCG_USED, &pc->flags); }
static inline void ClearPageCgroupUsed(struct page_cgroup *pc) { clear_bit(PCG_USED, &pc->flags); }
static inline bool PageCgroupMigration(const struct page_cgroup *pc) { return test_bit(PCG_MIGRATION, &pc->flags); }
static inline void SetPageCgroupMigration(struct page_cgroup *pc) { set_bit(PCG_MIGRATION, &pc->flags); }
static inline void ClearPageCgroupMigration(struct page_cgroup *pc) { clear_bit(PCG_MIGRATION, &pc->flags); }

// Holds a record's PCG_LOCK bit for a scope: it orders commit, uncharge,
// migration marks and charge moving of one page.
class [[nodiscard]] PageCgroupLockGuard {
public:
	explicit PageCgroupLockGuard(struct page_cgroup *pc) : pc_(pc)
	{
		while (test_and_set_bit_lock(PCG_LOCK, &pc_->flags))
			while (test_bit(PCG_LOCK, &pc_->flags))
				cpu_relax();
	}
	~PageCgroupLockGuard() { clear_bit_unlock(PCG_LOCK, &pc_->flags); }
	PageCgroupLockGuard(const PageCgroupLockGuard &) = delete;
	PageCgroupLockGuard &operator=(const PageCgroupLockGuard &) = delete;

private:
	struct page_cgroup *pc_;
};

extern "C" {
// The record of a page; its section must have its array (every section with
// a memory map gets one at boot or hot-add while the controller is on).
struct page_cgroup *lookup_page_cgroup(struct page *page);
void page_cgroup_init(void);
void pgdat_page_cgroup_init(struct pglist_data *pgdat);
// Bytes allocated for section arrays.
extern unsigned long page_cgroup_total_usage;

int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id);
unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id);
unsigned short lookup_swap_cgroup_id(swp_entry_t ent);
// Pages of a swap area's record table (0 without one).
unsigned long swap_cgroup_table_pages(int type);
}
