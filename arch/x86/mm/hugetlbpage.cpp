// The x86 side of huge pages: which page-table entries are huge, where an
// unfixed huge-page mapping of a file goes, and the huge-page sizes the
// "hugepagesz=" option may create.
#include <asm/hugetlb.h>
#include <varno/hugetlb.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <uapi/varno/mman.h>

extern "C" {

int pmd_huge(pmd_t pmd)
{
	return !pmd_none(pmd) && (pmd.pmd & (_PAGE_PRESENT | _PAGE_PSE)) != _PAGE_PRESENT;
}

int pud_huge(pud_t pud)
{
	return (pud.pud & _PAGE_PSE) != 0;
}

struct page *follow_huge_addr(struct mm_struct *, unsigned long, int)
{
	return ERR_PTR<struct page>(-EINVAL);
}

} // extern "C"

namespace {

// The huge-page size of a file's hugetlbfs mount; 2 MiB, the one size
// every x86-64 processor has, when no file is named.
unsigned long huge_page_size_of(struct file *file)
{
	return file ? huge_page_size(hstate_file(file)) : PMD_SIZE;
}

unsigned long hugetlb_get_unmapped_area_bottomup(unsigned long len, unsigned long hsize)
{
	struct vm_unmapped_area_info info = {};
	info.flags = 0;
	info.length = len;
	info.low_limit = current->mm->mmap_legacy_base;
	info.high_limit = task_size_current();
	info.align_mask = (hsize - 1) & PAGE_MASK;
	info.align_offset = 0;
	return unmapped_area(&info);
}

unsigned long hugetlb_get_unmapped_area_topdown(unsigned long len, unsigned long hsize)
{
	struct vm_unmapped_area_info info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = current->mm->mmap_base;
	info.align_mask = (hsize - 1) & PAGE_MASK;
	info.align_offset = 0;
	unsigned long addr = unmapped_area_topdown(&info);
	// No room below the base: try above the unmapped base instead.
	if (addr & ~PAGE_MASK) {
		info.flags = 0;
		info.low_limit = PAGE_ALIGN(task_size_current() / 3);
		info.high_limit = task_size_current();
		addr = unmapped_area(&info);
	}
	return addr;
}

} // namespace

extern "C" unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
						   unsigned long, unsigned long flags)
{
	const unsigned long hsize = huge_page_size_of(file);
	const unsigned long hmask = ~(hsize - 1);
	struct mm_struct *mm = current->mm;
	const unsigned long task_size = task_size_current();

	if (len & ~hmask)
		return static_cast<unsigned long>(-EINVAL);
	if (len > task_size)
		return static_cast<unsigned long>(-ENOMEM);
	if (flags & MAPF_FIXED) {
		if ((len | addr) & ~hmask)
			return static_cast<unsigned long>(-EINVAL);
		return addr;
	}
	// A hint within the last huge page of the address range rounds up
	// to 0: that is no hint, never an answer.
	if (addr)
		addr = (addr + hsize - 1) & hmask;
	if (addr) {
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (task_size - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	if (mm->get_unmapped_area == arch_get_unmapped_area)
		return hugetlb_get_unmapped_area_bottomup(len, hsize);
	return hugetlb_get_unmapped_area_topdown(len, hsize);
}

static int __init setup_hugepagesz(char *opt)
{
	const unsigned long ps = memparse(opt, &opt);
	if (ps == PMD_SIZE) {
		hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
	} else if (ps == PUD_SIZE && cpu_has_gbpages) {
		hugetlb_add_hstate(PUD_SHIFT - PAGE_SHIFT);
	} else {
		printk(KERN_ERR "hugepagesz: Unsupported page size %lu M\n", ps >> 20);
		return 0;
	}
	return 1;
}
__setup("hugepagesz=", setup_hugepagesz);
