// Probe-event arguments: the fetch-argument grammar and its errors, the
// type table (bit fields, strings, signed types), the fetches through
// registers, stack slots, symbols and dereference chains into a record,
// the output of every type, the print format, the name checks, and the
// line splitter of the definition files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kapi.h"
#include "trace_probe_kernel.h"

namespace {

// Addresses below this stand for unmapped memory: reading them faults.
constexpr unsigned long FAULT_LIMIT = 0x10000;

// Symbols the stand-in symbol table knows.
u32 probe_test_var = 0x11223344;
u32 probe_test_array[4] = {1, 2, 3, 0xdeadbeef};
bool late_symbol_loaded = false;
u64 late_symbol = 0x77;

} // namespace

// Kernel memory reads with faults disabled.
extern "C" long probe_kernel_read(void *dst, const void *src, size_t size)
{
	if (reinterpret_cast<unsigned long>(src) < FAULT_LIMIT)
		return -EFAULT;
	std::memcpy(dst, src, size);
	return 0;
}

extern "C" unsigned long kallsyms_lookup_name(const char *name)
{
	if (!std::strcmp(name, "probe_test_var"))
		return reinterpret_cast<unsigned long>(&probe_test_var);
	if (!std::strcmp(name, "probe_test_array"))
		return reinterpret_cast<unsigned long>(&probe_test_array);
	if (!std::strcmp(name, "late_symbol") && late_symbol_loaded)
		return reinterpret_cast<unsigned long>(&late_symbol);
	return 0;
}

// User strings: below FAULT_LIMIT faults, as for the kernel.
extern "C" long strncpy_from_user(char *dst, const char *src, long count)
{
	if (reinterpret_cast<unsigned long>(src) < FAULT_LIMIT)
		return -EFAULT;
	long i = 0;
	for (; i < count; i++) {
		dst[i] = src[i];
		if (!src[i])
			return i;
	}
	return count;
}

extern "C" long strnlen_user(const char *src, long count)
{
	if (reinterpret_cast<unsigned long>(src) < FAULT_LIMIT)
		return 0;
	long n = static_cast<long>(strnlen(src, static_cast<size_t>(count)));
	return n < count ? n + 1 : count + 1;
}

// Where offset 0 of the probed file lies in the probed mapping, as the
// user-probe hit path gives it.
unsigned long file_offset_base;

extern "C" unsigned long uprobe_file_offset_vaddr(unsigned long file_offset)
{
	return file_offset_base + file_offset;
}

