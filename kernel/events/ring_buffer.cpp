// The output of performance events: the buffer a program maps from the
// event file, its lock-free writer (safe in NMI context), samples and the
// side-band records (mappings, names, fork and exit, throttling, reads).
//
// Writers nest on one processor (task, soft interrupt, interrupt, NMI):
// space is reserved by a compare-and-exchange on head, and only the
// outermost writer publishes data_head. The buffer pointer of an event
// changes under its mmap_mutex and is read under RCU.
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/bitops.h>
#include <varno/kdev_t.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include "internal.h"

using perf::ring_buffer;
using perf::PAGE_BYTES;

// ---- Sizes -------------------------------------------------------------------------

void perf_event_set_sizes(struct perf_event *event)
{
	const u64 sample_type = event->attr.sample_type;
	event->read_size = perf::read_size_of(event->attr.read_format, event->group_leader->nr_siblings + 1);
	event->header_size = perf::header_size_of(sample_type, event->read_size);
	event->id_header_size = perf::id_header_size_of(sample_type);
}

// ---- The buffer --------------------------------------------------------------------

ring_buffer *rb_alloc(int nr_pages, long watermark, int cpu, bool writable)
{
	const size_t size = sizeof(ring_buffer) + static_cast<size_t>(nr_pages) * sizeof(void *);
	auto *rb = static_cast<ring_buffer *>(kzalloc(size, GFP_KERNEL));
	if (!rb)
		return nullptr;
	(void)cpu; // one memory node: every page comes from it
	auto page_alloc = []() -> void * { return reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL)); };
	rb->user_page = static_cast<struct perf_event_mmap_page *>(page_alloc());
	bool ok = rb->user_page != nullptr;
	for (int i = 0; ok && i < nr_pages; i++) {
		rb->data_pages[i] = page_alloc();
		ok = rb->data_pages[i] != nullptr;
	}
	if (!ok) {
		for (int i = 0; i < nr_pages; i++)
			if (rb->data_pages[i])
				free_page(reinterpret_cast<unsigned long>(rb->data_pages[i]));
		if (rb->user_page)
			free_page(reinterpret_cast<unsigned long>(rb->user_page));
		kfree(rb);
		return nullptr;
	}
	rb->nr_pages = nr_pages;
	const long data_size = static_cast<long>(nr_pages) * PAGE_BYTES;
	rb->watermark = watermark ? (watermark < data_size ? watermark : data_size) : data_size / 2;
	rb->overwrite = writable ? 0 : 1;
	atomic_set(&rb->refcount, 1);
	spin_lock_init(&rb->event_lock);
	INIT_LIST_HEAD(&rb->event_list);
	return rb;
}

// A page that was mapped names the event file's mapping: it is let go of
// before the page goes back.
static void rb_free_page(void *addr)
{
	virt_to_page(addr)->mapping = nullptr;
	free_page(reinterpret_cast<unsigned long>(addr));
}

static void rb_free_rcu(struct rcu_head *head)
{
	ring_buffer *rb = container_of(head, ring_buffer, callback_head);
	for (int i = 0; i < rb->nr_pages; i++)
		rb_free_page(rb->data_pages[i]);
	rb_free_page(rb->user_page);
	kfree(rb);
}

ring_buffer *ring_buffer_get(struct perf_event *event)
{
	rcu_read_lock();
	ring_buffer *rb = rcu_dereference(event->rb);
	if (rb && !atomic_inc_not_zero(&rb->refcount))
		rb = nullptr;
	rcu_read_unlock();
	return rb;
}

void ring_buffer_put(ring_buffer *rb)
{
	if (!atomic_dec_and_test(&rb->refcount))
		return;
	WARN_ON_ONCE(!list_empty(&rb->event_list));
	call_rcu_sched(&rb->callback_head, rb_free_rcu);
}

// Called under event->mmap_mutex. The reference on rb (if any) passes to
// the event; the old buffer's reference is dropped.
void ring_buffer_attach(struct perf_event *event, ring_buffer *rb)
{
	ring_buffer *old_rb = event->rb;
	if (old_rb) {
		// An RCU walker of the old list must not follow the event into
		// the new one: wait for a grace period before linking it again.
		{
			SpinLockIrqSaveGuard guard(old_rb->event_lock);
			list_del_rcu(&event->rb_entry);
		}
		event->rcu_pending = 1;
	}
	if (event->rcu_pending && rb) {
		synchronize_rcu();
		event->rcu_pending = 0;
	}
	if (rb) {
		SpinLockIrqSaveGuard guard(rb->event_lock);
		list_add_rcu(&event->rb_entry, &rb->event_list);
	}
	rcu_assign_pointer(event->rb, rb);
	if (old_rb) {
		ring_buffer_put(old_rb);
		// A wake-up may have been missed while the event had no buffer.
		wake_up_all(&event->waitq);
	}
}

unsigned int perf_poll_mask(struct perf_event *event)
{
	ring_buffer *rb = event->rb;
	if (!rb)
		return POLL_HUP;
	return static_cast<unsigned int>(atomic_xchg(&rb->poll, 0));
}

