// The shared base of the platform error interfaces: the interpreter of
// action tables (programs of 32-byte entries that name an action, an
// instruction and a register), strictly checked register access through
// generic address descriptions, and the claiming of the tables' register
// ranges without clashing with what other tables or the firmware's NVS
// memory already hold.
//
// The interpreter keeps all its state in the caller's context; callers
// serialise one context's use. Register access works in any context,
// NMI included, once the register was mapped beforehand. The range lists
// change only during table start-up and tear-down, without a lock.

#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/apei.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ioport.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "apei_rules.h"

// The firmware's NVS ranges (the sleep code records them from the memory
// map); absent on a kernel without that code.
extern "C" int acpi_nvs_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data)
	__attribute__((weak));

namespace {

struct res_ops {
	using Node = struct apei_res;
	static Node *alloc() { return static_cast<Node *>(kzalloc(sizeof(Node), GFP_KERNEL)); }
	static void release(Node *n) { kfree(n); }
};

// Every range APEI tables have claimed so far.
constinit struct apei_resources apei_resources_all = {nullptr, nullptr};

constinit struct dentry *apei_debugfs_dir = nullptr;

void warn_gar(const char *what, const struct acpi_generic_address *reg)
{
	pr_warn("[Firmware Bug]: APEI: %s [0x%llx/%u/%u/%u/%u]\n", what,
		static_cast<unsigned long long>(reg->address), reg->bit_width, reg->bit_offset, reg->access_width,
		reg->space_id);
}

bool ins_valid(const struct apei_exec_context *ctx, u8 ins)
{
	return ins < ctx->instructions && ctx->ins_table[ins].run;
}

void warn_unknown_instruction(u8 ins)
{
	pr_warn("[Firmware Warn]: APEI: Invalid action table, unknown instruction type: %d\n", ins);
}

// The context seen by the walk of apei_rules::run_action.
struct exec_table {
	struct apei_exec_context *ctx;
	u32 entries() const { return ctx->entries; }
	u8 action_of(u32 i) const { return ctx->action_table[i].action; }
	u32 &ip() { return ctx->ip; }
	int run(u32 i)
	{
		struct acpi_whea_header *entry = &ctx->action_table[i];
		if (!ins_valid(ctx, entry->instruction)) {
			warn_unknown_instruction(entry->instruction);
			return -EINVAL;
		}
		return ctx->ins_table[entry->instruction].run(ctx, entry);
	}
};

typedef int (*apei_exec_entry_func_t)(struct apei_exec_context *ctx, struct acpi_whea_header *entry,
				      void *data);

// Calls func for every entry in table order; an unknown instruction
// stops the walk with -EINVAL. *end gets the index of the entry visited
// last, so that a caller can undo what it did before it.
int apei_exec_for_each_entry(struct apei_exec_context *ctx, apei_exec_entry_func_t func, void *data, int *end)
{
	for (u32 i = 0; i < ctx->entries; i++) {
		struct acpi_whea_header *entry = &ctx->action_table[i];
		if (end)
			*end = static_cast<int>(i);
		if (!ins_valid(ctx, entry->instruction)) {
			warn_unknown_instruction(entry->instruction);
			return -EINVAL;
		}
		if (const int rc = func(ctx, entry, data))
			return rc;
	}
	return 0;
}

bool accesses_register(const struct apei_exec_context *ctx, const struct acpi_whea_header *entry)
{
	return ctx->ins_table[entry->instruction].flags & APEI_EXEC_INS_ACCESS_REGISTER;
}

int pre_map_gar_callback(struct apei_exec_context *ctx, struct acpi_whea_header *entry, void *)
{
	if (accesses_register(ctx, entry))
		return apei_map_generic_address(&entry->register_region);
	return 0;
}

int post_unmap_gar_callback(struct apei_exec_context *ctx, struct acpi_whea_header *entry, void *)
{
	if (accesses_register(ctx, entry))
		apei_unmap_generic_address(&entry->register_region);
	return 0;
}

int collect_res_callback(struct apei_exec_context *ctx, struct acpi_whea_header *entry, void *data)
{
	if (!accesses_register(ctx, entry))
		return 0;
	u64 paddr;
	u32 access_bit_width;
	struct acpi_generic_address *reg = &entry->register_region;
	if (const int rc = apei_check_gar(reg, &paddr, &access_bit_width))
		return rc;
	return apei_resources_add(static_cast<struct apei_resources *>(data), paddr, access_bit_width / 8,
				  reg->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY);
}

int apei_get_nvs_callback(u64 start, u64 size, void *data)
{
	return apei_resources_add(static_cast<struct apei_resources *>(data), start, size, true);
}

void release_list(struct apei_res *list, bool iomem, const struct apei_res *upto = nullptr)
{
	for (struct apei_res *r = list; r && r != upto; r = r->next) {
		if (iomem)
			__release_region(&iomem_resource, r->start, r->end - r->start);
		else
			__release_region(&ioport_resource, r->start, r->end - r->start);
	}
}

// Frees the temporary NVS list however the request ends.
class ResourcesScope {
public:
	ResourcesScope() { apei_resources_init(&res_); }
	~ResourcesScope() { apei_resources_fini(&res_); }
	ResourcesScope(const ResourcesScope &) = delete;
	ResourcesScope &operator=(const ResourcesScope &) = delete;
	struct apei_resources *get() { return &res_; }

private:
	struct apei_resources res_;
};

} // namespace

