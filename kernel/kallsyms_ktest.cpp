// The image's symbol table: addresses to names and back, sizes, aliases,
// the ends of the covered ranges, and the formats built on it.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
// Two aliases of one place, and a function right after them.
void ktest_kallsyms_alias_a(void);
void ktest_kallsyms_alias_b(void);
void ktest_kallsyms_next(void);
}

asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl ktest_kallsyms_alias_a, ktest_kallsyms_alias_b, ktest_kallsyms_next\n"
    "ktest_kallsyms_alias_a:\n"
    "ktest_kallsyms_alias_b:\n"
    "\tnop\n\tnop\n\tnop\n\tret\n"
    "ktest_kallsyms_next:\n"
    "\tret\n"
    ".popsection\n");

namespace {

unsigned long addr_of(void (*fn)(void))
{
	return reinterpret_cast<unsigned long>(fn);
}

} // namespace

KTEST(kallsyms, address_to_name_size_and_offset)
{
	char name[KSYM_NAME_LEN];
	unsigned long size = 0, offset = 0;
	char *modname = reinterpret_cast<char *>(1);
	unsigned long a = addr_of(ktest_kallsyms_alias_a);

	const char *found = kallsyms_lookup(a + 2, &size, &offset, &modname, name);
	KT_EXPECT(found == name);
	// The first of two aliases in table order.
	KT_EXPECT(!strcmp(name, "ktest_kallsyms_alias_a") || !strcmp(name, "ktest_kallsyms_alias_b"));
	KT_EXPECT_EQ(size, 4UL);
	KT_EXPECT_EQ(offset, 2UL);
	KT_EXPECT(modname == nullptr);

	KT_EXPECT_EQ(lookup_symbol_name(addr_of(ktest_kallsyms_next), name), 0);
	KT_EXPECT_STREQ(name, "ktest_kallsyms_next");

	// A C++ function reads as the source spells it.
	KT_EXPECT_EQ(lookup_symbol_name(reinterpret_cast<unsigned long>(&kallsyms_lookup), name), 0);
	KT_EXPECT_STREQ(name, "kallsyms_lookup");
}

KTEST(kallsyms, name_to_address_round_trip)
{
	KT_EXPECT_EQ(kallsyms_lookup_name("ktest_kallsyms_next"), addr_of(ktest_kallsyms_next));
	KT_EXPECT_EQ(kallsyms_lookup_name("sprint_symbol"),
		     reinterpret_cast<unsigned long>(&sprint_symbol));
	KT_EXPECT_EQ(kallsyms_lookup_name("no_such_symbol_anywhere"), 0UL);
	// Only the whole name matches: not a prefix of it, nor more than it.
	static const char *const near_names[] = {"sprint_symbo", "sprint_symbolx", "sprint_", ""};
	for (const char *near : near_names)
		KT_EXPECT_EQ(kallsyms_lookup_name(near), 0UL);
}

// _etext itself is an image address; one byte past it is not, and gives
// -ERANGE (no module holds it).
KTEST(kallsyms, ends_of_the_text)
{
	char name[KSYM_NAME_LEN];
	unsigned long end = reinterpret_cast<unsigned long>(_etext);
	KT_EXPECT(is_ksym_addr(end));
	KT_EXPECT(!is_ksym_addr(end + 1));
	KT_EXPECT_EQ(lookup_symbol_name(end + 1, name), -ERANGE);
	KT_EXPECT_EQ(name[0], '\0');
	KT_EXPECT(is_ksym_addr(reinterpret_cast<unsigned long>(_sinittext)));
	KT_EXPECT(!is_ksym_addr(reinterpret_cast<unsigned long>(_sdata)));
}

// The vsyscall page counts as image text, and only that page.
KTEST(kallsyms, vsyscall_page_is_an_image_address)
{
	KT_EXPECT(is_ksym_addr(0xffffffffff600000UL));
	KT_EXPECT(is_ksym_addr(0xffffffffff600fffUL));
	KT_EXPECT(!is_ksym_addr(0xffffffffff601000UL));
	KT_EXPECT(!is_ksym_addr(0xffffffffff5fffffUL));
}

KTEST(kallsyms, formats)
{
	char buf[KSYM_SYMBOL_LEN];
	unsigned long next = addr_of(ktest_kallsyms_next);

	// The size runs to the next symbol, past any padding.
	sprint_symbol(buf, next);
	KT_EXPECT(!strncmp(buf, "ktest_kallsyms_next+0x0/0x", 26));
	sprint_symbol_no_offset(buf, next);
	KT_EXPECT_STREQ(buf, "ktest_kallsyms_next");
	// The first byte of a function, as a return address, belongs to the
	// call at the end of the function before it.
	sprint_backtrace(buf, next);
	KT_EXPECT(!strncmp(buf, "ktest_kallsyms_alias_", 21));
	KT_EXPECT(strstr(buf, "+0x4/0x4") != nullptr);
	// An address no table holds prints as itself.
	sprint_symbol(buf, 0x1234);
	KT_EXPECT_STREQ(buf, "0x1234");

	snprintf(buf, sizeof(buf), "%pS", reinterpret_cast<void *>(next + 1));
	KT_EXPECT(!strncmp(buf, "ktest_kallsyms_next+0x1/0x", 26));
	snprintf(buf, sizeof(buf), "%pf", reinterpret_cast<void *>(next));
	KT_EXPECT_STREQ(buf, "ktest_kallsyms_next");
}

KTEST(kallsyms, walk_over_every_symbol)
{
	struct walk {
		unsigned long count;
		unsigned long last;
		bool sorted;
		bool seen_next;
	} w = {0, 0, true, false};
	int ret = kallsyms_on_each_symbol(
		[](void *data, const char *name, struct module *mod, unsigned long addr) {
			auto *w = static_cast<walk *>(data);
			if (addr < w->last || mod)
				w->sorted = false;
			w->last = addr;
			w->count++;
			if (!strcmp(name, "ktest_kallsyms_next"))
				w->seen_next = true;
			return 0;
		},
		&w);
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT(w.count > 1000);
	KT_EXPECT(w.sorted);
	KT_EXPECT(w.seen_next);
	// A callback's non-zero result ends the walk with that result.
	ret = kallsyms_on_each_symbol(
		[](void *, const char *, struct module *, unsigned long) { return 7; }, nullptr);
	KT_EXPECT_EQ(ret, 7);
}

// Every entry of the table, found again by its address: the lookup lands
// on it (or on an alias at the same address) at offset 0, so the names,
// their compression and the markers agree with the addresses.
KTEST(kallsyms, every_symbol_is_found_at_its_address)
{
	struct check {
		unsigned long count;
		unsigned long bad;
	} c = {0, 0};
	kallsyms_on_each_symbol(
		[](void *data, const char *name, struct module *, unsigned long addr) {
			auto *c = static_cast<check *>(data);
			char found[KSYM_NAME_LEN];
			unsigned long size, offset;
			c->count++;
			if (!kallsyms_lookup(addr, &size, &offset, nullptr, found) || offset != 0 ||
			    kallsyms_lookup_size_offset(addr, nullptr, nullptr) < 0)
				c->bad++;
			else if (strcmp(found, name) != 0 && kallsyms_lookup_name(found) != addr)
				c->bad++;
			return 0;
		},
		&c);
	KT_EXPECT(c.count > 1000);
	KT_EXPECT_EQ(c.bad, 0UL);
}