void perf_event_wakeup(struct perf_event *event)
{
	rcu_read_lock();
	ring_buffer *rb = rcu_dereference(event->rb);
	if (rb) {
		struct perf_event *e;
		list_for_each_entry_rcu(e, &rb->event_list, rb_entry)
			wake_up_all(&e->waitq);
	} else {
		wake_up_all(&event->waitq);
	}
	rcu_read_unlock();
	if (event->pending_kill) {
		kill_fasync(&event->fasync, SIGIO, event->pending_kill);
		event->pending_kill = 0;
	}
}

// ---- Control page ------------------------------------------------------------------

extern "C" void perf_event_update_userpage(struct perf_event *event)
{
	rcu_read_lock();
	ring_buffer *rb = rcu_dereference(event->rb);
	if (rb) {
		u64 now, enabled, running;
		calc_timer_values(event, &now, &enabled, &running);
		struct perf_event_mmap_page *userpg = rb->user_page;
		preempt_disable();
		WRITE_ONCE(userpg->lock, userpg->lock + 1);
		barrier();
		userpg->index = event->state == PERF_EVENT_STATE_ACTIVE && !(event->hw.state & PERF_HW_STOPPED)
					? static_cast<u32>(event->pmu->event_idx(event))
					: 0;
		s64 offset = static_cast<s64>(perf_event_count(event));
		if (userpg->index)
			offset -= atomic64_read(&event->hw.prev_count);
		userpg->offset = offset;
		userpg->time_enabled = enabled + static_cast<u64>(atomic64_read(&event->child_total_time_enabled));
		userpg->time_running = running + static_cast<u64>(atomic64_read(&event->child_total_time_running));
		arch_perf_update_userpage(userpg, now);
		barrier();
		WRITE_ONCE(userpg->lock, userpg->lock + 1);
		preempt_enable();
	}
	rcu_read_unlock();
}

// ---- Mapping -----------------------------------------------------------------------

static void perf_mmap_open(struct vm_area_struct *vma)
{
	auto *event = static_cast<struct perf_event *>(vma->vm_file->private_data);
	atomic_inc(&event->mmap_count);
	atomic_inc(&event->rb->mmap_count);
}

static void perf_mmap_close(struct vm_area_struct *vma)
{
	auto *event = static_cast<struct perf_event *>(vma->vm_file->private_data);
	ring_buffer *rb = ring_buffer_get(event);
	if (!rb)
		return;
	struct user_struct *mmap_user = rb->mmap_user;
	const int mmap_locked = static_cast<int>(rb->mmap_locked);
	const unsigned long size = static_cast<unsigned long>(rb->nr_pages) + 1;
	atomic_dec(&rb->mmap_count);
	if (atomic_dec_and_test(&event->mmap_count)) {
		MutexGuard guard(event->mmap_mutex);
		if (event->rb == rb)
			ring_buffer_attach(event, nullptr);
	}
	if (atomic_read(&rb->mmap_count)) {
		ring_buffer_put(rb);
		return;
	}
	// No mapping is left: detach every other event writing here.
	for (;;) {
		struct perf_event *found = nullptr;
		rcu_read_lock();
		struct perf_event *e;
		list_for_each_entry_rcu(e, &rb->event_list, rb_entry) {
			if (atomic_long_inc_not_zero(&e->refcount)) {
				found = e;
				break;
			}
		}
		rcu_read_unlock();
		if (!found)
			break;
		{
			MutexGuard guard(found->mmap_mutex);
			if (found->rb == rb)
				ring_buffer_attach(found, nullptr);
		}
		// The walk's reference: the file still holds one, so this is
		// never the last.
		atomic_long_dec(&found->refcount);
	}
	atomic_long_sub(static_cast<long>(size), &mmap_user->locked_vm);
	vma->vm_mm->pinned_vm -= static_cast<unsigned long>(mmap_locked);
	free_uid(mmap_user);
	ring_buffer_put(rb);
}

static int perf_mmap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *event = static_cast<struct perf_event *>(vma->vm_file->private_data);
	if (vmf->flags & FLT_MKWRITE)
		return vmf->pgoff == 0 ? 0 : FR_SIGBUS;
	rcu_read_lock();
	ring_buffer *rb = rcu_dereference(event->rb);
	int ret = FR_SIGBUS;
	if (rb && !(vmf->pgoff && (vmf->flags & FLT_WRITE))) {
		void *addr = nullptr;
		if (vmf->pgoff == 0)
			addr = rb->user_page;
		else if (vmf->pgoff <= static_cast<unsigned long>(rb->nr_pages))
			addr = rb->data_pages[vmf->pgoff - 1];
		if (addr) {
			struct page *page = virt_to_page(addr);
			get_page(page);
			page->mapping = vma->vm_file->f_mapping;
			page->index = vmf->pgoff;
			vmf->page = page;
			ret = 0;
		}
	}
	rcu_read_unlock();
	return ret;
}

static const struct vm_operations_struct perf_mmap_vmops = {
	.open = perf_mmap_open,
	.close = perf_mmap_close,
	.fault = perf_mmap_fault,
	.page_mkwrite = perf_mmap_fault,
};

