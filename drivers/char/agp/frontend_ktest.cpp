// The agpgart device through its file: a controller's session (acquire,
// info, setup, allocate, bind, map, release), the request gate, the
// refusals by capability, number, type and size, a client's segment
// mappings with a controller in another process, the controller's close,
// and the 32-bit requests from 32-bit records in user memory.
#include "../chardev_ktest.h"
#include "agp_ktest.h"

#include <uapi/varno/agpgart.h>
#include <uapi/varno/mman.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_mm.h>
#include <varno/memory.h>
#include <varno/miscdevice.h>
#include <varno/mm.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>

using namespace agp_ktest;
using chardev_ktest::DeviceNode;
using chardev_ktest::WithoutCapability;

namespace {

constexpr unsigned long APERTURE = 64UL << 20;
constexpr unsigned long PG = 4096;
constexpr unsigned long LOW = 0x40000000UL; // user memory for 32-bit records

unsigned int ufd(long fd) { return static_cast<unsigned int>(fd); }

long ioctl(long fd, unsigned int cmd, const void *arg = nullptr)
{
	return sys_ioctl(ufd(fd), cmd, reinterpret_cast<unsigned long>(arg));
}

long map(long fd, unsigned long len, unsigned long pgoff, unsigned long prot = PROTF_READ | PROTF_WRITE)
{
	return sys_mmap_pgoff(0, len, prot, MAPF_SHARED, ufd(fd), pgoff);
}

// Runs the releases of files closed by this task, so that their effects
// are there to see.
void drain_closes()
{
	task_work_run();
	flush_delayed_fput();
}

long close_now(long fd)
{
	const long err = sys_close(ufd(fd));
	drain_closes();
	return err;
}

struct Drain {
	~Drain() { drain_closes(); }
};

// Everything a case of this suite needs: its own descriptors, a node of
// the device and a registered stand-in bridge. The files are closed and
// released before the bridge goes, and the device with it.
struct Session {
	TestBridge bridge;
	int added = bridge.ready() ? bridge.add() : -ENODEV;
	Drain drain;
	KtestPrivateFiles files;
	DeviceNode node{MISC_MAJOR, AGPGART_MINOR};

	bool ready() const { return added == 0 && node.made(); }
	long open() const { return node.open(O_RDWR); }
	// A descriptor whose file acquired the bridge, or the error.
	long controller() const
	{
		if (!ready())
			return -ENODEV;
		const long fd = open();
		if (fd < 0)
			return fd;
		const long err = sys_ioctl(ufd(fd), AGPGART_ACQUIRE, 0);
		if (err) {
			sys_close(ufd(fd));
			return err;
		}
		return fd;
	}
};

struct agp_allocate allocation(unsigned long pages, unsigned int type = 0)
{
	struct agp_allocate a = {};
	a.pg_count = pages;
	a.type = type;
	a.key = -1;
	return a;
}

} // namespace

