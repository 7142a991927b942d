// The record iterator: records formatted one at a time into a buffer that
// doubles whenever one record does not fit, read out at any file position
// (repositioning walks the records again from the first).
#include <varno/seq_file.h>

#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/path.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

#include <uapi/varno/fcntl.h>

namespace {

void seq_set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

// A general allocation first (quietly); a large one falls back on virtually
// contiguous memory. kvfree frees either.
void *seq_buf_alloc(size_t size)
{
	void *buf = kmalloc(size, static_cast<gfp_t>(GFP_KERNEL) | static_cast<gfp_t>(GFP_NOWARN));
	if (!buf && size > PAGE_SIZE)
		buf = vmalloc(size);
	return buf;
}

// Repositions m so that reading continues at byte offset.
int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0, index;
	int error = 0;
	void *p;

	m->version = 0;
	index = 0;
	m->count = m->from = 0;
	if (!offset) {
		m->index = index;
		return 0;
	}
	if (!m->buf) {
		m->buf = static_cast<char *>(seq_buf_alloc(m->size = PAGE_SIZE));
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &index);
	while (p) {
		error = static_cast<int>(PTR_ERR(p));
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (error) {
			error = 0;
			m->count = 0;
		}
		if (m->count == m->size) {
			// The record does not fit: the caller walks again in a
			// buffer twice the size.
			m->op->stop(m, p);
			kvfree(m->buf);
			m->count = 0;
			m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
			return !m->buf ? -ENOMEM : -EAGAIN;
		}
		if (pos + static_cast<loff_t>(m->count) > offset) {
			m->from = static_cast<size_t>(offset - pos);
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += static_cast<loff_t>(m->count);
		m->count = 0;
		if (pos == offset) {
			index++;
			m->index = index;
			break;
		}
		p = m->op->next(m, p, &index);
	}
	m->op->stop(m, p);
	m->index = index;
	return error;
}

} // namespace

