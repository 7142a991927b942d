// Surroundings of the libextra tests' kernel code.
extern "C" {
// The lock functions' text bounds, which the host build has no section for.
char __lock_text_start[1], __lock_text_end[1];

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_online(unsigned int cpu, bool online);
}

namespace {
// Processor 0 is there from the start, as on the boot processor.
struct BootProcessor {
	BootProcessor()
	{
		set_cpu_possible(0, true);
		set_cpu_online(0, true);
	}
} boot_processor;
} // namespace

// One pretend processor with no readers in flight: a grace period is over
// at once.
extern "C" void synchronize_sched(void) {}
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
extern "C" void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *))
{
	func(head);
}

// No other task to give the processor to.
extern "C" int _cond_resched(void)
{
	return 0;
}

extern "C" void dump_stack(void) {}

// The memory pools link the page-pool helpers; these tests have no page
// allocator, so a page pool could never fill.
struct page;
extern "C" struct page *alloc_pages_current(unsigned int, unsigned int) { return nullptr; }
extern "C" void __free_pages(struct page *, unsigned int) {}
