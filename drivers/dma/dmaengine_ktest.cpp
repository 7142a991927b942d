// The DMA-engine framework over a memory-copy controller of the test's own
// (QEMU has no DMA-engine hardware): channel devices and their ids, the
// capability mask and DMA_ASYNC_TX, general clients and the per-CPU
// table, private and slave requests, unmap data, cookies and completion.
#include <asm/page.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmaengine.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_sysfs.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include <asm/numa.h>

namespace {

// DMA mappings of the test controller: addresses are physical, and every
// unmap is counted by direction.
struct UnmapCount {
	int to = 0, from = 0, bidi = 0;
};
constinit UnmapCount unmaps;

dma_addr_t test_map_page(struct device *, struct page *page, unsigned long offset, size_t, enum dma_data_direction,
			 struct dma_attrs *)
{
	return page_to_phys(page) + offset;
}

void test_unmap_page(struct device *, dma_addr_t, size_t, enum dma_data_direction dir, struct dma_attrs *)
{
	if (dir == DMA_TO_DEVICE)
		unmaps.to++;
	else if (dir == DMA_FROM_DEVICE)
		unmaps.from++;
	else if (dir == DMA_BIDIRECTIONAL)
		unmaps.bidi++;
}

constinit struct dma_map_ops test_dma_ops = [] {
	struct dma_map_ops ops = {};
	ops.map_page = test_map_page;
	ops.unmap_page = test_unmap_page;
	return ops;
}();

struct TestChannel {
	struct dma_chan chan;
	struct dma_async_tx_descriptor tx;
	dma_addr_t dst, src;
	size_t len;
	bool pending;
	int allocs, frees, issues;
	int alloc_result; // what allocating resources answers
	bool stalled;	  // never completes
};

TestChannel *to_test(struct dma_chan *chan) { return container_of(chan, TestChannel, chan); }

int test_alloc(struct dma_chan *chan)
{
	TestChannel *t = to_test(chan);
	t->allocs++;
	return t->alloc_result;
}

void test_free(struct dma_chan *chan) { to_test(chan)->frees++; }

dma_cookie_t test_submit(struct dma_async_tx_descriptor *tx)
{
	struct dma_chan *chan = tx->chan;
	dma_cookie_t cookie = chan->cookie + 1;
	if (cookie < DMA_MIN_COOKIE)
		cookie = DMA_MIN_COOKIE;
	chan->cookie = cookie;
	__atomic_store_n(&tx->cookie, cookie, __ATOMIC_RELEASE);
	to_test(chan)->pending = true;
	return cookie;
}

struct dma_async_tx_descriptor *test_prep_memcpy(struct dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len,
						 unsigned long flags)
{
	TestChannel *t = to_test(chan);
	memset(&t->tx, 0, sizeof(t->tx));
	dma_async_tx_descriptor_init(&t->tx, chan);
	t->tx.flags = static_cast<enum dma_ctrl_flags>(flags);
	t->tx.tx_submit = test_submit;
	t->tx.cookie = -EBUSY;
	t->dst = dest;
	t->src = src;
	t->len = len;
	return &t->tx;
}

// The "hardware": the copy runs when the work is issued.
void test_issue_pending(struct dma_chan *chan)
{
	TestChannel *t = to_test(chan);
	t->issues++;
	if (!t->pending || t->stalled)
		return;
	memcpy(__va(t->dst), __va(t->src), t->len);
	t->pending = false;
	chan->completed_cookie = t->tx.cookie;
	dma_descriptor_unmap(&t->tx);
}

enum dma_status test_tx_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *state)
{
	if (state) {
		state->last = chan->completed_cookie;
		state->used = chan->cookie;
	}
	return cookie <= chan->completed_cookie ? DMA_COMPLETE : DMA_IN_PROGRESS;
}

int test_control(struct dma_chan *, enum dma_ctrl_cmd, unsigned long) { return 0; }

