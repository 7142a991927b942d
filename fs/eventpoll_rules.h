// The arithmetic and decisions of epoll, eventfd, signalfd and timerfd that
// do not depend on locks, tasks or files: the nesting guard, the wake-up
// path limits, the watch limit, the eventfd counter and the timerfd times.
#pragma once

#include <varno/types.h>

namespace eventpoll_rules {

// Nested epoll calls (loop checks, wake-ups, ready walks) go at most this
// deep; a fifth nested call is refused.
inline constexpr int max_nests = 4;
// The most events one epoll_wait may ask for: the records must fit in a
// signed 32-bit byte count.
inline constexpr int max_events = 0x7fffffff / 12;
static_assert(max_events == 178956970);

// What one item and one hook cost, for the default watch limit.
inline constexpr unsigned long item_cost = 200;

// 4 % of low memory spent on items and hooks at most.
constexpr unsigned long default_max_user_watches(unsigned long low_pages, unsigned long page_size)
{
	return (low_pages / 25 * page_size) / item_cost;
}

constexpr bool maxevents_valid(int maxevents)
{
	return maxevents > 0 && maxevents <= max_events;
}

// Wake-up paths allowed through a file, by the number of epoll instances
// between the file and an instance nobody watches; level 0 (watched
// directly by an unwatched instance) is unlimited.
inline constexpr int path_limits[max_nests + 1] = {0, 500, 100, 50, 10};

// Counts one more path at level nests: false when that passes the limit.
constexpr bool path_count_inc(int (&path_count)[max_nests + 1], int nests)
{
	if (nests <= 0)
		return true;
	if (nests > max_nests)
		return false;
	return ++path_count[nests] <= path_limits[nests];
}

// The nesting guard's decision for a new call (cookie, context), given the
// calls in progress: the call's level (0 for the outermost), or -1 for a
// loop (the same cookie again in this context) or a nesting deeper than
// max_nests. for_each_call(f) calls f(cookie, context) for each call in
// progress.
template <typename ForEachCall>
constexpr int nested_call_level(ForEachCall &&for_each_call, const void *cookie, const void *context)
{
	int level = 0;
	bool refused = false;
	for_each_call([&](const void *c, const void *ctx) {
		if (refused || ctx != context)
			return;
		if (c == cookie || ++level > max_nests)
			refused = true;
	});
	return refused ? -1 : level;
}

// The loop check, from the instance adder that is about to watch the epoll
// instance target: a walk down through every instance reachable from
// target's items, each visited once, under the nesting guard (whose cookie
// is the instance being walked), so that reaching adder again is a loop and
// going deeper than max_nests is refused. Plain files met on the way are
// noted for the reverse path check. -1 when refused, else 0.
//
// Ops, on instances of type Ep (null: not an instance):
//   nested(cookie, fn): fn(level) under the guard, -1 if refused;
//   walk_items(ep, fn): holds ep and marks it visited, then calls
//     fn(target file, its instance or null) per item, stopping when fn
//     returns false;
//   visited(ep); note_plain(file).
template <typename Ops, typename Ep>
int loop_check_proc(Ops &ops, Ep ep)
{
	int error = 0;
	ops.walk_items(ep, [&](auto target, Ep child) {
		if (!child) {
			ops.note_plain(target);
			return true;
		}
		if (ops.visited(child))
			return true;
		auto walk = [&](int) { return loop_check_proc(ops, child); };
		error = ops.nested(child, walk);
		return error == 0;
	});
	return error ? -1 : 0;
}

template <typename Ops, typename Ep>
int loop_check(Ops &ops, Ep adder, Ep target)
{
	auto walk = [&](int) { return loop_check_proc(ops, target); };
	return ops.nested(adder, walk);
}

// The reverse path check of one file: a walk up through the instances
// that watch it. An instance nobody watches ends a wake-up path at the
// current level; a watched one is walked one level deeper under the
// nesting guard. -1 when a level's limit or the depth is passed, else 0.
//
// Ops, on files of type F:
//   nested(cookie, fn) as above;
//   for_each_watcher(file, fn): fn(watching instance's file, whether it is
//     an epoll file, whether something watches it) per watcher, stopping
//     when fn returns false;
//   not_an_instance(): a watcher that is no epoll file was met (skipped).
template <typename Ops, typename F>
int reverse_path_check_proc(Ops &ops, F file, int call_nests, int (&path_count)[max_nests + 1])
{
	if (call_nests > max_nests)
		return -1;
	int error = 0;
	ops.for_each_watcher(file, [&](F child, bool is_instance, bool watched) {
		if (!is_instance) {
			ops.not_an_instance();
			return true;
		}
		if (!watched) {
			if (!path_count_inc(path_count, call_nests))
				error = -1;
		} else {
			auto walk = [&](int level) { return reverse_path_check_proc(ops, child, level, path_count); };
			error = ops.nested(child, walk);
		}
		return error == 0;
	});
	return error;
}

template <typename Ops, typename F>
int reverse_path_check_file(Ops &ops, F file, int (&path_count)[max_nests + 1])
{
	for (int &c : path_count)
		c = 0;
	auto walk = [&](int level) { return reverse_path_check_proc(ops, file, level, path_count); };
	return ops.nested(file, walk);
}

// Items compare by target file address, then by descriptor number.
constexpr int item_key_compare(unsigned long file1, int fd1, unsigned long file2, int fd2)
{
	if (file1 != file2)
		return file1 > file2 ? 1 : -1;
	return fd1 - fd2;
}

} // namespace eventpoll_rules