namespace {

// One parsed argument, freed at the end.
struct Arg {
	probe_arg arg = {};
	ssize_t size;
	int ret;
	Arg(const char *text, bool is_return = false, bool is_kprobe = true, ssize_t start = 0) : size(start)
	{
		std::string copy = text;
		ret = traceprobe_parse_probe_arg(copy.data(), &size, &arg, is_return, is_kprobe);
	}
	~Arg() { traceprobe_free_probe_arg(&arg); }
	Arg(const Arg &) = delete;
	Arg &operator=(const Arg &) = delete;
};

TEST(ProbeFetchType, TableLookup)
{
	struct Case {
		const char *type;
		const char *want; // null: none
	};
	const Case cases[] = {
		{nullptr, "u64"},   {"u8", "u8"},	 {"s16", "s16"},	 {"string", "string"},
		{"b4@28/32", "u32"}, {"b1@0/8", "u8"},	 {"b3@2/0x10", "u16"},	 {"b4@0/64", "u64"},
		{"b4@28/24", nullptr}, {"b4@28", nullptr}, {"b4@28/", nullptr}, {"b4@28/3x", nullptr},
		{"u128", nullptr},   {"", nullptr},	 {"U8", nullptr},
	};
	for (const auto &c : cases) {
		for (const fetch_type *tbl : {kprobes_fetch_type_table, uprobes_fetch_type_table}) {
			const fetch_type *t = find_fetch_type(c.type, tbl);
			if (!c.want) {
				EXPECT_EQ(t, nullptr) << c.type;
				continue;
			}
			ASSERT_NE(t, nullptr) << (c.type ? c.type : "(none)");
			EXPECT_STREQ(t->name, c.want);
		}
	}
}

TEST(ProbeFetchType, RowsAsTheTableSays)
{
	struct Row {
		const char *name;
		size_t size;
		int is_signed;
		const char *fmt;
		const char *fmttype;
	};
	const Row rows[] = {
		{"string", 4, 1, "\\\"%s\\\"", "__data_loc char[]"}, {"string_size", 4, 0, "0x%x", "u32"},
		{"u8", 1, 0, "0x%x", "u8"},			     {"u16", 2, 0, "0x%x", "u16"},
		{"u32", 4, 0, "0x%x", "u32"},			     {"u64", 8, 0, "0x%Lx", "u64"},
		{"s8", 1, 1, "%d", "s8"},			     {"s16", 2, 1, "%d", "s16"},
		{"s32", 4, 1, "%d", "s32"},			     {"s64", 8, 1, "%Ld", "s64"},
	};
	for (const fetch_type *tbl : {kprobes_fetch_type_table, uprobes_fetch_type_table}) {
		for (size_t i = 0; i < std::size(rows); i++) {
			EXPECT_STREQ(tbl[i].name, rows[i].name);
			EXPECT_EQ(tbl[i].size, rows[i].size) << rows[i].name;
			EXPECT_EQ(tbl[i].is_signed, rows[i].is_signed) << rows[i].name;
			EXPECT_STREQ(tbl[i].fmt, rows[i].fmt);
			EXPECT_STREQ(tbl[i].fmttype, rows[i].fmttype);
		}
		EXPECT_EQ(tbl[10].name, nullptr);
		// The signed types fetch with the unsigned types' functions.
		for (int m = 0; m < FETCH_MTD_END; m++)
			EXPECT_EQ(tbl[6].fetch[m], tbl[2].fetch[m]);
		// Strings have no register, stack, return-value or bit-field fetch.
		for (int m : {FETCH_MTD_reg, FETCH_MTD_stack, FETCH_MTD_retval, FETCH_MTD_bitfield})
			EXPECT_EQ(tbl[0].fetch[m], nullptr);
	}
	// Only the kernel table reads symbols.
	EXPECT_NE(kprobes_fetch_type_table[5].fetch[FETCH_MTD_symbol], nullptr);
	EXPECT_EQ(uprobes_fetch_type_table[5].fetch[FETCH_MTD_symbol], nullptr);
	EXPECT_EQ(kprobes_fetch_type_table[5].fetch[FETCH_MTD_file_offset], nullptr);
	// Only the user table reads file offsets, strings too.
	for (int i : {0, 1, 2, 5, 9})
		EXPECT_NE(uprobes_fetch_type_table[i].fetch[FETCH_MTD_file_offset], nullptr) << i;
}

TEST(ProbeArgParse, GrammarTable)
{
	struct Case {
		const char *text;
		bool is_return;
		bool is_kprobe;
		int ret;
		const char *type; // on success
	};
	const Case cases[] = {
		{"%di", false, true, 0, "u64"},
		{"%ax:s32", false, true, 0, "s32"},
		{"%r15:u8", false, false, 0, "u8"},
		{"%xx", false, true, -EINVAL, nullptr},
		{"%", false, true, -EINVAL, nullptr},
		{"$retval", false, true, -EINVAL, nullptr},
		{"$retval", true, true, 0, "u64"},
		{"$retval:s16", true, false, 0, "s16"},
		{"$stack", false, true, 0, "u64"},
		{"$stack:u32", false, true, -EINVAL, nullptr},
		{"$stack0", false, true, 0, "u64"},
		{"$stack2048", false, true, 0, "u64"},
		{"$stack2049", false, true, -EINVAL, nullptr},
		{"$stack2049", false, false, 0, "u64"},
		{"$stack12x", false, true, -EINVAL, nullptr},
		{"$stackx", false, true, -EINVAL, nullptr},
		{"$sp", false, true, -EINVAL, nullptr},
		{"$", false, true, -EINVAL, nullptr},
		{"@0x1000", false, true, 0, "u64"},
		{"@4096:u16", false, false, 0, "u16"},
		{"@0x10zz", false, true, -EINVAL, nullptr},
		{"@+0x100", false, true, -EINVAL, nullptr},
		{"@+0x100", false, false, 0, "u64"},
		{"@+-8:s32", false, false, 0, "s32"},
		{"@+0x100:string", false, false, 0, "string"},
		{"@+zz", false, false, -EINVAL, nullptr},
		{"@+", false, false, -EINVAL, nullptr},
		{"@jiffies", false, true, 0, "u64"},
		{"@jiffies", false, false, -EINVAL, nullptr},
		{"@probe_test_var+4:u32", false, true, 0, "u32"},
		{"@probe_test_var+zz", false, true, -EINVAL, nullptr},
		{"@", false, true, -EINVAL, nullptr},
		{"@probe_test_var:string", false, true, 0, "string"},
		{"+8(%di):u32", false, true, 0, "u32"},
		{"-8(%sp)", false, true, 0, "u64"},
		{"+0(+8(%si)):string", false, true, 0, "string"},
		{"+0(@probe_test_var):u8", false, true, 0, "u8"},
		{"+0($stack3)", false, false, 0, "u64"},
		{"+8%di", false, true, -EINVAL, nullptr},
		{"+8(%di", false, true, -EINVAL, nullptr},
		{"+x(%di)", false, true, -EINVAL, nullptr},
		{"+8(%zz)", false, true, -EINVAL, nullptr},
		{"+8($retval)", false, true, -EINVAL, nullptr},
		{"%di:string", false, true, -EINVAL, nullptr},
		{"$stack3:string", false, true, -EINVAL, nullptr},
		{"di", false, true, -EINVAL, nullptr},
		{"", false, true, -EINVAL, nullptr},
		{"%di:u128", false, true, -EINVAL, nullptr},
		{"%di:b4@28/32", false, true, 0, "u32"},
		{"%di:b4@29/32", false, true, -EINVAL, nullptr},
		{"%di:b4@28/24", false, true, -EINVAL, nullptr},
		{"%di:b0@1/8", false, true, -EINVAL, nullptr},
		{"%di:b4/8", false, true, -EINVAL, nullptr},
		{"%di:b4@/8", false, true, -EINVAL, nullptr},
		{"%di:b9@0/8", false, true, -EINVAL, nullptr},
		{"%di:b64@0/64", false, true, 0, "u64"},
		{"+0(%di):b3@5/8", false, true, 0, "u8"},
	};
	for (const auto &c : cases) {
		Arg a(c.text, c.is_return, c.is_kprobe);
		EXPECT_EQ(a.ret, c.ret) << c.text << (c.is_kprobe ? " (kprobe)" : " (uprobe)");
		if (!c.ret && c.type) {
			ASSERT_NE(a.arg.type, nullptr);
			EXPECT_STREQ(a.arg.type->name, c.type) << c.text;
			EXPECT_NE(a.arg.fetch.fn, nullptr) << c.text;
			EXPECT_STREQ(a.arg.comm, c.text);
			EXPECT_EQ(a.size, static_cast<ssize_t>(a.arg.type->size));
			// Strings measure themselves first.
			EXPECT_EQ(a.arg.fetch_size.fn != nullptr, !std::strcmp(c.type, "string")) << c.text;
		}
	}
}

TEST(ProbeArgParse, TextOfSixtyFourIsTooLong)
{
	std::string ok = "+0(%di):u64";
	while (ok.size() < 63)
		ok.insert(1, "0");
	Arg a63(ok.c_str());
	EXPECT_EQ(a63.ret, 0);
	std::string bad = ok;
	bad.insert(1, "0");
	Arg a64(bad.c_str());
	EXPECT_EQ(a64.ret, -ENOSPC);
	EXPECT_EQ(a64.arg.comm, nullptr);
}

TEST(ProbeArgParse, OffsetsFollowTheRunningSize)
{
	Arg a("%di:u8", false, true, 16);
	EXPECT_EQ(a.arg.offset, 16u);
	EXPECT_EQ(a.size, 17);
	Arg b("+0(%si):string", false, true, a.size);
	EXPECT_EQ(b.arg.offset, 17u);
	EXPECT_EQ(b.size, 21);
}

// A probe of the arguments given, over a record of `header` bytes.
struct Probe {
	trace_probe *tp;
	std::vector<std::string> texts;
	explicit Probe(std::vector<std::pair<std::string, std::string>> args, bool is_return = false,
		       bool is_kprobe = true)
	{
		tp = static_cast<trace_probe *>(std::calloc(1, sizeof(trace_probe) + args.size() * sizeof(probe_arg)));
		for (auto &[name, text] : args) {
			probe_arg *parg = &tp->args[tp->nr_args];
			std::string copy = text;
			int ret = traceprobe_parse_probe_arg(copy.data(), &tp->size, parg, is_return, is_kprobe);
			EXPECT_EQ(ret, 0) << text;
			parg->name = kstrdup(name.c_str(), 0);
			tp->nr_args++;
		}
	}
	~Probe()
	{
		for (unsigned i = 0; i < tp->nr_args; i++)
			traceprobe_free_probe_arg(&tp->args[i]);
		std::free(const_cast<char *>(tp->call.print_fmt));
		std::free(tp);
	}
	// Records at the given registers and prints each argument.
	std::string record(pt_regs *regs, int header = 16)
	{
		const int dsize = __get_data_size(tp, regs);
		std::vector<u8> rec(header + tp->size + dsize, 0xaa);
		store_trace_args(header, tp, regs, rec.data() + header, dsize);
		trace_seq s;
		trace_seq_init(&s);
		for (unsigned i = 0; i < tp->nr_args; i++)
			tp->args[i].type->print(&s, tp->args[i].name, rec.data() + header + tp->args[i].offset,
						rec.data());
		return std::string(reinterpret_cast<const char *>(s.buffer), s.len);
	}
	Probe(const Probe &) = delete;
	Probe &operator=(const Probe &) = delete;
};

struct node {
	u64 pad;
	const char *name;
	u32 word;
	s8 small;
	u8 bits;
	char inline_name[8];
};
static_assert(offsetof(node, word) == 16 && offsetof(node, bits) == 21 && offsetof(node, inline_name) == 22);

TEST(ProbeArgFetch, RegistersDereferencesAndStrings)
{
	node n = {0x1111, "hello", 0xcafe, -3, 0xa5, "inline"};
	pt_regs regs = {};
	regs.di = reinterpret_cast<unsigned long>(&n);
	regs.si = reinterpret_cast<unsigned long>(&n);
	regs.ax = static_cast<unsigned long>(-2);
	Probe p({{"x", "+16(%di):u32"},
		 {"s", "+0(+8(%si)):string"},
		 {"name", "+22(%di):string"},
		 {"small", "+20(%di):s8"},
		 {"bits", "+21(%di):b4@3/8"},
		 {"top", "+16(%di):b4@28/32"},
		 {"ret", "$retval:s64"},
		 {"reg", "%di:u8"}},
		true);
	char want[256];
	std::snprintf(want, sizeof(want),
		      " x=0xcafe s=\"hello\" name=\"inline\" small=-3 bits=0x4 top=0x0 ret=-2 reg=0x%x",
		      static_cast<unsigned>(regs.di & 0xff));
	EXPECT_EQ(p.record(&regs), want);
	n.word = 0xb000cafe;
	n.bits = 0x78; // bits 3 to 6: 1111
	std::snprintf(want, sizeof(want),
		      " x=0xb000cafe s=\"hello\" name=\"inline\" small=-3 bits=0xf top=0xb ret=-2 reg=0x%x",
		      static_cast<unsigned>(regs.di & 0xff));
	EXPECT_EQ(p.record(&regs), want);
}

TEST(ProbeArgFetch, FaultsGiveZeroAndEmptyStrings)
{
	node n = {0, reinterpret_cast<const char *>(0x100), 0, 0, 0, ""};
	pt_regs regs = {};
	regs.di = reinterpret_cast<unsigned long>(&n);
	regs.si = 0x200; // unmapped
	Probe p({{"bad", "+0(+8(%di)):string"}, {"nul", "+0(%si):string"}, {"zero", "+8(%si):u32"},
		 {"base0", "+0(+0(%di)):string"}, {"v", "+0(%si):u64"}});
	EXPECT_EQ(p.record(&regs), " bad=(fault) nul=(fault) zero=0x0 base0=(fault) v=0x0");
}

TEST(ProbeArgFetch, StringsEndInsideTheirRoomAndLocateFromTheRecord)
{
	const char text[] = "a string of some length";
	pt_regs regs = {};
	regs.di = reinterpret_cast<unsigned long>(text);
	regs.si = reinterpret_cast<unsigned long>("");
	Probe p({{"a", "+0(%di):string"}, {"n", "%di:u32"}, {"b", "+0(%si):string"}, {"c", "+2(%di):string"}});
	EXPECT_EQ(__get_data_size(p.tp, &regs), static_cast<int>(sizeof(text) + 1 + sizeof(text) - 2));
	const int header = 24;
	const int dsize = __get_data_size(p.tp, &regs);
	std::vector<u8> rec(header + p.tp->size + dsize);
	store_trace_args(header, p.tp, &regs, rec.data() + header, dsize);
	u32 loc_a, loc_b, loc_c;
	std::memcpy(&loc_a, rec.data() + header + p.tp->args[0].offset, 4);
	std::memcpy(&loc_b, rec.data() + header + p.tp->args[2].offset, 4);
	std::memcpy(&loc_c, rec.data() + header + p.tp->args[3].offset, 4);
	// Each location is counted from the record's start; texts follow the
	// fixed area in argument order.
	EXPECT_EQ(loc_a, make_data_rloc(sizeof(text), header + p.tp->size));
	EXPECT_EQ(loc_b, make_data_rloc(1, header + p.tp->size + sizeof(text)));
	EXPECT_EQ(loc_c, make_data_rloc(sizeof(text) - 2, header + p.tp->size + sizeof(text) + 1));
	EXPECT_STREQ(reinterpret_cast<const char *>(rec.data() + (loc_c & 0xffff)), text + 2);

	// Less room than the string: cut, still ending in a NUL.
	std::vector<u8> small(header + p.tp->size + 8);
	store_trace_args(header, p.tp, &regs, small.data() + header, 8);
	std::memcpy(&loc_a, small.data() + header + p.tp->args[0].offset, 4);
	EXPECT_EQ(loc_a >> 16, 8u);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(small.data() + (loc_a & 0xffff))), "a strin");
	std::memcpy(&loc_b, small.data() + header + p.tp->args[2].offset, 4);
	EXPECT_EQ(loc_b >> 16, 0u); // no room left
}