struct dma_async_tx_descriptor *test_prep_interrupt(struct dma_chan *, unsigned long) { return nullptr; }
struct dma_async_tx_descriptor *test_prep_xor(struct dma_chan *, dma_addr_t, dma_addr_t *, unsigned int, size_t,
					      unsigned long)
{
	return nullptr;
}
struct dma_async_tx_descriptor *test_prep_xor_val(struct dma_chan *, dma_addr_t *, unsigned int, size_t,
						  enum sum_check_flags *, unsigned long)
{
	return nullptr;
}
struct dma_async_tx_descriptor *test_prep_pq(struct dma_chan *, dma_addr_t *, dma_addr_t *, unsigned int,
					     const unsigned char *, size_t, unsigned long)
{
	return nullptr;
}
struct dma_async_tx_descriptor *test_prep_pq_val(struct dma_chan *, dma_addr_t *, dma_addr_t *, unsigned int,
						 const unsigned char *, size_t, enum sum_check_flags *, unsigned long)
{
	return nullptr;
}

// A controller of n channels with the given capabilities, registered
// under a root device of its own for the scope.
class TestController {
public:
	static constexpr int max_channels = 4;

	TestController(int n, unsigned long caps, int node = -1, bool do_register = true) : n_(n)
	{
		char name[32];
		snprintf(name, sizeof(name), "dmaengine_ktest%d", serial_++);
		parent_ = root_device_register(name);
		if (IS_ERR_OR_NULL(parent_)) {
			parent_ = nullptr;
			return;
		}
		parent_->numa_node = node;
		parent_->archdata.dma_ops = &test_dma_ops;
		memset(&dev, 0, sizeof(dev));
		INIT_LIST_HEAD(&dev.channels);
		dev.cap_mask.bits[0] = caps;
		dev.dev = parent_;
		dev.device_alloc_chan_resources = test_alloc;
		dev.device_free_chan_resources = test_free;
		dev.device_prep_dma_memcpy = test_prep_memcpy;
		dev.device_tx_status = test_tx_status;
		dev.device_issue_pending = test_issue_pending;
		if (caps & (1UL << DMA_SLAVE))
			dev.device_control = test_control;
		if (caps & (1UL << DMA_INTERRUPT))
			dev.device_prep_dma_interrupt = test_prep_interrupt;
		if (caps & (1UL << DMA_XOR))
			dev.device_prep_dma_xor = test_prep_xor;
		if (caps & (1UL << DMA_XOR_VAL))
			dev.device_prep_dma_xor_val = test_prep_xor_val;
		if (caps & (1UL << DMA_PQ))
			dev.device_prep_dma_pq = test_prep_pq;
		if (caps & (1UL << DMA_PQ_VAL))
			dev.device_prep_dma_pq_val = test_prep_pq_val;
		for (int i = 0; i < n; i++) {
			memset(&ch[i], 0, sizeof(ch[i]));
			ch[i].chan.device = &dev;
			list_add_tail(&ch[i].chan.device_node, &dev.channels);
		}
		if (do_register)
			registered_ = dma_async_device_register(&dev) == 0;
	}
	~TestController()
	{
		if (registered_)
			dma_async_device_unregister(&dev);
		if (parent_)
			root_device_unregister(parent_);
	}
	TestController(const TestController &) = delete;
	TestController &operator=(const TestController &) = delete;

	bool ok() const { return registered_; }
	void unregister()
	{
		if (registered_)
			dma_async_device_unregister(&dev);
		registered_ = false;
	}
	struct dma_chan *chan(int i) { return &ch[i].chan; }

	struct dma_device dev;
	TestChannel ch[max_channels];

private:
	static inline int serial_ = 0;
	int n_;
	struct device *parent_ = nullptr;
	bool registered_ = false;
};

constexpr unsigned long cap(enum dma_transaction_type t) { return 1UL << t; }

bool pick_channel_one(struct dma_chan *chan, void *) { return chan->chan_id == 1; }

} // namespace

