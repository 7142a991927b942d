// Splicing: the pipe-side engines, the file-side routines, direct splicing
// through the task's private pipe, and the splice, tee and vmsplice calls.
//
// Data moves as page references through a pipe's buffer ring: a page-cache
// page read into a pipe is referenced, not copied, and checked (confirm)
// when it is consumed. Every pipe access is under the pipe's lock; two pipes
// are locked in address order (pipe_double_lock). The private pipe of
// direct splicing has no files, is never locked and is only used by its
// task.
//
// A page shared by two pipes (tee, a pipe-to-pipe splice of part of a
// buffer) is marked PIPE_BUF_FLAG_NOMERGE in both buffers: a later small
// write to either pipe must take a page of its own, or the other pipe's
// reader would see it.
#include <asm/page.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/signal.h>
#include <uapi/varno/uio.h>
#include <varno/bvec.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/pipe_fs_i.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/splice.h>
#include <varno/stat.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/aio.h>

namespace {

// The pipe lock for a scope; pipe_wait drops and retakes it inside.
class PipeLockGuard {
public:
	[[nodiscard]] explicit PipeLockGuard(struct pipe_inode_info *pipe) : pipe_(pipe) { pipe_lock(pipe_); }
	~PipeLockGuard() { pipe_unlock(pipe_); }
	PipeLockGuard(const PipeLockGuard &) = delete;
	PipeLockGuard &operator=(const PipeLockGuard &) = delete;

private:
	struct pipe_inode_info *pipe_;
};

// Both pipes of a pipe-to-pipe transfer, locked in address order.
class PipeDoubleLockGuard {
public:
	[[nodiscard]] PipeDoubleLockGuard(struct pipe_inode_info *a, struct pipe_inode_info *b) : a_(a), b_(b)
	{
		pipe_double_lock(a_, b_);
	}
	~PipeDoubleLockGuard()
	{
		pipe_unlock(a_);
		pipe_unlock(b_);
	}
	PipeDoubleLockGuard(const PipeDoubleLockGuard &) = delete;
	PipeDoubleLockGuard &operator=(const PipeDoubleLockGuard &) = delete;

private:
	struct pipe_inode_info *a_, *b_;
};

void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

// Inside a regular file's write-freeze protection.
class FileWriteGuard {
public:
	[[nodiscard]] explicit FileWriteGuard(struct file *file)
		: sb_(S_ISREG(file_inode(file)->i_mode) ? file_inode(file)->i_sb : nullptr)
	{
		if (sb_)
			sb_start_write(sb_);
	}
	~FileWriteGuard()
	{
		if (sb_)
			sb_end_write(sb_);
	}
	FileWriteGuard(const FileWriteGuard &) = delete;
	FileWriteGuard &operator=(const FileWriteGuard &) = delete;

private:
	struct super_block *sb_;
};

// A write through the file's iterator operation at *ppos.
ssize_t iter_write(struct file *file, struct iov_iter *from, loff_t *ppos)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	kiocb.ki_nbytes = iov_iter_count(from);
	ssize_t ret = file->f_op->write_iter(&kiocb, from);
	// A file system may queue even a synchronous request: the write is
	// done when it completes.
	if (ret == -EIOCBQUEUED)
		ret = wait_on_sync_kiocb(&kiocb);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

} // namespace

// ---- Buffer operations of spliced pages ----

static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (PageUptodate(page))
		return 0;
	lock_page(page);
	int err = 0;
	// Truncated meanwhile: the feeders take it as the end of the data.
	if (!page->mapping)
		err = -ENODATA;
	else if (!PageUptodate(page))
		err = -EIO;
	unlock_page(page);
	return err;
}

static int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	lock_page(page);
	if (struct address_space *mapping = page_file_mapping(page)) {
		wait_on_page_writeback(page);
		if (!PagePrivate(page) || try_to_release_page(page, GFP_KERNEL)) {
			if (remove_mapping(mapping, page)) {
				buf->flags |= PIPE_BUF_FLAG_LRU;
				return 0;
			}
		}
	}
	unlock_page(page);
	return 1;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

static int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_steal(pipe, buf);
}

