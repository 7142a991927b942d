// The %p extensions of the formatter.
#include <gtest/gtest.h>

#include <string>

#include "kapi.h"
#include "kernel_format.h"

#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <varno/ioport.h>
#include <varno/preempt.h>

// Directory entries and open files as the hooks of the formatter see them.
struct dentry {
	const char *name;
	const dentry *parent;
};
struct file {
	const dentry *entry;
};

namespace {

bool reader_has_syslog;
bool reader_ids_real = true;

} // namespace

// The services the formatter prints through, as this test provides them.
extern "C" {
extern int kptr_restrict;

int sprint_symbol(char *buffer, unsigned long address)
{
	return std::sprintf(buffer, "sym+%#lx/%#lx", address & 0xff, 0x100UL);
}
int sprint_symbol_no_offset(char *buffer, unsigned long)
{
	return std::sprintf(buffer, "sym");
}
int sprint_backtrace(char *buffer, unsigned long address)
{
	return std::sprintf(buffer, "caller+%#lx/%#lx", address & 0xff, 0x100UL);
}

bool has_capability_noaudit(struct task_struct *, int cap)
{
	return cap == 34 && reader_has_syslog;
}
bool cred_ids_are_real(struct task_struct *)
{
	return reader_ids_real;
}

const char *dentry_name_of(const struct dentry *d)
{
	return d->name;
}
const struct dentry *dentry_parent_of(const struct dentry *d)
{
	return d->parent;
}
const struct dentry *file_dentry(const struct file *f)
{
	return f->entry;
}
}

namespace {

const void *ptr(unsigned long v)
{
	return reinterpret_cast<const void *>(v);
}

TEST(PointerFormat, PlainPointersAndNull)
{
	EXPECT_EQ(kernel_format("%p", ptr(0x1234)), "0000000000001234");
	EXPECT_EQ(kernel_format("%#p", ptr(0x1234)), "0x0000000000001234");
	EXPECT_EQ(kernel_format("%p", nullptr), "          (null)");
	EXPECT_EQ(kernel_format("%8p", ptr(0x1234)), "    1234");
	// Unknown extensions and incomplete ones print the pointer, and their
	// letters and digits are consumed.
	EXPECT_EQ(kernel_format("%pZz9|", ptr(0xab)), "00000000000000ab|");
	EXPECT_EQ(kernel_format("%pI5", ptr(0xab)), "00000000000000ab");
	EXPECT_EQ(kernel_format("%pN", ptr(0xab)), "00000000000000ab");
	// Extensions that read the object do not read the first page.
	EXPECT_EQ(kernel_format("%pM", ptr(0x20)), "          (null)");
	EXPECT_EQ(kernel_format("%pI4", ptr(0xfff)), "          (null)");
	EXPECT_EQ(kernel_format("%6ph", ptr(0x10)), "(null)");
}

TEST(PointerFormat, SymbolsGoThroughTheSymbolService)
{
	EXPECT_EQ(kernel_format("%pS", ptr(0xffffffff81000012)), "sym+0x12/0x100");
	EXPECT_EQ(kernel_format("%pF", ptr(0xffffffff81000012)), "sym+0x12/0x100");
	EXPECT_EQ(kernel_format("%ps", ptr(0xffffffff81000012)), "sym");
	EXPECT_EQ(kernel_format("%pf", ptr(0xffffffff81000012)), "sym");
	EXPECT_EQ(kernel_format("%pB", ptr(0xffffffff81000012)), "caller+0x12/0x100");
	EXPECT_EQ(kernel_format("[%-6ps]", ptr(1)), "[sym   ]");
}

TEST(PointerFormat, HexBuffers)
{
	const unsigned char bytes[70] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xab};
	EXPECT_EQ(kernel_format("%6phC", bytes), "00:11:22:33:44:55");
	EXPECT_EQ(kernel_format("%6phD", bytes), "00-11-22-33-44-55");
	EXPECT_EQ(kernel_format("%3phN", bytes + 4), "4455ab");
	EXPECT_EQ(kernel_format("%4ph", bytes), "00 11 22 33");
	EXPECT_EQ(kernel_format("%ph", bytes + 6), "ab");
	EXPECT_EQ(kernel_format("[%*ph]", 0, bytes), "[]");	// "%0ph" would be the zero flag
	// At most 64 bytes, whatever the width.
	EXPECT_EQ(kernel_format("%*phN", 100, bytes).size(), 128u);
}

