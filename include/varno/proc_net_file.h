// The per-namespace operations of a /proc/net file that every network
// namespace has: made with the namespace (-ENOMEM when it cannot be) and
// removed with it.
#pragma once

#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/proc_fs.h>

template <const char *Name, const struct file_operations *Fops, umode_t Mode = 0444>
constexpr struct pernet_operations proc_net_file_ops()
{
	return {
		.list = {nullptr, nullptr},
		.init = [](struct net *net) { return proc_net_register_file(net, Name, Mode, Fops) ? -ENOMEM : 0; },
		.exit = [](struct net *net) { proc_net_remove_file(net, Name); },
		.exit_batch = nullptr,
		.id = nullptr,
		.size = 0,
	};
}
