// The allocators' trace events: each allocation and free calls an attached
// probe with the values its record keeps, and the flag text decodes in
// the table's order; the text of a record names frame 0 for no page and
// says when a fallback fragments a page block.
#include <trace/events/kmem.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_kmem.h>
#include <varno/ktest_tracepoint.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/slab_def.h>
#include <varno/string.h>

#include "../kernel/trace/trace_iterator.h"
#include "slab.h"

namespace {

template <typename Record>
using capture = ktest_trace_capture<Record>;

void probe_alloc_node(void *data, unsigned long site, const void *p, size_t req, size_t alloc, gfp_t flags, int node)
{
	static_cast<capture<kmem_alloc_node_record> *>(data)->add(
		[&](kmem_alloc_node_record &r) { r.assign(site, p, req, alloc, flags, node); });
}
void probe_free(void *data, unsigned long site, const void *p)
{
	static_cast<capture<kmem_free_record> *>(data)->add([&](kmem_free_record &r) { r.assign(site, p); });
}
void probe_page_alloc(void *data, struct page *page, unsigned int order, gfp_t flags, int mt)
{
	static_cast<capture<mm_page_alloc_record> *>(data)->add(
		[&](mm_page_alloc_record &r) { r.assign(page, order, flags, mt); });
}
void probe_page_free(void *data, struct page *page, unsigned int order)
{
	static_cast<capture<mm_page_free_record> *>(data)->add(
		[&](mm_page_free_record &r) { r.assign(page, order); });
}
void probe_page_free_batched(void *data, struct page *page, int cold)
{
	static_cast<capture<mm_page_free_batched_record> *>(data)->add(
		[&](mm_page_free_batched_record &r) { r.assign(page, cold); });
}
void probe_page(void *data, struct page *page, unsigned int order, int mt)
{
	static_cast<capture<mm_page_record> *>(data)->add([&](mm_page_record &r) { r.assign(page, order, mt); });
}

// Calls whose call sites the records must name: each lies within the
// first bytes of its function.
noinline void *kmalloc_here(size_t size) { return ktest_after_call(kmalloc(size, GFP_KERNEL)); }
noinline void *kmalloc_node_here(size_t size) { return ktest_after_call(kmalloc_node(size, GFP_KERNEL, 0)); }
noinline void kfree_here(void *p)
{
	kfree(p);
	ktest_after_call(0);
}
noinline void *cache_alloc_here(struct kmem_cache *c) { return ktest_after_call(kmem_cache_alloc(c, GFP_KERNEL)); }
noinline void cache_free_here(struct kmem_cache *c, void *p)
{
	kmem_cache_free(c, p);
	ktest_after_call(0);
}

} // namespace

KTEST(kmem_trace, kmalloc_and_kfree_record_caller_sizes_and_flags)
{
	capture<kmem_alloc_record> allocs;
	capture<kmem_alloc_node_record> node_allocs;
	capture<kmem_free_record> frees;
	KtestProbe p1(trace_kmalloc, ktest_capture_kmalloc, &allocs);
	KtestProbe p2(trace_kmalloc_node, probe_alloc_node, &node_allocs);
	KtestProbe p3(trace_kfree, probe_free, &frees);
	KT_ASSERT_EQ(p1.result(), 0);
	KT_ASSERT_EQ(p2.result(), 0);
	KT_ASSERT_EQ(p3.result(), 0);

	void *p = kmalloc_here(100);
	KT_ASSERT(p);
	kmem_alloc_record a = {};
	KT_EXPECT(allocs.find([&](const auto &r) { return r.ptr == p; }, &a));
	KT_EXPECT(ktest_site_in(a.call_site, kmalloc_here));
	KT_EXPECT_EQ(a.bytes_req, 100UL);
	KT_EXPECT_EQ(a.bytes_alloc, static_cast<size_t>(kmalloc_slab(100, GFP_KERNEL)->size));
	KT_EXPECT_EQ(a.gfp_flags, static_cast<gfp_t>(GFP_KERNEL));
	kfree_here(p);
	kmem_free_record f = {};
	KT_EXPECT(frees.find([&](const auto &r) { return r.ptr == p; }, &f));
	KT_EXPECT(ktest_site_in(f.call_site, kfree_here));

	void *q = kmalloc_node_here(3000);
	KT_ASSERT(q);
	kmem_alloc_node_record n = {};
	KT_EXPECT(node_allocs.find([&](const auto &r) { return r.ptr == q; }, &n));
	KT_EXPECT(ktest_site_in(n.call_site, kmalloc_node_here));
	KT_EXPECT_EQ(n.bytes_req, 3000UL);
	KT_EXPECT(n.bytes_alloc >= 3000UL);
	KT_EXPECT_EQ(n.node, 0);
	kfree(q);
}

