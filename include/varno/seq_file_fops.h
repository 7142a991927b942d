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

// Where a show routine's data comes from: Data(inode) finds it from the
// file's inode (the proc entry's data, the inode's private pointer, the
// inode itself), or there is none.
inline void *inode_private_data(const struct inode *inode) { return inode->i_private; }
inline void *the_inode(struct inode *inode) { return inode; }
inline void *no_show_data(const struct inode *) { return nullptr; }

// Write, when given, takes what is written to the file.
template <int (*Show)(struct seq_file *, void *), auto Data,
	  ssize_t (*Write)(struct file *, const char __user *, size_t, loff_t *) = nullptr>
inline constexpr struct file_operations single_show_data_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = Write,
	.open = [](struct inode *inode, struct file *file) { return single_open(file, Show, Data(inode)); },
	.release = single_release,
};

template <int (*Show)(struct seq_file *, void *),
	  ssize_t (*Write)(struct file *, const char __user *, size_t, loff_t *) = nullptr>
inline constexpr struct file_operations single_show_file_fops = single_show_data_fops<Show, no_show_data, Write>;
