// The Xen guest's trace events (system "xen"): its paravirtual CPU and MMU
// operations and its multicall batching. The tracepoints are defined in
// arch/x86/xen/trace.cpp. Records start with the tracing header; their
// layouts are seen by user space, hence the asserts; each is padded to a
// multiple of 8 bytes.
#pragma once

#include <asm/desc.h>
#include <asm/paravirt.h>
#include <asm/pgtable_types.h>
#include <varno/cpumask.h>
#include <varno/ftrace_event.h>
#include <varno/string.h>
#include <varno/tracepoint.h>
#include <varno/xen/interface/multicall.h>

struct mm_struct;

// Why a multicall batch was sent early, and what extending the last
// entry's arguments gave.
enum xen_mc_flush_reason {
	XEN_MC_FL_NONE = 0,
	XEN_MC_FL_BATCH = 1,
	XEN_MC_FL_ARGS = 2,
	XEN_MC_FL_CALLBACK = 3,
};

enum xen_mc_extend_args {
	XEN_MC_XE_OK = 0,
	XEN_MC_XE_BAD_OP = 1,
	XEN_MC_XE_NO_SPACE = 2,
};

typedef void (*xen_mc_callback_fn_t)(void *data);

extern "C" {
extern struct tracepoint __tracepoint_xen_cpu_load_idt;
extern struct tracepoint __tracepoint_xen_cpu_set_ldt;
extern struct tracepoint __tracepoint_xen_cpu_write_gdt_entry;
extern struct tracepoint __tracepoint_xen_cpu_write_idt_entry;
extern struct tracepoint __tracepoint_xen_cpu_write_ldt_entry;
extern struct tracepoint __tracepoint_xen_mc_batch;
extern struct tracepoint __tracepoint_xen_mc_issue;
extern struct tracepoint __tracepoint_xen_mc_callback;
extern struct tracepoint __tracepoint_xen_mc_entry;
extern struct tracepoint __tracepoint_xen_mc_entry_alloc;
extern struct tracepoint __tracepoint_xen_mc_extend_args;
extern struct tracepoint __tracepoint_xen_mc_flush;
extern struct tracepoint __tracepoint_xen_mc_flush_reason;
extern struct tracepoint __tracepoint_xen_mmu_set_pte;
extern struct tracepoint __tracepoint_xen_mmu_set_pte_atomic;
extern struct tracepoint __tracepoint_xen_mmu_alloc_ptpage;
extern struct tracepoint __tracepoint_xen_mmu_flush_tlb;
extern struct tracepoint __tracepoint_xen_mmu_flush_tlb_all;
extern struct tracepoint __tracepoint_xen_mmu_flush_tlb_others;
extern struct tracepoint __tracepoint_xen_mmu_flush_tlb_single;
extern struct tracepoint __tracepoint_xen_mmu_pgd_pin;
extern struct tracepoint __tracepoint_xen_mmu_pgd_unpin;
extern struct tracepoint __tracepoint_xen_mmu_pgd_clear;
extern struct tracepoint __tracepoint_xen_mmu_pmd_clear;
extern struct tracepoint __tracepoint_xen_mmu_pte_clear;
extern struct tracepoint __tracepoint_xen_mmu_ptep_modify_prot_commit;
extern struct tracepoint __tracepoint_xen_mmu_ptep_modify_prot_start;
extern struct tracepoint __tracepoint_xen_mmu_pud_clear;
extern struct tracepoint __tracepoint_xen_mmu_release_ptpage;
extern struct tracepoint __tracepoint_xen_mmu_set_domain_pte;
extern struct tracepoint __tracepoint_xen_mmu_set_pgd;
extern struct tracepoint __tracepoint_xen_mmu_set_pmd;
extern struct tracepoint __tracepoint_xen_mmu_set_pte_at;
extern struct tracepoint __tracepoint_xen_mmu_set_pud;
extern struct tracepoint __tracepoint_xen_mmu_write_cr3;
}

