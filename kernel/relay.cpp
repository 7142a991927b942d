// Relay channels: one buffer of n sub-buffers per processor, filled by
// producers that switch sub-buffers when a record does not fit, read
// through the files the channel's user creates (read, poll, mmap), with
// the reader releasing sub-buffers as it consumes them.
#include <asm/pgtable.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/relay.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/dcache.h>
#include <varno/notifier.h>
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/memory.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <uapi/varno/limits.h>

static LIST_HEAD(relay_channels);
static DEFINE_MUTEX(relay_channels_mutex);

static constexpr size_t relay_max_subbuf = 0xffffffffUL;

// The default callbacks.
static int subbuf_start_default_callback(struct rchan_buf *buf, void *, void *, size_t)
{
	return !relay_buf_full(buf);
}

static void buf_mapped_default_callback(struct rchan_buf *, struct file *)
{
}

static void buf_unmapped_default_callback(struct rchan_buf *, struct file *)
{
}

static struct dentry *create_buf_file_default_callback(const char *, struct dentry *, umode_t, struct rchan_buf *,
							int *)
{
	return nullptr;
}

static int remove_buf_file_default_callback(struct dentry *)
{
	return -EINVAL;
}

static struct rchan_callbacks default_channel_callbacks = {
	.subbuf_start = subbuf_start_default_callback,
	.buf_mapped = buf_mapped_default_callback,
	.buf_unmapped = buf_unmapped_default_callback,
	.create_buf_file = create_buf_file_default_callback,
	.remove_buf_file = remove_buf_file_default_callback,
};

static void setup_callbacks(struct rchan *chan, struct rchan_callbacks *cb)
{
	if (!cb) {
		chan->cb = &default_channel_callbacks;
		return;
	}
	if (!cb->subbuf_start)
		cb->subbuf_start = subbuf_start_default_callback;
	if (!cb->buf_mapped)
		cb->buf_mapped = buf_mapped_default_callback;
	if (!cb->buf_unmapped)
		cb->buf_unmapped = buf_unmapped_default_callback;
	if (!cb->create_buf_file)
		cb->create_buf_file = create_buf_file_default_callback;
	if (!cb->remove_buf_file)
		cb->remove_buf_file = remove_buf_file_default_callback;
	chan->cb = cb;
}

extern "C" int relay_buf_full(struct rchan_buf *buf)
{
	size_t ready = buf->subbufs_produced - buf->subbufs_consumed;
	return ready >= buf->chan->n_subbufs;
}
EXPORT_SYMBOL_GPL(relay_buf_full);

static bool relay_buf_empty(struct rchan_buf *buf)
{
	return buf->subbufs_produced == buf->subbufs_consumed;
}

// Channel and buffer lifetimes.
static void relay_destroy_channel(struct kref *kref)
{
	kfree(container_of(kref, struct rchan, kref));
}

static void relay_free_pages(struct rchan_buf *buf, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++)
		__free_page(buf->page_array[i]);
	kvfree(buf->page_array);
	buf->page_array = nullptr;
}

static void relay_destroy_buf(struct rchan_buf *buf)
{
	struct rchan *chan = buf->chan;
	if (buf->start) {
		vunmap(buf->start);
		relay_free_pages(buf, buf->page_count);
	}
	if (chan->buf[buf->cpu] == buf)
		chan->buf[buf->cpu] = nullptr;
	kfree(buf->padding);
	kfree(buf);
	kref_put(&chan->kref, relay_destroy_channel);
}

static void relay_remove_buf(struct kref *kref)
{
	relay_destroy_buf(container_of(kref, struct rchan_buf, kref));
}