TEST(ProbeArgFetch, UserStringsCutInsideTheirRoom)
{
	const char text[] = "user text";
	pt_regs regs = {};
	regs.di = reinterpret_cast<unsigned long>(text);
	regs.si = 0x300;
	Probe p({{"t", "+0(%di):string"}, {"f", "+0(%si):string"}, {"w", "+1(%di):u8"}}, false, false);
	EXPECT_EQ(p.record(&regs), " t=\"user text\" f=(fault) w=0x73");
	std::vector<u8> rec(16 + p.tp->size + 4);
	store_trace_args(16, p.tp, &regs, rec.data() + 16, 4);
	u32 loc;
	std::memcpy(&loc, rec.data() + 16 + p.tp->args[0].offset, 4);
	EXPECT_EQ(loc >> 16, 4u);
	EXPECT_STREQ(reinterpret_cast<const char *>(rec.data() + (loc & 0xffff)), "use");
}

TEST(ProbeArgFetch, FileOffsetsReadTheProbedMapping)
{
	static const char mapping[] = "\x11\x22\x33\x44hello";
	pt_regs regs = {};
	Probe p({{"w", "@+0x1000:u16"}, {"s", "@+0x1004:string"}, {"b", "@+0x1001:b4@4/8"}}, false, false);
	file_offset_base = reinterpret_cast<unsigned long>(mapping) - 0x1000;
	EXPECT_EQ(p.record(&regs), " w=0x2211 s=\"hello\" b=0x2");
	// A negative offset lies before the place of offset 0.
	Probe back({{"n", "@+-4:u32"}}, false, false);
	file_offset_base = reinterpret_cast<unsigned long>(mapping) + 4;
	EXPECT_EQ(back.record(&regs), " n=0x44332211");
	file_offset_base = 0;
}

