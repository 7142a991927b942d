// The ELF format's core writer: the ELF header, one PT_NOTE header and one
// PT_LOAD header per memory area, the notes (per process: information,
// signal, auxiliary vector, mapped files; per thread: status and register
// sets), then the contents the dump filter selects. Everything goes out
// through dump_emit and dump_skip, so the output may be a file or a pipe
// and stops at the size limit or a pending signal.
#include <asm/bitops.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <uapi/varno/elf.h>
#include <uapi/varno/elfcore.h>
#include <varno/binfmts.h>
#include <varno/bug.h>
#include <varno/coredump.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/rcupdate.h>
#include <varno/regset.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>

namespace {

constexpr unsigned long ELF_EXEC_PAGESIZE = 4096;
constexpr unsigned long ELF_HEADER_SIZE = sizeof(elf64_hdr);
constexpr unsigned long PHDR_SIZE = sizeof(elf64_phdr);
// The file-list note is given up rather than grown past this.
constexpr size_t MAX_FILE_NOTE_SIZE = 4UL << 20;

// Dump-filter bits of the address space's flag word.
constexpr unsigned int MMF_DUMP_ANON_PRIVATE = 2;
constexpr unsigned int MMF_DUMP_ANON_SHARED = 3;
constexpr unsigned int MMF_DUMP_MAPPED_PRIVATE = 4;
constexpr unsigned int MMF_DUMP_MAPPED_SHARED = 5;
constexpr unsigned int MMF_DUMP_ELF_HEADERS = 6;
constexpr unsigned int MMF_DUMP_HUGETLB_PRIVATE = 7;
constexpr unsigned int MMF_DUMP_HUGETLB_SHARED = 8;

bool filter(unsigned long mm_flags, unsigned int bit) { return mm_flags & (1UL << bit); }

unsigned long round_up(unsigned long v, unsigned long to) { return (v + to - 1) & ~(to - 1); }

// One note to write.
struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	void *data;
};

int notesize(const struct memelfnote *en)
{
	return static_cast<int>(sizeof(elf64_note) + round_up(strlen(en->name) + 1, 4) + round_up(en->datasz, 4));
}

int writenote(const struct memelfnote *men, struct coredump_params *cprm)
{
	elf64_note en = {
		.n_namesz = static_cast<Elf64_Word>(strlen(men->name) + 1),
		.n_descsz = men->datasz,
		.n_type = static_cast<Elf64_Word>(men->type),
	};
	return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, static_cast<int>(en.n_namesz)) &&
	       dump_align(cprm, 4) && dump_emit(cprm, men->data, static_cast<int>(men->datasz)) &&
	       dump_align(cprm, 4);
}

// The bytes of an area to write, from its start.
unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	unsigned long whole = vma->vm_end - vma->vm_start;
	if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma))
		return whole;
	if (vma->vm_flags & VMA_DONT_DUMP)
		return 0;
	if (vma->vm_flags & VMA_HUGETLB) {
		if ((vma->vm_flags & VMA_SHARED) && filter(mm_flags, MMF_DUMP_HUGETLB_SHARED))
			return whole;
		if (!(vma->vm_flags & VMA_SHARED) && filter(mm_flags, MMF_DUMP_HUGETLB_PRIVATE))
			return whole;
		return 0;
	}
	if (vma->vm_flags & VMA_IO)
		return 0;
	if (vma->vm_flags & VMA_SHARED) {
		bool unlinked = !vma->vm_file || file_inode(vma->vm_file)->i_nlink == 0;
		if (unlinked ? filter(mm_flags, MMF_DUMP_ANON_SHARED) : filter(mm_flags, MMF_DUMP_MAPPED_SHARED))
			return whole;
		return 0;
	}
	if (vma->anon_vma && filter(mm_flags, MMF_DUMP_ANON_PRIVATE))
		return whole;
	if (!vma->vm_file)
		return 0;
	if (filter(mm_flags, MMF_DUMP_MAPPED_PRIVATE))
		return whole;
	// The first page of an ELF object lets a debugger find its build.
	if (filter(mm_flags, MMF_DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VMA_READ)) {
		u32 word = 0;
		if (copy_from_user(&word, reinterpret_cast<const void __user *>(vma->vm_start), sizeof(word)))
			return 0;
		const unsigned char magic[4] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
		if (!memcmp(&word, magic, sizeof(word)))
			return PAGE_SIZE;
	}
	return 0;
}

