// Transparent huge pages. Present form: no huge page is ever mapped and
// no khugepaged collapses ranges, so the huge-page advices only record
// their choice in the mapping's flags.
#include <varno/errno.h>
#include <varno/mm.h>

#include "madvise_advice.h"

// Mapping kinds that cannot hold transparent huge pages: shared,
// may-share, raw frames, I/O, not expandable, hugetlb and mixed maps.
constexpr unsigned long THP_REFUSED =
	VMA_SHARED | VMA_MAY_SHARE | VMA_PFN_MAP | VMA_IO | VMA_DONT_EXPAND | VMA_HUGETLB | VMA_MIXED_MAP;
static_assert((THP_REFUSED | VMA_HUGEPAGE) == 0x30444488);
static_assert((THP_REFUSED | VMA_NO_HUGEPAGE) == 0x50444488);

extern "C" int hugepage_madvise(struct vm_area_struct *, unsigned long *vm_flags, int advice)
{
	switch (advice) {
	case ADV_HUGEPAGE:
		if (*vm_flags & (THP_REFUSED | VMA_HUGEPAGE))
			return -EINVAL;
		*vm_flags = (*vm_flags & ~VMA_NO_HUGEPAGE) | VMA_HUGEPAGE;
		return 0;
	case ADV_NOHUGEPAGE:
		if (*vm_flags & (THP_REFUSED | VMA_NO_HUGEPAGE))
			return -EINVAL;
		*vm_flags = (*vm_flags & ~VMA_HUGEPAGE) | VMA_NO_HUGEPAGE;
		return 0;
	default:
		return 0;
	}
}
