// Function tracing on live code: a set's call site patched into a call
// to the trampoline and back to the no-op, its callback reached once per
// call, the regs trampoline's frame, the list function while two sets
// want one function, and the address lookups over a site's five bytes.
#include <asm/alternative.h>
#include <asm/ptrace.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/kallsyms.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/string.h>

#include "ftrace_internal.h"

extern "C" {
// Traced (this file is built traceable), never inlined: their call sites
// are what the tests patch.
noinline int ftrace_ktest_target_a(int x)
{
	barrier();
	return x + 1;
}
noinline int ftrace_ktest_target_b(int x)
{
	barrier();
	return x + 2;
}
}

namespace {

unsigned long site_of(int (*fn)(int))
{
	return reinterpret_cast<unsigned long>(fn);
}

// The address a 5-byte call at ip goes to, or 0 when it is no call.
unsigned long call_target(unsigned long ip)
{
	const auto *p = reinterpret_cast<const unsigned char *>(ip);
	if (p[0] != 0xe8)
		return 0;
	s32 disp;
	memcpy(&disp, p + 1, sizeof(disp));
	return ip + MCOUNT_INSN_SIZE + static_cast<long>(disp);
}

bool is_nop(unsigned long ip)
{
	return memcmp(reinterpret_cast<const void *>(ip), ftrace_nop_replace(), MCOUNT_INSN_SIZE) == 0;
}

// What a fixture's callback saw: calls of its own target only.
struct Seen {
	unsigned long target;
	atomic_t hits;
	atomic_t with_regs;
	atomic_t regs_ip_ok;
};

Seen seen_a, seen_b;

notrace void count_a(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *regs)
{
	if (ip != seen_a.target)
		return;
	atomic_inc(&seen_a.hits);
	if (regs) {
		atomic_inc(&seen_a.with_regs);
		if (regs->ip == ip + MCOUNT_INSN_SIZE)
			atomic_inc(&seen_a.regs_ip_ok);
	}
}

notrace void count_b(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	if (ip == seen_b.target)
		atomic_inc(&seen_b.hits);
}

void reset(Seen &s, unsigned long target)
{
	s.target = target;
	atomic_set(&s.hits, 0);
	atomic_set(&s.with_regs, 0);
	atomic_set(&s.regs_ip_ok, 0);
}

constinit struct ftrace_ops ops_a = FTRACE_OPS_INIT(ops_a, count_a, FTRACE_OPS_FL_RECURSION_SAFE);
constinit struct ftrace_ops ops_b = FTRACE_OPS_INIT(ops_b, count_b, FTRACE_OPS_FL_RECURSION_SAFE);
constinit struct ftrace_ops ops_regs =
	FTRACE_OPS_INIT(ops_regs, count_a, FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_SAVE_REGS);

atomic_t all_hits;
notrace void count_all(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	atomic_inc(&all_hits);
}
constinit struct ftrace_ops ops_all = FTRACE_OPS_INIT(ops_all, count_all, FTRACE_OPS_FL_RECURSION_SAFE);

int (*volatile call_a)(int) = ftrace_ktest_target_a;
int (*volatile call_b)(int) = ftrace_ktest_target_b;

} // namespace

KTEST(ftrace, site_patched_to_the_trampoline_counts_every_call)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	const unsigned long site = site_of(ftrace_ktest_target_a);
	KT_ASSERT_EQ(ftrace_location(site), site);
	KT_ASSERT(is_nop(site));
	reset(seen_a, site);
	KT_ASSERT_EQ(ftrace_set_filter_ip(&ops_a, site, 0, 1), 0);
	KT_ASSERT_EQ(register_ftrace_function(&ops_a), 0);
	KT_EXPECT_EQ(call_target(site), reinterpret_cast<unsigned long>(ftrace_caller));
	for (int i = 0; i < 100; i++)
		KT_EXPECT_EQ(call_a(i), i + 1);
	KT_EXPECT_EQ(atomic_read(&seen_a.hits), 100);
	KT_EXPECT_EQ(atomic_read(&seen_a.with_regs), 0);
	KT_ASSERT_EQ(unregister_ftrace_function(&ops_a), 0);
	KT_EXPECT(is_nop(site));
	KT_EXPECT_EQ(call_a(1), 2);
	KT_EXPECT_EQ(atomic_read(&seen_a.hits), 100);
	ftrace_free_filter(&ops_a);
}

KTEST(ftrace, regs_set_gets_the_full_frame_trampoline)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	const unsigned long site = site_of(ftrace_ktest_target_a);
	reset(seen_a, site);
	KT_ASSERT_EQ(ftrace_set_filter_ip(&ops_regs, site, 0, 1), 0);
	KT_ASSERT_EQ(register_ftrace_function(&ops_regs), 0);
	KT_EXPECT_EQ(call_target(site), reinterpret_cast<unsigned long>(ftrace_regs_caller));
	for (int i = 0; i < 10; i++)
		KT_EXPECT_EQ(call_a(i), i + 1);
	KT_EXPECT_EQ(atomic_read(&seen_a.hits), 10);
	KT_EXPECT_EQ(atomic_read(&seen_a.with_regs), 10);
	KT_EXPECT_EQ(atomic_read(&seen_a.regs_ip_ok), 10);
	KT_ASSERT_EQ(unregister_ftrace_function(&ops_regs), 0);
	KT_EXPECT(is_nop(site));
	ftrace_free_filter(&ops_regs);
}

