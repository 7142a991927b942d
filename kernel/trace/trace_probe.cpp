// Probe-event arguments: the fetch functions and the two type tables
// (kernel probes read kernel state with faults disabled, user probes read
// the probed task's memory in its own context), the argument parser, the
// record's argument area, the output of each type, the event's print
// format, and the definition files' line splitter.
#include <asm/ptrace.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kallsyms.h>
#include <varno/kprobes.h>
#include <varno/kstrtox.h>
#include <varno/parser.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include <varno/uaccess.h>
#include "trace_probe.h"

namespace {

// ---- Fetch functions ------------------------------------------------------------------

void *as_param(unsigned long v) { return reinterpret_cast<void *>(v); }
unsigned long param_value(void *data) { return reinterpret_cast<unsigned long>(data); }

template <typename T>
void fetch_reg(struct pt_regs *regs, void *offset, void *dest)
{
	probe_store<T>(dest, static_cast<T>(regs_get_register(regs, static_cast<unsigned int>(param_value(offset)))));
}

template <typename T>
void fetch_retval(struct pt_regs *regs, void *, void *dest)
{
	probe_store<T>(dest, static_cast<T>(regs_return_value(regs)));
}

// Kernel state, read from probe context: faults give 0.
struct kernel_access {
	template <typename T>
	static T read(unsigned long addr)
	{
		T value;
		if (probe_kernel_read(&value, reinterpret_cast<const void *>(addr), sizeof(value)))
			return 0;
		return value;
	}

	static unsigned long stack_nth(struct pt_regs *regs, unsigned long n)
	{
		return regs_get_kernel_stack_nth(regs, static_cast<unsigned int>(n));
	}

	// Byte by byte until the NUL, a fault or the room: the last byte read
	// becomes the NUL; the length counts it. A fault empties the string.
	static void string(struct pt_regs *, void *addr, void *dest)
	{
		void *dl = dest;
		const u32 maxlen = get_rloc_len(probe_load<u32>(dl));
		u8 *dst = get_rloc_data(dl);
		const u8 *src = static_cast<const u8 *>(addr);
		if (!maxlen)
			return;
		u32 copied = 0;
		long ret;
		do {
			ret = probe_kernel_read(dst + copied, src + copied, 1);
			if (ret)
				break;
			copied++;
		} while (dst[copied - 1] && copied < maxlen);
		if (ret) {
			dst[0] = '\0';
			probe_store<u32>(dl, make_data_rloc(0, get_rloc_offs(probe_load<u32>(dl))));
			return;
		}
		dst[copied - 1] = '\0';
		probe_store<u32>(dl, make_data_rloc(copied, get_rloc_offs(probe_load<u32>(dl))));
	}

	// The length with its NUL, at most MAX_STRING_SIZE; 0 on a fault.
	static void string_size(struct pt_regs *, void *addr, void *dest)
	{
		const u8 *src = static_cast<const u8 *>(addr);
		u32 len = 0;
		u8 c;
		do {
			if (probe_kernel_read(&c, src + len, 1)) {
				len = 0;
				break;
			}
			len++;
		} while (c && len < MAX_STRING_SIZE);
		probe_store<u32>(dest, len);
	}
};

// The probed task's memory, read in its context: faults give 0.
template <typename T>
T read_user(unsigned long addr)
{
	T value;
	if (copy_from_user(&value, reinterpret_cast<const void __user *>(addr), sizeof(value)))
		return 0;
	return value;
}

// The n-th word above the probed task's user stack pointer; 0 on a fault.
unsigned long get_user_stack_nth(struct pt_regs *regs, unsigned long n)
{
	return read_user<unsigned long>(user_stack_pointer(regs) + n * sizeof(unsigned long));
}

struct user_access {
	template <typename T>
	static T read(unsigned long addr)
	{
		return read_user<T>(addr);
	}

	static unsigned long stack_nth(struct pt_regs *regs, unsigned long n)
	{
		return get_user_stack_nth(regs, n);
	}

	// At most the room, always ending with a NUL inside it; the length
	// counts the NUL. A fault empties the string.
	static void string(struct pt_regs *, void *addr, void *dest)
	{
		void *dl = dest;
		const u32 maxlen = get_rloc_len(probe_load<u32>(dl));
		char *dst = reinterpret_cast<char *>(get_rloc_data(dl));
		if (!maxlen)
			return;
		const long ret = strncpy_from_user(dst, static_cast<const char __user *>(addr), maxlen);
		if (ret < 0) {
			dst[0] = '\0';
			probe_store<u32>(dl, make_data_rloc(0, get_rloc_offs(probe_load<u32>(dl))));
			return;
		}
		u32 len = static_cast<u32>(ret) + 1;
		if (len > maxlen) {
			len = maxlen;
			dst[len - 1] = '\0';
		}
		probe_store<u32>(dl, make_data_rloc(len, get_rloc_offs(probe_load<u32>(dl))));
	}

