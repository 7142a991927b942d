// The Xen guest's tracepoints (system "xen"), defined once here, and the
// trace events over them: field tables, print formats and printers.
#include <asm/paravirt.h>
#include <asm/xen/hypercall.h>
#include <trace/events/xen.h>
#include <varno/export.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_xen_cpu_load_idt = tracepoint_init("xen_cpu_load_idt");
constinit struct tracepoint __tracepoint_xen_cpu_set_ldt = tracepoint_init("xen_cpu_set_ldt");
constinit struct tracepoint __tracepoint_xen_cpu_write_gdt_entry = tracepoint_init("xen_cpu_write_gdt_entry");
constinit struct tracepoint __tracepoint_xen_cpu_write_idt_entry = tracepoint_init("xen_cpu_write_idt_entry");
constinit struct tracepoint __tracepoint_xen_cpu_write_ldt_entry = tracepoint_init("xen_cpu_write_ldt_entry");
constinit struct tracepoint __tracepoint_xen_mc_batch = tracepoint_init("xen_mc_batch");
constinit struct tracepoint __tracepoint_xen_mc_issue = tracepoint_init("xen_mc_issue");
constinit struct tracepoint __tracepoint_xen_mc_callback = tracepoint_init("xen_mc_callback");
constinit struct tracepoint __tracepoint_xen_mc_entry = tracepoint_init("xen_mc_entry");
constinit struct tracepoint __tracepoint_xen_mc_entry_alloc = tracepoint_init("xen_mc_entry_alloc");
constinit struct tracepoint __tracepoint_xen_mc_extend_args = tracepoint_init("xen_mc_extend_args");
constinit struct tracepoint __tracepoint_xen_mc_flush = tracepoint_init("xen_mc_flush");
constinit struct tracepoint __tracepoint_xen_mc_flush_reason = tracepoint_init("xen_mc_flush_reason");
constinit struct tracepoint __tracepoint_xen_mmu_set_pte = tracepoint_init("xen_mmu_set_pte");
constinit struct tracepoint __tracepoint_xen_mmu_set_pte_atomic = tracepoint_init("xen_mmu_set_pte_atomic");
constinit struct tracepoint __tracepoint_xen_mmu_alloc_ptpage = tracepoint_init("xen_mmu_alloc_ptpage");
constinit struct tracepoint __tracepoint_xen_mmu_flush_tlb = tracepoint_init("xen_mmu_flush_tlb");
constinit struct tracepoint __tracepoint_xen_mmu_flush_tlb_all = tracepoint_init("xen_mmu_flush_tlb_all");
constinit struct tracepoint __tracepoint_xen_mmu_flush_tlb_others = tracepoint_init("xen_mmu_flush_tlb_others");
constinit struct tracepoint __tracepoint_xen_mmu_flush_tlb_single = tracepoint_init("xen_mmu_flush_tlb_single");
constinit struct tracepoint __tracepoint_xen_mmu_pgd_pin = tracepoint_init("xen_mmu_pgd_pin");
constinit struct tracepoint __tracepoint_xen_mmu_pgd_unpin = tracepoint_init("xen_mmu_pgd_unpin");
constinit struct tracepoint __tracepoint_xen_mmu_pgd_clear = tracepoint_init("xen_mmu_pgd_clear");
constinit struct tracepoint __tracepoint_xen_mmu_pmd_clear = tracepoint_init("xen_mmu_pmd_clear");
constinit struct tracepoint __tracepoint_xen_mmu_pte_clear = tracepoint_init("xen_mmu_pte_clear");
constinit struct tracepoint __tracepoint_xen_mmu_ptep_modify_prot_commit =
	tracepoint_init("xen_mmu_ptep_modify_prot_commit");
constinit struct tracepoint __tracepoint_xen_mmu_ptep_modify_prot_start =
	tracepoint_init("xen_mmu_ptep_modify_prot_start");
constinit struct tracepoint __tracepoint_xen_mmu_pud_clear = tracepoint_init("xen_mmu_pud_clear");
constinit struct tracepoint __tracepoint_xen_mmu_release_ptpage = tracepoint_init("xen_mmu_release_ptpage");
constinit struct tracepoint __tracepoint_xen_mmu_set_domain_pte = tracepoint_init("xen_mmu_set_domain_pte");
constinit struct tracepoint __tracepoint_xen_mmu_set_pgd = tracepoint_init("xen_mmu_set_pgd");
constinit struct tracepoint __tracepoint_xen_mmu_set_pmd = tracepoint_init("xen_mmu_set_pmd");
constinit struct tracepoint __tracepoint_xen_mmu_set_pte_at = tracepoint_init("xen_mmu_set_pte_at");
constinit struct tracepoint __tracepoint_xen_mmu_set_pud = tracepoint_init("xen_mmu_set_pud");
constinit struct tracepoint __tracepoint_xen_mmu_write_cr3 = tracepoint_init("xen_mmu_write_cr3");
}

