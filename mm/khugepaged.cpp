// khugepaged: the address spaces whose mappings may hold transparent huge
// pages register here. Present form: registration only marks the address
// space, and no thread scans registered address spaces yet; the settings
// and statistics stand for the controls.
#include <varno/bitops.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/wait.h>

extern "C" {

unsigned int khugepaged_pages_to_scan = HPAGE_PMD_NR * 8;
unsigned int khugepaged_scan_sleep_millisecs = 10000;
unsigned int khugepaged_alloc_sleep_millisecs = 60000;
unsigned int khugepaged_max_ptes_none = HPAGE_PMD_NR - 1;
unsigned int khugepaged_pages_collapsed;
unsigned int khugepaged_full_scans;
DEFINE_MUTEX(khugepaged_mutex);
DECLARE_WAIT_QUEUE_HEAD(khugepaged_wait);

int start_khugepaged(void)
{
	if (khugepaged_enabled())
		set_recommended_min_free_kbytes();
	return 0;
}

int __khugepaged_enter(struct mm_struct *mm)
{
	set_bit(MMF_VM_HUGEPAGE_BIT, &mm->flags);
	return 0;
}

void __khugepaged_exit(struct mm_struct *mm)
{
	clear_bit(MMF_VM_HUGEPAGE_BIT, &mm->flags);
}

int khugepaged_enter_vma_merge(struct vm_area_struct *vma, unsigned long vm_flags)
{
	// Registered at the first fault once it has an anon_vma; file and
	// special mappings never hold one.
	if (!vma->anon_vma || vma->vm_ops)
		return 0;
	const unsigned long hstart = (vma->vm_start + ~HPAGE_PMD_MASK) & HPAGE_PMD_MASK;
	const unsigned long hend = vma->vm_end & HPAGE_PMD_MASK;
	if (hstart >= hend)
		return 0;
	if (test_bit(MMF_VM_HUGEPAGE_BIT, &vma->vm_mm->flags))
		return 0;
	if ((thp_flag(TRANSPARENT_HUGEPAGE_FLAG) ||
	     (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG) && (vm_flags & VMA_HUGEPAGE))) &&
	    !(vm_flags & VMA_NO_HUGEPAGE))
		return __khugepaged_enter(vma->vm_mm) ? -ENOMEM : 0;
	return 0;
}

} // extern "C"