extern "C" {
// None may be merged into: the pages belong to a file, to a user or to
// another reader's data.
const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = user_page_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_nosteal,
	.get = generic_pipe_buf_get,
};
}

// ---- Page descriptors ----

extern "C" int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	const unsigned int buffers = READ_ONCE(pipe->buffers);
	spd->nr_pages_max = buffers;
	if (buffers <= PIPE_DEF_BUFFERS)
		return 0;
	auto *pages = static_cast<struct page **>(kcalloc(buffers, sizeof(struct page *), GFP_KERNEL));
	auto *partial = static_cast<struct partial_page *>(kcalloc(buffers, sizeof(struct partial_page), GFP_KERNEL));
	if (!pages || !partial) {
		kfree(pages);
		kfree(partial);
		return -ENOMEM;
	}
	spd->pages = pages;
	spd->partial = partial;
	return 0;
}

extern "C" void splice_shrink_spd(struct splice_pipe_desc *spd)
{
	if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
		return;
	kfree(spd->pages);
	kfree(spd->partial);
}

extern "C" void spd_release_page(struct splice_pipe_desc *spd, unsigned int i)
{
	put_page(spd->pages[i]);
}

extern "C" bool splice_clip_to_size(loff_t isize, pgoff_t index, unsigned int loff, size_t *this_len, size_t *len)
{
	if (!isize)
		return false;
	const pgoff_t end_index = static_cast<pgoff_t>(isize - 1) >> PAGE_SHIFT;
	if (index > end_index)
		return false;
	if (index == end_index) {
		const unsigned int plen = static_cast<unsigned int>((isize - 1) & ~PAGE_MASK) + 1;
		if (plen <= loff)
			return false;
		if (*this_len > plen - loff)
			*this_len = plen - loff;
		*len = *this_len;
	}
	return true;
}

// ---- The pipe-side engines ----

extern "C" ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	const unsigned int spd_pages = static_cast<unsigned int>(spd->nr_pages);
	unsigned int page_nr = 0;
	ssize_t ret = 0;
	bool do_wakeup = false;

	{
		PipeLockGuard guard(pipe);
		while (page_nr < spd_pages) {
			if (!pipe->readers) {
				send_sig(SIGPIPE, current, 0);
				if (!ret)
					ret = -EPIPE;
				break;
			}
			if (pipe->nrbufs < pipe->buffers) {
				const unsigned int newbuf = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
				struct pipe_buffer *buf = pipe->bufs + newbuf;
				buf->page = spd->pages[page_nr];
				buf->offset = spd->partial[page_nr].offset;
				buf->len = spd->partial[page_nr].len;
				buf->private_ = spd->partial[page_nr].private_;
				buf->ops = spd->ops;
				// Whatever the slot held before (a packet) is gone.
				buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
				pipe->nrbufs++;
				page_nr++;
				ret += buf->len;
				if (pipe->files)
					do_wakeup = true;
				continue;
			}
			if (!pipe_wait_for_room(pipe, spd->flags & SPLICE_F_NONBLOCK, &ret, &do_wakeup))
				break;
		}
	}

	if (do_wakeup)
		wakeup_pipe_readers(pipe);
	spd->nr_pages = 0;
	while (page_nr < spd_pages)
		spd->spd_release(spd, page_nr++);
	return ret;
}
EXPORT_SYMBOL_GPL(splice_to_pipe);

namespace {

// Waits for data in the pipe: 1 when there is some, 0 at the end of the
// data, or a negative error.
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait(pipe);
	}
	return 1;
}

