// Processor control and identity: control registers, CPUID, pausing and
// halting; the identification record of each processor (struct
// cpuinfo_x86) and its task-state segment.
#pragma once

#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/fpu/types.h>
#include <asm/hw_breakpoint.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/types.h>

static __always_inline void cpu_relax() { asm volatile("pause" ::: "memory"); }

static __always_inline unsigned long native_read_cr0() { unsigned long v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr2() { unsigned long v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr3() { unsigned long v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr4() { unsigned long v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
static __always_inline void native_write_cr3(unsigned long v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
static __always_inline void native_write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }

static __always_inline void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx) : "memory");
}

// Serialises this processor's instruction stream (CPUID is a serialising
// instruction): it then fetches freshly written code, and no earlier
// register access is reordered past this point. Inline, so that exception
// paths can use it without a traced call.
static __always_inline void sync_core()
{
	u32 eax = 1, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
}

#ifdef VARNO_HOST_TEST
// Host unit tests may answer CPUID from captured register tables by
// defining host_cpuid; without it the host processor answers.
extern "C" void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) __attribute__((weak));
static inline void __cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	if (host_cpuid)
		host_cpuid(eax, ebx, ecx, edx);
	else
		native_cpuid(eax, ebx, ecx, edx);
}
#else
// Through the paravirtual CPU operations (<asm/paravirt.h>).
static inline void __cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
#endif

static inline void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = count;
	__cpuid(eax, ebx, ecx, edx);
}

static inline void cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid_count(op, 0, eax, ebx, ecx, edx);
}

static inline u32 cpuid_eax(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return a; }
static inline u32 cpuid_ebx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return b; }
static inline u32 cpuid_ecx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return c; }
static inline u32 cpuid_edx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return d; }

// Stops this processor for good: interrupts off, then halt in a loop.
[[noreturn]] static __always_inline void halt_forever()
{
	for (;;)
		asm volatile("cli; hlt" ::: "memory");
}

// Control-register 4 bits.
#define X86_CR4_VME 0x00000001UL
#define X86_CR4_PVI 0x00000002UL
#define X86_CR4_TSD 0x00000004UL
#define X86_CR4_DE 0x00000008UL
#define X86_CR4_PSE 0x00000010UL
#define X86_CR4_PAE 0x00000020UL
#define X86_CR4_MCE 0x00000040UL
#define X86_CR4_PGE 0x00000080UL
#define X86_CR4_PCE 0x00000100UL // rdpmc allowed in user mode
#define X86_CR4_OSFXSR 0x00000200UL
#define X86_CR4_OSXMMEXCPT 0x00000400UL
#define X86_CR4_VMXE 0x00002000UL
#define X86_CR4_OSXSAVE 0x00040000UL
#define X86_CR4_SMEP 0x00100000UL
#define X86_CR4_SMAP 0x00200000UL

#define X86_EFLAGS_TF 0x00000100UL
#define X86_EFLAGS_DF 0x00000400UL
#define X86_EFLAGS_NT 0x00004000UL
#define X86_EFLAGS_RF 0x00010000UL
#define X86_EFLAGS_AC 0x00040000UL

// The end of a 32-bit task's address space (the last page stays unmapped).
#define IA32_PAGE_OFFSET 0xffffe000UL

// Vendor numbers of struct cpuinfo_x86.
#define X86_VENDOR_INTEL 0
#define X86_VENDOR_AMD 2
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_NUM 9
#define X86_VENDOR_UNKNOWN 0xff

// What identification learnt of one processor.
struct cpumask;

