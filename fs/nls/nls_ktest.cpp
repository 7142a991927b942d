// The character-set registry: names and aliases, double registration, and
// the fall-back to the built-in table.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/nls.h>

KTEST(nls, registry_by_name_and_alias)
{
	static struct nls_table table = {.charset = "ktest-cs", .alias = "ktest-alias"};
	KT_ASSERT_EQ(__register_nls(&table, nullptr), 0);
	// A refused second registration keeps the first owner.
	static struct module *const other = reinterpret_cast<struct module *>(&table);
	KT_EXPECT_EQ(__register_nls(&table, other), -EBUSY);
	KT_EXPECT(table.owner == nullptr);
	KT_EXPECT(load_nls("ktest-cs") == &table);
	struct nls_table *by_alias = load_nls("ktest-alias");
	KT_EXPECT(by_alias == &table);
	unload_nls(by_alias);
	unload_nls(&table);
	KT_EXPECT(load_nls("ktest-c") == nullptr);
	KT_EXPECT_EQ(unregister_nls(&table), 0);
	KT_EXPECT_EQ(unregister_nls(&table), -EINVAL);
	KT_EXPECT(table.next == nullptr);
	KT_EXPECT(load_nls("ktest-cs") == nullptr);
	unload_nls(nullptr);
}

KTEST(nls, default_falls_back_to_the_built_in_table)
{
	// No table "utf8" is registered, and none can be loaded.
	KT_EXPECT(load_nls_default() == &nls_default_table);
}
