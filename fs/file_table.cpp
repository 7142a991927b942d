// Open files. Present form: no file can be opened yet, so none waits for
// its final release.
extern "C" void flush_delayed_fput(void)
{
}

#include <varno/errno.h>
#include <varno/fs.h>

extern "C" void fput(struct file *file)
{
	if (!file || !atomic_long_dec_and_test(&file->f_count))
		return;
	if (file->f_op && file->f_op->release)
		file->f_op->release(file->f_inode, file);
}

extern "C" int mapping_map_writable(struct address_space *mapping)
{
	int count = atomic_read(&mapping->i_mmap_writable);
	for (;;) {
		if (count < 0)
			return -EPERM;
		const int old = atomic_cmpxchg(&mapping->i_mmap_writable, count, count + 1);
		if (old == count)
			return 0;
		count = old;
	}
}

extern "C" int deny_write_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	int count = atomic_read(&inode->i_writecount);
	for (;;) {
		if (count > 0)
			return -ETXTBSY;
		const int old = atomic_cmpxchg(&inode->i_writecount, count, count - 1);
		if (old == count)
			return 0;
		count = old;
	}
}
