// The grant table over the stand-in hypervisor, which plays the back end:
// references 8 up handed out and put back, the table growing by a frame,
// waiters for free references, grants written, used by the back end and
// revoked, a grant still mapped deferred until the back end lets go,
// transfers, copies, the retry of a paged-out target, a restore onto a
// smaller host, and the paravirtual mapping of table frames on an area of
// the test's own.
//
// The cases need a Xen guest (the `xen_standin` boot); elsewhere they skip.
#include <asm/page.h>
#include <asm/xen/hypercall.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/xen.h>
#include <varno/xen/features.h>
#include <varno/xen/grant_table.h>
#include <varno/xen_standin.h>
#include <varno/xen_test.h>

#include "../../arch/x86/xen/standin/standin_grant.h"
#include "grant_table_internal.h"

namespace {

constexpr domid_t BACKEND = XEN_STANDIN_BACKEND_DOMID;

// A zeroed page for the case's scope.
class ScratchPage {
public:
	ScratchPage() : addr_(get_zeroed_page(GFP_KERNEL)) {}
	~ScratchPage()
	{
		if (addr_)
			free_page(addr_);
	}
	ScratchPage(const ScratchPage &) = delete;
	ScratchPage &operator=(const ScratchPage &) = delete;
	bool ok() const { return addr_ != 0; }
	u8 *bytes() const { return reinterpret_cast<u8 *>(addr_); }
	unsigned long frame() const { return virt_to_mfn(reinterpret_cast<void *>(addr_)); }
	// The page now belongs to someone else (a deferred grant frees it).
	unsigned long release()
	{
		const unsigned long a = addr_;
		addr_ = 0;
		return a;
	}

private:
	unsigned long addr_;
};

// A private list of references for the case's scope.
class RefList {
public:
	explicit RefList(u16 count) : rc_(gnttab_alloc_grant_references(count, &head_)) {}
	~RefList() { gnttab_free_grant_references(head_); }
	RefList(const RefList &) = delete;
	RefList &operator=(const RefList &) = delete;
	int rc() const { return rc_; }
	grant_ref_t head() const { return head_; }
	grant_ref_t *phead() { return &head_; }

private:
	grant_ref_t head_ = GNTTAB_LIST_END;
	int rc_;
};


// A page of the case's granted writable to the back end, which maps it.
struct BackendMapped {
	grant_ref_t ref = GNTTAB_LIST_END;
	unsigned int handle = 0;
	u8 *mapped = nullptr; // the back end's view of the page
};

bool grant_and_map(const ScratchPage &page, BackendMapped *m)
{
	const int ref = gnttab_grant_foreign_access(BACKEND, page.frame(), 0);
	if (ref < static_cast<int>(GNTTAB_NR_RESERVED_ENTRIES))
		return false;
	m->ref = static_cast<grant_ref_t>(ref);
	s16 status;
	m->mapped = static_cast<u8 *>(xen_standin_backend_map(m->ref, false, &m->handle, &status));
	return status == GNTST_okay && m->mapped;
}

#define NEED_TABLE()                                                  \
	do {                                                          \
		if (!xen_domain() || !xen_standin_booted())           \
			KT_SKIP("not a Xen guest");                   \
		KT_ASSERT_EQ(xen_standin_grant_setup(), 0);                      \
	} while (0)

unsigned int list_length(grant_ref_t head, grant_ref_t *last)
{
	unsigned int n = 0;
	for (grant_ref_t r = head; r != GNTTAB_LIST_END; r = gnttab_test_link(r)) {
		n++;
		*last = r;
	}
	return n;
}

KTEST(grant_table, references_below_8_are_never_handed_out)
{
	NEED_TABLE();
	const struct gnttab_test_state s = gnttab_test_snapshot();
	KT_ASSERT(s.free_count > 0);
	KT_EXPECT(s.version == 1 || s.version == 2);
	KT_EXPECT_EQ(s.per_frame, s.version == 2 ? 256u : 512u);
	// Every free reference, taken at once: none below 8.
	RefList all(static_cast<u16>(s.free_count));
	KT_ASSERT_EQ(all.rc(), 0);
	unsigned int n = 0;
	for (grant_ref_t r = all.head(); r != GNTTAB_LIST_END; r = gnttab_test_link(r)) {
		KT_EXPECT(r >= GNTTAB_NR_RESERVED_ENTRIES);
		n++;
	}
	KT_EXPECT_EQ(n, static_cast<unsigned int>(s.free_count));
	KT_EXPECT_EQ(gnttab_test_snapshot().free_count, 0);
}

KTEST(grant_table, a_fresh_table_hands_out_8_first)
{
	NEED_TABLE();
	const struct gnttab_test_state s = gnttab_test_snapshot();
	if (s.nr_frames != 1 || s.free_count != static_cast<int>(s.per_frame - GNTTAB_NR_RESERVED_ENTRIES))
		KT_SKIP("the table is in use already");
	KT_EXPECT_EQ(s.free_head, 8u);
	const int ref = gnttab_grant_foreign_access(BACKEND, 0x1234, 1);
	KT_EXPECT_EQ(ref, 8);
	KT_EXPECT_EQ(gnttab_end_foreign_access_ref(static_cast<grant_ref_t>(ref), 1), 1);
	gnttab_free_grant_reference(static_cast<grant_ref_t>(ref));
}

// More references than are free: the table grows by the frames needed,
// the list ends in GNTTAB_LIST_END; beyond the maximum: -ENOSPC.
KTEST(grant_table, taking_more_than_are_free_adds_a_frame)
{
	NEED_TABLE();
	const struct gnttab_test_state before = gnttab_test_snapshot();
	if (before.nr_frames >= gnttab_max_grant_frames())
		KT_SKIP("the table is at its maximum already");
	const unsigned int want = static_cast<unsigned int>(before.free_count) + 96;
	{
		RefList list(static_cast<u16>(want));
		KT_ASSERT_EQ(list.rc(), 0);
		grant_ref_t last = 0;
		KT_EXPECT_EQ(list_length(list.head(), &last), want);
		KT_EXPECT_EQ(gnttab_test_link(last), GNTTAB_LIST_END);
		const struct gnttab_test_state after = gnttab_test_snapshot();
		KT_EXPECT_EQ(after.nr_frames, before.nr_frames + 1);
		KT_EXPECT_EQ(after.free_count, static_cast<int>(before.per_frame - 96));
		KT_EXPECT(xen_standin_grant_frames() >= after.nr_frames);
	}
	KT_EXPECT_EQ(gnttab_test_snapshot().free_count, before.free_count + static_cast<int>(before.per_frame));

	const unsigned int all = gnttab_max_grant_frames() * before.per_frame;
	grant_ref_t head = GNTTAB_LIST_END;
	KT_EXPECT_EQ(gnttab_alloc_grant_references(static_cast<u16>(all), &head), -ENOSPC);
	KT_EXPECT_EQ(head, GNTTAB_LIST_END);
}

KTEST(grant_table, private_lists_claim_release_and_empty)
{
	NEED_TABLE();
	RefList list(3);
	KT_ASSERT_EQ(list.rc(), 0);
	KT_EXPECT(!gnttab_empty_grant_references(list.phead()));
	int got[3];
	for (int &g : got) {
		g = gnttab_claim_grant_reference(list.phead());
		KT_EXPECT(g >= 8);
	}
	KT_EXPECT(got[0] != got[1] && got[1] != got[2] && got[0] != got[2]);
	KT_EXPECT_EQ(gnttab_claim_grant_reference(list.phead()), -ENOSPC);
	KT_EXPECT(gnttab_empty_grant_references(list.phead()));
	for (int g : got)
		gnttab_release_grant_reference(list.phead(), static_cast<grant_ref_t>(g));
	grant_ref_t last = 0;
	KT_EXPECT_EQ(list_length(list.head(), &last), 3u);
	// An empty list put back changes nothing.
	const int free = gnttab_test_snapshot().free_count;
	gnttab_free_grant_references(GNTTAB_LIST_END);
	KT_EXPECT_EQ(gnttab_test_snapshot().free_count, free);
}

struct CallbackCount {
	unsigned int runs;
};

void count_callback(void *arg)
{
	auto *c = static_cast<CallbackCount *>(arg);
	// Runs with the free list's lock held: it only counts.
	c->runs++;
}

// A waiter for 10 while 5 are free runs once, when a put brings 10.
KTEST(grant_table, a_waiter_runs_once_when_enough_are_free)
{
	NEED_TABLE();
	const int free = gnttab_test_snapshot().free_count;
	KT_ASSERT(free > 5);
	RefList held(static_cast<u16>(free - 5));
	KT_ASSERT_EQ(held.rc(), 0);
	KT_ASSERT_EQ(gnttab_test_snapshot().free_count, 5);

	CallbackCount count = {};
	gnttab_free_callback callback = {};
	gnttab_request_free_callback(&callback, count_callback, &count, 10);
	KT_EXPECT_EQ(count.runs, 0u);
	// Asked again while waiting: unchanged.
	CallbackCount other = {};
	gnttab_request_free_callback(&callback, count_callback, &other, 1);
	KT_EXPECT_EQ(other.runs, 0u);

	for (int i = 0; i < 5; i++) {
		KT_EXPECT_EQ(count.runs, 0u);
		gnttab_free_grant_reference(static_cast<grant_ref_t>(gnttab_claim_grant_reference(held.phead())));
	}
	KT_EXPECT_EQ(count.runs, 1u);
	KT_EXPECT_EQ(gnttab_test_snapshot().free_count, 10);
	gnttab_free_grant_reference(static_cast<grant_ref_t>(gnttab_claim_grant_reference(held.phead())));
	KT_EXPECT_EQ(count.runs, 1u);
	KT_EXPECT_EQ(other.runs, 0u);

	// A cancelled waiter never runs; one asking for what is free runs now.
	CallbackCount cancelled = {};
	gnttab_free_callback waiting = {};
	gnttab_request_free_callback(&waiting, count_callback, &cancelled, 1000);
	gnttab_cancel_free_callback(&waiting);
	CallbackCount now = {};
	gnttab_free_callback at_once = {};
	gnttab_request_free_callback(&at_once, count_callback, &now, 1);
	KT_EXPECT_EQ(now.runs, 1u);
	gnttab_free_grant_references(held.head());
	*held.phead() = GNTTAB_LIST_END;
	KT_EXPECT_EQ(cancelled.runs, 0u);
}

// Granted, written as the hypervisor reads it, revoked: the entry says
// who may do what with which frame, and ending it clears it.
KTEST(grant_table, a_grant_is_written_in_the_table_and_revoked)
{
	NEED_TABLE();
	struct Case {
		unsigned long frame;
		bool readonly;
	} cases[] = {{0x1234, true}, {0xABCDE, false}};
	for (const Case &c : cases) {
		const int ref = gnttab_grant_foreign_access(BACKEND, c.frame, c.readonly);
		KT_ASSERT(ref >= 8);
		domid_t domid = 0xFFFF;
		unsigned long frame = 0;
		bool readonly = !c.readonly;
		KT_EXPECT(xen_test_grant(ref, &domid, &frame, &readonly));
		KT_EXPECT_EQ(domid, BACKEND);
		KT_EXPECT_EQ(frame, c.frame);
		KT_EXPECT_EQ(readonly, c.readonly);
		KT_EXPECT_EQ(gnttab_query_foreign_access(static_cast<grant_ref_t>(ref)), 0);
		gnttab_end_foreign_access(static_cast<grant_ref_t>(ref), c.readonly, 0);
		KT_EXPECT(!xen_test_grant(ref, &domid, &frame, &readonly));
	}
	// A reference outside the table is no grant.
	KT_EXPECT_EQ(gnttab_end_foreign_access_ref(0xFFFFFFFFu, 0), 0);
	KT_EXPECT_EQ(gnttab_query_foreign_access(0xFFFFFFFFu), 0);
}

// The back end maps a writable grant and writes the page; ending it then
// fails with the warning; once unmapped it ends.
KTEST(grant_table, the_back_end_uses_a_grant_until_it_lets_go)
{
	NEED_TABLE();
	ScratchPage page;
	KT_ASSERT(page.ok());
	BackendMapped m;
	KT_ASSERT(grant_and_map(page, &m));
	const grant_ref_t gref = m.ref;
	const unsigned int handle = m.handle;
	memset(m.mapped, 0x5A, 64);
	KT_EXPECT_EQ(page.bytes()[63], 0x5A);
	KT_EXPECT(gnttab_query_foreign_access(gref) & (GTF_reading | GTF_writing));

	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(gnttab_end_foreign_access_ref(gref, 0), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen:grant_table: WARNING: g.e. "), 1);
	KT_EXPECT_EQ(xen_standin_backend_unmap(handle), GNTST_okay);
	KT_EXPECT_EQ(gnttab_query_foreign_access(gref), 0);
	KT_EXPECT_EQ(gnttab_end_foreign_access_ref(gref, 0), 1);
	gnttab_free_grant_reference(gref);
}

// A read-only grant refuses a writable mapping, takes a read-only one,
// and a grant to another domain refuses the back end; a revoked grant is
// no longer mapped.
KTEST(grant_table, the_back_end_maps_only_what_was_granted)
{
	NEED_TABLE();
	ScratchPage page;
	KT_ASSERT(page.ok());
	const int ro = gnttab_grant_foreign_access(BACKEND, page.frame(), 1);
	const int other = gnttab_grant_foreign_access(BACKEND + 5, page.frame(), 0);
	KT_ASSERT(ro >= 8 && other >= 8);
	unsigned int handle;
	s16 status;
	KT_EXPECT(!xen_standin_backend_map(static_cast<grant_ref_t>(ro), false, &handle, &status));
	KT_EXPECT_EQ(status, GNTST_permission_denied);
	KT_EXPECT(!xen_standin_backend_map(static_cast<grant_ref_t>(other), true, &handle, &status));
	KT_EXPECT_EQ(status, GNTST_permission_denied);
	KT_EXPECT(xen_standin_backend_map(static_cast<grant_ref_t>(ro), true, &handle, &status));
	KT_EXPECT_EQ(status, GNTST_okay);
	KT_EXPECT_EQ(gnttab_query_foreign_access(static_cast<grant_ref_t>(ro)), GTF_reading);
	KT_EXPECT_EQ(xen_standin_backend_unmap(handle), GNTST_okay);
	gnttab_end_foreign_access(static_cast<grant_ref_t>(ro), 1, 0);
	gnttab_end_foreign_access(static_cast<grant_ref_t>(other), 0, 0);
	KT_EXPECT(!xen_standin_backend_map(static_cast<grant_ref_t>(ro), true, &handle, &status));
	KT_EXPECT_EQ(status, GNTST_bad_gntref);
}

// Ended while the back end still maps it: reference and page wait on the
// deferred list until the back end unmaps, then the timer frees both.
KTEST(grant_table, ending_a_mapped_grant_defers_the_free)
{
	NEED_TABLE();
	ScratchPage page;
	KT_ASSERT(page.ok());
	BackendMapped m;
	KT_ASSERT(grant_and_map(page, &m));
	const grant_ref_t gref = m.ref;
	const unsigned int handle = m.handle;
	const struct gnttab_test_state before = gnttab_test_snapshot();

	gnttab_end_foreign_access(gref, 0, page.release());
	const struct gnttab_test_state deferred = gnttab_test_snapshot();
	KT_EXPECT_EQ(deferred.deferred, before.deferred + 1);
	KT_EXPECT_EQ(deferred.free_count, before.free_count);
	KT_EXPECT(gnttab_query_foreign_access(gref) & GTF_writing);

	KT_EXPECT_EQ(xen_standin_backend_unmap(handle), GNTST_okay);
	KT_ASSERT(ktest_wait_bounded([&] { return gnttab_test_snapshot().deferred_freed > before.deferred_freed; }));
	const struct gnttab_test_state after = gnttab_test_snapshot();
	KT_EXPECT_EQ(after.deferred, before.deferred);
	KT_EXPECT_EQ(after.free_count, before.free_count + 1);
	domid_t domid;
	unsigned long frame;
	bool readonly;
	KT_EXPECT(!xen_test_grant(static_cast<int>(gref), &domid, &frame, &readonly));
}

// Each run of the timer's work retries the grant once: the 60th failed
// retry says it is still pending, the 59 before it say nothing; once the
// back end unmaps, the next run frees reference and page.
KTEST(grant_table, the_60th_failed_retry_says_still_pending)
{
	NEED_TABLE();
	ScratchPage page;
	KT_ASSERT(page.ok());
	BackendMapped m;
	KT_ASSERT(grant_and_map(page, &m));
	const grant_ref_t ref = m.ref;
	const unsigned int handle = m.handle;
	const struct gnttab_test_state before = gnttab_test_snapshot();
	char line[64];
	snprintf(line, sizeof(line), "xen:grant_table: g.e. %#x still pending", ref);
	const unsigned long long seq = ktest_log_seq();
	gnttab_end_foreign_access(ref, 0, page.release());
	for (int run = 1; run < 60; run++)
		gnttab_test_run_deferred();
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 0);
	gnttab_test_run_deferred();
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
	KT_EXPECT_EQ(gnttab_test_snapshot().deferred, before.deferred + 1);
	KT_EXPECT_EQ(gnttab_test_snapshot().deferred_freed, before.deferred_freed);
	KT_EXPECT_EQ(xen_standin_backend_unmap(handle), GNTST_okay);
	gnttab_test_run_deferred();
	const struct gnttab_test_state after = gnttab_test_snapshot();
	KT_EXPECT_EQ(after.deferred, before.deferred);
	KT_EXPECT_EQ(after.deferred_freed, before.deferred_freed + 1);
	KT_EXPECT_EQ(after.free_count, before.free_count + 1);
}

// The timer retries each second; the 60th failed retry says the grant is
// still pending. About a minute: run by name.
KTEST_MANUAL(grant_table, a_deferred_grant_reports_still_pending)
{
	NEED_TABLE();
	ScratchPage page;
	KT_ASSERT(page.ok());
	BackendMapped m;
	KT_ASSERT(grant_and_map(page, &m));
	const grant_ref_t ref = m.ref;
	const unsigned int handle = m.handle;
	const u64 freed = gnttab_test_snapshot().deferred_freed;
	char line[64];
	snprintf(line, sizeof(line), "xen:grant_table: g.e. %#x still pending", ref);
	const unsigned long long seq = ktest_log_seq();
	gnttab_end_foreign_access(ref, 0, page.release());
	KT_EXPECT(ktest_wait_bounded([&] { return ktest_log_records_since(seq, line) > 0; }, 120 * HZ));
	KT_EXPECT_EQ(gnttab_test_snapshot().deferred_freed, freed);
	KT_EXPECT_EQ(xen_standin_backend_unmap(handle), GNTST_okay);
	KT_EXPECT(ktest_wait_bounded([&] { return gnttab_test_snapshot().deferred_freed > freed; }));
}

// A transfer slot: ended before anything arrived gives 0; once the
// hypervisor has committed and completed a page, its frame.
KTEST(grant_table, a_transfer_slot_gives_the_frame_received)
{
	NEED_TABLE();
	const int ref = gnttab_grant_foreign_transfer(BACKEND, 0x77);
	KT_ASSERT(ref >= 8);
	KT_EXPECT_EQ(gnttab_end_foreign_transfer(static_cast<grant_ref_t>(ref)), 0ul);

	const int slot = gnttab_grant_foreign_transfer(BACKEND, 0x77);
	KT_ASSERT(slot >= 8);
	const struct gnttab_test_state s = gnttab_test_snapshot();
	// What the hypervisor writes when a page has moved into the slot.
	if (s.version == 2) {
		grant_entry_v2 &e = static_cast<grant_entry_v2 *>(s.shared)[slot];
		KT_EXPECT_EQ(e.hdr.flags, GTF_accept_transfer);
		e.full_page.frame = 0x4321;
		__atomic_or_fetch(&e.hdr.flags, GTF_transfer_committed | GTF_transfer_completed, __ATOMIC_SEQ_CST);
	} else {
		grant_entry_v1 &e = static_cast<grant_entry_v1 *>(s.shared)[slot];
		KT_EXPECT_EQ(e.flags, GTF_accept_transfer);
		KT_EXPECT_EQ(e.frame, 0x77u);
		e.frame = 0x4321;
		__atomic_or_fetch(&e.flags, GTF_transfer_committed | GTF_transfer_completed, __ATOMIC_SEQ_CST);
	}
	KT_EXPECT_EQ(gnttab_end_foreign_transfer(static_cast<grant_ref_t>(slot)), 0x4321ul);
}

// Sub-page and transitive grants: version 2 only, with their flags
// checked first.
KTEST(grant_table, sub_page_and_transitive_grants_need_version_2)
{
	NEED_TABLE();
	const struct gnttab_test_state s = gnttab_test_snapshot();
	struct Case {
		int flags;
		int subpage, trans; // the result when the version has them
	} cases[] = {
		{0, 0, 0}, {GTF_readonly, 0, 0}, {GTF_permit_access, -EPERM, 0}, {GTF_accept_transfer, -EPERM, -EPERM},
		{GTF_reading, -EPERM, -EPERM}, {GTF_writing, -EPERM, -EPERM}, {GTF_sub_page, 0, -EPERM},
	};
	KT_EXPECT_EQ(gnttab_subpage_grants_available(), s.version == 2);
	KT_EXPECT_EQ(gnttab_trans_grants_available(), s.version == 2);
	for (const Case &c : cases) {
		const int sub = gnttab_grant_foreign_access_subpage(BACKEND, 0x99, c.flags, 128, 256);
		const int trans = gnttab_grant_foreign_access_trans(BACKEND, c.flags, 3, 42);
		const int sub_want = c.subpage ? c.subpage : (s.version == 2 ? 0 : -ENOSYS);
		const int trans_want = c.trans ? c.trans : (s.version == 2 ? 0 : -ENOSYS);
		if (sub_want) {
			KT_EXPECT_EQ(sub, sub_want);
		} else {
			KT_ASSERT(sub >= 8);
			const grant_entry_v2 &e = static_cast<grant_entry_v2 *>(s.shared)[sub];
			KT_EXPECT_EQ(e.hdr.flags, static_cast<u16>(c.flags | GTF_sub_page | GTF_permit_access));
			KT_EXPECT_EQ(e.sub_page.page_off, 128);
			KT_EXPECT_EQ(e.sub_page.length, 256);
			KT_EXPECT_EQ(e.sub_page.frame, 0x99u);
			gnttab_end_foreign_access(static_cast<grant_ref_t>(sub), 0, 0);
		}
		if (trans_want) {
			KT_EXPECT_EQ(trans, trans_want);
		} else {
			KT_ASSERT(trans >= 8);
			const grant_entry_v2 &e = static_cast<grant_entry_v2 *>(s.shared)[trans];
			KT_EXPECT_EQ(e.hdr.flags, static_cast<u16>(c.flags | GTF_transitive));
			KT_EXPECT_EQ(e.transitive.trans_domid, 3);
			KT_EXPECT_EQ(e.transitive.gref, 42u);
			gnttab_end_foreign_access(static_cast<grant_ref_t>(trans), 0, 0);
		}
	}
}

// Copies between a page of the guest and a page the back end granted;
// a copy beyond the page is refused in its own status.
KTEST(grant_table, copies_reach_the_back_ends_page)
{
	NEED_TABLE();
	ScratchPage page;
	KT_ASSERT(page.ok());
	const int bref = xen_standin_backend_grant(false);
	KT_ASSERT(bref >= 0);
	memset(page.bytes(), 0xC3, 100);
	gnttab_copy ops[2] = {};
	ops[0].source.u.gmfn = page.frame();
	ops[0].source.domid = DOMID_SELF;
	ops[0].dest.u.ref = static_cast<grant_ref_t>(bref);
	ops[0].dest.domid = BACKEND;
	ops[0].dest.offset = 10;
	ops[0].len = 100;
	ops[0].flags = GNTCOPY_dest_gref;
	ops[1] = ops[0];
	ops[1].dest.offset = 4000;
	gnttab_batch_copy(ops, 2);
	KT_EXPECT_EQ(ops[0].status, GNTST_okay);
	KT_EXPECT_EQ(ops[1].status, GNTST_bad_copy_arg);
	const u8 *back = static_cast<u8 *>(xen_standin_backend_page(static_cast<grant_ref_t>(bref)));
	KT_ASSERT(back);
	KT_EXPECT_EQ(back[9], 0);
	KT_EXPECT_EQ(back[10], 0xC3);
	KT_EXPECT_EQ(back[109], 0xC3);
	KT_EXPECT_EQ(back[110], 0);
	KT_EXPECT_EQ(xen_standin_backend_revoke(static_cast<grant_ref_t>(bref)), 0);
}

// An element whose target is paged out is retried alone until it is in.
KTEST(grant_table, a_paged_out_target_is_retried)
{
	NEED_TABLE();
	ScratchPage page;
	KT_ASSERT(page.ok());
	const int bref = xen_standin_backend_grant(false);
	KT_ASSERT(bref >= 0);
	static_cast<u8 *>(xen_standin_backend_page(static_cast<grant_ref_t>(bref)))[0] = 0x42;
	xen_standin_grant_eagain(static_cast<grant_ref_t>(bref), 3);
	gnttab_map_grant_ref op;
	gnttab_set_map_op(&op, __pa(page.bytes()), GNTMAP_host_map, static_cast<grant_ref_t>(bref), BACKEND);
	gnttab_batch_map(&op, 1);
	KT_EXPECT_EQ(op.status, GNTST_okay);
	KT_EXPECT_EQ(page.bytes()[0], 0x42);
	gnttab_unmap_grant_ref unmap;
	gnttab_set_unmap_op(&unmap, __pa(page.bytes()), GNTMAP_host_map, op.handle);
	KT_EXPECT_EQ(HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, &unmap, 1), 0);
	KT_EXPECT_EQ(unmap.status, GNTST_okay);
	KT_EXPECT_EQ(xen_standin_backend_revoke(static_cast<grant_ref_t>(bref)), 0);
}

