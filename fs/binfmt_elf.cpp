// ELF programs, 64-bit and 32-bit (i386, and x32 when syscall.x32 is
// set): the headers are checked, the interpreter opened, the segments
// mapped at their fixed or chosen base with the zero-filled rest and the
// break after them, and the initial stack built with the argument and
// environment vectors and the auxiliary vector. One loader serves both
// classes; the class record (Elf64Class, Elf32Class) holds what differs:
// the records, the machine checks, the address-space size, the word on the
// stack, the personality and the first registers.
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/personality.h>
#include <varno/binfmts.h>
#include <varno/coredump.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/random.h>
#include <varno/rwsem.h>
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include "refs.h"

namespace {

constexpr unsigned long TASK_SIZE_64 = 0x7ffffffff000UL;
constexpr unsigned long ELF_ET_DYN_BASE = 0x555555554aaaUL;
constexpr unsigned long STACK_RND_MASK = 0x3fffff;
constexpr unsigned long ELF_CLKTCK = 100;
constexpr unsigned long ELF_EXEC_PAGESIZE = 4096;
constexpr unsigned long MAP_EXECUTABLE_IMAGE = MAPF_PRIVATE | MAPF_DENYWRITE | MAPF_EXECUTABLE;
constexpr unsigned long MAP_INTERP_IMAGE = MAPF_PRIVATE | MAPF_DENYWRITE;
constexpr unsigned int MMAP_PAGE_ZERO_PER = 0x0100000;

unsigned long page_start(unsigned long v) { return v & PAGE_MASK; }
unsigned long page_offset(unsigned long v) { return v & (ELF_EXEC_PAGESIZE - 1); }
unsigned long page_align(unsigned long v) { return (v + ELF_EXEC_PAGESIZE - 1) & PAGE_MASK; }

extern struct varno_binfmt elf_format;
extern struct varno_binfmt compat_elf_format;

// The 64-bit class.
struct Elf64Class {
	using Ehdr = elf64_hdr;
	using Phdr = elf64_phdr;
	// The word of the initial stack and of the auxiliary vector.
	using word = unsigned long;
	static constexpr char platform[] = "x86_64";
	static constexpr unsigned long stack_rnd_mask = STACK_RND_MASK;

	static unsigned long task_size() { return TASK_SIZE_64; }
	static unsigned long et_dyn_base() { return ELF_ET_DYN_BASE; }
	static bool header_loadable(const Ehdr *h) { return elf_header_loadable(h); }
	static bool interp_header_loadable(const Ehdr *h) { return elf_interp_header_loadable(h); }
	static bool interp_for_machine(const Ehdr *h) { return elf_interp_is_elf_for_machine(h); }
	static bool library_header_ok(const Ehdr *h) { return elf_library_header_ok(h); }
	static int segment_fits(const Phdr *p, unsigned long bias, unsigned long size)
	{
		return elf_segment_fits(p, bias, size);
	}
	static unsigned long total_mapping_size(const Phdr *p, unsigned int n)
	{
		return elf_total_mapping_size(p, n);
	}
	static void set_personality(const Ehdr &) { set_personality_64bit(); }
	static void start(struct pt_regs *regs, unsigned long ip, unsigned long sp) { start_thread(regs, ip, sp); }
	static struct varno_binfmt *format() { return &elf_format; }
	static int setup_additional_pages(struct varno_binprm *bprm, int uses_interp)
	{
		return arch_setup_additional_pages(bprm, uses_interp);
	}
	// The entries that lead the auxiliary vector: where the vDSO is.
	template <typename Add>
	static void leading_aux(Add &&add)
	{
		if (vdso64_enabled && current->mm->context.vdso)
			add(AT_SYSINFO_EHDR, reinterpret_cast<unsigned long>(current->mm->context.vdso));
	}
};

// The 32-bit class: i386 programs, and x32 ones (x86-64 code with 32-bit
// pointers) when the x32 calls are enabled.
struct Elf32Class {
	using Ehdr = elf32_hdr;
	using Phdr = elf32_phdr;
	using word = u32;
	static constexpr char platform[] = "i686";
	static constexpr unsigned long stack_rnd_mask = 0x7ff;

