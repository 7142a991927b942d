// I/O vector iterators: copies between pages and a caller's buffer that
// may be scattered over user or kernel segments (iovec) or page pieces
// (bio_vec), advancing, measuring, pre-faulting and pinning.
//
// The iovec forms copy with the user-copy routines, which take kernel
// addresses too when the task's address limit allows; a fast path runs with
// page faults disabled (the caller may hold the page's lock) and falls back
// to a copy that may fault and sleep.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/vmalloc.h>

namespace {

// With page faults disabled a user fault is not resolved: the copy just
// stops, and reports the bytes it left.
inline void pagefault_disable()
{
	preempt_disable();
	barrier();
}
inline void pagefault_enable()
{
	barrier();
	preempt_enable();
}

// No high memory: a page's kernel address is its direct mapping.
inline char *kmap(struct page *page) { return static_cast<char *>(page_address(page)); }
inline char *kmap_atomic(struct page *page)
{
	pagefault_disable();
	return static_cast<char *>(page_address(page));
}
inline void kunmap_atomic(void *) { pagefault_enable(); }

inline unsigned long copy_to_user_inatomic(void __user *to, const void *from, size_t n)
{
	return _copy_to_user(to, from, n);
}
inline unsigned long copy_from_user_inatomic(void *to, const void __user *from, size_t n)
{
	// No zero-filling of the uncopied tail: the caller copies again.
	if (!access_ok(from, n))
		return n;
	return __copy_from_user(to, from, n);
}

// The bodies of fault_in_pages_writeable and fault_in_pages_readable, in
// line in the page copies that probe before every transfer.
__always_inline int probe_pages_writeable(char __user *uaddr, int size)
{
	if (unlikely(size == 0))
		return 0;
	const char zero = 0;
	// Zero bytes go where the copy will write anyway.
	int ret = put_user(zero, uaddr);
	if (ret == 0) {
		char __user *end = uaddr + size - 1;
		if ((reinterpret_cast<unsigned long>(uaddr) & PAGE_MASK) !=
		    (reinterpret_cast<unsigned long>(end) & PAGE_MASK))
			ret = put_user(zero, end);
	}
	return ret;
}

__always_inline int probe_pages_readable(const char __user *uaddr, int size)
{
	if (unlikely(size == 0))
		return 0;
	char c;
	int ret = get_user(c, uaddr);
	if (ret == 0) {
		const char __user *end = uaddr + size - 1;
		if ((reinterpret_cast<unsigned long>(uaddr) & PAGE_MASK) !=
		    (reinterpret_cast<unsigned long>(end) & PAGE_MASK))
			ret = get_user(c, end);
	}
	return ret;
}

// One piece of a copy between kernel memory and a user segment. The atomic
// form runs with page faults disabled; the other may fault and sleep.
template <bool ToIter, bool Atomic>
size_t copy_user_piece(char *kernel, char __user *user, size_t n)
{
	if constexpr (ToIter)
		return Atomic ? copy_to_user_inatomic(user, kernel, n) : copy_to_user(user, kernel, n);
	else
		return Atomic ? copy_from_user_inatomic(kernel, user, n) : __copy_from_user(kernel, user, n);
}

// Copies bytes between kernel and the segments from iov at offset skip
// on, segment by segment, until all are done or a piece comes up short.
// Moves iov, skip, kernel and bytes past what was copied; a segment that
// is used up is left only when more bytes follow. In line in its callers:
// a one-byte pipe transfer would otherwise pay a call frame for it.
template <bool ToIter, bool Atomic>
__always_inline void copy_iovec_run(const struct iovec *&iov, size_t &skip, char *&kernel, size_t &bytes)
{
	for (;;) {
		char __user *user = static_cast<char __user *>(iov->iov_base) + skip;
		const size_t want = min(bytes, iov->iov_len - skip);
		const size_t left = copy_user_piece<ToIter, Atomic>(kernel, user, want);
		const size_t copied = want - left;
		skip += copied;
		kernel += copied;
		bytes -= copied;
		if (unlikely(left) || likely(!bytes))
			return;
		iov++;
		skip = 0;
	}
}

// Copies between a page and an iovec iterator, ToIter from the page into
// the segments, and advances the iterator by what was copied. The first
// segment is faulted in and the copy tried with page faults disabled; what
// that leaves is copied again by a pass that may fault and sleep.
template <bool ToIter>
size_t copy_page_iovec(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	bytes = min(bytes, i->count);
	if (unlikely(!bytes))
		return 0;

	const size_t wanted = bytes;
	const struct iovec *iov = i->iov;
	size_t skip = i->iov_offset;
	char __user *first = static_cast<char __user *>(iov->iov_base) + skip;
	const int first_len = static_cast<int>(min(bytes, iov->iov_len - skip));
	const int faulted = ToIter ? probe_pages_writeable(first, first_len) : probe_pages_readable(first, first_len);
	if (!faulted) {
		char *kaddr = kmap_atomic(page);
		char *p = kaddr + offset;
		copy_iovec_run<ToIter, true>(iov, skip, p, bytes);
		offset = static_cast<size_t>(p - kaddr);
		kunmap_atomic(kaddr);
	}
	if (unlikely(bytes)) {
		// The slow path: the copy may fault and sleep.
		cond_resched();
		char *p = kmap(page) + offset;
		copy_iovec_run<ToIter, false>(iov, skip, p, bytes);
	}
	if (skip == iov->iov_len) {
		iov++;
		skip = 0;
	}
	i->count -= wanted - bytes;
	i->nr_segs -= static_cast<unsigned long>(iov - i->iov);
	i->iov = iov;
	i->iov_offset = skip;
	return wanted - bytes;
}

// bio_vec forms: plain memory copies, segment by segment.
template <bool ToIter>
size_t copy_page_bvec(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (unlikely(bytes > i->count))
		bytes = i->count;
	if (unlikely(!bytes))
		return 0;
	const size_t wanted = bytes;
	const struct bio_vec *bvec = i->bvec;
	size_t skip = i->iov_offset;
	char *kaddr = kmap_atomic(page);
	char *p = kaddr + offset;
	while (bytes) {
		const size_t copy = min(bytes, bvec->bv_len - skip);
		if (ToIter)
			memcpy_to_page(bvec->bv_page, bvec->bv_offset + skip, p, copy);
		else
			memcpy_from_page(p, bvec->bv_page, bvec->bv_offset + skip, copy);
		skip += copy;
		p += copy;
		bytes -= copy;
		if (skip == bvec->bv_len) {
			bvec++;
			skip = 0;
		}
	}
	kunmap_atomic(kaddr);
	i->count -= wanted;
	i->nr_segs -= static_cast<unsigned long>(bvec - i->bvec);
	i->bvec = bvec;
	i->iov_offset = skip;
	return wanted;
}

// Copies into the page with page faults disabled, without advancing the
// iterator: the bytes it could copy before the first fault.
size_t copy_from_user_atomic_iovec(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes)
{
	char *kaddr = kmap_atomic(page);
	const struct iovec *iov = i->iov;
	size_t skip = i->iov_offset;
	char *p = kaddr + offset;
	const size_t wanted = bytes;
	if (likely(bytes))
		copy_iovec_run<false, true>(iov, skip, p, bytes);
	kunmap_atomic(kaddr);
	return wanted - bytes;
}

size_t copy_from_user_atomic_bvec(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes)
{
	char *kaddr = kmap_atomic(page);
	const struct bio_vec *bvec = i->bvec;
	size_t base = i->iov_offset;
	size_t copied = 0;
	while (bytes) {
		if (bvec->bv_len == base) {
			bvec++;
			base = 0;
			continue;
		}
		const size_t copy = min(bytes, bvec->bv_len - base);
		memcpy_from_page(kaddr + offset + copied, bvec->bv_page, bvec->bv_offset + base, copy);
		copied += copy;
		bytes -= copy;
		bvec++;
		base = 0;
	}
	kunmap_atomic(kaddr);
	return copied;
}

// Segment access shared by the iovec and bio_vec walks.
inline size_t seg_len(const struct iov_iter *i, unsigned long n)
{
	return (i->type & ITER_BVEC) ? i->bvec[n].bv_len : i->iov[n].iov_len;
}
inline unsigned long seg_addr(const struct iov_iter *i, unsigned long n)
{
	return (i->type & ITER_BVEC) ? i->bvec[n].bv_offset : reinterpret_cast<unsigned long>(i->iov[n].iov_base);
}

} // namespace

