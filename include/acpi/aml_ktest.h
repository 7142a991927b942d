// A small AML emitter for tests: builds a definition block (table header,
// Scope, Device, Name, Method, expressions, regions, fields, resource
// templates) into a buffer of the caller's, to be loaded with
// acpi_load_table. Header-only and free of kernel services, so host tests
// can use it too.
//
// Writing is bounded by the caller's buffer: once something does not fit,
// nothing more is written and finish() returns 0. Bodies are callables
// run between an opening and a closing; the closing inserts the
// PkgLength (and a buffer's size, a package's element count) in front of
// the body in its shortest encoding.
//
//	u8 room[512];
//	aml::Builder b(room, sizeof(room));
//	b.table("SSDT", "KTEST");
//	b.scope("\\_SB_", [&] {
//		b.device("DEV0", [&] {
//			b.name("_HID", aml::EisaId{"PNP0C02"});
//			b.name("_UID", 1);
//			b.method("_STA", 0, false, [&] { b.ret(0x0f); });
//			b.name_resources("_CRS", [&] { b.rs_io(true, 0x3f8, 0x3f8, 1, 8); b.rs_irq_noflags(1u << 4); });
//		});
//	});
//	u32 length = b.finish(); // 0: overflow or an unclosed body
//
// Operands: integers (any integral type: shortest encoding, Zero/One/Ones
// for 0, 1 and all ones), aml::Arg{n}, aml::Local{n}, aml::Str{"text"},
// a name path as const char * ("\\_SB_.PCI0", "^DEV1", "FOO"), aml::Null
// (no target), aml::Debug, aml::EisaId{"PNP0A03"}, or a callable emitting
// a nested term ([&] { b.add(aml::Arg{0}, 1); }).
#pragma once

#include <type_traits>
#include <varno/types.h>