	static void string_size(struct pt_regs *, void *addr, void *dest)
	{
		const long len = strnlen_user(static_cast<const char __user *>(addr), MAX_STRING_SIZE);
		probe_store<u32>(dest, len <= 0 || len > MAX_STRING_SIZE ? 0 : static_cast<u32>(len));
	}
};

template <typename Access, typename T>
void fetch_stack(struct pt_regs *regs, void *offset, void *dest)
{
	probe_store<T>(dest, static_cast<T>(Access::stack_nth(regs, param_value(offset))));
}

template <typename Access, typename T>
void fetch_memory(struct pt_regs *, void *addr, void *dest)
{
	probe_store<T>(dest, Access::template read<T>(param_value(addr)));
}

// The value at a symbol; 0 (an empty string) while it is not resolved.
template <fetch_func_t Memory, typename T>
void fetch_symbol(struct pt_regs *regs, void *data, void *dest)
{
	auto *sc = static_cast<struct symbol_cache *>(data);
	if (sc->addr)
		Memory(regs, as_param(sc->addr), dest);
	else
		probe_store<T>(dest, 0);
}

// The final type at the base address plus the offset; 0 (an empty
// string) when the base is 0.
template <typename T, bool Size>
void fetch_deref(struct pt_regs *regs, void *data, void *dest)
{
	auto *dprm = static_cast<struct deref_fetch_param *>(data);
	unsigned long addr = 0;
	call_fetch(&dprm->orig, regs, &addr);
	if (!addr) {
		probe_store<T>(dest, 0);
		return;
	}
	addr += dprm->offset;
	(Size ? dprm->fetch_size : dprm->fetch)(regs, as_param(addr), dest);
}

// Bits low_shift - hi_shift .. of the container, moved down.
template <typename T>
void fetch_bitfield(struct pt_regs *regs, void *data, void *dest)
{
	auto *bprm = static_cast<struct bitfield_fetch_param *>(data);
	T buf = 0;
	call_fetch(&bprm->orig, regs, &buf);
	if (buf) {
		buf = static_cast<T>(buf << bprm->hi_shift);
		buf = static_cast<T>(buf >> bprm->low_shift);
	}
	probe_store<T>(dest, buf);
}

// The memory at the place a file offset of the probed file has in the
// probed mapping (user probes only).
template <fetch_func_t Memory>
void fetch_file_offset(struct pt_regs *regs, void *offset, void *dest)
{
	Memory(regs, as_param(uprobe_file_offset_vaddr(param_value(offset))), dest);
}

void fetch_kernel_stack_address(struct pt_regs *regs, void *, void *dest)
{
	*static_cast<unsigned long *>(dest) = kernel_stack_pointer(regs);
}

void fetch_user_stack_address(struct pt_regs *regs, void *, void *dest)
{
	*static_cast<unsigned long *>(dest) = user_stack_pointer(regs);
}

// ---- The fetch routines of each table ------------------------------------------------

// ---- Type tables ----------------------------------------------------------------------

// What differs between the two tables in one row.
struct table_fetches {
	fetch_func_t stack, memory, symbol, file_offset;
};

// The fetches of one table by type: each is the template above for the
// table's access. A method the table does not have is none: kernel probes
// have no probed file, and user probes name no kernel symbol.
template <typename Access, bool Kernel>
struct probe_fetches {
	template <fetch_func_t Memory, typename T>
	static constexpr table_fetches of = {
		nullptr,
		Memory,
		Kernel ? fetch_symbol<Memory, T> : nullptr,
		Kernel ? nullptr : fetch_file_offset<Memory>,
	};
	template <typename T>
	static constexpr table_fetches integer = [] {
		table_fetches f = of<fetch_memory<Access, T>, T>;
		f.stack = fetch_stack<Access, T>;
		return f;
	}();
	static constexpr table_fetches string = of<Access::string, u32>;
	static constexpr table_fetches string_size = of<Access::string_size, u32>;
};
using kprobes_fetch = probe_fetches<kernel_access, true>;
using uprobes_fetch = probe_fetches<user_access, false>;

template <typename T>
constexpr struct fetch_type integer_type(const char *name, print_type_func_t print, const char *fmt,
					 const table_fetches &f)
{
	return {
		name,
		sizeof(T),
		0,
		print,
		fmt,
		name,
		{fetch_reg<T>, f.stack, fetch_retval<T>, f.memory, f.symbol, fetch_deref<T, false>, fetch_bitfield<T>,
		 f.file_offset},
	};
}

// The signed types use the unsigned types' fetches.
constexpr struct fetch_type signed_type(const struct fetch_type &u, const char *name, print_type_func_t print,
					const char *fmt)
{
	struct fetch_type t = u;
	t.name = name;
	t.fmttype = name;
	t.is_signed = 1;
	t.print = print;
	t.fmt = fmt;
	return t;
}

constexpr struct fetch_type string_type(const table_fetches &f)
{
	return {
		"string",
		sizeof(u32),
		1,
		print_type_string,
		"\\\"%s\\\"",
		"__data_loc char[]",
		{nullptr, nullptr, nullptr, f.memory, f.symbol, fetch_deref<u32, false>, nullptr, f.file_offset},
	};
}

constexpr struct fetch_type string_size_type(const table_fetches &f)
{
	return {
		"string_size",
		sizeof(u32),
		0,
		print_type_u32,
		"0x%x",
		"u32",
		{nullptr, nullptr, nullptr, f.memory, f.symbol, fetch_deref<u32, true>, nullptr, f.file_offset},
	};
}

// Whether `fn` is a fetch function of `method` in either table.
bool is_fetch_method(fetch_func_t fn, enum fetch_method method)
{
	if (!fn)
		return false;
	const struct fetch_type *const tables[] = {kprobes_fetch_type_table, uprobes_fetch_type_table};
	for (const struct fetch_type *tbl : tables) {
		for (const struct fetch_type *t = tbl; t->name; t++) {
			if (t->fetch[method] == fn)
				return true;
		}
	}
	return false;
}

// The string length fetch of the same method as `orig_fn`; none for other
// types.
fetch_func_t get_fetch_size_function(const struct fetch_type *type, fetch_func_t orig_fn,
				     const struct fetch_type *ftbl)
{
	if (type->fetch[FETCH_MTD_memory] != ftbl[0].fetch[FETCH_MTD_memory])
		return nullptr; // not a string
	const struct fetch_type *size_type = find_fetch_type("string_size", ftbl);
	for (int i = 0; i < FETCH_MTD_END; i++) {
		if (type->fetch[i] == orig_fn)
			return size_type->fetch[i];
	}
	WARN_ON(1);
	return nullptr;
}

void free_bitfield_fetch_param(struct bitfield_fetch_param *data);

// Frees what a fetch parameter owns.
void free_fetch_param(struct fetch_param *f)
{
	if (is_fetch_method(f->fn, FETCH_MTD_deref))
		free_deref_fetch_param(static_cast<struct deref_fetch_param *>(f->data));
	else if (is_fetch_method(f->fn, FETCH_MTD_symbol))
		free_symbol_cache(static_cast<struct symbol_cache *>(f->data));
	else if (is_fetch_method(f->fn, FETCH_MTD_bitfield))
		free_bitfield_fetch_param(static_cast<struct bitfield_fetch_param *>(f->data));
	f->fn = nullptr;
	f->data = nullptr;
}

void free_bitfield_fetch_param(struct bitfield_fetch_param *data)
{
	free_fetch_param(&data->orig);
	kfree(data);
}

// ---- Parsing --------------------------------------------------------------------------

constexpr const char *reserved_field_names[] = {
	"common_type", "common_flags", "common_preempt_count", "common_pid",
	"common_tgid", "__probe_ip",   "__probe_ret_ip",       "__probe_func",
};

// "$retval", "$stack" and "$stackN".
int parse_probe_vars(char *arg, const struct fetch_type *t, struct fetch_param *f, bool is_return, bool is_kprobe)
{
	if (!strcmp(arg, "retval")) {
		if (!is_return)
			return -EINVAL;
		f->fn = t->fetch[FETCH_MTD_retval];
		return 0;
	}
	if (strncmp(arg, "stack", 5))
		return -EINVAL;
	if (arg[5] == '\0') {
		if (strcmp(t->name, DEFAULT_FETCH_TYPE_STR))
			return -EINVAL;
		f->fn = is_kprobe ? fetch_kernel_stack_address : fetch_user_stack_address;
		return 0;
	}
	if (!isdigit(arg[5]))
		return -EINVAL;
	unsigned long param;
	if (kstrtoul(arg + 5, 10, &param) || (is_kprobe && param > MAX_KERNEL_STACK_SLOT))
		return -EINVAL;
	f->fn = t->fetch[FETCH_MTD_stack];
	f->data = as_param(param);
	return 0;
}

// "@ADDR", "@+OFFSET" and "@SYM[+OFFS]".
int parse_probe_memory(char *arg, const struct fetch_type *t, struct fetch_param *f, bool is_kprobe)
{
	if (isdigit(arg[0])) {
		unsigned long param;
		const int ret = kstrtoul(arg, 0, &param);
		if (ret)
			return ret;
		f->fn = t->fetch[FETCH_MTD_memory];
		f->data = as_param(param);
		return 0;
	}
	if (arg[0] == '+') {
		if (is_kprobe)
			return -EINVAL;
		long offset;
		const int ret = kstrtol(arg + 1, 0, &offset);
		if (ret)
			return ret;
		f->fn = t->fetch[FETCH_MTD_file_offset];
		f->data = as_param(static_cast<unsigned long>(offset));
		return 0;
	}
	if (!is_kprobe)
		return -EINVAL;
	unsigned long offset;
	const int ret = traceprobe_split_symbol_offset(arg, &offset);
	if (ret)
		return ret;
	if (!t->fetch[FETCH_MTD_symbol])
		return 0; // no method: reported by the caller
	f->data = alloc_symbol_cache(arg, static_cast<long>(offset));
	if (f->data)
		f->fn = t->fetch[FETCH_MTD_symbol];
	return 0;
}

// "+OFFS(BASE)" and "-OFFS(BASE)".
int parse_probe_deref(char *arg, const struct fetch_type *t, struct fetch_param *f, bool is_return, bool is_kprobe,
		      const struct fetch_type *ftbl)
{
	char *open = strchr(arg, '(');
	if (!open)
		return 0;
	*open = '\0';
	long offset;
	int ret = kstrtol(arg, 0, &offset);
	if (ret)
		return ret;
	char *base = open + 1;
	char *close = strrchr(base, ')');
	if (!close || !t->fetch[FETCH_MTD_deref])
		return 0;
	*close = '\0';
	auto *dprm = static_cast<struct deref_fetch_param *>(kzalloc(sizeof(struct deref_fetch_param), GFP_KERNEL));
	if (!dprm)
		return -ENOMEM;
	dprm->offset = offset;
	dprm->fetch = t->fetch[FETCH_MTD_memory];
	dprm->fetch_size = get_fetch_size_function(t, dprm->fetch, ftbl);
	ret = parse_probe_arg(base, find_fetch_type(nullptr, ftbl), &dprm->orig, is_return, is_kprobe);
	if (ret) {
		free_deref_fetch_param(dprm);
		return ret;
	}
	f->fn = t->fetch[FETCH_MTD_deref];
	f->data = dprm;
	return 0;
}

// Wraps the fetch into a bit field "bBW@BO/SIZE" of the container type.
int parse_bitfield_probe_arg(const char *bf, const struct fetch_type *t, struct fetch_param *f)
{
	if (*bf != 'b')
		return 0;
	auto *bprm = static_cast<struct bitfield_fetch_param *>(kzalloc(sizeof(struct bitfield_fetch_param), GFP_KERNEL));
	if (!bprm)
		return -ENOMEM;
	bprm->orig = *f;
	f->fn = t->fetch[FETCH_MTD_bitfield];
	f->data = bprm;
	char *tail;
	const unsigned long bw = simple_strtoul(bf + 1, &tail, 0);
	if (bw == 0 || *tail != '@')
		return -EINVAL;
	bf = tail + 1;
	const unsigned long bo = simple_strtoul(bf, &tail, 0);
	if (tail == bf || *tail != '/')
		return -EINVAL;
	const unsigned long bits = t->size * 8;
	if (bw > bits || bo > bits - bw)
		return -EINVAL;
	bprm->hi_shift = static_cast<unsigned char>(bits - (bw + bo));
	bprm->low_shift = static_cast<unsigned char>(bprm->hi_shift + bo);
	return 0;
}

} // namespace