KTEST(agpgart, controller_session_from_acquire_to_release)
{
	Session s;
	KT_ASSERT(s.ready());
	const long fd = s.open();
	KT_ASSERT(fd >= 0);
	struct agp_bridge_data *br = s.bridge.bridge();

	KT_ASSERT_EQ(ioctl(fd, AGPGART_ACQUIRE), 0L);
	KT_EXPECT_EQ(atomic_read(&br->agp_in_use), 1);

	struct agp_info info = {};
	KT_ASSERT_EQ(ioctl(fd, AGPGART_INFO, &info), 0L);
	KT_EXPECT_EQ(info.version.major, 0);
	KT_EXPECT_EQ(info.version.minor, 103);
	KT_EXPECT_EQ(info.bridge_id,
		     static_cast<unsigned>(pci_standin::STANDIN_VENDOR) | (static_cast<unsigned>(pci_standin::STANDIN_DEVICE) << 16));
	KT_EXPECT_EQ(info.agp_mode, BRIDGE_STATUS & 0xFF00FF3B);
	KT_EXPECT_EQ(info.aper_base, static_cast<unsigned long>(APERTURE_BASE));
	KT_EXPECT_EQ(info.aper_size, 64UL);
	KT_EXPECT_EQ(info.pg_total, static_cast<unsigned long>(br->max_memory_agp));
	KT_EXPECT_EQ(info.pg_system, info.pg_total);
	KT_EXPECT_EQ(info.pg_used, 1UL);

	struct agp_setup setup = {mode_3_0 | rate_2 | rq(8)};
	KT_ASSERT_EQ(ioctl(fd, AGPGART_SETUP, &setup), 0L);
	KT_EXPECT(s.bridge.vga().config(VGA_CAP + reg_command) & agp_enable_bit);

	struct agp_allocate a = allocation(4);
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ALLOCATE, &a), 0L);
	KT_EXPECT_EQ(a.key, 0);
	KT_EXPECT_EQ(a.physical, 0u);
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), 5);

	struct agp_bind bind = {a.key, 100};
	KT_ASSERT_EQ(ioctl(fd, AGPGART_BIND, &bind), 0L);
	KT_EXPECT(s.bridge.gatt(100) != static_cast<u32>(br->scratch_page));
	KT_EXPECT_EQ(ioctl(fd, AGPGART_BIND, &bind), static_cast<long>(-EINVAL)); // bound already

	{
		BorrowedMm mm;
		KT_ASSERT(mm.get() != nullptr);
		// The controller maps the whole aperture, write-combined.
		KT_EXPECT_EQ(map(fd, APERTURE - PG, 0), static_cast<long>(-EINVAL));
		const long addr = map(fd, APERTURE, 0);
		KT_ASSERT(addr > 0);
		struct vm_area_struct *vma = find_vma(mm.get(), static_cast<unsigned long>(addr));
		KT_ASSERT(vma != nullptr);
		KT_EXPECT(vma->vm_flags & VMA_PFN_MAP);
		unsigned long pfn = 0;
		KT_ASSERT_EQ(follow_pfn(vma, static_cast<unsigned long>(addr) + 5 * PG, &pfn), 0);
		KT_EXPECT_EQ(pfn, static_cast<unsigned long>((APERTURE_BASE >> 12) + 5));
	}

	struct agp_unbind unbind = {a.key, 0};
	KT_ASSERT_EQ(ioctl(fd, AGPGART_UNBIND, &unbind), 0L);
	KT_EXPECT_EQ(s.bridge.gatt(100), static_cast<u32>(br->scratch_page));
	KT_ASSERT_EQ(sys_ioctl(ufd(fd), AGPGART_DEALLOCATE, static_cast<unsigned long>(a.key)), 0L);
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), AGPGART_DEALLOCATE, static_cast<unsigned long>(a.key)),
		     static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), 1);

	KT_ASSERT_EQ(ioctl(fd, AGPGART_RELEASE), 0L);
	KT_EXPECT_EQ(atomic_read(&br->agp_in_use), 0);
	KT_EXPECT(agp_fe.backend_acquired);
	KT_EXPECT(agp_fe.current_controller == nullptr);
	{
		// Without validity the file maps nothing.
		BorrowedMm mm;
		KT_EXPECT_EQ(map(fd, APERTURE, 0), static_cast<long>(-EPERM));
	}
	KT_EXPECT_EQ(close_now(fd), 0L);
}

KTEST(agpgart, only_acquire_passes_without_a_current_controller)
{
	Session s;
	KT_ASSERT(s.ready());
	const long fd = s.open();
	KT_ASSERT(fd >= 0);
	struct agp_info info;
	KT_EXPECT_EQ(ioctl(fd, AGPGART_INFO, &info), static_cast<long>(-EINVAL));
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ACQUIRE), 0L);
	struct agp_allocate a = allocation(2);
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ALLOCATE, &a), 0L);
	KT_ASSERT_EQ(ioctl(fd, AGPGART_RELEASE), 0L);

	const unsigned int commands[] = {AGPGART_INFO,	   AGPGART_RELEASE,    AGPGART_SETUP, AGPGART_RESERVE,
					 AGPGART_PROTECT,  AGPGART_ALLOCATE,   AGPGART_BIND,  AGPGART_UNBIND,
					 AGPGART_DEALLOCATE, 0x4142};
	for (const unsigned int cmd : commands)
		KT_EXPECT_EQ(ioctl(fd, cmd, &info), static_cast<long>(-EINVAL));

	// Acquiring again finds the same controller with its pool.
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ACQUIRE), 0L);
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), AGPGART_DEALLOCATE, static_cast<unsigned long>(a.key)), 0L);
	KT_EXPECT_EQ(close_now(fd), 0L);
}

