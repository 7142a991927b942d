// /proc/kpagecount and /proc/kpageflags: one 64-bit entry per page frame,
// the times it is mapped and a stable set of its state bits.
#include <varno/errno.h>
#include <varno/hugetlb.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/stat.h>
#include <varno/uaccess.h>

#include <asm/setup.h>
#include <uapi/varno/stat.h>

#include "internal.h"
#include "page_flags.h"

using namespace kpageflags;

namespace {
constexpr size_t KPMSIZE = sizeof(u64);

constexpr Copy copied_flags[] = {
	{PG_locked, KPF_LOCKED},	 {PG_error, KPF_ERROR},
	{PG_referenced, KPF_REFERENCED}, {PG_uptodate, KPF_UPTODATE},
	{PG_dirty, KPF_DIRTY},		 {PG_lru, KPF_LRU},
	{PG_active, KPF_ACTIVE},	 {PG_slab, KPF_SLAB},
	{PG_writeback, KPF_WRITEBACK},	 {PG_reclaim, KPF_RECLAIM},
	{PG_swapcache, KPF_SWAPCACHE},	 {PG_swapbacked, KPF_SWAPBACKED},
	{PG_head, KPF_COMPOUND_HEAD},	 {PG_tail, KPF_COMPOUND_TAIL},
	{PG_unevictable, KPF_UNEVICTABLE}, {PG_hwpoison, KPF_HWPOISON},
	{PG_reserved, KPF_RESERVED},	 {PG_mlocked, KPF_MLOCKED},
	{PG_mappedtodisk, KPF_MAPPEDTODISK}, {PG_private, KPF_PRIVATE},
	{PG_private_2, KPF_PRIVATE_2},	 {PG_owner_priv_1, KPF_OWNER_PRIVATE},
	{PG_arch_1, KPF_ARCH},		 {PG_uncached, KPF_UNCACHED},
};
} // namespace

// The stable flag word of a page, or only "no page" for null.
extern "C" u64 stable_page_flags(struct page *page)
{
	if (!page)
		return 1ULL << KPF_NOPAGE;
	PageState s = {};
	s.flags = READ_ONCE(page->flags);
	s.mapcount = READ_ONCE(page->_mapcount);
	s.mapping_low_bits = reinterpret_cast<unsigned long>(READ_ONCE(page->mapping)) & 3;
	s.huge = PageHuge(page);
	if (s.flags & ((1UL << PG_head) | (1UL << PG_tail))) {
		struct page *head = (s.flags & (1UL << PG_tail)) ? READ_ONCE(page->first_page) : page;
		if (head) {
			unsigned long head_flags = READ_ONCE(head->flags);
			s.head_lru_or_anon = (head_flags & (1UL << PG_lru)) ||
					     (reinterpret_cast<unsigned long>(READ_ONCE(head->mapping)) & 1);
		}
	}
	return kpageflags::stable_flags(s, copied_flags, PG_slab, PG_head, PG_tail);
}

// The entries from *ppos for count bytes, each made by entry(pfn), stored
// with one user store apiece.
template <typename Entry>
static ssize_t read_entries(char __user *buf, size_t count, loff_t *ppos, Entry entry)
{
	unsigned long end = max_pfn * KPMSIZE;
	if (*ppos < 0 || static_cast<unsigned long>(*ppos) >= end)
		count = 0;
	else if (count > end - static_cast<unsigned long>(*ppos))
		count = end - static_cast<unsigned long>(*ppos);
	if ((*ppos & (KPMSIZE - 1)) || (count & (KPMSIZE - 1)))
		return -EINVAL;
	unsigned long pfn = static_cast<unsigned long>(*ppos) / KPMSIZE;
	auto __user *out = reinterpret_cast<u64 __user *>(buf);
	ssize_t ret = 0;
	while (count > 0) {
		struct page *page = pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
		if (put_user(entry(page), out)) {
			ret = -EFAULT;
			break;
		}
		pfn++;
		out++;
		count -= KPMSIZE;
	}
	size_t done = static_cast<size_t>(reinterpret_cast<char __user *>(out) - buf);
	*ppos += static_cast<loff_t>(done);
	return ret ? ret : static_cast<ssize_t>(done);
}

static ssize_t kpagecount_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return read_entries(buf, count, ppos, [](struct page *page) -> u64 {
		// A slab page's map-count field holds other data.
		if (!page || PageSlab(page))
			return 0;
		return static_cast<u64>(static_cast<long>(page_mapcount(page)));
	});
}

static ssize_t kpageflags_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return read_entries(buf, count, ppos, [](struct page *page) { return stable_page_flags(page); });
}

static const struct file_operations proc_kpagecount_operations = {
	.llseek = mem_lseek,
	.read = kpagecount_read,
};

static const struct file_operations proc_kpageflags_operations = {
	.llseek = mem_lseek,
	.read = kpageflags_read,
};

static int __init proc_page_init(void)
{
	proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
	proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
	return 0;
}
fs_initcall(proc_page_init);