// ---- CPU operations

// (the interrupt table's descriptor pointer)
inline constexpr tracepoint_event<__tracepoint_xen_cpu_load_idt, const struct desc_ptr *> trace_xen_cpu_load_idt;
// (address, entries)
inline constexpr tracepoint_event<__tracepoint_xen_cpu_set_ldt, const void *, unsigned> trace_xen_cpu_set_ldt;
// (table, entry number, the new descriptor, its type)
inline constexpr tracepoint_event<__tracepoint_xen_cpu_write_gdt_entry, struct desc_struct *, int, const void *, int>
	trace_xen_cpu_write_gdt_entry;
// (table, entry number, the new gate)
inline constexpr tracepoint_event<__tracepoint_xen_cpu_write_idt_entry, gate_desc *, int, const gate_desc *>
	trace_xen_cpu_write_idt_entry;
// (table, entry number, the new descriptor)
inline constexpr tracepoint_event<__tracepoint_xen_cpu_write_ldt_entry, struct desc_struct *, int, u64>
	trace_xen_cpu_write_ldt_entry;

struct alignas(8) xen_cpu_load_idt_record {
	struct trace_entry ent;
	unsigned long addr;

	void assign(const struct desc_ptr *dt) { addr = dt->address; }
};
static_assert(__builtin_offsetof(xen_cpu_load_idt_record, addr) == 8);
static_assert(sizeof(xen_cpu_load_idt_record) == 16);

struct alignas(8) xen_cpu_set_ldt_record {
	struct trace_entry ent;
	const void *addr;
	unsigned entries;

	void assign(const void *a, unsigned n)
	{
		addr = a;
		entries = n;
	}
};
static_assert(__builtin_offsetof(xen_cpu_set_ldt_record, entries) == 16);
static_assert(sizeof(xen_cpu_set_ldt_record) == 24);

struct alignas(8) xen_cpu_write_gdt_entry_record {
	struct trace_entry ent;
	u64 desc;
	struct desc_struct *dt;
	int entrynum;
	int type;

	void assign(struct desc_struct *table, int n, const void *d, int t)
	{
		memcpy(&desc, d, sizeof(desc));
		dt = table;
		entrynum = n;
		type = t;
	}
};
static_assert(__builtin_offsetof(xen_cpu_write_gdt_entry_record, desc) == 8);
static_assert(__builtin_offsetof(xen_cpu_write_gdt_entry_record, dt) == 16);
static_assert(__builtin_offsetof(xen_cpu_write_gdt_entry_record, entrynum) == 24);
static_assert(__builtin_offsetof(xen_cpu_write_gdt_entry_record, type) == 28);
static_assert(sizeof(xen_cpu_write_gdt_entry_record) == 32);

struct alignas(8) xen_cpu_write_idt_entry_record {
	struct trace_entry ent;
	gate_desc *dt;
	int entrynum;

	void assign(gate_desc *table, int n, const gate_desc *)
	{
		dt = table;
		entrynum = n;
	}
};
static_assert(__builtin_offsetof(xen_cpu_write_idt_entry_record, dt) == 8);
static_assert(__builtin_offsetof(xen_cpu_write_idt_entry_record, entrynum) == 16);
static_assert(sizeof(xen_cpu_write_idt_entry_record) == 24);

struct alignas(8) xen_cpu_write_ldt_entry_record {
	struct trace_entry ent;
	struct desc_struct *dt;
	int entrynum;
	u64 desc;

	void assign(struct desc_struct *table, int n, u64 d)
	{
		dt = table;
		entrynum = n;
		desc = d;
	}
};
static_assert(__builtin_offsetof(xen_cpu_write_ldt_entry_record, entrynum) == 16);
static_assert(__builtin_offsetof(xen_cpu_write_ldt_entry_record, desc) == 24);
static_assert(sizeof(xen_cpu_write_ldt_entry_record) == 32);

// ---- Multicall batching