namespace aml {

// Opcodes (one byte; extended ones follow the 0x5b prefix).
enum class Op : u8 {
	Zero = 0x00,
	One = 0x01,
	Alias = 0x06,
	Name = 0x08,
	BytePrefix = 0x0a,
	WordPrefix = 0x0b,
	DWordPrefix = 0x0c,
	StringPrefix = 0x0d,
	QWordPrefix = 0x0e,
	Scope = 0x10,
	Buffer = 0x11,
	Package = 0x12,
	VarPackage = 0x13,
	Method = 0x14,
	External = 0x15,
	DualNamePrefix = 0x2e,
	MultiNamePrefix = 0x2f,
	ExtPrefix = 0x5b,
	RootChar = 0x5c,
	ParentPrefix = 0x5e,
	Local0 = 0x60,
	Arg0 = 0x68,
	Store = 0x70,
	RefOf = 0x71,
	Add = 0x72,
	Concat = 0x73,
	Subtract = 0x74,
	Increment = 0x75,
	Decrement = 0x76,
	Multiply = 0x77,
	Divide = 0x78,
	ShiftLeft = 0x79,
	ShiftRight = 0x7a,
	And = 0x7b,
	Nand = 0x7c,
	Or = 0x7d,
	Nor = 0x7e,
	Xor = 0x7f,
	Not = 0x80,
	FindSetLeftBit = 0x81,
	FindSetRightBit = 0x82,
	DerefOf = 0x83,
	ConcatRes = 0x84,
	Mod = 0x85,
	Notify = 0x86,
	SizeOf = 0x87,
	Index = 0x88,
	Match = 0x89,
	CreateDWordField = 0x8a,
	CreateWordField = 0x8b,
	CreateByteField = 0x8c,
	CreateBitField = 0x8d,
	ObjectType = 0x8e,
	CreateQWordField = 0x8f,
	LAnd = 0x90,
	LOr = 0x91,
	LNot = 0x92,
	LEqual = 0x93,
	LGreater = 0x94,
	LLess = 0x95,
	ToBuffer = 0x96,
	ToDecimalString = 0x97,
	ToHexString = 0x98,
	ToInteger = 0x99,
	ToString = 0x9c,
	CopyObject = 0x9d,
	Mid = 0x9e,
	Continue = 0x9f,
	If = 0xa0,
	Else = 0xa1,
	While = 0xa2,
	Noop = 0xa3,
	Return = 0xa4,
	Break = 0xa5,
	BreakPoint = 0xcc,
	Ones = 0xff,
};

// Second bytes of the extended opcodes.
enum class ExtOp : u8 {
	Mutex = 0x01,
	Event = 0x02,
	CondRefOf = 0x12,
	CreateField = 0x13,
	LoadTable = 0x1f,
	Load = 0x20,
	Stall = 0x21,
	Sleep = 0x22,
	Acquire = 0x23,
	Signal = 0x24,
	Wait = 0x25,
	Reset = 0x26,
	Release = 0x27,
	FromBcd = 0x28,
	ToBcd = 0x29,
	Unload = 0x2a,
	Revision = 0x30,
	Debug = 0x31,
	Fatal = 0x32,
	Timer = 0x33,
	OpRegion = 0x80,
	Field = 0x81,
	Device = 0x82,
	Processor = 0x83,
	PowerResource = 0x84,
	ThermalZone = 0x85,
	IndexField = 0x86,
	BankField = 0x87,
	DataRegion = 0x88,
};

// Operation-region spaces.
enum class Space : u8 {
	SystemMemory = 0,
	SystemIO = 1,
	PciConfig = 2,
	EmbeddedControl = 3,
	SMBus = 4,
	SystemCmos = 5,
	PciBarTarget = 6,
	Ipmi = 7,
	GeneralPurposeIo = 8,
	GenericSerialBus = 9,
};

// Field flags: access type | lock rule | update rule.
namespace field {
constexpr u8 AnyAcc = 0, ByteAcc = 1, WordAcc = 2, DWordAcc = 3, QWordAcc = 4, BufferAcc = 5;
constexpr u8 Lock = 0x10;
constexpr u8 Preserve = 0x00, WriteAsOnes = 0x20, WriteAsZeros = 0x40;
} // namespace field

// Operand wrappers.
struct Arg {
	u8 n; // 0..6
};
struct Local {
	u8 n; // 0..7
};
struct Str {
	const char *s;
};
struct EisaId {
	const char *id; // "PNP0A03"
};
struct NullTarget {};
struct DebugObject {};
inline constexpr NullTarget Null{};
inline constexpr DebugObject Debug{};

// The compressed EISA id of "ABC1234" as the 32-bit integer AML holds.
constexpr u32 eisa_id(const char *id)
{
	auto hex = [](char c) -> u32 {
		if (c >= '0' && c <= '9')
			return u32(c - '0');
		if (c >= 'A' && c <= 'F')
			return u32(c - 'A' + 10);
		if (c >= 'a' && c <= 'f')
			return u32(c - 'a' + 10);
		return 0;
	};
	u32 c1 = u32(id[0] - 0x40) & 0x1f, c2 = u32(id[1] - 0x40) & 0x1f, c3 = u32(id[2] - 0x40) & 0x1f;
	u32 b0 = (c1 << 2) | (c2 >> 3);
	u32 b1 = ((c2 & 7) << 5) | c3;
	u32 b2 = (hex(id[3]) << 4) | hex(id[4]);
	u32 b3 = (hex(id[5]) << 4) | hex(id[6]);
	return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}
static_assert(eisa_id("PNP0A03") == 0x030ad041u);
static_assert(eisa_id("PNP0C0C") == 0x0c0cd041u);

// The PkgLength encoding of a payload of `payload` bytes (the length
// counts its own bytes). Returns the number of bytes written to out (1-4),
// 0 when the payload is too large.
constexpr u32 encode_pkg_length(u32 payload, u8 out[4])
{
	constexpr u32 limit[5] = {0, 0x40, 0x1000, 0x100000, 0x10000000};
	for (u32 n = 1; n <= 4; ++n) {
		u32 total = payload + n;
		if (total >= limit[n])
			continue;
		if (n == 1) {
			out[0] = u8(total);
		} else {
			out[0] = u8(((n - 1) << 6) | (total & 0x0f));
			for (u32 i = 1; i < n; ++i)
				out[i] = u8(total >> (4 + 8 * (i - 1)));
		}
		return n;
	}
	return 0;
}

// Resource-descriptor flag values.
namespace rs {
// IRQ flags (small descriptor) and Extended Interrupt flags.
constexpr u8 Level = 0, Edge = 1;
constexpr u8 ActiveHigh = 0, ActiveLow = 1;
constexpr u8 Exclusive = 0, Shared = 1;
// Address-space resource types.
constexpr u8 MemoryRange = 0, IoRange = 1, BusNumberRange = 2;
// General flags of address spaces.
constexpr u8 Consumer = 0x01, SubDecode = 0x02, MinFixed = 0x04, MaxFixed = 0x08;
// Memory type-specific flags: ReadWrite | cache attribute << 1.
constexpr u8 ReadWrite = 0x01, NonCacheable = 0x00, Cacheable = 0x02, WriteCombining = 0x04, Prefetchable = 0x06;
// I/O type-specific flags (ranges): EntireRange.
constexpr u8 NonIsaOnly = 1, IsaOnly = 2, EntireRange = 3;
// Serial-bus types.
constexpr u8 I2c = 1, Spi = 2, Uart = 3;
} // namespace rs

class Builder {
public:
	Builder(u8 *buffer, u32 capacity) : buf_(buffer), cap_(capacity) {}
	Builder(const Builder &) = delete;
	Builder &operator=(const Builder &) = delete;

	// --- The definition block ---

	// The 36-byte table header (length and checksum filled by finish()).
	// revision 2 makes integers 64 bits wide.
	void table(const char *signature, const char *oem_table_id, u8 revision = 2)
	{
		table_start_ = len_;
		put_fixed(signature, 4);
		dword(0); // length
		byte(revision);
		byte(0); // checksum
		put_fixed("VARNO ", 6);
		put_fixed(oem_table_id, 8);
		dword(1);	  // OEM revision
		put_fixed("VRNO", 4); // compiler id
		dword(1);	  // compiler revision
		has_table_ = true;
	}