int perf_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *event = static_cast<struct perf_event *>(file->private_data);
	if (event->cpu == -1 && event->attr.inherit)
		return -EINVAL;
	if (!(vma->vm_flags & VMA_SHARED))
		return -EINVAL;
	const unsigned long vma_size = vma->vm_end - vma->vm_start;
	const unsigned long nr_pages = vma_size / PAGE_BYTES - 1;
	if (vma_size < PAGE_BYTES || !perf::ring_pages_valid(nr_pages))
		return -EINVAL;
	if (vma_size != PAGE_BYTES * (1 + nr_pages))
		return -EINVAL;
	if (vma->vm_pgoff != 0)
		return -EINVAL;

	int ret = 0;
	for (;;) {
		MutexGuard guard(event->mmap_mutex);
		if (event->rb) {
			if (static_cast<unsigned long>(event->rb->nr_pages) != nr_pages) {
				ret = -EINVAL;
				break;
			}
			if (!atomic_inc_not_zero(&event->rb->mmap_count))
				continue; // a concurrent unmap is taking it apart
			break;
		}
		struct user_struct *user = current_user();
		const unsigned long user_extra = nr_pages + 1;
		const unsigned long user_lock_limit =
			(static_cast<unsigned long>(sysctl_perf_event_mlock) >> 2) * num_online_cpus();
		const unsigned long user_locked =
			static_cast<unsigned long>(atomic_long_read(&user->locked_vm)) + user_extra;
		const unsigned long extra = user_locked > user_lock_limit ? user_locked - user_lock_limit : 0;
		const unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		const unsigned long locked = vma->vm_mm->pinned_vm + extra;
		if (locked > lock_limit && sysctl_perf_event_paranoid > -1 && !capable(CAP_IPC_LOCK)) {
			ret = -EPERM;
			break;
		}
		ring_buffer *rb = rb_alloc(static_cast<int>(nr_pages),
					   event->attr.watermark ? event->attr.wakeup_watermark : 0, event->cpu,
					   vma->vm_flags & VMA_WRITE);
		if (!rb) {
			ret = -ENOMEM;
			break;
		}
		atomic_set(&rb->mmap_count, 1);
		rb->mmap_locked = extra;
		rb->mmap_user = get_uid(user);
		atomic_long_add(static_cast<long>(user_extra), &user->locked_vm);
		vma->vm_mm->pinned_vm += extra;
		ring_buffer_attach(event, rb);
		rb->user_page->cap_bit0_is_deprecated = 1;
		rb->user_page->size = __builtin_offsetof(struct perf_event_mmap_page, __reserved);
		perf_event_update_userpage(event);
		break;
	}
	if (!ret)
		atomic_inc(&event->mmap_count);
	vma->vm_flags |= VMA_DONT_COPY | VMA_DONT_EXPAND | VMA_DONT_DUMP;
	vma->vm_ops = &perf_mmap_vmops;
	return ret;
}

int perf_event_set_output(struct perf_event *event, struct perf_event *output_event)
{
	if (output_event) {
		if (output_event == event)
			return -EINVAL;
		if (output_event->cpu != event->cpu)
			return -EINVAL;
		if (output_event->cpu == -1 && output_event->ctx != event->ctx)
			return -EINVAL;
	}
	MutexGuard guard(event->mmap_mutex);
	if (atomic_read(&event->mmap_count))
		return -EINVAL;
	ring_buffer *rb = nullptr;
	if (output_event) {
		rb = ring_buffer_get(output_event);
		if (!rb)
			return -EINVAL;
	}
	ring_buffer_attach(event, rb);
	return 0;
}

// ---- The writer --------------------------------------------------------------------

static void perf_output_wakeup(struct perf_output_handle *handle)
{
	atomic_set(&handle->rb->poll, POLL_IN);
	handle->event->pending_wakeup = 1;
	irq_work_queue(&handle->event->pending);
}

static void perf_output_put_handle(struct perf_output_handle *handle)
{
	ring_buffer *rb = handle->rb;
	for (;;) {
		u64 head = static_cast<u64>(atomic64_read(&rb->head));
		if (!atomic_dec_and_test(&rb->nest))
			return;
		smp_wmb();
		WRITE_ONCE(rb->user_page->data_head, head);
		if (static_cast<u64>(atomic64_read(&rb->head)) == head)
			break;
		atomic_inc(&rb->nest);
	}
	if (handle->wakeup != static_cast<unsigned long>(atomic64_read(&rb->wakeup)))
		perf_output_wakeup(handle);
}

static void perf_output_position(struct perf_output_handle *handle, u64 offset)
{
	ring_buffer *rb = handle->rb;
	handle->page = static_cast<int>((offset / PAGE_BYTES) & static_cast<u64>(rb->nr_pages - 1));
	const u64 in_page = offset & (PAGE_BYTES - 1);
	handle->addr = static_cast<char *>(rb->data_pages[handle->page]) + in_page;
	handle->size = PAGE_BYTES - in_page;
}