// The back-off's sleeps, counted instead of slept for the case's scope.
struct BackOff {
	static inline unsigned int sleeps;
	static inline unsigned long total_ms;
	static inline unsigned int last_ms;
	static void count(unsigned int ms)
	{
		sleeps++;
		total_ms += ms;
		last_ms = ms;
	}
	BackOff()
	{
		sleeps = 0;
		total_ms = 0;
		last_ms = 0;
		gnttab_eagain_sleep = count;
	}
	~BackOff() { gnttab_eagain_sleep = nullptr; }
	BackOff(const BackOff &) = delete;
	BackOff &operator=(const BackOff &) = delete;
};

// One that stays out for the whole back-off (1 ms growing by 1 ms up to
// 255 ms, about half a minute: counted here, not slept) ends as a bad
// page with one error line; the others keep their status.
KTEST(grant_table, a_target_that_stays_out_ends_as_a_bad_page)
{
	NEED_TABLE();
	ScratchPage page, other;
	KT_ASSERT(page.ok() && other.ok());
	const int good = xen_standin_backend_grant(false);
	const int out = xen_standin_backend_grant(false);
	KT_ASSERT(good >= 0 && out >= 0);
	xen_standin_grant_eagain(static_cast<grant_ref_t>(out), 100000);
	gnttab_map_grant_ref ops[3];
	gnttab_set_map_op(&ops[0], __pa(page.bytes()), GNTMAP_host_map, static_cast<grant_ref_t>(good), BACKEND);
	gnttab_set_map_op(&ops[1], __pa(other.bytes()), GNTMAP_host_map, static_cast<grant_ref_t>(out), BACKEND);
	gnttab_set_map_op(&ops[2], __pa(other.bytes()), GNTMAP_host_map, 0x7777, BACKEND);
	const unsigned long long seq = ktest_log_seq();
	{
		BackOff backoff;
		gnttab_batch_map(ops, 3);
		KT_EXPECT_EQ(BackOff::sleeps, 255u);
		KT_EXPECT_EQ(BackOff::last_ms, 255u);
		KT_EXPECT_EQ(BackOff::total_ms, 255ul * 256 / 2);
	}
	xen_standin_grant_eagain(0, 0);
	KT_EXPECT_EQ(ops[0].status, GNTST_okay);
	KT_EXPECT_EQ(ops[1].status, GNTST_bad_page);
	KT_EXPECT_EQ(ops[2].status, GNTST_bad_gntref);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen:grant_table: gnttab_batch_map: "), 1);
	gnttab_unmap_grant_ref unmap;
	gnttab_set_unmap_op(&unmap, __pa(page.bytes()), GNTMAP_host_map, ops[0].handle);
	KT_EXPECT_EQ(HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, &unmap, 1), 0);
	KT_EXPECT_EQ(xen_standin_backend_revoke(static_cast<grant_ref_t>(good)), 0);
	KT_EXPECT_EQ(xen_standin_backend_revoke(static_cast<grant_ref_t>(out)), 0);
}

