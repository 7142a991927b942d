// Native paravirtual operation tables, the patchers that rewrite patch
// sites for them, and the per-CPU lazy-update mode of hypervisor layers.
#include <asm/desc.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/tsc.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/ioport.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/kprobes.h>

// The shared do-nothing and identity operations, and the native
// interrupt-flag operations: single instructions that keep every register
// but RAX, so they fill the callee-save slots directly.
asm(".pushsection .text, \"ax\"\n"
    ".globl _paravirt_nop\n_paravirt_nop:\n\tret\n"
    ".globl _paravirt_ident_32\n_paravirt_ident_32:\n\tmovl %edi, %eax\n\tret\n"
    ".globl _paravirt_ident_64\n_paravirt_ident_64:\n\tmovq %rdi, %rax\n\tret\n"
    ".globl native_save_fl\nnative_save_fl:\n\tpushfq\n\tpopq %rax\n\tret\n"
    ".globl native_restore_fl\nnative_restore_fl:\n\tpushq %rdi\n\tpopfq\n\tret\n"
    ".globl native_irq_disable\nnative_irq_disable:\n\tcli\n\tret\n"
    ".globl native_irq_enable\nnative_irq_enable:\n\tsti\n\tret\n"
    // Exits to user mode, reached only by jumps from patched sites. The
    // sysexit is the 32-bit one (0f 35, no REX.W), back to compatibility
    // mode like sysretl; the suffix says so, as its patch bytes below do.
    ".globl native_irq_enable_sysexit\nnative_irq_enable_sysexit:\n\tswapgs\n\tsti\n\tsysexitl\n"
    ".globl native_usergs_sysret64\nnative_usergs_sysret64:\n\tswapgs\n\tsysretq\n"
    ".globl native_usergs_sysret32\nnative_usergs_sysret32:\n\tswapgs\n\tsysretl\n"
    ".globl native_iret\nnative_iret:\n\tiretq\n"
    ".globl native_swapgs\nnative_swapgs:\n\tswapgs\n\tret\n"
    ".popsection");

// The same symbols under the slot types they fill (the operations ignore
// their arguments or return their first one unchanged).
#define PV_ALIAS(sym, ret, name, ...) ret name(__VA_ARGS__) __asm__(#sym)
extern "C" {
PV_ALIAS(_paravirt_nop, void, nop_task, struct task_struct *);
PV_ALIAS(_paravirt_nop, void, nop_ldt, struct desc_struct *, unsigned int);
PV_ALIAS(_paravirt_nop, void, nop_startup_ipi, int, unsigned long, unsigned long);
PV_ALIAS(_paravirt_nop, void, nop_mm2, struct mm_struct *, struct mm_struct *);
PV_ALIAS(_paravirt_nop, void, nop_mm, struct mm_struct *);
PV_ALIAS(_paravirt_nop, void, nop_pgd_free, struct mm_struct *, pgd_t *);
PV_ALIAS(_paravirt_nop, void, nop_alloc_pt, struct mm_struct *, unsigned long);
PV_ALIAS(_paravirt_nop, void, nop_release_pt, unsigned long);
PV_ALIAS(_paravirt_nop, void, nop_pte_update, struct mm_struct *, unsigned long, pte_t *);
PV_ALIAS(_paravirt_nop, void, nop_pmd_update, struct mm_struct *, unsigned long, pmd_t *);
PV_ALIAS(_paravirt_nop, void, nop_set_iopl_mask, unsigned int);
PV_ALIAS(_paravirt_ident_64, pteval_t, ident_pte_val, pte_t);
PV_ALIAS(_paravirt_ident_64, pte_t, ident_make_pte, pteval_t);
PV_ALIAS(_paravirt_ident_64, pmdval_t, ident_pmd_val, pmd_t);
PV_ALIAS(_paravirt_ident_64, pmd_t, ident_make_pmd, pmdval_t);
PV_ALIAS(_paravirt_ident_64, pudval_t, ident_pud_val, pud_t);
PV_ALIAS(_paravirt_ident_64, pud_t, ident_make_pud, pudval_t);
PV_ALIAS(_paravirt_ident_64, pgdval_t, ident_pgd_val, pgd_t);
PV_ALIAS(_paravirt_ident_64, pgd_t, ident_make_pgd, pgdval_t);
PV_ALIAS(native_save_fl, unsigned long, native_save_fl_op, void);
PV_ALIAS(native_restore_fl, void, native_restore_fl_op, unsigned long);
PV_ALIAS(native_irq_disable, void, native_irq_disable_op, void);
PV_ALIAS(native_irq_enable, void, native_irq_enable_op, void);
void native_irq_enable_sysexit(void);
void native_usergs_sysret64(void);
void native_usergs_sysret32(void);
void native_iret(void);
void native_swapgs(void);
// The fixmap writer of the page-table code, whose index and flags are an
// enumeration and a flags record of the same register classes as the
// slot's arguments.
PV_ALIAS(native_set_fixmap, void, native_set_fixmap_op, unsigned int, phys_addr_t, unsigned long);
}

