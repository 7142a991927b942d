// Statistics files: providers publish sorted tables of their objects as
// files of the trace_stat directory.
#pragma once

#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rbtree.h>

struct seq_file;
struct dentry;

// A provider of one table.
struct tracer_stat {
	const char *name; // the file's
	void *(*stat_start)(struct tracer_stat *trace);
	void *(*stat_next)(void *prev, int idx); // idx counts from 1
	// Objects comparing greater or equal go first; none: the walk's order.
	int (*stat_cmp)(void *p1, void *p2);
	int (*stat_show)(struct seq_file *s, void *p);
	void (*stat_release)(void *stat);
	int (*stat_headers)(struct seq_file *s);
};

struct stat_node {
	struct rb_node node;
	void *stat;
};

// One registered provider and the sorted snapshot of its objects taken at
// the last open.
struct stat_session {
	struct list_head session_list; // in all_stat_sessions
	struct tracer_stat *ts;
	struct rb_root stat_root; // under stat_mutex
	struct mutex stat_mutex;
	struct dentry *file;
};

extern "C" {
// The registered sessions, under all_stat_sessions_mutex.
extern struct list_head all_stat_sessions;
extern struct mutex all_stat_sessions_mutex;
int register_stat_tracer(struct tracer_stat *trace);
void unregister_stat_tracer(struct tracer_stat *trace);
// Adds one object to a snapshot: 0 or -ENOMEM.
int insert_stat(struct rb_root *root, void *stat, int (*cmp)(void *, void *));
// The comparison of providers without one: insertion order.
int dummy_cmp(void *p1, void *p2);
// Drops the snapshot, releasing every object.
void __reset_stat_session(struct stat_session *session);
}