// The buffer's memory: single pages, mapped contiguously and zeroed.
static void *relay_alloc_buf(struct rchan_buf *buf, size_t size)
{
	unsigned int n_pages = static_cast<unsigned int>(size >> PAGE_SHIFT);
	size_t array_size = n_pages * sizeof(struct page *);
	buf->page_array = static_cast<struct page **>(array_size > PAGE_SIZE ? vzalloc(array_size)
									     : kzalloc(array_size, GFP_KERNEL));
	if (!buf->page_array)
		return nullptr;
	for (unsigned int i = 0; i < n_pages; i++) {
		buf->page_array[i] = alloc_page(GFP_KERNEL);
		if (!buf->page_array[i]) {
			relay_free_pages(buf, i);
			return nullptr;
		}
		buf->page_array[i]->private_ = reinterpret_cast<unsigned long>(buf);
	}
	void *mem = vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL);
	if (!mem) {
		relay_free_pages(buf, n_pages);
		return nullptr;
	}
	memset(mem, 0, size);
	buf->page_count = n_pages;
	return mem;
}

static void wakeup_readers(unsigned long data)
{
	struct rchan_buf *buf = reinterpret_cast<struct rchan_buf *>(data);
	wake_up_interruptible(&buf->read_wait);
}

static void __relay_reset(struct rchan_buf *buf, bool init)
{
	if (init) {
		init_waitqueue_head(&buf->read_wait);
		kref_init(&buf->kref);
		setup_timer(&buf->timer, wakeup_readers, reinterpret_cast<unsigned long>(buf));
	} else {
		del_timer_sync(&buf->timer);
	}
	buf->subbufs_produced = 0;
	buf->subbufs_consumed = 0;
	buf->bytes_consumed = 0;
	buf->finalized = 0;
	buf->data = buf->start;
	buf->offset = 0;
	for (size_t i = 0; i < buf->chan->n_subbufs; i++)
		buf->padding[i] = 0;
	buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

extern "C" void relay_reset(struct rchan *chan)
{
	if (!chan)
		return;
	if (chan->is_global && chan->buf[0]) {
		__relay_reset(chan->buf[0], false);
		return;
	}
	MutexGuard guard(relay_channels_mutex);
	for (unsigned int cpu = 0; cpu < RELAY_NR_CPUS; cpu++)
		if (chan->buf[cpu])
			__relay_reset(chan->buf[cpu], false);
}
EXPORT_SYMBOL_GPL(relay_reset);

static void relay_set_buf_dentry(struct rchan_buf *buf, struct dentry *dentry)
{
	buf->dentry = dentry;
	i_size_write(dentry->d_inode, static_cast<loff_t>(buf->early_bytes));
}

static struct dentry *relay_create_buf_file(struct rchan *chan, struct rchan_buf *buf, unsigned int cpu)
{
	char *name = static_cast<char *>(kzalloc(NAME_MAX + 1, GFP_KERNEL));
	if (!name)
		return nullptr;
	snprintf(name, NAME_MAX, "%s%u", chan->base_filename, cpu);
	struct dentry *dentry = chan->cb->create_buf_file(name, chan->parent, S_IRUSR, buf, &chan->is_global);
	kfree(name);
	return dentry;
}

// Creates (or, on a global channel, shares) the buffer of one processor;
// null on failure. Called under relay_channels_mutex.
static struct rchan_buf *relay_open_buf(struct rchan *chan, unsigned int cpu)
{
	if (chan->is_global)
		return chan->buf[0];
	if (chan->n_subbufs > relay_max_subbuf / sizeof(size_t))
		return nullptr;
	auto *buf = static_cast<struct rchan_buf *>(kzalloc(sizeof(struct rchan_buf), GFP_KERNEL));
	if (!buf)
		return nullptr;
	buf->padding = static_cast<size_t *>(kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL));
	if (!buf->padding) {
		kfree(buf);
		return nullptr;
	}
	buf->start = relay_alloc_buf(buf, chan->alloc_size);
	if (!buf->start) {
		kfree(buf->padding);
		kfree(buf);
		return nullptr;
	}
	buf->chan = chan;
	buf->cpu = cpu;
	kref_get(&chan->kref);

	if (chan->has_base_filename) {
		struct dentry *dentry = relay_create_buf_file(chan, buf, cpu);
		if (!dentry) {
			relay_destroy_buf(buf);
			return nullptr;
		}
		relay_set_buf_dentry(buf, dentry);
	}
	__relay_reset(buf, true);
	if (chan->is_global) {
		chan->buf[0] = buf;
		buf->cpu = 0;
	}
	return buf;
}

