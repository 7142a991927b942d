// The AGP backend and generic operations over a stand-in AGP 3.5 bridge
// and AGP 3.0 card: registration and its failures, the boot option, the
// bridge information beside a GART IOMMU reservation, memory blocks
// through the GATT, keys, the size table walk-down, acquire, and the mode
// negotiation and isochronous set-up as written to the devices.
#include "agp_ktest.h"

#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/ktest_restore.h>
#include <varno/mm.h>
#include <varno/miscdevice.h>
#include <varno/mmzone.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

using namespace agp_ktest;

namespace {

// Every GATT entry of the aperture holds `value`.
bool gatt_all(const TestBridge &b, int from, int to, u32 value)
{
	for (int i = from; i < to; i++)
		if (b.gatt(i) != value)
			return false;
	return true;
}

u32 entry_of(struct page *page) { return static_cast<u32>(page_to_phys(page) | 1); }

const obs_kernel_param *find_setup(const char *name)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, name))
			return p;
	return nullptr;
}

int scratch_destroyed;
void counting_destroy_page(struct page *page, int flags)
{
	if (flags & AGP_PAGE_DESTROY_FREE)
		scratch_destroyed++;
	agp_generic_destroy_page(page, flags);
}

} // namespace

KTEST(agp, registration_sizes_the_aperture_and_builds_the_gatt)
{
	KT_ASSERT(list_empty(&agp_bridges));
	TestBridge b;
	KT_ASSERT(b.start());
	struct agp_bridge_data *br = b.bridge();

	KT_EXPECT(agp_bridge == br);
	KT_EXPECT(br->version == &agp_current_version);
	KT_EXPECT_EQ(br->version->minor, 103);
	KT_EXPECT(br->current_size == &agp3_generic_sizes[6]); // 64 MB
	KT_EXPECT_EQ(br->aperture_size_idx, 6);
	KT_EXPECT_EQ(agp_num_entries(), 16384);
	KT_EXPECT_EQ(br->max_memory_agp, max_memory_pages(totalram_pages));
	KT_EXPECT(br->key_list != nullptr);
	KT_ASSERT(br->gatt_table != nullptr);
	KT_EXPECT(agp_gatt_table == br->gatt_table_real);
	KT_EXPECT_EQ(br->gatt_bus_addr, static_cast<unsigned long>(__pa(br->gatt_table)));
	// Every entry holds the masked scratch page.
	KT_EXPECT_EQ(br->scratch_page, static_cast<unsigned long>(entry_of(br->scratch_page_page)));
	KT_EXPECT(gatt_all(b, 0, 16384, static_cast<u32>(br->scratch_page)));
	// The bridge was programmed: aperture size, GATT base, enables.
	KT_EXPECT_EQ(br->gart_bus_addr, static_cast<unsigned long>(APERTURE_BASE));
	KT_EXPECT_EQ(b.host().config(BRIDGE_CAP + reg_aperture_size, 2), static_cast<u32>(APSIZE_64M));
	KT_EXPECT_EQ(b.host().config(BRIDGE_CAP + reg_gatt_base), static_cast<u32>(br->gatt_bus_addr));
	const u32 ctrl = b.host().config(BRIDGE_CAP + reg_control);
	KT_EXPECT(ctrl & ctrl_aperture_enable);
	KT_EXPECT(ctrl & ctrl_translation_cache);
	// The scratch page is the only memory lent so far.
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), 1);
}

KTEST(agp, removal_gives_back_the_gatt_and_the_aperture)
{
	{
		TestBridge b;
		KT_ASSERT(b.start());
	}
	KT_EXPECT(list_empty(&agp_bridges));
	KT_EXPECT(agp_bridge == nullptr);
	KT_EXPECT(agp_gatt_table == nullptr);
}

