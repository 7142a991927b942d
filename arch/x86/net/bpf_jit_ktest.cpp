// Compiled filters in the kernel: they run, agree with the interpreter,
// land at varying offsets of their first page, leave programs the
// compiler does not take to the interpreter, and give their image back
// once the last user is gone.
#include <asm/timex.h>
#include <varno/filter.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/string.h>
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

// A packet of 64 bytes for the filters to read (data is null when it could
// not be had); the compiler's switch is put back as it was at the end.
class FilterPacket {
public:
	FilterPacket() : saved_enable_(bpf_jit_enable), skb(alloc_skb(128, GFP_KERNEL))
	{
		if (skb)
			data = static_cast<u8 *>(skb_put(skb, 64));
	}
	~FilterPacket()
	{
		if (skb)
			kfree_skb(skb);
		bpf_jit_enable = saved_enable_;
	}
	FilterPacket(const FilterPacket &) = delete;
	FilterPacket &operator=(const FilterPacket &) = delete;

private:
	const int saved_enable_;

public:
	struct sk_buff *const skb;
	u8 *data = nullptr;
};

} // namespace

KTEST(bpf_jit, compiled_filters_agree_with_the_interpreter_and_free_their_image)
{
	FilterPacket packet;
	KT_ASSERT(packet.data);
	struct sk_buff *skb = packet.skb;
	u8 *p = packet.data;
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
	// A failure names its case and the line its check.
	for (Case &c : cases) {
		bpf_jit_enable = 1;
		struct sk_filter *fp = make_filter(c.prog, c.len);
		KT_ASSERT(fp);
		if (static_cast<bool>(fp->jited) != c.compiled)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.name, fp->jited, c.compiled);
		const unsigned int compiled_result = SK_RUN_FILTER(fp, skb);
		const unsigned int interpreted_result = __sk_run_filter(skb, fp->insnsi);
		if (compiled_result != interpreted_result)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.name, compiled_result, interpreted_result);
		sk_unattached_filter_destroy(fp);
		bpf_jit_enable = 0;
		fp = make_filter(c.prog, c.len);
		KT_ASSERT(fp);
		if (fp->jited)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.name, fp->jited, 0);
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

// The cost of one filter run, compiled and interpreted, asked for by name
// (ktest=bpf_jit_bench.filter_run) and printed, never judged: under
// QEMU's -icount the time-stamp counter advances one tick per guest
// instruction.
KTEST_MANUAL(bpf_jit_bench, filter_run)
{
	constexpr unsigned int rounds = 10000;
	// An Ethernet frame with IPv4 and UDP to port 53.
	FilterPacket packet;
	KT_ASSERT(packet.data);
	struct sk_buff *skb = packet.skb;
	u8 *p = packet.data;
	memset(p, 0, 64);
	p[12] = 0x08;
	p[14] = 0x45;
	p[23] = 17;
	p[36] = 0;
	p[37] = 53;
	// Accept IPv4 UDP datagrams to port 53, whole.
	struct sock_filter prog[] = {
		{0x28, 0, 0, 12}, {0x15, 0, 6, 0x0800}, {0x30, 0, 0, 23}, {0x15, 0, 4, 17},
		{0xb1, 0, 0, 14}, {0x48, 0, 0, 16},     {0x15, 0, 1, 53}, {0x06, 0, 0, 0xffffffff},
		{0x06, 0, 0, 0},
	};
	u64 cost[2] = {};
	for (int jit = 0; jit < 2; jit++) {
		bpf_jit_enable = jit;
		struct sk_filter *fp = make_filter(prog, sizeof(prog) / sizeof(prog[0]));
		KT_ASSERT(fp);
		KT_EXPECT_EQ(static_cast<int>(fp->jited), jit);
		unsigned int kept = 0;
		const u64 start = get_cycles();
		for (unsigned int i = 0; i < rounds; i++)
			kept += SK_RUN_FILTER(fp, skb) != 0;
		cost[jit] = get_cycles() - start;
		KT_EXPECT_EQ(kept, rounds);
		sk_unattached_filter_destroy(fp);
	}
	printk("bench: one run of a 9-instruction IPv4/UDP port filter on a 64-byte frame: compiled %llu, interpreted "
	       "%llu instructions\n",
	       static_cast<unsigned long long>(cost[1] / rounds), static_cast<unsigned long long>(cost[0] / rounds));
}
