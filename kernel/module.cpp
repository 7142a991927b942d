// Loadable modules: loading (init_module, finit_module), exported symbols
// with their version checks, references and dependencies, unloading
// (delete_module). The module directories under /sys/module are in
// module_sysfs.cpp; /proc/modules, the module list of reports and symbol
// lookups in module_kallsyms.cpp.
//
// Lock order: module_mutex, then the sysfs and allocator locks. Readers of
// `modules` that do not take module_mutex (address and symbol lookups,
// reports) run with preemption disabled: records are added with RCU-safe
// insertion and removed only inside stop_machine.
#include "module_parts.h"

#include <trace/events/module.h>

#include <asm/cacheflush.h>
#include <asm/page.h>
#include <varno/ftrace.h>
#include <varno/async.h>
#include <varno/bsearch.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/crypto.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/dynamic_debug.h>
#include <varno/jiffies.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/err.h>
#include <varno/dump_stack.h>
#include <varno/binfmts.h>
#include <varno/stat.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/wait.h>
#include <varno/vermagic.h>

extern "C" {
extern const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const unsigned long __start___kcrctab[];
extern int do_one_initcall(int (*fn)(void));
extern bool sig_enforce;
}

// ---------------------------------------------------------------- state

LIST_HEAD(modules); // under module_mutex; RCU-sched readers
DEFINE_MUTEX(module_mutex);
static DECLARE_WAIT_QUEUE_HEAD(module_wq);
static BLOCKING_NOTIFIER_HEAD(module_notify_list);
// Bounds of every region ever allocated for modules, under module_mutex.
static unsigned long module_addr_min = ~0UL, module_addr_max = 0;
char last_unloaded_module[MODULE_NAME_LEN + 1];

extern "C" {
int modules_disabled = 0;
}

namespace {

constexpr unsigned int INIT_OFFSET_MASK = 63;
constexpr unsigned long INIT_OFFSET = 1UL << INIT_OFFSET_MASK;
constexpr const char MODULE_SIG_MARKER[] = "~Module signature appended~\n";
constexpr unsigned long MARKER_LEN = sizeof(MODULE_SIG_MARKER) - 1;
constexpr unsigned int LOAD_IGNORE_VERSIONS = 1, LOAD_IGNORE_VERMAGIC = 2;

// ---------------------------------------------------------------- taints

} // namespace

struct TaintLetter {
	unsigned int bit;
	char letter;
};
constexpr TaintLetter module_taint_letters[] = {
	{TAINT_OOT_MODULE, 'O'},
	{TAINT_FORCED_MODULE, 'F'},
	{TAINT_CRAP, 'C'},
	{TAINT_UNSIGNED_MODULE, 'E'},
};

size_t module_taint_letters_of(unsigned int taints, char *buf)
{
	size_t l = 0;
	for (const TaintLetter &t : module_taint_letters)
		if (taints & (1U << t.bit))
			buf[l++] = t.letter;
	return l;
}

size_t module_flags_taint(const struct module *mod, char *buf) { return module_taint_letters_of(mod->taints, buf); }

namespace {


int try_to_force_load(struct module *mod, const char *reason)
{
	if (!test_taint(TAINT_FORCED_MODULE))
		printk(KERN_WARNING "%s: %s: kernel tainted.\n", mod->name, reason);
	add_taint(TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
	mod->taints |= 1U << TAINT_FORCED_MODULE;
	return 0;
}

void add_module_taint(struct module *mod, unsigned int flag)
{
	add_taint(flag, LOCKDEP_STILL_OK);
	mod->taints |= 1U << flag;
}

} // namespace

// ---------------------------------------------------------------- lookups

static struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (strlen(mod->name) == len && memcmp(mod->name, name, len) == 0)
			return mod;
	}
	return nullptr;
}

extern "C" struct module *find_module(const char *name)
{
	return find_module_all(name, strlen(name), false);
}

extern "C" struct module *__module_address(unsigned long a)
{
	if (a < module_addr_min || a > module_addr_max)
		return nullptr;
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (within_module_core(a, mod) || within_module_init(a, mod))
			return mod;
	}
	return nullptr;
}

extern "C" struct module *__module_text_address(unsigned long a)
{
	struct module *mod = __module_address(a);
	if (mod && !within(a, mod->module_init, mod->init_text_size) &&
	    !within(a, mod->module_core, mod->core_text_size))
		return nullptr;
	return mod;
}

extern "C" bool is_module_address(unsigned long a)
{
	PreemptGuard guard;
	return __module_address(a) != nullptr;
}

extern "C" int is_module_text_address(unsigned long a)
{
	PreemptGuard guard;
	return __module_text_address(a) != nullptr;
}

extern "C" bool is_module_percpu_address(unsigned long a)
{
	PreemptGuard guard;
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size)
			continue;
		int cpu;
		for_each_possible_cpu(cpu)
			if (within(a, per_cpu_ptr(mod->percpu, cpu), mod->percpu_size))
				return true;
	}
	return false;
}

extern "C" const struct exception_table_entry *search_module_extables(unsigned long a)
{
	PreemptGuard guard;
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED || !mod->num_exentries)
			continue;
		const struct exception_table_entry *e =
			search_extable(mod->extable, mod->extable + mod->num_exentries - 1, a);
		if (e)
			return e;
	}
	return nullptr;
}

extern "C" int register_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notify_list, nb);
}
EXPORT_SYMBOL(register_module_notifier);

extern "C" int unregister_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notify_list, nb);
}
EXPORT_SYMBOL(unregister_module_notifier);

extern "C" void module_layout(void) {}
__EXPORT_SYMBOL_CRC(module_layout, module_layout_crc());

// ---------------------------------------------------------------- exported symbols

namespace {

struct symsearch {
	const struct kernel_symbol *start, *stop;
	const unsigned long *crcs;
	bool unused;
};

struct find_symbol_arg {
	const char *name;
	bool warn;
	struct module *owner;
	const unsigned long *crc;
	const struct kernel_symbol *sym;
};

int cmp_name(const void *name, const void *entry)
{
	return strcmp(static_cast<const char *>(name), static_cast<const struct kernel_symbol *>(entry)->name);
}

} // namespace

const struct kernel_symbol *lookup_symbol_in_table(const char *name, const struct kernel_symbol *start,
						   const struct kernel_symbol *stop)
{
	size_t n = static_cast<size_t>(stop - start);
	return static_cast<const struct kernel_symbol *>(bsearch(name, start, n, sizeof(struct kernel_symbol), cmp_name));
}

namespace {

bool find_symbol_in_section(const symsearch &syms, struct module *owner, find_symbol_arg *fsa)
{
	const struct kernel_symbol *sym = lookup_symbol_in_table(fsa->name, syms.start, syms.stop);
	if (!sym)
		return false;
	if (syms.unused && fsa->warn) {
		printk(KERN_WARNING "Symbol %s is marked as UNUSED, however this module is using it.\n", fsa->name);
		printk(KERN_WARNING "This symbol will go away in the future.\n");
		printk(KERN_WARNING "Please evalute if this is the right api to use and if it really is, submit a "
				    "report the varno kernel mailinglist together with submitting your code for "
				    "inclusion.\n");
	}
	fsa->owner = owner;
	fsa->crc = syms.crcs ? syms.crcs + (sym - syms.start) : nullptr;
	fsa->sym = sym;
	return true;
}

// The image's tables, then every formed module's, newest first.
template <typename Fn>
bool each_symbol_section(Fn fn)
{
	const symsearch image = {__start___ksymtab, __stop___ksymtab, __start___kcrctab, false};
	if (fn(image, nullptr))
		return true;
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		const symsearch tables[] = {
			{mod->syms, mod->syms + mod->num_syms, mod->crcs, false},
			{mod->unused_syms, mod->unused_syms + mod->num_unused_syms, mod->unused_crcs, true},
		};
		for (const symsearch &t : tables)
			if (fn(t, mod))
				return true;
	}
	return false;
}

} // namespace

