// What the physical-to-machine map reads of the hypervisor's start-of-day
// page and writes into the shared-info page, through their records as the
// hypervisor lays them out (a paravirtual guest's xen_start_info points at
// that page).
#include <varno/panic.h>
#include <varno/xen/interface/xen.h>

#include "memory_internal.h"

extern "C" {
extern struct start_info *xen_start_info;
// The shared-info page, and the dummy record it points at until the page
// is mapped (the guest's start-up defines both).
extern struct shared_info *HYPERVISOR_shared_info __attribute__((weak));
extern struct shared_info xen_dummy_shared_info __attribute__((weak));

unsigned long xen_p2m_start_list(void) { return xen_start_info ? xen_start_info->mfn_list : 0; }

unsigned long xen_p2m_start_pages(void) { return xen_start_info ? xen_start_info->nr_pages : 0; }

void xen_p2m_publish_frame_list(unsigned long top_mfn, unsigned long max_pfn)
{
	if (!&HYPERVISOR_shared_info || !HYPERVISOR_shared_info || HYPERVISOR_shared_info == &xen_dummy_shared_info)
		panic("xen: frame list published before the shared-info page is mapped\n");
	HYPERVISOR_shared_info->arch.pfn_to_mfn_frame_list_list = top_mfn;
	HYPERVISOR_shared_info->arch.max_pfn = max_pfn;
}
}
