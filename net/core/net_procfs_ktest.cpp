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
#include <varno/string.h>
#include <varno/net_namespace.h>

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

namespace {

// A namespace that is only ever compared by address.
struct net elsewhere;

// What ptype_seq_show gives for v in a file of namespace net: its text,
// and whether the record was skipped.
struct Shown {
	char text[128];
	bool skipped;
};

Shown ptype_line(struct net *net, void *v)
{
	Shown out = {};
	char buf[128] = {};
	struct seq_file seq = {};
	seq.buf = buf;
	seq.size = sizeof(buf) - 1;
	seq.private_ = &net; // the file's private record starts with its namespace
	out.skipped = ptype_seq_show(&seq, v) == SEQ_SKIP;
	memcpy(out.text, buf, seq.count < sizeof(out.text) ? seq.count : sizeof(out.text) - 1);
	return out;
}

} // namespace

// A handler bound to a device shows only in its device's namespace; one
// bound to none shows everywhere, a tap as "ALL " with an empty device.
KTEST(net_procfs, ptype_lines_show_the_type_and_device_in_the_files_namespace_only)
{
	struct net_device *lo = init_net.loopback_dev;
	KT_ASSERT(lo);
	struct packet_type tap = {.type = htons(ETH_P_ALL), .func = drop_frame};
	struct packet_type bound = {.type = htons(0x88b5), .dev = lo, .func = drop_frame};
	const Shown header = ptype_line(&init_net, SEQ_START_TOKEN);
	KT_EXPECT_STREQ(header.text, "Type Device      Function\n");
	struct Case {
		struct net *net;
		struct packet_type *pt;
		bool skipped;
		const char *prefix;
	};
	const Case cases[] = {
		{&init_net, &tap, false, "ALL           "},
		{&elsewhere, &tap, false, "ALL           "},
		{&init_net, &bound, false, "88b5 lo       "},
		{&elsewhere, &bound, true, ""},
	};
	for (const Case &c : cases) {
		const Shown s = ptype_line(c.net, c.pt);
		KT_EXPECT_EQ(s.skipped, c.skipped);
		if (strncmp(s.text, c.prefix, strlen(c.prefix)))
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "line of a handler", s.text, c.prefix);
		if (!c.skipped && (!strchr(s.text, '\n') || strlen(s.text) <= strlen(c.prefix)))
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "function name and newline", s.text, c.prefix);
	}
}