void ticks_to_timeval(u64 ticks, struct timeval *tv) { jiffies_to_timeval(static_cast<unsigned long>(ticks), tv); }

void fill_prstatus(struct elf_prstatus *prstatus, struct task_struct *p, long signr)
{
	prstatus->pr_info.si_signo = prstatus->pr_cursig = static_cast<short>(signr);
	prstatus->pr_sigpend = p->pending.signal.sig[0];
	prstatus->pr_sighold = p->blocked.sig[0];
	{
		RcuReadGuard rcu;
		prstatus->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
	}
	prstatus->pr_pid = task_pid_vnr(p);
	prstatus->pr_pgrp = task_pgrp_vnr(p);
	prstatus->pr_sid = task_session_vnr(p);
	if (thread_group_leader(p)) {
		// The leader carries the whole group's times.
		struct task_cputime cputime;
		thread_group_cputime(p, &cputime);
		ticks_to_timeval(cputime.utime, &prstatus->pr_utime);
		ticks_to_timeval(cputime.stime, &prstatus->pr_stime);
	} else {
		ticks_to_timeval(p->utime, &prstatus->pr_utime);
		ticks_to_timeval(p->stime, &prstatus->pr_stime);
	}
	ticks_to_timeval(p->signal->cutime, &prstatus->pr_cutime);
	ticks_to_timeval(p->signal->cstime, &prstatus->pr_cstime);
}

void fill_psinfo(struct elf_prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	memset(psinfo, 0, sizeof(*psinfo));
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len >= ELF_PRARGSZ)
		len = ELF_PRARGSZ - 1;
	if (copy_from_user(psinfo->pr_psargs, reinterpret_cast<const void __user *>(mm->arg_start), len))
		return;
	for (unsigned long i = 0; i < len; i++)
		if (psinfo->pr_psargs[i] == 0)
			psinfo->pr_psargs[i] = ' ';
	psinfo->pr_psargs[len] = 0;

	{
		RcuReadGuard rcu;
		psinfo->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
	}
	psinfo->pr_pid = task_pid_vnr(p);
	psinfo->pr_pgrp = task_pgrp_vnr(p);
	psinfo->pr_sid = task_session_vnr(p);

	unsigned long state = static_cast<unsigned long>(p->state);
	int i = state ? static_cast<int>(ffz(~state)) + 1 : 0;
	psinfo->pr_state = static_cast<char>(i);
	psinfo->pr_sname = i > 5 ? '.' : "RSDTZW"[i];
	psinfo->pr_zomb = psinfo->pr_sname == 'Z';
	psinfo->pr_nice = static_cast<char>(task_nice(p));
	psinfo->pr_flag = p->flags;
	{
		RcuReadGuard rcu;
		const struct cred *cred = __task_cred(p);
		psinfo->pr_uid = from_kuid_munged(cred->user_ns, cred->uid);
		psinfo->pr_gid = from_kgid_munged(cred->user_ns, cred->gid);
	}
	get_task_comm(psinfo->pr_fname, p);
}

