// The kernel's own address space: the kernel page tables and no user
// mappings. Kernel threads borrow it (as active_mm) until they borrow
// another; it is never freed.
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>
#include <asm/pgtable.h>

extern "C" {
constinit struct mm_struct init_mm = {
	.mm_rb = RB_ROOT,
	.pgd = swapper_pg_dir,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.cpu_vm_mask = {},
	.ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
};
}
