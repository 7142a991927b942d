// In-kernel tests of acpi_get_object_info: it holds the namespace lock
// across all the names it evaluates, and a wait inside one of them (a
// _STA that sleeps until told) still lets the lock go, so another task
// can evaluate objects meanwhile.
#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <acpi/aml_ktest_block.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/timer.h>

namespace {

using aml::integer_of;
using aml::Local;

struct info_reader {
	acpi_handle device;
	acpi_status status;
	u32 current_status;
	struct completion done;
};

int read_info(void *data)
{
	auto *r = static_cast<info_reader *>(data);
	struct acpi_device_info *info = nullptr;
	r->status = acpi_get_object_info(r->device, &info);
	if (ACPI_SUCCESS(r->status)) {
		r->current_status = info->current_status;
		kfree(info);
	}
	complete(&r->done);
	return 0;
}

} // namespace

KTEST(acpi_aml, object_info_lets_the_namespace_go_while_its_status_method_waits)
{
	aml::TestBlock block("\\AMLW");
	KT_ASSERT(block.ready());
	aml::Builder &b = block.b();
	b.table("SSDT", "AMLTEST");
	b.device("\\AMLW", [&] {
		b.name("_HID", aml::EisaId{"PNP0C02"});
		b.name("INSD", 0);
		b.name("GOGO", 0);
		// Says it is inside, then sleeps a millisecond at a time until
		// told to go on (present) or until 5000 turns have passed (absent).
		b.method("_STA", 0, false, [&] {
			b.store(1, "INSD");
			b.store(0, Local{0});
			b.while_([&] { b.land([&] { b.lequal("GOGO", 0); }, [&] { b.lless(Local{0}, 5000); }); },
				 [&] {
					 b.increment(Local{0});
					 b.sleep(1);
				 });
			b.if_([&] { b.lequal("GOGO", 0); }, [&] { b.ret(0); });
			b.ret(0x0f);
		});
		b.method("TOGO", 0, false, [&] { b.store(1, "GOGO"); });
	});
	KT_ASSERT_EQ(block.load(), AE_OK);

	info_reader r{};
	init_completion(&r.done);
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\AMLW", &r.device), AE_OK);
	struct task_struct *t = kthread_run(read_info, &r, "ktest-objinfo");
	KT_ASSERT(!IS_ERR(t));
	// Each reading takes the namespace lock: while the reader's _STA
	// sleeps it must be free.
	while (integer_of("\\AMLW.INSD") != 1 && !completion_done(&r.done))
		msleep(1);
	KT_EXPECT(!completion_done(&r.done));
	KT_EXPECT_EQ(acpi_evaluate_object(nullptr, "\\AMLW.TOGO", nullptr, nullptr), AE_OK);
	wait_for_completion(&r.done);
	KT_EXPECT_EQ(r.status, AE_OK);
	// Told to go on before its turns ran out.
	KT_EXPECT_EQ(r.current_status, 0x0fu);
}
