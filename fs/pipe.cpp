// Pipes and FIFOs: the ring of page buffers, the pipe and pipe2 calls, the
// internal pipefs that anonymous pipes live on, FIFO opens, poll, FIONREAD,
// asynchronous notification and resizing.
#include <asm/page.h>
#include <varno/audit.h>
#include <varno/aio.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/pagemap.h>
#include <varno/pipe_fs_i.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/signal.h>

#include "pipe_rules.h"

namespace {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

static_assert(PAGE_SIZE == pipe_rules::page_size);

struct vfsmount *pipe_mnt;

} // namespace

extern "C" {
unsigned int pipe_max_size = 1048576;
// The least size "pipe-max-size" may take.
unsigned int pipe_min_size = PAGE_SIZE;
}

// ---- Locking ----

extern "C" void pipe_lock(struct pipe_inode_info *pipe)
{
	// The private pipe of direct splicing has no files and no other user.
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}
EXPORT_SYMBOL(pipe_lock);

extern "C" void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}
EXPORT_SYMBOL(pipe_unlock);

extern "C" void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
	BUG_ON(pipe1 == pipe2);
	if (pipe1 < pipe2) {
		pipe_lock(pipe1);
		pipe_lock(pipe2);
	} else {
		pipe_lock(pipe2);
		pipe_lock(pipe1);
	}
}

extern "C" void pipe_wait(struct pipe_inode_info *pipe)
{
	DEFINE_WAIT(wait);
	// Pipes are system-local resources: a sleeper here is interruptible.
	prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	pipe_unlock(pipe);
	schedule();
	finish_wait(&pipe->wait, &wait);
	pipe_lock(pipe);
}

// ---- Buffer operations ----

extern "C" int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 0;
}
EXPORT_SYMBOL(generic_pipe_buf_confirm);

extern "C" void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}
EXPORT_SYMBOL(generic_pipe_buf_release);

extern "C" void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	// A tail of a compound page (a pinned huge user page) is counted in
	// its head: put_page drops it there too.
	get_page_foll(buf->page);
}
EXPORT_SYMBOL(generic_pipe_buf_get);

extern "C" int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	// Only the pipe holds the page: it can be handed over. A compound
	// page's references are counted in its head.
	if (page_count(compound_head(buf->page)) == 1) {
		lock_page(buf->page);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(generic_pipe_buf_steal);

extern "C" int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 1;
}
EXPORT_SYMBOL(generic_pipe_buf_nosteal);

static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	// Keep one page that nobody else holds for the next write.
	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

extern "C" {
const struct pipe_buf_operations anon_pipe_buf_ops = {
	.can_merge = 1,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations packet_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};
}

// ---- Reading and writing ----

// The synchronous wake-up of the pipe's waiters with a poll key, with the
// lock and the walk of the queue skipped while nobody waits: a sleeper
// joins the queue under the pipe's mutex before it sleeps, a poller joins
// it in pipe_poll before its barrier and its reading of the counts, and
// the barrier here puts the caller's change of the counts before the test.
static void wake_pipe_waiters(struct pipe_inode_info *pipe, unsigned long key)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible_sync_poll(&pipe->wait, key);
}

// The asynchronous notice to the owners on a list. Most pipes have none,
// and kill_fasync does nothing for an empty list: the call is skipped then,
// the head being read as kill_fasync itself first reads it.
static void notify_pipe_fasync(struct fasync_struct **fp, int band)
{
	if (__atomic_load_n(fp, __ATOMIC_RELAXED))
		kill_fasync(fp, SIGIO, band);
}

extern "C" void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	wake_pipe_waiters(pipe, POLLIN | POLLRDNORM);
	notify_pipe_fasync(&pipe->fasync_readers, POLL_IN);
}

extern "C" void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	wake_pipe_waiters(pipe, POLLOUT | POLLWRNORM);
	notify_pipe_fasync(&pipe->fasync_writers, POLL_OUT);
}

extern "C" bool pipe_wait_for_room(struct pipe_inode_info *pipe, bool nonblock, ssize_t *ret, bool *do_wakeup)
{
	if (nonblock) {
		if (!*ret)
			*ret = -EAGAIN;
		return false;
	}
	if (signal_pending(current)) {
		if (!*ret)
			*ret = -ERESTARTSYS;
		return false;
	}
	if (*do_wakeup) {
		wakeup_pipe_readers(pipe);
		*do_wakeup = false;
	}
	pipe->waiting_writers++;
	pipe_wait(pipe);
	pipe->waiting_writers--;
	return true;
}

static ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);

	if (!total_len)
		return 0;

	bool do_wakeup = false;
	ssize_t ret = 0;
	pipe_lock(pipe);
	for (;;) {
		unsigned int bufs = pipe->nrbufs;
		if (bufs) {
			const unsigned int curbuf = pipe->curbuf;
			struct pipe_buffer *buf = pipe->bufs + curbuf;
			size_t chars = buf->len;
			if (chars > total_len)
				chars = total_len;

			int error = buf->ops->confirm(pipe, buf);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
			if (written < chars) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += static_cast<ssize_t>(chars);
			buf->offset += static_cast<unsigned int>(chars);
			buf->len -= static_cast<unsigned int>(chars);

			// A packet is read whole or its rest is dropped.
			if (buf->flags & PIPE_BUF_FLAG_PACKET) {
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len) {
				release_pipe_buffer(pipe, buf);
				pipe->curbuf = (curbuf + 1) & (pipe->buffers - 1);
				pipe->nrbufs = --bufs;
				do_wakeup = true;
			}
			total_len -= chars;
			if (!total_len)
				break;
			if (bufs)
				continue;
		}
		if (!pipe->writers)
			break;
		// A reader that already has data keeps waiting while a writer is
		// asleep inside the pipe: the rest of that write is coming.
		if (!pipe->waiting_writers) {
			if (ret)
				break;
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wakeup_pipe_writers(pipe);
			do_wakeup = false;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);

	if (do_wakeup)
		wakeup_pipe_writers(pipe);
	if (ret > 0 && !(filp->f_flags & O_NOATIME))
		touch_atime(&filp->f_path);
	return ret;
}

static bool is_packetized(const struct file *file)
{
	return (file->f_flags & O_DIRECT) != 0;
}

// The write proper, under the pipe's mutex: the bytes written, or the
// error if none were. do_wakeup tells whether readers are still to be
// woken.
static ssize_t pipe_write_locked(struct pipe_inode_info *pipe, struct file *filp, struct iov_iter *from,
				 size_t total_len, bool &do_wakeup)
{
	lockdep_assert_held(&pipe->mutex);
	ssize_t ret = 0;

	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		return -EPIPE;
	}

	// Append the part that does not fill whole pages to the last buffer.
	if (pipe->nrbufs) {
		const unsigned int lastbuf = pipe_rules::slot(pipe->curbuf, pipe->nrbufs - 1, pipe->buffers);
		struct pipe_buffer *buf = pipe->bufs + lastbuf;
		const size_t chars = pipe_rules::merge_len(true, pipe_buf_can_merge(buf), buf->offset, buf->len,
							   total_len);
		if (chars) {
			if (const int error = buf->ops->confirm(pipe, buf))
				return error;
			const unsigned int offset = buf->offset + buf->len;
			if (copy_page_from_iter(buf->page, offset, chars, from) != chars)
				return -EFAULT;
			do_wakeup = true;
			buf->len += static_cast<unsigned int>(chars);
			ret = static_cast<ssize_t>(chars);
			if (!iov_iter_count(from))
				return ret;
		}
	}

	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		unsigned int bufs = pipe->nrbufs;
		if (bufs < pipe->buffers) {
			const unsigned int newbuf = pipe_rules::slot(pipe->curbuf, bufs, pipe->buffers);
			struct pipe_buffer *buf = pipe->bufs + newbuf;
			struct page *page = pipe->tmp_page;
			if (!page) {
				page = alloc_page(GFP_HIGHUSER);
				if (!page) {
					if (!ret)
						ret = -ENOMEM;
					break;
				}
				pipe->tmp_page = page;
			}
			// Wake the readers before the copy, which may fault and
			// sleep: they need not wait for it.
			do_wakeup = true;
			const size_t want = pipe_rules::new_buffer_len(iov_iter_count(from));
			const size_t copied = copy_page_from_iter(page, 0, want, from);
			if (copied < want) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += static_cast<ssize_t>(copied);

			buf->page = page;
			buf->ops = &anon_pipe_buf_ops;
			buf->offset = 0;
			buf->len = static_cast<unsigned int>(copied);
			buf->flags = 0;
			buf->private_ = 0;
			if (is_packetized(filp)) {
				buf->ops = &packet_pipe_buf_ops;
				buf->flags = PIPE_BUF_FLAG_PACKET;
			}
			pipe->nrbufs = ++bufs;
			pipe->tmp_page = nullptr;

			if (!iov_iter_count(from))
				break;
		}
		if (bufs < pipe->buffers)
			continue;
		if (!pipe_wait_for_room(pipe, filp->f_flags & O_NONBLOCK, &ret, &do_wakeup))
			break;
	}
	return ret;
}

static ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	size_t total_len = iov_iter_count(from);

	if (!total_len)
		return 0;

	bool do_wakeup = false;
	pipe_lock(pipe);
	ssize_t ret = pipe_write_locked(pipe, filp, from, total_len, do_wakeup);
	pipe_unlock(pipe);
	if (do_wakeup)
		wakeup_pipe_readers(pipe);
	// Most writes land within the clock tick of the last one: the times
	// stand and the write section around their update is not entered.
	if (ret > 0 && file_update_time_due(filp) && sb_start_write_trylock(file_inode(filp)->i_sb)) {
		int err = file_update_time(filp);
		if (err)
			ret = err;
		sb_end_write(file_inode(filp)->i_sb);
	}
	return ret;
}

static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	switch (cmd) {
	case FIONREAD: {
		int count = 0;
		pipe_lock(pipe);
		for (unsigned int i = 0; i < pipe->nrbufs; i++)
			count += static_cast<int>(pipe->bufs[pipe_rules::slot(pipe->curbuf, i, pipe->buffers)].len);
		pipe_unlock(pipe);
		return put_user(count, reinterpret_cast<int __user *>(arg)) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

// The counts are read without the lock: a poll is a snapshot.
static unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	poll_wait(filp, &pipe->wait, wait);
	// The entry joined the queue before the counts are read; a writer or
	// reader changes them before it tests the queue (wake_pipe_waiters).
	smp_mb();

	const unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
	unsigned int mask = 0;
	if (filp->f_mode & FMODE_READ) {
		mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
		// A FIFO reader that opened before any writer sees no hang-up
		// until a writer has come and gone.
		if (!READ_ONCE(pipe->writers) && filp->f_version != READ_ONCE(pipe->w_counter))
			mask |= POLLHUP;
	}
	if (filp->f_mode & FMODE_WRITE) {
		mask |= nrbufs < READ_ONCE(pipe->buffers) ? POLLOUT | POLLWRNORM : 0;
		if (!READ_ONCE(pipe->readers))
			mask |= POLLERR;
	}
	return mask;
}

// Drops an open file's hold on the pipe; the last one frees it.
static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;
	{
		SpinLockGuard guard(inode->i_lock);
		if (!--pipe->files) {
			inode->i_pipe = nullptr;
			kill = true;
		}
	}
	if (kill)
		free_pipe_info(pipe);
}

static int pipe_release(struct inode *inode, struct file *file)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(file->private_data);

	pipe_lock(pipe);
	if (file->f_mode & FMODE_READ)
		pipe->readers--;
	if (file->f_mode & FMODE_WRITE)
		pipe->writers--;
	if (pipe->readers || pipe->writers) {
		wake_up_interruptible_sync_poll(&pipe->wait,
						POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR | POLLHUP);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	pipe_unlock(pipe);
	put_pipe_info(inode, pipe);
	return 0;
}

static int pipe_fasync(int fd, struct file *filp, int on)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	int retval = 0;

	pipe_lock(pipe);
	if (filp->f_mode & FMODE_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		if (retval < 0 && (filp->f_mode & FMODE_READ))
			// Undo the read side: the file is on both lists or none.
			fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	pipe_unlock(pipe);
	return retval;
}

// ---- Pipe records ----

extern "C" struct pipe_inode_info *alloc_pipe_info(void)
{
	auto *pipe = static_cast<struct pipe_inode_info *>(kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL));
	if (!pipe)
		return nullptr;
	pipe->bufs = static_cast<struct pipe_buffer *>(
		kcalloc(PIPE_DEF_BUFFERS, sizeof(struct pipe_buffer), GFP_KERNEL));
	if (!pipe->bufs) {
		kfree(pipe);
		return nullptr;
	}
	init_waitqueue_head(&pipe->wait);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->buffers = PIPE_DEF_BUFFERS;
	mutex_init(&pipe->mutex);
	return pipe;
}