static void relay_close_buf(struct rchan_buf *buf)
{
	buf->finalized = 1;
	del_timer_sync(&buf->timer);
	if (buf->dentry)
		buf->chan->cb->remove_buf_file(buf->dentry);
	kref_put(&buf->kref, relay_remove_buf);
}

extern "C" struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
				    size_t n_subbufs, struct rchan_callbacks *cb, void *private_data)
{
	if (!subbuf_size || !n_subbufs)
		return nullptr;
	if (subbuf_size > relay_max_subbuf / n_subbufs)
		return nullptr;
	auto *chan = static_cast<struct rchan *>(kzalloc(sizeof(struct rchan), GFP_KERNEL));
	if (!chan)
		return nullptr;
	chan->version = RELAYFS_CHANNEL_VERSION;
	chan->n_subbufs = n_subbufs;
	chan->subbuf_size = subbuf_size;
	chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
	chan->parent = parent;
	chan->private_data = private_data;
	if (base_filename) {
		chan->has_base_filename = 1;
		strlcpy(chan->base_filename, base_filename, RELAY_NAME_MAX);
	}
	setup_callbacks(chan, cb);
	kref_init(&chan->kref);

	MutexGuard guard(relay_channels_mutex);
	unsigned int i;
	for_each_online_cpu(i) {
		chan->buf[i] = relay_open_buf(chan, i);
		if (chan->buf[i])
			continue;
		// Every buffer opened so far goes (a global one once), then the
		// channel with the creator's reference.
		for_each_possible_cpu(i) {
			if (chan->buf[i] && !(chan->is_global && i))
				relay_close_buf(chan->buf[i]);
			chan->buf[i] = nullptr;
		}
		kref_put(&chan->kref, relay_destroy_channel);
		return nullptr;
	}
	list_add(&chan->list, &relay_channels);
	return chan;
}
EXPORT_SYMBOL_GPL(relay_open);

struct rchan_percpu_buf_dispatcher {
	struct rchan_buf *buf;
	struct dentry *dentry;
};

// Runs on the buffer's processor.
static void __relay_set_buf_dentry(void *info)
{
	auto *p = static_cast<struct rchan_percpu_buf_dispatcher *>(info);
	relay_set_buf_dentry(p->buf, p->dentry);
}

extern "C" int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent)
{
	if (!chan || !base_filename)
		return -EINVAL;
	// The name is kept even when the channel turns out to have one.
	strlcpy(chan->base_filename, base_filename, RELAY_NAME_MAX);

	MutexGuard guard(relay_channels_mutex);
	if (chan->has_base_filename)
		return -EEXIST;
	chan->has_base_filename = 1;
	chan->parent = parent;
	int err = 0;
	unsigned int i;
	for_each_online_cpu(i) {
		if (!chan->buf[i]) {
			WARN_ONCE(1, KERN_ERR "CPU has no buffer!\n");
			err = -EINVAL;
			break;
		}
		struct dentry *dentry = relay_create_buf_file(chan, chan->buf[i], i);
		if (!dentry) {
			err = -EINVAL;
			break;
		}
		struct rchan_percpu_buf_dispatcher disp = {chan->buf[i], dentry};
		int cur = get_cpu();
		if (static_cast<unsigned int>(cur) == i) {
			IrqSaveGuard irqs_off;
			__relay_set_buf_dentry(&disp);
		} else {
			err = smp_call_function_single(static_cast<int>(i), __relay_set_buf_dentry, &disp, 1);
		}
		put_cpu();
		if (err)
			break;
	}
	return err;
}
EXPORT_SYMBOL_GPL(relay_late_setup_files);

