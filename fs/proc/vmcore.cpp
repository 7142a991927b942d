// /proc/vmcore: in a crash kernel, the crashed kernel's memory as an ELF
// core file. The crashed side left an ELF core header at "elfcorehdr=";
// its note segments are merged into one and its load segments are read
// on demand from the old memory.
//
// File layout: [0, elfcorebuf_sz) the rewritten headers, zero-padded;
// [elfcorebuf_sz, + elfnotes_sz) the merged notes; then each chunk of old
// memory at its offset. Nothing changes while the file exists.
#include <varno/crash_dump.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <uapi/varno/elf.h>

namespace {

// One chunk of old memory.
struct vmcore {
	struct list_head list;
	unsigned long long paddr; // page-aligned physical start
	unsigned long long size;  // page multiple
	loff_t offset;		  // file offset
};

char *elfcorebuf;
size_t elfcorebuf_sz;
size_t elfcorebuf_sz_orig;
char *elfnotes_buf;
size_t elfnotes_sz;
LIST_HEAD(vmcore_list);
unsigned long long vmcore_size;
struct proc_dir_entry *proc_vmcore;

int (*oldmem_pfn_is_ram)(unsigned long pfn);

constexpr size_t page_round_up(size_t n)
{
	return (n + PAGE_SIZE - 1) & PAGE_MASK;
}

bool pfn_is_ram(unsigned long pfn)
{
	int (*fn)(unsigned long) = __atomic_load_n(&oldmem_pfn_is_ram, __ATOMIC_ACQUIRE);
	return !fn || fn(pfn) != 0;
}

// Reads count bytes of old memory at *ppos into buf (user memory when
// userbuf): the bytes read or a negative error.
ssize_t read_from_oldmem(char *buf, size_t count, u64 *ppos, int userbuf)
{
	if (!count)
		return 0;
	unsigned long offset = *ppos % PAGE_SIZE;
	unsigned long pfn = *ppos / PAGE_SIZE;
	ssize_t read = 0;
	do {
		size_t nr_bytes = min(count, PAGE_SIZE - offset);
		if (!pfn_is_ram(pfn)) {
			if (userbuf) {
				if (clear_user(reinterpret_cast<char __user *>(buf), nr_bytes))
					return -EFAULT;
			} else {
				memset(buf, 0, nr_bytes);
			}
		} else {
			ssize_t tmp = copy_oldmem_page(pfn, buf, nr_bytes, offset, userbuf);
			if (tmp < 0)
				return tmp;
		}
		*ppos += nr_bytes;
		count -= nr_bytes;
		buf += nr_bytes;
		read += static_cast<ssize_t>(nr_bytes);
		pfn++;
		offset = 0;
	} while (count);
	return read;
}

// The class-dependent records.
template <int Class>
struct ElfTypes;
template <>
struct ElfTypes<ELFCLASS64> {
	using Ehdr = elf64_hdr;
	using Phdr = elf64_phdr;
	using Nhdr = elf64_note;
};
template <>
struct ElfTypes<ELFCLASS32> {
	using Ehdr = elf32_hdr;
	using Phdr = elf32_phdr;
	using Nhdr = elf64_note; // the same three 32-bit words
};

void warn_not_initialized()
{
	printk(KERN_WARNING "Kdump: vmcore not initialized\n");
}

// Cuts each note segment's p_memsz to its real notes; the count and the
// total size of the note segments.
template <int Class>
int update_note_header_size(typename ElfTypes<Class>::Ehdr *ehdr, int *nr_ptnote, u64 *phdr_sz)
{
	using Phdr = typename ElfTypes<Class>::Phdr;
	using Nhdr = typename ElfTypes<Class>::Nhdr;
	auto *phdr = reinterpret_cast<Phdr *>(ehdr + 1);
	*nr_ptnote = 0;
	*phdr_sz = 0;
	for (int i = 0; i < ehdr->e_phnum; i++, phdr++) {
		if (phdr->p_type != PT_NOTE)
			continue;
		u64 max_sz = phdr->p_memsz;
		auto *notes = static_cast<char *>(kzalloc(max_sz ? max_sz : 1, GFP_KERNEL));
		if (!notes)
			return -ENOMEM;
		u64 offset = phdr->p_offset;
		ssize_t rc = read_from_oldmem(notes, max_sz, &offset, 0);
		if (rc < 0) {
			kfree(notes);
			return static_cast<int>(rc);
		}
		u64 real_sz = 0;
		for (char *p = notes; real_sz + sizeof(Nhdr) <= max_sz;) {
			auto *nhdr = reinterpret_cast<Nhdr *>(p);
			if (nhdr->n_namesz == 0)
				break;
			u64 sz = sizeof(Nhdr) + round_up(u64{nhdr->n_namesz}, 4) + round_up(u64{nhdr->n_descsz}, 4);
			if (real_sz + sz > max_sz) {
				printk(KERN_WARNING
				       "Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x%x, n_descsz=0x%x\n",
				       nhdr->n_namesz, nhdr->n_descsz);
				break;
			}
			real_sz += sz;
			p += sz;
		}
		kfree(notes);
		phdr->p_memsz = real_sz;
		if (real_sz == 0)
			printk(KERN_WARNING "Warning: Zero PT_NOTE entries found\n");
		(*nr_ptnote)++;
		*phdr_sz += real_sz;
	}
	return 0;
}

template <int Class>
int merge_note_headers(char *elfptr, size_t *elfsz)
{
	using Ehdr = typename ElfTypes<Class>::Ehdr;
	using Phdr = typename ElfTypes<Class>::Phdr;
	auto *ehdr = reinterpret_cast<Ehdr *>(elfptr);
	int nr_ptnote;
	u64 phdr_sz;
	int rc = update_note_header_size<Class>(ehdr, &nr_ptnote, &phdr_sz);
	if (rc < 0)
		return rc;

	elfnotes_sz = page_round_up(phdr_sz);
	elfnotes_buf = static_cast<char *>(vmalloc_user(elfnotes_sz ? elfnotes_sz : PAGE_SIZE));
	if (!elfnotes_buf)
		return -ENOMEM;
	char *notes_section = elfnotes_buf;
	auto *phdr = reinterpret_cast<Phdr *>(ehdr + 1);
	for (int i = 0; i < ehdr->e_phnum; i++, phdr++) {
		if (phdr->p_type != PT_NOTE)
			continue;
		u64 offset = phdr->p_offset;
		ssize_t r = read_from_oldmem(notes_section, phdr->p_memsz, &offset, 0);
		if (r < 0)
			return static_cast<int>(r);
		notes_section += phdr->p_memsz;
	}

	// The first header becomes the merged note header; the k - 1 headers
	// behind it go.
	Phdr merged = {};
	merged.p_type = PT_NOTE;
	merged.p_offset = page_round_up(sizeof(Ehdr) + sizeof(Phdr) * (ehdr->e_phnum - nr_ptnote + 1));
	merged.p_filesz = merged.p_memsz = phdr_sz;
	phdr = reinterpret_cast<Phdr *>(ehdr + 1);
	*phdr = merged;
	if (nr_ptnote > 1) {
		size_t removed = sizeof(Phdr) * (nr_ptnote - 1);
		char *tmp = reinterpret_cast<char *>(phdr + 1);
		size_t i = sizeof(Ehdr) + sizeof(Phdr);
		memmove(tmp, tmp + removed, *elfsz - i - removed);
		memset(elfptr + *elfsz - removed, 0, removed);
		*elfsz -= removed;
	}
	*elfsz = page_round_up(*elfsz);
	ehdr->e_phnum = static_cast<u16>(ehdr->e_phnum - nr_ptnote + 1);
	return 0;
}

template <int Class>
int process_ptload_program_headers(char *elfptr, size_t elfsz, size_t elfnotes_size)
{
	using Ehdr = typename ElfTypes<Class>::Ehdr;
	using Phdr = typename ElfTypes<Class>::Phdr;
	auto *ehdr = reinterpret_cast<Ehdr *>(elfptr);
	auto *phdr = reinterpret_cast<Phdr *>(ehdr + 1);
	loff_t vmcore_off = static_cast<loff_t>(elfsz + elfnotes_size);
	for (int i = 0; i < ehdr->e_phnum; i++, phdr++) {
		if (phdr->p_type != PT_LOAD)
			continue;
		u64 paddr = phdr->p_offset;
		u64 start = paddr & PAGE_MASK;
		u64 end = (paddr + phdr->p_memsz + PAGE_SIZE - 1) & PAGE_MASK;
		auto *chunk = static_cast<struct vmcore *>(kzalloc(sizeof(struct vmcore), GFP_KERNEL));
		if (!chunk)
			return -ENOMEM;
		chunk->paddr = start;
		chunk->size = end - start;
		list_add_tail(&chunk->list, &vmcore_list);
		phdr->p_offset = vmcore_off + (paddr - start);
		vmcore_off += static_cast<loff_t>(end - start);
	}
	return 0;
}

void free_elfcorebuf()
{
	if (elfcorebuf)
		free_pages(reinterpret_cast<unsigned long>(elfcorebuf), get_order(elfcorebuf_sz_orig));
	elfcorebuf = nullptr;
	vfree(elfnotes_buf);
	elfnotes_buf = nullptr;
	for (struct vmcore *m : list_entries_safe<&vmcore::list>(&vmcore_list)) {
		list_del(&m->list);
		kfree(m);
	}
}

template <int Class>
int parse_crash_elf_headers()
{
	using Ehdr = typename ElfTypes<Class>::Ehdr;
	using Phdr = typename ElfTypes<Class>::Phdr;
	Ehdr ehdr;
	u64 addr = elfcorehdr_addr;
	ssize_t rc = read_from_oldmem(reinterpret_cast<char *>(&ehdr), sizeof(ehdr), &addr, 0);
	if (rc < 0)
		return static_cast<int>(rc);
	if (memcmp(ehdr.e_ident, "\177ELF", SELFMAG) != 0 || ehdr.e_type != ET_CORE ||
	    ehdr.e_machine != EM_X86_64 || ehdr.e_ident[EI_CLASS] != Class ||
	    ehdr.e_ident[EI_VERSION] != EV_CURRENT || ehdr.e_version != EV_CURRENT ||
	    ehdr.e_ehsize != sizeof(Ehdr) || ehdr.e_phentsize != sizeof(Phdr) || ehdr.e_phnum == 0) {
		printk(KERN_WARNING "Warning: Core image elf header is not sane\n");
		return -EINVAL;
	}

	elfcorebuf_sz_orig = sizeof(Ehdr) + ehdr.e_phnum * sizeof(Phdr);
	elfcorebuf_sz = elfcorebuf_sz_orig;
	elfcorebuf = reinterpret_cast<char *>(__get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO, get_order(elfcorebuf_sz_orig)));
	if (!elfcorebuf)
		return -ENOMEM;
	addr = elfcorehdr_addr;
	rc = read_from_oldmem(elfcorebuf, elfcorebuf_sz_orig, &addr, 0);
	if (rc >= 0)
		rc = merge_note_headers<Class>(elfcorebuf, &elfcorebuf_sz);
	if (rc >= 0)
		rc = process_ptload_program_headers<Class>(elfcorebuf, elfcorebuf_sz, elfnotes_sz);
	if (rc < 0) {
		free_elfcorebuf();
		return static_cast<int>(rc);
	}
	return 0;
}

