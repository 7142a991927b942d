// Xen event channels as interrupts: the per-interrupt records, the
// port-to-interrupt and per-CPU maps, binding and unbinding, the two
// interrupt chips of ports, virtual interrupts and inter-processor events,
// the upcall, the set-up at boot and the rebuilding after a restore.
//
// The pending, mask and queue state of ports lives in the data the guest
// shares with the hypervisor, reached only through `evtchn_ops` (the
// two-level interface of events_2l.cpp or the FIFO interface of
// events_fifo.cpp, chosen once at boot).
//
// Binding, unbinding and reference counts run under
// irq_mapping_update_lock (a mutex: the callers can sleep). The upcall and
// the chips read the maps without it: a map entry is one aligned 32-bit
// store, and a row of the port map, once allocated, is never freed.
#define pr_fmt(fmt) "xen:events: " fmt

#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/idle.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hardirq.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/list.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/hvm_params.h>
#include <varno/xen/interface/sched.h>
#include <varno/xen/interface/vcpu.h>

#include "events_internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "xen."

extern "C" void native_init_IRQ(void);

namespace {

// Whether the FIFO interface is tried first (boot option xen.fifo_events).
constinit bool fifo_events = true;

// Ports per row of the port map: one page of 32-bit entries.
constexpr unsigned int EVTCHN_PER_ROW = PAGE_SIZE / sizeof(int);
constexpr unsigned int evtchn_row(unsigned int port) { return port / EVTCHN_PER_ROW; }
constexpr unsigned int evtchn_col(unsigned int port) { return port % EVTCHN_PER_ROW; }

// Request flags bind_ipi_to_irqhandler adds: no suspend, force resume,
// early resume.
constexpr unsigned long IPI_IRQFLAGS = IRQH_NO_SUSPEND | IRQH_FORCE_RESUME | IRQH_EARLY_RESUME;
static_assert(IPI_IRQFLAGS == 0x4000 + 0x8000 + 0x20000);

// Serialises binding, unbinding and reference counts.
constinit DEFINE_MUTEX(irq_mapping_update_lock);

// Every record, in order of creation (irq_mapping_update_lock).
constinit LIST_HEAD(xen_irq_list_head);

// The port-to-interrupt map: rows of EVTCHN_PER_ROW entries, allocated on
// first use and never freed; -1 means no interrupt. Entries are written
// under irq_mapping_update_lock and read anywhere.
constinit int **evtchn_to_irq;

// Per CPU: the interrupt of each virtual interrupt and inter-processor
// event bound there (-1: none), and the upcall's nesting count.
struct PerCpuBindings {
	int virq_to_irq[NR_VIRQS];
	int ipi_to_irq[XEN_NR_IPIS];
};
DEFINE_PER_CPU(PerCpuBindings, xen_bindings);
DEFINE_PER_CPU(unsigned int, xed_nesting_count);

struct irq_chip xen_dynamic_chip;
struct irq_chip xen_percpu_chip;

bool events_ready() { return evtchn_ops != nullptr; }

// HVM_PARAM_CALLBACK_IRQ's value for delivery by vector.
constexpr u64 callback_via_vector(u8 vector)
{
	return (HVM_PARAM_CALLBACK_TYPE_VECTOR << HVM_PARAM_CALLBACK_TYPE_SHIFT) | vector;
}
static_assert(callback_via_vector(0xF3) == 0x02000000000000F3ull);

int &virq_slot(unsigned int cpu, unsigned int virq) { return per_cpu(xen_bindings, cpu).virq_to_irq[virq]; }
int &ipi_slot(unsigned int cpu, unsigned int ipi) { return per_cpu(xen_bindings, cpu).ipi_to_irq[ipi]; }

int set_evtchn_to_irq(unsigned int port, int irq)
{
	if (port >= xen_evtchn_max_channels())
		return -EINVAL;
	const unsigned int row = evtchn_row(port);
	if (!evtchn_to_irq[row]) {
		if (irq == -1)
			return 0;
		int *entries = reinterpret_cast<int *>(get_zeroed_page(GFP_KERNEL));
		if (!entries)
			return -ENOMEM;
		for (unsigned int i = 0; i < EVTCHN_PER_ROW; i++)
			entries[i] = -1;
		// The row is complete before a reader can see it.
		__atomic_store_n(&evtchn_to_irq[row], entries, __ATOMIC_RELEASE);
	}
	WRITE_ONCE(evtchn_to_irq[row][evtchn_col(port)], irq);
	return 0;
}

void clear_evtchn_to_irq_all()
{
	const unsigned int rows = xen_evtchn_max_channels() / EVTCHN_PER_ROW;
	for (unsigned int row = 0; row < rows; row++) {
		if (!evtchn_to_irq[row])
			continue;
		for (unsigned int i = 0; i < EVTCHN_PER_ROW; i++)
			WRITE_ONCE(evtchn_to_irq[row][i], -1);
	}
}

void set_irq_affinity_to(unsigned int irq, unsigned int cpu)
{
	if (struct irq_data *data = irq_get_irq_data(irq))
		cpumask_copy(data->affinity, cpumask_of(cpu));
}

// The record of a new interrupt number: created unbound, reference counts
// off, kept as the handler data and listed.
void xen_irq_init(unsigned int irq)
{
	set_irq_affinity_to(irq, 0);
	auto *info = static_cast<struct irq_info *>(kzalloc(sizeof(struct irq_info), GFP_KERNEL));
	if (!info)
		panic("Unable to allocate metadata for IRQ%d\n", irq);
	info->type = IRQT_UNBOUND;
	info->refcnt = -1;
	irq_set_handler_data(irq, info);
	list_add_tail(&info->list, &xen_irq_list_head);
}

int xen_allocate_irqs_dynamic(unsigned int nvec)
{
	const int irq = irq_alloc_descs(-1, 0, nvec, -1);
	if (irq < 0)
		return irq;
	for (unsigned int i = 0; i < nvec; i++)
		xen_irq_init(static_cast<unsigned int>(irq) + i);
	return irq;
}

int xen_allocate_irq_dynamic() { return xen_allocate_irqs_dynamic(1); }

void xen_free_irq(unsigned int irq)
{
	struct irq_info *info = info_for_irq(irq);
	if (WARN_ON(!info))
		return;
	list_del(&info->list);
	irq_set_handler_data(irq, nullptr);
	WARN_ON(info->refcnt > 0);
	kfree(info);
	// Legacy interrupt numbers belong to the architecture: never freed here.
	if (irq < NR_IRQS_LEGACY)
		return;
	irq_free_desc(irq);
}

// The common set-up of a record of type `type` on `port`.
int xen_irq_info_common_setup(struct irq_info *info, unsigned int irq, enum xen_irq_type type, unsigned int port,
			      unsigned short cpu)
{
	BUG_ON(info->type != IRQT_UNBOUND && info->type != type);
	info->type = type;
	info->irq = irq;
	info->evtchn = port;
	info->cpu = cpu;
	if (int error = set_evtchn_to_irq(port, static_cast<int>(irq)))
		return error;
	irq_clear_status_flags(irq, IRQ_NOREQUEST | IRQ_NOAUTOEN);
	return xen_evtchn_port_setup(info);
}

int xen_irq_info_evtchn_setup(unsigned int irq, unsigned int port)
{
	return xen_irq_info_common_setup(info_for_irq(irq), irq, IRQT_EVTCHN, port, 0);
}

int xen_irq_info_ipi_setup(unsigned int cpu, unsigned int irq, unsigned int port, enum ipi_vector ipi)
{
	struct irq_info *info = info_for_irq(irq);
	info->u.ipi = ipi;
	ipi_slot(cpu, ipi) = static_cast<int>(irq);
	return xen_irq_info_common_setup(info, irq, IRQT_IPI, port, 0);
}

int xen_irq_info_virq_setup(unsigned int cpu, unsigned int irq, unsigned int port, unsigned int virq)
{
	struct irq_info *info = info_for_irq(irq);
	info->u.virq = static_cast<unsigned short>(virq);
	virq_slot(cpu, virq) = static_cast<int>(irq);
	return xen_irq_info_common_setup(info, irq, IRQT_VIRQ, port, 0);
}

// Moves a port's delivery to cpu. The interface still sees the old CPU in
// the record while it moves the port.
void bind_evtchn_to_cpu(unsigned int port, unsigned int cpu)
{
	const int irq = get_evtchn_to_irq(port);
	BUG_ON(irq == -1);
	set_irq_affinity_to(static_cast<unsigned int>(irq), cpu);
	struct irq_info *info = info_for_irq(static_cast<unsigned int>(irq));
	xen_evtchn_port_bind_to_cpu(info, cpu);
	info->cpu = static_cast<unsigned short>(cpu);
}

// The record of a port's interrupt; null when the port has none.
struct irq_info *info_for_evtchn(unsigned int evtchn)
{
	const int irq = get_evtchn_to_irq(evtchn);
	return irq == -1 ? nullptr : info_for_irq(static_cast<unsigned int>(irq));
}

unsigned int evtchn_of(unsigned int irq)
{
	const struct irq_info *info = info_for_irq(irq);
	return info ? READ_ONCE(info->evtchn) : 0;
}

// The chips' operations on the interrupt's port; nothing without one.

void enable_dynirq(struct irq_data *data)
{
	if (const unsigned int port = evtchn_of(data->irq))
		unmask_evtchn(port);
}

void disable_dynirq(struct irq_data *data)
{
	if (const unsigned int port = evtchn_of(data->irq))
		mask_evtchn(port);
}

void ack_dynirq(struct irq_data *data)
{
	const unsigned int port = evtchn_of(data->irq);
	irq_move_irq(data);
	if (port)
		clear_evtchn(port);
}

void mask_ack_dynirq(struct irq_data *data)
{
	disable_dynirq(data);
	ack_dynirq(data);
}

int retrigger_evtchn(unsigned int port)
{
	if (!port)
		return 0;
	const bool masked = test_and_set_mask(port);
	set_evtchn(port);
	if (!masked)
		unmask_evtchn(port);
	return 1;
}

int retrigger_dynirq(struct irq_data *data) { return retrigger_evtchn(evtchn_of(data->irq)); }

// Moves a port to another virtual CPU. Events arrive on CPU 0 alone in a
// hardware-virtual guest without the callback vector, and virtual and
// inter-processor ports refuse to move.
int rebind_irq_to_cpu(unsigned int irq, unsigned int tcpu)
{
	const unsigned int port = evtchn_of(irq);
	if (!port)
		return -1;
	if (xen_hvm_domain() && !xen_have_vector_callback)
		return -1;
	struct evtchn_bind_vcpu bind_vcpu = {port, tcpu};
	const bool masked = test_and_set_mask(port);
	if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_vcpu, &bind_vcpu) >= 0)
		bind_evtchn_to_cpu(port, tcpu);
	if (!masked)
		unmask_evtchn(port);
	return 0;
}