// Caller holds module_mutex or has preemption disabled.
static const struct kernel_symbol *find_symbol(const char *name, struct module **owner,
					       const unsigned long **crc, bool warn)
{
	find_symbol_arg fsa = {name, warn, nullptr, nullptr, nullptr};
	if (each_symbol_section([&fsa](const symsearch &s, struct module *m) {
		    return find_symbol_in_section(s, m, &fsa);
	    })) {
		if (owner)
			*owner = fsa.owner;
		if (crc)
			*crc = fsa.crc;
		return fsa.sym;
	}
	pr_debug("Failed to find symbol %s\n", name);
	return nullptr;
}

static int check_version(const Elf64_Shdr *sechdrs, unsigned int versindex, const char *symname,
			 struct module *mod, const unsigned long *crc)
{
	if (!crc)
		return 1;
	if (versindex == 0)
		return try_to_force_load(mod, symname) == 0;
	const auto *versions = reinterpret_cast<const struct modversion_info *>(sechdrs[versindex].sh_addr);
	unsigned long num = sechdrs[versindex].sh_size / sizeof(struct modversion_info);
	for (unsigned long i = 0; i < num; i++) {
		// An entry without its NUL names no symbol: a longer name that
		// merely starts with its 56 bytes must not take its CRC.
		if (strnlen(versions[i].name, MODULE_NAME_LEN) == MODULE_NAME_LEN ||
		    strcmp(versions[i].name, symname) != 0)
			continue;
		if (versions[i].crc == *crc)
			return 1;
		pr_debug("Found checksum %lX vs module %lX\n", *crc, versions[i].crc);
		printk(KERN_DEFAULT "%s: disagrees about version of symbol %s\n", mod->name, symname);
		return 0;
	}
	printk(KERN_WARNING "%s: no symbol version for %s\n", mod->name, symname);
	return 0;
}

// ---------------------------------------------------------------- references

extern "C" unsigned long module_refcount(struct module *mod)
{
	unsigned long incs = 0, decs = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		decs += per_cpu_ptr(mod->refptr, cpu)->decs;
	barrier();
	for_each_possible_cpu(cpu)
		incs += per_cpu_ptr(mod->refptr, cpu)->incs;
	return incs - decs;
}
EXPORT_SYMBOL(module_refcount);

extern "C" void __module_get(struct module *mod)
{
	if (mod) {
		PreemptGuard guard;
		this_cpu_ptr(mod->refptr)->incs++;
		trace_module_get(mod, _RET_IP_);
	}
}
EXPORT_SYMBOL(__module_get);

extern "C" bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	PreemptGuard guard;
	if (mod->state == MODULE_STATE_GOING)
		return false;
	this_cpu_ptr(mod->refptr)->incs++;
	trace_module_get(mod, _RET_IP_);
	return true;
}
EXPORT_SYMBOL(try_module_get);

extern "C" void module_put(struct module *mod)
{
	if (mod) {
		PreemptGuard guard;
		this_cpu_ptr(mod->refptr)->decs++;
		trace_module_put(mod, _RET_IP_);
	}
}
EXPORT_SYMBOL(module_put);

static bool already_uses(struct module *a, struct module *b)
{
	struct module_use *use;
	list_for_each_entry(use, &b->source_list, source_list) {
		if (use->source == a) {
			pr_debug("%s uses %s!\n", a->name, b->name);
			return true;
		}
	}
	pr_debug("%s does not use %s!\n", a->name, b->name);
	return false;
}

extern "C" int ref_module(struct module *a, struct module *b)
{
	if (!b || already_uses(a, b))
		return 0;
	BUG_ON(b->state == MODULE_STATE_UNFORMED);
	if (b->state == MODULE_STATE_COMING)
		return -EBUSY;
	if (!try_module_get(b))
		return -ENOENT;
	pr_debug("Allocating new usage for %s.\n", a->name);
	auto *use = static_cast<struct module_use *>(kmalloc(sizeof(struct module_use), GFP_ATOMIC));
	if (!use) {
		printk(KERN_WARNING "%s: out of memory loading\n", a->name);
		module_put(b);
		return -ENOMEM;
	}
	use->source = a;
	use->target = b;
	list_add(&use->source_list, &b->source_list);
	list_add(&use->target_list, &a->target_list);
	return 0;
}
EXPORT_SYMBOL(ref_module);

static void module_unload_free(struct module *mod)
{
	{
		MutexGuard guard(module_mutex);
		struct module_use *use, *tmp;
		list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
			struct module *target = use->target;
			pr_debug("%s unusing %s\n", mod->name, target->name);
			module_put(target);
			list_del(&use->source_list);
			list_del(&use->target_list);
			kfree(use);
		}
	}
	free_percpu(mod->refptr);
	mod->refptr = nullptr;
}

extern "C" void *__symbol_get(const char *name)
{
	PreemptGuard guard;
	struct module *owner = nullptr;
	const struct kernel_symbol *sym = find_symbol(name, &owner, nullptr, true);
	if (!sym)
		return nullptr;
	if (owner) {
		BUG_ON(owner->state == MODULE_STATE_UNFORMED);
		if (owner->state == MODULE_STATE_COMING || !try_module_get(owner))
			return nullptr;
	}
	return reinterpret_cast<void *>(sym->value);
}
EXPORT_SYMBOL(__symbol_get);

extern "C" void __symbol_put(const char *name)
{
	PreemptGuard guard;
	struct module *owner = nullptr;
	BUG_ON(!find_symbol(name, &owner, nullptr, false));
	module_put(owner);
}
EXPORT_SYMBOL(__symbol_put);

// The image's code holds no reference; any other address must lie in a
// module's code, whose reference __symbol_get took.
extern "C" void symbol_put_addr(void *address)
{
	unsigned long a = addr(address);
	if (core_kernel_text(a))
		return;
	PreemptGuard guard;
	struct module *mod = __module_text_address(a);
	BUG_ON(!mod);
	module_put(mod);
}
EXPORT_SYMBOL_GPL(symbol_put_addr);

