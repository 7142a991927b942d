// The x86 half of function tracing: turns the 5-byte entry call of a
// traced function into a no-op and back, patches code other processors
// are running (a breakpoint covers the first byte while the other four
// change), and the breakpoint handler that makes a half-patched site act
// as a no-op.
//
// The image's text is written through its direct-mapping alias while
// start-up has not yet made it read-only; afterwards, and for module
// text, through the code patcher's private alias (text_poke), so that no
// code mapping is ever made writable. Those writes hold text_mutex.
#include <asm/alternative.h>
#include <asm/cacheflush.h>
#include <asm/nofault.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>

EXPORT_SYMBOL(__fentry__);

extern "C" {
atomic_t modifying_ftrace_code;
unsigned long ftrace_update_func;
int function_trace_stop;
}

namespace {

constexpr u8 INT3_INSN = 0xcc;
constexpr u8 CALL_INSN = 0xe8;
constexpr u8 JMP_INSN = 0xe9;

// One 5-byte instruction as the patcher writes it.
struct Insn {
	unsigned char bytes[MCOUNT_INSN_SIZE];
};

Insn rel32_insn(u8 opcode, unsigned long ip, unsigned long addr)
{
	Insn insn;
	const s32 disp = static_cast<s32>(static_cast<long>(addr) - static_cast<long>(ip + MCOUNT_INSN_SIZE));
	insn.bytes[0] = opcode;
	memcpy(&insn.bytes[1], &disp, sizeof(disp));
	return insn;
}

Insn call_insn(unsigned long ip, unsigned long addr) { return rel32_insn(CALL_INSN, ip, addr); }

bool in_image_text(unsigned long ip)
{
	return ip >= reinterpret_cast<unsigned long>(_text) && ip < reinterpret_cast<unsigned long>(_etext);
}

// Image text that start-up has not yet made read-only is written through
// its direct-mapping alias.
bool writable_through_alias(unsigned long ip)
{
	return in_image_text(ip) && !kernel_set_to_readonly;
}

int write_through_alias(unsigned long ip, const unsigned char *bytes, size_t len)
{
	const unsigned long alias = reinterpret_cast<unsigned long>(__va(__pa_symbol(ip)));
	return probe_kernel_write(reinterpret_cast<void *>(alias), bytes, len) ? -EPERM : 0;
}

// Writes len bytes of code at ip: 0, or -EPERM on a fault.
notrace int ftrace_write(unsigned long ip, const unsigned char *bytes, size_t len)
{
	if (writable_through_alias(ip))
		return write_through_alias(ip, bytes, len);
	if (!mutex_is_locked(&text_mutex))
		return -EPERM;
	text_poke(reinterpret_cast<void *>(ip), bytes, len);
	return 0;
}

// Whether the site holds the expected instruction: compared in line, as
// start-up checks every site of the image before patching it.
bool insn_is(const Insn &cur, const unsigned char *expected)
{
	return __builtin_memcmp(cur.bytes, expected, MCOUNT_INSN_SIZE) == 0;
}

int read_insn(unsigned long ip, Insn *out)
{
	return probe_kernel_read(out->bytes, reinterpret_cast<void *>(ip), MCOUNT_INSN_SIZE) ? -EFAULT : 0;
}

// The direct check-and-write of one site: read its five bytes (a fault
// gives -EFAULT), require them to be `old_code` (-EINVAL), write the new
// ones with `write` (its failure gives -EPERM) and serialise this
// processor's instruction stream.
template <typename Write>
__always_inline int check_and_write(unsigned long ip, const unsigned char *old_code, Write write)
{
	Insn cur;
	if (read_insn(ip, &cur))
		return -EFAULT;
	if (!insn_is(cur, old_code))
		return -EINVAL;
	if (write())
		return -EPERM;
	do_sync_core(nullptr);
	return 0;
}

// Whether the five bytes of a site lie in one page.
bool site_in_one_page(unsigned long ip)
{
	return (ip & ~PAGE_MASK) <= PAGE_SIZE - MCOUNT_INSN_SIZE;
}

// check_and_write of the call to __fentry__ at ip into the no-op, written
// through the image text's alias, for a site within one page: the same
// read (a fault gives -EFAULT), comparison (-EINVAL), write (-EPERM) and
// serialisation, with the five bytes moved as one byte and one word in
// place. A fault on a page stops the first access to it, so a failed
// write has written no more than the byte copy would. What is the same
// for every site (the no-op's bytes, the call's target, the alias's
// distance from the image text) is worked out once per pass.
class ImageSiteNop {
public:
	explicit ImageSiteNop(const unsigned char *nop)
		: nop_head_(nop[0]),
		  fentry_end_(reinterpret_cast<unsigned long>(__fentry__) - MCOUNT_INSN_SIZE),
		  alias_offset_(reinterpret_cast<unsigned long>(__va(__pa_symbol(_text))) -
				reinterpret_cast<unsigned long>(_text))
	{
		memcpy(&nop_tail_, nop + 1, sizeof(nop_tail_));
	}