	// Closes the block: fills in the header's length and checksum. Returns
	// the block's length, 0 after an overflow or with a body still open.
	u32 finish()
	{
		if (overflow_ || depth_ != 0)
			return 0;
		if (has_table_) {
			u32 length = len_ - table_start_;
			u8 *t = buf_ + table_start_;
			for (int i = 0; i < 4; ++i)
				t[4 + i] = u8(length >> (8 * i));
			t[9] = 0;
			u8 sum = 0;
			for (u32 i = 0; i < length; ++i)
				sum = u8(sum + t[i]);
			t[9] = u8(-sum);
		}
		return len_;
	}

	bool overflowed() const { return overflow_; }
	u32 length() const { return len_; }
	const u8 *data() const { return buf_; }

	// --- Raw bytes ---

	void byte(u8 v)
	{
		if (overflow_ || len_ >= cap_) {
			overflow_ = true;
			return;
		}
		buf_[len_++] = v;
	}
	void word(u16 v)
	{
		byte(u8(v));
		byte(u8(v >> 8));
	}
	void dword(u32 v)
	{
		word(u16(v));
		word(u16(v >> 16));
	}
	void qword(u64 v)
	{
		dword(u32(v));
		dword(u32(v >> 32));
	}
	void bytes(const u8 *p, u32 n)
	{
		for (u32 i = 0; i < n; ++i)
			byte(p[i]);
	}
	void op(Op o) { byte(u8(o)); }
	void ext(ExtOp o)
	{
		op(Op::ExtPrefix);
		byte(u8(o));
	}

	// --- Names ---

	// A NameString: "\\" and "^" prefixes, then dot-separated segments,
	// each padded with '_' to four characters. "" is the null name.
	void name_string(const char *path)
	{
		const char *p = path;
		while (*p == '\\' || *p == '^')
			byte(u8(*p++));
		u32 segs = 0;
		for (const char *q = p; *q;) {
			++segs;
			while (*q && *q != '.')
				++q;
			if (*q == '.')
				++q;
		}
		if (segs == 0) {
			byte(0);
		} else if (segs == 2) {
			op(Op::DualNamePrefix);
		} else if (segs > 2) {
			op(Op::MultiNamePrefix);
			byte(u8(segs));
		}
		while (*p) {
			u32 n = 0;
			for (; *p && *p != '.'; ++p, ++n)
				if (n < 4)
					byte(u8(*p));
			for (; n < 4; ++n)
				byte('_');
			if (*p == '.')
				++p;
		}
	}
	// A name as an element or operand.
	void path(const char *p)
	{
		note_element();
		name_string(p);
	}

	// --- Data ---

	// The shortest encoding of v.
	void integer(u64 v)
	{
		note_element();
		if (v == 0)
			op(Op::Zero);
		else if (v == 1)
			op(Op::One);
		else if (v == ~u64(0))
			op(Op::Ones);
		else if (v <= 0xff)
			op(Op::BytePrefix), byte(u8(v));
		else if (v <= 0xffff)
			op(Op::WordPrefix), word(u16(v));
		else if (v <= 0xffffffffu)
			op(Op::DWordPrefix), dword(u32(v));
		else
			op(Op::QWordPrefix), qword(v);
	}
	// Explicit widths (a test of a decoder may want the long form).
	void byte_const(u8 v) { note_element(), op(Op::BytePrefix), byte(v); }
	void word_const(u16 v) { note_element(), op(Op::WordPrefix), word(v); }
	void dword_const(u32 v) { note_element(), op(Op::DWordPrefix), dword(v); }
	void qword_const(u64 v) { note_element(), op(Op::QWordPrefix), qword(v); }
	void string(const char *s)
	{
		note_element();
		op(Op::StringPrefix);
		while (*s)
			byte(u8(*s++));
		byte(0);
	}
	// Buffer (n) { bytes }.
	void buffer(const u8 *p, u32 n)
	{
		buffer_of([&] { bytes(p, n); });
	}
	// Buffer whose byte list the body writes with byte()/word()/...; its
	// size is the number of bytes written.
	template <typename F>
	void buffer_of(F &&body)
	{
		note_element();
		op(Op::Buffer);
		open(Frame::Kind::Buffer);
		body();
		close();
	}
	// Package () { elements }: the body emits one value per element
	// (integer, string, path, buffer, package); the count is counted.
	template <typename F>
	void package(F &&body)
	{
		note_element();
		op(Op::Package);
		open(Frame::Kind::Package);
		body();
		close();
	}

	// --- Operands ---

