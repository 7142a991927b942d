// The x86 side of process tracing: the register sets and the user area
// as debuggers see them, the architecture's requests, single-stepping and
// the tracing work on system-call entry and exit.
#include <trace/events/syscalls.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/regset.h>
#include <asm/fpu/xstate.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/user32.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/audit_classes.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <varno/audit.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hw_breakpoint.h>
#include <varno/export.h>
#include <varno/memory.h>
#include <varno/ptrace.h>
#include <uapi/varno/elf.h>
#include <varno/regset.h>
#include <varno/sched/signal.h>
#include <varno/seccomp.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/types.h>
#include <varno/uaccess.h>
#include <uapi/asm/ldt.h>

static void set_xstate_regset_count(unsigned int words);

extern "C" {
// Copied into the software-reserved bytes of every extended-state read;
// the first word holds the enabled mask.
u64 xstate_fx_sw_bytes[6];
// Entries of the extended-state view, in 64-bit words.
unsigned int regset_xstate_words;

void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
	regset_xstate_words = size / sizeof(u64);
	set_xstate_regset_count(regset_xstate_words);
	xstate_fx_sw_bytes[0] = xstate_mask;
}
}

// The 64-bit general registers as debuggers and core files see them: the
// register frame's words in its order, then the segment bases and the data
// segment selectors.
struct user_regs_struct {
	unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8;
	unsigned long ax, cx, dx, si, di, orig_ax, ip, cs, flags, sp, ss;
	unsigned long fs_base, gs_base, ds, es, fs, gs;
};
static_assert(sizeof(user_regs_struct) == 216);
static_assert(__builtin_offsetof(user_regs_struct, orig_ax) == 120);
static_assert(__builtin_offsetof(user_regs_struct, cs) == 136 && __builtin_offsetof(user_regs_struct, flags) == 144);
static_assert(__builtin_offsetof(user_regs_struct, sp) == 152 && __builtin_offsetof(user_regs_struct, ss) == 160);
static_assert(__builtin_offsetof(user_regs_struct, fs_base) == 168 && __builtin_offsetof(user_regs_struct, gs_base) == 176);
static_assert(__builtin_offsetof(user_regs_struct, ds) == 184 && __builtin_offsetof(user_regs_struct, es) == 192);
static_assert(__builtin_offsetof(user_regs_struct, fs) == 200 && __builtin_offsetof(user_regs_struct, gs) == 208);
static_assert(__builtin_offsetof(user_regs_struct, r15) == __builtin_offsetof(pt_regs, r15) &&
	      __builtin_offsetof(user_regs_struct, ss) == __builtin_offsetof(pt_regs, ss));

namespace {

// The user area word peeks and pokes address: the register block, then
// fields that read as zero, then the debug registers.
constexpr unsigned long USER_AREA_SIZE = 928;
constexpr unsigned long USER_DEBUGREG_OFFSET = 848;
constexpr unsigned long USER_DEBUGREG_END = 904;

constexpr unsigned long OFF_CS = __builtin_offsetof(user_regs_struct, cs);
constexpr unsigned long OFF_SS = __builtin_offsetof(user_regs_struct, ss);
constexpr unsigned long OFF_FLAGS = __builtin_offsetof(user_regs_struct, flags);
constexpr unsigned long OFF_FS_BASE = __builtin_offsetof(user_regs_struct, fs_base);
constexpr unsigned long OFF_GS_BASE = __builtin_offsetof(user_regs_struct, gs_base);
constexpr unsigned long OFF_DS = __builtin_offsetof(user_regs_struct, ds);
constexpr unsigned long OFF_ES = __builtin_offsetof(user_regs_struct, es);
constexpr unsigned long OFF_FS = __builtin_offsetof(user_regs_struct, fs);
constexpr unsigned long OFF_GS = __builtin_offsetof(user_regs_struct, gs);

// The flags a debugger may change: CF, PF, AF, ZF, SF, TF, DF, OF, NT, RF, AC.
constexpr unsigned long FLAG_MASK = 0x54DD5;
constexpr unsigned long TASK_SIZE_64 = 0x7ffffffff000UL;
constexpr unsigned short FS_TLS_SEL = 0x63;
constexpr unsigned short GS_TLS_SEL = 0x6b;
constexpr int ARCH_SET_GS = 0x1001;
constexpr int ARCH_SET_FS = 0x1002;
constexpr unsigned short USER_CS = 0x33;

}

namespace {

unsigned long tls_base(const struct desc_struct *d)
{
	return ((d->raw >> 16) & 0xffffff) | (((d->raw >> 56) & 0xff) << 24);
}

// A register's slot in the saved user frame, by its user_regs_struct offset.
unsigned long &frame_slot(struct task_struct *task, unsigned long offset)
{
	return *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(task_pt_regs(task)) + offset);
}

bool is_selector(unsigned long offset)
{
	return offset == OFF_CS || offset == OFF_SS || offset == OFF_DS || offset == OFF_ES || offset == OFF_FS ||
	       offset == OFF_GS;
}