TEST(ProbeArgFetch, StackSlotsStayInTheirStack)
{
	// A kernel stack: 16 KiB aligned to its size.
	void *stack = std::aligned_alloc(16384, 16384);
	auto *words = static_cast<unsigned long *>(stack);
	for (unsigned i = 0; i < 2048; i++)
		words[i] = 1000 + i;
	pt_regs regs = {};
	regs.sp = reinterpret_cast<unsigned long>(&words[2040]);
	Probe p({{"s0", "$stack0"}, {"s7", "$stack7"}, {"s8", "$stack8"}, {"sp", "$stack"}});
	char want[128];
	std::snprintf(want, sizeof(want), " s0=0x%x s7=0x%x s8=0x0 sp=0x%lx", 1000 + 2040, 1000 + 2047, regs.sp);
	EXPECT_EQ(p.record(&regs), want);
	std::free(stack);
}

TEST(ProbeArgFetch, SymbolsResolveAgainWhenUpdated)
{
	late_symbol_loaded = false;
	late_symbol = reinterpret_cast<u64>(&probe_test_array);
	pt_regs regs = {};
	// A symbol of a module not loaded yet reads 0 until it is resolved
	// again, also at the end of a dereference chain and inside a bit field.
	Probe p({{"v", "@probe_test_var:u32"}, {"a", "@probe_test_array+12:u32"}, {"late", "@late_symbol:u8"},
		 {"bits", "@probe_test_var:b8@8/32"}, {"d", "+12(@late_symbol):u32"},
		 {"lb", "@late_symbol:b4@4/8"}});
	EXPECT_EQ(p.record(&regs), " v=0x11223344 a=0xdeadbeef late=0x0 bits=0x33 d=0x0 lb=0x0");
	late_symbol_loaded = true;
	EXPECT_EQ(p.record(&regs), " v=0x11223344 a=0xdeadbeef late=0x0 bits=0x33 d=0x0 lb=0x0");
	for (unsigned i = 0; i < p.tp->nr_args; i++)
		traceprobe_update_arg(&p.tp->args[i]);
	char want[128];
	std::snprintf(want, sizeof(want), " v=0x11223344 a=0xdeadbeef late=0x%x bits=0x33 d=0xdeadbeef lb=0x%x",
		      static_cast<unsigned>(late_symbol & 0xff), static_cast<unsigned>((late_symbol >> 4) & 0xf));
	EXPECT_EQ(p.record(&regs), want);
	late_symbol_loaded = false;
}

