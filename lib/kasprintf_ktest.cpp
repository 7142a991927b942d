// Formatted strings in kmalloc memory: the text, its exact size, and the
// allocation charged to the code that asked for it.
#include <trace/events/kmem.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_kmem.h>
#include <varno/ktest_tracepoint.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

namespace {

noinline char *kasprintf_here(int n) { return ktest_after_call(kasprintf(GFP_KERNEL, "item %d of %s", n, "ten")); }

noinline char *kvasprintf_of(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return ktest_after_call(p);
}

} // namespace

KTEST(kasprintf, allocation_is_charged_to_the_caller_and_sized_to_the_text)
{
	ktest_trace_capture<kmem_alloc_record> allocs;
	KtestProbe probe(trace_kmalloc, ktest_capture_kmalloc, &allocs);
	KT_ASSERT_EQ(probe.result(), 0);

	char *s = kasprintf_here(3);
	KT_ASSERT(s);
	KT_EXPECT_STREQ(s, "item 3 of ten");
	kmem_alloc_record a = {};
	KT_EXPECT(allocs.find([&](const auto &r) { return r.ptr == s; }, &a));
	KT_EXPECT(ktest_site_in(a.call_site, kasprintf_here));
	KT_EXPECT_EQ(a.bytes_req, strlen("item 3 of ten") + 1);
	kfree(s);

	char *v = kvasprintf_of("v%05d", 42);
	KT_ASSERT(v);
	KT_EXPECT_STREQ(v, "v00042");
	kmem_alloc_record b = {};
	KT_EXPECT(allocs.find([&](const auto &r) { return r.ptr == v; }, &b));
	KT_EXPECT(ktest_site_in(b.call_site, kvasprintf_of));
	KT_EXPECT_EQ(b.bytes_req, 7UL);
	kfree(v);
}

// Strings up to the short buffer's size are copied from the one pass;
// longer ones are formatted again into their allocation: either way the
// text is whole and the allocation holds exactly it.
KTEST(kasprintf, strings_on_both_sides_of_the_short_buffer_are_whole)
{
	static char letters[301];
	for (size_t i = 0; i < sizeof(letters) - 1; i++)
		letters[i] = static_cast<char>('a' + i % 26);
	static constexpr int lengths[] = {0, 126, 127, 128, 129, 300};
	for (const int len : lengths) {
		char *s = kvasprintf_of("%.*s", len, letters);
		KT_ASSERT(s);
		KT_EXPECT_EQ(strlen(s), static_cast<size_t>(len));
		KT_EXPECT_EQ(memcmp(s, letters, static_cast<size_t>(len)), 0);
		KT_EXPECT(ksize(s) >= static_cast<size_t>(len) + 1);
		kfree(s);
	}
}