KTEST(dmaengine, registration_names_channel_devices_and_returns_the_id)
{
	int first_id;
	{
		TestController c(2, cap(DMA_MEMCPY));
		KT_ASSERT(c.ok());
		KT_EXPECT_EQ(c.dev.chancnt, 2U);
		KT_EXPECT_EQ(c.chan(0)->chan_id, 0);
		KT_EXPECT_EQ(c.chan(1)->chan_id, 1);
		char name[32];
		snprintf(name, sizeof(name), "dma%dchan1", c.dev.dev_id);
		KT_EXPECT_STREQ(dma_chan_name(c.chan(1)), name);
		KT_EXPECT_EQ(c.chan(0)->client_count, 0);

		// Its files: in_use and the statistics, read-only.
		KtestPrivateFiles files;
		KtestSysfsMount mount("/ktest_dma_sys");
		KT_ASSERT(mount.mounted());
		char path[96], text[32];
		snprintf(path, sizeof(path), "/ktest_dma_sys/class/dma/%s/in_use", name);
		KT_EXPECT(ktest_read_text(path, text, sizeof(text)) > 0);
		KT_EXPECT_STREQ(text, "0\n");
		snprintf(path, sizeof(path), "/ktest_dma_sys/class/dma/%s/memcpy_count", name);
		KT_EXPECT(ktest_read_text(path, text, sizeof(text)) > 0);
		KT_EXPECT_STREQ(text, "0\n");
		KT_EXPECT(ktest_write_text(path, "1") < 0);
		first_id = c.dev.dev_id;
	}
	// The last channel device's release gave the id back.
	TestController again(1, cap(DMA_MEMCPY));
	KT_ASSERT(again.ok());
	KT_EXPECT_EQ(again.dev.dev_id, first_id);
}

KTEST(dmaengine, a_channel_file_held_open_answers_enodev_once_the_channel_is_gone)
{
	TestController c(1, cap(DMA_MEMCPY));
	KT_ASSERT(c.ok());
	KtestPrivateFiles files;
	KtestSysfsMount mount("/ktest_dma_sys3");
	KT_ASSERT(mount.mounted());
	char path[96], text[32] = {};
	snprintf(path, sizeof(path), "/ktest_dma_sys3/class/dma/%s/in_use", dma_chan_name(c.chan(0)));
	const long fd = sys_open(path, O_RDONLY, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), text, sizeof(text) - 1), 2L);
	KT_EXPECT_STREQ(text, "0\n");
	c.unregister();
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned int>(fd), 0, SEEK_SET), 0L);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), text, sizeof(text) - 1), static_cast<long>(-ENODEV));
	sys_close(static_cast<unsigned int>(fd));
}

KTEST(dmaengine, every_parity_operation_adds_async_tx)
{
	const unsigned long all = cap(DMA_INTERRUPT) | cap(DMA_MEMCPY) | cap(DMA_XOR) | cap(DMA_XOR_VAL) |
				  cap(DMA_PQ) | cap(DMA_PQ_VAL);
	TestController full(1, all);
	KT_ASSERT(full.ok());
	KT_EXPECT(dma_has_cap(DMA_ASYNC_TX, &full.dev.cap_mask));
	TestController partial(1, all & ~cap(DMA_PQ_VAL));
	KT_ASSERT(partial.ok());
	KT_EXPECT(!dma_has_cap(DMA_ASYNC_TX, &partial.dev.cap_mask));
}

KTEST(dmaengine, general_clients_share_public_channels_spread_over_the_processors)
{
	TestController c(2, cap(DMA_MEMCPY), cpu_to_node(0));
	KT_ASSERT(c.ok());
	dmaengine_get();
	KT_EXPECT_EQ(c.chan(0)->client_count, 1);
	KT_EXPECT_EQ(c.chan(1)->client_count, 1);
	KT_EXPECT_EQ(c.ch[0].allocs, 1);
	// Online processors in order take the channels in turn.
	const int online = static_cast<int>(num_online_cpus());
	KT_EXPECT_EQ(c.chan(0)->table_count, (online + 1) / 2);
	KT_EXPECT_EQ(c.chan(1)->table_count, online / 2);
	{
		PreemptDisableGuard preempt;
		struct dma_chan *mine = dma_find_channel(DMA_MEMCPY);
		KT_EXPECT(mine == c.chan(0) || mine == c.chan(1));
		KT_EXPECT(net_dma_find_channel() == mine);
		KT_EXPECT(dma_find_channel(DMA_XOR) == nullptr);
	}
	// Work is issued on every channel with clients.
	dma_issue_pending_all();
	KT_EXPECT_EQ(c.ch[0].issues, 1);
	KT_EXPECT_EQ(c.ch[1].issues, 1);
	dmaengine_put();
	KT_EXPECT_EQ(c.chan(0)->client_count, 0);
	KT_EXPECT_EQ(c.ch[0].frees, 1);
	dma_issue_pending_all();
	KT_EXPECT_EQ(c.ch[0].issues, 1);
}

