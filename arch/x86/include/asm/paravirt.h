// Paravirtual operation tables: every privileged processor and page-table
// operation goes through them. They hold the native operations unless a
// hypervisor's guest support replaces slots at boot, before the patch
// sites are rewritten.
#pragma once

#include <asm/page.h>
#include <asm/paravirt_irq.h>
#include <varno/compiler.h>
#include <varno/types.h>

struct desc_struct;
struct desc_ptr;
struct gate_desc;
struct tss_struct;
struct thread_struct;
struct task_struct;
struct mm_struct;
struct cpumask;
struct flush_tlb_info;

struct pv_info {
	unsigned int kernel_rpl;
	int shared_kernel_pmd;
	u16 extra_user_64bit_cs; // selector of the extra 64-bit user code segment
	int paravirt_enabled;
	const char *name;
};

struct pv_init_ops {
	// Rewrites one patch site; returns the bytes used.
	unsigned int (*patch)(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned int len);
};

struct pv_lazy_ops {
	void (*enter)(void);
	void (*leave)(void);
	void (*flush)(void);
};

struct pv_time_ops {
	unsigned long long (*sched_clock)(void);
	unsigned long long (*steal_clock)(int cpu);
	unsigned long (*get_tsc_khz)(void);
};

struct pv_cpu_ops {
	unsigned long (*get_debugreg)(int regno);
	void (*set_debugreg)(int regno, unsigned long value);
	void (*clts)(void);
	unsigned long (*read_cr0)(void);
	void (*write_cr0)(unsigned long);
	unsigned long (*read_cr4_safe)(void);
	unsigned long (*read_cr4)(void);
	void (*write_cr4)(unsigned long);
	unsigned long (*read_cr8)(void);
	void (*write_cr8)(unsigned long);
	void (*load_tr_desc)(void);
	void (*load_gdt)(const struct desc_ptr *);
	void (*load_idt)(const struct desc_ptr *);
	void (*store_idt)(struct desc_ptr *);
	void (*set_ldt)(const void *desc, unsigned int entries);
	unsigned long (*store_tr)(void);
	void (*load_tls)(struct thread_struct *t, unsigned int cpu);
	void (*load_gs_index)(unsigned int idx);
	void (*write_ldt_entry)(struct desc_struct *ldt, int entry, const void *desc);
	void (*write_gdt_entry)(struct desc_struct *gdt, int entry, const void *desc, int type);
	void (*write_idt_entry)(struct gate_desc *idt, int entry, const struct gate_desc *gate);
	void (*alloc_ldt)(struct desc_struct *ldt, unsigned int entries);
	void (*free_ldt)(struct desc_struct *ldt, unsigned int entries);
	void (*load_sp0)(struct tss_struct *tss, struct thread_struct *t);
	void (*set_iopl_mask)(unsigned int mask);
	void (*wbinvd)(void);
	void (*io_delay)(void);
	void (*cpuid)(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	u64 (*read_msr)(u32 msr, int *err);
	int (*write_msr)(u32 msr, u32 low, u32 high);
	u64 (*read_tsc)(void);
	u64 (*read_pmc)(int counter);
	unsigned long long (*read_tscp)(unsigned int *aux);
	// Entry and exit paths, reached by jumps from patched sites only.
	void (*irq_enable_sysexit)(void);
	void (*usergs_sysret64)(void);
	void (*usergs_sysret32)(void);
	void (*iret)(void);
	void (*swapgs)(void);
	void (*start_context_switch)(struct task_struct *prev);
	void (*end_context_switch)(struct task_struct *next);
};


struct pv_apic_ops {
	void (*startup_ipi_hook)(int phys_apicid, unsigned long start_eip, unsigned long start_esp);
};

struct pv_mmu_ops {
	unsigned long (*read_cr2)(void);
	void (*write_cr2)(unsigned long);
	unsigned long (*read_cr3)(void);
	void (*write_cr3)(unsigned long);
	void (*activate_mm)(struct mm_struct *prev, struct mm_struct *next);
	void (*dup_mmap)(struct mm_struct *oldmm, struct mm_struct *mm);
	void (*exit_mmap)(struct mm_struct *mm);
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_single)(unsigned long addr);
	void (*flush_tlb_others)(const struct cpumask *cpus, struct mm_struct *mm, unsigned long start,
				 unsigned long end);
	int (*pgd_alloc)(struct mm_struct *mm);
	void (*pgd_free)(struct mm_struct *mm, pgd_t *pgd);
	void (*alloc_pte)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pmd)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pud)(struct mm_struct *mm, unsigned long pfn);
	void (*release_pte)(unsigned long pfn);
	void (*release_pmd)(unsigned long pfn);
	void (*release_pud)(unsigned long pfn);
	void (*set_pte)(pte_t *ptep, pte_t pteval);
	void (*set_pte_at)(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval);
	void (*set_pmd)(pmd_t *pmdp, pmd_t pmdval);
	void (*set_pmd_at)(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp, pmd_t pmdval);
	void (*pte_update)(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
	void (*pte_update_defer)(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
	void (*pmd_update)(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp);
	void (*pmd_update_defer)(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp);
	pte_t (*ptep_modify_prot_start)(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
	void (*ptep_modify_prot_commit)(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
	pteval_t (*pte_val)(pte_t);
	pte_t (*make_pte)(pteval_t pte);
	pgdval_t (*pgd_val)(pgd_t);
	pgd_t (*make_pgd)(pgdval_t pgd);
	void (*set_pud)(pud_t *pudp, pud_t pudval);
	pmdval_t (*pmd_val)(pmd_t);
	pmd_t (*make_pmd)(pmdval_t pmd);
	pudval_t (*pud_val)(pud_t);
	pud_t (*make_pud)(pudval_t pud);
	void (*set_pgd)(pgd_t *pgdp, pgd_t pgdval);
	struct pv_lazy_ops lazy_mode;
	void (*set_fixmap)(unsigned int idx, phys_addr_t phys, unsigned long flags);
};

// All the tables in patch-type order: a site's type is its slot's index.
// The two last slots stand for paravirtual lock operations, which this
// system does not have; they are always empty.
struct paravirt_patch_template {
	struct pv_init_ops pv_init_ops;
	struct pv_time_ops pv_time_ops;
	struct pv_cpu_ops pv_cpu_ops;
	struct pv_irq_ops pv_irq_ops;
	struct pv_apic_ops pv_apic_ops;
	struct pv_mmu_ops pv_mmu_ops;
	void *lock_spinning;
	void *unlock_kick;
};
static_assert(sizeof(paravirt_patch_template) == 97 * sizeof(void *));

#define PARAVIRT_PATCH(x) static_cast<u8>(__builtin_offsetof(struct paravirt_patch_template, x) / sizeof(void *))
static_assert(PARAVIRT_PATCH(pv_init_ops.patch) == 0);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.clts) == 6);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.wbinvd) == 29);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit) == 37);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64) == 38);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret32) == 39);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.iret) == 40);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.swapgs) == 41);
static_assert(PARAVIRT_PATCH(pv_irq_ops.save_fl) == 44);
static_assert(PARAVIRT_PATCH(pv_irq_ops.restore_fl) == 45);
static_assert(PARAVIRT_PATCH(pv_irq_ops.irq_disable) == 46);
static_assert(PARAVIRT_PATCH(pv_irq_ops.irq_enable) == 47);
static_assert(PARAVIRT_PATCH(pv_irq_ops.save_fl) == PV_IRQ_PATCH_SAVE_FL &&
	      PARAVIRT_PATCH(pv_irq_ops.restore_fl) == PV_IRQ_PATCH_RESTORE_FL &&
	      PARAVIRT_PATCH(pv_irq_ops.irq_disable) == PV_IRQ_PATCH_IRQ_DISABLE &&
	      PARAVIRT_PATCH(pv_irq_ops.irq_enable) == PV_IRQ_PATCH_IRQ_ENABLE);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.read_cr2) == 52);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.read_cr3) == 54);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.write_cr3) == 55);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.flush_tlb_single) == 61);