int set_affinity_irq(struct irq_data *data, const struct cpumask *dest, bool)
{
	const unsigned int tcpu = cpumask_first_and(dest, cpu_online_mask);
	if (tcpu >= static_cast<unsigned int>(nr_cpu_ids))
		return -1;
	return rebind_irq_to_cpu(data->irq, tcpu);
}

void init_chips()
{
	xen_dynamic_chip.name = "xen-dyn";
	xen_dynamic_chip.irq_disable = disable_dynirq;
	xen_dynamic_chip.irq_mask = disable_dynirq;
	xen_dynamic_chip.irq_unmask = enable_dynirq;
	xen_dynamic_chip.irq_ack = ack_dynirq;
	xen_dynamic_chip.irq_mask_ack = mask_ack_dynirq;
	xen_dynamic_chip.irq_set_affinity = set_affinity_irq;
	xen_dynamic_chip.irq_retrigger = retrigger_dynirq;

	xen_percpu_chip.name = "xen-percpu";
	xen_percpu_chip.irq_disable = disable_dynirq;
	xen_percpu_chip.irq_mask = disable_dynirq;
	xen_percpu_chip.irq_unmask = enable_dynirq;
	xen_percpu_chip.irq_ack = ack_dynirq;
}

// The unbind procedure; irq_mapping_update_lock held.
void __unbind_from_irq(unsigned int irq)
{
	lockdep_assert_held(&irq_mapping_update_lock);
	struct irq_info *info = info_for_irq(irq);
	if (!info)
		return;
	if (info->refcnt > 0) {
		info->refcnt--;
		if (info->refcnt != 0)
			return;
	}
	if (const unsigned int port = info->evtchn) {
		struct evtchn_close close = {port};
		if (HYPERVISOR_event_channel_op(EVTCHNOP_close, &close) != 0)
			BUG();
		switch (info->type) {
		case IRQT_VIRQ:
			virq_slot(info->cpu, info->u.virq) = -1;
			break;
		case IRQT_IPI:
			ipi_slot(info->cpu, info->u.ipi) = -1;
			break;
		default:
			break;
		}
		set_evtchn_to_irq(port, -1);
		WRITE_ONCE(info->evtchn, 0u);
	}
	BUG_ON(info->type == IRQT_UNBOUND);
	xen_free_irq(irq);
}