// A version-2 table grown past the 2,048 grants of one status frame maps
// the next status frame too, without sleeping under the free list's lock;
// the back end's use of a grant there shows in its status entry. Needs a
// maximum above 8 frames (`xen_standin=gnttab_v2,gnttab_frames=16`).
KTEST(grant_table, a_version_2_table_grows_past_one_status_frame)
{
	NEED_TABLE();
	const struct gnttab_test_state s = gnttab_test_snapshot();
	constexpr unsigned int FRAMES = 9;
	if (s.version != 2 || gnttab_max_grant_frames() < FRAMES)
		KT_SKIP("needs version 2 and a maximum above 8 frames");
	const unsigned long long seq = ktest_log_seq();
	const unsigned int want = static_cast<unsigned int>(s.free_count) +
				  (s.nr_frames < FRAMES ? (FRAMES - s.nr_frames - 1) * s.per_frame + 1 : 0);
	RefList list(static_cast<u16>(want));
	KT_ASSERT_EQ(list.rc(), 0);
	KT_EXPECT(gnttab_test_snapshot().nr_frames >= FRAMES);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "BUG: sleeping function called"), 0);

	grant_ref_t far = GNTTAB_LIST_END;
	for (grant_ref_t r = list.head(); r != GNTTAB_LIST_END && far == GNTTAB_LIST_END; r = gnttab_test_link(r))
		if (r >= 2048)
			far = r;
	KT_ASSERT(far != GNTTAB_LIST_END);
	ScratchPage page;
	KT_ASSERT(page.ok());
	gnttab_grant_foreign_access_ref(far, BACKEND, page.frame(), 0);
	unsigned int handle;
	s16 status;
	KT_ASSERT(xen_standin_backend_map(far, false, &handle, &status));
	KT_EXPECT_EQ(gnttab_query_foreign_access(far), GTF_reading | GTF_writing);
	KT_EXPECT_EQ(gnttab_end_foreign_access_ref(far, 0), 0);
	KT_EXPECT_EQ(xen_standin_backend_unmap(handle), GNTST_okay);
	KT_EXPECT_EQ(gnttab_query_foreign_access(far), 0);
}