// A block of whole pages is recorded with the pages' size by the tracing
// entry only; the plain one records nothing.
KTEST(kmem_trace, page_order_kmalloc_records_the_pages_size_once)
{
	capture<kmem_alloc_record> allocs;
	KtestProbe probe(trace_kmalloc, ktest_capture_kmalloc, &allocs);
	KT_ASSERT_EQ(probe.result(), 0);

	void *traced = kmalloc_order_trace(5000, GFP_KERNEL, 1);
	KT_ASSERT(traced);
	kmem_alloc_record a = {};
	KT_EXPECT(allocs.find([&](const auto &r) { return r.ptr == traced; }, &a));
	KT_EXPECT_EQ(a.bytes_req, 5000UL);
	KT_EXPECT_EQ(a.bytes_alloc, 2 * PAGE_SIZE);
	KT_EXPECT_EQ(a.gfp_flags, static_cast<gfp_t>(GFP_KERNEL));

	void *plain = kmalloc_order(5000, GFP_KERNEL, 1);
	KT_ASSERT(plain);
	KT_EXPECT(!allocs.find([&](const auto &r) { return r.ptr == plain; }, &a));
	free_kmem_pages(reinterpret_cast<unsigned long>(plain), 1);
	free_kmem_pages(reinterpret_cast<unsigned long>(traced), 1);
}

KTEST(kmem_trace, cache_alloc_and_free_record_object_and_slot_sizes)
{
	struct kmem_cache *c = kmem_cache_create("kmem_trace_test", 40, 0, 0, nullptr);
	KT_ASSERT(c);
	capture<kmem_alloc_record> allocs;
	capture<kmem_free_record> frees;
	{
		KtestProbe p1(trace_kmem_cache_alloc, ktest_capture_kmalloc, &allocs);
		KtestProbe p2(trace_kmem_cache_free, probe_free, &frees);
		KT_EXPECT_EQ(p1.result(), 0);
		KT_EXPECT_EQ(p2.result(), 0);
		void *o = cache_alloc_here(c);
		KT_EXPECT(o);
		kmem_alloc_record a = {};
		KT_EXPECT(allocs.find([&](const auto &r) { return r.ptr == o; }, &a));
		KT_EXPECT(ktest_site_in(a.call_site, cache_alloc_here));
		KT_EXPECT_EQ(a.bytes_req, 40UL);
		KT_EXPECT_EQ(a.bytes_alloc, static_cast<size_t>(c->size));
		cache_free_here(c, o);
		kmem_free_record f = {};
		KT_EXPECT(frees.find([&](const auto &r) { return r.ptr == o; }, &f));
		KT_EXPECT(ktest_site_in(f.call_site, cache_free_here));
	}
	kmem_cache_destroy(c);
}