KTEST(agpgart, refusals_by_number_type_size_and_address)
{
	Session s;
	const long fd = s.controller();
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(ioctl(fd, AGPGART_ACQUIRE), static_cast<long>(-EBUSY));
	KT_EXPECT_EQ(ioctl(fd, AGPGART_PROTECT), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(ioctl(fd, 0x4142), static_cast<long>(-ENOTTY));

	struct agp_allocate user = allocation(4, AGPGART_USER_TYPES);
	KT_EXPECT_EQ(ioctl(fd, AGPGART_ALLOCATE, &user), static_cast<long>(-EINVAL));
	struct agp_allocate huge = allocation(1UL << 40);
	KT_EXPECT_EQ(ioctl(fd, AGPGART_ALLOCATE, &huge), static_cast<long>(-ENOMEM));
	struct agp_bind nobody = {77, 0};
	KT_EXPECT_EQ(ioctl(fd, AGPGART_BIND, &nobody), static_cast<long>(-EINVAL));
	struct agp_unbind nothing = {77, 0};
	KT_EXPECT_EQ(ioctl(fd, AGPGART_UNBIND, &nothing), static_cast<long>(-EINVAL));
	struct agp_allocate a = allocation(2);
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ALLOCATE, &a), 0L);
	struct agp_bind outside = {a.key, 16383};
	KT_EXPECT_EQ(ioctl(fd, AGPGART_BIND, &outside), static_cast<long>(-EINVAL));
	// A record that cannot be read, or written back.
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), AGPGART_INFO, 0x10), static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), AGPGART_BIND, 0x10), static_cast<long>(-EFAULT));
	const int used = atomic_read(&s.bridge.bridge()->current_memory_agp);
	{
		// A record whose last field lies on a read-only page: read in
		// whole, refused on the way back, and its block freed again.
		BorrowedMm mm;
		KT_ASSERT(mm.get() != nullptr);
		const unsigned long anon = MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED;
		KT_ASSERT_EQ(sys_mmap_pgoff(LOW, PG, PROTF_READ | PROTF_WRITE, anon, ~0UL, 0), static_cast<long>(LOW));
		KT_ASSERT_EQ(sys_mmap_pgoff(LOW + PG, PG, PROTF_READ, anon, ~0UL, 0), static_cast<long>(LOW + PG));
		const unsigned long at = LOW + PG - __builtin_offsetof(struct agp_allocate, physical);
		struct agp_allocate one = allocation(1);
		KT_ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(at), &one, __builtin_offsetof(struct agp_allocate, physical)),
			     0UL);
		KT_EXPECT_EQ(sys_ioctl(ufd(fd), AGPGART_ALLOCATE, at), static_cast<long>(-EFAULT));
	}
	KT_EXPECT_EQ(atomic_read(&s.bridge.bridge()->current_memory_agp), used);
	KT_ASSERT(agp_fe.current_controller->pool != nullptr);
	KT_EXPECT(agp_fe.current_controller->pool->key == a.key && agp_fe.current_controller->pool->next == nullptr);

	char byte;
	KT_EXPECT_EQ(sys_read(ufd(fd), &byte, 1), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_write(ufd(fd), &byte, 1), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_lseek(ufd(fd), 0, 0), static_cast<long>(-ESPIPE));
	KT_EXPECT_EQ(close_now(fd), 0L);
}

KTEST(agpgart, acquire_needs_raw_io_and_a_free_bridge)
{
	Session s;
	KT_ASSERT(s.ready());
	{
		WithoutCapability no_rawio(CAP_SYS_RAWIO);
		KT_ASSERT(no_rawio.ok());
		const long fd = s.open();
		KT_ASSERT(fd >= 0);
		KT_EXPECT_EQ(ioctl(fd, AGPGART_ACQUIRE), static_cast<long>(-EPERM));
		KT_EXPECT_EQ(close_now(fd), 0L);
	}
	// A graphics driver holding the bridge keeps the device off it.
	struct agp_bridge_data *held = agp_backend_acquire(nullptr);
	KT_ASSERT(held != nullptr);
	const long fd = s.open();
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(ioctl(fd, AGPGART_ACQUIRE), static_cast<long>(-EBUSY));
	KT_EXPECT(!agp_fe.backend_acquired);
	agp_backend_release(held);
	KT_EXPECT_EQ(ioctl(fd, AGPGART_ACQUIRE), 0L);
	KT_EXPECT_EQ(close_now(fd), 0L);
}

