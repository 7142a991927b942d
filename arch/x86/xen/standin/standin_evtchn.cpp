// The stand-in hypervisor's event channels: the hypervisor the kernel runs
// over under QEMU, which has no Xen. It answers event_channel_op, keeps
// the hypervisor's side of every port (state, virtual CPU, priority, peer)
// and delivers events as the hypervisor does: the pending bit (two-level
// bitmaps of the shared-info page, or the port's FIFO event word linked
// into its virtual CPU's queue and the control block's ready bit), the
// selector and the upcall flag, then the callback vector sent to that
// virtual CPU by an inter-processor interrupt.
//
// Back ends of the stand-in (the store daemon, the console back end, the
// test mode's other domain) own the far end of a channel through
// xen_standin_evtchn_open_backend: the guest's sends call their notify.
//
// Everything is guarded by standin_evtchn_lock, taken with interrupts
// saved: the guest sends from interrupt context. A back end's notify is
// called after the lock is dropped.
#include <asm/apic.h>
#include <asm/bitops.h>
#include <asm/desc.h>
#include <asm/irq_vectors.h>
#include <asm/page.h>
#include <varno/cpumask.h>
#include <varno/hardirq.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/interface/event_channel.h>
#include <varno/xen/interface/hvm_params.h>
#include <varno/xen/interface/xen.h>
#include <asm/xen/hypercall.h>
#include <varno/xen_standin.h>
#include <varno/xen_test.h>

#include "../../../../drivers/xen/events/events_fifo_rules.h"
#include "../../../../drivers/xen/events/events_internal.h"
#include "standin_evtchn.h"

extern "C" {
struct vcpu_info *xen_standin_vcpu_info(unsigned int vcpu);
// The entry of the stand-in's delivery vector (entry code).
void xen_standin_callback_interrupt(void);
void xen_standin_do_callback(struct pt_regs *regs);
}

