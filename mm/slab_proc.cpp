// /proc/slabinfo: one line per cache with its figures and tunables, and a
// write that retunes a cache's arrays.
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "slab.h"


// The walk holds slab_mutex from its start to its stop, so the list cannot
// change between two lines; the lock is handed from start to stop.
static void *slab_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&slab_mutex);
	return seq_list_start(&slab_caches, *pos);
}

static void *slab_next(struct seq_file *, void *p, loff_t *pos)
{
	return seq_list_next(p, &slab_caches, pos);
}

static void slab_stop(struct seq_file *, void *)
{
	mutex_unlock(&slab_mutex);
}

static int slab_show(struct seq_file *m, void *p)
{
	if (p == slab_caches.next) {
		seq_puts(m, "slabinfo - version: 2.1\n");
		seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
		seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
		seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
		seq_putc(m, '\n');
	}
	struct kmem_cache *s = list_entry(static_cast<struct list_head *>(p), struct kmem_cache, list);
	struct slabinfo sinfo = {};
	get_slabinfo(s, &sinfo);
	seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs, s->size,
		   sinfo.objects_per_slab, 1 << sinfo.cache_order);
	seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
	seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs, sinfo.shared_avail);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations slabinfo_op = {
	.start = slab_start,
	.stop = slab_stop,
	.next = slab_next,
	.show = slab_show,
};

// "name limit batchcount shared": retunes the named cache's arrays. Limits
// that make no sense leave the cache as it is and still succeed.
static ssize_t slabinfo_write(struct file *, const char __user *buffer, size_t count, loff_t *)
{
	constexpr size_t max_slabinfo_write = 128;
	if (count > max_slabinfo_write)
		return -EINVAL;
	char kbuf[max_slabinfo_write + 1];
	if (copy_from_user(kbuf, buffer, count))
		return -EFAULT;
	kbuf[count] = '\0';

	char *tmp = strchr(kbuf, ' ');
	if (!tmp)
		return -EINVAL;
	*tmp++ = '\0';
	int limit, batchcount, shared;
	if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3)
		return -EINVAL;

	// Hot-plug first, then slab_mutex: the order of the registry's
	// create, destroy and shrink.
	OnlineCpusGuard hotplug_held;
	MutexGuard guard(slab_mutex);
	struct kmem_cache *cachep;
	list_for_each_entry(cachep, &slab_caches, list) {
		if (strcmp(cachep->name, kbuf))
			continue;
		if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0)
			return static_cast<ssize_t>(count);
		const int err = __do_tune_cpucache(cachep, limit, batchcount, shared, GFP_KERNEL);
		return err ? err : static_cast<ssize_t>(count);
	}
	return -EINVAL;
}

static int __init slab_proc_init(void)
{
	proc_create("slabinfo", 0600, nullptr, &seq_file_fops<&slabinfo_op, slabinfo_write>);
	return 0;
}
module_init(slab_proc_init);
