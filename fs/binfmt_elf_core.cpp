// The ELF format's core writer: the ELF header, one PT_NOTE header and one
// PT_LOAD header per memory area, the notes (per process: information,
// signal, auxiliary vector, mapped files; per thread: status and register
// sets), then the contents the dump filter selects. Everything goes out
// through dump_emit and dump_skip, so the output may be a file or a pipe
// and stops at the size limit or a pending signal. One writer serves both
// classes: the class record (Core64, Core32) holds what differs for a
// 32-bit process (ELF32 records, 4-byte words in the notes, 32-bit times
// and 16-bit identifiers, the 32-bit signal information).
#include <asm/bitops.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/sigcontext32.h>
#include <asm/thread_info.h>
#include <uapi/varno/elf.h>
#include <uapi/varno/elfcore.h>
#include <varno/binfmts.h>
#include <varno/bug.h>
#include <varno/compat_rules.h>
#include <varno/coredump.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/elfcore-compat.h>
#include <varno/elfcore.h>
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
#include "refs.h"

namespace {

constexpr unsigned long ELF_EXEC_PAGESIZE = 4096;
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

// The 64-bit class.
struct Core64 {
	using Ehdr = elf64_hdr;
	using Phdr = elf64_phdr;
	using Shdr = elf64_shdr;
	// The word of the auxiliary-vector and file-list notes.
	using word = unsigned long;
	using prstatus = elf_prstatus;
	using prpsinfo = elf_prpsinfo;
	using siginfo = siginfo_t;
	static constexpr unsigned char elf_class = ELFCLASS64;

	static void copy_siginfo(siginfo *to, const siginfo_t *from)
	{
		KernelAddrLimitGuard kernel_limit;
		copy_siginfo_to_user(reinterpret_cast<siginfo_t __user *>(to), from);
	}
};

// The 32-bit class: Status is the status note of an i386 task or of an
// x32 one (their register blocks differ).
template <typename Status>
struct Core32 {
	using Ehdr = elf32_hdr;
	using Phdr = elf32_phdr;
	using Shdr = elf32_shdr;
	using word = u32;
	using prstatus = Status;
	using prpsinfo = compat_elf_prpsinfo;
	using siginfo = compat_siginfo_t;
	static constexpr unsigned char elf_class = ELFCLASS32;

	static void copy_siginfo(siginfo *to, const siginfo_t *from)
	{
		KernelAddrLimitGuard kernel_limit;
		copy_siginfo_to_user32(reinterpret_cast<compat_siginfo_t __user *>(to), from);
	}
};

bool filter(unsigned long mm_flags, unsigned int bit) { return mm_flags & (1UL << bit); }

unsigned long round_up(unsigned long v, unsigned long to) { return (v + to - 1) & ~(to - 1); }

// One note to write.
struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	void *data;
};

// The note header is three 4-byte words in both classes.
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

// The areas a dump writes: the address space's in address order, then
// the gate area (the vsyscall page, which is in no mapping list) when the
// address space has one.
struct vm_area_struct *first_area(struct mm_struct *mm, struct vm_area_struct *gate_vma)
{
	return mm->mmap ? mm->mmap : gate_vma;
}

struct vm_area_struct *next_area(struct vm_area_struct *vma, struct vm_area_struct *gate_vma)
{
	if (vma->vm_next)
		return vma->vm_next;
	return vma == gate_vma ? nullptr : gate_vma;
}

// The bytes of an area to write, from its start.
unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	unsigned long whole = vma->vm_end - vma->vm_start;
	if (vma == get_gate_vma(current->mm))
		return whole;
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

// Processor time as the 32-bit seconds and microseconds of a 32-bit note.
void cputime_to_compat_timeval(u64 ticks, struct compat_timeval *ctv)
{
	struct timeval tv;
	ticks_to_timeval(ticks, &tv);
	*ctv = compat_rules::timeval_to_compat(tv);
}

void set_note_time(struct timeval *tv, u64 ticks) { ticks_to_timeval(ticks, tv); }
void set_note_time(struct compat_timeval *tv, u64 ticks) { cputime_to_compat_timeval(ticks, tv); }

template <typename Prstatus>
void fill_prstatus(Prstatus *prstatus, struct task_struct *p, long signr)
{
	using mask_word = decltype(prstatus->pr_sigpend);
	prstatus->pr_info.si_signo = prstatus->pr_cursig = static_cast<short>(signr);
	prstatus->pr_sigpend = static_cast<mask_word>(p->pending.signal.sig[0]);
	prstatus->pr_sighold = static_cast<mask_word>(p->blocked.sig[0]);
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
		set_note_time(&prstatus->pr_utime, cputime.utime);
		set_note_time(&prstatus->pr_stime, cputime.stime);
	} else {
		set_note_time(&prstatus->pr_utime, p->utime);
		set_note_time(&prstatus->pr_stime, p->stime);
	}
	set_note_time(&prstatus->pr_cutime, p->signal->cutime);
	set_note_time(&prstatus->pr_cstime, p->signal->cstime);
}

