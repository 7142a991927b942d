// The x86 side of kexec that can run without handing the machine over:
// the identity table built at load time with its transition mapping, the
// cleanup that frees the transition pages once, the architecture lines of
// the crash-dump information, and the reads of old memory.
#include <varno/crash_dump.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kexec.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/cacheflush.h>
#include <asm/kexec.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>

namespace {

// Unloads the normal image when the test ends, however it ends.
struct NormalImageUnload {
	~NormalImageUnload() { kexec_load_segments(0, 0, nullptr, 0); }
};

// The entry of the identity table's tree that maps vaddr at the level
// where the walk stops (a large page or the last level); 0 when absent.
// *large tells whether it stopped at a 2 MiB page.
unsigned long walk(unsigned long top_phys, unsigned long vaddr, bool *large)
{
	auto *pgd = static_cast<pgd_t *>(__va(top_phys)) + pgd_index(vaddr);
	unsigned int level;
	const pte_t *e = lookup_address_in_pgd(pgd, vaddr, &level);
	*large = level == PG_LEVEL_2M && e && (e->pte & _PAGE_PSE);
	return e && (e->pte & _PAGE_PRESENT) ? e->pte : 0;
}

} // namespace

// A loaded image's table maps the direct-map memory and the segments at
// their own addresses with 2 MiB pages, and sends the relocation code's
// link address to the control page that will hold its copy; the cleanup
// frees the three transition pages and a second cleanup finds none.
KTEST(machine_kexec, identity_table_and_transition_mapping)
{
	NormalImageUnload unload;
	struct page *probe = alloc_pages(GFP_KERNEL, 1);
	KT_ASSERT(probe);
	unsigned long base = page_to_phys(probe);
	__free_pages(probe, 1);
	struct kexec_segment segments[1] = {{nullptr, 0, base, 2 * PAGE_SIZE}};
	KT_ASSERT_EQ(kexec_load_segments(base, 1, segments, 0), 0);
	struct kimage *image = kexec_image;
	KT_ASSERT(image);
	unsigned long top = page_to_phys(image->control_code_page);

	bool large = false;
	unsigned long e = walk(top, base, &large);
	KT_EXPECT(large);
	KT_EXPECT_EQ(e & ~PTE_PFN_MASK, 0x1E3UL);
	KT_EXPECT_EQ(e & PTE_PFN_MASK, base & ~((1UL << 21) - 1));

	KT_ASSERT(image->arch.pud && image->arch.pmd && image->arch.pte);
	unsigned long code = reinterpret_cast<unsigned long>(&relocate_kernel);
	e = walk(top, code, &large);
	KT_EXPECT(!large);
	KT_EXPECT_EQ(e & PTE_PFN_MASK, top + PAGE_SIZE);
	KT_EXPECT_EQ(e & ~PTE_PFN_MASK, 0x163UL & __supported_pte_mask);
	KT_EXPECT(!(e & _PAGE_NX));

	machine_kexec_cleanup(image);
	KT_EXPECT(!image->arch.pud && !image->arch.pmd && !image->arch.pte);
	// The unload runs the cleanup again: it must free nothing twice.
}

// The crash-dump information ends with the architecture's lines, in
// their order.
KTEST(machine_kexec, vmcoreinfo_arch_lines)
{
	char expect[256];
	snprintf(expect, sizeof(expect),
		 "SYMBOL(phys_base)=%lx\nSYMBOL(init_level4_pgt)=%lx\nSYMBOL(node_data)=%lx\n"
		 "LENGTH(node_data)=64\nKERNELOFFSET=0\n",
		 reinterpret_cast<unsigned long>(&phys_base), reinterpret_cast<unsigned long>(init_level4_pgt),
		 reinterpret_cast<unsigned long>(node_data));
	size_t n = strlen(expect);
	KT_ASSERT(vmcoreinfo_size >= n);
	KT_EXPECT(!memcmp(vmcoreinfo_data + vmcoreinfo_size - n, expect, n));
}

// Old memory is read a page at a time through a mapping that goes again:
// a count of 0 maps nothing, a frame of this system's RAM cannot be
// mapped, and a user buffer that is not user memory is a fault.
KTEST(machine_kexec, copy_oldmem_page)
{
	char buf[32];
	memset(buf, 0x5a, sizeof(buf));
	KT_EXPECT_EQ(copy_oldmem_page(0xF0, buf, 0, 0, 0), 0);
	KT_EXPECT_EQ(buf[0], 0x5a);

	// The system ROM window is outside RAM.
	KT_EXPECT_EQ(copy_oldmem_page(0xF0, buf, 16, 8, 0), 16);
	KT_EXPECT(!memcmp(buf, __va(0xF0008UL), 16));
	KT_EXPECT_EQ(copy_oldmem_page(0xF0, buf, 16, 8, 1), -EFAULT);

	struct page *ram = alloc_page(GFP_KERNEL);
	KT_ASSERT(ram);
	KT_EXPECT_EQ(copy_oldmem_page(page_to_pfn(ram), buf, 16, 0, 0), -ENOMEM);
	__free_page(ram);
}