// The file list: count, page size, then (start, end, page offset) per
// file-backed area, then their paths. Null (no note) when too large or
// out of memory.
void *fill_files_note(struct mm_struct *mm, unsigned int *datasz)
{
	unsigned long count = static_cast<unsigned long>(mm->map_count);
	size_t size = count * 64;
	const size_t names_ofs = (2 + 3 * count) * sizeof(unsigned long);
	for (;;) {
		if (size >= MAX_FILE_NOTE_SIZE)
			return nullptr;
		size = round_up(size, PAGE_SIZE);
		auto *data = static_cast<unsigned long *>(vmalloc(size));
		if (!data)
			return nullptr;
		unsigned long *start_end_ofs = data + 2;
		char *name_base = reinterpret_cast<char *>(data) + names_ofs;
		char *name_curpos = name_base;
		size_t remaining = size - names_ofs;
		unsigned long files = 0;
		bool too_long = false;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			struct file *file = vma->vm_file;
			if (!file)
				continue;
			char *filename = d_path(&file->f_path, name_curpos, static_cast<int>(remaining));
			if (IS_ERR(filename)) {
				if (PTR_ERR(filename) == -ENAMETOOLONG) {
					too_long = true;
					break;
				}
				continue;
			}
			// d_path wrote at the end of the buffer: move the name down.
			size_t n = strlen(filename) + 1;
			memmove(name_curpos, filename, n);
			name_curpos += n;
			remaining -= n;
			*start_end_ofs++ = vma->vm_start;
			*start_end_ofs++ = vma->vm_end;
			*start_end_ofs++ = vma->vm_pgoff;
			files++;
		}
		if (too_long) {
			vfree(data);
			size = size * 5 / 4;
			continue;
		}
		data[0] = files;
		data[1] = PAGE_SIZE;
		// Fewer triples than areas: close the gap before the names.
		unsigned long missing = count - files;
		if (missing) {
			size_t shift = missing * 3 * sizeof(unsigned long);
			memmove(name_base - shift, name_base, static_cast<size_t>(name_curpos - name_base));
			name_curpos -= shift;
		}
		*datasz = static_cast<unsigned int>(name_curpos - reinterpret_cast<char *>(data));
		return data;
	}
}

// One thread: its status (note 0) and its other register sets.
struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	struct elf_prstatus prstatus;
	struct memelfnote notes[];
};

struct elf_note_info {
	struct elf_thread_core_info *thread = nullptr;
	struct memelfnote psinfo = {};
	struct memelfnote signote = {};
	struct memelfnote auxv = {};
	struct memelfnote files = {};
	siginfo_t csigdata = {};
	size_t size = 0;
	unsigned int thread_notes = 0;

	~elf_note_info()
	{
		while (struct elf_thread_core_info *t = thread) {
			thread = t->next;
			// Note 0 points into the record itself.
			for (unsigned int i = 1; i < thread_notes; i++)
				kfree(t->notes[i].data);
			kfree(t);
		}
		kfree(psinfo.data);
		vfree(files.data);
	}
};

void fill_note(struct memelfnote *note, const char *name, int type, unsigned int sz, void *data)
{
	note->name = name;
	note->type = type;
	note->datasz = sz;
	note->data = data;
}

// Fills one thread's record; false when memory runs out.
bool fill_thread_core_info(struct elf_thread_core_info *t, const struct user_regset_view *view, long signr,
			   size_t *total)
{
	fill_prstatus(&t->prstatus, t->task, signr);
	const struct user_regset *set0 = &view->regsets[0];
	unsigned int size0 = set0->n * set0->size;
	if (size0 > sizeof(t->prstatus.pr_reg))
		size0 = sizeof(t->prstatus.pr_reg);
	set0->get(t->task, set0, 0, size0, t->prstatus.pr_reg, nullptr);
	fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
	*total += static_cast<size_t>(notesize(&t->notes[0]));
	if (set0->writeback)
		set0->writeback(t->task, set0, 1);

	for (unsigned int i = 1; i < view->n; i++) {
		const struct user_regset *regset = &view->regsets[i];
		if (regset->writeback)
			regset->writeback(t->task, regset, 1);
		if (!regset->core_note_type || !regset->get ||
		    (regset->active && regset->active(t->task, regset) <= 0))
			continue;
		unsigned int size = regset->n * regset->size;
		if (!size)
			continue;
		void *data = kzalloc(size, GFP_KERNEL);
		if (!data)
			return false;
		if (regset->get(t->task, regset, 0, size, data, nullptr)) {
			kfree(data);
			continue;
		}
		if (regset->core_note_type == NT_PRFPREG) {
			fill_note(&t->notes[i], "CORE", NT_PRFPREG, size, data);
			t->prstatus.pr_fpvalid = 1;
		} else {
			fill_note(&t->notes[i], "VARNO", static_cast<int>(regset->core_note_type), size, data);
		}
		*total += static_cast<size_t>(notesize(&t->notes[i]));
	}
	return true;
}

