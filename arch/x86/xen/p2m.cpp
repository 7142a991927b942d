// The guest's frames and the machine frames the hypervisor knows them by.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <varno/export.h>
#include <varno/xen.h>
#include <varno/xen_test.h>

extern "C" {

unsigned long get_phys_to_machine(unsigned long pfn)
{
	// Without a translation table of the hypervisor's (an HVM guest, or no
	// guest at all) guest frames are machine frames.
	return pfn;
}
EXPORT_SYMBOL(get_phys_to_machine);

unsigned long virt_to_mfn(const void *addr)
{
	unsigned long pfn = __pa(addr) >> PAGE_SHIFT;
	return xen_feature(XENFEAT_auto_translated_physmap) ? pfn : get_phys_to_machine(pfn);
}
EXPORT_SYMBOL(virt_to_mfn);

void *mfn_to_virt(unsigned long mfn) { return __va(mfn << PAGE_SHIFT); }
EXPORT_SYMBOL(mfn_to_virt);

// A frame the other domain shares, mapped uncached. The test's frames are
// pages of this kernel's own memory, already mapped.
void *xen_remap(unsigned long phys, unsigned long size)
{
	if (xen_test_mode())
		return __va(phys);
	return const_cast<void *>(static_cast<volatile void *>(ioremap_nocache(phys, size)));
}

void xen_unmap(void *addr)
{
	if (!xen_test_mode())
		iounmap(static_cast<volatile void __iomem *>(addr));
}

} // extern "C"