namespace eventfd_rules {

inline constexpr u64 overflow = ~0ULL;
inline constexpr unsigned int POLLIN = 0x001, POLLOUT = 0x004, POLLERR = 0x008;

// A write of value fits when the sum stays at or below overflow - 1.
constexpr bool write_fits(u64 count, u64 value)
{
	return overflow - count > value;
}

// What a read takes: one unit in semaphore mode, else everything; nothing
// from an empty counter (a semaphore must not go below zero when a kernel
// user drains it without waiting).
constexpr u64 read_amount(u64 count, bool semaphore)
{
	return semaphore && count ? 1 : count;
}

// What kernel signalling adds: n, cut so that the counter stops at
// overflow.
constexpr u64 signal_amount(u64 count, u64 n)
{
	return overflow - count < n ? overflow - count : n;
}

constexpr unsigned int poll_mask(u64 count)
{
	unsigned int events = 0;
	if (count > 0)
		events |= POLLIN;
	if (count == overflow)
		events |= POLLERR;
	if (count < overflow - 1)
		events |= POLLOUT;
	return events;
}

} // namespace eventfd_rules

namespace timerfd_rules {

inline constexpr s64 ktime_max = 0x7fffffffffffffffLL;
inline constexpr long nsec_per_sec = 1000000000L;

constexpr bool clockid_valid(int clockid)
{
	// Realtime, monotonic, realtime alarm, boot-time alarm.
	return clockid == 0 || clockid == 1 || clockid == 8 || clockid == 9;
}

constexpr bool timespec_valid(s64 sec, long nsec)
{
	return sec >= 0 && nsec >= 0 && nsec < nsec_per_sec;
}

// Nanoseconds of a valid timespec, saturating where the seconds alone
// would not fit.
constexpr s64 timespec_to_ns(s64 sec, long nsec)
{
	if (sec >= ktime_max / nsec_per_sec)
		return ktime_max;
	return sec * nsec_per_sec + nsec;
}

} // namespace timerfd_rules

namespace signalfd_rules {

// The fields of a signalfd record that a signal fills besides its number,
// error and code, chosen by the class in the high half of the internal
// code.
enum Field : unsigned int {
	pid = 1u << 0,
	uid = 1u << 1,
	fd = 1u << 2,
	tid = 1u << 3,
	band = 1u << 4,
	overrun = 1u << 5,
	status = 1u << 6,
	int_value = 1u << 7,
	ptr = 1u << 8,
	utime = 1u << 9,
	stime = 1u << 10,
	addr = 1u << 11,
	addr_lsb = 1u << 12,
};

constexpr unsigned int fields_for_code(int code)
{
	const unsigned int cls = static_cast<unsigned int>(code) & 0xffff0000u;
	switch (cls >> 16) {
	case 0:
		return pid | uid;
	case 1:
		return tid | overrun | ptr | int_value;
	case 2:
		return band | fd;
	case 3: {
		// Memory errors (bus error codes 4 and 5) also give the address's
		// least significant bit.
		const int low = code & 0xffff;
		return addr | ((low == 4 || low == 5) ? addr_lsb : 0u);
	}
	case 4:
		return pid | uid | status | utime | stime;
	default:
		return pid | uid | ptr | int_value;
	}
}

// The code a record shows: the low 16 bits, sign-extended.
constexpr int user_code(int code)
{
	return static_cast<short>(code & 0xffff);
}

} // namespace signalfd_rules
