// The PTP event-message classifier: a fixed classic filter program run
// over a frame from its Ethernet header, built once at socket-layer
// start-up. A frame too short for a test fails it, as every load out of
// range ends the program with 0.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/init.h>
#include <varno/ptp_classify.h>
#include <varno/skbuff.h>

namespace {

// The program's parts, by the place they start; a jump names its target.
enum class Label : u8 { next, ipv4, ipv6, vlan, l2, drop };

struct Step {
	u16 code;
	u32 k;
	Label jt = Label::next;
	Label jf = Label::next;
	Label starts = Label::next; // this step begins the part so named
};

constexpr u16 LDH_ABS = BPF_LD | BPF_H | BPF_ABS, LDB_ABS = BPF_LD | BPF_B | BPF_ABS,
	      LDH_IND = BPF_LD | BPF_H | BPF_IND, LDX_MSH = BPF_LDX | BPF_B | BPF_MSH, JEQ = BPF_JMP | BPF_JEQ | BPF_K,
	      JSET = BPF_JMP | BPF_JSET | BPF_K, AND = BPF_ALU | BPF_AND | BPF_K, OR = BPF_ALU | BPF_OR | BPF_K,
	      RET_A = BPF_RET | BPF_A, RET_K = BPF_RET | BPF_K;

// Offsets from the Ethernet header; X holds the IPv4 header's length.
constexpr Step PTP_STEPS[] = {
	{LDH_ABS, 12},                                 // EtherType
	{JEQ, 0x0800, Label::ipv4},
	{JEQ, 0x86DD, Label::ipv6},
	{JEQ, 0x8100, Label::vlan},
	{JEQ, ETH_P_1588, Label::l2, Label::drop},
	// UDP over IPv4, not a later fragment, to the event port.
	{LDB_ABS, 23, Label::next, Label::next, Label::ipv4},
	{JEQ, 17, Label::next, Label::drop},
	{LDH_ABS, 20},
	{JSET, 0x1fff, Label::drop},
	{LDX_MSH, 14},
	{LDH_IND, 14 + 2},                             // UDP destination port
	{JEQ, PTP_EV_PORT, Label::next, Label::drop},
	{LDH_IND, 14 + 8},                             // PTP header
	{AND, PTP_CLASS_VMASK},
	{OR, PTP_CLASS_IPV4},
	{RET_A, 0},
	// UDP over IPv6 (no extension headers), to the event port.
	{LDB_ABS, 20, Label::next, Label::next, Label::ipv6},
	{JEQ, 17, Label::next, Label::drop},
	{LDH_ABS, 56},
	{JEQ, PTP_EV_PORT, Label::next, Label::drop},
	{LDH_ABS, 62},
	{AND, PTP_CLASS_VMASK},
	{OR, PTP_CLASS_IPV6},
	{RET_A, 0},
	// PTP over Ethernet behind one 802.1Q tag: event messages only.
	{LDH_ABS, 16, Label::next, Label::next, Label::vlan},
	{JEQ, ETH_P_1588, Label::next, Label::drop},
	{LDB_ABS, 18},
	{JSET, 0x8, Label::drop},
	{LDH_ABS, 18},
	{AND, PTP_CLASS_VMASK},
	{OR, PTP_CLASS_VLAN},
	{RET_A, 0},
	// PTP over Ethernet: event messages only.
	{LDB_ABS, 14, Label::next, Label::next, Label::l2},
	{JSET, 0x8, Label::drop},
	{LDH_ABS, 14},
	{AND, PTP_CLASS_VMASK},
	{OR, PTP_CLASS_L2},
	{RET_A, 0},
	{RET_K, PTP_CLASS_NONE, Label::next, Label::next, Label::drop},
};
constexpr unsigned int PTP_LEN = sizeof(PTP_STEPS) / sizeof(PTP_STEPS[0]);

struct Program {
	struct sock_filter insns[PTP_LEN];
};

constexpr unsigned int place_of(Label label)
{
	for (unsigned int i = 0; i < PTP_LEN; i++)
		if (PTP_STEPS[i].starts == label)
			return i;
	return PTP_LEN; // no such part: the checker refuses the jump
}

constexpr u8 jump(unsigned int from, Label to)
{
	return to == Label::next ? 0 : static_cast<u8>(place_of(to) - from - 1);
}

constexpr Program build()
{
	Program p{};
	for (unsigned int i = 0; i < PTP_LEN; i++) {
		const Step &s = PTP_STEPS[i];
		p.insns[i] = {s.code, jump(i, s.jt), jump(i, s.jf), s.k};
	}
	return p;
}

// Start-up data: the filter keeps its own copy.
constinit Program ptp_program __initdata = build();
static_assert(place_of(Label::drop) == PTP_LEN - 1);

struct sk_filter *ptp_insns; // set once at start-up

} // namespace

extern "C" void __init ptp_classifier_init(void)
{
	struct sock_fprog_kern fprog = {static_cast<u16>(PTP_LEN), ptp_program.insns};
	BUG_ON(sk_unattached_filter_create(&ptp_insns, &fprog));
}

extern "C" unsigned int ptp_classify_raw(const struct sk_buff *skb)
{
	return SK_RUN_FILTER(ptp_insns, skb);
}
EXPORT_SYMBOL_GPL(ptp_classify_raw);