KTEST(ftrace, two_sets_go_through_the_list_function_and_one_is_called_directly)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	const unsigned long site_a = site_of(ftrace_ktest_target_a);
	const unsigned long site_b = site_of(ftrace_ktest_target_b);
	reset(seen_a, site_a);
	reset(seen_b, site_b);
	KT_ASSERT_EQ(ftrace_set_filter_ip(&ops_a, site_a, 0, 1), 0);
	KT_ASSERT_EQ(ftrace_set_filter_ip(&ops_b, site_b, 0, 1), 0);
	KT_ASSERT_EQ(register_ftrace_function(&ops_a), 0);
	KT_ASSERT_EQ(register_ftrace_function(&ops_b), 0);
	KT_EXPECT(ftrace_trace_function == ftrace_ops_list_func);
	// Each set sees only its own function although both sites call out.
	for (int i = 0; i < 20; i++) {
		call_a(i);
		call_b(i);
	}
	KT_EXPECT_EQ(atomic_read(&seen_a.hits), 20);
	KT_EXPECT_EQ(atomic_read(&seen_b.hits), 20);
	KT_ASSERT_EQ(unregister_ftrace_function(&ops_a), 0);
	KT_EXPECT(ftrace_trace_function == count_b);
	KT_EXPECT(is_nop(site_a));
	call_b(0);
	KT_EXPECT_EQ(atomic_read(&seen_b.hits), 21);
	KT_ASSERT_EQ(unregister_ftrace_function(&ops_b), 0);
	KT_EXPECT(is_nop(site_b));
	ftrace_free_filter(&ops_a);
	ftrace_free_filter(&ops_b);
}

KTEST(ftrace, location_covers_the_five_bytes_of_a_site)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	const unsigned long site = site_of(ftrace_ktest_target_b);
	for (unsigned long off = 0; off < MCOUNT_INSN_SIZE; off++)
		KT_EXPECT_EQ(ftrace_location(site + off), site);
	KT_EXPECT_EQ(ftrace_location(site + MCOUNT_INSN_SIZE), 0UL);
	KT_EXPECT_EQ(ftrace_text_reserved(reinterpret_cast<void *>(site - 1), reinterpret_cast<void *>(site)), 1);
	KT_EXPECT_EQ(ftrace_text_reserved(reinterpret_cast<void *>(site + MCOUNT_INSN_SIZE),
					  reinterpret_cast<void *>(site + MCOUNT_INSN_SIZE + 2)),
		     0);
}

// The image's records must ascend whichever way its table was ordered:
// lookups search them by halves.
KTEST(ftrace, image_records_ascend)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	unsigned long prev = 0, n = 0;
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		for (int i = 0; i < pg->index && core_kernel_text(pg->records[i].ip); i++, n++) {
			KT_ASSERT(pg->records[i].ip > prev);
			prev = pg->records[i].ip;
		}
	}
	KT_EXPECT(n > 1000);
}

// Start-up converts the image's sites a block at a time: every record it
// kept is counted and holds the whole no-op, with no flags, while no set
// is registered.
KTEST(ftrace, start_up_converted_every_image_site_to_the_no_op)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	unsigned long image = 0, not_nop = 0, flagged = 0;
	{
		MutexGuard guard(ftrace_lock);
		for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next)
			for (int i = 0; i < pg->index; i++) {
				if (!core_kernel_text(pg->records[i].ip))
					continue;
				image++;
				if (!is_nop(pg->records[i].ip))
					not_nop++;
				if (pg->records[i].flags)
					flagged++;
			}
	}
	KT_EXPECT(image > 1000);
	KT_EXPECT(ftrace_update_tot_cnt >= image);
	KT_EXPECT_EQ(not_nop, 0UL);
	KT_EXPECT_EQ(flagged, 0UL);
}

// Start-up's one-pass conversion, on two sites only the tests run: the
// one given back its call to __fentry__ becomes the no-op again, and the
// pass stops with -EINVAL at the next, which holds no call, leaving it as
// it was and counting only the first.
KTEST(ftrace, direct_pass_converts_the_call_and_stops_at_a_site_without_it)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	const unsigned long site_a = site_of(ftrace_ktest_target_a);
	const unsigned long site_b = site_of(ftrace_ktest_target_b);
	KT_ASSERT(is_nop(site_a) && is_nop(site_b));
	unsigned char call[MCOUNT_INSN_SIZE] = {0xe8};
	const auto disp = static_cast<s32>(reinterpret_cast<long>(__fentry__) -
					   static_cast<long>(site_a + MCOUNT_INSN_SIZE));
	memcpy(call + 1, &disp, sizeof(disp));
	struct dyn_ftrace recs[2] = {{site_a, 0}, {site_b, 0}};
	int done, err = 0;
	{
		MutexGuard guard(ftrace_lock);
		KT_ASSERT_EQ(ftrace_modify_code_direct(site_a, ftrace_nop_replace(), call), 0);
		KT_ASSERT_EQ(call_target(site_a), reinterpret_cast<unsigned long>(__fentry__));
		done = ftrace_make_nops_direct(recs, 2, &err);
	}
	KT_EXPECT_EQ(done, 1);
	KT_EXPECT_EQ(err, -EINVAL);
	KT_EXPECT(is_nop(site_a));
	KT_EXPECT(is_nop(site_b));
	KT_EXPECT_EQ(call_a(1), 2);
	KT_EXPECT_EQ(call_b(1), 3);
}

