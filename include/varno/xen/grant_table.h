// Grant tables: how this guest lets another domain map, copy or receive
// one of its pages, and how it maps the pages other domains grant it.
//
// The caller owns a reference from gnttab_grant_foreign_access (or from a
// private list taken with gnttab_alloc_grant_references) until
// gnttab_end_foreign_access, which frees the page only once the other
// domain has let go of it: until then reference and page wait on a
// deferred list that a timer retries each second.
#pragma once

#include <varno/types.h>
#include <varno/xen/interface/grant_table.h>

struct page;

// The end of a list of references (free list and private lists alike).
inline constexpr grant_ref_t GNTTAB_LIST_END = 0xFFFFFFFFu;
// References 0 to 7 are kept for tools outside the guest.
inline constexpr grant_ref_t GNTTAB_NR_RESERVED_ENTRIES = 8;

// A waiter for free references: fn(arg) runs once, with the free list's
// lock held, as soon as at least `count` references are free.
struct gnttab_free_callback {
	struct gnttab_free_callback *next;
	void (*fn)(void *arg);
	void *arg;
	u16 count;
};

// For a guest whose physical map the hypervisor translates: the guest
// frames where the table is to appear, and their mapping.
struct grant_frames {
	unsigned long *pfn;
	unsigned int count;
	void *vaddr;
};

// A map request for another domain's grant `ref` of domain `domid` at
// `addr` (a kernel address, or the machine address of a page-table entry
// with GNTMAP_contains_pte).
static inline void gnttab_set_map_op(struct gnttab_map_grant_ref *map, u64 addr, u32 flags, grant_ref_t ref,
				     domid_t domid)
{
	map->host_addr = addr;
	map->flags = flags;
	map->ref = ref;
	map->dom = domid;
	map->status = GNTST_general_error;
	map->handle = ~0u;
	map->dev_bus_addr = 0;
}

static inline void gnttab_set_unmap_op(struct gnttab_unmap_grant_ref *unmap, u64 addr, u32 flags,
				       grant_handle_t handle)
{
	(void)flags;
	unmap->host_addr = addr;
	unmap->dev_bus_addr = 0;
	unmap->handle = handle;
	unmap->status = GNTST_general_error;
}

extern "C" {
extern struct grant_frames xen_auto_xlat_grant_frames;

int gnttab_init(void);
int gnttab_suspend(void);
int gnttab_resume(void);
unsigned int gnttab_max_grant_frames(void);
int gnttab_setup_auto_xlat_frames(phys_addr_t addr);
void gnttab_free_auto_xlat_frames(void);

// Granting: each returns the reference or a negative error.
int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly);
void gnttab_grant_foreign_access_ref(grant_ref_t ref, domid_t domid, unsigned long frame, int readonly);
int gnttab_grant_foreign_access_subpage(domid_t domid, unsigned long frame, int flags, unsigned int page_off,
					unsigned int length);
int gnttab_grant_foreign_access_subpage_ref(grant_ref_t ref, domid_t domid, unsigned long frame, int flags,
					    unsigned int page_off, unsigned int length);
bool gnttab_subpage_grants_available(void);
int gnttab_grant_foreign_access_trans(domid_t domid, int flags, domid_t trans_domid, grant_ref_t trans_gref);
int gnttab_grant_foreign_access_trans_ref(grant_ref_t ref, domid_t domid, int flags, domid_t trans_domid,
					  grant_ref_t trans_gref);
bool gnttab_trans_grants_available(void);
int gnttab_grant_foreign_transfer(domid_t domid, unsigned long pfn);
void gnttab_grant_foreign_transfer_ref(grant_ref_t ref, domid_t domid, unsigned long pfn);

// Ending.
int gnttab_query_foreign_access(grant_ref_t ref);
// 1 when revoked, 0 while the other domain still uses the grant.
int gnttab_end_foreign_access_ref(grant_ref_t ref, int readonly);
// Revokes and frees ref and the page at kernel address `page` (0: none),
// or defers both until the other domain lets go.
void gnttab_end_foreign_access(grant_ref_t ref, int readonly, unsigned long page);
unsigned long gnttab_end_foreign_transfer_ref(grant_ref_t ref);
unsigned long gnttab_end_foreign_transfer(grant_ref_t ref);

// The free list and private lists.
int gnttab_alloc_grant_references(u16 count, grant_ref_t *pprivate_head);
void gnttab_free_grant_reference(grant_ref_t ref);
void gnttab_free_grant_references(grant_ref_t head);
int gnttab_empty_grant_references(const grant_ref_t *pprivate_head);
int gnttab_claim_grant_reference(grant_ref_t *pprivate_head);
void gnttab_release_grant_reference(grant_ref_t *private_head, grant_ref_t release);
void gnttab_request_free_callback(struct gnttab_free_callback *callback, void (*fn)(void *), void *arg, u16 count);
void gnttab_cancel_free_callback(struct gnttab_free_callback *callback);

// Mapping and copying other domains' grants.
void gnttab_batch_map(struct gnttab_map_grant_ref *batch, unsigned int count);
void gnttab_batch_copy(struct gnttab_copy *batch, unsigned int count);
int gnttab_map_refs(struct gnttab_map_grant_ref *map_ops, struct gnttab_map_grant_ref *kmap_ops,
		    struct page **pages, unsigned int count);
int gnttab_unmap_refs(struct gnttab_unmap_grant_ref *unmap_ops, struct gnttab_map_grant_ref *kmap_ops,
		      struct page **pages, unsigned int count);
}
