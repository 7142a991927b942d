// Execution domains and the personality call.
#include <asm/thread_info.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/personality.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/signal.h>
#include <varno/sprintf.h>
#include <varno/spinlock.h>

static void default_handler(int segment, struct pt_regs *regp);

// The identity map of the 32 classic signals.
static unsigned long ident_map[32] = {
	0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
	16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

extern "C" {
struct exec_domain default_exec_domain = {
	.name = "Varno",
	.handler = default_handler,
	.pers_low = 0,
	.pers_high = 0,
	.signal_map = ident_map,
	.signal_invmap = ident_map,
	.err_map = nullptr,
	.socktype_map = nullptr,
	.sockopt_map = nullptr,
	.af_map = nullptr,
	.module = nullptr,
	.next = nullptr,
};
}

// The registered domains, newest first, ending with the default one.
static struct exec_domain *exec_domains = &default_exec_domain;
static DEFINE_RWLOCK(exec_domains_lock);

static struct exec_domain *current_exec_domain()
{
	return static_cast<struct exec_domain *>(current_thread_info()->exec_domain);
}

static struct module *domain_module(struct exec_domain *ep)
{
	return ep ? ep->module : nullptr;
}

// The first registered domain serving the personality whose module can
// be held, else the default.
static struct exec_domain *lookup_exec_domain(unsigned int personality)
{
	unsigned int pers = personality & PER_MASK;
	for (int attempt = 0; attempt < 2; attempt++) {
		{
			ReadLockGuard guard(exec_domains_lock);
			for (struct exec_domain *ep = exec_domains; ep; ep = ep->next) {
				if (pers >= ep->pers_low && pers <= ep->pers_high && try_module_get(ep->module))
					return ep;
			}
		}
		if (attempt == 0)
			request_module("personality-%d", static_cast<int>(pers));
	}
	return &default_exec_domain;
}

// Changes the domain only when the low byte changes.
static void set_personality(unsigned int pers)
{
	if ((current->personality & PER_MASK) != (pers & PER_MASK))
		__set_personality(pers);
	else
		current->personality = pers;
}

static void default_handler(int segment, struct pt_regs *regp)
{
	set_personality(0);
	struct exec_domain *ep = current_exec_domain();
	if (ep && ep->handler != default_handler)
		ep->handler(segment, regp);
	else
		send_sig(SIGSEGV, current, 1);
}

extern "C" int register_exec_domain(struct exec_domain *ep)
{
	if (!ep)
		return -EINVAL;
	if (ep->next)
		return -EBUSY;
	WriteLockGuard guard(exec_domains_lock);
	for (struct exec_domain *tmp = exec_domains; tmp; tmp = tmp->next)
		if (tmp == ep)
			return -EBUSY;
	ep->next = exec_domains;
	exec_domains = ep;
	return 0;
}
EXPORT_SYMBOL(register_exec_domain);

extern "C" int unregister_exec_domain(struct exec_domain *ep)
{
	WriteLockGuard guard(exec_domains_lock);
	for (struct exec_domain **epp = &exec_domains; *epp; epp = &(*epp)->next) {
		if (ep == *epp) {
			*epp = ep->next;
			ep->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL(unregister_exec_domain);

extern "C" int __set_personality(unsigned int personality)
{
	struct exec_domain *oep = current_exec_domain();
	struct exec_domain *ep = lookup_exec_domain(personality);
	current_thread_info()->exec_domain = ep;
	current->personality = personality;
	module_put(domain_module(oep));
	return 0;
}
EXPORT_SYMBOL(__set_personality);

extern "C" long sys_personality(unsigned int personality)
{
	unsigned int old = current->personality;
	if (personality != PER_QUERY && personality != old)
		__set_personality(personality);
	return old;
}

// One line of the listing: the range, the name and the owning module,
// or "kernel" for a domain built in.
static int exec_domain_line(char *line, size_t size, const struct exec_domain *ep)
{
	return scnprintf(line, size, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high, ep->name,
			 ep->module ? ep->module->name : "kernel");
}

// Long enough for a line with a module name of any length.
constexpr size_t EXEC_DOMAIN_LINE_MAX = 32 + 16 + MODULE_NAME_LEN;

extern "C" size_t exec_domains_show(char *buf, size_t size)
{
	size_t len = 0;
	ReadLockGuard guard(exec_domains_lock);
	for (struct exec_domain *ep = exec_domains; ep; ep = ep->next) {
		char line[EXEC_DOMAIN_LINE_MAX];
		int n = exec_domain_line(line, sizeof(line), ep);
		for (int i = 0; i < n; i++, len++)
			if (len + 1 < size)
				buf[len] = line[i];
	}
	if (size)
		buf[len < size ? len : size - 1] = '\0';
	return len;
}

// /proc/execdomains: the registered domains in list order, newest first.
static int execdomains_proc_show(struct seq_file *m, void *)
{
	ReadLockGuard guard(exec_domains_lock);
	for (struct exec_domain *ep = exec_domains; ep; ep = ep->next) {
		char line[EXEC_DOMAIN_LINE_MAX];
		int n = exec_domain_line(line, sizeof(line), ep);
		seq_write(m, line, static_cast<size_t>(n));
	}
	return 0;
}

static int execdomains_proc_open(struct inode *, struct file *file)
{
	return single_open(file, execdomains_proc_show, nullptr);
}

static const struct file_operations execdomains_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = execdomains_proc_open,
	.release = single_release,
};

static int __init proc_execdomains_init(void)
{
	proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
	return 0;
}
device_initcall(proc_execdomains_init);
