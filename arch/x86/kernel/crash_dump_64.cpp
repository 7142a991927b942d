// A crash kernel's reads of the dead kernel's memory, one page at a time.
#include <varno/crash_dump.h>
#include <varno/errno.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/ioremap.h>
#include <asm/page.h>

extern "C" ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf)
{
	if (!csize)
		return 0;
	void __iomem *vaddr = ioremap_cache(static_cast<resource_size_t>(pfn) << PAGE_SHIFT, PAGE_SIZE);
	if (!vaddr)
		return -ENOMEM;
	auto *src = static_cast<const char *>(const_cast<void *>(static_cast<volatile void *>(vaddr))) + offset;
	ssize_t result = static_cast<ssize_t>(csize);
	if (userbuf) {
		if (copy_to_user(reinterpret_cast<char __user *>(buf), src, csize))
			result = -EFAULT;
	} else {
		memcpy(buf, src, csize);
	}
	// The mapping goes at once, not lazily: the next page maps anew.
	vm_unmap_aliases();
	iounmap(vaddr);
	return result;
}