KTEST(kmem_trace, page_allocations_and_frees_record_order_and_type)
{
	capture<mm_page_alloc_record> allocs;
	capture<mm_page_free_record> frees;
	capture<mm_page_free_batched_record> batched;
	capture<mm_page_record> locked;
	KtestProbe p1(trace_mm_page_alloc, probe_page_alloc, &allocs);
	KtestProbe p2(trace_mm_page_free, probe_page_free, &frees);
	KtestProbe p3(trace_mm_page_free_batched, probe_page_free_batched, &batched);
	KtestProbe p4(trace_mm_page_alloc_zone_locked, probe_page, &locked);
	const int results[] = {p1.result(), p2.result(), p3.result(), p4.result()};
	for (int r : results)
		KT_ASSERT_EQ(r, 0);

	// Order 2 comes from the buddy lists under the zone lock.
	struct page *big = alloc_pages(GFP_KERNEL, 2);
	KT_ASSERT(big);
	mm_page_alloc_record a = {};
	KT_EXPECT(allocs.find([&](const auto &r) { return r.page == big; }, &a));
	KT_EXPECT_EQ(a.order, 2U);
	KT_EXPECT_EQ(a.gfp_flags, static_cast<gfp_t>(GFP_KERNEL));
	KT_EXPECT_EQ(a.migratetype, static_cast<int>(MIGRATE_UNMOVABLE));
	mm_page_record l = {};
	KT_EXPECT(locked.find([&](const auto &r) { return r.page == big; }, &l));
	KT_EXPECT_EQ(l.order, 2U);
	KT_EXPECT_EQ(kmem_trace_pfn(big), page_to_pfn(big));
	__free_pages(big, 2);
	mm_page_free_record f = {};
	KT_EXPECT(frees.find([&](const auto &r) { return r.page == big; }, &f));
	KT_EXPECT_EQ(f.order, 2U);

	struct page *one = alloc_pages(static_cast<gfp_t>(GFP_KERNEL) | static_cast<gfp_t>(GFP_MOVABLE), 0);
	KT_ASSERT(one);
	KT_EXPECT(allocs.find([&](const auto &r) { return r.page == one; }, &a));
	KT_EXPECT_EQ(a.order, 0U);
	KT_EXPECT_EQ(a.migratetype, static_cast<int>(MIGRATE_MOVABLE));
	LIST_HEAD(list);
	// The list's pages have dropped their last reference, as its callers do.
	KT_ASSERT(atomic_dec_and_test(&one->_count));
	list_add(&one->lru, &list);
	free_hot_cold_page_list(&list, true);
	mm_page_free_batched_record b = {};
	KT_EXPECT(batched.find([&](const auto &r) { return r.page == one; }, &b));
	KT_EXPECT_EQ(b.cold, 1);
	KT_EXPECT(frees.find([&](const auto &r) { return r.page == one; }, &f));
	KT_EXPECT_EQ(f.order, 0U);
}

KTEST(kmem_trace, flag_text_follows_the_table_order)
{
	const struct {
		gfp_t flags;
		const char *text;
	} cases[] = {
		{0, "GFP_NOWAIT"},
		{0xD0, "GFP_KERNEL"},
		{0xD0 | 0x8000, "GFP_KERNEL|GFP_ZERO"},
		{0x20, "GFP_ATOMIC"},
		{0x200DA, "GFP_HIGHUSER_MOVABLE"},
		{0x4352DA, "GFP_TRANSHUGE"},
		{0x10 | 0x200, "GFP_NOIO|GFP_NOWARN"},
		{0x800000 | 0x1000000, "GFP_OTHER_NODE|0x1000000"},
	};
	for (const auto &c : cases) {
		char buf[128];
		kmem_decode_gfp_flags(buf, sizeof(buf), c.flags);
		KT_EXPECT_STREQ(buf, c.text);
	}
	char small[6];
	KT_EXPECT_EQ(kmem_decode_gfp_flags(small, sizeof(small), 0xD0), strlen("GFP_KERNEL"));
	KT_EXPECT_STREQ(small, "GFP_K");
	KT_EXPECT_EQ(kmem_trace_pfn(nullptr), 0UL);
	KT_EXPECT_EQ(kmem_trace_pfn(reinterpret_cast<const struct page *>(0xffffea0000000000UL) + 5), 5UL);
}

