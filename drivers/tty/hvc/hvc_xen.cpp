// The Xen console: the hypervisor console's back end for a Xen guest. The
// initial domain talks to the hypervisor's own console by hypercall; other
// domains share a page of two byte rings with a console daemon and signal
// it through an event channel. The first console is tty index 0 of "hvc";
// further consoles come and go on the Xen device bus.
//
// Ring indices are free-running 32-bit counters written by one side each
// (in_cons and out_prod by this side); the barriers order the index reads,
// the ring accesses and the index updates against the other domain. A
// ring whose indices lie more than its size apart is corrupt: output to it
// is refused (-EIO, which the console core treats as output to throw away)
// and its input is skipped, so nothing outside the rings is touched and no
// writer spins on a ring that can never drain.
#include "hvc_xen_internal.h"

#include <asm/hypervisor.h>
#include <asm/hypervisor_rules.h>
#include <asm/io.h>
#include <asm/page.h>
#include <varno/atomic.h>
#include <varno/console.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hvc_xen.h>
#include <varno/init.h>
#include <varno/irq.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

namespace {

constexpr int FIRST_CONSOLE_OUTBUF = 4096;
constexpr int BUS_CONSOLE_OUTBUF = 256;
constexpr u16 XEN_DEBUG_PORT = 0xE9;

// Guards xenconsoles; interrupts saved, since console printing looks a
// console up from any context.
constinit DEFINE_SPINLOCK(xencons_lock);
constinit LIST_HEAD(xenconsoles);

bool ring_corrupt(u32 prod, u32 cons, u32 size) { return prod - cons > size; }

void notify_daemon(const struct xencons_info *cons) { notify_remote_via_evtchn(static_cast<int>(cons->evtchn)); }

// One pass of output: what fits now; -EIO for a corrupt ring.
int write_console_once(struct xencons_info *xencons, const char *data, int len)
{
	struct xencons_interface *intf = xencons->intf;
	const u32 cons = READ_ONCE(intf->out_cons);
	u32 prod = READ_ONCE(intf->out_prod);
	smp_mb();
	if (ring_corrupt(prod, cons, XENCONS_OUT_SIZE))
		return -EIO;
	int sent = 0;
	while (sent < len && prod - cons < XENCONS_OUT_SIZE)
		intf->out[prod++ % XENCONS_OUT_SIZE] = data[sent++];
	smp_wmb();
	WRITE_ONCE(intf->out_prod, prod);
	if (sent)
		notify_daemon(xencons);
	return sent;
}

struct xencons_info *first_console() { return vtermno_to_xencons(XEN_FIRST_VTERMNO); }

// The first console's record: the listed one, or a fresh zeroed one (not
// yet listed); null without memory. *listed says which.
struct xencons_info *first_console_record(bool *listed)
{
	struct xencons_info *info = first_console();
	*listed = info != nullptr;
	if (!info)
		info = static_cast<struct xencons_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
	return info;
}

void drop_first_console_record(struct xencons_info *info, bool listed)
{
	if (listed)
		xencons_list_del(info);
	kfree(info);
}

// The first console of a guest that is not the initial domain, prepared
// once: locate(&evtchn, &intf) finds its channel and page (0, or the error
// that leaves no console).
template <typename Locate>
int prepare_first_console(Locate locate)
{
	bool listed;
	struct xencons_info *info = first_console_record(&listed);
	if (!info)
		return -ENOMEM;
	if (info->intf)
		return 0;
	unsigned int evtchn;
	struct xencons_interface *intf;
	if (int error = locate(&evtchn, &intf)) {
		drop_first_console_record(info, listed);
		return error;
	}
	info->evtchn = evtchn;
	info->intf = intf;
	info->vtermno = XEN_FIRST_VTERMNO;
	if (!listed)
		xencons_list_add(info);
	return 0;
}

int read_hvm_param(int idx, const char *name, u64 *value)
{
	int r = hvm_get_parameter(idx, value);
	if (r < 0)
		printk(KERN_ERR "Cannot get hvm parameter %s (%d): %d!\n", name, idx, r);
	return r;
}

void xencons_disconnect_backend(struct xencons_info *info)
{
	// The terminal goes first: its hangup frees the interrupt handler
	// it requested, before the interrupt itself is unbound.
	if (info->hvc)
		hvc_remove(info->hvc);
	info->hvc = nullptr;
	// Unbinding the interrupt closes its channel; only a channel never
	// bound is freed. Its number may be another front end's channel by
	// now, so it is closed once.
	if (info->irq > 0)
		unbind_from_irq(static_cast<unsigned int>(info->irq));
	else if (info->evtchn > 0)
		xenbus_free_evtchn(info->xbdev, static_cast<int>(info->evtchn));
	info->irq = 0;
	info->evtchn = 0;
	if (info->gntref > 0)
		gnttab_end_foreign_access_ref(info->gntref, 0);
	info->gntref = 0;
}

int xencons_connect_backend(struct xenbus_device *dev, struct xencons_info *info)
{
	int evtchn;
	if (int error = xenbus_alloc_evtchn(dev, &evtchn))
		return error;
	info->evtchn = static_cast<unsigned int>(evtchn);
	const int irq = bind_evtchn_to_irq(info->evtchn);
	if (irq < 0)
		return irq;
	info->irq = irq;
	struct hvc_struct *hvc = hvc_alloc(info->vtermno, irq, &domU_hvc_ops, BUS_CONSOLE_OUTBUF);
	if (IS_ERR(hvc))
		return static_cast<int>(PTR_ERR(hvc));
	info->hvc = hvc;
	const int ref = gnttab_grant_foreign_access(dev->otherend_id, virt_to_mfn(info->intf), 0);
	if (ref < 0)
		return ref;
	info->gntref = ref;

	if (int error = xenbus_write_transaction(dev, [&](struct xenbus_transaction xbt) {
		    if (int e = xenbus_printf(xbt, dev->nodename, "ring-ref", "%d", ref))
			    return e;
		    if (int e = xenbus_printf(xbt, dev->nodename, "port", "%u", info->evtchn))
			    return e;
		    return xenbus_printf(xbt, dev->nodename, "type", "ioemu");
	    }))
		return error;
	xenbus_switch_state(dev, XenbusStateInitialised);
	return 0;
}

int xencons_probe(struct xenbus_device *dev, const struct xenbus_device_id *)
{
	const size_t len = strlen(dev->nodename);
	const int devid = len ? dev->nodename[len - 1] - '0' : 0;
	// Console 0 is the first console, set up apart.
	if (devid == 0)
		return -ENODEV;
	auto *info = static_cast<struct xencons_info *>(kzalloc(sizeof(struct xencons_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	dev_set_drvdata(&dev->dev, info);
	info->xbdev = dev;
	info->vtermno = XEN_FIRST_VTERMNO + static_cast<u32>(devid);
	info->intf = reinterpret_cast<struct xencons_interface *>(get_zeroed_page(GFP_KERNEL));
	if (!info->intf) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating device memory");
		dev_set_drvdata(&dev->dev, nullptr);
		kfree(info);
		return -ENOMEM;
	}
	if (int error = xencons_connect_backend(dev, info)) {
		xencons_disconnect_backend(info);
		free_page(reinterpret_cast<unsigned long>(info->intf));
		dev_set_drvdata(&dev->dev, nullptr);
		kfree(info);
		return error;
	}
	xencons_list_add(info);
	return 0;
}

int xencons_resume(struct xenbus_device *dev)
{
	auto *info = static_cast<struct xencons_info *>(dev_get_drvdata(&dev->dev));
	xencons_disconnect_backend(info);
	memset(static_cast<void *>(info->intf), 0, PAGE_SIZE);
	return xencons_connect_backend(dev, info);
}

int xencons_remove(struct xenbus_device *dev)
{
	xen_console_remove(static_cast<struct xencons_info *>(dev_get_drvdata(&dev->dev)));
	dev_set_drvdata(&dev->dev, nullptr);
	return 0;
}

void xencons_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
	switch (backend_state) {
	case XenbusStateConnected:
		xenbus_switch_state(dev, XenbusStateConnected);
		break;
	case XenbusStateClosed:
	case XenbusStateClosing:
		xenbus_follow_backend_close(dev, backend_state);
		break;
	default:
		break;
	}
}

constinit const struct xenbus_device_id xencons_ids[] = {
	{"console"},
	{""},
};

void write_debug_port(const char *str)
{
	for (; *str; str++)
		outb(static_cast<u8>(*str), XEN_DEBUG_PORT);
}

// Guards raw_buffer: two processors printing at once would mix their text.
constinit DEFINE_SPINLOCK(raw_printk_lock);
constinit char raw_buffer[512];

} // namespace

extern "C" {

struct xencons_info *vtermno_to_xencons(u32 vtermno)
{
	SpinLockIrqSaveGuard guard(xencons_lock);
	for (struct xencons_info *info : list_entries<&xencons_info::list>(&xenconsoles))
		if (info->vtermno == vtermno)
			return info;
	return nullptr;
}

void xencons_list_add(struct xencons_info *info)
{
	SpinLockIrqSaveGuard guard(xencons_lock);
	list_add_tail(&info->list, &xenconsoles);
}

void xencons_list_del(struct xencons_info *info)
{
	SpinLockIrqSaveGuard guard(xencons_lock);
	list_del(&info->list);
}

void xen_console_remove(struct xencons_info *info)
{
	xencons_disconnect_backend(info);
	xencons_list_del(info);
	if (info->xbdev)
		free_page(reinterpret_cast<unsigned long>(info->intf));
	else if (info->intf && xen_hvm_domain())
		xen_unmap(info->intf);
	kfree(info);
}

int domU_write_console(u32 vtermno, const char *data, int len)
{
	struct xencons_info *cons = vtermno_to_xencons(vtermno);
	if (!cons)
		return -EINVAL;
	// Console output never drops bytes: it waits, yielding to the
	// hypervisor, while the other side drains the ring.
	for (int left = len; left > 0;) {
		const int sent = write_console_once(cons, data, left);
		if (sent < 0)
			return sent;
		data += sent;
		left -= sent;
		if (left)
			HYPERVISOR_sched_op(SCHEDOP_yield, nullptr);
	}
	return len;
}

int domU_read_console(u32 vtermno, char *buf, int len)
{
	struct xencons_info *xencons = vtermno_to_xencons(vtermno);
	if (!xencons)
		return -EINVAL;
	struct xencons_interface *intf = xencons->intf;
	u32 cons = READ_ONCE(intf->in_cons);
	const u32 prod = READ_ONCE(intf->in_prod);
	smp_mb();
	int recv = 0;
	if (ring_corrupt(prod, cons, XENCONS_IN_SIZE))
		cons = prod;
	while (cons != prod && recv < len)
		buf[recv++] = intf->in[cons++ % XENCONS_IN_SIZE];
	smp_mb();
	WRITE_ONCE(intf->in_cons, cons);
	notify_daemon(xencons);
	return recv;
}

int dom0_write_console(u32, const char *str, int len)
{
	const int rc = HYPERVISOR_console_io(CONSOLEIO_write, len, const_cast<char *>(str));
	return rc < 0 ? rc : len;
}

int dom0_read_console(u32, char *buf, int len) { return HYPERVISOR_console_io(CONSOLEIO_read, len, buf); }

constinit const struct hv_ops domU_hvc_ops = {
	.get_chars = domU_read_console,
	.put_chars = domU_write_console,
	.notifier_add = notifier_add_irq,
	.notifier_del = notifier_del_irq,
	.notifier_hangup = notifier_hangup_irq,
};

constinit const struct hv_ops dom0_hvc_ops = {
	.get_chars = dom0_read_console,
	.put_chars = dom0_write_console,
	.notifier_add = notifier_add_irq,
	.notifier_del = notifier_del_irq,
	.notifier_hangup = notifier_hangup_irq,
};

int xen_hvm_console_init(void)
{
	if (!xen_hvm_domain())
		return -ENODEV;
	return prepare_first_console([](unsigned int *evtchn, struct xencons_interface **intf) {
		u64 port = 0, pfn = 0;
		if (read_hvm_param(HVM_PARAM_CONSOLE_EVTCHN, "CONSOLE_EVTCHN", &port) < 0 || !port ||
		    read_hvm_param(HVM_PARAM_CONSOLE_PFN, "CONSOLE_PFN", &pfn) < 0 || !pfn)
			return -ENODEV;
		*intf = static_cast<struct xencons_interface *>(xen_remap(pfn << PAGE_SHIFT, PAGE_SIZE));
		if (!*intf)
			return -ENODEV;
		*evtchn = static_cast<unsigned int>(port);
		return 0;
	});
}

int xen_pv_console_init(void)
{
	if (!xen_pv_domain() || !xen_start_info || !xen_start_info->console.domU.evtchn)
		return -ENODEV;
	return prepare_first_console([](unsigned int *evtchn, struct xencons_interface **intf) {
		*evtchn = xen_start_info->console.domU.evtchn;
		*intf = static_cast<struct xencons_interface *>(mfn_to_virt(xen_start_info->console.domU.mfn));
		return 0;
	});
}

int xen_cons_init(void)
{
	if (!xen_domain())
		return 0;
	const struct hv_ops *ops = &dom0_hvc_ops;
	if (!xen_initial_domain()) {
		const int r = xen_hvm_domain() ? xen_hvm_console_init() : xen_pv_console_init();
		if (r < 0)
			return r;
		ops = &domU_hvc_ops;
	}
	hvc_instantiate(XEN_FIRST_VTERMNO, 0, ops);
	return 0;
}

int xen_hvc_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	struct xencons_info *info;
	const struct hv_ops *ops;
	if (xen_initial_domain()) {
		bool listed;
		info = first_console_record(&listed);
		if (!info)
			return -ENOMEM;
		info->irq = bind_virq_to_irq(VIRQ_CONSOLE, 0);
		info->vtermno = XEN_FIRST_VTERMNO;
		if (!listed)
			xencons_list_add(info);
		ops = &dom0_hvc_ops;
	} else {
		const int r = xen_hvm_domain() ? xen_hvm_console_init() : xen_pv_console_init();
		if (r < 0)
			return r;
		info = first_console();
		info->irq = bind_evtchn_to_irq(info->evtchn);
		ops = &domU_hvc_ops;
	}
	// Without an interrupt the console is polled.
	if (info->irq < 0)
		info->irq = 0;
	else
		irq_set_noprobe(static_cast<unsigned int>(info->irq));
	info->hvc = hvc_alloc(XEN_FIRST_VTERMNO, info->irq, ops, FIRST_CONSOLE_OUTBUF);
	if (IS_ERR(info->hvc)) {
		const int r = static_cast<int>(PTR_ERR(info->hvc));
		info->hvc = nullptr;
		xen_console_remove(info);
		return r;
	}
	return xenbus_register_frontend(&xencons_driver);
}

void xen_console_resume(void)
{
	struct xencons_info *info = first_console();
	if (info && info->irq)
		rebind_evtchn_irq(static_cast<int>(info->evtchn), info->irq);
}

u32 xen_cpuid_base(void) { return hypervisor_rules::xen_cpuid_base(hypervisor_access.cpuid); }

void xen_raw_console_write(const char *str)
{
	if (!xen_domain()) {
		if (xen_cpuid_base())
			write_debug_port(str);
		return;
	}
	const int rc = HYPERVISOR_console_io(CONSOLEIO_write, static_cast<int>(strlen(str)), const_cast<char *>(str));
	if (rc == -ENOSYS && xen_hvm_domain())
		write_debug_port(str);
}
EXPORT_SYMBOL(xen_raw_console_write);

void xen_raw_printk(const char *fmt, ...)
{
	SpinLockIrqSaveGuard guard(raw_printk_lock);
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(raw_buffer, sizeof(raw_buffer), fmt, ap);
	va_end(ap);
	xen_raw_console_write(raw_buffer);
}
EXPORT_SYMBOL(xen_raw_printk);

// The early console: the hypervisor's log, and in a guest that is not the
// initial domain the first console's ring too, with CR LF line ends.
void xenboot_write_console(struct console *, const char *string, unsigned len)
{
	if (!xen_pv_domain())
		return;
	dom0_write_console(0, string, static_cast<int>(len));
	if (xen_initial_domain())
		return;
	domU_write_console(XEN_FIRST_VTERMNO, "(early) ", 8);
	unsigned off = 0;
	for (unsigned i = 0; i < len; i++) {
		if (string[i] != '\n')
			continue;
		domU_write_console(XEN_FIRST_VTERMNO, string + off, static_cast<int>(i - off));
		domU_write_console(XEN_FIRST_VTERMNO, "\r\n", 2);
		off = i + 1;
	}
	if (off < len)
		domU_write_console(XEN_FIRST_VTERMNO, string + off, static_cast<int>(len - off));
}

static_assert((CON_PRINTBUFFER | CON_BOOT | CON_ANYTIME) == 0x19);
constinit struct console xenboot_console = {
	.name = "xenboot",
	.write = xenboot_write_console,
	.flags = CON_PRINTBUFFER | CON_BOOT | CON_ANYTIME,
	.index = -1,
};

constinit struct xenbus_driver xencons_driver = {
	.name = "xenconsole",
	.ids = xencons_ids,
	.probe = xencons_probe,
	.otherend_changed = xencons_backend_changed,
	.remove = xencons_remove,
	.resume = xencons_resume,
};

} // extern "C"

console_initcall(xen_cons_init, 3);
device_initcall(xen_hvc_init);