namespace {

struct OtherProcess {
	const char *path;
	long acquire, info;
};

void acquire_from_another_process(struct ktest *__kt, void *arg)
{
	auto *o = static_cast<OtherProcess *>(arg);
	struct file *f = filp_open(o->path, O_RDWR, 0);
	KT_ASSERT(!IS_ERR(f));
	o->acquire = do_vfs_ioctl(f, 0, AGPGART_ACQUIRE, 0);
	struct agp_info info;
	o->info = do_vfs_ioctl(f, 0, AGPGART_INFO, reinterpret_cast<unsigned long>(&info));
	fput(f);
}

} // namespace

KTEST(agpgart, second_controller_from_another_process_is_busy)
{
	Session s;
	const long fd = s.controller();
	KT_ASSERT(fd >= 0);
	OtherProcess o = {s.node.path(), 0, 0};
	ktest_run_in_process(__kt, acquire_from_another_process, &o, true);
	drain_closes();
	KT_EXPECT_EQ(o.acquire, static_cast<long>(-EBUSY));
	// Not the controller's file: refused.
	KT_EXPECT_EQ(o.info, static_cast<long>(-EPERM));
	KT_EXPECT_EQ(close_now(fd), 0L);
}

KTEST(agpgart, reserve_limits_and_client_removal)
{
	Session s;
	const long fd = s.controller();
	KT_ASSERT(fd >= 0);
	struct agp_segment segs[2] = {{0, 16, AGPGART_PROT_READ}, {16, 4, AGPGART_PROT_READ | AGPGART_PROT_WRITE}};
	struct Case {
		unsigned long count;
		long want;
	} refusals[] = {{16384, -EINVAL}, {178956970, -EFAULT}, {(1UL << 32) | 5, -EINVAL}};
	for (const Case &c : refusals) {
		struct agp_region r = {4242, c.count, segs};
		KT_EXPECT_EQ(ioctl(fd, AGPGART_RESERVE, &r), c.want);
	}
	// Removing a client that does not exist succeeds.
	struct agp_region none = {4242, 0, nullptr};
	KT_EXPECT_EQ(ioctl(fd, AGPGART_RESERVE, &none), 0L);
	struct agp_region bad = {4242, 2, reinterpret_cast<struct agp_segment *>(0x10)};
	KT_EXPECT_EQ(ioctl(fd, AGPGART_RESERVE, &bad), static_cast<long>(-EFAULT));

	struct agp_region r = {4242, 2, segs};
	KT_ASSERT_EQ(ioctl(fd, AGPGART_RESERVE, &r), 0L);
	struct agp_controller *c = agp_fe.current_controller;
	KT_ASSERT(c != nullptr && c->clients != nullptr);
	KT_EXPECT_EQ(c->num_clients, 1);
	KT_EXPECT_EQ(c->clients->pid, 4242);
	KT_EXPECT_EQ(c->clients->num_segments, 2);
	KT_EXPECT_EQ((*c->clients->segments)[1].pg_start, 16L);
	// New segments replace the old ones.
	r.seg_count = 1;
	r.seg_list = &segs[1];
	KT_ASSERT_EQ(ioctl(fd, AGPGART_RESERVE, &r), 0L);
	KT_EXPECT_EQ(c->num_clients, 1);
	KT_EXPECT_EQ(c->clients->num_segments, 1);
	KT_EXPECT_EQ((*c->clients->segments)[0].pg_count, 4UL);
	KT_EXPECT_EQ(ioctl(fd, AGPGART_RESERVE, &none), 0L);
	KT_EXPECT_EQ(c->num_clients, 0);
	KT_EXPECT(c->clients == nullptr);
	KT_EXPECT_EQ(close_now(fd), 0L);
}

