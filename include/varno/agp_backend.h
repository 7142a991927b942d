// The AGP backend as chipset and graphics drivers see it: the bridge
// record and its operation table, memory blocks, the bridge information,
// and the memory interface (acquire, allocate, bind, unbind, free,
// enable). The first registered bridge is `agp_bridge`; the generic
// operations and the agpgart device always act on it.
#pragma once

#include <uapi/varno/agpgart.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct module;
struct page;
struct pci_dev;
struct scatterlist;
struct vm_operations_struct;

// Aperture page offsets, as the C library spells the type.
using off_t = long;

enum chipset_type {
	NOT_SUPPORTED = 0,
	SUPPORTED = 1,
};

// The kind of record a driver's aperture-size table holds.
enum aper_size_type {
	U8_APER_SIZE = 0,
	U16_APER_SIZE = 1,
	U32_APER_SIZE = 2,
	LVL2_APER_SIZE = 3,
	FIXED_APER_SIZE = 4,
};

// Entry 0 of a driver's mask table is or-ed into GATT entries by the
// generic mask operation.
struct gatt_mask {
	unsigned long mask;
	u32 type;
};

struct agp_bridge_data;

// One allocated block of AGP memory. Blocks of the agpgart device are
// linked into their controller's pool by next/prev; a bound block is on
// its bridge's mapped_list.
struct agp_memory {
	struct agp_memory *next;
	struct agp_memory *prev;
	struct agp_bridge_data *bridge;
	struct page **pages;
	size_t page_count;
	int key;
	// Pages of the page array: the page count rounded up to 512, over 512.
	int num_scratch_pages;
	off_t pg_start; // aperture page where bound
	u32 type;
	u32 physical; // reported to user space; the generic code never sets it
	bool is_bound;
	bool is_flushed; // caches already flushed for these pages
	struct list_head mapped_list;
	struct scatterlist *sg_list;
	int num_sg;
};

// The chipset's operation table. Slots marked optional may be null.
struct agp_bridge_driver {
	struct module *owner; // pinned while the bridge is registered
	const void *aperture_sizes;
	int num_aperture_sizes;
	enum aper_size_type size_type;
	bool cant_use_aperture;
	bool needs_scratch_page;
	const struct gatt_mask *masks;
	// The aperture size in MB from the hardware (sets current_size,
	// previous_size and aperture_size_idx); 0 when unknown.
	int (*fetch_size)(void);
	int (*configure)(void);
	void (*agp_enable)(struct agp_bridge_data *bridge, u32 mode);
	void (*cleanup)(void);
	void (*tlb_flush)(struct agp_memory *mem);
	unsigned long (*mask_memory)(struct agp_bridge_data *bridge, dma_addr_t addr, int type);
	void (*cache_flush)(void);
	int (*create_gatt_table)(struct agp_bridge_data *bridge);
	int (*free_gatt_table)(struct agp_bridge_data *bridge);
	int (*insert_memory)(struct agp_memory *mem, off_t pg_start, int type);
	int (*remove_memory)(struct agp_memory *mem, off_t pg_start, int type);
	struct agp_memory *(*alloc_by_type)(size_t page_count, int type);
	void (*free_by_type)(struct agp_memory *mem);
	struct page *(*agp_alloc_page)(struct agp_bridge_data *bridge);
	int (*agp_alloc_pages)(struct agp_bridge_data *bridge, struct agp_memory *mem, size_t count); // optional
	void (*agp_destroy_page)(struct page *page, int flags);
	void (*agp_destroy_pages)(struct agp_memory *mem); // optional
	int (*agp_type_to_mask_type)(struct agp_bridge_data *bridge, int type);
};

// Flags of agp_destroy_page: return the page to write-back caching, and
// free it.
constexpr int AGP_PAGE_DESTROY_UNMAP = 1;
constexpr int AGP_PAGE_DESTROY_FREE = 2;

// Errata flags of agp_bridge_data.flags, applied by the mode negotiation.
constexpr int AGP_ERRATA_FASTWRITES = 1 << 0; // no fast writes
constexpr int AGP_ERRATA_SBA = 1 << 1;        // no side-band addressing
constexpr int AGP_ERRATA_1X = 1 << 2;         // 1x rate only

// One registered bridge. Filled by the chipset driver's probe (dev,
// driver, capndx, mode) and then by agp_add_bridge.
struct agp_bridge_data {
	const struct agp_version *version; // always agp_current_version
	const struct agp_bridge_driver *driver;
	// When set, user mappings of the aperture use these operations.
	const struct vm_operations_struct *vm_ops;
	void *previous_size; // the aperture-size entry found at start-up
	void *current_size;  // the entry in use, of the driver's size_type
	void *dev_private_data;
	struct pci_dev *dev;
	u32 *gatt_table;      // the GATT as entry writes reach it
	u32 *gatt_table_real; // the GATT as allocated
	unsigned long scratch_page; // GATT entry of the scratch page, masked
	struct page *scratch_page_page;
	dma_addr_t scratch_page_dma;
	unsigned long gart_bus_addr; // bus address of the aperture
	unsigned long gatt_bus_addr; // bus address of the GATT
	u32 mode;                    // the bridge's AGP status word at probe
	enum chipset_type type;
	unsigned long *key_list; // bitmap of the keys in use
	atomic_t current_memory_agp; // pages allocated for AGP now
	atomic_t agp_in_use;         // acquire count, 0 or 1
	int max_memory_agp;          // pages that may be allocated
	int aperture_size_idx;       // index of current_size in the size table
	int capndx;                  // configuration offset of the AGP capability
	int flags;                   // AGP_ERRATA_* bits
	char major_version, minor_version; // from the capability; 0 = not read yet
	struct list_head list;             // in agp_bridges
	u32 apbase_config;                 // saved aperture base (resume)
	struct list_head mapped_list;      // bound blocks, under mapped_lock
	spinlock_t mapped_lock;
};

// What agp_copy_info reports of a bridge.
struct agp_kern_info {
	struct agp_version version;
	struct pci_dev *device;
	enum chipset_type chipset;
	unsigned long mode;
	unsigned long aper_base;
	size_t aper_size; // MB
	int max_memory;   // pages
	int current_memory;
	bool cant_use_aperture;
	unsigned long page_mask;
	const struct vm_operations_struct *vm_ops;
};

extern "C" {
// Registered bridges, newest first, and the first one allocated.
extern struct list_head agp_bridges;
extern struct agp_bridge_data *agp_bridge;
// "agp=off" and "agp=try_unsupported".
extern int agp_off;
extern int agp_try_unsupported_boot;
// Bytes of the aperture kept for the GART IOMMU; 0 otherwise.
extern int agp_memory_reserved;
// The GATT in use, shared with the GART IOMMU.
extern u32 *agp_gatt_table;
// Finds the bridge of a graphics device; initially agp_generic_find_bridge.
extern struct agp_bridge_data *(*agp_find_bridge)(struct pci_dev *dev);

struct agp_bridge_data *agp_backend_acquire(struct pci_dev *dev);
void agp_backend_release(struct agp_bridge_data *bridge);
struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *dev);
// 0, or -EIO without a bridge (the record then says NOT_SUPPORTED).
int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info);
struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type);
void agp_free_memory(struct agp_memory *mem);
int agp_bind_memory(struct agp_memory *mem, off_t pg_start);
int agp_unbind_memory(struct agp_memory *mem);
void agp_enable(struct agp_bridge_data *bridge, u32 mode);
}