KTEST(ftrace, filter_refuses_what_is_no_site)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	const unsigned long site = site_of(ftrace_ktest_target_a);
	KT_EXPECT_EQ(ftrace_set_filter_ip(&ops_a, site + 1, 0, 1), -EINVAL);
	KT_EXPECT(ops_hash_empty(ops_a.func_hash->filter_hash));
	KT_EXPECT_EQ(ftrace_set_filter_ip(&ops_a, site, 1, 0), -ENOENT);
	unsigned char none[] = "ftrace_ktest_no_such_function";
	KT_EXPECT_EQ(ftrace_set_filter(&ops_a, none, sizeof(none) - 1, 1), -EINVAL);
	unsigned char glob[] = "ftrace_ktest_target_*";
	KT_ASSERT_EQ(ftrace_set_filter(&ops_a, glob, sizeof(glob) - 1, 1), 0);
	KT_EXPECT_EQ(ops_a.func_hash->filter_hash->count, 2UL);
	KT_EXPECT(ftrace_lookup_ip(ops_a.func_hash->filter_hash, site) != nullptr);
	unsigned char notb[] = "!ftrace_ktest_target_b";
	KT_ASSERT_EQ(ftrace_set_filter(&ops_a, notb, sizeof(notb) - 1, 0), 0);
	KT_EXPECT_EQ(ops_a.func_hash->filter_hash->count, 1UL);
	ftrace_free_filter(&ops_a);
}

KTEST(ftrace, every_site_patched_and_restored_while_other_processors_run)
{
	if (ftrace_is_dead())
		KT_SKIP("function tracing is dead");
	atomic_set(&all_hits, 0);
	KT_ASSERT_EQ(register_ftrace_function(&ops_all), 0);
	const unsigned long site = site_of(ftrace_ktest_target_b);
	KT_EXPECT_EQ(call_target(site), reinterpret_cast<unsigned long>(ftrace_caller));
	// Our own calls are counted whatever else runs meanwhile.
	const int before = atomic_read(&all_hits);
	for (int i = 0; i < 50; i++)
		call_b(i);
	KT_EXPECT(atomic_read(&all_hits) - before >= 50);
	KT_ASSERT_EQ(unregister_ftrace_function(&ops_all), 0);
	// Every site is a whole no-op again, none left enabled.
	int enabled = 0, not_nop = 0;
	{
		MutexGuard guard(ftrace_lock);
		for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next)
			for (int i = 0; i < pg->index; i++) {
				if (pg->records[i].flags & FTRACE_FL_ENABLED)
					enabled++;
				if (!is_nop(pg->records[i].ip))
					not_nop++;
			}
	}
	KT_EXPECT_EQ(enabled, 0);
	KT_EXPECT_EQ(not_nop, 0);
}

// Booted with "ftrace_filter=vfs_read,vfs_write ftrace_notrace=vfs_write
// ftrace_graph_filter=vfs_read": the top-level set starts with exactly
// those functions in its filter and notrace hashes, and the graph table
// with exactly vfs_read.
KTEST_MANUAL(ftrace, boot_filters_fill_the_sets)
{
	const unsigned long read = kallsyms_lookup_name("vfs_read");
	const unsigned long write = kallsyms_lookup_name("vfs_write");
	KT_ASSERT(read != 0);
	KT_ASSERT(write != 0);
	KT_ASSERT_EQ(ftrace_location(read), read);
	KT_ASSERT_EQ(ftrace_location(write), write);

	struct ftrace_hash *filter = global_ops.func_hash->filter_hash;
	KT_ASSERT(filter != nullptr);
	KT_EXPECT_EQ(filter->count, 2UL);
	KT_EXPECT(ftrace_lookup_ip(filter, read) != nullptr);
	KT_EXPECT(ftrace_lookup_ip(filter, write) != nullptr);

	struct ftrace_hash *skipped = global_ops.func_hash->notrace_hash;
	KT_ASSERT(skipped != nullptr);
	KT_EXPECT_EQ(skipped->count, 1UL);
	KT_EXPECT(ftrace_lookup_ip(skipped, write) != nullptr);

	MutexGuard guard(graph_lock);
	KT_ASSERT_EQ(ftrace_graph_count, 1);
	KT_EXPECT_EQ(ftrace_graph_funcs[0], read);
}