	template <typename T>
	void put(T &&v)
	{
		using D = std::remove_cvref_t<T>;
		if constexpr (std::is_same_v<D, Arg>)
			byte(u8(u8(Op::Arg0) + v.n));
		else if constexpr (std::is_same_v<D, Local>)
			byte(u8(u8(Op::Local0) + v.n));
		else if constexpr (std::is_same_v<D, Str>)
			string(v.s);
		else if constexpr (std::is_same_v<D, EisaId>)
			integer(eisa_id(v.id));
		else if constexpr (std::is_same_v<D, NullTarget>)
			byte(0);
		else if constexpr (std::is_same_v<D, DebugObject>)
			ext(ExtOp::Debug);
		else if constexpr (std::is_same_v<D, bool>)
			integer(v ? 1 : 0);
		else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>)
			integer(u64(v));
		else if constexpr (std::is_convertible_v<D, const char *>)
			path(v);
		else
			v(); // a nested term
	}

	// --- Named objects ---

	template <typename V>
	void name(const char *n, V &&value)
	{
		op(Op::Name);
		name_string(n);
		put(value);
	}
	// Name (n, ResourceTemplate () { body }).
	template <typename F>
	void name_resources(const char *n, F &&body)
	{
		op(Op::Name);
		name_string(n);
		resource_template(body);
	}
	template <typename F>
	void name_package(const char *n, F &&body)
	{
		op(Op::Name);
		name_string(n);
		package(body);
	}
	template <typename F>
	void scope(const char *n, F &&body)
	{
		op(Op::Scope);
		open(Frame::Kind::Plain);
		name_string(n);
		body();
		close();
	}
	template <typename F>
	void device(const char *n, F &&body)
	{
		ext(ExtOp::Device);
		open(Frame::Kind::Plain);
		name_string(n);
		body();
		close();
	}
	// Processor (n, id, pblk, pblk_length) { body } (the older form).
	template <typename F>
	void processor(const char *n, u8 id, u32 pblk, u8 pblk_length, F &&body)
	{
		ext(ExtOp::Processor);
		open(Frame::Kind::Plain);
		name_string(n);
		byte(id);
		dword(pblk);
		byte(pblk_length);
		body();
		close();
	}
	// Device (n) { Name (_HID, "ACPI0007") Name (_UID, uid) body }.
	template <typename F>
	void processor_device(const char *n, u32 uid, F &&body)
	{
		device(n, [&] {
			name("_HID", Str{"ACPI0007"});
			name("_UID", uid);
			body();
		});
	}
	template <typename F>
	void power_resource(const char *n, u8 system_level, u16 resource_order, F &&body)
	{
		ext(ExtOp::PowerResource);
		open(Frame::Kind::Plain);
		name_string(n);
		byte(system_level);
		word(resource_order);
		body();
		close();
	}
	template <typename F>
	void thermal_zone(const char *n, F &&body)
	{
		ext(ExtOp::ThermalZone);
		open(Frame::Kind::Plain);
		name_string(n);
		body();
		close();
	}
	// Method (n, args, Serialized/NotSerialized, sync_level) { body }.
	template <typename F>
	void method(const char *n, u8 args, bool serialized, F &&body, u8 sync_level = 0)
	{
		op(Op::Method);
		open(Frame::Kind::Plain);
		name_string(n);
		byte(u8((args & 7) | (serialized ? 0x08 : 0) | ((sync_level & 0x0f) << 4)));
		body();
		close();
	}
	void mutex(const char *n, u8 sync_level = 0)
	{
		ext(ExtOp::Mutex);
		name_string(n);
		byte(sync_level & 0x0f);
	}
	void event(const char *n)
	{
		ext(ExtOp::Event);
		name_string(n);
	}
	void alias(const char *source, const char *alias_name)
	{
		op(Op::Alias);
		name_string(source);
		name_string(alias_name);
	}
	// OperationRegion (n, space, offset, length).
	template <typename O, typename L>
	void operation_region(const char *n, Space space, O &&offset, L &&length)
	{
		ext(ExtOp::OpRegion);
		name_string(n);
		byte(u8(space));
		put(offset);
		put(length);
	}
	// Field (region, flags) { body of field_unit / field_skip / field_access }.
	template <typename F>
	void field(const char *region, u8 flags, F &&body)
	{
		ext(ExtOp::Field);
		open(Frame::Kind::Plain);
		name_string(region);
		byte(flags);
		body();
		close();
	}
	template <typename F>
	void index_field(const char *index_name, const char *data_name, u8 flags, F &&body)
	{
		ext(ExtOp::IndexField);
		open(Frame::Kind::Plain);
		name_string(index_name);
		name_string(data_name);
		byte(flags);
		body();
		close();
	}
	template <typename F>
	void bank_field(const char *region, const char *bank, u64 bank_value, u8 flags, F &&body)
	{
		ext(ExtOp::BankField);
		open(Frame::Kind::Plain);
		name_string(region);
		name_string(bank);
		integer(bank_value);
		byte(flags);
		body();
		close();
	}
	// Field list elements: a named unit of `bits`, `bits` skipped, a change
	// of access type.
	void field_unit(const char *seg, u32 bits)
	{
		put_fixed_padded(seg);
		field_length(bits);
	}
	void field_skip(u32 bits)
	{
		byte(0);
		field_length(bits);
	}
	void field_access(u8 access_type, u8 access_attrib = 0)
	{
		byte(1);
		byte(access_type);
		byte(access_attrib);
	}
	// CreateDWordField (source, index, n) and its siblings.
	template <typename S, typename I>
	void create_field(Op kind, S &&source, I &&index, const char *n)
	{
		op(kind);
		put(source);
		put(index);
		name_string(n);
	}
	template <typename S, typename I>
	void create_dword_field(S &&source, I &&index, const char *n)
	{
		create_field(Op::CreateDWordField, source, index, n);
	}

