// Event channels bound to interrupts, over the stand-in hypervisor: binding
// and unbinding, masking, a signal running its handler through the
// callback vector, virtual interrupts, inter-processor events between two
// processors, moving a port to another processor, reference counts, the
// nesting of upcalls, and, with the FIFO interface, priorities, queue
// order and the growing event array.
#include <initializer_list>

#include <asm/xen/hypercall.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/workqueue.h>
#include <varno/xen.h>
#include <varno/xen/events.h>
#include <varno/xen_standin.h>

#include "../../../arch/x86/xen/standin/standin_evtchn.h"
#include "events_internal.h"

namespace {

bool events_running() { return evtchn_ops != nullptr && xen_standin_booted(); }

#define REQUIRE_EVENTS()                                                           \
	do {                                                                       \
		if (!events_running())                                             \
			KT_SKIP("not a Xen guest");                               \
	} while (0)

// An unbound port this guest offers to itself.
int alloc_unbound()
{
	struct evtchn_alloc_unbound op = {DOMID_SELF, DOMID_SELF, 0};
	const int rc = HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &op);
	return rc ? rc : static_cast<int>(op.port);
}

// Two ports joined to each other: a send on `far` raises `near`.
struct Loop {
	unsigned int far = 0, near = 0;
	bool open()
	{
		const int f = alloc_unbound();
		if (f <= 0)
			return false;
		struct evtchn_bind_interdomain op = {DOMID_SELF, static_cast<evtchn_port_t>(f), 0};
		if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_interdomain, &op))
			return false;
		far = static_cast<unsigned int>(f);
		near = op.local_port;
		return true;
	}
	// Closes the far end; the near one is closed by its unbinding.
	~Loop()
	{
		if (far) {
			struct evtchn_close close = {far};
			(void)HYPERVISOR_event_channel_op(EVTCHNOP_close, &close);
		}
	}
};

struct Counter {
	unsigned int count;
	int last_cpu;
	int order[8];
	unsigned int n;
	int id;
};

irqreturn_t count_handler(int, void *dev_id)
{
	auto *c = static_cast<Counter *>(dev_id);
	WRITE_ONCE(c->last_cpu, smp_processor_id());
	__atomic_fetch_add(&c->count, 1u, __ATOMIC_SEQ_CST);
	return IRQ_HANDLED;
}

unsigned int count_of(const Counter &c) { return __atomic_load_n(&c.count, __ATOMIC_SEQ_CST); }

// Bound with a handler for the scope.
struct Binding {
	int irq = -1;
	void *dev_id = nullptr;
	~Binding()
	{
		if (irq >= 0)
			unbind_from_irqhandler(static_cast<unsigned int>(irq), dev_id);
	}
};

// A loop whose near end is bound to a handler counting into `c` for the
// scope (the handler is unbound before the loop's far end is closed).
struct CountedLoop {
	Loop loop;
	Counter c = {};
	Binding b;
	bool open(const char *name, irq_handler_t handler = count_handler)
	{
		if (!loop.open())
			return false;
		b.dev_id = &c;
		b.irq = bind_evtchn_to_irqhandler(loop.near, handler, 0, name, &c);
		return b.irq >= 0;
	}
	unsigned int irq() const { return static_cast<unsigned int>(b.irq); }
};

// Runs the upcall on CPU 0 (where new ports are delivered) with
// interrupts off, as the callback vector would: whatever the hypervisor
// has announced there by now is served when it returns.
long upcall_on_cpu0(void *)
{
	IrqSaveGuard irqs_off;
	irq_enter();
	xen_hvm_evtchn_do_upcall();
	irq_exit();
	return 0;
}

} // namespace

KTEST(xen_events, binding_a_port_twice_gives_one_interrupt_and_unbinding_closes_it)
{
	REQUIRE_EVENTS();
	const int port = alloc_unbound();
	KT_ASSERT(port > 0);
	const unsigned int p = static_cast<unsigned int>(port);
	const int irq = bind_evtchn_to_irq(p);
	KT_ASSERT(irq >= 0);
	KT_EXPECT_EQ(bind_evtchn_to_irq(p), irq);
	KT_EXPECT_EQ(get_evtchn_to_irq(p), irq);
	KT_EXPECT_EQ(evtchn_from_irq(static_cast<unsigned int>(irq)), p);
	KT_EXPECT_EQ(cpu_from_evtchn(p), 0u);
	unbind_from_irq(static_cast<unsigned int>(irq));
	KT_EXPECT_EQ(get_evtchn_to_irq(p), -1);
	KT_EXPECT(xen_standin_evtchn_state(p) == xen_standin_port_state::free);
}

