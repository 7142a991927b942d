// Descriptor tables: growth, allocation of the lowest free descriptor,
// installation, closing, lookups, duplication, the copy at fork and the
// close-on-exec set.
#include <varno/bitops.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sched.h>

#include "file_internal.h"

// The upper bound of the RLIMIT_NOFILE hard limit and of any table.
unsigned int sysctl_nr_open = 1024 * 1024;
int sysctl_nr_open_min = NR_OPEN_DEFAULT;
// The largest int that is a multiple of 64.
int sysctl_nr_open_max = 0x7fffffc0;

constinit struct kmem_cache *files_cachep;

constinit struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = init_files.close_on_exec_init,
		.open_fds = init_files.open_fds_init,
		.rcu = {},
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.fd_array = {},
};

static constexpr unsigned int BITS_PER_LONG_U = 64;

static unsigned long nofile_limit(void)
{
	return READ_ONCE(current->signal->rlim[RLIMIT_NOFILE].rlim_cur);
}

// The soft limit as the unsigned 32-bit value descriptor checks use.
static unsigned int nofile_limit32(void)
{
	return static_cast<unsigned int>(nofile_limit());
}

// Small requests try kmalloc quietly first; large ones or failures use
// vmalloc.
static void *alloc_fdmem(size_t size)
{
	if (size <= 32768) {
		void *data = kmalloc(size, static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN | GFP_NORETRY);
		if (data)
			return data;
	}
	return vmalloc(size);
}

static void __free_fdtable(struct fdtable *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

static void free_fdtable_rcu(struct callback_head *rcu)
{
	__free_fdtable(container_of(rcu, struct fdtable, rcu));
}

// Slots for a table that holds descriptor nr: the smallest power-of-two
// multiple of 128 above nr, cut at the ceiling rounded up to 64.
extern "C" unsigned int fdtable_size_for(unsigned int nr)
{
	unsigned int want = nr / 128 + 1;
	unsigned int p = 1;
	while (p < want)
		p <<= 1;
	unsigned long size = 128UL * p;
	const unsigned int nr_open = READ_ONCE(sysctl_nr_open);
	if (size > nr_open)
		size = ((nr_open - 1) | 63) + 1;
	return static_cast<unsigned int>(size);
}

static struct fdtable *alloc_fdtable(unsigned int nr)
{
	const unsigned int size = fdtable_size_for(nr);
	auto *fdt = static_cast<struct fdtable *>(kmalloc(sizeof(struct fdtable), GFP_KERNEL));
	if (!fdt)
		return nullptr;
	fdt->max_fds = size;
	fdt->fd = static_cast<struct file **>(alloc_fdmem(size * sizeof(struct file *)));
	if (!fdt->fd)
		goto out_fdt;
	{
		size_t bytes = 2 * size / 8;
		if (bytes < 64)
			bytes = 64;
		auto *bits = static_cast<char *>(alloc_fdmem(bytes));
		if (!bits)
			goto out_arr;
		fdt->open_fds = reinterpret_cast<unsigned long *>(bits);
		fdt->close_on_exec = reinterpret_cast<unsigned long *>(bits + size / 8);
	}
	return fdt;
out_arr:
	kvfree(fdt->fd);
out_fdt:
	kfree(fdt);
	return nullptr;
}

// Copies the slots and bitmaps of ofdt into the larger nfdt and clears the
// rest.
static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
	const unsigned int cpy = ofdt->max_fds * sizeof(struct file *);
	const unsigned int set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
	memcpy(nfdt->fd, ofdt->fd, cpy);
	memset(reinterpret_cast<char *>(nfdt->fd) + cpy, 0, set);
	const unsigned int bcpy = ofdt->max_fds / 8;
	const unsigned int bset = (nfdt->max_fds - ofdt->max_fds) / 8;
	memcpy(nfdt->open_fds, ofdt->open_fds, bcpy);
	memset(reinterpret_cast<char *>(nfdt->open_fds) + bcpy, 0, bset);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, bcpy);
	memset(reinterpret_cast<char *>(nfdt->close_on_exec) + bcpy, 0, bset);
}

