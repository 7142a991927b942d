// The boot-parameter files over a made-up setup-data chain: the entry
// directories and their files are made in chain order, "type" and "data"
// read the entries, and reads of missing entries or past the payload are
// refused. The chain lives in a page marked reserved, as the loader's
// memory is, so that the files' own mappings of it are allowed.
#include <asm/bootparam.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/string.h>

#include "ksysfs_internal.h"

namespace {

// Two entries: type 5 with eight payload bytes, then type 0x2a, empty.
constexpr unsigned long second_entry = 0x100;
constexpr char payload[] = "ABCDEFGH";

struct ChainPage {
	struct page *page = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO);
	u64 saved_head = boot_params.hdr.setup_data;

	// second_at: where the first entry says the next one is; by default
	// in this page.
	explicit ChainPage(u64 second_at = 0)
	{
		if (!page)
			return;
		SetPageReserved(page);
		u8 *base = static_cast<u8 *>(page_address(page));
		const u64 pa = __pa(base);
		auto *first = reinterpret_cast<struct setup_data *>(base);
		first->next = second_at ? second_at : pa + second_entry;
		first->type = 5;
		first->len = sizeof(payload) - 1;
		memcpy(base + sizeof(*first), payload, first->len);
		auto *second = reinterpret_cast<struct setup_data *>(base + second_entry);
		second->next = 0;
		second->type = 0x2a;
		second->len = 0;
		boot_params.hdr.setup_data = pa;
	}
	ChainPage(const ChainPage &) = delete;
	ChainPage &operator=(const ChainPage &) = delete;
	~ChainPage()
	{
		boot_params.hdr.setup_data = saved_head;
		if (!page)
			return;
		ClearPageReserved(page);
		__free_page(page);
	}
};

// The directory child of kn named name, with its kobject, or null.
struct kobject *child_kobject(struct kernfs_node *kn, const char *name)
{
	struct kernfs_node *child = kernfs_find_and_get(kn, name);
	if (!child)
		return nullptr;
	auto *kobj = static_cast<struct kobject *>(child->priv);
	kernfs_put(child);
	return kobj;
}

bool has_child(struct kobject *kobj, const char *name)
{
	struct kernfs_node *child = kernfs_find_and_get(kobj->sd, name);
	if (child)
		kernfs_put(child);
	return child != nullptr;
}

} // namespace

KTEST(boot_params_sysfs, setup_data_chain_shows_one_directory_per_entry)
{
	ChainPage chain;
	KT_ASSERT(chain.page);
	struct kobject *parent = kobject_create_and_add("boot_params_ktest", kernel_kobj);
	KT_ASSERT(parent);
	KT_ASSERT_EQ(boot_params_sysfs::create_files(parent), 0);

	struct kobject *dir = child_kobject(parent->sd, "boot_params");
	KT_ASSERT(dir);
	KT_EXPECT(has_child(dir, "version"));
	KT_EXPECT(has_child(dir, "data"));
	struct kobject *setup = child_kobject(dir->sd, "setup_data");
	KT_ASSERT(setup);
	struct kobject *first = child_kobject(setup->sd, "0");
	struct kobject *second = child_kobject(setup->sd, "1");
	KT_ASSERT(first && second);
	KT_EXPECT(!has_child(setup, "2"));
	KT_EXPECT(has_child(first, "type") && has_child(first, "data"));

	char buf[64] = {};
	KT_EXPECT_EQ(boot_params_sysfs::type_show(first, nullptr, buf), 4);
	KT_EXPECT_STREQ(buf, "0x5\n");
	KT_EXPECT_EQ(boot_params_sysfs::type_show(second, nullptr, buf), 5);
	KT_EXPECT_STREQ(buf, "0x2a\n");

	struct Read {
		struct kobject *node;
		loff_t off;
		size_t count;
		ssize_t result;
		const char *bytes;
	};
	const Read reads[] = {
		{first, 0, 64, 8, "ABCDEFGH"},
		{first, 3, 2, 2, "DE"},
		{first, 6, 64, 2, "GH"},
		{first, 8, 64, 0, ""}, // at the end: nothing
		{first, 9, 64, -EINVAL, ""},
		{second, 0, 64, 0, ""},
	};
	for (const Read &r : reads) {
		memset(buf, 0, sizeof(buf));
		KT_EXPECT_EQ(boot_params_sysfs::setup_data_data_read(nullptr, r.node, nullptr, buf, r.off, r.count),
			     r.result);
		if (r.result > 0)
			KT_EXPECT_EQ(memcmp(buf, r.bytes, static_cast<size_t>(r.result)), 0);
	}

	// A directory whose name is no number, or names an entry past the
	// chain's end.
	struct kobject *not_a_number = kobject_create_and_add("x", parent);
	struct kobject *past_end = kobject_create_and_add("5", parent);
	KT_ASSERT(not_a_number && past_end);
	KT_EXPECT_EQ(boot_params_sysfs::type_show(not_a_number, nullptr, buf), -EINVAL);
	KT_EXPECT_EQ(boot_params_sysfs::type_show(past_end, nullptr, buf), -EINVAL);
	KT_EXPECT_EQ(boot_params_sysfs::setup_data_data_read(nullptr, past_end, nullptr, buf, 0, 8), -EINVAL);

	kobject_put(past_end);
	kobject_put(not_a_number);
	kobject_put(second);
	kobject_put(first);
	kobject_put(setup);
	kobject_put(dir);
	kobject_put(parent);
}

// The second entry's header lies in RAM in use, which may not be mapped:
// the walk fails and neither directory is left.
KTEST(boot_params_sysfs, unreadable_chain_leaves_no_directories)
{
	struct page *in_use = alloc_page(GFP_KERNEL);
	KT_ASSERT(in_use);
	{
		ChainPage chain(__pa(page_address(in_use)));
		KT_ASSERT(chain.page);
		struct kobject *parent = kobject_create_and_add("boot_params_ktest", kernel_kobj);
		KT_ASSERT(parent);
		KT_EXPECT_EQ(boot_params_sysfs::create_files(parent), -ENOMEM);
		KT_EXPECT(!has_child(parent, "boot_params"));
		kobject_put(parent);
	}
	__free_page(in_use);
}
