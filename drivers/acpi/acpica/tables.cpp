// The ACPI table manager: root pointer search, the root table directory,
// the canonical FADT, and table look-up by signature.
//
// Everything here runs before any allocator, through early mappings that
// each function releases before it returns (except the table handed to a
// caller, which the caller releases). A table is only ever read within the
// length its own header gives, and that length is mapped whole before the
// body is read.
#include <acpi/acpixf.h>
#include <varno/acpi.h>
#include <varno/ctype.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
struct acpi_table_fadt acpi_gbl_FADT;
bool acpi_gbl_verify_table_checksum;
bool acpi_gbl_do_not_use_xsdt;
}

namespace {

// The directory handed over by acpi_initialize_tables. Start-up data of
// one processor: no lock.
constinit struct acpi_table_desc *root_tables = nullptr;
constinit u32 root_count = 0;
constinit u32 root_max = 0;

// The early mapping windows are 64 pages; no table may be longer than what
// one window maps from any page offset.
constexpr u32 max_table_length = 63 * 4096;

// BIOS areas searched for the root pointer.
constexpr acpi_physical_address ebda_pointer = 0x40e;
constexpr acpi_size ebda_window = 1024;
constexpr acpi_physical_address bios_area_start = 0xe0000;
constexpr acpi_size bios_area_size = 0x20000;

bool is_signature(const char *have, const char *want, size_t n)
{
	return memcmp(have, want, n) == 0;
}

// Printable copy of a firmware name field, for the log.
void printable(char *out, const char *in, size_t n)
{
	for (size_t i = 0; i < n; i++)
		out[i] = (isprint(static_cast<unsigned char>(in[i])) ? in[i] : '?');
	out[n] = '\0';
}

void print_table_header(acpi_physical_address address, const struct acpi_table_header *h)
{
	char sig[5], oem[7], oem_table[9], compiler[5];
	printable(sig, h->signature, 4);
	if (is_signature(h->signature, ACPI_SIG_FACS, 4)) {
		printk(KERN_INFO "ACPI: %-4s 0x%016llx %06X\n", sig,
		       static_cast<unsigned long long>(address), h->length);
		return;
	}
	printable(oem, h->oem_id, 6);
	printable(oem_table, h->oem_table_id, 8);
	printable(compiler, h->asl_compiler_id, 4);
	printk(KERN_INFO "ACPI: %-4s 0x%016llx %06X (v%02d %-6s %-8s %08X %-4s %08X)\n", sig,
	       static_cast<unsigned long long>(address), h->length, h->revision, oem, oem_table,
	       h->oem_revision, compiler, h->asl_compiler_revision);
}

// The root pointer's eight signature bytes, compared as one word: the scan
// asks at every 16-byte step of the firmware areas.
bool is_rsdp_signature(const char *have)
{
	static_assert(sizeof(ACPI_SIG_RSDP) - 1 == sizeof(u64));
	u64 word, want;
	__builtin_memcpy(&word, have, sizeof(word));
	__builtin_memcpy(&want, ACPI_SIG_RSDP, sizeof(want));
	return word == want;
}

bool rsdp_valid(const struct acpi_table_rsdp *rsdp, acpi_size room)
{
	if (room < ACPI_RSDP_CHECKSUM_LENGTH || !is_rsdp_signature(rsdp->signature))
		return false;
	const u8 *bytes = reinterpret_cast<const u8 *>(rsdp);
	if (acpi_tb_checksum(bytes, ACPI_RSDP_CHECKSUM_LENGTH) != 0)
		return false;
	if (rsdp->revision >= 2) {
		// The extended checksum covers the whole structure, which must
		// lie within what is mapped.
		if (room < ACPI_RSDP_XCHECKSUM_LENGTH)
			return false;
		if (acpi_tb_checksum(bytes, ACPI_RSDP_XCHECKSUM_LENGTH) != 0)
			return false;
	}
	return true;
}

// First valid root pointer in [phys, phys + size), on a 16-byte boundary.
bool scan_memory_for_rsdp(acpi_physical_address phys, acpi_size size, acpi_physical_address *found)
{
	auto *area = static_cast<const u8 *>(acpi_os_map_memory(phys, size));
	if (!area)
		return false;
	bool ok = false;
	for (acpi_size off = 0; off + ACPI_RSDP_CHECKSUM_LENGTH <= size; off += 16) {
		if (rsdp_valid(reinterpret_cast<const struct acpi_table_rsdp *>(area + off), size - off)) {
			*found = phys + off;
			ok = true;
			break;
		}
	}
	early_acpi_os_unmap_memory(const_cast<u8 *>(area), size);
	return ok;
}

// Reads the header at address and checks its length; fills the entry.
bool read_table_header(acpi_physical_address address, struct acpi_table_header *out)
{
	if (!address)
		return false;
	auto *h = static_cast<struct acpi_table_header *>(
		acpi_os_map_memory(address, sizeof(struct acpi_table_header)));
	if (!h) {
		printk(KERN_WARNING "ACPI: Could not map table header at 0x%016llx\n",
		       static_cast<unsigned long long>(address));
		return false;
	}
	*out = *h;
	early_acpi_os_unmap_memory(h, sizeof(*h));
	return true;
}

bool length_ok(acpi_physical_address address, const struct acpi_table_header *h, u32 minimum)
{
	if (h->length >= minimum && h->length <= max_table_length)
		return true;
	char sig[5];
	printable(sig, h->signature, 4);
	printk(KERN_WARNING "ACPI: Invalid table length 0x%X in [%s] at 0x%016llx, table ignored\n",
	       h->length, sig, static_cast<unsigned long long>(address));
	return false;
}

// Maps a whole table after checking its header; null when unusable.
struct acpi_table_header *map_whole_table(acpi_physical_address address, u32 *length)
{
	struct acpi_table_header h;
	if (!read_table_header(address, &h))
		return nullptr;
	// The FACS has no table header, but its global lock and waking
	// vectors are read from the 64 bytes every FACS has.
	u32 minimum = is_signature(h.signature, ACPI_SIG_FACS, 4) ? sizeof(struct acpi_table_facs) : sizeof(h);
	if (!length_ok(address, &h, minimum))
		return nullptr;
	auto *t = static_cast<struct acpi_table_header *>(acpi_os_map_memory(address, h.length));
	if (!t)
		return nullptr;
	// The firmware could change the length between the two mappings; only
	// what was checked is used.
	*length = h.length;
	return t;
}

bool checksum_ok(const struct acpi_table_header *t, u32 length)
{
	if (is_signature(t->signature, ACPI_SIG_FACS, 4))
		return true; // the FACS has no checksum
	u8 sum = acpi_tb_checksum(reinterpret_cast<const u8 *>(t), length);
	if (sum == 0)
		return true;
	char sig[5];
	printable(sig, t->signature, 4);
	printk(KERN_WARNING "ACPI: Incorrect checksum in table [%s] - 0x%02X, should be 0x%02X\n", sig,
	       t->checksum, static_cast<u8>(t->checksum - sum));
	return false;
}

// Adds a table to the directory after checking it; reports it.
void install_table(acpi_physical_address address, const char *expected)
{
	u32 length;
	struct acpi_table_header *t = map_whole_table(address, &length);
	if (!t)
		return;
	if (expected && !is_signature(t->signature, expected, 4)) {
		char sig[5];
		printable(sig, t->signature, 4);
		printk(KERN_WARNING "ACPI: Table at 0x%016llx is [%s], expected [%s]; ignored\n",
		       static_cast<unsigned long long>(address), sig, expected);
		early_acpi_os_unmap_memory(t, length);
		return;
	}
	bool good = checksum_ok(t, length);
	if (good || !acpi_gbl_verify_table_checksum) {
		if (root_count >= root_max) {
			printk(KERN_WARNING "ACPI: Too many tables, [%.4s] ignored\n", t->signature);
		} else {
			struct acpi_table_desc *d = &root_tables[root_count++];
			d->address = address;
			d->pointer = nullptr;
			d->length = length;
			memcpy(d->signature, t->signature, ACPI_NAME_SIZE);
			d->flags = ACPI_TABLE_ORIGIN_MAPPED;
			print_table_header(address, t);
		}
	}
	early_acpi_os_unmap_memory(t, length);
}

// The 32-bit legacy register block as a generic address, when the
// extended one is empty.
void fill_gas(struct acpi_generic_address *gas, u32 legacy, u8 length_bytes)
{
	if (gas->address || !legacy || !length_bytes)
		return;
	gas->space_id = ACPI_ADR_SPACE_SYSTEM_IO;
	gas->bit_width = static_cast<u8>(length_bytes * 8);
	gas->bit_offset = 0;
	gas->access_width = 0;
	gas->address = legacy;
}

// Copies the FADT into the canonical record and installs the DSDT and
// FACS it points to.
void install_fadt(acpi_physical_address address)
{
	u32 length;
	struct acpi_table_header *t = map_whole_table(address, &length);
	if (!t)
		return;
	if (!is_signature(t->signature, ACPI_SIG_FADT, 4) || !checksum_ok(t, length) ||
	    length < ACPI_FADT_V1_SIZE) {
		if (length < ACPI_FADT_V1_SIZE)
			printk(KERN_WARNING "ACPI: FADT too short (0x%X bytes), ignored\n", length);
		early_acpi_os_unmap_memory(t, length);
		return;
	}
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	memcpy(&acpi_gbl_FADT, t, min<size_t>(length, sizeof(acpi_gbl_FADT)));
	early_acpi_os_unmap_memory(t, length);

	struct acpi_table_fadt &f = acpi_gbl_FADT;
	// Fields beyond the firmware's table are zero; the legacy blocks fill
	// the extended ones where the firmware left them empty (always for a
	// revision-1 table, which has none).
	if (!f.Xfacs)
		f.Xfacs = f.facs;
	if (!f.Xdsdt)
		f.Xdsdt = f.dsdt;
	fill_gas(&f.xpm1a_event_block, f.pm1a_event_block, static_cast<u8>(f.pm1_event_length / 2));
	fill_gas(&f.xpm1b_event_block, f.pm1b_event_block, static_cast<u8>(f.pm1_event_length / 2));
	fill_gas(&f.xpm1a_control_block, f.pm1a_control_block, f.pm1_control_length);
	fill_gas(&f.xpm1b_control_block, f.pm1b_control_block, f.pm1_control_length);
	fill_gas(&f.xpm2_control_block, f.pm2_control_block, f.pm2_control_length);
	fill_gas(&f.xpm_timer_block, f.pm_timer_block, f.pm_timer_length);
	fill_gas(&f.xgpe0_block, f.gpe0_block, f.gpe0_block_length);
	fill_gas(&f.xgpe1_block, f.gpe1_block, f.gpe1_block_length);

	install_table(address, nullptr);
	install_table(f.Xdsdt, ACPI_SIG_DSDT);
	install_table(f.Xfacs, ACPI_SIG_FACS);
}

// Reads the RSDT or XSDT entries.
acpi_status parse_root_table(acpi_physical_address rsdp_address)
{
	auto *rsdp = static_cast<struct acpi_table_rsdp *>(
		acpi_os_map_memory(rsdp_address, sizeof(struct acpi_table_rsdp)));
	if (!rsdp)
		return AE_NO_MEMORY;
	struct acpi_table_rsdp copy = *rsdp;
	early_acpi_os_unmap_memory(rsdp, sizeof(*rsdp));
	if (!rsdp_valid(&copy, copy.revision >= 2 ? sizeof(copy) : ACPI_RSDP_CHECKSUM_LENGTH)) {
		printk(KERN_WARNING "ACPI: Invalid root pointer at 0x%016llx\n",
		       static_cast<unsigned long long>(rsdp_address));
		return AE_BAD_SIGNATURE;
	}
	char oem[7];
	printable(oem, copy.oem_id, 6);
	printk(KERN_INFO "ACPI: RSDP 0x%016llx %06X (v%02d %-6s)\n",
	       static_cast<unsigned long long>(rsdp_address),
	       copy.revision >= 2 ? copy.length : ACPI_RSDP_CHECKSUM_LENGTH, copy.revision, oem);

	for (int pass = 0; pass < 2; pass++) {
		bool use_xsdt = pass == 0 && copy.revision >= 2 && copy.xsdt_physical_address &&
				!acpi_gbl_do_not_use_xsdt;
		if (pass == 0 && !use_xsdt)
			continue;
		acpi_physical_address address =
			use_xsdt ? copy.xsdt_physical_address : copy.rsdt_physical_address;
		const char *sig = use_xsdt ? ACPI_SIG_XSDT : ACPI_SIG_RSDT;
		u32 entry_size = use_xsdt ? 8 : 4;

		u32 length;
		struct acpi_table_header *root = map_whole_table(address, &length);
		if (!root)
			continue;
		if (!is_signature(root->signature, sig, 4) || !checksum_ok(root, length)) {
			early_acpi_os_unmap_memory(root, length);
			if (use_xsdt)
				printk(KERN_WARNING "ACPI: XSDT is not usable, using the RSDT\n");
			continue;
		}
		print_table_header(address, root);
		// Copy the entries out first: installing maps other tables.
		constexpr u32 max_entries = 128;
		u64 entries[max_entries];
		u32 count = (length - sizeof(*root)) / entry_size;
		if (count > max_entries)
			count = max_entries;
		const u8 *p = reinterpret_cast<const u8 *>(root) + sizeof(*root);
		for (u32 i = 0; i < count; i++) {
			if (use_xsdt) {
				u64 v;
				memcpy(&v, p + i * 8, 8);
				entries[i] = v;
			} else {
				u32 v;
				memcpy(&v, p + i * 4, 4);
				entries[i] = v;
			}
		}
		early_acpi_os_unmap_memory(root, length);

		for (u32 i = 0; i < count; i++) {
			if (!entries[i])
				continue;
			struct acpi_table_header h;
			if (!read_table_header(entries[i], &h))
				continue;
			if (is_signature(h.signature, ACPI_SIG_FADT, 4))
				install_fadt(entries[i]);
			else
				install_table(entries[i], nullptr);
		}
		return AE_OK;
	}
	printk(KERN_WARNING "ACPI: No usable root table\n");
	return AE_BAD_HEADER;
}

} // namespace