// Grows the table for nr with file_lock held (dropped meanwhile): 1 once
// done, or an error.
static int expand_fdtable(struct files_struct *files, int nr)
{
	spin_unlock(&files->file_lock);
	struct fdtable *new_fdt = alloc_fdtable(static_cast<unsigned int>(nr));
	spin_lock(&files->file_lock);
	if (!new_fdt)
		return -ENOMEM;
	if (new_fdt->max_fds <= static_cast<unsigned int>(nr)) {
		__free_fdtable(new_fdt);
		return -EMFILE;
	}
	struct fdtable *cur_fdt = files_fdtable(files);
	if (static_cast<unsigned int>(nr) >= cur_fdt->max_fds) {
		copy_fdtable(new_fdt, cur_fdt);
		__atomic_store_n(&files->fdt, new_fdt, __ATOMIC_RELEASE);
		if (cur_fdt != &files->fdtab)
			call_rcu_sched(&cur_fdt->rcu, free_fdtable_rcu);
	} else {
		// Somebody grew it meanwhile.
		__free_fdtable(new_fdt);
	}
	return 1;
}

extern "C" int expand_files(struct files_struct *files, int nr)
{
	struct fdtable *fdt = files_fdtable(files);
	if (nr < static_cast<int>(fdt->max_fds))
		return 0;
	if (nr >= static_cast<int>(READ_ONCE(sysctl_nr_open)))
		return -EMFILE;
	return expand_fdtable(files, nr);
}

static inline void __set_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->close_on_exec);
}
static inline void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->close_on_exec);
}
static inline void __set_open_fd(unsigned int fd, struct fdtable *fdt) { __set_bit(fd, fdt->open_fds); }
static inline void __clear_open_fd(unsigned int fd, struct fdtable *fdt) { __clear_bit(fd, fdt->open_fds); }

static inline unsigned int count_open_words(struct fdtable *fdt)
{
	unsigned int words = fdt->max_fds / BITS_PER_LONG_U;
	while (words && !fdt->open_fds[words - 1])
		words--;
	return words;
}

// Descriptors in use, in whole words, at least one word.
static unsigned int count_open_files(struct fdtable *fdt)
{
	unsigned int n = count_open_words(fdt) * BITS_PER_LONG_U;
	return n ? n : NR_OPEN_DEFAULT;
}

// The first clear bit of open_fds at or after fd (below max_fds), or
// max_fds when there is none. The lowest free descriptor nearly always
// lies in the word holding fd, which is tested in line; the search over
// the rest of the bitmap is called only when that word is full.
static __always_inline unsigned int next_free_fd(const struct fdtable *fdt, unsigned int fd)
{
	const unsigned long free = ~fdt->open_fds[fd / BITS_PER_LONG_U] & (~0UL << (fd % BITS_PER_LONG_U));
	if (likely(free)) {
		const unsigned int found = fd - fd % BITS_PER_LONG_U + static_cast<unsigned int>(__ffs(free));
		return found < fdt->max_fds ? found : fdt->max_fds;
	}
	return static_cast<unsigned int>(find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd));
}

// The body of __alloc_fd, in line in get_unused_fd_flags, which every open
// goes through.
static __always_inline int do_alloc_fd(struct files_struct *files, unsigned int start, unsigned int end,
				       unsigned int flags)
{
	unsigned int fd;
	int error;
	struct fdtable *fdt;

	SpinLockGuard guard(files->file_lock);
	// expand_files() drops the lock while it grows the table (returning
	// 1): the search starts again on the grown one.
	do {
		fdt = files_fdtable(files);
		fd = start;
		if (fd < static_cast<unsigned int>(files->next_fd))
			fd = static_cast<unsigned int>(files->next_fd);
		if (fd < fdt->max_fds)
			fd = next_free_fd(fdt, fd);
		if (fd >= end)
			return -EMFILE;
		error = expand_files(files, static_cast<int>(fd));
		if (error < 0)
			return error;
	} while (error);

	if (start <= static_cast<unsigned int>(files->next_fd))
		files->next_fd = static_cast<int>(fd + 1);

	__set_open_fd(fd, fdt);
	if (flags & O_CLOEXEC)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	error = static_cast<int>(fd);
	if (fdt->fd[fd]) {
		pr_warn("alloc_fd: slot %d not NULL!\n", fd);
		__atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
	}
	return error;
}

