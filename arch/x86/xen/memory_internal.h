// What the physical-to-machine map and the memory exchange share inside
// arch/x86/xen.
#pragma once

#include <varno/types.h>

struct page;
struct gnttab_map_grant_ref;

extern "C" {
// Queues the kernel mapping of a grant (issued with the lazy MMU mode).
void xen_queue_grant_map(struct gnttab_map_grant_ref *kmap_op);
// Replaces the kernel mapping of a grant by the balloon's scratch page:
// 0, or -1 when the mapping never completed.
int xen_replace_grant_map(struct page *page, struct gnttab_map_grant_ref *kmap_op, unsigned long mfn);
// The batched halves of an exchange.
void xen_zap_pfn_range(unsigned long vaddr, unsigned int order, unsigned long *in_frames, unsigned long *out_frames);
void xen_remap_exchanged_ptes(unsigned long vaddr, unsigned int order, const unsigned long *mfns,
			      unsigned long first_mfn);
}

// The start-of-day page's frame list and page count (0 without one), and
// the frame list published in the shared-info page (a fatal stop while
// that page is not mapped yet).
extern "C" {
unsigned long xen_p2m_start_list(void);
unsigned long xen_p2m_start_pages(void);
void xen_p2m_publish_frame_list(unsigned long top_mfn, unsigned long max_pfn);
}