TEST(ProbeArgOutput, EveryTypePrints)
{
	trace_seq s;
	trace_seq_init(&s);
	u8 u8v = 0xfe;
	u16 u16v = 0xfffe;
	u32 u32v = 0xfffffffe;
	u64 u64v = 0xfffffffffffffffeull;
	s8 s8v = -2;
	s16 s16v = -300;
	s32 s32v = -70000;
	s64 s64v = -5000000000ll;
	print_type_u8(&s, "a", &u8v, nullptr);
	print_type_u16(&s, "b", &u16v, nullptr);
	print_type_u32(&s, "c", &u32v, nullptr);
	print_type_u64(&s, "d", &u64v, nullptr);
	print_type_s8(&s, "e", &s8v, nullptr);
	print_type_s16(&s, "f", &s16v, nullptr);
	print_type_s32(&s, "g", &s32v, nullptr);
	print_type_s64(&s, "h", &s64v, nullptr);
	char rec[16] = {};
	u32 loc = make_data_rloc(3, 8);
	std::memcpy(rec, &loc, 4);
	std::memcpy(rec + 8, "ok", 3);
	print_type_string(&s, "i", rec, rec);
	loc = make_data_rloc(0, 8);
	std::memcpy(rec, &loc, 4);
	print_type_string(&s, "j", rec, rec);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.buffer), s.len),
		  " a=0xfe b=0xfffe c=0xfffffffe d=0xfffffffffffffffe e=-2 f=-300 g=-70000 h=-5000000000 i=\"ok\""
		  " j=(fault)");
}