namespace {

// The hypercall names of the trace lines, by number.
constexpr unsigned int XEN_HYPERCALL_NAMES = 56;
constexpr const char *const xen_hypercall_names[XEN_HYPERCALL_NAMES] = {
	"(set_trap_table)",
	"(mmu_update)",
	"(set_gdt)",
	"(stack_switch)",
	"(set_callbacks)",
	"(fpu_taskswitch)",
	"(sched_op_compat)",
	"(dom0_op)",
	"(set_debugreg)",
	"(get_debugreg)",
	"(update_descriptor)",
	nullptr,
	"(memory_op)",
	"(multicall)",
	"(update_va_mapping)",
	"(set_timer_op)",
	"(event_channel_op_compat)",
	"(xen_version)",
	"(console_io)",
	"(physdev_op_compat)",
	"(grant_table_op)",
	"(vm_assist)",
	"(update_va_mapping_otherdomain)",
	"(iret)",
	"(vcpu_op)",
	"(set_segment_base)",
	"(mmuext_op)",
	"(acm_op)",
	"(nmi_op)",
	"(sched_op)",
	"(callback_op)",
	"(xenoprof_op)",
	"(event_channel_op)",
	"(physdev_op)",
	"(hvm_op)",
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	"(arch_0)",
	"(arch_1)",
	"(arch_2)",
	"(arch_3)",
	"(arch_4)",
	"(arch_5)",
	"(arch_6)",
	"(arch_7)",
};
static_assert(__builtin_strcmp(xen_hypercall_names[__HYPERVISOR_hvm_op], "(hvm_op)") == 0);
static_assert(__builtin_strcmp(xen_hypercall_names[__HYPERVISOR_mca], "(arch_0)") == 0);

// The raw entry values through the paravirtual value operations, which in
// a Xen guest turn machine frames into pseudo-physical ones.
unsigned long long shown_pte(pteval_t v) { return pv_mmu_ops.pte_val(pte_t{v}); }
unsigned long long shown_pmd(pmdval_t v) { return pv_mmu_ops.pmd_val(pmd_t{v}); }
unsigned long long shown_pud(pudval_t v) { return pv_mmu_ops.pud_val(pud_t{v}); }
unsigned long long shown_pgd(pgdval_t v) { return pv_mmu_ops.pgd_val(pgd_t{v}); }

constexpr int PTE_DIGITS = static_cast<int>(sizeof(pteval_t) * 2);

// ---- CPU operations

constexpr struct ftrace_field_desc xen_cpu_load_idt_fields[] = {
	{"unsigned long", "addr", 8, 8, 0},
};
constexpr char print_fmt_xen_cpu_load_idt[] = "\"addr %lx\", REC->addr";
void print_xen_cpu_load_idt(struct trace_seq *s, struct trace_seq *, const xen_cpu_load_idt_record *r)
{
	trace_seq_printf(s, "addr %lx", r->addr);
}

constexpr struct ftrace_field_desc xen_cpu_set_ldt_fields[] = {
	{"const void *", "addr", 8, 8, 0},
	{"unsigned", "entries", 16, 4, 0},
};
constexpr char print_fmt_xen_cpu_set_ldt[] = "\"addr %p  entries %u\", REC->addr, REC->entries";
void print_xen_cpu_set_ldt(struct trace_seq *s, struct trace_seq *, const xen_cpu_set_ldt_record *r)
{
	trace_seq_printf(s, "addr %p  entries %u", r->addr, r->entries);
}

constexpr struct ftrace_field_desc xen_cpu_write_gdt_entry_fields[] = {
	{"u64", "desc", 8, 8, 0},
	{"struct desc_struct *", "dt", 16, 8, 0},
	{"int", "entrynum", 24, 4, 1},
	{"int", "type", 28, 4, 1},
};
constexpr char print_fmt_xen_cpu_write_gdt_entry[] =
	"\"dt %p  entrynum %d  type %d  desc %016llx\", REC->dt, REC->entrynum, REC->type, "
	"(unsigned long long)REC->desc";
void print_xen_cpu_write_gdt_entry(struct trace_seq *s, struct trace_seq *, const xen_cpu_write_gdt_entry_record *r)
{
	trace_seq_printf(s, "dt %p  entrynum %d  type %d  desc %016llx", r->dt, r->entrynum, r->type,
			 static_cast<unsigned long long>(r->desc));
}

constexpr struct ftrace_field_desc xen_cpu_write_idt_entry_fields[] = {
	{"gate_desc *", "dt", 8, 8, 0},
	{"int", "entrynum", 16, 4, 1},
};
constexpr char print_fmt_xen_cpu_write_idt_entry[] = "\"dt %p  entrynum %d\", REC->dt, REC->entrynum";
void print_xen_cpu_write_idt_entry(struct trace_seq *s, struct trace_seq *, const xen_cpu_write_idt_entry_record *r)
{
	trace_seq_printf(s, "dt %p  entrynum %d", r->dt, r->entrynum);
}

constexpr struct ftrace_field_desc xen_cpu_write_ldt_entry_fields[] = {
	{"struct desc_struct *", "dt", 8, 8, 0},
	{"int", "entrynum", 16, 4, 1},
	{"u64", "desc", 24, 8, 0},
};
constexpr char print_fmt_xen_cpu_write_ldt_entry[] =
	"\"dt %p  entrynum %d  entry %016llx\", REC->dt, REC->entrynum, (unsigned long long)REC->desc";
void print_xen_cpu_write_ldt_entry(struct trace_seq *s, struct trace_seq *, const xen_cpu_write_ldt_entry_record *r)
{
	trace_seq_printf(s, "dt %p  entrynum %d  entry %016llx", r->dt, r->entrynum,
			 static_cast<unsigned long long>(r->desc));
}

// ---- Multicall batching

constexpr struct ftrace_field_desc xen_mc__batch_fields[] = {
	{"enum paravirt_lazy_mode", "mode", 8, 4, 0},
};
constexpr char print_fmt_xen_mc__batch[] =
	"\"start batch LAZY_%s\", (REC->mode == PARAVIRT_LAZY_MMU) ? \"MMU\" : (REC->mode == PARAVIRT_LAZY_CPU) ? "
	"\"CPU\" : \"NONE\"";
void print_xen_mc__batch(struct trace_seq *s, struct trace_seq *, const xen_mc__batch_record *r)
{
	trace_seq_printf(s, "start batch LAZY_%s",
			 r->mode == PARAVIRT_LAZY_MMU ? "MMU" : r->mode == PARAVIRT_LAZY_CPU ? "CPU" : "NONE");
}

constexpr struct ftrace_field_desc xen_mc_callback_fields[] = {
	{"xen_mc_callback_fn_t", "fn", 8, 8, 0},
	{"void *", "data", 16, 8, 0},
};
constexpr char print_fmt_xen_mc_callback[] = "\"callback %pf, data %p\", REC->fn, REC->data";
void print_xen_mc_callback(struct trace_seq *s, struct trace_seq *, const xen_mc_callback_record *r)
{
	trace_seq_printf(s, "callback %pf, data %p", reinterpret_cast<void *>(r->fn), r->data);
}

constexpr struct ftrace_field_desc xen_mc_entry_fields[] = {
	{"unsigned int", "op", 8, 4, 0},
	{"unsigned int", "nargs", 12, 4, 0},
	{"unsigned long[6]", "args", 16, 48, 0},
};
constexpr char print_fmt_xen_mc_entry[] =
	"\"op %u%s args [%lx, %lx, %lx, %lx, %lx, %lx]\", REC->op, xen_hypercall_name(REC->op), REC->args[0], "
	"REC->args[1], REC->args[2], REC->args[3], REC->args[4], REC->args[5]";
void print_xen_mc_entry(struct trace_seq *s, struct trace_seq *, const xen_mc_entry_record *r)
{
	trace_seq_printf(s, "op %u%s args [%lx, %lx, %lx, %lx, %lx, %lx]", r->op, xen_hypercall_name(r->op), r->args[0],
			 r->args[1], r->args[2], r->args[3], r->args[4], r->args[5]);
}

constexpr struct ftrace_field_desc xen_mc_entry_alloc_fields[] = {
	{"size_t", "args", 8, 8, 0},
};
constexpr char print_fmt_xen_mc_entry_alloc[] = "\"alloc entry %zu arg bytes\", REC->args";
void print_xen_mc_entry_alloc(struct trace_seq *s, struct trace_seq *, const xen_mc_entry_alloc_record *r)
{
	trace_seq_printf(s, "alloc entry %zu arg bytes", r->args);
}

constexpr struct ftrace_field_desc xen_mc_extend_args_fields[] = {
	{"unsigned int", "op", 8, 4, 0},
	{"size_t", "args", 16, 8, 0},
	{"enum xen_mc_extend_args", "res", 24, 4, 0},
};
constexpr char print_fmt_xen_mc_extend_args[] =
	"\"extending op %u%s by %zu bytes res %s\", REC->op, xen_hypercall_name(REC->op), REC->args, "
	"REC->res == XEN_MC_XE_OK ? \"OK\" : REC->res == XEN_MC_XE_BAD_OP ? \"BAD_OP\" : REC->res == "
	"XEN_MC_XE_NO_SPACE ? \"NO_SPACE\" : \"???\"";
void print_xen_mc_extend_args(struct trace_seq *s, struct trace_seq *, const xen_mc_extend_args_record *r)
{
	trace_seq_printf(s, "extending op %u%s by %zu bytes res %s", r->op, xen_hypercall_name(r->op), r->args,
			 r->res == XEN_MC_XE_OK		? "OK"
			 : r->res == XEN_MC_XE_BAD_OP	? "BAD_OP"
			 : r->res == XEN_MC_XE_NO_SPACE ? "NO_SPACE"
							: "???");
}

constexpr struct ftrace_field_desc xen_mc_flush_fields[] = {
	{"unsigned", "mcidx", 8, 4, 0},
	{"unsigned", "argidx", 12, 4, 0},
	{"unsigned", "cbidx", 16, 4, 0},
};
constexpr char print_fmt_xen_mc_flush[] =
	"\"flushing %u hypercalls, %u arg bytes, %u callbacks\", REC->mcidx, REC->argidx, REC->cbidx";
void print_xen_mc_flush(struct trace_seq *s, struct trace_seq *, const xen_mc_flush_record *r)
{
	trace_seq_printf(s, "flushing %u hypercalls, %u arg bytes, %u callbacks", r->mcidx, r->argidx, r->cbidx);
}

constexpr struct ftrace_field_desc xen_mc_flush_reason_fields[] = {
	{"enum xen_mc_flush_reason", "reason", 8, 4, 0},
};
constexpr char print_fmt_xen_mc_flush_reason[] =
	"\"flush reason %s\", (REC->reason == XEN_MC_FL_NONE) ? \"NONE\" : (REC->reason == XEN_MC_FL_BATCH) ? "
	"\"BATCH\" : (REC->reason == XEN_MC_FL_ARGS) ? \"ARGS\" : (REC->reason == XEN_MC_FL_CALLBACK) ? "
	"\"CALLBACK\" : \"??\"";
void print_xen_mc_flush_reason(struct trace_seq *s, struct trace_seq *, const xen_mc_flush_reason_record *r)
{
	trace_seq_printf(s, "flush reason %s",
			 r->reason == XEN_MC_FL_NONE	   ? "NONE"
			 : r->reason == XEN_MC_FL_BATCH	   ? "BATCH"
			 : r->reason == XEN_MC_FL_ARGS	   ? "ARGS"
			 : r->reason == XEN_MC_FL_CALLBACK ? "CALLBACK"
							   : "??");
}

// ---- MMU operations

constexpr struct ftrace_field_desc xen_mmu__set_pte_fields[] = {
	{"pte_t *", "ptep", 8, 8, 0},
	{"pteval_t", "pteval", 16, 8, 0},
};
constexpr char print_fmt_xen_mmu__set_pte[] =
	"\"ptep %p pteval %0*llx (raw %0*llx)\", REC->ptep, (int)sizeof(pteval_t) * 2, (unsigned long "
	"long)pte_val(native_make_pte(REC->pteval)), (int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval";
void print_xen_mmu__set_pte(struct trace_seq *s, struct trace_seq *, const xen_mmu__set_pte_record *r)
{
	trace_seq_printf(s, "ptep %p pteval %0*llx (raw %0*llx)", r->ptep, PTE_DIGITS, shown_pte(r->pteval),
			 PTE_DIGITS, static_cast<unsigned long long>(r->pteval));
}

constexpr struct ftrace_field_desc xen_mmu_alloc_ptpage_fields[] = {
	{"struct mm_struct *", "mm", 8, 8, 0},
	{"unsigned long", "pfn", 16, 8, 0},
	{"unsigned", "level", 24, 4, 0},
	{"bool", "pinned", 28, 1, 0},
};
constexpr char print_fmt_xen_mmu_alloc_ptpage[] =
	"\"mm %p  pfn %lx  level %d  %spinned\", REC->mm, REC->pfn, REC->level, REC->pinned ? \"\" : \"un\"";
void print_xen_mmu_alloc_ptpage(struct trace_seq *s, struct trace_seq *, const xen_mmu_alloc_ptpage_record *r)
{
	trace_seq_printf(s, "mm %p  pfn %lx  level %d  %spinned", r->mm, r->pfn, r->level, r->pinned ? "" : "un");
}

// Two classes of one layout that record nothing.
constexpr struct ftrace_field_desc xen_mmu_flush_tlb_fields[] = {
	{"char[0]", "x", 8, 0, 1},
};
constexpr struct ftrace_field_desc xen_mmu_flush_tlb_all_fields[] = {
	{"char[0]", "x", 8, 0, 1},
};
constexpr char print_fmt_xen_mmu_flush_tlb[] = "\"%s\", \"\"";
void print_xen_mmu_flush_tlb(struct trace_seq *, struct trace_seq *, const xen_mmu_flush_tlb_record *) {}

constexpr struct ftrace_field_desc xen_mmu_flush_tlb_others_fields[] = {
	{"unsigned", "ncpus", 8, 4, 0},
	{"struct mm_struct *", "mm", 16, 8, 0},
	{"unsigned long", "addr", 24, 8, 0},
	{"unsigned long", "end", 32, 8, 0},
};
constexpr char print_fmt_xen_mmu_flush_tlb_others[] =
	"\"ncpus %d mm %p addr %lx, end %lx\", REC->ncpus, REC->mm, REC->addr, REC->end";
void print_xen_mmu_flush_tlb_others(struct trace_seq *s, struct trace_seq *,
				    const xen_mmu_flush_tlb_others_record *r)
{
	trace_seq_printf(s, "ncpus %d mm %p addr %lx, end %lx", r->ncpus, r->mm, r->addr, r->end);
}

constexpr struct ftrace_field_desc xen_mmu_flush_tlb_single_fields[] = {
	{"unsigned long", "addr", 8, 8, 0},
};
constexpr char print_fmt_xen_mmu_flush_tlb_single[] = "\"addr %lx\", REC->addr";
void print_xen_mmu_flush_tlb_single(struct trace_seq *s, struct trace_seq *,
				    const xen_mmu_flush_tlb_single_record *r)
{
	trace_seq_printf(s, "addr %lx", r->addr);
}

constexpr struct ftrace_field_desc xen_mmu_pgd_fields[] = {
	{"struct mm_struct *", "mm", 8, 8, 0},
	{"pgd_t *", "pgd", 16, 8, 0},
};
constexpr char print_fmt_xen_mmu_pgd[] = "\"mm %p pgd %p\", REC->mm, REC->pgd";
void print_xen_mmu_pgd(struct trace_seq *s, struct trace_seq *, const xen_mmu_pgd_record *r)
{
	trace_seq_printf(s, "mm %p pgd %p", r->mm, r->pgd);
}

constexpr struct ftrace_field_desc xen_mmu_pgd_clear_fields[] = {
	{"pgd_t *", "pgdp", 8, 8, 0},
};
constexpr char print_fmt_xen_mmu_pgd_clear[] = "\"pgdp %p\", REC->pgdp";
void print_xen_mmu_pgd_clear(struct trace_seq *s, struct trace_seq *, const xen_mmu_pgd_clear_record *r)
{
	trace_seq_printf(s, "pgdp %p", r->entryp);
}

constexpr struct ftrace_field_desc xen_mmu_pmd_clear_fields[] = {
	{"pmd_t *", "pmdp", 8, 8, 0},
};
constexpr char print_fmt_xen_mmu_pmd_clear[] = "\"pmdp %p\", REC->pmdp";
void print_xen_mmu_pmd_clear(struct trace_seq *s, struct trace_seq *, const xen_mmu_pmd_clear_record *r)
{
	trace_seq_printf(s, "pmdp %p", r->entryp);
}

constexpr struct ftrace_field_desc xen_mmu_pud_clear_fields[] = {
	{"pud_t *", "pudp", 8, 8, 0},
};
constexpr char print_fmt_xen_mmu_pud_clear[] = "\"pudp %p\", REC->pudp";
void print_xen_mmu_pud_clear(struct trace_seq *s, struct trace_seq *, const xen_mmu_pud_clear_record *r)
{
	trace_seq_printf(s, "pudp %p", r->entryp);
}

constexpr struct ftrace_field_desc xen_mmu_pte_clear_fields[] = {
	{"struct mm_struct *", "mm", 8, 8, 0},
	{"unsigned long", "addr", 16, 8, 0},
	{"pte_t *", "ptep", 24, 8, 0},
};
constexpr char print_fmt_xen_mmu_pte_clear[] = "\"mm %p addr %lx ptep %p\", REC->mm, REC->addr, REC->ptep";
void print_xen_mmu_pte_clear(struct trace_seq *s, struct trace_seq *, const xen_mmu_pte_clear_record *r)
{
	trace_seq_printf(s, "mm %p addr %lx ptep %p", r->mm, r->addr, r->ptep);
}

// Two classes of one layout and format.
constexpr struct ftrace_field_desc xen_mmu_ptep_modify_prot_fields[] = {
	{"struct mm_struct *", "mm", 8, 8, 0},
	{"unsigned long", "addr", 16, 8, 0},
	{"pte_t *", "ptep", 24, 8, 0},
	{"pteval_t", "pteval", 32, 8, 0},
};
constexpr struct ftrace_field_desc xen_mmu_set_pte_at_fields[] = {
	{"struct mm_struct *", "mm", 8, 8, 0},
	{"unsigned long", "addr", 16, 8, 0},
	{"pte_t *", "ptep", 24, 8, 0},
	{"pteval_t", "pteval", 32, 8, 0},
};
constexpr char print_fmt_xen_mmu_pte_at[] =
	"\"mm %p addr %lx ptep %p pteval %0*llx (raw %0*llx)\", REC->mm, REC->addr, REC->ptep, "
	"(int)sizeof(pteval_t) * 2, (unsigned long long)pte_val(native_make_pte(REC->pteval)), "
	"(int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval";
void print_xen_mmu_pte_at(struct trace_seq *s, struct trace_seq *, const xen_mmu_pte_at_record *r)
{
	trace_seq_printf(s, "mm %p addr %lx ptep %p pteval %0*llx (raw %0*llx)", r->mm, r->addr, r->ptep, PTE_DIGITS,
			 shown_pte(r->pteval), PTE_DIGITS, static_cast<unsigned long long>(r->pteval));
}

constexpr struct ftrace_field_desc xen_mmu_release_ptpage_fields[] = {
	{"unsigned long", "pfn", 8, 8, 0},
	{"unsigned", "level", 16, 4, 0},
	{"bool", "pinned", 20, 1, 0},
};
constexpr char print_fmt_xen_mmu_release_ptpage[] =
	"\"pfn %lx  level %d  %spinned\", REC->pfn, REC->level, REC->pinned ? \"\" : \"un\"";
void print_xen_mmu_release_ptpage(struct trace_seq *s, struct trace_seq *, const xen_mmu_release_ptpage_record *r)
{
	trace_seq_printf(s, "pfn %lx  level %d  %spinned", r->pfn, r->level, r->pinned ? "" : "un");
}

constexpr struct ftrace_field_desc xen_mmu_set_domain_pte_fields[] = {
	{"pte_t *", "ptep", 8, 8, 0},
	{"pteval_t", "pteval", 16, 8, 0},
	{"unsigned", "domid", 24, 4, 0},
};
constexpr char print_fmt_xen_mmu_set_domain_pte[] =
	"\"ptep %p pteval %0*llx (raw %0*llx) domid %u\", REC->ptep, (int)sizeof(pteval_t) * 2, (unsigned long "
	"long)pte_val(native_make_pte(REC->pteval)), (int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval, "
	"REC->domid";
void print_xen_mmu_set_domain_pte(struct trace_seq *s, struct trace_seq *, const xen_mmu_set_domain_pte_record *r)
{
	trace_seq_printf(s, "ptep %p pteval %0*llx (raw %0*llx) domid %u", r->ptep, PTE_DIGITS, shown_pte(r->pteval),
			 PTE_DIGITS, static_cast<unsigned long long>(r->pteval), r->domid);
}

constexpr struct ftrace_field_desc xen_mmu_set_pgd_fields[] = {
	{"pgd_t *", "pgdp", 8, 8, 0},
	{"pgd_t *", "user_pgdp", 16, 8, 0},
	{"pgdval_t", "pgdval", 24, 8, 0},
};
constexpr char print_fmt_xen_mmu_set_pgd[] =
	"\"pgdp %p user_pgdp %p pgdval %0*llx (raw %0*llx)\", REC->pgdp, REC->user_pgdp, (int)sizeof(pgdval_t) * "
	"2, (unsigned long long)pgd_val(native_make_pgd(REC->pgdval)), (int)sizeof(pgdval_t) * 2, (unsigned long "
	"long)REC->pgdval";
void print_xen_mmu_set_pgd(struct trace_seq *s, struct trace_seq *, const xen_mmu_set_pgd_record *r)
{
	trace_seq_printf(s, "pgdp %p user_pgdp %p pgdval %0*llx (raw %0*llx)", r->pgdp, r->user_pgdp,
			 static_cast<int>(sizeof(pgdval_t) * 2), shown_pgd(r->pgdval),
			 static_cast<int>(sizeof(pgdval_t) * 2), static_cast<unsigned long long>(r->pgdval));
}

constexpr struct ftrace_field_desc xen_mmu_set_pmd_fields[] = {
	{"pmd_t *", "pmdp", 8, 8, 0},
	{"pmdval_t", "pmdval", 16, 8, 0},
};
constexpr char print_fmt_xen_mmu_set_pmd[] =
	"\"pmdp %p pmdval %0*llx (raw %0*llx)\", REC->pmdp, (int)sizeof(pmdval_t) * 2, (unsigned long "
	"long)pmd_val(native_make_pmd(REC->pmdval)), (int)sizeof(pmdval_t) * 2, (unsigned long long)REC->pmdval";
void print_xen_mmu_set_pmd(struct trace_seq *s, struct trace_seq *, const xen_mmu_set_pmd_record *r)
{
	trace_seq_printf(s, "pmdp %p pmdval %0*llx (raw %0*llx)", r->pmdp, static_cast<int>(sizeof(pmdval_t) * 2),
			 shown_pmd(r->pmdval), static_cast<int>(sizeof(pmdval_t) * 2),
			 static_cast<unsigned long long>(r->pmdval));
}

constexpr struct ftrace_field_desc xen_mmu_set_pud_fields[] = {
	{"pud_t *", "pudp", 8, 8, 0},
	{"pudval_t", "pudval", 16, 8, 0},
};
constexpr char print_fmt_xen_mmu_set_pud[] =
	"\"pudp %p pudval %0*llx (raw %0*llx)\", REC->pudp, (int)sizeof(pudval_t) * 2, (unsigned long "
	"long)pud_val(native_make_pud(REC->pudval)), (int)sizeof(pudval_t) * 2, (unsigned long long)REC->pudval";
void print_xen_mmu_set_pud(struct trace_seq *s, struct trace_seq *, const xen_mmu_set_pud_record *r)
{
	trace_seq_printf(s, "pudp %p pudval %0*llx (raw %0*llx)", r->pudp, static_cast<int>(sizeof(pudval_t) * 2),
			 shown_pud(r->pudval), static_cast<int>(sizeof(pudval_t) * 2),
			 static_cast<unsigned long long>(r->pudval));
}

constexpr struct ftrace_field_desc xen_mmu_write_cr3_fields[] = {
	{"bool", "kernel", 8, 1, 0},
	{"unsigned long", "cr3", 16, 8, 0},
};
constexpr char print_fmt_xen_mmu_write_cr3[] = "\"%s cr3 %lx\", REC->kernel ? \"kernel\" : \"user\", REC->cr3";
void print_xen_mmu_write_cr3(struct trace_seq *s, struct trace_seq *, const xen_mmu_write_cr3_record *r)
{
	trace_seq_printf(s, "%s cr3 %lx", r->kernel ? "kernel" : "user", r->cr3);
}

// ---- The classes

template <auto Print, const auto &Fields, const auto &PrintFmt, typename Record, typename... Args>
constexpr ftrace_event_kind<Print> xen_kind{ftrace_event_class_of<"xen", Fields, Record, Args...>, PrintFmt};

constexpr const auto &load_idt_events =
	xen_kind<print_xen_cpu_load_idt, xen_cpu_load_idt_fields, print_fmt_xen_cpu_load_idt, xen_cpu_load_idt_record,
		 const struct desc_ptr *>;
constexpr const auto &set_ldt_events = xen_kind<print_xen_cpu_set_ldt, xen_cpu_set_ldt_fields,
						print_fmt_xen_cpu_set_ldt, xen_cpu_set_ldt_record, const void *, unsigned>;
constexpr const auto &write_gdt_entry_events =
	xen_kind<print_xen_cpu_write_gdt_entry, xen_cpu_write_gdt_entry_fields, print_fmt_xen_cpu_write_gdt_entry,
		 xen_cpu_write_gdt_entry_record, struct desc_struct *, int, const void *, int>;
constexpr const auto &write_idt_entry_events =
	xen_kind<print_xen_cpu_write_idt_entry, xen_cpu_write_idt_entry_fields, print_fmt_xen_cpu_write_idt_entry,
		 xen_cpu_write_idt_entry_record, gate_desc *, int, const gate_desc *>;
constexpr const auto &write_ldt_entry_events =
	xen_kind<print_xen_cpu_write_ldt_entry, xen_cpu_write_ldt_entry_fields, print_fmt_xen_cpu_write_ldt_entry,
		 xen_cpu_write_ldt_entry_record, struct desc_struct *, int, u64>;
constexpr const auto &mc_batch_events = xen_kind<print_xen_mc__batch, xen_mc__batch_fields, print_fmt_xen_mc__batch,
						 xen_mc__batch_record, enum paravirt_lazy_mode>;
constexpr const auto &mc_callback_events =
	xen_kind<print_xen_mc_callback, xen_mc_callback_fields, print_fmt_xen_mc_callback, xen_mc_callback_record,
		 xen_mc_callback_fn_t, void *>;
constexpr const auto &mc_entry_events = xen_kind<print_xen_mc_entry, xen_mc_entry_fields, print_fmt_xen_mc_entry,
						 xen_mc_entry_record, struct multicall_entry *, unsigned>;
constexpr const auto &mc_entry_alloc_events =
	xen_kind<print_xen_mc_entry_alloc, xen_mc_entry_alloc_fields, print_fmt_xen_mc_entry_alloc,
		 xen_mc_entry_alloc_record, size_t>;
constexpr const auto &mc_extend_args_events =
	xen_kind<print_xen_mc_extend_args, xen_mc_extend_args_fields, print_fmt_xen_mc_extend_args,
		 xen_mc_extend_args_record, unsigned long, size_t, enum xen_mc_extend_args>;
constexpr const auto &mc_flush_events = xen_kind<print_xen_mc_flush, xen_mc_flush_fields, print_fmt_xen_mc_flush,
						 xen_mc_flush_record, unsigned, unsigned, unsigned>;
constexpr const auto &mc_flush_reason_events =
	xen_kind<print_xen_mc_flush_reason, xen_mc_flush_reason_fields, print_fmt_xen_mc_flush_reason,
		 xen_mc_flush_reason_record, enum xen_mc_flush_reason>;
constexpr const auto &mmu_set_pte_events = xen_kind<print_xen_mmu__set_pte, xen_mmu__set_pte_fields,
						    print_fmt_xen_mmu__set_pte, xen_mmu__set_pte_record, pte_t *, pte_t>;
constexpr const auto &mmu_alloc_ptpage_events =
	xen_kind<print_xen_mmu_alloc_ptpage, xen_mmu_alloc_ptpage_fields, print_fmt_xen_mmu_alloc_ptpage,
		 xen_mmu_alloc_ptpage_record, struct mm_struct *, unsigned long, unsigned, bool>;
constexpr const auto &mmu_flush_tlb_events = xen_kind<print_xen_mmu_flush_tlb, xen_mmu_flush_tlb_fields,
						      print_fmt_xen_mmu_flush_tlb, xen_mmu_flush_tlb_record, int>;
constexpr const auto &mmu_flush_tlb_all_events = xen_kind<print_xen_mmu_flush_tlb, xen_mmu_flush_tlb_all_fields,
							  print_fmt_xen_mmu_flush_tlb, xen_mmu_flush_tlb_record, int>;
constexpr const auto &mmu_flush_tlb_others_events =
	xen_kind<print_xen_mmu_flush_tlb_others, xen_mmu_flush_tlb_others_fields, print_fmt_xen_mmu_flush_tlb_others,
		 xen_mmu_flush_tlb_others_record, const struct cpumask *, struct mm_struct *, unsigned long,
		 unsigned long>;
constexpr const auto &mmu_flush_tlb_single_events =
	xen_kind<print_xen_mmu_flush_tlb_single, xen_mmu_flush_tlb_single_fields, print_fmt_xen_mmu_flush_tlb_single,
		 xen_mmu_flush_tlb_single_record, unsigned long>;
constexpr const auto &mmu_pgd_events = xen_kind<print_xen_mmu_pgd, xen_mmu_pgd_fields, print_fmt_xen_mmu_pgd,
						xen_mmu_pgd_record, struct mm_struct *, pgd_t *>;
constexpr const auto &mmu_pgd_clear_events = xen_kind<print_xen_mmu_pgd_clear, xen_mmu_pgd_clear_fields,
						      print_fmt_xen_mmu_pgd_clear, xen_mmu_pgd_clear_record, pgd_t *>;
constexpr const auto &mmu_pmd_clear_events = xen_kind<print_xen_mmu_pmd_clear, xen_mmu_pmd_clear_fields,
						      print_fmt_xen_mmu_pmd_clear, xen_mmu_pmd_clear_record, pmd_t *>;
constexpr const auto &mmu_pud_clear_events = xen_kind<print_xen_mmu_pud_clear, xen_mmu_pud_clear_fields,
						      print_fmt_xen_mmu_pud_clear, xen_mmu_pud_clear_record, pud_t *>;
constexpr const auto &mmu_pte_clear_events =
	xen_kind<print_xen_mmu_pte_clear, xen_mmu_pte_clear_fields, print_fmt_xen_mmu_pte_clear,
		 xen_mmu_pte_clear_record, struct mm_struct *, unsigned long, pte_t *>;
constexpr const auto &mmu_ptep_modify_prot_events =
	xen_kind<print_xen_mmu_pte_at, xen_mmu_ptep_modify_prot_fields, print_fmt_xen_mmu_pte_at,
		 xen_mmu_ptep_modify_prot_record, struct mm_struct *, unsigned long, pte_t *, pte_t>;
constexpr const auto &mmu_release_ptpage_events =
	xen_kind<print_xen_mmu_release_ptpage, xen_mmu_release_ptpage_fields, print_fmt_xen_mmu_release_ptpage,
		 xen_mmu_release_ptpage_record, unsigned long, unsigned, bool>;
constexpr const auto &mmu_set_domain_pte_events =
	xen_kind<print_xen_mmu_set_domain_pte, xen_mmu_set_domain_pte_fields, print_fmt_xen_mmu_set_domain_pte,
		 xen_mmu_set_domain_pte_record, pte_t *, pte_t, unsigned>;
constexpr const auto &mmu_set_pgd_events = xen_kind<print_xen_mmu_set_pgd, xen_mmu_set_pgd_fields,
						    print_fmt_xen_mmu_set_pgd, xen_mmu_set_pgd_record, pgd_t *, pgd_t *, pgd_t>;
constexpr const auto &mmu_set_pmd_events = xen_kind<print_xen_mmu_set_pmd, xen_mmu_set_pmd_fields,
						    print_fmt_xen_mmu_set_pmd, xen_mmu_set_pmd_record, pmd_t *, pmd_t>;
constexpr const auto &mmu_set_pte_at_events =
	xen_kind<print_xen_mmu_pte_at, xen_mmu_set_pte_at_fields, print_fmt_xen_mmu_pte_at, xen_mmu_set_pte_at_record,
		 struct mm_struct *, unsigned long, pte_t *, pte_t>;
constexpr const auto &mmu_set_pud_events = xen_kind<print_xen_mmu_set_pud, xen_mmu_set_pud_fields,
						    print_fmt_xen_mmu_set_pud, xen_mmu_set_pud_record, pud_t *, pud_t>;
constexpr const auto &mmu_write_cr3_events = xen_kind<print_xen_mmu_write_cr3, xen_mmu_write_cr3_fields,
						      print_fmt_xen_mmu_write_cr3, xen_mmu_write_cr3_record, bool, unsigned long>;

} // namespace