template <typename Prpsinfo>
void fill_psinfo(Prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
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
	psinfo->pr_flag = static_cast<decltype(psinfo->pr_flag)>(p->flags);
	{
		RcuReadGuard rcu;
		const struct cred *cred = __task_cred(p);
		const u32 uid = from_kuid_munged(cred->user_ns, cred->uid);
		const u32 gid = from_kgid_munged(cred->user_ns, cred->gid);
		if constexpr (sizeof(psinfo->pr_uid) == sizeof(u16)) {
			// 16-bit fields: an id beyond them shows as the overflow id.
			psinfo->pr_uid = compat_rules::high2lowid(uid, static_cast<u32>(overflowuid));
			psinfo->pr_gid = compat_rules::high2lowid(gid, static_cast<u32>(overflowgid));
		} else {
			psinfo->pr_uid = uid;
			psinfo->pr_gid = gid;
		}
	}
	get_task_comm(psinfo->pr_fname, p);
}

// The file list: count, page size, then (start, end, page offset) per
// file-backed area, then their paths; the words are the class's. Null (no
// note) when too large or out of memory.
template <typename Word>
void *fill_files_note(struct mm_struct *mm, unsigned int *datasz)
{
	unsigned long count = static_cast<unsigned long>(mm->map_count);
	size_t size = count * 64;
	const size_t names_ofs = (2 + 3 * count) * sizeof(Word);
	for (;;) {
		if (size >= MAX_FILE_NOTE_SIZE)
			return nullptr;
		size = round_up(size, PAGE_SIZE);
		auto *data = static_cast<Word *>(vmalloc(size));
		if (!data)
			return nullptr;
		Word *start_end_ofs = data + 2;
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
			*start_end_ofs++ = static_cast<Word>(vma->vm_start);
			*start_end_ofs++ = static_cast<Word>(vma->vm_end);
			*start_end_ofs++ = static_cast<Word>(vma->vm_pgoff);
			files++;
		}
		if (too_long) {
			vfree(data);
			size = size * 5 / 4;
			continue;
		}
		data[0] = static_cast<Word>(files);
		data[1] = static_cast<Word>(PAGE_SIZE);
		// Fewer triples than areas: close the gap before the names.
		unsigned long missing = count - files;
		if (missing) {
			size_t shift = missing * 3 * sizeof(Word);
			memmove(name_base - shift, name_base, static_cast<size_t>(name_curpos - name_base));
			name_curpos -= shift;
		}
		*datasz = static_cast<unsigned int>(name_curpos - reinterpret_cast<char *>(data));
		return data;
	}
}

// One thread: its status (note 0) and its other register sets.
template <typename C>
struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	typename C::prstatus prstatus;
	struct memelfnote notes[];
};

template <typename C>
struct elf_note_info {
	struct elf_thread_core_info<C> *thread = nullptr;
	struct memelfnote psinfo = {};
	struct memelfnote signote = {};
	struct memelfnote auxv = {};
	struct memelfnote files = {};
	typename C::siginfo csigdata = {};
	// The auxiliary vector in the class's words, when they are not the
	// saved vector's own.
	typename C::word *auxv_words = nullptr;
	size_t size = 0;
	unsigned int thread_notes = 0;