KTEST(agp, start_up_failures_leave_nothing_behind)
{
	struct Case {
		const char *name;
		int step; // 0 fetch_size, 1 create_gatt_table, 2 configure
		int want;
		const char *message;
	} cases[] = {
		{"unknown size", 0, -EINVAL, "can't determine aperture size"},
		{"no gatt", 1, -ENOMEM, "can't get memory for graphics translation table"},
		{"configure", 2, -EINVAL, "error configuring host chipset"},
	};
	for (const Case &c : cases) {
		struct agp_bridge_driver d = generic_test_driver();
		d.agp_destroy_page = counting_destroy_page;
		if (c.step == 0)
			d.fetch_size = [] { return 0; };
		if (c.step == 1)
			d.create_gatt_table = [](struct agp_bridge_data *) { return -ENOMEM; };
		if (c.step == 2)
			d.configure = [] { return -EIO; };
		Options o;
		o.driver = &d;
		TestBridge b(o);
		KT_ASSERT(b.ready());
		scratch_destroyed = 0;
		const int before = ktest_log_count(c.message);
		const int failed_before = ktest_log_count("agp_backend_initialize() failed");
		KT_EXPECT_EQ(b.add(), c.want);
		KT_EXPECT_EQ(ktest_log_count(c.message), before + 1);
		KT_EXPECT_EQ(ktest_log_count("agp_backend_initialize() failed"), failed_before + 1);
		// The scratch page went back, the GATT too, and the record.
		KT_EXPECT_EQ(scratch_destroyed, 1);
		KT_EXPECT(agp_gatt_table == nullptr);
		KT_EXPECT(agp_bridge == nullptr);
		KT_EXPECT(list_empty(&agp_bridges));
	}
}

KTEST(agp, off_option_and_missing_device_refuse_the_bridge)
{
	{
		ktest_restore<int> off(agp_off);
		agp_off = 1;
		TestBridge b;
		KT_ASSERT(b.ready());
		KT_EXPECT_EQ(b.add(), -ENODEV);
		KT_EXPECT(agp_bridge == nullptr);
	}
	TestBridge b;
	KT_ASSERT(b.ready());
	b.bridge()->dev = nullptr;
	KT_EXPECT_EQ(b.add(), -EINVAL);
	KT_EXPECT(agp_bridge == nullptr);
}

KTEST(agp, boot_option_values)
{
	ktest_restore<int> off(agp_off);
	ktest_restore<int> unsupported(agp_try_unsupported_boot);
	const obs_kernel_param *param = find_setup("agp=");
	KT_ASSERT(param != nullptr);
	struct Case {
		const char *value;
		int off, unsupported;
	} cases[] = {{"on", 0, 0}, {"offf", 0, 0}, {"", 0, 0}, {"try_unsupported", 0, 1}, {"off", 1, 0}};
	for (const Case &c : cases) {
		agp_off = agp_try_unsupported_boot = 0;
		char value[24];
		strlcpy(value, c.value, sizeof(value));
		KT_EXPECT_EQ(param->setup_func(value), 1);
		KT_EXPECT_EQ(agp_off, c.off);
		KT_EXPECT_EQ(agp_try_unsupported_boot, c.unsupported);
	}
}

KTEST(agp, copy_info_reports_the_bridge_beside_the_gart_reservation)
{
	struct agp_kern_info info;
	KT_EXPECT_EQ(agp_copy_info(nullptr, &info), -EIO);
	KT_EXPECT_EQ(info.chipset, NOT_SUPPORTED);

	TestBridge b;
	KT_ASSERT(b.start());
	KT_ASSERT_EQ(agp_copy_info(b.bridge(), &info), 0);
	KT_EXPECT_EQ(info.chipset, SUPPORTED);
	KT_EXPECT(info.device == b.host().dev());
	KT_EXPECT_EQ(info.version.minor, 103);
	KT_EXPECT_EQ(info.mode, static_cast<unsigned long>(BRIDGE_STATUS & 0xFF00FF3B));
	KT_EXPECT_EQ(info.aper_base, static_cast<unsigned long>(APERTURE_BASE));
	KT_EXPECT_EQ(info.aper_size, 64UL);
	KT_EXPECT_EQ(info.page_mask, ~0UL);
	KT_EXPECT_EQ(info.max_memory, b.bridge()->max_memory_agp);
	KT_EXPECT_EQ(info.current_memory, 1);

	ktest_restore<int> reserved(agp_memory_reserved);
	agp_memory_reserved = 4 << 20;
	KT_ASSERT_EQ(agp_copy_info(b.bridge(), &info), 0);
	KT_EXPECT_EQ(info.aper_size, 60UL);
	KT_EXPECT_EQ(agp_num_entries(), 16384 - 1024);
}