namespace {

using PortState = xen_standin_port_state;

// The stand-in's limit: the FIFO interface's; two-level guests use the
// first 4,096.
constexpr unsigned int NR_PORTS = 4096 * 2;
constexpr unsigned int NR_2L_PORTS = 4096;
constexpr unsigned int MAX_VCPUS = 64;

struct Port {
	PortState state;
	u8 priority;
	u16 remote_dom;	  // unbound: who may bind it
	u32 remote_port;  // interdomain: the peer (a port of this guest)
	u32 vcpu;
	u32 virq;
	unsigned int sends;
	void (*notify)(unsigned int port, void *data); // a back end's end
	void *data;
};

struct FifoVcpu {
	struct evtchn_fifo_control_block *control_block;
	u32 tail[EVTCHN_FIFO_MAX_QUEUES]; // the last port linked in each queue
};

constinit DEFINE_SPINLOCK(standin_evtchn_lock);
// The rest is guarded by standin_evtchn_lock.
constinit Port ports[NR_PORTS]; // port 0 is never handed out
constinit FifoVcpu fifo_vcpus[MAX_VCPUS];
constinit event_word_t *event_array[evtchn_fifo::MAX_EVENT_ARRAY_PAGES];
constinit unsigned int event_array_pages;
constinit bool fifo_active;
constinit int expand_error;
// Closes of a port that was not open (the test mode's stray frees).
constinit unsigned int stray_closes;
// The callback vector the guest asked for, 0 until then.
constinit u8 callback_vector;

bool valid(unsigned int port) { return port > 0 && port < NR_PORTS; }

struct shared_info *shared() { return static_cast<struct shared_info *>(xen_standin_shared_info); }

struct vcpu_info *vcpu_info_of(unsigned int vcpu) { return xen_standin_vcpu_info(vcpu); }

event_word_t *word_of(unsigned int port)
{
	if (evtchn_fifo::page_of(port) >= event_array_pages)
		return nullptr;
	return event_array[evtchn_fifo::page_of(port)] + evtchn_fifo::index_in_page(port);
}

event_word_t cas(event_word_t *word, event_word_t expected, event_word_t desired)
{
	__atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return expected;
}

event_word_t fetch_or(event_word_t *word, event_word_t bits) { return __atomic_fetch_or(word, bits, __ATOMIC_SEQ_CST); }

// Sends the callback vector to the virtual CPU (its processor), by way of
// the stand-in's own vector (see xen_standin_do_callback).
void kick(unsigned int vcpu)
{
	if (callback_vector && vcpu < static_cast<unsigned int>(nr_cpu_ids) && cpu_online(vcpu))
		apic->send_IPI_mask(cpumask_of(vcpu), XEN_STANDIN_CALLBACK_VECTOR);
}

void mark_events_pending(unsigned int vcpu)
{
	struct vcpu_info *vi = vcpu_info_of(vcpu);
	if (!vi)
		return;
	if (__atomic_exchange_n(&vi->evtchn_upcall_pending, 1, __ATOMIC_SEQ_CST))
		return;
	kick(vcpu);
}

// Links a pending, unmasked, unlinked port into its vCPU's queue.
void fifo_link_locked(unsigned int port)
{
	lockdep_assert_held(&standin_evtchn_lock);
	event_word_t *word = word_of(port);
	const Port &p = ports[port];
	if (!word || p.vcpu >= MAX_VCPUS)
		return;
	FifoVcpu &v = fifo_vcpus[p.vcpu];
	if (!v.control_block)
		return;
	const event_word_t w = READ_ONCE(*word);
	if (!(w & evtchn_fifo::PENDING) || (w & evtchn_fifo::MASKED))
		return;
	if (fetch_or(word, evtchn_fifo::LINKED) & evtchn_fifo::LINKED)
		return;
	const unsigned int q = p.priority;
	bool linked = false;
	// A tail that is this very port was consumed already: linking the
	// port behind itself would make a loop, so it starts a new queue.
	if (v.tail[q] && v.tail[q] != port) {
		if (event_word_t *tail = word_of(v.tail[q])) {
			// BUSY keeps the guest's unmask off the tail while its link changes.
			fetch_or(tail, evtchn_fifo::BUSY);
			linked = evtchn_fifo::set_link(READ_ONCE(*tail), port, [tail](event_word_t e, event_word_t d) {
				return cas(tail, e, d);
			});
			__atomic_fetch_and(tail, ~evtchn_fifo::BUSY, __ATOMIC_SEQ_CST);
		}
	}
	if (!linked)
		WRITE_ONCE(v.control_block->head[q], port);
	v.tail[q] = port;
	if (!(__atomic_fetch_or(&v.control_block->ready, 1u << q, __ATOMIC_SEQ_CST) & (1u << q)))
		mark_events_pending(p.vcpu);
}

void raise_locked(unsigned int port)
{
	lockdep_assert_held(&standin_evtchn_lock);
	if (!valid(port) || ports[port].state == PortState::free)
		return;
	if (fifo_active) {
		event_word_t *word = word_of(port);
		if (!word)
			return;
		fetch_or(word, evtchn_fifo::PENDING);
		fifo_link_locked(port);
		return;
	}
	struct shared_info *sh = shared();
	if (!sh || port >= NR_2L_PORTS)
		return;
	if (test_and_set_bit(port, sh->evtchn_pending))
		return;
	if (test_bit(port, sh->evtchn_mask))
		return;
	struct vcpu_info *vi = vcpu_info_of(ports[port].vcpu);
	if (vi && !test_and_set_bit(port / 64, &vi->evtchn_pending_sel))
		mark_events_pending(ports[port].vcpu);
}

void unmask_locked(unsigned int port)
{
	lockdep_assert_held(&standin_evtchn_lock);
	if (fifo_active) {
		if (event_word_t *word = word_of(port)) {
			if (!(READ_ONCE(*word) & evtchn_fifo::LINKED))
				fifo_link_locked(port);
		}
		return;
	}
	struct shared_info *sh = shared();
	if (!sh || port >= NR_2L_PORTS)
		return;
	// As the hypervisor does: only a port that was masked is announced
	// again, so a guest must mask before asking.
	if (!test_and_clear_bit(port, sh->evtchn_mask) || !test_bit(port, sh->evtchn_pending))
		return;
	struct vcpu_info *vi = vcpu_info_of(ports[port].vcpu);
	if (vi && !test_and_set_bit(port / 64, &vi->evtchn_pending_sel))
		mark_events_pending(ports[port].vcpu);
}

// A fresh port: its pending state from an earlier life is gone.
long alloc_port_locked(PortState state)
{
	lockdep_assert_held(&standin_evtchn_lock);
	const unsigned int limit = fifo_active ? NR_PORTS : NR_2L_PORTS;
	for (unsigned int port = 1; port < limit; port++) {
		if (ports[port].state != PortState::free)
			continue;
		ports[port] = {};
		ports[port].state = state;
		ports[port].priority = EVTCHN_FIFO_PRIORITY_DEFAULT;
		if (fifo_active) {
			if (event_word_t *word = word_of(port))
				__atomic_fetch_and(word, ~evtchn_fifo::PENDING, __ATOMIC_SEQ_CST);
		} else if (struct shared_info *sh = shared()) {
			clear_bit(port, sh->evtchn_pending);
		}
		return port;
	}
	return -ENOSPC;
}

template <typename T> T *arg(unsigned long a) { return reinterpret_cast<T *>(a); }

long op_alloc_unbound(unsigned long a1, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	(void)a1;
	auto *op = arg<struct evtchn_alloc_unbound>(a2);
	if (op->dom != DOMID_SELF)
		return -EPERM;
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	const long port = alloc_port_locked(PortState::unbound);
	if (port < 0)
		return port;
	ports[port].remote_dom = op->remote_dom;
	op->port = static_cast<evtchn_port_t>(port);
	return 0;
}

// Only this guest's own unbound ports offered to itself can be bound: the
// stand-in has no other domains with ports of their own.
long op_bind_interdomain(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	auto *op = arg<struct evtchn_bind_interdomain>(a2);
	if (op->remote_dom != DOMID_SELF)
		return -ESRCH;
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	const unsigned int remote = op->remote_port;
	if (!valid(remote) || ports[remote].state != PortState::unbound || ports[remote].notify ||
	    ports[remote].remote_dom != DOMID_SELF)
		return -EINVAL;
	const long port = alloc_port_locked(PortState::interdomain);
	if (port < 0)
		return port;
	ports[port].remote_port = remote;
	ports[remote].state = PortState::interdomain;
	ports[remote].remote_port = static_cast<u32>(port);
	op->local_port = static_cast<evtchn_port_t>(port);
	return 0;
}

long bind_virq_locked(unsigned int virq, unsigned int vcpu)
{
	lockdep_assert_held(&standin_evtchn_lock);
	if (virq >= NR_VIRQS)
		return -EINVAL;
	if (vcpu >= static_cast<unsigned int>(nr_cpu_ids))
		return -ENOENT;
	for (unsigned int port = 1; port < NR_PORTS; port++)
		if (ports[port].state == PortState::virq && ports[port].virq == virq && ports[port].vcpu == vcpu)
			return -EEXIST;
	const long port = alloc_port_locked(PortState::virq);
	if (port < 0)
		return port;
	ports[port].virq = virq;
	ports[port].vcpu = vcpu;
	return port;
}

long op_bind_virq(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	auto *op = arg<struct evtchn_bind_virq>(a2);
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	const long port = bind_virq_locked(op->virq, op->vcpu);
	if (port < 0)
		return port;
	op->port = static_cast<evtchn_port_t>(port);
	return 0;
}

long op_bind_ipi(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	auto *op = arg<struct evtchn_bind_ipi>(a2);
	if (op->vcpu >= static_cast<unsigned int>(nr_cpu_ids))
		return -ENOENT;
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	const long port = alloc_port_locked(PortState::ipi);
	if (port < 0)
		return port;
	ports[port].vcpu = op->vcpu;
	op->port = static_cast<evtchn_port_t>(port);
	return 0;
}

long close_locked(unsigned int port)
{
	lockdep_assert_held(&standin_evtchn_lock);
	if (!valid(port) || ports[port].state == PortState::free)
		return -EINVAL;
	if (ports[port].state == PortState::interdomain) {
		const unsigned int peer = ports[port].remote_port;
		ports[peer].state = PortState::unbound;
		ports[peer].remote_dom = DOMID_SELF;
	}
	ports[port] = {};
	return 0;
}

long op_close(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	const long rc = close_locked(arg<struct evtchn_close>(a2)->port);
	if (rc)
		stray_closes++;
	return rc;
}

long op_send(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	const unsigned int port = arg<struct evtchn_send>(a2)->port;
	void (*notify)(unsigned int, void *) = nullptr;
	void *data = nullptr;
	{
		SpinLockIrqSaveGuard guard(standin_evtchn_lock);
		if (!valid(port))
			return -EINVAL;
		Port &p = ports[port];
		switch (p.state) {
		case PortState::free:
		case PortState::virq:
			return -EINVAL;
		case PortState::interdomain:
			p.sends++;
			raise_locked(p.remote_port);
			return 0;
		case PortState::ipi:
			p.sends++;
			raise_locked(port);
			return 0;
		case PortState::unbound:
			// Nobody bound the far end yet, unless a back end owns it.
			p.sends++;
			notify = p.notify;
			data = p.data;
			break;
		}
	}
	if (notify)
		notify(port, data);
	return 0;
}

long op_status(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	auto *op = arg<struct evtchn_status>(a2);
	if (op->dom != DOMID_SELF)
		return -ESRCH;
	if (op->port >= NR_PORTS)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	const Port &p = ports[op->port];
	op->vcpu = p.vcpu;
	memset(&op->u, 0, sizeof(op->u));
	switch (p.state) {
	case PortState::free:
		op->status = EVTCHNSTAT_closed;
		break;
	case PortState::unbound:
		op->status = EVTCHNSTAT_unbound;
		op->u.unbound.dom = p.remote_dom;
		break;
	case PortState::interdomain:
		op->status = EVTCHNSTAT_interdomain;
		op->u.interdomain.dom = DOMID_SELF;
		op->u.interdomain.port = p.remote_port;
		break;
	case PortState::virq:
		op->status = EVTCHNSTAT_virq;
		op->u.virq = p.virq;
		break;
	case PortState::ipi:
		op->status = EVTCHNSTAT_ipi;
		break;
	}
	return 0;
}

// Virtual interrupts and inter-processor ports stay on their vCPU.
long op_bind_vcpu(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	auto *op = arg<struct evtchn_bind_vcpu>(a2);
	if (op->vcpu >= static_cast<unsigned int>(nr_cpu_ids))
		return -ENOENT;
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	if (!valid(op->port))
		return -EINVAL;
	Port &p = ports[op->port];
	if (p.state != PortState::unbound && p.state != PortState::interdomain)
		return -EINVAL;
	p.vcpu = op->vcpu;
	return 0;
}

long op_unmask(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	const unsigned int port = arg<struct evtchn_unmask>(a2)->port;
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	if (!valid(port))
		return -EINVAL;
	unmask_locked(port);
	return 0;
}

long op_init_control(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	auto *op = arg<struct evtchn_init_control>(a2);
	if (op->vcpu >= static_cast<unsigned int>(nr_cpu_ids) || op->vcpu >= MAX_VCPUS)
		return -ENOENT;
	if (op->offset > PAGE_SIZE - sizeof(struct evtchn_fifo_control_block) || (op->offset & 7))
		return -EINVAL;
	if (!xen_standin_fifo_events)
		return -ENOSYS;
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	FifoVcpu &v = fifo_vcpus[op->vcpu];
	v = {};
	v.control_block = reinterpret_cast<struct evtchn_fifo_control_block *>(
		static_cast<char *>(__va(op->control_gfn << PAGE_SHIFT)) + op->offset);
	op->link_bits = EVTCHN_FIFO_LINK_BITS;
	fifo_active = true;
	return 0;
}

long op_expand_array(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	auto *op = arg<struct evtchn_expand_array>(a2);
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	if (!fifo_active)
		return -EOPNOTSUPP;
	if (expand_error)
		return expand_error;
	if (event_array_pages >= NR_PORTS / evtchn_fifo::WORDS_PER_PAGE)
		return -ENOSPC;
	event_array[event_array_pages++] = static_cast<event_word_t *>(__va(op->array_gfn << PAGE_SHIFT));
	return 0;
}

long op_set_priority(unsigned long, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	auto *op = arg<struct evtchn_set_priority>(a2);
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	if (!fifo_active)
		return -ENOSYS;
	if (!valid(op->port) || ports[op->port].state == PortState::free ||
	    op->priority > EVTCHN_FIFO_PRIORITY_MIN)
		return -EINVAL;
	ports[op->port].priority = static_cast<u8>(op->priority);
	return 0;
}

// HVM_PARAM_CALLBACK_IRQ: only delivery by vector is modelled (0 turns
// delivery off).
long callback_irq_set(unsigned long value, unsigned long, unsigned long, unsigned long, unsigned long)
{
	const u64 type = static_cast<u64>(value) >> HVM_PARAM_CALLBACK_TYPE_SHIFT;
	if (value && type != HVM_PARAM_CALLBACK_TYPE_VECTOR)
		return -EINVAL;
	// The delivery raises the vector with an int instruction, whose
	// number is fixed: only the kernel's callback vector is modelled.
	const u8 vector = static_cast<u8>(value & 0xff);
	if (value && vector != HYPERVISOR_CALLBACK_VECTOR)
		return -EINVAL;
	if (value && !test_bit(XEN_STANDIN_CALLBACK_VECTOR, used_vectors))
		alloc_intr_gate(XEN_STANDIN_CALLBACK_VECTOR, reinterpret_cast<const void *>(xen_standin_callback_interrupt));
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	callback_vector = value ? vector : 0;
	return 0;
}

constexpr unsigned int EVTCHN_OP = __HYPERVISOR_event_channel_op;

} // namespace