	~elf_note_info()
	{
		while (struct elf_thread_core_info<C> *t = thread) {
			thread = t->next;
			// Note 0 points into the record itself.
			for (unsigned int i = 1; i < thread_notes; i++)
				kfree(t->notes[i].data);
			kfree(t);
		}
		kfree(psinfo.data);
		kfree(auxv_words);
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
template <typename C>
bool fill_thread_core_info(struct elf_thread_core_info<C> *t, const struct user_regset_view *view, long signr,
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

template <typename C>
void fill_elf_header(typename C::Ehdr *elf, int segs, const struct user_regset_view *view)
{
	memset(elf, 0, sizeof(*elf));
	elf->e_ident[0] = ELFMAG0;
	elf->e_ident[1] = ELFMAG1;
	elf->e_ident[2] = ELFMAG2;
	elf->e_ident[3] = ELFMAG3;
	elf->e_ident[EI_CLASS] = C::elf_class;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_ident[EI_OSABI] = view->ei_osabi;
	elf->e_type = ET_CORE;
	elf->e_machine = view->e_machine;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(typename C::Ehdr);
	elf->e_flags = view->e_flags;
	elf->e_ehsize = sizeof(typename C::Ehdr);
	elf->e_phentsize = sizeof(typename C::Phdr);
	elf->e_phnum = static_cast<decltype(elf->e_phnum)>(segs);
}

// Collects every note before anything is written. False when the dump
// must be given up.
template <typename C>
bool fill_note_info(typename C::Ehdr *elf, int phdrs, struct elf_note_info<C> *info,
		    const struct coredump_params *cprm)
{
	using word = typename C::word;
	struct task_struct *dump_task = current;
	struct mm_struct *mm = dump_task->mm;
	const struct user_regset_view *view = task_user_regset_view(dump_task);

	info->psinfo.data = kmalloc(sizeof(typename C::prpsinfo), GFP_KERNEL);
	if (!info->psinfo.data)
		return false;

	info->thread_notes = 0;
	for (unsigned int i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type)
			info->thread_notes++;
	if (WARN_ON(!info->thread_notes || view->regsets[0].core_note_type != NT_PRSTATUS))
		return false;
	fill_elf_header<C>(elf, phdrs, view);

	// The dumping thread first; each other thread directly behind it.
	size_t record = sizeof(struct elf_thread_core_info<C>) + view->n * sizeof(struct memelfnote);
	struct core_thread *ct = &mm->core_state->dumper;
	for (; ct; ct = ct->next) {
		auto *t = static_cast<struct elf_thread_core_info<C> *>(kzalloc(record, GFP_KERNEL));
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
	for (struct elf_thread_core_info<C> *t = info->thread; t; t = t->next)
		if (!fill_thread_core_info(t, view, cprm->siginfo->si_signo, &info->size))
			return false;

	fill_psinfo(static_cast<typename C::prpsinfo *>(info->psinfo.data), dump_task->group_leader, mm);
	fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(typename C::prpsinfo), info->psinfo.data);
	info->size += static_cast<size_t>(notesize(&info->psinfo));

	// The signal as user space would have seen it.
	C::copy_siginfo(&info->csigdata, cprm->siginfo);
	fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), &info->csigdata);
	info->size += static_cast<size_t>(notesize(&info->signote));

	unsigned int words = 0;
	do
		words += 2;
	while (words < AT_VECTOR_SIZE && mm->saved_auxv[words - 2] != AT_NULL);
	void *auxv = mm->saved_auxv;
	if constexpr (sizeof(word) != sizeof(mm->saved_auxv[0])) {
		info->auxv_words = static_cast<word *>(kmalloc(words * sizeof(word), GFP_KERNEL));
		if (!info->auxv_words)
			return false;
		for (unsigned int i = 0; i < words; i++)
			info->auxv_words[i] = static_cast<word>(mm->saved_auxv[i]);
		auxv = info->auxv_words;
	}
	fill_note(&info->auxv, "CORE", NT_AUXV, words * static_cast<unsigned int>(sizeof(word)), auxv);
	info->size += static_cast<size_t>(notesize(&info->auxv));

	unsigned int files_size = 0;
	if (void *files = fill_files_note<word>(mm, &files_size)) {
		fill_note(&info->files, "CORE", NT_FILE, files_size, files);
		info->size += static_cast<size_t>(notesize(&info->files));
	}
	return true;
}

// The notes in their order: the dumping thread's status, the process
// notes, the dumping thread's other sets, then each other thread.
template <typename C>
bool write_note_info(struct elf_note_info<C> *info, struct coredump_params *cprm)
{
	bool first = true;
	for (struct elf_thread_core_info<C> *t = info->thread; t; t = t->next) {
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

template <typename C>
int elf_core_dump_of(struct coredump_params *cprm)
{
	using Ehdr = typename C::Ehdr;
	using Phdr = typename C::Phdr;
	using Shdr = typename C::Shdr;
	// File offsets and sizes in the class's header fields.
	using off = decltype(Phdr::p_offset);
	using size = decltype(Phdr::p_filesz);
	using addr = decltype(Phdr::p_vaddr);

	struct mm_struct *mm = current->mm;
	auto *elf = static_cast<Ehdr *>(kmalloc(sizeof(Ehdr), GFP_KERNEL));
	if (!elf)
		return 0;
	KmallocRef elf_free(elf);

	// One PT_LOAD per area and for the gate area, the platform's own
	// segments, and the note header.
	struct vm_area_struct *gate_vma = get_gate_vma(mm);
	unsigned long segs = static_cast<unsigned long>(mm->map_count) + (gate_vma ? 1 : 0) + 1 +
			     static_cast<unsigned long>(elf_core_extra_phdrs());
	int e_phnum = segs > PN_XNUM ? PN_XNUM : static_cast<int>(segs);

	struct elf_note_info<C> info;
	if (!fill_note_info<C>(elf, e_phnum, &info, cprm))
		return 0;

	loff_t offset = static_cast<loff_t>(sizeof(Ehdr) + segs * sizeof(Phdr));
	Phdr note_phdr = {};
	note_phdr.p_type = PT_NOTE;
	note_phdr.p_offset = static_cast<off>(offset);
	note_phdr.p_filesz = static_cast<size>(info.size);
	offset += static_cast<loff_t>(info.size);
	loff_t dataoff = offset = static_cast<loff_t>(round_up(static_cast<unsigned long>(offset), ELF_EXEC_PAGESIZE));

	unsigned long data_size = 0;
	for (struct vm_area_struct *vma = first_area(mm, gate_vma); vma; vma = next_area(vma, gate_vma))
		data_size += vma_dump_size(vma, cprm->mm_flags);
	data_size += elf_core_extra_data_size();

	Shdr shdr = {};
	if (e_phnum == PN_XNUM) {
		elf->e_shoff = static_cast<off>(static_cast<unsigned long>(dataoff) + data_size);
		elf->e_shentsize = sizeof(Shdr);
		elf->e_shnum = 1;
		elf->e_shstrndx = 0;
		shdr.sh_type = SHT_NULL;
		shdr.sh_size = elf->e_shnum;
		shdr.sh_link = elf->e_shstrndx;
		shdr.sh_info = static_cast<decltype(shdr.sh_info)>(segs);
	}

	// A write failure from here on truncates the core; the collection
	// succeeded, so the dump still counts as done.
	if (!dump_emit(cprm, elf, sizeof(*elf)) || !dump_emit(cprm, &note_phdr, sizeof(note_phdr)))
		return 1;
	for (struct vm_area_struct *vma = first_area(mm, gate_vma); vma; vma = next_area(vma, gate_vma)) {
		Phdr phdr = {};
		phdr.p_type = PT_LOAD;
		phdr.p_offset = static_cast<off>(offset);
		phdr.p_vaddr = static_cast<addr>(vma->vm_start);
		phdr.p_paddr = 0;
		phdr.p_filesz = static_cast<size>(vma_dump_size(vma, cprm->mm_flags));
		phdr.p_memsz = static_cast<size>(vma->vm_end - vma->vm_start);
		offset += static_cast<loff_t>(phdr.p_filesz);
		phdr.p_flags = (vma->vm_flags & VMA_READ ? PF_R : 0) | (vma->vm_flags & VMA_WRITE ? PF_W : 0) |
			       (vma->vm_flags & VMA_EXEC ? PF_X : 0);
		phdr.p_align = ELF_EXEC_PAGESIZE;
		if (!dump_emit(cprm, &phdr, sizeof(phdr)))
			return 1;
	}
	if (!elf_core_write_extra_phdrs(cprm, offset))
		return 1;
	if (!write_note_info(&info, cprm))
		return 1;
	if (!dump_skip(cprm, static_cast<size_t>(dataoff - static_cast<loff_t>(cprm->written))))
		return 1;

	for (struct vm_area_struct *vma = first_area(mm, gate_vma); vma; vma = next_area(vma, gate_vma)) {
		unsigned long end = vma->vm_start + vma_dump_size(vma, cprm->mm_flags);
		for (unsigned long page_addr = vma->vm_start; page_addr < end; page_addr += PAGE_SIZE) {
			bool ok;
			if (struct page *page = get_dump_page(page_addr)) {
				ok = dump_emit(cprm, page_address(page), PAGE_SIZE);
				put_page(page);
			} else {
				ok = dump_skip(cprm, PAGE_SIZE);
			}
			if (!ok)
				return 1;
		}
	}
	if (!elf_core_write_extra_data(cprm))
		return 1;
	if (e_phnum == PN_XNUM)
		dump_emit(cprm, &shdr, sizeof(shdr));
	return 1;
}

} // namespace

extern "C" int elf_core_dump(struct coredump_params *cprm)
{
	return elf_core_dump_of<Core64>(cprm);
}

// A 32-bit process: an x32 task's status note carries the 64-bit view's
// registers, an i386 task's the 32-bit view's.
extern "C" int compat_elf_core_dump(struct coredump_params *cprm)
{
	if (test_ti_thread_flag(current_thread_info(), TIF_X32))
		return elf_core_dump_of<Core32<compat_elf_prstatus_x32>>(cprm);
	return elf_core_dump_of<Core32<compat_elf_prstatus>>(cprm);
}