	__always_inline int operator()(unsigned long ip) const
	{
		const auto *site = reinterpret_cast<const unsigned char *>(ip);
		u8 op;
		u32 disp;
		if (!kernel_load_nofault(&op, site) || !kernel_load_nofault(&disp, site + 1))
			return -EFAULT;
		// The call's displacement counts from the end of the site.
		if (op != CALL_INSN || disp != static_cast<u32>(fentry_end_ - ip))
			return -EINVAL;
		auto *alias = reinterpret_cast<unsigned char *>(ip + alias_offset_);
		if (!kernel_store_nofault(alias, nop_head_) || !kernel_store_nofault(alias + 1, nop_tail_))
			return -EPERM;
		u32 eax = 1, ebx, ecx = 0, edx;
		native_cpuid(&eax, &ebx, &ecx, &edx);
		return 0;
	}

private:
	u8 nop_head_;
	u32 nop_tail_;
	unsigned long fentry_end_;
	unsigned long alias_offset_;
};

int add_break(unsigned long ip, const unsigned char *old_code)
{
	Insn cur;
	if (read_insn(ip, &cur))
		return -EFAULT;
	if (!insn_is(cur, old_code))
		return -EINVAL;
	const unsigned char brk = INT3_INSN;
	return ftrace_write(ip, &brk, 1);
}

} // namespace