// ---- The type tables -------------------------------------------------------------------

namespace {

// Row `i` of a table; the row past the last is empty.
template <typename Fetch>
constexpr struct fetch_type fetch_type_row(int i)
{
	using F = Fetch;
	switch (i) {
	case 0:
		return string_type(F::string);
	case 1:
		return string_size_type(F::string_size);
	case 2:
		return integer_type<u8>("u8", print_type_u8, "0x%x", F::template integer<u8>);
	case 3:
		return integer_type<u16>("u16", print_type_u16, "0x%x", F::template integer<u16>);
	case 4:
		return integer_type<u32>("u32", print_type_u32, "0x%x", F::template integer<u32>);
	case 5:
		return integer_type<u64>("u64", print_type_u64, "0x%Lx", F::template integer<u64>);
	case 6:
		return signed_type(fetch_type_row<Fetch>(2), "s8", print_type_s8, "%d");
	case 7:
		return signed_type(fetch_type_row<Fetch>(3), "s16", print_type_s16, "%d");
	case 8:
		return signed_type(fetch_type_row<Fetch>(4), "s32", print_type_s32, "%d");
	case 9:
		return signed_type(fetch_type_row<Fetch>(5), "s64", print_type_s64, "%Ld");
	default:
		return {};
	}
}

} // namespace

