// Huge-page pool controls: the boot options that create and size pools,
// start-up, the vm sysctls, /sys/kernel/mm/hugepages and the reports in
// /proc/meminfo and on the console.
#include <varno/hugetlb.h>

#include <asm/hugetlb.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/memblock.h>
#include <varno/memory.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/node.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/sysfs.h>
#include <varno/cpumask.h>

extern "C" {
extern struct mutex *htlb_fault_mutex_table;
extern unsigned int num_fault_mutexes;
}

constinit int sysctl_hugetlb_shm_group;

namespace {

// A gigantic page reserved during early boot, described at its own start
// until start-up turns it into a pool page.
struct huge_bootmem_page {
	struct list_head list;
	struct hstate *hstate;
};

__initdata struct hstate *parsed_hstate;
__initdata unsigned long default_hstate_max_huge_pages;
__initdata unsigned long default_hstate_size;
constinit LIST_HEAD(huge_boot_pages);

struct kobject *hugepages_kobj;
struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];

// The "hugepages" directory of each node device and its pool directories.
struct node_hstate {
	struct kobject *hugepages_kobj;
	struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];
};
struct node_hstate node_hstates[MAX_NUMNODES];

int alloc_bootmem_huge_page(struct hstate *h)
{
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		void *addr = memblock_virt_alloc_try_nid_nopanic(huge_page_size(h), huge_page_size(h), 0,
								 BOOTMEM_ALLOC_ACCESSIBLE, nid);
		if (!addr)
			continue;
		BUG_ON(reinterpret_cast<unsigned long>(addr) & (huge_page_size(h) - 1));
		auto *m = static_cast<struct huge_bootmem_page *>(addr);
		list_add(&m->list, &huge_boot_pages);
		m->hstate = h;
		return 1;
	}
	return 0;
}

void hugetlb_hstate_alloc_pages(struct hstate *h)
{
	unsigned long i;
	for (i = 0; i < h->max_huge_pages; i++) {
		if (hstate_is_gigantic(h)) {
			if (!alloc_bootmem_huge_page(h))
				break;
		} else if (!alloc_fresh_huge_page(h, &node_states[N_MEMORY])) {
			break;
		}
	}
	h->max_huge_pages = i;
}

// Turns the pages reserved at boot into pool pages.
void gather_bootmem_prealloc()
{
	struct huge_bootmem_page *m, *tmp;
	list_for_each_entry_safe(m, tmp, &huge_boot_pages, list) {
		struct hstate *h = m->hstate;
		struct page *page = virt_to_page(m);
		list_del(&m->list);
		WARN_ON(page_count(page) != 1);
		const unsigned long nr_pages = 1UL << h->order;
		__ClearPageReserved(page);
		__SetPageHead(page);
		page[1].lru.prev = reinterpret_cast<struct list_head *>(static_cast<unsigned long>(h->order));
		for (unsigned long i = 1; i < nr_pages; i++) {
			struct page *p = nth_page(page, i);
			__ClearPageReserved(p);
			atomic_set(&p->_count, 0);
			p->first_page = page;
			__SetPageTail(p);
		}
		WARN_ON(PageReserved(page));
		INIT_LIST_HEAD(&page->lru);
		page[1].lru.next = reinterpret_cast<struct list_head *>(&free_huge_page);
		{
			SpinLockGuard guard(hugetlb_lock);
			h->nr_huge_pages++;
			h->nr_huge_pages_node[page_to_nid(page)]++;
		}
		put_page(page);
		adjust_managed_page_count(page, static_cast<long>(nr_pages));
	}
}

void report_hugepages()
{
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		const unsigned long size = huge_page_size(h);
		char buf[32];
		if (size >= (1UL << 30))
			snprintf(buf, sizeof(buf), "%lu GB", size >> 30);
		else if (size >= (1UL << 20))
			snprintf(buf, sizeof(buf), "%lu MB", size >> 20);
		else
			snprintf(buf, sizeof(buf), "%lu KB", size >> 10);
		pr_info("HugeTLB registered %s page size, pre-allocated %ld pages\n", buf,
			static_cast<long>(h->free_huge_pages));
	}
}

// ---- sysfs --------------------------------------------------------------

// The pool of a directory, and its node (NUMA_NO_NODE for the global
// directory).
struct hstate *kobj_to_hstate(struct kobject *kobj, int *nidp)
{
	for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++) {
		if (hstate_kobjs[i] == kobj) {
			if (nidp)
				*nidp = NUMA_NO_NODE;
			return &hstates[i];
		}
	}
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++) {
			if (node_hstates[nid].hstate_kobjs[i] == kobj) {
				if (nidp)
					*nidp = nid;
				return &hstates[i];
			}
		}
	}
	BUG();
	return nullptr;
}

