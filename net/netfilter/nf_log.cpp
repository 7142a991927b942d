// Packet loggers registered per family and bound per namespace, shown and
// bound through /proc/net/netfilter/nf_log and the settings
// net.netfilter.nf_log.<family>.
//
// nf_log_mutex guards the family lists and every binding change, and is
// held by the readers of the proc file and the settings; nf_log_packet
// reads a binding under RCU only. nf_log_unset waits for a grace period,
// so a logger it unbound is no longer being called when it returns.
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/nf_log.h>
#include <varno/proc_fs.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>

#include "nf_internals.h"

namespace {

constexpr unsigned int nf_log_prefix_size = 128;
constexpr int nf_log_name_max = 64;

constinit struct list_head nf_loggers_l[NFPROTO_NUMPROTO];
DEFINE_MUTEX(nf_log_mutex);

// The logger whose link of family pf is `link`.
struct nf_logger *logger_of(struct list_head *link, int pf)
{
	return container_of(link - pf, struct nf_logger, list[0]);
}

// Calls fn on each logger of the family in registration order until it
// returns true; that logger, or nullptr. nf_log_mutex held.
template <typename Fn>
struct nf_logger *find_in_family_locked(int pf, Fn fn)
{
	BUG_ON(!mutex_is_locked(&nf_log_mutex));
	for (struct list_head *pos = nf_loggers_l[pf].next; pos != &nf_loggers_l[pf]; pos = pos->next) {
		if (fn(logger_of(pos, pf)))
			return logger_of(pos, pf);
	}
	return nullptr;
}

// The first logger of the family whose name begins str, without regard to
// case.
struct nf_logger *__find_logger(int pf, const char *str)
{
	return find_in_family_locked(pf, [str](struct nf_logger *log) {
		return !strncasecmp(str, log->name, strlen(log->name));
	});
}

void bind_locked(struct net *net, u8 pf, const struct nf_logger *logger)
{
	BUG_ON(!mutex_is_locked(&nf_log_mutex));
	rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
}

} // namespace

extern "C" {

int nf_log_register(u8 pf, struct nf_logger *logger)
{
	if (pf >= NFPROTO_NUMPROTO)
		return -EINVAL;
	for (auto &link : logger->list)
		INIT_LIST_HEAD(&link);
	MutexGuard guard(nf_log_mutex);
	if (pf == NFPROTO_UNSPEC) {
		for (int i = 0; i < NFPROTO_NUMPROTO; i++)
			list_add_tail(&logger->list[i], &nf_loggers_l[i]);
	} else {
		list_add_tail(&logger->list[pf], &nf_loggers_l[pf]);
	}
	return 0;
}
EXPORT_SYMBOL(nf_log_register);

void nf_log_unregister(struct nf_logger *logger)
{
	MutexGuard guard(nf_log_mutex);
	for (auto &link : logger->list)
		list_del_init(&link);
}
EXPORT_SYMBOL(nf_log_unregister);

void nf_log_set(struct net *net, u8 pf, const struct nf_logger *logger)
{
	if (pf == NFPROTO_UNSPEC || pf >= NFPROTO_NUMPROTO)
		return;
	MutexGuard guard(nf_log_mutex);
	if (!net->nf.nf_loggers[pf])
		bind_locked(net, pf, logger);
}
EXPORT_SYMBOL(nf_log_set);

void nf_log_unset(struct net *net, const struct nf_logger *logger)
{
	{
		MutexGuard guard(nf_log_mutex);
		for (u8 pf = 0; pf < NFPROTO_NUMPROTO; pf++) {
			if (net->nf.nf_loggers[pf] == logger)
				bind_locked(net, pf, nullptr);
		}
	}
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unset);

int nf_log_bind_pf(struct net *net, u8 pf, const struct nf_logger *logger)
{
	if (pf >= NFPROTO_NUMPROTO)
		return -EINVAL;
	MutexGuard guard(nf_log_mutex);
	if (!__find_logger(pf, logger->name))
		return -ENOENT;
	bind_locked(net, pf, logger);
	return 0;
}
EXPORT_SYMBOL(nf_log_bind_pf);

void nf_log_unbind_pf(struct net *net, u8 pf)
{
	if (pf >= NFPROTO_NUMPROTO)
		return;
	MutexGuard guard(nf_log_mutex);
	bind_locked(net, pf, nullptr);
}
EXPORT_SYMBOL(nf_log_unbind_pf);

void nf_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		   const struct net_device *in, const struct net_device *out, const struct nf_loginfo *loginfo,
		   const char *fmt, ...)
{
	RcuReadGuard rcu;
	const struct nf_logger *logger = rcu_dereference(net->nf.nf_loggers[pf]);
	if (!logger)
		return;
	char prefix[nf_log_prefix_size];
	va_list args;
	va_start(args, fmt);
	vsnprintf(prefix, sizeof(prefix), fmt, args);
	va_end(args);
	logger->logfn(net, pf, hooknum, skb, in, out, loginfo, prefix);
}
EXPORT_SYMBOL(nf_log_packet);

} // extern "C"