// Feeds the pipe's buffers to the actor: 1 when more is wanted and the
// pipe ran dry, 0 when done, or a negative error.
int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor actor)
{
	while (pipe->nrbufs) {
		struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
		sd->len = buf->len;
		if (sd->len > sd->total_len)
			sd->len = static_cast<unsigned int>(sd->total_len);

		int ret = buf->ops->confirm(pipe, buf);
		if (ret)
			return ret == -ENODATA ? 0 : ret;
		ret = actor(pipe, buf, sd);
		if (ret <= 0)
			return ret;

		const unsigned int taken = static_cast<unsigned int>(ret);
		buf->offset += taken;
		buf->len -= taken;
		sd->num_spliced += taken;
		sd->len -= taken;
		sd->pos += taken;
		sd->total_len -= taken;
		if (!buf->len) {
			release_pipe_buffer(pipe, buf);
			pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
			pipe->nrbufs--;
			if (pipe->files)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

void splice_from_pipe_end(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
}

} // namespace

extern "C" ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor actor)
{
	sd->num_spliced = 0;
	sd->need_wakeup = false;
	int ret;
	do {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	splice_from_pipe_end(pipe, sd);
	return sd->num_spliced ? static_cast<ssize_t>(sd->num_spliced) : ret;
}
EXPORT_SYMBOL(__splice_from_pipe);

extern "C" ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				    unsigned int flags, splice_actor actor)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	PipeLockGuard guard(pipe);
	return __splice_from_pipe(pipe, &sd, actor);
}

// ---- Actors ----

extern "C" ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
	KernelAddrLimitGuard kernel_limit;
	// vfs_write's own checks (mode, the area) apply unchanged.
	return vfs_write(file, buf, count, &pos);
}
EXPORT_SYMBOL(kernel_write);

extern "C" int write_pipe_buf(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
	cond_resched();
	const char *data = static_cast<const char *>(page_address(buf->page)) + buf->offset;
	return static_cast<int>(kernel_write(sd->u.file, data, sd->len, sd->pos));
}

extern "C" int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	if (!file->f_op->sendpage)
		return -EINVAL;
	int more = (sd->flags & SPLICE_F_MORE) ? SPLICE_MSG_MORE : 0;
	if (sd->len < sd->total_len && pipe->nrbufs > 1)
		more |= SPLICE_MSG_SENDPAGE_NOTLAST;
	loff_t pos = sd->pos;
	return static_cast<int>(file->f_op->sendpage(file, buf->page, static_cast<int>(buf->offset), sd->len, &pos, more));
}

static int pipe_to_user(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
	const size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->u.iter);
	return n == sd->len ? static_cast<int>(n) : -EFAULT;
}

// ---- File-side routines ----

// Reads page-cache pages of in from *ppos into the pipe by reference.
static ssize_t __generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
					  unsigned int flags)
{
	struct address_space *mapping = in->f_mapping;
	StackSpd s(flags, &page_cache_pipe_buf_ops);
	if (s.grow(pipe))
		return -ENOMEM;
	struct splice_pipe_desc &spd = s.spd;

	pgoff_t index = static_cast<pgoff_t>(*ppos) >> PAGE_SHIFT;
	unsigned int loff = static_cast<unsigned int>(*ppos & ~PAGE_MASK);
	const unsigned int req_pages = static_cast<unsigned int>((len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned int nr_pages = req_pages < spd.nr_pages_max ? req_pages : spd.nr_pages_max;

	// The run of cached pages, then readahead and fresh pages for the rest.
	unsigned int filled = find_get_pages_contig(mapping, index, nr_pages, spd.pages);
	index += filled;
	if (filled < nr_pages)
		page_cache_sync_readahead(mapping, &in->f_ra, in, index, req_pages - filled);
	int error = 0;
	while (filled < nr_pages) {
		struct page *page = find_get_page(mapping, index);
		if (!page) {
			page = page_cache_alloc_cold(mapping);
			if (!page)
				break;
			error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_mask(mapping));
			if (unlikely(error)) {
				put_page(page);
				if (error == -EEXIST) {
					error = 0;
					continue;
				}
				break;
			}
			unlock_page(page);
		}
		spd.pages[filled++] = page;
		index++;
	}

	index = static_cast<pgoff_t>(*ppos) >> PAGE_SHIFT;
	const unsigned int recorded = splice_record_pages(
		&spd, filled, mapping->host, &index, loff, len, &error,
		[&](unsigned int page_nr, pgoff_t at, int *err) {
			struct page *page = spd.pages[page_nr];
			if (PageReadahead(page))
				page_cache_async_readahead(mapping, &in->f_ra, in, page, at, req_pages - page_nr);
			if (PageUptodate(page))
				return true;
			lock_page(page);
			if (!page->mapping) {
				// Truncated and perhaps refilled: take the page
				// that is in the cache now.
				unlock_page(page);
				page = find_or_create_page(mapping, at, mapping_gfp_mask(mapping));
				if (!page) {
					*err = -ENOMEM;
					return false;
				}
				put_page(spd.pages[page_nr]);
				spd.pages[page_nr] = page;
			}
			if (PageUptodate(page)) {
				unlock_page(page);
				return true;
			}
			*err = mapping->a_ops->readpage(in, page);
			if (unlikely(*err)) {
				if (*err == AOP_TRUNCATED_PAGE)
					*err = 0;
				return false;
			}
			return true;
		});
	in->f_ra.prev_pos = static_cast<loff_t>(index) << PAGE_SHIFT;

	spd.nr_pages = static_cast<int>(recorded);
	if (recorded)
		return splice_to_pipe(pipe, &spd);
	return error;
}

extern "C" ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
					    unsigned int flags)
{
	const loff_t isize = i_size_read(in->f_mapping->host);
	if (unlikely(*ppos >= isize))
		return 0;
	const loff_t left = isize - *ppos;
	if (unlikely(left < static_cast<loff_t>(len)))
		len = static_cast<size_t>(left);

	ssize_t ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
	if (ret > 0) {
		*ppos += ret;
		file_accessed(in);
	}
	return ret;
}
EXPORT_SYMBOL(generic_file_splice_read);