namespace {

// The line the event named name prints for rec, or "" when it has no such
// event or does not print the record.
template <typename Record>
const char *event_line(const char *name, Record rec)
{
	static char line[512];
	line[0] = 0;
	struct ftrace_event_call *call = nullptr;
	{
		MutexGuard guard(event_mutex);
		if (struct ftrace_event_file *file = find_event_file(top_trace_array(), "kmem", name))
			call = file->event_call;
	}
	if (!call)
		return line;
	rec.ent.type = static_cast<unsigned short>(call->event.type);
	static struct trace_iterator iter;
	memset(&iter, 0, sizeof(iter));
	trace_seq_init(&iter.seq);
	iter.ent = &rec.ent;
	iter.ent_size = sizeof(rec);
	if (call->event.funcs->trace(&iter, 0, &call->event) != TRACE_TYPE_HANDLED)
		return line;
	const size_t n = min(static_cast<size_t>(iter.seq.len), sizeof(line) - 1);
	memcpy(line, iter.seq.buffer, n);
	line[n] = 0;
	return line;
}

bool line_has(const char *line, const char *text)
{
	if (strstr(line, text))
		return true;
	printk(KERN_INFO "kmem_trace ktest: \"%s\" lacks \"%s\"\n", line, text);
	return false;
}

struct page *const descriptor_7 = reinterpret_cast<struct page *>(kmem_trace_page_array) + 7;

} // namespace

KTEST(kmem_trace, a_record_without_a_page_prints_frame_0)
{
	mm_page_alloc_record a = {};
	a.assign(nullptr, 3, 0xD0 | 0x8000, 1);
	const char *line = event_line("mm_page_alloc", a);
	KT_EXPECT(line_has(line, "mm_page_alloc: page="));
	KT_EXPECT(line_has(line, " pfn=0 order=3 migratetype=1 gfp_flags=GFP_KERNEL|GFP_ZERO"));

	mm_page_record z = {};
	z.assign(nullptr, 0, 2);
	line = event_line("mm_page_alloc_zone_locked", z);
	KT_EXPECT(line_has(line, " pfn=0 order=0 migratetype=2 percpu_refill=1"));
	z.assign(descriptor_7, 4, 2);
	line = event_line("mm_page_alloc_zone_locked", z);
	KT_EXPECT(line_has(line, " pfn=7 order=4 migratetype=2 percpu_refill=0"));
	// The drain event prints the same record in a form of its own.
	line = event_line("mm_page_pcpu_drain", z);
	KT_EXPECT(line_has(line, "mm_page_pcpu_drain: page="));
	KT_EXPECT(line_has(line, " pfn=7 order=4 migratetype=2"));
	KT_EXPECT(!strstr(line, "percpu_refill"));

	kmem_alloc_node_record k = {};
	k.assign(0x1234, nullptr, 40, 64, 0, 0);
	line = event_line("kmalloc_node", k);
	KT_EXPECT(line_has(line, "call_site=1234 "));
	KT_EXPECT(line_has(line, " bytes_req=40 bytes_alloc=64 gfp_flags=GFP_NOWAIT node=0"));
}

KTEST(kmem_trace, a_fallback_below_a_page_block_prints_as_fragmenting)
{
	const struct {
		int fallback_order;
		const char *text;
	} cases[] = {
		{3, " pfn=7 alloc_order=0 fallback_order=3 pageblock_order=9 alloc_migratetype=1 "
		    "fallback_migratetype=0 fragmenting=1 change_ownership=0"},
		{9, " pfn=7 alloc_order=0 fallback_order=9 pageblock_order=9 alloc_migratetype=1 "
		    "fallback_migratetype=0 fragmenting=0 change_ownership=1"},
	};
	for (const auto &c : cases) {
		mm_page_alloc_extfrag_record r = {};
		r.assign(descriptor_7, 0, c.fallback_order, 1, 0, c.fallback_order == 9);
		KT_EXPECT(line_has(event_line("mm_page_alloc_extfrag", r), c.text));
	}
}