extern "C" int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end,
			  unsigned int flags)
{
	return do_alloc_fd(files, start, end, flags);
}

extern "C" int get_unused_fd_flags(unsigned int flags)
{
	return do_alloc_fd(current->files, 0, nofile_limit32(), flags);
}

static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	__clear_open_fd(fd, fdt);
	if (static_cast<int>(fd) < files->next_fd)
		files->next_fd = static_cast<int>(fd);
}

extern "C" void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	SpinLockGuard guard(files->file_lock);
	__put_unused_fd(files, fd);
}

// The body of __fd_install, in line in fd_install. The lock keeps the
// store from landing in a table that expand_files is copying away.
static __always_inline void do_fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
	SpinLockGuard guard(files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	BUG_ON(fdt->fd[fd] != nullptr);
	__atomic_store_n(&fdt->fd[fd], file, __ATOMIC_RELEASE);
}

extern "C" void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
	do_fd_install(files, fd, file);
}

extern "C" void fd_install(unsigned int fd, struct file *file)
{
	do_fd_install(current->files, fd, file);
}

extern "C" int __close_fd(struct files_struct *files, unsigned int fd)
{
	struct file *file;
	{
		SpinLockGuard guard(files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		if (fd >= fdt->max_fds)
			return -EBADF;
		file = fdt->fd[fd];
		if (!file)
			return -EBADF;
		__atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
		__clear_close_on_exec(fd, fdt);
		__put_unused_fd(files, fd);
	}
	return filp_close(file, files);
}

extern "C" struct file *fcheck(unsigned int fd)
{
	return fcheck_files(current->files, fd);
}

// Takes a reference unless the count already reached zero.
static bool file_ref_get_not_zero(struct file *file)
{
	long c = atomic_long_read(&file->f_count);
	while (c != 0) {
		long old = atomic_long_cmpxchg(&file->f_count, c, c + 1);
		if (old == c)
			return true;
		c = old;
	}
	return false;
}

static struct file *__fget(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	struct file *file;

	rcu_read_lock();
	file = fcheck_files(files, fd);
	if (file) {
		if ((file->f_mode & mask) || !file_ref_get_not_zero(file))
			file = nullptr;
	}
	rcu_read_unlock();
	return file;
}

extern "C" struct file *fget(unsigned int fd)
{
	if (!current->files)
		return nullptr;
	return __fget(fd, FMODE_PATH);
}

extern "C" struct file *fget_raw(unsigned int fd)
{
	if (!current->files)
		return nullptr;
	return __fget(fd, 0);
}

// The light lookup: no reference while the table is not shared.
static unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	if (!files)
		return 0;
	if (atomic_read(&files->count) == 1) {
		struct file *file = fcheck_files(files, fd);
		if (!file || (file->f_mode & mask))
			return 0;
		return reinterpret_cast<unsigned long>(file);
	}
	struct file *file = __fget(fd, mask);
	if (!file)
		return 0;
	return reinterpret_cast<unsigned long>(file) | FDPUT_FPUT;
}

extern "C" unsigned long __fdget(unsigned int fd)
{
	return __fget_light(fd, FMODE_PATH);
}

extern "C" unsigned long __fdget_raw(unsigned int fd)
{
	return __fget_light(fd, 0);
}

extern "C" unsigned long __fdget_pos(unsigned int fd)
{
	unsigned long v = __fdget(fd);
	auto *file = reinterpret_cast<struct file *>(v & ~3UL);
	if (file && (file->f_mode & FMODE_ATOMIC_POS)) {
		if (atomic_long_read(&file->f_count) > 1) {
			v |= FDPUT_POS_UNLOCK;
			mutex_lock(&file->f_pos_lock);
		}
	}
	return v;
}

