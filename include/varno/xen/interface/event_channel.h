// The hypervisor's event-channel interface: the sub-operations of the
// event_channel_op hypercall with their argument records, the virtual
// interrupts, and the shared words of the FIFO port interface. Every
// record is the hypervisor's layout (little-endian, offsets in bytes);
// "out" fields are filled by the hypervisor.
#pragma once

#include <varno/types.h>

typedef u32 evtchn_port_t;

// Sub-operations of event_channel_op (the first argument).
inline constexpr int EVTCHNOP_bind_interdomain = 0;
inline constexpr int EVTCHNOP_bind_virq = 1;
inline constexpr int EVTCHNOP_bind_pirq = 2;
inline constexpr int EVTCHNOP_close = 3;
inline constexpr int EVTCHNOP_send = 4;
inline constexpr int EVTCHNOP_status = 5;
inline constexpr int EVTCHNOP_alloc_unbound = 6;
inline constexpr int EVTCHNOP_bind_ipi = 7;
inline constexpr int EVTCHNOP_bind_vcpu = 8;
inline constexpr int EVTCHNOP_unmask = 9;
inline constexpr int EVTCHNOP_reset = 10;
inline constexpr int EVTCHNOP_init_control = 11;
inline constexpr int EVTCHNOP_expand_array = 12;
inline constexpr int EVTCHNOP_set_priority = 13;

// Virtual interrupts of the hypervisor (per virtual CPU or global).
inline constexpr unsigned int VIRQ_TIMER = 0;
inline constexpr unsigned int VIRQ_DEBUG = 1;
inline constexpr unsigned int VIRQ_DOM_EXC = 3;
inline constexpr unsigned int VIRQ_TBUF = 4;
inline constexpr unsigned int VIRQ_DEBUGGER = 6;
inline constexpr unsigned int VIRQ_XENOPROF = 7;
inline constexpr unsigned int VIRQ_CON_RING = 8;
inline constexpr unsigned int VIRQ_PCPU_STATE = 9;
inline constexpr unsigned int VIRQ_MEM_EVENT = 10;
inline constexpr unsigned int VIRQ_ENOMEM = 12;
inline constexpr unsigned int VIRQ_XENPMU = 13;
inline constexpr unsigned int VIRQ_ARCH_0 = 16;
inline constexpr unsigned int VIRQ_MCA = VIRQ_ARCH_0;
inline constexpr unsigned int NR_VIRQS = 24;

// The status of a port (evtchn_status.status).
inline constexpr u32 EVTCHNSTAT_closed = 0;
inline constexpr u32 EVTCHNSTAT_unbound = 1;
inline constexpr u32 EVTCHNSTAT_interdomain = 2;
inline constexpr u32 EVTCHNSTAT_pirq = 3;
inline constexpr u32 EVTCHNSTAT_virq = 4;
inline constexpr u32 EVTCHNSTAT_ipi = 5;

// A port a remote domain may bind; the hypervisor allocates it.
struct evtchn_alloc_unbound {
	u16 dom;
	u16 remote_dom;
	evtchn_port_t port; // out
};
static_assert(sizeof(evtchn_alloc_unbound) == 8);
static_assert(__builtin_offsetof(evtchn_alloc_unbound, remote_dom) == 2);
static_assert(__builtin_offsetof(evtchn_alloc_unbound, port) == 4);

struct evtchn_bind_interdomain {
	u16 remote_dom;
	evtchn_port_t remote_port;
	evtchn_port_t local_port; // out
};
static_assert(sizeof(evtchn_bind_interdomain) == 12);
static_assert(__builtin_offsetof(evtchn_bind_interdomain, remote_port) == 4);
static_assert(__builtin_offsetof(evtchn_bind_interdomain, local_port) == 8);

struct evtchn_bind_virq {
	u32 virq;
	u32 vcpu;
	evtchn_port_t port; // out
};
static_assert(sizeof(evtchn_bind_virq) == 12);
static_assert(__builtin_offsetof(evtchn_bind_virq, vcpu) == 4);
static_assert(__builtin_offsetof(evtchn_bind_virq, port) == 8);

// Flag of evtchn_bind_pirq: the line may be shared with other domains.
inline constexpr u32 BIND_PIRQ__WILL_SHARE = 1;

struct evtchn_bind_pirq {
	u32 pirq;
	u32 flags;
	evtchn_port_t port; // out
};
static_assert(sizeof(evtchn_bind_pirq) == 12);
static_assert(__builtin_offsetof(evtchn_bind_pirq, flags) == 4);
static_assert(__builtin_offsetof(evtchn_bind_pirq, port) == 8);

struct evtchn_close {
	evtchn_port_t port;
};
static_assert(sizeof(evtchn_close) == 4);

struct evtchn_send {
	evtchn_port_t port;
};
static_assert(sizeof(evtchn_send) == 4);

