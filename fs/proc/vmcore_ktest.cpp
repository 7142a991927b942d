// /proc/vmcore over a core header laid out in this kernel's own (reserved)
// pages: two note segments merged into one, the empty one warned about,
// and a load segment that starts mid-page read back from "old" memory.
#include <varno/crash_dump.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <uapi/varno/elf.h>

namespace {

// Pages the fixture owns, marked reserved so that old-memory reads may
// map them, as they would map the crashed kernel's memory.
struct ReservedPages {
	struct page *pages[4] = {};
	bool ok = true;
	ReservedPages()
	{
		for (auto &p : pages) {
			p = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO);
			if (!p) {
				ok = false;
				continue;
			}
			SetPageReserved(p);
		}
	}
	~ReservedPages()
	{
		for (auto *p : pages) {
			if (!p)
				continue;
			ClearPageReserved(p);
			__free_page(p);
		}
	}
	char *addr(int i) const { return static_cast<char *>(page_address(pages[i])); }
	unsigned long phys(int i) const { return page_to_phys(pages[i]); }
};

} // namespace

KTEST(vmcore, merged_notes_and_load_offsets)
{
	ReservedPages fx;
	KT_ASSERT(fx.ok);
	// Page 0: the header; 1: a note segment declared larger than its one
	// note; 2: a note segment with no notes; 3: the "old memory".
	auto *ehdr = reinterpret_cast<elf64_hdr *>(fx.addr(0));
	memcpy(ehdr->e_ident, "\177ELF", 4);
	ehdr->e_ident[EI_CLASS] = ELFCLASS64;
	ehdr->e_ident[EI_VERSION] = EV_CURRENT;
	ehdr->e_type = ET_CORE;
	ehdr->e_machine = EM_X86_64;
	ehdr->e_version = EV_CURRENT;
	ehdr->e_ehsize = sizeof(elf64_hdr);
	ehdr->e_phentsize = sizeof(elf64_phdr);
	ehdr->e_phnum = 3;
	ehdr->e_phoff = sizeof(elf64_hdr);
	auto *phdr = reinterpret_cast<elf64_phdr *>(ehdr + 1);
	phdr[0] = {PT_NOTE, 0, fx.phys(1), 0, 0, 512, 512, 0};
	phdr[1] = {PT_NOTE, 0, fx.phys(2), 0, 0, 64, 64, 0};
	phdr[2] = {PT_LOAD, 0, fx.phys(3) + 0x10, 0, fx.phys(3) + 0x10, 0x100, 0x100, 0};
	auto *note = reinterpret_cast<u32 *>(fx.addr(1));
	note[0] = 5;
	note[1] = 8;
	note[2] = 1;
	memcpy(note + 3, "CORE\0\0\0", 8);
	note[5] = 0x11111111;
	note[6] = 0x22222222;
	for (int i = 0; i < 4096; i++)
		fx.addr(3)[i] = static_cast<char>(i * 7);

	KT_ASSERT_EQ(elfcorehdr_addr, ELFCORE_ADDR_MAX);
	elfcorehdr_addr = fx.phys(0);
	int rc = vmcore_init();
	if (rc)
		elfcorehdr_addr = ELFCORE_ADDR_MAX;
	KT_ASSERT_EQ(rc, 0);
	KT_EXPECT_EQ(elfcorehdr_addr, ELFCORE_ADDR_ERR);
	KT_EXPECT_EQ(vmcore_file_size(), 3 * PAGE_SIZE);

	static char file[3 * 4096];
	loff_t pos = 0;
	KT_EXPECT_EQ(__read_vmcore(file, sizeof(file), &pos, 0), static_cast<ssize_t>(sizeof(file)));
	KT_EXPECT_EQ(pos, static_cast<loff_t>(sizeof(file)));
	auto *out = reinterpret_cast<elf64_hdr *>(file);
	auto *oph = reinterpret_cast<elf64_phdr *>(out + 1);
	KT_EXPECT_EQ(out->e_phnum, 2);
	KT_EXPECT_EQ(oph[0].p_type, PT_NOTE);
	KT_EXPECT_EQ(oph[0].p_offset, PAGE_SIZE);
	KT_EXPECT_EQ(oph[0].p_filesz, 28UL);
	KT_EXPECT_EQ(oph[1].p_type, PT_LOAD);
	KT_EXPECT_EQ(oph[1].p_offset, 2 * PAGE_SIZE + 0x10);
	// The removed header's place is zero.
	auto *gone = reinterpret_cast<const char *>(oph + 2);
	KT_EXPECT(!memchr_inv(gone, 0, sizeof(elf64_phdr)));
	KT_EXPECT(!memcmp(file + PAGE_SIZE, note, 28));
	KT_EXPECT(!memcmp(file + 2 * PAGE_SIZE, fx.addr(3), PAGE_SIZE));

	// Reads at and past the end give nothing; a read across the end is cut.
	pos = sizeof(file);
	KT_EXPECT_EQ(__read_vmcore(file, 16, &pos, 0), 0);
	pos = sizeof(file) - 8;
	KT_EXPECT_EQ(__read_vmcore(file, 16, &pos, 0), 8);

	vmcore_cleanup();
	elfcorehdr_addr = ELFCORE_ADDR_MAX;
}

// A header without the ELF magic sets nothing up.
KTEST(vmcore, header_not_found)
{
	ReservedPages fx;
	KT_ASSERT(fx.ok);
	elfcorehdr_addr = fx.phys(0);
	KT_EXPECT_EQ(vmcore_init(), -EINVAL);
	KT_EXPECT_EQ(vmcore_file_size(), 0ULL);
	elfcorehdr_addr = ELFCORE_ADDR_MAX;
}