TEST(ProbePrintFormat, EntryAndReturnProbes)
{
	Probe entry({{"a", "%di"}, {"name", "+0(%si):string"}, {"c", "%dx:s32"}});
	ASSERT_EQ(set_print_fmt(entry.tp, false), 0);
	EXPECT_STREQ(entry.tp->call.print_fmt,
		     "\"(%lx) a=0x%Lx name=\\\"%s\\\" c=%d\", REC->__probe_ip, REC->a, __get_str(name), REC->c");
	EXPECT_EQ(__set_print_fmt(entry.tp, nullptr, 0, false),
		  static_cast<int>(std::strlen(entry.tp->call.print_fmt)));
	Probe ret({{"arg1", "$retval"}}, true);
	ASSERT_EQ(set_print_fmt(ret.tp, true), 0);
	EXPECT_STREQ(ret.tp->call.print_fmt,
		     "\"(%lx <- %lx) arg1=0x%Lx\", REC->__probe_func, REC->__probe_ret_ip, REC->arg1");
	Probe none({});
	ASSERT_EQ(set_print_fmt(none.tp, false), 0);
	EXPECT_STREQ(none.tp->call.print_fmt, "\"(%lx)\", REC->__probe_ip");
}

TEST(ProbeNames, GoodNamesAndConflicts)
{
	const std::pair<const char *, bool> names[] = {
		{"a", true},  {"_x9", true},  {"myprobe", true}, {"A_b_C", true}, {"9a", false},
		{"", false},  {"a-b", false}, {"a.b", false},	 {"a:b", false},  {"a b", false},
		{"_", true},
	};
	for (auto [name, good] : names)
		EXPECT_EQ(is_good_name(name), good) << name;

	probe_arg args[2] = {};
	args[0].name = "dfd";
	args[1].name = "filename";
	for (const char *reserved : {"common_type", "common_flags", "common_preempt_count", "common_pid",
				     "common_tgid", "__probe_ip", "__probe_ret_ip", "__probe_func"})
		EXPECT_TRUE(traceprobe_conflict_field_name(reserved, args, 0)) << reserved;
	EXPECT_TRUE(traceprobe_conflict_field_name("filename", args, 2));
	EXPECT_FALSE(traceprobe_conflict_field_name("filename", args, 1));
	EXPECT_FALSE(traceprobe_conflict_field_name("common", args, 2));
}

