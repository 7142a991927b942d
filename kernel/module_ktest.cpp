// References and address queries over loaded modules, checked against a
// pretend module: a record on the module list with one page of "code" in
// a module region and a small per-CPU area.
#include "module_parts.h"

#include <asm/cacheflush.h>
#include <asm/page.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/kallsyms.h>
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/percpu.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned int PRETEND_PERCPU_SIZE = 64;

// Listed LIVE while it lives; taken off the list, after a grace period
// for lockless readers, when it goes.
class PretendModule {
public:
	PretendModule()
	{
		mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
		void *core = module_alloc_update_bounds(PAGE_SIZE);
		void *refs = __alloc_percpu(sizeof(struct module_ref), alignof(struct module_ref));
		void *percpu = __alloc_percpu(PRETEND_PERCPU_SIZE, 8);
		if (!mod || !core || !refs || !percpu) {
			kfree(mod);
			mod = nullptr;
			module_memfree(core);
			free_percpu(refs);
			free_percpu(percpu);
			return;
		}
		strlcpy(mod->name, "ktest_pretend", sizeof(mod->name));
		mod->module_core = core;
		mod->core_size = mod->core_text_size = mod->core_ro_size = PAGE_SIZE;
		mod->refptr = static_cast<struct module_ref *>(refs);
		mod->percpu = percpu;
		mod->percpu_size = PRETEND_PERCPU_SIZE;
		INIT_LIST_HEAD(&mod->source_list);
		INIT_LIST_HEAD(&mod->target_list);
		mod->state = MODULE_STATE_LIVE;
		MutexGuard guard(module_mutex);
		list_add_rcu(&mod->list, &modules);
	}
	~PretendModule()
	{
		if (!mod)
			return;
		{
			MutexGuard guard(module_mutex);
			list_del_rcu(&mod->list);
		}
		synchronize_sched();
		module_memfree(mod->module_core);
		free_percpu(mod->refptr);
		free_percpu(mod->percpu);
		kfree(mod);
	}
	PretendModule(const PretendModule &) = delete;
	PretendModule &operator=(const PretendModule &) = delete;

	unsigned long code(unsigned long offset) const { return addr(mod->module_core) + offset; }

	struct module *mod = nullptr;
};

int put_and_exit_thread(void *data)
{
	__module_put_and_exit(static_cast<struct module *>(data), 0);
}

} // namespace

KTEST(module, symbol_put_addr_drops_the_reference_of_the_owning_module)
{
	PretendModule pretend;
	KT_ASSERT(pretend.mod != nullptr);
	__module_get(pretend.mod);
	KT_ASSERT_EQ(module_refcount(pretend.mod), 1UL);
	// The image's code holds no reference: nothing changes.
	symbol_put_addr(reinterpret_cast<void *>(&kallsyms_lookup));
	KT_EXPECT_EQ(module_refcount(pretend.mod), 1UL);
	symbol_put_addr(reinterpret_cast<void *>(pretend.code(16)));
	KT_EXPECT_EQ(module_refcount(pretend.mod), 0UL);
}

KTEST(module, percpu_address_of_any_cpu_copy_is_a_module_address)
{
	PretendModule pretend;
	KT_ASSERT(pretend.mod != nullptr);
	int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long base = addr(per_cpu_ptr(pretend.mod->percpu, cpu));
		KT_EXPECT(is_module_percpu_address(base));
		KT_EXPECT(is_module_percpu_address(base + PRETEND_PERCPU_SIZE - 1));
	}
	KT_EXPECT(!is_module_percpu_address(pretend.code(0)));
	// A module that is not formed yet holds nothing.
	pretend.mod->state = MODULE_STATE_UNFORMED;
	KT_EXPECT(!is_module_percpu_address(addr(per_cpu_ptr(pretend.mod->percpu, 0))));
	pretend.mod->state = MODULE_STATE_LIVE;
}

KTEST(module, all_modules_text_read_only_then_writable_again)
{
	PretendModule pretend;
	KT_ASSERT(pretend.mod != nullptr);
	// A module loaded as the loader leaves one: its text read-only.
	PretendModule loaded;
	KT_ASSERT(loaded.mod != nullptr);
	KT_ASSERT_EQ(set_memory_ro(loaded.code(0), 1), 0);
	ScopeExit writable_to_free([&loaded] { set_memory_rw(loaded.code(0), 1); });
	const unsigned char byte = 0xc3;
	auto *site = reinterpret_cast<void *>(pretend.code(8));
	KT_ASSERT_EQ(probe_kernel_write(site, &byte, 1), 0L);
	{
		// Every formed module but the pretend one came in with read-only
		// text: give it back on every exit. The pretend module is left
		// out of that walk, so that it ends as writable as it began.
		ScopeExit restore([&pretend] {
			{
				MutexGuard guard(module_mutex);
				pretend.mod->state = MODULE_STATE_UNFORMED;
			}
			set_all_modules_text_ro();
			MutexGuard guard(module_mutex);
			pretend.mod->state = MODULE_STATE_LIVE;
		});
		set_all_modules_text_ro();
		KT_EXPECT(probe_kernel_write(site, &byte, 1) != 0);
		set_all_modules_text_rw();
		KT_EXPECT_EQ(probe_kernel_write(site, &byte, 1), 0L);
		KT_EXPECT_EQ(probe_kernel_write(reinterpret_cast<void *>(loaded.code(8)), &byte, 1), 0L);
	}
	// The test leaves the protections as it found them.
	KT_EXPECT(probe_kernel_write(reinterpret_cast<void *>(loaded.code(8)), &byte, 1) != 0);
	KT_EXPECT_EQ(probe_kernel_write(site, &byte, 1), 0L);
}

