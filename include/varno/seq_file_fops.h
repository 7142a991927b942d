// The file operations of files read through a seq_file: one set per
// sequence (each open starts a walk of it) or per show routine (each open
// renders the whole text with one call).
#pragma once

#include <varno/fs.h>
#include <varno/seq_file.h>

// Write, when given, takes what is written to the file.
template <const struct seq_operations *Ops,
	  ssize_t (*Write)(struct file *, const char __user *, size_t, loff_t *) = nullptr>
inline constexpr struct file_operations seq_file_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = Write,
	.open = [](struct inode *, struct file *file) { return seq_open(file, Ops); },
	.release = seq_release,
};

// Write, when given, takes what is written to the file.
template <int (*Show)(struct seq_file *, void *),
	  ssize_t (*Write)(struct file *, const char __user *, size_t, loff_t *) = nullptr>
inline constexpr struct file_operations single_show_file_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = Write,
	.open = [](struct inode *, struct file *file) { return single_open(file, Show, nullptr); },
	.release = single_release,
};