int parse_crash_elf_headers()
{
	unsigned char e_ident[16];
	u64 addr = elfcorehdr_addr;
	ssize_t rc = read_from_oldmem(reinterpret_cast<char *>(e_ident), sizeof(e_ident), &addr, 0);
	if (rc < 0)
		return static_cast<int>(rc);
	if (memcmp(e_ident, "\177ELF", SELFMAG) != 0) {
		printk(KERN_WARNING "Warning: Core image elf header not found\n");
		return -EINVAL;
	}
	if (e_ident[EI_CLASS] == ELFCLASS64)
		return parse_crash_elf_headers<ELFCLASS64>();
	if (e_ident[EI_CLASS] == ELFCLASS32)
		return parse_crash_elf_headers<ELFCLASS32>();
	printk(KERN_WARNING "Warning: Core image elf header is not sane\n");
	return -EINVAL;
}

void set_vmcore_list_offsets(size_t elfsz, size_t elfnotes_size)
{
	loff_t offset = static_cast<loff_t>(elfsz + elfnotes_size);
	for (struct vmcore *m : list_entries<&vmcore::list>(&vmcore_list)) {
		m->offset = offset;
		offset += static_cast<loff_t>(m->size);
	}
}

ssize_t read_vmcore(struct file *, char __user *buffer, size_t buflen, loff_t *fpos)
{
	return __read_vmcore(reinterpret_cast<char *>(buffer), buflen, fpos, 1);
}