// A virtual interrupt already bound in the hypervisor (a kexec left it):
// the port whose status says so, or -ENOENT.
int find_virq(unsigned int virq, unsigned int cpu)
{
	const unsigned int max = xen_evtchn_max_channels();
	for (unsigned int port = 0; port < max; port++) {
		struct evtchn_status status = {};
		status.dom = DOMID_SELF;
		status.port = port;
		if (HYPERVISOR_event_channel_op(EVTCHNOP_status, &status) < 0)
			continue;
		if (status.status != EVTCHNSTAT_virq)
			continue;
		if (status.u.virq == virq && status.vcpu == cpu)
			return static_cast<int>(port);
	}
	return -ENOENT;
}

// A per-CPU binding's interrupt: the one its slot holds when bound
// (warning unless it is of `type`; `fresh` false), else a new number with
// the per-CPU chip (`fresh` true). irq_mapping_update_lock held.
int percpu_irq_of_slot(int slot, enum xen_irq_type type, const char *name, bool &fresh)
{
	lockdep_assert_held(&irq_mapping_update_lock);
	fresh = slot == -1;
	if (!fresh) {
		const struct irq_info *info = info_for_irq(static_cast<unsigned int>(slot));
		WARN_ON(!info || info->type != type);
		return slot;
	}
	const int irq = xen_allocate_irq_dynamic();
	if (irq >= 0)
		irq_set_chip_and_handler_name(static_cast<unsigned int>(irq), &xen_percpu_chip, handle_percpu_irq, name);
	return irq;
}