static unsigned long native_get_debugreg(int regno)
{
	unsigned long val;
	switch (regno) {
	case 0: asm volatile("mov %%db0, %0" : "=r"(val)); break;
	case 1: asm volatile("mov %%db1, %0" : "=r"(val)); break;
	case 2: asm volatile("mov %%db2, %0" : "=r"(val)); break;
	case 3: asm volatile("mov %%db3, %0" : "=r"(val)); break;
	case 6: asm volatile("mov %%db6, %0" : "=r"(val)); break;
	case 7: asm volatile("mov %%db7, %0" : "=r"(val)); break;
	default: BUG();
	}
	return val;
}

static void native_set_debugreg(int regno, unsigned long value)
{
	switch (regno) {
	case 0: asm volatile("mov %0, %%db0" : : "r"(value)); break;
	case 1: asm volatile("mov %0, %%db1" : : "r"(value)); break;
	case 2: asm volatile("mov %0, %%db2" : : "r"(value)); break;
	case 3: asm volatile("mov %0, %%db3" : : "r"(value)); break;
	case 6: asm volatile("mov %0, %%db6" : : "r"(value)); break;
	case 7: asm volatile("mov %0, %%db7" : : "r"(value)); break;
	default: BUG();
	}
}

static void native_clts() { asm volatile("clts"); }
static void native_write_cr0(unsigned long v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
static void native_write_cr2(unsigned long v) { asm volatile("mov %0, %%cr2" : : "r"(v) : "memory"); }
static unsigned long native_read_cr8() { unsigned long v; asm volatile("mov %%cr8, %0" : "=r"(v)); return v; }
static void native_write_cr8(unsigned long v) { asm volatile("mov %0, %%cr8" : : "r"(v) : "memory"); }
static unsigned long native_read_cr0_op() { return native_read_cr0(); }
static unsigned long native_read_cr2_op() { return native_read_cr2(); }
static unsigned long native_read_cr3_op() { return native_read_cr3(); }
static unsigned long native_read_cr4_op() { return native_read_cr4(); }
static void native_write_cr3_op(unsigned long v) { native_write_cr3(v); }
static void native_write_cr4_op(unsigned long v) { native_write_cr4(v); }

static void native_load_tr_desc() { asm volatile("ltr %w0" : : "q"(GDT_ENTRY_TSS * 8)); }
static void native_load_gdt(const struct desc_ptr *dtr) { asm volatile("lgdt %0" : : "m"(*dtr)); }
static void native_load_idt_op(const struct desc_ptr *dtr) { native_load_idt(dtr); }
static void native_store_idt(struct desc_ptr *dtr) { asm volatile("sidt %0" : "=m"(*dtr)); }

static unsigned long native_store_tr()
{
	unsigned long tr;
	asm volatile("str %0" : "=r"(tr));
	return tr;
}

static void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
	size_t size = (type == DESC_TSS || type == DESC_LDT) ? 16 : 8;
	memcpy(&gdt[entry], desc, size);
}

static void native_write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc)
{
	memcpy(&ldt[entry], desc, 8);
}

static void native_write_idt_entry(struct gate_desc *idt, int entry, const struct gate_desc *gate)
{
	memcpy(&idt[entry], gate, sizeof(*gate));
}

static void native_set_ldt(const void *addr, unsigned int entries)
{
	if (entries == 0) {
		asm volatile("lldt %w0" : : "q"(0));
		return;
	}
	ldttss_desc64 ldt = make_tssldt_descriptor(reinterpret_cast<unsigned long>(addr), DESC_LDT,
						   entries * LDT_ENTRY_SIZE - 1);
	native_write_gdt_entry(get_cpu_gdt_table(smp_processor_id()), GDT_ENTRY_LDT, &ldt, DESC_LDT);
	asm volatile("lldt %w0" : : "q"(GDT_ENTRY_LDT * 8));
}