static_assert(PARAVIRT_PATCH(lock_spinning) == 95);
static_assert(PARAVIRT_PATCH(unlock_kick) == 96);

// One record of the .parainstructions section (image and modules).
struct paravirt_patch_site {
	u8 *instr;     // address of the site
	u8 instrtype;  // patch type
	u8 len;        // length of the site
	u16 clobbers;  // registers the site lets the replacement change
	u32 pad;
};
static_assert(sizeof(paravirt_patch_site) == 16);
static_assert(__builtin_offsetof(paravirt_patch_site, instrtype) == 8);
static_assert(__builtin_offsetof(paravirt_patch_site, clobbers) == 10);

// The caller-saved registers as clobber-mask bits; all nine: 0x1ff.
#define CLBR_NONE 0
#define CLBR_RAX (1 << 0)
#define CLBR_RCX (1 << 1)
#define CLBR_RDX (1 << 2)
#define CLBR_RDI (1 << 3)
#define CLBR_RSI (1 << 4)
#define CLBR_R8 (1 << 5)
#define CLBR_R9 (1 << 6)
#define CLBR_R10 (1 << 7)
#define CLBR_R11 (1 << 8)
#define CLBR_ANY ((1 << 9) - 1)
static_assert(PV_IRQ_SITE_CLOBBERS == CLBR_RAX);