extern "C" {

void apei_exec_ctx_init(struct apei_exec_context *ctx, struct apei_exec_ins_type *ins_table, u32 instructions,
			struct acpi_whea_header *action_table, u32 entries)
{
	*ctx = {};
	ctx->ins_table = ins_table;
	ctx->instructions = instructions;
	ctx->action_table = action_table;
	ctx->entries = entries;
}
EXPORT_SYMBOL_GPL(apei_exec_ctx_init);

int apei_check_gar(struct acpi_generic_address *reg, u64 *paddr, u32 *access_bit_width)
{
	int bits = 0;
	const apei_rules::GarError e = apei_rules::check_gar(*reg, &bits);
	if (e != apei_rules::GarError::ok) {
		warn_gar(apei_rules::gar_error_text(e), reg);
		return -EINVAL;
	}
	*paddr = reg->address;
	*access_bit_width = static_cast<u32>(bits);
	return 0;
}
EXPORT_SYMBOL_GPL(apei_check_gar);

int apei_map_generic_address(struct acpi_generic_address *reg)
{
	u64 address;
	u32 access_bit_width;
	if (const int rc = apei_check_gar(reg, &address, &access_bit_width))
		return rc;
	return acpi_os_map_generic_address(reg);
}
EXPORT_SYMBOL_GPL(apei_map_generic_address);

void apei_unmap_generic_address(struct acpi_generic_address *reg)
{
	u64 address;
	u32 access_bit_width;
	if (apei_check_gar(reg, &address, &access_bit_width))
		return;
	acpi_os_unmap_generic_address(reg);
}
EXPORT_SYMBOL_GPL(apei_unmap_generic_address);

int apei_read(u64 *val, struct acpi_generic_address *reg)
{
	u64 address;
	u32 access_bit_width;
	if (const int rc = apei_check_gar(reg, &address, &access_bit_width))
		return rc;
	*val = 0;
	acpi_status status;
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		status = acpi_os_read_memory(address, val, access_bit_width);
	} else {
		u32 tmp = 0;
		status = acpi_os_read_port(address, &tmp, access_bit_width);
		*val = tmp;
	}
	return ACPI_FAILURE(status) ? -EIO : 0;
}
EXPORT_SYMBOL_GPL(apei_read);

int apei_write(u64 val, struct acpi_generic_address *reg)
{
	u64 address;
	u32 access_bit_width;
	if (const int rc = apei_check_gar(reg, &address, &access_bit_width))
		return rc;
	acpi_status status;
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		status = acpi_os_write_memory(address, val, access_bit_width);
	else
		status = acpi_os_write_port(address, static_cast<u32>(val), access_bit_width);
	return ACPI_FAILURE(status) ? -EIO : 0;
}
EXPORT_SYMBOL_GPL(apei_write);