KTEST(xen_events, a_handler_refused_on_a_binding_in_place_leaves_that_binding_to_its_holder)
{
	REQUIRE_EVENTS();
	// A plain port.
	CountedLoop l;
	KT_ASSERT(l.open("xen-events-test"));
	Counter second = {};
	KT_EXPECT_EQ(bind_evtchn_to_irqhandler(l.loop.near, count_handler, 0, "xen-events-second", &second), -EBUSY);
	KT_EXPECT_EQ(get_evtchn_to_irq(l.loop.near), l.b.irq);
	KT_EXPECT(xen_standin_evtchn_state(l.loop.near) == xen_standin_port_state::interdomain);
	notify_remote_via_evtchn(static_cast<int>(l.loop.far));
	KT_EXPECT(ktest_wait_bounded([&] { return count_of(l.c) == 1; }));
	// A virtual interrupt.
	constexpr unsigned int virq = VIRQ_ARCH_0 + 4;
	Counter first = {};
	Binding b;
	b.dev_id = &first;
	b.irq = bind_virq_to_irqhandler(virq, 0, count_handler, 0, "xen-virq-test", &first);
	KT_ASSERT(b.irq >= 0);
	KT_EXPECT_EQ(bind_virq_to_irqhandler(virq, 0, count_handler, 0, "xen-virq-second", &second), -EBUSY);
	KT_EXPECT_EQ(irq_from_virq(0, virq), b.irq);
	xen_standin_evtchn_raise_virq(virq, 0);
	KT_EXPECT(ktest_wait_bounded([&] { return count_of(first) == 1; }));
	KT_EXPECT_EQ(count_of(second), 0u);
}

KTEST(xen_events, a_port_beyond_the_interface_is_refused)
{
	REQUIRE_EVENTS();
	const unsigned int max = evtchn_ops->max_channels();
	KT_EXPECT_EQ(bind_evtchn_to_irq(max), -ENOMEM);
	KT_EXPECT_EQ(get_evtchn_to_irq(max), -1);
	KT_EXPECT_EQ(evtchn_get(max), -EINVAL);
}

KTEST(xen_events, a_signal_runs_the_handler_through_the_callback_vector)
{
	REQUIRE_EVENTS();
	CountedLoop l;
	KT_ASSERT(l.open("xen-events-test"));
	for (unsigned int i = 1; i <= 3; i++) {
		notify_remote_via_evtchn(static_cast<int>(l.loop.far));
		KT_ASSERT(ktest_wait_bounded([&] { return count_of(l.c) == i; }));
	}
	// The handler's acknowledgement cleared the port.
	KT_EXPECT(!xen_test_irq_pending(l.b.irq));
}

KTEST(xen_events, a_masked_port_stays_pending_until_unmasked)
{
	REQUIRE_EVENTS();
	CountedLoop l;
	KT_ASSERT(l.open("xen-events-test"));
	disable_irq(l.irq());
	notify_remote_via_evtchn(static_cast<int>(l.loop.far));
	KT_EXPECT(ktest_wait_bounded([&] { return xen_test_irq_pending(l.b.irq); }));
	// An upcall on the port's processor serves whatever was announced.
	KT_ASSERT_EQ(work_on_cpu(0, upcall_on_cpu0, nullptr), 0);
	KT_EXPECT_EQ(count_of(l.c), 0u);
	KT_EXPECT(xen_test_irq_pending(l.b.irq));
	enable_irq(l.irq());
	KT_EXPECT(ktest_wait_bounded([&] { return count_of(l.c) == 1; }));
}

KTEST(xen_events, polling_a_port_returns_once_it_is_pending_or_its_timeout_has_passed)
{
	REQUIRE_EVENTS();
	CountedLoop l;
	KT_ASSERT(l.open("xen-poll-test"));
	// Nothing pending: a timeout long past ends the poll.
	xen_poll_irq_timeout(l.b.irq, 1);
	KT_EXPECT(!xen_test_irq_pending(l.b.irq));
	// A pending port ends a poll without timeout.
	disable_irq(l.irq());
	notify_remote_via_evtchn(static_cast<int>(l.loop.far));
	xen_poll_irq(l.b.irq);
	KT_EXPECT(xen_test_irq_pending(l.b.irq));
	KT_EXPECT_EQ(count_of(l.c), 0u);
	enable_irq(l.irq());
	KT_EXPECT(ktest_wait_bounded([&] { return count_of(l.c) == 1; }));
}

