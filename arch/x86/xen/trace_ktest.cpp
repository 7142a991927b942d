// The Xen trace events: each is registered in system "xen", prints its
// records as its format says (hypercall names, unknown results, the
// events that record nothing), two events of one class differ only in
// type and name, and a multicall flush reaches the ring buffer.
#include "multicalls.h"

#include <trace/events/xen.h>
#include <varno/ktest.h>
#include <varno/ktest_trace_event.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "../../../kernel/trace/trace_iterator.h"
#include "standin/standin_scopes.h"

namespace {

struct ftrace_event_call *xen_event(const char *name)
{
	MutexGuard guard(event_mutex);
	struct ftrace_event_file *file = find_event_file(top_trace_array(), "xen", name);
	return file ? file->event_call : nullptr;
}

// The line the event `name` prints for rec, or "" when there is no such
// event or it does not print the record.
const char *line_of(const char *name, struct trace_entry *ent, size_t size)
{
	static char line[512];
	line[0] = 0;
	struct ftrace_event_call *call = xen_event(name);
	if (!call)
		return line;
	ent->type = static_cast<unsigned short>(call->event.type);
	static struct trace_iterator iter;
	memset(&iter, 0, sizeof(iter));
	trace_seq_init(&iter.seq);
	iter.ent = ent;
	iter.ent_size = static_cast<int>(size);
	if (call->event.funcs->trace(&iter, 0, &call->event) != TRACE_TYPE_HANDLED)
		return line;
	const size_t n = min(static_cast<size_t>(iter.seq.len), sizeof(line) - 1);
	memcpy(line, iter.seq.buffer, n);
	line[n] = 0;
	return line;
}

template <typename Record>
const char *line_of(const char *name, Record &rec)
{
	return line_of(name, &rec.ent, sizeof(rec));
}

bool line_is(const char *line, const char *expected)
{
	if (!strcmp(line, expected))
		return true;
	printk(KERN_INFO "xen_trace ktest: \"%s\" is not \"%s\"\n", line, expected);
	return false;
}

constexpr const char *XEN_EVENTS[] = {
	"xen_cpu_load_idt", "xen_cpu_set_ldt", "xen_cpu_write_gdt_entry", "xen_cpu_write_idt_entry",
	"xen_cpu_write_ldt_entry", "xen_mc_batch", "xen_mc_issue", "xen_mc_callback", "xen_mc_entry",
	"xen_mc_entry_alloc", "xen_mc_extend_args", "xen_mc_flush", "xen_mc_flush_reason", "xen_mmu_set_pte",
	"xen_mmu_set_pte_atomic", "xen_mmu_alloc_ptpage", "xen_mmu_flush_tlb", "xen_mmu_flush_tlb_all",
	"xen_mmu_flush_tlb_others", "xen_mmu_flush_tlb_single", "xen_mmu_pgd_pin", "xen_mmu_pgd_unpin",
	"xen_mmu_pgd_clear", "xen_mmu_pmd_clear", "xen_mmu_pte_clear", "xen_mmu_ptep_modify_prot_commit",
	"xen_mmu_ptep_modify_prot_start", "xen_mmu_pud_clear", "xen_mmu_release_ptpage", "xen_mmu_set_domain_pte",
	"xen_mmu_set_pgd", "xen_mmu_set_pmd", "xen_mmu_set_pte_at", "xen_mmu_set_pud", "xen_mmu_write_cr3",
};
static_assert(sizeof(XEN_EVENTS) / sizeof(XEN_EVENTS[0]) == 35);

} // namespace

KTEST(xen_trace, every_event_is_registered_in_system_xen)
{
	for (const char *name : XEN_EVENTS) {
		struct ftrace_event_call *call = xen_event(name);
		KT_EXPECT(call != nullptr);
		if (!call)
			printk(KERN_INFO "xen_trace ktest: no event xen:%s\n", name);
	}
}

KTEST(xen_trace, an_entry_shows_its_arguments_and_hypercall_name)
{
	struct multicall_entry mc = {};
	mc.op = __HYPERVISOR_mmu_update;
	mc.args[0] = 0xabc;
	mc.args[1] = 2;
	mc.args[2] = 0x777; // beyond nargs: not recorded
	xen_mc_entry_record rec = {};
	rec.assign(&mc, 2);
	KT_EXPECT(line_is(line_of("xen_mc_entry", rec), "xen_mc_entry: op 1(mmu_update) args [abc, 2, 0, 0, 0, 0]\n"));
	// A number without a name (11) and one past the table print no name.
	mc.op = 11;
	rec.assign(&mc, 0);
	KT_EXPECT(line_is(line_of("xen_mc_entry", rec), "xen_mc_entry: op 11 args [0, 0, 0, 0, 0, 0]\n"));
	mc.op = 56;
	rec.assign(&mc, 1);
	KT_EXPECT(line_is(line_of("xen_mc_entry", rec), "xen_mc_entry: op 56 args [abc, 0, 0, 0, 0, 0]\n"));
	KT_EXPECT_STREQ(xen_hypercall_name(48), "(arch_0)");
	KT_EXPECT_STREQ(xen_hypercall_name(55), "(arch_7)");
	KT_EXPECT_STREQ(xen_hypercall_name(35), "");
}