int mmap_vmcore_fault(struct vm_area_struct *, struct vm_fault *)
{
	return static_cast<int>(FR_SIGBUS);
}

const struct vm_operations_struct vmcore_mmap_ops = {
	.fault = mmap_vmcore_fault,
};

int mmap_vmcore(struct file *, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	u64 start = static_cast<u64>(vma->vm_pgoff) << PAGE_SHIFT;
	u64 end = start + size;
	if (size > vmcore_size || end > vmcore_size)
		return -EINVAL;
	if (vma->vm_flags & (VMA_WRITE | VMA_EXEC))
		return -EPERM;
	vma->vm_flags &= ~(VMA_MAY_WRITE | VMA_MAY_EXEC);
	vma->vm_flags |= VMA_MIXED_MAP;
	vma->vm_ops = &vmcore_mmap_ops;

	size_t len = 0;
	// Steps past tsz bytes just mapped; true once the whole request is.
	auto advance = [&](u64 tsz) {
		size -= tsz;
		start += tsz;
		len += tsz;
		return size == 0;
	};
	if (start < elfcorebuf_sz) {
		u64 tsz = min(static_cast<u64>(elfcorebuf_sz) - start, static_cast<u64>(size));
		unsigned long pfn = __pa(elfcorebuf + start) >> PAGE_SHIFT;
		if (remap_pfn_range(vma, vma->vm_start, pfn, tsz, vma->vm_page_prot))
			return -EAGAIN;
		if (advance(tsz))
			return 0;
	}
	auto fail = [&]() {
		zap_vma_ptes(vma, vma->vm_start, len);
		return -EAGAIN;
	};
	if (start < elfcorebuf_sz + elfnotes_sz) {
		u64 tsz = min(static_cast<u64>(elfcorebuf_sz + elfnotes_sz) - start, static_cast<u64>(size));
		char *kaddr = elfnotes_buf + start - elfcorebuf_sz;
		for (u64 done = 0; done < tsz; done += PAGE_SIZE) {
			if (vm_insert_page(vma, vma->vm_start + len + done, vmalloc_to_page(kaddr + done)))
				return fail();
		}
		if (advance(tsz))
			return 0;
	}
	for (struct vmcore *m : list_entries<&vmcore::list>(&vmcore_list)) {
		if (start < static_cast<u64>(m->offset) + m->size) {
			u64 tsz = min(static_cast<u64>(m->offset) + m->size - start, static_cast<u64>(size));
			u64 paddr = m->paddr + start - static_cast<u64>(m->offset);
			if (remap_pfn_range(vma, vma->vm_start + len, paddr >> PAGE_SHIFT, tsz, vma->vm_page_prot))
				return fail();
			if (advance(tsz))
				return 0;
		}
	}
	return 0;
}

