// Extensible bitmaps: set, clear, compare, copy and containment, and the
// bitmap form of the binary policy file.
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <uapi/varno/errno.h>

#include "ebitmap.h"
#include "policydb_rules.h"

using policydb_rules::le32_at;
using policydb_rules::put_le32;
using policydb_rules::read_u32;

namespace {

// Frees a partly built bitmap unless it is released to its caller.
struct EbitmapUndo {
	struct ebitmap *e;
	~EbitmapUndo()
	{
		if (e)
			ebitmap_destroy(e);
	}
	void release() { e = nullptr; }
};

} // namespace

extern "C" {

int ebitmap_node_get_bit(const struct ebitmap_node *n, unsigned int bit)
{
	BUG_ON(!ebitmap_node_covers(n->startbit, bit));
	u32 index = ebitmap_node_index(bit, n->startbit);
	u32 offset = ebitmap_node_offset(bit, n->startbit);
	return (n->maps[index] >> offset) & 1;
}

void ebitmap_node_set_bit(struct ebitmap_node *n, unsigned int bit)
{
	BUG_ON(!ebitmap_node_covers(n->startbit, bit));
	n->maps[ebitmap_node_index(bit, n->startbit)] |= 1ULL << ebitmap_node_offset(bit, n->startbit);
}

void ebitmap_node_clr_bit(struct ebitmap_node *n, unsigned int bit)
{
	BUG_ON(!ebitmap_node_covers(n->startbit, bit));
	n->maps[ebitmap_node_index(bit, n->startbit)] &= ~(1ULL << ebitmap_node_offset(bit, n->startbit));
}

int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit)
{
	if (bit >= e->highbit)
		return 0;
	for (const struct ebitmap_node *n = e->node; n && n->startbit <= bit; n = n->next) {
		if (ebitmap_node_covers(n->startbit, u32(bit)))
			return ebitmap_node_get_bit(n, u32(bit));
	}
	return 0;
}

int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value)
{
	// A bit whose node would end past 32 bits cannot be held: `highbit`
	// would wrap.
	if (!ebitmap_bit_storable(bit))
		return -EINVAL;
	u32 b = u32(bit);
	struct ebitmap_node *prev = nullptr;
	struct ebitmap_node *n = e->node;
	for (; n && n->startbit <= b; prev = n, n = n->next) {
		if (!ebitmap_node_covers(n->startbit, b))
			continue;
		if (value) {
			ebitmap_node_set_bit(n, b);
			return 0;
		}
		ebitmap_node_clr_bit(n, b);
		for (u64 word : n->maps)
			if (word)
				return 0;
		// The node is empty now: unlink it.
		if (!n->next)
			e->highbit = prev ? prev->startbit + EBITMAP_SIZE : 0;
		if (prev)
			prev->next = n->next;
		else
			e->node = n->next;
		kfree(n);
		return 0;
	}

	if (!value)
		return 0;
	auto *node = static_cast<struct ebitmap_node *>(kzalloc(sizeof(struct ebitmap_node), GFP_ATOMIC));
	if (!node)
		return -ENOMEM;
	node->startbit = ebitmap_node_start(b);
	ebitmap_node_set_bit(node, b);
	if (!n)
		e->highbit = node->startbit + EBITMAP_SIZE;
	if (prev) {
		node->next = prev->next;
		prev->next = node;
	} else {
		node->next = e->node;
		e->node = node;
	}
	return 0;
}

int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2)
{
	if (e1->highbit != e2->highbit)
		return 0;
	const struct ebitmap_node *n1 = e1->node;
	const struct ebitmap_node *n2 = e2->node;
	for (; n1 && n2; n1 = n1->next, n2 = n2->next) {
		if (n1->startbit != n2->startbit)
			return 0;
		for (u32 i = 0; i < EBITMAP_UNIT_NUMS; i++)
			if (n1->maps[i] != n2->maps[i])
				return 0;
	}
	return !n1 && !n2;
}

int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src)
{
	ebitmap_init(dst);
	struct ebitmap_node **tail = &dst->node;
	for (const struct ebitmap_node *n = src->node; n; n = n->next) {
		auto *copy = static_cast<struct ebitmap_node *>(kzalloc(sizeof(struct ebitmap_node), GFP_ATOMIC));
		if (!copy) {
			ebitmap_destroy(dst);
			return -ENOMEM;
		}
		copy->startbit = n->startbit;
		for (u32 i = 0; i < EBITMAP_UNIT_NUMS; i++)
			copy->maps[i] = n->maps[i];
		*tail = copy;
		tail = &copy->next;
	}
	dst->highbit = src->highbit;
	return 0;
}

