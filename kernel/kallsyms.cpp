// The kernel symbol table: the image's code symbols, compressed by the
// build (scripts/kallsyms.py), turned into names for reports and back into
// addresses.
//
// Entry i of kallsyms_names is a length byte L and L token codes; the
// texts of the codes, joined, give the type letter and the name. Every
// 256th entry's offset is kept in kallsyms_markers, so reaching an entry
// by number skips at most 255 others.
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/fs.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
// Written by the build after the image is linked.
extern const unsigned long kallsyms_num_syms;
extern const unsigned long kallsyms_addresses[];
extern const u8 kallsyms_names[];
extern const unsigned long kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
}

namespace {

constexpr unsigned long MARKER_STRIDE = 256;

unsigned long addr_of(const char *p)
{
	return reinterpret_cast<unsigned long>(p);
}

// The image's text, its start-up text, and the vsyscall page, whose
// entry points user programs call and whose faults name them.
bool is_ksym_addr_impl(unsigned long addr)
{
	return (addr >= addr_of(_stext) && addr <= addr_of(_etext)) ||
	       (addr >= addr_of(_sinittext) && addr <= addr_of(_einittext)) || in_gate_area_no_mm(addr);
}

// Hands the letters of the entry at off, without its type letter, one by
// one to letter until it answers false; returns the next entry's offset.
template <typename Letter> unsigned int for_each_name_letter(unsigned int off, Letter letter)
{
	const u8 *data = &kallsyms_names[off];
	unsigned int len = *data++;
	const unsigned int next = off + len + 1;
	bool skipped_first = false;
	while (len--) {
		for (const char *tok = &kallsyms_token_table[kallsyms_token_index[*data++]]; *tok; tok++) {
			if (!skipped_first) {
				skipped_first = true;
				continue;
			}
			if (!letter(*tok))
				return next;
		}
	}
	return next;
}

// Expands the entry at off into result (at most maxlen bytes with the
// terminator), without its type letter; returns the next entry's offset.
unsigned int expand_symbol(unsigned int off, char *result, size_t maxlen)
{
	size_t n = 0;
	const unsigned int next = for_each_name_letter(off, [&](char c) {
		if (maxlen && n < maxlen - 1)
			result[n++] = c;
		return true;
	});
	if (maxlen)
		result[n] = '\0';
	return next;
}

// Whether the entry at off, as expand_symbol would give it in a buffer of
// KSYM_NAME_LEN bytes, is name: compared while expanding, so an entry
// stops at its first differing letter instead of being written out whole.
bool symbol_name_is(unsigned int off, const char *name)
{
	size_t n = 0;
	bool differs = false;
	for_each_name_letter(off, [&](char c) {
		if (n == KSYM_NAME_LEN - 1)
			return false; // the rest would not fit: name must end here
		if (name[n] != c) {
			differs = true;
			return false;
		}
		n++;
		return true;
	});
	return !differs && name[n] == '\0';
}

// The offset of entry number pos. The entries after the marker are
// passed over four to a round: each costs only its length read, not a
// loop test of its own (start-up looks up every system call's name).
unsigned int symbol_offset(unsigned long pos)
{
	const u8 *name = &kallsyms_names[kallsyms_markers[pos / MARKER_STRIDE]];
	unsigned long skip = pos % MARKER_STRIDE;
	for (; skip >= 4; skip -= 4) {
		name += *name + 1;
		name += *name + 1;
		name += *name + 1;
		name += *name + 1;
	}
	for (; skip; skip--)
		name += *name + 1;
	return static_cast<unsigned int>(name - kallsyms_names);
}

// The symbol holding an image address: the last entry not above it, the
// first of its aliases.
unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize,
			     unsigned long *offset)
{
	unsigned long low = 0, high = kallsyms_num_syms;
	while (high - low > 1) {
		unsigned long mid = low + (high - low) / 2;
		if (kallsyms_addresses[mid] <= addr)
			low = mid;
		else
			high = mid;
	}
	while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
		low--;

	unsigned long symbol_start = kallsyms_addresses[low];
	unsigned long symbol_end = 0;
	for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
		if (kallsyms_addresses[i] > symbol_start) {
			symbol_end = kallsyms_addresses[i];
			break;
		}
	}
	if (!symbol_end) {
		bool init = addr >= addr_of(_sinittext) && addr <= addr_of(_einittext);
		symbol_end = init ? addr_of(_einittext) : addr_of(_etext);
	}
	if (symbolsize)
		*symbolsize = symbol_end - symbol_start;
	if (offset)
		*offset = addr - symbol_start;
	return low;
}

} // namespace