TEST(PointerFormat, MacAddresses)
{
	const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	EXPECT_EQ(kernel_format("%pM", mac), "00:11:22:33:44:55");
	EXPECT_EQ(kernel_format("%pMR", mac), "55:44:33:22:11:00");
	EXPECT_EQ(kernel_format("%pMF", mac), "00-11-22-33-44-55");
	EXPECT_EQ(kernel_format("%pm", mac), "001122334455");
	EXPECT_EQ(kernel_format("%pmR", mac), "554433221100");
	EXPECT_EQ(kernel_format("%20pM|", mac), "   00:11:22:33:44:55|");
}

TEST(PointerFormat, Ipv4Addresses)
{
	const unsigned char addr[4] = {192, 168, 0, 1};
	const unsigned char reversed[4] = {1, 0, 168, 192};
	struct Case {
		const char *format;
		const void *arg;
		const char *out;
	} cases[] = {
		{"%pI4", addr, "192.168.0.1"},
		{"%pi4", addr, "192.168.000.001"},
		{"%pI4n", addr, "192.168.0.1"},
		{"%pI4b", addr, "192.168.0.1"},
		{"%pI4h", reversed, "192.168.0.1"},
		{"%pI4l", reversed, "192.168.0.1"},
		{"%20pI4|", addr, "         192.168.0.1|"},
		{"%-20pI4|", addr, "192.168.0.1         |"},
		{"%.7pI4|", addr, "192.168|"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kernel_format(c.format, c.arg), c.out) << c.format;
}

struct Ip6Case {
	unsigned char addr[16];
	const char *compressed;
};

TEST(PointerFormat, Ipv6AddressesFullAndCompressed)
{
	const unsigned char addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
	EXPECT_EQ(kernel_format("%pI6", addr), "2001:0db8:0000:0000:0001:0000:0000:0001");
	EXPECT_EQ(kernel_format("%pi6", addr), "20010db8000000000001000000000001");

	const Ip6Case cases[] = {
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
		{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "::ffff:1.2.3.4"},
		{{}, "::"},
		{{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
		// A single zero group stays.
		{{0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, "1:0:2:3:4:5:6:7"},
		// Of two equal runs the first is compressed.
		{{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}, "1::2:0:0:3:4"},
		// The longer run wins even when it comes second.
		{{0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 4}, "1:0:2::3:4"},
		// ISATAP: the last 32 bits are an IPv4 address.
		{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 0, 2, 1}, "fe80::5efe:192.0.2.1"},
		{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 192, 0, 2, 1}, "fe80::200:5efe:192.0.2.1"},
		{{0xab, 0xcd, 0x0e, 0xf0, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0x10, 0, 0xff, 0xff}, "abcd:ef0:a::1000:ffff"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kernel_format("%pI6c", c.addr), c.compressed) << c.compressed;
}

TEST(PointerFormat, SocketAddresses)
{
	struct sockaddr_in sin = {};
	sin.sin_family = 2;
	sin.sin_port = __builtin_bswap16(80);
	const unsigned char v4[4] = {10, 0, 0, 1};
	memcpy(&sin.sin_addr, v4, 4);
	EXPECT_EQ(kernel_format("%pIS", &sin), "10.0.0.1");
	EXPECT_EQ(kernel_format("%pISp", &sin), "10.0.0.1:80");
	EXPECT_EQ(kernel_format("%piSp", &sin), "010.000.000.001:80");
	EXPECT_EQ(kernel_format("%pISph", &sin), "1.0.0.10:80");

	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = 10;
	sin6.sin6_port = __builtin_bswap16(80);
	const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	memcpy(&sin6.sin6_addr, v6, 16);
	sin6.sin6_flowinfo = __builtin_bswap32(0xf0012345);	// traffic class bits above the label
	sin6.sin6_scope_id = 3;
	EXPECT_EQ(kernel_format("%pISpc", &sin6), "[2001:db8::1]:80");
	EXPECT_EQ(kernel_format("%pISc", &sin6), "2001:db8::1");
	EXPECT_EQ(kernel_format("%pISpfsc", &sin6), "[2001:db8::1]:80/74565%3");
	EXPECT_EQ(kernel_format("%pISs", &sin6), "[2001:0db8:0000:0000:0000:0000:0000:0001]%3");
	EXPECT_EQ(kernel_format("%piSc", &sin6), "20010db8000000000000000000000001");

	struct sockaddr_in other = {};
	other.sin_family = 1;
	EXPECT_EQ(kernel_format("%pIS", &other), "(invalid address)");
	// A width pads the port inside the text too; what does not fit the
	// address buffer is cut, nothing overruns.
	std::string wide = kernel_format("%30pISp", &sin);
	EXPECT_EQ(wide.rfind("10.0.0.1:   ", 0), 0u);
	EXPECT_LT(wide.size(), 40u);
}

TEST(PointerFormat, Uuids)
{
	unsigned char u[16];
	for (int i = 0; i < 16; i++)
		u[i] = static_cast<unsigned char>(0xa0 + i);
	EXPECT_EQ(kernel_format("%pU", u), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
	EXPECT_EQ(kernel_format("%pUb", u), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
	EXPECT_EQ(kernel_format("%pUB", u), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
	EXPECT_EQ(kernel_format("%pUl", u), "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf");
	EXPECT_EQ(kernel_format("%pUL", u), "A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF");
}

void check_va_format(const char *expected, const char *inner, ...)
{
	va_list ap;
	va_start(ap, inner);
	struct va_format vaf = {inner, &ap};
	EXPECT_EQ(kernel_format("<%pV>", &vaf), expected);
	// The nested arguments are copied, so they can be printed again.
	EXPECT_EQ(kernel_format("%pV%pV", &vaf, &vaf), std::string(expected + 1, strlen(expected) - 2) +
						       std::string(expected + 1, strlen(expected) - 2));
	va_end(ap);
}

// Formats "x%pV-" into a 6-byte buffer.
std::string into_small_buffer(int *len, const char *inner, ...)
{
	char small[6];
	va_list ap;
	va_start(ap, inner);
	struct va_format vaf = {inner, &ap};
	*len = kern_snprintf(small, sizeof(small), "x%pV-", &vaf);
	va_end(ap);
	return small;
}

TEST(PointerFormat, NestedFormats)
{
	check_va_format("<7-seven>", "%d-%s", 7, "seven");

	// Cut by the outer buffer like any other output.
	int len = 0;
	EXPECT_EQ(into_small_buffer(&len, "abc%s", "defgh"), "xabcd");
	EXPECT_EQ(len, 10);
}

TEST(PointerFormat, RestrictedPointersFollowKptrRestrict)
{
	const void *p = ptr(0xffff880012345678);
	kptr_restrict = 0;
	EXPECT_EQ(kernel_format("%pK", p), "ffff880012345678");
	EXPECT_EQ(kernel_format("%pK", nullptr), "0000000000000000");

	kptr_restrict = 1;
	reader_has_syslog = true;
	reader_ids_real = true;
	EXPECT_EQ(kernel_format("%pK", p), "ffff880012345678");
	reader_ids_real = false;	// running set-uid
	EXPECT_EQ(kernel_format("%pK", p), "0000000000000000");
	reader_ids_real = true;
	reader_has_syslog = false;
	EXPECT_EQ(kernel_format("%pK", p), "0000000000000000");

	reader_has_syslog = true;
	kptr_restrict = 2;
	EXPECT_EQ(kernel_format("%pK", p), "0000000000000000");
	kptr_restrict = 7;
	EXPECT_EQ(kernel_format("%pK", p), "0000000000000000");

	kptr_restrict = 1;
	__preempt_count_add(HARDIRQ_OFFSET);
	EXPECT_EQ(kernel_format("%pK", p), "        pK-error");
	__preempt_count_sub(HARDIRQ_OFFSET);
	__preempt_count_add(SOFTIRQ_OFFSET);
	EXPECT_EQ(kernel_format("%pK", p), "        pK-error");
	__preempt_count_sub(SOFTIRQ_OFFSET);
	// Bottom halves merely disabled is task context.
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	EXPECT_EQ(kernel_format("%pK", p), "ffff880012345678");
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
	kptr_restrict = 0;
	reader_has_syslog = false;
}

TEST(PointerFormat, FeatureWordsAndAddresses)
{
	const unsigned long long features = 0x4000000000000021ULL;
	const unsigned long long small = 0x21;
	EXPECT_EQ(kernel_format("%pNF", &features), "0x4000000000000021");
	EXPECT_EQ(kernel_format("%pNF", &small), "0x0000000000000021");
	EXPECT_EQ(kernel_format("%6pNF", &small), "  0x21");

	const unsigned long long phys = 0xdeadbeef;
	EXPECT_EQ(kernel_format("%pa", &phys), "0x00000000deadbeef");
	EXPECT_EQ(kernel_format("%pap", &phys), "0x00000000deadbeef");
	EXPECT_EQ(kernel_format("%pad", &phys), "0x00000000deadbeef");
	EXPECT_EQ(kernel_format("%5pa", &phys), "0x00000000deadbeef");
	EXPECT_EQ(kernel_format("%30pa", &phys), "0x00000000deadbeef");
}

TEST(PointerFormat, Resources)
{
	struct Case {
		resource_size_t start, end;
		unsigned long flags;
		const char *decoded;
		const char *raw;
	} cases[] = {
		{0xfed00000, 0xfed003ff, RESF_MEM, "[mem 0xfed00000-0xfed003ff]",
		 "[mem 0xfed00000-0xfed003ff flags 0x200]"},
		{0x3f8, 0x3ff, RESF_IO, "[io  0x03f8-0x03ff]", "[io  0x03f8-0x03ff flags 0x100]"},
		{9, 9, RESF_IRQ, "[irq 9]", "[irq 9 flags 0x400]"},
		{2, 3, RESF_DMA, "[dma 2-3]", "[dma 2-3 flags 0x800]"},
		{0, 0xff, RESF_BUS, "[bus 00-ff]", "[bus 00-ff flags 0x1000]"},
		{0, 0xfff, RESF_MEM | RESF_UNSET, "[mem size 0x00001000]",
		 "[mem 0x00000000-0x00000fff flags 0x20000200]"},
		{0x100000000, 0x1ffffffff,
		 RESF_MEM | RESF_MEM_64 | RESF_PREFETCH | RESF_WINDOW | RESF_DISABLED,
		 "[mem 0x100000000-0x1ffffffff 64bit pref window disabled]",
		 "[mem 0x100000000-0x1ffffffff flags 0x10302200]"},
		// No kind bit: raw flags even when decoding is asked for.
		{0, 0xf, RESF_UNSET, "[??? 0x00000000-0x0000000f flags 0x20000000]",
		 "[??? 0x00000000-0x0000000f flags 0x20000000]"},
		// The longest text: wide numbers in every field.
		{0xffffffffffff0000, 0xffffffffffffffff,
		 RESF_MEM | RESF_MEM_64 | RESF_PREFETCH | RESF_WINDOW | RESF_DISABLED,
		 "[mem 0xffffffffffff0000-0xffffffffffffffff 64bit pref window disabled]",
		 "[mem 0xffffffffffff0000-0xffffffffffffffff flags 0x10302200]"},
	};
	for (const auto &c : cases) {
		struct resource res = {};
		res.start = c.start;
		res.end = c.end;
		res.flags = c.flags;
		EXPECT_EQ(kernel_format("%pR", &res), c.decoded);
		EXPECT_EQ(kernel_format("%pr", &res), c.raw);
	}
	struct resource mem = {};
	mem.start = 0x1000;
	mem.end = 0x1fff;
	mem.flags = RESF_MEM;
	EXPECT_EQ(kernel_format("%30pR|", &mem), "   [mem 0x00001000-0x00001fff]|");
}

TEST(PointerFormat, DirectoryEntryNames)
{
	const dentry root = {"/", &root};
	const dentry a = {"a", &root};
	const dentry b = {"b", &a};
	const dentry c = {"c", &b};
	const file f = {&c};

	EXPECT_EQ(kernel_format("%pd", &c), "c");
	EXPECT_EQ(kernel_format("%pd2", &c), "b/c");
	EXPECT_EQ(kernel_format("%pd3", &c), "a/b/c");
	EXPECT_EQ(kernel_format("%pd4", &c), "/a/b/c");
	EXPECT_EQ(kernel_format("%pd4", &a), "/a");
	EXPECT_EQ(kernel_format("%pd2", &a), "/a");
	EXPECT_EQ(kernel_format("%pd", &root), "/");
	EXPECT_EQ(kernel_format("%pd4", &root), "/");
	EXPECT_EQ(kernel_format("%pd5", &c), "c");	// only 2 to 4 select a depth
	EXPECT_EQ(kernel_format("%pD2", &f), "b/c");
	EXPECT_EQ(kernel_format("%pD", &f), "c");

	EXPECT_EQ(kernel_format("[%6pd2]", &c), "[   b/c]");
	EXPECT_EQ(kernel_format("[%-6pd2]", &c), "[b/c   ]");
	EXPECT_EQ(kernel_format("[%.2pd2]", &c), "[b/]");
	EXPECT_EQ(kernel_format("[%2pd3]", &c), "[a/b/c]");

	// Right-justifying text that the buffer cuts keeps within the buffer.
	char small[5];
	memset(small, 'x', sizeof(small));
	EXPECT_EQ(kern_snprintf(small, sizeof(small), "%10pd3", &c), 10);
	EXPECT_STREQ(small, "    ");
	EXPECT_EQ(kern_snprintf(small, sizeof(small), "%6pd3", &c), 6);
	EXPECT_STREQ(small, " a/b");
}

} // namespace