KTEST(agp, memory_moves_through_the_gatt)
{
	TestBridge b;
	KT_ASSERT(b.start());
	struct agp_bridge_data *br = b.bridge();
	const u32 scratch = static_cast<u32>(br->scratch_page);

	struct agp_memory *mem = agp_allocate_memory(br, 4, 0);
	KT_ASSERT(mem != nullptr);
	KT_EXPECT(mem->bridge == br);
	KT_EXPECT_EQ(mem->page_count, 4UL);
	KT_EXPECT_EQ(mem->num_scratch_pages, 1);
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), 5);

	const int flushes = tlb_flushes;
	KT_ASSERT_EQ(agp_bind_memory(mem, 10), 0);
	KT_EXPECT(mem->is_bound);
	KT_EXPECT(mem->is_flushed);
	KT_EXPECT_EQ(mem->pg_start, 10L);
	KT_EXPECT(!list_empty(&br->mapped_list));
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(b.gatt(10 + i), entry_of(mem->pages[i]));
	KT_EXPECT_EQ(b.gatt(9), scratch);
	KT_EXPECT_EQ(b.gatt(14), scratch);
	KT_EXPECT_EQ(tlb_flushes, flushes + 1);

	KT_ASSERT_EQ(agp_unbind_memory(mem), 0);
	KT_EXPECT(!mem->is_bound);
	KT_EXPECT_EQ(mem->pg_start, 0L);
	KT_EXPECT(list_empty(&br->mapped_list));
	KT_EXPECT(gatt_all(b, 10, 14, scratch));
	KT_EXPECT_EQ(tlb_flushes, flushes + 2);

	agp_free_memory(mem);
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), 1);
}

KTEST(agp, pages_one_at_a_time_without_the_block_slot)
{
	// A driver without agp_alloc_pages and agp_destroy_pages takes and
	// frees pages one by one.
	struct agp_bridge_driver d = generic_test_driver();
	d.agp_alloc_pages = nullptr;
	d.agp_destroy_pages = nullptr;
	Options o;
	o.driver = &d;
	TestBridge b(o);
	KT_ASSERT(b.start());
	struct agp_memory *mem = agp_allocate_memory(b.bridge(), 600, 0);
	KT_ASSERT(mem != nullptr);
	KT_EXPECT_EQ(mem->page_count, 600UL);
	KT_EXPECT_EQ(mem->num_scratch_pages, 2);
	KT_EXPECT_EQ(atomic_read(&b.bridge()->current_memory_agp), 601);
	agp_free_memory(mem);
	KT_EXPECT_EQ(atomic_read(&b.bridge()->current_memory_agp), 1);
}