// The binders below say in `created` whether they made the binding (false
// when they found it in place), so that a caller undoes only its own.

int bind_ipi_to_irq(enum ipi_vector ipi, unsigned int cpu, bool &created)
{
	MutexGuard guard(irq_mapping_update_lock);
	const int irq = percpu_irq_of_slot(ipi_slot(cpu, ipi), IRQT_IPI, "ipi", created);
	if (irq < 0 || !created)
		return irq;
	const unsigned int uirq = static_cast<unsigned int>(irq);
	struct evtchn_bind_ipi bind_ipi = {cpu, 0};
	if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_ipi, &bind_ipi) != 0)
		BUG();
	if (int error = xen_irq_info_ipi_setup(cpu, uirq, bind_ipi.port, ipi)) {
		__unbind_from_irq(uirq);
		return error;
	}
	bind_evtchn_to_cpu(bind_ipi.port, cpu);
	return irq;
}

int bind_evtchn(unsigned int evtchn, bool &created)
{
	created = false;
	if (!events_ready())
		return -ENODEV;
	if (evtchn >= xen_evtchn_max_channels())
		return -ENOMEM;
	MutexGuard guard(irq_mapping_update_lock);
	int irq = get_evtchn_to_irq(evtchn);
	if (irq != -1) {
		const struct irq_info *info = info_for_irq(static_cast<unsigned int>(irq));
		WARN_ON(!info || info->type != IRQT_EVTCHN);
		return irq;
	}
	irq = xen_allocate_irq_dynamic();
	if (irq < 0)
		return irq;
	created = true;
	const unsigned int uirq = static_cast<unsigned int>(irq);
	irq_set_chip_and_handler_name(uirq, &xen_dynamic_chip, handle_edge_irq, "event");
	if (int error = xen_irq_info_evtchn_setup(uirq, evtchn)) {
		__unbind_from_irq(uirq);
		return error;
	}
	// New ports are delivered on CPU 0; a driver moves them by affinity.
	bind_evtchn_to_cpu(evtchn, 0);
	return irq;
}