ssize_t nr_hugepages_show_common(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	int nid;
	struct hstate *h = kobj_to_hstate(kobj, &nid);
	const unsigned long nr = nid == NUMA_NO_NODE ? h->nr_huge_pages : h->nr_huge_pages_node[nid];
	return sprintf(buf, "%lu\n", nr);
}

ssize_t nr_hugepages_store_common(bool obey_mempolicy, struct kobject *kobj, const char *buf, size_t len)
{
	int nid;
	struct hstate *h = kobj_to_hstate(kobj, &nid);
	unsigned long count;
	int err = kstrtoul(buf, 10, &count);
	if (err)
		return err;
	if (hstate_is_gigantic(h))
		return -EINVAL;
	nodemask_t nodes_allowed = node_states[N_MEMORY];
	if (nid != NUMA_NO_NODE) {
		// The count is the node's target: the global target moves by
		// the difference, allocated or freed on that node only.
		count += h->nr_huge_pages - h->nr_huge_pages_node[nid];
		nodes_allowed = nodemask_of_node(nid);
	}
	// The writer's policy nodes are all nodes with memory until a
	// policy can name nodes.
	(void)obey_mempolicy;
	h->max_huge_pages = set_max_huge_pages(h, count, &nodes_allowed);
	return static_cast<ssize_t>(len);
}

ssize_t nr_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return nr_hugepages_show_common(kobj, attr, buf);
}
ssize_t nr_hugepages_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t len)
{
	return nr_hugepages_store_common(false, kobj, buf, len);
}
ssize_t nr_hugepages_mempolicy_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return nr_hugepages_show_common(kobj, attr, buf);
}
ssize_t nr_hugepages_mempolicy_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t len)
{
	return nr_hugepages_store_common(true, kobj, buf, len);
}
ssize_t nr_overcommit_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj, nullptr)->nr_overcommit_huge_pages);
}
ssize_t nr_overcommit_hugepages_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
	struct hstate *h = kobj_to_hstate(kobj, nullptr);
	if (hstate_is_gigantic(h))
		return -EINVAL;
	unsigned long input;
	int err = kstrtoul(buf, 10, &input);
	if (err)
		return err;
	SpinLockGuard guard(hugetlb_lock);
	h->nr_overcommit_huge_pages = input;
	return static_cast<ssize_t>(count);
}
ssize_t free_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	int nid;
	struct hstate *h = kobj_to_hstate(kobj, &nid);
	const unsigned long nr = nid == NUMA_NO_NODE ? h->free_huge_pages : h->free_huge_pages_node[nid];
	return sprintf(buf, "%lu\n", nr);
}
ssize_t resv_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj, nullptr)->resv_huge_pages);
}
ssize_t surplus_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	int nid;
	struct hstate *h = kobj_to_hstate(kobj, &nid);
	const unsigned long nr = nid == NUMA_NO_NODE ? h->surplus_huge_pages : h->surplus_huge_pages_node[nid];
	return sprintf(buf, "%lu\n", nr);
}

struct kobj_attribute nr_hugepages_attr = {{"nr_hugepages", 0644}, nr_hugepages_show, nr_hugepages_store};
struct kobj_attribute nr_hugepages_mempolicy_attr = {
	{"nr_hugepages_mempolicy", 0644}, nr_hugepages_mempolicy_show, nr_hugepages_mempolicy_store};
struct kobj_attribute nr_overcommit_hugepages_attr = {
	{"nr_overcommit_hugepages", 0644}, nr_overcommit_hugepages_show, nr_overcommit_hugepages_store};
struct kobj_attribute free_hugepages_attr = {{"free_hugepages", 0444}, free_hugepages_show, nullptr};
struct kobj_attribute resv_hugepages_attr = {{"resv_hugepages", 0444}, resv_hugepages_show, nullptr};
struct kobj_attribute surplus_hugepages_attr = {{"surplus_hugepages", 0444}, surplus_hugepages_show, nullptr};

struct attribute *hstate_attrs[] = {
	&nr_hugepages_attr.attr,
	&nr_overcommit_hugepages_attr.attr,
	&free_hugepages_attr.attr,
	&resv_hugepages_attr.attr,
	&surplus_hugepages_attr.attr,
	&nr_hugepages_mempolicy_attr.attr,
	nullptr,
};

constinit const struct attribute_group hstate_attr_group = {
	.attrs = hstate_attrs,
};

// A node directory has no reservation, overcommit or policy files.
struct attribute *per_node_hstate_attrs[] = {
	&nr_hugepages_attr.attr,
	&free_hugepages_attr.attr,
	&surplus_hugepages_attr.attr,
	nullptr,
};