namespace {

// One line per family: the bound logger (or NONE), then every logger
// registered for the family.
int nf_log_seq_show(struct seq_file *s, void *)
{
	auto *net = static_cast<struct net *>(s->private_);
	MutexGuard guard(nf_log_mutex);
	for (long long pf = 0; pf < NFPROTO_NUMPROTO; pf++) {
		const struct nf_logger *bound = net->nf.nf_loggers[pf];
		if (bound)
			seq_printf(s, "%2lld %s (", pf, bound->name);
		else
			seq_printf(s, "%2lld NONE (", pf);
		bool first = true;
		find_in_family_locked(static_cast<int>(pf), [&](struct nf_logger *log) {
			seq_printf(s, first ? "%s" : ",%s", log->name);
			first = false;
			return false;
		});
		seq_puts(s, ")\n");
	}
	return 0;
}

const struct file_operations nf_log_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](struct inode *inode, struct file *file) { return single_open_net(inode, file, nf_log_seq_show); },
	.release = single_release_net,
};

int nf_log_proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	const auto pf = static_cast<u8>(reinterpret_cast<unsigned long>(table->extra1));
	struct net *net = current_net();
	if (write) {
		char text[nf_log_name_max + 1];
		const size_t size = *lenp < static_cast<size_t>(nf_log_name_max) ? *lenp : nf_log_name_max;
		if (copy_from_user(text, buffer, size))
			return -EFAULT;
		text[size] = '\0';
		if (!strcmp(text, "NONE")) {
			nf_log_unbind_pf(net, pf);
			return 0;
		}
		MutexGuard guard(nf_log_mutex);
		const struct nf_logger *logger = __find_logger(pf, text);
		if (!logger)
			return -ENOENT;
		bind_locked(net, pf, logger);
		return 0;
	}
	char name[nf_log_name_max];
	MutexGuard guard(nf_log_mutex);
	const struct nf_logger *bound = net->nf.nf_loggers[pf];
	strlcpy(name, bound ? bound->name : "NONE", sizeof(name));
	struct ctl_table shown = *table;
	shown.data = name;
	shown.maxlen = sizeof(name);
	return proc_dostring(&shown, write, buffer, lenp, ppos);
}

// The settings' names "0" to "12".
constinit char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
constinit struct ctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];

int nf_log_net_init(struct net *net)
{
	if (!proc_create("nf_log", 0444, net->nf.proc_netfilter, &nf_log_file_ops))
		return -ENOMEM;
	struct ctl_table *table = nf_log_sysctl_table;
	if (net == &init_net) {
		for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
			snprintf(nf_log_sysctl_fnames[i], sizeof(nf_log_sysctl_fnames[i]), "%d", i);
			nf_log_sysctl_table[i] = {};
			nf_log_sysctl_table[i].procname = nf_log_sysctl_fnames[i];
			nf_log_sysctl_table[i].maxlen = nf_log_name_max;
			nf_log_sysctl_table[i].mode = 0644;
			nf_log_sysctl_table[i].proc_handler = nf_log_proc_dostring;
			nf_log_sysctl_table[i].extra1 = reinterpret_cast<void *>(static_cast<unsigned long>(i));
		}
	} else {
		table = static_cast<struct ctl_table *>(kmemdup(nf_log_sysctl_table, sizeof(nf_log_sysctl_table),
								GFP_KERNEL));
		if (!table) {
			remove_proc_entry("nf_log", net->nf.proc_netfilter);
			return -ENOMEM;
		}
	}
	net->nf.nf_log_dir_header = register_net_sysctl(net, "net/netfilter/nf_log", table);
	if (!net->nf.nf_log_dir_header) {
		if (net != &init_net)
			kfree(table);
		remove_proc_entry("nf_log", net->nf.proc_netfilter);
		return -ENOMEM;
	}
	return 0;
}

void nf_log_net_exit(struct net *net)
{
	struct ctl_table *table = net->nf.nf_log_dir_header->ctl_table_arg;
	unregister_net_sysctl_table(net->nf.nf_log_dir_header);
	if (net != &init_net)
		kfree(table);
	remove_proc_entry("nf_log", net->nf.proc_netfilter);
}

constinit struct pernet_operations nf_log_net_ops = pernet_ops(nf_log_net_init, nf_log_net_exit);

} // namespace

extern "C" int netfilter_log_init(void)
{
	// The lists first: the initial namespace's files open at once.
	for (auto &head : nf_loggers_l)
		INIT_LIST_HEAD(&head);
	return register_pernet_subsys(&nf_log_net_ops);
}