extern "C" {

int seq_open(struct file *file, const struct seq_operations *op)
{
	auto *p = static_cast<struct seq_file *>(file->private_data);
	if (!p) {
		p = static_cast<struct seq_file *>(kmalloc(sizeof(*p), GFP_KERNEL));
		if (!p)
			return -ENOMEM;
		file->private_data = p;
	}
	memset(p, 0, sizeof(*p));
	mutex_init(&p->lock);
	p->op = op;
	p->user_ns = file->f_cred ? file->f_cred->user_ns : nullptr;
	// The iterator keeps its own position: pwrite means nothing here.
	file->f_version = 0;
	file->f_mode &= ~FMODE_PWRITE;
	return 0;
}
EXPORT_SYMBOL(seq_open);

// Fills the buffer with more whole records after the one at pos (p,
// already shown) while they fit and the reader wants them, then copies it
// out. 0, or -EFAULT; copied counts what reached buf.
static int seq_read_fill_locked(struct seq_file *m, char __user *buf, size_t size, loff_t pos, void *p,
				size_t &copied)
{
	lockdep_assert_held(&m->lock);
	while (m->count < size) {
		size_t offs = m->count;
		loff_t next = pos;
		p = m->op->next(m, p, &next);
		if (!p || IS_ERR(p))
			break;
		const int err = m->op->show(m, p);
		if (m->count == m->size || err) {
			m->count = offs;
			if (err <= 0)
				break;
		}
		pos = next;
	}
	m->op->stop(m, p);
	// While bytes are held, index names the last record among them, so
	// draining them moves on to the record after it. Set it before the
	// copy: a fault keeps every record formatted here for the next read
	// (from 0), and none of them may be shown twice.
	m->index = pos;
	const size_t n = min(m->count, size);
	if (copy_to_user(buf, m->buf, n))
		return -EFAULT;
	copied += n;
	m->count -= n;
	if (m->count)
		m->from = n;
	else
		m->index = pos + 1;
	return 0;
}

// seq_read under the file's lock: the error that ended the read, or 0;
// copied counts what reached buf.
static int seq_read_locked(struct seq_file *m, char __user *buf, size_t size, loff_t *ppos, size_t &copied)
{
	lockdep_assert_held(&m->lock);
	// Another position than the iterator's: walk to it again.
	if (static_cast<loff_t>(*ppos) != m->read_pos) {
		int err;
		while ((err = traverse(m, *ppos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->version = 0;
			m->index = 0;
			m->count = 0;
			return err;
		}
		m->read_pos = *ppos;
	}

	if (!m->buf) {
		m->buf = static_cast<char *>(seq_buf_alloc(m->size = PAGE_SIZE));
		if (!m->buf)
			return -ENOMEM;
	}
	// What the last read left in the buffer first.
	if (m->count) {
		const size_t n = min(m->count, size);
		if (copy_to_user(buf, m->buf + m->from, n))
			return -EFAULT;
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
		if (!m->count)
			m->index++;
		if (!size)
			return 0;
	}
	// The first record that fits whole. It is formatted at the start of
	// the buffer, so a copy that faults leaves it to the next read from
	// there, not from where the drained record ended.
	m->from = 0;
	loff_t pos = m->index;
	void *p = m->op->start(m, &pos);
	int err;
	while (true) {
		err = static_cast<int>(PTR_ERR(p));
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (err)
			m->count = 0;
		if (!m->count) {
			p = m->op->next(m, p, &pos);
			m->index = pos;
			continue;
		}
		if (m->count < m->size)
			return seq_read_fill_locked(m, buf, size, pos, p, copied);
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
		if (!m->buf)
			return -ENOMEM;
		m->version = 0;
		pos = m->index;
		p = m->op->start(m, &pos);
	}
	m->op->stop(m, p);
	m->count = 0;
	return err;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	size_t copied = 0;

	MutexGuard guard(m->lock);
	m->version = file->f_version;
	const int err = seq_read_locked(m, buf, size, ppos, copied);
	if (!copied) {
		copied = static_cast<size_t>(static_cast<ssize_t>(err));
	} else {
		*ppos += static_cast<loff_t>(copied);
		m->read_pos += static_cast<loff_t>(copied);
	}
	file->f_version = m->version;
	return static_cast<ssize_t>(copied);
}
EXPORT_SYMBOL(seq_read);

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	loff_t retval = -EINVAL;

	MutexGuard guard(m->lock);
	m->version = file->f_version;
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				// Nothing valid is left: start again at 0.
				file->f_pos = 0;
				m->read_pos = 0;
				m->version = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			file->f_pos = offset;
		}
	}
	file->f_version = m->version;
	return retval;
}
EXPORT_SYMBOL(seq_lseek);

int seq_release(struct inode *, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	kvfree(m->buf);
	kfree(m);
	return 0;
}
EXPORT_SYMBOL(seq_release);

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc(static_cast<size_t>(psize), GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	static_cast<struct seq_file *>(f->private_data)->private_ = priv;
	return priv;
}
EXPORT_SYMBOL(__seq_open_private);

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(seq_open_private);

int seq_release_private(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	kfree(seq->private_);
	seq->private_ = nullptr;
	return seq_release(inode, file);
}
EXPORT_SYMBOL(seq_release_private);

} // extern "C"

namespace {

void *single_start(struct seq_file *, loff_t *pos)
{
	return *pos == 0 ? reinterpret_cast<void *>(1) : nullptr;
}

void *single_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void single_stop(struct seq_file *, void *) {}

using bitmap_printer = int (*)(char *buf, unsigned int buflen, const unsigned long *map, int nbits);

// A bitmap printed into the rest of the buffer; one that fills it is an
// overflow, so that the record is retried in a larger buffer.
int seq_bitmap_with(struct seq_file *m, bitmap_printer print, const unsigned long *bits, unsigned int nr_bits)
{
	if (m->count < m->size) {
		int len = print(m->buf + m->count, static_cast<unsigned>(m->size - m->count), bits,
				static_cast<int>(nr_bits));
		if (m->count + static_cast<size_t>(len) < m->size) {
			m->count += static_cast<size_t>(len);
			return 0;
		}
	}
	seq_set_overflow(m);
	return -1;
}

// A name built into the rest of the buffer by `name` (a pointer into the
// buffer or an error pointer), escaped and committed: its length, or -1
// when it did not fit.
template <typename Name>
int seq_mangled_name(struct seq_file *m, const char *esc, Name name)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;

