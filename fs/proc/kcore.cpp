// /proc/kcore: the running kernel's virtual memory as an ELF core file.
// The header is built on every read from the region list; the memory of
// a region lies at the file offset of its address with the top bits cut,
// so the file is as large as the highest region end and mostly holes.
//
// kclist_lock guards kclist_head and kcore_need_update. Readers take it
// for reading and never across a user copy; additions, rebuilds and the
// hot-plug notifier take it for writing.
#include <asm/page.h>
#include <asm/pgtable_64.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kcore.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/ioport.h>

#include <uapi/varno/elf.h>
#include <uapi/varno/elfcore.h>
#include <uapi/varno/stat.h>

#include "internal.h"

namespace {

constexpr unsigned long KCORE_OFFSET_MASK = 0x7fffffffffffUL;
constexpr unsigned long KCORE_ADDRESS_BASE = 0xffff800000000000UL;
// Where the direct mapping ends for the RAM regions: the vmalloc area.
constexpr unsigned long KCORE_RAM_LIMIT = VMALLOC_START;
constexpr unsigned long KCORE_VMALLOC_SIZE = 0x1fffffffffffUL;
constexpr unsigned long KCORE_MODULES_START = 0xffffffffa0000000UL;
constexpr unsigned long KCORE_MODULES_SIZE = 0x5f000000UL;

constexpr char kcore_note_name[] = "CORE";
constexpr char kcore_fname[] = "vmvarno";

// One note as storenote lays it out: header, name, data, each padded to 4.
constexpr size_t note_size(size_t data) { return sizeof(elf64_note) + round_up(sizeof(kcore_note_name), 4) + round_up(data, 4); }

constexpr size_t notes_size()
{
	return note_size(sizeof(elf_prstatus)) + note_size(sizeof(elf_prpsinfo)) +
	       note_size(sizeof(struct task_struct));
}
// The header length's own formula: three note headers with their names,
// then the three data records.
static_assert(notes_size() == 3 * (12 + 8) + 336 + 136 + round_up(sizeof(struct task_struct), 4));

LIST_HEAD(kclist_head);
constinit DEFINE_RWLOCK(kclist_lock);
int kcore_need_update = 1; // kclist_lock
struct proc_dir_entry *proc_root_kcore;

struct kcore_list kcore_text;
struct kcore_list kcore_vmalloc;
struct kcore_list kcore_modules;

void kclist_add_locked(struct kcore_list *region, unsigned long addr, size_t size, int type)
{
	lockdep_assert_held(&kclist_lock);
	region->addr = addr;
	region->size = size;
	region->type = type;
	list_add_tail(&region->list, &kclist_head);
}

struct kcore_layout {
	size_t nphdr;
	size_t elf_buflen;
	size_t size;
};

// The region count, header length and file size; under kclist_lock.
kcore_layout get_kcore_size_locked()
{
	kcore_layout layout = {1, 0, 0};
	unsigned long highest = 0;
	struct kcore_list *m;
	list_for_each_entry(m, &kclist_head, list) {
		const unsigned long end = (m->addr + m->size) & KCORE_OFFSET_MASK;
		if (end > highest)
			highest = end;
		layout.nphdr++;
	}
	const size_t header = sizeof(elf64_hdr) + sizeof(elf64_phdr) * (layout.nphdr + 2) + notes_size();
	layout.elf_buflen = (header + PAGE_SIZE - 1) & PAGE_MASK;
	layout.size = layout.elf_buflen + highest;
	return layout;
}

char *storenote(char *bufp, Elf64_Word type, const void *data, size_t size)
{
	elf64_note note = {sizeof(kcore_note_name), static_cast<Elf64_Word>(size), type};
	memcpy(bufp, &note, sizeof(note));
	bufp += sizeof(note);
	memcpy(bufp, kcore_note_name, sizeof(kcore_note_name));
	bufp += round_up(sizeof(kcore_note_name), 4);
	memcpy(bufp, data, size);
	return bufp + round_up(size, 4);
}

// Builds the ELF header, the program headers and the notes into bufp,
// which holds layout.elf_buflen zeroed bytes; under kclist_lock.
void elf_kcore_store_hdr_locked(char *bufp, const kcore_layout &layout)
{
	lockdep_assert_held(&kclist_lock);
	elf64_hdr *elf = reinterpret_cast<elf64_hdr *>(bufp);
	elf->e_ident[0] = ELFMAG0;
	elf->e_ident[1] = ELFMAG1;
	elf->e_ident[2] = ELFMAG2;
	elf->e_ident[3] = ELFMAG3;
	elf->e_ident[EI_CLASS] = ELFCLASS64;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_type = ET_CORE;
	elf->e_machine = EM_X86_64;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(elf64_hdr);
	elf->e_ehsize = sizeof(elf64_hdr);
	elf->e_phentsize = sizeof(elf64_phdr);
	elf->e_phnum = static_cast<Elf64_Half>(layout.nphdr);

	elf64_phdr *phdr = reinterpret_cast<elf64_phdr *>(bufp + sizeof(elf64_hdr));
	const size_t note_offset = sizeof(elf64_hdr) + sizeof(elf64_phdr) * layout.nphdr;
	phdr->p_type = PT_NOTE;
	phdr->p_offset = note_offset;
	phdr->p_filesz = notes_size();
	phdr++;

	struct kcore_list *m;
	list_for_each_entry(m, &kclist_head, list) {
		phdr->p_type = PT_LOAD;
		phdr->p_flags = PF_R | PF_W | PF_X;
		phdr->p_offset = (m->addr & KCORE_OFFSET_MASK) + layout.elf_buflen;
		phdr->p_vaddr = m->addr;
		phdr->p_filesz = phdr->p_memsz = m->size;
		phdr->p_align = PAGE_SIZE;
		phdr++;
	}

	char *note = bufp + note_offset;
	const elf_prstatus prstatus = {};
	note = storenote(note, NT_PRSTATUS, &prstatus, sizeof(prstatus));
	elf_prpsinfo prpsinfo = {};
	prpsinfo.pr_sname = 'R';
	memcpy(prpsinfo.pr_fname, kcore_fname, sizeof(kcore_fname));
	strlcpy(prpsinfo.pr_psargs, saved_command_line, sizeof(prpsinfo.pr_psargs));
	note = storenote(note, NT_PRPSINFO, &prpsinfo, sizeof(prpsinfo));
	storenote(note, NT_TASKSTRUCT, current, sizeof(struct task_struct));
}

// Appends the RAM region of [pfn, pfn + nr_pages) and the page descriptors
// that describe it to the private list arg. Non-zero stops the walk.
int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void *arg)
{
	struct list_head *head = static_cast<struct list_head *>(arg);
	auto *ent = static_cast<struct kcore_list *>(kmalloc(sizeof(struct kcore_list), GFP_KERNEL));
	if (!ent)
		return -ENOMEM;
	ent->addr = reinterpret_cast<unsigned long>(__va(pfn << PAGE_SHIFT));
	ent->size = nr_pages << PAGE_SHIFT;
	// A frame so high that its direct-mapping address wrapped, or that
	// lies beyond the direct mapping.
	if (ent->addr < PAGE_OFFSET || ent->addr > KCORE_RAM_LIMIT) {
		kfree(ent);
		return 1;
	}
	if (ent->addr + ent->size < ent->addr)
		ent->size = -ent->addr;
	if (ent->addr + ent->size > KCORE_RAM_LIMIT)
		ent->size = KCORE_RAM_LIMIT - ent->addr;
	ent->type = KCORE_RAM;
	list_add_tail(&ent->list, head);

	// The page descriptors of the range, cut where an earlier range's
	// descriptors already start.
	unsigned long start = reinterpret_cast<unsigned long>(pfn_to_page(pfn)) & PAGE_MASK;
	unsigned long end = (reinterpret_cast<unsigned long>(pfn_to_page(pfn + nr_pages - 1) + 1) + PAGE_SIZE - 1) &
			    PAGE_MASK;
	struct kcore_list *m;
	list_for_each_entry(m, head, list) {
		if (m->type != KCORE_VMEMMAP)
			continue;
		if (m->addr < end && m->addr + m->size > start)
			end = m->addr;
	}
	if (start < end) {
		auto *vmm = static_cast<struct kcore_list *>(kmalloc(sizeof(struct kcore_list), GFP_KERNEL));
		if (!vmm) {
			list_del(&ent->list);
			kfree(ent);
			return 1;
		}
		vmm->addr = start;
		vmm->size = end - start;
		vmm->type = KCORE_VMEMMAP;
		list_add_tail(&vmm->list, head);
	}
	return 0;
}

