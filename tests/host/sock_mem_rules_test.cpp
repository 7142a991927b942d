// Socket memory accounting as a decision table: what a transport that
// charges whole pages grants between and beyond its limits, and how far a
// refused stream sender's buffer shrinks.
#include <gtest/gtest.h>

#include "../../include/varno/sock_mem_rules.h"

namespace {

using namespace sock_mem_rules;

// The transport's pressure as the rules see it; entering pressure sets the
// flag when the transport has one.
struct FakePressure {
	bool flag;
	bool pressure;
	long socket_count;
	int entered = 0;
	bool has_pressure_flag() const { return flag; }
	bool under_pressure() const { return flag && pressure; }
	void enter_pressure()
	{
		entered++;
		if (flag)
			pressure = true;
	}
	long sockets() const { return socket_count; }
};

TEST(sock_mem_rules, quanta_round_up)
{
	const struct {
		int size, quanta;
	} cases[] = {{0, 0}, {1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {65536, 16}};
	for (const auto &c : cases)
		EXPECT_EQ(quanta(c.size), c.quanta) << c.size;
}

TEST(sock_mem_rules, moderated_send_buffer)
{
	const struct {
		int sndbuf, queued;
		bool locked;
		int result;
	} cases[] = {
		{65536, 20000, false, 10000}, // half of what is queued
		{65536, 4000, false, 4608},   // never below the minimum
		{8000, 40000, false, 8000},   // never above what it was
		{3000, 100000, false, 4608},  // a buffer below the minimum is raised
		{65536, 20000, true, 65536},  // fixed by the user
	};
	for (const auto &c : cases)
		EXPECT_EQ(moderated_sndbuf(c.sndbuf, c.queued, c.locked), c.result)
			<< c.sndbuf << " " << c.queued << " " << c.locked;
}

TEST(sock_mem_rules, schedule_decision_table)
{
	// Limits in pages: low 100, pressure 200, hard 300; 4 KiB per socket
	// whatever the pressure.
	constexpr Limits limits = {{100, 200, 300}, 4096, 4096};
	constexpr Socket small_receiver = {false, 0, 1, 0, 4096, 65536, false};
	constexpr Socket big_receiver = {false, 8192, 1, 0, 4096, 65536, false};
	constexpr Socket datagram_sender = {false, 0, 100, 100000, 4096, 65536, false};
	constexpr Socket stream_sender = {true, 0, 1, 8192, 4096, 65536, false};
	constexpr Socket stream_under_buffer = {true, 0, 1, 4096, 4096, 65536, false};
	constexpr Socket stream_locked = {true, 0, 1, 4096, 4096, 65536, true};
	const struct Case {
		const char *what;
		long allocated;
		int size;
		Kind kind;
		Socket sk;
		FakePressure env;
		bool grant, leave_pressure;
		int entered, sndbuf;
	} cases[] = {
		{"at the low limit: granted, pressure left", 100, 100, Kind::receive, big_receiver, {true, true, 10}, true, true, 0, 65536},
		{"below the low limit without pressure", 50, 100, Kind::receive, big_receiver, {true, false, 10}, true, false, 0, 65536},
		{"between limits: a receiver below its minimum", 150, 100, Kind::receive, small_receiver, {true, true, 1000}, true, false, 0, 65536},
		{"between limits, no pressure", 150, 100, Kind::receive, big_receiver, {true, false, 1000}, true, false, 0, 65536},
		{"past the pressure threshold: fair share left", 250, 100, Kind::receive, big_receiver, {true, false, 10}, true, false, 1, 65536},
		{"past the pressure threshold: fair share used", 250, 100, Kind::receive, big_receiver, {true, false, 100}, false, false, 1, 65536},
		{"no pressure flag: refused past the minimum", 150, 100, Kind::receive, big_receiver, {false, false, 1}, false, false, 0, 65536},
		{"past the hard limit: the minimum no longer counts", 350, 100, Kind::receive, small_receiver, {true, false, 1}, false, false, 1, 65536},
		{"datagram send: the minimum is of transmit memory", 250, 100, Kind::send, datagram_sender, {false, false, 1}, true, false, 1, 65536},
		{"stream send at its shrunk buffer: granted", 250, 100, Kind::send, stream_sender, {false, false, 1}, true, false, 1, 4608},
		{"stream send past the hard limit at its buffer", 350, 100, Kind::send, stream_sender, {true, false, 1}, true, false, 1, 4608},
		{"stream send still under its buffer: refused", 350, 100, Kind::send, stream_under_buffer, {true, false, 1}, false, false, 1, 4608},
		{"stream send, buffer fixed by the user", 350, 100, Kind::send, stream_locked, {true, false, 1}, false, false, 1, 65536},
	};
	for (const Case &c : cases) {
		FakePressure env = c.env;
		const Decision d = schedule(c.allocated, c.size, c.kind, limits, c.sk, env);
		EXPECT_EQ(d.grant, c.grant) << c.what;
		EXPECT_EQ(d.leave_pressure, c.leave_pressure) << c.what;
		EXPECT_EQ(env.entered, c.entered) << c.what;
		EXPECT_EQ(d.sndbuf, c.sndbuf) << c.what;
	}
}

// A sender's time-out after the random wait for system memory: charged
// only for the ticks slept, never below 0, infinite stays infinite.
TEST(sock_mem_rules, vm_wait_charges_only_the_ticks_slept)
{
	constexpr long infinite = __LONG_MAX__;
	struct {
		long caller, vm_wait, vm_wait_left, expect;
		const char *what;
	} const cases[] = {
		{100, 10, 0, 90, "the whole wait slept"},
		{100, 10, 6, 96, "woken after 4 ticks"},
		{100, 10, 10, 100, "woken at once"},
		{3, 10, 0, 0, "more slept than the caller had"},
		{infinite, 10, 0, infinite, "no time-out"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sock_mem_rules::timeout_after_vm_wait(c.caller, c.vm_wait, c.vm_wait_left), c.expect) << c.what;
}

} // namespace