// A restore onto a host whose maximum is below the frames in use fails
// with -ENOSYS; on a host with room it maps the same frames again, and
// the grants in the table survive.
KTEST(grant_table, a_resume_onto_a_smaller_host_fails)
{
	NEED_TABLE();
	if (gnttab_test_snapshot().nr_frames < 2) {
		const int free = gnttab_test_snapshot().free_count;
		RefList grow(static_cast<u16>(free + 1));
		KT_ASSERT_EQ(grow.rc(), 0);
	}
	const struct gnttab_test_state s = gnttab_test_snapshot();
	KT_ASSERT(s.nr_frames >= 2);
	const int ref = gnttab_grant_foreign_access(BACKEND, 0x5555, 0);
	KT_ASSERT(ref >= 8);
	KT_EXPECT_EQ(gnttab_suspend(), 0);
	xen_standin_grant_set_max_frames(s.nr_frames - 1);
	KT_EXPECT_EQ(gnttab_resume(), -ENOSYS);
	xen_standin_grant_set_max_frames(0);
	KT_EXPECT_EQ(gnttab_resume(), 0);
	KT_EXPECT_EQ(gnttab_test_snapshot().shared, s.shared);
	domid_t domid;
	unsigned long frame;
	bool readonly;
	KT_EXPECT(xen_test_grant(ref, &domid, &frame, &readonly));
	KT_EXPECT_EQ(frame, 0x5555ul);
	gnttab_end_foreign_access(static_cast<grant_ref_t>(ref), 0, 0);
}

// The paravirtual mapping of table frames, on an area of the test's own:
// each entry gets its frame, writable, and unmapping clears it.
KTEST(grant_table, table_frames_are_mapped_into_an_area)
{
	if (!xen_domain() || !xen_standin_booted())
		KT_SKIP("not a Xen guest");
	ScratchPage a, b;
	KT_ASSERT(a.ok() && b.ok());
	gnttab_vm_area area = {};
	KT_ASSERT_EQ(gnttab_test_reserve_area(&area, 2), 0);
	const unsigned long frames[2] = {a.frame(), b.frame()};
	KT_EXPECT_EQ(gnttab_test_map_frames_into(&area, frames, 2), 0);
	u8 *mapped = static_cast<u8 *>(area.area->addr);
	mapped[5] = 0x11;
	mapped[PAGE_SIZE + 7] = 0x22;
	KT_EXPECT_EQ(a.bytes()[5], 0x11);
	KT_EXPECT_EQ(b.bytes()[7], 0x22);
	gnttab_test_unmap_frames_from(&area, 2);
	KT_EXPECT_EQ(area.ptes[0]->pte, 0ul);
	KT_EXPECT_EQ(area.ptes[1]->pte, 0ul);
	gnttab_test_release_area(&area);
}

} // namespace