unsigned long get_segment_reg(struct task_struct *task, unsigned long offset)
{
	const bool live = task == current;
	unsigned int seg;
	switch (offset) {
	case OFF_FS: seg = live ? savesegment<segment_register::fs>() : task->thread.fsindex; break;
	case OFF_GS: seg = live ? savesegment<segment_register::gs>() : task->thread.gsindex; break;
	case OFF_DS: seg = live ? savesegment<segment_register::ds>() : task->thread.ds; break;
	case OFF_ES: seg = live ? savesegment<segment_register::es>() : task->thread.es; break;
	default: seg = static_cast<unsigned int>(frame_slot(task, offset)); break;
	}
	return seg & 0xffff;
}

// A selector write of fs or gs that only restates what a base write chose
// (the TLS selector with a base of its own, or none once the base is
// gone) leaves the selector as it is.
void set_base_selector(unsigned short &index, unsigned long base, u16 tls_selector, u16 value)
{
	if ((value == tls_selector && index == 0 && base != 0) || (value == 0 && index == tls_selector && base == 0))
		return;
	index = value;
}

// Selectors a tracer writes take effect when the stopped tracee next runs
// (the switch loads them): the tracee is never the caller.
int set_segment_reg(struct task_struct *task, unsigned long offset, u16 value)
{
	if (value && (value & 3) != 3)
		return -EIO;
	struct thread_struct *t = &task->thread;
	switch (offset) {
	case OFF_FS: set_base_selector(t->fsindex, t->fs, FS_TLS_SEL, value); break;
	case OFF_GS: set_base_selector(t->gsindex, t->gs, GS_TLS_SEL, value); break;
	case OFF_DS: t->ds = value; break;
	case OFF_ES: t->es = value; break;
	case OFF_CS:
	case OFF_SS:
		if (!value)
			return -EIO;
		// A 64-bit task keeps the code and stack selectors it has.
		if (test_tsk_thread_flag(task, TIF_IA32))
			frame_slot(task, offset) = value;
		break;
	}
	return 0;
}

// The fs or gs base: the task's own, else that of the TLS entry its
// selector names.
unsigned long get_segment_base(struct task_struct *task, unsigned long base, unsigned long selector,
			       u16 tls_selector, unsigned int tls_entry)
{
	if (base)
		return base;
	return selector == tls_selector ? tls_base(&task->thread.tls_array[tls_entry]) : 0;
}

int set_segment_base(struct task_struct *task, unsigned long base, int code, unsigned long value)
{
	if (value >= TASK_SIZE_64)
		return -EIO;
	if (base != value)
		return static_cast<int>(do_arch_prctl(task, code, value));
	return 0;
}

unsigned long get_flags(struct task_struct *task)
{
	unsigned long flags = task_pt_regs(task)->flags;
	if (test_tsk_thread_flag(task, TIF_FORCED_TF))
		flags &= ~X86_EFLAGS_TF;
	return flags;
}

void set_flags(struct task_struct *task, unsigned long value)
{
	struct pt_regs *regs = task_pt_regs(task);
	if (value & X86_EFLAGS_TF)
		clear_tsk_thread_flag(task, TIF_FORCED_TF);
	else if (test_tsk_thread_flag(task, TIF_FORCED_TF))
		value |= X86_EFLAGS_TF;
	regs->flags = (regs->flags & ~FLAG_MASK) | (value & FLAG_MASK);
}

unsigned long getreg(struct task_struct *task, unsigned long offset)
{
	if (is_selector(offset))
		return get_segment_reg(task, offset);
	switch (offset) {
	case OFF_FLAGS:
		return get_flags(task);
	case OFF_FS_BASE:
		return get_segment_base(task, task->thread.fs, get_segment_reg(task, OFF_FS), FS_TLS_SEL, 0);
	case OFF_GS_BASE:
		return get_segment_base(task, task->thread.gs, get_segment_reg(task, OFF_GS), GS_TLS_SEL, 1);
	default:
		return frame_slot(task, offset);
	}
}

int putreg(struct task_struct *task, unsigned long offset, unsigned long value)
{
	if (is_selector(offset))
		return set_segment_reg(task, offset, static_cast<u16>(value));
	switch (offset) {
	case OFF_FLAGS:
		set_flags(task, value);
		return 0;
	case OFF_FS_BASE:
		return set_segment_base(task, task->thread.fs, ARCH_SET_FS, value);
	case OFF_GS_BASE:
		return set_segment_base(task, task->thread.gs, ARCH_SET_GS, value);
	default:
		frame_slot(task, offset) = value;
		return 0;
	}
}