struct cpuinfo_x86 {
	u8 x86;        // family, extended family added
	u8 x86_vendor; // X86_VENDOR_*
	u8 x86_model;  // extended model folded in
	u8 x86_mask;   // stepping
	int x86_tlbsize;
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u8 x86_coreid_bits;
	u32 extended_cpuid_level;
	int cpuid_level; // -1: no CPUID
	u32 x86_capability[NCAPINTS + NBUGINTS];
	char x86_vendor_id[16];
	char x86_model_id[64];
	int x86_cache_size; // KB, -1 until known
	int x86_cache_alignment;
	int x86_power;
	unsigned long loops_per_jiffy;
	u16 x86_max_cores;
	u16 apicid;
	u16 initial_apicid;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 phys_proc_id;
	u16 cpu_core_id;
	u8 compute_unit_id;
	u16 cpu_index;
	u32 microcode;
} __aligned(64);

extern "C" {
extern struct cpuinfo_x86 boot_cpu_data;

struct user_desc;
// The descriptor of a thread-local-storage entry, and setting and reading
// one for set_thread_area, get_thread_area, ptrace and clone
// (arch/x86/kernel/tls.cpp). can_allocate: entry -1 may pick a free slot.
u64 fill_ldt(const struct user_desc *info);
int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info, int can_allocate);
int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info);
}
DECLARE_PER_CPU(struct cpuinfo_x86, cpu_info);
#define cpu_data(cpu) per_cpu(cpu_info, (cpu))

static inline bool cpu_has(const struct cpuinfo_x86 *c, unsigned int bit)
{
	return (__atomic_load_n(&c->x86_capability[x86_feature_word(bit)], __ATOMIC_RELAXED) >> x86_feature_bit(bit)) & 1;
}

static inline void set_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	__atomic_fetch_or(&c->x86_capability[x86_feature_word(bit)], x86_feature_mask(bit), __ATOMIC_RELAXED);
}

static inline void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	__atomic_fetch_and(&c->x86_capability[x86_feature_word(bit)], ~x86_feature_mask(bit), __ATOMIC_RELAXED);
}

static inline bool boot_cpu_has(unsigned int bit) { return cpu_has(&boot_cpu_data, bit); }

// Feature tests on hot paths: patched at start-up (and at module load)
// into a fixed answer; before that, and for a feature number that is not
// a constant, they read boot_cpu_data through __static_cpu_has_safe.
#ifdef VARNO_HOST_TEST
static inline bool static_cpu_has_safe(u16 bit) { return __static_cpu_has_safe(bit); }
#else
static __always_inline bool static_cpu_has_safe(u16 bit)
{
	if (!__builtin_constant_p(bit))
		return __static_cpu_has_safe(bit);
	asm goto(STATIC_CPU_HAS_JUMPS("%l[t_dynamic]", "%l[t_no]")
		 STATIC_CPU_HAS_RECORDS("%c[feature]", "%c[always]")
		 :
		 : [feature] "i"(bit), [always] "i"(X86_FEATURE_ALWAYS)
		 :
		 : t_dynamic, t_no);
	return true;
t_no:
	return false;
t_dynamic:
	return __static_cpu_has_safe(bit);
}
#endif
static __always_inline bool static_cpu_has(u16 bit) { return static_cpu_has_safe(bit); }

// Removes (or forces) a feature for the boot processor and every processor
// identified after it.
static inline void setup_clear_cpu_cap(unsigned int bit)
{
	clear_cpu_cap(&boot_cpu_data, bit);
	if (bit < NCAPINTS * 32)
		__atomic_fetch_or(&cpu_caps_cleared[x86_feature_word(bit)], x86_feature_mask(bit), __ATOMIC_RELAXED);
}

static inline void setup_force_cpu_cap(unsigned int bit)
{
	set_cpu_cap(&boot_cpu_data, bit);
	if (bit < NCAPINTS * 32)
		__atomic_fetch_or(&cpu_caps_set[x86_feature_word(bit)], x86_feature_mask(bit), __ATOMIC_RELAXED);
}

#define cpu_has_apic boot_cpu_has(X86_FEATURE_APIC)
#define cpu_has_pse boot_cpu_has(X86_FEATURE_PSE)
#define cpu_has_pge boot_cpu_has(X86_FEATURE_PGE)
#define cpu_has_nx boot_cpu_has(X86_FEATURE_NX)
#define cpu_has_gbpages boot_cpu_has(X86_FEATURE_GBPAGES)
#define cpu_has_pat boot_cpu_has(X86_FEATURE_PAT)
#define cpu_has_clflush boot_cpu_has(X86_FEATURE_CLFLUSH)
#define cpu_has_xsave boot_cpu_has(X86_FEATURE_XSAVE)

