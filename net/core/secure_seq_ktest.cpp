// Initial sequence numbers and port offsets from the keyed hash: stable
// offsets per tuple, sequence numbers that follow the clock, the 48-bit
// bound of the datagram-congestion numbers, and the sequence numbers of one
// tuple drawn from the same hash state as its datagram-congestion numbers.
#include <asm/processor.h>
#include <varno/ktest.h>
#include <varno/tcp.h>
#include <varno/timekeeping.h>

namespace {

constexpr u32 v4_src = 0x0100000a, v4_dst = 0x0200000a; // 10.0.0.1, 10.0.0.2 as stored
constexpr u16 sport = 0x3930, dport = 0x5000;
constexpr u32 v6_src[4] = {0xb80d0120, 0, 0, 0x01000000};
constexpr u32 v6_dst[4] = {0xb80d0120, 0, 0, 0x02000000};

s64 real_ns() { return ktime_to_ns(ktime_get_real()); }

// Waits until the real-time clock has moved on by at least one 64 ns unit.
void wait_for_the_next_tick()
{
	const s64 start = real_ns() >> 6;
	while ((real_ns() >> 6) == start)
		cpu_relax();
}

struct Family {
	const char *name;
	u32 (*seq)();
	u64 (*dccp)();
	u32 (*port)(u16 dport);
};

const Family families[] = {
	{"ipv4", [] { return secure_tcp_sequence_number(v4_src, v4_dst, sport, dport); },
	 [] { return secure_dccp_sequence_number(v4_src, v4_dst, sport, dport); },
	 [](u16 port) { return secure_ipv4_port_ephemeral(v4_src, v4_dst, port); }},
	{"ipv6", [] { return secure_tcpv6_sequence_number(v6_src, v6_dst, sport, dport); },
	 [] { return secure_dccpv6_sequence_number(v6_src, v6_dst, sport, dport); },
	 [](u16 port) { return secure_ipv6_port_ephemeral(v6_src, v6_dst, port); }},
};

} // namespace

KTEST(secure_seq, port_offsets_are_stable_and_differ_between_tuples)
{
	for (const Family &f : families) {
		const u32 first = f.port(dport);
		wait_for_the_next_tick();
		KT_EXPECT_EQ(f.port(dport), first);
		// Another destination port: another offset (a 2^-32 chance of a tie).
		KT_EXPECT(f.port(dport + 1) != first);
	}
	KT_EXPECT(secure_ipv4_port_ephemeral(v4_dst, v4_src, dport) != secure_ipv4_port_ephemeral(v4_src, v4_dst, dport));
}

KTEST(secure_seq, sequence_numbers_move_forward_with_the_clock)
{
	for (const Family &f : families) {
		// Two calls a tick apart differ by the clock's advance in 64 ns
		// units: forward, and no more than the time that passed.
		const u32 before = static_cast<u32>(real_ns() >> 6);
		const u32 a = f.seq();
		wait_for_the_next_tick();
		const u32 b = f.seq();
		const u32 now = static_cast<u32>(real_ns() >> 6);
		KT_EXPECT(static_cast<s32>(b - a) > 0);
		KT_EXPECT(b - a <= now - before);
	}
	// Another tuple: another number (a 2^-32 chance of a tie with the same
	// clock term).
	KT_EXPECT(secure_tcp_sequence_number(v4_src, v4_dst, sport, dport) !=
		  secure_tcp_sequence_number(v4_src, v4_dst, sport + 1, dport));
}

KTEST(secure_seq, dccp_numbers_stay_below_2_48_and_share_the_tcp_hash)
{
	for (const Family &f : families) {
		for (int i = 0; i < 64; i++)
			KT_EXPECT(f.dccp() < (u64{1} << 48));
		// Both numbers are the first state word plus a clock: in
		// nanoseconds for these, in 64 ns units for TCP. Taking the clocks
		// away leaves the same word, up to the time between the reads.
		const s64 t0 = real_ns();
		const u64 d = f.dccp();
		const u32 s = f.seq();
		const s64 t1 = real_ns();
		const u32 word_from_dccp = static_cast<u32>(d - static_cast<u64>(t0));
		const u32 word_from_tcp = s - static_cast<u32>(t1 >> 6);
		// word_from_dccp is late by at most t1 - t0 ns, word_from_tcp
		// early by at most (t1 - t0) / 64 + 1 units.
		const u32 gap = word_from_dccp - word_from_tcp;
		KT_EXPECT(u64{gap} <= 2 * static_cast<u64>(t1 - t0) + 2);
	}
}
