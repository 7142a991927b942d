// The soft-off package reader on hand-assembled AML: the shapes QEMU's
// machines and other firmware use, and damaged or truncated encodings.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kapi.h"
#include <acpi/sleep_package.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> list)
{
	Bytes b;
	for (int v : list)
		b.push_back(static_cast<std::uint8_t>(v));
	return b;
}

Bytes cat(const Bytes &a, const Bytes &b)
{
	Bytes r = a;
	r.insert(r.end(), b.begin(), b.end());
	return r;
}

// NameOp "_S5_"
const Bytes name_s5 = bytes({0x08, '_', 'S', '5', '_'});

struct Case {
	const char *what;
	Bytes aml;
	int result;
	int typ_a, typ_b;
};

} // namespace

TEST(AcpiSleepPackage, DecodesTheShapesFirmwareUses)
{
	// Some unrelated code first, so that the search has to skip it.
	const Bytes preamble = bytes({0x10, 0x05, '\\', '_', 'S', 'B', '_', 0x5b, 0x80, 'P', 'M', 'I', 'O', 0x01});
	const std::vector<Case> cases = {
		{"zero and zero (package of four)",
		 cat(name_s5, bytes({0x12, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00})), 0, 0, 0},
		{"byte constants",
		 cat(name_s5, bytes({0x12, 0x08, 0x04, 0x0a, 0x05, 0x0a, 0x07, 0x00, 0x00})), 0, 5, 7},
		{"one and word constant",
		 cat(name_s5, bytes({0x12, 0x06, 0x02, 0x01, 0x0b, 0x02, 0x00})), 0, 1, 2},
		{"dword and qword constants cut to three bits",
		 cat(name_s5, bytes({0x12, 0x10, 0x02, 0x0c, 0x0d, 0, 0, 0, 0x0e, 0x0e, 0, 0, 0, 0, 0, 0, 0})), 0, 5, 6},
		{"root prefix before the name",
		 cat(bytes({0x08, '\\', '_', 'S', '5', '_'}), bytes({0x12, 0x05, 0x02, 0x0a, 0x03, 0x00})), 0, 3, 0},
		{"two-byte package length",
		 cat(name_s5, bytes({0x12, 0x40, 0x00, 0x02, 0x0a, 0x04, 0x0a, 0x04})), -EINVAL, 0, 0},
		{"two-byte package length that fits",
		 cat(cat(name_s5, bytes({0x12, 0x47, 0x00, 0x02, 0x0a, 0x04, 0x0a, 0x04})), Bytes(64, 0)), 0, 4, 4},
		{"after other code",
		 cat(preamble, cat(name_s5, bytes({0x12, 0x06, 0x04, 0x0a, 0x02, 0x00, 0x00, 0x00}))), 0, 2, 0},
		{"no such name", preamble, -ENOENT, 0, 0},
		{"name used without NameOp (a reference in code)",
		 bytes({0x70, '_', 'S', '5', '_', 0x60}), -ENOENT, 0, 0},
		{"name declaring something else than a package",
		 cat(name_s5, bytes({0x0a, 0x05})), -ENOENT, 0, 0},
		{"package cut off by the end of the table", cat(name_s5, bytes({0x12, 0x06, 0x04, 0x00})), -EINVAL, 0, 0},
		{"package length beyond the bytes", cat(name_s5, bytes({0x12, 0x3f, 0x02, 0x00, 0x00})), -EINVAL, 0, 0},
		{"integer running past the package length",
		 cat(name_s5, bytes({0x12, 0x04, 0x02, 0x00, 0x0c, 0x01, 0x02, 0x03, 0x04})), -EINVAL, 0, 0},
		{"one element only", cat(name_s5, bytes({0x12, 0x03, 0x01, 0x00})), -EINVAL, 0, 0},
		{"element that is not an integer constant",
		 cat(name_s5, bytes({0x12, 0x06, 0x02, 0x0d, 'a', 0x00, 0x00})), -EINVAL, 0, 0},
		{"PackageOp as the last byte", cat(name_s5, bytes({0x12})), -EINVAL, 0, 0},
		{"name at the very end", name_s5, -ENOENT, 0, 0},
		{"a damaged copy, then a good one",
		 cat(cat(name_s5, bytes({0x12, 0x02, 0x02})), cat(name_s5, bytes({0x12, 0x04, 0x02, 0x01, 0x01}))), 0, 1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// An exact-size copy, so that a read past the end is caught.
		std::vector<std::uint8_t> *copy = new std::vector<std::uint8_t>(c.aml);
		struct acpi_sleep_type type = {0xff, 0xff};
		int r = acpi_find_sleep_package(copy->empty() ? nullptr : copy->data(), copy->size(), "_S5_", &type);
		EXPECT_EQ(r, c.result);
		if (r == 0) {
			EXPECT_EQ(type.typ_a, c.typ_a);
			EXPECT_EQ(type.typ_b, c.typ_b);
		}
		delete copy;
	}
}

TEST(AcpiSleepPackage, EmptyOrMissingInput)
{
	struct acpi_sleep_type type = {};
	EXPECT_EQ(acpi_find_sleep_package(nullptr, 0, "_S5_", &type), -ENOENT);
	std::uint8_t three[3] = {'_', 'S', '5'};
	EXPECT_EQ(acpi_find_sleep_package(three, sizeof(three), "_S5_", &type), -ENOENT);
}
