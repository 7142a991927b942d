// /proc/iomem and /proc/ioports: the resource trees, one line per
// resource, indented by depth.
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>

#include "resource_listing.h"

namespace {
// Nesting deeper than this is not shown.
constexpr int MAX_IORES_LEVEL = 5;
} // namespace

// Walked with the resource lock held for reading, from start to stop.
static void *r_start(struct seq_file *m, loff_t *pos)
{
	auto *root = static_cast<struct resource *>(m->private_);
	resource_list_lock();
	struct resource *p = root->child;
	for (loff_t l = 0; p && l < *pos; l++)
		p = resource_list_next(p);
	return p;
}

static void *r_next(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return resource_list_next(static_cast<struct resource *>(v));
}

static void r_stop(struct seq_file *, void *) { resource_list_unlock(); }

static int r_show(struct seq_file *m, void *v)
{
	auto *root = static_cast<struct resource *>(m->private_);
	auto *r = static_cast<struct resource *>(v);
	int width = root->end < 0x10000 ? 4 : 8;
	int depth = 0;
	for (struct resource *p = r; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
		if (p->parent == root)
			break;
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, static_cast<unsigned long long>(r->start),
		   width, static_cast<unsigned long long>(r->end), r->name ? r->name : "<BAD>");
	return 0;
}

static const struct seq_operations resource_op = {r_start, r_stop, r_next, r_show};

template <struct resource *Root>
static int resource_open(struct inode *, struct file *file)
{
	int res = seq_open(file, &resource_op);
	if (!res)
		static_cast<struct seq_file *>(file->private_data)->private_ = Root;
	return res;
}

static const struct file_operations proc_ioports_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = resource_open<&ioport_resource>,
	.release = seq_release,
};

static const struct file_operations proc_iomem_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = resource_open<&iomem_resource>,
	.release = seq_release,
};

static int __init ioresources_init(void)
{
	proc_create("ioports", 0, nullptr, &proc_ioports_operations);
	proc_create("iomem", 0, nullptr, &proc_iomem_operations);
	return 0;
}
device_initcall(ioresources_init);
