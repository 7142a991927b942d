// System sleep on the machine's own tables and on definition blocks the
// tests load: the states found, _TTS, the refusal of states the platform
// cannot enter, and NVS pages by state.
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <acpi/sleep.h>
#include <asm/acpi_sleep.h>
#include <asm/acpi_wakeup_rules.h>
#include <asm/realmode.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/reboot.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/suspend.h>

namespace {

// A definition block of the test's, loaded for the test's duration.
struct TestTable {
	u8 *buffer = nullptr;
	acpi_handle anchor = nullptr;
	bool loaded = false;

	template <typename F>
	bool load(const char *anchor_path, F &&body)
	{
		buffer = static_cast<u8 *>(kzalloc(4096, GFP_KERNEL));
		if (!buffer)
			return false;
		aml::Builder b(buffer, 4096);
		b.table("SSDT", "VRNSLEEP");
		body(b);
		if (!b.finish())
			return false;
		if (ACPI_FAILURE(acpi_load_table(reinterpret_cast<struct acpi_table_header *>(buffer))))
			return false;
		loaded = true;
		return ACPI_SUCCESS(acpi_get_handle(nullptr, anchor_path, &anchor));
	}
	~TestTable()
	{
		if (loaded && anchor)
			acpi_unload_parent_table(anchor);
		if (!loaded)
			kfree(buffer);
	}
};

u64 integer_at(const char *path)
{
	unsigned long long value = ~0ull;
	if (ACPI_FAILURE(acpi_evaluate_integer(nullptr, path, nullptr, &value)))
		return ~0ull;
	return value;
}

} // namespace

KTEST(acpi_sleep, states_follow_the_firmware_sleep_objects)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	KT_EXPECT(acpi_sleep_state_offered(0));
	for (u32 state = 1; state <= 5; state++) {
		if (state == 2 || state == 4)
			continue;
		u8 a, b;
		const bool defined = ACPI_SUCCESS(acpi_get_sleep_type_data(static_cast<u8>(state), &a, &b));
		KT_EXPECT_EQ(acpi_sleep_state_offered(state), defined);
	}
	if (acpi_sleep_state_offered(5))
		KT_EXPECT(pm_power_off == acpi_power_off);
	// Only the states found are valid for a suspend.
	const struct platform_suspend_ops *ops = acpi_sleep_suspend_ops();
	KT_ASSERT(ops && ops->valid);
	KT_EXPECT_EQ(ops->valid(PM_SUSPEND_MEM) != 0, acpi_sleep_state_offered(3));
	KT_EXPECT_EQ(ops->valid(PM_SUSPEND_STANDBY) != 0, acpi_sleep_state_offered(1));
	KT_EXPECT(!ops->valid(PM_SUSPEND_MAX));
	KT_EXPECT(!ops->valid(PM_SUSPEND_FREEZE));
	KT_EXPECT_EQ(valid_state(PM_SUSPEND_MEM), acpi_sleep_state_offered(3));
}

KTEST(acpi_sleep, unsupported_state_is_refused_at_begin)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	if (acpi_sleep_state_offered(1))
		KT_SKIP("the firmware offers S1");
	const struct platform_suspend_ops *ops = acpi_sleep_suspend_ops();
	KT_ASSERT(ops && ops->begin);
	KT_EXPECT_EQ(ops->begin(PM_SUSPEND_STANDBY), -ENOSYS);
	KT_EXPECT_EQ(acpi_target_system_state(), 0u);
	KT_EXPECT_EQ(suspend_nvs_copy_count(), 0u);
	// pm_suspend refuses it before anything is frozen.
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_STANDBY), -EINVAL);
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_ON), -EINVAL);
	KT_EXPECT_EQ(acpi_suspend(2), -EINVAL);
}

// The waking vector taken away for a scope, as on a machine whose
// real-mode wake-up code could not be placed.
class NoWakingVector {
public:
	NoWakingVector() : saved_(wakeup_start) { wakeup_start = 0; }
	~NoWakingVector() { wakeup_start = saved_; }
	NoWakingVector(const NoWakingVector &) = delete;
	NoWakingVector &operator=(const NoWakingVector &) = delete;

private:
	unsigned long saved_;
};

KTEST(acpi_sleep, suspend_to_ram_stops_without_a_waking_vector)
{
	NoWakingVector no_vector;
	if (!acpi_sleep_state_offered(3))
		KT_SKIP("the firmware offers no S3");
	const struct platform_suspend_ops *ops = acpi_sleep_suspend_ops();
	KT_ASSERT(ops && ops->begin && ops->end);
	if (ops->recover)
		KT_SKIP("the old ordering prepares the firmware at begin");
	KT_ASSERT_EQ(ops->begin(PM_SUSPEND_MEM), 0);
	KT_EXPECT_EQ(acpi_target_system_state(), 3u);
	// Without real-mode wake-up code the firmware preparation refuses,
	// and the target goes back to S0.
	KT_ASSERT(ops->prepare_late);
	KT_EXPECT_EQ(ops->prepare_late(), -EFAULT);
	KT_EXPECT_EQ(acpi_target_system_state(), 0u);
	ops->end();
	KT_EXPECT_EQ(acpi_target_system_state(), 0u);
	KT_EXPECT_EQ(suspend_nvs_copy_count(), 0u);
	// The scan lock was given back.
	acpi_scan_lock_acquire();
	acpi_scan_lock_release();
}