extern "C" ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
					    unsigned int flags)
{
	StackSpd s(flags, &default_pipe_buf_ops);
	if (s.grow(pipe))
		return -ENOMEM;
	struct splice_pipe_desc &spd = s.spd;

	struct iovec stack_vec[PIPE_DEF_BUFFERS];
	struct iovec *vec = stack_vec;
	if (spd.nr_pages_max > PIPE_DEF_BUFFERS) {
		vec = static_cast<struct iovec *>(kcalloc(spd.nr_pages_max, sizeof(struct iovec), GFP_KERNEL));
		if (!vec)
			return -ENOMEM;
	}

	const size_t offset = static_cast<size_t>(*ppos & ~PAGE_MASK);
	unsigned int nr_pages = static_cast<unsigned int>((len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (nr_pages > spd.nr_pages_max)
		nr_pages = spd.nr_pages_max;

	ssize_t res = 0;
	unsigned int i = 0;
	size_t left = len;
	for (; i < nr_pages && left; i++) {
		struct page *page = alloc_page(GFP_USER);
		if (!page) {
			res = -ENOMEM;
			break;
		}
		size_t this_len = PAGE_SIZE - (i ? 0 : offset);
		if (this_len > left)
			this_len = left;
		vec[i].iov_base = page_address(page);
		vec[i].iov_len = this_len;
		spd.pages[i] = page;
		left -= this_len;
	}
	const unsigned int allocated = i;

	if (!res) {
		KernelAddrLimitGuard kernel_limit;
		loff_t pos = *ppos;
		res = vfs_readv(in, reinterpret_cast<const struct iovec __user *>(vec), allocated, &pos);
	}
	if (res <= 0) {
		for (i = 0; i < allocated; i++)
			__free_page(spd.pages[i]);
		if (vec != stack_vec)
			kfree(vec);
		return res;
	}

	// Pages that received nothing are not inserted.
	size_t got = static_cast<size_t>(res);
	unsigned int used = 0;
	for (i = 0; i < allocated; i++) {
		size_t this_len = vec[i].iov_len < got ? vec[i].iov_len : got;
		if (!this_len) {
			__free_page(spd.pages[i]);
			continue;
		}
		spd.pages[used] = spd.pages[i];
		spd.partial[used] = {0, static_cast<unsigned int>(this_len), 0};
		used++;
		got -= this_len;
	}
	if (vec != stack_vec)
		kfree(vec);

	spd.nr_pages = static_cast<int>(used);
	res = splice_to_pipe(pipe, &spd);
	if (res > 0)
		*ppos += res;
	return res;
}

extern "C" ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
					  unsigned int flags)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;

	unsigned int nbufs = pipe->buffers;
	auto *array = static_cast<struct bio_vec *>(kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
	if (unlikely(!array))
		return -ENOMEM;

	ssize_t ret = 0;
	{
		PipeLockGuard guard(pipe);
		while (sd.total_len) {
			ret = splice_from_pipe_next(pipe, &sd);
			if (ret <= 0)
				break;
			if (unlikely(nbufs < pipe->buffers)) {
				// The pipe grew while we slept.
				kfree(array);
				nbufs = pipe->buffers;
				array = static_cast<struct bio_vec *>(kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
				if (!array) {
					ret = -ENOMEM;
					break;
				}
			}

			size_t left = sd.total_len;
			unsigned int n = 0;
			bool stop = false;
			for (; left && n < pipe->nrbufs; n++) {
				struct pipe_buffer *buf = pipe->bufs + ((pipe->curbuf + n) & (pipe->buffers - 1));
				size_t this_len = buf->len < left ? buf->len : left;
				int err = buf->ops->confirm(pipe, buf);
				if (unlikely(err)) {
					ret = err == -ENODATA ? 0 : err;
					stop = true;
					break;
				}
				array[n] = {buf->page, static_cast<unsigned int>(this_len), buf->offset};
				left -= this_len;
			}
			if (stop)
				break;

			struct iov_iter from;
			iov_iter_bvec(&from, WRITE, array, n, sd.total_len - left);
			ret = iter_write(out, &from, &sd.pos);
			if (ret <= 0)
				break;
			sd.num_spliced += static_cast<size_t>(ret);
			sd.total_len -= static_cast<size_t>(ret);
			*ppos = sd.pos;

			// Whole buffers written leave the ring; a partly written
			// one advances.
			size_t done = static_cast<size_t>(ret);
			while (done) {
				struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
				if (done >= buf->len) {
					done -= buf->len;
					buf->len = 0;
					release_pipe_buffer(pipe, buf);
					pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
					pipe->nrbufs--;
					if (pipe->files)
						sd.need_wakeup = true;
				} else {
					buf->offset += static_cast<unsigned int>(done);
					buf->len -= static_cast<unsigned int>(done);
					done = 0;
				}
			}
		}
		kfree(array);
		splice_from_pipe_end(pipe, &sd);
	}
	return sd.num_spliced ? static_cast<ssize_t>(sd.num_spliced) : ret;
}
EXPORT_SYMBOL(iter_file_splice_write);

extern "C" ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
					     size_t len, unsigned int flags)
{
	ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

extern "C" ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
					   size_t len, unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}
EXPORT_SYMBOL(generic_splice_sendpage);

extern "C" long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			     unsigned int flags)
{
	if (unlikely(!(in->f_mode & FMODE_READ)))
		return -EBADF;
	int ret = rw_verify_area(READ, in, ppos, len);
	if (unlikely(ret < 0))
		return ret;
	len = static_cast<size_t>(ret);
	if (in->f_op->splice_read)
		return in->f_op->splice_read(in, ppos, pipe, len, flags);
	return default_file_splice_read(in, ppos, pipe, len, flags);
}

