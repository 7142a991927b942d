// The walks behind /proc/net/softnet_stat and /proc/net/ptype: the former
// passes over a processor taken offline, the latter goes along the taps
// and then the type buckets in order, ending after the last handler.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/smp.h>

#include <uapi/varno/if_ether.h>

#include "dev_internal.h"

namespace {

// The processors' receive states the softnet_stat walk yields, in order.
int softnet_walk(struct softnet_data **out, int room)
{
	int n = 0;
	loff_t pos = 0;
	for (void *v = softnet_seq_start(nullptr, &pos); v; v = softnet_seq_next(nullptr, v, &pos))
		if (n < room)
			out[n++] = static_cast<struct softnet_data *>(v);
	return n;
}

int drop_frame(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	kfree_skb(skb);
	return 0;
}

} // namespace

KTEST(net_procfs, softnet_stat_has_a_line_per_online_processor_only)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second processor to take offline");
	const unsigned int victim = ktest_last_online_cpu();
	KT_ASSERT(victim != 0);
	static struct softnet_data *lines[64];
	const int before = softnet_walk(lines, 64);
	KT_EXPECT_EQ(before, static_cast<int>(num_online_cpus()));
	KT_ASSERT_EQ(cpu_down(victim), 0);
	const int after = softnet_walk(lines, 64);
	const bool gone = cpu_online(victim) == false;
	bool victim_listed = false;
	for (int i = 0; i < after && i < 64; i++)
		victim_listed |= lines[i] == softnet_data_of(static_cast<int>(victim));
	KT_ASSERT_EQ(cpu_up(victim), 0);
	KT_EXPECT(gone);
	KT_EXPECT_EQ(after, before - 1);
	KT_EXPECT(!victim_listed);
}

KTEST(net_procfs, ptype_walk_goes_through_the_taps_then_the_buckets_in_order)
{
	// A tap, two handlers sharing bucket 5 and one in bucket 6.
	static struct packet_type handlers[] = {
		{.type = htons(ETH_P_ALL), .func = drop_frame},
		{.type = htons(0x88b5), .func = drop_frame},
		{.type = htons(0x1235), .func = drop_frame},
		{.type = htons(0x88b6), .func = drop_frame},
	};
	for (auto &pt : handlers)
		dev_add_pack(&pt);
	static struct packet_type *walked[256];
	int n = 0;
	bool same_as_index = true;
	{
		loff_t pos = 0;
		void *v = ptype_seq_start(nullptr, &pos);
		KT_EXPECT(v == SEQ_START_TOKEN);
		while ((v = ptype_seq_next(nullptr, v, &pos))) {
			auto *pt = static_cast<struct packet_type *>(v);
			same_as_index &= pt == ptype_get_idx(pos - 1);
			if (n < 256)
				walked[n++] = pt;
		}
		// Past the end: the next position finds nothing either.
		same_as_index &= ptype_get_idx(pos - 1) == nullptr;
		ptype_seq_stop(nullptr, nullptr);
	}
	for (auto &pt : handlers)
		dev_remove_pack(&pt);
	KT_EXPECT(same_as_index);
	int where[4] = {-1, -1, -1, -1};
	bool buckets_ascend = true;
	bool taps_first = true;
	bool seen_typed = false;
	int last_bucket = -1;
	for (int i = 0; i < n; i++) {
		for (int h = 0; h < 4; h++)
			if (walked[i] == &handlers[h])
				where[h] = i;
		if (walked[i]->type == htons(ETH_P_ALL)) {
			taps_first &= !seen_typed;
			continue;
		}
		seen_typed = true;
		const int bucket = ntohs(walked[i]->type) & 15;
		buckets_ascend &= bucket >= last_bucket;
		last_bucket = bucket;
	}
	for (int h = 0; h < 4; h++)
		KT_EXPECT(where[h] >= 0);
	KT_EXPECT(taps_first);
	KT_EXPECT(buckets_ascend);
	KT_EXPECT(where[0] < where[1] && where[0] < where[2]);
	KT_EXPECT(where[1] < where[3] && where[2] < where[3]);
}
