// The security server's hash and symbol tables in the kernel: sorted
// chains without duplicates, lookups, a map that stops at the first
// non-zero result, the full-table limit and the name hash.
#include <varno/ktest.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "hashtab.h"
#include "symtab.h"

namespace {

// Every key in one bucket, so the chain order shows.
u32 one_bucket(struct hashtab *, const void *)
{
	return 0;
}

int by_name(struct hashtab *, const void *k1, const void *k2)
{
	return strcmp(static_cast<const char *>(k1), static_cast<const char *>(k2));
}

struct test_table {
	struct hashtab *h;
	explicit test_table(u32 size) : h(hashtab_create(one_bucket, by_name, size)) {}
	~test_table() { hashtab_destroy(h); }
};

char key_a[] = "a", key_b[] = "b", key_c[] = "c", key_b2[] = "b";
int datum_a = 1, datum_b = 2, datum_c = 3;

KTEST(sevarno_hashtab, chains_stay_sorted_and_refuse_duplicates)
{
	test_table t(4);
	KT_ASSERT(t.h);
	KT_ASSERT_EQ(hashtab_insert(t.h, key_b, &datum_b), 0);
	KT_ASSERT_EQ(hashtab_insert(t.h, key_a, &datum_a), 0);
	KT_ASSERT_EQ(hashtab_insert(t.h, key_c, &datum_c), 0);
	KT_EXPECT_EQ(hashtab_insert(t.h, key_b2, &datum_a), -EEXIST);
	KT_EXPECT_EQ(t.h->nel, 3u);

	const char *want[] = {"a", "b", "c"};
	u32 i = 0;
	for (struct hashtab_node *n = t.h->htable[0]; n; n = n->next, i++) {
		KT_ASSERT(i < 3);
		KT_EXPECT_STREQ(static_cast<const char *>(n->key), want[i]);
	}
	KT_EXPECT_EQ(i, 3u);

	KT_EXPECT(hashtab_search(t.h, "b") == &datum_b);
	KT_EXPECT(hashtab_search(t.h, "c") == &datum_c);
	KT_EXPECT(hashtab_search(t.h, "bb") == nullptr);
	KT_EXPECT(hashtab_search(t.h, "0") == nullptr);
	KT_EXPECT(hashtab_search(nullptr, "a") == nullptr);

	struct hashtab_info info;
	hashtab_stat(t.h, &info);
	KT_EXPECT_EQ(info.slots_used, 1u);
	KT_EXPECT_EQ(info.max_chain_len, 3u);
}

KTEST(sevarno_hashtab, map_stops_at_the_first_nonzero_result)
{
	test_table t(4);
	KT_ASSERT(t.h);
	KT_ASSERT_EQ(hashtab_insert(t.h, key_a, &datum_a), 0);
	KT_ASSERT_EQ(hashtab_insert(t.h, key_b, &datum_b), 0);
	KT_ASSERT_EQ(hashtab_insert(t.h, key_c, &datum_c), 0);
	struct visit {
		int seen;
		int stop_at;
	} v = {0, 2};
	int rc = hashtab_map(
		t.h,
		[](void *, void *d, void *args) {
			auto *v = static_cast<visit *>(args);
			v->seen++;
			return *static_cast<int *>(d) == v->stop_at ? 42 : 0;
		},
		&v);
	KT_EXPECT_EQ(rc, 42);
	KT_EXPECT_EQ(v.seen, 2);
	KT_EXPECT_EQ(hashtab_map(nullptr, [](void *, void *, void *) { return 1; }, nullptr), 0);
}

KTEST(sevarno_hashtab, full_or_missing_tables_refuse_inserts)
{
	KT_EXPECT_EQ(hashtab_insert(nullptr, key_a, &datum_a), -EINVAL);
	test_table t(2);
	KT_ASSERT(t.h);
	t.h->nel = HASHTAB_MAX_NODES;
	KT_EXPECT_EQ(hashtab_insert(t.h, key_a, &datum_a), -EINVAL);
	t.h->nel = 0;
	KT_EXPECT_EQ(hashtab_insert(t.h, key_a, &datum_a), 0);
}

KTEST(sevarno_hashtab, symbol_tables_hash_names)
{
	struct symtab s;
	KT_ASSERT_EQ(symtab_init(&s, 16), 0);
	KT_EXPECT_EQ(s.nprim, 0u);
	KT_EXPECT_EQ(symhash(s.table, "\x80"), 0u);
	KT_EXPECT_EQ(symhash(s.table, ""), 0u);
	KT_EXPECT_EQ(symhash(s.table, "ab"), 2u);
	char user_t[] = "user_t", system_t[] = "system_t";
	KT_EXPECT_EQ(hashtab_insert(s.table, user_t, &datum_a), 0);
	KT_EXPECT_EQ(hashtab_insert(s.table, system_t, &datum_b), 0);
	KT_EXPECT(hashtab_search(s.table, "user_t") == &datum_a);
	KT_EXPECT(hashtab_search(s.table, "system_t") == &datum_b);
	KT_EXPECT(symcmp(s.table, "a", "b") < 0);
	hashtab_destroy(s.table);
}

} // namespace