// For a kernel thread whose code lives in mod: the reference it held on
// its own module goes as the thread ends.
extern "C" [[noreturn]] void __module_put_and_exit(struct module *mod, long code)
{
	module_put(mod);
	do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

// ---------------------------------------------------------------- memory

void *module_alloc_update_bounds(unsigned long size)
{
	void *region = module_alloc(size);
	if (region) {
		MutexGuard guard(module_mutex);
		if (addr(region) < module_addr_min)
			module_addr_min = addr(region);
		if (addr(region) + size > module_addr_max)
			module_addr_max = addr(region) + size;
	}
	return region;
}

extern "C" void module_free(struct module *, void *region)
{
	if (region)
		module_memfree(region);
}

namespace {

// Read-only from the start to ro_size, no-execute from text_size to the
// end; whole pages only.
template <bool Set>
void protect_region(void *base, unsigned long total, unsigned long text_size, unsigned long ro_size)
{
	if (!base)
		return;
	unsigned long start = addr(base);
	unsigned long ro_pages = (PAGE_ALIGN(start + ro_size) - start) / PAGE_SIZE;
	if (ro_size && ro_pages)
		(Set ? set_memory_ro : set_memory_rw)(start, static_cast<int>(ro_size / PAGE_SIZE));
	unsigned long nx_start = PAGE_ALIGN(start + text_size);
	unsigned long end = PAGE_ALIGN(start + total);
	if (end > nx_start)
		(Set ? set_memory_nx : set_memory_x)(nx_start, static_cast<int>((end - nx_start) / PAGE_SIZE));
}

} // namespace

namespace {

// Whole pages of [start, start + size): the text sizes are page multiples.
void set_text_pages(void *start, unsigned long size, int (*set)(unsigned long, int))
{
	unsigned long begin = addr(start) & PAGE_MASK;
	unsigned long end = (addr(start) + size) & PAGE_MASK;
	if (start && end > begin)
		set(begin, static_cast<int>((end - begin) / PAGE_SIZE));
}

template <bool Writable>
void set_all_modules_text(void)
{
	int (*set)(unsigned long, int) = Writable ? set_memory_rw : set_memory_ro;
	MutexGuard guard(module_mutex);
	struct module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		set_text_pages(mod->module_core, mod->core_text_size, set);
		set_text_pages(mod->module_init, mod->init_text_size, set);
	}
}

} // namespace

// For the function tracer, which rewrites call sites in module code.
extern "C" void set_all_modules_text_rw(void)
{
	set_all_modules_text<true>();
}

extern "C" void set_all_modules_text_ro(void)
{
	set_all_modules_text<false>();
}

static void set_module_protections(struct module *mod)
{
	protect_region<true>(mod->module_core, mod->core_size, mod->core_text_size, mod->core_ro_size);
	protect_region<true>(mod->module_init, mod->init_size, mod->init_text_size, mod->init_ro_size);
}

static void unset_module_core_protections(struct module *mod)
{
	protect_region<false>(mod->module_core, mod->core_size, mod->core_text_size, mod->core_ro_size);
}

static void unset_module_init_protections(struct module *mod)
{
	protect_region<false>(mod->module_init, mod->init_size, mod->init_text_size, mod->init_ro_size);
}

// ---------------------------------------------------------------- unloading

// Runs with every other CPU stopped: no lockless reader of either list
// can be inside the record.
static int module_unlink(void *data)
{
	auto *mod = static_cast<struct module *>(data);
	list_del_rcu(&mod->list);
	module_bug_cleanup(mod);
	return 0;
}

// Frees a GOING module that nothing references.
static void free_module(struct module *mod)
{
	trace_module_free(mod);
	mod_sysfs_teardown(mod);
	{
		MutexGuard guard(module_mutex);
		mod->state = MODULE_STATE_UNFORMED;
	}
	ddebug_remove_module(mod->name);
	module_arch_cleanup(mod);
	module_unload_free(mod);
	destroy_params(mod->kp, mod->num_kp);
	{
		MutexGuard guard(module_mutex);
		stop_machine(module_unlink, mod, nullptr);
	}
	wake_up_all(&module_wq);
	unset_module_init_protections(mod);
	module_free(mod, mod->module_init);
	kfree(mod->args);
	free_percpu(mod->percpu);
	unset_module_core_protections(mod);
	// The record lives in the core region: it goes last.
	module_free(mod, mod->module_core);
}

namespace {

struct stopref {
	struct module *mod;
	int flags;
	int *forced;
};

constexpr int O_TRUNC_FORCE = 0x200;

int try_stop_module_fn(void *data)
{
	auto *sref = static_cast<struct stopref *>(data);
	if (module_refcount(sref->mod) != 0) {
		if (!(sref->flags & O_TRUNC_FORCE))
			return -EAGAIN;
		add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
		*sref->forced = 1;
	}
	sref->mod->state = MODULE_STATE_GOING;
	return 0;
}

// Returns with module_mutex released in every case; the module is GOING
// and out of every new lookup when it returns 0.
long delete_module_locked(struct module *mod, unsigned int flags)
{
	lockdep_assert_held(&module_mutex);
	if (!list_empty(&mod->source_list))
		return -EAGAIN;
	if (mod->state != MODULE_STATE_LIVE) {
		pr_debug("%s already dying\n", mod->name);
		return -EBUSY;
	}
	if (mod->init && !mod->exit) {
		if (!(flags & O_TRUNC_FORCE))
			return -EBUSY;
		add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
	}
	int forced = 0;
	struct stopref sref = {mod, static_cast<int>(flags), &forced};
	return stop_machine(try_stop_module_fn, &sref, nullptr);
}

} // namespace

extern "C" long sys_delete_module(const char __user *name_user, unsigned int flags)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	char name[MODULE_NAME_LEN];
	long n = strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1);
	if (n < 0)
		return -EFAULT;
	name[n < MODULE_NAME_LEN - 1 ? n : MODULE_NAME_LEN - 1] = '\0';

	struct module *mod;
	long err;
	{
		InterruptibleMutexGuard guard(module_mutex);
		if (guard.error())
			return -EINTR;
		mod = find_module(name);
		err = mod ? delete_module_locked(mod, flags) : -ENOENT;
	}
	if (err)
		return err;

	if (mod->exit)
		mod->exit();
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	async_synchronize_full();
	strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
	free_module(mod);
	return 0;
}

// ---------------------------------------------------------------- loading