extern "C" constinit const struct fetch_type kprobes_fetch_type_table[] = {
	fetch_type_row<kprobes_fetch>(0), fetch_type_row<kprobes_fetch>(1), fetch_type_row<kprobes_fetch>(2),
	fetch_type_row<kprobes_fetch>(3), fetch_type_row<kprobes_fetch>(4), fetch_type_row<kprobes_fetch>(5),
	fetch_type_row<kprobes_fetch>(6), fetch_type_row<kprobes_fetch>(7), fetch_type_row<kprobes_fetch>(8),
	fetch_type_row<kprobes_fetch>(9), fetch_type_row<kprobes_fetch>(10),
};
// The fetch functions of the kernel table run inside probe handlers: a
// probe on one would hit while its own handler runs. Every one of them
// goes into the blacklist section, one 8-byte address each, as the
// section's other entries.
namespace {

template <typename T>
struct kprobe_integer_fetches {
	fetch_func_t fn[7] = {
		fetch_reg<T>,
		fetch_stack<kernel_access, T>,
		fetch_retval<T>,
		fetch_memory<kernel_access, T>,
		fetch_symbol<fetch_memory<kernel_access, T>, T>,
		fetch_deref<T, false>,
		fetch_bitfield<T>,
	};
};

struct kprobe_fetch_blacklist {
	kprobe_integer_fetches<u8> u8_fetches;
	kprobe_integer_fetches<u16> u16_fetches;
	kprobe_integer_fetches<u32> u32_fetches;
	kprobe_integer_fetches<u64> u64_fetches;
	fetch_func_t string_fetches[5] = {
		kernel_access::string,
		kernel_access::string_size,
		fetch_symbol<kernel_access::string, u32>,
		fetch_symbol<kernel_access::string_size, u32>,
		fetch_deref<u32, true>,
	};
};
static_assert(sizeof(kprobe_fetch_blacklist) == (4 * 7 + 5) * 8);

constinit const kprobe_fetch_blacklist __kprobe_blacklist_kprobes_fetch_type_table __used
	__section("_kprobe_blacklist") __aligned(8) = {};

NOKPROBE_SYMBOL(fetch_kernel_stack_address);
NOKPROBE_SYMBOL(fetch_user_stack_address);

} // namespace

