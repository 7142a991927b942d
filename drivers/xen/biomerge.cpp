// Block segment merging under Xen: two segments contiguous in the guest's
// physical memory may lie on scattered machine frames, which a device
// doing DMA sees; they merge only when the machine frames follow on too.
#include "hooks_rules.h"

#include <varno/bvec.h>
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/xen/hooks.h>
#include <varno/xen/page.h>

extern "C" bool xen_biovec_phys_mergeable(const struct bio_vec *vec1, const struct bio_vec *vec2)
{
	const u64 end1 = page_to_phys(vec1->bv_page) + vec1->bv_offset + vec1->bv_len;
	const u64 start2 = page_to_phys(vec2->bv_page) + vec2->bv_offset;
	// In a translated guest pfn_to_mfn gives the guest frame itself.
	return xen_hooks_rules::biovec_mergeable(end1, start2, pfn_to_mfn(page_to_pfn(vec1->bv_page)),
						 pfn_to_mfn(page_to_pfn(vec2->bv_page)));
}
EXPORT_SYMBOL(xen_biovec_phys_mergeable);