// The debug registers: slots 0-3 are breakpoint events of the traced task
// (created on first use, disabled until DR7 enables them), DR6 is the
// virtual status the hits set, DR7 the last control value accepted.
namespace {

// DR7 bits 10-15 are reserved.
constexpr unsigned long DR_CONTROL_RESERVED = 0xFC00;

// A hit of one of the tracer's breakpoints: its bit in the virtual DR6
// asks the debug handler for the tracer's signal.
void ptrace_triggered(struct perf_event *bp, struct perf_sample_data *, struct pt_regs *)
{
	struct thread_struct *thread = &current->thread;
	for (int i = 0; i < HBP_NUM; i++) {
		if (thread->ptrace_bps[i] == bp) {
			thread->debugreg6 |= DR_TRAP0 << i;
			break;
		}
	}
}

// The DR7 that the existing enabled events amount to.
unsigned long ptrace_get_dr7(struct perf_event *const bps[])
{
	unsigned long dr7 = 0;
	for (int i = 0; i < HBP_NUM; i++) {
		struct perf_event *bp = bps[i];
		if (bp && !bp->attr.disabled)
			dr7 |= encode_dr7(i, counter_arch_bp(bp)->len, counter_arch_bp(bp)->type);
	}
	return dr7;
}

int ptrace_fill_bp_fields(struct perf_event_attr *attr, unsigned int len, unsigned int type, bool disabled)
{
	unsigned int bp_len = 0, bp_type = 0;
	const int err = arch_bp_generic_fields(len, type, &bp_len, &bp_type);
	if (err)
		return err;
	attr->bp_len = bp_len;
	attr->bp_type = bp_type;
	attr->disabled = disabled;
	return 0;
}

struct perf_event *ptrace_register_breakpoint(struct task_struct *tsk, unsigned int len, unsigned int type,
					      unsigned long addr, bool disabled)
{
	struct perf_event_attr attr;
	hw_breakpoint_init(&attr);
	// A tracer watches its tracee's user code only.
	attr.exclude_kernel = 1;
	attr.bp_addr = addr;
	const int err = ptrace_fill_bp_fields(&attr, len, type, disabled);
	if (err)
		return static_cast<struct perf_event *>(ERR_PTR(err));
	return register_user_hw_breakpoint(&attr, ptrace_triggered, nullptr, tsk);
}

int ptrace_modify_breakpoint(struct perf_event *bp, unsigned int len, unsigned int type, bool disabled)
{
	struct perf_event_attr attr = bp->attr;
	const int err = ptrace_fill_bp_fields(&attr, len, type, disabled);
	if (err)
		return err;
	return modify_user_hw_breakpoint(bp, &attr);
}

// Makes the four events say what `data` says; stops at the first error.
int ptrace_apply_dr7(struct task_struct *tsk, unsigned long data)
{
	struct thread_struct *thread = &tsk->thread;
	for (int i = 0; i < HBP_NUM; i++) {
		unsigned int len = 0, type = 0;
		const bool disabled = !decode_dr7(data, i, &len, &type);
		struct perf_event *bp = thread->ptrace_bps[i];
		if (!bp) {
			if (disabled)
				continue;
			bp = ptrace_register_breakpoint(tsk, len, type, 0, disabled);
			if (IS_ERR(bp))
				return static_cast<int>(PTR_ERR(bp));
			thread->ptrace_bps[i] = bp;
			continue;
		}
		const int rc = ptrace_modify_breakpoint(bp, len, type, disabled);
		if (rc)
			return rc;
	}
	return 0;
}

// A DR7 that cannot be applied whole leaves the previous state.
int ptrace_write_dr7(struct task_struct *tsk, unsigned long data)
{
	const unsigned long old_dr7 = ptrace_get_dr7(tsk->thread.ptrace_bps);
	const int rc = ptrace_apply_dr7(tsk, data);
	if (rc)
		WARN_ON(ptrace_apply_dr7(tsk, old_dr7));
	return rc;
}

// DR0-DR3: the first write makes a disabled one-byte write breakpoint.
int ptrace_set_breakpoint_addr(struct task_struct *tsk, unsigned int nr, unsigned long addr)
{
	struct thread_struct *thread = &tsk->thread;
	struct perf_event *bp = thread->ptrace_bps[nr];
	if (!bp) {
		bp = ptrace_register_breakpoint(tsk, X86_BP_LEN_1, X86_BP_WRITE, addr, true);
		if (IS_ERR(bp))
			return static_cast<int>(PTR_ERR(bp));
		thread->ptrace_bps[nr] = bp;
		return 0;
	}
	struct perf_event_attr attr = bp->attr;
	attr.bp_addr = addr;
	return modify_user_hw_breakpoint(bp, &attr);
}

} // namespace

unsigned long ptrace_get_debugreg(struct task_struct *task, unsigned int n)
{
	struct thread_struct *thread = &task->thread;
	if (n < HBP_NUM) {
		// The address last given, also while the breakpoint is off.
		struct perf_event *bp = thread->ptrace_bps[n];
		return bp ? static_cast<unsigned long>(bp->attr.bp_addr) : 0;
	}
	if (n == 6)
		return thread->debugreg6;
	if (n == 7)
		return thread->ptrace_dr7;
	return 0;
}

int ptrace_set_debugreg(struct task_struct *task, unsigned int n, unsigned long value)
{
	if (n < HBP_NUM)
		return ptrace_set_breakpoint_addr(task, n, value);
	switch (n) {
	case 6:
		task->thread.debugreg6 = value;
		return 0;
	case 7: {
		value &= ~DR_CONTROL_RESERVED;
		const int rc = ptrace_write_dr7(task, value);
		if (!rc)
			task->thread.ptrace_dr7 = value;
		return rc;
	}
	default:
		return -EIO;
	}
}

// ------------------------------------------------------------ register sets

int genregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
		void *kbuf, void __user *ubuf)
{
	if (kbuf) {
		auto *k = static_cast<unsigned long *>(kbuf);
		for (; count >= sizeof(*k); count -= sizeof(*k), pos += sizeof(*k))
			*k++ = getreg(target, pos);
	} else {
		auto *u = static_cast<unsigned long __user *>(ubuf);
		for (; count >= sizeof(*u); count -= sizeof(*u), pos += sizeof(*u))
			if (put_user(getreg(target, pos), u++))
				return -EFAULT;
	}
	return 0;
}

int genregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
		const void *kbuf, const void __user *ubuf)
{
	int ret = 0;
	if (kbuf) {
		auto *k = static_cast<const unsigned long *>(kbuf);
		for (; !ret && count >= sizeof(*k); count -= sizeof(*k), pos += sizeof(*k))
			ret = putreg(target, pos, *k++);
	} else {
		auto *u = static_cast<const unsigned long __user *>(ubuf);
		for (; !ret && count >= sizeof(*u); count -= sizeof(*u), pos += sizeof(*u)) {
			unsigned long word;
			ret = get_user(word, u++);
			if (!ret)
				ret = putreg(target, pos, word);
		}
	}
	return ret;
}

enum x86_regset { REGSET_GENERAL, REGSET_FP, REGSET_XSTATE };

constexpr unsigned int NT_X86_XSTATE_TYPE = 0x202;

// The extended-state count is filled in at boot (update_regset_xstate_info).
struct user_regset x86_64_regsets[] = {
	[REGSET_GENERAL] = {genregs_get, genregs_set, nullptr, nullptr, sizeof(user_regs_struct) / 8, 8, 8, 0,
			    NT_PRSTATUS},
	[REGSET_FP] = {xfpregs_get, xfpregs_set, xfpregs_active, nullptr, sizeof(struct i387_fxsave_struct) / 8,
		       8, 8, 0, NT_PRFPREG},
	[REGSET_XSTATE] = {xstateregs_get, xstateregs_set, fpregs_active, nullptr, 0, 8, 8, 0,
			   NT_X86_XSTATE_TYPE},
};

const struct user_regset_view user_x86_64_view = {
	"x86_64", x86_64_regsets, sizeof(x86_64_regsets) / sizeof(x86_64_regsets[0]), 0, 62, 0,
};

// A whole set of a view between the tracee and a user buffer of the
// tracer.
template <auto Transfer, typename Buffer>
long copy_regset(struct task_struct *target, const struct user_regset_view *view, unsigned int set,
		 unsigned int size, Buffer data)
{
	const struct user_regset *regset = &view->regsets[set];
	const auto transfer = regset->*Transfer;
	if (!transfer)
		return -EOPNOTSUPP;
	if (!access_ok(data, size))
		return -EFAULT;
	return transfer(target, regset, 0, size, nullptr, data);
}

long copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int set,
			 unsigned int size, void __user *data)
{
	return copy_regset<&user_regset::get>(target, view, set, size, data);
}

long copy_regset_from_user(struct task_struct *target, const struct user_regset_view *view, unsigned int set,
			   unsigned int size, const void __user *data)
{
	return copy_regset<&user_regset::set>(target, view, set, size, data);
}

} // namespace

// ------------------------------------------------------------ 32-bit views

namespace {

// The 32-bit user area: the register block, fields that read as zero,
// and the debug registers.
constexpr u32 USER32_AREA_SIZE = sizeof(struct user32);
constexpr u32 USER32_DEBUGREG_OFFSET = __builtin_offsetof(user32, u_debugreg);
constexpr u32 USER32_DEBUGREG_END = USER32_DEBUGREG_OFFSET + 7 * 4;
static_assert(USER32_AREA_SIZE == 284 && USER32_DEBUGREG_OFFSET == 252 && USER32_DEBUGREG_END == 280);

// Each 32-bit register word and the pt_regs or user-area word behind it.
struct reg32_map {
	u32 offset32;
	unsigned long offset64;
};
constexpr reg32_map reg32_table[] = {
	{__builtin_offsetof(user_regs_struct32, ebx), __builtin_offsetof(pt_regs, bx)},
	{__builtin_offsetof(user_regs_struct32, ecx), __builtin_offsetof(pt_regs, cx)},
	{__builtin_offsetof(user_regs_struct32, edx), __builtin_offsetof(pt_regs, dx)},
	{__builtin_offsetof(user_regs_struct32, esi), __builtin_offsetof(pt_regs, si)},
	{__builtin_offsetof(user_regs_struct32, edi), __builtin_offsetof(pt_regs, di)},
	{__builtin_offsetof(user_regs_struct32, ebp), __builtin_offsetof(pt_regs, bp)},
	{__builtin_offsetof(user_regs_struct32, eax), __builtin_offsetof(pt_regs, ax)},
	{__builtin_offsetof(user_regs_struct32, ds), OFF_DS},
	{__builtin_offsetof(user_regs_struct32, es), OFF_ES},
	{__builtin_offsetof(user_regs_struct32, fs), OFF_FS},
	{__builtin_offsetof(user_regs_struct32, gs), OFF_GS},
	{__builtin_offsetof(user_regs_struct32, orig_eax), __builtin_offsetof(pt_regs, orig_ax)},
	{__builtin_offsetof(user_regs_struct32, eip), __builtin_offsetof(pt_regs, ip)},
	{__builtin_offsetof(user_regs_struct32, cs), OFF_CS},
	{__builtin_offsetof(user_regs_struct32, eflags), OFF_FLAGS},
	{__builtin_offsetof(user_regs_struct32, esp), __builtin_offsetof(pt_regs, sp)},
	{__builtin_offsetof(user_regs_struct32, ss), OFF_SS},
};
static_assert(sizeof(reg32_table) / sizeof(reg32_table[0]) * 4 == sizeof(user_regs_struct32));

constexpr bool reg32_table_in_order()
{
	for (unsigned int i = 0; i < sizeof(reg32_table) / sizeof(reg32_table[0]); i++)
		if (reg32_table[i].offset32 != i * 4)
			return false;
	return true;
}
static_assert(reg32_table_in_order());

bool is_segment_word(unsigned long offset64)
{
	return offset64 == OFF_CS || offset64 == OFF_SS || offset64 == OFF_DS || offset64 == OFF_ES ||
	       offset64 == OFF_FS || offset64 == OFF_GS;
}

unsigned long &pt_regs_word(struct task_struct *task, unsigned long offset64)
{
	return *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(task_pt_regs(task)) + offset64);
}