KTEST(agp, bind_and_unbind_refuse_the_wrong_state)
{
	TestBridge b;
	KT_ASSERT(b.start());
	struct agp_memory *mem = agp_allocate_memory(b.bridge(), 2, 0);
	KT_ASSERT(mem != nullptr);
	KT_EXPECT_EQ(agp_bind_memory(nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(agp_unbind_memory(nullptr), -EINVAL);
	const int not_bound = ktest_log_count("was not bound!");
	KT_EXPECT_EQ(agp_unbind_memory(mem), -EINVAL);
	KT_EXPECT_EQ(ktest_log_count("was not bound!"), not_bound + 1);
	KT_ASSERT_EQ(agp_bind_memory(mem, 0), 0);
	const int already = ktest_log_count("is already bound!");
	KT_EXPECT_EQ(agp_bind_memory(mem, 100), -EINVAL);
	KT_EXPECT_EQ(ktest_log_count("is already bound!"), already + 1);
	KT_EXPECT_EQ(mem->pg_start, 0L);
	// Freeing a bound block unbinds it first.
	agp_free_memory(mem);
	KT_EXPECT(gatt_all(b, 0, 2, static_cast<u32>(b.bridge()->scratch_page)));
	KT_EXPECT(list_empty(&b.bridge()->mapped_list));
}

KTEST(agp, insert_over_a_foreign_entry_is_busy)
{
	TestBridge b;
	KT_ASSERT(b.start());
	struct agp_memory *mem = agp_allocate_memory(b.bridge(), 3, 0);
	KT_ASSERT(mem != nullptr);
	b.bridge()->gatt_table[21] = 0x12345001;
	KT_EXPECT_EQ(agp_bind_memory(mem, 20), -EBUSY);
	KT_EXPECT(!mem->is_bound);
	KT_EXPECT_EQ(b.gatt(20), static_cast<u32>(b.bridge()->scratch_page));
	KT_EXPECT_EQ(b.gatt(21), 0x12345001u);
	// An entry of 0 is free as well.
	b.bridge()->gatt_table[21] = 0;
	KT_EXPECT_EQ(agp_bind_memory(mem, 20), 0);
	agp_free_memory(mem);
}

KTEST(agp, insert_outside_the_aperture_or_of_another_type_is_refused)
{
	TestBridge b;
	KT_ASSERT(b.start());
	struct agp_memory *mem = agp_allocate_memory(b.bridge(), 4, 0);
	KT_ASSERT(mem != nullptr);
	struct Case {
		off_t start;
		int type;
	} cases[] = {{16381, 0}, {-1, 0}, {0x7fffffffffffffffL, 0}, {0, 1}};
	for (const Case &c : cases)
		KT_EXPECT_EQ(agp_generic_insert_memory(mem, c.start, c.type), -EINVAL);
	KT_EXPECT_EQ(agp_generic_insert_memory(mem, 16380, 0), 0);
	KT_EXPECT_EQ(agp_generic_remove_memory(mem, 16381, 0), -EINVAL);
	KT_EXPECT_EQ(agp_generic_remove_memory(mem, 16380, 0), 0);
	// The GART IOMMU's reservation shortens the usable table.
	{
		ktest_restore<int> reserved(agp_memory_reserved);
		agp_memory_reserved = 4 << 20;
		KT_EXPECT_EQ(agp_generic_insert_memory(mem, 16380, 0), -EINVAL);
		KT_EXPECT_EQ(agp_generic_insert_memory(mem, 15356, 0), 0);
		KT_EXPECT_EQ(agp_generic_remove_memory(mem, 15356, 0), 0);
	}
	agp_free_memory(mem);
}

KTEST(agp, allocation_past_the_limit_takes_nothing)
{
	TestBridge b;
	KT_ASSERT(b.start());
	struct agp_bridge_data *br = b.bridge();
	KT_EXPECT(agp_allocate_memory(nullptr, 1, 0) == nullptr);
	br->max_memory_agp = 8;
	KT_EXPECT(agp_allocate_memory(br, 8, 0) == nullptr); // 1 + 8 > 8
	KT_EXPECT(agp_allocate_memory(br, ~static_cast<size_t>(0), 0) == nullptr);
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), 1);
	struct agp_memory *mem = agp_allocate_memory(br, 7, 0);
	KT_EXPECT(mem != nullptr);
	agp_free_memory(mem);
}