constinit const struct attribute_group per_node_hstate_attr_group = {
	.attrs = per_node_hstate_attrs,
};

struct kobject *hugetlb_sysfs_add_hstate(struct hstate *h, struct kobject *parent,
					 const struct attribute_group *group)
{
	struct kobject *kobj = kobject_create_and_add(h->name, parent);
	if (kobj && sysfs_create_group(kobj, group)) {
		kobject_put(kobj);
		kobj = nullptr;
	}
	return kobj;
}

void hugetlb_unregister_node(struct node *node)
{
	const int nid = static_cast<int>(node->dev.id);
	struct node_hstate *nhs = &node_hstates[nid];
	if (!nhs->hugepages_kobj)
		return;
	for (auto &kobj : nhs->hstate_kobjs) {
		if (kobj) {
			kobject_put(kobj);
			kobj = nullptr;
		}
	}
	kobject_put(nhs->hugepages_kobj);
	nhs->hugepages_kobj = nullptr;
}

void hugetlb_register_node(struct node *node)
{
	const int nid = static_cast<int>(node->dev.id);
	struct node_hstate *nhs = &node_hstates[nid];
	if (nhs->hugepages_kobj)
		return;
	nhs->hugepages_kobj = kobject_create_and_add("hugepages", &node->dev.kobj);
	if (!nhs->hugepages_kobj)
		return;
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		nhs->hstate_kobjs[i] = hugetlb_sysfs_add_hstate(h, nhs->hugepages_kobj, &per_node_hstate_attr_group);
		if (!nhs->hstate_kobjs[i]) {
			pr_err("Hugetlb: Unable to add hstate %s for node %d\n", h->name, nid);
			hugetlb_unregister_node(node);
			return;
		}
	}
}

// Nodes with memory whose device exists now; later ones through the node
// device code.
void hugetlb_register_all_nodes()
{
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		struct node *node = node_devices[nid];
		if (node && node->dev.kobj.state_in_sysfs)
			hugetlb_register_node(node);
	}
	register_hugetlbfs_with_node(hugetlb_register_node, hugetlb_unregister_node);
}

void hugetlb_sysfs_init()
{
	if (!mm_kobj)
		return;
	hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
	if (!hugepages_kobj)
		return;
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		hstate_kobjs[i] = hugetlb_sysfs_add_hstate(h, hugepages_kobj, &hstate_attr_group);
		if (!hstate_kobjs[i])
			pr_err("Hugetlb: Unable to add hstate %s", h->name);
	}
}

// ---- sysctls ------------------------------------------------------------

// Reads or writes one number of the default huge page size through a copy
// of the table, over *value: a write is refused for a gigantic size, and
// the number written is the caller's to apply.
int default_hstate_ulong_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *length,
				loff_t *ppos, unsigned long *value)
{
	if (write && hstate_is_gigantic(default_hstate()))
		return -EINVAL;
	struct ctl_table copy = *table;
	copy.data = value;
	copy.maxlen = sizeof(unsigned long);
	return proc_doulongvec_minmax(&copy, write, buffer, length, ppos);
}

int hugetlb_sysctl_handler_common(bool obey_mempolicy, struct ctl_table *table, int write, void __user *buffer,
				  size_t *length, loff_t *ppos)
{
	struct hstate *h = default_hstate();
	unsigned long tmp = h->max_huge_pages;
	int ret = default_hstate_ulong_sysctl(table, write, buffer, length, ppos, &tmp);
	if (ret)
		return ret;
	if (write) {
		(void)obey_mempolicy;
		h->max_huge_pages = set_max_huge_pages(h, tmp, &node_states[N_MEMORY]);
	}
	return 0;
}

} // namespace

extern "C" {

int hugetlb_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos)
{
	return hugetlb_sysctl_handler_common(false, table, write, buffer, length, ppos);
}

int hugetlb_mempolicy_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
				     loff_t *ppos)
{
	return hugetlb_sysctl_handler_common(true, table, write, buffer, length, ppos);
}

int hugetlb_overcommit_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			       loff_t *ppos)
{
	struct hstate *h = default_hstate();
	unsigned long tmp = h->nr_overcommit_huge_pages;
	int ret = default_hstate_ulong_sysctl(table, write, buffer, length, ppos, &tmp);
	if (ret)
		return ret;
	if (write) {
		SpinLockGuard guard(hugetlb_lock);
		h->nr_overcommit_huge_pages = tmp;
	}
	return 0;
}

// ---- Reports --------------------------------------------------------------