namespace {

// A controller in another process that names the test thread a client
// with two segments, and keeps its file open for the test.
struct Controller {
	const char *path;
	pid_t client;
	struct file *file;
	long acquire, reserve;
};

void name_a_client(struct ktest *__kt, void *arg)
{
	auto *c = static_cast<Controller *>(arg);
	struct file *f = filp_open(c->path, O_RDWR, 0);
	KT_ASSERT(!IS_ERR(f));
	c->file = f;
	c->acquire = do_vfs_ioctl(f, 0, AGPGART_ACQUIRE, 0);
	struct agp_segment segs[2] = {{4, 2, AGPGART_PROT_READ | AGPGART_PROT_WRITE}, {32, 8, AGPGART_PROT_READ}};
	struct agp_region r = {c->client, 2, segs};
	c->reserve = do_vfs_ioctl(f, 0, AGPGART_RESERVE, reinterpret_cast<unsigned long>(&r));
}

} // namespace

KTEST(agpgart, client_maps_exactly_its_segments)
{
	Session s;
	KT_ASSERT(s.ready());
	const long fd = s.open();
	KT_ASSERT(fd >= 0);
	Controller c = {s.node.path(), current->pid, nullptr, 0, 0};
	ktest_run_in_process(__kt, name_a_client, &c, true);
	KT_ASSERT(c.file != nullptr);
	KT_EXPECT_EQ(c.acquire, 0L);
	KT_EXPECT_EQ(c.reserve, 0L);
	{
		BorrowedMm mm;
		KT_ASSERT(mm.get() != nullptr);
		struct Case {
			unsigned long len, pgoff, prot;
			long want; // 0: mapped
		} cases[] = {
			{2 * PG, 4, PROTF_READ | PROTF_WRITE, 0},
			{8 * PG, 32, PROTF_READ, 0},
			{4 * PG, 4, PROTF_READ | PROTF_WRITE, -EINVAL}, // length differs
			{2 * PG, 4, PROTF_READ, -EINVAL},		  // protection differs
			{2 * PG, 5, PROTF_READ | PROTF_WRITE, -EINVAL}, // start differs
			{2 * PG, (APERTURE / PG) - 1, PROTF_READ, -EINVAL}, // beyond the aperture
		};
		for (const Case &k : cases) {
			const long addr = map(fd, k.len, k.pgoff, k.prot);
			if (k.want == 0) {
				KT_EXPECT(addr > 0);
				if (addr <= 0)
					continue;
				unsigned long pfn = 0;
				struct vm_area_struct *vma = find_vma(mm.get(), static_cast<unsigned long>(addr));
				KT_ASSERT(vma != nullptr);
				KT_EXPECT_EQ(follow_pfn(vma, static_cast<unsigned long>(addr), &pfn), 0);
				KT_EXPECT_EQ(pfn, static_cast<unsigned long>((APERTURE_BASE >> 12) + k.pgoff));
			} else {
				KT_EXPECT_EQ(addr, k.want);
			}
		}
	}
	// The controller's close removes its clients: the client's file loses
	// its right to map.
	fput(c.file);
	drain_closes();
	KT_EXPECT(agp_fe.controllers == nullptr);
	{
		BorrowedMm mm;
		KT_EXPECT_EQ(map(fd, 2 * PG, 4), static_cast<long>(-EPERM));
	}
	KT_EXPECT_EQ(close_now(fd), 0L);
}

KTEST(agpgart, closing_the_controller_frees_its_pool_and_the_bridge)
{
	Session s;
	KT_ASSERT(s.ready());
	struct agp_bridge_data *br = s.bridge.bridge();
	const long fd = s.open();
	KT_ASSERT(fd >= 0);
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ACQUIRE), 0L);
	for (int i = 0; i < 3; i++) {
		struct agp_allocate a = allocation(8);
		KT_ASSERT_EQ(ioctl(fd, AGPGART_ALLOCATE, &a), 0L);
		KT_EXPECT_EQ(a.key, i);
		struct agp_bind b = {a.key, 8 * i};
		KT_ASSERT_EQ(ioctl(fd, AGPGART_BIND, &b), 0L);
	}
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), 25);
	KT_EXPECT_EQ(close_now(fd), 0L);
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), 1);
	KT_EXPECT_EQ(atomic_read(&br->agp_in_use), 0);
	KT_EXPECT(agp_fe.controllers == nullptr);
	KT_EXPECT(agp_fe.file_priv_list == nullptr);
	KT_EXPECT(list_empty(&br->mapped_list));
}

