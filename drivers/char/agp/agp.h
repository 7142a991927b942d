// What AGP chipset drivers and the agpgart device share with the backend:
// aperture-size records, the AGP capability registers, the backend's
// registration and memory helpers, the generic slot implementations, the
// AGP 3.0 register operations and the agpgart device's records.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/agp_backend.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/types.h>

#include "agp_rules.h"

struct pci_dev;

// Aperture-size records, one table per driver, largest size first; which
// one a driver uses is its size_type.
struct aper_size_info_8 {
	int size; // MB
	int num_entries;
	int page_order; // GATT allocation order
	u8 size_value;	// register encoding
};
struct aper_size_info_16 {
	int size;
	int num_entries;
	int page_order;
	u16 size_value;
};
struct aper_size_info_32 {
	int size;
	int num_entries;
	int page_order;
	u32 size_value;
};
struct aper_size_info_lvl2 {
	int size;
	int num_entries;
	u32 size_value;
};
struct aper_size_info_fixed {
	int size;
	int num_entries;
	int page_order;
};

// The fields of an aperture-size entry whatever its record type; all zero
// for a null entry. page_order is 0 for two-level tables.
struct agp_size_fields {
	int size;
	int num_entries;
	int page_order;
	u32 size_value;
};
// The entry at `entry` of kind `type`.
agp_size_fields agp_size_entry(enum aper_size_type type, const void *entry);
// The entry at index `idx` of the driver's table.
const void *agp_size_table_entry(const struct agp_bridge_driver *driver, int idx);
// The fields of the bridge's current_size.
static inline agp_size_fields agp_current_size(const struct agp_bridge_data *bridge)
{
	return agp_size_entry(bridge->driver->size_type, bridge->current_size);
}

// The AGP capability's register offsets and word bits are agp_rules'
// reg_* and bit constants.

// One device behind an AGP 3.5 bridge, for the isochronous set-up.
struct agp_3_5_dev {
	struct list_head list;
	u8 capndx;
	u32 maxbw;
	struct pci_dev *dev;
};

// One device's share while the isochronous set-up computes.
struct isoch_data {
	u32 maxbw;
	u32 n;
	u32 y;
	u32 l;
	u32 rq;
	struct agp_3_5_dev *dev;
};

// The agpgart device's state. Every list here is guarded by agp_mutex.
struct agp_segment_priv {
	off_t pg_start;	 // aperture page
	size_t pg_count; // pages
	pgprot_t prot;	 // page protection of the requested access
};

struct agp_client {
	struct agp_client *next;
	struct agp_client *prev;
	pid_t pid;
	int num_segments;
	struct agp_segment_priv **segments; // points at the segment array
};

struct agp_controller {
	struct agp_controller *next;
	struct agp_controller *prev;
	pid_t pid;
	int num_clients;
	struct agp_memory *pool; // blocks allocated through this controller
	struct agp_client *clients;
};

struct agp_file_private {
	struct agp_file_private *next;
	struct agp_file_private *prev;
	pid_t my_pid;		    // the opening thread's ID
	unsigned long access_flags; // agp_rules::allow_client and the rest
};

struct agp_front_data {
	struct mutex agp_mutex; // serialises every file operation
	struct agp_controller *current_controller;
	struct agp_controller *controllers;
	struct agp_file_private *file_priv_list;
	bool used_by_controller;
	bool backend_acquired;
};

extern "C" {
extern const struct agp_version agp_current_version;
extern struct agp_front_data agp_fe;
extern const struct aper_size_info_16 agp3_generic_sizes[11];

// Registration (the chipset drivers' probe and remove).
struct agp_bridge_data *agp_alloc_bridge(void);
void agp_put_bridge(struct agp_bridge_data *bridge);
int agp_add_bridge(struct agp_bridge_data *bridge);
void agp_remove_bridge(struct agp_bridge_data *bridge);

// Memory blocks and keys.
struct agp_memory *agp_create_memory(int scratch_pages);
// A zeroed block with a key and a zeroed page array of array_bytes; null
// with nothing kept when any of them cannot be had.
struct agp_memory *agp_new_block(size_t array_bytes);
void agp_alloc_page_array(size_t size, struct agp_memory *mem);
void agp_free_page_array(struct agp_memory *mem);
// The lowest free key of agp_bridge's bitmap, taken; -1 when all are in
// use. Internal to the backend and the generic operations.
int agp_get_key(void);
void agp_free_key(int key);
int agp_num_entries(void);

// Generic slot implementations.
int agp_generic_create_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_free_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_insert_memory(struct agp_memory *mem, off_t pg_start, int type);
int agp_generic_remove_memory(struct agp_memory *mem, off_t pg_start, int type);
unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, dma_addr_t addr, int type);
int agp_generic_type_to_mask_type(struct agp_bridge_data *bridge, int type);
struct agp_memory *agp_generic_alloc_by_type(size_t page_count, int type);
void agp_generic_free_by_type(struct agp_memory *mem);
struct agp_memory *agp_generic_alloc_user(size_t page_count, int type);
struct page *agp_generic_alloc_page(struct agp_bridge_data *bridge);
int agp_generic_alloc_pages(struct agp_bridge_data *bridge, struct agp_memory *mem, size_t count);
void agp_generic_destroy_page(struct page *page, int flags);
void agp_generic_destroy_pages(struct agp_memory *mem);
void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode);
void global_cache_flush(void);

// The AGP 3.0 register operations.
int agp3_generic_fetch_size(void);
int agp3_generic_configure(void);
void agp3_generic_cleanup(void);
void agp3_generic_tlbflush(struct agp_memory *mem);

// Mode negotiation.
u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested_mode, u32 bridge_status);
void agp_device_command(u32 command, bool agp_v3);
void get_agp_version(struct agp_bridge_data *bridge);
int agp_3_5_enable(struct agp_bridge_data *bridge);

// The agpgart device, started with the first bridge and stopped with the
// last.
int agp_frontend_initialize(void);
void agp_frontend_cleanup(void);
// A bridge is being removed (and is off agp_bridges): the device gives
// up its hold on it and frees the blocks it allocated from it.
void agp_frontend_drop_bridge(struct agp_bridge_data *bridge);
}