// Booted from QEMU's -kernel image at the usual address, the kernel lies
// where the wake-up reset writes that image back: the low-level entry
// refuses before the machine sleeps instead of waking to a kernel
// overwritten in place.
KTEST(acpi_sleep, suspend_to_ram_is_refused_where_the_wake_rewrites_the_kernel)
{
	if (boot_params.hdr.type_of_loader != 0xff)
		KT_SKIP("not booted through the boot shim");
	const u64 start = __pa_symbol(_text);
	if (start >= acpi_wakeup_rules::boot_image_end(__pa_symbol(__bss_start) - start))
		KT_SKIP("the kernel lies above the boot image");
	if (!real_mode_header)
		KT_SKIP("no real-mode wake-up code");
	KT_EXPECT(!acpi_wakeup_keeps_kernel());
	KT_EXPECT_EQ(x86_acpi_suspend_lowlevel(), -EPERM);
}

KTEST(acpi_sleep, old_ordering_prepares_the_firmware_at_begin)
{
	NoWakingVector no_vector;
	if (!acpi_sleep_state_offered(3))
		KT_SKIP("the firmware offers no S3");
	const struct platform_suspend_ops *ops = acpi_sleep_suspend_ops();
	KT_ASSERT(ops && ops->begin);
	if (!ops->recover)
		KT_SKIP("the new ordering is in use");
	KT_EXPECT_EQ(ops->begin(PM_SUSPEND_MEM), -EFAULT);
	KT_EXPECT_EQ(acpi_target_system_state(), 0u);
	KT_EXPECT_EQ(suspend_nvs_copy_count(), 0u);
	// Nothing is held after the failed begin.
	acpi_scan_lock_acquire();
	acpi_scan_lock_release();
}

KTEST(acpi_sleep, nvs_pages_by_state)
{
	if (!acpi_sleep_state_offered(3))
		KT_SKIP("the firmware offers no S3");
	if (acpi_sleep_suspend_ops()->recover)
		KT_SKIP("the old ordering's begin stops for want of wake-up code");
	// A range of 6 KiB from 2 KiB before a page boundary, in a buffer of
	// the test's: two pieces.
	void *area = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, 1));
	KT_ASSERT(area);
	const u64 start = __pa(area) + 2048;
	const unsigned int pieces = suspend_nvs_piece_count();
	KT_ASSERT_EQ(acpi_nvs_register(start, 6144), 0);
	KT_EXPECT_EQ(suspend_nvs_piece_count(), pieces + 2);
	const struct platform_suspend_ops *ops = acpi_sleep_suspend_ops();
	KT_ASSERT(ops && ops->begin && ops->end);
	KT_ASSERT_EQ(ops->begin(PM_SUSPEND_MEM), 0);
	KT_EXPECT_EQ(suspend_nvs_copy_count(), pieces + 2);
	ops->end();
	suspend_nvs_free();
	KT_EXPECT_EQ(suspend_nvs_copy_count(), 0u);
	// With "nonvs_s3", suspend to RAM allocates none.
	acpi_nvs_nosave_s3();
	KT_ASSERT_EQ(ops->begin(PM_SUSPEND_MEM), 0);
	KT_EXPECT_EQ(suspend_nvs_copy_count(), 0u);
	ops->end();
	acpi_nvs_nosave_s3_clear();
	// Memory that cannot be mapped for the copy (here the test's own RAM,
	// which the firmware-mapping services refuse) stops the save and
	// frees every copy.
	KT_ASSERT_EQ(suspend_nvs_alloc(), 0);
	KT_EXPECT_EQ(suspend_nvs_copy_count(), pieces + 2);
	KT_EXPECT_EQ(suspend_nvs_save(), -ENOMEM);
	KT_EXPECT_EQ(suspend_nvs_copy_count(), 0u);
	KT_EXPECT_EQ(acpi_nvs_unregister(start, 6144), 0);
	KT_EXPECT_EQ(suspend_nvs_piece_count(), pieces);
	free_pages(reinterpret_cast<unsigned long>(area), 1);
}

KTEST(acpi_sleep, tts_is_told_the_state)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	acpi_handle existing;
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_TTS", &existing)))
		KT_SKIP("the firmware has a _TTS of its own");
	TestTable table;
	KT_ASSERT(table.load("\\KTTS", [](aml::Builder &b) {
		b.name("\\KTTS", 0xff);
		b.method("\\_TTS", 1, false, [&] { b.store(aml::Arg{0}, "\\KTTS"); });
	}));
	acpi_sleep_tts_switch(4);
	KT_EXPECT_EQ(integer_at("\\KTTS"), 4u);
	acpi_sleep_tts_switch(0);
	KT_EXPECT_EQ(integer_at("\\KTTS"), 0u);
}