extern "C" {

int is_ksym_addr(unsigned long addr)
{
	return is_ksym_addr_impl(addr) && kallsyms_num_syms;
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset)
{
	if (is_ksym_addr(addr))
		return !!get_symbol_pos(addr, symbolsize, offset);
	char namebuf[KSYM_NAME_LEN];
	return !!module_address_lookup(addr, symbolsize, offset, nullptr, namebuf);
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize,
			    unsigned long *offset, char **modname, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = '\0';
	namebuf[0] = '\0';

	if (is_ksym_addr(addr)) {
		unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
		expand_symbol(symbol_offset(pos), namebuf, KSYM_NAME_LEN);
		if (modname)
			*modname = nullptr;
		return namebuf;
	}
	return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	symname[0] = '\0';
	symname[KSYM_NAME_LEN - 1] = '\0';
	if (!is_ksym_addr(addr))
		return module_address_lookup(addr, nullptr, nullptr, nullptr, symname) ? 0 : -ERANGE;
	unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
	expand_symbol(symbol_offset(pos), symname, KSYM_NAME_LEN);
	return 0;
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			char *modname, char *name)
{
	name[0] = '\0';
	name[KSYM_NAME_LEN - 1] = '\0';
	if (!is_ksym_addr(addr)) {
		char *owner = nullptr;
		if (!module_address_lookup(addr, size, offset, &owner, name))
			return -ERANGE;
		strlcpy(modname, owner, MODULE_NAME_LEN);
		return 0;
	}
	unsigned long pos = get_symbol_pos(addr, size, offset);
	expand_symbol(symbol_offset(pos), name, KSYM_NAME_LEN);
	modname[0] = '\0';
	return 0;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	unsigned int off = 0;
	for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
		if (symbol_name_is(off, name))
			return kallsyms_addresses[i];
		off += kallsyms_names[off] + 1u;
	}
	return module_kallsyms_lookup_name(name);
}
EXPORT_SYMBOL_GPL(kallsyms_lookup_name);

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
			    void *data)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;
	for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
		off = expand_symbol(off, namebuf, sizeof(namebuf));
		int ret = fn(data, namebuf, nullptr, kallsyms_addresses[i]);
		if (ret)
			return ret;
	}
	return module_kallsyms_on_each_symbol(fn, data);
}
EXPORT_SYMBOL_GPL(kallsyms_on_each_symbol);

} // extern "C"

namespace {

// Name, "+offset/size" when asked, " [module]" for module symbols; the
// address itself when nothing is known. symbol_offset -1 looks up the
// byte before, for return addresses that end a call.
int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset)
{
	char *modname;
	unsigned long size, offset;

	address += static_cast<unsigned long>(static_cast<long>(symbol_offset));
	const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address);

	int len = static_cast<int>(strlen(buffer));
	offset -= static_cast<unsigned long>(static_cast<long>(symbol_offset));
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

} // namespace

extern "C" {

int sprint_symbol(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, true);
}
EXPORT_SYMBOL_GPL(sprint_symbol);

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, false);
}
EXPORT_SYMBOL_GPL(sprint_symbol_no_offset);

int sprint_backtrace(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, true);
}

void __print_symbol(const char *fmt, unsigned long address)
{
	char buffer[KSYM_SYMBOL_LEN];
	sprint_symbol(buffer, address);
	printk(fmt, buffer);
}
EXPORT_SYMBOL(__print_symbol);

} // extern "C"

// ------------------------------------------------------------ /proc/kallsyms

// Every symbol of the image, "%pK %c %s" each: address, type letter and
// name; then every symbol of the loaded modules with "\t[module]" after it.
namespace {

struct kallsym_iter {
	loff_t pos; // the symbol number the state is at
	unsigned long value;
	unsigned int nameoff; // offset of entry `pos` in kallsyms_names
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[MODULE_NAME_LEN];
	int exported;
};

// Fills iter for position pos; false past the last symbol. Reading on
// from where the state is costs one entry; any other position goes
// through the markers.
bool update_iter(struct kallsym_iter *iter, loff_t pos)
{
	unsigned long p = static_cast<unsigned long>(pos);
	if (p < kallsyms_num_syms) {
		if (pos != iter->pos)
			iter->nameoff = symbol_offset(p);
		const unsigned int off = iter->nameoff;
		// The type letter is the first character of the first token.
		iter->type = kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]];
		iter->nameoff = expand_symbol(off, iter->name, sizeof(iter->name));
		iter->value = kallsyms_addresses[p];
		iter->module_name[0] = '\0';
		iter->pos = pos + 1;
		return true;
	}
	iter->pos = pos;
	return module_get_kallsym(static_cast<unsigned int>(p - kallsyms_num_syms), &iter->value, &iter->type,
				  iter->name, iter->module_name, &iter->exported) == 0;
}

} // namespace

static void *s_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = static_cast<struct kallsym_iter *>(m->private_);
	return update_iter(iter, *pos) ? iter : nullptr;
}

static void *s_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	auto *iter = static_cast<struct kallsym_iter *>(m->private_);
	return update_iter(iter, *pos) ? iter : nullptr;
}

static void s_stop(struct seq_file *, void *) {}

static int s_show(struct seq_file *m, void *p)
{
	auto *iter = static_cast<struct kallsym_iter *>(p);
	if (!iter->name[0])
		return 0;
	if (iter->module_name[0]) {
		// Upper case marks what the module exports, whatever its binding.
		char type = static_cast<char>(iter->exported ? toupper(iter->type) : tolower(iter->type));
		seq_printf(m, "%pK %c %s\t[%s]\n", reinterpret_cast<void *>(iter->value), type, iter->name,
			   iter->module_name);
	}
	else
		seq_printf(m, "%pK %c %s\n", reinterpret_cast<void *>(iter->value), iter->type, iter->name);
	return 0;
}

static const struct seq_operations kallsyms_op = {s_start, s_stop, s_next, s_show};

static int kallsyms_open(struct inode *, struct file *file)
{
	return seq_open_private(file, &kallsyms_op, sizeof(struct kallsym_iter));
}

static const struct file_operations kallsyms_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kallsyms_open,
	.release = seq_release_private,
};

static int __init kallsyms_init(void)
{
	proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
	return 0;
}
device_initcall(kallsyms_init);