int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
	rcu_read_lock();
	if (event->parent)
		event = event->parent;
	ring_buffer *rb = rcu_dereference(event->rb);
	if (unlikely(!rb) || unlikely(!rb->nr_pages)) {
		rcu_read_unlock();
		return -ENOSPC;
	}
	handle->rb = rb;
	handle->event = event;
	const bool have_lost = atomic64_read(&rb->lost) != 0;
	if (have_lost) {
		size += sizeof(struct perf_event_header) + 16;
		if (event->attr.sample_id_all)
			size += event->id_header_size;
	}
	atomic_inc(&rb->nest);
	handle->wakeup = static_cast<unsigned long>(atomic64_read(&rb->wakeup));
	const u64 data_size = static_cast<u64>(rb->nr_pages) * PAGE_BYTES;
	u64 offset, head;
	for (;;) {
		const u64 tail = READ_ONCE(rb->user_page->data_tail);
		offset = static_cast<u64>(atomic64_read(&rb->head));
		head = offset + size;
		if (!rb->overwrite && unlikely(perf::ring_space(tail, offset, data_size) < size)) {
			atomic64_inc(&rb->lost);
			perf_output_put_handle(handle);
			rcu_read_unlock();
			return -ENOSPC;
		}
		if (atomic64_cmpxchg(&rb->head, static_cast<long>(offset), static_cast<long>(head)) ==
		    static_cast<long>(offset))
			break;
	}
	const u64 wakeup = static_cast<u64>(atomic64_read(&rb->wakeup));
	if (head - wakeup > static_cast<u64>(rb->watermark))
		atomic64_add(rb->watermark, &rb->wakeup);
	perf_output_position(handle, offset);
	if (have_lost) {
		struct {
			struct perf_event_header header;
			u64 id;
			u64 lost;
		} lost_event;
		struct perf_sample_data sample_data;
		lost_event.header.type = PERF_RECORD_LOST;
		lost_event.header.misc = 0;
		lost_event.header.size = sizeof(lost_event);
		lost_event.id = event->id;
		lost_event.lost = static_cast<u64>(atomic64_xchg(&rb->lost, 0));
		perf_event_header__init_id(&lost_event.header, &sample_data, event);
		perf_output_copy(handle, &lost_event, sizeof(lost_event));
		perf_event__output_id_sample(event, handle, &sample_data);
	}
	// The handle keeps the RCU read section until perf_output_end.
	return 0;
}

template <bool Copy>
static void perf_output_walk(struct perf_output_handle *handle, const void *buf, unsigned int len)
{
	auto *src = static_cast<const char *>(buf);
	while (len) {
		unsigned int chunk = len < handle->size ? len : static_cast<unsigned int>(handle->size);
		if (Copy)
			__builtin_memcpy(handle->addr, src, chunk);
		src += chunk;
		len -= chunk;
		handle->addr = static_cast<char *>(handle->addr) + chunk;
		handle->size -= chunk;
		if (!handle->size) {
			ring_buffer *rb = handle->rb;
			handle->page = (handle->page + 1) & (rb->nr_pages - 1);
			handle->addr = rb->data_pages[handle->page];
			handle->size = PAGE_BYTES;
		}
	}
}

void perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len)
{
	perf_output_walk<true>(handle, buf, len);
}

void perf_output_skip(struct perf_output_handle *handle, unsigned int len)
{
	perf_output_walk<false>(handle, nullptr, len);
}

template <typename T> static void perf_output_put(struct perf_output_handle *handle, const T &value)
{
	perf_output_copy(handle, &value, sizeof(T));
}

void perf_output_end(struct perf_output_handle *handle)
{
	perf_output_put_handle(handle);
	rcu_read_unlock();
}

// ---- Identity and samples ----------------------------------------------------------

static u32 perf_event_pid(struct perf_event *event, struct task_struct *p)
{
	if (event->parent)
		event = event->parent;
	return static_cast<u32>(task_tgid_nr_ns(p, event->ns));
}

static u32 perf_event_tid(struct perf_event *event, struct task_struct *p)
{
	if (event->parent)
		event = event->parent;
	return static_cast<u32>(task_pid_nr_ns(p, event->ns));
}

static void __perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
					 struct perf_event *event)
{
	const u64 sample_type = event->attr.sample_type;
	data->type = sample_type;
	header->size = static_cast<u16>(header->size + event->id_header_size);
	if (sample_type & PERF_SAMPLE_TID) {
		data->tid_entry.pid = perf_event_pid(event, current);
		data->tid_entry.tid = perf_event_tid(event, current);
	}
	if (sample_type & PERF_SAMPLE_TIME)
		data->time = perf_clock();
	if (sample_type & (PERF_SAMPLE_ID | PERF_SAMPLE_IDENTIFIER))
		data->id = primary_event_id(event);
	if (sample_type & PERF_SAMPLE_STREAM_ID)
		data->stream_id = event->id;
	if (sample_type & PERF_SAMPLE_CPU) {
		data->cpu_entry.cpu = smp_processor_id();
		data->cpu_entry.reserved = 0;
	}
}

void perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
				struct perf_event *event)
{
	if (event->attr.sample_id_all)
		__perf_event_header__init_id(header, data, event);
}