	if (size) {
		char *p = name(buf, static_cast<int>(size));
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = static_cast<int>(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}

} // namespace

extern "C" {

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *op = static_cast<struct seq_operations *>(kmalloc(sizeof(struct seq_operations), GFP_KERNEL));
	int res = -ENOMEM;
	if (op) {
		op->start = single_start;
		op->next = single_next;
		op->stop = single_stop;
		op->show = show;
		res = seq_open(file, op);
		if (!res)
			static_cast<struct seq_file *>(file->private_data)->private_ = data;
		else
			kfree(op);
	}
	return res;
}
EXPORT_SYMBOL(single_open);

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
	char *buf = static_cast<char *>(seq_buf_alloc(size));
	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	auto *m = static_cast<struct seq_file *>(file->private_data);
	m->buf = buf;
	m->size = size;
	return 0;
}
EXPORT_SYMBOL(single_open_size);

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}
EXPORT_SYMBOL(single_release);

// ------------------------------------------------------------ output

int seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		if (m->count + static_cast<size_t>(len) < m->size) {
			m->count += static_cast<size_t>(len);
			return 0;
		}
	}
	seq_set_overflow(m);
	return -1;
}
EXPORT_SYMBOL(seq_vprintf);

int seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;
	va_start(args, f);
	int ret = seq_vprintf(m, f, args);
	va_end(args);
	return ret;
}
EXPORT_SYMBOL(seq_printf);

int seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, s, len);
		m->count += len;
		return 0;
	}
	seq_set_overflow(m);
	return -1;
}
EXPORT_SYMBOL(seq_puts);

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}
EXPORT_SYMBOL(seq_write);

int seq_putc(struct seq_file *m, char c)
{
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return 0;
	}
	return -1;
}
EXPORT_SYMBOL(seq_putc);

int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	char *end = m->buf + m->size;
	char *p;
	char c;

	for (p = m->buf + m->count; (c = *s) != '\0' && p < end; s++) {
		if (!strchr(esc, c)) {
			*p++ = c;
			continue;
		}
		if (p + 3 < end) {
			*p++ = '\\';
			*p++ = static_cast<char>('0' + ((c & 0300) >> 6));
			*p++ = static_cast<char>('0' + ((c & 070) >> 3));
			*p++ = static_cast<char>('0' + (c & 07));
			continue;
		}
		seq_set_overflow(m);
		return -1;
	}
	m->count = static_cast<size_t>(p - m->buf);
	return 0;
}
EXPORT_SYMBOL(seq_escape);

int seq_bitmap(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
	return seq_bitmap_with(m, bitmap_scnprintf, bits, nr_bits);
}
EXPORT_SYMBOL(seq_bitmap);

int seq_bitmap_list(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
	return seq_bitmap_with(m, bitmap_scnlistprintf, bits, nr_bits);
}
EXPORT_SYMBOL(seq_bitmap_list);

int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num)
{
	if (m->count + 2 >= m->size) { // a delimiter and a digit at least
		seq_set_overflow(m);
		return -1;
	}
	if (delimiter)
		m->buf[m->count++] = delimiter;
	if (num < 10) {
		m->buf[m->count++] = static_cast<char>(num + '0');
		return 0;
	}
	const int len = num_to_str(m->buf + m->count, static_cast<int>(m->size - m->count), num);
	if (!len) {
		seq_set_overflow(m);
		return -1;
	}
	m->count += static_cast<size_t>(len);
	return 0;
}
EXPORT_SYMBOL(seq_put_decimal_ull);

int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num)
{
	if (num < 0) {
		if (m->count + 3 >= m->size) {
			seq_set_overflow(m);
			return -1;
		}
		if (delimiter)
			m->buf[m->count++] = delimiter;
		num = -num;
		delimiter = '-';
	}
	return seq_put_decimal_ull(m, delimiter, static_cast<unsigned long long>(num));
}
EXPORT_SYMBOL(seq_put_decimal_ll);