KTEST(agp, the_last_key_is_131071)
{
	TestBridge b;
	KT_ASSERT(b.start());
	unsigned long *keys = b.bridge()->key_list;
	bitmap_fill(keys, max_keys - 1);
	struct agp_memory *last = agp_create_memory(1);
	KT_ASSERT(last != nullptr);
	KT_EXPECT_EQ(last->key, max_keys - 1);
	KT_EXPECT(agp_create_memory(1) == nullptr);
	agp_free_key(max_keys); // beyond the keys: ignored
	agp_free_key(-1);
	KT_EXPECT(agp_create_memory(1) == nullptr);
	agp_free_memory(last);
	bitmap_zero(keys, max_keys);
	struct agp_memory *first = agp_create_memory(1);
	KT_ASSERT(first != nullptr);
	KT_EXPECT_EQ(first->key, 0);
	agp_free_memory(first);
}

KTEST(agp, user_and_chipset_memory_types)
{
	TestBridge b;
	KT_ASSERT(b.start());
	struct agp_memory *user = agp_allocate_memory(b.bridge(), 1000, first_user_type);
	KT_ASSERT(user != nullptr);
	KT_EXPECT(user->bridge == b.bridge());
	KT_EXPECT_EQ(user->page_count, 0UL);
	KT_EXPECT_EQ(user->type, first_user_type);
	KT_EXPECT_EQ(user->num_scratch_pages, 2);
	KT_ASSERT(user->pages != nullptr);
	KT_EXPECT(user->pages[0] == nullptr && user->pages[999] == nullptr);
	agp_free_memory(user);
	KT_EXPECT(agp_generic_alloc_user(268435456, first_user_type) == nullptr);
	// Chipset types go to the driver, which has none.
	KT_EXPECT(agp_allocate_memory(b.bridge(), 1, 5) == nullptr);
	KT_EXPECT_EQ(atomic_read(&b.bridge()->current_memory_agp), 1);
}

KTEST(agp, page_arrays_come_from_the_heap_or_virtual_memory)
{
	struct agp_memory m = {};
	agp_alloc_page_array(8192, &m);
	KT_ASSERT(m.pages != nullptr);
	KT_EXPECT(!is_vmalloc_or_module_addr(m.pages));
	agp_free_page_array(&m);
	agp_alloc_page_array(8193, &m);
	KT_ASSERT(m.pages != nullptr);
	KT_EXPECT(is_vmalloc_or_module_addr(m.pages));
	agp_free_page_array(&m);
	KT_EXPECT(m.pages == nullptr);
}

KTEST(agp, gatt_creation_moves_down_the_size_table)
{
	// The first entry asks for more contiguous memory than the page
	// allocator ever gives; the next fits.
	static constexpr struct aper_size_info_16 sizes[] = {{65536, 16777216, 14, 0x123}, {4, 1024, 0, 0xF3F}};
	struct agp_bridge_driver d = generic_test_driver();
	d.aperture_sizes = sizes;
	d.num_aperture_sizes = 2;
	Options o;
	o.driver = &d;
	o.apsize = sizes[0].size_value;
	TestBridge b(o);
	KT_ASSERT(b.start());
	KT_EXPECT_EQ(b.bridge()->aperture_size_idx, 1);
	KT_EXPECT(b.bridge()->current_size == &sizes[1]);
	KT_EXPECT_EQ(agp_num_entries(), 1024);
	KT_EXPECT_EQ(b.host().config(BRIDGE_CAP + reg_aperture_size, 2), 0xF3Fu);
}

KTEST(agp, first_bridge_moves_on_when_freed_before_others)
{
	KT_ASSERT(list_empty(&agp_bridges));
	struct agp_bridge_data *first = agp_alloc_bridge();
	KT_ASSERT(first != nullptr);
	KT_EXPECT(agp_bridge == first);
	list_add(&first->list, &agp_bridges);
	struct agp_bridge_data *second = agp_alloc_bridge();
	KT_ASSERT(second != nullptr);
	KT_EXPECT(agp_bridge == first);
	list_add(&second->list, &agp_bridges);
	// The first goes while the second stays registered.
	list_del(&first->list);
	agp_put_bridge(first);
	KT_EXPECT(agp_bridge == second);
	list_del(&second->list);
	agp_put_bridge(second);
	KT_EXPECT(agp_bridge == nullptr);
}

