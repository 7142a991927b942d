// Splicing: moving data between pipes and files by page reference.
//
// The pipe-side engines (splice_to_pipe inserts pages into a pipe,
// __splice_from_pipe feeds a pipe's buffers to an actor), the file-side
// routines file systems put into their splice_read and splice_write slots,
// and direct splicing between two files through the task's private pipe,
// which sendfile uses.
#pragma once

#include <varno/fs.h>
#include <varno/pipe_fs_i.h>
#include <varno/types.h>

struct file;
struct page;
struct iov_iter;

// Flags of splice, tee and vmsplice.
inline constexpr unsigned int SPLICE_F_MOVE = 0x01;     // accepted, not acted on
inline constexpr unsigned int SPLICE_F_NONBLOCK = 0x02; // do not wait on the pipe
inline constexpr unsigned int SPLICE_F_MORE = 0x04;     // more data follows (socket hint)
inline constexpr unsigned int SPLICE_F_GIFT = 0x08;     // vmsplice: the pages may be stolen
inline constexpr unsigned int SPLICE_F_ALL = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT;

// The socket send flags pipe_to_sendpage passes.
inline constexpr int SPLICE_MSG_MORE = 0x8000;
inline constexpr int SPLICE_MSG_SENDPAGE_NOTLAST = 0x20000;

struct partial_page {
	unsigned int offset;
	unsigned int len;
	// Copied to the buffer's private word.
	unsigned long private_;
};

struct splice_pipe_desc;
using spd_release_fn = void (*)(struct splice_pipe_desc *, unsigned int);

// Pages to insert into a pipe. The arrays start on the caller's stack with
// PIPE_DEF_BUFFERS entries; splice_grow_spd enlarges them to the pipe.
struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;              // entries filled
	unsigned int nr_pages_max; // capacity of both arrays
	unsigned int flags;        // SPLICE_F_*
	const struct pipe_buf_operations *ops;
	// Called for each page that was not inserted.
	spd_release_fn spd_release;
};

// The state of one transfer out of a pipe.
struct splice_desc {
	size_t total_len; // bytes still wanted
	unsigned int len; // bytes of the current buffer offered to the actor
	unsigned int flags;
	union {
		struct file *file;    // the output file
		struct iov_iter *iter; // vmsplice's user iterator
		void *data;
	} u;
	loff_t pos;           // file position
	loff_t *opos;         // output position of direct splicing
	size_t num_spliced;   // bytes done
	bool need_wakeup;     // the pipe's writers are owed a wake-up
};

// Consumes sd->len bytes (at most) of a buffer: bytes taken, or <= 0 to end.
using splice_actor = int (*)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
// The output side of direct splicing: bytes taken from the pipe or <= 0.
using splice_direct_actor = long (*)(struct pipe_inode_info *, struct splice_desc *);

extern "C" {
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations user_page_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
// Called with the pipe locked.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor actor);

int write_pipe_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags);
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags);
ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				  unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				unsigned int flags);
// A write from a kernel buffer at pos.
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);
long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
		    unsigned int flags);
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor actor);
// Moves len bytes from in at *ppos to out at *opos through the task's
// private pipe; the input must be a regular file or a block device.
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags);

// A splice read's piece of page `index` from `loff`, *this_len bytes out
// of the *len still wanted, clipped to the file's size `isize` (read
// again: it may have changed meanwhile): false when the page lies past
// the end. On the last page the piece becomes all that is wanted.
bool splice_clip_to_size(loff_t isize, pgoff_t index, unsigned int loff, size_t *this_len, size_t *len);
}

// A page descriptor with its arrays on the caller's stack for the default
// pipe size; grown to the pipe on demand, given back with the object on
// every way out.
struct StackSpd {
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd;
	bool grown = false;

	StackSpd(unsigned int flags, const struct pipe_buf_operations *ops, spd_release_fn release = spd_release_page)
		: spd{pages, partial, 0, PIPE_DEF_BUFFERS, flags, ops, release}
	{
	}
	~StackSpd()
	{
		if (grown)
			splice_shrink_spd(&spd);
	}
	StackSpd(const StackSpd &) = delete;
	StackSpd &operator=(const StackSpd &) = delete;

	// 0, or -ENOMEM with the arrays still the ones on the stack.
	int grow(const struct pipe_inode_info *pipe)
	{
		const int err = splice_grow_spd(pipe, &spd);
		if (err)
			spd.nr_pages_max = PIPE_DEF_BUFFERS;
		else
			grown = true;
		return err;
	}
};

// Records in spd the pieces of the first `count` pages a file's splice read
// gathered there, page *index onwards, the read starting loff bytes into
// the first: len bytes at the most, none past the size of inode (read
// again at each page). ready(page_nr, index, &error) first makes a page
// current, replacing it in spd where it must; false ends the walk with
// that error. The pages not recorded are released and *index is left past
// the last one recorded. Returns how many were recorded.
template <typename Ready>
unsigned int splice_record_pages(struct splice_pipe_desc *spd, unsigned int count, const struct inode *inode,
				 pgoff_t *index, unsigned int loff, size_t len, int *error, Ready ready)
{
	unsigned int page_nr = 0;
	for (; page_nr < count && len; page_nr++) {
		size_t this_len = PAGE_SIZE - loff;
		if (this_len > len)
			this_len = len;
		if (!ready(page_nr, *index, error))
			break;
		if (!splice_clip_to_size(i_size_read(inode), *index, loff, &this_len, &len))
			break;
		spd->partial[page_nr] = {loff, static_cast<unsigned int>(this_len), 0};
		len -= this_len;
		loff = 0;
		(*index)++;
	}
	const unsigned int recorded = page_nr;
	for (; page_nr < count; page_nr++)
		spd_release_page(spd, page_nr);
	return recorded;
}