	// --- Statements ---

	template <typename V>
	void ret(V &&value)
	{
		op(Op::Return);
		put(value);
	}
	template <typename P, typename F>
	void if_(P &&predicate, F &&body)
	{
		op(Op::If);
		open(Frame::Kind::Plain);
		put(predicate);
		body();
		close();
	}
	template <typename F>
	void else_(F &&body)
	{
		op(Op::Else);
		open(Frame::Kind::Plain);
		body();
		close();
	}
	template <typename P, typename F>
	void while_(P &&predicate, F &&body)
	{
		op(Op::While);
		open(Frame::Kind::Plain);
		put(predicate);
		body();
		close();
	}
	void break_() { op(Op::Break); }
	void continue_() { op(Op::Continue); }
	void noop() { op(Op::Noop); }
	template <typename S, typename D>
	void store(S &&source, D &&target)
	{
		op(Op::Store);
		put(source);
		put(target);
	}
	template <typename O, typename V>
	void notify(O &&object, V &&value)
	{
		op(Op::Notify);
		put(object);
		put(value);
	}
	// Acquire (mutex, timeout in ms; 0xffff waits forever): a term giving
	// true on a timeout.
	template <typename M>
	void acquire(M &&m, u16 timeout)
	{
		ext(ExtOp::Acquire);
		put(m);
		word(timeout);
	}
	template <typename M>
	void release(M &&m)
	{
		ext(ExtOp::Release);
		put(m);
	}
	template <typename V>
	void sleep(V &&ms)
	{
		ext(ExtOp::Sleep);
		put(ms);
	}
	template <typename V>
	void stall(V &&us)
	{
		ext(ExtOp::Stall);
		put(us);
	}
	// Calls a method by name with its arguments.
	template <typename... A>
	void call(const char *method_path, A &&...args)
	{
		name_string(method_path);
		(put(args), ...);
	}

	// --- Expressions (the target defaults to none) ---