static void native_load_tls(struct thread_struct *t, unsigned int cpu)
{
	struct desc_struct *gdt = get_cpu_gdt_table(cpu);
	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
}

static void native_load_sp0(struct tss_struct *tss, struct thread_struct *t) { tss->x86_tss.sp0 = t->sp0; }
static void native_wbinvd() { asm volatile("wbinvd" ::: "memory"); }
static void native_io_delay_op() { native_io_delay(); }
static void native_cpuid_op(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) { native_cpuid(eax, ebx, ecx, edx); }
static u64 native_read_msr_safe_op(u32 msr, int *err) { return native_read_msr_safe(msr, err); }
static int native_write_msr_safe_op(u32 msr, u32 low, u32 high) { return native_write_msr_safe(msr, low, high); }
static u64 native_read_tsc_op() { return native_read_tsc(); }
static u64 native_read_pmc_op(int counter) { return native_read_pmc(counter); }

static unsigned long long native_read_tscp(unsigned int *aux)
{
	u32 lo, hi, a;
	asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(a));
	*aux = a;
	return (u64(hi) << 32) | lo;
}

static void native_safe_halt_op() { asm volatile("sti; hlt" ::: "memory"); }
static void native_halt_op() { asm volatile("hlt" ::: "memory"); }

static void native_flush_tlb_op() { native_flush_tlb(); }
static void native_flush_tlb_global_op() { native_flush_tlb_global(); }
static void native_flush_tlb_single_op(unsigned long addr) { native_flush_tlb_single(addr); }

static unsigned long long native_steal_clock(int) { return 0; }
static int __paravirt_pgd_alloc(struct mm_struct *) { return 0; }

static void native_set_pte_op(pte_t *ptep, pte_t pte) { native_set_pte(ptep, pte); }
static void native_set_pte_at(struct mm_struct *, unsigned long, pte_t *ptep, pte_t pte) { native_set_pte(ptep, pte); }
static void native_set_pmd_op(pmd_t *pmdp, pmd_t pmd) { native_set_pmd(pmdp, pmd); }
static void native_set_pmd_at(struct mm_struct *, unsigned long, pmd_t *pmdp, pmd_t pmd) { native_set_pmd(pmdp, pmd); }
static void native_set_pud_op(pud_t *pudp, pud_t pud) { native_set_pud(pudp, pud); }
static void native_set_pgd_op(pgd_t *pgdp, pgd_t pgd) { native_set_pgd(pgdp, pgd); }

static pte_t __ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	pte_t old = {__atomic_exchange_n(&ptep->pte, 0UL, __ATOMIC_SEQ_CST)};
	pv_mmu_ops.pte_update(mm, addr, ptep);
	return old;
}

static void __ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	pv_mmu_ops.set_pte_at(mm, addr, ptep, pte);
}