extern "C" {

const unsigned char *ftrace_nop_replace(void)
{
	return ideal_nops[NOP_ATOMIC5];
}

// A direct check-and-write, for code no other processor runs yet (start-up,
// a module being loaded).
int ftrace_modify_code_direct(unsigned long ip, const unsigned char *old_code, const unsigned char *new_code)
{
	MutexGuard guard(DeferLock{});
	if (!writable_through_alias(ip))
		guard.lock(text_mutex);
	return check_and_write(ip, old_code, [&] { return ftrace_write(ip, new_code, MCOUNT_INSN_SIZE); });
}

int ftrace_make_nop(struct module *, struct dyn_ftrace *rec, unsigned long addr)
{
	// Only the conversion of the compiler's call to __fentry__ takes this
	// path; a trampoline call is removed by the batch update.
	if (addr != reinterpret_cast<unsigned long>(__fentry__)) {
		WARN_ONCE(1, "invalid use of ftrace_make_nop");
		return -EINVAL;
	}
	const Insn old = call_insn(rec->ip, addr);
	return ftrace_modify_code_direct(rec->ip, old.bytes, ftrace_nop_replace());
}

// Start-up's conversion of a block of the image's call sites: for each
// record in order, what ftrace_make_nop does with __fentry__ (the same
// check-and-write of the same bytes), in one pass without the layers a
// single conversion goes through, as the image has thousands of sites and
// nothing else runs yet; a site within one page moves its bytes in place
// rather than through the fault-safe copy. A site outside the image text, or text already
// read-only, takes ftrace_make_nop itself. Answers how many records were
// converted; a failure stops the pass with its error in *err, and the
// record that failed is the next one.
int ftrace_make_nops_direct(struct dyn_ftrace *recs, int count, int *err)
{
	const auto fentry = reinterpret_cast<unsigned long>(__fentry__);
	const unsigned char *nop = ftrace_nop_replace();
	const ImageSiteNop nop_site_in_place(nop);
	// Nothing the pass does makes the image text read-only: the test is
	// made once.
	const bool before_readonly = !kernel_set_to_readonly;
	for (int i = 0; i < count; i++) {
		const unsigned long ip = recs[i].ip;
		const bool through_alias = before_readonly && in_image_text(ip);
		int ret;
		if (through_alias && site_in_one_page(ip)) {
			ret = nop_site_in_place(ip);
		} else if (through_alias) {
			const Insn old = call_insn(ip, fentry);
			ret = check_and_write(ip, old.bytes, [&] { return write_through_alias(ip, nop, MCOUNT_INSN_SIZE); });
		} else {
			ret = ftrace_make_nop(nullptr, &recs[i], fentry);
		}
		if (ret) {
			*err = ret;
			return i;
		}
	}
	*err = 0;
	return count;
}

int ftrace_make_call(struct dyn_ftrace *rec, unsigned long addr)
{
	const Insn call = call_insn(rec->ip, addr);
	return ftrace_modify_code_direct(rec->ip, ftrace_nop_replace(), call.bytes);
}

int ftrace_modify_call(struct dyn_ftrace *, unsigned long, unsigned long)
{
	WARN_ON(1);
	return -EINVAL;
}

// Every online processor serialises its instruction stream; start-up runs
// this with interrupts off, and the cross-processor call needs them on.
void run_sync(void)
{
	const bool irqs_were_off = irqs_disabled();
	if (irqs_were_off)
		local_irq_enable();
	on_each_cpu(do_sync_core, nullptr, 1);
	if (irqs_were_off)
		local_irq_disable(); // back off, as start-up had them
}

// First look at a breakpoint trap while the tracer patches: a trap on a
// call site (or on the trampoline site being changed) resumes after the
// site, so the half-written instruction acts as a no-op.
notrace int ftrace_int3_handler(struct pt_regs *regs)
{
	if (WARN_ON_ONCE(!regs))
		return 0;
	const unsigned long ip = regs->ip - 1;
	if (!ftrace_location(ip) && ip != READ_ONCE(ftrace_update_func))
		return 0;
	regs->ip += MCOUNT_INSN_SIZE - 1;
	return 1;
}

// Live patch of one trampoline call site: breakpoint, tail, head.
int update_ftrace_func(unsigned long ip, const unsigned char *new_code)
{
	Insn old;
	memcpy(old.bytes, reinterpret_cast<void *>(ip), MCOUNT_INSN_SIZE);
	WRITE_ONCE(ftrace_update_func, ip);
	// The handler must see which site changes before it sees the count.
	smp_wmb();
	atomic_inc(&modifying_ftrace_code);

	int ret = add_break(ip, old.bytes);
	if (!ret) {
		run_sync();
		ret = ftrace_write(ip + 1, new_code + 1, MCOUNT_INSN_SIZE - 1);
		if (ret) {
			// Put the old instruction back together.
			if (ftrace_write(ip, old.bytes, 1))
				panic("ftrace: could not remove the breakpoint at %p", reinterpret_cast<void *>(ip));
		} else {
			run_sync();
			if (ftrace_write(ip, new_code, 1))
				panic("ftrace: could not complete the call at %p", reinterpret_cast<void *>(ip));
		}
	}
	run_sync();
	atomic_dec(&modifying_ftrace_code);
	return ret;
}

int ftrace_update_ftrace_func(ftrace_func_t func)
{
	const auto target = reinterpret_cast<unsigned long>(func);
	auto ip = reinterpret_cast<unsigned long>(ftrace_call);
	const Insn call = call_insn(ip, target);
	int ret = update_ftrace_func(ip, call.bytes);
	ip = reinterpret_cast<unsigned long>(ftrace_regs_call);
	const Insn regs_call = call_insn(ip, target);
	const int ret2 = update_ftrace_func(ip, regs_call.bytes);
	return ret ? ret : ret2;
}

} // extern "C"

