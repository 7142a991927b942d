// Kernel FIFOs: element and record ring buffers with user copies and
// scatter-list descriptions for DMA.
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/kfifo.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "page_frames.h"

namespace {

// Byte position and length of a run of `len` elements at counter `off`:
// the part up to the end of the buffer first, the wrapped rest at its start.
struct ring_run {
	char *first;
	unsigned int first_len;
	char *second;
	unsigned int second_len;
};

ring_run run_at(const struct __kfifo *fifo, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min(len, size - off);
	char *data = static_cast<char *>(fifo->data);
	return {data + off, l, data, len - l};
}

void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	ring_run r = run_at(fifo, len, off);
	memcpy(r.first, src, r.first_len);
	memcpy(r.second, static_cast<const char *>(src) + r.first_len, r.second_len);
	// The data must be visible before the counter that publishes it.
	smp_wmb();
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	ring_run r = run_at(fifo, len, off);
	memcpy(dst, r.first, r.first_len);
	memcpy(static_cast<char *>(dst) + r.first_len, r.second, r.second_len);
	// The data must be read before the counter that frees its room.
	smp_wmb();
}

// Copies between user memory and the ring; returns the elements not copied
// (rounded up, so a partly copied element counts as not copied) and sets
// *copied to the bytes requested less those elements.
unsigned long kfifo_copy_from_user(struct __kfifo *fifo, const void __user *from,
				   unsigned int len, unsigned int off, unsigned int *copied)
{
	unsigned int esize = fifo->esize;
	ring_run r = run_at(fifo, len, off);
	unsigned long ret = copy_from_user(r.first, from, r.first_len);
	if (unlikely(ret)) {
		ret = DIV_ROUND_UP(ret + r.second_len, esize);
	} else {
		ret = copy_from_user(r.second, static_cast<const char __user *>(from) + r.first_len,
				     r.second_len);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = static_cast<unsigned int>((r.first_len + r.second_len) - ret * esize);
	return ret;
}

unsigned long kfifo_copy_to_user(struct __kfifo *fifo, void __user *to, unsigned int len,
				 unsigned int off, unsigned int *copied)
{
	unsigned int esize = fifo->esize;
	ring_run r = run_at(fifo, len, off);
	unsigned long ret = copy_to_user(to, r.first, r.first_len);
	if (unlikely(ret)) {
		ret = DIV_ROUND_UP(ret + r.second_len, esize);
	} else {
		ret = copy_to_user(static_cast<char __user *>(to) + r.first_len, r.second,
				   r.second_len);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = static_cast<unsigned int>((r.first_len + r.second_len) - ret * esize);
	return ret;
}

// Describes `len` bytes at `buf` page by page, merging pages whose
// physical addresses follow each other; returns the entries used.
unsigned int setup_sgl_buf(struct scatterlist *sgl, char *buf, int nents, unsigned int len)
{
	if (nents <= 0 || !len)
		return 0;

	int n = 0;
	struct page *page = virt_to_page(buf);
	unsigned int off = static_cast<unsigned int>(offset_in_page(buf));
	unsigned int l = 0;

	// While the part runs past the end of the current stretch of pages.
	while (len > l + PAGE_SIZE - off) {
		l += PAGE_SIZE;
		buf += PAGE_SIZE;
		struct page *npage = virt_to_page(buf);
		if (page_to_phys(page) != page_to_phys(npage) - l) {
			sg_set_page(sgl, page, l - off, off);
			sgl = sg_next(sgl);
			if (++n == nents || sgl == nullptr)
				return static_cast<unsigned int>(n);
			page = npage;
			len -= l - off;
			l = off = 0;
		}
	}
	sg_set_page(sgl, page, len, off);
	return static_cast<unsigned int>(n + 1);
}

// The run of `len` elements at counter `off`: the part before the end of
// the buffer, then the wrapped part in the following entries of the array.
unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
		       unsigned int off)
{
	ring_run r = run_at(fifo, len, off);
	unsigned int n = setup_sgl_buf(sgl, r.first, nents, r.first_len);
	n += setup_sgl_buf(sgl + n, r.second, nents - static_cast<int>(n), r.second_len);
	return n;
}

unsigned int roundup_pow_of_two(unsigned int n)
{
	return n <= 1 ? n : 1U << fls(static_cast<int>(n - 1));
}

unsigned int rounddown_pow_of_two(unsigned int n)
{
	return n ? 1U << (fls(static_cast<int>(n)) - 1) : 0;
}

// Record headers: recsize bytes at the counter, low byte first.
unsigned int kfifo_peek_n(struct __kfifo *fifo, size_t recsize)
{
	const unsigned char *data = static_cast<const unsigned char *>(fifo->data);
	unsigned int l = data[fifo->out & fifo->mask];
	if (recsize > 1)
		l |= static_cast<unsigned int>(data[(fifo->out + 1) & fifo->mask]) << 8;
	return l;
}

void kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	unsigned char *data = static_cast<unsigned char *>(fifo->data);
	data[fifo->in & fifo->mask] = static_cast<unsigned char>(n);
	if (recsize > 1)
		data[(fifo->in + 1) & fifo->mask] = static_cast<unsigned char>(n >> 8);
}

} // namespace

