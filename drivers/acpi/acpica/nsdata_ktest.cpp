// In-kernel tests of the data attached to namespace nodes, with more nodes
// than the attached lists so that several nodes share one: each finds its
// own data, a detach takes only its own, and a node that goes tells each
// of its handlers once, in the order they were attached.
#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <acpi/aml_ktest_block.h>
#include <varno/ktest.h>
#include <varno/string.h>

namespace {

constexpr unsigned device_count = 100;

// What each node's handlers were told when it went, one decimal digit per
// call in the order of the calls: 1 from the first, 2 from the second.
constinit u32 dropped[device_count] = {};

void first_handler(acpi_handle, void *data)
{
	auto *told = static_cast<u32 *>(data);
	*told = *told * 10 + 1;
}

void second_handler(acpi_handle, void *data)
{
	auto *told = static_cast<u32 *>(data);
	*told = *told * 10 + 2;
}

void device_path(unsigned i, char out[11])
{
	memcpy(out, "\\AMLD.D", 7);
	out[7] = static_cast<char>('0' + i / 100);
	out[8] = static_cast<char>('0' + i / 10 % 10);
	out[9] = static_cast<char>('0' + i % 10);
	out[10] = '\0';
}

} // namespace

KTEST(acpi_aml, data_attached_to_many_nodes_stays_with_each_node)
{
	memset(dropped, 0, sizeof(dropped));
	acpi_handle handles[device_count] = {};
	{
		aml::TestBlock block("\\AMLD", 4096);
		KT_ASSERT(block.ready());
		aml::Builder &b = block.b();
		b.table("SSDT", "AMLTEST");
		b.device("\\AMLD", [&] {
			for (unsigned i = 0; i < device_count; i++) {
				char path[11];
				device_path(i, path);
				b.device(path + 6, [] {});
			}
		});
		KT_ASSERT_EQ(block.load(), AE_OK);

		for (unsigned i = 0; i < device_count; i++) {
			char path[11];
			device_path(i, path);
			KT_ASSERT_EQ(acpi_get_handle(nullptr, path, &handles[i]), AE_OK);
			KT_ASSERT_EQ(acpi_attach_data(handles[i], first_handler, &dropped[i]), AE_OK);
			KT_EXPECT_EQ(acpi_attach_data(handles[i], first_handler, &dropped[i]), AE_ALREADY_EXISTS);
			if (i % 2 == 0)
				KT_ASSERT_EQ(acpi_attach_data(handles[i], second_handler, &dropped[i]), AE_OK);
		}
		for (unsigned i = 0; i < device_count; i++) {
			void *data = nullptr;
			KT_ASSERT_EQ(acpi_get_data(handles[i], first_handler, &data), AE_OK);
			KT_EXPECT(data == &dropped[i]);
			KT_EXPECT_EQ(acpi_get_data(handles[i], second_handler, &data),
				     i % 2 == 0 ? AE_OK : AE_NOT_FOUND);
		}

		// A detach takes its node's datum alone.
		KT_ASSERT_EQ(acpi_detach_data(handles[0], first_handler), AE_OK);
		KT_EXPECT_EQ(acpi_detach_data(handles[0], first_handler), AE_NOT_FOUND);
		void *data = nullptr;
		KT_EXPECT_EQ(acpi_get_data(handles[0], first_handler, &data), AE_NOT_FOUND);
		KT_EXPECT_EQ(acpi_get_data(handles[0], second_handler, &data), AE_OK);
		for (unsigned i = 1; i < device_count; i++) {
			KT_ASSERT_EQ(acpi_get_data(handles[i], first_handler, &data), AE_OK);
			KT_EXPECT(data == &dropped[i]);
		}
		for (unsigned i = 0; i < device_count; i++)
			KT_EXPECT_EQ(dropped[i], 0u);
	}

	// The block is gone: every handler still attached was told, once, the
	// first attached first.
	for (unsigned i = 0; i < device_count; i++)
		KT_EXPECT_EQ(dropped[i], i == 0 ? 2u : i % 2 == 0 ? 12u : 1u);
}
