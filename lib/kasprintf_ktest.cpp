// Formatted strings in kmalloc memory: the text, its exact size, and the
// allocation charged to the code that asked for it.
#include <trace/events/kmem.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

namespace {

void probe_alloc(void *data, unsigned long site, const void *p, size_t req, size_t alloc, gfp_t flags)
{
	static_cast<ktest_trace_capture<kmem_alloc_record> *>(data)->add(
		[&](kmem_alloc_record &r) { r.assign(site, p, req, alloc, flags); });
}

// The empty asm after each call keeps it from becoming a jump, so the
// return address lies inside the calling function.
template <typename T>
T after_call(T v)
{
	asm volatile("" : "+r"(v)::"memory");
	return v;
}

noinline char *kasprintf_here(int n) { return after_call(kasprintf(GFP_KERNEL, "item %d of %s", n, "ten")); }

noinline char *kvasprintf_of(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return after_call(p);
}

template <typename F>
bool site_in(unsigned long site, F *fn)
{
	const unsigned long start = reinterpret_cast<unsigned long>(fn);
	return site > start && site < start + 256;
}

} // namespace

KTEST(kasprintf, allocation_is_charged_to_the_caller_and_sized_to_the_text)
{
	ktest_trace_capture<kmem_alloc_record> allocs;
	KtestProbe probe(trace_kmalloc, probe_alloc, &allocs);
	KT_ASSERT_EQ(probe.result(), 0);

	char *s = kasprintf_here(3);
	KT_ASSERT(s);
	KT_EXPECT_STREQ(s, "item 3 of ten");
	kmem_alloc_record a = {};
	KT_EXPECT(allocs.find([&](const auto &r) { return r.ptr == s; }, &a));
	KT_EXPECT(site_in(a.call_site, kasprintf_here));
	KT_EXPECT_EQ(a.bytes_req, strlen("item 3 of ten") + 1);
	kfree(s);

	char *v = kvasprintf_of("v%05d", 42);
	KT_ASSERT(v);
	KT_EXPECT_STREQ(v, "v00042");
	kmem_alloc_record b = {};
	KT_EXPECT(allocs.find([&](const auto &r) { return r.ptr == v; }, &b));
	KT_EXPECT(site_in(b.call_site, kvasprintf_of));
	KT_EXPECT_EQ(b.bytes_req, 7UL);
	kfree(v);
}