// The 64-bit task-state segment as the processor reads it.
struct __attribute__((packed)) x86_hw_tss {
	u32 reserved1;
	u64 sp0;
	u64 sp1;
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
};
static_assert(sizeof(x86_hw_tss) == 104);
static_assert(__builtin_offsetof(x86_hw_tss, ist) == 36);
static_assert(__builtin_offsetof(x86_hw_tss, io_bitmap_base) == 102);

#define IO_BITMAP_BITS 65536
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS (IO_BITMAP_BYTES / sizeof(long))
#define IO_BITMAP_OFFSET 128
#define INVALID_IO_BITMAP_OFFSET 0x8000
#define N_EXCEPTION_STACKS 4

// Each processor's TSS: the hardware part padded to a cache line, then the
// I/O permission bitmap with one terminating word of ones.
struct tss_struct {
	struct x86_hw_tss x86_tss;
	u8 pad_to_bitmap[IO_BITMAP_OFFSET - sizeof(struct x86_hw_tss)];
	unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
	unsigned long stack[64];
} __aligned(64);
static_assert(__builtin_offsetof(tss_struct, io_bitmap) == IO_BITMAP_OFFSET);

DECLARE_PER_CPU(struct tss_struct, init_tss);

// The part of a thread's processor state the task-state segment takes.
struct thread_struct {
	struct desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES];
	unsigned long sp0; // top of the thread's kernel stack
	// Kernel stack pointer saved while the thread is switched out; for a
	// new thread, the address of its register frame.
	unsigned long sp;
	// User stack pointer of a thread that entered through syscall.
	unsigned long usersp;
	// Segment selectors last held, and the FS and user GS bases kept in
	// the base registers (0 when a non-null selector supplies the base).
	unsigned short es;
	unsigned short ds;
	unsigned short fsindex;
	unsigned short gsindex;
	unsigned long fs;
	unsigned long gs;
	// The last trap: its vector, error code, fault address, and the debug
	// status of the last debug exception.
	unsigned long trap_nr;
	unsigned long error_code;
	unsigned long cr2;
	unsigned long debugreg6;
	// The last debug-control value a tracer wrote and the kernel accepted.
	unsigned long ptrace_dr7;
	// The breakpoint events behind a tracer's DR0-DR3 (NULL: none yet);
	// changed by the tracer while the task is stopped, released at exec
	// and exit.
	struct perf_event *ptrace_bps[HBP_NUM];
	// FPU ownership and state area (asm/fpu/internal.h).
	struct fpu fpu;
	// Consecutive switches-in in which the task used the FPU: lazy
	// switching preloads the state of tasks that keep using it.
	u8 fpu_counter;
	// The I/O permission bitmap (IO_BITMAP_BYTES, a set bit denies the
	// port) or NULL; the leading bytes that may hold cleared bits; the I/O
	// privilege level as flags bits 12-13.
	unsigned long *io_bitmap_ptr;
	unsigned long iopl;
	unsigned int io_bitmap_max;
	// Test-only: the run of the user runner (arch/x86/kernel/user_runner.cpp)
	// a task belongs to, inherited by the tasks it makes; 0 for others.
	unsigned long runner_family;
};

// Interrupt-stack-table tops as first set up, and the debug-stack state.
struct orig_ist {
	unsigned long ist[7];
};
DECLARE_PER_CPU(struct orig_ist, orig_ist);
#define EXCEPTION_STACKS_SIZE 20480
DECLARE_PER_CPU(char[EXCEPTION_STACKS_SIZE], exception_stacks);
DECLARE_PER_CPU(unsigned long, debug_stack_addr);
DECLARE_PER_CPU(int, debug_stack_usage);
DECLARE_PER_CPU(u32, debug_idt_ctr);
DECLARE_PER_CPU(char *, irq_stack_ptr);
DECLARE_PER_CPU(unsigned long, kernel_stack);

