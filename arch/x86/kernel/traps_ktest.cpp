// The full exception path: gates, fix-ups through the exception table,
// oops reports of kernel faults, and the interrupt stubs' layout.
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/nofault.h>
#include <asm/traps.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kallsyms.h>
#include <varno/kdebug.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "fixed_up_faults_ktest.h"

namespace {

int trap_count;
int count_traps(struct notifier_block *, unsigned long val, void *)
{
	if (val == DIE_TRAP || val == DIE_GPF || val == DIE_OOPS)
		trap_count++;
	return NOTIFY_DONE;
}

} // namespace

// Faults covered by the exception table resume at their fix-up without a
// message, whether the processor pushed an error code (13, 14) or not (0,
// 6). The die chain still sees the plain traps, but no oops.
KTEST(traps, fixed_up_kernel_faults_resume_at_the_fix_up)
{
	static const struct {
		const char *name;
		int (*fault)();
	} cases[] = {
		{"divide error", fault_divide},
		{"invalid opcode", fault_invalid_opcode},
		{"general protection", fault_general_protection},
		{"page fault on NULL", fault_null_page},
		{"page fault on an unmapped kernel address", fault_vmalloc_hole},
	};
	struct notifier_block nb = {count_traps, nullptr, 0};
	KT_EXPECT_EQ(register_die_notifier(&nb), 0);
	for (const auto &c : cases) {
		int resumed = c.fault();
		if (resumed != 1)
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "fault was fixed up", c.name,
					   "not fixed up");
	}
	KT_EXPECT_EQ(unregister_die_notifier(&nb), 0);
	// Divide error and invalid opcode reach the die chain as DIE_TRAP; no
	// fixed-up fault reports an oops.
	KT_EXPECT_EQ(trap_count, 2);
}

// A user access to an address nothing maps returns -EFAULT through the
// fix-up.
KTEST(traps, fixed_up_user_access_returns_efault)
{
	int value = 7;
	const int __user *unmapped = reinterpret_cast<const int __user *>(0x1000);
	KT_EXPECT_EQ(get_user(value, unmapped), -EFAULT);
	// A failed single-value read gives 0, never a stale value.
	KT_EXPECT_EQ(value, 0);
	KT_EXPECT_EQ(put_user(value, const_cast<int __user *>(unmapped)), -EFAULT);
	char buf[32];
	memset(buf, 0x5a, sizeof(buf));
	KT_EXPECT_EQ(copy_from_user(buf, reinterpret_cast<const void __user *>(0x2000), sizeof(buf)),
		     sizeof(buf));
	// What could not be read is cleared.
	for (char c : buf)
		KT_EXPECT_EQ(c, 0);
	long dummy;
	KT_EXPECT_EQ(probe_kernel_read(&dummy, reinterpret_cast<void *>(vmalloc_hole_address), 8),
		     -EFAULT);
	KT_EXPECT_EQ(probe_kernel_read(&dummy, &value, sizeof(value)), 0L);
}

// The in-place kernel accesses report a fault on an unmapped address and
// move the value otherwise, in both widths.
KTEST(traps, in_place_kernel_access_reports_the_fault)
{
	auto *hole = reinterpret_cast<unsigned char *>(vmalloc_hole_address);
	u8 byte = 0x5a;
	u32 word = 0x5a5a5a5a;
	KT_EXPECT(!kernel_load_nofault(&byte, hole));
	KT_EXPECT(!kernel_load_nofault(&word, hole + 1));
	KT_EXPECT(!kernel_store_nofault(hole, byte));
	KT_EXPECT(!kernel_store_nofault(hole + 1, word));
	unsigned char buf[5] = {1, 2, 3, 4, 5};
	KT_EXPECT(kernel_load_nofault(&byte, buf));
	KT_EXPECT(kernel_load_nofault(&word, buf + 1));
	KT_EXPECT_EQ(byte, 1);
	KT_EXPECT_EQ(word, 0x05040302U);
	KT_EXPECT(kernel_store_nofault(buf, static_cast<u8>(9)));
	KT_EXPECT(kernel_store_nofault(buf + 1, 0x0d0c0b0aU));
	KT_EXPECT_EQ(buf[0], 9);
	KT_EXPECT_EQ(buf[1], 0x0a);
	KT_EXPECT_EQ(buf[4], 0x0d);
}