extern "C" int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp)
{
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = static_cast<unsigned int>(esize);
	fifo->data = nullptr;
	fifo->mask = 0;

	// Sizes whose power of two does not fit the counters, and elements of
	// no size, make no FIFO.
	if (size > 0x80000000U || esize == 0 || esize > 0xffffffffUL)
		return -EINVAL;
	size = roundup_pow_of_two(size);
	if (size < 2)
		return -EINVAL;

	fifo->data = kmalloc(static_cast<size_t>(size) * esize, gfp);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = size - 1;
	return 0;
}
EXPORT_SYMBOL(__kfifo_alloc);

extern "C" void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}
EXPORT_SYMBOL(__kfifo_free);

// The capacity is the largest power of two that fits the caller's buffer,
// so the FIFO never addresses past it.
extern "C" int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = static_cast<unsigned int>(esize);
	fifo->data = buffer;
	fifo->mask = 0;

	if (esize == 0 || esize > 0xffffffffUL)
		return -EINVAL;
	size = rounddown_pow_of_two(static_cast<unsigned int>(size / esize));
	if (size < 2)
		return -EINVAL;
	fifo->mask = size - 1;
	return 0;
}
EXPORT_SYMBOL(__kfifo_init);

extern "C" unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	unsigned int l = __kfifo_unused(fifo);
	if (len > l)
		len = l;
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}
EXPORT_SYMBOL(__kfifo_in);

extern "C" unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	unsigned int l = fifo->in - fifo->out;
	if (len > l)
		len = l;
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}
EXPORT_SYMBOL(__kfifo_out_peek);

extern "C" unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}
EXPORT_SYMBOL(__kfifo_out);

extern "C" int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len,
				 unsigned int *copied)
{
	if (fifo->esize != 1)
		len /= fifo->esize;
	unsigned int l = __kfifo_unused(fifo);
	if (len > l)
		len = l;

	unsigned long ret = kfifo_copy_from_user(fifo, from, static_cast<unsigned int>(len), fifo->in,
						 copied);
	int err = 0;
	if (unlikely(ret)) {
		len -= ret;
		err = -EFAULT;
	}
	fifo->in += static_cast<unsigned int>(len);
	return err;
}
EXPORT_SYMBOL(__kfifo_from_user);

extern "C" int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len,
			       unsigned int *copied)
{
	if (fifo->esize != 1)
		len /= fifo->esize;
	unsigned int l = fifo->in - fifo->out;
	if (len > l)
		len = l;

	unsigned long ret = kfifo_copy_to_user(fifo, to, static_cast<unsigned int>(len), fifo->out,
					       copied);
	int err = 0;
	if (unlikely(ret)) {
		len -= ret;
		err = -EFAULT;
	}
	fifo->out += static_cast<unsigned int>(len);
	return err;
}
EXPORT_SYMBOL(__kfifo_to_user);

