// The decision of socket memory accounting, apart from the sockets: whether
// a transport that charges memory in whole pages grants a socket more, and
// how far a stream's send buffer shrinks when it does not.
#pragma once

#include <varno/types.h>

namespace sock_mem_rules {

// Bytes of the quantum in which memory is charged to a transport.
inline constexpr int quantum = 4096;
inline constexpr int min_sndbuf = 4608;
inline constexpr int min_rcvbuf = 2304;

enum class Kind { send, receive };

// The transport's limits: pages (low, pressure, hard) and the bytes every
// socket may hold whatever the pressure.
struct Limits {
	long mem[3];
	int rmem_min;
	int wmem_min;
};

// The socket, with this charge already added to forward_alloc.
struct Socket {
	bool stream;
	int rmem_alloc;
	int wmem_alloc;
	int wmem_queued;
	int forward_alloc;
	int sndbuf;
	bool sndbuf_locked;  // fixed by the user
};

struct Decision {
	bool grant;
	// Clear the transport's pressure flag.
	bool leave_pressure;
	// The send buffer afterwards (moderated on a refused stream send).
	int sndbuf;
};

// Whole quanta covering size bytes.
constexpr int quanta(int size) { return (size + quantum - 1) / quantum; }

// A stream's send buffer after a failed allocation: half of what is
// queued, never more than it was nor less than the minimum; unchanged when
// the user fixed it.
constexpr int moderated_sndbuf(int sndbuf, int queued, bool locked)
{
	if (locked)
		return sndbuf;
	unsigned int half = static_cast<unsigned int>(queued >> 1);
	if (half > static_cast<unsigned int>(sndbuf))
		half = static_cast<unsigned int>(sndbuf);
	return half > static_cast<unsigned int>(min_sndbuf) ? static_cast<int>(half) : min_sndbuf;
}

// Whether the transport, now holding `allocated` pages with this charge of
// `size` bytes, lets the socket have it. Env gives the transport's pressure:
// has_pressure_flag(), under_pressure(), enter_pressure() (which may set the
// flag) and sockets() (its socket count, not below 0).
template <typename Env>
constexpr Decision schedule(long allocated, int size, Kind kind, const Limits &limits, const Socket &sk, Env &env)
{
	Decision d{false, false, sk.sndbuf};
	if (allocated <= limits.mem[0]) {
		d.leave_pressure = env.has_pressure_flag() && env.under_pressure();
		d.grant = true;
		return d;
	}
	if (allocated > limits.mem[1])
		env.enter_pressure();
	if (allocated <= limits.mem[2]) {
		// Every socket may hold its minimum.
		if (kind == Kind::receive) {
			if (sk.rmem_alloc < limits.rmem_min) {
				d.grant = true;
				return d;
			}
		} else if ((sk.stream ? sk.wmem_queued : sk.wmem_alloc) < limits.wmem_min) {
			d.grant = true;
			return d;
		}
		if (env.has_pressure_flag()) {
			// Under pressure, only a socket below its fair share of
			// the hard limit.
			const unsigned int pages =
				static_cast<unsigned int>(quanta(sk.wmem_queued + sk.rmem_alloc + sk.forward_alloc));
			const u32 product = static_cast<u32>(env.sockets()) * pages;
			if (!env.under_pressure() || static_cast<long>(product) < limits.mem[2]) {
				d.grant = true;
				return d;
			}
		}
	}
	// A stream sender already at its (shrunk) send buffer gets it anyway:
	// it will wait for room before asking again.
	if (kind == Kind::send && sk.stream) {
		d.sndbuf = moderated_sndbuf(sk.sndbuf, sk.wmem_queued, sk.sndbuf_locked);
		if (static_cast<long>(sk.wmem_queued) + size >= d.sndbuf)
			d.grant = true;
	}
	return d;
}

// The time-out a stream sender has left after a random wait for system
// memory (vm_wait ticks, of which vm_wait_left were not slept because a
// wake-up ended it early): only the ticks slept are charged, never below
// 0, and an infinite time-out (LONG_MAX) stays infinite.
constexpr long timeout_after_vm_wait(long caller_timeout, long vm_wait, long vm_wait_left)
{
	if (caller_timeout == __LONG_MAX__)
		return caller_timeout;
	const long left = caller_timeout - (vm_wait - vm_wait_left);
	return left < 0 ? 0 : left;
}

} // namespace sock_mem_rules