namespace {

enum class Pass { AddBreakpoints, UpdateCode, RemoveBreakpoints };

const char *pass_name(Pass pass)
{
	switch (pass) {
	case Pass::AddBreakpoints:
		return "adding breakpoints";
	case Pass::UpdateCode:
		return "updating code";
	case Pass::RemoveBreakpoints:
		break;
	}
	return "removing breakpoints";
}

int add_breakpoints(struct dyn_ftrace *rec, int enable)
{
	const int action = ftrace_test_record(rec, enable);
	switch (action) {
	case FTRACE_UPDATE_MAKE_CALL:
		return add_break(rec->ip, ftrace_nop_replace());
	case FTRACE_UPDATE_MODIFY_CALL:
	case FTRACE_UPDATE_MAKE_NOP: {
		const Insn cur = call_insn(rec->ip, ftrace_get_addr_curr(rec));
		return add_break(rec->ip, cur.bytes);
	}
	default:
		return 0;
	}
}

int update_tail(struct dyn_ftrace *rec, int enable)
{
	switch (ftrace_test_record(rec, enable)) {
	case FTRACE_UPDATE_MAKE_CALL:
	case FTRACE_UPDATE_MODIFY_CALL: {
		const Insn call = call_insn(rec->ip, ftrace_get_addr_new(rec));
		return ftrace_write(rec->ip + 1, call.bytes + 1, MCOUNT_INSN_SIZE - 1);
	}
	case FTRACE_UPDATE_MAKE_NOP:
		return ftrace_write(rec->ip + 1, ftrace_nop_replace() + 1, MCOUNT_INSN_SIZE - 1);
	default:
		return 0;
	}
}

int finish_update(struct dyn_ftrace *rec, int enable)
{
	switch (ftrace_update_record(rec, enable)) {
	case FTRACE_UPDATE_MAKE_CALL:
	case FTRACE_UPDATE_MODIFY_CALL: {
		const unsigned char head = CALL_INSN;
		return ftrace_write(rec->ip, &head, 1);
	}
	case FTRACE_UPDATE_MAKE_NOP:
		return ftrace_write(rec->ip, ftrace_nop_replace(), 1);
	default:
		return 0;
	}
}

// After a failed pass: every site that still has a breakpoint gets back
// a whole instruction, or the system stops.
void remove_breakpoint(struct dyn_ftrace *rec)
{
	Insn cur;
	if (read_insn(rec->ip, &cur))
		panic("ftrace: cannot read the site %p", reinterpret_cast<void *>(rec->ip));
	if (cur.bytes[0] != INT3_INSN)
		return;
	const unsigned char *nop = ftrace_nop_replace();
	unsigned char head;
	const Insn to_new = call_insn(rec->ip, ftrace_get_addr_new(rec));
	const Insn to_cur = call_insn(rec->ip, ftrace_get_addr_curr(rec));
	if (memcmp(cur.bytes + 1, nop + 1, MCOUNT_INSN_SIZE - 1) == 0)
		head = nop[0];
	else if (memcmp(cur.bytes + 1, to_new.bytes + 1, MCOUNT_INSN_SIZE - 1) == 0 ||
		 memcmp(cur.bytes + 1, to_cur.bytes + 1, MCOUNT_INSN_SIZE - 1) == 0)
		head = CALL_INSN;
	else
		panic("ftrace: cannot remove the breakpoint at %p", reinterpret_cast<void *>(rec->ip));
	if (ftrace_write(rec->ip, &head, 1))
		panic("ftrace: cannot remove the breakpoint at %p", reinterpret_cast<void *>(rec->ip));
}

} // namespace