// (the lazy mode at the batch's start / the mode it is issued with)
inline constexpr tracepoint_event<__tracepoint_xen_mc_batch, enum paravirt_lazy_mode> trace_xen_mc_batch;
inline constexpr tracepoint_event<__tracepoint_xen_mc_issue, enum paravirt_lazy_mode> trace_xen_mc_issue;
// (callback, its data)
inline constexpr tracepoint_event<__tracepoint_xen_mc_callback, xen_mc_callback_fn_t, void *> trace_xen_mc_callback;
// (the entry filled, its argument count)
inline constexpr tracepoint_event<__tracepoint_xen_mc_entry, struct multicall_entry *, unsigned> trace_xen_mc_entry;
// (argument bytes asked for)
inline constexpr tracepoint_event<__tracepoint_xen_mc_entry_alloc, size_t> trace_xen_mc_entry_alloc;
// (hypercall number, bytes, result)
inline constexpr tracepoint_event<__tracepoint_xen_mc_extend_args, unsigned long, size_t, enum xen_mc_extend_args>
	trace_xen_mc_extend_args;
// (entries, argument bytes, callbacks) sent
inline constexpr tracepoint_event<__tracepoint_xen_mc_flush, unsigned, unsigned, unsigned> trace_xen_mc_flush;
inline constexpr tracepoint_event<__tracepoint_xen_mc_flush_reason, enum xen_mc_flush_reason>
	trace_xen_mc_flush_reason;

struct alignas(8) xen_mc__batch_record {
	struct trace_entry ent;
	enum paravirt_lazy_mode mode;

	void assign(enum paravirt_lazy_mode m) { mode = m; }
};
static_assert(sizeof(enum paravirt_lazy_mode) == 4);
static_assert(__builtin_offsetof(xen_mc__batch_record, mode) == 8);
static_assert(sizeof(xen_mc__batch_record) == 16);

struct alignas(8) xen_mc_callback_record {
	struct trace_entry ent;
	xen_mc_callback_fn_t fn;
	void *data;

	void assign(xen_mc_callback_fn_t f, void *d)
	{
		fn = f;
		data = d;
	}
};
static_assert(__builtin_offsetof(xen_mc_callback_record, data) == 16);
static_assert(sizeof(xen_mc_callback_record) == 24);

inline constexpr unsigned int XEN_MC_ENTRY_TRACED_ARGS = 6;

struct alignas(8) xen_mc_entry_record {
	struct trace_entry ent;
	unsigned int op;
	unsigned int nargs;
	unsigned long args[XEN_MC_ENTRY_TRACED_ARGS];

	void assign(struct multicall_entry *mc, unsigned n)
	{
		op = static_cast<unsigned int>(mc->op);
		nargs = n;
		for (unsigned int i = 0; i < XEN_MC_ENTRY_TRACED_ARGS; i++)
			args[i] = i < n ? mc->args[i] : 0;
	}
};
static_assert(__builtin_offsetof(xen_mc_entry_record, nargs) == 12);
static_assert(__builtin_offsetof(xen_mc_entry_record, args) == 16);
static_assert(sizeof(xen_mc_entry_record) == 64);

struct alignas(8) xen_mc_entry_alloc_record {
	struct trace_entry ent;
	size_t args;

	void assign(size_t n) { args = n; }
};
static_assert(sizeof(xen_mc_entry_alloc_record) == 16);

struct alignas(8) xen_mc_extend_args_record {
	struct trace_entry ent;
	unsigned int op;
	size_t args;
	enum xen_mc_extend_args res;

	void assign(unsigned long o, size_t n, enum xen_mc_extend_args r)
	{
		op = static_cast<unsigned int>(o);
		args = n;
		res = r;
	}
};
static_assert(__builtin_offsetof(xen_mc_extend_args_record, args) == 16);
static_assert(__builtin_offsetof(xen_mc_extend_args_record, res) == 24);
static_assert(sizeof(xen_mc_extend_args_record) == 32);