extern "C" size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length)
{
	struct rchan *chan = buf->chan;
	if (length > chan->subbuf_size) {
		chan->last_toobig = length;
		return 0;
	}
	if (buf->offset != chan->subbuf_size + 1) {
		buf->prev_padding = chan->subbuf_size - buf->offset;
		size_t old_subbuf = buf->subbufs_produced % chan->n_subbufs;
		buf->padding[old_subbuf] = buf->prev_padding;
		buf->subbufs_produced++;
		size_t written = chan->subbuf_size - buf->padding[old_subbuf];
		if (buf->dentry)
			buf->dentry->d_inode->i_size += static_cast<loff_t>(written);
		else
			buf->early_bytes += written;
		smp_mb();
		// Readers are woken from the timer, never from the write path.
		if (waitqueue_active(&buf->read_wait))
			mod_timer(&buf->timer, jiffies + 1);
	}

	void *old = buf->data;
	size_t new_subbuf = buf->subbufs_produced % chan->n_subbufs;
	void *next = static_cast<char *>(buf->start) + new_subbuf * chan->subbuf_size;
	buf->offset = 0;
	if (!chan->cb->subbuf_start(buf, next, old, buf->prev_padding)) {
		buf->offset = chan->subbuf_size + 1;
		return 0;
	}
	buf->data = next;
	buf->padding[new_subbuf] = 0;
	if (length + buf->offset > chan->subbuf_size) {
		chan->last_toobig = length;
		return 0;
	}
	return length;
}
EXPORT_SYMBOL_GPL(relay_switch_subbuf);

extern "C" void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed)
{
	if (!chan || cpu >= RELAY_NR_CPUS || !chan->buf[cpu] || subbufs_consumed > chan->n_subbufs)
		return;
	struct rchan_buf *buf = chan->buf[cpu];
	if (buf->subbufs_consumed + subbufs_consumed > buf->subbufs_produced)
		buf->subbufs_consumed = buf->subbufs_produced;
	else
		buf->subbufs_consumed += subbufs_consumed;
}
EXPORT_SYMBOL_GPL(relay_subbufs_consumed);

extern "C" void relay_close(struct rchan *chan)
{
	if (!chan)
		return;
	MutexGuard guard(relay_channels_mutex);
	if (chan->is_global && chan->buf[0]) {
		relay_close_buf(chan->buf[0]);
	} else {
		for (unsigned int i = 0; i < RELAY_NR_CPUS; i++)
			if (chan->buf[i])
				relay_close_buf(chan->buf[i]);
	}
	if (chan->last_toobig)
		printk(KERN_WARNING "relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
		       chan->last_toobig, chan->subbuf_size);
	list_del(&chan->list);
	kref_put(&chan->kref, relay_destroy_channel);
}
EXPORT_SYMBOL_GPL(relay_close);

extern "C" void relay_flush(struct rchan *chan)
{
	if (!chan)
		return;
	if (chan->is_global && chan->buf[0]) {
		relay_switch_subbuf(chan->buf[0], 0);
		return;
	}
	MutexGuard guard(relay_channels_mutex);
	for (unsigned int i = 0; i < RELAY_NR_CPUS; i++)
		if (chan->buf[i])
			relay_switch_subbuf(chan->buf[i], 0);
}
EXPORT_SYMBOL_GPL(relay_flush);

// The reader's side.
static void relay_file_read_consume(struct rchan_buf *buf, size_t read_pos, size_t bytes_consumed)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
		return;
	if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
	buf->bytes_consumed += bytes_consumed;
	size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
	if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
		if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size)
			return;
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
}

static bool relay_file_read_avail(struct rchan_buf *buf, size_t read_pos)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t produced = buf->subbufs_produced;
	relay_file_read_consume(buf, read_pos, 0);
	size_t consumed = buf->subbufs_consumed;
	if (buf->offset > subbuf_size)
		return produced != consumed;
	// The producer wrapped over unread data: the oldest is lost.
	if (produced - consumed >= n_subbufs) {
		consumed = produced - n_subbufs + 1;
		buf->subbufs_consumed = consumed;
		buf->bytes_consumed = 0;
	}
	size_t write_pos = (produced % n_subbufs) * subbuf_size + buf->offset;
	size_t read = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	if (read > write_pos)
		write_pos += n_subbufs * subbuf_size;
	if (read == write_pos)
		return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
	return true;
}