void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
				  struct perf_sample_data *data)
{
	if (!event->attr.sample_id_all)
		return;
	const u64 sample_type = data->type;
	if (sample_type & PERF_SAMPLE_TID)
		perf_output_put(handle, data->tid_entry);
	if (sample_type & PERF_SAMPLE_TIME)
		perf_output_put(handle, data->time);
	if (sample_type & PERF_SAMPLE_ID)
		perf_output_put(handle, data->id);
	if (sample_type & PERF_SAMPLE_STREAM_ID)
		perf_output_put(handle, data->stream_id);
	if (sample_type & PERF_SAMPLE_CPU)
		perf_output_put(handle, data->cpu_entry);
	if (sample_type & PERF_SAMPLE_IDENTIFIER)
		perf_output_put(handle, data->id);
}

static void perf_output_read_one(struct perf_output_handle *handle, struct perf_event *event, u64 enabled,
				 u64 running)
{
	const u64 read_format = event->attr.read_format;
	perf_output_put(handle, perf_event_count(event));
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		perf_output_put(handle, enabled + static_cast<u64>(atomic64_read(&event->child_total_time_enabled)));
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		perf_output_put(handle, running + static_cast<u64>(atomic64_read(&event->child_total_time_running)));
	if (read_format & PERF_FORMAT_ID)
		perf_output_put(handle, primary_event_id(event));
}

static void perf_output_read_group(struct perf_output_handle *handle, struct perf_event *event, u64 enabled,
				   u64 running)
{
	struct perf_event *leader = event->group_leader;
	const u64 read_format = event->attr.read_format;
	perf_output_put(handle, static_cast<u64>(1 + leader->nr_siblings));
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		perf_output_put(handle, enabled);
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		perf_output_put(handle, running);
	if (leader != event)
		perf_event_read_for_sample(leader);
	perf_output_put(handle, perf_event_count(leader));
	if (read_format & PERF_FORMAT_ID)
		perf_output_put(handle, primary_event_id(leader));
	struct perf_event *sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry) {
		if (sub != event)
			perf_event_read_for_sample(sub);
		perf_output_put(handle, perf_event_count(sub));
		if (read_format & PERF_FORMAT_ID)
			perf_output_put(handle, primary_event_id(sub));
	}
}

static void perf_output_read(struct perf_output_handle *handle, struct perf_event *event)
{
	u64 enabled = 0, running = 0, now;
	if (event->attr.read_format & (PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING))
		calc_timer_values(event, &now, &enabled, &running);
	if (event->attr.read_format & PERF_FORMAT_GROUP)
		perf_output_read_group(handle, event, enabled, running);
	else
		perf_output_read_one(handle, event, enabled, running);
}


// The user registers of a sample: the interrupted ones when taken in user
// mode, else the task's saved ones when it has an address space.
static void perf_sample_regs_user(struct perf_regs_user *regs_user, struct pt_regs *regs)
{
	if (user_mode(regs)) {
		regs_user->regs = regs;
	} else if (current->mm) {
		regs_user->regs = task_pt_regs(current);
	} else {
		regs_user->regs = nullptr;
		regs_user->abi = PERF_SAMPLE_REGS_ABI_NONE;
		return;
	}
	regs_user->abi = perf_reg_abi(current);
}

// How much user stack a sample copies: what was asked, no more than lies
// between the stack pointer and the top of the address space, and no more
// than keeps the record within 65535 bytes. Rounded up to 8 so that the
// record stays aligned (bytes past the top are not readable and are
// skipped).
static u16 perf_sample_ustack_size(u64 asked, u16 header_size, struct pt_regs *regs)
{
	if (!regs)
		return 0;
	const unsigned long top = current->mm ? current->mm->task_size : 0;
	const unsigned long sp = regs->sp;
	if (!sp || sp >= top)
		return 0;
	u64 size = asked < top - sp ? asked : top - sp;
	if (size > 65535)
		size = 65535;
	size = (size + 7) & ~7ULL;
	if (header_size + 16 + size > 65535)
		size = ((65535 - (header_size + 16) - 8) + 7) & ~7ULL;
	return static_cast<u16>(size);
}

void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
			 struct perf_event *event, struct pt_regs *regs)
{
	const u64 sample_type = event->attr.sample_type;
	header->type = PERF_RECORD_SAMPLE;
	header->size = static_cast<u16>(sizeof(*header) + event->header_size);
	header->misc = static_cast<u16>(perf_misc_flags(regs));
	__perf_event_header__init_id(header, data, event);
	if (sample_type & PERF_SAMPLE_IP)
		data->ip = perf_instruction_pointer(regs);
	if (sample_type & PERF_SAMPLE_CALLCHAIN) {
		data->callchain = perf_callchain(event, regs);
		header->size = static_cast<u16>(header->size + 8 * (1 + (data->callchain ? data->callchain->nr : 0)));
	}
	if (sample_type & PERF_SAMPLE_RAW)
		header->size = static_cast<u16>(header->size + (data->raw ? 4 + data->raw->size : 8));
	if (sample_type & PERF_SAMPLE_BRANCH_STACK)
		header->size = static_cast<u16>(header->size + 8 + (data->br_stack ? 24 * data->br_stack->nr : 0));
	if (sample_type & PERF_SAMPLE_REGS_USER) {
		perf_sample_regs_user(&data->regs_user, regs);
		u16 size = 8;
		if (data->regs_user.regs)
			size = static_cast<u16>(size + 8 * hweight64(event->attr.sample_regs_user));
		header->size = static_cast<u16>(header->size + size);
	}
	if (sample_type & PERF_SAMPLE_STACK_USER) {
		if (!data->regs_user.regs)
			perf_sample_regs_user(&data->regs_user, regs);
		const u16 stack_size = perf_sample_ustack_size(event->attr.sample_stack_user, header->size,
							       data->regs_user.regs);
		data->stack_user_size = stack_size;
		header->size = static_cast<u16>(header->size + (stack_size ? 16 + stack_size : 8));
	}
}

