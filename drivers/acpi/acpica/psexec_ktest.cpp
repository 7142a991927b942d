// The interpreter over definition blocks the tests build: named data of
// every kind, each family of operators, control flow, fields through a
// handler of the test's own, the results' forms in the caller's buffer,
// and malformed blocks and methods, each refused with its status.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <acpi/aml_ktest_block.h>
#include <varno/completion.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "acinterp.h"

namespace {

using aml::Arg;
using aml::Local;
using aml::Op;
using aml::Str;

constexpr u32 room_size = 4096;

// Blocks of up to 4 KiB.
class TestBlock : public aml::TestBlock {
public:
	explicit TestBlock(const char *anchor) : aml::TestBlock(anchor, room_size) {}
};

acpi_status evaluate_integer(const char *path, u64 *value, struct acpi_object_list *args = nullptr)
{
	union acpi_object object;
	struct acpi_buffer buffer = {sizeof(object), &object};
	acpi_status status = acpi_evaluate_object(nullptr, path, args, &buffer);
	if (ACPI_FAILURE(status))
		return status;
	if (object.type != ACPI_TYPE_INTEGER)
		return AE_TYPE;
	*value = object.integer.value;
	return AE_OK;
}

// One method returning one expression, and what it must give.
struct expression_case {
	const char *method;
	void (*emit)(aml::Builder &b);
	u64 expect;
};

const expression_case expression_cases[] = {
	{"ADD0", [](aml::Builder &b) { b.add(40, 2); }, 42},
	{"SUB0", [](aml::Builder &b) { b.subtract(2, 3); }, ~0ull}, // wraps in 64 bits
	{"MUL0", [](aml::Builder &b) { b.multiply(6, 7); }, 42},
	{"DIV0", [](aml::Builder &b) { b.divide(85, 2); }, 42},
	{"MOD0", [](aml::Builder &b) { b.mod(47, 5); }, 2},
	{"SHL0", [](aml::Builder &b) { b.shift_left(21, 1); }, 42},
	{"SHR0", [](aml::Builder &b) { b.shift_right(84, 1); }, 42},
	{"AND0", [](aml::Builder &b) { b.and_(0xff2a, 0xff); }, 0x2a},
	{"OR00", [](aml::Builder &b) { b.or_(0x28, 0x02); }, 0x2a},
	{"XOR0", [](aml::Builder &b) { b.xor_(0xff, 0xd5); }, 0x2a},
	{"NOT0", [](aml::Builder &b) { b.not_(0); }, ~0ull},
	{"NAND", [](aml::Builder &b) { b.binary(Op::Nand, 0xff, 0x0f); }, ~0x0full},
	{"NOR0", [](aml::Builder &b) { b.binary(Op::Nor, 0xf0, 0x0f); }, ~0xffull},
	{"FSLB", [](aml::Builder &b) { b.op(Op::FindSetLeftBit), b.put(0x30), b.put(aml::Null); }, 6},
	{"FSRB", [](aml::Builder &b) { b.op(Op::FindSetRightBit), b.put(0x30), b.put(aml::Null); }, 5},
	{"FSR0", [](aml::Builder &b) { b.op(Op::FindSetRightBit), b.put(0), b.put(aml::Null); }, 0},
	{"LEQ0", [](aml::Builder &b) { b.lequal(3, 3); }, ~0ull},
	{"LGT0", [](aml::Builder &b) { b.lgreater(3, 4); }, 0},
	{"LLT0", [](aml::Builder &b) { b.lless(3, 4); }, ~0ull},
	{"LNE0", [](aml::Builder &b) { b.lnot([&] { b.lequal(3, 4); }); }, ~0ull},
	{"LAN0", [](aml::Builder &b) { b.land(1, 0); }, 0},
	{"LOR0", [](aml::Builder &b) { b.lor(0, 5); }, ~0ull},
	{"STRE", [](aml::Builder &b) { b.lequal(Str{"abc"}, Str{"abc"}); }, ~0ull},
	{"STRL", [](aml::Builder &b) { b.lless(Str{"abc"}, Str{"abd"}); }, ~0ull},
	// A string compared with an integer is converted from hexadecimal.
	{"CNV0", [](aml::Builder &b) { b.lequal(0x1f, Str{"1F"}); }, ~0ull},
	{"TOI0", [](aml::Builder &b) { b.op(Op::ToInteger), b.put(Str{"0x2A"}), b.put(aml::Null); }, 42},
	{"TOI1", [](aml::Builder &b) { b.op(Op::ToInteger), b.put(Str{"42"}), b.put(aml::Null); }, 42},
	{"SIZ0", [](aml::Builder &b) { b.size_of("STR0"); }, 5},
	{"SIZ1", [](aml::Builder &b) { b.size_of("PKG0"); }, 3},
	{"IDX0", [](aml::Builder &b) { b.deref_of([&] { b.index("PKG0", 1); }); }, 0x1234},
	{"IDX1", [](aml::Builder &b) { b.deref_of([&] { b.index("BUF0", 2); }); }, 0x33},
	{"TYP0", [](aml::Builder &b) { b.op(Op::ObjectType), b.put("PKG0"); }, ACPI_TYPE_PACKAGE},
	{"TYP1", [](aml::Builder &b) { b.op(Op::ObjectType), b.put("\\AMLA"); }, ACPI_TYPE_DEVICE},
	{"REV0", [](aml::Builder &b) { b.lgreater([&] { b.ext(aml::ExtOp::Revision); }, 0); }, ~0ull},
	{"BCD0", [](aml::Builder &b) { b.ext(aml::ExtOp::ToBcd), b.put(1234), b.put(aml::Null); }, 0x1234},
	{"BCD1", [](aml::Builder &b) { b.ext(aml::ExtOp::FromBcd), b.put(0x1234), b.put(aml::Null); }, 1234},
	// Match: the index of the first element above 1 and below 0x2000.
	{"MAT0",
	 [](aml::Builder &b) {
		 b.op(Op::Match), b.put("PKG0"), b.byte(5), b.put(1), b.byte(3), b.put(0x2000), b.put(0);
	 },
	 1},
	{"MAT1",
	 [](aml::Builder &b) {
		 b.op(Op::Match), b.put("PKG0"), b.byte(1), b.put(99), b.byte(0), b.put(0), b.put(0);
	 },
	 ~0ull},
	{"OSI0", [](aml::Builder &b) { b.call("\\_OSI", Str{"Windows 2009"}); }, ~0ull},
	{"OSI1", [](aml::Builder &b) { b.call("\\_OSI", Str{"No Such System"}); }, 0},
	{"CND0", [](aml::Builder &b) { b.ext(aml::ExtOp::CondRefOf), b.put("PKG0"), b.put(aml::Null); }, ~0ull},
	{"CND1", [](aml::Builder &b) { b.ext(aml::ExtOp::CondRefOf), b.put("NONE"), b.put(aml::Null); }, 0},
	// A name resolved upward from the method's scope: INT0 is in \AMLA.
	{"UPW0", [](aml::Builder &b) { b.add("INT0", 0); }, 7},
	{"CAL0", [](aml::Builder &b) { b.call("TWIC", 21); }, 42},
	// Store and CopyObject give the value they store.
	{"STO0", [](aml::Builder &b) { b.add([&] { b.store(40, Local{0}); }, 2); }, 42},
	{"STO1", [](aml::Builder &b) { b.lequal(0x1f, [&] { b.store(Str{"1F"}, Local{1}); }); }, ~0ull},
	{"CPY0", [](aml::Builder &b) { b.add([&] { b.op(Op::CopyObject), b.put(41), b.put(Local{2}); }, 1); }, 42},
};

void emit_data_names(aml::Builder &b)
{
	b.name("INT0", 7);
	b.name("STR0", Str{"hello"});
	b.name("BUF0", [&] {
		b.buffer_of([&] {
			constexpr u8 bytes[] = {0x11, 0x22, 0x33, 0x44};
			b.bytes(bytes, sizeof(bytes));
		});
	});
	b.name_package("PKG0", [&] {
		b.integer(1);
		b.integer(0x1234);
		b.package([&] { b.string("inner"); });
	});
	b.method("TWIC", 1, false, [&] { b.ret([&] { b.multiply(Arg{0}, 2); }); });
}

KTEST(acpi_aml, expressions_of_every_family_give_their_values)
{
	TestBlock block("\\AMLA");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLA", [&] {
		emit_data_names(b);
		for (const expression_case &c : expression_cases)
			b.method(c.method, 0, false, [&] { b.ret([&] { c.emit(b); }); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	for (const expression_case &c : expression_cases) {
		char path[16] = "\\AMLA.";
		strcat(path, c.method);
		u64 value = 0x5555;
		const acpi_status status = evaluate_integer(path, &value);
		KT_EXPECT_EQ(status, AE_OK);
		if (status == AE_OK && value != c.expect)
			printk(KERN_ERR "ktest: %s gave 0x%llx, not 0x%llx\n", c.method,
			       static_cast<unsigned long long>(value), static_cast<unsigned long long>(c.expect));
		KT_EXPECT_EQ(value, c.expect);
	}
}

KTEST(acpi_aml, named_data_come_back_in_the_callers_buffer)
{
	TestBlock block("\\AMLB");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLB", [&] {
		emit_data_names(b);
		b.name("QW00", static_cast<u64>(0x123456789abcdef0ull));
		b.name_package("REFS", [&] { b.path("\\AMLB"); b.path("INT0"); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);

	u64 value = 0;
	KT_EXPECT_EQ(evaluate_integer("\\AMLB.QW00", &value), AE_OK);
	KT_EXPECT_EQ(value, 0x123456789abcdef0ull);

	// A fixed buffer too small says how much is needed.
	union acpi_object small;
	struct acpi_buffer fixed = {sizeof(small), &small};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLB.STR0", nullptr, &fixed), AE_BUFFER_OVERFLOW);
	KT_EXPECT(fixed.length > sizeof(small));

	struct acpi_buffer text = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLB.STR0", nullptr, &text), AE_OK);
	auto *s = static_cast<union acpi_object *>(text.pointer);
	KT_EXPECT_EQ(s->type, ACPI_TYPE_STRING);
	KT_EXPECT_EQ(s->string.length, 5u);
	KT_EXPECT_STREQ(s->string.pointer, "hello");
	kfree(text.pointer);

	struct acpi_buffer bytes = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLB.BUF0", nullptr, &bytes), AE_OK);
	auto *buf = static_cast<union acpi_object *>(bytes.pointer);
	KT_EXPECT_EQ(buf->type, ACPI_TYPE_BUFFER);
	KT_EXPECT_EQ(buf->buffer.length, 4u);
	KT_EXPECT_EQ(buf->buffer.pointer[3], 0x44);
	kfree(bytes.pointer);

	struct acpi_buffer package = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLB.PKG0", nullptr, &package), AE_OK);
	auto *p = static_cast<union acpi_object *>(package.pointer);
	KT_ASSERT_EQ(p->type, ACPI_TYPE_PACKAGE);
	KT_ASSERT_EQ(p->package.count, 3u);
	KT_EXPECT_EQ(p->package.elements[1].integer.value, 0x1234u);
	KT_ASSERT_EQ(p->package.elements[2].type, ACPI_TYPE_PACKAGE);
	KT_EXPECT_STREQ(p->package.elements[2].package.elements[0].string.pointer, "inner");
	kfree(package.pointer);

	// Names in a package are references to their nodes.
	struct acpi_buffer refs = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLB.REFS", nullptr, &refs), AE_OK);
	auto *r = static_cast<union acpi_object *>(refs.pointer);
	acpi_handle device = nullptr, integer = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLB", &device), AE_OK);
	KT_ASSERT_EQ(acpi_get_handle(device, "INT0", &integer), AE_OK);
	KT_ASSERT_EQ(r->package.count, 2u);
	KT_EXPECT_EQ(r->package.elements[0].type, ACPI_TYPE_LOCAL_REFERENCE);
	KT_EXPECT(r->package.elements[0].reference.handle == device);
	KT_EXPECT_EQ(r->package.elements[0].reference.actual_type, ACPI_TYPE_DEVICE);
	KT_EXPECT(r->package.elements[1].reference.handle == integer);
	kfree(refs.pointer);
}

KTEST(acpi_aml, control_flow_locals_and_packages_at_run_time)
{
	TestBlock block("\\AMLC");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLC", [&] {
		// Sum of 0..9 skipping 5, stopping at 8: 0+1+2+3+4+6+7 = 23.
		b.method("LOOP", 0, false, [&] {
			b.store(0, Local{0});
			b.store(0, Local{1});
			b.while_([&] { b.lless(Local{0}, 10); }, [&] {
				b.if_([&] { b.lequal(Local{0}, 8); }, [&] { b.break_(); });
				b.if_([&] { b.lequal(Local{0}, 5); }, [&] {
					b.increment(Local{0});
					b.continue_();
				});
				b.add(Local{1}, Local{0}, Local{1});
				b.increment(Local{0});
			});
			b.ret(Local{1});
		});
		b.method("ELSE", 1, false, [&] {
			b.if_([&] { b.lequal(Arg{0}, 1); }, [&] { b.ret(10); });
			b.else_([&] { b.ret(20); });
		});
		// A package built at run time, an element replaced through Index.
		b.method("PKGR", 0, false, [&] {
			b.store([&] { b.package([&] { b.integer(1); b.integer(2); b.integer(3); }); }, Local{0});
			b.store(40, [&] { b.index(Local{0}, 1); });
			b.ret([&] { b.add([&] { b.deref_of([&] { b.index(Local{0}, 1); }); }, 2); });
		});
		// Recursion within the bound: factorial.
		b.method("FACT", 1, false, [&] {
			b.if_([&] { b.lless(Arg{0}, 2); }, [&] { b.ret(1); });
			b.ret([&] { b.multiply(Arg{0}, [&] { b.call("FACT", [&] { b.subtract(Arg{0}, 1); }); }); });
		});
		b.method("SERI", 0, true, [&] { b.ret(5); });
		// Names a method makes go when it returns: a second call works.
		b.method("TEMP", 0, false, [&] {
			b.name("TMP0", 9);
			b.ret("TMP0");
		});
		b.method("CATS", 0, false, [&] { b.ret([&] { b.concat(Str{"ab"}, Str{"cd"}); }); });
		b.method("MIDS", 0, false, [&] {
			b.ret([&] { b.op(Op::Mid), b.put(Str{"abcdef"}), b.put(2), b.put(3), b.put(aml::Null); });
		});
		b.method("HEXS", 0, false, [&] { b.ret([&] { b.op(Op::ToHexString), b.put(0x2a), b.put(aml::Null); }); });
		b.method("DECS", 0, false, [&] { b.ret([&] { b.op(Op::ToDecimalString), b.put(42), b.put(aml::Null); }); });
		b.method("MTXE", 0, false, [&] {
			b.store([&] { b.acquire("MTX0", 0xffff); }, Local{0});
			b.release("MTX0");
			// An event never signalled times out: Wait gives True.
			b.ret([&] {
				b.ext(aml::ExtOp::Wait), b.put("EVT0"), b.put(1);
			});
		});
		b.mutex("MTX0", 0);
		b.event("EVT0");
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	u64 v = 0;
	KT_EXPECT_EQ(evaluate_integer("\\AMLC.LOOP", &v), AE_OK);
	KT_EXPECT_EQ(v, 23u);
	union acpi_object arg;
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = 1;
	struct acpi_object_list args = {1, &arg};
	KT_EXPECT_EQ(evaluate_integer("\\AMLC.ELSE", &v, &args), AE_OK);
	KT_EXPECT_EQ(v, 10u);
	arg.integer.value = 2;
	KT_EXPECT_EQ(evaluate_integer("\\AMLC.ELSE", &v, &args), AE_OK);
	KT_EXPECT_EQ(v, 20u);
	KT_EXPECT_EQ(evaluate_integer("\\AMLC.PKGR", &v), AE_OK);
	KT_EXPECT_EQ(v, 42u);
	arg.integer.value = 10;
	KT_EXPECT_EQ(evaluate_integer("\\AMLC.FACT", &v, &args), AE_OK);
	KT_EXPECT_EQ(v, 3628800u);
	KT_EXPECT_EQ(evaluate_integer("\\AMLC.SERI", &v), AE_OK);
	KT_EXPECT_EQ(v, 5u);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(evaluate_integer("\\AMLC.TEMP", &v), AE_OK);
		KT_EXPECT_EQ(v, 9u);
	}
	acpi_handle gone = nullptr;
	KT_EXPECT_EQ(acpi_get_handle(nullptr, "\\AMLC.TEMP.TMP0", &gone), AE_NOT_FOUND);
	struct {
		const char *path;
		const char *text;
	} strings[] = {{"\\AMLC.CATS", "abcd"}, {"\\AMLC.MIDS", "cde"}, {"\\AMLC.HEXS", "000000000000002A"},
		       {"\\AMLC.DECS", "42"}};
	for (const auto &c : strings) {
		struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
		KT_ASSERT_EQ(acpi_evaluate_object(nullptr, c.path, nullptr, &out), AE_OK);
		auto *o = static_cast<union acpi_object *>(out.pointer);
		KT_EXPECT_EQ(o->type, ACPI_TYPE_STRING);
		if (o->type == ACPI_TYPE_STRING)
			KT_EXPECT_STREQ(o->string.pointer, c.text);
		kfree(out.pointer);
	}
	KT_EXPECT_EQ(evaluate_integer("\\AMLC.MTXE", &v), AE_OK);
	KT_EXPECT_EQ(v, ~0ull);
}

// A register file of the test's own behind an address space no firmware
// uses, counting the accesses.
struct test_space {
	u8 bytes[16];
	u32 reads;
	u32 writes;
	u32 last_bit_width;
};
constexpr u8 test_space_id = 0x85;

acpi_status test_space_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value,
			       void *handler_context, void *)
{
	auto *space = static_cast<test_space *>(handler_context);
	space->last_bit_width = bit_width;
	const u32 bytes = bit_width / 8;
	if (address + bytes > sizeof(space->bytes))
		return AE_BAD_ADDRESS;
	if (function == ACPI_READ) {
		space->reads++;
		*value = 0;
		for (u32 i = 0; i < bytes; i++)
			*value |= static_cast<u64>(space->bytes[address + i]) << (8 * i);
	} else {
		space->writes++;
		for (u32 i = 0; i < bytes; i++)
			space->bytes[address + i] = static_cast<u8>(*value >> (8 * i));
	}
	return AE_OK;
}

KTEST(acpi_aml, fields_read_and_write_through_the_region_handler)
{
	TestBlock block("\\AMLD");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLD", [&] {
		b.operation_region("REG0", static_cast<aml::Space>(test_space_id), 0, 16);
		// Bits 4-11 of the first word, preserved around them.
		b.field("REG0", 0x02 /* WordAcc, NoLock, Preserve */, [&] {
			b.field_skip(4);
			b.field_unit("MID0", 8);
		});
		b.field("REG0", 0x01 /* ByteAcc */, [&] {
			b.field_skip(8 * 4);
			b.field_unit("IDXR", 8);
			b.field_unit("DATR", 8);
			b.field_unit("BNKS", 8);
		});
		b.index_field("IDXR", "DATR", 0x01, [&] {
			b.field_skip(8 * 2);
			b.field_unit("IDX2", 8);
		});
		b.bank_field("REG0", "BNKS", 3, 0x01, [&] {
			b.field_skip(8 * 8);
			b.field_unit("BNK8", 8);
		});
		b.method("RMID", 0, false, [&] { b.ret("MID0"); });
		b.method("WMID", 1, false, [&] { b.store(Arg{0}, "MID0"); });
		b.method("WIDX", 1, false, [&] { b.store(Arg{0}, "IDX2"); });
		b.method("WBNK", 1, false, [&] { b.store(Arg{0}, "BNK8"); });
		// A buffer field over a run-time buffer.
		b.method("BFLD", 0, false, [&] {
			b.name("BUF1", [&] { b.buffer_of([&] { b.dword(0); b.dword(0); }); });
			b.create_dword_field("BUF1", 4, "DW01");
			b.store(0x11223344, "DW01");
			b.ret([&] { b.deref_of([&] { b.index("BUF1", 5); }); });
		});
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	acpi_handle device = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLD", &device), AE_OK);
	test_space space{};
	space.bytes[0] = 0x0f;
	space.bytes[1] = 0xf0;
	KT_ASSERT_EQ(acpi_install_address_space_handler(device, test_space_id, test_space_handler, nullptr, &space),
		     AE_OK);
	u64 v = 0;
	KT_EXPECT_EQ(evaluate_integer("\\AMLD.RMID", &v), AE_OK);
	KT_EXPECT_EQ(v, 0x00u);
	union acpi_object arg;
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = 0xa5;
	struct acpi_object_list args = {1, &arg};
	KT_EXPECT_EQ(acpi_evaluate_object(device, "WMID", &args, nullptr), AE_OK);
	// The bits outside the field kept their values.
	KT_EXPECT_EQ(space.bytes[0], 0x5f);
	KT_EXPECT_EQ(space.bytes[1], 0xfa);
	KT_EXPECT_EQ(evaluate_integer("\\AMLD.RMID", &v), AE_OK);
	KT_EXPECT_EQ(v, 0xa5u);
	// The index field writes the offset to the index register, then data.
	arg.integer.value = 0x77;
	KT_EXPECT_EQ(acpi_evaluate_object(device, "WIDX", &args, nullptr), AE_OK);
	KT_EXPECT_EQ(space.bytes[4], 2);
	KT_EXPECT_EQ(space.bytes[5], 0x77);
	// The bank field selects its bank before the access.
	arg.integer.value = 0x99;
	KT_EXPECT_EQ(acpi_evaluate_object(device, "WBNK", &args, nullptr), AE_OK);
	KT_EXPECT_EQ(space.bytes[6], 3);
	KT_EXPECT_EQ(space.bytes[8], 0x99);
	KT_EXPECT(space.reads > 0 && space.writes > 0);
	KT_EXPECT_EQ(evaluate_integer("\\AMLD.BFLD", &v), AE_OK);
	KT_EXPECT_EQ(v, 0x33u);
	KT_EXPECT_EQ(acpi_remove_address_space_handler(device, test_space_id, test_space_handler), AE_OK);
}

// AccessAs and ExtendedAccessAs in a field list set the access width of
// the units after them.
KTEST(acpi_aml, access_as_and_extended_access_as_set_the_width)
{
	TestBlock block("\\AMLW");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLW", [&] {
		b.operation_region("REG1", static_cast<aml::Space>(test_space_id), 0, 16);
		b.field("REG1", 0x01 /* ByteAcc */, [&] {
			b.field_access(0x03 /* DWordAcc */);
			b.field_unit("DWF0", 32);
			// ExtendedAccessAs: the type, the attribute, a length.
			b.byte(0x03);
			b.byte(0x02 /* WordAcc */);
			b.byte(0x0b);
			b.byte(0x00);
			b.field_unit("WDF0", 16);
		});
		b.method("RDWF", 0, false, [&] { b.ret("DWF0"); });
		b.method("RWDF", 0, false, [&] { b.ret("WDF0"); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	acpi_handle device = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLW", &device), AE_OK);
	test_space space{};
	for (u8 i = 0; i < sizeof(space.bytes); i++)
		space.bytes[i] = static_cast<u8>(0x10 + i);
	KT_ASSERT_EQ(acpi_install_address_space_handler(device, test_space_id, test_space_handler, nullptr, &space),
		     AE_OK);
	u64 v = 0;
	KT_EXPECT_EQ(evaluate_integer("\\AMLW.RDWF", &v), AE_OK);
	KT_EXPECT_EQ(v, 0x13121110u);
	KT_EXPECT_EQ(space.last_bit_width, 32u);
	KT_EXPECT_EQ(evaluate_integer("\\AMLW.RWDF", &v), AE_OK);
	KT_EXPECT_EQ(v, 0x1514u);
	KT_EXPECT_EQ(space.last_bit_width, 16u);
	KT_EXPECT_EQ(acpi_remove_address_space_handler(device, test_space_id, test_space_handler), AE_OK);
}

// Faults of a method: each stops it with its status, and the namespace
// stays usable.
struct fault_case {
	const char *method;
	void (*emit)(aml::Builder &b);
	acpi_status expect;
};

const fault_case fault_cases[] = {
	{"RUNA", [](aml::Builder &b) { b.while_([&] { b.put(1); }, [&] { b.noop(); }); }, AE_AML_INFINITE_LOOP},
	{"DEEP", [](aml::Builder &b) { b.call("DEEP"); }, AE_AML_METHOD_LIMIT},
	{"IDXO", [](aml::Builder &b) { b.ret([&] { b.index("PKG0", 3); }); }, AE_AML_PACKAGE_LIMIT},
	{"BIDX", [](aml::Builder &b) { b.ret([&] { b.index("BUF0", 4); }); }, AE_AML_BUFFER_LIMIT},
	{"DIV0", [](aml::Builder &b) { b.ret([&] { b.divide(1, 0); }); }, AE_AML_DIVIDE_BY_ZERO},
	{"UNLO", [](aml::Builder &b) { b.ret(Local{3}); }, AE_AML_UNINITIALIZED_LOCAL},
	{"NONE", [](aml::Builder &b) { b.ret("ZZZZ"); }, AE_NOT_FOUND},
	{"BRK0", [](aml::Builder &b) { b.break_(); }, AE_AML_NO_WHILE},
	{"FLD0", [](aml::Builder &b) { b.create_dword_field("BUF0", 2, "DWXX"); }, AE_AML_BUFFER_LIMIT},
	// Indexes whose bit offset wraps 64 bits, and a length that wraps the sum.
	{"FLDW", [](aml::Builder &b) { b.create_dword_field("BUF0", 0x2000000000000000ull, "DWXW"); }, AE_AML_BUFFER_LIMIT},
	{"FLDS", [](aml::Builder &b) { b.ext(aml::ExtOp::CreateField), b.put("BUF0"), b.put(0x10), b.put(0xfffffffffffffff8ull), b.name_string("FLXS"); }, AE_AML_BUFFER_LIMIT},
	{"BADO", [](aml::Builder &b) { b.byte(0x5b); b.byte(0xee); }, AE_AML_BAD_OPCODE},
	{"TRNC", [](aml::Builder &b) { b.byte(0x0c); b.byte(0x01); }, AE_AML_NO_OPERAND},
	// RefOf of a constant, handed on as an argument.
	{"REFV", [](aml::Builder &b) { b.ret([&] { b.call("TWIC", [&] { b.op(Op::RefOf), b.put(0x55); }); }); }, AE_AML_OPERAND_TYPE},
};

KTEST(acpi_aml, faults_of_methods_are_refused_with_their_status)
{
	TestBlock block("\\AMLE");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLE", [&] {
		emit_data_names(b);
		for (const fault_case &c : fault_cases)
			b.method(c.method, 0, false, [&] { c.emit(b); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	// Without slack an uninitialised local is a fault, not a zero.
	const u8 slack_was = acpi_gbl_enable_interpreter_slack;
	acpi_gbl_enable_interpreter_slack = 0;
	for (const fault_case &c : fault_cases) {
		char path[16] = "\\AMLE.";
		strcat(path, c.method);
		const acpi_status status = acpi_evaluate_object(nullptr, path, nullptr, nullptr);
		if (status != c.expect)
			printk(KERN_ERR "ktest: %s gave %s\n", c.method, acpi_format_exception(status));
		KT_EXPECT_EQ(status, c.expect);
	}
	acpi_gbl_enable_interpreter_slack = slack_was;
	u64 v = 0;
	KT_EXPECT_EQ(evaluate_integer("\\AMLE.INT0", &v), AE_OK);
	KT_EXPECT_EQ(v, 7u);
}

// Evaluates path with bytes of the caller's stack taken first, so that
// the recursion below starts at another place in the stack each time.
noinline acpi_status evaluate_below(const char *path, unsigned long bytes)
{
	volatile char *pad = static_cast<volatile char *>(__builtin_alloca(bytes + 1));
	pad[0] = 0;
	const acpi_status status = acpi_evaluate_object(nullptr, path, nullptr, nullptr);
	pad[bytes] = 0;
	return status;
}

// A method that calls itself without end is stopped at a call, with
// AE_AML_METHOD_LIMIT, wherever in the stack the first call begins:
// whether a call or a nested term meets the stack's end first must not
// depend on where the frames fall.
KTEST(acpi_aml, endless_recursion_ends_at_a_call_from_any_stack_depth)
{
	TestBlock block("\\AMLR");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLR", [&] {
		b.method("DEEQ", 0, false, [&] { b.call("DEEQ"); });
		b.method("DEER", 0, false, [&] { b.ret([&] { b.add("DEER", 1); }); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	// More than one level of the recursion takes, in steps of 16 bytes.
	static const char *const paths[] = {"\\AMLR.DEEQ", "\\AMLR.DEER"};
	for (unsigned long bytes = 0; bytes <= 1024; bytes += 16) {
		for (const char *path : paths) {
			const acpi_status status = evaluate_below(path, bytes);
			if (status != AE_AML_METHOD_LIMIT)
				printk(KERN_ERR "ktest: %s below %lu bytes gave %s\n", path, bytes,
				       acpi_format_exception(status));
			KT_EXPECT_EQ(status, AE_AML_METHOD_LIMIT);
		}
	}
}

KTEST(acpi_aml, malformed_blocks_are_refused_or_cut_short)
{
	// A bad checksum and a short length are refused whole.
	{
		TestBlock block("\\AMLF");
		KT_ASSERT(block.ready());
		aml::Builder &b = block.b();
		b.table("SSDT", "AMLTEST");
		b.device("\\AMLF", [&] { b.name("INT0", 1); });
		KT_ASSERT(b.finish());
		auto *table = reinterpret_cast<struct acpi_table_header *>(block.bytes());
		table->checksum++;
		KT_EXPECT_EQ(acpi_load_table(table), AE_BAD_CHECKSUM);
		table->checksum--;
		const u32 length = table->length;
		table->length = 10;
		KT_EXPECT_EQ(acpi_load_table(table), AE_INVALID_TABLE_LENGTH);
		table->length = length;
		acpi_handle h = nullptr;
		KT_EXPECT_EQ(acpi_get_handle(nullptr, "\\AMLF", &h), AE_NOT_FOUND);
	}
	// A device whose package length runs past the block, a bad name and a
	// truncated term: what comes before the fault loads, nothing crashes.
	struct {
		const char *anchor;
		void (*emit)(aml::Builder &b);
	} cases[] = {
		{"\\AMG0", [](aml::Builder &b) { b.byte(0x5b), b.byte(0x82), b.byte(0x3f), b.bytes(reinterpret_cast<const u8 *>("X___"), 4); }},
		{"\\AMG1", [](aml::Builder &b) { b.byte(0x08), b.bytes(reinterpret_cast<const u8 *>("a!b?"), 4), b.byte(0x01); }},
		{"\\AMG2", [](aml::Builder &b) { b.byte(0x08), b.bytes(reinterpret_cast<const u8 *>("TRNC"), 4), b.byte(0x0e), b.byte(1); }},
		{"\\AMG3", [](aml::Builder &b) { b.byte(0x12), b.byte(0xc0); }},
	};
	for (const auto &c : cases) {
		TestBlock block(c.anchor);
		KT_ASSERT(block.ready());
		aml::Builder &b = block.b();
		b.table("SSDT", "AMLTEST");
		b.device(c.anchor, [&] { b.name("GOOD", 1); });
		c.emit(b);
		KT_EXPECT_EQ(block.load(), AE_OK);
		char path[16];
		strcpy(path, c.anchor);
		strcat(path, ".GOOD");
		u64 v = 0;
		KT_EXPECT_EQ(evaluate_integer(path, &v), AE_OK);
	}
}

KTEST(acpi_aml, revision_one_blocks_compute_in_32_bits)
{
	TestBlock block("\\AMLH");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST", 1);
	b.device("\\AMLH", [&] {
		b.method("ONES", 0, false, [&] { b.ret([&] { b.not_(0); }); });
		b.method("WRAP", 0, false, [&] { b.ret([&] { b.add(0xffffffff, 2); }); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	u64 v = 0;
	KT_EXPECT_EQ(evaluate_integer("\\AMLH.ONES", &v), AE_OK);
	KT_EXPECT_EQ(v, 0xffffffffu);
	KT_EXPECT_EQ(evaluate_integer("\\AMLH.WRAP", &v), AE_OK);
	KT_EXPECT_EQ(v, 1u);
}

KTEST(acpi_aml, nodes_walks_and_object_info)
{
	TestBlock block("\\AMLI");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLI", [&] {
		b.name("_HID", aml::EisaId{"PNP0C0F"});
		b.name("_UID", 4);
		b.name_package("_CID", [&] { b.integer(aml::eisa_id("PNP0C02")); b.string("VRNTEST1"); });
		b.name("_ADR", 0x00020001);
		b.method("_STA", 0, false, [&] { b.ret(0x0b); });
		b.device("KID0", [&] { b.name("_HID", Str{"ACPI0007"}); });
		b.device("KID1", [&] { b.method("_STA", 0, false, [&] { b.ret(0); }); });
		b.processor("CPUX", 3, 0x810, 6, [&] {});
		b.alias("KID0", "ALS0");
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	acpi_handle device = nullptr, kid = nullptr, parent = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLI", &device), AE_OK);
	KT_ASSERT_EQ(acpi_get_handle(device, "KID0", &kid), AE_OK);
	KT_EXPECT_EQ(acpi_get_parent(kid, &parent), AE_OK);
	KT_EXPECT(parent == device);
	acpi_object_type type = 0;
	KT_EXPECT_EQ(acpi_get_type(kid, &type), AE_OK);
	KT_EXPECT_EQ(type, ACPI_TYPE_DEVICE);
	char name[32];
	struct acpi_buffer name_buffer = {sizeof(name), name};
	KT_EXPECT_EQ(acpi_get_name(kid, ACPI_FULL_PATHNAME, &name_buffer), AE_OK);
	KT_EXPECT_STREQ(name, "\\AMLI.KID0");

	struct acpi_device_info *info = nullptr;
	KT_ASSERT_EQ(acpi_get_object_info(device, &info), AE_OK);
	KT_EXPECT(info->valid & ACPI_VALID_HID);
	KT_EXPECT_STREQ(info->hardware_id.string, "PNP0C0F");
	KT_EXPECT_STREQ(info->unique_id.string, "4");
	KT_ASSERT_EQ(info->compatible_id_list.count, 2u);
	KT_EXPECT_STREQ(info->compatible_id_list.ids[0].string, "PNP0C02");
	KT_EXPECT_STREQ(info->compatible_id_list.ids[1].string, "VRNTEST1");
	KT_EXPECT_EQ(info->address, 0x00020001u);
	KT_EXPECT_EQ(info->current_status, 0x0bu);
	kfree(info);

	// The processor evaluates to its own data.
	union acpi_object cpu;
	struct acpi_buffer cpu_buffer = {sizeof(cpu), &cpu};
	KT_ASSERT_EQ(acpi_evaluate_object(device, "CPUX", nullptr, &cpu_buffer), AE_OK);
	KT_EXPECT_EQ(cpu.type, ACPI_TYPE_PROCESSOR);
	KT_EXPECT_EQ(cpu.processor.proc_id, 3u);
	KT_EXPECT_EQ(cpu.processor.pblk_address, 0x810u);
	KT_EXPECT_EQ(cpu.processor.pblk_length, 6u);

	// Children in order of creation; devices only.
	acpi_handle child = nullptr;
	const char *expect[] = {"KID0", "KID1"};
	for (const char *n : expect) {
		KT_ASSERT_EQ(acpi_get_next_object(ACPI_TYPE_DEVICE, device, child, &child), AE_OK);
		struct acpi_buffer single = {sizeof(name), name};
		KT_EXPECT_EQ(acpi_get_name(child, ACPI_SINGLE_NAME, &single), AE_OK);
		KT_EXPECT_STREQ(name, n);
	}
	KT_EXPECT_EQ(acpi_get_next_object(ACPI_TYPE_DEVICE, device, child, &child), AE_NOT_FOUND);

	// A walk counts the nodes below; acpi_get_devices finds by _HID and _CID.
	u32 seen = 0;
	KT_EXPECT_EQ(acpi_walk_namespace(ACPI_TYPE_ANY, device, ACPI_UINT32_MAX,
					 [](acpi_handle, u32, void *c, void **) -> acpi_status {
						 ++*static_cast<u32 *>(c);
						 return AE_OK;
					 },
					 nullptr, &seen, nullptr),
		     AE_OK);
	KT_EXPECT(seen >= 10);
	u32 found = 0;
	KT_EXPECT_EQ(acpi_get_devices("VRNTEST1",
				      [](acpi_handle, u32, void *c, void **) -> acpi_status {
					      ++*static_cast<u32 *>(c);
					      return AE_OK;
				      },
				      &found, nullptr),
		     AE_OK);
	KT_EXPECT_EQ(found, 1u);
	// Through the alias, the device it names.
	u64 v = 0;
	acpi_handle alias = nullptr;
	KT_EXPECT_EQ(acpi_get_handle(device, "ALS0", &alias), AE_OK);
	KT_EXPECT_EQ(acpi_get_type(alias, &type), AE_OK);
	KT_EXPECT_EQ(type, ACPI_TYPE_LOCAL_ALIAS);
	KT_EXPECT_EQ(evaluate_integer("\\AMLI._STA", &v), AE_OK);
}

} // namespace

namespace {

struct notify_seen {
	struct completion done;
	u32 value;
};

void count_notify(acpi_handle, u32 value, void *context)
{
	auto *seen = static_cast<notify_seen *>(context);
	seen->value = value;
	complete(&seen->done);
}

KTEST(acpi_aml, statements_reach_the_os_layer_and_the_notify_queue)
{
	TestBlock block("\\AMLN");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLN", [&] {
		b.name("STR0", Str{"text"});
		b.name("INT0", 5);
		b.event("EVT0");
		b.method("NTFY", 0, false, [&] { b.notify("\\AMLN", 0x80); });
		// Sleep, Stall, Debug, Fatal and a Timer that moves.
		b.method("WAIT", 0, false, [&] {
			b.store([&] { b.ext(aml::ExtOp::Timer); }, Local{0});
			b.sleep(2);
			b.stall(5);
			b.store("STR0", aml::Debug);
			b.ext(aml::ExtOp::Fatal), b.byte(1), b.dword(2), b.put(3);
			b.ret([&] { b.lgreater([&] { b.ext(aml::ExtOp::Timer); }, Local{0}); });
		});
		// CopyObject changes the type of a name; Store converts.
		b.method("COPY", 0, false, [&] {
			b.op(Op::CopyObject), b.put(Str{"now text"}), b.put("INT0");
			b.ret([&] { b.op(Op::ObjectType), b.put("INT0"); });
		});
		b.method("REFS", 0, false, [&] {
			b.store([&] { b.ref_of("STR0"); }, Local{0});
			b.ret([&] { b.size_of([&] { b.deref_of(Local{0}); }); });
		});
		// Two templates joined: the first's end tag goes.
		b.method("JOIN", 0, false, [&] {
			b.ret([&] {
				b.op(Op::ConcatRes);
				b.resource_template([&] { b.rs_irq_noflags(1u << 4); });
				b.resource_template([&] { b.rs_irq_noflags(1u << 3); });
				b.put(aml::Null);
			});
		});
		b.method("TOST", 0, false, [&] {
			b.ret([&] {
				b.op(Op::ToString);
				b.buffer_of([&] { b.byte('o'); b.byte('k'); b.byte(0); b.byte('x'); });
				b.put(~u64(0));
				b.put(aml::Null);
			});
		});
		// A signalled event is waited for at once.
		b.method("SIGW", 0, false, [&] {
			b.ext(aml::ExtOp::Signal), b.put("EVT0");
			b.ret([&] { b.ext(aml::ExtOp::Wait), b.put("EVT0"), b.put(0xffff); });
		});
		b.method("LOAD", 0, false, [&] { b.ext(aml::ExtOp::Load), b.put("STR0"), b.put(Local{0}); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);
	u64 v = 0;
	const u8 debug_was = acpi_gbl_enable_aml_debug_object;
	acpi_gbl_enable_aml_debug_object = 1;
	KT_EXPECT_EQ(evaluate_integer("\\AMLN.WAIT", &v), AE_OK);
	acpi_gbl_enable_aml_debug_object = debug_was;
	KT_EXPECT_EQ(v, ~0ull);
	KT_EXPECT_EQ(evaluate_integer("\\AMLN.COPY", &v), AE_OK);
	KT_EXPECT_EQ(v, ACPI_TYPE_STRING);
	KT_EXPECT_EQ(evaluate_integer("\\AMLN.REFS", &v), AE_OK);
	KT_EXPECT_EQ(v, 4u);
	KT_EXPECT_EQ(evaluate_integer("\\AMLN.SIGW", &v), AE_OK);
	KT_EXPECT_EQ(v, 0u);
	KT_EXPECT_EQ(acpi_evaluate_object(nullptr, "\\AMLN.LOAD", nullptr, nullptr), AE_SUPPORT);

	struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLN.JOIN", nullptr, &out), AE_OK);
	auto *o = static_cast<union acpi_object *>(out.pointer);
	KT_ASSERT_EQ(o->type, ACPI_TYPE_BUFFER);
	const u8 joined[] = {0x22, 0x10, 0x00, 0x22, 0x08, 0x00, 0x79, 0x00};
	KT_ASSERT_EQ(o->buffer.length, sizeof(joined));
	KT_EXPECT(!memcmp(o->buffer.pointer, joined, sizeof(joined)));
	kfree(out.pointer);
	out = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\AMLN.TOST", nullptr, &out), AE_OK);
	o = static_cast<union acpi_object *>(out.pointer);
	KT_EXPECT_EQ(o->type, ACPI_TYPE_STRING);
	if (o->type == ACPI_TYPE_STRING)
		KT_EXPECT_STREQ(o->string.pointer, "ok");
	kfree(out.pointer);

	// Notify goes to the node's handler through the kit's queue.
	acpi_handle device = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLN", &device), AE_OK);
	notify_seen seen;
	init_completion(&seen.done);
	seen.value = 0;
	KT_ASSERT_EQ(acpi_install_notify_handler(device, ACPI_DEVICE_NOTIFY, count_notify, &seen), AE_OK);
	if (ACPI_FAILURE(acpi_ev_queue_notify_request(device, 0x81))) {
		acpi_remove_notify_handler(device, ACPI_DEVICE_NOTIFY, count_notify);
		KT_SKIP("the OS layer's notify queue is not running");
	}
	KT_EXPECT(wait_for_completion_timeout(&seen.done, 10 * HZ));
	KT_EXPECT_EQ(seen.value, 0x81u);
	reinit_completion(&seen.done);
	KT_EXPECT_EQ(acpi_evaluate_object(device, "NTFY", nullptr, nullptr), AE_OK);
	KT_EXPECT(wait_for_completion_timeout(&seen.done, 10 * HZ));
	KT_EXPECT_EQ(seen.value, 0x80u);
	acpi_os_wait_events_complete();
	KT_EXPECT_EQ(acpi_remove_notify_handler(device, ACPI_DEVICE_NOTIFY, count_notify), AE_OK);
}

} // namespace

namespace {

// The body a mutation run starts from: data of every kind and methods
// over them, all below \AMZZ, which a device of its own anchors.
void emit_mutation_body(aml::Builder &b)
{
	b.scope("\\AMZZ", [&] {
		emit_data_names(b);
		b.name_package("PKG1", [&] {
			b.integer(0x55);
			b.string("pk");
			b.path("INT0");
		});
		b.method("M000", 0, false, [&] {
			b.store(0, Local{0});
			b.store(0, Local{1});
			b.while_([&] { b.lless(Local{0}, 6); }, [&] {
				b.add(Local{1}, [&] { b.deref_of([&] { b.index("PKG0", 1); }); }, Local{1});
				b.increment(Local{0});
			});
			b.ret(Local{1});
		});
		b.method("M001", 0, false, [&] {
			b.store("BUF0", Local{0});
			b.create_field(Op::CreateWordField, Local{0}, 1, "WRD0");
			b.if_([&] { b.lequal("WRD0", 0x3322); }, [&] { b.ret([&] { b.concat(Str{"ab"}, "STR0"); }); });
			b.else_([&] { b.ret([&] { b.size_of("PKG1"); }); });
		});
		b.method("M002", 0, false, [&] {
			b.store([&] { b.package([&] { b.integer(1); b.integer(2); }); }, Local{2});
			b.store(9, [&] { b.index(Local{2}, 1); });
			b.ret([&] { b.op(Op::Mid), b.put(Str{"abcdef"}), b.put(1), b.put(3), b.put(aml::Null); });
		});
		b.method("M003", 0, false, [&] {
			b.ret([&] { b.call("TWIC", [&] { b.divide(85, 2); }); });
		});
		b.method("M004", 0, false, [&] {
			b.ret([&] { b.op(Op::ToHexString), b.put("INT0"), b.put(aml::Null); });
		});
	});
}

// A small generator that gives the same run on every boot.
class Mutator {
public:
	explicit Mutator(u32 seed) : state_(seed) {}
	u32 next()
	{
		state_ ^= state_ << 13;
		state_ ^= state_ >> 17;
		state_ ^= state_ << 5;
		return state_;
	}

private:
	u32 state_;
};

// Loads a block straight into the namespace under an owner of its own,
// without the table manager (whose records of loaded tables outlive
// them), and takes it out again.
class PrivateBlock {
public:
	PrivateBlock(const u8 *aml, u32 length)
	{
		acpi_interp::NamespaceGuard guard;
		owner_ = acpi_interp::allocate_owner_id();
		status_ = owner_ ? acpi_interp::load_definition_block(aml, length, owner_, true) : AE_OWNER_ID_LIMIT;
	}
	~PrivateBlock()
	{
		if (!owner_)
			return;
		acpi_interp::NamespaceGuard guard;
		acpi_interp::delete_owned_nodes(owner_);
		acpi_interp::free_owner_id(owner_);
	}
	PrivateBlock(const PrivateBlock &) = delete;
	PrivateBlock &operator=(const PrivateBlock &) = delete;
	acpi_status status() const { return status_; }

private:
	u16 owner_ = 0;
	acpi_status status_ = AE_OK;
};

// Evaluates every object below the node, with no arguments, ignoring
// what each gives: only the interpreter's own health matters here.
void evaluate_below(acpi_handle parent, u32 *evaluated)
{
	acpi_handle child = nullptr;
	while (ACPI_SUCCESS(acpi_get_next_object(ACPI_TYPE_ANY, parent, child, &child))) {
		struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
		acpi_evaluate_object(child, nullptr, nullptr, &out);
		kfree(out.pointer);
		++*evaluated;
	}
}

} // namespace

// Blocks made by changing a few bytes of a good one (or cutting it short)
// load and run to a status each time; the anchor, ahead of the changed
// part, always loads and always goes again with its table.
KTEST(acpi_aml, mutated_blocks_load_and_run_to_a_status)
{
	auto *good = static_cast<u8 *>(kzalloc(room_size, GFP_KERNEL));
	auto *room = static_cast<u8 *>(kzalloc(room_size, GFP_KERNEL));
	KT_ASSERT(good && room);
	aml::Builder b(good, room_size);
	b.table("SSDT", "AMLFUZZ");
	b.device("\\AMZZ", [&] { b.name("GOOD", 1); });
	const u32 body = b.length();
	emit_mutation_body(b);
	const u32 length = b.finish();
	KT_ASSERT(length > body + 16);

	// The good block itself runs its methods to their values.
	memcpy(room, good, length);
	KT_ASSERT_EQ(acpi_load_table(reinterpret_cast<struct acpi_table_header *>(room)), AE_OK);
	u64 v = 0;
	KT_EXPECT_EQ(evaluate_integer("\\AMZZ.M000", &v), AE_OK);
	KT_EXPECT_EQ(v, 6u * 0x1234u);
	acpi_handle anchor = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMZZ", &anchor), AE_OK);
	KT_ASSERT_EQ(acpi_unload_parent_table(anchor), AE_OK);

	Mutator rng(0x5eed1234u);
	u32 loaded = 0, evaluated = 0;
	for (u32 round = 0; round < 400; ++round) {
		memcpy(room, good, length);
		u32 cut = length;
		const u32 changes = 1 + rng.next() % 3;
		for (u32 c = 0; c < changes; ++c) {
			const u32 at = body + rng.next() % (length - body);
			switch (rng.next() % 4) {
			case 0:
				room[at] = u8(rng.next());
				break;
			case 1:
				room[at] ^= u8(1u << (rng.next() % 8));
				break;
			case 2:
				// Package lengths and counts are the bytes that matter most.
				room[at] = u8(0x40 | (rng.next() & 0xff));
				break;
			default:
				cut = at;
				break;
			}
		}
		{
			PrivateBlock block(room + sizeof(struct acpi_table_header), cut - sizeof(struct acpi_table_header));
			if (block.status() != AE_NO_MEMORY && block.status() != AE_OWNER_ID_LIMIT)
				++loaded;
			anchor = nullptr;
			KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMZZ", &anchor), AE_OK);
			evaluate_below(anchor, &evaluated);
		}
		KT_EXPECT_EQ(acpi_get_handle(nullptr, "\\AMZZ", &anchor), AE_NOT_FOUND);
	}
	KT_EXPECT(loaded > 0);
	KT_EXPECT(evaluated > 0);
	kfree(room);
	kfree(good);
}
