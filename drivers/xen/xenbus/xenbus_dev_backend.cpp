// /dev/xen/xenbus_backend, in the initial domain only: lets a privileged
// program learn the store's event channel, hand the store to a daemon in
// a given domain, and map the store's shared page.
#define pr_fmt(fmt) "xenbus_dev_backend: " fmt

#include <asm/xen/hypercall.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/miscdevice.h>
#include <varno/module.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/xen/events.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/interface/event_channel.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>

namespace {

// Commands: type letter 'B', numbers 0 and 1, no data.
constexpr unsigned int ioctl_backend(unsigned int nr) { return ('B' << 8) | nr; }
constexpr unsigned int IOCTL_XENBUS_BACKEND_EVTCHN = ioctl_backend(0);
constexpr unsigned int IOCTL_XENBUS_BACKEND_SETUP = ioctl_backend(1);
static_assert(IOCTL_XENBUS_BACKEND_EVTCHN == 0x4200 && IOCTL_XENBUS_BACKEND_SETUP == 0x4201);

// The grant reference kept for the store's page.
constexpr grant_ref_t GNTTAB_RESERVED_XENSTORE = 1;

int xenbus_backend_open(struct inode *inode, struct file *filp)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return nonseekable_open(inode, filp);
}

// Hands the store to a daemon in domain `domid`: quiesce the client,
// grant the daemon the shared page, give it a new channel, and resume
// over that channel. A store that already answers keeps its daemon.
long xenbus_alloc(domid_t domid)
{
	xs_suspend();
	if (READ_ONCE(xenstored_ready)) {
		xs_suspend_cancel();
		return -EEXIST;
	}
	gnttab_grant_foreign_access_ref(GNTTAB_RESERVED_XENSTORE, domid, xen_store_mfn, 0);
	struct evtchn_alloc_unbound alloc = {DOMID_SELF, domid, 0};
	if (int err = HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &alloc)) {
		xs_suspend_cancel();
		return err;
	}
	if (xen_store_evtchn > 0)
		xb_deinit_comms();
	xen_store_evtchn = static_cast<int>(alloc.port);
	xs_resume();
	return alloc.port;
}

long xenbus_backend_ioctl(struct file *, unsigned int cmd, unsigned long data)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IOCTL_XENBUS_BACKEND_EVTCHN:
		return xen_store_evtchn > 0 ? xen_store_evtchn : -ENODEV;
	case IOCTL_XENBUS_BACKEND_SETUP:
		if (data > 0xFFFF)
			return -EINVAL;
		return xenbus_alloc(static_cast<domid_t>(data));
	default:
		return -ENOTTY;
	}
}

int xenbus_backend_mmap(struct file *, struct vm_area_struct *vma)
{
	const unsigned long size = vma->vm_end - vma->vm_start;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (size > PAGE_SIZE || vma->vm_pgoff != 0)
		return -EINVAL;
	// A store that never started has no page to hand out.
	if (!xen_store_interface)
		return -ENODEV;
	if (remap_pfn_range(vma, vma->vm_start, __pa(xen_store_interface) >> PAGE_SHIFT, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

const struct file_operations xenbus_backend_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.unlocked_ioctl = xenbus_backend_ioctl,
	.mmap = xenbus_backend_mmap,
	.open = xenbus_backend_open,
};

struct miscdevice xenbus_backend_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "xen/xenbus_backend",
	.fops = &xenbus_backend_fops,
};

int __init xenbus_backend_init(void)
{
	if (!xen_initial_domain())
		return -ENODEV;
	const int err = misc_register(&xenbus_backend_dev);
	if (err)
		pr_err("Could not register xenbus backend device\n");
	return err;
}
device_initcall(xenbus_backend_init);

[[maybe_unused]] void __exit xenbus_backend_exit(void) { misc_deregister(&xenbus_backend_dev); }
module_exit(xenbus_backend_exit);

} // namespace