int bind_virq(unsigned int virq, unsigned int cpu, bool &created)
{
	created = false;
	if (!events_ready())
		return -ENODEV;
	if (virq >= NR_VIRQS || cpu >= static_cast<unsigned int>(nr_cpu_ids))
		return -EINVAL;
	MutexGuard guard(irq_mapping_update_lock);
	const int irq = percpu_irq_of_slot(virq_slot(cpu, virq), IRQT_VIRQ, "virq", created);
	if (irq < 0 || !created)
		return irq;
	const unsigned int uirq = static_cast<unsigned int>(irq);
	struct evtchn_bind_virq bind_virq = {virq, cpu, 0};
	int port;
	const int rc = HYPERVISOR_event_channel_op(EVTCHNOP_bind_virq, &bind_virq);
	if (rc == 0)
		port = static_cast<int>(bind_virq.port);
	else if (rc == -EEXIST)
		port = find_virq(virq, cpu);
	else
		port = rc;
	BUG_ON(port < 0);
	if (int error = xen_irq_info_virq_setup(cpu, uirq, static_cast<unsigned int>(port), virq)) {
		__unbind_from_irq(uirq);
		return error;
	}
	bind_evtchn_to_cpu(static_cast<unsigned int>(port), cpu);
	return irq;
}

int bind_interdomain_evtchn_to_irq(unsigned int remote_domain, unsigned int remote_port, bool &created)
{
	created = false;
	struct evtchn_bind_interdomain bind = {static_cast<u16>(remote_domain), remote_port, 0};
	const int error = HYPERVISOR_event_channel_op(EVTCHNOP_bind_interdomain, &bind);
	return error ? error : bind_evtchn(bind.local_port, created);
}

// Requests the handler on a bound interrupt; a failure undoes the binding
// when this call made it (a binding found in place stays its holder's).
int request_or_unbind(int irq, bool created, irq_handler_t handler, unsigned long irqflags, const char *devname,
		      void *dev_id)
{
	if (irq < 0)
		return irq;
	if (int error = request_irq(static_cast<unsigned int>(irq), handler, irqflags, devname, dev_id)) {
		if (created)
			unbind_from_irq(static_cast<unsigned int>(irq));
		return error;
	}
	return irq;
}

void __xen_evtchn_do_upcall()
{
	struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);
	const unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	unsigned int *nesting = this_cpu_ptr(&xed_nesting_count);
	unsigned int count;
	do {
		WRITE_ONCE(vcpu_info->evtchn_upcall_pending, 0);
		// A nested callback only counts: the outer loop runs again.
		if ((*nesting)++)
			return;
		xen_evtchn_handle_events(cpu);
		BUG_ON(!irqs_disabled());
		count = *nesting;
		*nesting = 0;
	} while (count != 1 || READ_ONCE(vcpu_info->evtchn_upcall_pending));
}

} // namespace

module_param_named(fifo_events, fifo_events, bool, 0);

