// The duplication routines: each copy is charged to the code that asked
// for it, sized as asked.
#include <trace/events/kmem.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_kmem.h>
#include <varno/ktest_tracepoint.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

const char text[] = "copied text";

noinline void *kstrdup_here() { return ktest_after_call(kstrdup(text, GFP_KERNEL)); }
noinline void *kstrndup_here() { return ktest_after_call(kstrndup(text, 6, GFP_KERNEL)); }
noinline void *kmemdup_here() { return ktest_after_call(kmemdup(text, 4, GFP_KERNEL)); }

} // namespace

KTEST(mm_util, copies_are_charged_to_their_caller)
{
	ktest_trace_capture<kmem_alloc_record> allocs;
	KtestProbe probe(trace_kmalloc, ktest_capture_kmalloc, &allocs);
	KT_ASSERT_EQ(probe.result(), 0);
	struct Case {
		const char *what;
		void *(*fn)();
		size_t bytes;
	} cases[] = {
		{"kstrdup", kstrdup_here, sizeof(text)},
		{"kstrndup", kstrndup_here, 7},
		{"kmemdup", kmemdup_here, 4},
	};
	for (const Case &c : cases) {
		void *p = c.fn();
		KT_ASSERT(p != nullptr);
		kmem_alloc_record r = {};
		const bool seen = allocs.find([&](const auto &rec) { return rec.ptr == p; }, &r);
		const unsigned long start = reinterpret_cast<unsigned long>(c.fn);
		if (!seen || r.call_site <= start || r.call_site >= start + 256 || r.bytes_req != c.bytes)
			ktest_fail_values(__kt, __FILE__, __LINE__, c.what, static_cast<long>(r.bytes_req),
					  static_cast<long>(c.bytes));
		kfree(p);
	}
}