// Every exception vector has its stub, on the stack the table says.
KTEST(traps, exception_gates_and_stacks)
{
	static const struct {
		unsigned int vector;
		void (*stub)(void);
		unsigned int ist;
		unsigned int dpl;
	} gates[] = {
		{X86_TRAP_DE, divide_error, 0, 0},
		{X86_TRAP_DB, debug, DEBUG_STACK, 0},
		{X86_TRAP_NMI, nmi, NMI_STACK, 0},
		{X86_TRAP_BP, int3, DEBUG_STACK, 3},
		{X86_TRAP_OF, overflow, 0, 3},
		{X86_TRAP_UD, invalid_op, 0, 0},
		{X86_TRAP_DF, double_fault, DOUBLEFAULT_STACK, 0},
		{X86_TRAP_GP, general_protection, 0, 0},
		{X86_TRAP_PF, page_fault, 0, 0},
		{X86_TRAP_MC, machine_check, MCE_STACK, 0},
		{X86_TRAP_XF, simd_coprocessor_error, 0, 0},
	};
	for (const auto &g : gates) {
		const gate_desc &d = idt_table[g.vector];
		KT_EXPECT_EQ(gate_offset(d), reinterpret_cast<unsigned long>(g.stub));
		KT_EXPECT_EQ(d.ist, g.ist);
		KT_EXPECT_EQ(d.type_attr, 0x8e | (g.dpl << 5));
		KT_EXPECT_EQ(d.segment, __KERNEL_CS);
	}
	// While an NMI runs on the debug stack, #DB and #BP stay where they are.
	KT_EXPECT_EQ(debug_idt_table[X86_TRAP_DB].ist, 0);
	KT_EXPECT_EQ(debug_idt_table[X86_TRAP_BP].ist, 0);
	KT_EXPECT_EQ(debug_idt_table[X86_TRAP_BP].type_attr, 0x8e);
	// The page fault's trace gate leads to the tracing handler.
	KT_EXPECT_EQ(gate_offset(trace_idt_table[X86_TRAP_PF]),
		     reinterpret_cast<unsigned long>(trace_page_fault));
	for (unsigned int v = 0; v < FIRST_EXTERNAL_VECTOR; v++)
		KT_EXPECT(test_bit(v, used_vectors));
	KT_EXPECT(test_bit(IA32_SYSCALL_VECTOR, used_vectors));
	// The processor reads the table through its read-only alias.
	struct desc_ptr cur;
	asm volatile("sidt %0" : "=m"(cur));
	KT_EXPECT_EQ(cur.address, 0xffffffffff574000UL);
	KT_EXPECT_EQ(cur.size, NR_VECTORS * 16 - 1);
}

// Seven external stubs per 32-byte block, each pushing 0x7f - vector.
KTEST(traps, external_interrupt_stubs_layout)
{
	auto start = reinterpret_cast<unsigned long>(irq_entries_start);
	for (unsigned int i = 0; i < NR_EXTERNAL_VECTORS; i++) {
		auto stub = reinterpret_cast<unsigned long>(interrupt[i]);
		unsigned long block = start + (i / 7) * 32;
		KT_EXPECT(stub >= block && stub < block + 32);
		const auto *code = reinterpret_cast<const u8 *>(stub);
		// push imm8
		KT_EXPECT_EQ(code[0], 0x6a);
		KT_EXPECT_EQ(static_cast<signed char>(code[1]),
			     static_cast<signed char>(0x7f - (FIRST_EXTERNAL_VECTOR + i)));
	}
}

namespace {

// Each runs in a kernel thread of its own, which the oops ends.
int oops_divide(void *)
{
	unsigned int dividend = 1, high = 0;
	asm volatile("divl %2" : "+a"(dividend), "+d"(high) : "r"(0u) : "cc");
	return 0;
}

int oops_invalid_opcode(void *)
{
	asm volatile(".byte 0x0f, 0xff"); // an undefined opcode, not an assertion
	return 0;
}

// The address comes through an empty asm, so the compiler cannot see the
// load is bad.
void load_from(unsigned long address)
{
	asm volatile("" : "+r"(address));
	(void)*reinterpret_cast<volatile unsigned long *>(address);
}

int oops_null_pointer(void *)
{
	load_from(0x10);
	return 0;
}

int oops_general_protection(void *)
{
	load_from(0x8000000000000000UL);
	return 0;
}

} // namespace

// A divide error, an invalid opcode, a page fault on NULL and a general
// protection fault in kernel code each print their oops report and end
// only the faulting thread: this test goes on. The boot test checks the
// reports.
KTEST_MANUAL(traps, kernel_faults_oops_and_the_test_goes_on)
{
	static const struct {
		int (*fn)(void *);
		int exit_code;
	} cases[] = {
		{oops_divide, SIGSEGV},
		{oops_invalid_opcode, SIGSEGV},
		{oops_null_pointer, SIGKILL},
		{oops_general_protection, SIGSEGV},
	};
	for (const auto &c : cases) {
		long pid = kernel_thread(c.fn, nullptr, 0);
		KT_EXPECT(pid > 0);
		if (pid <= 0)
			continue;
		struct task_struct *t = ktest_get_task(pid);
		KT_EXPECT(t != nullptr);
		if (!t)
			continue;
		// A new thread starts a slice behind this one: it runs once the
		// tick ends this one's slice, however long the host keeps this
		// processor stopped. A thread that never ends is the boot
		// test's timeout.
		ktest_wait_dead(t);
		KT_EXPECT_EQ(t->exit_code, c.exit_code);
		put_task_struct(t);
	}
	pr_info("ktest: kernel faults survived\n");
}