static size_t relay_file_read_subbuf_avail(size_t read_pos, struct rchan_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t write_subbuf = static_cast<size_t>(static_cast<char *>(buf->data) - static_cast<char *>(buf->start)) /
			      subbuf_size;
	size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t read_offset = read_pos % subbuf_size;
	size_t padding = buf->padding[read_subbuf];
	if (read_subbuf == write_subbuf)
		return read_offset + padding < write_offset ? write_offset - (read_offset + padding) : 0;
	return subbuf_size - padding - read_offset;
}

static size_t relay_file_read_start_pos(size_t read_pos, struct rchan_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	if (!read_pos)
		read_pos = (buf->subbufs_consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t padding_end = (read_subbuf + 1) * subbuf_size;
	size_t padding_start = padding_end - buf->padding[read_subbuf];
	if (read_pos >= padding_start && read_pos < padding_end)
		read_pos = ((read_subbuf + 1) % n_subbufs) * subbuf_size;
	return read_pos;
}

static size_t relay_file_read_end_pos(struct rchan_buf *buf, size_t read_pos, size_t count)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t end_pos;
	if (read_pos % subbuf_size + count + buf->padding[read_subbuf] == subbuf_size)
		end_pos = (read_subbuf + 1) * subbuf_size;
	else
		end_pos = read_pos + count;
	if (end_pos >= subbuf_size * n_subbufs)
		end_pos = 0;
	return end_pos;
}

extern "C" ssize_t relay_read_buf(struct rchan_buf *buf, loff_t *ppos, size_t count,
				  unsigned long (*copy)(void *dst, const void *src, unsigned long n), void *dst)
{
	ssize_t written = 0;
	ssize_t err = 0;
	char *to = static_cast<char *>(dst);
	// Positions outside the area are the reader's own invention.
	if (*ppos < 0 || static_cast<size_t>(*ppos) >= buf->chan->n_subbufs * buf->chan->subbuf_size)
		*ppos = 0;
	while (count) {
		if (!relay_file_read_avail(buf, static_cast<size_t>(*ppos)))
			break;
		size_t read_start = relay_file_read_start_pos(static_cast<size_t>(*ppos), buf);
		size_t avail = relay_file_read_subbuf_avail(read_start, buf);
		if (!avail)
			break;
		if (avail > count)
			avail = count;
		if (copy(to, static_cast<char *>(buf->start) + read_start, avail)) {
			err = -EFAULT;
			break;
		}
		to += avail;
		written += static_cast<ssize_t>(avail);
		count -= avail;
		relay_file_read_consume(buf, read_start, avail);
		*ppos = static_cast<loff_t>(relay_file_read_end_pos(buf, read_start, avail));
	}
	return written ? written : err;
}

static unsigned long copy_out_to_user(void *dst, const void *src, unsigned long n)
{
	return copy_to_user(static_cast<void __user *>(dst), src, n);
}

static ssize_t relay_file_read(struct file *filp, char __user *buffer, size_t count, loff_t *ppos)
{
	auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
	if (!count)
		return 0;
	MutexGuard guard(file_inode(filp)->i_mutex);
	return relay_read_buf(buf, ppos, count, copy_out_to_user, (void *)buffer);
}

static int relay_file_open(struct inode *inode, struct file *filp)
{
	auto *buf = static_cast<struct rchan_buf *>(inode->i_private);
	kref_get(&buf->kref);
	filp->private_data = buf;
	return nonseekable_open(inode, filp);
}

static int relay_file_release(struct inode *, struct file *filp)
{
	auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
	kref_put(&buf->kref, relay_remove_buf);
	return 0;
}

