// The entry stubs close user memory to the kernel: a handler that runs
// while the interrupted code had it open (inside a user-access window)
// must still fault on a stray access to a user page.
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <varno/irq_work.h>
#include <varno/kdebug.h>
#include <varno/ktest.h>
#include <varno/notifier.h>

#include "fixed_up_faults_ktest.h"

namespace {

bool user_access_open() { return native_save_fl() & X86_EFLAGS_AC; }

// What a handler saw; written in the handler, read once it has run.
struct handler_view {
	bool ran;
	bool open;
};

handler_view irq_work_view;

void note_irq_work(struct irq_work *)
{
	irq_work_view.open = user_access_open();
	__atomic_store_n(&irq_work_view.ran, true, __ATOMIC_RELEASE);
}

// The trap the test raises, known by its trap number and, for int3, the
// address after the instruction.
handler_view trap_view;
int trap_wanted;
unsigned long int3_site;

int note_trap(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = static_cast<struct die_args *>(data);
	if (val == DIE_TRAP && args->trapnr == trap_wanted) {
		trap_view.open = user_access_open();
		trap_view.ran = true;
		return NOTIFY_DONE;
	}
	if (val == DIE_INT3 && trap_wanted == X86_TRAP_BP && args->regs->ip == int3_site) {
		trap_view.open = user_access_open();
		trap_view.ran = true;
		return NOTIFY_STOP;
	}
	return NOTIFY_DONE;
}

} // namespace

KTEST(entry_smap, interrupt_handler_runs_with_user_memory_closed)
{
	if (!boot_cpu_has(X86_FEATURE_SMAP))
		KT_SKIP("the processor has no SMAP: the access flag is not patched in");
	irq_work_view = {};
	struct irq_work work;
	init_irq_work(&work, note_irq_work);

	// The self-interrupt the queueing raises is taken with the window open.
	stac();
	bool queued = irq_work_queue(&work);
	while (queued && !__atomic_load_n(&irq_work_view.ran, __ATOMIC_ACQUIRE))
		cpu_relax();
	bool still_open = user_access_open();
	clac();

	KT_ASSERT(queued);
	KT_EXPECT(!irq_work_view.open);
	// The interrupt return gives the interrupted code its own flags back.
	KT_EXPECT(still_open);
}

// A plain exception (invalid opcode, through error_entry) and a paranoid
// one (int3, through save_paranoid) raised inside the window.
KTEST(entry_smap, exception_handlers_run_with_user_memory_closed)
{
	if (!boot_cpu_has(X86_FEATURE_SMAP))
		KT_SKIP("the processor has no SMAP: the access flag is not patched in");
	struct notifier_block nb = {note_trap, nullptr, 0};
	KT_ASSERT_EQ(register_die_notifier(&nb), 0);

	trap_view = {};
	trap_wanted = X86_TRAP_UD;
	stac();
	int resumed = fault_invalid_opcode();
	bool open_after_fault = user_access_open();
	clac();
	KT_EXPECT_EQ(resumed, 1);
	KT_EXPECT(trap_view.ran);
	KT_EXPECT(!trap_view.open);
	KT_EXPECT(open_after_fault);

	trap_view = {};
	trap_wanted = X86_TRAP_BP;
	stac();
	unsigned long site;
	asm volatile("leaq 1f(%%rip), %0\n\tmovq %0, %1\n\tint3\n1:"
		     : "=&r"(site), "=m"(int3_site)
		     :
		     : "memory");
	bool open_after_int3 = user_access_open();
	clac();
	trap_wanted = 0;
	unregister_die_notifier(&nb);
	KT_EXPECT(trap_view.ran);
	KT_EXPECT(!trap_view.open);
	KT_EXPECT(open_after_int3);
}