void seq_pad(struct seq_file *m, char c)
{
	long size = static_cast<long>(m->pad_until) - static_cast<long>(m->count);
	if (size > 0)
		seq_printf(m, "%*s", static_cast<int>(size), "");
	if (c)
		seq_putc(m, c);
}
EXPORT_SYMBOL(seq_pad);

// Copies the text at p down to s, escaping the bytes in esc, while the
// writer stays behind the reader; the end of the copy, or NULL.
char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = static_cast<char>('0' + ((c & 0300) >> 6));
			*s++ = static_cast<char>('0' + ((c & 070) >> 3));
			*s++ = static_cast<char>('0' + (c & 07));
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(mangle_path);

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	return seq_mangled_name(m, esc, [&](char *buf, int size) { return d_path(path, buf, size); });
}
EXPORT_SYMBOL(seq_path);

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;

	if (size) {
		char *p = __d_path(path, root, buf, static_cast<int>(size));
		if (!p)
			return SEQ_SKIP;
		res = static_cast<int>(PTR_ERR(p));
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = static_cast<int>(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}
EXPORT_SYMBOL(seq_path_root);

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	return seq_mangled_name(m, esc, [&](char *buf, int size) { return dentry_path(dentry, buf, size); });
}
EXPORT_SYMBOL(seq_dentry);

// ------------------------------------------------------------ list walkers

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;
	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}
EXPORT_SYMBOL(seq_list_start);

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}
EXPORT_SYMBOL(seq_list_start_head);

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = static_cast<struct list_head *>(v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}
EXPORT_SYMBOL(seq_list_next);

} // extern "C"

namespace {

// The plain and the RCU walks of a hash list differ only in how a link is
// read: under RCU each through rcu_dereference.
template <bool Rcu>
struct HlistWalk {
	static struct hlist_node *read(struct hlist_node *const &link)
	{
		if constexpr (Rcu)
			return rcu_dereference(link);
		else
			return link;
	}

	static struct hlist_node *start(struct hlist_head *head, loff_t pos)
	{
		for (struct hlist_node *node = read(head->first); node; node = read(node->next))
			if (pos-- == 0)
				return node;
		return nullptr;
	}

	// Position 0 is the start token, so that a header line can be shown.
	static struct hlist_node *start_head(struct hlist_head *head, loff_t pos)
	{
		if (!pos)
			return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
		return start(head, pos - 1);
	}

	static struct hlist_node *next(void *v, struct hlist_head *head, loff_t *ppos)
	{
		++*ppos;
		if (v == SEQ_START_TOKEN)
			return read(head->first);
		return read(static_cast<struct hlist_node *>(v)->next);
	}
};

} // namespace

extern "C" {

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
	return HlistWalk<false>::start(head, pos);
}
EXPORT_SYMBOL(seq_hlist_start);

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	return HlistWalk<false>::start_head(head, pos);
}
EXPORT_SYMBOL(seq_hlist_start_head);

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	return HlistWalk<false>::next(v, head, ppos);
}
EXPORT_SYMBOL(seq_hlist_next);

struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
	return HlistWalk<true>::start(head, pos);
}
EXPORT_SYMBOL(seq_hlist_start_rcu);

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	return HlistWalk<true>::start_head(head, pos);
}
EXPORT_SYMBOL(seq_hlist_start_head_rcu);

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	return HlistWalk<true>::next(v, head, ppos);
}
EXPORT_SYMBOL(seq_hlist_next_rcu);

struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos)
{
	for (*cpu = static_cast<int>(cpumask_next(-1, cpu_possible_mask)); *cpu < static_cast<int>(nr_cpu_ids);
	     *cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask))) {
		struct hlist_node *node;
		hlist_for_each(node, per_cpu_ptr(head, *cpu)) {
			if (pos-- == 0)
				return node;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(seq_hlist_start_percpu);

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos)
{
	auto *node = static_cast<struct hlist_node *>(v);
	++*pos;
	if (node->next)
		return node->next;
	for (*cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask)); *cpu < static_cast<int>(nr_cpu_ids);
	     *cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask))) {
		struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
		if (bucket->first)
			return bucket->first;
	}
	return nullptr;
}
EXPORT_SYMBOL(seq_hlist_next_percpu);

} // extern "C"