const struct file_operations proc_vmcore_operations = {
	.llseek = default_llseek,
	.read = read_vmcore,
	.mmap = mmap_vmcore,
};

} // namespace

extern "C" {

ssize_t __read_vmcore(char *buffer, size_t buflen, loff_t *fpos, int userbuf)
{
	if (buflen == 0 || *fpos < 0 || static_cast<u64>(*fpos) >= vmcore_size)
		return 0;
	buflen = min(static_cast<u64>(buflen), vmcore_size - static_cast<u64>(*fpos));
	ssize_t acc = 0;

	auto copy_out = [&](const char *src, size_t tsz) -> int {
		if (userbuf)
			return copy_to_user(reinterpret_cast<char __user *>(buffer), src, tsz) ? -EFAULT : 0;
		memcpy(buffer, src, tsz);
		return 0;
	};
	auto advance = [&](size_t tsz) {
		buflen -= tsz;
		*fpos += static_cast<loff_t>(tsz);
		buffer += tsz;
		acc += static_cast<ssize_t>(tsz);
	};

	if (static_cast<u64>(*fpos) < elfcorebuf_sz) {
		size_t tsz = min(elfcorebuf_sz - static_cast<size_t>(*fpos), buflen);
		if (copy_out(elfcorebuf + *fpos, tsz))
			return -EFAULT;
		advance(tsz);
		if (buflen == 0)
			return acc;
	}
	if (static_cast<u64>(*fpos) < elfcorebuf_sz + elfnotes_sz) {
		size_t tsz = min(elfcorebuf_sz + elfnotes_sz - static_cast<size_t>(*fpos), buflen);
		if (copy_out(elfnotes_buf + *fpos - elfcorebuf_sz, tsz))
			return -EFAULT;
		advance(tsz);
		if (buflen == 0)
			return acc;
	}
	for (struct vmcore *m : list_entries<&vmcore::list>(&vmcore_list)) {
		if (*fpos < m->offset + static_cast<loff_t>(m->size)) {
			size_t tsz = min(static_cast<size_t>(m->offset + static_cast<loff_t>(m->size) - *fpos), buflen);
			u64 start = m->paddr + static_cast<u64>(*fpos - m->offset);
			ssize_t tmp = read_from_oldmem(buffer, tsz, &start, userbuf);
			if (tmp < 0)
				return tmp;
			advance(tsz);
			if (buflen == 0)
				return acc;
		}
	}
	return acc;
}

int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn))
{
	if (oldmem_pfn_is_ram)
		return -EBUSY;
	oldmem_pfn_is_ram = fn;
	return 0;
}