extern "C" long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags)
{
	if (out->f_op->splice_write)
		return out->f_op->splice_write(pipe, out, ppos, len, flags);
	return default_file_splice_write(pipe, out, ppos, len, flags);
}

// ---- Direct splicing ----

extern "C" ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor actor)
{
	const umode_t i_mode = file_inode(in)->i_mode;
	if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
		return -EINVAL;

	// The private pipe: no files, so never locked; freed at task exit.
	struct pipe_inode_info *pipe = current->splice_pipe;
	if (unlikely(!pipe)) {
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->readers = 1;
		current->splice_pipe = pipe;
	}

	size_t len = sd->total_len;
	const unsigned int flags = sd->flags;
	// Only the reading side may refuse to wait.
	sd->flags &= ~SPLICE_F_NONBLOCK;

	ssize_t bytes = 0;
	long ret = 0;
	bool early_end = false;
	while (len) {
		loff_t pos = sd->pos;
		const loff_t prev_pos = pos;
		ret = do_splice_to(in, &pos, pipe, len, flags);
		if (unlikely(ret <= 0)) {
			early_end = true;
			break;
		}
		const size_t read_len = static_cast<size_t>(ret);
		sd->total_len = read_len;

		ret = actor(pipe, sd);
		if (unlikely(ret <= 0)) {
			sd->pos = prev_pos;
			early_end = true;
			break;
		}
		bytes += ret;
		len -= static_cast<size_t>(ret);
		sd->pos = pos;
		if (static_cast<size_t>(ret) < read_len) {
			sd->pos = prev_pos + ret;
			early_end = true;
			break;
		}
	}

	if (early_end) {
		// What the output did not take is dropped.
		for (unsigned int i = 0; i < pipe->buffers; i++) {
			struct pipe_buffer *buf = pipe->bufs + i;
			if (buf->ops)
				release_pipe_buffer(pipe, buf);
		}
		if (!bytes)
			bytes = ret;
	}
	pipe->nrbufs = pipe->curbuf = 0;
	file_accessed(in);
	return bytes;
}
EXPORT_SYMBOL(splice_direct_to_actor);

