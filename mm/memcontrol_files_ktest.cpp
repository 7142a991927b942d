// Memory control groups going away from inside: a group removed while one
// of its pages is off the LRU lists (isolated, as reclaim or migration
// hold it) hands every other page to its parent at once and keeps trying
// until the last one is back, so that no charge is left behind.
//
// The case mounts the memory hierarchy on a directory of the start-up root
// and makes and removes its group through the file system, as user space
// would; it runs only with the controller switched on.
#include <uapi/varno/fcntl.h>
#include <varno/cgroup.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/gfp.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_files.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/page_cgroup.h>
#include <varno/rcupdate.h>
#include <varno/res_counter.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include "memcontrol_internal.h"

namespace {


char dir[] = "/ktest_memcg";
char group[] = "/ktest_memcg/g";
char cgroup_type[] = "cgroup";
char memory_option[] = "memory";
constexpr int nr_pages = 8;

// The memory hierarchy, mounted for the case.
struct MemoryHierarchy {
	long made = -1;
	long mounted = -1;
	MemoryHierarchy()
	{
		made = sys_mkdir(dir, 0755);
		if (made == 0)
			mounted = sys_mount(cgroup_type, dir, cgroup_type, 0, memory_option);
	}
	~MemoryHierarchy()
	{
		flush_delayed_fput();
		if (mounted == 0)
			sys_umount(dir, 0);
		sys_rmdir(dir);
	}
};

// The group of a directory just below the root, referenced.
struct mem_cgroup *child_named(const char *name)
{
	RcuReadGuard rcu;
	struct cgroup_subsys_state *pos = nullptr;
	while ((pos = css_next_child(pos, &root_mem_cgroup->css))) {
		if (!strcmp(pos->cgroup->kn->name, name) && css_tryget_online(pos))
			return mem_cgroup_from_css(pos);
	}
	return nullptr;
}

struct mem_cgroup *owner_of(struct page *page)
{
	struct page_cgroup *pc = lookup_page_cgroup(page);
	return PageCgroupUsed(pc) ? READ_ONCE(pc->mem_cgroup) : nullptr;
}

} // namespace

KTEST(memcg_files, a_group_removed_with_a_page_in_flight_hands_every_page_to_its_parent)
{
	if (mem_cgroup_disabled())
		KT_SKIP("the memory controller is off (cgroup_enable=memory)");
	KtestPrivateFiles files;
	KernelAddrLimitGuard kernel_paths;
	MemoryHierarchy h;
	KT_ASSERT_EQ(h.made, 0L);
	KT_ASSERT_EQ(h.mounted, 0L);
	KT_ASSERT_EQ(sys_mkdir(group, 0755), 0L);
	struct mem_cgroup *memcg = child_named("g");
	KT_ASSERT(memcg);

	struct page *pages[nr_pages] = {};
	int charged = 0;
	for (; charged < nr_pages; charged++) {
		pages[charged] = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!pages[charged])
			break;
		if (mem_cgroup_try_charge(memcg, GFP_KERNEL, 1, false)) {
			__free_page(pages[charged]);
			break;
		}
		__mem_cgroup_commit_charge(memcg, pages[charged], 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
		lru_cache_add_file(pages[charged]);
	}
	lru_add_drain_all();
	KT_EXPECT_EQ(charged, nr_pages);
	// Charges come in batches: the group holds at least its pages.
	KT_EXPECT(res_counter_read_u64(&memcg->res, RES_USAGE) >= static_cast<u64>(charged) * PAGE_SIZE);

	// One page is off the lists while the group goes.
	const bool in_flight = charged > 0 && isolate_lru_page(pages[0]) == 0;
	KT_EXPECT(in_flight);
	KT_EXPECT_EQ(sys_rmdir(group), 0L);

	// The pages on the lists move to the parent (the root) at once.
	ktest_wait_until([&] {
		for (int i = 1; i < charged; i++)
			if (owner_of(pages[i]) != root_mem_cgroup)
				return false;
		return true;
	});
	KT_EXPECT(!in_flight || owner_of(pages[0]) == memcg);
	// Back on the lists, the last one follows, and nothing stays charged.
	if (in_flight)
		putback_lru_page(pages[0]);
	ktest_wait_until([&] { return owner_of(pages[0]) == root_mem_cgroup; });
	ktest_wait_until([&] { return res_counter_read_u64(&memcg->res, RES_USAGE) == 0; });
	KT_EXPECT_EQ(res_counter_read_u64(&memcg->res, RES_USAGE), 0ULL);

	lru_add_drain_all();
	for (int i = 0; i < charged; i++) {
		const bool isolated = isolate_lru_page(pages[i]) == 0;
		KT_EXPECT(isolated);
		mem_cgroup_uncharge_cache_page(pages[i]);
		if (isolated)
			put_page(pages[i]); // the isolation's reference
		put_page(pages[i]);
	}
	css_put(&memcg->css);
}