void unregister_oldmem_pfn_is_ram(void)
{
	oldmem_pfn_is_ram = nullptr;
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

unsigned long long vmcore_file_size(void)
{
	return vmcore_size;
}

int vmcore_init(void)
{
	if (elfcorehdr_addr == ELFCORE_ADDR_MAX || elfcorehdr_addr == ELFCORE_ADDR_ERR)
		return 0;
	int rc = parse_crash_elf_headers();
	if (rc) {
		warn_not_initialized();
		return rc;
	}
	set_vmcore_list_offsets(elfcorebuf_sz, elfnotes_sz);
	vmcore_size = elfcorebuf_sz + elfnotes_sz;
	for (struct vmcore *m : list_entries<&vmcore::list>(&vmcore_list))
		vmcore_size += m->size;
	elfcorehdr_addr = ELFCORE_ADDR_ERR;
	proc_vmcore = proc_create("vmcore", 0400, nullptr, &proc_vmcore_operations);
	if (proc_vmcore)
		proc_set_size(proc_vmcore, static_cast<loff_t>(vmcore_size));
	return 0;
}

void vmcore_cleanup(void)
{
	if (proc_vmcore) {
		proc_remove(proc_vmcore);
		proc_vmcore = nullptr;
	}
	free_elfcorebuf();
	vmcore_size = 0;
	elfcorebuf_sz = elfnotes_sz = 0;
}

} // extern "C"

static int __init vmcore_initcall()
{
	return vmcore_init();
}
fs_initcall(vmcore_initcall);