int __apei_exec_read_register(struct acpi_whea_header *entry, u64 *val)
{
	if (const int rc = apei_read(val, &entry->register_region))
		return rc;
	*val = apei_rules::field_read(*val, entry->register_region.bit_offset, entry->mask);
	return 0;
}
EXPORT_SYMBOL_GPL(__apei_exec_read_register);

int __apei_exec_write_register(struct acpi_whea_header *entry, u64 val)
{
	u64 old = 0;
	const bool preserve = entry->flags & APEI_EXEC_PRESERVE_REGISTER;
	if (preserve) {
		if (const int rc = apei_read(&old, &entry->register_region))
			return rc;
	}
	return apei_write(apei_rules::field_write(old, val, entry->register_region.bit_offset, entry->mask, preserve),
			  &entry->register_region);
}
EXPORT_SYMBOL_GPL(__apei_exec_write_register);

int apei_exec_read_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	u64 val = 0;
	if (const int rc = __apei_exec_read_register(entry, &val))
		return rc;
	ctx->value = val;
	return 0;
}
EXPORT_SYMBOL_GPL(apei_exec_read_register);

int apei_exec_read_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	if (const int rc = apei_exec_read_register(ctx, entry))
		return rc;
	ctx->value = ctx->value == entry->value;
	return 0;
}
EXPORT_SYMBOL_GPL(apei_exec_read_register_value);

int apei_exec_write_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_write_register(entry, ctx->value);
}
EXPORT_SYMBOL_GPL(apei_exec_write_register);

int apei_exec_write_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	ctx->value = entry->value;
	return apei_exec_write_register(ctx, entry);
}
EXPORT_SYMBOL_GPL(apei_exec_write_register_value);

int apei_exec_noop(struct apei_exec_context *, struct acpi_whea_header *)
{
	return 0;
}
EXPORT_SYMBOL_GPL(apei_exec_noop);

int __apei_exec_run(struct apei_exec_context *ctx, u8 action, bool optional)
{
	exec_table table{ctx};
	const int rc = apei_rules::run_action(table, action);
	if (rc == -EIO)
		pr_warn("[Firmware Bug]: APEI: Action table loops for action %u\n", action);
	if (rc == -ENOENT && optional)
		return 0;
	return rc;
}
EXPORT_SYMBOL_GPL(__apei_exec_run);

int apei_exec_pre_map_gars(struct apei_exec_context *ctx)
{
	int end = 0;
	const int rc = apei_exec_for_each_entry(ctx, pre_map_gar_callback, nullptr, &end);
	if (rc) {
		struct apei_exec_context ctx_unmap = *ctx;
		ctx_unmap.entries = static_cast<u32>(end);
		apei_exec_post_unmap_gars(&ctx_unmap);
	}
	return rc;
}
EXPORT_SYMBOL_GPL(apei_exec_pre_map_gars);