KTEST(agpgart, requests_of_32_bit_callers)
{
	Session s;
	KT_ASSERT(s.ready());
	const long fd = s.open();
	KT_ASSERT(fd >= 0);
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ACQUIRE_32), 0L);
	BorrowedMm mm;
	KT_ASSERT(mm.get() != nullptr);
	const long low = sys_mmap_pgoff(LOW, 4 * PG, PROTF_READ | PROTF_WRITE, MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED,
					~0UL, 0);
	KT_ASSERT_EQ(low, static_cast<long>(LOW));
	auto *user = reinterpret_cast<u8 *>(LOW);
	const u32 arg = static_cast<u32>(LOW);

	KT_ASSERT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_INFO_32, arg), 0L);
	struct agp_info32 info;
	KT_ASSERT_EQ(copy_from_user(&info, user, sizeof(info)), 0UL);
	KT_EXPECT_EQ(info.version.minor, 103);
	KT_EXPECT_EQ(info.aper_base, static_cast<u32>(APERTURE_BASE));
	KT_EXPECT_EQ(info.aper_size, 64u);
	KT_EXPECT_EQ(info.pg_used, 1u);

	// The 32-bit entry passes user memory types through.
	struct agp_allocate32 a = {-1, 16, AGPGART_USER_TYPES, 0};
	KT_ASSERT_EQ(copy_to_user(user, &a, sizeof(a)), 0UL);
	KT_ASSERT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_ALLOCATE_32, arg), 0L);
	KT_ASSERT_EQ(copy_from_user(&a, user, sizeof(a)), 0UL);
	KT_EXPECT_EQ(a.key, 0);
	KT_ASSERT(agp_fe.current_controller->pool != nullptr);
	KT_EXPECT_EQ(agp_fe.current_controller->pool->type, static_cast<u32>(AGPGART_USER_TYPES));

	struct agp_allocate32 n = {-1, 2, 0, 0};
	KT_ASSERT_EQ(copy_to_user(user, &n, sizeof(n)), 0UL);
	KT_ASSERT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_ALLOCATE_32, arg), 0L);
	KT_ASSERT_EQ(copy_from_user(&n, user, sizeof(n)), 0UL);
	struct agp_bind32 b = {n.key, 40};
	KT_ASSERT_EQ(copy_to_user(user, &b, sizeof(b)), 0UL);
	KT_EXPECT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_BIND_32, arg), 0L);
	KT_EXPECT(s.bridge.gatt(40) != static_cast<u32>(s.bridge.bridge()->scratch_page));
	struct agp_unbind32 u = {n.key, 0};
	KT_ASSERT_EQ(copy_to_user(user, &u, sizeof(u)), 0UL);
	KT_EXPECT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_UNBIND_32, arg), 0L);
	KT_EXPECT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_DEALLOCATE_32, static_cast<u32>(n.key)), 0L);

	// Reserve: 12-byte segments after the region, starts sign-extended.
	struct agp_segment32 segs[2] = {{-1, 3, AGPGART_PROT_READ}, {7, 1, AGPGART_PROT_READ}};
	KT_ASSERT_EQ(copy_to_user(user + PG, segs, sizeof(segs)), 0UL);
	struct agp_region32 r = {4343, 2, static_cast<u32>(LOW + PG)};
	KT_ASSERT_EQ(copy_to_user(user, &r, sizeof(r)), 0UL);
	KT_ASSERT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_RESERVE_32, arg), 0L);
	struct agp_client *client = agp_fe.current_controller->clients;
	KT_ASSERT(client != nullptr);
	KT_EXPECT_EQ(client->pid, 4343);
	KT_EXPECT_EQ((*client->segments)[0].pg_start, -1L);
	KT_EXPECT_EQ((*client->segments)[1].pg_start, 7L);
	struct agp_region32 too_many = {4343, 357913941, static_cast<u32>(LOW + PG)};
	KT_ASSERT_EQ(copy_to_user(user, &too_many, sizeof(too_many)), 0UL);
	KT_EXPECT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_RESERVE_32, arg), static_cast<long>(-EFAULT));
	struct agp_region32 over = {4343, 16384, static_cast<u32>(LOW + PG)};
	KT_ASSERT_EQ(copy_to_user(user, &over, sizeof(over)), 0UL);
	KT_EXPECT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_RESERVE_32, arg), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_PROTECT_32, 0), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(compat_sys_ioctl(ufd(fd), AGPGART_RELEASE_32, 0), 0L);
	KT_EXPECT_EQ(close_now(fd), 0L);
}