static long direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	return do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags);
}

extern "C" long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
				 unsigned int flags)
{
	if (unlikely(!(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	int ret = rw_verify_area(WRITE, out, opos, len);
	if (unlikely(ret < 0))
		return ret;

	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	sd.opos = opos;
	const ssize_t moved = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (moved > 0)
		*ppos = sd.pos;
	return moved;
}
EXPORT_SYMBOL(do_splice_direct);

// ---- splice ----

namespace {

// Waits for data in the input pipe of a pipe-to-pipe transfer: 0 when
// there is some or no writer is left, or a negative error.
int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (pipe->nrbufs)
		return 0;
	PipeLockGuard guard(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (!pipe->writers)
			return 0;
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
			return -EAGAIN;
		pipe_wait(pipe);
	}
	return 0;
}

// Waits for room in the output pipe: 0 or a negative error.
int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (pipe->nrbufs < pipe->buffers)
		return 0;
	PipeLockGuard guard(pipe);
	while (pipe->nrbufs >= pipe->buffers) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	return 0;
}

// Waits for data in the input pipe, then for room in the output pipe: 0
// or the first error.
int pipes_prep(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, unsigned int flags)
{
	if (const int err = ipipe_prep(ipipe, flags))
		return err;
	return opipe_prep(opipe, flags);
}

// A transfer into a pipe no one reads any more stops: the writer gets
// SIGPIPE, and -EPIPE unless it had already moved some data.
bool output_reader_gone(const struct pipe_inode_info *opipe, long *ret)
{
	if (opipe->readers)
		return false;
	send_sig(SIGPIPE, current, 0);
	if (!*ret)
		*ret = -EPIPE;
	return true;
}

// Both buffers now share one page: neither may be appended to again.
void share_buffer_page(struct pipe_buffer *ibuf, struct pipe_buffer *obuf)
{
	ibuf->flags |= PIPE_BUF_FLAG_NOMERGE;
	obuf->flags |= PIPE_BUF_FLAG_NOMERGE;
}

long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
			 unsigned int flags)
{
	for (;;) {
		if (const int err = pipes_prep(ipipe, opipe, flags))
			return err;

		long ret = 0;
		bool input_wakeup = false;
		bool retry = false;
		{
			PipeDoubleLockGuard guard(ipipe, opipe);
			do {
				if (output_reader_gone(opipe, &ret))
					break;
				if (!ipipe->nrbufs && !ipipe->writers)
					break;
				// Lost a race with a reader or writer: wait again.
				if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
					if (ret)
						break;
					if (flags & SPLICE_F_NONBLOCK) {
						ret = -EAGAIN;
						break;
					}
					retry = true;
					break;
				}

				struct pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
				const unsigned int nbuf = (opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1);
				struct pipe_buffer *obuf = opipe->bufs + nbuf;
				if (len >= ibuf->len) {
					// The whole buffer moves, its page with it.
					*obuf = *ibuf;
					ibuf->ops = nullptr;
					opipe->nrbufs++;
					ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
					ipipe->nrbufs--;
					input_wakeup = true;
				} else {
					// Part of it: both pipes hold the page.
					ibuf->ops->get(ipipe, ibuf);
					*obuf = *ibuf;
					obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
					share_buffer_page(ibuf, obuf);
					obuf->len = static_cast<unsigned int>(len);
					opipe->nrbufs++;
					ibuf->offset += obuf->len;
					ibuf->len -= obuf->len;
				}
				ret += obuf->len;
				len -= obuf->len;
			} while (len);
		}
		if (retry)
			continue;
		if (ret > 0)
			wakeup_pipe_readers(opipe);
		if (input_wakeup)
			wakeup_pipe_writers(ipipe);
		return ret;
	}
}

