// Identification of each processor and its own processor state: the GDT,
// task-state segment with interrupt stacks, the per-CPU segment base and
// the system-call registers.
#include "cpu.h"

#include <asm/hypervisor.h>
#include <asm/idle.h>
#include <asm/mce.h>
#include <asm/alternative.h>
#include <asm/desc.h>
#include <asm/fpu/internal.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/syscall.h>
#include <asm/microcode.h>
#include <asm/msr.h>
#include <asm/numa.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/cacheflush.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/stackprotector.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/kprobes.h>

// Flat 64-bit kernel code and data, 32-bit and 64-bit user code and data.
static constexpr u64 gdt_entry(u16 flags, u32 base, u32 limit)
{
	return (u64(base & 0xff000000) << 32) | (u64(base & 0x00ffffff) << 16) |
	       (u64(limit & 0x000f0000) << 32) | (u64(limit & 0x0000ffff)) |
	       (u64(flags & 0xf0ff) << 40);
}

DEFINE_PER_CPU_SECTION(struct gdt_page, gdt_page, "..page_aligned") = {{
	{0},
	{gdt_entry(0xc09b, 0, 0xfffff)}, // 32-bit kernel code
	{gdt_entry(0xa09b, 0, 0xfffff)}, // 64-bit kernel code, selector 0x10
	{gdt_entry(0xc093, 0, 0xfffff)}, // kernel data
	{gdt_entry(0xc0fb, 0, 0xfffff)}, // 32-bit user code
	{gdt_entry(0xc0f3, 0, 0xfffff)}, // user data
	{gdt_entry(0xa0fb, 0, 0xfffff)}, // 64-bit user code
}};
static_assert(gdt_entry(0xc09b, 0, 0xfffff) == 0x00cf9b000000ffffULL);
static_assert(gdt_entry(0xa0fb, 0, 0xfffff) == 0x00affb000000ffffULL);
EXPORT_SYMBOL(gdt_page);

// First in every per-CPU area: the interrupt stack, whose bytes at
// STACK_CANARY_OFFSET hold the stack-protector canary that compiled code
// reads through %gs.
union irq_stack_union {
	char irq_stack[16384];
	struct {
		char gs_base[STACK_CANARY_OFFSET];
		unsigned long stack_canary;
	};
};
static_assert(__builtin_offsetof(irq_stack_union, stack_canary) == STACK_CANARY_OFFSET);

extern "C" {
DEFINE_PER_CPU_FIRST(union irq_stack_union, irq_stack_union) __aligned(4096);
extern char init_thread_union[];
// The boot processor's copy before the per-CPU areas exist (the linker
// script places it at the template's load address).
extern char init_per_cpu__irq_stack_union[];
}
DEFINE_PER_CPU_READ_MOSTLY(int, cpu_number);
// Modules ask which processor they run on (per-CPU counters).
EXPORT_SYMBOL(cpu_number);

// Top of the interrupt stack less 64 bytes; the per-CPU area set-up sets
// each processor's own.
DEFINE_PER_CPU(char *, irq_stack_ptr) = init_per_cpu__irq_stack_union + sizeof(irq_stack_union) - 64;

// The boot processor runs the boot task until the scheduler switches.
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
EXPORT_SYMBOL(current_task);
DEFINE_PER_CPU(unsigned long, kernel_stack) =
	reinterpret_cast<unsigned long>(init_thread_union) + THREAD_SIZE - 40;
EXPORT_SYMBOL(kernel_stack);

DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);
EXPORT_SYMBOL(cpu_info);

DEFINE_PER_CPU_SHARED_ALIGNED(struct tss_struct, init_tss);
DEFINE_PER_CPU(struct orig_ist, orig_ist);
DEFINE_PER_CPU_PAGE_ALIGNED(char[EXCEPTION_STACKS_SIZE], exception_stacks);
DEFINE_PER_CPU(unsigned long, debug_stack_addr);
DEFINE_PER_CPU(int, debug_stack_usage);
DEFINE_PER_CPU(u32, debug_idt_ctr);

// Interrupt-stack-table stacks 1 to 4: double fault, NMI, debug, machine
// check. The debug stack is twice the size of the others.
static constexpr unsigned int exception_stack_sizes[N_EXCEPTION_STACKS] = {4096, 4096, 8192, 4096};
static constexpr unsigned int DEBUG_STKSZ = 8192;
static_assert(4096 + 4096 + 8192 + 4096 == EXCEPTION_STACKS_SIZE);