extern "C" {

constinit const struct evtchn_ops *evtchn_ops;

struct irq_info *info_for_irq(unsigned int irq)
{
	return static_cast<struct irq_info *>(irq_get_handler_data(irq));
}

void xen_evtchn_dispatch(unsigned int irq) { generic_handle_irq(irq); }

// Lookups.

unsigned int evtchn_from_irq(unsigned int irq)
{
	if (WARN(irq >= static_cast<unsigned int>(nr_irqs), "Invalid irq %d!\n", irq))
		return 0;
	return evtchn_of(irq);
}

int get_evtchn_to_irq(unsigned int evtchn)
{
	if (!events_ready() || evtchn >= xen_evtchn_max_channels())
		return -1;
	const int *row = __atomic_load_n(&evtchn_to_irq[evtchn_row(evtchn)], __ATOMIC_ACQUIRE);
	return row ? READ_ONCE(row[evtchn_col(evtchn)]) : -1;
}

int irq_from_evtchn(unsigned int evtchn) { return get_evtchn_to_irq(evtchn); }
EXPORT_SYMBOL_GPL(irq_from_evtchn);

int irq_from_virq(unsigned int cpu, unsigned int virq)
{
	if (!events_ready() || virq >= NR_VIRQS)
		return -1;
	return READ_ONCE(virq_slot(cpu, virq));
}

unsigned int cpu_from_irq(unsigned int irq)
{
	const struct irq_info *info = info_for_irq(irq);
	return info ? info->cpu : 0;
}

unsigned int cpu_from_evtchn(unsigned int evtchn)
{
	const int irq = get_evtchn_to_irq(evtchn);
	return irq == -1 ? 0 : cpu_from_irq(static_cast<unsigned int>(irq));
}

unsigned int virq_from_irq(unsigned int irq)
{
	const struct irq_info *info = info_for_irq(irq);
	BUG_ON(!info || info->type != IRQT_VIRQ);
	return info->u.virq;
}

unsigned int ipi_from_irq(unsigned int irq)
{
	const struct irq_info *info = info_for_irq(irq);
	BUG_ON(!info || info->type != IRQT_IPI);
	return info->u.ipi;
}

unsigned int xen_evtchn_nr_channels(void) { return events_ready() ? evtchn_ops->nr_channels() : 0; }
EXPORT_SYMBOL_GPL(xen_evtchn_nr_channels);

// Binding.

int bind_evtchn_to_irq(unsigned int evtchn)
{
	bool created;
	return bind_evtchn(evtchn, created);
}
EXPORT_SYMBOL_GPL(bind_evtchn_to_irq);

int bind_evtchn_to_irqhandler(unsigned int evtchn, irq_handler_t handler, unsigned long irqflags,
			      const char *devname, void *dev_id)
{
	bool created;
	const int irq = bind_evtchn(evtchn, created);
	return request_or_unbind(irq, created, handler, irqflags, devname, dev_id);
}
EXPORT_SYMBOL_GPL(bind_evtchn_to_irqhandler);

int bind_interdomain_evtchn_to_irqhandler(unsigned int remote_domain, unsigned int remote_port,
					  irq_handler_t handler, unsigned long irqflags, const char *devname,
					  void *dev_id)
{
	if (!events_ready())
		return -ENODEV;
	bool created;
	const int irq = bind_interdomain_evtchn_to_irq(remote_domain, remote_port, created);
	return request_or_unbind(irq, created, handler, irqflags, devname, dev_id);
}
EXPORT_SYMBOL_GPL(bind_interdomain_evtchn_to_irqhandler);

int bind_virq_to_irq(unsigned int virq, unsigned int cpu)
{
	bool created;
	return bind_virq(virq, cpu, created);
}
EXPORT_SYMBOL_GPL(bind_virq_to_irq);

int bind_virq_to_irqhandler(unsigned int virq, unsigned int cpu, irq_handler_t handler, unsigned long irqflags,
			    const char *devname, void *dev_id)
{
	bool created;
	const int irq = bind_virq(virq, cpu, created);
	return request_or_unbind(irq, created, handler, irqflags, devname, dev_id);
}
EXPORT_SYMBOL_GPL(bind_virq_to_irqhandler);

int bind_ipi_to_irqhandler(enum ipi_vector ipi, unsigned int cpu, irq_handler_t handler, unsigned long irqflags,
			   const char *devname, void *dev_id)
{
	if (!events_ready())
		return -ENODEV;
	if (ipi >= XEN_NR_IPIS || cpu >= static_cast<unsigned int>(nr_cpu_ids))
		return -EINVAL;
	bool created;
	const int irq = bind_ipi_to_irq(ipi, cpu, created);
	return request_or_unbind(irq, created, handler, irqflags | IPI_IRQFLAGS, devname, dev_id);
}

// Unbinding and reference counts.

void unbind_from_irq(unsigned int irq)
{
	MutexGuard guard(irq_mapping_update_lock);
	__unbind_from_irq(irq);
}

void unbind_from_irqhandler(unsigned int irq, void *dev_id)
{
	if (WARN_ON(!info_for_irq(irq)))
		return;
	free_irq(irq, dev_id);
	unbind_from_irq(irq);
}
EXPORT_SYMBOL_GPL(unbind_from_irqhandler);

int evtchn_make_refcounted(unsigned int evtchn)
{
	MutexGuard guard(irq_mapping_update_lock);
	struct irq_info *info = info_for_evtchn(evtchn);
	if (!info)
		return -ENOENT;
	WARN_ON(info->refcnt != -1);
	info->refcnt = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(evtchn_make_refcounted);

int evtchn_get(unsigned int evtchn)
{
	if (!events_ready() || evtchn >= xen_evtchn_max_channels())
		return -EINVAL;
	MutexGuard guard(irq_mapping_update_lock);
	struct irq_info *info = info_for_evtchn(evtchn);
	if (!info)
		return -ENOENT;
	if (info->refcnt <= 0)
		return -EINVAL;
	info->refcnt++;
	return 0;
}
EXPORT_SYMBOL_GPL(evtchn_get);

void evtchn_put(unsigned int evtchn)
{
	const int irq = get_evtchn_to_irq(evtchn);
	if (WARN_ON(irq == -1))
		return;
	unbind_from_irq(static_cast<unsigned int>(irq));
}
EXPORT_SYMBOL_GPL(evtchn_put);

// Signalling and state.

void notify_remote_via_evtchn(int evtchn)
{
	struct evtchn_send send = {static_cast<evtchn_port_t>(evtchn)};
	(void)HYPERVISOR_event_channel_op(EVTCHNOP_send, &send);
}
EXPORT_SYMBOL_GPL(notify_remote_via_evtchn);

void notify_remote_via_irq(int irq)
{
	if (irq < 0)
		return;
	if (const unsigned int port = evtchn_of(static_cast<unsigned int>(irq)))
		notify_remote_via_evtchn(static_cast<int>(port));
}
EXPORT_SYMBOL_GPL(notify_remote_via_irq);

void xen_send_IPI_one(unsigned int cpu, enum ipi_vector vector)
{
	if (vector == XEN_NMI_VECTOR) {
		const int rc = HYPERVISOR_vcpu_op(VCPUOP_send_nmi, static_cast<int>(cpu), nullptr);
		if (rc < 0)
			printk(KERN_WARNING "Sending nmi to CPU%d failed (rc:%d)\n", cpu, rc);
		return;
	}
	const int irq = ipi_slot(cpu, vector);
	BUG_ON(irq < 0);
	notify_remote_via_irq(irq);
}

void xen_clear_irq_pending(int irq)
{
	if (const unsigned int port = evtchn_of(static_cast<unsigned int>(irq)))
		clear_evtchn(port);
}
EXPORT_SYMBOL(xen_clear_irq_pending);

void xen_set_irq_pending(int irq)
{
	if (const unsigned int port = evtchn_of(static_cast<unsigned int>(irq)))
		set_evtchn(port);
}

bool xen_test_irq_pending(int irq)
{
	const unsigned int port = evtchn_of(static_cast<unsigned int>(irq));
	return port && test_evtchn(port);
}

void xen_poll_irq_timeout(int irq, u64 timeout)
{
	evtchn_port_t port = evtchn_of(static_cast<unsigned int>(irq));
	if (!port)
		return;
	struct sched_poll poll = {};
	poll.ports = &port;
	poll.nr_ports = 1;
	poll.timeout = timeout;
	if (HYPERVISOR_sched_op(SCHEDOP_poll, &poll) != 0)
		BUG();
}
EXPORT_SYMBOL(xen_poll_irq_timeout);

void xen_poll_irq(int irq) { xen_poll_irq_timeout(irq, 0); }

int xen_set_irq_priority(unsigned int irq, unsigned int priority)
{
	struct evtchn_set_priority set_priority = {evtchn_of(irq), priority};
	return HYPERVISOR_event_channel_op(EVTCHNOP_set_priority, &set_priority);
}
EXPORT_SYMBOL_GPL(xen_set_irq_priority);

void rebind_evtchn_irq(int evtchn, int irq)
{
	struct irq_info *info = irq >= 0 ? info_for_irq(static_cast<unsigned int>(irq)) : nullptr;
	if (WARN_ON(!info))
		return;
	const unsigned int uirq = static_cast<unsigned int>(irq);
	const unsigned int port = static_cast<unsigned int>(evtchn);
	disable_irq(uirq);
	{
		MutexGuard guard(irq_mapping_update_lock);
		// The new port has no interrupt yet, and the record keeps its type.
		BUG_ON(get_evtchn_to_irq(port) != -1);
		BUG_ON(info->type == IRQT_UNBOUND);
		(void)xen_irq_info_evtchn_setup(uirq, port);
	}
	bind_evtchn_to_cpu(port, info->cpu);
	(void)irq_set_affinity(uirq, cpumask_of(0));
	enable_irq(uirq);
}

void xen_evtchn_mask_all(void)
{
	const unsigned int n = xen_evtchn_nr_channels();
	for (unsigned int port = 0; port < n; port++)
		mask_evtchn(port);
}

// The upcall.

void xen_evtchn_do_upcall(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	exit_idle();
	inc_irq_stat(irq_hv_callback_count);
	__xen_evtchn_do_upcall();
	irq_exit();
	set_irq_regs(old_regs);
}

void xen_hvm_evtchn_do_upcall(void) { __xen_evtchn_do_upcall(); }
EXPORT_SYMBOL_GPL(xen_hvm_evtchn_do_upcall);

// Set-up.

int xen_set_callback_via(u64 via)
{
	struct xen_hvm_param a = {};
	a.domid = DOMID_SELF;
	a.index = HVM_PARAM_CALLBACK_IRQ;
	a.value = via;
	return HYPERVISOR_hvm_op(HVMOP_set_param, &a);
}
EXPORT_SYMBOL_GPL(xen_set_callback_via);

void xen_callback_vector(void)
{
	if (!xen_have_vector_callback)
		return;
	if (xen_set_callback_via(callback_via_vector(HYPERVISOR_CALLBACK_VECTOR))) {
		pr_err("Request for Xen HVM callback vector failed\n");
		xen_have_vector_callback = false;
		return;
	}
	pr_info("Xen HVM callback vector for event delivery is enabled\n");
	// After a restore the vector is in use already: its gate stays.
	if (!test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors))
		alloc_intr_gate(HYPERVISOR_CALLBACK_VECTOR, reinterpret_cast<const void *>(xen_hvm_callback_vector));
}

void xen_init_IRQ(void)
{
	init_chips();
	if (!fifo_events || xen_evtchn_fifo_init() != 0)
		xen_evtchn_2l_init();

	const unsigned int rows = xen_evtchn_max_channels() / EVTCHN_PER_ROW;
	evtchn_to_irq = static_cast<int **>(kcalloc(rows, sizeof(*evtchn_to_irq), GFP_KERNEL));
	BUG_ON(!evtchn_to_irq);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		PerCpuBindings &b = per_cpu(xen_bindings, cpu);
		for (int &irq : b.virq_to_irq)
			irq = -1;
		for (int &irq : b.ipi_to_irq)
			irq = -1;
	}
	xen_evtchn_mask_all();

	// The physical-interrupt end-of-interrupt map and the initial domain's
	// PCI interrupts are the physical-interrupt code's.
	if (xen_feature(XENFEAT_hvm_callback_vector))
		xen_callback_vector();
	if (xen_hvm_domain())
		native_init_IRQ();
}