	// Set by set_personality for the rest of the exec.
	static unsigned long task_size()
	{
		return (current->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : IA32_PAGE_OFFSET;
	}
	// A third of the task size, page-rounded, plus 16 MiB.
	static unsigned long et_dyn_base() { return ((task_size() / 3 + PAGE_SIZE - 1) & PAGE_MASK) + 0x1000000; }
	static bool header_loadable(const Ehdr *h) { return elf32_header_loadable(h, x32_enabled); }
	static bool interp_header_loadable(const Ehdr *h) { return elf32_interp_header_loadable(h, x32_enabled); }
	static bool interp_for_machine(const Ehdr *h) { return elf32_interp_is_elf_for_machine(h, x32_enabled); }
	static bool library_header_ok(const Ehdr *h) { return elf32_library_header_ok(h, x32_enabled); }
	static int segment_fits(const Phdr *p, unsigned long bias, unsigned long size)
	{
		return elf32_segment_fits(p, bias, size);
	}
	static unsigned long total_mapping_size(const Phdr *p, unsigned int n)
	{
		return elf32_total_mapping_size(p, n);
	}
	static void set_personality(const Ehdr &h) { set_personality_ia32(h.e_machine == EM_X86_64); }
	static void start(struct pt_regs *regs, unsigned long ip, unsigned long sp)
	{
		start_thread_ia32(regs, static_cast<u32>(ip), static_cast<u32>(sp));
	}
	static struct varno_binfmt *format() { return &compat_elf_format; }
	static int setup_additional_pages(struct varno_binprm *bprm, int uses_interp)
	{
		return compat_arch_setup_additional_pages(bprm, uses_interp);
	}
	// An x32 program gets the 64-bit kind of vDSO; an i386 one also the
	// address of __kernel_vsyscall.
	template <typename Add>
	static void leading_aux(Add &&add)
	{
		const unsigned long base = reinterpret_cast<unsigned long>(current->mm->context.vdso);
		if (test_ti_thread_flag(current_thread_info(), TIF_X32)) {
			if (vdso64_enabled && base)
				add(AT_SYSINFO_EHDR, base);
		} else if (vdso32_enabled == 1 && base) {
			add(AT_SYSINFO, base + static_cast<unsigned long>(selected_vdso32->sym___kernel_vsyscall));
			add(AT_SYSINFO_EHDR, base);
		}
	}
};

template <typename E>
bool bad_addr(unsigned long x)
{
	return x >= E::task_size();
}

unsigned long prot_of(Elf64_Word flags)
{
	unsigned long prot = 0;
	if (flags & PF_R)
		prot |= PROTF_READ;
	if (flags & PF_W)
		prot |= PROTF_WRITE;
	if (flags & PF_X)
		prot |= PROTF_EXEC;
	return prot;
}

template <typename E>
int set_brk(unsigned long start, unsigned long end)
{
	start = page_align(start);
	end = page_align(end);
	if (end > start) {
		unsigned long addr = vm_brk(start, end - start);
		if (bad_addr<E>(addr))
			return static_cast<int>(addr);
	}
	current->mm->start_brk = current->mm->brk = end;
	return 0;
}

// Zeroes the rest of the page holding the end of the file's data.
int padzero(unsigned long elf_bss)
{
	unsigned long nbyte = page_offset(elf_bss);
	if (nbyte) {
		nbyte = ELF_EXEC_PAGESIZE - nbyte;
		if (clear_user(reinterpret_cast<void __user *>(elf_bss), nbyte))
			return -EFAULT;
	}
	return 0;
}

template <typename Phdr>
unsigned long elf_map(struct file *filep, unsigned long addr, const Phdr *eppnt, unsigned long prot,
		      unsigned long type, unsigned long total_size)
{
	unsigned long size = static_cast<unsigned long>(eppnt->p_filesz) + page_offset(eppnt->p_vaddr);
	unsigned long off = static_cast<unsigned long>(eppnt->p_offset) - page_offset(eppnt->p_vaddr);
	addr = page_start(addr);
	size = page_align(size);
	if (!size)
		return addr;
	unsigned long map_addr;
	if (total_size) {
		total_size = page_align(total_size);
		map_addr = vm_mmap(filep, addr, total_size, prot, type, off);
		if (!IS_ERR_VALUE(map_addr))
			vm_munmap(map_addr + size, total_size - size);
	} else {
		map_addr = vm_mmap(filep, addr, size, prot, type, off);
	}
	return map_addr;
}

// Reads the program-header table; NULL with *err set on failure.
template <typename E>
typename E::Phdr *read_phdrs(struct file *file, const typename E::Ehdr *h, int *err)
{
	using Phdr = typename E::Phdr;
	unsigned long size = static_cast<unsigned long>(h->e_phnum) * sizeof(Phdr);
	auto *phdrs = static_cast<Phdr *>(kmalloc(size, GFP_KERNEL));
	if (!phdrs) {
		*err = -ENOMEM;
		return nullptr;
	}
	int got = kernel_read(file, static_cast<loff_t>(h->e_phoff), reinterpret_cast<char *>(phdrs), size);
	if (got != static_cast<int>(size)) {
		*err = got < 0 ? got : -EIO;
		kfree(phdrs);
		return nullptr;
	}
	return phdrs;
}

template <typename E>
unsigned long load_elf_interp(const typename E::Ehdr *interp_hdr, struct file *interpreter,
			      unsigned long *interp_map_addr, unsigned long no_base)
{
	using Phdr = typename E::Phdr;
	if (!E::interp_header_loadable(interp_hdr) || !interpreter->f_op || !interpreter->f_op->mmap)
		return ~0UL;
	int err = 0;
	Phdr *phdrs = read_phdrs<E>(interpreter, interp_hdr, &err);
	if (!phdrs)
		return static_cast<unsigned long>(static_cast<long>(err));
	KmallocRef phdrs_hold(phdrs);
	unsigned long load_addr = 0, elf_bss = 0, last_bss = 0;
	bool load_addr_set = false;
	unsigned long total_size = E::total_mapping_size(phdrs, interp_hdr->e_phnum);
	if (!total_size)
		return static_cast<unsigned long>(-EINVAL);
	for (unsigned int i = 0; i < interp_hdr->e_phnum; i++) {
		const Phdr *p = &phdrs[i];
		if (p->p_type != PT_LOAD)
			continue;
		unsigned long elf_type = MAP_INTERP_IMAGE;
		unsigned long vaddr = p->p_vaddr;
		if (interp_hdr->e_type == ET_EXEC || load_addr_set)
			elf_type |= MAPF_FIXED;
		else if (no_base && interp_hdr->e_type == ET_DYN)
			load_addr = -vaddr;
		unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, p, prot_of(p->p_flags), elf_type,
						 total_size);
		total_size = 0;
		if (!*interp_map_addr)
			*interp_map_addr = map_addr;
		if (bad_addr<E>(map_addr))
			return map_addr;
		if (!load_addr_set && interp_hdr->e_type == ET_DYN) {
			load_addr = map_addr - page_start(vaddr);
			load_addr_set = true;
		}
		if (E::segment_fits(p, load_addr, E::task_size()))
			return static_cast<unsigned long>(-ENOMEM);
		unsigned long k = load_addr + p->p_vaddr + p->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		k = load_addr + p->p_memsz + p->p_vaddr;
		if (k > last_bss)
			last_bss = k;
	}
	if (last_bss > elf_bss) {
		if (padzero(elf_bss))
			return static_cast<unsigned long>(-EFAULT);
		// Zero pages only past the page that holds the end of the file
		// data: a bss ending in that page has nothing more to map.
		elf_bss = page_align(elf_bss);
		if (last_bss > elf_bss) {
			const unsigned long brk = vm_brk(elf_bss, last_bss - elf_bss);
			if (bad_addr<E>(brk))
				return brk;
		}
	}
	return load_addr;
}

// The initial stack: strings are in place above bprm->p.
template <typename E>
int create_elf_tables(struct varno_binprm *bprm, const typename E::Ehdr *exec, unsigned long load_addr,
		      unsigned long interp_load_addr)
{
	using word = typename E::word;
	const auto &k_platform = E::platform;
	unsigned long p = bprm->p;
	int argc = bprm->argc, envc = bprm->envc;
	struct mm_struct *mm = current->mm;
	const struct cred *cred = current_cred();

	p = arch_align_stack(p);
	unsigned long u_platform = p - sizeof(k_platform);
	if (copy_to_user(reinterpret_cast<void __user *>(u_platform), k_platform, sizeof(k_platform)))
		return -EFAULT;
	p = u_platform;
	unsigned char random_bytes[16];
	get_random_bytes(random_bytes, sizeof(random_bytes));
	unsigned long u_rand_bytes = p - sizeof(random_bytes);
	if (copy_to_user(reinterpret_cast<void __user *>(u_rand_bytes), random_bytes, sizeof(random_bytes)))
		return -EFAULT;

	unsigned long *elf_info = mm->saved_auxv;
	int ei = 0;
	auto add = [&](unsigned long id, unsigned long val) {
		elf_info[ei++] = id;
		elf_info[ei++] = val;
	};
	E::leading_aux(add);
	add(AT_HWCAP, boot_cpu_data.x86_capability[0]);
	add(AT_PAGESZ, ELF_EXEC_PAGESIZE);
	add(AT_CLKTCK, ELF_CLKTCK);
	add(AT_PHDR, load_addr + exec->e_phoff);
	add(AT_PHENT, sizeof(typename E::Phdr));
	add(AT_PHNUM, exec->e_phnum);
	add(AT_BASE, interp_load_addr);
	add(AT_FLAGS, 0);
	add(AT_ENTRY, exec->e_entry);
	add(AT_UID, from_kuid_munged(cred->user_ns, cred->uid));
	add(AT_EUID, from_kuid_munged(cred->user_ns, cred->euid));
	add(AT_GID, from_kgid_munged(cred->user_ns, cred->gid));
	add(AT_EGID, from_kgid_munged(cred->user_ns, cred->egid));
	add(AT_SECURE, security_bprm_secureexec(bprm));
	add(AT_RANDOM, u_rand_bytes);
	add(AT_EXECFN, bprm->exec);
	add(AT_PLATFORM, u_platform);
	if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
		add(AT_EXECFD, bprm->interp_data);
	add(AT_NULL, 0);
	memset(&elf_info[ei], 0, (AT_VECTOR_SIZE - static_cast<unsigned int>(ei)) * sizeof(unsigned long));

	const int items = (argc + 1) + (envc + 1) + 1;
	unsigned long sp = (u_rand_bytes - static_cast<unsigned long>(ei) * sizeof(word) -
			    static_cast<unsigned long>(items) * sizeof(word)) & ~0xfUL;
	bprm->p = sp;
	struct vm_area_struct *vma = find_extend_vma(mm, bprm->p);
	if (!vma)
		return -EFAULT;

	auto __user *slot = reinterpret_cast<word __user *>(sp);
	if (put_user(static_cast<word>(argc), slot++))
		return -EFAULT;
	// Stores a pointer to each of count strings packed from s on, and the
	// null pointer after them; s ends past the last string.
	unsigned long s = mm->arg_start;
	auto put_pointers = [&](int count) -> int {
		while (count-- > 0) {
			if (put_user(static_cast<word>(s), slot++))
				return -EFAULT;
			long len = strnlen_user(reinterpret_cast<const char __user *>(s), MAX_ARG_STRLEN);
			if (!len || len > static_cast<long>(MAX_ARG_STRLEN))
				return -EINVAL;
			s += static_cast<unsigned long>(len);
		}
		return put_user(static_cast<word>(0), slot++) ? -EFAULT : 0;
	};
	mm->arg_end = s;
	if (const int error = put_pointers(argc))
		return error;
	mm->arg_end = mm->env_start = s;
	if (const int error = put_pointers(envc))
		return error;
	mm->env_end = s;
	// The saved vector already has the stack's layout when a word is
	// 64 bits wide: it goes up in one copy.
	if constexpr (sizeof(word) == sizeof(elf_info[0])) {
		return copy_to_user(slot, elf_info, static_cast<unsigned long>(ei) * sizeof(word)) ? -EFAULT : 0;
	} else {
		for (int i = 0; i < ei; i++) {
			if (put_user(static_cast<word>(elf_info[i]), slot++))
				return -EFAULT;
		}
		return 0;
	}
}

template <typename E>
struct elf_state {
	typename E::Ehdr elf_ex;
	typename E::Ehdr interp_ex;
};

// Where the program's segments landed: the bounds of its code and data,
// the end of its file data (elf_bss) and of its memory (elf_brk), and the
// bias added to every address of a position-independent program.
struct elf_layout {
	unsigned long load_addr = 0, load_bias = 0, elf_bss = 0, elf_brk = 0;
	unsigned long start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
};

// Opens the interpreter the program names, if it names one, and reads its
// header into loc->interp_ex. The name and the file go into the caller's
// holds; *interpreter stays null for a program without one.
template <typename E>
int elf_open_interpreter(struct varno_binprm *bprm, const typename E::Phdr *phdrs, elf_state<E> *loc,
			 KmallocRef &interp_name_hold, ExecFileRef &interpreter_hold, struct file **interpreter)
{
	for (unsigned int i = 0; i < loc->elf_ex.e_phnum; i++) {
		const typename E::Phdr &p = phdrs[i];
		if (p.p_type != PT_INTERP)
			continue;
		if (p.p_filesz > ELF_MAX_INTERP || p.p_filesz < ELF_MIN_INTERP)
			return -ENOEXEC;
		auto *interp_name = static_cast<char *>(kmalloc(p.p_filesz, GFP_KERNEL));
		if (!interp_name)
			return -ENOMEM;
		interp_name_hold.reset(interp_name);
		int got = kernel_read(bprm->file, static_cast<loff_t>(p.p_offset), interp_name, p.p_filesz);
		if (got != static_cast<int>(p.p_filesz))
			return got < 0 ? got : -EIO;
		if (interp_name[p.p_filesz - 1] != '\0')
			return -ENOEXEC;
		struct file *file = open_exec(interp_name);
		if (IS_ERR(file))
			return static_cast<int>(PTR_ERR(file));
		*interpreter = file;
		interpreter_hold.reset(file);
		would_dump(bprm, file);
		got = kernel_read(file, 0, bprm->buf, BINPRM_BUF_SIZE);
		if (got != static_cast<int>(BINPRM_BUF_SIZE))
			return got < 0 ? got : -EIO;
		memcpy(&loc->interp_ex, bprm->buf, sizeof(loc->interp_ex));
		break;
	}
	return 0;
}

// Whether the program asks for an executable stack, a non-executable one,
// or says nothing (the default).
template <typename Phdr>
int elf_stack_mode(const Phdr *phdrs, unsigned int phnum)
{
	for (unsigned int i = 0; i < phnum; i++) {
		if (phdrs[i].p_type == PT_GNU_STACK)
			return (phdrs[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
	}
	return EXSTACK_DEFAULT;
}

// Past the point of no return: drops the old image, sets the personality
// and places the argument pages at the (randomised) top of the stack.
template <typename E>
int elf_begin_new_image(struct varno_binprm *bprm, const typename E::Ehdr &ex, int executable_stack)
{
	int retval = flush_old_exec(bprm);
	if (retval)
		return retval;

	E::set_personality(ex);
	// Only a program that asks for a non-executable stack is trusted to
	// keep its data out of execution.
	if (executable_stack != EXSTACK_DISABLE_X)
		current->personality |= READ_IMPLIES_EXEC;
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		current->flags |= PF_RANDOMIZE;
	setup_new_exec(bprm);

	unsigned long stack_top = E::task_size();
	if ((current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE))
		stack_top -= (get_random_int() & E::stack_rnd_mask) << PAGE_SHIFT;
	retval = setup_arg_pages(bprm, stack_top, executable_stack);
	if (retval < 0) {
		send_sig(SIGKILL, current, 0);
		return retval;
	}
	current->mm->start_stack = bprm->p;
	return 0;
}

// Maps every loadable segment: the first fixes the base (chosen by the
// program for a fixed one, by mmap for a position-independent one) and the
// rest follow it. The bounds in *l are the program's own addresses; the
// caller adds l->load_bias.
template <typename E>
int elf_map_segments(struct varno_binprm *bprm, const typename E::Ehdr &ex, const typename E::Phdr *phdrs,
		     elf_layout *l)
{
	bool load_addr_set = false;
	for (unsigned int i = 0; i < ex.e_phnum; i++) {
		const typename E::Phdr *p = &phdrs[i];
		if (p->p_type != PT_LOAD)
			continue;
		if (unlikely(l->elf_brk > l->elf_bss)) {
			int retval = set_brk<E>(l->elf_bss + l->load_bias, l->elf_brk + l->load_bias);
			if (retval) {
				send_sig(SIGKILL, current, 0);
				return retval;
			}
			unsigned long nbyte = page_offset(l->elf_bss);
			if (nbyte) {
				nbyte = ELF_EXEC_PAGESIZE - nbyte;
				if (nbyte > l->elf_brk - l->elf_bss)
					nbyte = l->elf_brk - l->elf_bss;
				(void)clear_user(reinterpret_cast<void __user *>(l->elf_bss + l->load_bias), nbyte);
			}
		}
		unsigned long elf_prot = prot_of(p->p_flags);
		unsigned long elf_flags = MAP_EXECUTABLE_IMAGE;
		unsigned long vaddr = p->p_vaddr;
		unsigned long total_size = 0;
		if (ex.e_type == ET_EXEC || load_addr_set) {
			elf_flags |= MAPF_FIXED;
		} else if (ex.e_type == ET_DYN) {
			l->load_bias = (current->flags & PF_RANDOMIZE) ? 0 : page_start(E::et_dyn_base() - vaddr);
			total_size = E::total_mapping_size(phdrs, ex.e_phnum);
			if (!total_size)
				return -EINVAL;
		}
		unsigned long error = elf_map(bprm->file, l->load_bias + vaddr, p, elf_prot, elf_flags, total_size);
		if (bad_addr<E>(error)) {
			send_sig(SIGKILL, current, 0);
			return IS_ERR_VALUE(error) ? static_cast<int>(error) : -EINVAL;
		}
		if (!load_addr_set) {
			load_addr_set = true;
			l->load_addr = p->p_vaddr - p->p_offset;
			if (ex.e_type == ET_DYN) {
				l->load_bias += error - page_start(l->load_bias + vaddr);
				l->load_addr += l->load_bias;
			}
		}
		unsigned long k = p->p_vaddr;
		if (k < l->start_code)
			l->start_code = k;
		if (l->start_data < k)
			l->start_data = k;
		if (E::segment_fits(p, 0, E::task_size())) {
			send_sig(SIGKILL, current, 0);
			return -EINVAL;
		}
		k = p->p_vaddr + p->p_filesz;
		if (k > l->elf_bss)
			l->elf_bss = k;
		if ((p->p_flags & PF_X) && l->end_code < k)
			l->end_code = k;
		if (l->end_data < k)
			l->end_data = k;
		k = p->p_vaddr + p->p_memsz;
		if (k > l->elf_brk)
			l->elf_brk = k;
	}
	return 0;
}

// Moves the bounds by the load bias, then sets the break after the
// program's memory and zeroes the rest of the page its file data ends in.
template <typename E>
int elf_set_program_break(elf_layout *l)
{
	l->elf_bss += l->load_bias;
	l->elf_brk += l->load_bias;
	l->start_code += l->load_bias;
	l->end_code += l->load_bias;
	l->start_data += l->load_bias;
	l->end_data += l->load_bias;

	int retval = set_brk<E>(l->elf_bss, l->elf_brk);
	if (retval) {
		send_sig(SIGKILL, current, 0);
		return retval;
	}
	if (likely(l->elf_bss != l->elf_brk) && unlikely(padzero(l->elf_bss))) {
		send_sig(SIGSEGV, current, 0);
		return -EFAULT;
	}
	return 0;
}

// The address the new image starts at: the interpreter's entry once it is
// loaded (its base goes to *interp_load_addr), else the program's own.
template <typename E>
int elf_entry_point(elf_state<E> *loc, struct file *interpreter, unsigned long load_bias, unsigned long *entry,
		    unsigned long *interp_load_addr)
{
	if (interpreter) {
		unsigned long interp_map_addr = 0;
		unsigned long elf_entry =
			load_elf_interp<E>(&loc->interp_ex, interpreter, &interp_map_addr, load_bias);
		if (!IS_ERR_VALUE(elf_entry)) {
			*interp_load_addr = elf_entry;
			elf_entry += loc->interp_ex.e_entry;
		}
		if (bad_addr<E>(elf_entry)) {
			force_sig(SIGSEGV, current);
			return IS_ERR_VALUE(elf_entry) ? static_cast<int>(elf_entry) : -EINVAL;
		}
		*entry = elf_entry;
		return 0;
	}
	if (bad_addr<E>(loc->elf_ex.e_entry)) {
		force_sig(SIGSEGV, current);
		return -EINVAL;
	}
	*entry = loc->elf_ex.e_entry;
	return 0;
}

// Records the new image's bounds in its mm and points the registers at
// the entry with the new stack.
template <typename E>
void elf_start_program(struct varno_binprm *bprm, const elf_layout &l, unsigned long elf_entry)
{
	struct mm_struct *mm = current->mm;
	mm->end_code = l.end_code;
	mm->start_code = l.start_code;
	mm->start_data = l.start_data;
	mm->end_data = l.end_data;
	mm->start_stack = bprm->p;
	if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1)
		mm->brk = mm->start_brk = arch_randomize_brk(mm);
	if (current->personality & MMAP_PAGE_ZERO_PER)
		(void)vm_mmap(nullptr, 0, PAGE_SIZE, PROTF_READ | PROTF_EXEC, MAPF_FIXED | MAPF_PRIVATE, 0);
	struct pt_regs *regs = current_pt_regs();
	unsigned long orig_ax = regs->orig_ax;
	memset(regs, 0, sizeof(*regs));
	regs->orig_ax = orig_ax;
	E::start(regs, elf_entry, bprm->p);
}

template <typename E>
int load_elf_binary_of(struct varno_binprm *bprm)
{
	auto *loc = static_cast<elf_state<E> *>(kmalloc(sizeof(elf_state<E>), GFP_KERNEL));
	if (!loc)
		return -ENOMEM;
	// Let go in this order on a failure: the interpreter, its name, the
	// program headers, then loc.
	KmallocRef loc_hold(loc);
	memcpy(&loc->elf_ex, bprm->buf, sizeof(loc->elf_ex));
	const typename E::Ehdr &ex = loc->elf_ex;
	int retval = -ENOEXEC;
	struct file *interpreter = nullptr;

	if (!E::header_loadable(&ex) || !bprm->file->f_op || !bprm->file->f_op->mmap)
		return -ENOEXEC;
	typename E::Phdr *phdrs = read_phdrs<E>(bprm->file, &ex, &retval);
	if (!phdrs)
		return retval;
	KmallocRef phdrs_hold(phdrs);
	KmallocRef interp_name_hold(nullptr);
	ExecFileRef interpreter_hold(nullptr);

	retval = elf_open_interpreter<E>(bprm, phdrs, loc, interp_name_hold, interpreter_hold, &interpreter);
	if (retval)
		return retval;
	const int executable_stack = elf_stack_mode(phdrs, ex.e_phnum);
	if (interpreter && !E::interp_for_machine(&loc->interp_ex))
		return -ELIBBAD;

	retval = elf_begin_new_image<E>(bprm, ex, executable_stack);
	if (retval)
		return retval;
	elf_layout layout;
	retval = elf_map_segments<E>(bprm, ex, phdrs, &layout);
	if (retval)
		return retval;
	loc->elf_ex.e_entry += static_cast<decltype(loc->elf_ex.e_entry)>(layout.load_bias);
	retval = elf_set_program_break<E>(&layout);
	if (retval)
		return retval;

	unsigned long elf_entry, interp_load_addr = 0;
	retval = elf_entry_point<E>(loc, interpreter, layout.load_bias, &elf_entry, &interp_load_addr);
	if (retval)
		return retval;
	interpreter_hold.reset();
	interp_name_hold.reset();
	phdrs_hold.reset();

	set_binfmt(E::format());
	retval = E::setup_additional_pages(bprm, interpreter != nullptr);
	if (retval < 0) {
		send_sig(SIGKILL, current, 0);
		return retval;
	}
	install_exec_creds(bprm);
	retval = create_elf_tables<E>(bprm, &loc->elf_ex, layout.load_addr, interp_load_addr);
	if (retval < 0) {
		send_sig(SIGKILL, current, 0);
		return retval;
	}
	elf_start_program<E>(bprm, layout, elf_entry);
	return 0;
}

// The old uselib: a library of one loadable segment, mapped where it says,
// readable, writable and executable, with its zero-filled rest after it.
template <typename E>
int load_elf_library_of(struct file *file)
{
	using Phdr = typename E::Phdr;
	typename E::Ehdr h;
	if (kernel_read(file, 0, reinterpret_cast<char *>(&h), sizeof(h)) != static_cast<int>(sizeof(h)))
		return -ENOEXEC;
	if (!E::library_header_ok(&h) || !file->f_op || !file->f_op->mmap)
		return -ENOEXEC;
	const unsigned long size = static_cast<unsigned long>(h.e_phnum) * sizeof(Phdr);
	// At most two headers: the table fits on the stack.
	Phdr phdrs[ELF_LIBRARY_MAX_PHNUM];
	if (kernel_read(file, static_cast<loff_t>(h.e_phoff), reinterpret_cast<char *>(phdrs), size) !=
	    static_cast<int>(size))
		return -ENOEXEC;
	const Phdr *p = nullptr;
	for (unsigned int i = 0; i < h.e_phnum; i++) {
		if (phdrs[i].p_type != PT_LOAD)
			continue;
		if (p)
			return -ENOEXEC;
		p = &phdrs[i];
	}
	if (!p)
		return -ENOEXEC;
	const unsigned long vaddr = p->p_vaddr, filesz = p->p_filesz, memsz = p->p_memsz;
	const unsigned long start = page_start(vaddr);
	const unsigned long mapped =
		vm_mmap(file, start, filesz + page_offset(vaddr), PROTF_READ | PROTF_WRITE | PROTF_EXEC,
			MAPF_PRIVATE | MAPF_FIXED | MAPF_DENYWRITE,
			static_cast<unsigned long>(p->p_offset) - page_offset(vaddr));
	if (mapped != start)
		return static_cast<int>(mapped);
	if (padzero(vaddr + filesz))
		return -EFAULT;
	const unsigned long file_end = page_align(vaddr + filesz);
	const unsigned long bss_end = vaddr + memsz;
	if (bss_end > file_end) {
		const unsigned long got = vm_brk(file_end, bss_end - file_end);
		if (got != file_end)
			return static_cast<int>(got);
	}
	return 0;
}

int load_elf_library(struct file *file)
{
	return load_elf_library_of<Elf64Class>(file);
}

int load_compat_elf_library(struct file *file)
{
	return load_elf_library_of<Elf32Class>(file);
}

int load_elf_binary(struct varno_binprm *bprm)
{
	return load_elf_binary_of<Elf64Class>(bprm);
}

int load_compat_elf_binary(struct varno_binprm *bprm)
{
	return load_elf_binary_of<Elf32Class>(bprm);
}

struct varno_binfmt elf_format = {
	.lh = LIST_HEAD_INIT(elf_format.lh),
	.module = nullptr,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = elf_core_dump,
	.min_coredump = ELF_EXEC_PAGESIZE,
};

// The 32-bit programs' format.
struct varno_binfmt compat_elf_format = {
	.lh = LIST_HEAD_INIT(compat_elf_format.lh),
	.module = nullptr,
	.load_binary = load_compat_elf_binary,
	.load_shlib = load_compat_elf_library,
	.core_dump = compat_elf_core_dump,
	.min_coredump = ELF_EXEC_PAGESIZE,
};

int __init init_elf_binfmt()
{
	register_binfmt(&elf_format);
	return 0;
}

// Registered after elf_format, so searched after it.
int __init init_compat_elf_binfmt()
{
	register_binfmt(&compat_elf_format);
	return 0;
}

} // namespace

// The formats are built in and stay; these take them off the list.
extern "C" void exit_elf_binfmt(void)
{
	unregister_binfmt(&elf_format);
}

extern "C" void exit_compat_elf_binfmt(void)
{
	unregister_binfmt(&compat_elf_format);
}

// After the script format, at the end of the same level.
core_initcall_sync(init_elf_binfmt);
core_initcall_sync(init_compat_elf_binfmt);