extern "C" void __f_unlock_pos(struct file *f)
{
	mutex_unlock(&f->f_pos_lock);
}

extern "C" void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;
	SpinLockGuard guard(files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (flag)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
}

extern "C" bool get_close_on_exec(unsigned int fd)
{
	struct files_struct *files = current->files;
	rcu_read_lock();
	struct fdtable *fdt = files_fdtable(files);
	bool res = test_bit(fd, fdt->close_on_exec);
	rcu_read_unlock();
	return res;
}

// Makes fd refer to file; called with file_lock held and the table large
// enough, returns with it released.
static int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[fd];
	if (!tofree && test_bit(fd, fdt->open_fds)) {
		// Reserved by an open still in progress in another thread.
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file(file);
	__atomic_store_n(&fdt->fd[fd], file, __ATOMIC_RELEASE);
	__set_open_fd(fd, fdt);
	if (flags & O_CLOEXEC)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	spin_unlock(&files->file_lock);
	if (tofree)
		filp_close(tofree, files);
	return static_cast<int>(fd);
}

extern "C" int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
	struct files_struct *files = current->files;
	if (!file)
		return __close_fd(files, fd);
	if (fd >= nofile_limit32())
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = expand_files(files, static_cast<int>(fd));
	if (err < 0) {
		spin_unlock(&files->file_lock);
		return err;
	}
	return do_dup2(files, file, fd, flags);
}

extern "C" long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	struct files_struct *files = current->files;
	if ((flags & ~O_CLOEXEC) != 0)
		return -EINVAL;
	if (oldfd == newfd)
		return -EINVAL;
	if (newfd >= nofile_limit32())
		return -EBADF;

	spin_lock(&files->file_lock);
	int err = expand_files(files, static_cast<int>(newfd));
	struct file *file = fcheck(oldfd);
	if (!file) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	if (err < 0) {
		spin_unlock(&files->file_lock);
		return err == -EMFILE ? -EBADF : err;
	}
	return do_dup2(files, file, newfd, static_cast<unsigned int>(flags));
}

extern "C" long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
	if (oldfd == newfd) {
		struct files_struct *files = current->files;
		long retval = static_cast<long>(oldfd);
		rcu_read_lock();
		if (!fcheck_files(files, oldfd))
			retval = -EBADF;
		rcu_read_unlock();
		return retval;
	}
	return sys_dup3(oldfd, newfd, 0);
}

extern "C" long sys_dup(unsigned int fildes)
{
	struct file *file = fget_raw(fildes);
	if (!file)
		return -EBADF;
	int ret = get_unused_fd_flags(0);
	if (ret >= 0)
		fd_install(static_cast<unsigned int>(ret), file);
	else
		fput(file);
	return ret;
}

extern "C" int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
	const unsigned int limit = nofile_limit32();
	if (from >= limit)
		return -EINVAL;
	int err = __alloc_fd(current->files, from, limit, flags);
	if (err >= 0) {
		get_file(file);
		fd_install(static_cast<unsigned int>(err), file);
	}
	return err;
}