namespace {

Elf64_Shdr &section(const struct load_info *info, unsigned int i)
{
	return info->sechdrs[i];
}

const char *section_name(const struct load_info *info, unsigned int i)
{
	return info->secstrings + section(info, i).sh_name;
}

// The value of ".modinfo" key `tag`, or NULL. Strings are read only inside
// the section: the last one may be unterminated.
const char *get_modinfo(const struct load_info *info, const char *tag)
{
	if (!info->index.info)
		return nullptr;
	const Elf64_Shdr &sec = section(info, info->index.info);
	const char *p = reinterpret_cast<const char *>(sec.sh_addr);
	const char *end = p + sec.sh_size;
	size_t taglen = strlen(tag);
	while (p < end) {
		size_t left = static_cast<size_t>(end - p);
		size_t len = strnlen(p, left);
		if (len == left)
			return nullptr; // unterminated: no value can be read from it
		if (len > taglen && strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
			return p + taglen + 1;
		p += len + 1;
	}
	return nullptr;
}

template <typename T>
T *section_objs(const struct load_info *info, const char *name, unsigned int *num)
{
	unsigned int sec = module_find_sec(info, name);
	*num = static_cast<unsigned int>(section(info, sec).sh_size / sizeof(T));
	return reinterpret_cast<T *>(section(info, sec).sh_addr);
}

// An address and NUL-terminated string inside the module's core region.
bool core_string_ok(const struct module *mod, const char *s)
{
	unsigned long a = addr(s);
	if (!within_module_core(a, mod))
		return false;
	unsigned long left = addr(mod->module_core) + mod->core_size - a;
	return strnlen(s, left) < left;
}

// The section's offset in the region whose size is *size, which then grows
// past it.
unsigned long get_offset(struct module *mod, unsigned long *size, const Elf64_Shdr &sec, unsigned int section)
{
	unsigned long align = sec.sh_addralign ? sec.sh_addralign : 1;
	*size += arch_mod_section_prepend(mod, section);
	*size = ALIGN(*size, align);
	unsigned long ret = *size;
	*size += sec.sh_size;
	return ret;
}

struct Layout {
	unsigned long core_size, core_text_size, core_ro_size;
	unsigned long init_size, init_text_size, init_ro_size;
};

bool is_init_section(const char *name)
{
	return strncmp(name, ".init", 5) == 0;
}

void layout_sections(struct module *mod, struct load_info *info, Layout *l)
{
	static constexpr unsigned long masks[][2] = {
		{SHF_EXECINSTR | SHF_ALLOC, 0},
		{SHF_ALLOC, SHF_WRITE},
		{SHF_WRITE | SHF_ALLOC, 0},
		{SHF_ALLOC, 0},
	};
	const unsigned int shnum = info->hdr->e_shnum;
	for (unsigned int i = 0; i < shnum; i++)
		section(info, i).sh_entsize = ~0UL;

	for (int init = 0; init < 2; init++) {
		unsigned long *size = init ? &l->init_size : &l->core_size;
		if (init)
			pr_debug("Init section allocation order:\n");
		else
			pr_debug("Core section allocation order:\n");
		for (unsigned int m = 0; m < 4; m++) {
			for (unsigned int i = 1; i < shnum; i++) {
				Elf64_Shdr &s = section(info, i);
				const char *sname = section_name(info, i);
				if ((s.sh_flags & masks[m][0]) != masks[m][0] || (s.sh_flags & masks[m][1]) ||
				    s.sh_entsize != ~0UL || is_init_section(sname) != (init != 0))
					continue;
				s.sh_entsize = get_offset(mod, size, s, i) | (init ? INIT_OFFSET : 0);
				pr_debug("\t%s\n", sname);
			}
			switch (m) {
			case 0:
				*size = PAGE_ALIGN(*size);
				(init ? l->init_text_size : l->core_text_size) = *size;
				break;
			case 1:
				*size = PAGE_ALIGN(*size);
				(init ? l->init_ro_size : l->core_ro_size) = *size;
				break;
			case 3:
				*size = PAGE_ALIGN(*size);
				break;
			default:
				break;
			}
		}
	}
}

// A symbol kept for address lookups once the module runs: code in core.
bool is_core_symbol(const Elf64_Sym &src, const Elf64_Shdr *sechdrs, unsigned int shnum)
{
	if (src.st_shndx == SHN_UNDEF || src.st_shndx >= shnum || !src.st_name)
		return false;
	const Elf64_Shdr &sec = sechdrs[src.st_shndx];
	return (sec.sh_flags & SHF_ALLOC) && (sec.sh_flags & SHF_EXECINSTR) && !(sec.sh_entsize & INIT_OFFSET);
}

void layout_symtab(struct module *mod, struct load_info *info, Layout *l)
{
	Elf64_Shdr &symsect = section(info, info->index.sym);
	Elf64_Shdr &strsect = section(info, info->index.str);
	symsect.sh_flags |= SHF_ALLOC;
	symsect.sh_entsize = get_offset(mod, &l->init_size, symsect, info->index.sym) | INIT_OFFSET;
	pr_debug("\t%s\n", section_name(info, info->index.sym));

	const auto *src = reinterpret_cast<const Elf64_Sym *>(symsect.sh_addr);
	const unsigned long nsrc = symsect.sh_size / sizeof(Elf64_Sym);
	unsigned long ndst = 0, strtab_size = 0;
	for (unsigned long i = 0; i < nsrc; i++) {
		if (i == 0 || is_core_symbol(src[i], info->sechdrs, info->hdr->e_shnum)) {
			strtab_size += strlen(info->strtab + src[i].st_name) + 1;
			ndst++;
		}
	}
	unsigned long align = symsect.sh_addralign ? symsect.sh_addralign : 1;
	info->symoffs = ALIGN(l->core_size, align);
	info->stroffs = info->symoffs + ndst * sizeof(Elf64_Sym);
	l->core_size = info->stroffs + strtab_size;

	strsect.sh_flags |= SHF_ALLOC;
	strsect.sh_entsize = get_offset(mod, &l->init_size, strsect, info->index.str) | INIT_OFFSET;
	pr_debug("\t%s\n", section_name(info, info->index.str));
}

} // namespace

// The type letter of a module symbol, from the symbol and its section;
// /proc/kallsyms shows it in upper case when the module exports the symbol.
static char elf_type(const Elf64_Sym &sym, const struct load_info *info)
{
	if (ELF64_ST_BIND(sym.st_info) == STB_WEAK)
		return ELF64_ST_TYPE(sym.st_info) == STT_OBJECT ? 'v' : 'w';
	if (sym.st_shndx == SHN_UNDEF)
		return 'U';
	if (sym.st_shndx == SHN_ABS)
		return 'a';
	if (sym.st_shndx >= SHN_LORESERVE || sym.st_shndx >= info->hdr->e_shnum)
		return '?';
	const Elf64_Shdr &sec = info->sechdrs[sym.st_shndx];
	if (sec.sh_flags & SHF_EXECINSTR)
		return 't';
	if (sec.sh_flags & SHF_ALLOC) {
		if (sec.sh_type == SHT_NOBITS)
			return 'b';
		return (sec.sh_flags & SHF_WRITE) ? 'd' : 'r';
	}
	if (sec.sh_type == SHT_NOBITS)
		return 'b';
	if (strncmp(info->secstrings + sec.sh_name, ".debug", 6) == 0)
		return 'n';
	return '?';
}

static void add_kallsyms(struct module *mod, const struct load_info *info)
{
	const Elf64_Shdr &symsec = section(info, info->index.sym);
	mod->symtab = reinterpret_cast<Elf64_Sym *>(symsec.sh_addr);
	mod->num_symtab = static_cast<unsigned int>(symsec.sh_size / sizeof(Elf64_Sym));
	mod->strtab = reinterpret_cast<char *>(section(info, info->index.str).sh_addr);

	// The letters are worked out from the original st_info first: the
	// kept-symbol test reads sections, not st_info.
	for (unsigned int i = 0; i < mod->num_symtab; i++)
		mod->symtab[i].st_info = static_cast<unsigned char>(elf_type(mod->symtab[i], info));

	mod->core_symtab = reinterpret_cast<Elf64_Sym *>(static_cast<char *>(mod->module_core) + info->symoffs);
	mod->core_strtab = static_cast<char *>(mod->module_core) + info->stroffs;
	unsigned int ndst = 0;
	char *s = mod->core_strtab;
	for (unsigned int i = 0; i < mod->num_symtab; i++) {
		if (i != 0 && !is_core_symbol(mod->symtab[i], info->sechdrs, info->hdr->e_shnum))
			continue;
		Elf64_Sym &dst = mod->core_symtab[ndst++];
		dst = mod->symtab[i];
		dst.st_name = static_cast<Elf64_Word>(s - mod->core_strtab);
		const char *name = &mod->strtab[mod->symtab[i].st_name];
		size_t len = strlen(name);
		strlcpy(s, name, KSYM_NAME_LEN);
		s += len + 1;
	}
	mod->core_num_syms = ndst;
}

namespace {

// Everything a load took so far, released in reverse order by the
// destructor unless the load succeeded. Each member records one stage.
class LoadUnwind {
public:
	explicit LoadUnwind(struct load_info *info) : info_(info) {}
	~LoadUnwind();
	LoadUnwind(const LoadUnwind &) = delete;
	LoadUnwind &operator=(const LoadUnwind &) = delete;