struct evtchn_status {
	u16 dom;
	evtchn_port_t port;
	u32 status; // out
	u32 vcpu;   // out
	union {	    // out
		struct {
			u16 dom;
		} unbound;
		struct {
			u16 dom;
			evtchn_port_t port;
		} interdomain;
		u32 pirq;
		u32 virq;
	} u;
};
static_assert(sizeof(evtchn_status) == 24);
static_assert(__builtin_offsetof(evtchn_status, port) == 4);
static_assert(__builtin_offsetof(evtchn_status, status) == 8);
static_assert(__builtin_offsetof(evtchn_status, vcpu) == 12);
static_assert(__builtin_offsetof(evtchn_status, u) == 16);

struct evtchn_bind_ipi {
	u32 vcpu;
	evtchn_port_t port; // out
};
static_assert(sizeof(evtchn_bind_ipi) == 8);
static_assert(__builtin_offsetof(evtchn_bind_ipi, port) == 4);

struct evtchn_bind_vcpu {
	evtchn_port_t port;
	u32 vcpu;
};
static_assert(sizeof(evtchn_bind_vcpu) == 8);
static_assert(__builtin_offsetof(evtchn_bind_vcpu, vcpu) == 4);

struct evtchn_unmask {
	evtchn_port_t port;
};
static_assert(sizeof(evtchn_unmask) == 4);

struct evtchn_reset {
	u16 dom;
};
static_assert(sizeof(evtchn_reset) == 2);

// Registers a virtual CPU's FIFO control block (a page; offset within it).
struct evtchn_init_control {
	u64 control_gfn;
	u32 offset;
	u32 vcpu;
	u8 link_bits; // out
	u8 _pad[7];
};
static_assert(sizeof(evtchn_init_control) == 24);
static_assert(__builtin_offsetof(evtchn_init_control, offset) == 8);
static_assert(__builtin_offsetof(evtchn_init_control, vcpu) == 12);
static_assert(__builtin_offsetof(evtchn_init_control, link_bits) == 16);

// Adds one page to the FIFO event array.
struct evtchn_expand_array {
	u64 array_gfn;
};
static_assert(sizeof(evtchn_expand_array) == 8);

struct evtchn_set_priority {
	evtchn_port_t port;
	u32 priority;
};
static_assert(sizeof(evtchn_set_priority) == 8);
static_assert(__builtin_offsetof(evtchn_set_priority, priority) == 4);

// The single-record form of the older hypervisors (hypercall
// event_channel_op_compat): the command, then its argument. The union
// holds the records those hypervisors know; the largest is 24 bytes.
struct evtchn_op {
	u32 cmd;
	union {
		struct evtchn_alloc_unbound alloc_unbound;
		struct evtchn_bind_interdomain bind_interdomain;
		struct evtchn_bind_virq bind_virq;
		struct evtchn_bind_pirq bind_pirq;
		struct evtchn_bind_ipi bind_ipi;
		struct evtchn_close close;
		struct evtchn_send send;
		struct evtchn_status status;
		struct evtchn_bind_vcpu bind_vcpu;
		struct evtchn_unmask unmask;
	} u;
};
static_assert(sizeof(evtchn_op) == 28);
static_assert(__builtin_offsetof(evtchn_op, u) == 4);

// The FIFO port interface.

// One 32-bit word per port in the event array.
typedef u32 event_word_t;

inline constexpr unsigned int EVTCHN_FIFO_PENDING = 31;
inline constexpr unsigned int EVTCHN_FIFO_MASKED = 30;
inline constexpr unsigned int EVTCHN_FIFO_LINKED = 29;
inline constexpr unsigned int EVTCHN_FIFO_BUSY = 28;
inline constexpr unsigned int EVTCHN_FIFO_LINK_BITS = 17;
inline constexpr event_word_t EVTCHN_FIFO_LINK_MASK = (1u << EVTCHN_FIFO_LINK_BITS) - 1;
inline constexpr unsigned int EVTCHN_FIFO_NR_CHANNELS = 1u << EVTCHN_FIFO_LINK_BITS;

// Queue q is priority q: 0 the highest, 15 the lowest.
inline constexpr u32 EVTCHN_FIFO_PRIORITY_MAX = 0;
inline constexpr u32 EVTCHN_FIFO_PRIORITY_DEFAULT = 7;
inline constexpr u32 EVTCHN_FIFO_PRIORITY_MIN = 15;
inline constexpr unsigned int EVTCHN_FIFO_MAX_QUEUES = EVTCHN_FIFO_PRIORITY_MIN + 1;

// A virtual CPU's control block: which queues are ready, and the
// hypervisor's head port of each.
struct evtchn_fifo_control_block {
	u32 ready;
	u32 _rsvd;
	u32 head[EVTCHN_FIFO_MAX_QUEUES];
};
static_assert(sizeof(evtchn_fifo_control_block) == 72);
static_assert(__builtin_offsetof(evtchn_fifo_control_block, head) == 8);
