// The agpgart device: user programs drive the first AGP bridge through it.
// One process at a time is the controller: it acquires the bridge, sets
// the mode, allocates memory blocks into its pool, binds them and maps
// the whole aperture. It may name client processes, each with aperture
// segments that the client may map.
//
// agp_fe.agp_mutex serialises every open, close, request and mapping;
// the controller, client, pool and open-file lists are guarded by it
// alone, and the backend's memory calls run under it.
#include "agp.h"

#include <asm/pat.h>
#include <uapi/varno/agpgart.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/miscdevice.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/uaccess.h>

using namespace agp_rules;

extern "C" {
// The mutex is made once: files opened on an earlier first bridge may
// still be open, and use it, when the next first bridge arrives.
constinit struct agp_front_data agp_fe = {__MUTEX_INITIALIZER(agp_fe.agp_mutex), nullptr, nullptr, nullptr, false,
					  false};
}

namespace {

// The lists here are null-terminated and doubly linked through next and
// prev, with the head in a pointer of the owner.
template <typename T>
void push_front(T *&head, T *item)
{
	item->prev = nullptr;
	item->next = head;
	if (head)
		head->prev = item;
	head = item;
}

template <typename T>
void unlink(T *&head, T *item)
{
	if (item->prev)
		item->prev->next = item->next;
	else
		head = item->next;
	if (item->next)
		item->next->prev = item->prev;
	item->next = item->prev = nullptr;
}

template <typename T, typename Pred>
T *find(T *head, Pred pred)
{
	for (T *p = head; p; p = p->next)
		if (pred(p))
			return p;
	return nullptr;
}

void assert_locked() { lockdep_assert_held(&agp_fe.agp_mutex); }

struct agp_controller *find_controller_locked(pid_t pid)
{
	assert_locked();
	return find(agp_fe.controllers, [pid](struct agp_controller *c) { return c->pid == pid; });
}

struct agp_client *find_client_in_controller(struct agp_controller *c, pid_t pid)
{
	if (!c)
		return nullptr;
	return find(c->clients, [pid](struct agp_client *cl) { return cl->pid == pid; });
}

struct agp_memory *find_mem_in_pool_locked(int key)
{
	assert_locked();
	struct agp_controller *c = agp_fe.current_controller;
	if (!c)
		return nullptr;
	return find(c->pool, [key](struct agp_memory *m) { return m->key == key; });
}

// Sets or clears bits on every open file of a process.
void set_file_bits_locked(pid_t pid, unsigned long bits, bool on)
{
	assert_locked();
	for (struct agp_file_private *f = agp_fe.file_priv_list; f; f = f->next) {
		if (f->my_pid != pid)
			continue;
		if (on)
			f->access_flags |= bits;
		else
			f->access_flags &= ~bits;
	}
}

// A client's segment array with the pointer to it in front, so that one
// allocation is the client's whole segments member.
struct SegmentBlock {
	struct agp_segment_priv *array;
	struct agp_segment_priv entries[];
};

struct agp_segment_priv **alloc_segments(size_t count)
{
	auto *block = static_cast<SegmentBlock *>(
		kzalloc(sizeof(SegmentBlock) + count * sizeof(struct agp_segment_priv), GFP_KERNEL));
	if (!block)
		return nullptr;
	block->array = block->entries;
	return &block->array;
}

void free_segments(struct agp_client *client)
{
	// segments points at the block's first member.
	kfree(client->segments);
	client->segments = nullptr;
	client->num_segments = 0;
}

void free_client(struct agp_client *client)
{
	free_segments(client);
	kfree(client);
}

// Removes the client with the ID from whichever controller has it.
int agp_remove_client_locked(pid_t pid)
{
	assert_locked();
	for (struct agp_controller *c = agp_fe.controllers; c; c = c->next) {
		struct agp_client *client = find_client_in_controller(c, pid);
		if (!client)
			continue;
		unlink(c->clients, client);
		c->num_clients--;
		free_client(client);
		return 0;
	}
	return -EINVAL;
}

pgprot_t segment_prot(int prot)
{
	unsigned long flags = VMA_SHARED;
	if (prot & AGPGART_PROT_READ)
		flags |= VMA_READ;
	if (prot & AGPGART_PROT_WRITE)
		flags |= VMA_WRITE;
	if (prot & AGPGART_PROT_EXEC)
		flags |= VMA_EXEC;
	return vm_get_page_prot(flags);
}

// Release: the controller's files and its clients' lose their validity,
// and the bridge is free again; the controller record stays.
void release_controller_locked(struct agp_controller *c, struct agp_file_private *priv)
{
	assert_locked();
	if (priv)
		priv->access_flags &= ~is_valid;
	for (struct agp_client *cl = c->clients; cl; cl = cl->next)
		set_file_bits_locked(cl->pid, is_valid, false);
	agp_fe.current_controller = nullptr;
	agp_fe.used_by_controller = false;
	agp_backend_release(agp_bridge);
}

void free_pool_locked(struct agp_controller *c)
{
	while (struct agp_memory *m = c->pool) {
		unlink(c->pool, m);
		agp_free_memory(m);
	}
}

void free_controller_locked(struct agp_controller *c)
{
	assert_locked();
	unlink(agp_fe.controllers, c);
	free_pool_locked(c);
	while (struct agp_client *cl = c->clients) {
		unlink(c->clients, cl);
		set_file_bits_locked(cl->pid, is_client | is_valid, false);
		free_client(cl);
	}
	kfree(c);
}

// The requests, one template over the two callers' record layouts.
struct NativeAbi {
	static constexpr unsigned info = AGPGART_INFO, acquire = AGPGART_ACQUIRE, release = AGPGART_RELEASE,
			       setup = AGPGART_SETUP, reserve = AGPGART_RESERVE, protect = AGPGART_PROTECT,
			       allocate = AGPGART_ALLOCATE, deallocate = AGPGART_DEALLOCATE, bind = AGPGART_BIND,
			       unbind = AGPGART_UNBIND;
	using info_t = struct agp_info;
	using region_t = struct agp_region;
	using segment_t = struct agp_segment;
	using allocate_t = struct agp_allocate;
	using bind_t = struct agp_bind;
	using unbind_t = struct agp_unbind;
	static constexpr u32 segment_count_limit = max_segment_count_64;
	// Only the native request refuses the user memory types.
	static constexpr bool refuses_user_types = true;
	static void __user *segments(const region_t &r) { return reinterpret_cast<void __user *>(r.seg_list); }
};

struct CompatAbi {
	static constexpr unsigned info = AGPGART_INFO_32, acquire = AGPGART_ACQUIRE_32, release = AGPGART_RELEASE_32,
			       setup = AGPGART_SETUP_32, reserve = AGPGART_RESERVE_32, protect = AGPGART_PROTECT_32,
			       allocate = AGPGART_ALLOCATE_32, deallocate = AGPGART_DEALLOCATE_32,
			       bind = AGPGART_BIND_32, unbind = AGPGART_UNBIND_32;
	using info_t = struct agp_info32;
	using region_t = struct agp_region32;
	using segment_t = struct agp_segment32;
	using allocate_t = struct agp_allocate32;
	using bind_t = struct agp_bind32;
	using unbind_t = struct agp_unbind32;
	static constexpr u32 segment_count_limit = max_segment_count_32;
	static constexpr bool refuses_user_types = false;
	static void __user *segments(const region_t &r) { return compat_ptr(r.seg_list); }
};

template <typename T>
int read_user(T &rec, unsigned long arg)
{
	return copy_from_user(&rec, reinterpret_cast<const void __user *>(arg), sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
int write_user(unsigned long arg, const T &rec)
{
	return copy_to_user(reinterpret_cast<void __user *>(arg), &rec, sizeof(T)) ? -EFAULT : 0;
}

int agpioc_acquire_locked(struct agp_file_private *priv)
{
	assert_locked();
	if (!(priv->access_flags & allow_controller))
		return -EPERM;
	if (agp_fe.current_controller)
		return -EBUSY;
	// Only a registered bridge: one being removed is off the list already.
	if (!agp_bridge || list_empty(&agp_bridge->list))
		return -ENODEV;
	if (atomic_cmpxchg(&agp_bridge->agp_in_use, 0, 1) != 0)
		return -EBUSY;
	agp_fe.backend_acquired = true;

	struct agp_controller *c = find_controller_locked(priv->my_pid);
	if (!c) {
		c = static_cast<struct agp_controller *>(kzalloc(sizeof(struct agp_controller), GFP_KERNEL));
		if (!c) {
			agp_fe.backend_acquired = false;
			agp_backend_release(agp_bridge);
			return -ENOMEM;
		}
		c->pid = priv->my_pid;
		push_front(agp_fe.controllers, c);
	}
	agp_fe.current_controller = c;
	agp_fe.used_by_controller = true;
	for (struct agp_client *cl = c->clients; cl; cl = cl->next)
		set_file_bits_locked(cl->pid, is_client | is_valid, true);
	priv->access_flags |= is_controller | is_valid;
	return 0;
}

template <typename Abi>
int agpioc_info_locked(unsigned long arg)
{
	struct agp_kern_info kern;
	if (const int err = agp_copy_info(agp_bridge, &kern))
		return err;
	typename Abi::info_t info = {};
	info.version.major = kern.version.major;
	info.version.minor = kern.version.minor;
	info.bridge_id = static_cast<u32>(kern.device->vendor) | (static_cast<u32>(kern.device->device) << 16);
	info.agp_mode = static_cast<u32>(kern.mode);
	using wide = decltype(info.aper_base);
	info.aper_base = static_cast<wide>(kern.aper_base);
	info.aper_size = static_cast<wide>(kern.aper_size);
	info.pg_total = info.pg_system = static_cast<wide>(kern.max_memory);
	info.pg_used = static_cast<wide>(kern.current_memory);
	return write_user(arg, info);
}

int agpioc_setup_locked(unsigned long arg)
{
	struct agp_setup setup;
	if (read_user(setup, arg))
		return -EFAULT;
	agp_enable(agp_bridge, setup.agp_mode);
	return 0;
}

// Reserve, once the segments are read into the native form: creates the
// client if needed and gives it its new segments.
int agp_set_client_segments_locked(pid_t pid, const struct agp_segment *segs, size_t count)
{
	assert_locked();
	struct agp_controller *c = agp_fe.current_controller;
	// The new array is made first, so a failure leaves every list as it
	// was.
	struct agp_segment_priv **segments = alloc_segments(count);
	if (!segments)
		return -ENOMEM;
	for (size_t i = 0; i < count; i++) {
		(*segments)[i].pg_start = segs[i].pg_start;
		(*segments)[i].pg_count = segs[i].pg_count;
		(*segments)[i].prot = segment_prot(segs[i].prot);
	}

	struct agp_client *client = find_client_in_controller(c, pid);
	if (!client) {
		client = static_cast<struct agp_client *>(kzalloc(sizeof(struct agp_client), GFP_KERNEL));
		if (!client) {
			kfree(segments);
			return -ENOMEM;
		}
		client->pid = pid;
		push_front(c->clients, client);
		c->num_clients++;
		set_file_bits_locked(pid, is_client | is_valid, true);
	}
	free_segments(client);
	client->segments = segments;
	client->num_segments = static_cast<int>(count);
	return 0;
}

template <typename Abi>
int agpioc_reserve_locked(unsigned long arg)
{
	typename Abi::region_t region;
	if (read_user(region, arg))
		return -EFAULT;
	if (static_cast<u32>(region.seg_count) >= Abi::segment_count_limit)
		return -EFAULT;
	struct agp_controller *c = agp_fe.current_controller;
	if (region.seg_count == 0) {
		if (struct agp_client *client = find_client_in_controller(c, region.pid)) {
			unlink(c->clients, client);
			c->num_clients--;
			free_client(client);
		}
		return 0;
	}
	if (region.seg_count > max_segments)
		return -EINVAL;

	const size_t count = region.seg_count;
	auto *user_segs = static_cast<typename Abi::segment_t *>(kmalloc(count * sizeof(typename Abi::segment_t), GFP_KERNEL));
	if (!user_segs)
		return -ENOMEM;
	struct Free {
		void *p;
		~Free() { kfree(p); }
	} free_user{user_segs};
	if (copy_from_user(user_segs, Abi::segments(region), count * sizeof(typename Abi::segment_t)))
		return -EFAULT;

	if constexpr (sizeof(typename Abi::segment_t) == sizeof(struct agp_segment)) {
		return agp_set_client_segments_locked(region.pid, reinterpret_cast<struct agp_segment *>(user_segs),
						      count);
	} else {
		// Widened into the native form, starts sign-extended.
		auto *segs = static_cast<struct agp_segment *>(kmalloc(count * sizeof(struct agp_segment), GFP_KERNEL));
		if (!segs)
			return -ENOMEM;
		Free free_native{segs};
		for (size_t i = 0; i < count; i++) {
			segs[i] = {};
			segs[i].pg_start = static_cast<long>(user_segs[i].pg_start);
			segs[i].pg_count = user_segs[i].pg_count;
			segs[i].prot = user_segs[i].prot;
		}
		return agp_set_client_segments_locked(region.pid, segs, count);
	}
}

template <typename Abi>
int agpioc_allocate_locked(unsigned long arg)
{
	typename Abi::allocate_t alloc;
	if (read_user(alloc, arg))
		return -EFAULT;
	if (Abi::refuses_user_types && is_user_type(alloc.type))
		return -EINVAL;
	struct agp_memory *mem = agp_allocate_memory(agp_bridge, alloc.pg_count, alloc.type);
	if (!mem)
		return -ENOMEM;
	struct agp_controller *c = agp_fe.current_controller;
	push_front(c->pool, mem);
	alloc.key = mem->key;
	alloc.physical = mem->physical;
	if (write_user(arg, alloc)) {
		unlink(c->pool, mem);
		agp_free_memory(mem);
		return -EFAULT;
	}
	return 0;
}

int agpioc_deallocate_locked(int key)
{
	struct agp_memory *mem = find_mem_in_pool_locked(key);
	if (!mem)
		return -EINVAL;
	unlink(agp_fe.current_controller->pool, mem);
	agp_free_memory(mem);
	return 0;
}

template <typename Abi>
int agpioc_bind_locked(unsigned long arg)
{
	typename Abi::bind_t bind;
	if (read_user(bind, arg))
		return -EFAULT;
	struct agp_memory *mem = find_mem_in_pool_locked(bind.key);
	if (!mem)
		return -EINVAL;
	return agp_bind_memory(mem, bind.pg_start);
}

template <typename Abi>
int agpioc_unbind_locked(unsigned long arg)
{
	typename Abi::unbind_t unbind;
	if (read_user(unbind, arg))
		return -EFAULT;
	struct agp_memory *mem = find_mem_in_pool_locked(unbind.key);
	if (!mem)
		return -EINVAL;
	return agp_unbind_memory(mem);
}

template <typename Abi>
long agp_request(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *priv = static_cast<struct agp_file_private *>(file->private_data);
	MutexGuard guard(agp_fe.agp_mutex);

	const struct agp_controller *c = agp_fe.current_controller;
	const gate_state state = {c != nullptr, agp_fe.backend_acquired, priv->access_flags,
				  c && priv->my_pid == c->pid};
	if (const int err = gate(state, cmd == Abi::acquire))
		return err;

	switch (cmd) {
	case Abi::acquire:
		return agpioc_acquire_locked(priv);
	case Abi::info:
		return agpioc_info_locked<Abi>(arg);
	case Abi::release:
		release_controller_locked(agp_fe.current_controller, priv);
		return 0;
	case Abi::setup:
		return agpioc_setup_locked(arg);
	case Abi::reserve:
		return agpioc_reserve_locked<Abi>(arg);
	case Abi::protect:
		return -EINVAL;
	case Abi::allocate:
		return agpioc_allocate_locked<Abi>(arg);
	case Abi::deallocate:
		return agpioc_deallocate_locked(static_cast<int>(arg));
	case Abi::bind:
		return agpioc_bind_locked<Abi>(arg);
	case Abi::unbind:
		return agpioc_unbind_locked<Abi>(arg);
	default:
		return -ENOTTY;
	}
}

int agp_open(struct inode *inode, struct file *file)
{
	if (static_cast<int>(MINOR(inode->i_rdev)) != agpgart_minor)
		return -ENXIO;
	MutexGuard guard(agp_fe.agp_mutex);
	auto *priv = static_cast<struct agp_file_private *>(kzalloc(sizeof(struct agp_file_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->access_flags = allow_client;
	priv->my_pid = current->pid;
	if (capable(CAP_SYS_RAWIO))
		priv->access_flags |= allow_controller;
	if (find_client_in_controller(agp_fe.current_controller, priv->my_pid))
		priv->access_flags |= is_client | is_valid;
	push_front(agp_fe.file_priv_list, priv);
	file->private_data = priv;
	return 0;
}

int agp_release(struct inode *, struct file *file)
{
	auto *priv = static_cast<struct agp_file_private *>(file->private_data);
	MutexGuard guard(agp_fe.agp_mutex);
	if (priv->access_flags & is_controller) {
		if (struct agp_controller *c = find_controller_locked(priv->my_pid)) {
			if (c == agp_fe.current_controller)
				release_controller_locked(c, priv);
			free_controller_locked(c);
		}
	}
	if (priv->access_flags & is_client)
		agp_remove_client_locked(priv->my_pid);
	unlink(agp_fe.file_priv_list, priv);
	kfree(priv);
	file->private_data = nullptr;
	return 0;
}

// Whether the client's segments hold one that is exactly this mapping.
bool client_has_segment(const struct agp_client *client, unsigned long offset, unsigned long size, pgprot_t prot)
{
	if (!client->segments)
		return false;
	const struct agp_segment_priv *segs = *client->segments;
	for (int i = 0; i < client->num_segments; i++) {
		if (static_cast<unsigned long>(segs[i].pg_start) == offset / page_bytes &&
		    segs[i].pg_count == size / page_bytes && pgprot_val(segs[i].prot) == pgprot_val(prot))
			return true;
	}
	return false;
}

int map_aperture(struct vm_area_struct *vma, const struct agp_kern_info &kern, unsigned long bus_addr,
		 unsigned long size)
{
	if (kern.vm_ops) {
		vma->vm_ops = kern.vm_ops;
		return 0;
	}
	if (remap_pfn_range(vma, vma->vm_start, bus_addr >> PAGE_SHIFT, size, pgprot_writecombine(vma->vm_page_prot)))
		return -EAGAIN;
	return 0;
}

int agp_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *priv = static_cast<struct agp_file_private *>(file->private_data);
	MutexGuard guard(agp_fe.agp_mutex);
	if (!agp_fe.backend_acquired || !(priv->access_flags & is_valid))
		return -EPERM;

	struct agp_kern_info kern;
	agp_copy_info(agp_bridge, &kern);
	const unsigned long size = vma->vm_end - vma->vm_start;
	const u32 aperture = static_cast<u32>(kern.aper_size * mib);
	const unsigned long offset = vma->vm_pgoff << PAGE_SHIFT;

	if (priv->access_flags & is_client) {
		if (!client_range_ok(offset, size, aperture))
			return -EINVAL;
		const struct agp_client *client = find_client_in_controller(agp_fe.current_controller, current->pid);
		if (!client)
			return -EPERM;
		if (!client_has_segment(client, offset, size, vma->vm_page_prot))
			return -EINVAL;
		return map_aperture(vma, kern, kern.aper_base + offset, size);
	}
	if (priv->access_flags & is_controller) {
		if (size != aperture)
			return -EINVAL;
		return map_aperture(vma, kern, kern.aper_base, size);
	}
	return -EPERM;
}

ssize_t agp_read(struct file *, char __user *, size_t, loff_t *) { return -EINVAL; }
ssize_t agp_write(struct file *, const char __user *, size_t, loff_t *) { return -EINVAL; }
long agp_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return agp_request<NativeAbi>(file, cmd, arg); }
long compat_agp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return agp_request<CompatAbi>(file, cmd, arg);
}

constinit const struct file_operations agp_fops = {
	.llseek = no_llseek,
	.read = agp_read,
	.write = agp_write,
	.unlocked_ioctl = agp_ioctl,
	.compat_ioctl = compat_agp_ioctl,
	.mmap = agp_mmap,
	.open = agp_open,
	.release = agp_release,
};

constinit struct miscdevice agp_miscdev = {
	.minor = agpgart_minor,
	.name = "agpgart",
	.fops = &agp_fops,
};

} // namespace

extern "C" {

int agp_frontend_initialize(void)
{
	{
		// Files still open from an earlier first bridge keep their
		// records, and their controllers, listed until they close; they
		// hold nothing of that bridge any more.
		MutexGuard guard(agp_fe.agp_mutex);
		agp_fe.current_controller = nullptr;
		agp_fe.used_by_controller = false;
		agp_fe.backend_acquired = false;
	}
	if (misc_register(&agp_miscdev)) {
		printk(KERN_ERR "agpgart: unable to get minor: %d\n", agpgart_minor);
		return -EIO;
	}
	return 0;
}

void agp_frontend_cleanup(void) { misc_deregister(&agp_miscdev); }

void agp_frontend_drop_bridge(struct agp_bridge_data *bridge)
{
	MutexGuard guard(agp_fe.agp_mutex);
	if (bridge == agp_bridge) {
		// The device works on this bridge: its controller lets go of
		// it, and no open file may map it any more.
		if (agp_fe.current_controller)
			release_controller_locked(agp_fe.current_controller, nullptr);
		for (struct agp_file_private *f = agp_fe.file_priv_list; f; f = f->next)
			f->access_flags &= ~is_valid;
		agp_fe.backend_acquired = false;
	}
	// Its blocks are unbound and freed while its table and keys are
	// still there.
	for (struct agp_controller *c = agp_fe.controllers; c; c = c->next) {
		struct agp_memory *m = c->pool;
		while (m) {
			struct agp_memory *next = m->next;
			if (m->bridge == bridge) {
				unlink(c->pool, m);
				agp_free_memory(m);
			}
			m = next;
		}
	}
}

} // extern "C"