extern "C" void free_pipe_info(struct pipe_inode_info *pipe)
{
	// Every slot, not only the occupied ones: a splice may leave a
	// released page behind in a free slot's record, never its ops.
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			release_pipe_buffer(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

// ---- pipefs ----

static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_ino);
}

static const struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_dname,
};

static const struct super_operations pipefs_ops = {
	.destroy_inode = free_inode_nonrcu,
	.statfs = simple_statfs,
};

static struct dentry *pipefs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "pipe:", &pipefs_ops, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.mount = pipefs_mount,
	.kill_sb = kill_anon_super,
};

static struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();

	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_pipe = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;

	// Dirty from the start: a pipe inode never joins a writeback list.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	return inode;
}

extern "C" int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	if (!inode)
		return -ENFILE;

	static const struct qstr empty_name = QSTR_INIT("", 0);
	struct path path;
	path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty_name);
	if (!path.dentry) {
		free_pipe_info(inode->i_pipe);
		iput(inode);
		return -ENOMEM;
	}
	path.mnt = mntget(pipe_mnt);
	d_instantiate(path.dentry, inode);

	struct file *f = alloc_file(&path, FMODE_WRITE, &pipefifo_fops);
	if (IS_ERR(f)) {
		// The dentry's release drops the inode; the pipe goes first.
		free_pipe_info(inode->i_pipe);
		path_put(&path);
		return -ENFILE;
	}
	f->f_flags = O_WRONLY | (static_cast<unsigned int>(flags) & (O_NONBLOCK | O_DIRECT));
	f->private_data = inode->i_pipe;

	res[0] = alloc_file(&path, FMODE_READ, &pipefifo_fops);
	if (IS_ERR(res[0])) {
		put_filp(f);
		free_pipe_info(inode->i_pipe);
		path_put(&path);
		return -ENFILE;
	}
	// Both files hold the path.
	path_get(&path);
	res[0]->private_data = inode->i_pipe;
	res[0]->f_flags = O_RDONLY | (static_cast<unsigned int>(flags) & O_NONBLOCK);
	res[1] = f;
	return 0;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
		return -EINVAL;

	if (const int error = create_pipe_files(files, flags))
		return error;
	// Until both descriptors are reserved, a failure puts both ends.
	auto fail = [files](int error) {
		fput(files[0]);
		fput(files[1]);
		return error;
	};

	const int read_fd = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (read_fd < 0)
		return fail(read_fd);
	fd[0] = read_fd;

	const int write_fd = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (write_fd < 0) {
		put_unused_fd(static_cast<unsigned int>(read_fd));
		return fail(write_fd);
	}
	fd[1] = write_fd;
	return 0;
}

extern "C" int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		fd_install(static_cast<unsigned int>(fd[0]), files[0]);
		fd_install(static_cast<unsigned int>(fd[1]), files[1]);
	}
	return error;
}

extern "C" long sys_pipe2(int __user *fildes, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (error)
		return error;
	audit_fd_pair(fd[0], fd[1]);
	// The numbers reach the user before the files are visible in the
	// table: a failed copy leaves nothing behind.
	if (copy_to_user(fildes, fd, sizeof(fd))) {
		fput(files[0]);
		fput(files[1]);
		put_unused_fd(static_cast<unsigned int>(fd[0]));
		put_unused_fd(static_cast<unsigned int>(fd[1]));
		return -EFAULT;
	}
	fd_install(static_cast<unsigned int>(fd[0]), files[0]);
	fd_install(static_cast<unsigned int>(fd[1]), files[1]);
	return 0;
}

extern "C" long sys_pipe(int __user *fildes)
{
	return sys_pipe2(fildes, 0);
}

// ---- FIFOs ----

// Waits for the partner's open counter to move: 0, or -ERESTARTSYS when a
// signal came first.
static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	const unsigned int cur = *cnt;
	while (cur == *cnt) {
		pipe_wait(pipe);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe)
{
	wake_up_interruptible(&pipe->wait);
}