extern "C" {

void ftrace_replace_code(int enable)
{
	int count = 0;
	Pass pass = Pass::AddBreakpoints;
	struct dyn_ftrace *failed = nullptr;
	int ret = 0;

	for (auto *iter = ftrace_rec_iter_start(); iter; iter = ftrace_rec_iter_next(iter)) {
		struct dyn_ftrace *rec = ftrace_rec_iter_record(iter);
		ret = add_breakpoints(rec, enable);
		if (ret) {
			failed = rec;
			break;
		}
		count++;
	}
	if (!ret) {
		run_sync();
		pass = Pass::UpdateCode;
		for (auto *iter = ftrace_rec_iter_start(); iter; iter = ftrace_rec_iter_next(iter)) {
			struct dyn_ftrace *rec = ftrace_rec_iter_record(iter);
			ret = update_tail(rec, enable);
			if (ret) {
				failed = rec;
				break;
			}
		}
	}
	if (!ret) {
		run_sync();
		pass = Pass::RemoveBreakpoints;
		for (auto *iter = ftrace_rec_iter_start(); iter; iter = ftrace_rec_iter_next(iter)) {
			struct dyn_ftrace *rec = ftrace_rec_iter_record(iter);
			ret = finish_update(rec, enable);
			if (ret) {
				failed = rec;
				break;
			}
		}
	}
	if (!ret) {
		run_sync();
		return;
	}

	printk(KERN_WARNING "ftrace: Failed on %s (%d):\n", pass_name(pass), count);
	ftrace_bug(ret, failed->ip);
	for (auto *iter = ftrace_rec_iter_start(); iter; iter = ftrace_rec_iter_next(iter))
		remove_breakpoint(ftrace_rec_iter_record(iter));
	run_sync();
}

void arch_ftrace_update_code(int command)
{
	// Every write below goes through the code patcher's alias.
	MutexGuard guard(text_mutex);
	atomic_inc(&modifying_ftrace_code);
	ftrace_modify_all_code(command);
	atomic_dec(&modifying_ftrace_code);
}

// Code mappings stay read-only: every write after start-up goes through
// text_poke's private alias.
int ftrace_arch_code_modify_prepare(void)
{
	return 0;
}

int ftrace_arch_code_modify_post_process(void)
{
	return 0;
}

int __init ftrace_dyn_arch_init(void)
{
	return 0;
}

// This architecture has no statistics of its own for dyn_ftrace_total_info.
int ftrace_arch_read_dyn_info(char *, int)
{
	return 0;
}

} // extern "C"

// ---- Function graph -------------------------------------------------------------------

namespace {

Insn jmp_insn(unsigned long ip, unsigned long addr) { return rel32_insn(JMP_INSN, ip, addr); }

// Reads the word at slot and stores val there; false when either access
// faulted (the slot then keeps what it had).
notrace bool exchange_slot(unsigned long *slot, unsigned long val, unsigned long *old)
{
	unsigned long prev = 0;
	int faulted;
	asm volatile("	xorl %k[faulted], %k[faulted]\n"
		     "1:	movq (%[slot]), %[prev]\n"
		     "2:	movq %[val], (%[slot])\n"
		     "	jmp 4f\n"
		     "3:	movl $1, %k[faulted]\n"
		     "4:\n" EX_TABLE_ENTRY(1b, 3b) EX_TABLE_ENTRY(2b, 3b)
		     : [prev] "+&r"(prev), [faulted] "=&r"(faulted)
		     : [slot] "r"(slot), [val] "r"(val)
		     : "memory");
	*old = prev;
	return !faulted;
}

} // namespace

extern "C" {

// The jump at ftrace_graph_call goes to the graph trampoline, or (a
// displacement of 0) falls into ftrace_stub.
int ftrace_enable_ftrace_graph_caller(void)
{
	const auto ip = reinterpret_cast<unsigned long>(ftrace_graph_call);
	const Insn jmp = jmp_insn(ip, reinterpret_cast<unsigned long>(ftrace_graph_caller));
	return update_ftrace_func(ip, jmp.bytes);
}

int ftrace_disable_ftrace_graph_caller(void)
{
	const auto ip = reinterpret_cast<unsigned long>(ftrace_graph_call);
	const Insn jmp = jmp_insn(ip, ip + MCOUNT_INSN_SIZE);
	return update_ftrace_func(ip, jmp.bytes);
}

// Hooks the return of the function whose call site is self_addr: its
// return address (at parent) goes on the task's return stack and the slot
// then points at return_to_handler. The stack entry is taken before the
// entry hook runs, so that a refused push never leaves an entry record
// without its return.
notrace void prepare_ftrace_return(unsigned long *parent, unsigned long self_addr, unsigned long frame_pointer)
{
	struct task_struct *task = current;
	if (unlikely(atomic_read(&task->tracing_graph_pause)))
		return;
	unsigned long old;
	if (unlikely(!exchange_slot(parent, reinterpret_cast<unsigned long>(return_to_handler), &old))) {
		ftrace_graph_stop();
		WARN_ON(1);
		return;
	}
	struct ftrace_graph_ent trace;
	trace.func = self_addr;
	if (ftrace_push_return_trace(old, self_addr, &trace.depth, frame_pointer) == -EBUSY) {
		*parent = old;
		return;
	}
	if (!ftrace_graph_entry(&trace)) {
		task->curr_ret_stack = trace.depth - 1;
		*parent = old;
	}
}

} // extern "C"