void fill_elf_header(elf64_hdr *elf, int segs, const struct user_regset_view *view)
{
	memset(elf, 0, sizeof(*elf));
	elf->e_ident[0] = ELFMAG0;
	elf->e_ident[1] = ELFMAG1;
	elf->e_ident[2] = ELFMAG2;
	elf->e_ident[3] = ELFMAG3;
	elf->e_ident[EI_CLASS] = ELFCLASS64;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_ident[EI_OSABI] = view->ei_osabi;
	elf->e_type = ET_CORE;
	elf->e_machine = view->e_machine;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = ELF_HEADER_SIZE;
	elf->e_flags = view->e_flags;
	elf->e_ehsize = sizeof(elf64_hdr);
	elf->e_phentsize = sizeof(elf64_phdr);
	elf->e_phnum = static_cast<Elf64_Half>(segs);
}

// Collects every note before anything is written. False when the dump
// must be given up.
bool fill_note_info(elf64_hdr *elf, int phdrs, struct elf_note_info *info, const struct coredump_params *cprm)
{
	struct task_struct *dump_task = current;
	struct mm_struct *mm = dump_task->mm;
	const struct user_regset_view *view = task_user_regset_view(dump_task);

	info->psinfo.data = kmalloc(sizeof(struct elf_prpsinfo), GFP_KERNEL);
	if (!info->psinfo.data)
		return false;

	info->thread_notes = 0;
	for (unsigned int i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type)
			info->thread_notes++;
	if (WARN_ON(!info->thread_notes || view->regsets[0].core_note_type != NT_PRSTATUS))
		return false;
	fill_elf_header(elf, phdrs, view);

	// The dumping thread first; each other thread directly behind it.
	size_t record = sizeof(struct elf_thread_core_info) + view->n * sizeof(struct memelfnote);
	struct core_thread *ct = &mm->core_state->dumper;
	for (; ct; ct = ct->next) {
		auto *t = static_cast<struct elf_thread_core_info *>(kzalloc(record, GFP_KERNEL));
		if (!t)
			return false;
		t->task = ct->task;
		if (ct->task == dump_task || !info->thread) {
			t->next = info->thread;
			info->thread = t;
		} else {
			t->next = info->thread->next;
			info->thread->next = t;
		}
	}
	info->thread_notes = view->n;
	for (struct elf_thread_core_info *t = info->thread; t; t = t->next)
		if (!fill_thread_core_info(t, view, cprm->siginfo->si_signo, &info->size))
			return false;

	fill_psinfo(static_cast<struct elf_prpsinfo *>(info->psinfo.data), dump_task->group_leader, mm);
	fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(struct elf_prpsinfo), info->psinfo.data);
	info->size += static_cast<size_t>(notesize(&info->psinfo));

	// The signal as user space would have seen it.
	{
		KernelAddrLimitGuard kernel_limit;
		copy_siginfo_to_user(reinterpret_cast<siginfo_t __user *>(&info->csigdata), cprm->siginfo);
	}
	fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), &info->csigdata);
	info->size += static_cast<size_t>(notesize(&info->signote));

	unsigned int words = 0;
	do
		words += 2;
	while (words < AT_VECTOR_SIZE && mm->saved_auxv[words - 2] != AT_NULL);
	fill_note(&info->auxv, "CORE", NT_AUXV, words * sizeof(unsigned long), mm->saved_auxv);
	info->size += static_cast<size_t>(notesize(&info->auxv));

	unsigned int files_size = 0;
	if (void *files = fill_files_note(mm, &files_size)) {
		fill_note(&info->files, "CORE", NT_FILE, files_size, files);
		info->size += static_cast<size_t>(notesize(&info->files));
	}
	return true;
}

// The notes in their order: the dumping thread's status, the process
// notes, the dumping thread's other sets, then each other thread.
bool write_note_info(struct elf_note_info *info, struct coredump_params *cprm)
{
	bool first = true;
	for (struct elf_thread_core_info *t = info->thread; t; t = t->next) {
		if (!writenote(&t->notes[0], cprm))
			return false;
		if (first) {
			if (!writenote(&info->psinfo, cprm) || !writenote(&info->signote, cprm) ||
			    !writenote(&info->auxv, cprm))
				return false;
			if (info->files.data && !writenote(&info->files, cprm))
				return false;
		}
		for (unsigned int i = 1; i < info->thread_notes; i++)
			if (t->notes[i].data && !writenote(&t->notes[i], cprm))
				return false;
		first = false;
	}
	return true;
}

} // namespace

