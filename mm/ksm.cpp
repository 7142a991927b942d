// Same-page merging. Present form: no merging daemon scans yet, so a
// mapping made mergeable only carries its flag, and no page is ever a
// merged page for unmerging to break.
#include <varno/errno.h>
#include <varno/mm.h>

#include "madvise_advice.h"

// Mappings that can never be merged: the advice leaves them alone.
constexpr unsigned long KSM_REFUSED = VMA_MERGEABLE | VMA_SHARED | VMA_MAY_SHARE | VMA_PFN_MAP | VMA_IO |
				      VMA_DONT_EXPAND | VMA_HUGETLB | VMA_NONLINEAR | VMA_MIXED_MAP;
static_assert(KSM_REFUSED == 0x90c44488);

extern "C" int ksm_madvise(struct vm_area_struct *, unsigned long, unsigned long, int advice,
			   unsigned long *vm_flags)
{
	switch (advice) {
	case ADV_MERGEABLE:
		if (*vm_flags & KSM_REFUSED)
			return 0;
		*vm_flags |= VMA_MERGEABLE;
		return 0;
	case ADV_UNMERGEABLE:
		*vm_flags &= ~VMA_MERGEABLE;
		return 0;
	default:
		return 0;
	}
}
