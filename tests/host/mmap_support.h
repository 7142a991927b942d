// The fake surroundings of the mapping-code host tests.
#pragma once

struct mm_struct;
struct file;
struct vm_area_struct;

namespace mmap_host {
extern int unmap_calls, free_pgtables_calls, fput_calls;
// The last mapping a merge handed to the collapse daemon.
extern struct vm_area_struct *collapse_told;
extern int fail_anon_vma_clone;
extern bool cap_sys_admin_granted;
extern unsigned long task_limit;

// A zeroed address space made the current task's.
struct mm_struct *new_mm();
// Tears it down (every mapping removed) and frees it.
void free_mm(struct mm_struct *mm);
unsigned long arch_get_unmapped_area_host(struct file *, unsigned long addr, unsigned long len,
					  unsigned long pgoff, unsigned long flags);
void reset();
} // namespace mmap_host