extern "C" int elf_core_dump(struct coredump_params *cprm)
{
	struct mm_struct *mm = current->mm;
	auto *elf = static_cast<elf64_hdr *>(kmalloc(sizeof(elf64_hdr), GFP_KERNEL));
	if (!elf)
		return 0;
	struct ElfFree {
		elf64_hdr *p;
		~ElfFree() { kfree(p); }
	} elf_free{elf};

	// One PT_LOAD per area (no gate area and no extra headers on this
	// architecture) and the note header.
	unsigned long segs = static_cast<unsigned long>(mm->map_count) + 1;
	int e_phnum = segs > PN_XNUM ? PN_XNUM : static_cast<int>(segs);

	struct elf_note_info info;
	if (!fill_note_info(elf, e_phnum, &info, cprm))
		return 0;

	loff_t offset = static_cast<loff_t>(ELF_HEADER_SIZE + segs * PHDR_SIZE);
	elf64_phdr note_phdr = {};
	note_phdr.p_type = PT_NOTE;
	note_phdr.p_offset = static_cast<Elf64_Off>(offset);
	note_phdr.p_filesz = info.size;
	offset += static_cast<loff_t>(info.size);
	loff_t dataoff = offset = static_cast<loff_t>(round_up(static_cast<unsigned long>(offset), ELF_EXEC_PAGESIZE));

	unsigned long data_size = 0;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		data_size += vma_dump_size(vma, cprm->mm_flags);

	elf64_shdr shdr = {};
	if (e_phnum == PN_XNUM) {
		elf->e_shoff = static_cast<Elf64_Off>(dataoff) + data_size;
		elf->e_shentsize = sizeof(elf64_shdr);
		elf->e_shnum = 1;
		elf->e_shstrndx = 0;
		shdr.sh_type = SHT_NULL;
		shdr.sh_size = elf->e_shnum;
		shdr.sh_link = elf->e_shstrndx;
		shdr.sh_info = static_cast<Elf64_Word>(segs);
	}

	// A write failure from here on truncates the core; the collection
	// succeeded, so the dump still counts as done.
	if (!dump_emit(cprm, elf, sizeof(*elf)) || !dump_emit(cprm, &note_phdr, sizeof(note_phdr)))
		return 1;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		elf64_phdr phdr = {};
		phdr.p_type = PT_LOAD;
		phdr.p_offset = static_cast<Elf64_Off>(offset);
		phdr.p_vaddr = vma->vm_start;
		phdr.p_paddr = 0;
		phdr.p_filesz = vma_dump_size(vma, cprm->mm_flags);
		phdr.p_memsz = vma->vm_end - vma->vm_start;
		offset += static_cast<loff_t>(phdr.p_filesz);
		phdr.p_flags = (vma->vm_flags & VMA_READ ? PF_R : 0) | (vma->vm_flags & VMA_WRITE ? PF_W : 0) |
			       (vma->vm_flags & VMA_EXEC ? PF_X : 0);
		phdr.p_align = ELF_EXEC_PAGESIZE;
		if (!dump_emit(cprm, &phdr, sizeof(phdr)))
			return 1;
	}
	if (!write_note_info(&info, cprm))
		return 1;
	if (!dump_skip(cprm, static_cast<size_t>(dataoff - static_cast<loff_t>(cprm->written))))
		return 1;

	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		unsigned long end = vma->vm_start + vma_dump_size(vma, cprm->mm_flags);
		for (unsigned long addr = vma->vm_start; addr < end; addr += PAGE_SIZE) {
			bool ok;
			if (struct page *page = get_dump_page(addr)) {
				ok = dump_emit(cprm, page_address(page), PAGE_SIZE);
				put_page(page);
			} else {
				ok = dump_skip(cprm, PAGE_SIZE);
			}
			if (!ok)
				return 1;
		}
	}
	if (e_phnum == PN_XNUM)
		dump_emit(cprm, &shdr, sizeof(shdr));
	return 1;
}
