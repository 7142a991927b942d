// Where a sample says it was taken, on made-up register frames: the
// address of a 32-bit task in a code segment of its own, and a guest's
// address, mode and empty kernel chain while the hypervisor's callbacks
// say a guest runs. Needs no PMU.
#include <asm/desc.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/smp.h>

namespace {

// A present ring-3 32-bit code descriptor based at 0x12345000.
constexpr u64 BASED_CODE_DESCRIPTOR = 0x12cffa345000ffffULL;
constexpr unsigned long BASED_CODE_BASE = 0x12345000UL;
constexpr unsigned long BASED_CODE_SELECTOR = GDT_ENTRY_TLS_MIN * 8 + 3;

struct ip_case {
	bool ia32;
	unsigned long cs;
	unsigned long want;
};

// Runs the cases with this processor's first TLS slot holding the based
// descriptor, and puts the slot and the task's flag back; interrupts stay
// off so nothing reloads the slot or sees the flag meanwhile.
template <size_t N>
void run_ip_cases(const ip_case (&cases)[N], unsigned long (&got)[N])
{
	IrqSaveGuard irqs;
	struct desc_struct *gdt = get_cpu_gdt_table(static_cast<unsigned int>(smp_processor_id()));
	const u64 saved = gdt[GDT_ENTRY_TLS_MIN].raw;
	struct thread_info *ti = current_thread_info();
	const bool was_ia32 = test_ti_thread_flag(ti, TIF_IA32);
	gdt[GDT_ENTRY_TLS_MIN].raw = BASED_CODE_DESCRIPTOR;
	for (size_t i = 0; i < N; i++) {
		if (cases[i].ia32)
			set_ti_thread_flag(ti, TIF_IA32);
		else
			clear_ti_thread_flag(ti, TIF_IA32);
		struct pt_regs regs = {};
		regs.ip = 0x100;
		regs.cs = cases[i].cs;
		got[i] = perf_instruction_pointer(&regs);
	}
	if (was_ia32)
		set_ti_thread_flag(ti, TIF_IA32);
	else
		clear_ti_thread_flag(ti, TIF_IA32);
	gdt[GDT_ENTRY_TLS_MIN].raw = saved;
}

int in_guest = 1;
int guest_user = 0;
constexpr unsigned long GUEST_IP = 0xfeed0000UL;

int test_is_in_guest() { return in_guest; }
int test_is_user_mode() { return guest_user; }
unsigned long test_get_guest_ip() { return GUEST_IP; }

struct perf_guest_info_callbacks test_guest_cbs = {test_is_in_guest, test_is_user_mode, test_get_guest_ip};

// Holds the test callbacks for one case.
class GuestCallbacks {
public:
	[[nodiscard]] GuestCallbacks() { perf_register_guest_info_callbacks(&test_guest_cbs); }
	~GuestCallbacks() { perf_unregister_guest_info_callbacks(&test_guest_cbs); }
	GuestCallbacks(const GuestCallbacks &) = delete;
	GuestCallbacks &operator=(const GuestCallbacks &) = delete;
};

struct perf_callchain_entry chain;

} // namespace

KTEST(perf_x86, a_32bit_task_in_its_own_code_segment_samples_at_the_flat_address)
{
	if (perf_guest_cbs)
		KT_SKIP("a hypervisor's callbacks are registered");
	static const ip_case cases[] = {
		// Its own code segment: the segment's base is added.
		{true, BASED_CODE_SELECTOR, BASED_CODE_BASE + 0x100},
		// The standard 32-bit user code segment is flat.
		{true, __USER32_CS, 0x100},
		// Kernel mode, or a 64-bit task: the address as it is.
		{true, GDT_ENTRY_TLS_MIN * 8, 0x100},
		{false, BASED_CODE_SELECTOR, 0x100},
	};
	unsigned long got[4];
	run_ip_cases(cases, got);
	for (size_t i = 0; i < 4; i++)
		KT_EXPECT_EQ(got[i], cases[i].want);
}

KTEST(perf_x86, a_guest_sample_takes_the_guest_address_and_mode)
{
	if (perf_guest_cbs)
		KT_SKIP("a hypervisor's callbacks are registered");
	struct pt_regs regs = {};
	regs.ip = 0xffffffff81000000UL;
	regs.cs = __KERNEL_CS;
	{
		GuestCallbacks guest;
		in_guest = 1;
		guest_user = 1;
		KT_EXPECT_EQ(perf_instruction_pointer(&regs), GUEST_IP);
		KT_EXPECT_EQ(perf_misc_flags(&regs), static_cast<unsigned long>(PERF_MISC_GUEST_USER));
		guest_user = 0;
		KT_EXPECT_EQ(perf_misc_flags(&regs), static_cast<unsigned long>(PERF_MISC_GUEST_KERNEL));
		// The exact-IP mark still counts.
		regs.flags = 1UL << 3;
		KT_EXPECT_EQ(perf_misc_flags(&regs),
			     static_cast<unsigned long>(PERF_MISC_GUEST_KERNEL | PERF_MISC_EXACT_IP));
		regs.flags = 0;
		// The host's stack says nothing about the guest.
		chain.nr = 0;
		perf_callchain_kernel(&chain, &regs);
		KT_EXPECT_EQ(chain.nr, 0u);
		// Callbacks that say no guest runs: the host's view.
		in_guest = 0;
		KT_EXPECT_EQ(perf_instruction_pointer(&regs), regs.ip);
		KT_EXPECT_EQ(perf_misc_flags(&regs), static_cast<unsigned long>(PERF_MISC_KERNEL));
	}
	in_guest = 1;
	KT_EXPECT_EQ(perf_instruction_pointer(&regs), regs.ip);
}