extern "C" unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl,
					       int nents, unsigned int len)
{
	unsigned int l = __kfifo_unused(fifo);
	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->in);
}
EXPORT_SYMBOL(__kfifo_dma_in_prepare);

extern "C" unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl,
						int nents, unsigned int len)
{
	unsigned int l = fifo->in - fifo->out;
	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->out);
}
EXPORT_SYMBOL(__kfifo_dma_out_prepare);

// Record FIFOs.

extern "C" unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1U << (recsize << 3)) - 1;
	return len > max ? max : len;
}
EXPORT_SYMBOL(__kfifo_max_r);

extern "C" unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return kfifo_peek_n(fifo, recsize);
}
EXPORT_SYMBOL(__kfifo_len_r);

extern "C" unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
				     size_t recsize)
{
	if (static_cast<unsigned long>(len) + recsize > __kfifo_unused(fifo))
		return 0;
	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + static_cast<unsigned int>(recsize));
	fifo->in += len + static_cast<unsigned int>(recsize);
	return len;
}
EXPORT_SYMBOL(__kfifo_in_r);

namespace {

unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize,
			      unsigned int *n)
{
	*n = kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + static_cast<unsigned int>(recsize));
	return len;
}

} // namespace

extern "C" unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
					   size_t recsize)
{
	unsigned int n;
	if (fifo->in == fifo->out)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}
EXPORT_SYMBOL(__kfifo_out_peek_r);

extern "C" unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len,
				      size_t recsize)
{
	unsigned int n;
	if (fifo->in == fifo->out)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	fifo->out += n + static_cast<unsigned int>(recsize);
	return len;
}
EXPORT_SYMBOL(__kfifo_out_r);

extern "C" void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = kfifo_peek_n(fifo, recsize);
	fifo->out += n + static_cast<unsigned int>(recsize);
}
EXPORT_SYMBOL(__kfifo_skip_r);

extern "C" int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from,
				   unsigned long len, unsigned int *copied, size_t recsize)
{
	unsigned int rlen = __kfifo_max_r(len > 0xffffffffUL ? 0xffffffffU : static_cast<unsigned int>(len),
					  recsize);
	if (static_cast<unsigned long>(rlen) + recsize > __kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_n(fifo, rlen, recsize);
	unsigned long ret = kfifo_copy_from_user(fifo, from, rlen,
						 fifo->in + static_cast<unsigned int>(recsize), copied);
	if (unlikely(ret)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += rlen + static_cast<unsigned int>(recsize);
	return 0;
}
EXPORT_SYMBOL(__kfifo_from_user_r);

extern "C" int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len,
				 unsigned int *copied, size_t recsize)
{
	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	unsigned int n = kfifo_peek_n(fifo, recsize);
	if (len > n)
		len = n;
	unsigned long ret = kfifo_copy_to_user(fifo, to, static_cast<unsigned int>(len),
					       fifo->out + static_cast<unsigned int>(recsize), copied);
	if (unlikely(ret)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += n + static_cast<unsigned int>(recsize);
	return 0;
}
EXPORT_SYMBOL(__kfifo_to_user_r);

extern "C" unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl,
						 int nents, unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (static_cast<unsigned long>(len) + recsize > __kfifo_unused(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + static_cast<unsigned int>(recsize));
}
EXPORT_SYMBOL(__kfifo_dma_in_prepare_r);

extern "C" void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + static_cast<unsigned int>(recsize);
}
EXPORT_SYMBOL(__kfifo_dma_in_finish_r);

extern "C" unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl,
						  int nents, unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (static_cast<unsigned long>(len) + recsize > fifo->in - fifo->out)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + static_cast<unsigned int>(recsize));
}
EXPORT_SYMBOL(__kfifo_dma_out_prepare_r);

extern "C" void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int len = kfifo_peek_n(fifo, recsize);
	fifo->out += len + static_cast<unsigned int>(recsize);
}
EXPORT_SYMBOL(__kfifo_dma_out_finish_r);