void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
			struct perf_sample_data *data, struct perf_event *event)
{
	const u64 sample_type = data->type;
	perf_output_put(handle, *header);
	if (sample_type & PERF_SAMPLE_IDENTIFIER)
		perf_output_put(handle, data->id);
	if (sample_type & PERF_SAMPLE_IP)
		perf_output_put(handle, data->ip);
	if (sample_type & PERF_SAMPLE_TID)
		perf_output_put(handle, data->tid_entry);
	if (sample_type & PERF_SAMPLE_TIME)
		perf_output_put(handle, data->time);
	if (sample_type & PERF_SAMPLE_ADDR)
		perf_output_put(handle, data->addr);
	if (sample_type & PERF_SAMPLE_ID)
		perf_output_put(handle, data->id);
	if (sample_type & PERF_SAMPLE_STREAM_ID)
		perf_output_put(handle, data->stream_id);
	if (sample_type & PERF_SAMPLE_CPU)
		perf_output_put(handle, data->cpu_entry);
	if (sample_type & PERF_SAMPLE_PERIOD)
		perf_output_put(handle, data->period);
	if (sample_type & PERF_SAMPLE_READ)
		perf_output_read(handle, event);
	if (sample_type & PERF_SAMPLE_CALLCHAIN) {
		if (data->callchain) {
			const unsigned int size = static_cast<unsigned int>(1 + data->callchain->nr) * 8;
			perf_output_copy(handle, data->callchain, size);
		} else {
			perf_output_put(handle, u64{0});
		}
	}
	if (sample_type & PERF_SAMPLE_RAW) {
		if (data->raw) {
			perf_output_put(handle, data->raw->size);
			perf_output_copy(handle, data->raw->data, data->raw->size);
		} else {
			const struct {
				u32 size;
				u32 data;
			} raw = {4, 0};
			perf_output_put(handle, raw);
		}
	}
	if (sample_type & PERF_SAMPLE_BRANCH_STACK) {
		if (data->br_stack) {
			perf_output_put(handle, data->br_stack->nr);
			perf_output_copy(handle, data->br_stack->entries,
					 static_cast<unsigned int>(data->br_stack->nr * sizeof(struct perf_branch_entry)));
		} else {
			perf_output_put(handle, u64{0});
		}
	}
	if (sample_type & PERF_SAMPLE_REGS_USER) {
		perf_output_put(handle, data->regs_user.abi);
		if (data->regs_user.regs) {
			u64 mask = event->attr.sample_regs_user;
			for (int bit = 0; bit < 64; bit++)
				if (mask & (1ULL << bit))
					perf_output_put(handle, perf_reg_value(data->regs_user.regs, bit));
		}
	}
	if (sample_type & PERF_SAMPLE_STACK_USER) {
		const u64 size = data->stack_user_size;
		perf_output_put(handle, size);
		if (size) {
			// Copied page chunk by page chunk with the copy that is safe
			// in NMI context; what cannot be read is skipped.
			auto __user *sp = reinterpret_cast<const char __user *>(data->regs_user.regs->sp);
			char chunk[256];
			u64 copied = 0;
			while (copied < size) {
				const unsigned long n = size - copied < sizeof(chunk) ? size - copied : sizeof(chunk);
				const unsigned long left = copy_from_user_nmi(chunk, sp + copied, n);
				perf_output_copy(handle, chunk, static_cast<unsigned int>(n - left));
				copied += n - left;
				if (left)
					break;
			}
			perf_output_skip(handle, static_cast<unsigned int>(size - copied));
			perf_output_put(handle, copied);
		}
	}
	if (sample_type & PERF_SAMPLE_WEIGHT)
		perf_output_put(handle, data->weight);
	if (sample_type & PERF_SAMPLE_DATA_SRC)
		perf_output_put(handle, data->data_src.val);
	if (sample_type & PERF_SAMPLE_TRANSACTION)
		perf_output_put(handle, data->txn);

	// Wake up every wakeup_events samples (without a byte watermark).
	if (!event->attr.watermark) {
		const int wakeup_events = static_cast<int>(event->attr.wakeup_events);
		if (wakeup_events) {
			ring_buffer *rb = handle->rb;
			if (atomic_inc_return(&rb->events) >= wakeup_events) {
				atomic_sub(wakeup_events, &rb->events);
				atomic64_inc(&rb->wakeup);
			}
		}
	}
}

void perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	struct perf_output_handle handle;
	struct perf_event_header header;
	perf_prepare_sample(&header, data, event, regs);
	if (perf_output_begin(&handle, event, header.size))
		return;
	perf_output_sample(&handle, &header, data, event);
	perf_output_end(&handle);
}

// ---- Side-band records -------------------------------------------------------------

// Writes one side-band record to the event's buffer: the record itself, then
// what `tail` adds after it, then the identity sample its header announces.
// The header's size must already count the tail; the identity fields are
// added to it here, before the space is taken.
template <typename Record, typename Tail>
static void perf_output_side_band(struct perf_event *event, Record &record, Tail tail)
{
	struct perf_sample_data sample;
	perf_event_header__init_id(&record.header, &sample, event);
	struct perf_output_handle handle;
	if (perf_output_begin(&handle, event, record.header.size))
		return;
	perf_output_put(&handle, record);
	tail(&handle);
	perf_event__output_id_sample(event, &handle, &sample);
	perf_output_end(&handle);
}

template <typename Record> static void perf_output_side_band(struct perf_event *event, Record &record)
{
	perf_output_side_band(event, record, [](struct perf_output_handle *) {});
}

void perf_log_throttle(struct perf_event *event, int enable)
{
	struct {
		struct perf_event_header header;
		u64 time;
		u64 id;
		u64 stream_id;
	} throttle_event = {{enable ? static_cast<u32>(PERF_RECORD_UNTHROTTLE) : static_cast<u32>(PERF_RECORD_THROTTLE),
			     0, sizeof(throttle_event)},
			    perf_clock(),
			    primary_event_id(event),
			    event->id};
	perf_output_side_band(event, throttle_event);
}

// A read record: the values of an inherited copy whose task exits.
void perf_event_read_event(struct perf_event *event, struct task_struct *task)
{
	struct {
		struct perf_event_header header;
		u32 pid;
		u32 tid;
	} read_event = {{PERF_RECORD_READ, 0, static_cast<u16>(sizeof(read_event) + event->read_size)},
			perf_event_pid(event, task),
			perf_event_tid(event, task)};
	perf_output_side_band(event, read_event,
			      [event](struct perf_output_handle *handle) { perf_output_read(handle, event); });
}

namespace {

struct task_event {
	struct task_struct *task;
	struct perf_event_context *task_ctx;
	struct {
		struct perf_event_header header;
		u32 pid;
		u32 ppid;
		u32 tid;
		u32 ptid;
		u64 time;
	} event_id;
};

struct comm_event {
	const char *comm;
	unsigned int comm_size;
	struct task_struct *task;
	struct {
		struct perf_event_header header;
		u32 pid;
		u32 tid;
	} event_id;
};

struct mmap_event {
	struct vm_area_struct *vma;
	const char *file_name;
	unsigned int file_size;
	u32 maj, min;
	u64 ino, ino_generation;
	u32 prot, flags;
	struct {
		struct perf_event_header header;
		u32 pid;
		u32 tid;
		u64 start;
		u64 len;
		u64 pgoff;
	} event_id;
};

} // namespace

static void perf_event_task_output(struct perf_event *event, void *data)
{
	auto *task_event = static_cast<struct task_event *>(data);
	if (!(event->attr.comm || event->attr.mmap || event->attr.mmap2 || event->attr.mmap_data || event->attr.task))
		return;
	struct task_struct *task = task_event->task;
	auto record = task_event->event_id;
	record.pid = perf_event_pid(event, task);
	record.ppid = perf_event_pid(event, current);
	record.tid = perf_event_tid(event, task);
	record.ptid = perf_event_tid(event, current);
	perf_output_side_band(event, record);
}

void perf_event_task(struct task_struct *task, struct perf_event_context *task_ctx, int new_task)
{
	if (!atomic_read(&nr_comm_events) && !atomic_read(&nr_mmap_events) && !atomic_read(&nr_task_events))
		return;
	struct task_event task_event = {};
	task_event.task = task;
	task_event.task_ctx = task_ctx;
	task_event.event_id.header.type = new_task ? PERF_RECORD_FORK : PERF_RECORD_EXIT;
	task_event.event_id.header.size = sizeof(task_event.event_id);
	task_event.event_id.time = perf_clock();
	perf_event_aux_ctx_walk(perf_event_task_output, &task_event, task_ctx);
}

static void perf_event_comm_output(struct perf_event *event, void *data)
{
	auto *comm_event = static_cast<struct comm_event *>(data);
	if (!event->attr.comm)
		return;
	auto record = comm_event->event_id;
	record.pid = perf_event_pid(event, comm_event->task);
	record.tid = perf_event_tid(event, comm_event->task);
	perf_output_side_band(event, record, [comm_event](struct perf_output_handle *handle) {
		perf_output_copy(handle, comm_event->comm, comm_event->comm_size);
	});
}