KTEST(agp, acquire_is_exclusive)
{
	KT_EXPECT(agp_backend_acquire(nullptr) == nullptr); // no bridge
	TestBridge b;
	KT_ASSERT(b.start());
	struct agp_bridge_data *br = agp_backend_acquire(b.vga().dev());
	KT_EXPECT(br == b.bridge());
	KT_EXPECT(agp_backend_acquire(b.vga().dev()) == nullptr);
	agp_backend_release(br);
	agp_backend_release(nullptr);
	KT_EXPECT_EQ(atomic_read(&b.bridge()->agp_in_use), 0);
	br = agp_backend_acquire(nullptr);
	KT_EXPECT(br == b.bridge());
	agp_backend_release(br);
}

KTEST(agp, enable_negotiates_and_commands_every_agp_device)
{
	TestBridge b;
	KT_ASSERT(b.start());
	const int putting = ktest_log_count("putting AGP V3 device into 8x mode");
	agp_enable(b.bridge(), mode_3_0 | rate_2 | fast_writes | rq(31));
	// 8x, the card's queue of 16, fast writes, side-band addressing, on.
	const u32 want = (BRIDGE_STATUS & ~(queue_depth_mask | rate_1)) | rq(16) | agp_enable_bit;
	KT_EXPECT_EQ(b.host().config(BRIDGE_CAP + reg_command), want);
	KT_EXPECT_EQ(b.vga().config(VGA_CAP + reg_command), want);
	KT_EXPECT_EQ(ktest_log_count("putting AGP V3 device into 8x mode"), putting + 2);
	KT_EXPECT_EQ(b.bridge()->major_version, 3);
	KT_EXPECT_EQ(b.bridge()->minor_version, 5);
	// The isochronous set-up of the 3.5 bridge ran first: payload code 2
	// for both, and the card's 8 transactions per period.
	KT_EXPECT_EQ(b.host().config(BRIDGE_CAP + reg_isoch_command, 2), 2u << 6);
	KT_EXPECT_EQ(b.vga().config(VGA_CAP + reg_isoch_command, 2), (8u << 8) | (2u << 6));
	agp_enable(nullptr, 0); // nothing to enable
}

KTEST(agp, legacy_mode_bridge_falls_back_to_2x)
{
	Options o;
	o.bridge_status = rate_1 | rate_2 | rate_4 | fast_writes | (2u << 10) | rq(32);
	o.vga_header = 0x00200000;
	o.vga_status = rate_1 | rate_2 | rate_4 | fast_writes | rq(16);
	TestBridge b(o);
	KT_ASSERT(b.start());
	const int legacy = ktest_log_count("bridge is in legacy mode, falling back to 2.x");
	agp_enable(b.bridge(), rate_4 | fast_writes | rq(31));
	const u32 want = rate_4 | fast_writes | rq(16) | agp_enable_bit;
	KT_EXPECT_EQ(b.host().config(BRIDGE_CAP + reg_command), want);
	KT_EXPECT_EQ(b.vga().config(VGA_CAP + reg_command), want);
	KT_EXPECT(b.host().config(BRIDGE_CAP + reg_control) & ctrl_legacy_mode);
	KT_EXPECT_EQ(ktest_log_count("bridge is in legacy mode, falling back to 2.x"), legacy + 1);
}

KTEST(agp, no_agp_card_means_nothing_enabled)
{
	Options o;
	o.with_vga = false;
	TestBridge b(o);
	KT_ASSERT(b.start());
	const int none = ktest_log_count("Couldn't find an AGP VGA controller.");
	KT_EXPECT_EQ(agp_collect_device_status(b.bridge(), rate_2, BRIDGE_STATUS), 0u);
	agp_enable(b.bridge(), mode_3_0 | rate_2);
	KT_EXPECT_EQ(b.host().config(BRIDGE_CAP + reg_command), 0u);
	KT_EXPECT_EQ(ktest_log_count("Couldn't find an AGP VGA controller."), none + 2);
}

