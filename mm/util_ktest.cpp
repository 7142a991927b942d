// The duplication routines: each copy is charged to the code that asked
// for it, sized as asked.
#include <trace/events/kmem.h>
#include <asm/syscall.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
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

KTEST(mm_util, slab_page_has_no_mapping)
{
	void *object = kmalloc(64, GFP_KERNEL);
	KT_ASSERT(object);
	// Where a page-cache page keeps its mapping, a slab page keeps the
	// address of its first object.
	struct address_space *mapping = page_mapping(compound_head(virt_to_page(object)));
	kfree(object);
	KT_EXPECT(mapping == nullptr);
}

KTEST(mm_util, stack_pointer_at_either_end_of_a_mapping_is_inside_it)
{
	// The test runs in a kernel thread, which never returns to user mode:
	// its saved user stack pointer is free to carry one.
	if (current->mm)
		KT_SKIP("the test task has user registers of its own");
	const unsigned long saved_sp = current->thread.usersp;
	const unsigned long sp = 0x7fff00001000UL;
	current->thread.usersp = sp;
	struct Case {
		const char *what;
		unsigned long start, end;
		bool holds;
	} const cases[] = {
		{"pointer at the end", sp - PAGE_SIZE, sp, true},
		{"pointer at the start", sp, sp + PAGE_SIZE, true},
		{"pointer inside", sp - 8, sp + 8, true},
		{"mapping below the pointer", sp - PAGE_SIZE, sp - 1, false},
		{"mapping above the pointer", sp + 1, sp + PAGE_SIZE, false},
	};
	for (const Case &c : cases) {
		struct vm_area_struct vma = {};
		vma.vm_start = c.start;
		vma.vm_end = c.end;
		for (int in_group = 0; in_group < 2; in_group++) {
			const pid_t owner = vm_is_stack(current, &vma, in_group);
			const pid_t expected = c.holds ? task_pid_nr(current) : 0;
			if (owner != expected)
				ktest_fail_values(__kt, __FILE__, __LINE__, c.what, owner, expected);
		}
	}
	current->thread.usersp = saved_sp;
}