// Counts the opener in as a reader, a writer or both, waiting for a
// partner at the other end unless the open is non-blocking; 0, or the error
// after which the opener is counted out again.
static int fifo_open_locked(struct pipe_inode_info *pipe, struct file *filp, bool is_pipe)
{
	lockdep_assert_held(&pipe->mutex);
	// No seeking, pread or pwrite on a FIFO.
	filp->f_mode &= FMODE_READ | FMODE_WRITE;

	switch (filp->f_mode) {
	case FMODE_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				// No hang-up for this reader until a writer has come
				// and gone.
				filp->f_version = pipe->w_counter;
			} else if (wait_for_partner(pipe, &pipe->w_counter)) {
				if (!--pipe->readers)
					wake_up_interruptible(&pipe->wait);
				return -ERESTARTSYS;
			}
		}
		break;

	case FMODE_WRITE:
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			return -ENXIO;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter)) {
				if (!--pipe->writers)
					wake_up_interruptible(&pipe->wait);
				return -ERESTARTSYS;
			}
		}
		break;

	case FMODE_READ | FMODE_WRITE:
		// Never blocks: this open is its own partner.
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;

	default:
		return -EINVAL;
	}

	return 0;
}

static int fifo_open(struct inode *inode, struct file *filp)
{
	const bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
	struct pipe_inode_info *pipe;

	filp->f_version = 0;

	{
		SpinLockGuard guard(inode->i_lock);
		pipe = inode->i_pipe;
		if (pipe)
			pipe->files++;
	}
	if (!pipe) {
		struct pipe_inode_info *fresh = alloc_pipe_info();
		if (!fresh)
			return -ENOMEM;
		fresh->files = 1;
		bool first;
		{
			SpinLockGuard guard(inode->i_lock);
			first = !inode->i_pipe;
			if (first)
				inode->i_pipe = fresh;
			else
				// Another opener was first: use its pipe.
				inode->i_pipe->files++;
			pipe = inode->i_pipe;
		}
		if (!first)
			free_pipe_info(fresh);
	}
	filp->private_data = pipe;

	pipe_lock(pipe);
	const int ret = fifo_open_locked(pipe, filp, is_pipe);
	pipe_unlock(pipe);
	if (ret)
		put_pipe_info(inode, pipe);
	return ret;
}

extern "C" const struct file_operations pipefifo_fops = {
	.llseek = no_llseek,
	.read = new_sync_read,
	.write = new_sync_write,
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
};

extern "C" struct pipe_inode_info *get_pipe_info(struct file *file)
{
	return file->f_op == &pipefifo_fops ? static_cast<struct pipe_inode_info *>(file->private_data) : nullptr;
}

// ---- Resizing ----

static long pipe_set_size(struct pipe_inode_info *pipe, unsigned long nr_pages)
{
	// Fewer slots than occupied buffers would lose data.
	if (nr_pages < pipe->nrbufs)
		return -EBUSY;

	auto *bufs = static_cast<struct pipe_buffer *>(
		kcalloc(nr_pages, sizeof(struct pipe_buffer), static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN));
	if (unlikely(!bufs))
		return -ENOMEM;

	pipe_rules::ring_copy(bufs, pipe->bufs, pipe->curbuf, pipe->nrbufs, pipe->buffers);
	pipe->curbuf = 0;
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->buffers = static_cast<unsigned int>(nr_pages);
	return static_cast<long>(nr_pages * PAGE_SIZE);
}

extern "C" long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;

	long ret;
	pipe_lock(pipe);
	switch (cmd) {
	case F_SETPIPE_SZ: {
		const u32 size = pipe_rules::round_pipe_size(static_cast<u32>(arg));
		if (!size) {
			ret = -EINVAL;
			break;
		}
		if (size > pipe_max_size && !capable(CAP_SYS_RESOURCE)) {
			ret = -EPERM;
			break;
		}
		ret = pipe_set_size(pipe, size / PAGE_SIZE);
		break;
	}
	case F_GETPIPE_SZ:
		ret = static_cast<long>(pipe->buffers * PAGE_SIZE);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	pipe_unlock(pipe);
	return ret;
}

extern "C" int pipe_max_size_set(unsigned long value)
{
	// The rounding of a value above 2^31 wraps to 0 in 32 bits: refused
	// like a resize to that size.
	if (!pipe_rules::max_size_acceptable(value, pipe_min_size))
		return -EINVAL;
	WRITE_ONCE(pipe_max_size, pipe_rules::round_pipe_size(static_cast<u32>(value)));
	return 0;
}

static int __init init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);
	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = static_cast<int>(PTR_ERR(pipe_mnt));
			unregister_filesystem(&pipe_fs_type);
		}
	}
	return err;
}
fs_initcall(init_pipe_fs);