KTEST(module, module_put_and_exit_drops_the_reference_as_the_thread_ends)
{
	PretendModule pretend;
	KT_ASSERT(pretend.mod != nullptr);
	__module_get(pretend.mod);
	struct task_struct *t = kthread_run(put_and_exit_thread, pretend.mod, "ktest_modexit");
	KT_ASSERT(!IS_ERR(t));
	while (module_refcount(pretend.mod) != 0)
		yield();
	KT_EXPECT_EQ(module_refcount(pretend.mod), 0UL);
}

namespace {

// The symbols a pretend module shows to kallsyms, offsets in its code.
struct PretendSymbols {
	Elf64_Sym symtab[6] = {};
	char strtab[64] = "\0pretend_early\0$d\0$x.real\0pretend_exported\0pretend_undef";
	struct kernel_symbol exports[1] = {};

	explicit PretendSymbols(struct module *mod)
	{
		const unsigned long core = addr(mod->module_core);
		// Symbol 0 with a value of its own: never a candidate.
		symtab[0] = symbol(0, core + 0x10, 't');
		symtab[1] = symbol(1, core + 0x08, 't');  // pretend_early
		symtab[2] = symbol(15, core + 0x20, 't'); // $d, a mapping symbol
		symtab[3] = symbol(18, core + 0x18, 't'); // $x.real, an ordinary name
		symtab[4] = symbol(26, core + 0x40, 't'); // pretend_exported
		symtab[5] = symbol(43, 0, 'U');
		symtab[5].st_shndx = SHN_UNDEF;
		exports[0].value = core + 0x40;
		exports[0].name = strtab + 26;
		mod->symtab = symtab;
		mod->num_symtab = 6;
		mod->strtab = strtab;
		mod->syms = exports;
		mod->num_syms = 1;
	}

	static Elf64_Sym symbol(Elf64_Word name, unsigned long value, char type)
	{
		Elf64_Sym s = {};
		s.st_name = name;
		s.st_info = static_cast<unsigned char>(type);
		s.st_shndx = 1;
		s.st_value = value;
		return s;
	}
};

} // namespace

KTEST(module, address_lookup_skips_symbol_zero_and_only_mapping_names)
{
	PretendModule pretend;
	KT_ASSERT(pretend.mod != nullptr);
	PretendSymbols symbols(pretend.mod);
	char name[KSYM_NAME_LEN];
	char *modname = nullptr;
	unsigned long size = 0, offset = 0;

	// Symbol 0's value lies between the symbol and the address: ignored.
	KT_ASSERT(module_address_lookup(pretend.code(0x14), &size, &offset, &modname, name) != nullptr);
	KT_EXPECT_STREQ(name, "pretend_early");
	KT_EXPECT_EQ(offset, 0xcUL);
	KT_EXPECT_EQ(size, 0x10UL);
	KT_EXPECT_STREQ(modname, "ktest_pretend");

	// "$d" names no symbol; "$x.real" does.
	KT_ASSERT(module_address_lookup(pretend.code(0x24), &size, &offset, &modname, name) != nullptr);
	KT_EXPECT_STREQ(name, "$x.real");
	KT_EXPECT_EQ(offset, 0xcUL);
	KT_EXPECT_EQ(size, 0x28UL);

	// Before the first symbol: the module is named, no symbol found.
	modname = nullptr;
	KT_EXPECT(module_address_lookup(pretend.code(0x04), &size, &offset, &modname, name) == nullptr);
	KT_EXPECT_STREQ(modname, "ktest_pretend");
}

KTEST(module, kallsym_exported_only_when_the_export_table_holds_name_and_value)
{
	PretendModule pretend;
	KT_ASSERT(pretend.mod != nullptr);
	PretendSymbols symbols(pretend.mod);
	static const struct {
		unsigned int number;
		const char *name;
		int exported;
	} cases[] = {
		{1, "pretend_early", 0},
		{4, "pretend_exported", 1},
		{5, "pretend_undef", 0},
	};
	for (const auto &c : cases) {
		unsigned long value;
		char type, name[KSYM_NAME_LEN], module_name[MODULE_NAME_LEN];
		int exported = -1;
		KT_ASSERT_EQ(module_get_kallsym(c.number, &value, &type, name, module_name, &exported), 0);
		KT_EXPECT_STREQ(name, c.name);
		KT_EXPECT_STREQ(module_name, "ktest_pretend");
		KT_EXPECT_EQ(exported, c.exported);
	}
	// Same name, other value: not the export.
	symbols.exports[0].value++;
	unsigned long value;
	char type, name[KSYM_NAME_LEN], module_name[MODULE_NAME_LEN];
	int exported = -1;
	KT_ASSERT_EQ(module_get_kallsym(4, &value, &type, name, module_name, &exported), 0);
	KT_EXPECT_EQ(exported, 0);
	KT_EXPECT_EQ(module_get_kallsym(6, &value, &type, name, module_name, &exported), -ERANGE);
}