namespace {

struct MaskedWhenReached {
	unsigned int port;
	unsigned int count_inside;
	bool pending_inside;
	const Counter *c;
};

// Raises the port, masks it before any upcall could serve it, runs the
// upcall, then unmasks it again, all on CPU 0 with interrupts off.
long mask_after_raise(void *arg)
{
	auto *m = static_cast<MaskedWhenReached *>(arg);
	IrqSaveGuard irqs_off;
	if (xen_standin_evtchn_raise(m->port))
		return -EINVAL;
	mask_evtchn(m->port);
	irq_enter();
	xen_hvm_evtchn_do_upcall();
	irq_exit();
	m->count_inside = count_of(*m->c);
	m->pending_inside = test_evtchn(m->port);
	unmask_evtchn(m->port);
	return 0;
}

} // namespace

KTEST(xen_events, a_port_masked_after_its_event_was_raised_is_neither_served_nor_lost)
{
	REQUIRE_EVENTS();
	CountedLoop l;
	KT_ASSERT(l.open("xen-events-test"));
	KT_ASSERT_EQ(cpu_from_evtchn(l.loop.near), 0u);
	MaskedWhenReached m = {l.loop.near, 0, false, &l.c};
	KT_ASSERT_EQ(work_on_cpu(0, mask_after_raise, &m), 0);
	// The upcall reached the port (FIFO: took it off its queue) and left it
	// pending; the unmask asked the hypervisor to announce it again.
	KT_EXPECT_EQ(m.count_inside, 0u);
	KT_EXPECT(m.pending_inside);
	KT_EXPECT(ktest_wait_bounded([&] { return count_of(l.c) == 1; }));
	KT_EXPECT(!xen_test_irq_pending(l.b.irq));
}

KTEST(xen_events, a_virtual_interrupt_binds_once_per_cpu_and_runs_its_handler)
{
	REQUIRE_EVENTS();
	constexpr unsigned int virq = VIRQ_ARCH_0 + 5;
	Counter c = {};
	Binding b;
	b.dev_id = &c;
	b.irq = bind_virq_to_irqhandler(virq, 0, count_handler, 0, "xen-virq-test", &c);
	KT_ASSERT(b.irq >= 0);
	KT_EXPECT_EQ(bind_virq_to_irq(virq, 0), b.irq);
	KT_EXPECT_EQ(irq_from_virq(0, virq), b.irq);
	const unsigned int port = evtchn_from_irq(static_cast<unsigned int>(b.irq));
	KT_EXPECT(xen_standin_evtchn_state(port) == xen_standin_port_state::virq);
	xen_standin_evtchn_raise_virq(virq, 0);
	KT_EXPECT(ktest_wait_bounded([&] { return count_of(c) == 1; }));
	KT_EXPECT_EQ(c.last_cpu, 0);
	unbind_from_irqhandler(static_cast<unsigned int>(b.irq), &c);
	b.irq = -1;
	KT_EXPECT_EQ(irq_from_virq(0, virq), -1);
	KT_EXPECT(xen_standin_evtchn_state(port) == xen_standin_port_state::free);
}

KTEST(xen_events, a_virtual_interrupt_already_bound_in_the_hypervisor_is_found_and_reused)
{
	REQUIRE_EVENTS();
	constexpr unsigned int virq = VIRQ_ARCH_0 + 6;
	const long port = xen_standin_evtchn_prebind_virq(virq, 0);
	KT_ASSERT(port > 0);
	const int irq = bind_virq_to_irq(virq, 0);
	KT_ASSERT(irq >= 0);
	KT_EXPECT_EQ(evtchn_from_irq(static_cast<unsigned int>(irq)), static_cast<unsigned int>(port));
	unbind_from_irq(static_cast<unsigned int>(irq));
	KT_EXPECT(xen_standin_evtchn_state(static_cast<unsigned int>(port)) == xen_standin_port_state::free);
}