	struct module *mod = nullptr; // the record in the core region, once copied
	bool listed = false;          // on `modules` (UNFORMED or COMING)
	bool unload_ready = false;    // reference counters and lists set up
	bool attrs_set = false;       // modinfo attribute copies made
	bool arch_ready = false;      // module_finalize ran
	bool ftrace_added = false;    // call-site records made
	bool debug_added = false;     // print sites registered with dynamic debug
	bool coming_notified = false; // COMING sent to the notifier chain
	bool params_parsed = false;   // parse_args ran: parameters may hold allocations
	bool protected_ = false;      // protections set, bug table linked
	bool done = false;

private:
	struct load_info *info_;
};

LoadUnwind::~LoadUnwind()
{
	if (!done && mod) {
		if (coming_notified)
			blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
		// parse_args may have set string parameters before it failed.
		if (params_parsed)
			destroy_params(mod->kp, mod->num_kp);
		if (protected_) {
			{
				MutexGuard guard(module_mutex);
				// Before the protections are lifted: set_all_modules_text_ro
				// skips only UNFORMED modules, and read-only put back on a
				// region about to be freed would outlive it.
				mod->state = MODULE_STATE_UNFORMED;
				module_bug_cleanup(mod);
			}
			unset_module_init_protections(mod);
			unset_module_core_protections(mod);
		}
		if (debug_added)
			ddebug_remove_module(mod->name);
		// Already done by the going notifier when it ran; a second call
		// finds nothing.
		if (ftrace_added)
			ftrace_release_mod(mod);
		if (arch_ready) {
			synchronize_sched();
			kfree(mod->args);
			module_arch_cleanup(mod);
		}
		if (attrs_set)
			for (const struct module_attribute &attr : modinfo_attrs)
				if (attr.free)
					attr.free(mod);
		if (unload_ready)
			module_unload_free(mod);
		if (listed) {
			{
				MutexGuard guard(module_mutex);
				list_del_rcu(&mod->list);
			}
			wake_up_all(&module_wq);
			// Lockless readers may still be looking at the record.
			synchronize_sched();
		}
		free_percpu(mod->percpu);
		module_free(mod, mod->module_init);
		module_free(mod, mod->module_core);
	}
	vfree(info_->hdr);
}

int check_modinfo(struct module *mod, struct load_info *info, int flags)
{
	const char *modmagic = get_modinfo(info, "vermagic");
	if (flags & LOAD_IGNORE_VERMAGIC)
		modmagic = nullptr;
	if (!modmagic) {
		try_to_force_load(mod, "bad vermagic");
	} else {
		const char *have = modmagic, *want = VERMAGIC_STRING;
		if (info->index.vers) {
			have = strchr(have, ' ');
			want = strchr(want, ' ');
		}
		if (!have || strcmp(have, want) != 0) {
			printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", mod->name, modmagic,
			       VERMAGIC_STRING);
			return -ENOEXEC;
		}
	}
	if (!get_modinfo(info, "intree"))
		add_module_taint(mod, TAINT_OOT_MODULE);
	if (get_modinfo(info, "staging")) {
		add_module_taint(mod, TAINT_CRAP);
		printk(KERN_WARNING "%s: module is from the staging directory, the quality is unknown, you have "
				    "been warned.\n",
		       mod->name);
	}
	return 0;
}

// Waits until no namesake is loading, then puts mod at the head of the list.
int add_unformed_module(struct module *mod)
{
	mod->state = MODULE_STATE_UNFORMED;
	for (;;) {
		struct module *old;
		{
			MutexGuard guard(module_mutex);
			old = find_module_all(mod->name, strlen(mod->name), true);
			if (!old) {
				list_add_rcu(&mod->list, &modules);
				return 0;
			}
			if (old->state != MODULE_STATE_COMING && old->state != MODULE_STATE_UNFORMED)
				return -EEXIST;
		}
		auto finished = [mod]() {
			MutexGuard guard(module_mutex);
			struct module *m = find_module_all(mod->name, strlen(mod->name), true);
			return !m || (m->state != MODULE_STATE_COMING && m->state != MODULE_STATE_UNFORMED);
		};
		if (wait_event_interruptible(module_wq, finished()))
			return -ERESTARTSYS;
	}
}

const struct kernel_symbol *resolve_symbol(struct module *mod, const struct load_info *info,
					   const char *name, char ownername[])
{
	MutexGuard guard(module_mutex);
	struct module *owner = nullptr;
	const unsigned long *crc = nullptr;
	const struct kernel_symbol *sym = find_symbol(name, &owner, &crc, true);
	if (!sym)
		return nullptr;
	if (!check_version(info->sechdrs, info->index.vers, name, mod, crc)) {
		sym = static_cast<const struct kernel_symbol *>(ERR_PTR(-EINVAL));
	} else {
		int err = ref_module(mod, owner);
		if (err)
			sym = static_cast<const struct kernel_symbol *>(ERR_PTR(err));
	}
	strncpy(ownername, owner ? owner->name : "kernel", MODULE_NAME_LEN);
	return sym;
}

const struct kernel_symbol *resolve_symbol_wait(struct module *mod, const struct load_info *info,
						const char *name)
{
	char owner[MODULE_NAME_LEN] = {};
	const struct kernel_symbol *ks = nullptr;
	long left = wait_event_interruptible_timeout(module_wq,
		!IS_ERR(ks = resolve_symbol(mod, info, name, owner)) || PTR_ERR(ks) != -EBUSY, 30 * HZ);
	if (left <= 0)
		printk(KERN_WARNING "%s: gave up waiting for init of module %s.\n", mod->name, owner);
	return ks;
}

int simplify_symbols(struct module *mod, const struct load_info *info)
{
	Elf64_Shdr &symsec = section(info, info->index.sym);
	auto *sym = reinterpret_cast<Elf64_Sym *>(symsec.sh_addr);
	const unsigned long n = symsec.sh_size / sizeof(Elf64_Sym);
	int ret = 0;
	for (unsigned long i = 1; i < n; i++) {
		const char *name = info->strtab + sym[i].st_name;
		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			if (strncmp(name, "__gnu_lto", 9) == 0)
				break;
			pr_debug("Common symbol: %s\n", name);
			printk(KERN_DEFAULT "%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			pr_debug("Absolute symbol: 0x%08lx\n", static_cast<unsigned long>(sym[i].st_value));
			break;
		case SHN_UNDEF: {
			const struct kernel_symbol *ksym = resolve_symbol_wait(mod, info, name);
			if (ksym && !IS_ERR(ksym)) {
				sym[i].st_value = ksym->value;
				break;
			}
			if (!ksym && ELF64_ST_BIND(sym[i].st_info) == STB_WEAK)
				break;
			long err = ksym ? PTR_ERR(ksym) : 0;
			printk(KERN_WARNING "%s: Unknown symbol %s (err %li)\n", mod->name, name, err);
			ret = ksym ? static_cast<int>(err) : -ENOENT;
			break;
		}
		default: {
			unsigned long base = info->sechdrs[sym[i].st_shndx].sh_addr;
			if (sym[i].st_shndx == info->index.pcpu)
				base = addr(mod->percpu);
			sym[i].st_value += base;
			break;
		}
		}
	}
	return ret;
}

// Relocations may fill the record's init and exit and nothing else of it:
// the loader owns every other member.
bool record_relocations_ok(const struct load_info *info, const Elf64_Shdr &rel)
{
	const auto *records = reinterpret_cast<const Elf64_Rela *>(rel.sh_addr);
	for (unsigned long i = 0; i < rel.sh_size / sizeof(Elf64_Rela); i++) {
		unsigned long off = records[i].r_offset;
		u32 type = ELF64_R_TYPE(records[i].r_info);
		if (type == R_X86_64_NONE)
			continue;
		if (type != R_X86_64_64 ||
		    (off != __builtin_offsetof(module, init) && off != __builtin_offsetof(module, exit)))
			return false;
	}
	(void)info;
	return true;
}

int apply_relocations(struct module *mod, const struct load_info *info)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const Elf64_Shdr &rel = section(info, i);
		unsigned int target = rel.sh_info;
		if (target >= info->hdr->e_shnum || !(section(info, target).sh_flags & SHF_ALLOC))
			continue;
		if (rel.sh_type == SHT_RELA && target == info->index.mod && !record_relocations_ok(info, rel))
			return -ENOEXEC;
		if (rel.sh_type == SHT_REL) {
			printk(KERN_ERR "module %s: REL relocation unsupported\n", mod->name);
			return -ENOEXEC;
		}
		if (rel.sh_type == SHT_RELA) {
			int err = apply_relocate_add(info->sechdrs, info->strtab, info->index.sym, i, mod);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

// The tables the record points into must lie in the core region, and the
// names it reads from them must be terminated there.
int check_module_tables(struct module *mod)
{
	auto table_ok = [mod](const void *start, unsigned long count, unsigned long size) {
		return count == 0 || (within_module_core(addr(start), mod) &&
				      count * size <= addr(mod->module_core) + mod->core_size - addr(start));
	};
	if (!table_ok(mod->syms, mod->num_syms, sizeof(struct kernel_symbol)) ||
	    !table_ok(mod->unused_syms, mod->num_unused_syms, sizeof(struct kernel_symbol)) ||
	    !table_ok(mod->kp, mod->num_kp, sizeof(struct kernel_param)))
		return -ENOEXEC;
	for (unsigned int i = 0; i < mod->num_syms; i++)
		if (!core_string_ok(mod, mod->syms[i].name))
			return -ENOEXEC;
	for (unsigned int i = 0; i < mod->num_unused_syms; i++)
		if (!core_string_ok(mod, mod->unused_syms[i].name))
			return -ENOEXEC;
	for (unsigned int i = 0; i < mod->num_kp; i++)
		if (!core_string_ok(mod, mod->kp[i].name) || !mod->kp[i].ops)
			return -ENOEXEC;
	return 0;
}

int verify_export_symbols(struct module *mod)
{
	const struct {
		const struct kernel_symbol *sym;
		unsigned int num;
	} arr[] = {{mod->syms, mod->num_syms}, {mod->unused_syms, mod->num_unused_syms}};
	for (const auto &a : arr) {
		for (unsigned int i = 0; i < a.num; i++) {
			struct module *owner = nullptr;
			if (find_symbol(a.sym[i].name, &owner, nullptr, false)) {
				printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name,
				       a.sym[i].name, owner ? owner->name : "kernel");
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

// A name no parameter has may be a dynamic-debug query for the module;
// anything else is reported and accepted.
int unknown_module_param_cb(char *param, char *val, const char *doing)
{
	if (ddebug_dyndbg_module_param_cb(param, val, doing) != 0)
		printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", doing, param);
	return 0;
}

char *strndup_user_string(const char __user *s)
{
	long length = strnlen_user(s, 0x7fffffffffffffffL);
	if (!length)
		return static_cast<char *>(ERR_PTR(-EFAULT));
	auto *p = static_cast<char *>(kmalloc(static_cast<size_t>(length), GFP_KERNEL));
	if (!p)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	if (copy_from_user(p, s, static_cast<unsigned long>(length))) {
		kfree(p);
		return static_cast<char *>(ERR_PTR(-EFAULT));
	}
	p[length - 1] = '\0';
	return p;
}

bool sig_notice_printed = false;

// Steps 1 to 18: signature, checks, layout, allocation, copy.
int layout_and_allocate(struct load_info *info, int flags, LoadUnwind *unwind)
{
	int err = module_elf_check(info);
	if (err)
		return err;
	if (!(flags & LOAD_IGNORE_VERSIONS))
		info->index.vers = module_find_sec(info, "__versions");
	info->index.info = module_find_sec(info, ".modinfo");
	section(info, info->index.info).sh_flags &= ~SHF_ALLOC;
	section(info, info->index.vers).sh_flags &= ~SHF_ALLOC;
	section(info, 0).sh_flags = 0;
	if (info->index.vers && section(info, info->index.vers).sh_size % sizeof(struct modversion_info))
		return -ENOEXEC;
	// Both are read in the object itself, and a section of no bits has
	// no bytes there: its offset was never checked against the length.
	if (section(info, info->index.vers).sh_type == SHT_NOBITS ||
	    section(info, info->index.info).sh_type == SHT_NOBITS)
		return -ENOEXEC;

	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		if (section(info, i).sh_type == SHT_SYMTAB) {
			info->index.sym = i;
			info->index.str = section(info, i).sh_link;
			info->strtab = reinterpret_cast<char *>(section(info, info->index.str).sh_addr);
			break;
		}
	}
	info->index.mod = module_find_sec(info, ".gnu.linkonce.this_module");
	if (!info->index.mod) {
		printk(KERN_WARNING "No module found in object\n");
		return -ENOEXEC;
	}
	const Elf64_Shdr &modsec = section(info, info->index.mod);
	if (modsec.sh_type == SHT_NOBITS || modsec.sh_size != sizeof(struct module) || modsec.sh_offset % 8)
		return -ENOEXEC;
	// The temporary record: only its name is read before the copy.
	auto *mod = reinterpret_cast<struct module *>(modsec.sh_addr);
	if (strnlen(mod->name, MODULE_NAME_LEN) == MODULE_NAME_LEN || !mod->name[0])
		return -ENOEXEC;
	// Only the name comes from the object's record (init and exit come
	// from relocations): everything else starts at zero.
	{
		char name[MODULE_NAME_LEN];
		memcpy(name, mod->name, sizeof(name));
		memset(mod, 0, sizeof(*mod));
		memcpy(mod->name, name, sizeof(name));
	}
	if (!info->index.sym) {
		printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", mod->name);
		return -ENOEXEC;
	}
	info->index.pcpu = module_find_sec(info, ".data..percpu");

	struct module *owner = nullptr;
	const unsigned long *crc = nullptr;
	{
		PreemptGuard guard;
		BUG_ON(!find_symbol("module_layout", &owner, &crc, true));
	}
	if (!check_version(info->sechdrs, info->index.vers, "module_layout", mod, crc))
		return -ENOEXEC;
	err = check_modinfo(mod, info, flags);
	if (err)
		return err;

	err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, mod);
	if (err < 0)
		return err;
	section(info, info->index.pcpu).sh_flags &= ~SHF_ALLOC;
	section(info, 0).sh_flags = 0;

	Layout l = {};
	layout_sections(mod, info, &l);
	layout_symtab(mod, info, &l);
	if (l.core_size > 0xffffffffUL || l.init_size > 0xffffffffUL)
		return -ENOMEM;

	void *core = module_alloc_update_bounds(l.core_size);
	if (!core)
		return -ENOMEM;
	memset(core, 0, l.core_size);
	void *init = nullptr;
	if (l.init_size) {
		init = module_alloc_update_bounds(l.init_size);
		if (!init) {
			module_free(mod, core);
			return -ENOMEM;
		}
		memset(init, 0, l.init_size);
	}

	pr_debug("final section addresses:\n");
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		Elf64_Shdr &s = section(info, i);
		if (!(s.sh_flags & SHF_ALLOC))
			continue;
		void *dest = (s.sh_entsize & INIT_OFFSET)
				     ? static_cast<char *>(init) + (s.sh_entsize & ~INIT_OFFSET)
				     : static_cast<char *>(core) + s.sh_entsize;
		if (s.sh_type != SHT_NOBITS)
			memcpy(dest, reinterpret_cast<void *>(s.sh_addr), s.sh_size);
		s.sh_addr = addr(dest);
		pr_debug("\t0x%lx %s\n", static_cast<unsigned long>(s.sh_addr), section_name(info, i));
	}
	mod = reinterpret_cast<struct module *>(section(info, info->index.mod).sh_addr);
	unwind->mod = mod;
	// Only the name, init and exit come from the object; the loader owns
	// every other member.
	mod->module_core = core;
	mod->module_init = init;
	mod->core_size = static_cast<unsigned int>(l.core_size);
	mod->core_text_size = static_cast<unsigned int>(l.core_text_size);
	mod->core_ro_size = static_cast<unsigned int>(l.core_ro_size);
	mod->init_size = static_cast<unsigned int>(l.init_size);
	mod->init_text_size = static_cast<unsigned int>(l.init_text_size);
	mod->init_ro_size = static_cast<unsigned int>(l.init_ro_size);
	mod->percpu = nullptr;
	mod->args = nullptr;
	mod->modinfo_attrs = nullptr;
	mod->version = mod->srcversion = nullptr;
	mod->holders_dir = nullptr;
	mod->refptr = nullptr;
	mod->sect_attrs = nullptr;
	mod->notes_attrs = nullptr;
	mod->mkobj.mp = nullptr;
	mod->mkobj.drivers_dir = nullptr;
	INIT_LIST_HEAD(&mod->source_list);
	INIT_LIST_HEAD(&mod->target_list);
	INIT_LIST_HEAD(&mod->bug_list);
	return 0;
}

// Stretches of the record the object may not set are cleared before the
// copy; the name must be terminated and nothing else is trusted.
int find_module_sections(struct module *mod, struct load_info *info)
{
	mod->kp = section_objs<struct kernel_param>(info, "__param", &mod->num_kp);
	mod->syms = section_objs<const struct kernel_symbol>(info, "__ksymtab", &mod->num_syms);
	unsigned int ncrcs;
	mod->crcs = section_objs<const unsigned long>(info, "__kcrctab", &ncrcs);
	mod->unused_syms = section_objs<const struct kernel_symbol>(info, "__ksymtab_unused", &mod->num_unused_syms);
	unsigned int nunused_crcs;
	mod->unused_crcs = section_objs<const unsigned long>(info, "__kcrctab_unused", &nunused_crcs);
	if (!ncrcs)
		mod->crcs = nullptr;
	if (!nunused_crcs)
		mod->unused_crcs = nullptr;
	// A CRC table shorter than its symbol table would be read beyond.
	if ((mod->crcs && ncrcs != mod->num_syms) || (mod->unused_crcs && nunused_crcs != mod->num_unused_syms))
		return -ENOEXEC;
	mod->tracepoints_ptrs = section_objs<void *const>(info, "__tracepoints_ptrs", &mod->num_tracepoints);
	mod->jump_entries = section_objs<struct jump_entry>(info, "__jump_table", &mod->num_jump_entries);
	mod->trace_events = section_objs<void *>(info, "_ftrace_events", &mod->num_trace_events);
	mod->trace_bprintk_fmt_start =
		section_objs<const char *>(info, "__trace_printk_fmt", &mod->num_trace_bprintk_fmt);
	mod->ftrace_callsites = section_objs<unsigned long>(info, "__mcount_loc", &mod->num_ftrace_callsites);
	mod->extable = section_objs<struct exception_table_entry>(info, "__ex_table", &mod->num_exentries);
	mod->bug_table = nullptr;
	mod->num_bugs = 0;
	if (module_find_sec(info, "__obsparm"))
		printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
	unsigned int ndebug;
	info->debug = section_objs<char>(info, "__verbose", &ndebug);
	info->num_debug = ndebug / 40;

	if ((mod->num_syms && !mod->crcs) || (mod->num_unused_syms && !mod->unused_crcs))
		try_to_force_load(mod, "no versions for exported symbols");
	return 0;
}

int module_signature_step(struct load_info *info)
{
	int err = -ENOKEY;
	if (info->len > MARKER_LEN &&
	    memcmp(reinterpret_cast<const char *>(info->hdr) + info->len - MARKER_LEN, MODULE_SIG_MARKER,
		   MARKER_LEN) == 0) {
		info->len -= MARKER_LEN;
		err = mod_verify_sig(info->hdr, &info->len);
		if (!err) {
			info->sig_ok = true;
			return 0;
		}
	}
	// FIPS mode accepts no module that failed its check, signed or not.
	if (err < 0 && fips_enabled)
		panic("Module verification failed with error %d in FIPS mode\n", err);
	if (err == -ENOKEY && !sig_enforce)
		err = 0;
	return err;
}

long do_init_module(struct module *mod)
{
	current->flags &= ~PF_USED_ASYNC;
	int ret = 0;
	if (mod->init)
		ret = do_one_initcall(mod->init);
	if (ret < 0) {
		mod->state = MODULE_STATE_GOING;
		synchronize_sched();
		module_put(mod);
		blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
		free_module(mod);
		wake_up_all(&module_wq);
		return ret;
	}
	if (ret > 0) {
		printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E "
				    "convention\n%s: loading module anyway...\n",
		       "do_init_module", mod->name, ret, "do_init_module");
		dump_stack();
	}
	mod->state = MODULE_STATE_LIVE;
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
	if (current->flags & PF_USED_ASYNC)
		async_synchronize_full();

	void *init_region;
	unsigned long init_size, init_text_size, init_ro_size;
	{
		MutexGuard guard(module_mutex);
		module_put(mod);
		// Entries pointing into the initialisation code go with it.
		trim_init_extable(mod);
		mod->num_symtab = mod->core_num_syms;
		mod->symtab = mod->core_symtab;
		mod->strtab = mod->core_strtab;
		init_region = mod->module_init;
		init_size = mod->init_size;
		init_text_size = mod->init_text_size;
		init_ro_size = mod->init_ro_size;
		mod->module_init = nullptr;
		mod->init_size = 0;
		mod->init_ro_size = 0;
		mod->init_text_size = 0;
	}
	// Lockless readers (an oops on another CPU, /proc/kallsyms) may still
	// hold the full symbol table in the initialisation region.
	synchronize_sched();
	protect_region<false>(init_region, init_size, init_text_size, init_ro_size);
	module_free(mod, init_region);
	wake_up_all(&module_wq);
	return 0;
}

} // namespace

