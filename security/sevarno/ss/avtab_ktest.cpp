// The access vector table in the kernel: bucket sizing, unique and
// duplicate-keeping inserts in (source, target, class) order, lookups and
// their continuation, and both rule forms of the policy file from crafted
// bytes, with the table form written back and read again.
#include <varno/ktest.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "avtab.h"
#include "data_ktest_image.h"
#include "policydb.h"

namespace {

// A table whose nodes come from the node cache, destroyed with the test.
struct test_avtab {
	struct avtab a;
	test_avtab()
	{
		avtab_cache_init();
		avtab_init(&a);
	}
	~test_avtab() { avtab_destroy(&a); }
};

// A policy with 5 types and 3 classes in the given format version; only
// what the rule reader looks at is set.
struct test_policy {
	struct policydb p;
	explicit test_policy(unsigned int version)
	{
		memset(&p, 0, sizeof(p));
		p.policyvers = version;
		p.symtab[SYM_TYPES].nprim = 5;
		p.symtab[SYM_CLASSES].nprim = 3;
	}
};

struct avtab_key key_of(u16 s, u16 t, u16 c, u16 specified)
{
	return {s, t, c, specified};
}

KTEST(sevarno_avtab, buckets_are_sized_for_the_rules)
{
	test_avtab t;
	KT_ASSERT_EQ(avtab_alloc(&t.a, 3), 0);
	KT_EXPECT_EQ(t.a.nslot, 4u);
	KT_EXPECT_EQ(t.a.mask, 3);
	avtab_destroy(&t.a);
	KT_EXPECT_EQ(t.a.nslot, 0u);
	KT_EXPECT_EQ(t.a.mask, 0);
	KT_EXPECT(t.a.htable == nullptr);
	KT_ASSERT_EQ(avtab_alloc(&t.a, 0), 0);
	KT_EXPECT_EQ(t.a.nslot, 0u);
	struct avtab_key k = key_of(1, 1, 1, AVTAB_ALLOWED);
	struct avtab_datum d = {1};
	KT_EXPECT_EQ(avtab_insert(&t.a, &k, &d), -EINVAL);
	KT_EXPECT(avtab_insert_nonunique(&t.a, &k, &d) == nullptr);
	KT_EXPECT(avtab_search(&t.a, &k) == nullptr);
	avtab_destroy(nullptr);
}

KTEST(sevarno_avtab, unique_insert_refuses_overlapping_kinds)
{
	test_avtab t;
	KT_ASSERT_EQ(avtab_alloc(&t.a, 1), 0); // 2 buckets: chains hold several keys
	struct {
		u16 s, t, c, specified;
		u32 data;
		int rc;
	} inserts[] = {
		{2, 2, 2, AVTAB_ALLOWED, 0x1, 0},
		{1, 1, 2, AVTAB_ALLOWED, 0x2, 0},
		{1, 1, 2, AVTAB_AUDITALLOW, 0x4, 0},
		{1, 1, 2, AVTAB_ALLOWED | AVTAB_ENABLED, 0x8, -EEXIST},
		{1, 2, 2, AVTAB_TRANSITION, 3, 0},
		{1, 1, 4, AVTAB_ALLOWED, 0x10, 0},
	};
	for (auto &i : inserts) {
		struct avtab_key k = key_of(i.s, i.t, i.c, i.specified);
		struct avtab_datum d = {i.data};
		KT_EXPECT_EQ(avtab_insert(&t.a, &k, &d), i.rc);
	}
	KT_EXPECT_EQ(t.a.nel, 5u);

	// Every chain is in (source, target, class) order.
	for (u32 b = 0; b < t.a.nslot; b++) {
		for (struct avtab_node *n = t.a.htable[b]; n && n->next; n = n->next) {
			const struct avtab_key &x = n->key, &y = n->next->key;
			KT_EXPECT(avtab_key_order(x.source_type, x.target_type, x.target_class,
						  y.source_type, y.target_type, y.target_class) <= 0);
		}
	}

	struct avtab_key k = key_of(1, 1, 2, AVTAB_ALLOWED);
	struct avtab_datum *d = avtab_search(&t.a, &k);
	KT_ASSERT(d);
	KT_EXPECT_EQ(d->data, 0x2u);
	k.specified = AVTAB_AV;
	struct avtab_node *n = avtab_search_node(&t.a, &k);
	KT_ASSERT(n);
	struct avtab_node *m = avtab_search_node_next(n, AVTAB_AV);
	KT_ASSERT(m);
	KT_EXPECT(n->key.specified != m->key.specified);
	KT_EXPECT(avtab_search_node_next(m, AVTAB_AV) == nullptr);
	k.specified = AVTAB_AUDITDENY;
	KT_EXPECT(avtab_search(&t.a, &k) == nullptr);
	k = key_of(3, 3, 3, AVTAB_AV);
	KT_EXPECT(avtab_search(&t.a, &k) == nullptr);
}

KTEST(sevarno_avtab, nonunique_insert_goes_before_its_equal)
{
	test_avtab t;
	KT_ASSERT_EQ(avtab_alloc(&t.a, 4), 0);
	struct avtab_key k = key_of(1, 2, 3, AVTAB_TRANSITION);
	struct avtab_datum first = {4}, second = {5};
	struct avtab_node *n1 = avtab_insert_nonunique(&t.a, &k, &first);
	struct avtab_node *n2 = avtab_insert_nonunique(&t.a, &k, &second);
	KT_ASSERT(n1 && n2);
	KT_EXPECT(n2->next == n1);
	KT_EXPECT(avtab_search_node(&t.a, &k) == n2);
	KT_EXPECT(avtab_search_node_next(n2, AVTAB_TRANSITION) == n1);
	KT_EXPECT(avtab_search_node_next(n1, AVTAB_TRANSITION) == nullptr);
	KT_EXPECT_EQ(t.a.nel, 2u);
}

struct item_case {
	const char *what;
	unsigned int version;
	u32 words[9];
	u32 nwords;  // old form: u32 words; new form: the rule below
	u16 rule[4]; // new form: source, target, class, specified
	u32 data;
	int rc;
	const char *message;
	u32 inserted;
};

KTEST(sevarno_avtab, rule_items_are_read_and_checked)
{
	const item_case cases[] = {
		{"new form, two kinds", 29, {}, 0, {1, 2, 1, 0x0003}, 1, -EINVAL,
		 "SEVarno:  avtab:  more than one specifier", 0},
		{"new form, no kind", 29, {}, 0, {1, 2, 1, 0x8000}, 1, -EINVAL,
		 "SEVarno:  avtab:  more than one specifier", 0},
		{"new form, enabled allow", 29, {}, 0, {1, 2, 1, 0x8001}, 7, 0, nullptr, 1},
		{"new form, type 0", 29, {}, 0, {0, 2, 1, 0x0001}, 1, -EINVAL,
		 "SEVarno: avtab: invalid type or class", 0},
		{"new form, class 4", 29, {}, 0, {1, 2, 4, 0x0001}, 1, -EINVAL,
		 "SEVarno: avtab: invalid type or class", 0},
		{"new form, new type 6", 29, {}, 0, {1, 2, 1, 0x0010}, 6, -EINVAL,
		 "SEVarno: avtab: invalid type", 0},
		{"new form, transition", 29, {}, 0, {1, 2, 1, 0x0010}, 5, 0, nullptr, 1},
		{"old form, allow and audit-deny", 19, {6, 1, 2, 1, 0x80000005U, 0x11, 0x22}, 7, {}, 0, 0,
		 nullptr, 2},
		{"old form, one kind but six items", 19, {6, 1, 2, 1, 0x1, 0x11, 0x22}, 7, {}, 0, -EINVAL,
		 "SEVarno: avtab: entry only had 6 items, expected 5", 1},
		{"old form, overflow", 19, {8}, 1, {}, 0, -EINVAL, "SEVarno: avtab: entry overflow", 0},
		{"old form, wide source", 19, {5, 0x10000, 2, 1, 1, 0}, 6, {}, 0, -EINVAL,
		 "SEVarno: avtab: truncated source type", 0},
		{"old form, wide target", 19, {5, 1, 0x10000, 1, 1, 0}, 6, {}, 0, -EINVAL,
		 "SEVarno: avtab: truncated target type", 0},
		{"old form, wide class", 19, {5, 1, 2, 0x10000, 1, 0}, 6, {}, 0, -EINVAL,
		 "SEVarno: avtab: truncated target class", 0},
		{"old form, null entry", 19, {5, 1, 2, 1, 0x80000000U, 0}, 6, {}, 0, -EINVAL,
		 "SEVarno: avtab: null entry", 0},
		{"old form, both kinds", 19, {6, 1, 2, 1, 0x11, 1, 2}, 7, {}, 0, -EINVAL,
		 "SEVarno: avtab: entry has both access vectors and types", 0},
		{"old form, truncated", 19, {5, 1, 2}, 3, {}, 0, -EINVAL, "SEVarno: avtab: truncated entry", 0},
		{"old form, shorter than its header", 19, {2, 1, 2}, 3, {}, 0, -EINVAL,
		 "SEVarno: avtab: null entry", 0},
	};
	for (const auto &c : cases) {
		test_policy pol(c.version);
		test_avtab t;
		KT_ASSERT_EQ(avtab_alloc(&t.a, 8), 0);
		data_ktest_image img;
		if (c.version >= POLICYDB_VERSION_AVTAB)
			img.rule(c.rule[0], c.rule[1], c.rule[2], c.rule[3], c.data);
		else
			for (u32 i = 0; i < c.nwords; i++)
				img.le32(c.words[i]);
		struct policy_file fp = img.cursor();
		unsigned long long seq = ktest_log_seq();
		int rc = avtab_read_item(&t.a, &fp, &pol.p, avtab_insertf, nullptr);
		if (rc != c.rc || t.a.nel != c.inserted)
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "item", c.what, "");
		KT_EXPECT_EQ(rc, c.rc);
		KT_EXPECT_EQ(t.a.nel, c.inserted);
		if (c.message)
			KT_EXPECT_EQ(ktest_log_records_since(seq, c.message), 1);
	}