	template <typename A, typename B, typename T = NullTarget>
	void binary(Op o, A &&a, B &&b, T &&target = T{})
	{
		op(o);
		put(a);
		put(b);
		put(target);
	}
	template <typename A, typename B, typename T = NullTarget>
	void add(A &&a, B &&b, T &&t = T{}) { binary(Op::Add, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void subtract(A &&a, B &&b, T &&t = T{}) { binary(Op::Subtract, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void multiply(A &&a, B &&b, T &&t = T{}) { binary(Op::Multiply, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void and_(A &&a, B &&b, T &&t = T{}) { binary(Op::And, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void or_(A &&a, B &&b, T &&t = T{}) { binary(Op::Or, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void xor_(A &&a, B &&b, T &&t = T{}) { binary(Op::Xor, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void shift_left(A &&a, B &&b, T &&t = T{}) { binary(Op::ShiftLeft, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void shift_right(A &&a, B &&b, T &&t = T{}) { binary(Op::ShiftRight, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void mod(A &&a, B &&b, T &&t = T{}) { binary(Op::Mod, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void concat(A &&a, B &&b, T &&t = T{}) { binary(Op::Concat, a, b, t); }
	template <typename A, typename B, typename T = NullTarget>
	void index(A &&a, B &&b, T &&t = T{}) { binary(Op::Index, a, b, t); }
	// Divide (dividend, divisor, remainder, quotient).
	template <typename A, typename B, typename R = NullTarget, typename Q = NullTarget>
	void divide(A &&a, B &&b, R &&r = R{}, Q &&q = Q{})
	{
		op(Op::Divide);
		put(a);
		put(b);
		put(r);
		put(q);
	}
	template <typename A, typename T = NullTarget>
	void not_(A &&a, T &&t = T{})
	{
		op(Op::Not);
		put(a);
		put(t);
	}
	template <typename A>
	void increment(A &&a) { op(Op::Increment), put(a); }
	template <typename A>
	void decrement(A &&a) { op(Op::Decrement), put(a); }
	template <typename A>
	void size_of(A &&a) { op(Op::SizeOf), put(a); }
	template <typename A>
	void deref_of(A &&a) { op(Op::DerefOf), put(a); }
	template <typename A>
	void ref_of(A &&a) { op(Op::RefOf), put(a); }
	template <typename A>
	void lnot(A &&a) { op(Op::LNot), put(a); }
	template <typename A, typename B>
	void logical(Op o, A &&a, B &&b)
	{
		op(o);
		put(a);
		put(b);
	}
	template <typename A, typename B>
	void lequal(A &&a, B &&b) { logical(Op::LEqual, a, b); }
	template <typename A, typename B>
	void lless(A &&a, B &&b) { logical(Op::LLess, a, b); }
	template <typename A, typename B>
	void lgreater(A &&a, B &&b) { logical(Op::LGreater, a, b); }
	template <typename A, typename B>
	void land(A &&a, B &&b) { logical(Op::LAnd, a, b); }
	template <typename A, typename B>
	void lor(A &&a, B &&b) { logical(Op::LOr, a, b); }

	// --- Resource templates ---

	// Buffer () { descriptors, EndTag with checksum 0 }.
	template <typename F>
	void resource_template(F &&body)
	{
		buffer_of([&] {
			body();
			rs_end_tag();
		});
	}
	// IRQ (edge, active_low, shared) { mask bits }, the 3-byte form.
	void rs_irq(u16 mask, u8 edge, u8 active_low, u8 shared, u8 wake = 0)
	{
		byte(0x23);
		word(mask);
		byte(u8((edge & 1) | ((active_low & 1) << 3) | ((shared & 1) << 4) | ((wake & 1) << 5)));
	}
	// IRQNoFlags () { mask bits }: edge, active high, exclusive.
	void rs_irq_noflags(u16 mask)
	{
		byte(0x22);
		word(mask);
	}
	// DMA (speed, bus_master, size) { channel bits }.
	void rs_dma(u8 channel_mask, u8 speed_type, bool bus_master, u8 transfer_size)
	{
		byte(0x2a);
		byte(channel_mask);
		byte(u8((transfer_size & 3) | (bus_master ? 4 : 0) | ((speed_type & 3) << 5)));
	}
	// StartDependentFn (compat, performance) / StartDependentFnNoPri.
	void rs_start_dependent(u8 compatibility, u8 performance)
	{
		byte(0x31);
		byte(u8((compatibility & 3) | ((performance & 3) << 2)));
	}
	void rs_start_dependent_nopri() { byte(0x30); }
	void rs_end_dependent() { byte(0x38); }
	// IO (Decode16 or Decode10, min, max, alignment, length).
	void rs_io(bool decode16, u16 min, u16 max, u8 alignment, u8 length)
	{
		byte(0x47);
		byte(decode16 ? 1 : 0);
		word(min);
		word(max);
		byte(alignment);
		byte(length);
	}
	void rs_fixed_io(u16 base, u8 length)
	{
		byte(0x4b);
		word(base);
		byte(length);
	}
	// FixedDMA (request line, channel, width: 0 8-bit .. 5 256-bit).
	void rs_fixed_dma(u16 request_line, u16 channel, u8 width)
	{
		byte(0x55);
		word(request_line);
		word(channel);
		byte(width);
	}
	// VendorShort: 1-7 bytes.
	void rs_vendor_short(const u8 *data, u8 n)
	{
		byte(u8(0x70 | (n & 7)));
		bytes(data, n & 7);
	}
	// VendorLong: a subtype, a 16-byte UUID, data.
	void rs_vendor_long(u8 subtype, const u8 uuid[16], const u8 *data, u16 n)
	{
		byte(0x84);
		word(u16(17 + n));
		byte(subtype);
		bytes(uuid, 16);
		bytes(data, n);
	}
	// EndTag, checksum 0 (taken as valid).
	void rs_end_tag()
	{
		byte(0x79);
		byte(0);
	}
	void rs_memory24(bool read_write, u16 min, u16 max, u16 alignment, u16 length)
	{
		byte(0x81);
		word(9);
		byte(read_write ? 1 : 0);
		word(min);
		word(max);
		word(alignment);
		word(length);
	}
	void rs_memory32(bool read_write, u32 min, u32 max, u32 alignment, u32 length)
	{
		byte(0x85);
		word(17);
		byte(read_write ? 1 : 0);
		dword(min);
		dword(max);
		dword(alignment);
		dword(length);
	}
	void rs_memory32_fixed(bool read_write, u32 base, u32 length)
	{
		byte(0x86);
		word(9);
		byte(read_write ? 1 : 0);
		dword(base);
		dword(length);
	}
	// Register (space, bit width, bit offset, address, access size).
	void rs_generic_register(u8 space_id, u8 bit_width, u8 bit_offset, u64 address, u8 access_size)
	{
		byte(0x82);
		word(12);
		byte(space_id);
		byte(bit_width);
		byte(bit_offset);
		byte(access_size);
		qword(address);
	}
	// WordIO/WordBusNumber/WordSpace, DWordIO/DWordMemory, QWord...: the
	// resource type, general flags (rs::Consumer | rs::MinFixed | ...),
	// type-specific flags, then the five numbers. A resource source (index
	// and name) follows when source is non-null.
	void rs_word_space(u8 type, u8 general_flags, u8 type_flags, u16 granularity, u16 min, u16 max,
			   u16 translation, u16 length, const char *source = nullptr, u8 source_index = 0)
	{
		byte(0x88);
		word(u16(13 + source_length(source)));
		byte(type);
		byte(general_flags);
		byte(type_flags);
		word(granularity);
		word(min);
		word(max);
		word(translation);
		word(length);
		resource_source(source, source_index);
	}
	void rs_dword_space(u8 type, u8 general_flags, u8 type_flags, u32 granularity, u32 min, u32 max,
			    u32 translation, u32 length, const char *source = nullptr, u8 source_index = 0)
	{
		byte(0x87);
		word(u16(23 + source_length(source)));
		byte(type);
		byte(general_flags);
		byte(type_flags);
		dword(granularity);
		dword(min);
		dword(max);
		dword(translation);
		dword(length);
		resource_source(source, source_index);
	}
	void rs_qword_space(u8 type, u8 general_flags, u8 type_flags, u64 granularity, u64 min, u64 max,
			    u64 translation, u64 length, const char *source = nullptr, u8 source_index = 0)
	{
		byte(0x8a);
		word(u16(43 + source_length(source)));
		byte(type);
		byte(general_flags);
		byte(type_flags);
		qword(granularity);
		qword(min);
		qword(max);
		qword(translation);
		qword(length);
		resource_source(source, source_index);
	}
	void rs_extended_space(u8 type, u8 general_flags, u8 type_flags, u64 granularity, u64 min, u64 max,
			       u64 translation, u64 length, u64 attributes)
	{
		byte(0x8b);
		word(53);
		byte(type);
		byte(general_flags);
		byte(type_flags);
		byte(1); // revision
		byte(0);
		qword(granularity);
		qword(min);
		qword(max);
		qword(translation);
		qword(length);
		qword(attributes);
	}
	// Interrupt (consumer, edge, active_low, shared) { numbers }.
	void rs_extended_irq(bool consumer, u8 edge, u8 active_low, u8 shared, const u32 *irqs, u8 count,
			     const char *source = nullptr, u8 source_index = 0, u8 wake = 0)
	{
		byte(0x89);
		word(u16(2 + 4 * count + source_length(source)));
		byte(u8((consumer ? 1 : 0) | ((edge & 1) << 1) | ((active_low & 1) << 2) | ((shared & 1) << 3) |
			((wake & 1) << 4)));
		byte(count);
		for (u8 i = 0; i < count; ++i)
			dword(irqs[i]);
		resource_source(source, source_index);
	}
	// GpioInt (connection 0) / GpioIo (connection 1): the pins, the
	// controller's path as the resource source.
	void rs_gpio(u8 connection_type, u16 general_flags, u16 int_io_flags, u8 pin_config, u16 drive_strength,
		     u16 debounce, const u16 *pins, u8 pin_count, const char *source)
	{
		u16 source_len = u16(cstr_length(source) + 1);
		u16 pin_offset = 23;
		u16 source_offset = u16(pin_offset + 2 * pin_count);
		u16 vendor_offset = u16(source_offset + source_len);
		byte(0x8c);
		word(u16(vendor_offset - 3));
		byte(1); // revision
		byte(connection_type);
		word(general_flags);
		word(int_io_flags);
		byte(pin_config);
		word(drive_strength);
		word(debounce);
		word(pin_offset);
		byte(0); // resource source index
		word(source_offset);
		word(vendor_offset);
		word(0); // vendor data length
		for (u8 i = 0; i < pin_count; ++i)
			word(pins[i]);
		put_cstr(source);
	}
	// I2cSerialBus (address, speed, ten-bit addressing, controller).
	void rs_i2c(u16 slave_address, u32 speed, bool ten_bit, const char *source, bool consumer = true)
	{
		serial_head(rs::I2c, consumer, ten_bit ? 1 : 0, 6, source);
		dword(speed);
		word(slave_address);
		put_cstr(source);
	}
	// SpiSerialBus (selection, polarity flags, data bits, phase, polarity, speed).
	void rs_spi(u16 device_selection, u16 type_flags, u8 data_bits, u8 phase, u8 polarity, u32 speed,
		    const char *source, bool consumer = true)
	{
		serial_head(rs::Spi, consumer, type_flags, 9, source);
		dword(speed);
		byte(data_bits);
		byte(phase);
		byte(polarity);
		word(device_selection);
		put_cstr(source);
	}
	// UartSerialBus (baud, type flags, rx/tx fifo, parity, lines).
	void rs_uart(u32 baud, u16 type_flags, u16 rx_fifo, u16 tx_fifo, u8 parity, u8 lines, const char *source,
		     bool consumer = true)
	{
		serial_head(rs::Uart, consumer, type_flags, 10, source);
		dword(baud);
		word(rx_fifo);
		word(tx_fifo);
		byte(parity);
		byte(lines);
		put_cstr(source);
	}

	// --- Interrupt routing ---

	// One _PRT entry: Package { address (0xDDDDFFFF), pin (0 = INTA),
	// source (a link's path, or null for a global interrupt), index }.
	void prt_entry(u32 address, u8 pin, const char *source, u32 source_index)
	{
		package([&] {
			integer(address);
			integer(pin);
			if (source)
				path(source);
			else
				integer(0);
			integer(source_index);
		});
	}

private:
	struct Frame {
		enum class Kind : u8 { Plain, Buffer, Package };
		u32 start; // where the body begins
		u32 elements;
		Kind kind;
	};
	static constexpr u32 max_depth = 32;

	static u32 cstr_length(const char *s)
	{
		u32 n = 0;
		while (s && s[n])
			++n;
		return n;
	}
	static u16 source_length(const char *source) { return source ? u16(1 + cstr_length(source) + 1) : 0; }
	void put_cstr(const char *s)
	{
		for (u32 i = 0, n = cstr_length(s); i < n; ++i)
			byte(u8(s[i]));
		byte(0);
	}
	void resource_source(const char *source, u8 index)
	{
		if (!source)
			return;
		byte(index);
		put_cstr(source);
	}
	void serial_head(u8 type, bool consumer, u16 type_flags, u16 data_length, const char *source)
	{
		byte(0x8e);
		word(u16(9 + data_length + cstr_length(source) + 1));
		byte(1); // revision
		byte(0); // resource source index
		byte(type);
		byte(consumer ? 2 : 0);
		word(type_flags);
		byte(1); // type revision
		word(data_length);
	}
	void put_fixed(const char *s, u32 n)
	{
		u32 i = 0;
		for (; i < n && s[i]; ++i)
			byte(u8(s[i]));
		for (; i < n; ++i)
			byte(' ');
	}
	void put_fixed_padded(const char *seg)
	{
		u32 i = 0;
		for (; i < 4 && seg[i]; ++i)
			byte(u8(seg[i]));
		for (; i < 4; ++i)
			byte('_');
	}
	// A field unit's length in bits, in the PkgLength form that counts
	// nothing but itself.
	void field_length(u32 bits)
	{
		if (bits < 0x40) {
			byte(u8(bits));
			return;
		}
		u32 n = bits < 0x1000 ? 2 : bits < 0x100000 ? 3 : 4;
		byte(u8(((n - 1) << 6) | (bits & 0x0f)));
		for (u32 i = 1; i < n; ++i)
			byte(u8(bits >> (4 + 8 * (i - 1))));
	}
	void note_element()
	{
		if (depth_ && frames_[depth_ - 1].kind == Frame::Kind::Package)
			++frames_[depth_ - 1].elements;
	}
	void open(Frame::Kind kind)
	{
		if (depth_ >= max_depth) {
			overflow_ = true;
			return;
		}
		frames_[depth_++] = Frame{len_, 0, kind};
	}
	// Inserts the body's PkgLength (and a buffer's size or a package's
	// count) in front of it.
	void close()
	{
		if (depth_ == 0) {
			overflow_ = true;
			return;
		}
		Frame f = frames_[--depth_];
		if (overflow_)
			return;
		u8 prefix[16];
		u32 plen = 0;
		u32 body = len_ - f.start;
		u8 extra[10];
		u32 elen = 0;
		if (f.kind == Frame::Kind::Buffer) {
			// BufferSize as an integer term.
			u64 v = body;
			if (v == 0)
				extra[elen++] = u8(Op::Zero);
			else if (v == 1)
				extra[elen++] = u8(Op::One);
			else if (v <= 0xff)
				extra[elen++] = u8(Op::BytePrefix), extra[elen++] = u8(v);
			else if (v <= 0xffff)
				extra[elen++] = u8(Op::WordPrefix), extra[elen++] = u8(v), extra[elen++] = u8(v >> 8);
			else {
				extra[elen++] = u8(Op::DWordPrefix);
				for (int i = 0; i < 4; ++i)
					extra[elen++] = u8(v >> (8 * i));
			}
		} else if (f.kind == Frame::Kind::Package) {
			if (f.elements > 0xff) {
				overflow_ = true;
				return;
			}
			extra[elen++] = u8(f.elements);
		}
		u32 n = encode_pkg_length(body + elen, prefix);
		if (n == 0) {
			overflow_ = true;
			return;
		}
		for (u32 i = 0; i < elen; ++i)
			prefix[n + i] = extra[i];
		plen = n + elen;
		if (cap_ - len_ < plen) {
			overflow_ = true;
			return;
		}
		for (u32 i = len_; i-- > f.start;)
			buf_[i + plen] = buf_[i];
		for (u32 i = 0; i < plen; ++i)
			buf_[f.start + i] = prefix[i];
		len_ += plen;
	}

	u8 *buf_;
	u32 cap_;
	u32 len_ = 0;
	u32 table_start_ = 0;
	bool has_table_ = false;
	bool overflow_ = false;
	Frame frames_[max_depth] = {};
	u32 depth_ = 0;
};

} // namespace aml