extern "C" {

u8 acpi_tb_checksum(const u8 *buffer, u32 length)
{
	u8 sum = 0;
	for (u32 i = 0; i < length; i++)
		sum = static_cast<u8>(sum + buffer[i]);
	return sum;
}

acpi_status __init acpi_find_root_pointer(acpi_physical_address *table_address)
{
	auto *ebda = static_cast<const u16 *>(acpi_os_map_memory(ebda_pointer, 2));
	if (!ebda)
		return AE_NO_MEMORY;
	acpi_physical_address ebda_start = static_cast<acpi_physical_address>(*ebda) << 4;
	early_acpi_os_unmap_memory(const_cast<u16 *>(ebda), 2);

	// The EBDA lies in low memory above the BIOS data area.
	if (ebda_start > 0x400 && ebda_start + ebda_window <= bios_area_start &&
	    scan_memory_for_rsdp(ebda_start, ebda_window, table_address))
		return AE_OK;
	if (scan_memory_for_rsdp(bios_area_start, bios_area_size, table_address))
		return AE_OK;
	printk(KERN_ERR "ACPI: A valid RSDP was not found\n");
	return AE_NOT_FOUND;
}

acpi_status __init acpi_initialize_tables(struct acpi_table_desc *initial_table_array,
					  u32 max_table_count, u8 allow_resize)
{
	if (!initial_table_array || !max_table_count || allow_resize)
		return AE_BAD_PARAMETER;
	root_tables = initial_table_array;
	root_max = max_table_count;
	root_count = 0;
	memset(initial_table_array, 0, sizeof(*initial_table_array) * max_table_count);
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));

	acpi_physical_address rsdp = acpi_os_get_root_pointer();
	if (!rsdp)
		return AE_NOT_FOUND;
	acpi_status status = parse_root_table(rsdp);
	if (ACPI_FAILURE(status))
		acpi_tb_terminate();
	return status;
}

acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
				     struct acpi_table_header **out_table, acpi_size *tbl_size)
{
	if (!signature || !out_table)
		return AE_BAD_PARAMETER;
	u32 seen = 0;
	for (u32 i = 0; i < root_count; i++) {
		struct acpi_table_desc *d = &root_tables[i];
		if (!is_signature(d->signature, signature, ACPI_NAME_SIZE))
			continue;
		if (++seen < (instance ? instance : 1))
			continue;
		auto *t = static_cast<struct acpi_table_header *>(acpi_os_map_memory(d->address, d->length));
		if (!t)
			return AE_NO_MEMORY;
		// The table may not be what the directory recorded any more.
		if (!is_signature(t->signature, signature, ACPI_NAME_SIZE) ||
		    (!is_signature(signature, ACPI_SIG_FACS, 4) && t->length != d->length)) {
			early_acpi_os_unmap_memory(t, d->length);
			return AE_BAD_HEADER;
		}
		*out_table = t;
		if (tbl_size)
			*tbl_size = d->length;
		return AE_OK;
	}
	return AE_NOT_FOUND;
}

acpi_status acpi_get_table_header(const char *signature, u32 instance, struct acpi_table_header *out_table_header)
{
	if (!signature || !out_table_header)
		return AE_BAD_PARAMETER;
	struct acpi_table_header *t = nullptr;
	acpi_size size = 0;
	if (acpi_status status = acpi_get_table_with_size(signature, instance, &t, &size); ACPI_FAILURE(status))
		return status;
	// Every table in the directory is at least a header long (a FACS
	// at least 64 bytes).
	memcpy(out_table_header, t, sizeof(*out_table_header));
	early_acpi_os_unmap_memory(t, size);
	return AE_OK;
}

acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table)
{
	return acpi_get_table_with_size(signature, instance, out_table, nullptr);
}

acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table)
{
	if (!out_table)
		return AE_BAD_PARAMETER;
	if (table_index >= root_count)
		return AE_BAD_PARAMETER;
	struct acpi_table_desc *d = &root_tables[table_index];
	auto *t = static_cast<struct acpi_table_header *>(acpi_os_map_memory(d->address, d->length));
	if (!t)
		return AE_NO_MEMORY;
	*out_table = t;
	return AE_OK;
}

u32 acpi_tb_table_count(void)
{
	return root_count;
}

void acpi_tb_terminate(void)
{
	root_count = 0;
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
}

} // extern "C"

// The directory's room in entries, and its move out of the start-up
// array into room that outlives start-up (room holds as many entries).
extern "C" u32 acpi_tb_directory_size(void)
{
	return root_max;
}

extern "C" void acpi_tb_move_directory(struct acpi_table_desc *room)
{
	if (root_tables && root_max)
		memcpy(room, root_tables, sizeof(*room) * root_max);
	root_tables = room;
}