	// The new form keeps the enabled bit as read.
	{
		test_policy pol(29);
		test_avtab t;
		KT_ASSERT_EQ(avtab_alloc(&t.a, 1), 0);
		data_ktest_image img;
		img.rule(1, 2, 1, 0x8001, 7);
		struct policy_file fp = img.cursor();
		KT_ASSERT_EQ(avtab_read_item(&t.a, &fp, &pol.p, avtab_insertf, nullptr), 0);
		struct avtab_key k = key_of(1, 2, 1, AVTAB_ALLOWED);
		struct avtab_node *n = avtab_search_node(&t.a, &k);
		KT_ASSERT(n);
		KT_EXPECT_EQ(n->key.specified, 0x8001);
		KT_EXPECT_EQ(n->datum.data, 7u);
	}
	// The old form's rules carry 0x8000 when bit 31 was set, with their data
	// in kind order.
	{
		test_policy pol(19);
		test_avtab t;
		KT_ASSERT_EQ(avtab_alloc(&t.a, 2), 0);
		data_ktest_image img;
		img.le32(6).le32(1).le32(2).le32(1).le32(0x80000005U).le32(0x11).le32(0x22);
		struct policy_file fp = img.cursor();
		KT_ASSERT_EQ(avtab_read_item(&t.a, &fp, &pol.p, avtab_insertf, nullptr), 0);
		struct avtab_key k = key_of(1, 2, 1, AVTAB_ALLOWED);
		struct avtab_node *allowed = avtab_search_node(&t.a, &k);
		k.specified = AVTAB_AUDITDENY;
		struct avtab_node *auditdeny = avtab_search_node(&t.a, &k);
		KT_ASSERT(allowed && auditdeny);
		KT_EXPECT_EQ(allowed->key.specified, 0x8001);
		KT_EXPECT_EQ(allowed->datum.data, 0x11u);
		KT_EXPECT_EQ(auditdeny->key.specified, 0x8004);
		KT_EXPECT_EQ(auditdeny->datum.data, 0x22u);
	}
}