KTEST(xen_events, a_reference_counted_port_closes_at_the_last_put)
{
	REQUIRE_EVENTS();
	const int port = alloc_unbound();
	KT_ASSERT(port > 0);
	const unsigned int p = static_cast<unsigned int>(port);
	const int irq = bind_evtchn_to_irq(p);
	KT_ASSERT(irq >= 0);
	KT_EXPECT_EQ(evtchn_get(p), -EINVAL);
	KT_EXPECT_EQ(evtchn_make_refcounted(p), 0);
	KT_EXPECT_EQ(evtchn_get(p), 0);
	evtchn_put(p);
	KT_EXPECT_EQ(get_evtchn_to_irq(p), irq);
	KT_EXPECT(xen_standin_evtchn_state(p) != xen_standin_port_state::free);
	evtchn_put(p);
	KT_EXPECT_EQ(get_evtchn_to_irq(p), -1);
	KT_EXPECT(xen_standin_evtchn_state(p) == xen_standin_port_state::free);
	KT_EXPECT_EQ(evtchn_get(p), -ENOENT);
}

namespace {

struct Nesting {
	Counter outer, inner;
	unsigned int inner_port;
	unsigned int inner_seen_inside;
};

constinit Nesting *nesting_test;

// Raises another port and runs the upcall again from inside the first
// handler: the nested upcall must only count.
irqreturn_t nesting_handler(int irq, void *dev_id)
{
	Nesting *n = nesting_test;
	count_handler(irq, dev_id);
	xen_standin_evtchn_raise(n->inner_port);
	xen_hvm_evtchn_do_upcall();
	n->inner_seen_inside = count_of(n->inner);
	return IRQ_HANDLED;
}

} // namespace

KTEST(xen_events, a_nested_upcall_does_not_recurse_and_the_outer_loop_serves_its_events)
{
	REQUIRE_EVENTS();
	Loop outer, inner;
	KT_ASSERT(outer.open());
	KT_ASSERT(inner.open());
	Nesting n = {};
	n.inner_port = inner.near;
	nesting_test = &n;
	Binding bo, bi;
	bo.dev_id = &n.outer;
	bi.dev_id = &n.inner;
	bo.irq = bind_evtchn_to_irqhandler(outer.near, nesting_handler, 0, "xen-nest-outer", &n.outer);
	KT_ASSERT(bo.irq >= 0);
	bi.irq = bind_evtchn_to_irqhandler(inner.near, count_handler, 0, "xen-nest-inner", &n.inner);
	KT_ASSERT(bi.irq >= 0);
	notify_remote_via_evtchn(static_cast<int>(outer.far));
	KT_ASSERT(ktest_wait_bounded([&] { return count_of(n.inner) == 1; }));
	KT_EXPECT_EQ(count_of(n.outer), 1u);
	KT_EXPECT_EQ(n.inner_seen_inside, 0u);
	nesting_test = nullptr;
}

namespace {

long bind_ipi_on(void *arg)
{
	auto *b = static_cast<Binding *>(arg);
	return bind_ipi_to_irqhandler(XEN_SPIN_UNLOCK_VECTOR, 1, count_handler, 0, "xen-ipi-test", b->dev_id);
}

} // namespace

KTEST(xen_events, an_inter_processor_event_runs_on_the_target_processor)
{
	REQUIRE_EVENTS();
	if (num_online_cpus() < 2)
		KT_SKIP("needs two processors");
	Counter c = {};
	Binding b;
	b.dev_id = &c;
	b.irq = static_cast<int>(bind_ipi_on(&b));
	KT_ASSERT(b.irq >= 0);
	const unsigned int port = evtchn_from_irq(static_cast<unsigned int>(b.irq));
	KT_EXPECT(xen_standin_evtchn_state(port) == xen_standin_port_state::ipi);
	KT_EXPECT_EQ(xen_standin_evtchn_vcpu(port), 1u);
	KT_EXPECT_EQ(cpu_from_irq(static_cast<unsigned int>(b.irq)), 1u);
	for (unsigned int i = 1; i <= 2; i++) {
		xen_send_IPI_one(1, XEN_SPIN_UNLOCK_VECTOR);
		KT_ASSERT(ktest_wait_bounded([&] { return count_of(c) == i; }));
		KT_EXPECT_EQ(READ_ONCE(c.last_cpu), 1);
	}
	// Inter-processor ports stay where they are.
	KT_EXPECT(irq_set_affinity(static_cast<unsigned int>(b.irq), cpumask_of(0)) != 0);
	KT_EXPECT_EQ(cpu_from_irq(static_cast<unsigned int>(b.irq)), 1u);
}

