// Kernel virtual areas taken at boot, before the area allocator runs; it
// takes them over from vmlist when it starts.
#include <asm/pgtable.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/vmalloc.h>

extern "C" {
struct vm_struct *vmlist;
// Set by vmalloc_init once the area allocator runs.
bool vmap_initialized;
}

// Bytes of vmalloc space handed out at boot, from VMALLOC_START.
static size_t vm_init_off __initdata;

// vmlist stays in address order, and no two records may overlap: the
// area allocator takes each over as the range it covers.
extern "C" void __init vm_area_add_early(struct vm_struct *vm)
{
	// After vmalloc_init nothing reads vmlist again: the range would be
	// handed out a second time.
	BUG_ON(vmap_initialized);
	const unsigned long start = reinterpret_cast<unsigned long>(vm->addr);
	struct vm_struct **p = &vmlist;
	for (struct vm_struct *tmp; (tmp = *p) != nullptr; p = &tmp->next) {
		const unsigned long tmp_start = reinterpret_cast<unsigned long>(tmp->addr);
		if (tmp_start >= start) {
			BUG_ON(tmp_start < start + vm->size);
			break;
		}
		BUG_ON(tmp_start + tmp->size > start);
	}
	vm->next = *p;
	*p = vm;
}

extern "C" void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
	unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
	vm_init_off = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;
	vm->addr = reinterpret_cast<void *>(addr);
	vm_area_add_early(vm);
}