extern "C" const char *xen_hypercall_name(unsigned op)
{
	if (op >= XEN_HYPERCALL_NAMES || !xen_hypercall_names[op])
		return "";
	return xen_hypercall_names[op];
}

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<load_idt_events, __tracepoint_xen_cpu_load_idt>,
	ftrace_builtin_events<set_ldt_events, __tracepoint_xen_cpu_set_ldt>,
	ftrace_builtin_events<write_gdt_entry_events, __tracepoint_xen_cpu_write_gdt_entry>,
	ftrace_builtin_events<write_idt_entry_events, __tracepoint_xen_cpu_write_idt_entry>,
	ftrace_builtin_events<write_ldt_entry_events, __tracepoint_xen_cpu_write_ldt_entry>,
	ftrace_builtin_events<mc_batch_events, __tracepoint_xen_mc_batch, __tracepoint_xen_mc_issue>,
	ftrace_builtin_events<mc_callback_events, __tracepoint_xen_mc_callback>,
	ftrace_builtin_events<mc_entry_events, __tracepoint_xen_mc_entry>,
	ftrace_builtin_events<mc_entry_alloc_events, __tracepoint_xen_mc_entry_alloc>,
	ftrace_builtin_events<mc_extend_args_events, __tracepoint_xen_mc_extend_args>,
	ftrace_builtin_events<mc_flush_events, __tracepoint_xen_mc_flush>,
	ftrace_builtin_events<mc_flush_reason_events, __tracepoint_xen_mc_flush_reason>,
	ftrace_builtin_events<mmu_set_pte_events, __tracepoint_xen_mmu_set_pte, __tracepoint_xen_mmu_set_pte_atomic>,
	ftrace_builtin_events<mmu_alloc_ptpage_events, __tracepoint_xen_mmu_alloc_ptpage>,
	ftrace_builtin_events<mmu_flush_tlb_events, __tracepoint_xen_mmu_flush_tlb>,
	ftrace_builtin_events<mmu_flush_tlb_all_events, __tracepoint_xen_mmu_flush_tlb_all>,
	ftrace_builtin_events<mmu_flush_tlb_others_events, __tracepoint_xen_mmu_flush_tlb_others>,
	ftrace_builtin_events<mmu_flush_tlb_single_events, __tracepoint_xen_mmu_flush_tlb_single>,
	ftrace_builtin_events<mmu_pgd_events, __tracepoint_xen_mmu_pgd_pin, __tracepoint_xen_mmu_pgd_unpin>,
	ftrace_builtin_events<mmu_pgd_clear_events, __tracepoint_xen_mmu_pgd_clear>,
	ftrace_builtin_events<mmu_pmd_clear_events, __tracepoint_xen_mmu_pmd_clear>,
	ftrace_builtin_events<mmu_pte_clear_events, __tracepoint_xen_mmu_pte_clear>,
	ftrace_builtin_events<mmu_ptep_modify_prot_events, __tracepoint_xen_mmu_ptep_modify_prot_commit,
			      __tracepoint_xen_mmu_ptep_modify_prot_start>,
	ftrace_builtin_events<mmu_pud_clear_events, __tracepoint_xen_mmu_pud_clear>,
	ftrace_builtin_events<mmu_release_ptpage_events, __tracepoint_xen_mmu_release_ptpage>,
	ftrace_builtin_events<mmu_set_domain_pte_events, __tracepoint_xen_mmu_set_domain_pte>,
	ftrace_builtin_events<mmu_set_pgd_events, __tracepoint_xen_mmu_set_pgd>,
	ftrace_builtin_events<mmu_set_pmd_events, __tracepoint_xen_mmu_set_pmd>,
	ftrace_builtin_events<mmu_set_pte_at_events, __tracepoint_xen_mmu_set_pte_at>,
	ftrace_builtin_events<mmu_set_pud_events, __tracepoint_xen_mmu_set_pud>,
	ftrace_builtin_events<mmu_write_cr3_events, __tracepoint_xen_mmu_write_cr3>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_xen_cpu_load_idt,
	&__tracepoint_xen_cpu_set_ldt,
	&__tracepoint_xen_cpu_write_gdt_entry,
	&__tracepoint_xen_cpu_write_idt_entry,
	&__tracepoint_xen_cpu_write_ldt_entry,
	&__tracepoint_xen_mc_batch,
	&__tracepoint_xen_mc_issue,
	&__tracepoint_xen_mc_callback,
	&__tracepoint_xen_mc_entry,
	&__tracepoint_xen_mc_entry_alloc,
	&__tracepoint_xen_mc_extend_args,
	&__tracepoint_xen_mc_flush,
	&__tracepoint_xen_mc_flush_reason,
	&__tracepoint_xen_mmu_set_pte,
	&__tracepoint_xen_mmu_set_pte_atomic,
	&__tracepoint_xen_mmu_alloc_ptpage,
	&__tracepoint_xen_mmu_flush_tlb,
	&__tracepoint_xen_mmu_flush_tlb_all,
	&__tracepoint_xen_mmu_flush_tlb_others,
	&__tracepoint_xen_mmu_flush_tlb_single,
	&__tracepoint_xen_mmu_pgd_pin,
	&__tracepoint_xen_mmu_pgd_unpin,
	&__tracepoint_xen_mmu_pgd_clear,
	&__tracepoint_xen_mmu_pmd_clear,
	&__tracepoint_xen_mmu_pte_clear,
	&__tracepoint_xen_mmu_ptep_modify_prot_commit,
	&__tracepoint_xen_mmu_ptep_modify_prot_start,
	&__tracepoint_xen_mmu_pud_clear,
	&__tracepoint_xen_mmu_release_ptpage,
	&__tracepoint_xen_mmu_set_domain_pte,
	&__tracepoint_xen_mmu_set_pgd,
	&__tracepoint_xen_mmu_set_pmd,
	&__tracepoint_xen_mmu_set_pte_at,
	&__tracepoint_xen_mmu_set_pud,
	&__tracepoint_xen_mmu_write_cr3,
};
