// Tunable kernel variables under /proc/sys: the tables subsystems register
// and the generic value handlers their entries use.
#pragma once

#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/rbtree.h>
#include <varno/types.h>
#include <varno/wait.h>

struct completion;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct nsproxy;

using proc_handler_fn = int(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// A pollable entry: readers are told when event changes.
struct ctl_table_poll {
	atomic_t event;
	wait_queue_head_t wait;
};

// One entry; arrays end with an entry whose procname is null.
struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	umode_t mode;
	struct ctl_table *child; // only in tables given to the path registrations
	proc_handler_fn *proc_handler;
	struct ctl_table_poll *poll;
	void *extra1;
	void *extra2;
};

struct ctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

// One registered flat table, or the header inside a directory. used, count,
// nreg and unregistering are guarded by sysctl_lock.
struct ctl_table_header {
	union {
		struct {
			struct ctl_table *ctl_table;
			int used;  // calls in progress
			int count; // references from inodes
			int nreg;  // registrations that keep the header alive
		};
		struct callback_head rcu;
	};
	struct completion *unregistering;
	struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_dir *parent;
	struct ctl_node *node;
};

struct ctl_dir {
	struct ctl_table_header header;
	struct rb_root root; // entries of every header registered here, by name
};

struct ctl_table_set {
	int (*is_seen)(struct ctl_table_set *);
	struct ctl_dir dir;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root, struct nsproxy *namespaces);
	int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

struct ctl_path {
	const char *procname;
};

extern "C" {
// Handling of writes at a non-zero position: -1 legacy, 0 warn, 1 strict.
extern int sysctl_writes_strict;

proc_handler_fn proc_dostring;
proc_handler_fn proc_dointvec;
proc_handler_fn proc_dointvec_minmax;
proc_handler_fn proc_dointvec_jiffies;
proc_handler_fn proc_dointvec_userhz_jiffies;
proc_handler_fn proc_dointvec_ms_jiffies;
proc_handler_fn proc_doulongvec_minmax;
proc_handler_fn proc_doulongvec_ms_jiffies_minmax;
proc_handler_fn proc_do_large_bitmap;
// proc_dointvec_minmax for handlers that act on a written value: *stored
// tells whether the write stored one (an empty write, or one at a position
// that strict mode drops, stores nothing and still succeeds).
int proc_dointvec_minmax_stored(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos, bool *stored);

void proc_sys_poll_notify(struct ctl_table_poll *poll);

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table);
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
						 struct ctl_table *table);
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *table);
void setup_sysctl_set(struct ctl_table_set *p, struct ctl_table_root *root, int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);
void register_sysctl_root(struct ctl_table_root *root);

// Registers the base tables ("kernel", "vm", "fs", "debug", "dev").
int sysctl_init(void);
}

static inline void init_ctl_table_poll(struct ctl_table_poll *poll)
{
	atomic_set(&poll->event, 1);
	init_waitqueue_head(&poll->wait);
}