extern "C" {

// The stand-in's vector: a real local-APIC interrupt, which must be ended
// here; the hypervisor's injection of the callback vector that it stands
// for needs no end of interrupt, so the guest's entry gives none. The
// callback gate is then entered as the hypervisor would enter it.
void xen_standin_do_callback(struct pt_regs *)
{
	ack_APIC_irq();
	irq_enter();
	if (READ_ONCE(callback_vector))
		asm volatile("int %0" : : "i"(HYPERVISOR_CALLBACK_VECTOR) : "memory");
	irq_exit();
}

} // extern "C"

XEN_STANDIN_OP(evtchn_alloc_unbound, EVTCHN_OP, EVTCHNOP_alloc_unbound, op_alloc_unbound);
XEN_STANDIN_OP(evtchn_bind_interdomain, EVTCHN_OP, EVTCHNOP_bind_interdomain, op_bind_interdomain);
XEN_STANDIN_OP(evtchn_bind_virq, EVTCHN_OP, EVTCHNOP_bind_virq, op_bind_virq);
XEN_STANDIN_OP(evtchn_bind_ipi, EVTCHN_OP, EVTCHNOP_bind_ipi, op_bind_ipi);
XEN_STANDIN_OP(evtchn_close, EVTCHN_OP, EVTCHNOP_close, op_close);
XEN_STANDIN_OP(evtchn_send, EVTCHN_OP, EVTCHNOP_send, op_send);
XEN_STANDIN_OP(evtchn_status, EVTCHN_OP, EVTCHNOP_status, op_status);
XEN_STANDIN_OP(evtchn_bind_vcpu, EVTCHN_OP, EVTCHNOP_bind_vcpu, op_bind_vcpu);
XEN_STANDIN_OP(evtchn_unmask, EVTCHN_OP, EVTCHNOP_unmask, op_unmask);
XEN_STANDIN_OP(evtchn_init_control, EVTCHN_OP, EVTCHNOP_init_control, op_init_control);
XEN_STANDIN_OP(evtchn_expand_array, EVTCHN_OP, EVTCHNOP_expand_array, op_expand_array);
XEN_STANDIN_OP(evtchn_set_priority, EVTCHN_OP, EVTCHNOP_set_priority, op_set_priority);
XEN_STANDIN_PARAM_HOOK(callback_irq, HVM_PARAM_CALLBACK_IRQ, callback_irq_set);

