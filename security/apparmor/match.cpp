// AppArmor DFAs: unpacking a blob into checked tables and walking them.
// The format, the checks and the transition are in match_rules.h.
#include <asm/pgtable.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>

#include "apparmor.h"
#include "match.h"

namespace {

// Tables up to this size are tried from the heap first.
constexpr size_t AA_KMALLOC_MAX = 65536;

void dfa_free(struct aa_dfa *dfa)
{
	for (auto *&table : dfa->tables) {
		aa_kvfree(table);
		table = nullptr;
	}
	kfree(dfa);
}

} // namespace

extern "C" void *__aa_kvmalloc(size_t size, gfp_t gfp)
{
	if (size == 0)
		return nullptr;
	void *buffer = nullptr;
	if (size <= AA_KMALLOC_MAX)
		buffer = kmalloc(size, gfp | GFP_NOWARN | GFP_NORETRY);
	if (!buffer) {
		buffer = __vmalloc(size, gfp_t{GFP_KERNEL} | GFP_HIGHMEM | (gfp & GFP_ZERO), PAGE_KERNEL);
		// The area may still have lazily unmapped aliases; flush them so
		// no stale mapping of its pages outlives this allocation.
		if (buffer)
			vm_unmap_aliases();
	}
	return buffer;
}

extern "C" void aa_kvfree(void *buffer)
{
	kvfree(buffer);
}

extern "C" struct aa_dfa *aa_dfa_unpack(const void *blob, size_t size, int flags)
{
	auto *dfa = static_cast<struct aa_dfa *>(kzalloc(sizeof(struct aa_dfa), GFP_KERNEL));
	if (!dfa)
		return ERR_PTR<struct aa_dfa>(-ENOMEM);
	kref_init(&dfa->count);

	auto alloc = [](size_t bytes) { return __aa_kvmalloc(bytes, gfp_t{GFP_KERNEL} | GFP_ZERO); };
	int err = aa_match_rules::unpack_tables(static_cast<const u8 *>(blob), size, flags, dfa->tables,
						&dfa->flags, alloc);
	if (!err)
		err = aa_match_rules::check_table_set(dfa->tables, flags);
	if (!err && (flags & AA_DFA_FLAG_VERIFY_STATES)) {
		aa_match_rules::StateCheck verdict = aa_match_rules::verify_states(dfa->tables);
		if (verdict == aa_match_rules::StateCheck::window_out_of_bounds)
			pr_err("AppArmor DFA next/check upper bounds error\n");
		if (verdict != aa_match_rules::StateCheck::ok)
			err = -EPROTO;
	}
	if (err) {
		dfa_free(dfa);
		return ERR_PTR<struct aa_dfa>(err);
	}
	return dfa;
}

extern "C" unsigned int aa_dfa_match_len(struct aa_dfa *dfa, unsigned int start, const char *str, int len)
{
	if (start == AA_DFA_NOMATCH)
		return AA_DFA_NOMATCH;
	return aa_match_rules::match_len(aa_match_rules::walk_of(dfa->tables), start, str,
					 len > 0 ? static_cast<size_t>(len) : 0);
}

extern "C" unsigned int aa_dfa_match(struct aa_dfa *dfa, unsigned int start, const char *str)
{
	if (start == AA_DFA_NOMATCH)
		return AA_DFA_NOMATCH;
	return aa_match_rules::match_string(aa_match_rules::walk_of(dfa->tables), start, str);
}

extern "C" unsigned int aa_dfa_next(struct aa_dfa *dfa, unsigned int state, const char c)
{
	return aa_match_rules::step(aa_match_rules::walk_of(dfa->tables), state, static_cast<u8>(c));
}

extern "C" void aa_dfa_free_kref(struct kref *kref)
{
	dfa_free(container_of(kref, struct aa_dfa, count));
}
