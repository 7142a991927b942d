// The grant table as the hypervisor and the other domains see it: the
// entries of the table the guest shares, their flag bits, and the records
// of the grant_table_op hypercall (all little-endian, in the hypervisor's
// guest ABI layout).
#pragma once

#include <varno/types.h>

typedef u16 domid_t;
// A grant reference: the index of an entry in the granting domain's table.
typedef u32 grant_ref_t;
// The handle the hypervisor gives a mapping of another domain's grant.
typedef u32 grant_handle_t;
// A version-2 status entry: the reading and writing bits of one grant.
typedef u16 grant_status_t;

// Entry flags. The type is in bits 0-1; the guest writes type and
// read-only, the hypervisor the reading and writing bits while the other
// domain maps or copies the page.
inline constexpr u16 GTF_invalid = 0;
inline constexpr u16 GTF_permit_access = 1;
inline constexpr u16 GTF_accept_transfer = 2;
inline constexpr u16 GTF_transitive = 3;
inline constexpr u16 GTF_type_mask = 3;
inline constexpr u16 GTF_readonly = 0x4;
inline constexpr u16 GTF_reading = 0x8;
inline constexpr u16 GTF_writing = 0x10;
inline constexpr u16 GTF_sub_page = 0x100;
// For transfers: the hypervisor has started (committed) and finished
// (completed) moving a page into the slot.
inline constexpr u16 GTF_transfer_committed = 0x4;
inline constexpr u16 GTF_transfer_completed = 0x8;

// Version 1: 8 bytes, 512 per 4,096-byte frame.
struct grant_entry_v1 {
	u16 flags;
	domid_t domid;
	u32 frame;
};
static_assert(sizeof(grant_entry_v1) == 8);
static_assert(__builtin_offsetof(grant_entry_v1, flags) == 0);
static_assert(__builtin_offsetof(grant_entry_v1, domid) == 2);
static_assert(__builtin_offsetof(grant_entry_v1, frame) == 4);

// Version 2: 16 bytes, 256 per frame; the reading and writing bits live in
// the separate status array.
struct grant_entry_header {
	u16 flags;
	domid_t domid;
};
static_assert(sizeof(grant_entry_header) == 4);

union grant_entry_v2 {
	struct grant_entry_header hdr;
	struct {
		struct grant_entry_header hdr;
		u32 pad0;
		u64 frame;
	} full_page;
	struct {
		struct grant_entry_header hdr;
		u16 page_off;
		u16 length;
		u64 frame;
	} sub_page;
	struct {
		struct grant_entry_header hdr;
		domid_t trans_domid;
		u16 pad0;
		grant_ref_t gref;
	} transitive;
	u32 spacer[4];
};
static_assert(sizeof(grant_entry_v2) == 16);
static_assert(__builtin_offsetof(grant_entry_v2, hdr.flags) == 0);
static_assert(__builtin_offsetof(grant_entry_v2, hdr.domid) == 2);
static_assert(__builtin_offsetof(grant_entry_v2, full_page.pad0) == 4);
static_assert(__builtin_offsetof(grant_entry_v2, full_page.frame) == 8);
static_assert(__builtin_offsetof(grant_entry_v2, sub_page.page_off) == 4);
static_assert(__builtin_offsetof(grant_entry_v2, sub_page.length) == 6);
static_assert(__builtin_offsetof(grant_entry_v2, sub_page.frame) == 8);
static_assert(__builtin_offsetof(grant_entry_v2, transitive.trans_domid) == 4);
static_assert(__builtin_offsetof(grant_entry_v2, transitive.pad0) == 6);
static_assert(__builtin_offsetof(grant_entry_v2, transitive.gref) == 8);

inline constexpr unsigned int GRANT_FRAME_SIZE = 4096;
inline constexpr unsigned int GREFS_PER_FRAME_V1 = GRANT_FRAME_SIZE / sizeof(grant_entry_v1);
inline constexpr unsigned int GREFS_PER_FRAME_V2 = GRANT_FRAME_SIZE / sizeof(grant_entry_v2);
inline constexpr unsigned int GRSTATUS_PER_FRAME = GRANT_FRAME_SIZE / sizeof(grant_status_t);
static_assert(GREFS_PER_FRAME_V1 == 512 && GREFS_PER_FRAME_V2 == 256 && GRSTATUS_PER_FRAME == 2048);

// Sub-operations of grant_table_op (the first argument; the record array
// is the second, their count the third).
inline constexpr unsigned int GNTTABOP_map_grant_ref = 0;
inline constexpr unsigned int GNTTABOP_unmap_grant_ref = 1;
inline constexpr unsigned int GNTTABOP_setup_table = 2;
inline constexpr unsigned int GNTTABOP_copy = 5;
inline constexpr unsigned int GNTTABOP_query_size = 6;
inline constexpr unsigned int GNTTABOP_set_version = 8;
inline constexpr unsigned int GNTTABOP_get_status_frames = 9;

// Status values of the records.
inline constexpr s16 GNTST_okay = 0;
inline constexpr s16 GNTST_general_error = -1;
inline constexpr s16 GNTST_bad_domain = -2;
inline constexpr s16 GNTST_bad_gntref = -3;
inline constexpr s16 GNTST_bad_handle = -4;
inline constexpr s16 GNTST_bad_virt_addr = -5;
inline constexpr s16 GNTST_bad_dev_addr = -6;
inline constexpr s16 GNTST_no_device_space = -7;
inline constexpr s16 GNTST_permission_denied = -8;
inline constexpr s16 GNTST_bad_page = -9;
inline constexpr s16 GNTST_bad_copy_arg = -10;
inline constexpr s16 GNTST_address_too_big = -11;
inline constexpr s16 GNTST_eagain = -12;

