// The record iterator behind most text files: four callbacks produce the
// records one at a time into one kernel buffer that the iterator sizes and
// refills; reads and seeks go through seq_read and seq_lseek.
#pragma once

#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/mutex.h>
#include <varno/types.h>

#include <cstdarg>

struct dentry;
struct file;
struct hlist_head;
struct hlist_node;
struct inode;
struct list_head;
struct path;
struct seq_operations;
struct user_namespace;

struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	size_t count;	  // count == size marks an overflow
	size_t pad_until; // seq_pad fills to this column
	loff_t index;
	loff_t read_pos;
	u64 version;
	struct mutex lock;
	const struct seq_operations *op;
	int poll_event;
	struct user_namespace *user_ns;
	void *private_;
};

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

// The user namespace of the file's opener.
static inline struct user_namespace *seq_user_ns(const struct seq_file *seq) { return seq->user_ns; }

// show's result that drops the record's output.
inline constexpr int SEQ_SKIP = 1;
// The header record before the first element of the list routines.
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))

extern "C" {
int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);
int seq_open_private(struct file *file, const struct seq_operations *ops, int psize);
void *__seq_open_private(struct file *file, const struct seq_operations *ops, int psize);
int seq_release_private(struct inode *inode, struct file *file);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size);
int single_release(struct inode *inode, struct file *file);

__printf(2, 3) int seq_printf(struct seq_file *m, const char *fmt, ...);
__printf(2, 0) int seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
int seq_puts(struct seq_file *m, const char *s);
int seq_write(struct seq_file *m, const void *data, size_t len);
int seq_putc(struct seq_file *m, char c);
int seq_escape(struct seq_file *m, const char *s, const char *esc);
int seq_bitmap(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits);
int seq_bitmap_list(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits);
int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num);
int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num);
void seq_pad(struct seq_file *m, char c);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
char *mangle_path(char *s, const char *p, const char *esc);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos);
}

// The buffer's free space for writers that render in place; 0 when full.
static inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	if (m->count < m->size) {
		*bufp = m->buf + m->count;
		return m->size - m->count;
	}
	*bufp = nullptr;
	return 0;
}

// Commits num bytes written at seq_get_buf's place; a negative num marks
// an overflow.
static inline void seq_commit(struct seq_file *m, int num)
{
	if (num < 0) {
		m->count = m->size;
	} else {
		BUG_ON(m->count + static_cast<size_t>(num) > m->size);
		m->count += static_cast<size_t>(num);
	}
}

static inline void seq_setwidth(struct seq_file *m, size_t size)
{
	m->pad_until = m->count + size;
}