int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit)
{
	if (e1->highbit < e2->highbit)
		return 0;
	const struct ebitmap_node *n1 = e1->node;
	const struct ebitmap_node *n2 = e2->node;
	while (n1 && n2 && n1->startbit <= n2->startbit) {
		if (n1->startbit < n2->startbit) {
			n1 = n1->next;
			continue;
		}
		int top = int(EBITMAP_UNIT_NUMS) - 1;
		while (top >= 0 && !n2->maps[top])
			top--;
		if (top >= 0 && last_e2bit &&
		    n2->startbit + u32(top) * EBITMAP_UNIT_SIZE + ebitmap_word_last_bit(n2->maps[top]) >
			    last_e2bit)
			return 0;
		for (int i = 0; i <= top; i++)
			if ((n1->maps[i] & n2->maps[i]) != n2->maps[i])
				return 0;
		n1 = n1->next;
		n2 = n2->next;
	}
	return n2 ? 0 : 1;
}

void ebitmap_destroy(struct ebitmap *e)
{
	if (!e)
		return;
	struct ebitmap_node *n = e->node;
	while (n) {
		struct ebitmap_node *next = n->next;
		kfree(n);
		n = next;
	}
	ebitmap_init(e);
}

int ebitmap_read(struct ebitmap *e, struct policy_file *fp)
{
	ebitmap_init(e);
	unsigned char header[12];
	int rc = next_entry(header, fp, sizeof(header));
	if (rc < 0)
		return rc;
	u32 mapunit = le32_at(header);
	u32 highbit = le32_at(header + 4);
	u32 count = le32_at(header + 8);

	if (mapunit != EBITMAP_UNIT_SIZE) {
		pr_err("SEVarno: ebitmap: map size %u does not match my size %Zd (high bit was %d)\n",
		       mapunit, size_t(EBITMAP_UNIT_SIZE), int(highbit));
		return -EINVAL;
	}
	highbit = ebitmap_round_highbit(highbit);
	if (!highbit)
		return 0;

	EbitmapUndo undo{e};
	struct ebitmap_node *cur = nullptr;
	for (u32 i = 0; i < count; i++) {
		u32 startbit;
		if (read_u32(fp, &startbit) < 0) {
			pr_err("SEVarno: ebitmap: truncated map\n");
			return -EINVAL;
		}
		switch (ebitmap_check_entry(startbit, highbit)) {
		case EbitmapEntryCheck::misaligned:
			pr_err("SEVarno: ebitmap start bit (%d) is not a multiple of the map unit size (%u)\n",
			       int(startbit), EBITMAP_UNIT_SIZE);
			return -EINVAL;
		case EbitmapEntryCheck::beyond_end:
			pr_err("SEVarno: ebitmap start bit (%d) is beyond the end of the bitmap (%u)\n",
			       int(startbit), highbit - EBITMAP_UNIT_SIZE);
			return -EINVAL;
		case EbitmapEntryCheck::ok:
			break;
		}

		if (!cur || u64(startbit) >= u64(cur->startbit) + EBITMAP_SIZE) {
			auto *n = static_cast<struct ebitmap_node *>(kzalloc(sizeof(struct ebitmap_node), GFP_KERNEL));
			if (!n) {
				pr_err("SEVarno: ebitmap: out of memory\n");
				return -ENOMEM;
			}
			n->startbit = ebitmap_node_start(startbit);
			if (cur)
				cur->next = n;
			else
				e->node = n;
			cur = n;
		} else if (startbit <= cur->startbit) {
			pr_err("SEVarno: ebitmap: start bit %d comes after start bit %d\n",
			       int(startbit), int(cur->startbit));
			return -EINVAL;
		}

		unsigned char map[8];
		if (next_entry(map, fp, sizeof(map)) < 0) {
			pr_err("SEVarno: ebitmap: truncated map\n");
			return -EINVAL;
		}
		u64 bits = u64(le32_at(map)) | u64(le32_at(map + 4)) << 32;
		if (bits)
			cur->maps[ebitmap_node_index(startbit, cur->startbit)] = bits;
	}
	e->highbit = highbit;
	undo.release();
	return 0;
}

int ebitmap_write(const struct ebitmap *e, struct policy_file *fp)
{
	u32 count = 0;
	u32 last_bit = 0;
	u32 last_unit = 0;
	ebitmap_for_each_positive_bit(e, [&](unsigned int bit) {
		u32 unit = ebitmap_unit_start(bit);
		if (!count || unit != last_unit) {
			count++;
			last_unit = unit;
		}
		last_bit = ebitmap_write_highbit(bit);
		return 0;
	});

	unsigned char header[12];
	put_le32(header, EBITMAP_UNIT_SIZE);
	put_le32(header + 4, last_bit);
	put_le32(header + 8, count);
	put_entry(header, sizeof(header), 1, fp);

	u32 map_start = 0;
	u64 map = 0;
	auto flush = [&] {
		unsigned char entry[12];
		put_le32(entry, map_start);
		put_le32(entry + 4, u32(map));
		put_le32(entry + 8, u32(map >> 32));
		put_entry(entry, sizeof(entry), 1, fp);
	};
	ebitmap_for_each_positive_bit(e, [&](unsigned int bit) {
		u32 unit = ebitmap_unit_start(bit);
		if (unit != map_start) {
			if (map)
				flush();
			map_start = unit;
			map = 0;
		}
		map |= 1ULL << (bit - unit);
		return 0;
	});
	if (map)
		flush();
	return 0;
}

} // extern "C"