TEST(ProbeNames, SymbolAndOffset)
{
	char a[] = "do_sys_open+0x10";
	unsigned long off = 1;
	EXPECT_EQ(traceprobe_split_symbol_offset(a, &off), 0);
	EXPECT_STREQ(a, "do_sys_open");
	EXPECT_EQ(off, 16u);
	char b[] = "mod:func";
	EXPECT_EQ(traceprobe_split_symbol_offset(b, &off), 0);
	EXPECT_EQ(off, 0u);
	EXPECT_STREQ(b, "mod:func");
	char c[] = "func+zz";
	EXPECT_EQ(traceprobe_split_symbol_offset(c, &off), -EINVAL);
	EXPECT_STREQ(c, "func+zz");
	char d[] = "func+010";
	EXPECT_EQ(traceprobe_split_symbol_offset(d, &off), 0);
	EXPECT_EQ(off, 8u);
	EXPECT_EQ(traceprobe_split_symbol_offset(d, nullptr), -EINVAL);
}

// The commands a write ran, one string of words each; a command whose
// first word is "fail" answers -EBUSY.
std::vector<std::string> commands;

int record_command(int argc, char **argv)
{
	std::string line;
	for (int i = 0; i < argc; i++)
		line += (i ? "|" : "") + std::string(argv[i]);
	commands.push_back(line);
	return std::strcmp(argv[0], "fail") ? 0 : -EBUSY;
}

