// What of the grant table its in-kernel tests reach: the
// paravirtual mapping areas (run on an area of the test's own) and a
// snapshot of the free list and the deferred list.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/types.h>
#include <varno/xen/interface/grant_table.h>

struct vm_struct;

// A reserved kernel virtual range and the page-table entry of each of
// its pages.
struct gnttab_vm_area {
	struct vm_struct *area;
	pte_t **ptes;
};

struct gnttab_test_state {
	bool ready;
	int version;
	unsigned int per_frame;
	unsigned int nr_frames;
	int free_count;
	grant_ref_t free_head;
	unsigned int deferred; // entries waiting on the deferred list
	u64 deferred_freed;    // entries the deferred timer has freed
	void *shared;
	grant_status_t *status;
};

extern "C" {
// Set by a test for its scope: the back-off of a paged-out target calls
// it in place of sleeping, with the delay it would sleep.
extern void (*gnttab_eagain_sleep)(unsigned int ms);

struct gnttab_test_state gnttab_test_snapshot(void);
grant_ref_t gnttab_test_link(grant_ref_t ref);
void gnttab_test_run_deferred(void);
int gnttab_test_reserve_area(struct gnttab_vm_area *area, unsigned int nr);
void gnttab_test_release_area(struct gnttab_vm_area *area);
int gnttab_test_map_frames_into(struct gnttab_vm_area *area, const unsigned long *frames, unsigned int nr);
void gnttab_test_unmap_frames_from(struct gnttab_vm_area *area, unsigned int nr);
}