static unsigned int relay_file_poll(struct file *filp, poll_table *wait)
{
	auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
	if (buf->finalized)
		return POLLERR;
	unsigned int mask = 0;
	if (filp->f_mode & FMODE_READ) {
		poll_wait(filp, &buf->read_wait, wait);
		if (!relay_buf_empty(buf))
			mask |= POLLIN | POLLRDNORM;
	}
	return mask;
}

static int relay_buf_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *buf = static_cast<struct rchan_buf *>(vma->vm_private_data);
	size_t offset = vmf->pgoff << PAGE_SHIFT;
	if (!buf || offset >= buf->chan->alloc_size)
		return FR_SIGBUS;
	struct page *page = buf->page_array[offset >> PAGE_SHIFT];
	if (!page)
		return FR_SIGBUS;
	get_page(page);
	vmf->page = page;
	return 0;
}

static void relay_file_mmap_close(struct vm_area_struct *vma)
{
	auto *buf = static_cast<struct rchan_buf *>(vma->vm_private_data);
	buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

static const struct vm_operations_struct relay_file_mmap_ops = {
	.close = relay_file_mmap_close,
	.fault = relay_buf_fault,
};

static int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
	auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
	if (!buf)
		return -EBADF;
	if (vma->vm_end - vma->vm_start != buf->chan->alloc_size)
		return -EINVAL;
	// The mapping is the whole buffer and stays so: a remap may not grow it.
	vma->vm_flags |= VMA_DONT_EXPAND;
	vma->vm_ops = &relay_file_mmap_ops;
	vma->vm_private_data = buf;
	buf->chan->cb->buf_mapped(buf, filp);
	return 0;
}

// Splicing hands the buffer's own pages to the pipe. A piece's private
// count is its data, plus the sub-buffer's padding for the piece that
// reaches it: releasing the piece consumes that much, and a sub-buffer is
// given back each time a whole one was consumed.
static void relay_consume_bytes(struct rchan_buf *rbuf, size_t bytes_consumed)
{
	rbuf->bytes_consumed += bytes_consumed;
	if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
		relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
		rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
	}
}

// Each piece holds a reference on the buffer, so that its pages outlive
// the file and the channel for as long as the pipe holds them.
static void relay_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *pbuf)
{
	auto *rbuf = reinterpret_cast<struct rchan_buf *>(pbuf->page->private_);
	relay_consume_bytes(rbuf, pbuf->private_);
	kref_put(&rbuf->kref, relay_remove_buf);
}

static void relay_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *pbuf)
{
	auto *rbuf = reinterpret_cast<struct rchan_buf *>(pbuf->page->private_);
	kref_get(&rbuf->kref);
}

static const struct pipe_buf_operations relay_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = relay_pipe_buf_release,
	.steal = generic_pipe_buf_nosteal,
	.get = relay_pipe_buf_get,
};

// A piece the pipe did not take gives its reference back.
static void relay_page_release(struct splice_pipe_desc *spd, unsigned int i)
{
	auto *rbuf = reinterpret_cast<struct rchan_buf *>(spd->pages[i]->private_);
	kref_put(&rbuf->kref, relay_remove_buf);
}

