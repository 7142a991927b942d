// Kernel virtual areas. So far only the boot-time registration exists: the
// areas taken before the area allocator runs, which it inherits from
// vmlist.
#include <asm/pgtable.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/vmalloc.h>

extern "C" {
struct vm_struct *vmlist;
}

extern "C" void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
	// Bytes of vmalloc space handed out at boot, from VMALLOC_START.
	static size_t vm_init_off __initdata;

	unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
	vm_init_off = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;

	vm->addr = reinterpret_cast<void *>(addr);
	vm->next = vmlist;
	vmlist = vm;
}

// The area allocator that takes over vmlist comes with vmalloc itself;
// until then the early registrations stand as they are.
extern "C" void __init vmalloc_init(void)
{
}