extern "C" {
struct pv_info pv_info = {0, 1, 0x33, 0, "bare hardware"};

struct pv_init_ops pv_init_ops = {native_patch};

constinit struct static_key paravirt_steal_enabled = STATIC_KEY_INIT_FALSE;
// Set while stolen time is also left out of the run queues' clocks.
constinit struct static_key paravirt_steal_rq_enabled = STATIC_KEY_INIT_FALSE;

struct pv_time_ops pv_time_ops = {
	native_sched_clock,
	native_steal_clock,
	nullptr, // get_tsc_khz
};

struct pv_cpu_ops pv_cpu_ops = {
	native_get_debugreg,
	native_set_debugreg,
	native_clts,
	native_read_cr0_op,
	native_write_cr0,
	native_read_cr4_op, // read_cr4_safe: a plain read
	native_read_cr4_op,
	native_write_cr4_op,
	native_read_cr8,
	native_write_cr8,
	native_load_tr_desc,
	native_load_gdt,
	native_load_idt_op,
	native_store_idt,
	native_set_ldt,
	native_store_tr,
	native_load_tls,
	native_load_gs_index,
	native_write_ldt_entry,
	native_write_gdt_entry,
	native_write_idt_entry,
	nop_ldt,
	nop_ldt,
	native_load_sp0,
	nop_set_iopl_mask,
	native_wbinvd,
	native_io_delay_op,
	native_cpuid_op,
	native_read_msr_safe_op,
	native_write_msr_safe_op,
	native_read_tsc_op,
	native_read_pmc_op,
	native_read_tscp,
	native_irq_enable_sysexit,
	native_usergs_sysret64,
	native_usergs_sysret32,
	native_iret,
	native_swapgs,
	nop_task,
	nop_task,
};

struct pv_irq_ops pv_irq_ops = {
	native_save_fl_op,
	native_restore_fl_op,
	native_irq_disable_op,
	native_irq_enable_op,
	native_safe_halt_op,
	native_halt_op,
	_paravirt_nop,
};

struct pv_apic_ops pv_apic_ops = {nop_startup_ipi};

struct pv_mmu_ops pv_mmu_ops = {
	native_read_cr2_op,
	native_write_cr2,
	native_read_cr3_op,
	native_write_cr3_op,
	nop_mm2,
	nop_mm2,
	nop_mm,
	native_flush_tlb_op,
	native_flush_tlb_global_op,
	native_flush_tlb_single_op,
	native_flush_tlb_others,
	__paravirt_pgd_alloc,
	nop_pgd_free,
	nop_alloc_pt,
	nop_alloc_pt,
	nop_alloc_pt,
	nop_release_pt,
	nop_release_pt,
	nop_release_pt,
	native_set_pte_op,
	native_set_pte_at,
	native_set_pmd_op,
	native_set_pmd_at,
	nop_pte_update,
	nop_pte_update,
	nop_pmd_update,
	nop_pmd_update,
	__ptep_modify_prot_start,
	__ptep_modify_prot_commit,
	ident_pte_val,
	ident_make_pte,
	ident_pgd_val,
	ident_make_pgd,
	native_set_pud_op,
	ident_pmd_val,
	ident_make_pmd,
	ident_pud_val,
	ident_make_pud,
	native_set_pgd_op,
	{_paravirt_nop, _paravirt_nop, _paravirt_nop},
	native_set_fixmap_op,
};
}

EXPORT_SYMBOL(pv_info);
EXPORT_SYMBOL(pv_time_ops);
EXPORT_SYMBOL(pv_cpu_ops);
EXPORT_SYMBOL(pv_irq_ops);
EXPORT_SYMBOL(pv_apic_ops);
EXPORT_SYMBOL(pv_mmu_ops);

// Patchers.

extern "C" unsigned int paravirt_patch_nop(void) { return 0; }

extern "C" unsigned int paravirt_patch_ignore(unsigned int len) { return len; }

// Templates longer than the site leave it as it is, all of it counted.
extern "C" unsigned int paravirt_patch_insns(void *insnbuf, unsigned int len, const char *start,
					     const char *end)
{
	unsigned int insn_len = static_cast<unsigned int>(end - start);
	if (insn_len > len || start == nullptr)
		insn_len = len;
	else
		memcpy(insnbuf, start, insn_len);
	return insn_len;
}

static constexpr char ident_32_insns[] = {'\x89', '\xf8'};        // mov %edi, %eax
static constexpr char ident_64_insns[] = {'\x48', '\x89', '\xf8'}; // mov %rdi, %rax

extern "C" unsigned int paravirt_patch_ident_32(void *insnbuf, unsigned int len)
{
	return paravirt_patch_insns(insnbuf, len, ident_32_insns, ident_32_insns + sizeof(ident_32_insns));
}

extern "C" unsigned int paravirt_patch_ident_64(void *insnbuf, unsigned int len)
{
	return paravirt_patch_insns(insnbuf, len, ident_64_insns, ident_64_insns + sizeof(ident_64_insns));
}

// An opcode byte followed by a 32-bit displacement from the end of the
// 5-byte instruction at addr.
static void put_rel32(u8 *b, u8 opcode, const void *target, unsigned long addr)
{
	s32 delta = static_cast<s32>(reinterpret_cast<unsigned long>(target) - (addr + 5));
	b[0] = opcode;
	memcpy(b + 1, &delta, 4);
}