// After a restore in a new hypervisor context every port is gone: virtual
// interrupts and inter-processor events get new ports under their old
// interrupt numbers; plain ports are rebound by their owners.
void xen_irq_resume(void)
{
	xen_evtchn_mask_all();
	xen_evtchn_resume();
	struct irq_info *info;
	list_for_each_entry(info, &xen_irq_list_head, list)
		info->evtchn = 0;
	clear_evtchn_to_irq_all();

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (unsigned int virq = 0; virq < NR_VIRQS; virq++) {
			const int irq = virq_slot(cpu, virq);
			if (irq == -1)
				continue;
			const unsigned int uirq = static_cast<unsigned int>(irq);
			BUG_ON(virq_from_irq(uirq) != virq);
			struct evtchn_bind_virq bind_virq = {virq, cpu, 0};
			if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_virq, &bind_virq) != 0)
				BUG();
			(void)xen_irq_info_virq_setup(cpu, uirq, bind_virq.port, virq);
			bind_evtchn_to_cpu(bind_virq.port, cpu);
		}
		for (unsigned int ipi = 0; ipi < XEN_NR_IPIS; ipi++) {
			const int irq = ipi_slot(cpu, ipi);
			if (irq == -1)
				continue;
			const unsigned int uirq = static_cast<unsigned int>(irq);
			BUG_ON(ipi_from_irq(uirq) != ipi);
			struct evtchn_bind_ipi bind_ipi = {cpu, 0};
			if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_ipi, &bind_ipi) != 0)
				BUG();
			(void)xen_irq_info_ipi_setup(cpu, uirq, bind_ipi.port, static_cast<enum ipi_vector>(ipi));
			bind_evtchn_to_cpu(bind_ipi.port, cpu);
		}
	}
	// The GSI physical interrupts are mapped again by their own code.
}

} // extern "C"
