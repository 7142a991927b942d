// Legacy 32-bit x86 programs and shared libraries in the a.out format:
// recognised by their 32-byte header, loaded into a fresh 32-bit address
// space and started in 32-bit mode; their core dumps are written in the
// a.out core layout (a struct user32 page, then the data and stack areas).
//
// The header checks, the layouts of the four magics and the core areas
// are fs/binfmt_aout_rules.h's.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/user32.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/personality.h>
#include <uapi/varno/resource.h>
#include <varno/binfmts.h>
#include <varno/coredump.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include "refs.h"
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "binfmt_aout_rules.h"

using namespace aout_rules;

namespace {

extern struct varno_binfmt aout_format;

// The top of a 32-bit program's stack: 3 GiB with that personality bit,
// else just below the last page of the 4 GiB space.
constexpr unsigned long stack_top_3gb = 0xc0000000UL;
constexpr unsigned long stack_top_4gb = 0xffffe000UL;
// Fixed, private, deny-write executable-image mappings below 4 GiB.
constexpr unsigned long image_map_flags = MAPF_FIXED | MAPF_PRIVATE | MAPF_DENYWRITE | MAPF_EXECUTABLE | MAPF_32BIT;
static_assert(image_map_flags == 0x1852);
constexpr unsigned long library_map_flags = MAPF_FIXED | MAPF_PRIVATE | MAPF_DENYWRITE | MAPF_32BIT;
static_assert(library_map_flags == 0x852);
constexpr unsigned long prot_all = PROTF_READ | PROTF_WRITE | PROTF_EXEC;

bool bad_addr(unsigned long addr)
{
	return addr >= static_cast<unsigned long>(-4095L);
}

u64 file_size(struct file *file)
{
	return static_cast<u64>(i_size_read(file_inode(file)));
}

bool mappable(struct file *file)
{
	return file->f_op && file->f_op->mmap;
}

// Past the point of no return, a failure leaves a half-built image: the
// task is killed.
int kill_on_failure(long err)
{
	send_sig(SIGKILL, current, 0);
	return static_cast<int>(err);
}

// Loads text and data where the header's magic says; 0 or the failure.
int load_image(struct varno_binprm *bprm, const exec &ex, const layout &l)
{
	const unsigned long text_data = static_cast<unsigned long>(ex.a_text) + ex.a_data;
	if (magic_of(ex) == OMAGIC) {
		unsigned long addr = vm_brk(0, text_data);
		if (addr)
			return kill_on_failure(static_cast<long>(addr));
		long ret = read_code(bprm->file, 0, 32, text_data);
		if (ret < 0)
			return kill_on_failure(ret);
		return 0;
	}
	// Text at an offset that is not page-aligned cannot be mapped: it is
	// read instead (NMAGIC and ZMAGIC always).
	if (!mappable(bprm->file) || (l.text_offset & (page_size - 1))) {
		(void)vm_brk(l.text_addr, text_data);
		(void)read_code(bprm->file, l.text_addr, l.text_offset, text_data);
		return 0;
	}
	unsigned long addr = vm_mmap(bprm->file, l.text_addr, ex.a_text, PROTF_READ | PROTF_EXEC, image_map_flags,
				     l.text_offset);
	if (addr != l.text_addr)
		return kill_on_failure(static_cast<long>(addr));
	addr = vm_mmap(bprm->file, l.data_addr, ex.a_data, prot_all, image_map_flags, l.text_offset + ex.a_text);
	if (addr != l.data_addr)
		return kill_on_failure(static_cast<long>(addr));
	return 0;
}

// The initial stack below the strings at p: argc, the addresses of the
// argument and environment arrays, then the arrays themselves, 32-bit
// words. The new stack pointer, or 0 when a store failed.
unsigned long create_aout_tables(struct varno_binprm *bprm, unsigned long p)
{
	struct mm_struct *mm = current->mm;
	auto *sp = reinterpret_cast<u32 __user *>(p & ~3UL);
	const int argc = bprm->argc, envc = bprm->envc;
	sp -= envc + 1;
	u32 __user *envp = sp;
	sp -= argc + 1;
	u32 __user *argv = sp;
	int err = 0;
	err |= put_user(static_cast<u32>(reinterpret_cast<unsigned long>(envp)), --sp);
	err |= put_user(static_cast<u32>(reinterpret_cast<unsigned long>(argv)), --sp);
	err |= put_user(static_cast<u32>(argc), --sp);

	auto walk = [&](int n, u32 __user *array) {
		for (int i = 0; i < n; i++) {
			err |= put_user(static_cast<u32>(p), array++);
			long len = strnlen_user(reinterpret_cast<const char __user *>(p), MAX_ARG_STRLEN);
			if (len <= 0) {
				err = -EFAULT;
				return;
			}
			p += static_cast<unsigned long>(len);
		}
		err |= put_user(0U, array);
	};
	mm->arg_start = p;
	walk(argc, argv);
	mm->arg_end = mm->env_start = p;
	walk(envc, envp);
	mm->env_end = p;
	return err ? 0 : reinterpret_cast<unsigned long>(sp);
}

int load_aout_binary(struct varno_binprm *bprm)
{
	exec ex;
	memcpy(&ex, bprm->buf, sizeof(ex));
	if (!program_header_ok(ex, file_size(bprm->file)) || !image_fits_32bit(ex))
		return -ENOEXEC;
	const unsigned long rlim_data = rlimit(RLIMIT_DATA);
	if (rlim_data != RLIM_INFINITY && static_cast<unsigned long>(ex.a_data) + ex.a_bss > rlim_data)
		return -ENOMEM;
	const layout l = layout_of(ex);

	// The point of no return.
	int retval = flush_old_exec(bprm);
	if (retval)
		return retval;
	// The default personality (0) in place of any other.
	if (current->personality)
		current->personality = 0;
	set_personality_ia32(false);
	// a.out programs predate no-execute pages: their text is read into
	// anonymous memory (NMAGIC, ZMAGIC, OMAGIC) that must run, as an ELF
	// program without a stack marking runs with readable memory executable.
	current->personality |= READ_IMPLIES_EXEC;
	setup_new_exec(bprm);

	struct pt_regs *regs = current_pt_regs();
	regs->cs = 0x23;
	regs->r8 = regs->r9 = regs->r10 = regs->r11 = 0;
	regs->r12 = regs->r13 = regs->r14 = regs->r15 = 0;

	struct mm_struct *mm = current->mm;
	mm->start_code = l.text_addr;
	mm->end_code = l.text_addr + ex.a_text;
	mm->start_data = l.data_addr;
	mm->end_data = l.data_addr + ex.a_data;
	mm->start_brk = l.bss_addr;
	mm->brk = l.bss_addr + ex.a_bss;

	const unsigned long stack_top = (current->personality & ADDR_LIMIT_3GB) ? stack_top_3gb : stack_top_4gb;
	retval = setup_arg_pages(bprm, stack_top, EXSTACK_DEFAULT);
	if (retval < 0)
		return kill_on_failure(retval);
	install_exec_creds(bprm);

	retval = load_image(bprm, ex, l);
	if (retval)
		return retval;

	set_binfmt(&aout_format);
	const unsigned long brk_start = page_align(mm->start_brk), brk_end = page_align(mm->brk);
	if (brk_end > brk_start) {
		unsigned long addr = vm_brk(brk_start, brk_end - brk_start);
		if (bad_addr(addr))
			return kill_on_failure(static_cast<long>(addr));
	}

	const unsigned long sp = create_aout_tables(bprm, bprm->p);
	if (!sp)
		return kill_on_failure(-EFAULT);
	mm->start_stack = sp;
	start_thread_ia32(regs, ex.a_entry, static_cast<u32>(sp));
	regs->r8 = regs->r9 = regs->r10 = regs->r11 = 0;
	regs->r12 = regs->r13 = regs->r14 = regs->r15 = 0;
	return 0;
}

int load_aout_library(struct file *file)
{
	exec ex;
	if (kernel_read(file, 0, reinterpret_cast<char *>(&ex), sizeof(ex)) != static_cast<int>(sizeof(ex)))
		return -ENOEXEC;
	if (!library_header_ok(ex, file_size(file)) || !image_fits_32bit(ex))
		return -ENOEXEC;
	const unsigned long start = ex.a_entry & ~static_cast<unsigned long>(page_size - 1);
	const unsigned long text_data = static_cast<unsigned long>(ex.a_text) + ex.a_data;
	if (magic_of(ex) == ZMAGIC) {
		// Text at offset 1024: read, not mapped.
		unsigned long addr = vm_brk(start, text_data + ex.a_bss);
		if (bad_addr(addr))
			return static_cast<int>(addr);
		long ret = read_code(file, start, 1024, text_data);
		return ret < 0 ? static_cast<int>(ret) : 0;
	}
	unsigned long addr = vm_mmap(file, start, text_data, prot_all, library_map_flags, 0);
	if (addr != start)
		return static_cast<int>(addr);
	const unsigned long mapped_end = page_align(text_data);
	if (text_data + ex.a_bss > mapped_end) {
		const unsigned long bss = start + mapped_end;
		addr = vm_brk(bss, text_data + ex.a_bss - mapped_end);
		if (addr != bss)
			return static_cast<int>(addr);
	}
	return 0;
}

// Writes one user area page by page through a kernel page; false at the
// first page that cannot be read or written.
bool dump_user_area(struct coredump_params *cprm, unsigned long start, unsigned long pages, void *bounce)
{
	for (unsigned long i = 0; i < pages; i++) {
		if (copy_from_user(bounce, reinterpret_cast<const void __user *>(start + i * page_size), page_size))
			return false;
		if (!dump_emit(cprm, bounce, page_size))
			return false;
	}
	return true;
}

int aout_core_dump(struct coredump_params *cprm)
{
	auto *dump = static_cast<struct user32 *>(kzalloc(sizeof(struct user32), GFP_KERNEL));
	if (!dump)
		return 1;
	KmallocRef dump_hold(dump);
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	const struct pt_regs *regs = cprm->regs;

	memcpy(dump->u_comm, tsk->comm, TASK_COMM_LEN);
	dump->magic = CMAGIC;
	const core_areas a = core_areas_for(mm->end_code, mm->brk, regs->sp, cprm->limit);
	dump->start_stack = a.start_stack;
	dump->u_tsize = a.tsize;
	dump->u_dsize = a.dsize;
	dump->u_ssize = a.ssize;
	aout_dump_debugregs(dump);
	dump->u_fpvalid = 0;

	struct user_regs_struct32 &r = dump->regs;
	r.ebx = static_cast<u32>(regs->bx);
	r.ecx = static_cast<u32>(regs->cx);
	r.edx = static_cast<u32>(regs->dx);
	r.esi = static_cast<u32>(regs->si);
	r.edi = static_cast<u32>(regs->di);
	r.ebp = static_cast<u32>(regs->bp);
	r.eax = static_cast<u32>(regs->ax);
	r.ds = tsk->thread.ds;
	r.es = tsk->thread.es;
	r.fs = static_cast<u16>(savesegment<segment_register::fs>());
	r.gs = static_cast<u16>(savesegment<segment_register::gs>());
	r.orig_eax = static_cast<u32>(regs->orig_ax);
	r.eip = static_cast<u32>(regs->ip);
	r.cs = static_cast<u16>(regs->cs);
	r.eflags = static_cast<u32>(regs->flags);
	r.esp = static_cast<u32>(regs->sp);
	r.ss = static_cast<u16>(regs->ss);

	if (!dump_emit(cprm, dump, sizeof(*dump)) || !dump_skip(cprm, page_size - sizeof(*dump)))
		return 1;
	void *bounce = kmalloc(page_size, GFP_KERNEL);
	if (!bounce)
		return 1;
	KmallocRef bounce_hold(bounce);
	if (a.dsize && !dump_user_area(cprm, static_cast<unsigned long>(a.tsize) * page_size, a.dsize, bounce))
		return 1;
	if (a.ssize)
		(void)dump_user_area(cprm, a.start_stack, a.ssize, bounce);
	return 1;
}

struct varno_binfmt aout_format = {
	.lh = LIST_HEAD_INIT(aout_format.lh),
	.module = nullptr,
	.load_binary = load_aout_binary,
	.load_shlib = load_aout_library,
	.core_dump = aout_core_dump,
	.min_coredump = page_size,
};

} // namespace

extern "C" int __init init_aout_binfmt(void)
{
	__register_binfmt(&aout_format, 0);
	return 0;
}

extern "C" void exit_aout_binfmt(void)
{
	unregister_binfmt(&aout_format);
}

device_initcall(init_aout_binfmt);