static long load_module(struct load_info *info, const char __user *uargs, int flags)
{
	LoadUnwind unwind(info);
	int err = module_signature_step(info);
	if (err)
		return err;
	err = layout_and_allocate(info, flags, &unwind);
	if (err)
		return err;
	struct module *mod = unwind.mod;

	err = add_unformed_module(mod);
	if (err)
		return err;
	unwind.listed = true;

	mod->sig_ok = info->sig_ok;
	if (!mod->sig_ok) {
		if (!sig_notice_printed) {
			sig_notice_printed = true;
			printk(KERN_NOTICE "%s: module verification failed: signature and/or  required key missing - "
					   "tainting kernel\n",
			       mod->name);
		}
		add_module_taint(mod, TAINT_UNSIGNED_MODULE);
	}

	if (info->index.pcpu && section(info, info->index.pcpu).sh_size) {
		const Elf64_Shdr &pcpu = section(info, info->index.pcpu);
		unsigned long align = pcpu.sh_addralign ? pcpu.sh_addralign : 1;
		if (align > PAGE_SIZE) {
			printk(KERN_WARNING "%s: per-cpu alignment %li > %li\n", mod->name, static_cast<long>(align),
			       static_cast<long>(PAGE_SIZE));
			align = PAGE_SIZE;
		}
		mod->percpu = __alloc_reserved_percpu(pcpu.sh_size, align);
		if (!mod->percpu) {
			printk(KERN_WARNING "%s: Could not allocate %lu bytes percpu data\n", mod->name,
			       static_cast<unsigned long>(pcpu.sh_size));
			return -ENOMEM;
		}
		mod->percpu_size = static_cast<unsigned int>(pcpu.sh_size);
	}

	mod->refptr = alloc_percpu(struct module_ref);
	if (!mod->refptr)
		return -ENOMEM;
	this_cpu_ptr(mod->refptr)->incs = 1;
	unwind.unload_ready = true;

	err = find_module_sections(mod, info);
	if (err)
		return err;

	for (const struct module_attribute &attr : modinfo_attrs)
		if (attr.setup)
			attr.setup(mod, get_modinfo(info, attr.attr.name));
	unwind.attrs_set = true;

	err = simplify_symbols(mod, info);
	if (err < 0)
		return err;
	err = apply_relocations(mod, info);
	if (err < 0)
		return err;
	err = check_module_tables(mod);
	if (err)
		return err;

	if (mod->num_exentries) {
		if (!within_module_core(addr(mod->extable), mod) && !within_module_init(addr(mod->extable), mod))
			return -ENOEXEC;
		sort_extable(mod->extable, mod->extable + mod->num_exentries);
	}
	if (mod->percpu) {
		// A template of no bits has no bytes in the object (its offset
		// was never checked against the length): its copies are zeros.
		const Elf64_Shdr &pcpu = section(info, info->index.pcpu);
		int cpu;
		for_each_possible_cpu(cpu) {
			if (pcpu.sh_type == SHT_NOBITS)
				memset(per_cpu_ptr(mod->percpu, cpu), 0, pcpu.sh_size);
			else
				memcpy(per_cpu_ptr(mod->percpu, cpu),
				       reinterpret_cast<void *>(addr(info->hdr) + pcpu.sh_offset), pcpu.sh_size);
		}
	}
	add_kallsyms(mod, info);
	err = module_finalize(info->hdr, info->sechdrs, mod);
	unwind.arch_ready = true;
	if (err < 0)
		return err;
	mod->args = strndup_user_string(uargs);
	if (IS_ERR(mod->args)) {
		err = static_cast<int>(PTR_ERR(mod->args));
		mod->args = nullptr;
		return err;
	}
	if (info->num_debug) {
		if (ddebug_add_module(reinterpret_cast<struct _ddebug *>(info->debug), info->num_debug, mod->name))
			printk(KERN_ERR "dynamic debug error adding module: %s\n", mod->name);
		else
			unwind.debug_added = true;
	}
	// The traceable sites become no-ops before any of the code runs.
	ftrace_module_init(mod);
	unwind.ftrace_added = true;

	{
		MutexGuard guard(module_mutex);
		err = verify_export_symbols(mod);
		if (err)
			return err;
		module_bug_finalize(info->hdr, info->sechdrs, mod);
		set_module_protections(mod);
		unwind.protected_ = true;
		mod->state = MODULE_STATE_COMING;
	}
	// A notifier that cannot take the module in (the jump-label core
	// without memory for its records) stops the load; the unwinding then
	// tells every notifier that the module is going.
	err = notifier_to_errno(blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod));
	unwind.coming_notified = true;
	if (err)
		return err;

	unwind.params_parsed = true;
	char *after_dashes = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767,
					unknown_module_param_cb);
	if (IS_ERR(after_dashes))
		return static_cast<int>(PTR_ERR(after_dashes));
	if (after_dashes)
		printk(KERN_WARNING "%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);

	err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
	if (err < 0)
		return err;

	// From here the load cannot be unwound by the guard: do_init_module
	// frees a failing module itself.
	unwind.done = true;
	vfree(info->hdr);
	info->hdr = nullptr;
	trace_module_load(mod);
	return do_init_module(mod);
}