extern "C" unsigned int paravirt_patch_call(void *insnbuf, const void *target, u16 tgt_clobbers,
					    unsigned long addr, u16 site_clobbers, unsigned int len)
{
	// The call may change what the target changes; the site must allow it.
	if ((tgt_clobbers & ~site_clobbers) != 0 || len < 5)
		return len;
	put_rel32(static_cast<u8 *>(insnbuf), 0xe8, target, addr);
	return 5;
}

extern "C" unsigned int paravirt_patch_jmp(void *insnbuf, const void *target, unsigned long addr,
					   unsigned int len)
{
	if (len < 5)
		return len;
	put_rel32(static_cast<u8 *>(insnbuf), 0xe9, target, addr);
	return 5;
}

// The function now in the table slot numbered `type` in template order.
static void *patch_slot(u8 type)
{
	struct table {
		size_t offset;
		size_t size;
		const void *base;
	};
	static const table tables[] = {
		{__builtin_offsetof(paravirt_patch_template, pv_init_ops), sizeof(pv_init_ops), &pv_init_ops},
		{__builtin_offsetof(paravirt_patch_template, pv_time_ops), sizeof(pv_time_ops), &pv_time_ops},
		{__builtin_offsetof(paravirt_patch_template, pv_cpu_ops), sizeof(pv_cpu_ops), &pv_cpu_ops},
		{__builtin_offsetof(paravirt_patch_template, pv_irq_ops), sizeof(pv_irq_ops), &pv_irq_ops},
		{__builtin_offsetof(paravirt_patch_template, pv_apic_ops), sizeof(pv_apic_ops), &pv_apic_ops},
		{__builtin_offsetof(paravirt_patch_template, pv_mmu_ops), sizeof(pv_mmu_ops), &pv_mmu_ops},
	};
	size_t off = static_cast<size_t>(type) * sizeof(void *);
	for (const table &t : tables) {
		if (off >= t.offset && off < t.offset + t.size) {
			void *fn;
			memcpy(&fn, static_cast<const char *>(t.base) + (off - t.offset), sizeof(fn));
			return fn;
		}
	}
	return nullptr; // the two lock slots, which are always empty
}

extern "C" unsigned int paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf, unsigned long addr,
					       unsigned int len)
{
	void *opfunc = patch_slot(type);
	if (!opfunc) {
		// Reaching a site whose operation does not exist traps.
		static constexpr char ud2[] = {'\x0f', '\x0b'};
		return paravirt_patch_insns(insnbuf, len, ud2, ud2 + sizeof(ud2));
	}
	if (opfunc == reinterpret_cast<void *>(_paravirt_nop))
		return paravirt_patch_nop();
	if (opfunc == reinterpret_cast<void *>(_paravirt_ident_32))
		return paravirt_patch_ident_32(insnbuf, len);
	if (opfunc == reinterpret_cast<void *>(_paravirt_ident_64))
		return paravirt_patch_ident_64(insnbuf, len);
	if (type == PARAVIRT_PATCH(pv_cpu_ops.iret) || type == PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit) ||
	    type == PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret32) || type == PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64))
		return paravirt_patch_jmp(insnbuf, opfunc, addr, len);
	return paravirt_patch_call(insnbuf, opfunc, CLBR_ANY, addr, clobbers, len);
}

// The native instructions that replace a site outright.
struct native_insns {
	u8 type;
	u8 len;
	char bytes[6];
};

static constexpr native_insns native_patch_table[] = {
	{PARAVIRT_PATCH(pv_irq_ops.irq_disable), 1, {'\xfa'}},
	{PARAVIRT_PATCH(pv_irq_ops.irq_enable), 1, {'\xfb'}},
	{PARAVIRT_PATCH(pv_irq_ops.restore_fl), 2, {'\x57', '\x9d'}},
	{PARAVIRT_PATCH(pv_irq_ops.save_fl), 2, {'\x9c', '\x58'}},
	{PARAVIRT_PATCH(pv_mmu_ops.read_cr2), 3, {'\x0f', '\x20', '\xd0'}},
	{PARAVIRT_PATCH(pv_mmu_ops.read_cr3), 3, {'\x0f', '\x20', '\xd8'}},
	{PARAVIRT_PATCH(pv_mmu_ops.write_cr3), 3, {'\x0f', '\x22', '\xdf'}},
	{PARAVIRT_PATCH(pv_mmu_ops.flush_tlb_single), 3, {'\x0f', '\x01', '\x3f'}},
	{PARAVIRT_PATCH(pv_cpu_ops.clts), 2, {'\x0f', '\x06'}},
	{PARAVIRT_PATCH(pv_cpu_ops.wbinvd), 2, {'\x0f', '\x09'}},
	{PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit), 6, {'\x0f', '\x01', '\xf8', '\xfb', '\x0f', '\x35'}},
	{PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64), 6, {'\x0f', '\x01', '\xf8', '\x48', '\x0f', '\x07'}},
	{PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret32), 5, {'\x0f', '\x01', '\xf8', '\x0f', '\x07'}},
	{PARAVIRT_PATCH(pv_cpu_ops.swapgs), 3, {'\x0f', '\x01', '\xf8'}},
};