int apei_exec_post_unmap_gars(struct apei_exec_context *ctx)
{
	return apei_exec_for_each_entry(ctx, post_unmap_gar_callback, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(apei_exec_post_unmap_gars);

int apei_exec_collect_resources(struct apei_exec_context *ctx, struct apei_resources *resources)
{
	return apei_exec_for_each_entry(ctx, collect_res_callback, resources, nullptr);
}
EXPORT_SYMBOL_GPL(apei_exec_collect_resources);

void apei_resources_init(struct apei_resources *resources)
{
	resources->iomem = nullptr;
	resources->ioport = nullptr;
}
EXPORT_SYMBOL_GPL(apei_resources_init);

int apei_resources_add(struct apei_resources *resources, unsigned long start, unsigned long size, bool iomem)
{
	struct apei_res **list = iomem ? &resources->iomem : &resources->ioport;
	if (start + size < start)
		return -EINVAL; // a range that wraps is no range
	return apei_rules::res_add<res_ops>(list, start, start + size);
}
EXPORT_SYMBOL_GPL(apei_resources_add);

int apei_resources_sub(struct apei_resources *resources1, struct apei_resources *resources2)
{
	if (const int rc = apei_rules::res_sub<res_ops>(&resources1->iomem, resources2->iomem))
		return rc;
	return apei_rules::res_sub<res_ops>(&resources1->ioport, resources2->ioport);
}
EXPORT_SYMBOL_GPL(apei_resources_sub);

void apei_resources_fini(struct apei_resources *resources)
{
	apei_rules::res_fini<res_ops>(&resources->iomem);
	apei_rules::res_fini<res_ops>(&resources->ioport);
}
EXPORT_SYMBOL_GPL(apei_resources_fini);

int apei_resources_request(struct apei_resources *resources, const char *desc)
{
	if (const int rc = apei_resources_sub(resources, &apei_resources_all))
		return rc;

	ResourcesScope nvs;
	if (acpi_nvs_for_each_region) {
		if (const int rc = acpi_nvs_for_each_region(apei_get_nvs_callback, nvs.get()))
			return rc;
		if (const int rc = apei_resources_sub(resources, nvs.get()))
			return rc;
	}

	for (struct apei_res *r = resources->iomem; r; r = r->next) {
		if (!__request_region(&iomem_resource, r->start, r->end - r->start, desc, 0)) {
			pr_err("APEI: Can not request [mem %#010llx-%#010llx] for %s registers\n",
			       static_cast<unsigned long long>(r->start), static_cast<unsigned long long>(r->end - 1),
			       desc);
			release_list(resources->iomem, true, r);
			return -EINVAL;
		}
	}
	for (struct apei_res *r = resources->ioport; r; r = r->next) {
		if (!__request_region(&ioport_resource, r->start, r->end - r->start, desc, 0)) {
			pr_err("APEI: Can not request [io  %#06llx-%#06llx] for %s registers\n",
			       static_cast<unsigned long long>(r->start), static_cast<unsigned long long>(r->end - 1),
			       desc);
			release_list(resources->ioport, false, r);
			release_list(resources->iomem, true);
			return -EINVAL;
		}
	}

	int rc = 0;
	for (struct apei_res *r = resources->iomem; r && !rc; r = r->next)
		rc = apei_rules::res_add<res_ops>(&apei_resources_all.iomem, r->start, r->end);
	for (struct apei_res *r = resources->ioport; r && !rc; r = r->next)
		rc = apei_rules::res_add<res_ops>(&apei_resources_all.ioport, r->start, r->end);
	if (rc) {
		pr_err("APEI: Fail to merge resources!\n");
		release_list(resources->ioport, false);
		release_list(resources->iomem, true);
		return rc;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(apei_resources_request);

void apei_resources_release(struct apei_resources *resources)
{
	release_list(resources->iomem, true);
	release_list(resources->ioport, false);
	if (apei_resources_sub(&apei_resources_all, resources))
		pr_err("APEI: Fail to sub resources!\n");
}
EXPORT_SYMBOL_GPL(apei_resources_release);

int apei_osc_setup(void)
{
	static constexpr char whea_uuid_str[] = "ed855e0c-6c90-47bf-a62a-26de0fc5ad5c";
	acpi_handle handle;
	u32 capbuf[3] = {ACPI_OSC_QUERY, 1, 0};
	struct acpi_osc_context context = {};
	context.uuid_str = whea_uuid_str;
	context.rev = 1;
	context.cap.length = sizeof(capbuf);
	context.cap.pointer = capbuf;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)) || ACPI_FAILURE(acpi_run_osc(handle, &context)))
		return -EIO;
	kfree(context.ret.pointer);
	return 0;
}
EXPORT_SYMBOL_GPL(apei_osc_setup);

struct dentry *apei_get_debugfs_dir(void)
{
	if (!apei_debugfs_dir)
		apei_debugfs_dir = debugfs_create_dir("apei", nullptr);
	return apei_debugfs_dir;
}
EXPORT_SYMBOL_GPL(apei_get_debugfs_dir);

} // extern "C"
