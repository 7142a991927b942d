// Kernel virtual areas taken at boot, before the area allocator runs; it
// takes them over from vmlist when it starts.
#include <asm/pgtable.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/vmalloc.h>

extern "C" {
struct vm_struct *vmlist;
}

// Bytes of vmalloc space handed out at boot, from VMALLOC_START.
static size_t vm_init_off __initdata;

extern "C" void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
	unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
	vm_init_off = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;
	vm->addr = reinterpret_cast<void *>(addr);
	vm->next = vmlist;
	vmlist = vm;
}