void free_kclist_ents(struct list_head *head)
{
	while (!list_empty(head)) {
		struct kcore_list *pos = list_first_entry(head, struct kcore_list, list);
		list_del(&pos->list);
		kfree(pos);
	}
}

// Replaces the RAM and page-descriptor regions with a fresh walk of the
// system RAM; a failed walk keeps the old ones.
int kcore_update_ram()
{
	unsigned long end_pfn = 0;
	int nid;
	for_each_node_state(nid, N_MEMORY)
	{
		const unsigned long node_end = pgdat_end_pfn(NODE_DATA(nid));
		if (end_pfn < node_end)
			end_pfn = node_end;
	}
	LIST_HEAD(head);
	LIST_HEAD(garbage);
	int ret = walk_system_ram_range(0, end_pfn, &head, kclist_add_private);
	if (ret) {
		free_kclist_ents(&head);
		return -ENOMEM;
	}
	{
		WriteLockGuard guard(kclist_lock);
		if (kcore_need_update) {
			struct kcore_list *pos, *tmp;
			list_for_each_entry_safe(pos, tmp, &kclist_head, list) {
				if (pos->type == KCORE_RAM || pos->type == KCORE_VMEMMAP)
					list_move(&pos->list, &garbage);
			}
			list_splice_tail(&head, &kclist_head);
		} else {
			list_splice(&head, &garbage);
		}
		kcore_need_update = 0;
		proc_set_size(proc_root_kcore, static_cast<loff_t>(get_kcore_size_locked().size));
	}
	free_kclist_ents(&garbage);
	return 0;
}

