// The ISA DMA channel registry and /proc/dma. Channel 4 links the two
// controllers and is taken from the start.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/isa_dma.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>

namespace {
struct dma_chan {
	int lock; // 1 while the channel is taken; exchanged atomically
	const char *device_id;
};

constinit struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
	{1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};
} // namespace

extern "C" {
constinit DEFINE_SPINLOCK(dma_spin_lock);
EXPORT_SYMBOL(dma_spin_lock);

int request_dma(unsigned int dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 1, __ATOMIC_SEQ_CST) != 0)
		return -EBUSY;
	dma_chan_busy[dmanr].device_id = device_id;
	return 0;
}
EXPORT_SYMBOL(request_dma);

void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
		return;
	}
	if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 0, __ATOMIC_SEQ_CST) == 0)
		printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}
EXPORT_SYMBOL(free_dma);
}

static int proc_dma_show(struct seq_file *m, void *)
{
	for (unsigned int i = 0; i < MAX_DMA_CHANNELS; i++) {
		if (__atomic_load_n(&dma_chan_busy[i].lock, __ATOMIC_ACQUIRE))
			seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].device_id);
	}
	return 0;
}

static int __init proc_dma_init(void)
{
	proc_create("dma", 0, nullptr, &single_show_file_fops<proc_dma_show>);
	return 0;
}
device_initcall(proc_dma_init);