// Reads *off_user (or the file position) for a positioned side: 0 or an
// error.
int get_offset(struct file *file, const loff_t __user *off_user, fmode_t positioned, loff_t *offset)
{
	if (!off_user) {
		*offset = file->f_pos;
		return 0;
	}
	if (!(file->f_mode & positioned))
		return -EINVAL;
	if (copy_from_user(offset, off_user, sizeof(loff_t)))
		return -EFAULT;
	return 0;
}

// Stores the new position back where it came from.
long put_offset(struct file *file, loff_t __user *off_user, loff_t offset, long ret)
{
	if (!off_user)
		file->f_pos = offset;
	else if (copy_to_user(off_user, &offset, sizeof(loff_t)))
		return -EFAULT;
	return ret;
}

long do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out, size_t len,
	       unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in);
	struct pipe_inode_info *opipe = get_pipe_info(out);

	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags);
	}

	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		loff_t offset;
		int err = get_offset(out, off_out, FMODE_PWRITE, &offset);
		if (err)
			return err;
		if (unlikely(!(out->f_mode & FMODE_WRITE)))
			return -EBADF;
		if (unlikely(out->f_flags & O_APPEND))
			return -EINVAL;
		int checked = rw_verify_area(WRITE, out, &offset, len);
		if (unlikely(checked < 0))
			return checked;
		long ret;
		{
			FileWriteGuard write_guard(out);
			ret = do_splice_from(ipipe, out, &offset, static_cast<size_t>(checked), flags);
		}
		return put_offset(out, off_out, offset, ret);
	}

	if (opipe) {
		if (off_out)
			return -ESPIPE;
		loff_t offset;
		int err = get_offset(in, off_in, FMODE_PREAD, &offset);
		if (err)
			return err;
		long ret = do_splice_to(in, &offset, opipe, len, flags);
		return put_offset(in, off_in, offset, ret);
	}

	return -EINVAL;
}

} // namespace

extern "C" long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
			   unsigned int flags)
{
	// Nothing to move: done before any descriptor or flag is looked at.
	if (unlikely(!len))
		return 0;
	if (flags & ~SPLICE_F_ALL)
		return -EINVAL;
	FdGuard in(fd_in);
	if (!in.file() || !(in.file()->f_mode & FMODE_READ))
		return -EBADF;
	FdGuard out(fd_out);
	if (!out.file() || !(out.file()->f_mode & FMODE_WRITE))
		return -EBADF;
	return do_splice(in.file(), off_in, out.file(), off_out, len, flags);
}

// ---- tee ----

namespace {

// Links the input's buffers into the output without consuming them.
long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	long ret = 0;
	{
		PipeDoubleLockGuard guard(ipipe, opipe);
		unsigned int i = 0;
		do {
			if (output_reader_gone(opipe, &ret))
				break;
			if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
				break;
			struct pipe_buffer *ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (ipipe->buffers - 1));
			const unsigned int nbuf = (opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1);
			struct pipe_buffer *obuf = opipe->bufs + nbuf;

			ibuf->ops->get(ipipe, ibuf);
			*obuf = *ibuf;
			obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
			share_buffer_page(ibuf, obuf);
			if (obuf->len > len)
				obuf->len = static_cast<unsigned int>(len);
			opipe->nrbufs++;
			ret += obuf->len;
			len -= obuf->len;
			i++;
		} while (len);

		// Nothing linked while a writer is about to add more.
		if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
			ret = -EAGAIN;
	}
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

} // namespace