extern "C" constinit const struct fetch_type uprobes_fetch_type_table[] = {
	fetch_type_row<uprobes_fetch>(0), fetch_type_row<uprobes_fetch>(1), fetch_type_row<uprobes_fetch>(2),
	fetch_type_row<uprobes_fetch>(3), fetch_type_row<uprobes_fetch>(4), fetch_type_row<uprobes_fetch>(5),
	fetch_type_row<uprobes_fetch>(6), fetch_type_row<uprobes_fetch>(7), fetch_type_row<uprobes_fetch>(8),
	fetch_type_row<uprobes_fetch>(9), fetch_type_row<uprobes_fetch>(10),
};
static_assert(sizeof(kprobes_fetch_type_table) / sizeof(kprobes_fetch_type_table[0]) == 11);
static_assert(sizeof(uprobes_fetch_type_table) / sizeof(uprobes_fetch_type_table[0]) == 11);

// ---- Types, symbols and arguments -------------------------------------------------------

extern "C" const struct fetch_type *find_fetch_type(const char *type, const struct fetch_type *ftbl)
{
	if (!type)
		type = DEFAULT_FETCH_TYPE_STR;
	// A bit field names its container by its size in bits.
	if (*type == 'b') {
		const char *size = strchr(type, '/');
		if (!size)
			return nullptr;
		unsigned long bs;
		if (kstrtoul(size + 1, 0, &bs))
			return nullptr;
		switch (bs) {
		case 8:
			type = "u8";
			break;
		case 16:
			type = "u16";
			break;
		case 32:
			type = "u32";
			break;
		case 64:
			type = "u64";
			break;
		default:
			return nullptr;
		}
	}
	for (const struct fetch_type *t = ftbl; t->name; t++) {
		if (!strcmp(type, t->name))
			return t;
	}
	return nullptr;
}

extern "C" struct symbol_cache *alloc_symbol_cache(const char *sym, long offset)
{
	if (!sym || *sym == '\0')
		return nullptr;
	auto *sc = static_cast<struct symbol_cache *>(kzalloc(sizeof(struct symbol_cache), GFP_KERNEL));
	if (!sc)
		return nullptr;
	sc->symbol = kstrdup(sym, GFP_KERNEL);
	if (!sc->symbol) {
		kfree(sc);
		return nullptr;
	}
	sc->offset = offset;
	update_symbol_cache(sc);
	return sc;
}

extern "C" void free_symbol_cache(struct symbol_cache *sc)
{
	if (!sc)
		return;
	kfree(sc->symbol);
	kfree(sc);
}

extern "C" unsigned long update_symbol_cache(struct symbol_cache *sc)
{
	sc->addr = kallsyms_lookup_name(sc->symbol);
	if (sc->addr)
		sc->addr += sc->offset;
	return sc->addr;
}

extern "C" void free_deref_fetch_param(struct deref_fetch_param *data)
{
	if (!data)
		return;
	free_fetch_param(&data->orig);
	kfree(data);
}
NOKPROBE_SYMBOL(free_deref_fetch_param);

extern "C" int traceprobe_split_symbol_offset(char *symbol, unsigned long *offset)
{
	if (!offset)
		return -EINVAL;
	char *tmp = strchr(symbol, '+');
	if (!tmp) {
		*offset = 0;
		return 0;
	}
	const int ret = kstrtoul(tmp + 1, 0, offset);
	if (ret)
		return ret;
	*tmp = '\0';
	return 0;
}

