// /proc/vmallocinfo: one line per area of the vmalloc space, in address
// order, with its size, caller, pages and kind.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>

#include "vmalloc_listing.h"

static void *s_start(struct seq_file *, loff_t *pos)
{
	return vmalloc_listing_start(*pos);
}

static void *s_next(struct seq_file *, void *p, loff_t *pos)
{
	return vmalloc_listing_next(p, pos);
}

static void s_stop(struct seq_file *, void *)
{
	vmalloc_listing_stop();
}

// The pages of an area by node, as " N<node>=<pages>" for the nodes that
// hold any. The counters are the file's private array of nr_node_ids.
static void show_numa_info(struct seq_file *m, const struct vm_struct *v)
{
	unsigned int *counters = static_cast<unsigned int *>(m->private_);
	if (!counters)
		return;
	for (int nid = 0; nid < nr_node_ids; nid++)
		counters[nid] = 0;
	for (unsigned int nr = 0; nr < v->nr_pages; nr++) {
		const int nid = page_to_nid(v->pages[nr]);
		if (nid >= 0 && nid < nr_node_ids)
			counters[nid]++;
	}
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		if (counters[nid])
			seq_printf(m, " N%u=%u", nid, counters[nid]);
	}
}

static int s_show(struct seq_file *m, void *p)
{
	const struct vm_struct *v = vmalloc_listing_area(p);
	if (!v)
		return 0;
	const unsigned long start = reinterpret_cast<unsigned long>(v->addr);
	seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, reinterpret_cast<void *>(start + v->size),
		   static_cast<long>(v->size));
	if (v->caller)
		seq_printf(m, " %pS", v->caller);
	if (v->nr_pages)
		seq_printf(m, " pages=%d", v->nr_pages);
	if (v->phys_addr)
		seq_printf(m, " phys=%llx", static_cast<unsigned long long>(v->phys_addr));
	constexpr struct {
		unsigned long flag;
		const char *word;
	} kinds[] = {
		{VM_IOREMAP, " ioremap"}, {VM_ALLOC, " vmalloc"}, {VM_MAP, " vmap"},
		{VM_USERMAP, " user"},	  {VM_VPAGES, " vpages"},
	};
	for (const auto &kind : kinds) {
		if (v->flags & kind.flag)
			seq_puts(m, kind.word);
	}
	if (!(v->flags & VM_UNINITIALIZED)) {
		// Pairs with the barrier before vmalloc clears the flag: the
		// page array is complete once the flag reads clear.
		smp_rmb();
		show_numa_info(m, v);
	}
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations vmalloc_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

static int vmalloc_open(struct inode *, struct file *file)
{
	unsigned int *counters = static_cast<unsigned int *>(kmalloc(nr_node_ids * sizeof(unsigned int), GFP_KERNEL));
	if (!counters)
		return -ENOMEM;
	const int ret = seq_open(file, &vmalloc_op);
	if (ret) {
		kfree(counters);
		return ret;
	}
	static_cast<struct seq_file *>(file->private_data)->private_ = counters;
	return 0;
}

static int vmalloc_release(struct inode *inode, struct file *file)
{
	kfree(static_cast<struct seq_file *>(file->private_data)->private_);
	return seq_release(inode, file);
}

static const struct file_operations proc_vmalloc_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vmalloc_open,
	.release = vmalloc_release,
};

static int __init proc_vmalloc_init(void)
{
	proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
	return 0;
}
module_init(proc_vmalloc_init);