int open_kcore(struct inode *inode, struct file *)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	bool stale;
	{
		ReadLockGuard guard(kclist_lock);
		stale = kcore_need_update;
	}
	if (stale)
		kcore_update_ram();
	if (i_size_read(inode) != proc_root_kcore->size) {
		MutexGuard guard(inode->i_mutex);
		i_size_write(inode, proc_root_kcore->size);
	}
	return 0;
}

// Where a user copy of n bytes at buffer goes: data, or zeros when data
// is null.
bool copy_or_clear(char __user *buffer, const void *data, size_t n)
{
	return data ? copy_to_user(buffer, data, n) == 0 : clear_user(buffer, n) == 0;
}

enum class region_kind { none, vmalloc, other };

region_kind find_region(unsigned long start, size_t n)
{
	ReadLockGuard guard(kclist_lock);
	struct kcore_list *m;
	list_for_each_entry(m, &kclist_head, list) {
		if (start >= m->addr && start + n <= m->addr + m->size)
			return m->type == KCORE_VMALLOC ? region_kind::vmalloc : region_kind::other;
	}
	return region_kind::none;
}

ssize_t read_kcore(struct file *, char __user *buffer, size_t buflen, loff_t *fpos)
{
	size_t acc = 0;
	const size_t pos = static_cast<size_t>(*fpos);
	kcore_layout layout;
	{
		ReadLockGuard guard(kclist_lock);
		layout = get_kcore_size_locked();
		if (buflen == 0 || *fpos < 0 || pos >= layout.size)
			return 0;
		if (buflen > layout.size - pos)
			buflen = layout.size - pos;

		if (pos < layout.elf_buflen) {
			char *header = static_cast<char *>(kzalloc(layout.elf_buflen, GFP_ATOMIC));
			if (!header)
				return -ENOMEM;
			elf_kcore_store_hdr_locked(header, layout);
			guard.unlock();
			size_t tsz = layout.elf_buflen - pos;
			if (tsz > buflen)
				tsz = buflen;
			const bool copied = copy_to_user(buffer, header + pos, tsz) == 0;
			kfree(header);
			if (!copied)
				return -EFAULT;
			buflen -= tsz;
			*fpos += static_cast<loff_t>(tsz);
			buffer += tsz;
			acc += tsz;
			if (buflen == 0)
				return static_cast<ssize_t>(acc);
		}
	}

	unsigned long start = (static_cast<unsigned long>(*fpos) - layout.elf_buflen) | KCORE_ADDRESS_BASE;
	// The first piece runs to the end of its page, the others are pages.
	size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	if (tsz > buflen)
		tsz = buflen;
	char *bounce = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!bounce)
		return -ENOMEM;
	struct BounceFree {
		char *p;
		~BounceFree() { kfree(p); }
	} bounce_free{bounce};

	while (buflen) {
		const void *data = nullptr;
		switch (find_region(start, tsz)) {
		case region_kind::none:
			break;
		case region_kind::vmalloc:
			// Unmapped parts of the area read as zeros.
			memset(bounce, 0, tsz);
			vread(bounce, reinterpret_cast<char *>(start), tsz);
			data = bounce;
			break;
		case region_kind::other:
			// A piece lies within one page, so a fault makes all of it
			// unreadable: it then reads as zeros.
			if (kern_addr_valid(start) &&
			    probe_kernel_read(bounce, reinterpret_cast<const void *>(start), tsz) == 0)
				data = bounce;
			break;
		}
		if (!copy_or_clear(buffer, data, tsz))
			return -EFAULT;
		buflen -= tsz;
		*fpos += static_cast<loff_t>(tsz);
		buffer += tsz;
		acc += tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
	return static_cast<ssize_t>(acc);
}