extern "C" int parse_probe_arg(char *arg, const struct fetch_type *t, struct fetch_param *f, bool is_return,
			       bool is_kprobe)
{
	const struct fetch_type *ftbl = is_kprobe ? kprobes_fetch_type_table : uprobes_fetch_type_table;
	int ret = 0;
	switch (arg[0]) {
	case '$':
		ret = parse_probe_vars(arg + 1, t, f, is_return, is_kprobe);
		break;
	case '%': {
		const int offset = regs_query_register_offset(arg + 1);
		if (offset < 0) {
			ret = offset;
			break;
		}
		f->fn = t->fetch[FETCH_MTD_reg];
		f->data = as_param(static_cast<unsigned long>(offset));
		break;
	}
	case '@':
		ret = parse_probe_memory(arg + 1, t, f, is_kprobe);
		break;
	case '+':
	case '-':
		ret = parse_probe_deref(arg, t, f, is_return, is_kprobe, ftbl);
		break;
	default:
		break;
	}
	if (!ret && !f->fn) {
		pr_info("%s type has no corresponding fetch method.\n", t->name);
		ret = -EINVAL;
	}
	return ret;
}

extern "C" int traceprobe_parse_probe_arg(char *arg, ssize_t *size, struct probe_arg *parg, bool is_return,
					  bool is_kprobe)
{
	const struct fetch_type *ftbl = is_kprobe ? kprobes_fetch_type_table : uprobes_fetch_type_table;
	if (strlen(arg) > MAX_ARGSTR_LEN) {
		pr_info("Argument is too long.: %s\n", arg);
		return -ENOSPC;
	}
	char *comm = kstrdup(arg, GFP_KERNEL);
	if (!comm) {
		pr_info("Failed to allocate memory for command '%s'.\n", arg);
		return -ENOMEM;
	}
	parg->comm = comm;
	char *type = strchr(arg, ':');
	if (type) {
		*type = '\0';
		type++;
	}
	parg->type = find_fetch_type(type, ftbl);
	if (!parg->type) {
		pr_info("Unsupported type: %s\n", type);
		return -EINVAL;
	}
	parg->offset = static_cast<unsigned int>(*size);
	*size += static_cast<ssize_t>(parg->type->size);
	int ret = parse_probe_arg(arg, parg->type, &parg->fetch, is_return, is_kprobe);
	if (ret >= 0 && type)
		ret = parse_bitfield_probe_arg(type, parg->type, &parg->fetch);
	if (ret >= 0) {
		parg->fetch_size.fn = get_fetch_size_function(parg->type, parg->fetch.fn, ftbl);
		parg->fetch_size.data = parg->fetch.data;
	}
	return ret;
}

extern "C" bool traceprobe_conflict_field_name(const char *name, struct probe_arg *args, int narg)
{
	for (const char *reserved : reserved_field_names) {
		if (!strcmp(reserved, name))
			return true;
	}
	for (int i = 0; i < narg; i++) {
		if (args[i].name && !strcmp(args[i].name, name))
			return true;
	}
	return false;
}

extern "C" void traceprobe_update_arg(struct probe_arg *arg)
{
	struct fetch_param *f = &arg->fetch;
	if (is_fetch_method(f->fn, FETCH_MTD_bitfield))
		f = &static_cast<struct bitfield_fetch_param *>(f->data)->orig;
	while (is_fetch_method(f->fn, FETCH_MTD_deref))
		f = &static_cast<struct deref_fetch_param *>(f->data)->orig;
	if (is_fetch_method(f->fn, FETCH_MTD_symbol))
		update_symbol_cache(static_cast<struct symbol_cache *>(f->data));
}

extern "C" void traceprobe_free_probe_arg(struct probe_arg *arg)
{
	free_fetch_param(&arg->fetch);
	arg->fetch_size = {};
	kfree(arg->name);
	kfree(arg->comm);
	arg->name = nullptr;
	arg->comm = nullptr;
}

bool is_good_name(const char *name)
{
	if (!isalpha(*name) && *name != '_')
		return false;
	while (*++name != '\0') {
		if (!isalpha(*name) && !isdigit(*name) && *name != '_')
			return false;
	}
	return true;
}

bool good_event_name(const char *name) { return name && strlen(name) < MAX_EVENT_NAME_LEN && is_good_name(name); }

int init_trace_probe(struct trace_probe *tp, const char *group, const char *event)
{
	if (!good_event_name(event) || !good_event_name(group))
		return -EINVAL;
	tp->call.class_ = &tp->class_;
	tp->call.name = kstrdup(event, GFP_KERNEL);
	if (!tp->call.name)
		return -ENOMEM;
	tp->class_.system = kstrdup(group, GFP_KERNEL);
	if (!tp->class_.system)
		return -ENOMEM;
	INIT_LIST_HEAD(&tp->files);
	INIT_LIST_HEAD(&tp->class_.fields);
	return 0;
}

void cleanup_trace_probe(struct trace_probe *tp)
{
	for (unsigned int i = 0; i < tp->nr_args; i++)
		traceprobe_free_probe_arg(&tp->args[i]);
	kfree(tp->call.name);
	kfree(tp->class_.system);
}