extern "C" void perf_event_comm(struct task_struct *task, bool exec)
{
	if (!atomic_read(&nr_comm_events))
		return;
	char comm[TASK_COMM_LEN] = {};
	strlcpy(comm, task->comm, sizeof(comm));
	const unsigned int size = static_cast<unsigned int>((strlen(comm) + 1 + 7) & ~7UL);
	struct comm_event comm_event = {};
	comm_event.comm = comm;
	comm_event.comm_size = size;
	comm_event.task = task;
	comm_event.event_id.header.type = PERF_RECORD_COMM;
	comm_event.event_id.header.misc = exec ? PERF_MISC_COMM_EXEC : 0;
	comm_event.event_id.header.size = static_cast<u16>(sizeof(comm_event.event_id) + size);
	perf_event_aux_ctx_walk(perf_event_comm_output, &comm_event, nullptr);
}

static void perf_event_mmap_output(struct perf_event *event, void *data)
{
	auto *mmap_event = static_cast<struct mmap_event *>(data);
	const bool executable = mmap_event->vma->vm_flags & VMA_EXEC;
	if (executable ? !(event->attr.mmap || event->attr.mmap2) : !event->attr.mmap_data)
		return;
	auto record = mmap_event->event_id;
	const bool extended = event->attr.mmap2;
	record.header.type = extended ? PERF_RECORD_MMAP2 : PERF_RECORD_MMAP;
	if (extended)
		record.header.size = static_cast<u16>(record.header.size + 32);
	record.pid = perf_event_pid(event, current);
	record.tid = perf_event_tid(event, current);
	perf_output_side_band(event, record, [mmap_event, extended](struct perf_output_handle *handle) {
		if (extended) {
			perf_output_put(handle, mmap_event->maj);
			perf_output_put(handle, mmap_event->min);
			perf_output_put(handle, mmap_event->ino);
			perf_output_put(handle, mmap_event->ino_generation);
			perf_output_put(handle, mmap_event->prot);
			perf_output_put(handle, mmap_event->flags);
		}
		perf_output_copy(handle, mmap_event->file_name, mmap_event->file_size);
	});
}

extern "C" void perf_event_mmap(struct vm_area_struct *vma)
{
	if (!atomic_read(&nr_mmap_events))
		return;
	struct mmap_event mmap_event = {};
	mmap_event.vma = vma;
	char tmp[16] = {};
	char *buf = nullptr;
	const char *name;
	struct file *file = vma->vm_file;
	if (file) {
		buf = static_cast<char *>(kzalloc(PAGE_BYTES, GFP_KERNEL));
		if (!buf) {
			name = "//enomem";
		} else {
			char *path = d_path(&file->f_path, buf, PAGE_BYTES - 8);
			if (IS_ERR(path)) {
				name = "//toolong";
			} else {
				name = path;
				struct inode *inode = file_inode(file);
				mmap_event.maj = MAJOR(inode->i_sb->s_dev);
				mmap_event.min = MINOR(inode->i_sb->s_dev);
				mmap_event.ino = inode->i_ino;
				mmap_event.ino_generation = inode->i_generation;
				const unsigned long vm_flags = vma->vm_flags;
				mmap_event.prot = (vm_flags & VMA_READ ? 1 : 0) | (vm_flags & VMA_WRITE ? 2 : 0) |
						  (vm_flags & VMA_EXEC ? 4 : 0);
				mmap_event.flags = (vm_flags & VMA_MAY_SHARE) ? 1 : 2;
				if (vm_flags & VMA_DENY_WRITE)
					mmap_event.flags |= 0x800;
				if (vm_flags & VMA_EXEC)
					mmap_event.flags |= 0x1000;
				if (vm_flags & VMA_LOCKED)
					mmap_event.flags |= 0x2000;
				if (vm_flags & VMA_HUGETLB)
					mmap_event.flags |= 0x40000;
			}
		}
		if (name[0] == '/' && name[1] == '/') {
			strlcpy(tmp, name, sizeof(tmp));
			name = tmp;
		}
	} else {
		struct mm_struct *mm = vma->vm_mm;
		if (mm && vma->vm_start <= mm->start_brk && vma->vm_end >= mm->brk)
			name = "[heap]";
		else if (mm && vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
			name = "[stack]";
		else
			name = "//anon";
		strlcpy(tmp, name, sizeof(tmp));
		name = tmp;
	}
	const unsigned int size = static_cast<unsigned int>((strlen(name) + 1 + 7) & ~7UL);
	// The name is padded with zero bytes: copy it into a zeroed area.
	char *padded = static_cast<char *>(kzalloc(size, GFP_KERNEL));
	if (padded) {
		__builtin_memcpy(padded, name, strlen(name));
		mmap_event.file_name = padded;
		mmap_event.file_size = size;
		mmap_event.event_id.header.misc = PERF_MISC_USER | ((vma->vm_flags & VMA_EXEC) ? 0 : PERF_MISC_MMAP_DATA);
		mmap_event.event_id.header.size = static_cast<u16>(sizeof(mmap_event.event_id) + size);
		mmap_event.event_id.start = vma->vm_start;
		mmap_event.event_id.len = vma->vm_end - vma->vm_start;
		mmap_event.event_id.pgoff = static_cast<u64>(vma->vm_pgoff) << PAGE_SHIFT;
		perf_event_aux_ctx_walk(perf_event_mmap_output, &mmap_event, nullptr);
		kfree(padded);
	}
	kfree(buf);
}