enum paravirt_lazy_mode {
	PARAVIRT_LAZY_NONE = 0,
	PARAVIRT_LAZY_MMU = 1,
	PARAVIRT_LAZY_CPU = 2,
};

// Thread-information flag of pending lazy MMU updates.
#define TIF_LAZY_MMU_UPDATES 27

extern "C" {
extern struct pv_info pv_info;
extern struct pv_init_ops pv_init_ops;
extern struct pv_time_ops pv_time_ops;
struct static_key;
// Set while a hypervisor's steal clock is in use: the tick charges stolen
// time (kernel/sched/cputime.cpp).
extern struct static_key paravirt_steal_enabled;
extern struct static_key paravirt_steal_rq_enabled;
extern struct pv_cpu_ops pv_cpu_ops;
extern struct pv_irq_ops pv_irq_ops;
extern struct pv_apic_ops pv_apic_ops;
extern struct pv_mmu_ops pv_mmu_ops;

unsigned int native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned int len);
unsigned int paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf, unsigned long addr,
				    unsigned int len);
unsigned int paravirt_patch_nop(void);
unsigned int paravirt_patch_ignore(unsigned int len);
unsigned int paravirt_patch_call(void *insnbuf, const void *target, u16 tgt_clobbers,
				 unsigned long addr, u16 site_clobbers, unsigned int len);
unsigned int paravirt_patch_jmp(void *insnbuf, const void *target, unsigned long addr,
				unsigned int len);
unsigned int paravirt_patch_insns(void *insnbuf, unsigned int len, const char *start,
				  const char *end);
unsigned int paravirt_patch_ident_32(void *insnbuf, unsigned int len);
unsigned int paravirt_patch_ident_64(void *insnbuf, unsigned int len);

void _paravirt_nop(void);
u32 _paravirt_ident_32(u32 x);
u64 _paravirt_ident_64(u64 x);

void paravirt_enter_lazy_mmu(void);
void paravirt_leave_lazy_mmu(void);
void paravirt_flush_lazy_mmu(void);
void paravirt_start_context_switch(struct task_struct *prev);
void paravirt_end_context_switch(struct task_struct *next);
enum paravirt_lazy_mode paravirt_get_lazy_mode(void);

void default_banner(void);
int paravirt_disable_iospace(void);

}

