// Classic filter programs as tables: the checker's verdicts, the
// translation into the internal set, and the interpreter over packets
// (each opcode class, jumps, division by zero, loads out of range, the
// ancillary loads, header-relative and paged loads) and over a record.
// Each program run on a packet also runs compiled, against the
// interpreter's result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpf_jit_host.h"
#include "skbuff_support.h"

namespace {

using namespace skb_host;

struct sock_filter ins(u16 code, u32 k, u8 jt = 0, u8 jf = 0)
{
	return {code, jt, jf, k};
}

constexpr u16 LD_IMM = BPF_LD | BPF_IMM, LDX_IMM = BPF_LDX | BPF_IMM, RET_K = BPF_RET | BPF_K,
	      RET_A = BPF_RET | BPF_A, TAX = BPF_MISC | BPF_TAX, TXA = BPF_MISC | BPF_TXA;
constexpr u32 AD = static_cast<u32>(SKF_AD_OFF);

using Program = std::vector<struct sock_filter>;

// Checks, translates (counting first, then filling) and runs the program.
unsigned int run_on(const Program &prog, const void *ctx, bool check = true)
{
	if (check) {
		const int err = sk_chk_filter(prog.data(), static_cast<unsigned int>(prog.size()));
		EXPECT_EQ(err, 0);
		if (err)
			return 0xdeadbeef;
	}
	int counted = 0;
	EXPECT_EQ(sk_convert_filter(prog.data(), static_cast<int>(prog.size()), nullptr, &counted), 0);
	std::vector<struct sock_filter_int> internal(static_cast<size_t>(counted));
	int filled = counted;
	EXPECT_EQ(sk_convert_filter(prog.data(), static_cast<int>(prog.size()), internal.data(), &filled), 0);
	EXPECT_EQ(filled, counted);
	const unsigned int interpreted = __sk_run_filter(ctx, internal.data());
	// Every checked program also runs compiled, when the compiler takes
	// it, with the same result.
	if (check)
		jit_host::compiled_agrees(prog.data(), static_cast<unsigned int>(prog.size()), ctx, interpreted);
	return interpreted;
}

// A linear packet whose byte i is i.
struct LinearPacket {
	struct sk_buff *skb;
	explicit LinearPacket(unsigned int len = 64)
	{
		skb = alloc_skb(len + 32, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *p = skb_put(skb, len);
		for (unsigned int i = 0; i < len; i++)
			p[i] = static_cast<u8>(i);
	}
	~LinearPacket() { kfree_skb(skb); }
};

TEST(FilterChecker, verdicts)
{
	struct Case {
		const char *name;
		Program prog;
		int want;
	};
	Program too_long(BPF_MAXINSNS + 1, ins(RET_K, 0));
	Program longest(BPF_MAXINSNS, ins(RET_K, 0));
	const Case cases[] = {
		{"return", {ins(RET_K, 0)}, 0},
		{"longest", longest, 0},
		{"one too long", too_long, -EINVAL},
		{"ends in a load", {ins(LD_IMM, 1)}, -EINVAL},
		{"ends in a jump", {ins(LD_IMM, 1), ins(BPF_JMP | BPF_JA, 0)}, -EINVAL},
		{"unknown opcode 0x08", {ins(0x08, 0), ins(RET_K, 0)}, -EINVAL},
		{"unknown opcode 0xff", {ins(0xff, 0), ins(RET_K, 0)}, -EINVAL},
		{"internal-only opcode 0xb4", {ins(0xb4, 0), ins(RET_K, 0)}, -EINVAL},
		{"jump always past the end", {ins(BPF_JMP | BPF_JA, 1), ins(RET_K, 0)}, -EINVAL},
		{"jump always to the next", {ins(BPF_JMP | BPF_JA, 0), ins(RET_K, 0)}, 0},
		{"jump always, huge offset", {ins(BPF_JMP | BPF_JA, 0xffffffff), ins(RET_K, 0)}, -EINVAL},
		{"true branch past the end", {ins(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), ins(RET_K, 0)}, -EINVAL},
		{"false branch past the end", {ins(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 9), ins(RET_K, 0)}, -EINVAL},
		{"scratch word 16", {ins(BPF_ST, 16), ins(RET_K, 0)}, -EINVAL},
		{"scratch word 15", {ins(BPF_ST, 15), ins(RET_K, 0)}, 0},
		{"load of a word never stored", {ins(BPF_LD | BPF_MEM, 3), ins(RET_A, 0)}, -EINVAL},
		{"stored on one path only",
		 {ins(LD_IMM, 1), ins(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), ins(BPF_ST, 3), ins(BPF_LD | BPF_MEM, 3),
		  ins(RET_A, 0)},
		 -EINVAL},
		{"stored on every path",
		 {ins(BPF_ST, 3), ins(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), ins(BPF_STX, 3), ins(BPF_LDX | BPF_MEM, 3),
		  ins(RET_A, 0)},
		 0},
		{"ancillary past the last", {ins(BPF_LD | BPF_ABS | BPF_W, AD + 60), ins(RET_A, 0)}, -EINVAL},
		{"ancillary random", {ins(BPF_LD | BPF_ABS | BPF_W, AD + 56), ins(RET_A, 0)}, 0},
		{"ancillary not a multiple of four", {ins(BPF_LD | BPF_ABS | BPF_B, AD + 2), ins(RET_A, 0)}, -EINVAL},
		{"division by a zero constant", {ins(BPF_ALU | BPF_DIV | BPF_K, 0), ins(RET_A, 0)}, -EINVAL},
		{"modulo by a zero constant", {ins(BPF_ALU | BPF_MOD | BPF_K, 0), ins(RET_A, 0)}, -EINVAL},
		{"division by X", {ins(BPF_ALU | BPF_DIV | BPF_X, 0), ins(RET_A, 0)}, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sk_chk_filter(c.prog.data(), static_cast<unsigned int>(c.prog.size())), c.want) << c.name;
	EXPECT_EQ(sk_chk_filter(longest.data(), 0), -EINVAL);
}

TEST(FilterInterpreter, each_opcode_class_on_a_linear_packet)
{
	LinearPacket pk;
	struct Case {
		const char *name;
		Program prog;
		u32 want;
	};
	auto alu_k = [](u16 op, u32 k) {
		return Program{ins(LD_IMM, 100), ins(BPF_ALU | op | BPF_K, k), ins(RET_A, 0)};
	};
	auto alu_x = [](u16 op, u32 x) {
		return Program{ins(LDX_IMM, x), ins(LD_IMM, 100), ins(BPF_ALU | op | BPF_X, 0), ins(RET_A, 0)};
	};
	auto branch = [](u32 a, u16 code, u32 k) {
		return Program{ins(LD_IMM, a), ins(LDX_IMM, k), ins(code, k, 0, 1), ins(RET_K, 1), ins(RET_K, 2)};
	};
	const Case cases[] = {
		{"return constant", {ins(RET_K, 0x1234)}, 0x1234},
		{"return A", {ins(LD_IMM, 77), ins(RET_A, 0)}, 77},
		{"add", alu_k(BPF_ADD, 7), 107},
		{"sub", alu_k(BPF_SUB, 7), 93},
		{"mul", alu_k(BPF_MUL, 7), 700},
		{"div", alu_k(BPF_DIV, 7), 14},
		{"mod", alu_k(BPF_MOD, 7), 2},
		{"or", alu_k(BPF_OR, 3), 103},
		{"and", alu_k(BPF_AND, 6), 4},
		{"lsh", alu_k(BPF_LSH, 2), 400},
		{"rsh", alu_k(BPF_RSH, 2), 25},
		{"xor", alu_k(BPF_XOR, 0xff), 0x9b},
		{"neg", {ins(LD_IMM, 100), ins(BPF_ALU | BPF_NEG, 0), ins(RET_A, 0)}, static_cast<u32>(-100)},
		{"add x", alu_x(BPF_ADD, 7), 107},
		{"sub x", alu_x(BPF_SUB, 7), 93},
		{"mul x", alu_x(BPF_MUL, 7), 700},
		{"div x", alu_x(BPF_DIV, 7), 14},
		{"mod x", alu_x(BPF_MOD, 7), 2},
		{"or x", alu_x(BPF_OR, 3), 103},
		{"and x", alu_x(BPF_AND, 6), 4},
		{"lsh x", alu_x(BPF_LSH, 2), 400},
		{"rsh x", alu_x(BPF_RSH, 2), 25},
		{"xor x", alu_x(BPF_XOR, 0xff), 0x9b},
		// Shift counts wrap at the word width, as the processor's do.
		{"shift by 33", alu_k(BPF_LSH, 33), 200},
		{"division by a zero X ends the program", alu_x(BPF_DIV, 0), 0},
		{"modulo by a zero X ends the program", alu_x(BPF_MOD, 0), 0},
		{"load word", {ins(BPF_LD | BPF_ABS | BPF_W, 4), ins(RET_A, 0)}, 0x04050607},
		{"load half", {ins(BPF_LD | BPF_ABS | BPF_H, 4), ins(RET_A, 0)}, 0x0405},
		{"load byte", {ins(BPF_LD | BPF_ABS | BPF_B, 4), ins(RET_A, 0)}, 4},
		{"load indexed", {ins(LDX_IMM, 2), ins(BPF_LD | BPF_IND | BPF_H, 3), ins(RET_A, 0)}, 0x0506},
		{"word past the end ends the program", {ins(BPF_LD | BPF_ABS | BPF_W, 62), ins(RET_K, 1)}, 0},
		{"byte far past the end", {ins(BPF_LD | BPF_ABS | BPF_B, 0x7fffffff), ins(RET_K, 1)}, 0},
		{"indexed past the end", {ins(LDX_IMM, 60), ins(BPF_LD | BPF_IND | BPF_W, 1), ins(RET_K, 1)}, 0},
		{"header length", {ins(BPF_LDX | BPF_MSH | BPF_B, 5), ins(TXA, 0), ins(RET_A, 0)}, 20},
		{"length into A", {ins(BPF_LD | BPF_W | BPF_LEN, 0), ins(RET_A, 0)}, 64},
		{"length into X", {ins(BPF_LDX | BPF_W | BPF_LEN, 0), ins(TXA, 0), ins(RET_A, 0)}, 64},
		{"scratch words",
		 {ins(LD_IMM, 9), ins(BPF_ST, 3), ins(LDX_IMM, 5), ins(BPF_STX, 15), ins(LD_IMM, 0),
		  ins(BPF_LDX | BPF_MEM, 3), ins(BPF_LD | BPF_MEM, 15), ins(BPF_ALU | BPF_ADD | BPF_X, 0), ins(RET_A, 0)},
		 14},
		{"tax and txa", {ins(LD_IMM, 5), ins(TAX, 0), ins(LD_IMM, 1), ins(TXA, 0), ins(RET_A, 0)}, 5},
		{"jump always", {ins(BPF_JMP | BPF_JA, 1), ins(RET_K, 1), ins(RET_K, 2)}, 2},
		{"jeq taken", branch(4, BPF_JMP | BPF_JEQ | BPF_K, 4), 1},
		{"jeq not taken", branch(5, BPF_JMP | BPF_JEQ | BPF_K, 4), 2},
		{"jgt", branch(5, BPF_JMP | BPF_JGT | BPF_K, 4), 1},
		{"jgt equal", branch(4, BPF_JMP | BPF_JGT | BPF_K, 4), 2},
		{"jge equal", branch(4, BPF_JMP | BPF_JGE | BPF_K, 4), 1},
		{"jset", branch(6, BPF_JMP | BPF_JSET | BPF_K, 4), 1},
		{"jset clear", branch(3, BPF_JMP | BPF_JSET | BPF_K, 4), 2},
		{"jeq x", branch(4, BPF_JMP | BPF_JEQ | BPF_X, 4), 1},
		{"jgt x", branch(3, BPF_JMP | BPF_JGT | BPF_X, 4), 2},
		{"jge x", branch(9, BPF_JMP | BPF_JGE | BPF_X, 4), 1},
		{"jset x", branch(8, BPF_JMP | BPF_JSET | BPF_X, 4), 2},
		{"jeq with the top bit", branch(0x80000000, BPF_JMP | BPF_JEQ | BPF_K, 0x80000000), 1},
		{"jgt with the top bit, unsigned", branch(0x90000000, BPF_JMP | BPF_JGT | BPF_K, 0x80000000), 1},
		{"jge with the top bit, unsigned", branch(5, BPF_JMP | BPF_JGE | BPF_K, 0xffffffff), 2},
		{"jeq with only a false branch",
		 {ins(LD_IMM, 3), ins(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 1), ins(RET_K, 1), ins(RET_K, 2)}, 1},
		{"both branches forward",
		 {ins(LD_IMM, 3), ins(BPF_JMP | BPF_JGT | BPF_K, 3, 2, 1), ins(RET_K, 1), ins(RET_K, 2), ins(RET_K, 3)},
		 2},
	};
	for (const Case &c : cases)
		EXPECT_EQ(run_on(c.prog, pk.skb), c.want) << c.name;
}

TEST(FilterInterpreter, ancillary_loads_read_the_packet_record)
{
	LinearPacket pk;
	pk.skb->protocol = 0x0008;  // 0x0800 in network order
	pk.skb->pkt_type = PACKET_OTHERHOST;
	pk.skb->mark = 0xabc;
	pk.skb->queue_mapping = 3;
	pk.skb->hash = 0x1234567;
	pk.skb->vlan_tci = 0x1abc;
	auto anc = [](u32 n) { return Program{ins(LD_IMM, 77), ins(BPF_LD | BPF_ABS | BPF_W, AD + n), ins(RET_A, 0)}; };
	struct Case {
		const char *name;
		u32 n;
		u32 want;
	} cases[] = {
		{"protocol", SKF_AD_PROTOCOL, 0x0800},
		{"packet type", SKF_AD_PKTTYPE, PACKET_OTHERHOST},
		{"no device: A stays", SKF_AD_IFINDEX, 77},
		{"no device: A stays (type)", SKF_AD_HATYPE, 77},
		{"mark", SKF_AD_MARK, 0xabc},
		{"queue", SKF_AD_QUEUE, 3},
		{"hash", SKF_AD_RXHASH, 0x1234567},
		{"vlan tag", SKF_AD_VLAN_TAG, 0xabc},
		{"vlan tag present", SKF_AD_VLAN_TAG_PRESENT, 1},
		{"processor", SKF_AD_CPU, 0},
		{"random", SKF_AD_RANDOM, 0x12345678},
	};
	for (const auto &c : cases)
		EXPECT_EQ(run_on(anc(c.n), pk.skb), c.want) << c.name;
	{
		// An IPv4 header of 20 bytes with UDP after it: the payload
		// starts 28 bytes in.
		LinearPacket udp;
		udp.skb->protocol = 0x0008;
		skb_reset_network_header(udp.skb);
		static const u8 header[20] = {0x45, 0, 0, 64, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
		memcpy(udp.skb->data, header, sizeof(header));
		EXPECT_EQ(run_on(anc(SKF_AD_PAY_OFFSET), udp.skb), 28u);
		// A protocol the dissector does not know: no offset.
		udp.skb->protocol = 0xb588;
		EXPECT_EQ(run_on(anc(SKF_AD_PAY_OFFSET), udp.skb), 0u);
	}
	EXPECT_EQ(run_on({ins(LD_IMM, 0xf0), ins(LDX_IMM, 0x0f), ins(BPF_LD | BPF_ABS | BPF_W, AD + SKF_AD_ALU_XOR_X),
			  ins(RET_A, 0)},
			 pk.skb),
		  0xffu);

	auto *dev = static_cast<struct net_device *>(std::calloc(1, sizeof(struct net_device)));
	dev->ifindex = 5;
	dev->type = 772;
	pk.skb->dev = dev;
	EXPECT_EQ(run_on(anc(SKF_AD_IFINDEX), pk.skb), 5u);
	EXPECT_EQ(run_on(anc(SKF_AD_HATYPE), pk.skb), 772u);
	pk.skb->dev = nullptr;
	std::free(dev);
}

TEST(FilterInterpreter, netlink_attribute_searches)
{
	// Three attributes: type 1, type 2, and type 3 nesting a type 4.
	const u8 bytes[] = {8, 0, 1, 0, 0xa, 0xa, 0xa, 0xa, 8, 0, 2, 0, 0xb, 0xb, 0xb, 0xb,
			    12, 0, 3, 0, 8, 0, 4, 0, 0xc, 0xc, 0xc, 0xc};
	struct sk_buff *skb = alloc_skb(sizeof(bytes), GFP_KERNEL);
	std::memcpy(skb_put(skb, sizeof(bytes)), bytes, sizeof(bytes));
	auto search = [&](u32 a, u32 x, u32 n) {
		return run_on({ins(LD_IMM, a), ins(LDX_IMM, x), ins(BPF_LD | BPF_ABS | BPF_W, AD + n), ins(RET_A, 0)}, skb);
	};
	EXPECT_EQ(search(0, 2, SKF_AD_NLATTR), 8u);
	EXPECT_EQ(search(0, 9, SKF_AD_NLATTR), 0u);
	EXPECT_EQ(search(100, 2, SKF_AD_NLATTR), 0u);
	EXPECT_EQ(search(16, 4, SKF_AD_NLATTR_NEST), 20u);
	EXPECT_EQ(search(16, 1, SKF_AD_NLATTR_NEST), 0u);
	// An attribute claiming more than the packet holds is not searched.
	skb->data[16] = 200;
	EXPECT_EQ(search(16, 4, SKF_AD_NLATTR_NEST), 0u);
	kfree_skb(skb);
}

TEST(FilterInterpreter, header_relative_loads)
{
	LinearPacket pk;
	pk.skb->network_header = static_cast<u16>(skb_headroom(pk.skb) + 10);
	const u32 net = static_cast<u32>(SKF_NET_OFF), ll = static_cast<u32>(SKF_LL_OFF);
	EXPECT_EQ(run_on({ins(BPF_LD | BPF_ABS | BPF_B, net + 2), ins(RET_A, 0)}, pk.skb), 12u);
	// X + k below zero reads relative to the network header too.
	EXPECT_EQ(run_on({ins(LDX_IMM, net), ins(BPF_LD | BPF_IND | BPF_B, 3), ins(RET_A, 0)}, pk.skb), 13u);
	EXPECT_EQ(run_on({ins(BPF_LD | BPF_ABS | BPF_W, net + 60), ins(RET_K, 1)}, pk.skb), 0u);
	// No link header recorded: nothing to read.
	EXPECT_EQ(run_on({ins(BPF_LD | BPF_ABS | BPF_B, ll), ins(RET_K, 1)}, pk.skb), 0u);
	pk.skb->mac_header = static_cast<u16>(skb_headroom(pk.skb));
	EXPECT_EQ(run_on({ins(BPF_LD | BPF_ABS | BPF_H, ll + 6), ins(RET_A, 0)}, pk.skb), 0x0607u);
	// Below the link-layer range.
	EXPECT_EQ(run_on({ins(LDX_IMM, ll - 1), ins(BPF_LD | BPF_IND | BPF_B, 0), ins(RET_K, 1)}, pk.skb), 0u);
}

TEST(FilterInterpreter, loads_across_pages_read_through_the_fragments)
{
	reset_pages();
	struct sk_buff *skb = alloc_skb(16, GFP_KERNEL);
	u8 *p = skb_put(skb, 6);
	for (int i = 0; i < 6; i++)
		p[i] = static_cast<u8>(i);
	struct page *page = take_page();
	for (int i = 0; i < 10; i++)
		page_bytes(page)[100 + i] = static_cast<u8>(6 + i);
	skb_add_rx_frag(skb, 0, page, 100, 10, 4096);
	EXPECT_EQ(run_on({ins(BPF_LD | BPF_ABS | BPF_W, 4), ins(RET_A, 0)}, skb), 0x04050607u);
	EXPECT_EQ(run_on({ins(BPF_LD | BPF_ABS | BPF_B, 15), ins(RET_A, 0)}, skb), 15u);
	EXPECT_EQ(run_on({ins(BPF_LD | BPF_ABS | BPF_H, 15), ins(RET_K, 1)}, skb), 0u);
	kfree_skb(skb);
	EXPECT_TRUE(all_pages_returned());
}

TEST(FilterInterpreter, record_loads_for_secure_computing)
{
	const u32 record[4] = {11, 22, 33, 44};
	EXPECT_EQ(run_on({ins(BPF_LDX | BPF_ABS | BPF_W, 8), ins(RET_A, 0)}, record, false), 33u);
}

TEST(FilterInterpreter, unknown_internal_opcodes_end_the_program)
{
	const struct sock_filter_int arsh32[] = {
		{BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 8},
		{BPF_ALU | BPF_ARSH | BPF_K, BPF_REG_0, 0, 0, 1},
		{BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
	};
	EXPECT_EQ(__sk_run_filter(nullptr, arsh32), 0u);
	const struct sock_filter_int arsh64[] = {
		{BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -8},
		{BPF_ALU64 | BPF_ARSH | BPF_K, BPF_REG_0, 0, 0, 1},
		{BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
	};
	EXPECT_EQ(__sk_run_filter(nullptr, arsh64), static_cast<u32>(-4));
	const struct sock_filter_int junk[] = {{0xff, 0, 0, 0, 0}, {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
	EXPECT_EQ(__sk_run_filter(nullptr, junk), 0u);
	const struct sock_filter_int swap[] = {
		{BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0x11223344},
		{BPF_ALU | BPF_END | BPF_TO_BE, BPF_REG_0, 0, 0, 16},
		{BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
	};
	EXPECT_EQ(__sk_run_filter(nullptr, swap), 0x4433u);
}

TEST(FilterTranslation, internal_forms)
{
	struct Case {
		const char *name;
		Program prog;
		std::vector<u8> codes;  // the internal opcodes, in order
	} cases[] = {
		{"return constant", {ins(RET_K, 5)},
		 {BPF_ALU64 | BPF_MOV | BPF_X, BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_EXIT}},
		{"return A clears the upper half", {ins(RET_A, 0)},
		 {BPF_ALU64 | BPF_MOV | BPF_X, BPF_ALU | BPF_MOV | BPF_X, BPF_JMP | BPF_EXIT}},
		{"equality with only a false branch is one JNE",
		 {ins(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), ins(RET_K, 1), ins(RET_K, 2)},
		 {BPF_ALU64 | BPF_MOV | BPF_X, BPF_JMP | BPF_JNE | BPF_K, BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_EXIT,
		  BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_EXIT}},
		{"a top-bit constant goes through a register",
		 {ins(BPF_JMP | BPF_JGT | BPF_K, 0x80000000, 1, 0), ins(RET_K, 1), ins(RET_K, 2)},
		 {BPF_ALU64 | BPF_MOV | BPF_X, BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_JGT | BPF_X,
		  BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_EXIT, BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_EXIT}},
		{"two branches are a jump and a jump always",
		 {ins(BPF_JMP | BPF_JSET | BPF_X, 0, 1, 2), ins(RET_K, 1), ins(RET_K, 2), ins(RET_K, 3)},
		 {BPF_ALU64 | BPF_MOV | BPF_X, BPF_JMP | BPF_JSET | BPF_X, BPF_JMP | BPF_JA, BPF_ALU | BPF_MOV | BPF_K,
		  BPF_JMP | BPF_EXIT, BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_EXIT, BPF_ALU | BPF_MOV | BPF_K,
		  BPF_JMP | BPF_EXIT}},
		{"header length is six instructions", {ins(BPF_LDX | BPF_MSH | BPF_B, 0), ins(RET_K, 0)},
		 {BPF_ALU64 | BPF_MOV | BPF_X, BPF_ALU64 | BPF_MOV | BPF_X, BPF_LD | BPF_ABS | BPF_B,
		  BPF_ALU | BPF_AND | BPF_K, BPF_ALU | BPF_LSH | BPF_K, BPF_ALU64 | BPF_MOV | BPF_X,
		  BPF_ALU64 | BPF_MOV | BPF_X, BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_EXIT}},
		{"scratch word store", {ins(BPF_ST, 2), ins(RET_K, 0)},
		 {BPF_ALU64 | BPF_MOV | BPF_X, BPF_STX | BPF_MEM | BPF_W, BPF_ALU | BPF_MOV | BPF_K, BPF_JMP | BPF_EXIT}},
	};
	for (const Case &c : cases) {
		int n = 0;
		ASSERT_EQ(sk_convert_filter(c.prog.data(), static_cast<int>(c.prog.size()), nullptr, &n), 0) << c.name;
		std::vector<struct sock_filter_int> out(static_cast<size_t>(n));
		ASSERT_EQ(sk_convert_filter(c.prog.data(), static_cast<int>(c.prog.size()), out.data(), &n), 0) << c.name;
		std::vector<u8> codes;
		for (const auto &i : out)
			codes.push_back(i.code);
		EXPECT_EQ(codes, c.codes) << c.name;
	}
	// The scratch word k lives at the frame pointer - 64 + 4k.
	const Program st = {ins(BPF_ST, 2), ins(RET_K, 0)};
	struct sock_filter_int out[4];
	int n = 4;
	ASSERT_EQ(sk_convert_filter(st.data(), 2, out, &n), 0);
	EXPECT_EQ(out[1].dst_reg, BPF_REG_10);
	EXPECT_EQ(out[1].off, -64 + 8);
	// A forward jump resolves to the translated target.
	const Program fwd = {ins(BPF_JMP | BPF_JA, 1), ins(BPF_LDX | BPF_MSH | BPF_B, 0), ins(RET_K, 9)};
	struct sock_filter_int f[16];
	n = 0;
	ASSERT_EQ(sk_convert_filter(fwd.data(), 3, nullptr, &n), 0);
	ASSERT_EQ(sk_convert_filter(fwd.data(), 3, f, &n), 0);
	EXPECT_EQ(f[1].off, 6);
}

TEST(FilterTranslation, refuses_what_it_cannot_translate)
{
	const Program bad_jump = {ins(BPF_JMP | BPF_JA, 5), ins(RET_K, 0)};
	const Program bad_branch = {ins(BPF_JMP | BPF_JEQ | BPF_K, 0, 7, 0), ins(RET_K, 0)};
	const Program bad_code = {ins(0x08, 0), ins(RET_K, 0)};
	for (const Program *p : {&bad_jump, &bad_branch, &bad_code}) {
		int n = 0;
		EXPECT_EQ(sk_convert_filter(p->data(), static_cast<int>(p->size()), nullptr, &n), -EINVAL);
		struct sock_filter_int out[16];
		n = 16;
		EXPECT_EQ(sk_convert_filter(p->data(), static_cast<int>(p->size()), out, &n), -EINVAL);
	}
	int n = 0;
	EXPECT_EQ(sk_convert_filter(bad_code.data(), 0, nullptr, &n), -EINVAL);
	Program too_long(BPF_MAXINSNS + 1, ins(RET_K, 0));
	EXPECT_EQ(sk_convert_filter(too_long.data(), static_cast<int>(too_long.size()), nullptr, &n), -EINVAL);
}

TEST(FilterObjects, an_unattached_filter_runs_and_a_bad_one_is_refused)
{
	LinearPacket pk;
	struct sock_filter prog[] = {ins(BPF_LD | BPF_ABS | BPF_B, 9), ins(RET_A, 0)};
	struct sock_fprog_kern fprog = {2, prog};
	struct sk_filter *fp = nullptr;
	ASSERT_EQ(sk_unattached_filter_create(&fp, &fprog), 0);
	EXPECT_EQ(SK_RUN_FILTER(fp, pk.skb), 9u);
	sk_unattached_filter_destroy(fp);
	struct sock_filter bad[] = {ins(BPF_JMP | BPF_JA, 3), ins(RET_A, 0)};
	struct sock_fprog_kern bad_prog = {2, bad};
	EXPECT_EQ(sk_unattached_filter_create(&fp, &bad_prog), -EINVAL);
	struct sock_fprog_kern none = {2, nullptr};
	EXPECT_EQ(sk_unattached_filter_create(&fp, &none), -EINVAL);
}

} // namespace
