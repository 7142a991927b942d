// The per-namespace operations of a /proc/net file that every network
// namespace has: made with the namespace (-ENOMEM when it cannot be) and
// removed with it; and the file operations of such a file read as a
// sequence.
#pragma once

#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/net_namespace.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>

// Makes the namespace's file: 0, or -ENOMEM when it cannot be made.
inline int proc_net_file_create(struct net *net, const char *name, umode_t mode, const struct file_operations *fops)
{
	return proc_net_register_file(net, name, mode, fops) ? -ENOMEM : 0;
}

template <const char *Name, const struct file_operations *Fops, umode_t Mode = 0444>
constexpr struct pernet_operations proc_net_file_ops()
{
	return pernet_ops([](struct net *net) { return proc_net_file_create(net, Name, Mode, Fops); },
			  [](struct net *net) { proc_net_remove_file(net, Name); });
}

// Each open gets a private record of PrivateSize bytes, zeroed, that starts
// with the namespace reference (seq_open_net), released on the last close;
// Init, where given, fills in the rest of the record for the listing.
inline void proc_net_seq_no_init(struct seq_file *) {}

template <const struct seq_operations *Ops, size_t PrivateSize = sizeof(void *),
	  void (*Init)(struct seq_file *) = proc_net_seq_no_init>
inline constexpr struct file_operations proc_net_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](struct inode *inode, struct file *file) {
		const int err = seq_open_net(inode, file, Ops, static_cast<int>(PrivateSize));
		if (!err)
			Init(static_cast<struct seq_file *>(file->private_data));
		return err;
	},
	.release = seq_release_net,
};