KTEST(xen_events, a_port_moved_to_another_processor_is_delivered_there)
{
	REQUIRE_EVENTS();
	if (num_online_cpus() < 2)
		KT_SKIP("needs two processors");
	CountedLoop l;
	KT_ASSERT(l.open("xen-move-test"));
	const Loop &loop = l.loop;
	const Counter &c = l.c;
	const unsigned int irq = l.irq();
	for (const unsigned int target : {1u, 0u}) {
		// The move takes effect when the next event is acknowledged, on the
		// processor the port was on; the events after it arrive on the new one.
		// The unmask of the move announces the still pending port on the new
		// processor too, so the handler may run once more: the test counts
		// at least one run and lets every handling end before it looks.
		KT_ASSERT_EQ(irq_set_affinity(irq, cpumask_of(target)), 0);
		unsigned int before = count_of(c);
		notify_remote_via_evtchn(static_cast<int>(loop.far));
		KT_ASSERT(ktest_wait_bounded([&] { return count_of(c) > before; }));
		synchronize_irq(irq);
		KT_EXPECT_EQ(cpu_from_evtchn(loop.near), target);
		KT_EXPECT_EQ(xen_standin_evtchn_vcpu(loop.near), target);
		before = count_of(c);
		notify_remote_via_evtchn(static_cast<int>(loop.far));
		KT_ASSERT(ktest_wait_bounded([&] { return count_of(c) > before; }));
		synchronize_irq(irq);
		KT_EXPECT_EQ(READ_ONCE(c.last_cpu), static_cast<int>(target));
	}
}

namespace {

// Records the order in which handlers ran.
struct Order {
	int ids[8];
	unsigned int n;
};
constinit Order order_seen;

constexpr unsigned int ORDER_PORTS = 3;

long raise_together(void *arg)
{
	const unsigned int *ports = static_cast<const unsigned int *>(arg);
	IrqSaveGuard irqs_off;
	for (unsigned int i = 0; i < ORDER_PORTS; i++)
		xen_standin_evtchn_raise(ports[i]);
	return 0;
}

irqreturn_t order_handler(int, void *dev_id)
{
	const unsigned int i = order_seen.n;
	if (i < 8)
		order_seen.ids[i] = static_cast<int>(reinterpret_cast<unsigned long>(dev_id));
	WRITE_ONCE(order_seen.n, i + 1);
	return IRQ_HANDLED;
}

} // namespace

KTEST(xen_events, events_raised_together_are_served_in_port_or_priority_order)
{
	REQUIRE_EVENTS();
	constexpr unsigned int N = ORDER_PORTS;
	Loop loops[N];
	Binding b[N];
	for (unsigned int i = 0; i < N; i++) {
		KT_ASSERT(loops[i].open());
		b[i].dev_id = reinterpret_cast<void *>(static_cast<unsigned long>(i + 1));
		b[i].irq = bind_evtchn_to_irqhandler(loops[i].near, order_handler, 0, "xen-order-test", b[i].dev_id);
		KT_ASSERT(b[i].irq >= 0);
	}
	const bool fifo = xen_standin_evtchn_fifo_active();
	// FIFO: the last one is raised to the highest priority and so served
	// first; two-level: the lower ports first.
	if (fifo)
		KT_ASSERT_EQ(xen_set_irq_priority(static_cast<unsigned int>(b[N - 1].irq), EVTCHN_FIFO_PRIORITY_MAX), 0);
	else
		KT_EXPECT_EQ(xen_set_irq_priority(static_cast<unsigned int>(b[0].irq), 0), -ENOSYS);
	order_seen = {};
	// Every port is delivered on CPU 0: raise them all there with
	// interrupts off, so that one upcall finds them together.
	unsigned int near[N];
	for (unsigned int i = 0; i < N; i++)
		near[i] = loops[i].near;
	KT_ASSERT_EQ(work_on_cpu(0, raise_together, near), 0);
	KT_ASSERT(ktest_wait_bounded([] { return READ_ONCE(order_seen.n) == N; }));
	if (fifo) {
		KT_EXPECT_EQ(order_seen.ids[0], 3);
		KT_EXPECT_EQ(order_seen.ids[1], 1);
		KT_EXPECT_EQ(order_seen.ids[2], 2);
	} else {
		// Loops are made in order, so their near ports ascend.
		KT_EXPECT_EQ(order_seen.ids[0], 1);
		KT_EXPECT_EQ(order_seen.ids[1], 2);
		KT_EXPECT_EQ(order_seen.ids[2], 3);
	}
}