const struct file_operations proc_kcore_operations = {
	.llseek = default_llseek,
	.read = read_kcore,
	.open = open_kcore,
};

// Memory came or went: the next open rebuilds the RAM regions.
int kcore_callback(struct notifier_block *, unsigned long action, void *)
{
	if (action == MEM_ONLINE || action == MEM_OFFLINE) {
		WriteLockGuard guard(kclist_lock);
		kcore_need_update = 1;
	}
	return NOTIFY_OK;
}

struct notifier_block kcore_callback_nb = {
	.notifier_call = kcore_callback,
	.next = nullptr,
	.priority = 0,
};

int __init proc_kcore_init()
{
	proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
	if (!proc_root_kcore) {
		pr_err("couldn't create /proc/kcore\n");
		return 0;
	}
	kclist_add(&kcore_text, _text, static_cast<size_t>(_end - _text), KCORE_TEXT);
	kclist_add(&kcore_vmalloc, reinterpret_cast<void *>(VMALLOC_START), KCORE_VMALLOC_SIZE, KCORE_VMALLOC);
	kclist_add(&kcore_modules, reinterpret_cast<void *>(KCORE_MODULES_START), KCORE_MODULES_SIZE,
		   KCORE_VMALLOC);
	kcore_update_ram();
	register_memory_notifier(&kcore_callback_nb);
	return 0;
}
fs_initcall(proc_kcore_init);

} // namespace

extern "C" void kclist_add(struct kcore_list *new_region, void *addr, size_t size, int type)
{
	WriteLockGuard guard(kclist_lock);
	kclist_add_locked(new_region, reinterpret_cast<unsigned long>(addr), size, type);
}