extern "C" {

int fault_in_pages_writeable(char __user *uaddr, int size)
{
	return probe_pages_writeable(uaddr, size);
}

int fault_in_pages_readable(const char __user *uaddr, int size)
{
	return probe_pages_readable(uaddr, size);
}

void memcpy_from_page(char *to, struct page *page, size_t offset, size_t len)
{
	char *from = kmap_atomic(page);
	memcpy(to, from + offset, len);
	kunmap_atomic(from);
}

void memcpy_to_page(struct page *page, size_t offset, const char *from, size_t len)
{
	char *to = kmap_atomic(page);
	memcpy(to + offset, from, len);
	kunmap_atomic(to);
}

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs, size_t count)
{
	// A kernel caller's vector holds kernel addresses.
	if (get_fs() == KERNEL_ADDR_LIMIT)
		direction |= ITER_KVEC;
	i->type = direction;
	i->iov = iov;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}
EXPORT_SYMBOL(iov_iter_init);

void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec, unsigned long nr_segs,
		   size_t count)
{
	i->type = direction | ITER_BVEC;
	i->bvec = bvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (i->type & ITER_BVEC)
		return copy_page_bvec<true>(page, offset, bytes, i);
	return copy_page_iovec<true>(page, offset, bytes, i);
}
EXPORT_SYMBOL(copy_page_to_iter);

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (i->type & ITER_BVEC)
		return copy_page_bvec<false>(page, offset, bytes, i);
	return copy_page_iovec<false>(page, offset, bytes, i);
}
EXPORT_SYMBOL(copy_page_from_iter);

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes)
{
	if (i->type & ITER_BVEC)
		return copy_from_user_atomic_bvec(page, i, offset, bytes);
	return copy_from_user_atomic_iovec(page, i, offset, bytes);
}
EXPORT_SYMBOL(iov_iter_copy_from_user_atomic);