// A word of the 32-bit user area; -EIO for an offset that is not one.
int getreg32(struct task_struct *task, u32 offset, u32 *value)
{
	if (offset < sizeof(user_regs_struct32) && !(offset & 3)) {
		unsigned long offset64 = reg32_table[offset / 4].offset64;
		if (offset64 == OFF_CS || offset64 == OFF_SS)
			*value = static_cast<u32>(pt_regs_word(task, offset64));
		else if (is_segment_word(offset64) || offset64 == OFF_FLAGS)
			*value = static_cast<u32>(getreg(task, offset64));
		else
			*value = static_cast<u32>(pt_regs_word(task, offset64));
		return 0;
	}
	if (offset >= USER32_DEBUGREG_OFFSET && offset <= USER32_DEBUGREG_END && !(offset & 3)) {
		*value = static_cast<u32>(ptrace_get_debugreg(task, (offset - USER32_DEBUGREG_OFFSET) / 4));
		return 0;
	}
	if (offset < USER32_AREA_SIZE && !(offset & 3)) {
		*value = 0;
		return 0;
	}
	return -EIO;
}

int putreg32(struct task_struct *task, u32 offset, u32 value)
{
	if (offset < sizeof(user_regs_struct32) && !(offset & 3)) {
		unsigned long offset64 = reg32_table[offset / 4].offset64;
		if (is_segment_word(offset64))
			return set_segment_reg(task, offset64, static_cast<u16>(value));
		if (offset64 == OFF_FLAGS) {
			set_flags(task, value);
			return 0;
		}
		if (offset64 == __builtin_offsetof(pt_regs, orig_ax)) {
			// Sign-extended, so that -1 still means "no system call";
			// a call number makes the task's restart codes 32-bit.
			pt_regs_word(task, offset64) = static_cast<unsigned long>(static_cast<long>(static_cast<int>(value)));
			if (static_cast<int>(value) >= 0)
				task_thread_info(task)->status |= TS_COMPAT;
			return 0;
		}
		pt_regs_word(task, offset64) = value;
		return 0;
	}
	if (offset >= USER32_DEBUGREG_OFFSET && offset <= USER32_DEBUGREG_END && !(offset & 3))
		return ptrace_set_debugreg(task, (offset - USER32_DEBUGREG_OFFSET) / 4, value);
	if (offset < USER32_AREA_SIZE && !(offset & 3))
		return 0;
	return -EIO;
}

int genregs32_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
		  void *kbuf, void __user *ubuf)
{
	for (; count >= sizeof(u32); count -= sizeof(u32), pos += sizeof(u32)) {
		u32 word;
		if (int err = getreg32(target, pos, &word))
			return err;
		if (kbuf) {
			memcpy(kbuf, &word, sizeof(word));
			kbuf = static_cast<u32 *>(kbuf) + 1;
		} else {
			if (put_user(word, static_cast<u32 __user *>(ubuf)))
				return -EFAULT;
			ubuf = static_cast<u32 __user *>(ubuf) + 1;
		}
	}
	return 0;
}

int genregs32_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
		  const void *kbuf, const void __user *ubuf)
{
	for (; count >= sizeof(u32); count -= sizeof(u32), pos += sizeof(u32)) {
		u32 word;
		if (kbuf) {
			memcpy(&word, kbuf, sizeof(word));
			kbuf = static_cast<const u32 *>(kbuf) + 1;
		} else {
			if (get_user(word, static_cast<const u32 __user *>(ubuf)))
				return -EFAULT;
			ubuf = static_cast<const u32 __user *>(ubuf) + 1;
		}
		if (int err = putreg32(target, pos, word))
			return err;
	}
	return 0;
}

