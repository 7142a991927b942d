// The names of the ACPI status codes, for messages.
#include <acpi/acpixf.h>
#include <acpi/actbl.h>

namespace {

struct status_name {
	acpi_status status;
	const char *name;
};

constexpr status_name status_names[] = {
	{AE_OK, "AE_OK"},
	{AE_ERROR, "AE_ERROR"},
	{AE_NO_ACPI_TABLES, "AE_NO_ACPI_TABLES"},
	{AE_NO_MEMORY, "AE_NO_MEMORY"},
	{AE_NOT_FOUND, "AE_NOT_FOUND"},
	{AE_NOT_EXIST, "AE_NOT_EXIST"},
	{AE_ALREADY_EXISTS, "AE_ALREADY_EXISTS"},
	{AE_BUFFER_OVERFLOW, "AE_BUFFER_OVERFLOW"},
	{AE_TYPE, "AE_TYPE"},
	{AE_SUPPORT, "AE_SUPPORT"},
	{AE_LIMIT, "AE_LIMIT"},
	{AE_TIME, "AE_TIME"},
	{AE_NOT_ACQUIRED, "AE_NOT_ACQUIRED"},
	{AE_ALREADY_ACQUIRED, "AE_ALREADY_ACQUIRED"},
	{AE_NULL_ENTRY, "AE_NULL_ENTRY"},
	{AE_BAD_PARAMETER, "AE_BAD_PARAMETER"},
	{AE_BAD_ADDRESS, "AE_BAD_ADDRESS"},
	{AE_BAD_SIGNATURE, "AE_BAD_SIGNATURE"},
	{AE_BAD_HEADER, "AE_BAD_HEADER"},
	{AE_BAD_CHECKSUM, "AE_BAD_CHECKSUM"},
	{AE_INVALID_TABLE_LENGTH, "AE_INVALID_TABLE_LENGTH"},
	{AE_BAD_DATA, "AE_BAD_DATA"},
	{AE_AML_BAD_RESOURCE_LENGTH, "AE_AML_BAD_RESOURCE_LENGTH"},
	{AE_CTRL_TERMINATE, "AE_CTRL_TERMINATE"},
	{AE_CTRL_SKIP, "AE_CTRL_SKIP"},
};

} // namespace

extern "C" const char *acpi_format_exception(acpi_status status)
{
	for (const auto &n : status_names)
		if (n.status == status)
			return n.name;
	return "UNKNOWN_STATUS_CODE";
}
