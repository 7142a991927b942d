// Exception tables: sorting, searching and applying a fix-up.
//
// Each entry names a kernel instruction that may fault and the code to
// continue at if it does, both as offsets from the entry's own fields.
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <varno/extable.h>
#ifndef VARNO_HOST_TEST
#include <varno/module.h>
#endif
#include <varno/sort.h>

namespace {

// Offsets normalised to the table's start compare like addresses; within
// one table they stay below 2^31, so their difference cannot overflow.
int cmp_ex(const void *a, const void *b)
{
	const auto *x = static_cast<const exception_table_entry *>(a);
	const auto *y = static_cast<const exception_table_entry *>(b);
	return static_cast<int>(static_cast<unsigned int>(x->insn) - static_cast<unsigned int>(y->insn));
}

// Adds (sign 1) or removes (sign -1) each field's distance from the start.
void rebase(exception_table_entry *start, exception_table_entry *finish, int sign)
{
	unsigned int i = 0;
	for (exception_table_entry *p = start; p < finish; p++) {
		p->insn = static_cast<int>(static_cast<unsigned int>(p->insn) + sign * i);
		i += 4;
		p->fixup = static_cast<int>(static_cast<unsigned int>(p->fixup) + sign * i);
		i += 4;
	}
}

} // namespace

extern "C" {

const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value)
{
	while (first <= last) {
		const struct exception_table_entry *mid = first + ((last - first) / 2);
		unsigned long addr = ex_insn_addr(mid);
		if (addr < value)
			first = mid + 1;
		else if (addr > value)
			last = mid - 1;
		else
			return mid;
	}
	return nullptr;
}

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	rebase(start, finish, 1);
	sort(start, static_cast<size_t>(finish - start), sizeof(*start), cmp_ex, nullptr);
	rebase(start, finish, -1);
}

#ifndef VARNO_HOST_TEST
// Entries are only dropped from the two ends, never moved: each field is
// relative to its own address, so copying an entry to another slot would
// change where it points. The table is sorted and the initialisation code
// is one block, so its entries can only sit at the ends.
void trim_init_extable(struct module *m)
{
	const unsigned long init = reinterpret_cast<unsigned long>(m->module_init);
	auto in_init = [init, m](const exception_table_entry *e) {
		return ex_insn_addr(e) - init < m->init_size;
	};
	while (m->num_exentries && in_init(&m->extable[0])) {
		m->extable++;
		m->num_exentries--;
	}
	while (m->num_exentries && in_init(&m->extable[m->num_exentries - 1]))
		m->num_exentries--;
}

int fixup_exception(struct pt_regs *regs)
{
	const struct exception_table_entry *e = search_exception_tables(regs->ip);
	if (!e)
		return 0;
	unsigned long new_ip = ex_fixup_addr(e);
	if (ex_is_uaccess_err(e)) {
		current_thread_info()->uaccess_err = 1;
		new_ip -= EX_UACCESS_ERR_BIAS;
	}
	regs->ip = new_ip;
	return 1;
}

// The start-up form: the table may not be sorted yet, so it is searched
// in full; user-access-error entries are not taken this early.
int early_fixup_exception(unsigned long *ip)
{
	for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
		if (ex_insn_addr(e) != *ip)
			continue;
		if (ex_is_uaccess_err(e))
			return 0;
		*ip = ex_fixup_addr(e);
		return 1;
	}
	return 0;
}
#endif

} // extern "C"