// The TSS descriptor's limit covers the hardware part, the I/O bitmap and
// its terminating word.
static constexpr unsigned int TSS_LIMIT = IO_BITMAP_OFFSET + IO_BITMAP_BYTES + sizeof(long) - 1;
static_assert(TSS_LIMIT == 0x2087);

extern "C" {
struct cpumask cpu_initialized_mask;
u32 *trampoline_cr4_features;
int vgetcpu_mode;
u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;
s8 tlb_flushall_shift = -1;
}

// The built-in vendor descriptions, in the order Intel, AMD, Centaur.
static const struct cpu_dev *const x86_cpu_devs[] __initconst = {&intel_cpu_dev, &amd_cpu_dev, &centaur_cpu_dev};

// Identification.

// The defaults a processor's record starts from, then its family, vendor
// and capability words as CPUID gives them; the early and the full
// identification both start here.
static void detect_cpu_basics(struct cpuinfo_x86 *c)
{
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	c->x86_cache_alignment = c->x86_clflush_size;
	memset(&c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
}

static void __init early_identify_cpu(struct cpuinfo_x86 *c)
{
	detect_cpu_basics(c);
	fpu_detect(c);

	if (this_cpu->c_early_init)
		this_cpu->c_early_init(c);

	c->cpu_index = 0;
	filter_cpuid_features(c, false);

	if (this_cpu->c_bsp_init)
		this_cpu->c_bsp_init(c);

	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
}

extern "C" void __init early_cpu_init(void)
{
	int count = 0;
	for (const cpu_dev *dev : x86_cpu_devs) {
		if (count >= X86_CPU_DEV_MAX)
			break;
		cpu_devs[count++] = dev;
	}
	early_identify_cpu(&boot_cpu_data);
}

extern "C" bool node_usable(int node)
{
	return node >= 0 && node < MAX_NUMNODES && node_online(node);
}

extern "C" void cpu_detect_tlb(struct cpuinfo_x86 *c)
{
	if (this_cpu->c_detect_tlb)
		this_cpu->c_detect_tlb(c);

	printk(KERN_INFO "Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n"
			 "Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n"
			 "tlb_flushall_shift: %d\n",
	       tlb_lli_4k, tlb_lli_2m, tlb_lli_4m, tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g,
	       tlb_flushall_shift);
}

extern "C" void identify_cpu(struct cpuinfo_x86 *c)
{
	c->x86_cache_size = -1;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = c->x86_mask = 0;
	c->x86_vendor_id[0] = '\0';
	c->x86_model_id[0] = '\0';
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_max_cores = 1;
	c->x86_coreid_bits = 0;
	detect_cpu_basics(c);

	if (c->cpuid_level >= 0x00000001) {
		c->initial_apicid = static_cast<u16>((cpuid_ebx(1) >> 24) & 0xff);
		c->phys_proc_id = c->initial_apicid;
	}

	get_model_name(c);
	set_cpu_cap(c, X86_FEATURE_NOPL);

	if (this_cpu->c_identify)
		this_cpu->c_identify(c);

	apply_forced_caps(c);

	c->apicid = cpu_phys_pkg_id(c->initial_apicid, 0);

	if (this_cpu->c_init)
		this_cpu->c_init(c);

	if (cpu_has(c, X86_FEATURE_SMEP))
		set_in_cr4(X86_CR4_SMEP);
	// Kernel code must not run with user-access checks lifted here.
	BUG_ON(native_save_fl() & X86_EFLAGS_AC);
	if (cpu_has(c, X86_FEATURE_SMAP))
		set_in_cr4(X86_CR4_SMAP);

	filter_cpuid_features(c, true);

	default_model_name(c);

	detect_ht(c);
	init_hypervisor(c);
	x86_init_rdrand(c);

	// What the steps since the first pass set or cleared is overridden.
	apply_forced_caps(c);

	// The system-wide feature set is what every processor has.
	if (c != &boot_cpu_data)
		merge_secondary_caps(&boot_cpu_data, c);

	// Machine checks come up once the features are final.
	mcheck_cpu_init(c);
	select_idle_routine(c);
	numa_add_cpu(smp_processor_id());
}

extern "C" void __init identify_boot_cpu(void)
{
	identify_cpu(&boot_cpu_data);
	// The idle routine is chosen: the mask of its broadcast switch-overs
	// starts empty.
	init_amd_e400_c1e_mask();
	// Processor numbers are read with RDTSCP where there is one, else LSL.
	vgetcpu_mode = boot_cpu_has(X86_FEATURE_RDTSCP) ? 1 : 2;
	cpu_detect_tlb(&boot_cpu_data);
}

extern "C" void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	// Copies the boot processor's MTRRs, and with them the PAT.
	mtrr_ap_init();
}