struct alignas(8) xen_mc_flush_record {
	struct trace_entry ent;
	unsigned mcidx;
	unsigned argidx;
	unsigned cbidx;

	void assign(unsigned m, unsigned a, unsigned c)
	{
		mcidx = m;
		argidx = a;
		cbidx = c;
	}
};
static_assert(__builtin_offsetof(xen_mc_flush_record, argidx) == 12);
static_assert(__builtin_offsetof(xen_mc_flush_record, cbidx) == 16);
static_assert(sizeof(xen_mc_flush_record) == 24);

struct alignas(8) xen_mc_flush_reason_record {
	struct trace_entry ent;
	enum xen_mc_flush_reason reason;

	void assign(enum xen_mc_flush_reason r) { reason = r; }
};
static_assert(sizeof(xen_mc_flush_reason_record) == 16);

// ---- MMU operations

inline constexpr tracepoint_event<__tracepoint_xen_mmu_set_pte, pte_t *, pte_t> trace_xen_mmu_set_pte;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_set_pte_atomic, pte_t *, pte_t> trace_xen_mmu_set_pte_atomic;
// (mm, frame, level, whether the tree is pinned)
inline constexpr tracepoint_event<__tracepoint_xen_mmu_alloc_ptpage, struct mm_struct *, unsigned long, unsigned, bool>
	trace_xen_mmu_alloc_ptpage;
// (an int that is not recorded)
inline constexpr tracepoint_event<__tracepoint_xen_mmu_flush_tlb, int> trace_xen_mmu_flush_tlb;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_flush_tlb_all, int> trace_xen_mmu_flush_tlb_all;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_flush_tlb_others, const struct cpumask *, struct mm_struct *,
				  unsigned long, unsigned long>
	trace_xen_mmu_flush_tlb_others;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_flush_tlb_single, unsigned long> trace_xen_mmu_flush_tlb_single;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_pgd_pin, struct mm_struct *, pgd_t *> trace_xen_mmu_pgd_pin;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_pgd_unpin, struct mm_struct *, pgd_t *> trace_xen_mmu_pgd_unpin;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_pgd_clear, pgd_t *> trace_xen_mmu_pgd_clear;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_pmd_clear, pmd_t *> trace_xen_mmu_pmd_clear;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_pud_clear, pud_t *> trace_xen_mmu_pud_clear;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_pte_clear, struct mm_struct *, unsigned long, pte_t *>
	trace_xen_mmu_pte_clear;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_ptep_modify_prot_commit, struct mm_struct *, unsigned long,
				  pte_t *, pte_t>
	trace_xen_mmu_ptep_modify_prot_commit;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_ptep_modify_prot_start, struct mm_struct *, unsigned long,
				  pte_t *, pte_t>
	trace_xen_mmu_ptep_modify_prot_start;
// (frame, level, whether the tree is pinned)
inline constexpr tracepoint_event<__tracepoint_xen_mmu_release_ptpage, unsigned long, unsigned, bool>
	trace_xen_mmu_release_ptpage;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_set_domain_pte, pte_t *, pte_t, unsigned>
	trace_xen_mmu_set_domain_pte;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_set_pgd, pgd_t *, pgd_t *, pgd_t> trace_xen_mmu_set_pgd;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_set_pmd, pmd_t *, pmd_t> trace_xen_mmu_set_pmd;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_set_pte_at, struct mm_struct *, unsigned long, pte_t *, pte_t>
	trace_xen_mmu_set_pte_at;
inline constexpr tracepoint_event<__tracepoint_xen_mmu_set_pud, pud_t *, pud_t> trace_xen_mmu_set_pud;
// (whether the kernel's root, the root's frame address)
inline constexpr tracepoint_event<__tracepoint_xen_mmu_write_cr3, bool, unsigned long> trace_xen_mmu_write_cr3;

struct alignas(8) xen_mmu__set_pte_record {
	struct trace_entry ent;
	pte_t *ptep;
	pteval_t pteval;