extern "C" struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	struct fdtable *old_fdt, *new_fdt;
	unsigned int open_files;

	*errorp = -ENOMEM;
	auto *newf = static_cast<struct files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
	if (!newf)
		return nullptr;
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	newf->next_fd = 0;
	new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->fd = &newf->fd_array[0];

	spin_lock(&oldf->file_lock);
	old_fdt = files_fdtable(oldf);
	open_files = count_open_files(old_fdt);

	while (open_files > new_fdt->max_fds) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			__free_fdtable(new_fdt);
		new_fdt = alloc_fdtable(open_files - 1);
		if (!new_fdt) {
			*errorp = -ENOMEM;
			goto out_release;
		}
		if (new_fdt->max_fds < open_files) {
			__free_fdtable(new_fdt);
			*errorp = -EMFILE;
			goto out_release;
		}
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = count_open_files(old_fdt);
	}

	memcpy(new_fdt->open_fds, old_fdt->open_fds, open_files / 8);
	memcpy(new_fdt->close_on_exec, old_fdt->close_on_exec, open_files / 8);
	// Only a slot marked open holds a file (close_files relies on it too):
	// the copy starts empty and only the marked slots are visited.
	memset(new_fdt->fd, 0, new_fdt->max_fds * sizeof(struct file *));
	for (unsigned int word = 0; word < open_files / BITS_PER_LONG_U; word++) {
		for (unsigned long set = old_fdt->open_fds[word]; set; set &= set - 1) {
			const unsigned int i = word * BITS_PER_LONG_U + static_cast<unsigned int>(__builtin_ctzl(set));
			struct file *f = old_fdt->fd[i];
			if (f) {
				get_file(f);
				new_fdt->fd[i] = f;
			} else {
				// Reserved by an open still in progress elsewhere:
				// free in the copy.
				__clear_open_fd(i, new_fdt);
			}
		}
	}
	spin_unlock(&oldf->file_lock);

	{
		const unsigned int rest = new_fdt->max_fds - open_files;
		memset(reinterpret_cast<char *>(new_fdt->open_fds) + open_files / 8, 0, rest / 8);
		memset(reinterpret_cast<char *>(new_fdt->close_on_exec) + open_files / 8, 0, rest / 8);
	}
	newf->fdt = new_fdt;
	return newf;

out_release:
	kmem_cache_free(files_cachep, newf);
	return nullptr;
}

static void close_files(struct files_struct *files)
{
	// Nobody else can reach the table any more.
	struct fdtable *fdt = files->fdt;
	unsigned int i = 0;
	for (;;) {
		unsigned int fd = i * BITS_PER_LONG_U;
		if (fd >= fdt->max_fds)
			break;
		unsigned long set = fdt->open_fds[i++];
		while (set) {
			if (set & 1) {
				struct file *file = __atomic_exchange_n(&fdt->fd[fd], nullptr, __ATOMIC_ACQ_REL);
				if (file) {
					filp_close(file, files);
					cond_resched();
				}
			}
			fd++;
			set >>= 1;
		}
	}
}

extern "C" struct files_struct *get_files_struct(struct task_struct *task)
{
	task_lock(task);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	task_unlock(task);
	return files;
}

extern "C" void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count)) {
		close_files(files);
		struct fdtable *fdt = files->fdt;
		if (fdt != &files->fdtab)
			__free_fdtable(fdt);
		kmem_cache_free(files_cachep, files);
	}
}

extern "C" void reset_files_struct(struct files_struct *files)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	struct files_struct *old = tsk->files;
	tsk->files = files;
	task_unlock(tsk);
	put_files_struct(old);
}

extern "C" void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (files) {
		task_lock(tsk);
		tsk->files = nullptr;
		task_unlock(tsk);
		put_files_struct(files);
	}
}

extern "C" int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files;
	// A task without a table (a kernel thread that gave it up) passes
	// none on.
	if (!oldf) {
		tsk->files = nullptr;
		return 0;
	}
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&oldf->count);
		tsk->files = oldf;
		return 0;
	}
	int error;
	struct files_struct *newf = dup_fd(oldf, &error);
	if (!newf)
		return error;
	tsk->files = newf;
	return 0;
}

extern "C" void do_close_on_exec(struct files_struct *files)
{
	SpinLockGuard guard(files->file_lock);
	for (unsigned int i = 0;; i++) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int fd = i * BITS_PER_LONG_U;
		if (fd >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = fdt->fd[fd];
			if (!file)
				continue;
			__atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
			__put_unused_fd(files, fd);
			guard.call_unlocked([&] {
				filp_close(file, files);
				cond_resched();
			});
			// The table may have grown meanwhile; its words keep
			// their places.
			fdt = files_fdtable(files);
		}
	}
}

extern "C" int iterate_fd(struct files_struct *files, unsigned int n,
			  int (*f)(const void *, struct file *, unsigned int), const void *p)
{
	int res = 0;
	if (!files)
		return 0;
	SpinLockGuard guard(files->file_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
		struct file *file = fdt->fd[n];
		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	return res;
}

extern "C" void __init files_cache_init(void)
{
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), alignof(struct files_struct),
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}