KTEST(xen_trace, results_and_reasons_outside_the_known_ones_print_question_marks)
{
	struct Case {
		int res;
		const char *line;
	} extend[] = {
		{XEN_MC_XE_OK, "xen_mc_extend_args: extending op 26(mmuext_op) by 24 bytes res OK\n"},
		{XEN_MC_XE_BAD_OP, "xen_mc_extend_args: extending op 26(mmuext_op) by 24 bytes res BAD_OP\n"},
		{XEN_MC_XE_NO_SPACE, "xen_mc_extend_args: extending op 26(mmuext_op) by 24 bytes res NO_SPACE\n"},
		{7, "xen_mc_extend_args: extending op 26(mmuext_op) by 24 bytes res ???\n"},
	};
	for (const Case &c : extend) {
		xen_mc_extend_args_record rec = {};
		rec.assign(__HYPERVISOR_mmuext_op, 24, static_cast<enum xen_mc_extend_args>(c.res));
		KT_EXPECT(line_is(line_of("xen_mc_extend_args", rec), c.line));
	}
	Case reasons[] = {
		{XEN_MC_FL_NONE, "xen_mc_flush_reason: flush reason NONE\n"},
		{XEN_MC_FL_BATCH, "xen_mc_flush_reason: flush reason BATCH\n"},
		{XEN_MC_FL_ARGS, "xen_mc_flush_reason: flush reason ARGS\n"},
		{XEN_MC_FL_CALLBACK, "xen_mc_flush_reason: flush reason CALLBACK\n"},
		{9, "xen_mc_flush_reason: flush reason ??\n"},
	};
	for (const Case &c : reasons) {
		xen_mc_flush_reason_record rec = {};
		rec.assign(static_cast<enum xen_mc_flush_reason>(c.res));
		KT_EXPECT(line_is(line_of("xen_mc_flush_reason", rec), c.line));
	}
	xen_mc__batch_record batch = {};
	batch.assign(PARAVIRT_LAZY_MMU);
	KT_EXPECT(line_is(line_of("xen_mc_batch", batch), "xen_mc_batch: start batch LAZY_MMU\n"));
	batch.assign(PARAVIRT_LAZY_CPU);
	KT_EXPECT(line_is(line_of("xen_mc_issue", batch), "xen_mc_issue: start batch LAZY_CPU\n"));
	batch.assign(PARAVIRT_LAZY_NONE);
	KT_EXPECT(line_is(line_of("xen_mc_issue", batch), "xen_mc_issue: start batch LAZY_NONE\n"));
}

KTEST(xen_trace, a_tlb_flush_line_holds_only_the_event_name)
{
	xen_mmu_flush_tlb_record rec = {};
	KT_EXPECT(line_is(line_of("xen_mmu_flush_tlb", rec), "xen_mmu_flush_tlb: \n"));
	KT_EXPECT(line_is(line_of("xen_mmu_flush_tlb_all", rec), "xen_mmu_flush_tlb_all: \n"));
}

KTEST(xen_trace, two_events_of_one_class_share_fields_and_format)
{
	struct ftrace_event_call *pin = xen_event("xen_mmu_pgd_pin");
	struct ftrace_event_call *unpin = xen_event("xen_mmu_pgd_unpin");
	KT_ASSERT(pin && unpin);
	KT_EXPECT(pin->class_ == unpin->class_);
	KT_EXPECT(pin->print_fmt == unpin->print_fmt);
	KT_EXPECT(pin->event.type != unpin->event.type);
	KT_EXPECT_STREQ(pin->print_fmt, "\"mm %p pgd %p\", REC->mm, REC->pgd");
	// Events of the same layout but classes of their own do not share.
	struct ftrace_event_call *at = xen_event("xen_mmu_set_pte_at");
	struct ftrace_event_call *prot = xen_event("xen_mmu_ptep_modify_prot_start");
	KT_ASSERT(at && prot);
	KT_EXPECT(at->class_ != prot->class_);
}

KTEST(xen_trace, page_table_values_print_padded_with_the_raw_value)
{
	xen_mmu_set_pmd_record pmd = {};
	pmd.assign(nullptr, pmd_t{0x1234});
	// Outside Xen the paravirtual value operation leaves the value as it is.
	KT_EXPECT(strstr(line_of("xen_mmu_set_pmd", pmd), " pmdval 0000000000001234 (raw 0000000000001234)\n"));
	xen_mmu_write_cr3_record cr3 = {};
	cr3.assign(true, 0x5000);
	KT_EXPECT(line_is(line_of("xen_mmu_write_cr3", cr3), "xen_mmu_write_cr3: kernel cr3 5000\n"));
	xen_mmu_release_ptpage_record rel = {};
	rel.assign(0x42, 1, false);
	KT_EXPECT(line_is(line_of("xen_mmu_release_ptpage", rel), "xen_mmu_release_ptpage: pfn 42  level 1  unpinned\n"));
	xen_mmu_flush_tlb_others_record others = {};
	struct cpumask mask = {};
	cpumask_set_cpu(0, &mask);
	cpumask_set_cpu(3, &mask);
	others.assign(&mask, nullptr, 0x1000, 0x2000);
	KT_EXPECT(strstr(line_of("xen_mmu_flush_tlb_others", others), "ncpus 2 mm ") != nullptr);
}

KTEST(xen_trace, a_multicall_flush_reaches_the_ring_buffer)
{
	XenStandinPageScope page;
	KtestEnabledEvent flush("xen", "xen_mc_flush");
	KT_ASSERT(flush.ok());
	u8 rec[64] = {};
	const size_t n = ktest_record_of(
		flush.type(),
		[] {
			xen_mc_batch();
			xen_mc_callback([](void *) {}, nullptr);
			xen_mc_issue(0);
		},
		[](const u8 *) { return true; }, rec, sizeof(rec));
	KT_ASSERT(n >= sizeof(xen_mc_flush_record));
	auto *r = reinterpret_cast<xen_mc_flush_record *>(rec);
	KT_EXPECT_EQ(r->mcidx, 0u);
	KT_EXPECT_EQ(r->cbidx, 1u);
	KT_EXPECT(line_is(line_of("xen_mc_flush", *r), "xen_mc_flush: flushing 0 hypercalls, 0 arg bytes, 1 callbacks\n"));
}