int traceprobe_parse_probe_args(struct trace_probe *tp, int argc, char **argv, bool is_return, bool is_kprobe)
{
	char buf[MAX_EVENT_NAME_LEN];
	for (int i = 0; i < argc; i++) {
		struct probe_arg *parg = &tp->args[i];
		tp->nr_args++;
		char *arg = strchr(argv[i], '=');
		if (arg) {
			*arg++ = '\0';
			parg->name = kstrdup(argv[i], GFP_KERNEL);
		} else {
			arg = argv[i];
			snprintf(buf, sizeof(buf), "arg%d", i + 1);
			parg->name = kstrdup(buf, GFP_KERNEL);
		}
		if (!parg->name) {
			pr_info("Failed to allocate argument[%d] name.\n", i);
			return -ENOMEM;
		}
		if (!is_good_name(parg->name)) {
			pr_info("Invalid argument[%d] name: %s\n", i, parg->name);
			return -EINVAL;
		}
		if (traceprobe_conflict_field_name(parg->name, tp->args, i)) {
			pr_info("Argument[%d] name '%s' conflicts with another field.\n", i, argv[i]);
			return -EINVAL;
		}
		const int ret = traceprobe_parse_probe_arg(arg, &tp->size, parg, is_return, is_kprobe);
		if (ret) {
			pr_info("Parse error at argument[%d]. (%d)\n", i, ret);
			return ret;
		}
	}
	return 0;
}

// ---- Output -------------------------------------------------------------------------------

extern "C" int print_type_u8(struct trace_seq *s, const char *name, void *data, void *)
{
	return trace_seq_printf(s, " %s=0x%x", name, probe_load<u8>(data));
}
extern "C" int print_type_u16(struct trace_seq *s, const char *name, void *data, void *)
{
	return trace_seq_printf(s, " %s=0x%x", name, probe_load<u16>(data));
}
extern "C" int print_type_u32(struct trace_seq *s, const char *name, void *data, void *)
{
	return trace_seq_printf(s, " %s=0x%x", name, probe_load<u32>(data));
}
extern "C" int print_type_u64(struct trace_seq *s, const char *name, void *data, void *)
{
	return trace_seq_printf(s, " %s=0x%llx", name, static_cast<unsigned long long>(probe_load<u64>(data)));
}
extern "C" int print_type_s8(struct trace_seq *s, const char *name, void *data, void *)
{
	return trace_seq_printf(s, " %s=%d", name, probe_load<s8>(data));
}
extern "C" int print_type_s16(struct trace_seq *s, const char *name, void *data, void *)
{
	return trace_seq_printf(s, " %s=%d", name, probe_load<s16>(data));
}
extern "C" int print_type_s32(struct trace_seq *s, const char *name, void *data, void *)
{
	return trace_seq_printf(s, " %s=%d", name, probe_load<s32>(data));
}
extern "C" int print_type_s64(struct trace_seq *s, const char *name, void *data, void *)
{
	return trace_seq_printf(s, " %s=%lld", name, static_cast<long long>(probe_load<s64>(data)));
}

extern "C" int print_type_string(struct trace_seq *s, const char *name, void *data, void *ent)
{
	const void *dl = data;
	if (!get_rloc_len(probe_load<u32>(dl)))
		return trace_seq_printf(s, " %s=(fault)", name);
	return trace_seq_printf(s, " %s=\"%s\"", name, get_loc_data(dl, ent));
}

// The output of the probe records goes with the rest of the probe-event
// code: it may not be probed either.
NOKPROBE_SYMBOL(print_type_u8);
NOKPROBE_SYMBOL(print_type_u16);
NOKPROBE_SYMBOL(print_type_u32);
NOKPROBE_SYMBOL(print_type_u64);
NOKPROBE_SYMBOL(print_type_s8);
NOKPROBE_SYMBOL(print_type_s16);
NOKPROBE_SYMBOL(print_type_s32);
NOKPROBE_SYMBOL(print_type_s64);
NOKPROBE_SYMBOL(print_type_string);

extern "C" int __set_print_fmt(struct trace_probe *tp, char *buf, int len, bool is_return)
{
	// With len 0 only the length is measured: snprintf writes nothing.
	int pos = 0;
	auto room = [&]() -> size_t { return len ? static_cast<size_t>(len - pos) : 0; };
	auto at = [&]() -> char * { return len ? buf + pos : nullptr; };
	const char *fmt = is_return ? "(%lx <- %lx)" : "(%lx)";
	const char *arg = is_return ? "REC->" "__probe_func, REC->" "__probe_ret_ip" : "REC->" "__probe_ip";
	pos += snprintf(at(), room(), "\"%s", fmt);
	for (unsigned int i = 0; i < tp->nr_args; i++)
		pos += snprintf(at(), room(), " %s=%s", tp->args[i].name, tp->args[i].type->fmt);
	pos += snprintf(at(), room(), "\", %s", arg);
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		if (!strcmp(tp->args[i].type->name, "string"))
			pos += snprintf(at(), room(), ", __get_str(%s)", tp->args[i].name);
		else
			pos += snprintf(at(), room(), ", REC->%s", tp->args[i].name);
	}
	return pos;
}