KTEST(agp, isochronous_set_up_and_its_fall_back)
{
	struct Case {
		const char *name;
		u32 bridge_status, vga_header, vga_status, vga_isoch;
		int want;
		u32 vga_queue;	 // command bits 24-31 afterwards
		u32 vga_isoch_cmd; // isochronous command afterwards
	} cases[] = {
		// Bandwidth 10 of 32, payload code 2: N = 10 / 3 plus the 5 left;
		// the whole queue of 32 goes to the one card.
		{"shared", BRIDGE_STATUS, 0x00300000, VGA_STATUS, VGA_ISOCH, 0, 32, (8u << 8) | (2u << 6)},
		// Bandwidth 40 above the bridge's 32: the plain queue split.
		{"too much bandwidth", BRIDGE_STATUS, 0x00300000, VGA_STATUS, (40u << 16) | (2u << 6), -ENODEV, 32, 0},
		// 30 / 2 = 15 transactions above the bridge's 8.
		{"too many transactions", BRIDGE_STATUS, 0x00300000, VGA_STATUS, 30u << 16, -ENODEV, 32, 0},
		// No fall-back for a device that cannot do isochronous transfers.
		{"AGP 2.0 card", BRIDGE_STATUS, 0x00200000, VGA_STATUS, VGA_ISOCH, -ENODEV, 0, 0},
		{"card not in 3.0 mode", BRIDGE_STATUS, 0x00300000, VGA_STATUS & ~mode_3_0, VGA_ISOCH, -ENODEV, 0, 0},
		{"bridge without isochrony", BRIDGE_STATUS & ~isoch_support, 0x00300000, VGA_STATUS, VGA_ISOCH,
		 -ENODEV, 0, 0},
	};
	for (const Case &c : cases) {
		Options o;
		o.bridge_status = c.bridge_status;
		o.vga_header = c.vga_header;
		o.vga_status = c.vga_status;
		o.vga_isoch = c.vga_isoch;
		TestBridge b(o);
		KT_ASSERT(b.ready());
		KT_EXPECT_EQ(agp_3_5_enable(b.bridge()), c.want);
		KT_EXPECT_EQ(queue_depth(b.vga().config(VGA_CAP + reg_command)), c.vga_queue);
		KT_EXPECT_EQ(b.vga().config(VGA_CAP + reg_isoch_command, 2), c.vga_isoch_cmd);
	}
}

// Run by the boot with "agp=off": no bridge can be added then.
KTEST_MANUAL(agp, bridge_refused_after_off_at_boot)
{
	KT_ASSERT_EQ(agp_off, 1);
	TestBridge b;
	KT_ASSERT(b.ready());
	KT_EXPECT_EQ(b.add(), -ENODEV);
	KT_EXPECT(agp_bridge == nullptr);
}

KTEST(agp, taken_device_minor_fails_the_first_bridge)
{
	static const struct file_operations no_fops = {};
	struct miscdevice squatter = {};
	squatter.minor = AGPGART_MINOR;
	squatter.name = "agp-squatter";
	squatter.fops = &no_fops;
	KT_ASSERT_EQ(misc_register(&squatter), 0);
	struct Deregister {
		struct miscdevice *m;
		~Deregister() { misc_deregister(m); }
	} deregister{&squatter};

	TestBridge b;
	KT_ASSERT(b.ready());
	const int minor = ktest_log_count("agpgart: unable to get minor: 175");
	const int front = ktest_log_count("agp_frontend_initialize() failed");
	KT_EXPECT_EQ(b.add(), -EIO);
	KT_EXPECT_EQ(ktest_log_count("agpgart: unable to get minor: 175"), minor + 1);
	KT_EXPECT_EQ(ktest_log_count("agp_frontend_initialize() failed"), front + 1);
	KT_EXPECT(agp_bridge == nullptr);
	KT_EXPECT(agp_gatt_table == nullptr);
	KT_EXPECT(list_empty(&agp_bridges));
}