KTEST(agpgart, device_lives_with_the_first_bridge_and_only_its_minor)
{
	KtestPrivateFiles files;
	DeviceNode node(MISC_MAJOR, AGPGART_MINOR);
	KT_ASSERT(node.made());
	KT_EXPECT_EQ(node.open(), static_cast<long>(-ENODEV));
	{
		TestBridge b;
		KT_ASSERT(b.ready());
		KT_ASSERT_EQ(b.add(), 0);
		const long fd = node.open();
		KT_ASSERT(fd >= 0);
		// The same file operations on another minor refuse the open.
		struct file *f = fget(ufd(fd));
		KT_ASSERT(f != nullptr);
		struct inode other = {};
		other.i_rdev = MKDEV(MISC_MAJOR, AGPGART_MINOR + 1);
		struct file probe = {};
		KT_EXPECT_EQ(f->f_op->open(&other, &probe), -ENXIO);
		fput(f);
		KT_EXPECT_EQ(close_now(fd), 0L);
	}
	KT_EXPECT_EQ(node.open(), static_cast<long>(-ENODEV));
}

namespace {
constinit const struct vm_operations_struct bridge_vm_ops = {};
} // namespace

KTEST(agpgart, controller_mapping_ignores_the_offset_or_takes_the_bridge_operations)
{
	Session s;
	const long fd = s.controller();
	KT_ASSERT(fd >= 0);
	BorrowedMm mm;
	KT_ASSERT(mm.get() != nullptr);
	// The page offset of the controller's mapping is not used.
	long addr = map(fd, APERTURE, 7);
	KT_ASSERT(addr > 0);
	struct vm_area_struct *vma = find_vma(mm.get(), static_cast<unsigned long>(addr));
	KT_ASSERT(vma != nullptr);
	unsigned long pfn = 0;
	KT_ASSERT_EQ(follow_pfn(vma, static_cast<unsigned long>(addr), &pfn), 0);
	KT_EXPECT_EQ(pfn, static_cast<unsigned long>(APERTURE_BASE >> 12));
	// A bridge with memory-area operations maps through them instead.
	s.bridge.bridge()->vm_ops = &bridge_vm_ops;
	addr = map(fd, APERTURE, 0);
	KT_ASSERT(addr > 0);
	vma = find_vma(mm.get(), static_cast<unsigned long>(addr));
	KT_ASSERT(vma != nullptr);
	KT_EXPECT(vma->vm_ops == &bridge_vm_ops);
	KT_EXPECT(!(vma->vm_flags & VMA_PFN_MAP));
	KT_EXPECT_EQ(close_now(fd), 0L);
}

namespace {

int pages_destroyed;
void counting_destroy_pages(struct agp_memory *mem)
{
	pages_destroyed += static_cast<int>(mem->page_count);
	agp_generic_destroy_pages(mem);
}

// The file record of a descriptor.
struct agp_file_private *record_of(long fd)
{
	struct file *f = fget(ufd(fd));
	if (!f)
		return nullptr;
	auto *priv = static_cast<struct agp_file_private *>(f->private_data);
	fput(f);
	return priv;
}

} // namespace