void hugetlb_report_meminfo(struct seq_file *m)
{
	if (!hugetlb_max_hstate)
		return;
	struct hstate *h = default_hstate();
	seq_printf(m,
		   "HugePages_Total:   %5lu\nHugePages_Free:    %5lu\nHugePages_Rsvd:    %5lu\n"
		   "HugePages_Surp:    %5lu\nHugepagesize:   %8lu kB\n",
		   h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
		   huge_page_size(h) >> 10);
}

int hugetlb_report_node_meminfo(int nid, char *buf)
{
	if (!hugetlb_max_hstate)
		return 0;
	struct hstate *h = default_hstate();
	return sprintf(buf, "Node %d HugePages_Total: %5u\nNode %d HugePages_Free:  %5u\nNode %d HugePages_Surp:  %5u\n",
		       nid, h->nr_huge_pages_node[nid], nid, h->free_huge_pages_node[nid], nid,
		       h->surplus_huge_pages_node[nid]);
}

void hugetlb_show_meminfo(void)
{
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
			struct hstate *h = &hstates[i];
			pr_info("Node %d hugepages_total=%u hugepages_free=%u hugepages_surp=%u hugepages_size=%lukB\n",
				nid, h->nr_huge_pages_node[nid], h->free_huge_pages_node[nid],
				h->surplus_huge_pages_node[nid], huge_page_size(h) >> 10);
		}
	}
}

// ---- Boot options and start-up ----------------------------------------------

void __init hugetlb_add_hstate(unsigned int order)
{
	if (size_to_hstate(PAGE_SIZE << order)) {
		pr_warn("hugepagesz= specified twice, ignoring\n");
		return;
	}
	BUG_ON(hugetlb_max_hstate >= HUGE_MAX_HSTATE);
	BUG_ON(order == 0);
	struct hstate *h = &hstates[hugetlb_max_hstate++];
	h->order = order;
	h->mask = ~((1UL << (order + PAGE_SHIFT)) - 1);
	h->nr_huge_pages = 0;
	h->free_huge_pages = 0;
	for (auto &list : h->hugepage_freelists)
		INIT_LIST_HEAD(&list);
	INIT_LIST_HEAD(&h->hugepage_activelist);
	h->next_nid_to_alloc = first_node(node_states[N_MEMORY]);
	h->next_nid_to_free = first_node(node_states[N_MEMORY]);
	snprintf(h->name, HSTATE_NAME_LEN, "hugepages-%lukB", huge_page_size(h) / 1024);
	parsed_hstate = h;
}

} // extern "C"

namespace {

int __init hugetlb_nrpages_setup(char *s)
{
	static __initdata unsigned long *last_mhp;
	unsigned long *mhp = parsed_hstate ? &parsed_hstate->max_huge_pages : &default_hstate_max_huge_pages;
	if (mhp == last_mhp) {
		pr_warn("hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
		return 1;
	}
	if (sscanf(s, "%lu", mhp) <= 0)
		*mhp = 0;
	// Gigantic pages come from the early allocator, now, while it
	// still holds all memory.
	if (parsed_hstate && hstate_is_gigantic(parsed_hstate))
		hugetlb_hstate_alloc_pages(parsed_hstate);
	last_mhp = mhp;
	return 1;
}
__setup("hugepages=", hugetlb_nrpages_setup);

int __init hugetlb_default_setup(char *s)
{
	default_hstate_size = memparse(s, &s);
	return 1;
}
__setup("default_hugepagesz=", hugetlb_default_setup);

int __init hugetlb_init(void)
{
	if (!size_to_hstate(default_hstate_size)) {
		default_hstate_size = PMD_SIZE;
		if (!size_to_hstate(default_hstate_size))
			hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
	}
	default_hstate_idx = static_cast<unsigned int>(hstate_index(size_to_hstate(default_hstate_size)));
	if (default_hstate_max_huge_pages)
		default_hstate()->max_huge_pages = default_hstate_max_huge_pages;

	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		if (!hstate_is_gigantic(&hstates[i]))
			hugetlb_hstate_alloc_pages(&hstates[i]);
	gather_bootmem_prealloc();
	report_hugepages();
	hugetlb_sysfs_init();
	hugetlb_register_all_nodes();

	// Faults on one file index (or one private address) are serialised by
	// one of these.
	unsigned int n = 8 * num_possible_cpus();
	unsigned int size = 1;
	while (size < n)
		size <<= 1;
	num_fault_mutexes = size;
	htlb_fault_mutex_table = static_cast<struct mutex *>(kmalloc(sizeof(struct mutex) * size, GFP_KERNEL));
	BUG_ON(!htlb_fault_mutex_table);
	for (unsigned int i = 0; i < size; i++)
		mutex_init(&htlb_fault_mutex_table[i]);
	return 0;
}
device_initcall(hugetlb_init);

} // namespace