ssize_t write_lines(const std::string &text)
{
	commands.clear();
	loff_t pos = 0;
	return traceprobe_probes_write(nullptr, text.data(), text.size(), &pos, record_command);
}

TEST(ProbeDefinitionWrite, LinesCommentsAndErrors)
{
	std::string text = "p:a sym x=%di\n";
	EXPECT_EQ(write_lines(text), static_cast<ssize_t>(text.size()));
	EXPECT_EQ(commands, (std::vector<std::string>{"p:a|sym|x=%di"}));
	// Without a trailing line break the whole write is one line.
	text = "r  sym\t$retval";
	EXPECT_EQ(write_lines(text), static_cast<ssize_t>(text.size()));
	EXPECT_EQ(commands, (std::vector<std::string>{"r|sym|$retval"}));
	// Comments and empty lines do nothing.
	text = "# only a comment\n\n   \np b # c d\n-:a\n";
	EXPECT_EQ(write_lines(text), static_cast<ssize_t>(text.size()));
	EXPECT_EQ(commands, (std::vector<std::string>{"p|b", "-:a"}));
	// The first error ends the write.
	EXPECT_EQ(write_lines("p one\nfail two\np three\n"), -EBUSY);
	EXPECT_EQ(commands, (std::vector<std::string>{"p|one", "fail|two"}));
	EXPECT_EQ(write_lines(""), 0);
	EXPECT_TRUE(commands.empty());
}

TEST(ProbeDefinitionWrite, LinesOf4096AreTooLong)
{
	// With its line break a line fills the 4095 bytes of one chunk.
	const std::string longest = "p " + std::string(4094 - 2, 'x');
	EXPECT_EQ(write_lines(longest + "\np next\n"), 4095 + 7);
	ASSERT_EQ(commands.size(), 2u);
	EXPECT_EQ(commands[0], "p|" + std::string(4094 - 2, 'x'));
	// Alone, without a line break, a 4095-byte line is whole.
	EXPECT_EQ(write_lines(longest + "x"), 4095);
	EXPECT_EQ(commands.size(), 1u);
	// 4096 bytes before the line break: refused, after the lines before it.
	const std::string too_long = "p " + std::string(4096 - 2, 'y');
	EXPECT_EQ(write_lines("p first\n" + too_long + "\np last\n"), -EINVAL);
	EXPECT_EQ(commands, (std::vector<std::string>{"p|first"}));
	EXPECT_EQ(write_lines(too_long), -EINVAL);
	EXPECT_TRUE(commands.empty());
}

} // namespace