KTEST(dmaengine, a_remote_channel_serves_only_without_a_local_one)
{
	const int local = cpu_to_node(0);
	TestController remote(1, cap(DMA_MEMCPY), local + 7);
	TestController near(1, cap(DMA_MEMCPY), local);
	KT_ASSERT(remote.ok() && near.ok());
	dmaengine_get();
	int cpu, on_local_node = 0;
	for_each_online_cpu(cpu)
		if (cpu_to_node(cpu) == local)
			on_local_node++;
	KT_EXPECT_EQ(near.chan(0)->table_count, on_local_node);
	KT_EXPECT_EQ(remote.chan(0)->table_count, static_cast<int>(num_online_cpus()) - on_local_node);
	dmaengine_put();
	// Without the local one, the remote one serves every processor.
	near.unregister();
	dmaengine_get();
	KT_EXPECT_EQ(remote.chan(0)->table_count, static_cast<int>(num_online_cpus()));
	dmaengine_put();
}

namespace {

void find_memcpy_channel(void *slot) { *static_cast<struct dma_chan **>(slot) = dma_find_channel(DMA_MEMCPY); }

// The memory-copy slot of the table on cpu, read there.
struct dma_chan *channel_on(unsigned int cpu)
{
	struct dma_chan *chan = nullptr;
	smp_call_function_single(static_cast<int>(cpu), find_memcpy_channel, &chan, 1);
	return chan;
}

} // namespace

KTEST(dmaengine, a_processor_back_from_offline_finds_no_channel_of_a_controller_gone_meanwhile)
{
	const unsigned int cpu = ktest_last_online_cpu();
	if (cpu == 0)
		KT_SKIP("no second processor");
	TestController gone(1, cap(DMA_MEMCPY));
	KT_ASSERT(gone.ok());
	dmaengine_get();
	KT_EXPECT(channel_on(cpu) == gone.chan(0));
	if (cpu_down(cpu)) {
		dmaengine_put();
		KT_SKIP("the processor cannot go down");
	}
	// Removed while the processor is away: every processor's slot is
	// cleared, the absent one's too. A controller registered meanwhile
	// fills only the online processors' slots.
	dmaengine_put();
	gone.unregister();
	TestController next(1, cap(DMA_MEMCPY));
	KT_ASSERT(next.ok());
	dmaengine_get();
	KT_EXPECT_EQ(next.chan(0)->table_count, static_cast<int>(num_online_cpus()));
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	// Back online it has no channel until the table is balanced again.
	KT_EXPECT(channel_on(cpu) == nullptr);
	dmaengine_put();
	dmaengine_get();
	KT_EXPECT(channel_on(cpu) == next.chan(0));
	dmaengine_put();
}

KTEST(dmaengine, private_requests_skip_a_public_device_whose_channels_clients_hold)
{
	TestController c(2, cap(DMA_MEMCPY));
	KT_ASSERT(c.ok());
	dma_cap_mask_t mask = {};
	dma_cap_set(DMA_MEMCPY, &mask);
	dmaengine_get();
	KT_EXPECT(dma_request_channel(mask, nullptr, nullptr) == nullptr);
	dmaengine_put();

	struct dma_chan *chan = dma_request_channel(mask, pick_channel_one, nullptr);
	KT_ASSERT(chan == c.chan(1));
	KT_EXPECT(dma_has_cap(DMA_PRIVATE, &c.dev.cap_mask));
	KT_EXPECT_EQ(c.dev.privatecnt, 1U);
	KT_EXPECT_EQ(chan->client_count, 1);
	// The channel in use is busy; the other one is still free.
	struct dma_chan *other = dma_request_channel(mask, nullptr, nullptr);
	KT_EXPECT(other == c.chan(0));
	// Capabilities the device lacks find nothing.
	dma_cap_mask_t xor_mask = {};
	dma_cap_set(DMA_XOR, &xor_mask);
	KT_EXPECT(dma_request_channel(xor_mask, nullptr, nullptr) == nullptr);

	dma_release_channel(chan);
	KT_EXPECT(dma_has_cap(DMA_PRIVATE, &c.dev.cap_mask));
	if (other)
		dma_release_channel(other);
	KT_EXPECT(!dma_has_cap(DMA_PRIVATE, &c.dev.cap_mask));
	KT_EXPECT_EQ(c.dev.privatecnt, 0U);
	KT_EXPECT_EQ(c.chan(1)->client_count, 0);
}