	void assign(pte_t *p, pte_t v)
	{
		ptep = p;
		pteval = v.pte;
	}
};
static_assert(__builtin_offsetof(xen_mmu__set_pte_record, pteval) == 16);
static_assert(sizeof(xen_mmu__set_pte_record) == 24);

struct alignas(8) xen_mmu_alloc_ptpage_record {
	struct trace_entry ent;
	struct mm_struct *mm;
	unsigned long pfn;
	unsigned level;
	bool pinned;

	void assign(struct mm_struct *m, unsigned long f, unsigned l, bool p)
	{
		mm = m;
		pfn = f;
		level = l;
		pinned = p;
	}
};
static_assert(__builtin_offsetof(xen_mmu_alloc_ptpage_record, pfn) == 16);
static_assert(__builtin_offsetof(xen_mmu_alloc_ptpage_record, level) == 24);
static_assert(__builtin_offsetof(xen_mmu_alloc_ptpage_record, pinned) == 28);
static_assert(sizeof(xen_mmu_alloc_ptpage_record) == 32);

// Records nothing beyond the header: its zero-size field marks the place.
struct alignas(8) xen_mmu_flush_tlb_record {
	struct trace_entry ent;
	char x[0];

	void assign(int) {}
};
static_assert(sizeof(xen_mmu_flush_tlb_record) == 8);

struct alignas(8) xen_mmu_flush_tlb_others_record {
	struct trace_entry ent;
	unsigned ncpus;
	struct mm_struct *mm;
	unsigned long addr;
	unsigned long end;

	void assign(const struct cpumask *cpus, struct mm_struct *m, unsigned long a, unsigned long e)
	{
		ncpus = cpumask_weight(cpus);
		mm = m;
		addr = a;
		end = e;
	}
};
static_assert(__builtin_offsetof(xen_mmu_flush_tlb_others_record, mm) == 16);
static_assert(__builtin_offsetof(xen_mmu_flush_tlb_others_record, end) == 32);
static_assert(sizeof(xen_mmu_flush_tlb_others_record) == 40);

struct alignas(8) xen_mmu_flush_tlb_single_record {
	struct trace_entry ent;
	unsigned long addr;

	void assign(unsigned long a) { addr = a; }
};
static_assert(sizeof(xen_mmu_flush_tlb_single_record) == 16);

struct alignas(8) xen_mmu_pgd_record {
	struct trace_entry ent;
	struct mm_struct *mm;
	pgd_t *pgd;

	void assign(struct mm_struct *m, pgd_t *p)
	{
		mm = m;
		pgd = p;
	}
};
static_assert(__builtin_offsetof(xen_mmu_pgd_record, pgd) == 16);
static_assert(sizeof(xen_mmu_pgd_record) == 24);

// One page-table entry pointer: pgd_clear, pmd_clear, pud_clear.
template <typename Entry>
struct alignas(8) xen_mmu_entry_clear_record {
	struct trace_entry ent;
	Entry *entryp;

	void assign(Entry *p) { entryp = p; }
};
using xen_mmu_pgd_clear_record = xen_mmu_entry_clear_record<pgd_t>;
using xen_mmu_pmd_clear_record = xen_mmu_entry_clear_record<pmd_t>;
using xen_mmu_pud_clear_record = xen_mmu_entry_clear_record<pud_t>;
static_assert(__builtin_offsetof(xen_mmu_pgd_clear_record, entryp) == 8);
static_assert(sizeof(xen_mmu_pgd_clear_record) == 16);

struct alignas(8) xen_mmu_pte_clear_record {
	struct trace_entry ent;
	struct mm_struct *mm;
	unsigned long addr;
	pte_t *ptep;

	void assign(struct mm_struct *m, unsigned long a, pte_t *p)
	{
		mm = m;
		addr = a;
		ptep = p;
	}
};
static_assert(__builtin_offsetof(xen_mmu_pte_clear_record, ptep) == 24);
static_assert(sizeof(xen_mmu_pte_clear_record) == 32);