extern "C" long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
	if (unlikely(!len))
		return 0;
	if (flags & ~SPLICE_F_ALL)
		return -EINVAL;
	FdGuard in(fdin);
	if (!in.file() || !(in.file()->f_mode & FMODE_READ))
		return -EBADF;
	FdGuard out(fdout);
	if (!out.file() || !(out.file()->f_mode & FMODE_WRITE))
		return -EBADF;

	struct pipe_inode_info *ipipe = get_pipe_info(in.file());
	struct pipe_inode_info *opipe = get_pipe_info(out.file());
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	if (const int err = pipes_prep(ipipe, opipe, flags))
		return err;
	return link_pipe(ipipe, opipe, len, flags);
}

// ---- vmsplice ----

namespace {

// Pins the user pages the vector names, up to max of them: the pages
// recorded, or (when none were) the error or 0.
int get_iovec_page_array(const struct iovec __user *iov, unsigned long nr_vecs, struct page **pages,
			 struct partial_page *partial, unsigned int max)
{
	unsigned int buffers = 0;
	int error = 0;
	for (; nr_vecs; nr_vecs--, iov++) {
		struct iovec entry;
		if (copy_from_user(&entry, iov, sizeof(entry))) {
			error = -EFAULT;
			break;
		}
		const unsigned long base = reinterpret_cast<unsigned long>(entry.iov_base);
		size_t len = entry.iov_len;
		if (unlikely(!len))
			break;
		if (unlikely(!access_ok(entry.iov_base, len))) {
			error = -EFAULT;
			break;
		}
		unsigned int off = static_cast<unsigned int>(base & ~PAGE_MASK);
		const unsigned long want = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		const int npages = static_cast<int>(want < max - buffers ? want : max - buffers);

		error = get_user_pages_fast(base, npages, 0, pages + buffers);
		if (unlikely(error <= 0))
			break;
		for (int i = 0; i < error; i++) {
			size_t plen = PAGE_SIZE - off;
			if (plen > len)
				plen = len;
			partial[buffers] = {off, static_cast<unsigned int>(plen), 0};
			off = 0;
			buffers++;
			len -= plen;
		}
		// A segment not mapped whole, pages that could not be pinned
		// or full arrays end the list.
		if (len || error < npages || buffers == max)
			break;
	}
	return buffers ? static_cast<int>(buffers) : error;
}

long vmsplice_to_pipe(struct file *file, const struct iovec __user *iov, unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	StackSpd s(flags, &user_page_pipe_buf_ops);
	if (s.grow(pipe))
		return -ENOMEM;
	const int n = get_iovec_page_array(iov, nr_segs, s.spd.pages, s.spd.partial, s.spd.nr_pages_max);
	if (n <= 0)
		return n;
	s.spd.nr_pages = n;
	return splice_to_pipe(pipe, &s.spd);
}

long vmsplice_to_user(struct file *file, const struct iovec __user *uiov, unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	ssize_t ret = rw_copy_check_uvector(READ, uiov, nr_segs, UIO_FASTIOV, iovstack, &iov);
	if (ret > 0) {
		struct iov_iter iter;
		iov_iter_init(&iter, READ, iov, nr_segs, static_cast<size_t>(ret));
		struct splice_desc sd = {};
		sd.total_len = static_cast<size_t>(ret);
		sd.flags = flags;
		sd.u.iter = &iter;
		sd.pos = 0;
		PipeLockGuard guard(pipe);
		ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
	}
	if (iov != iovstack)
		kfree(iov);
	return ret;
}

} // namespace

extern "C" long sys_vmsplice(int fd, const struct iovec __user *iov, unsigned long nr_segs, unsigned int flags)
{
	if (unlikely(nr_segs > UIO_MAXIOV))
		return -EINVAL;
	if (unlikely(!nr_segs))
		return 0;
	if (flags & ~SPLICE_F_ALL)
		return -EINVAL;
	FdGuard f(fd);
	if (!f.file())
		return -EBADF;
	if (f.file()->f_mode & FMODE_WRITE)
		return vmsplice_to_pipe(f.file(), iov, nr_segs, flags);
	if (f.file()->f_mode & FMODE_READ)
		return vmsplice_to_user(f.file(), iov, nr_segs, flags);
	return -EBADF;
}