extern "C" unsigned int native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned int len)
{
	for (const native_insns &n : native_patch_table)
		if (n.type == type)
			return paravirt_patch_insns(ibuf, len, n.bytes, n.bytes + n.len);
	return paravirt_patch_default(type, clobbers, ibuf, addr, len);
}

// Lazy modes.

static DEFINE_PER_CPU(enum paravirt_lazy_mode, paravirt_lazy_mode);

static void enter_lazy(enum paravirt_lazy_mode mode)
{
	BUG_ON(this_cpu_read(paravirt_lazy_mode) != PARAVIRT_LAZY_NONE);
	this_cpu_write(paravirt_lazy_mode, mode);
}

static void leave_lazy(enum paravirt_lazy_mode mode)
{
	BUG_ON(this_cpu_read(paravirt_lazy_mode) != mode);
	this_cpu_write(paravirt_lazy_mode, PARAVIRT_LAZY_NONE);
}

extern "C" void paravirt_enter_lazy_mmu(void) { enter_lazy(PARAVIRT_LAZY_MMU); }
extern "C" void paravirt_leave_lazy_mmu(void) { leave_lazy(PARAVIRT_LAZY_MMU); }

extern "C" enum paravirt_lazy_mode paravirt_get_lazy_mode(void)
{
	if (in_interrupt())
		return PARAVIRT_LAZY_NONE;
	return this_cpu_read(paravirt_lazy_mode);
}

extern "C" void paravirt_flush_lazy_mmu(void)
{
	// The kernel is not preemptible: nothing moves this task meanwhile.
	if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_MMU) {
		pv_mmu_ops.lazy_mode.leave();
		pv_mmu_ops.lazy_mode.enter();
	}
}

// Both run with preemption off (this kernel is not preemptible). A task
// switched out in the middle of a lazy MMU batch carries the batch
// over: the flag brings the mode back when the task runs again.
extern "C" void paravirt_start_context_switch(struct task_struct *prev)
{
	if (this_cpu_read(paravirt_lazy_mode) == PARAVIRT_LAZY_MMU) {
		pv_mmu_ops.lazy_mode.leave();
		set_ti_thread_flag(task_thread_info(prev), TIF_LAZY_MMU_UPDATES);
	}
	enter_lazy(PARAVIRT_LAZY_CPU);
}

extern "C" void paravirt_end_context_switch(struct task_struct *next)
{
	leave_lazy(PARAVIRT_LAZY_CPU);
	if (test_ti_thread_flag(task_thread_info(next), TIF_LAZY_MMU_UPDATES)) {
		clear_ti_thread_flag(task_thread_info(next), TIF_LAZY_MMU_UPDATES);
		pv_mmu_ops.lazy_mode.enter();
	}
}

extern "C" void default_banner(void)
{
	printk(KERN_INFO "Booting paravirtualized kernel on %s\n", pv_info.name);
}

// Keeps drivers off the I/O ports when a guest layer has no port space.
static struct resource reserve_ioports = {0, IO_SPACE_LIMIT, "paravirt-ioport", RESF_IO | RESF_BUSY,
					  nullptr, nullptr, nullptr};

extern "C" int paravirt_disable_iospace(void)
{
	return request_resource(&ioport_resource, &reserve_ioports);
}

// On the trap, fault and NMI paths a probe's own handling runs through:
// a probe here would recurse, so none may be placed.
NOKPROBE_SYMBOL(native_load_idt);
NOKPROBE_SYMBOL(native_set_debugreg);
NOKPROBE_SYMBOL(native_get_debugreg);
