// The cost of a SYN cookie, asked for by name
// (ktest=syncookie_bench.cookie_made_and_checked) and printed, never
// judged: under QEMU's -icount the time-stamp counter advances one tick
// per guest instruction. What a SYN answered with a cookie adds to the
// SYN-ACK path: making the cookie (two keyed hashes) and, for its final
// ACK, checking it (two more).
#include <asm/timex.h>
#include <varno/byteorder.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/tcp.h>

KTEST_MANUAL(syncookie_bench, cookie_made_and_checked)
{
	constexpr int rounds = 1000;
	struct iphdr iph;
	struct tcphdr th;
	memset(&iph, 0, sizeof(iph));
	memset(&th, 0, sizeof(th));
	iph.saddr = htonl(0x0a000002);
	iph.daddr = htonl(0x0a000001);
	th.dest = htons(80);
	u64 made = 0, checked = 0;
	int bad = 0;
	PreemptDisableGuard on_one_cpu;
	for (int i = 0; i < rounds; i++) {
		th.source = htons(static_cast<u16>(1024 + i));
		th.seq = htonl(0x1000u * static_cast<u32>(i));
		u16 mss = 1460;
		u64 start = get_cycles();
		const u32 cookie = __cookie_v4_init_sequence(&iph, &th, &mss);
		made += get_cycles() - start;
		// The final ACK: its sequence number is one past the peer's ISN.
		struct tcphdr ack = th;
		ack.seq = htonl(ntohl(th.seq) + 1);
		start = get_cycles();
		const int got = __cookie_v4_check(&iph, &ack, cookie);
		checked += get_cycles() - start;
		bad += got != 1460;
	}
	KT_EXPECT_EQ(bad, 0);
	printk("bench: one SYN cookie: %llu instructions making it, %llu checking it\n",
	       static_cast<unsigned long long>(made / rounds), static_cast<unsigned long long>(checked / rounds));
}