extern "C" void __init check_bugs(void)
{
	identify_boot_cpu();
	// The features are final: choose the alternative instructions.
	alternative_instructions();
	// The first 2 MiB hold fixed-range memory types: map them with 4 KiB
	// pages so no large page straddles two types.
	if (!direct_gbpages)
		set_memory_4k(reinterpret_cast<unsigned long>(__va(0)), 1);
}

// MSR ranges shown by show_msr=, each [min, max).
struct msr_range {
	u32 min;
	u32 max;
};

static const struct msr_range msr_range_array[] = {
	{0x00000000, 0x00000418},
	{0xc0000000, 0xc000040b},
	{0xc0010000, 0xc0010142},
	{0xc0011000, 0xc001103b},
};

extern "C" void print_cpu_msr(struct cpuinfo_x86 *c)
{
	if (c->cpu_index >= show_msr)
		return;
	for (const msr_range &r : msr_range_array) {
		for (u32 index = r.min; index < r.max; index++) {
			u64 val;
			if (rdmsrl_safe(index, &val))
				continue;
			printk(KERN_INFO " MSR%08x: %016llx\n", index, static_cast<unsigned long long>(val));
		}
	}
}

extern "C" void print_cpu_info(struct cpuinfo_x86 *c)
{
	const char *vendor = nullptr;

	if (c->x86_vendor < X86_VENDOR_NUM)
		vendor = this_cpu->c_vendor;
	else if (c->cpuid_level >= 0)
		vendor = c->x86_vendor_id;

	if (vendor && !strstr(c->x86_model_id, vendor))
		pr_cont("%s ", vendor);

	// The brand string without the blanks some processors pad it with,
	// at either end.
	const char *model = c->x86_model_id;
	while (*model == ' ')
		model++;
	size_t len = strnlen(model, sizeof(c->x86_model_id) - static_cast<size_t>(model - c->x86_model_id));
	while (len && model[len - 1] == ' ')
		len--;
	if (len)
		pr_cont("%.*s", static_cast<int>(len), model);
	else
		pr_cont("%d86", c->x86);

	pr_cont(" (fam: %02x, model: %02x", c->x86, c->x86_model);
	if (c->x86_mask || c->cpuid_level >= 0)
		pr_cont(", stepping: %02x)\n", c->x86_mask);
	else
		pr_cont(")\n");

	print_cpu_msr(c);
}

// Per-processor state.

extern "C" void setup_cpu_local_masks(void) {}

// The GS selector is cleared and the base written in one step: nothing may
// read the per-CPU area (the stack canary included) in between.
extern "C" __attribute__((no_stack_protector)) void load_percpu_segment(int cpu)
{
	unsigned long base = __per_cpu_offset[cpu];
	asm volatile("movl %k0, %%gs\n\t"
		     "wrmsr"
		     :
		     : "r"(0), "c"(MSR_GS_BASE), "a"(u32(base)), "d"(u32(base >> 32))
		     : "memory");
}

extern "C" __attribute__((no_stack_protector)) void switch_to_new_gdt(int cpu)
{
	struct desc_ptr gdt_descr;
	gdt_descr.address = reinterpret_cast<unsigned long>(get_cpu_gdt_table(static_cast<unsigned int>(cpu)));
	gdt_descr.size = GDT_SIZE - 1;
	load_gdt(&gdt_descr);
	load_percpu_segment(cpu);
}

// The debug table while an NMI runs over the debug stack, the trace table
// while interrupt-vector events are on, else the regular one.
extern "C" void load_current_idt(void)
{
	if (is_debug_idt_enabled())
		load_debug_idt();
	else if (is_trace_idt_enabled())
		load_trace_idt();
	else
		load_idt(&idt_descr);
}

extern "C" int is_debug_stack(unsigned long addr)
{
	unsigned long top = this_cpu_read(debug_stack_addr);
	return this_cpu_read(debug_stack_usage) || (addr <= top && addr > top - DEBUG_STKSZ);
}

extern "C" void debug_stack_set_zero(void)
{
	this_cpu_write(debug_idt_ctr, this_cpu_read(debug_idt_ctr) + 1);
	load_current_idt();
}

extern "C" void debug_stack_reset(void)
{
	u32 ctr = this_cpu_read(debug_idt_ctr);
	if (WARN_ON(ctr == 0))
		return;
	this_cpu_write(debug_idt_ctr, ctr - 1);
	if (ctr == 1)
		load_current_idt();
}