KTEST(agpgart, files_left_open_when_the_last_bridge_goes_hold_nothing_of_it)
{
	KtestPrivateFiles files;
	Drain drain;
	DeviceNode node(MISC_MAJOR, AGPGART_MINOR);
	KT_ASSERT(node.made());
	struct agp_bridge_driver d = generic_test_driver();
	d.agp_destroy_pages = counting_destroy_pages;
	Options o;
	o.driver = &d;
	long old_fd;
	{
		TestBridge b(o);
		KT_ASSERT(b.start());
		old_fd = node.open();
		KT_ASSERT(old_fd >= 0);
		KT_ASSERT_EQ(ioctl(old_fd, AGPGART_ACQUIRE), 0L);
		struct agp_allocate a = allocation(4);
		KT_ASSERT_EQ(ioctl(old_fd, AGPGART_ALLOCATE, &a), 0L);
		struct agp_bind bind = {a.key, 0};
		KT_ASSERT_EQ(ioctl(old_fd, AGPGART_BIND, &bind), 0L);

		pages_destroyed = 0;
		b.remove();
		// The block went back while the bridge still had its table.
		KT_EXPECT_EQ(pages_destroyed, 4);
		KT_EXPECT(agp_fe.current_controller == nullptr);
		KT_ASSERT(agp_fe.controllers != nullptr);
		KT_EXPECT(agp_fe.controllers->pool == nullptr);
		// Nothing of the bridge is reachable through the file.
		KT_EXPECT_EQ(ioctl(old_fd, AGPGART_BIND, &bind), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(ioctl(old_fd, AGPGART_ACQUIRE), static_cast<long>(-ENODEV));
		BorrowedMm mm;
		KT_EXPECT_EQ(map(old_fd, APERTURE, 0), static_cast<long>(-EPERM));
	}

	// A new first bridge: the old file and a new one are both listed,
	// and closing the old one leaves the new one's record in place.
	TestBridge b(o);
	KT_ASSERT(b.start());
	const long fd = node.open();
	KT_ASSERT(fd >= 0);
	struct agp_file_private *priv = record_of(fd);
	KT_ASSERT(priv != nullptr);
	KT_EXPECT_EQ(close_now(old_fd), 0L);
	KT_EXPECT(agp_fe.file_priv_list == priv);
	KT_EXPECT(priv->next == nullptr && priv->prev == nullptr);
	KT_EXPECT(agp_fe.controllers == nullptr);
	KT_EXPECT_EQ(ioctl(fd, AGPGART_ACQUIRE), 0L);
	KT_EXPECT_EQ(close_now(fd), 0L);
	KT_EXPECT(agp_fe.file_priv_list == nullptr);
	KT_EXPECT_EQ(atomic_read(&b.bridge()->agp_in_use), 0);
}

KTEST(agpgart, removing_the_first_of_two_bridges_moves_the_device_on_cleanly)
{
	Session s;
	KT_ASSERT(s.ready());
	// A second bridge of a driver that only registers.
	struct agp_bridge_driver plain = {};
	plain.size_type = FIXED_APER_SIZE;
	plain.fetch_size = [] { return 4; };
	plain.create_gatt_table = [](struct agp_bridge_data *) { return 0; };
	plain.configure = [] { return 0; };
	struct agp_bridge_data *second = agp_alloc_bridge();
	KT_ASSERT(second != nullptr);
	second->driver = &plain;
	second->dev = s.bridge.vga().dev();
	KT_ASSERT_EQ(agp_add_bridge(second), 0);
	struct Remove {
		struct agp_bridge_data *b;
		~Remove()
		{
			agp_remove_bridge(b);
			agp_put_bridge(b);
		}
	} remove_second{second};

	const long fd = s.open();
	KT_ASSERT(fd >= 0);
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ACQUIRE), 0L);
	struct agp_allocate a = allocation(2);
	KT_ASSERT_EQ(ioctl(fd, AGPGART_ALLOCATE, &a), 0L);
	struct agp_bind bind = {a.key, 8};
	KT_ASSERT_EQ(ioctl(fd, AGPGART_BIND, &bind), 0L);

	s.bridge.remove();
	KT_EXPECT(agp_bridge == second);
	KT_EXPECT_EQ(ioctl(fd, AGPGART_BIND, &bind), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(atomic_read(&second->agp_in_use), 0);
	// The device goes on with the remaining bridge.
	KT_EXPECT_EQ(ioctl(fd, AGPGART_ACQUIRE), 0L);
	KT_EXPECT_EQ(atomic_read(&second->agp_in_use), 1);
	KT_EXPECT_EQ(close_now(fd), 0L);
	KT_EXPECT_EQ(atomic_read(&second->agp_in_use), 0);
	KT_EXPECT(agp_fe.controllers == nullptr);
}