// The I/O permission bitmap of a task that has one (ioperm).
int ioperm_active(struct task_struct *target, const struct user_regset *regset)
{
	return static_cast<int>(target->thread.io_bitmap_max / regset->size);
}

int ioperm_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
	       void *kbuf, void __user *ubuf)
{
	if (!target->thread.io_bitmap_ptr)
		return -ENXIO;
	return user_regset_copyout(&pos, &count, &kbuf, &ubuf, target->thread.io_bitmap_ptr, 0, IO_BITMAP_BYTES);
}

enum x86_32_regset { REGSET32_GENERAL, REGSET32_FP, REGSET32_XFP, REGSET32_XSTATE, REGSET32_TLS, REGSET32_IOPERM };

constexpr unsigned int NT_PRXFPREG_TYPE = 0x46e62b7f;
constexpr unsigned int NT_386_TLS_TYPE = 0x200;
constexpr unsigned int NT_386_IOPERM_TYPE = 0x201;

struct user_regset x86_32_regsets[] = {
	[REGSET32_GENERAL] = {genregs32_get, genregs32_set, nullptr, nullptr, sizeof(user_regs_struct32) / 4, 4, 4,
			      0, NT_PRSTATUS},
	[REGSET32_FP] = {fpregs_get, fpregs_set, fpregs_active, nullptr, sizeof(struct user_i387_ia32_struct) / 4,
			 4, 4, 0, NT_PRFPREG},
	[REGSET32_XFP] = {xfpregs_get, xfpregs_set, xfpregs_active, nullptr,
			  sizeof(struct i387_fxsave_struct) / 4, 4, 4, 0, NT_PRXFPREG_TYPE},
	[REGSET32_XSTATE] = {xstateregs_get, xstateregs_set, fpregs_active, nullptr, 0, 8, 8, 0,
			     NT_X86_XSTATE_TYPE},
	[REGSET32_TLS] = {regset_tls_get, regset_tls_set, regset_tls_active, nullptr, GDT_ENTRY_TLS_ENTRIES,
			  sizeof(struct user_desc), sizeof(struct user_desc), GDT_ENTRY_TLS_MIN, NT_386_TLS_TYPE},
	[REGSET32_IOPERM] = {ioperm_get, nullptr, ioperm_active, nullptr, IO_BITMAP_BYTES / 4, 4, 4, 0,
			     NT_386_IOPERM_TYPE},
};

const struct user_regset_view user_x86_32_view = {
	"i386", x86_32_regsets, sizeof(x86_32_regsets) / sizeof(x86_32_regsets[0]), 0, 3, 0,
};

// The x32 tracer's user-area words: the segment, flags, base and debug
// registers only.
constexpr unsigned long X32_USER_AREA_FIRST = OFF_CS;

long ia32_arch_ptrace(struct task_struct *child, long request, u32 addr, u32 data)
{
	void __user *datap = reinterpret_cast<void __user *>(static_cast<unsigned long>(data));
	switch (request) {
	case PTRACE_PEEKUSR: {
		u32 word;
		if (int err = getreg32(child, addr, &word))
			return err;
		return put_user(word, static_cast<u32 __user *>(datap));
	}
	case PTRACE_POKEUSR:
		return putreg32(child, addr, data);
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET32_GENERAL, sizeof(user_regs_struct32),
					   datap);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET32_GENERAL,
					     sizeof(user_regs_struct32), datap);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET32_FP,
					   sizeof(struct user_i387_ia32_struct), datap);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET32_FP,
					     sizeof(struct user_i387_ia32_struct), datap);
	case PTRACE_GETFPXREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET32_XFP, sizeof(struct i387_fxsave_struct),
					   datap);
	case PTRACE_SETFPXREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET32_XFP,
					     sizeof(struct i387_fxsave_struct), datap);
	case PTRACE_GET_THREAD_AREA:
	case PTRACE_SET_THREAD_AREA:
		return arch_ptrace(child, request, addr, data);
	default:
		return compat_ptrace_request(child, request, addr, data);
	}
}

long x32_arch_ptrace(struct task_struct *child, long request, u32 addr, u32 data)
{
	void __user *datap = reinterpret_cast<void __user *>(static_cast<unsigned long>(data));
	switch (request) {
	case PTRACE_PEEKUSR: {
		if ((addr & 7) || addr >= USER_AREA_SIZE || addr < X32_USER_AREA_FIRST)
			return -EIO;
		unsigned long tmp = 0;
		if (addr < sizeof(user_regs_struct))
			tmp = getreg(child, addr);
		else if (addr >= USER_DEBUGREG_OFFSET && addr <= USER_DEBUGREG_END)
			tmp = ptrace_get_debugreg(child, (addr - USER_DEBUGREG_OFFSET) / 8);
		return put_user(static_cast<u32>(tmp), static_cast<u32 __user *>(datap));
	}
	case PTRACE_POKEUSR:
		if ((addr & 7) || addr >= USER_AREA_SIZE || addr < X32_USER_AREA_FIRST)
			return -EIO;
		if (addr < sizeof(user_regs_struct))
			return putreg(child, addr, data);
		if (addr >= USER_DEBUGREG_OFFSET && addr <= USER_DEBUGREG_END)
			return ptrace_set_debugreg(child, (addr - USER_DEBUGREG_OFFSET) / 8, data);
		return -EIO;
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, task_user_regset_view(current), REGSET_GENERAL,
					   sizeof(user_regs_struct), datap);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, task_user_regset_view(current), REGSET_GENERAL,
					     sizeof(user_regs_struct), datap);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, task_user_regset_view(current), REGSET_FP,
					   sizeof(struct i387_fxsave_struct), datap);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, task_user_regset_view(current), REGSET_FP,
					     sizeof(struct i387_fxsave_struct), datap);
	default:
		return compat_ptrace_request(child, request, addr, data);
	}
}

} // namespace