extern "C" {

long xen_standin_evtchn_open_backend(void (*notify)(unsigned int port, void *data), void *data)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	const long port = alloc_port_locked(PortState::unbound);
	if (port < 0)
		return port;
	ports[port].remote_dom = 0;
	ports[port].notify = notify;
	ports[port].data = data;
	return port;
}

long xen_standin_evtchn_close_backend(unsigned int port)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	if (!valid(port) || !ports[port].notify)
		return -EINVAL;
	// The guest may still hold its end: it keeps the port, without far end.
	ports[port].notify = nullptr;
	ports[port].data = nullptr;
	return 0;
}

long xen_standin_evtchn_raise(unsigned int port)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	if (!valid(port) || ports[port].state == PortState::free)
		return -EINVAL;
	raise_locked(port);
	return 0;
}

// sched_op poll's question, for the interface in force: the port's FIFO
// event word or its two-level pending bit.
long xen_standin_evtchn_is_pending(unsigned int port)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	if (!valid(port))
		return -EINVAL;
	if (fifo_active) {
		const event_word_t *word = word_of(port);
		return word && (READ_ONCE(*word) & evtchn_fifo::PENDING) ? 1 : 0;
	}
	if (port >= NR_2L_PORTS)
		return -EINVAL;
	struct shared_info *sh = shared();
	return sh && test_bit(port, sh->evtchn_pending) ? 1 : 0;
}