// (mm, address, entry pointer, raw value): ptep_modify_prot and set_pte_at.
struct alignas(8) xen_mmu_pte_at_record {
	struct trace_entry ent;
	struct mm_struct *mm;
	unsigned long addr;
	pte_t *ptep;
	pteval_t pteval;

	void assign(struct mm_struct *m, unsigned long a, pte_t *p, pte_t v)
	{
		mm = m;
		addr = a;
		ptep = p;
		pteval = v.pte;
	}
};
using xen_mmu_ptep_modify_prot_record = xen_mmu_pte_at_record;
using xen_mmu_set_pte_at_record = xen_mmu_pte_at_record;
static_assert(__builtin_offsetof(xen_mmu_pte_at_record, addr) == 16);
static_assert(__builtin_offsetof(xen_mmu_pte_at_record, ptep) == 24);
static_assert(__builtin_offsetof(xen_mmu_pte_at_record, pteval) == 32);
static_assert(sizeof(xen_mmu_pte_at_record) == 40);

struct alignas(8) xen_mmu_release_ptpage_record {
	struct trace_entry ent;
	unsigned long pfn;
	unsigned level;
	bool pinned;

	void assign(unsigned long f, unsigned l, bool p)
	{
		pfn = f;
		level = l;
		pinned = p;
	}
};
static_assert(__builtin_offsetof(xen_mmu_release_ptpage_record, level) == 16);
static_assert(__builtin_offsetof(xen_mmu_release_ptpage_record, pinned) == 20);
static_assert(sizeof(xen_mmu_release_ptpage_record) == 24);

struct alignas(8) xen_mmu_set_domain_pte_record {
	struct trace_entry ent;
	pte_t *ptep;
	pteval_t pteval;
	unsigned domid;

	void assign(pte_t *p, pte_t v, unsigned d)
	{
		ptep = p;
		pteval = v.pte;
		domid = d;
	}
};
static_assert(__builtin_offsetof(xen_mmu_set_domain_pte_record, domid) == 24);
static_assert(sizeof(xen_mmu_set_domain_pte_record) == 32);

struct alignas(8) xen_mmu_set_pgd_record {
	struct trace_entry ent;
	pgd_t *pgdp;
	pgd_t *user_pgdp;
	pgdval_t pgdval;

	void assign(pgd_t *p, pgd_t *u, pgd_t v)
	{
		pgdp = p;
		user_pgdp = u;
		pgdval = v.pgd;
	}
};
static_assert(__builtin_offsetof(xen_mmu_set_pgd_record, pgdval) == 24);
static_assert(sizeof(xen_mmu_set_pgd_record) == 32);

struct alignas(8) xen_mmu_set_pmd_record {
	struct trace_entry ent;
	pmd_t *pmdp;
	pmdval_t pmdval;

	void assign(pmd_t *p, pmd_t v)
	{
		pmdp = p;
		pmdval = v.pmd;
	}
};
static_assert(sizeof(xen_mmu_set_pmd_record) == 24);

struct alignas(8) xen_mmu_set_pud_record {
	struct trace_entry ent;
	pud_t *pudp;
	pudval_t pudval;

	void assign(pud_t *p, pud_t v)
	{
		pudp = p;
		pudval = v.pud;
	}
};
static_assert(sizeof(xen_mmu_set_pud_record) == 24);

struct alignas(8) xen_mmu_write_cr3_record {
	struct trace_entry ent;
	bool kernel;
	unsigned long cr3;

	void assign(bool k, unsigned long c)
	{
		kernel = k;
		cr3 = c;
	}
};
static_assert(__builtin_offsetof(xen_mmu_write_cr3_record, cr3) == 16);
static_assert(sizeof(xen_mmu_write_cr3_record) == 24);

extern "C" {
// The name of hypercall `op` as the trace lines show it ("(mmu_update)"),
// or the empty text for a number without one.
const char *xen_hypercall_name(unsigned op);
}