KTEST(xen_events, the_fifo_event_array_grows_by_a_page_for_a_higher_port)
{
	REQUIRE_EVENTS();
	if (!xen_standin_evtchn_fifo_active())
		KT_SKIP("the FIFO interface is not in force");
	// Take ports until one lies beyond the first array page.
	constexpr unsigned int MAX = 1100;
	static unsigned int taken[MAX];
	unsigned int n = 0;
	int port = 0;
	while (n < MAX) {
		port = alloc_unbound();
		KT_ASSERT(port > 0);
		taken[n++] = static_cast<unsigned int>(port);
		if (port >= 1024)
			break;
	}
	KT_ASSERT(port >= 1024);
	// A low port bound first makes sure the hypervisor knows the first
	// page (a refusal of the very first page is fatal).
	const int low_irq = bind_evtchn_to_irq(taken[0]);
	KT_ASSERT(low_irq >= 0);
	const unsigned int pages_before = xen_evtchn_nr_channels() / 1024;
	const unsigned int high = static_cast<unsigned int>(port);
	KT_EXPECT_EQ(pages_before, 1u);

	// A refused expansion leaves the earlier ports working.
	xen_standin_evtchn_fail_expand(-ENOMEM);
	KT_EXPECT_EQ(bind_evtchn_to_irq(high), -ENOMEM);
	xen_standin_evtchn_fail_expand(0);
	KT_EXPECT_EQ(xen_evtchn_nr_channels(), pages_before * 1024);
	// The failed binding was undone, its port closed with it; the earlier
	// port still works.
	KT_EXPECT(xen_standin_evtchn_state(high) == xen_standin_port_state::free);
	KT_EXPECT_EQ(get_evtchn_to_irq(taken[0]), low_irq);
	KT_ASSERT_EQ(alloc_unbound(), static_cast<int>(high));

	const int irq = bind_evtchn_to_irq(high);
	KT_EXPECT(irq >= 0);
	KT_EXPECT_EQ(xen_evtchn_nr_channels(), (pages_before + 1) * 1024);
	if (irq >= 0)
		unbind_from_irq(static_cast<unsigned int>(irq));
	unbind_from_irq(static_cast<unsigned int>(low_irq));
	for (unsigned int i = 0; i < n; i++) {
		if (i == 0 || (taken[i] == high && irq >= 0))
			continue;
		struct evtchn_close close = {taken[i]};
		(void)HYPERVISOR_event_channel_op(EVTCHNOP_close, &close);
	}
}

KTEST(xen_events, the_two_level_debug_dump_lists_a_masked_pending_port)
{
	REQUIRE_EVENTS();
	if (xen_standin_evtchn_fifo_active())
		KT_SKIP("the two-level interface is not in force");
	CountedLoop l;
	KT_ASSERT(l.open("xen-dump-test"));
	disable_irq(l.irq());
	xen_standin_evtchn_raise(l.loop.near);
	char line[96];
	snprintf(line, sizeof(line), "  0: event %u -> irq %d l2-clear globally-masked", l.loop.near, l.b.irq);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(xen_debug_interrupt(0, nullptr), IRQ_HANDLED);
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
	KT_EXPECT_EQ(count_of(l.c), 0u);
	xen_clear_irq_pending(l.b.irq);
	enable_irq(l.irq());
}

namespace {

struct BadHead {
	u32 port;
	bool announced;
};

// Announces a queue head the guest never gave the hypervisor, then runs
// the upcall on CPU 0 with interrupts off.
long announce_bad_head(void *arg)
{
	auto *h = static_cast<BadHead *>(arg);
	IrqSaveGuard irqs_off;
	h->announced = xen_standin_evtchn_fifo_announce(0, EVTCHN_FIFO_PRIORITY_MIN, h->port);
	irq_enter();
	xen_hvm_evtchn_do_upcall();
	irq_exit();
	return 0;
}

} // namespace

KTEST(xen_events, a_fifo_queue_head_beyond_the_event_array_ends_the_queue)
{
	REQUIRE_EVENTS();
	if (!xen_standin_evtchn_fifo_active())
		KT_SKIP("the FIFO interface is not in force");
	// Ports of pages the hypervisor was never given (within the link's
	// range and far beyond it), and port 0, which is never valid.
	for (const u32 port : {xen_evtchn_nr_channels(), 100000u, 0xfffffff0u, 0u}) {
		BadHead h = {port, false};
		KT_ASSERT_EQ(work_on_cpu(0, announce_bad_head, &h), 0);
		KT_EXPECT(h.announced);
	}
	// The queues still work.
	CountedLoop l;
	KT_ASSERT(l.open("xen-events-test"));
	notify_remote_via_evtchn(static_cast<int>(l.loop.far));
	KT_EXPECT(ktest_wait_bounded([&] { return count_of(l.c) == 1; }));
}