namespace {

struct int3_seen {
	int calls;
	unsigned long ist_during;
	unsigned long sp_during;
	bool kernel_mode;
};
int3_seen int3_state;

int take_int3(struct notifier_block *, unsigned long val, void *data)
{
	if (val != DIE_INT3)
		return NOTIFY_DONE;
	auto *args = static_cast<struct die_args *>(data);
	int3_state.calls++;
	int3_state.kernel_mode = !user_mode(args->regs);
	int3_state.ist_during = this_cpu_ptr(&init_tss)->x86_tss.ist[DEBUG_STACK - 1];
	unsigned long sp;
	asm volatile("movq %%rsp, %0" : "=r"(sp));
	int3_state.sp_during = sp;
	return NOTIFY_STOP;
}

} // namespace

// A breakpoint enters on the debug stack through the paranoid path, which
// lowers that stack's slot by 4 KiB while the handler runs (so a nested
// one lands below); a die listener that takes it resumes the code after
// the breakpoint with the slot restored.
KTEST(traps, breakpoint_on_the_debug_stack_taken_by_a_listener)
{
	// The stack slots read are this processor's: the test stays on it
	// (the notifier calls may sleep).
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	struct notifier_block nb = {take_int3, nullptr, 0};
	KT_EXPECT_EQ(register_die_notifier(&nb), 0);
	int3_state = {};
	unsigned long top = this_cpu_ptr(&orig_ist)->ist[DEBUG_STACK - 1];
	unsigned long rbx = 0x1234;
	asm volatile("int3" : "+b"(rbx) : : "memory");
	KT_EXPECT_EQ(unregister_die_notifier(&nb), 0);

	KT_EXPECT_EQ(int3_state.calls, 1);
	KT_EXPECT(int3_state.kernel_mode);
	KT_EXPECT_EQ(int3_state.ist_during, top - 4096);
	KT_EXPECT(int3_state.sp_during < top && int3_state.sp_during >= top - 4096);
	KT_EXPECT_EQ(this_cpu_ptr(&init_tss)->x86_tss.ist[DEBUG_STACK - 1], top);
	KT_EXPECT_EQ(rbx, 0x1234UL);
}

namespace {

// Where the undefined opcode below sits; the listener stops the oops of
// that instruction only and resumes after it.
unsigned long stopped_trap_site;

int stop_the_oops(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = static_cast<struct die_args *>(data);
	if (val != DIE_OOPS || !stopped_trap_site || args->regs->ip != stopped_trap_site)
		return NOTIFY_DONE;
	args->regs->ip += 2;
	return NOTIFY_STOP;
}

// Exits with 0 when the kernel went on after the stopped oops with no
// signal queued for the fault.
int trap_whose_oops_is_stopped(void *)
{
	asm volatile("leaq 1f(%%rip), %%rax\n\t"
		     "movq %%rax, %0\n\t"
		     "1: .byte 0x0f, 0xff" // an undefined opcode, not an assertion
		     : "=m"(stopped_trap_site)
		     :
		     : "rax", "memory");
	// A kernel thread may not return: it has no user program to enter.
	do_exit(sigismember(&current->pending.signal, SIGILL) ? 1 : 0);
}

} // namespace

// A kernel-mode trap whose oops a die listener stops goes on where the
// listener put it, and sends the task no signal: the signal is for user
// faults. The oops banner it prints is why this test is run on its own.
KTEST_MANUAL(traps, kernel_trap_stopped_by_a_die_listener_sends_no_signal)
{
	struct notifier_block nb = {stop_the_oops, nullptr, 0};
	KT_ASSERT_EQ(register_die_notifier(&nb), 0);
	long pid = kernel_thread(trap_whose_oops_is_stopped, nullptr, 0);
	struct task_struct *t = pid > 0 ? ktest_get_task(pid) : nullptr;
	if (t) {
		ktest_wait_dead(t);
		KT_EXPECT_EQ(t->exit_code, 0);
		put_task_struct(t);
	}
	KT_EXPECT_EQ(unregister_die_notifier(&nb), 0);
	stopped_trap_site = 0;
	KT_EXPECT(pid > 0);
	KT_EXPECT(t != nullptr);
}