// Flags of a map request.
inline constexpr u32 GNTMAP_device_map = 1u << 0;
inline constexpr u32 GNTMAP_host_map = 1u << 1;
inline constexpr u32 GNTMAP_readonly = 1u << 2;
inline constexpr u32 GNTMAP_application_map = 1u << 3;
// host_addr is the machine address of a page-table entry the hypervisor
// fills, not a virtual address.
inline constexpr u32 GNTMAP_contains_pte = 1u << 4;

// Map another domain's grant.
struct gnttab_map_grant_ref {
	u64 host_addr;
	u32 flags;
	grant_ref_t ref;
	domid_t dom;
	s16 status;	       // out
	grant_handle_t handle; // out
	u64 dev_bus_addr;      // out
};
static_assert(sizeof(gnttab_map_grant_ref) == 32);
static_assert(__builtin_offsetof(gnttab_map_grant_ref, host_addr) == 0);
static_assert(__builtin_offsetof(gnttab_map_grant_ref, flags) == 8);
static_assert(__builtin_offsetof(gnttab_map_grant_ref, ref) == 12);
static_assert(__builtin_offsetof(gnttab_map_grant_ref, dom) == 16);
static_assert(__builtin_offsetof(gnttab_map_grant_ref, status) == 18);
static_assert(__builtin_offsetof(gnttab_map_grant_ref, handle) == 20);
static_assert(__builtin_offsetof(gnttab_map_grant_ref, dev_bus_addr) == 24);

struct gnttab_unmap_grant_ref {
	u64 host_addr;
	u64 dev_bus_addr;
	grant_handle_t handle;
	s16 status; // out
};
static_assert(sizeof(gnttab_unmap_grant_ref) == 24);
static_assert(__builtin_offsetof(gnttab_unmap_grant_ref, host_addr) == 0);
static_assert(__builtin_offsetof(gnttab_unmap_grant_ref, dev_bus_addr) == 8);
static_assert(__builtin_offsetof(gnttab_unmap_grant_ref, handle) == 16);
static_assert(__builtin_offsetof(gnttab_unmap_grant_ref, status) == 20);

// The hypervisor fills frame_list with the machine frames of the first
// nr_frames frames of the table (growing it to that size).
struct gnttab_setup_table {
	domid_t dom;
	u32 nr_frames;
	s16 status; // out
	unsigned long *frame_list;
};
static_assert(sizeof(gnttab_setup_table) == 24);
static_assert(__builtin_offsetof(gnttab_setup_table, dom) == 0);
static_assert(__builtin_offsetof(gnttab_setup_table, nr_frames) == 4);
static_assert(__builtin_offsetof(gnttab_setup_table, status) == 8);
static_assert(__builtin_offsetof(gnttab_setup_table, frame_list) == 16);

// Copy flags: the source (destination) names a grant, not a frame.
inline constexpr u16 GNTCOPY_source_gref = 1u << 0;
inline constexpr u16 GNTCOPY_dest_gref = 1u << 1;

struct gnttab_copy_ptr {
	union {
		grant_ref_t ref;
		u64 gmfn;
	} u;
	domid_t domid;
	u16 offset;
};
static_assert(sizeof(gnttab_copy_ptr) == 16);

struct gnttab_copy {
	struct gnttab_copy_ptr source;
	struct gnttab_copy_ptr dest;
	u16 len;
	u16 flags;
	s16 status; // out
};
static_assert(sizeof(gnttab_copy) == 40);
static_assert(__builtin_offsetof(gnttab_copy, source.u.ref) == 0);
static_assert(__builtin_offsetof(gnttab_copy, source.domid) == 8);
static_assert(__builtin_offsetof(gnttab_copy, source.offset) == 10);
static_assert(__builtin_offsetof(gnttab_copy, dest) == 16);
static_assert(__builtin_offsetof(gnttab_copy, dest.domid) == 24);
static_assert(__builtin_offsetof(gnttab_copy, len) == 32);
static_assert(__builtin_offsetof(gnttab_copy, flags) == 34);
static_assert(__builtin_offsetof(gnttab_copy, status) == 36);

struct gnttab_query_size {
	domid_t dom;
	u32 nr_frames;	   // out
	u32 max_nr_frames; // out
	s16 status;	   // out
};
static_assert(sizeof(gnttab_query_size) == 16);
static_assert(__builtin_offsetof(gnttab_query_size, dom) == 0);
static_assert(__builtin_offsetof(gnttab_query_size, nr_frames) == 4);
static_assert(__builtin_offsetof(gnttab_query_size, max_nr_frames) == 8);
static_assert(__builtin_offsetof(gnttab_query_size, status) == 12);

// Asks for a table layout; the hypervisor answers with the one in force.
struct gnttab_set_version {
	u32 version; // in/out
};
static_assert(sizeof(gnttab_set_version) == 4);

// The machine frames of the first nr_frames status frames (version 2).
struct gnttab_get_status_frames {
	u32 nr_frames;
	domid_t dom;
	s16 status; // out
	u64 *frame_list;
};
static_assert(sizeof(gnttab_get_status_frames) == 16);
static_assert(__builtin_offsetof(gnttab_get_status_frames, nr_frames) == 0);
static_assert(__builtin_offsetof(gnttab_get_status_frames, dom) == 4);
static_assert(__builtin_offsetof(gnttab_get_status_frames, status) == 6);
static_assert(__builtin_offsetof(gnttab_get_status_frames, frame_list) == 8);