KTEST(dmaengine, a_channel_whose_resources_fail_is_not_taken)
{
	TestController c(1, cap(DMA_MEMCPY));
	KT_ASSERT(c.ok());
	c.ch[0].alloc_result = -ENOMEM;
	dma_cap_mask_t mask = {};
	dma_cap_set(DMA_MEMCPY, &mask);
	KT_EXPECT(dma_request_channel(mask, nullptr, nullptr) == nullptr);
	KT_EXPECT_EQ(c.chan(0)->client_count, 0);
	KT_EXPECT(!dma_has_cap(DMA_PRIVATE, &c.dev.cap_mask));
	KT_EXPECT_EQ(c.dev.privatecnt, 0U);
}

KTEST(dmaengine, slave_channels_are_had_once_at_a_time)
{
	TestController c(1, cap(DMA_SLAVE) | cap(DMA_PRIVATE));
	KT_ASSERT(c.ok());
	// A private device counts one private user for good.
	KT_EXPECT_EQ(c.dev.privatecnt, 1U);
	struct dma_chan *chan = dma_get_any_slave_channel(&c.dev);
	KT_ASSERT(chan == c.chan(0));
	KT_EXPECT(dma_get_slave_channel(chan) == nullptr);
	KT_EXPECT(dma_get_any_slave_channel(&c.dev) == nullptr);
	dma_release_channel(chan);
	KT_EXPECT(dma_has_cap(DMA_PRIVATE, &c.dev.cap_mask));
	KT_EXPECT(dma_get_slave_channel(c.chan(0)) == c.chan(0));
	dma_release_channel(c.chan(0));
	// No ACPI description: no slave channel by name.
	struct device *dev = c.dev.dev;
	KT_EXPECT_EQ(PTR_ERR(dma_request_slave_channel_reason(dev, "tx")), -ENODEV);
	KT_EXPECT(dma_request_slave_channel(dev, "tx") == nullptr);
}

KTEST(dmaengine, unmap_data_unmaps_every_address_once_the_last_user_drops_it)
{
	TestController c(1, cap(DMA_MEMCPY));
	KT_ASSERT(c.ok());
	unmaps = {};
	struct dmaengine_unmap_data *u = dmaengine_get_unmap_data(c.dev.dev, 17, GFP_KERNEL);
	KT_ASSERT(u != nullptr);
	KT_EXPECT_EQ(u->map_cnt, 17);
	u->to_cnt = 1;
	u->from_cnt = 1;
	u->bidi_cnt = 2;
	u->addr[0] = 0x1000;
	u->addr[1] = 0x2000;
	u->addr[2] = 0x3000;
	u->addr[3] = 0; // a bidirectional address of 0 is skipped
	u->len = 64;
	kref_get(&u->kref);
	dmaengine_unmap_put(u);
	KT_EXPECT_EQ(unmaps.to + unmaps.from + unmaps.bidi, 0);
	dmaengine_unmap_put(u);
	KT_EXPECT_EQ(unmaps.to, 1);
	KT_EXPECT_EQ(unmaps.from, 1);
	KT_EXPECT_EQ(unmaps.bidi, 1);
	// Every size of pool, the largest included, goes back to its pool.
	static constexpr int counts[] = {1, 2, 3, 16, 128, 129, 256};
	for (int n : counts) {
		struct dmaengine_unmap_data *v = dmaengine_get_unmap_data(c.dev.dev, n, GFP_NOWAIT);
		KT_ASSERT(v != nullptr);
		KT_EXPECT_EQ(v->map_cnt, n);
		dmaengine_unmap_put(v);
	}
	dmaengine_unmap_put(nullptr);
}

