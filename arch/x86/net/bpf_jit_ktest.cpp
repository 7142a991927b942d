// Compiled filters in the kernel: they run, agree with the interpreter,
// land at varying offsets of their first page, leave programs the
// compiler does not take to the interpreter, and give their image back
// once the last user is gone.
#include <varno/filter.h>
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

namespace {

struct sk_filter *make_filter(struct sock_filter *insns, u16 len)
{
	struct sock_fprog_kern prog = {len, insns};
	struct sk_filter *fp = nullptr;
	if (sk_unattached_filter_create(&fp, &prog))
		return nullptr;
	return fp;
}

} // namespace

KTEST(bpf_jit, compiled_filters_agree_with_the_interpreter_and_free_their_image)
{
	const int saved = bpf_jit_enable;
	ScopeExit restore([saved] { bpf_jit_enable = saved; });
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KT_ASSERT(skb);
	ScopeExit free_skb([skb] { kfree_skb(skb); });
	u8 *p = static_cast<u8 *>(skb_put(skb, 64));
	for (int i = 0; i < 64; i++)
		p[i] = static_cast<u8>(i * 5);

	struct Case {
		const char *name;
		struct sock_filter prog[4];
		u16 len;
		bool compiled;
	} cases[] = {
		{"byte plus one", {{0x30, 0, 0, 5}, {0x04, 0, 0, 1}, {0x16, 0, 0, 0}}, 3, true},
		{"word", {{0x20, 0, 0, 60}, {0x16, 0, 0, 0}}, 2, true},
		{"word past the end", {{0x20, 0, 0, 61}, {0x06, 0, 0, 1}}, 2, true},
		{"division by a zero X", {{0x00, 0, 0, 9}, {0x3c, 0, 0, 0}, {0x06, 0, 0, 1}}, 3, true},
		{"shift by X", {{0x01, 0, 0, 2}, {0x00, 0, 0, 3}, {0x6c, 0, 0, 0}, {0x16, 0, 0, 0}}, 4, false},
	};
	for (Case &c : cases) {
		bpf_jit_enable = 1;
		struct sk_filter *fp = make_filter(c.prog, c.len);
		KT_ASSERT(fp);
		KT_EXPECT_EQ(static_cast<bool>(fp->jited), c.compiled);
		KT_EXPECT_EQ(SK_RUN_FILTER(fp, skb), __sk_run_filter(skb, fp->insnsi));
		sk_unattached_filter_destroy(fp);
		bpf_jit_enable = 0;
		fp = make_filter(c.prog, c.len);
		KT_ASSERT(fp);
		KT_EXPECT(!fp->jited);
		sk_unattached_filter_destroy(fp);
	}

	// The same program compiled four times: the code does not always
	// start at the same place of its page, and each image goes back to
	// the module area after the grace period and the work item.
	bpf_jit_enable = 1;
	struct sock_filter ret[] = {{0x06, 0, 0, 0x5eed}};
	unsigned long offsets[4];
	void *images[4];
	for (int i = 0; i < 4; i++) {
		struct sk_filter *fp = make_filter(ret, 1);
		KT_ASSERT(fp);
		KT_ASSERT(fp->jited);
		KT_EXPECT_EQ(SK_RUN_FILTER(fp, skb), 0x5eedU);
		const unsigned long code = reinterpret_cast<unsigned long>(fp->bpf_func);
		offsets[i] = code & ~PAGE_MASK;
		images[i] = reinterpret_cast<void *>(code & PAGE_MASK);
		KT_EXPECT(find_vm_area(images[i]) != nullptr);
		sk_unattached_filter_destroy(fp);
	}
	KT_EXPECT(offsets[0] != offsets[1] || offsets[1] != offsets[2] || offsets[2] != offsets[3]);
	rcu_barrier_sched();
	flush_scheduled_work();
	for (void *image : images)
		KT_EXPECT(find_vm_area(image) == nullptr);
}
