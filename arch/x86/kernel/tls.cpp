// Thread-local-storage descriptors: each thread's three GDT entries
// (12 to 14), set and read through user_desc records.
#include <asm/desc.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <uapi/asm/ldt.h>
#include <varno/errno.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// TLS takes only present 32-bit data segments (or the two "none" values).
bool tls_desc_okay(const user_desc &d)
{
	if (user_desc_empty(d) || user_desc_zero(d))
		return true;
	return d.seg_32bit && d.contents <= 1 && !d.seg_not_present;
}

} // namespace

extern "C" {

// The processor's descriptor for a record: user privilege, never a 64-bit
// code segment.
u64 fill_ldt(const struct user_desc *info)
{
	u64 limit = info->limit, base = info->base_addr;
	u64 type = ((info->read_exec_only ^ 1u) << 1) | (info->contents << 2);
	return (limit & 0xffff) | ((base & 0xffffff) << 16) | (type << 40) | (1ULL << 44) |
	       (3ULL << 45) | (static_cast<u64>(info->seg_not_present ^ 1u) << 47) |
	       (((limit >> 16) & 0xf) << 48) | (static_cast<u64>(info->useable) << 52) |
	       (static_cast<u64>(info->seg_32bit) << 54) |
	       (static_cast<u64>(info->limit_in_pages) << 55) | ((base >> 24) << 56);
}

void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc)
{
	u64 d = desc->raw;
	memset(info, 0, sizeof(*info));
	info->entry_number = static_cast<u32>(idx);
	info->base_addr = static_cast<u32>(((d >> 16) & 0xffffff) | ((d >> 56) << 24));
	info->limit = static_cast<u32>((d & 0xffff) | (((d >> 48) & 0xf) << 16));
	u32 type = (d >> 40) & 0xf;
	info->seg_32bit = (d >> 54) & 1;
	info->contents = type >> 2;
	info->read_exec_only = !(type & 2);
	info->limit_in_pages = (d >> 55) & 1;
	info->seg_not_present = !((d >> 47) & 1);
	info->useable = (d >> 52) & 1;
	info->lm = (d >> 53) & 1;
}

// Installs count records from slot idx (GDT entry number) on; the current
// task's table is loaded at once, so this CPU's GDT matches the task.
static void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, unsigned int count)
{
	struct thread_struct *t = &p->thread;
	unsigned int cpu = static_cast<unsigned int>(get_cpu());
	struct desc_struct *desc = &t->tls_array[idx - GDT_ENTRY_TLS_MIN];
	for (unsigned int i = 0; i < count; i++, desc++, info++)
		desc->raw = user_desc_empty(*info) || user_desc_zero(*info) ? 0 : fill_ldt(info);
	if (p == current)
		load_TLS(t, cpu);
	put_cpu();
}

// idx -1 takes the record's own entry number; with can_allocate (the
// system call) -1 there too picks the current task's first free slot and
// writes its number back.
int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info,
		       int can_allocate)
{
	struct user_desc info;
	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_okay(info))
		return -EINVAL;
	if (idx == -1)
		idx = static_cast<int>(info.entry_number);
	if (idx == -1 && can_allocate) {
		for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) {
			if (!current->thread.tls_array[i].raw) {
				idx = GDT_ENTRY_TLS_MIN + i;
				break;
			}
		}
		if (idx == -1)
			return -ESRCH;
		if (put_user(static_cast<u32>(idx), &u_info->entry_number))
			return -EFAULT;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	set_tls_desc(p, idx, &info, 1);
	return 0;
}

int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info)
{
	if (idx == -1) {
		u32 entry;
		if (get_user(entry, &u_info->entry_number))
			return -EFAULT;
		idx = static_cast<int>(entry);
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	struct user_desc info;
	fill_user_desc(&info, idx, &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

int regset_tls_active(struct task_struct *target, const struct user_regset *)
{
	const struct thread_struct *t = &target->thread;
	int n = GDT_ENTRY_TLS_ENTRIES;
	while (n > 0 && !t->tls_array[n - 1].raw)
		n--;
	return n;
}

// The caller keeps pos + count within the three records.
int regset_tls_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
		   void *kbuf, void __user *ubuf)
{
	constexpr unsigned int size = sizeof(struct user_desc);
	if (pos >= GDT_ENTRY_TLS_ENTRIES * size || pos % size || count % size)
		return -EINVAL;
	for (unsigned int slot = pos / size; count; slot++, count -= size) {
		struct user_desc info;
		fill_user_desc(&info, GDT_ENTRY_TLS_MIN + static_cast<int>(slot), &target->thread.tls_array[slot]);
		if (kbuf) {
			memcpy(kbuf, &info, size);
			kbuf = static_cast<char *>(kbuf) + size;
		} else {
			if (copy_to_user(ubuf, &info, size))
				return -EFAULT;
			ubuf = static_cast<char __user *>(ubuf) + size;
		}
	}
	return 0;
}

// Every record is checked before any is installed.
int regset_tls_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
		   const void *kbuf, const void __user *ubuf)
{
	constexpr unsigned int size = sizeof(struct user_desc);
	if (pos >= GDT_ENTRY_TLS_ENTRIES * size || pos % size || count % size ||
	    count > GDT_ENTRY_TLS_ENTRIES * size - pos)
		return -EINVAL;
	struct user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];
	if (kbuf)
		memcpy(infobuf, kbuf, count);
	else if (copy_from_user(infobuf, ubuf, count))
		return -EFAULT;
	for (unsigned int i = 0; i < count / size; i++)
		if (!tls_desc_okay(infobuf[i]))
			return -EINVAL;
	set_tls_desc(target, GDT_ENTRY_TLS_MIN + static_cast<int>(pos / size), infobuf, count / size);
	return 0;
}

// The 32-bit system calls (numbers 243 and 244 of the 32-bit table).
long sys_set_thread_area(struct user_desc __user *u_info)
{
	return do_set_thread_area(current, -1, u_info, 1);
}

long SyS_get_thread_area(struct user_desc __user *u_info)
{
	return do_get_thread_area(current, -1, u_info);
}

} // extern "C"