enum xen_standin_port_state xen_standin_evtchn_state(unsigned int port)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	return valid(port) ? ports[port].state : PortState::free;
}

unsigned int xen_standin_evtchn_sends(unsigned int port)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	return valid(port) ? ports[port].sends : 0;
}

unsigned int xen_standin_evtchn_vcpu(unsigned int port)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	return valid(port) ? ports[port].vcpu : 0;
}

unsigned int xen_standin_evtchn_priority(unsigned int port)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	return valid(port) ? ports[port].priority : 0;
}

void xen_standin_evtchn_fail_expand(int error)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	expand_error = error;
}

long xen_standin_evtchn_prebind_virq(unsigned int virq, unsigned int vcpu)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	return bind_virq_locked(virq, vcpu);
}

void xen_standin_evtchn_reset_all(void)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	for (Port &p : ports)
		p = {};
	for (FifoVcpu &v : fifo_vcpus)
		v = {};
	for (event_word_t *&page : event_array)
		page = nullptr;
	event_array_pages = 0;
	fifo_active = false;
}

void xen_standin_evtchn_raise_virq(unsigned int virq, unsigned int vcpu)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	for (unsigned int port = 1; port < NR_PORTS; port++)
		if (ports[port].state == PortState::virq && ports[port].virq == virq && ports[port].vcpu == vcpu)
			raise_locked(port);
}