void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
	BUG_ON(i->count < bytes);
	if (likely(i->nr_segs == 1)) {
		i->iov_offset += bytes;
		i->count -= bytes;
		return;
	}
	const bool bvec = i->type & ITER_BVEC;
	unsigned long n = 0;
	size_t base = i->iov_offset;
	// Empty segments are stepped over while bytes remain in the
	// iterator; the walk never runs past the array.
	while (bytes || (unlikely(i->count) && !seg_len(i, n))) {
		const size_t copy = min(bytes, seg_len(i, n) - base);
		BUG_ON(!i->count || i->count < copy);
		i->count -= copy;
		bytes -= copy;
		base += copy;
		if (seg_len(i, n) == base) {
			n++;
			base = 0;
		}
	}
	if (bvec)
		i->bvec += n;
	else
		i->iov += n;
	i->iov_offset = base;
	i->nr_segs -= n;
}
EXPORT_SYMBOL(iov_iter_advance);

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
	if (i->type & ITER_BVEC)
		return 0;
	const char __user *buf = static_cast<const char __user *>(i->iov->iov_base) + i->iov_offset;
	bytes = min(bytes, i->iov->iov_len - i->iov_offset);
	return fault_in_pages_readable(buf, static_cast<int>(bytes));
}
EXPORT_SYMBOL(iov_iter_fault_in_readable);

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->nr_segs == 1)
		return i->count;
	return min(i->count, seg_len(i, 0) - i->iov_offset);
}
EXPORT_SYMBOL(iov_iter_single_seg_count);

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	size_t size = i->count;
	if (!size)
		return 0;
	unsigned long n = 0;
	size_t n_len = seg_len(i, 0) - i->iov_offset;
	unsigned long res = seg_addr(i, 0) + i->iov_offset;
	if (n_len >= size)
		return res | size;
	size -= n_len;
	res |= n_len;
	while (size > seg_len(i, ++n)) {
		res |= seg_addr(i, n) | seg_len(i, n);
		size -= seg_len(i, n);
	}
	res |= seg_addr(i, n) | size;
	return res;
}
EXPORT_SYMBOL(iov_iter_alignment);

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	size_t size = i->count;
	if (!size)
		return 0;
	const bool bvec = i->type & ITER_BVEC;
	int npages = 0;
	unsigned long n = 0;
	size_t base = i->iov_offset;
	while (size) {
		const size_t len = min(size, seg_len(i, n) - base);
		if (len) {
			if (bvec) {
				npages++;
			} else {
				const unsigned long addr = reinterpret_cast<unsigned long>(i->iov[n].iov_base) + base;
				npages += static_cast<int>(DIV_ROUND_UP(addr + len, PAGE_SIZE) - addr / PAGE_SIZE);
			}
			if (npages >= maxpages)
				return maxpages;
			size -= len;
		}
		n++;
		base = 0;
	}
	return min(npages, maxpages);
}
EXPORT_SYMBOL(iov_iter_npages);

