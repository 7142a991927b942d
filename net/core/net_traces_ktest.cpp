// The network trace events' records as the trace buffer holds them, read
// at the offsets their format files publish: a receive entry for a buffer
// without a device names "(null)", a poll of a context without a device
// names "(no_device)", and a dropped buffer's protocol is in host order.
#include <trace/events/napi.h>
#include <trace/events/net.h>
#include <trace/events/skb.h>
#include <varno/byteorder.h>
#include <varno/ftrace_event.h>
#include <varno/ktest.h>
#include <varno/ktest_trace_event.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/preempt.h>
#include <varno/ring_buffer.h>
#include <varno/skbuff.h>
#include <varno/smp.h>
#include <varno/string.h>

#include "../../kernel/trace/trace.h"

namespace {

// Fires `fire` on this processor and copies the first record of `call`
// whose pointer at `key_offset` is `key` into `out` (at most `room`
// bytes): its length, or 0 when none came.
template <typename Fire>
size_t record_of(struct ftrace_event_call &call, size_t key_offset, const void *key, Fire fire, u8 *out,
		 size_t room)
{
	return ktest_record_of(
		call.event.type, fire,
		[&](const u8 *rec) {
			const void *ptr;
			memcpy(&ptr, rec + key_offset, sizeof(ptr));
			return ptr == key;
		},
		out, room);
}

u32 word_at(const u8 *rec, size_t offset)
{
	u32 w;
	memcpy(&w, rec + offset, sizeof(w));
	return w;
}

} // namespace

KTEST(net_traces, receive_entry_without_device_names_null)
{
	KtestEnabledEvent enabled("net", "netif_rx_entry");
	KT_ASSERT(enabled.ok());
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb != nullptr);
	skb_put(skb, 20);
	skb->dev = nullptr;
	skb->protocol = htons(0x86dd);
	u8 rec[128];
	const size_t len = record_of(enabled.call(), 24, skb, [&] { trace_netif_rx_entry(skb); }, rec,
				     sizeof(rec));
	kfree_skb(skb);
	KT_ASSERT(len >= 78 + 7);
	KT_EXPECT_EQ(word_at(rec, 8), trace_data_loc(78, 7));
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(rec + 78), "(null)");
	KT_EXPECT_EQ(word_at(rec, 52), 20U); // len
	u16 protocol;
	memcpy(&protocol, rec + 38, sizeof(protocol));
	KT_EXPECT_EQ(protocol, 0x86dd);
}

KTEST(net_traces, poll_of_context_without_device_names_no_device)
{
	KtestEnabledEvent enabled("napi", "napi_poll");
	KT_ASSERT(enabled.ok());
	struct napi_struct napi = {};
	u8 rec[64];
	const size_t len = record_of(enabled.call(), 8, &napi, [&] { trace_napi_poll(&napi); }, rec, sizeof(rec));
	KT_ASSERT(len >= 20 + 12);
	KT_EXPECT_EQ(word_at(rec, 16), trace_data_loc(20, 12));
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(rec + 20), "(no_device)");
}

KTEST(net_traces, dropped_buffer_protocol_in_host_order)
{
	KtestEnabledEvent enabled("skb", "kfree_skb");
	KT_ASSERT(enabled.ok());
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb != nullptr);
	skb->protocol = htons(0x0800);
	u8 rec[64];
	void *location = nullptr;
	// The tracepoint alone: the buffer stays the fixture's.
	const size_t len = record_of(
		enabled.call(), 8, skb,
		[&] {
			location = __builtin_return_address(0);
			trace_kfree_skb(skb, location);
		},
		rec, sizeof(rec));
	kfree_skb(skb);
	KT_ASSERT(len >= 26);
	u16 protocol;
	memcpy(&protocol, rec + 24, sizeof(protocol));
	KT_EXPECT_EQ(protocol, 2048);
	void *loc;
	memcpy(&loc, rec + 16, sizeof(loc));
	KT_EXPECT(loc == location);
}