static void set_xstate_regset_count(unsigned int words)
{
	x86_64_regsets[REGSET_XSTATE].n = words;
	x86_32_regsets[REGSET32_XSTATE].n = words;
}

extern "C" const struct user_regset_view *task_user_regset_view(struct task_struct *task)
{
	if (test_tsk_thread_flag(task, TIF_IA32))
		return &user_x86_32_view;
	return &user_x86_64_view;
}

// Requests of 32-bit tracers: an ia32 tracer (in a 32-bit system call)
// sees the i386 user area and sets, an x32 tracer the 64-bit ones.
extern "C" long compat_arch_ptrace(struct task_struct *child, long request, u32 addr, u32 data)
{
	if (current_thread_info()->status & TS_COMPAT)
		return ia32_arch_ptrace(child, request, addr, data);
	return x32_arch_ptrace(child, request, addr, data);
}

extern "C" long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	unsigned long __user *datap = reinterpret_cast<unsigned long __user *>(data);
	switch (request) {
	case PTRACE_PEEKUSR: {
		if ((addr & 7) || addr >= USER_AREA_SIZE)
			return -EIO;
		unsigned long tmp = 0;
		if (addr < sizeof(user_regs_struct))
			tmp = getreg(child, addr);
		else if (addr >= USER_DEBUGREG_OFFSET && addr <= USER_DEBUGREG_END)
			tmp = ptrace_get_debugreg(child, static_cast<unsigned int>((addr - USER_DEBUGREG_OFFSET) / 8));
		return put_user(tmp, datap);
	}
	case PTRACE_POKEUSR:
		if ((addr & 7) || addr >= USER_AREA_SIZE)
			return -EIO;
		if (addr < sizeof(user_regs_struct))
			return putreg(child, addr, data);
		if (addr >= USER_DEBUGREG_OFFSET && addr <= USER_DEBUGREG_END)
			return ptrace_set_debugreg(child, static_cast<unsigned int>((addr - USER_DEBUGREG_OFFSET) / 8),
						   data);
		return -EIO;
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, task_user_regset_view(current), REGSET_GENERAL, sizeof(user_regs_struct), datap);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, task_user_regset_view(current), REGSET_GENERAL, sizeof(user_regs_struct), datap);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, task_user_regset_view(current), REGSET_FP, sizeof(struct i387_fxsave_struct), datap);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, task_user_regset_view(current), REGSET_FP, sizeof(struct i387_fxsave_struct), datap);
	case PTRACE_GET_THREAD_AREA:
		if (static_cast<int>(addr) < 0)
			return -EIO;
		return do_get_thread_area(child, static_cast<int>(addr), reinterpret_cast<struct user_desc __user *>(data));
	case PTRACE_SET_THREAD_AREA:
		if (static_cast<int>(addr) < 0)
			return -EIO;
		return do_set_thread_area(child, static_cast<int>(addr), reinterpret_cast<struct user_desc __user *>(data),
					  0);
	case PTRACE_ARCH_PRCTL:
		// The system call's arguments in the other order.
		return do_arch_prctl(child, static_cast<int>(data), addr);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

// ------------------------------------------------------------ stepping

namespace {

// Whether the instruction at the tracee's ip sets TF itself (popf, iret).
bool is_setting_trap_flag(struct task_struct *child, struct pt_regs *regs)
{
	u8 opcode[15];
	// Code segments of 64-bit tasks have base 0: the ip is the address.
	int copied = access_process_vm(child, regs->ip, opcode, sizeof(opcode), 0);
	bool long_mode = regs->cs == USER_CS;
	for (int i = 0; i < copied; i++) {
		switch (opcode[i]) {
		case 0x9d: // popf
		case 0xcf: // iret
			return true;
		case 0x66: case 0x67: case 0x26: case 0x2e: case 0x36: case 0x3e:
		case 0x64: case 0x65: case 0xf0: case 0xf2: case 0xf3:
			continue;
		default:
			if (long_mode && opcode[i] >= 0x40 && opcode[i] <= 0x4f)
				continue;
			return false;
		}
	}
	return false;
}

bool enable_single_step(struct task_struct *child)
{
	struct pt_regs *regs = task_pt_regs(child);
	unsigned long oflags;

	// A trap taken on a system-call instruction cleared TF.
	if (test_tsk_thread_flag(child, TIF_SINGLESTEP))
		regs->flags |= X86_EFLAGS_TF;
	set_tsk_thread_flag(child, TIF_SINGLESTEP);
	oflags = regs->flags;
	regs->flags |= X86_EFLAGS_TF;

	if (is_setting_trap_flag(child, regs)) {
		clear_tsk_thread_flag(child, TIF_FORCED_TF);
		return false;
	}
	if (oflags & X86_EFLAGS_TF)
		return test_tsk_thread_flag(child, TIF_FORCED_TF);
	set_tsk_thread_flag(child, TIF_FORCED_TF);
	return true;
}

} // namespace

