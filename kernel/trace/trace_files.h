// The tracing file tree's shared records and helpers: file open and
// release with instance references, the word parser of write handlers,
// and the reader file tables the tree publishes.
#pragma once

#include <varno/fs.h>
#include <varno/types.h>
#include "trace.h"

struct trace_seq;

// One file of a tracer-specific option in the options directory.
struct trace_option_dentry {
	struct tracer_opt *opt;
	struct tracer_flags *flags;
	struct trace_array *tr;
	struct dentry *entry;
};

// Reads white-space-delimited words from writes that may cut a word.
struct trace_parser {
	bool cont; // the previous write ended inside a word
	char *buffer;
	unsigned idx; // characters held
	unsigned size;
};

static inline bool trace_parser_loaded(const struct trace_parser *parser) { return parser->idx != 0; }
static inline bool trace_parser_cont(const struct trace_parser *parser) { return parser->cont; }
static inline void trace_parser_clear(struct trace_parser *parser)
{
	parser->cont = false;
	parser->idx = 0;
}

extern "C" {
extern const struct file_operations tracing_fops;
extern const struct file_operations tracing_pipe_fops;
extern const struct file_operations tracing_buffers_fops;
extern const struct file_operations snapshot_fops;
extern const struct file_operations snapshot_raw_fops;

// -1 for a file of all CPUs, else its CPU.
int tracing_get_cpu(struct inode *inode);
int tracing_open_generic(struct inode *inode, struct file *filp);
int tracing_open_generic_tr(struct inode *inode, struct file *filp);
int tracing_release_generic_tr(struct inode *inode, struct file *file);
int tracing_single_release_tr(struct inode *inode, struct file *file);
loff_t tracing_lseek(struct file *file, loff_t offset, int whence);
ssize_t tracing_write_stub(struct file *filp, const char __user *ubuf, size_t count, loff_t *ppos);
// 1 when the buffer cannot be allocated, else 0.
int trace_parser_get_init(struct trace_parser *parser, int size);
void trace_parser_put(struct trace_parser *parser);
int trace_get_user(struct trace_parser *parser, const char __user *ubuf, size_t cnt, loff_t *ppos);
ssize_t trace_seq_to_user(struct trace_seq *s, char __user *ubuf, size_t cnt);
struct dentry *tracing_init_dentry_tr(struct trace_array *tr);
struct dentry *tracing_init_dentry(void);
struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				 const struct file_operations *fops);
struct dentry *trace_create_cpu_file(const char *name, umode_t mode, struct dentry *parent, void *data, long cpu,
				     const struct file_operations *fops);
// The trace_marker write: the text as a TRACE_PRINT record.
ssize_t tracing_mark_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos);
// The access locks of the consuming readers.
void trace_access_lock_init(void);
}
