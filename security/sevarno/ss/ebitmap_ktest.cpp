// Extensible bitmaps in the kernel: setting and clearing across nodes,
// comparison, copies, containment with a last bit, ordered iteration, and
// the file form read from crafted bytes and written back minimal.
#include <initializer_list>

#include <varno/ktest.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "data_ktest_image.h"
#include "ebitmap.h"

namespace {

// A bitmap destroyed with the test.
struct test_bitmap {
	struct ebitmap e;
	test_bitmap() { ebitmap_init(&e); }
	~test_bitmap() { ebitmap_destroy(&e); }
	int set(std::initializer_list<u32> bits)
	{
		for (u32 b : bits)
			if (int rc = ebitmap_set_bit(&e, b, 1))
				return rc;
		return 0;
	}
};

u32 node_count(const struct ebitmap *e)
{
	u32 n = 0;
	for (const struct ebitmap_node *node = e->node; node; node = node->next)
		n++;
	return n;
}

KTEST(sevarno_ebitmap, clearing_the_last_bit_of_a_node_unlinks_it)
{
	test_bitmap t;
	KT_ASSERT_EQ(t.set({5, 400, 800}), 0);
	KT_EXPECT_EQ(t.e.highbit, 1152u);
	KT_EXPECT_EQ(node_count(&t.e), 3u);
	// Clearing a bit that is not set, in no node, changes nothing.
	KT_EXPECT_EQ(ebitmap_set_bit(&t.e, 2000, 0), 0);
	KT_EXPECT_EQ(node_count(&t.e), 3u);
	// The middle node goes; highbit stays.
	KT_EXPECT_EQ(ebitmap_set_bit(&t.e, 400, 0), 0);
	KT_EXPECT_EQ(node_count(&t.e), 2u);
	KT_EXPECT_EQ(t.e.highbit, 1152u);
	// The last node goes: highbit drops to the previous node's end.
	KT_EXPECT_EQ(ebitmap_set_bit(&t.e, 800, 0), 0);
	KT_EXPECT_EQ(t.e.highbit, 384u);
	KT_EXPECT_EQ(ebitmap_get_bit(&t.e, 5), 1);
	KT_EXPECT_EQ(ebitmap_set_bit(&t.e, 5, 0), 0);
	KT_EXPECT_EQ(t.e.highbit, 0u);
	KT_EXPECT(t.e.node == nullptr);
}

KTEST(sevarno_ebitmap, bits_383_and_384_fall_in_two_nodes)
{
	test_bitmap t;
	KT_ASSERT_EQ(t.set({384, 383}), 0);
	KT_ASSERT_EQ(node_count(&t.e), 2u);
	KT_EXPECT_EQ(t.e.node->startbit, 0u);
	KT_EXPECT_EQ(t.e.node->next->startbit, 384u);
	KT_EXPECT_EQ(t.e.highbit, 768u);
	KT_EXPECT_EQ(ebitmap_get_bit(&t.e, 383), 1);
	KT_EXPECT_EQ(ebitmap_get_bit(&t.e, 384), 1);
	KT_EXPECT_EQ(ebitmap_get_bit(&t.e, 382), 0);
	KT_EXPECT_EQ(ebitmap_get_bit(&t.e, 385), 0);
	KT_EXPECT_EQ(ebitmap_get_bit(&t.e, 100000), 0);
	// A node between two others goes in its sorted place.
	KT_ASSERT_EQ(t.set({2000, 1000}), 0);
	u32 starts[] = {0, 384, 768, 1920};
	u32 i = 0;
	for (const struct ebitmap_node *n = t.e.node; n; n = n->next, i++) {
		KT_ASSERT(i < 4);
		KT_EXPECT_EQ(n->startbit, starts[i]);
	}
	KT_EXPECT_EQ(i, 4u);
	KT_EXPECT_EQ(t.e.highbit, 2304u);
}

KTEST(sevarno_ebitmap, bits_near_the_top_keep_the_high_bit_in_range)
{
	test_bitmap t;
	// The highest storable bit's node ends at 0xffffff00.
	KT_ASSERT_EQ(ebitmap_set_bit(&t.e, 0xfffffeffUL, 1), 0);
	KT_EXPECT_EQ(t.e.highbit, 0xffffff00u);
	KT_EXPECT_EQ(ebitmap_get_bit(&t.e, 0xfffffeffUL), 1);
	// A bit whose node would end past 32 bits is refused and changes nothing.
	const unsigned long refused[] = {0xffffff00UL, 0xffffffffUL, 0x100000000UL};
	for (unsigned long bit : refused) {
		KT_EXPECT_EQ(ebitmap_set_bit(&t.e, bit, 1), -EINVAL);
		KT_EXPECT_EQ(t.e.highbit, 0xffffff00u);
		KT_EXPECT_EQ(node_count(&t.e), 1u);
	}
	KT_EXPECT_EQ(ebitmap_get_bit(&t.e, 0xfffffeffUL), 1);
}

KTEST(sevarno_ebitmap, iteration_visits_set_bits_in_order)
{
	test_bitmap t;
	const u32 bits[] = {0, 63, 64, 383, 384, 1000, 1151};
	for (u32 b : bits)
		KT_ASSERT_EQ(ebitmap_set_bit(&t.e, b, 1), 0);
	u32 i = 0;
	struct ebitmap_node *n;
	for (unsigned int bit = ebitmap_start_positive(&t.e, &n); bit < ebitmap_length(&t.e);
	     bit = ebitmap_next_positive(&t.e, &n, bit)) {
		KT_ASSERT(i < sizeof(bits) / sizeof(bits[0]));
		KT_EXPECT_EQ(bit, bits[i]);
		i++;
	}
	KT_EXPECT_EQ(i, u32(sizeof(bits) / sizeof(bits[0])));

	test_bitmap empty;
	KT_EXPECT_EQ(ebitmap_start_positive(&empty.e, &n), 0u);
	KT_EXPECT_EQ(ebitmap_length(&empty.e), 0u);
}

KTEST(sevarno_ebitmap, compare_copy_and_contain)
{
	test_bitmap a, b, empty1, empty2;
	KT_EXPECT_EQ(ebitmap_cmp(&empty1.e, &empty2.e), 1);
	KT_ASSERT_EQ(a.set({1, 11, 500}), 0);
	KT_ASSERT_EQ(b.set({1, 11}), 0);
	KT_EXPECT_EQ(ebitmap_cmp(&a.e, &b.e), 0);

	test_bitmap copy;
	KT_ASSERT_EQ(ebitmap_cpy(&copy.e, &a.e), 0);
	KT_EXPECT_EQ(ebitmap_cmp(&copy.e, &a.e), 1);
	KT_EXPECT_EQ(copy.e.highbit, a.e.highbit);
	KT_EXPECT(copy.e.node != a.e.node);

	KT_EXPECT_EQ(ebitmap_contains(&a.e, &b.e, 0), 1);
	KT_EXPECT_EQ(ebitmap_contains(&b.e, &a.e, 0), 0);
	KT_EXPECT_EQ(ebitmap_contains(&a.e, &empty1.e, 0), 1);
	// e2 has bit 11 above last_e2bit 10 even though e1 holds it.
	KT_EXPECT_EQ(ebitmap_contains(&a.e, &b.e, 10), 0);
	KT_EXPECT_EQ(ebitmap_contains(&a.e, &b.e, 11), 1);
	// Same high bit, a bit e1 lacks.
	test_bitmap c;
	KT_ASSERT_EQ(c.set({2, 500}), 0);
	KT_EXPECT_EQ(ebitmap_contains(&a.e, &c.e, 0), 0);
	// e2 has a node e1 lacks.
	test_bitmap d, e;
	KT_ASSERT_EQ(d.set({1, 1000}), 0);
	KT_ASSERT_EQ(e.set({1, 500, 1000}), 0);
	KT_EXPECT_EQ(ebitmap_contains(&d.e, &e.e, 0), 0);
	KT_EXPECT_EQ(ebitmap_contains(&e.e, &d.e, 0), 1);
}

struct read_case {
	const char *what;
	u32 mapunit, highbit, count;
	u32 starts[3];
	u64 maps[3];
	u32 entries; // entries actually written (a truncated map has fewer)
	int rc;
	const char *message; // the error logged, or null
	u32 want_highbit;
	u32 want_nodes;
};

KTEST(sevarno_ebitmap, file_form_is_read_and_checked)
{
	const read_case cases[] = {
		{"high bit 0 reads empty whatever the count", 64, 0, 3, {}, {}, 0, 0, nullptr, 0, 0},
		{"high bit 1 rounds to a node", 64, 1, 1, {0}, {0x1}, 1, 0, nullptr, 384, 1},
		{"entry beyond the end", 64, 1, 1, {384}, {0x1}, 1, -EINVAL,
		 "SEVarno: ebitmap start bit (384) is beyond the end of the bitmap (320)", 0, 0},
		{"entries out of order", 64, 384, 2, {64, 0}, {1, 1}, 2, -EINVAL,
		 "SEVarno: ebitmap: start bit 0 comes after start bit 0", 0, 0},
		{"entries 0 and 64 share a node", 64, 384, 2, {0, 64}, {1, 2}, 2, 0, nullptr, 384, 1},
		{"entries in two nodes", 64, 800, 2, {0, 448}, {1, 4}, 2, 0, nullptr, 1152, 2},
		{"a later node below the current one", 64, 1152, 2, {448, 0}, {1, 1}, 2, -EINVAL,
		 "SEVarno: ebitmap: start bit 0 comes after start bit 384", 0, 0},
		{"wrong map unit", 32, 64, 0, {}, {}, 0, -EINVAL,
		 "SEVarno: ebitmap: map size 32 does not match my size 64 (high bit was 64)", 0, 0},
		{"misaligned start bit", 64, 384, 1, {32}, {1}, 1, -EINVAL,
		 "SEVarno: ebitmap start bit (32) is not a multiple of the map unit size (64)", 0, 0},
		{"truncated map", 64, 384, 2, {0}, {1}, 1, -EINVAL, "SEVarno: ebitmap: truncated map", 0, 0},
		{"zero maps are accepted", 64, 384, 1, {0}, {0}, 1, 0, nullptr, 384, 1},
	};
	for (const auto &c : cases) {
		data_ktest_image img;
		img.le32(c.mapunit).le32(c.highbit).le32(c.count);
		for (u32 i = 0; i < c.entries; i++)
			img.le32(c.starts[i]).le64(c.maps[i]);
		KT_ASSERT(!img.overflow);
		struct policy_file fp = img.cursor();
		unsigned long long seq = ktest_log_seq();
		test_bitmap t;
		int rc = ebitmap_read(&t.e, &fp);
		if (rc != c.rc)
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "read result", c.what, "");
		KT_EXPECT_EQ(rc, c.rc);
		KT_EXPECT_EQ(t.e.highbit, c.want_highbit);
		KT_EXPECT_EQ(node_count(&t.e), c.want_nodes);
		if (c.message)
			KT_EXPECT_EQ(ktest_log_records_since(seq, c.message), 1);
	}

