// Statistics files (trace_stat/NAME): opening one takes a snapshot of its
// provider's objects sorted by the provider's comparison into a tree;
// reading prints the optional header and one line per object, greatest
// first.
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include "trace_files.h"
#include "trace_stat.h"

LIST_HEAD(all_stat_sessions);
DEFINE_MUTEX(all_stat_sessions_mutex);

namespace {

struct dentry *stat_dir; // under all_stat_sessions_mutex

} // namespace

extern "C" void __reset_stat_session(struct stat_session *session)
{
	struct stat_node *snode, *n;
	rbtree_postorder_for_each_entry_safe(snode, n, &session->stat_root, node) {
		if (session->ts->stat_release)
			session->ts->stat_release(snode->stat);
		kfree(snode);
	}
	session->stat_root = RB_ROOT;
}

extern "C" int insert_stat(struct rb_root *root, void *stat, int (*cmp)(void *, void *))
{
	auto *data = static_cast<struct stat_node *>(kzalloc(sizeof(struct stat_node), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	data->stat = stat;
	// Greater or equal to the left: in order, the greatest come first and
	// among equals the later one.
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;
	while (*link) {
		struct stat_node *that = rb_entry(*link, struct stat_node, node);
		parent = *link;
		link = cmp(data->stat, that->stat) >= 0 ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&data->node, parent, link);
	rb_insert_color(&data->node, root);
	return 0;
}

extern "C" int dummy_cmp(void *, void *) { return -1; }

namespace {

void reset_stat_session(struct stat_session *session)
{
	MutexGuard guard(session->stat_mutex);
	__reset_stat_session(session);
}

void destroy_session(struct stat_session *session)
{
	debugfs_remove(session->file);
	reset_stat_session(session);
	kfree(session);
}

int stat_seq_init(struct stat_session *session)
{
	struct tracer_stat *ts = session->ts;
	MutexGuard guard(session->stat_mutex);
	__reset_stat_session(session);
	int (*cmp)(void *, void *) = ts->stat_cmp ? ts->stat_cmp : dummy_cmp;
	void *stat = ts->stat_start(ts);
	if (!stat)
		return 0;
	int ret = insert_stat(&session->stat_root, stat, cmp);
	for (int i = 1; !ret; i++) {
		stat = ts->stat_next(stat, i);
		if (!stat)
			return 0;
		ret = insert_stat(&session->stat_root, stat, cmp);
	}
	__reset_stat_session(session);
	return ret;
}

void *stat_seq_start(struct seq_file *s, loff_t *pos)
{
	auto *session = static_cast<struct stat_session *>(s->private_);
	// Held until stop.
	mutex_lock(&session->stat_mutex);
	loff_t n = *pos;
	if (session->ts->stat_headers) {
		if (n == 0)
			return SEQ_START_TOKEN;
		n--;
	}
	struct rb_node *node = rb_first(&session->stat_root);
	for (loff_t i = 0; node && i < n; i++)
		node = rb_next(node);
	return node;
}

void *stat_seq_next(struct seq_file *s, void *p, loff_t *pos)
{
	auto *session = static_cast<struct stat_session *>(s->private_);
	(*pos)++;
	if (p == SEQ_START_TOKEN)
		return rb_first(&session->stat_root);
	return rb_next(static_cast<struct rb_node *>(p));
}

void stat_seq_stop(struct seq_file *s, void *)
{
	auto *session = static_cast<struct stat_session *>(s->private_);
	mutex_unlock(&session->stat_mutex);
}

int stat_seq_show(struct seq_file *s, void *v)
{
	auto *session = static_cast<struct stat_session *>(s->private_);
	if (v == SEQ_START_TOKEN)
		return session->ts->stat_headers(s);
	struct stat_node *l = rb_entry(static_cast<struct rb_node *>(v), struct stat_node, node);
	return session->ts->stat_show(s, l->stat);
}

constexpr struct seq_operations trace_stat_seq_ops = {
	.start = stat_seq_start,
	.stop = stat_seq_stop,
	.next = stat_seq_next,
	.show = stat_seq_show,
};

int tracing_stat_open(struct inode *inode, struct file *file)
{
	auto *session = static_cast<struct stat_session *>(inode->i_private);
	int ret = stat_seq_init(session);
	if (ret)
		return ret;
	ret = seq_open(file, &trace_stat_seq_ops);
	if (ret) {
		reset_stat_session(session);
		return ret;
	}
	static_cast<struct seq_file *>(file->private_data)->private_ = session;
	return 0;
}

int tracing_stat_release(struct inode *i, struct file *f)
{
	reset_stat_session(static_cast<struct stat_session *>(i->i_private));
	return seq_release(i, f);
}

constexpr struct file_operations tracing_stat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tracing_stat_open,
	.release = tracing_stat_release,
};

struct dentry *tracing_stat_dir_locked()
{
	lockdep_assert_held(&all_stat_sessions_mutex);
	if (stat_dir)
		return stat_dir;
	struct dentry *d_tracing = tracing_init_dentry();
	if (!d_tracing)
		return nullptr;
	stat_dir = debugfs_create_dir("trace_stat", d_tracing);
	if (!stat_dir)
		pr_warning("Could not create debugfs 'trace_stat' entry\n");
	return stat_dir;
}

} // namespace

extern "C" int register_stat_tracer(struct tracer_stat *trace)
{
	if (!trace || !trace->stat_start || !trace->stat_next || !trace->stat_show)
		return -EINVAL;
	MutexGuard guard(all_stat_sessions_mutex);
	struct stat_session *node;
	list_for_each_entry(node, &all_stat_sessions, session_list) {
		if (node->ts == trace)
			return -EINVAL;
	}
	auto *session = static_cast<struct stat_session *>(kzalloc(sizeof(struct stat_session), GFP_KERNEL));
	if (!session)
		return -ENOMEM;
	session->ts = trace;
	INIT_LIST_HEAD(&session->session_list);
	mutex_init(&session->stat_mutex);
	struct dentry *dir = tracing_stat_dir_locked();
	session->file = dir ? debugfs_create_file(trace->name, 0644, dir, session, &tracing_stat_fops) : nullptr;
	if (!session->file) {
		kfree(session);
		return -ENOMEM;
	}
	list_add_tail(&session->session_list, &all_stat_sessions);
	return 0;
}

extern "C" void unregister_stat_tracer(struct tracer_stat *trace)
{
	MutexGuard guard(all_stat_sessions_mutex);
	struct stat_session *node, *tmp;
	list_for_each_entry_safe(node, tmp, &all_stat_sessions, session_list) {
		if (node->ts == trace) {
			list_del(&node->session_list);
			destroy_session(node);
			break;
		}
	}
}