bool xen_standin_evtchn_fifo_active(void)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	return fifo_active;
}

bool xen_standin_evtchn_fifo_announce(unsigned int vcpu, unsigned int q, u32 port)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	if (!fifo_active || vcpu >= MAX_VCPUS || q >= EVTCHN_FIFO_MAX_QUEUES || !fifo_vcpus[vcpu].control_block)
		return false;
	struct evtchn_fifo_control_block *control_block = fifo_vcpus[vcpu].control_block;
	WRITE_ONCE(control_block->head[q], port);
	__atomic_fetch_or(&control_block->ready, 1u << q, __ATOMIC_SEQ_CST);
	mark_events_pending(vcpu);
	return true;
}

} // extern "C"

// The test mode of varno/xen_test.h, over this stand-in: the test plays
// the other domain of a front end. The kernel's own channels (console,
// store) stay; the test's ports are closed when the mode is entered and
// left. On a machine not booted over the stand-in nothing can be bound.

namespace {

void test_backend_notify(unsigned int, void *) {}

} // namespace

extern "C" {

void xen_test_reset_events(void)
{
	xen_test_reset_grants();
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	for (unsigned int port = 1; port < NR_PORTS; port++)
		if (ports[port].notify == test_backend_notify)
			ports[port] = {};
	stray_closes = 0;
}

unsigned int xen_test_evtchn_stray_frees(void)
{
	SpinLockIrqSaveGuard guard(standin_evtchn_lock);
	return stray_closes;
}

int xen_test_evtchn_open(void)
{
	return static_cast<int>(xen_standin_evtchn_open_backend(test_backend_notify, nullptr));
}

// Raises the port and serves it now when it is delivered on this CPU, as
// the callback vector would; on another CPU the vector serves it there.
bool xen_test_evtchn_signal(int port)
{
	if (port <= 0 || get_evtchn_to_irq(static_cast<unsigned int>(port)) == -1)
		return false;
	const unsigned int p = static_cast<unsigned int>(port);
	{
		IrqSaveGuard irqs_off;
		if (xen_standin_evtchn_raise(p))
			return false;
		if (cpu_from_evtchn(p) == static_cast<unsigned int>(smp_processor_id())) {
			irq_enter();
			xen_hvm_evtchn_do_upcall();
			irq_exit();
			return true;
		}
	}
	return true;
}

unsigned int xen_test_evtchn_notifications(int port)
{
	return port > 0 ? xen_standin_evtchn_sends(static_cast<unsigned int>(port)) : 0;
}

bool xen_test_evtchn_allocated(int port)
{
	return port > 0 && xen_standin_evtchn_state(static_cast<unsigned int>(port)) != PortState::free;
}

int xen_test_evtchn_irq(int port) { return port > 0 ? get_evtchn_to_irq(static_cast<unsigned int>(port)) : -1; }

// The record a vCPU's events are announced in: the registered one (the
// start-up stand-in's, when it keeps them), else the vCPU's slot in the
// shared-info page.
__weak struct vcpu_info *xen_standin_vcpu_info(unsigned int vcpu)
{
	struct shared_info *sh = shared();
	return sh && vcpu < MAX_VIRT_CPUS ? &sh->vcpu_info[vcpu] : nullptr;
}

} // extern "C"
