// Helpers for the memory-management in-kernel tests: an address space
// for a test that runs in a kernel thread, the event counters, and a
// check of a page's bytes.
#pragma once

#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/sched.h>
#include <varno/vmstat.h>

// A fresh address space the test thread adopts as its current one for the
// scope, laid out as exec lays out a new program's; a thread that already
// has one keeps it (get() is then nullptr). The thread holds it as its
// active one, so that a task switch in the middle of the test comes back to
// it and its pages are not freed while they may still be loaded.
class BorrowedMm {
public:
	BorrowedMm() : mm_(current->mm ? nullptr : mm_alloc())
	{
		if (mm_) {
			use_mm(mm_);
			arch_pick_mmap_layout(mm_);
		}
	}
	~BorrowedMm()
	{
		if (mm_) {
			unuse_mm(mm_);
			mmput(mm_);
		}
	}
	BorrowedMm(const BorrowedMm &) = delete;
	BorrowedMm &operator=(const BorrowedMm &) = delete;
	struct mm_struct *get() const { return mm_; }

private:
	struct mm_struct *mm_;
};

// Whether every byte of the page is `byte`, as a memset of it left it.
inline bool page_holds_byte(struct page *page, unsigned char byte)
{
	const auto *p = static_cast<const unsigned char *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		if (p[i] != byte)
			return false;
	return true;
}

// An event counter summed over every processor, as /proc/vmstat shows it.
// Other tasks count too: compare with >= unless the test owns the event.
inline unsigned long ktest_vm_event(enum vm_event_item item)
{
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}