KTEST(sevarno_avtab, tables_are_read_and_written)
{
	test_policy pol(29);
	{
		// Two allowed rules for one key.
		test_avtab t;
		data_ktest_image img;
		img.le32(2).rule(1, 2, 1, AVTAB_ALLOWED, 1).rule(1, 2, 1, AVTAB_ALLOWED, 2);
		struct policy_file fp = img.cursor();
		unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(avtab_read(&t.a, &fp, &pol.p), -EEXIST);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "SEVarno: avtab: duplicate entry"), 1);
		KT_EXPECT(t.a.htable == nullptr);
		KT_EXPECT_EQ(t.a.nel, 0u);
	}
	{
		test_avtab t;
		data_ktest_image img;
		img.le32(0);
		struct policy_file fp = img.cursor();
		unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(avtab_read(&t.a, &fp, &pol.p), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "SEVarno: avtab: table is empty"), 1);
	}
	{
		test_avtab t;
		data_ktest_image img;
		img.le16(1);
		struct policy_file fp = img.cursor();
		unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(avtab_read(&t.a, &fp, &pol.p), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "SEVarno: avtab: truncated table"), 1);
	}
	{
		// Read, write, read again: the same rules (in hash order).
		test_avtab t;
		data_ktest_image img;
		img.le32(4)
			.rule(1, 2, 1, AVTAB_ALLOWED, 0x7)
			.rule(1, 2, 1, AVTAB_AUDITDENY, 0x3)
			.rule(5, 5, 3, AVTAB_TRANSITION, 4)
			.rule(2, 1, 2, AVTAB_AUDITALLOW | AVTAB_ENABLED, 0x1);
		struct policy_file fp = img.cursor();
		KT_ASSERT_EQ(avtab_read(&t.a, &fp, &pol.p), 0);
		KT_EXPECT_EQ(t.a.nel, 4u);
		KT_EXPECT_EQ(t.a.nslot, 2u);

		unsigned char out[128] = {};
		struct policy_file wp = {reinterpret_cast<char *>(out), sizeof(out)};
		KT_ASSERT_EQ(avtab_write(&pol.p, &t.a, &wp), 0);
		KT_EXPECT_EQ(sizeof(out) - wp.len, img.len);

		test_avtab back;
		struct policy_file rp = {reinterpret_cast<char *>(out), sizeof(out) - wp.len};
		KT_ASSERT_EQ(avtab_read(&back.a, &rp, &pol.p), 0);
		KT_EXPECT_EQ(back.a.nel, 4u);
		struct avtab_key k = key_of(2, 1, 2, AVTAB_AUDITALLOW);
		struct avtab_node *n = avtab_search_node(&back.a, &k);
		KT_ASSERT(n);
		KT_EXPECT_EQ(n->key.specified, AVTAB_AUDITALLOW | AVTAB_ENABLED);
		k = key_of(5, 5, 3, AVTAB_TYPE);
		struct avtab_datum *d = avtab_search(&back.a, &k);
		KT_ASSERT(d);
		KT_EXPECT_EQ(d->data, 4u);
	}
}

} // namespace