	// A header cut short fails with the cursor's error and no message.
	data_ktest_image img;
	img.le32(64).le32(64);
	struct policy_file fp = img.cursor();
	unsigned long long seq = ktest_log_seq();
	test_bitmap t;
	KT_EXPECT_EQ(ebitmap_read(&t.e, &fp), -EINVAL);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SEVarno: ebitmap"), 0);

	// Entries 0 and 64 land in words 0 and 1 of one node.
	data_ktest_image two;
	two.le32(64).le32(128).le32(2).le32(0).le64(0x5).le32(64).le64(0x80);
	fp = two.cursor();
	test_bitmap u;
	KT_ASSERT_EQ(ebitmap_read(&u.e, &fp), 0);
	KT_EXPECT_EQ(fp.len, size_t(0));
	KT_EXPECT_EQ(ebitmap_get_bit(&u.e, 0), 1);
	KT_EXPECT_EQ(ebitmap_get_bit(&u.e, 2), 1);
	KT_EXPECT_EQ(ebitmap_get_bit(&u.e, 71), 1);
	KT_EXPECT_EQ(ebitmap_get_bit(&u.e, 1), 0);
}

KTEST(sevarno_ebitmap, writer_produces_the_minimal_form)
{
	test_bitmap t;
	KT_ASSERT_EQ(t.set({5}), 0);
	unsigned char out[64] = {};
	struct policy_file fp = {reinterpret_cast<char *>(out), sizeof(out)};
	KT_ASSERT_EQ(ebitmap_write(&t.e, &fp), 0);
	const unsigned char want[] = {
		64, 0, 0, 0, 64, 0, 0, 0, 1, 0, 0, 0, // unit, high bit, count
		0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, // start bit 0, map 0x20
	};
	KT_EXPECT_EQ(sizeof(out) - fp.len, sizeof(want));
	KT_EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);

	// A set spread over units and nodes reads back equal.
	test_bitmap big;
	KT_ASSERT_EQ(big.set({0, 63, 64, 200, 383, 384, 1000, 5000}), 0);
	unsigned char buf[256] = {};
	fp = {reinterpret_cast<char *>(buf), sizeof(buf)};
	KT_ASSERT_EQ(ebitmap_write(&big.e, &fp), 0);
	size_t written = sizeof(buf) - fp.len;
	// 0/63 share unit 0; 64, 200, 383, 384, 1000, 5000 each have their own.
	KT_EXPECT_EQ(written, size_t(12 + 7 * 12));
	struct policy_file in = {reinterpret_cast<char *>(buf), written};
	test_bitmap back;
	KT_ASSERT_EQ(ebitmap_read(&back.e, &in), 0);
	// The high bit read is the writer's rounded to a node: the sets hold
	// the same bits.
	KT_EXPECT_EQ(ebitmap_contains(&back.e, &big.e, 0), 1);
	KT_EXPECT_EQ(ebitmap_contains(&big.e, &back.e, 0), 1);

	// The empty set: unit, high bit 0, count 0.
	test_bitmap empty;
	unsigned char e[16] = {};
	fp = {reinterpret_cast<char *>(e), sizeof(e)};
	KT_ASSERT_EQ(ebitmap_write(&empty.e, &fp), 0);
	KT_EXPECT_EQ(sizeof(e) - fp.len, size_t(12));
	KT_EXPECT_EQ(e[0], 64);
	KT_EXPECT_EQ(e[4] | e[8], 0);
}

} // namespace