extern "C" void syscall_init(void)
{
	// SYSRET loads its selectors from 0x23 up, SYSCALL from 0x10 up.
	wrmsrl(MSR_STAR, static_cast<u64>((__USER32_CS << 16) | __KERNEL_CS) << 32);
	// The 64-bit and compatibility-mode entry points (MSR_LSTAR, MSR_CSTAR,
	// MSR_IA32_SYSENTER_EIP) come from the system-call entry code.
	syscall_entry_msrs_init();
	wrmsrl_safe(MSR_IA32_SYSENTER_CS, static_cast<u64>(__KERNEL_CS));
	wrmsrl_safe(MSR_IA32_SYSENTER_ESP, 0ULL);
	// Trap, interrupt, direction, I/O privilege, nested-task and
	// alignment-check flags are cleared on entry.
	wrmsrl(MSR_SYSCALL_MASK, 0x47700);
}
static_assert(((__USER32_CS << 16) | __KERNEL_CS) == 0x00230010);

static void set_tss_desc(unsigned int cpu, const struct tss_struct *t)
{
	ldttss_desc64 tss = make_tssldt_descriptor(reinterpret_cast<unsigned long>(t), DESC_TSS, TSS_LIMIT);
	write_gdt_entry(get_cpu_gdt_table(cpu), GDT_ENTRY_TSS, &tss, DESC_TSS);
}

extern "C" void cpu_init(void)
{
	int cpu = smp_processor_id();
	struct task_struct *me = current;
	struct tss_struct *t = &per_cpu(init_tss, cpu);
	struct orig_ist *oist = &per_cpu(orig_ist, cpu);

	load_ucode_ap();

	// A processor whose node was not known when its per-CPU area was set
	// up takes the one discovered since.
	if (this_cpu_read(numa_node) == 0 && early_cpu_to_node(cpu) != NUMA_NO_NODE)
		set_cpu_numa_node(cpu, early_cpu_to_node(cpu));

	if (cpumask_test_and_set_cpu(cpu, &cpu_initialized_mask))
		panic("CPU#%d already initialized!\n", cpu);
	pr_debug("Initializing CPU#%d\n", cpu);

	clear_in_cr4(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

	switch_to_new_gdt(cpu);
	asm volatile("movl %k0, %%fs" : : "r"(0));
	load_current_idt();

	memset(me->thread.tls_array, 0, sizeof(me->thread.tls_array));
	load_TLS(&me->thread, static_cast<unsigned int>(cpu));

	syscall_init();
	wrmsrl(MSR_FS_BASE, 0ULL);
	wrmsrl(MSR_KERNEL_GS_BASE, 0ULL);
	barrier();

	x86_configure_nx();

	// The interrupt-stack-table stacks are carved once per processor per
	// boot; a processor brought back keeps them.
	if (!oist->ist[0]) {
		char *estacks = per_cpu(exception_stacks, cpu);
		for (unsigned int v = 0; v < N_EXCEPTION_STACKS; v++) {
			estacks += exception_stack_sizes[v];
			unsigned long top = reinterpret_cast<unsigned long>(estacks);
			oist->ist[v] = t->x86_tss.ist[v] = top;
			if (v == DEBUG_STACK - 1)
				per_cpu(debug_stack_addr, cpu) = top;
		}
	}

	// Every port is denied to user mode.
	t->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;
	for (unsigned long &word : t->io_bitmap)
		word = ~0UL;

	// The processor starts on the kernel's address space, borrowed like
	// any kernel thread's.
	mmgrab(&init_mm);
	me->active_mm = &init_mm;
	BUG_ON(me->mm);
	enter_lazy_tlb(&init_mm, me);

	load_sp0(t, &me->thread);
	set_tss_desc(static_cast<unsigned int>(cpu), t);
	load_TR_desc();
	set_ldt(nullptr, 0);

	set_debugreg(0, 0);
	set_debugreg(0, 1);
	set_debugreg(0, 2);
	set_debugreg(0, 3);
	set_debugreg(0, 6);
	set_debugreg(0, 7);
	// What this processor's breakpoints had written before it lost them.
	hw_breakpoint_restore();

	fpu_init();
}

// On the trap, fault and NMI paths a probe's own handling runs through:
// a probe here would recurse, so none may be placed.
NOKPROBE_SYMBOL(debug_stack_reset);
NOKPROBE_SYMBOL(debug_stack_set_zero);
NOKPROBE_SYMBOL(is_debug_stack);