// One pass: from the read position to the end of that sub-buffer's data,
// at most one pipe's worth of pages. Returns the position's advance (the
// padding included once the data end is reached) and sets *nonpad_ret to
// the bytes the pipe took.
static ssize_t subbuf_splice_actor(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				   unsigned int flags, ssize_t *nonpad_ret)
{
	auto *rbuf = static_cast<struct rchan_buf *>(in->private_data);
	size_t subbuf_size = rbuf->chan->subbuf_size;
	size_t alloc_size = rbuf->chan->alloc_size;
	size_t read_start = static_cast<size_t>(*ppos) % alloc_size;
	size_t read_subbuf = read_start / subbuf_size;
	size_t padding = rbuf->padding[read_subbuf];
	size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;

	if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
		return 0;
	// Positions come only from the read and splice paths, which step over
	// the padding; one inside it would make the piece's length wrap.
	if (read_start >= nonpad_end)
		return 0;

	StackSpd s(flags, &relay_pipe_buf_ops, relay_page_release);
	if (s.grow(pipe))
		return -ENOMEM;
	struct splice_pipe_desc &spd = s.spd;

	if (len > subbuf_size - read_start % subbuf_size)
		len = subbuf_size - read_start % subbuf_size;
	size_t subbuf_pages = alloc_size >> PAGE_SHIFT;
	size_t pidx = (read_start / PAGE_SIZE) % subbuf_pages;
	size_t poff = read_start & ~PAGE_MASK;
	size_t nr_pages = min(subbuf_pages, static_cast<size_t>(spd.nr_pages_max));
	size_t total_len = 0;
	bool reached_end = false;
	while (static_cast<size_t>(spd.nr_pages) < nr_pages && len) {
		size_t cur_pos = read_start + total_len;
		size_t this_len = min(len, static_cast<size_t>(PAGE_SIZE) - poff);
		size_t priv = this_len;
		if (cur_pos + this_len >= nonpad_end) {
			this_len = nonpad_end - cur_pos;
			priv = this_len + padding;
			reached_end = true;
		}
		spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
		spd.partial[spd.nr_pages].offset = static_cast<unsigned int>(poff);
		spd.partial[spd.nr_pages].len = static_cast<unsigned int>(this_len);
		spd.partial[spd.nr_pages].private_ = priv;
		kref_get(&rbuf->kref);
		spd.nr_pages++;
		len -= this_len;
		total_len += this_len;
		poff = 0;
		pidx = (pidx + 1) % subbuf_pages;
		if (reached_end)
			break;
	}

	ssize_t ret = 0;
	if (spd.nr_pages) {
		ret = *nonpad_ret = splice_to_pipe(pipe, &spd);
		if (ret >= 0 && static_cast<size_t>(ret) == total_len && read_start + total_len == nonpad_end)
			ret += static_cast<ssize_t>(padding);
	}
	return ret;
}

static ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				      unsigned int flags)
{
	ssize_t spliced = 0;
	ssize_t ret = 0;
	while (len && !spliced) {
		ssize_t nonpad_ret = 0;
		ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
		if (ret < 0)
			break;
		if (!ret) {
			if (flags & SPLICE_F_NONBLOCK)
				ret = -EAGAIN;
			break;
		}
		*ppos += ret;
		len = static_cast<size_t>(ret) > len ? 0 : len - static_cast<size_t>(ret);
		spliced += nonpad_ret;
	}
	return spliced ? spliced : ret;
}

const struct file_operations relay_file_operations = {
	.llseek = no_llseek,
	.read = relay_file_read,
	.poll = relay_file_poll,
	.mmap = relay_file_mmap,
	.open = relay_file_open,
	.release = relay_file_release,
	.splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL_GPL(relay_file_operations);

// A processor coming up gets a buffer in every channel that has none for
// it; without one it is refused. Buffers of processors that went down stay
// until their channel is closed.
static int relay_hotcpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	if ((action & ~CPU_EV_FROZEN) != CPU_EV_UP_PREPARE)
		return NOTIFY_OK;
	MutexGuard guard(relay_channels_mutex);
	struct rchan *chan;
	list_for_each_entry(chan, &relay_channels, list) {
		if (chan->buf[cpu])
			continue;
		chan->buf[cpu] = relay_open_buf(chan, cpu);
		if (!chan->buf[cpu]) {
			printk(KERN_ERR "relay_hotcpu_callback: cpu %d buffer creation failed\n", cpu);
			return notifier_from_errno(-ENOMEM);
		}
	}
	return NOTIFY_OK;
}

static struct notifier_block relay_hotcpu_notifier = {relay_hotcpu_callback, nullptr, 0};

static int __init relay_init(void)
{
	register_cpu_notifier(&relay_hotcpu_notifier);
	return 0;
}
early_initcall(relay_init);