extern "C++" {
namespace {
struct page **get_pages_array(size_t n)
{
	auto *p = static_cast<struct page **>(kmalloc(n * sizeof(struct page *), static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN));
	if (!p)
		p = static_cast<struct page **>(vmalloc(n * sizeof(struct page *)));
	return p;
}
void free_pages_array(struct page **p)
{
	kvfree(p);
}

// Pins the pages under the iterator's current segment, at most maxsize
// bytes and maxpages pages, into the array pages_for(n) gives for n pages
// (nullptr: -ENOMEM; one a failed pin did not use goes back through
// release), left in *used. *start is where the data begins in the first
// page; the bytes covered are returned.
template <typename PagesFor, typename Release>
ssize_t pin_segment_pages(struct iov_iter *i, size_t maxsize, unsigned maxpages, size_t *start,
			  struct page ***used, PagesFor pages_for, Release release)
{
	if (i->type & ITER_BVEC) {
		const struct bio_vec *bvec = i->bvec;
		*start = bvec->bv_offset + i->iov_offset;
		size_t len = min(i->count, bvec->bv_len - i->iov_offset);
		len = min(len, maxsize);
		struct page **p = pages_for(1);
		if (!p)
			return -ENOMEM;
		get_page(*p = bvec->bv_page);
		*used = p;
		return static_cast<ssize_t>(len);
	}
	const struct iovec *iov = i->iov;
	size_t len = min(iov->iov_len - i->iov_offset, i->count);
	len = min(len, maxsize);
	unsigned long addr = reinterpret_cast<unsigned long>(iov->iov_base) + i->iov_offset;
	len += *start = addr & (PAGE_SIZE - 1);
	if (len > static_cast<size_t>(maxpages) * PAGE_SIZE)
		len = static_cast<size_t>(maxpages) * PAGE_SIZE;
	addr &= ~(PAGE_SIZE - 1);
	const int n = static_cast<int>(DIV_ROUND_UP(len, PAGE_SIZE));
	struct page **p = pages_for(n);
	if (!p)
		return -ENOMEM;
	const int res = get_user_pages_fast(addr, n, (i->type & WRITE) != WRITE, p);
	if (unlikely(res < 0)) {
		release(p);
		return res;
	}
	*used = p;
	return static_cast<ssize_t>((res == n ? len : static_cast<size_t>(res) * PAGE_SIZE) - *start);
}
} // namespace
}

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			   size_t *start)
{
	struct page **used;
	return pin_segment_pages(
		i, maxsize, maxpages, start, &used, [pages](int) { return pages; }, [](struct page **) {});
}
EXPORT_SYMBOL(iov_iter_get_pages);

ssize_t iov_iter_get_pages_fixed(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
				 size_t *start)
{
	return iov_iter_get_pages(i, pages, maxsize, maxpages, start);
}
EXPORT_SYMBOL(iov_iter_get_pages_fixed);

ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	return pin_segment_pages(
		i, maxsize, ~0U, start, pages, [](int n) { return get_pages_array(static_cast<size_t>(n)); },
		free_pages_array);
}
EXPORT_SYMBOL(iov_iter_get_pages_alloc);

} // extern "C"
