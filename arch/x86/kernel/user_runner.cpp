// Test-only: runs a code blob in user mode (see asm/user_runner.h).
//
// The runner maps the blob, data and stack pages itself into a page table
// of its own whose kernel half is the kernel's: the smallest form that lets
// tests enter user mode through the real entry and exit paths before
// address spaces exist. The task switch loads that table for the task.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/user_runner.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>

extern "C" void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);

namespace {

constexpr unsigned long entry_addr_mask = 0x000ffffffffff000UL;
// Intermediate tables: present, writable, user, accessed, dirty.
constexpr unsigned long table_entry = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED |
				      _PAGE_DIRTY;
constexpr unsigned long leaf_ro = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
constexpr unsigned long leaf_rw = leaf_ro | _PAGE_RW | _PAGE_DIRTY;
// Every page the runner allocates: tables and mapped pages.
constexpr unsigned int max_pages = 64;

struct runner {
	struct user_run *run;
	struct completion done;
	unsigned long pages[max_pages];
	unsigned int nr_pages;
	unsigned long pgd;
	unsigned long data[USER_RUN_MAX_DATA_PAGES];
	struct task_struct *task;
	int error;
};

unsigned long alloc_page_for(runner *r)
{
	if (r->nr_pages == max_pages)
		return 0;
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (page)
		r->pages[r->nr_pages++] = page;
	return page;
}

// The next level's table under entry, allocated when absent.
unsigned long *next_table(runner *r, unsigned long *entry)
{
	if (!(*entry & _PAGE_PRESENT)) {
		unsigned long page = alloc_page_for(r);
		if (!page)
			return nullptr;
		*entry = __pa(page) | table_entry;
	}
	return static_cast<unsigned long *>(__va(*entry & entry_addr_mask));
}

bool map_page(runner *r, unsigned long va, unsigned long page, unsigned long flags)
{
	auto *table = reinterpret_cast<unsigned long *>(r->pgd);
	const unsigned long index[] = {pgd_index(va), pud_index(va), pmd_index(va)};
	for (unsigned long i : index) {
		table = next_table(r, &table[i]);
		if (!table)
			return false;
	}
	table[pte_index(va)] = __pa(page) | flags;
	return true;
}

// Maps a fresh zeroed page at va; returns its kernel address or 0.
unsigned long map_new(runner *r, unsigned long va, unsigned long flags)
{
	unsigned long page = alloc_page_for(r);
	if (!page || !map_page(r, va, page, flags))
		return 0;
	return page;
}

int build(runner *r)
{
	struct user_run *run = r->run;
	r->pgd = alloc_page_for(r);
	if (!r->pgd)
		return -ENOMEM;
	// The kernel half is shared with the kernel's own table.
	memcpy(reinterpret_cast<unsigned long *>(r->pgd) + PTRS_PER_PGD / 2,
	       init_level4_pgt + PTRS_PER_PGD / 2, PAGE_SIZE / 2);
	for (unsigned long off = 0; off < run->code_len; off += PAGE_SIZE) {
		unsigned long page = map_new(r, USER_RUN_CODE + off, leaf_ro);
		if (!page)
			return -ENOMEM;
		unsigned long n = run->code_len - off < PAGE_SIZE ? run->code_len - off : PAGE_SIZE;
		memcpy(reinterpret_cast<void *>(page), static_cast<const char *>(run->code) + off, n);
	}
	for (unsigned int i = 0; i < run->data_pages; i++) {
		r->data[i] = map_new(r, USER_RUN_DATA + i * PAGE_SIZE, leaf_rw);
		if (!r->data[i])
			return -ENOMEM;
	}
	for (unsigned long i = 1; i <= USER_RUN_STACK_PAGES; i++)
		if (!map_new(r, USER_RUN_STACK_TOP - i * PAGE_SIZE, leaf_rw))
			return -ENOMEM;
	return 0;
}

// The user task: its first run is this kernel function; returning enters
// the user program that start_thread set up.
int user_task(void *arg)
{
	auto *r = static_cast<runner *>(arg);
	struct task_struct *me = current;
	// Whoever waits for this task is told when it exits.
	get_task_struct(me);
	r->task = me;
	me->vfork_done = &r->done;
	me->thread.runner_cr3 = __pa(r->pgd);
	write_cr3(me->thread.runner_cr3);
	// From here a user task, with the user frame it will enter.
	me->flags &= ~PF_KTHREAD;
	struct pt_regs *regs = current_pt_regs();
	memset(regs, 0, sizeof(*regs));
	regs->orig_ax = static_cast<unsigned long>(-1);
	start_thread(regs, USER_RUN_CODE, USER_RUN_STACK_TOP);
	regs->di = r->run->arg;
	regs->si = USER_RUN_DATA;
	if (r->run->before_user) {
		r->run->before_user_result = r->run->before_user(r->run);
		if (r->run->before_user_result)
			do_exit(0);
	}
	return 0;
}

// Tasks still on the page table: alive, or dead but not yet off their
// processor. Forked children share the table with the task they came from.
unsigned int table_users(unsigned long cr3, bool kill)
{
	unsigned int users = 0;
	ReadLockGuard guard(tasklist_lock);
	struct task_struct *p;
	for_each_process(p) {
		if (p->thread.runner_cr3 != cr3)
			continue;
		bool dead = p->exit_state != 0;
		if (!dead && kill)
			send_sig(SIGKILL, p, 1);
		if (!dead || __atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
			users++;
	}
	return users;
}

// Ticks the children of a blob get to end by themselves, then SIGKILL.
constexpr long children_grace_ticks = 2500;

void wait_for_table_users(unsigned long cr3)
{
	for (long waited = 0; table_users(cr3, waited == children_grace_ticks); waited++)
		schedule_timeout_uninterruptible(1);
}

void release(runner *r)
{
	for (unsigned int i = 0; i < r->nr_pages; i++)
		free_page(r->pages[i]);
}

} // namespace

extern "C" int run_user_blob(struct user_run *run)
{
	if (!run->code || !run->code_len || run->code_len > USER_RUN_MAX_CODE_PAGES * PAGE_SIZE ||
	    run->data_pages > USER_RUN_MAX_DATA_PAGES)
		return -EINVAL;
	auto *r = static_cast<runner *>(kzalloc(sizeof(runner), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->run = run;
	init_completion(&r->done);
	int err = build(r);
	if (!err) {
		long pid = kernel_thread(user_task, r, 0);
		if (pid < 0) {
			err = static_cast<int>(pid);
		} else {
			wait_for_completion(&r->done);
			// The dead task must be off its processor, and so off its page
			// table, before the table goes.
			struct task_struct *t = r->task;
			while (__atomic_load_n(&t->on_cpu, __ATOMIC_ACQUIRE))
				schedule_timeout_uninterruptible(1);
			run->exit_code = t->exit_code;
			put_task_struct(t);
			wait_for_table_users(__pa(r->pgd));
		}
	}
	if (!err && run->data_out)
		for (unsigned int i = 0; i < run->data_pages; i++)
			memcpy(static_cast<char *>(run->data_out) + i * PAGE_SIZE,
			       reinterpret_cast<void *>(r->data[i]), PAGE_SIZE);
	release(r);
	kfree(r);
	return err;
}

extern "C" int user_run_take_address_space(void)
{
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	arch_pick_mmap_layout(mm);
	auto *runner_pgd = static_cast<pgd_t *>(__va(native_read_cr3() & PTE_PFN_MASK));
	for (unsigned int i = 0; i < PTRS_PER_PGD / 2; i++)
		mm->pgd[i] = runner_pgd[i];
	struct task_struct *tsk = current;
	task_lock(tsk);
	tsk->mm = mm;
	tsk->active_mm = mm;
	task_unlock(tsk);
	tsk->thread.runner_cr3 = __pa(mm->pgd);
	native_write_cr3(tsk->thread.runner_cr3);
	return 0;
}