extern "C" long sys_init_module(void __user *umod, unsigned long len, const char __user *uargs)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	pr_debug("init_module: umod=%p, len=%lu, uargs=%p\n", umod, len, uargs);
	if (len < sizeof(Elf64_Ehdr))
		return -ENOEXEC;
	int err = security_kernel_module_from_file(nullptr);
	if (err)
		return err;
	struct load_info info = {};
	info.len = len;
	info.hdr = static_cast<Elf64_Ehdr *>(vmalloc(len));
	if (!info.hdr)
		return -ENOMEM;
	if (copy_from_user(info.hdr, umod, len)) {
		vfree(info.hdr);
		return -EFAULT;
	}
	return load_module(&info, uargs, 0);
}

static int copy_module_from_fd(int fd, struct load_info *info)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (!f.file)
		return -ENOEXEC;
	int err = security_kernel_module_from_file(f.file);
	struct kstat stat;
	if (!err)
		err = vfs_getattr(&f.file->f_path, &stat);
	if (!err && stat.size > 0x7fffffffLL)
		err = -EFBIG;
	if (!err && stat.size == 0)
		err = -EINVAL;
	if (!err) {
		info->hdr = static_cast<Elf64_Ehdr *>(vmalloc(static_cast<unsigned long>(stat.size)));
		if (!info->hdr)
			err = -ENOMEM;
	}
	if (!err) {
		unsigned long done = 0;
		while (done < static_cast<unsigned long>(stat.size)) {
			int n = kernel_read(f.file, static_cast<loff_t>(done), reinterpret_cast<char *>(info->hdr) + done,
					    static_cast<unsigned long>(stat.size) - done);
			if (n < 0) {
				vfree(info->hdr);
				info->hdr = nullptr;
				err = n;
				break;
			}
			if (n == 0)
				break;
			done += static_cast<unsigned long>(n);
		}
		info->len = done;
	}
	fdput(f);
	return err;
}

extern "C" long sys_finit_module(int fd, const char __user *uargs, int flags)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	pr_debug("finit_module: fd=%d, uargs=%p, flags=%i\n", fd, uargs, flags);
	if (flags & ~(LOAD_IGNORE_VERSIONS | LOAD_IGNORE_VERMAGIC))
		return -EINVAL;
	struct load_info info = {};
	int err = copy_module_from_fd(fd, &info);
	if (err)
		return err;
	if (info.len < sizeof(Elf64_Ehdr)) {
		vfree(info.hdr);
		return -ENOEXEC;
	}
	return load_module(&info, uargs, flags);
}