static inline bool paravirt_enabled() { return pv_info.paravirt_enabled != 0; }
// Nanoseconds of cpu's time the hypervisor has run something else;
// monotonic.
static inline u64 paravirt_steal_clock(int cpu) { return pv_time_ops.steal_clock(cpu); }

// Operations of the tables as the rest of the kernel calls them.
#ifndef VARNO_HOST_TEST
// (Host unit tests answer CPUID without the tables: <asm/processor.h>.)
static inline void __cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) { pv_cpu_ops.cpuid(eax, ebx, ecx, edx); }
#endif
static inline unsigned long read_cr0() { return pv_cpu_ops.read_cr0(); }
static inline void write_cr0(unsigned long x) { pv_cpu_ops.write_cr0(x); }
static inline unsigned long read_cr2() { return pv_mmu_ops.read_cr2(); }
static inline void write_cr2(unsigned long x) { pv_mmu_ops.write_cr2(x); }
static inline unsigned long read_cr3() { return pv_mmu_ops.read_cr3(); }
static inline void write_cr3(unsigned long x) { pv_mmu_ops.write_cr3(x); }
static inline unsigned long read_cr4() { return pv_cpu_ops.read_cr4(); }
static inline unsigned long read_cr4_safe() { return pv_cpu_ops.read_cr4_safe(); }
static inline void write_cr4(unsigned long x) { pv_cpu_ops.write_cr4(x); }
static inline unsigned long read_cr8() { return pv_cpu_ops.read_cr8(); }
static inline void write_cr8(unsigned long x) { pv_cpu_ops.write_cr8(x); }
static inline unsigned long get_debugreg(int reg) { return pv_cpu_ops.get_debugreg(reg); }
static inline void set_debugreg(unsigned long val, int reg) { pv_cpu_ops.set_debugreg(reg, val); }
static inline void clts() { pv_cpu_ops.clts(); }
static inline void wbinvd() { pv_cpu_ops.wbinvd(); }
static inline void load_sp0(struct tss_struct *tss, struct thread_struct *t) { pv_cpu_ops.load_sp0(tss, t); }
static inline void load_TR_desc() { pv_cpu_ops.load_tr_desc(); }
static inline void load_gdt(const struct desc_ptr *d) { pv_cpu_ops.load_gdt(d); }
static inline void load_idt(const struct desc_ptr *d) { pv_cpu_ops.load_idt(d); }
static inline void store_idt(struct desc_ptr *d) { pv_cpu_ops.store_idt(d); }
static inline unsigned long store_tr() { return pv_cpu_ops.store_tr(); }
static inline void set_ldt(const void *addr, unsigned int entries) { pv_cpu_ops.set_ldt(addr, entries); }
static inline void load_TLS(struct thread_struct *t, unsigned int cpu) { pv_cpu_ops.load_tls(t, cpu); }
// Loads a user GS selector with the user GS base swapped in (entry_64.S).
// A selector whose descriptor is gone (an exec cleared the TLS slot the
// register still named) loads as the null selector instead of faulting
// with the user base active.
extern "C" void native_load_gs_index(unsigned int selector);
static inline void load_gs_index(unsigned int idx) { pv_cpu_ops.load_gs_index(idx); }
static inline void write_gdt_entry(struct desc_struct *dt, int entry, const void *desc, int type)
{
	pv_cpu_ops.write_gdt_entry(dt, entry, desc, type);
}
static inline void write_idt_entry(struct gate_desc *dt, int entry, const struct gate_desc *g)
{
	pv_cpu_ops.write_idt_entry(dt, entry, g);
}
static inline u64 paravirt_read_msr(u32 msr, int *err) { return pv_cpu_ops.read_msr(msr, err); }
static inline int paravirt_write_msr(u32 msr, u32 low, u32 high) { return pv_cpu_ops.write_msr(msr, low, high); }
static inline u64 paravirt_read_tsc() { return pv_cpu_ops.read_tsc(); }