extern "C" void user_enable_single_step(struct task_struct *child)
{
	enable_single_step(child);
	// Branch stepping is never turned on here, so it needs no turning off.
	clear_tsk_thread_flag(child, TIF_BLOCKSTEP);
}

// Branch stepping needs the debug-control MSR on every switch; stepping
// each instruction is the safe stand-in.
extern "C" void user_enable_block_step(struct task_struct *child)
{
	user_enable_single_step(child);
}

extern "C" void user_disable_single_step(struct task_struct *child)
{
	clear_tsk_thread_flag(child, TIF_BLOCKSTEP);
	clear_tsk_thread_flag(child, TIF_SINGLESTEP);
	if (test_tsk_thread_flag(child, TIF_FORCED_TF)) {
		clear_tsk_thread_flag(child, TIF_FORCED_TF);
		task_pt_regs(child)->flags &= ~X86_EFLAGS_TF;
	}
}

extern "C" void ptrace_disable(struct task_struct *child)
{
	user_disable_single_step(child);
	clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
}

// ------------------------------------------------------------ system-call tracing

namespace {

// The stop at a system call's entry or exit; the signal the tracer left
// in the exit code is sent afterwards.
void tracehook_report_syscall(void)
{
	if (!(current->ptrace & PT_PTRACED))
		return;
	ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
	if (current->exit_code) {
		send_sig(current->exit_code, current, 1);
		current->exit_code = 0;
	}
}

} // namespace

extern "C" long syscall_trace_enter(struct pt_regs *regs)
{
	struct thread_info *ti = current_thread_info();
	long ret = 0;

	if (test_ti_thread_flag(ti, TIF_SINGLESTEP))
		regs->flags |= X86_EFLAGS_TF;

	// A refused call is skipped without being reported.
	if (test_ti_thread_flag(ti, TIF_SECCOMP) && __secure_computing(static_cast<int>(regs->orig_ax)))
		return -1;

	if (test_ti_thread_flag(ti, TIF_SYSCALL_EMU))
		ret = -1;

	if (ret == -1 || test_ti_thread_flag(ti, TIF_SYSCALL_TRACE)) {
		tracehook_report_syscall();
		if (fatal_signal_pending(current))
			ret = -1;
	}

	if (test_ti_thread_flag(ti, TIF_SYSCALL_TRACEPOINT))
		trace_sys_enter(regs, static_cast<long>(regs->orig_ax));

	if (test_ti_thread_flag(ti, TIF_SYSCALL_AUDIT)) {
		if (ti->status & TS_COMPAT)
			__audit_syscall_entry(static_cast<int>(AUDIT_ARCH_I386), static_cast<int>(regs->orig_ax), regs->bx,
					      regs->cx, regs->dx, regs->si);
		else
			__audit_syscall_entry(static_cast<int>(AUDIT_ARCH_X86_64), static_cast<int>(regs->orig_ax),
					      regs->di, regs->si, regs->dx, regs->r10);
	}

	return ret ?: static_cast<long>(regs->orig_ax);
}

extern "C" void syscall_trace_leave(struct pt_regs *regs)
{
	struct thread_info *ti = current_thread_info();
	if (test_ti_thread_flag(ti, TIF_SYSCALL_AUDIT)) {
		const long ax = static_cast<long>(regs->ax);
		// A value in the errno range is a failure.
		__audit_syscall_exit(!(ax < 0 && ax >= -MAX_ERRNO), ax);
	}
	if (test_ti_thread_flag(ti, TIF_SYSCALL_TRACEPOINT))
		trace_sys_exit(regs, static_cast<long>(regs->ax));
	bool step = test_ti_thread_flag(ti, TIF_SINGLESTEP) && !test_ti_thread_flag(ti, TIF_SYSCALL_EMU);
	if (step) {
		siginfo_t info;
		memset(&info, 0, sizeof(info));
		info.si_signo = SIGTRAP;
		info.si_code = 0x30001; // a breakpoint trap of the fault class
		info.si_addr = user_mode(regs) ? reinterpret_cast<void __user *>(regs->ip) : nullptr;
		force_sig_info(SIGTRAP, &info, current);
		// A task that no debugger steps set the trap flag itself and
		// entered by sysenter, which keeps the flag into the kernel: the
		// step is reported once, and the task's own flag (put back in
		// the frame at entry) steps on. Left set, the flag would report
		// a step at the end of every later call, the SIGTRAP handler's
		// sigreturn included, without end.
		if (!current->ptrace)
			clear_ti_thread_flag(ti, TIF_SINGLESTEP);
	} else if (test_ti_thread_flag(ti, TIF_SYSCALL_TRACE)) {
		tracehook_report_syscall();
	}
}