extern "C" int set_print_fmt(struct trace_probe *tp, bool is_return)
{
	const int len = __set_print_fmt(tp, nullptr, 0, is_return);
	char *print_fmt = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!print_fmt)
		return -ENOMEM;
	__set_print_fmt(tp, print_fmt, len + 1, is_return);
	tp->call.print_fmt = print_fmt;
	return 0;
}

// ---- Recording ----------------------------------------------------------------------------

extern "C" int __get_data_size(struct trace_probe *tp, struct pt_regs *regs)
{
	int ret = 0;
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		if (!tp->args[i].fetch_size.fn)
			continue;
		u32 len = 0;
		call_fetch(&tp->args[i].fetch_size, regs, &len);
		ret += static_cast<int>(len);
	}
	return ret;
}
NOKPROBE_SYMBOL(__get_data_size);

extern "C" void store_trace_args(int ent_size, struct trace_probe *tp, struct pt_regs *regs, u8 *data, int maxlen)
{
	u32 end = static_cast<u32>(tp->size);
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		struct probe_arg *arg = &tp->args[i];
		if (!arg->fetch_size.fn) {
			call_fetch(&arg->fetch, regs, data + arg->offset);
			continue;
		}
		u8 *dl = data + arg->offset;
		// The room never reads more than it is: a room past 16 bits
		// would be cut, so it is held at the largest string.
		const u32 room = maxlen > MAX_STRING_SIZE ? MAX_STRING_SIZE : static_cast<u32>(maxlen < 0 ? 0 : maxlen);
		probe_store<u32>(dl, make_data_rloc(room, end - arg->offset));
		call_fetch(&arg->fetch, regs, dl);
		const u32 len = get_rloc_len(probe_load<u32>(dl));
		end += len;
		maxlen -= static_cast<int>(len);
		probe_store<u32>(dl, make_data_rloc(len, static_cast<u32>(ent_size) + arg->offset + get_rloc_offs(probe_load<u32>(dl))));
	}
}
NOKPROBE_SYMBOL(store_trace_args);

// ---- The definition files -------------------------------------------------------------------

int traceprobe_parse_command_word(char *word, const char *default_group, struct probe_command *cmd)
{
	*cmd = {false, false, default_group, nullptr};
	switch (word[0]) {
	case 'p':
		break;
	case 'r':
		cmd->is_return = true;
		break;
	case '-':
		cmd->is_delete = true;
		break;
	default:
		pr_info("Probe definition must be started with 'p', 'r' or '-'.\n");
		return -EINVAL;
	}
	if (word[1] != ':')
		return 0;
	char *name = &word[2];
	if (char *slash = strchr(name, '/')) {
		*slash = '\0';
		if (!*name) {
			pr_info("Group name is not specified\n");
			return -EINVAL;
		}
		cmd->group = name;
		name = slash + 1;
	}
	if (!*name) {
		pr_info("Event name is not specified\n");
		return -EINVAL;
	}
	cmd->event = name;
	return 0;
}

extern "C" int traceprobe_command(const char *buf, int (*createfn)(int, char **))
{
	int argc;
	char **argv = argv_split(GFP_KERNEL, buf, &argc);
	if (!argv)
		return -ENOMEM;
	int ret = 0;
	if (argc)
		ret = createfn(argc, argv);
	argv_free(argv);
	return ret;
}

extern "C" ssize_t traceprobe_probes_write(struct file *, const char __user *buffer, size_t count, loff_t *,
					   int (*createfn)(int, char **))
{
	char *kbuf = static_cast<char *>(kmalloc(PROBE_WRITE_BUFSIZE, GFP_KERNEL));
	if (!kbuf)
		return -ENOMEM;
	ssize_t ret = 0;
	size_t done = 0;
	while (done < count) {
		size_t size = count - done;
		if (size >= PROBE_WRITE_BUFSIZE)
			size = PROBE_WRITE_BUFSIZE - 1;
		if (copy_from_user(kbuf, buffer + done, size)) {
			ret = -EFAULT;
			break;
		}
		kbuf[size] = '\0';
		char *nl = strchr(kbuf, '\n');
		if (nl) {
			*nl = '\0';
			size = static_cast<size_t>(nl - kbuf) + 1;
		} else if (done + size < count) {
			pr_warning("Line length is too long: Should be less than %d.", PROBE_WRITE_BUFSIZE);
			ret = -EINVAL;
			break;
		}
		done += size;
		char *comment = strchr(kbuf, '#');
		if (comment)
			*comment = '\0';
		ret = traceprobe_command(kbuf, createfn);
		if (ret)
			break;
	}
	kfree(kbuf);
	return ret ? ret : static_cast<ssize_t>(done);
}