extern "C" {
// Chooses the idle routine at each processor's identification; the first
// choice stands (arch/x86/kernel/process.cpp).
void select_idle_routine(const struct cpuinfo_x86 *c);

// A new program's first user registers: instruction and stack pointer,
// the user segments and a clean flags word (arch/x86/kernel/process_64.cpp).
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
// The 64-bit personality of a program exec is starting.
void set_personality_64bit(void);
// The 32-bit one: an i386 program, or an x32 one when x32 is true. Both
// mark the task's address space as 32-bit.
void set_personality_ia32(bool x32);
// A 32-bit program's first user registers (cs 0x23, or 0x33 for x32).
void start_thread_ia32(struct pt_regs *regs, u32 new_ip, u32 new_sp);
// The top of a new program's stack, lowered by a random amount below 8 KiB
// unless the task's address space is not randomised, and aligned to 16.
unsigned long arch_align_stack(unsigned long sp);
// A randomised program break: a page in the 32 MiB above mm's break, or
// the break itself when none can be chosen.
unsigned long arch_randomize_brk(struct mm_struct *mm);
// arch_prctl's work on any task: fork sets the new thread pointer through
// it, ptrace the traced task's segment bases.
long do_arch_prctl(struct task_struct *task, int code, unsigned long addr);
// The calling thread's time-stamp-counter access for prctl: stores 1
// (allowed) or 2 (the instruction raises SIGSEGV) at a user address, and
// sets it from one of those two values (-EINVAL for any other).
int get_tsc_mode(unsigned long adr);
int set_tsc_mode(unsigned int val);
}

extern "C" {
// Control register 4 as set up on the boot processor, and the real-mode
// trampoline's copy of it (NULL until the trampoline exists).
extern unsigned long mmu_cr4_features;
extern u32 *trampoline_cr4_features;

// Processor identification and per-processor set-up.
void early_cpu_init(void);
void identify_boot_cpu(void);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
void identify_cpu(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void print_cpu_msr(struct cpuinfo_x86 *c);
void check_bugs(void);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void detect_ht(struct cpuinfo_x86 *c);
void detect_extended_topology(struct cpuinfo_x86 *c);
void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
void cpu_detect_tlb(struct cpuinfo_x86 *c);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
void x86_init_rdrand(struct cpuinfo_x86 *c);
void cpu_init(void);
void syscall_init(void);
void switch_to_new_gdt(int cpu);
void load_percpu_segment(int cpu);
void setup_cpu_local_masks(void);
int is_debug_stack(unsigned long addr);
void debug_stack_set_zero(void);
void debug_stack_reset(void);
void load_current_idt(void);
unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c);
void init_amd_cacheinfo(struct cpuinfo_x86 *c);

extern struct cpumask cpu_initialized_mask;
extern int smp_num_siblings;
extern int show_msr;
extern int vgetcpu_mode;
extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
extern u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;
extern s8 tlb_flushall_shift;
}


#ifndef VARNO_HOST_TEST
#include <asm/paravirt.h>

// Sets or clears control-register 4 bits and remembers them for processors
// started later. The register is reached through the paravirt operations,
// which a guest of a hypervisor replaces.
static inline void set_in_cr4(unsigned long mask)
{
	mmu_cr4_features |= mask;
	if (trampoline_cr4_features)
		*trampoline_cr4_features = static_cast<u32>(mmu_cr4_features);
	write_cr4(read_cr4() | mask);
}

static inline void clear_in_cr4(unsigned long mask)
{
	mmu_cr4_features &= ~mask;
	if (trampoline_cr4_features)
		*trampoline_cr4_features = static_cast<u32>(mmu_cr4_features);
	write_cr4(read_cr4() & ~mask);
}
#endif
