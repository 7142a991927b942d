// The multi-queue core's arithmetic, kept free of kernel state so that
// the host tests can check it as tables: the layout of a tag bitmap, the
// search for a free tag from a hint, the fair share of shared tags, the
// processor-to-hardware-queue map and the dispatch histogram's buckets.
#pragma once

namespace blk_mq_rules {

// Waiters for tags are spread over this many wait queues and woken after
// at most this many frees.
constexpr unsigned int BT_WAIT_QUEUES = 8;
constexpr unsigned int BT_WAIT_BATCH = 8;

// log2 of the tags a bitmap word holds: small tag spaces are spread over
// at least four words, each on a cache line of its own, so that
// processors allocating at once do not share a line.
constexpr unsigned int bits_per_word(unsigned int depth)
{
	unsigned int bits = 6;
	if (depth >= 4) {
		while ((4U << bits) > depth)
			bits--;
	}
	return bits;
}

constexpr unsigned int tags_per_word(unsigned int bits) { return 1U << bits; }

constexpr unsigned int map_words(unsigned int depth, unsigned int bits)
{
	return (depth + tags_per_word(bits) - 1) / tags_per_word(bits);
}

// The usable bits of word i for a bitmap of `depth` tags (0 past them).
constexpr unsigned int word_depth(unsigned int depth, unsigned int bits, unsigned int i)
{
	unsigned int first = i * tags_per_word(bits);
	if (first >= depth)
		return 0;
	unsigned int left = depth - first;
	return left < tags_per_word(bits) ? left : tags_per_word(bits);
}

// Frees needed before a wait queue is woken.
constexpr unsigned int wake_batch(unsigned int depth)
{
	if (depth >= BT_WAIT_BATCH * BT_WAIT_QUEUES)
		return BT_WAIT_BATCH;
	unsigned int n = depth / BT_WAIT_QUEUES;
	return n ? n : 1;
}

// The share one of `active` queues may hold of `depth` shared tags.
constexpr unsigned int fair_share(unsigned int depth, unsigned int active)
{
	unsigned int share = (depth + active - 1) / active;
	return share < 4 ? 4 : share;
}

// Whether a context holding `in_flight` shared tags must wait for one.
constexpr bool over_fair_share(unsigned int depth, unsigned int active, unsigned int in_flight)
{
	if (depth == 1 || active == 0)
		return false;
	return in_flight >= fair_share(depth, active);
}

// The hint after `tag` was found: a hit on the hint moves it on, wrapping
// one tag before the end; a tag found elsewhere leaves it.
constexpr unsigned int next_hint(unsigned int tag, unsigned int hint, unsigned int depth)
{
	if (tag != hint)
		return hint;
	return tag + 1 >= depth - 1 ? 0 : tag + 1;
}

// Looks for a free bit of word w from `from` below the word's depth, then
// from 0 up to `from`, claiming it through map.test_and_set(w, bit) (true
// when it was already taken: a lost race moves on). The bit, or -1.
template <typename Map>
int claim_in_word(Map &map, unsigned int w, unsigned int from)
{
	unsigned int end = map.depth(w);
	unsigned int start = from < end ? from : end;
	for (int pass = 0; pass < 2; pass++) {
		unsigned int lo = pass == 0 ? start : 0;
		unsigned int hi = pass == 0 ? end : start;
		for (unsigned int bit = lo; bit < hi; bit++) {
			if (map.test(w, bit))
				continue;
			if (!map.test_and_set(w, bit))
				return static_cast<int>(bit);
		}
		if (start == 0)
			break;
	}
	return -1;
}

// Claims a free tag, starting at the word and bit of `hint`, word after
// word (wrapping) over the `words` words. The tag, or -1 when none is free.
template <typename Map>
int claim_tag(Map &map, unsigned int words, unsigned int bits, unsigned int hint)
{
	if (!words)
		return -1;
	unsigned int w = hint >> bits;
	unsigned int from = hint & (tags_per_word(bits) - 1);
	if (w >= words) {
		w = 0;
		from = 0;
	}
	for (unsigned int i = 0; i < words; i++) {
		int bit = claim_in_word(map, w, from);
		if (bit >= 0)
			return static_cast<int>(w * tags_per_word(bits)) + bit;
		from = 0;
		if (++w >= words)
			w = 0;
	}
	return -1;
}

// The processor-to-hardware-queue map over `nr_possible` processor
// numbers. online(cpu) tells whether a processor is online and
// first_sibling(cpu) gives the lowest processor of its thread siblings
// (itself when it has none). Offline processors map to queue 0; online
// ones fill the queues in blocks of ceil(processors / queues), sibling
// threads sharing their first sibling's queue when there are fewer queues
// than processors.
template <typename Online, typename FirstSibling>
void update_queue_map(unsigned int *map, unsigned int nr_queues, unsigned int nr_possible, Online online,
		      FirstSibling first_sibling)
{
	unsigned int nr_cpus = 0, nr_uniq = 0;
	for (unsigned int cpu = 0; cpu < nr_possible; cpu++) {
		if (!online(cpu))
			continue;
		nr_cpus++;
		// Processors walked so far are the online ones below this one.
		unsigned int first = first_sibling(cpu);
		if (first >= cpu || !online(first))
			nr_uniq++;
	}
	unsigned int q = 0;
	for (unsigned int cpu = 0; cpu < nr_possible; cpu++) {
		if (!online(cpu)) {
			map[cpu] = 0;
			continue;
		}
		if (nr_queues >= nr_cpus || nr_cpus == nr_uniq) {
			map[cpu] = q / ((nr_cpus + nr_queues - 1) / nr_queues);
			q++;
			continue;
		}
		unsigned int first = first_sibling(cpu);
		if (first == cpu) {
			map[cpu] = q / ((nr_uniq + nr_queues - 1) / nr_queues);
			q++;
		} else {
			map[cpu] = map[first];
		}
	}
}

// The bucket of a run that sent n requests: 0 for none, floor(log2 n) + 1
// up to 511, and none (-1) from 512 on.
constexpr int dispatched_bucket(unsigned long n)
{
	if (n == 0)
		return 0;
	if (n >= 512)
		return -1;
	int b = 0;
	while (n >>= 1)
		b++;
	return b + 1;
}
constexpr unsigned int BLK_MQ_MAX_DISPATCH_ORDER = 10;

} // namespace blk_mq_rules