KTEST(dmaengine, a_memory_copy_completes_and_is_counted)
{
	TestController c(1, cap(DMA_MEMCPY));
	KT_ASSERT(c.ok());
	dma_cap_mask_t mask = {};
	dma_cap_set(DMA_MEMCPY, &mask);
	struct dma_chan *chan = dma_request_channel(mask, nullptr, nullptr);
	KT_ASSERT(chan == c.chan(0));
	auto *src = static_cast<char *>(kmalloc(256, GFP_KERNEL));
	auto *dst = static_cast<char *>(kzalloc(256, GFP_KERNEL));
	KT_ASSERT(src && dst);
	for (int i = 0; i < 256; i++)
		src[i] = static_cast<char>(i * 7);
	unmaps = {};
	const dma_cookie_t cookie = dma_async_memcpy_buf_to_buf(chan, dst, src, 200);
	KT_EXPECT(cookie >= DMA_MIN_COOKIE);
	KT_EXPECT(c.ch[0].tx.flags & DMA_CTRL_ACK);
	KT_EXPECT_EQ(dma_sync_wait(chan, cookie), DMA_COMPLETE);
	KT_EXPECT_EQ(memcmp(dst, src, 200), 0);
	KT_EXPECT_EQ(dst[200], 0);
	// Both mappings were undone when the descriptor let its data go.
	KT_EXPECT_EQ(unmaps.to, 1);
	KT_EXPECT_EQ(unmaps.from, 1);
	KT_EXPECT_EQ(dma_wait_for_async_tx(&c.ch[0].tx), DMA_COMPLETE);

	KtestPrivateFiles files;
	KtestSysfsMount mount("/ktest_dma_sys2");
	KT_ASSERT(mount.mounted());
	char path[96], text[32];
	snprintf(path, sizeof(path), "/ktest_dma_sys2/class/dma/%s/memcpy_count", dma_chan_name(chan));
	KT_EXPECT(ktest_read_text(path, text, sizeof(text)) > 0);
	KT_EXPECT_STREQ(text, "1\n");
	snprintf(path, sizeof(path), "/ktest_dma_sys2/class/dma/%s/bytes_transferred", dma_chan_name(chan));
	KT_EXPECT(ktest_read_text(path, text, sizeof(text)) > 0);
	KT_EXPECT_STREQ(text, "200\n");
	snprintf(path, sizeof(path), "/ktest_dma_sys2/class/dma/%s/in_use", dma_chan_name(chan));
	KT_EXPECT(ktest_read_text(path, text, sizeof(text)) > 0);
	KT_EXPECT_STREQ(text, "1\n");
	dma_release_channel(chan);
	kfree(src);
	kfree(dst);
}

KTEST(dmaengine, waiting_without_a_descriptor_is_complete_and_a_stalled_copy_times_out)
{
	KT_EXPECT_EQ(dma_wait_for_async_tx(nullptr), DMA_COMPLETE);
	TestController c(1, cap(DMA_MEMCPY));
	KT_ASSERT(c.ok());
	dma_cap_mask_t mask = {};
	dma_cap_set(DMA_MEMCPY, &mask);
	struct dma_chan *chan = dma_request_channel(mask, nullptr, nullptr);
	KT_ASSERT(chan != nullptr);
	c.ch[0].stalled = true;
	static char src[64], dst[64];
	const dma_cookie_t cookie = dma_async_memcpy_buf_to_buf(chan, dst, src, sizeof(src));
	KT_ASSERT(cookie >= DMA_MIN_COOKIE);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(dma_sync_wait(chan, cookie), DMA_ERROR);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "dmaengine: dma_sync_wait: timeout!"), 1);
	// Let it finish so that the channel goes quietly.
	c.ch[0].stalled = false;
	KT_EXPECT_EQ(dma_sync_wait(chan, cookie), DMA_COMPLETE);
	dma_release_channel(chan);
}
