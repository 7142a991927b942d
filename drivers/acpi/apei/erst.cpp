// The error record serialisation table: a firmware service that keeps
// whole error records in non-volatile storage across a reset. A record is
// placed in the error log address range and the firmware's actions
// (action-table programs run by the shared interpreter, with this table's
// own instruction set) copy it to storage, read it back by id, or clear
// it. Over the service sit a cache of record ids for walks and the "erst"
// back end of the persistent store.
//
// Lock order: the id cache's mutex, then erst_lock. erst_lock is taken with
// interrupts off around every action sequence, so the instructions run
// atomically and never sleep. Writers only try it: they are called while
// the machine panics and must not wait for a CPU that may never let go.
//
// A store set in erst_store stands in for the firmware's (tests): the calls
// then drive it instead of the actions.

#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/actbl.h>
#include <acpi/apei.h>
#include <varno/acpi.h>
#include <varno/cper.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kmsg_dump.h>
#include <varno/lockdep.h>
#include <varno/lock_tags.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/nmi.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/pstore.h>
#include <varno/pstore_record.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/vmalloc.h>

#include <asm/ioremap.h>

#include "apei-internal.h"
#include "apei_rules.h"
#include "erst_rules.h"

extern "C" {
constinit int erst_disable;
EXPORT_SYMBOL_GPL(erst_disable);
constinit const struct erst_store_ops *erst_store = nullptr;
}

namespace {

using namespace erst_rules;

constinit struct acpi_table_erst *erst_tab = nullptr;

// The error log address range.
struct erst_erange {
	u64 base;
	u64 size;
	void *vaddr;
	u32 attr;
};
constinit struct erst_erange erst_erange = {0, 0, nullptr, 0};

DEFINE_RAW_SPINLOCK(erst_lock);

// Record ids met by walks. Entries are appended during walks, marked
// deleted by clears and compacted only when no walk runs, so positions
// stay valid during a walk.
struct erst_record_id_cache {
	struct mutex lock; // guards every field
	u64 *entries;
	int len;
	int size;
	int refcount; // walks in progress
};
constinit struct erst_record_id_cache erst_record_id_cache = {__MUTEX_INITIALIZER(erst_record_id_cache.lock),
							      nullptr, 0, 0, 0};

// A busy loop's budget: 1 ms.
constexpr u64 FIRMWARE_TIMEOUT_NS = 1000000;
constexpr u64 SPIN_UNIT_NS = 100;

const struct erst_store_ops *stand_in()
{
	return erst_disable ? nullptr : erst_store;
}

int erst_timedout(u64 *t, u64 spin_unit)
{
	if (*t < spin_unit) {
		pr_warn("ERST: [Firmware Warn]: Firmware does not respond in time.\n");
		return 1;
	}
	*t -= spin_unit;
	ndelay(spin_unit);
	touch_nmi_watchdog();
	return 0;
}

int erst_exec_load_var1(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_read_register(entry, &ctx->var1);
}

int erst_exec_load_var2(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_read_register(entry, &ctx->var2);
}

int erst_exec_store_var1(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_write_register(entry, ctx->var1);
}

int erst_exec_add(struct apei_exec_context *ctx, struct acpi_whea_header *)
{
	ctx->var1 += ctx->var2;
	return 0;
}

int erst_exec_subtract(struct apei_exec_context *ctx, struct acpi_whea_header *)
{
	ctx->var1 -= ctx->var2;
	return 0;
}

int erst_exec_add_value(struct apei_exec_context *, struct acpi_whea_header *entry)
{
	u64 val;
	if (const int rc = __apei_exec_read_register(entry, &val))
		return rc;
	return __apei_exec_write_register(entry, val + entry->value);
}

int erst_exec_subtract_value(struct apei_exec_context *, struct acpi_whea_header *entry)
{
	u64 val;
	if (const int rc = __apei_exec_read_register(entry, &val))
		return rc;
	return __apei_exec_write_register(entry, val - entry->value);
}

int erst_exec_stall(struct apei_exec_context *ctx, struct acpi_whea_header *)
{
	if (ctx->value > apei_rules::erst_max_stall_us && !in_nmi())
		pr_warn("ERST: [Firmware Warn]: Too long stall time for stall instruction: 0x%llx.\n",
			static_cast<unsigned long long>(ctx->value));
	udelay(apei_rules::erst_stall_us(ctx->value));
	return 0;
}

int erst_exec_stall_while_true(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	u64 timeout = FIRMWARE_TIMEOUT_NS;
	if (ctx->var1 > apei_rules::erst_max_stall_us && !in_nmi())
		pr_warn("ERST: [Firmware Warn]: Too long stall time for stall while true instruction: 0x%llx.\n",
			static_cast<unsigned long long>(ctx->var1));
	const u64 stall_time = apei_rules::erst_stall_us(ctx->var1);
	for (;;) {
		u64 val;
		if (const int rc = __apei_exec_read_register(entry, &val))
			return rc;
		if (val != ctx->value)
			return 0;
		if (erst_timedout(&timeout, stall_time * 1000))
			return -EIO;
	}
}

int erst_exec_skip_next_instruction_if_true(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	u64 val;
	if (const int rc = __apei_exec_read_register(entry, &val))
		return rc;
	if (val == ctx->value) {
		ctx->ip += 2;
		return 1;
	}
	return 0;
}

int erst_exec_goto(struct apei_exec_context *ctx, struct acpi_whea_header *)
{
	ctx->ip = static_cast<u32>(ctx->value);
	return 1;
}

int erst_exec_set_src_address_base(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_read_register(entry, &ctx->src_base);
}

int erst_exec_set_dst_address_base(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_read_register(entry, &ctx->dst_base);
}

// The address inside the error log address range's mapping of
// [phys, phys + len), or null when the range does not lie inside it.
u8 *erange_address(u64 phys, u64 len)
{
	if (!erst_erange.vaddr || !range_inside(phys, len, erst_erange.base, erst_erange.size))
		return nullptr;
	return static_cast<u8 *>(erst_erange.vaddr) + (phys - erst_erange.base);
}

// Runs under erst_lock with interrupts off, where no mapping may be made:
// both ranges must lie in the error log address range, mapped at start-up.
int erst_exec_move_data(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	if (in_interrupt()) {
		pr_warn("ERST: MOVE_DATA can not be used in interrupt context.\n");
		return -EBUSY;
	}
	u64 offset;
	if (const int rc = __apei_exec_read_register(entry, &offset))
		return rc;
	u8 *src = erange_address(ctx->src_base + offset, ctx->var2);
	u8 *dst = erange_address(ctx->dst_base + offset, ctx->var2);
	if (!src || !dst) {
		pr_warn("ERST: [Firmware Warn]: MOVE_DATA outside the Error Log Address Range.\n");
		return -ENOMEM;
	}
	memmove(dst, src, ctx->var2);
	return 0;
}

constexpr u32 REG = APEI_EXEC_INS_ACCESS_REGISTER;

constinit struct apei_exec_ins_type erst_ins_type[] = {
	{REG, apei_exec_read_register},
	{REG, apei_exec_read_register_value},
	{REG, apei_exec_write_register},
	{REG, apei_exec_write_register_value},
	{0, apei_exec_noop},
	{REG, erst_exec_load_var1},
	{REG, erst_exec_load_var2},
	{REG, erst_exec_store_var1},
	{0, erst_exec_add},
	{0, erst_exec_subtract},
	{REG, erst_exec_add_value},
	{REG, erst_exec_subtract_value},
	{0, erst_exec_stall},
	{REG, erst_exec_stall_while_true},
	{REG, erst_exec_skip_next_instruction_if_true},
	{0, erst_exec_goto},
	{REG, erst_exec_set_src_address_base},
	{REG, erst_exec_set_dst_address_base},
	{REG, erst_exec_move_data},
};
static_assert(sizeof(erst_ins_type) / sizeof(erst_ins_type[0]) == ACPI_ERST_INSTRUCTION_RESERVED);

void erst_exec_ctx_init(struct apei_exec_context *ctx)
{
	apei_exec_ctx_init(ctx, erst_ins_type, ACPI_ERST_INSTRUCTION_RESERVED,
			   reinterpret_cast<struct acpi_whea_header *>(erst_tab + 1), erst_tab->entries);
}

// Runs one action for its output.
int erst_get_output(u8 action, u64 *out)
{
	struct apei_exec_context ctx;
	erst_exec_ctx_init(&ctx);
	if (const int rc = apei_exec_run(&ctx, action))
		return rc;
	*out = ctx.value;
	return 0;
}

// Execute, wait while busy, fetch the command status, end: the tail that
// every storage operation shares. Runs under erst_lock.
int erst_finish_operation(struct apei_exec_context *ctx)
{
	if (const int rc = apei_exec_run(ctx, ACPI_ERST_EXECUTE_OPERATION))
		return rc;
	u64 timeout = FIRMWARE_TIMEOUT_NS;
	for (;;) {
		if (const int rc = apei_exec_run(ctx, ACPI_ERST_CHECK_BUSY_STATUS))
			return rc;
		if (!ctx->value)
			break;
		if (erst_timedout(&timeout, SPIN_UNIT_NS))
			return -EIO;
	}
	if (const int rc = apei_exec_run(ctx, ACPI_ERST_GET_COMMAND_STATUS))
		return rc;
	const u64 status = ctx->value;
	if (const int rc = apei_exec_run_optional(ctx, ACPI_ERST_END))
		return rc;
	return apei_rules::erst_errno(status);
}

int __erst_write_to_storage(u64 offset)
{
	struct apei_exec_context ctx;
	erst_exec_ctx_init(&ctx);
	if (const int rc = apei_exec_run_optional(&ctx, ACPI_ERST_BEGIN_WRITE))
		return rc;
	ctx.value = offset;
	if (const int rc = apei_exec_run(&ctx, ACPI_ERST_SET_RECORD_OFFSET))
		return rc;
	return erst_finish_operation(&ctx);
}

int __erst_read_from_storage(u64 record_id, u64 offset)
{
	struct apei_exec_context ctx;
	erst_exec_ctx_init(&ctx);
	if (const int rc = apei_exec_run_optional(&ctx, ACPI_ERST_BEGIN_READ))
		return rc;
	ctx.value = offset;
	if (const int rc = apei_exec_run(&ctx, ACPI_ERST_SET_RECORD_OFFSET))
		return rc;
	ctx.value = record_id;
	if (const int rc = apei_exec_run(&ctx, ACPI_ERST_SET_RECORD_ID))
		return rc;
	return erst_finish_operation(&ctx);
}

int __erst_clear_from_storage(u64 record_id)
{
	struct apei_exec_context ctx;
	erst_exec_ctx_init(&ctx);
	if (const int rc = apei_exec_run_optional(&ctx, ACPI_ERST_BEGIN_CLEAR))
		return rc;
	ctx.value = record_id;
	if (const int rc = apei_exec_run(&ctx, ACPI_ERST_SET_RECORD_ID))
		return rc;
	return erst_finish_operation(&ctx);
}

void pr_unimpl_nvram()
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (__ratelimit(&rs))
		pr_err("ERST: NVRAM ERST Log Address Range not implemented yet.\n");
}

bool erange_nvram()
{
	return erst_erange.attr & ERST_RANGE_NVRAM;
}

// One more id from the firmware into the cache: 1 when one was added, 0
// at the end of the records, or an error. Called with the cache's lock.
int __erst_record_id_cache_add_one()
{
	struct erst_record_id_cache &cache = erst_record_id_cache;
	lockdep_assert_held(&cache.lock);
	u64 id = APEI_ERST_INVALID_RECORD_ID, prev_id = APEI_ERST_INVALID_RECORD_ID, first_id = 0;
	bool have_first = false;
	for (;;) {
		int rc;
		{
			RawSpinLockIrqSaveGuard guard(erst_lock);
			rc = erst_get_output(ACPI_ERST_GET_RECORD_ID, &id);
		}
		if (rc == -ENOENT)
			return 0;
		if (rc)
			return rc;
		if (id == APEI_ERST_INVALID_RECORD_ID)
			return 0;
		// The firmware has come round to where it began.
		if (id == prev_id || (have_first && id == first_id))
			return 0;
		if (!have_first) {
			first_id = id;
			have_first = true;
		}
		prev_id = id;
		bool known = false;
		for (int i = 0; i < cache.len; i++)
			if (cache.entries[i] == id) {
				known = true;
				break;
			}
		if (!known)
			break;
	}
	if (cache.len >= cache.size) {
		const int new_size = apei_rules::erst_cache_grow(cache.size);
		if (!new_size) {
			if (printk_ratelimit())
				pr_warn("ERST: [Firmware Warn]: too many record IDs!\n");
			return 0;
		}
		const size_t bytes = static_cast<size_t>(new_size) * sizeof(u64);
		u64 *entries = bytes < PAGE_SIZE ? static_cast<u64 *>(kmalloc(bytes, GFP_KERNEL))
						 : static_cast<u64 *>(vmalloc(bytes));
		if (!entries)
			return -ENOMEM;
		if (cache.entries) {
			memcpy(entries, cache.entries, static_cast<size_t>(cache.len) * sizeof(u64));
			kvfree(cache.entries);
		}
		cache.entries = entries;
		cache.size = new_size;
	}
	cache.entries[cache.len++] = id;
	return 1;
}

void __erst_record_id_cache_compact()
{
	struct erst_record_id_cache &cache = erst_record_id_cache;
	lockdep_assert_held(&cache.lock);
	if (cache.refcount)
		return;
	cache.len = apei_rules::erst_cache_compact(cache.entries, cache.len);
}

// ---- The persistent-store back end ----

constexpr int ERST_PSTORE_FRAGILE = 1;

int erst_open_pstore(struct pstore_info *psi);
int erst_close_pstore(struct pstore_info *psi);
ssize_t erst_reader(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
		    bool *compressed, struct pstore_info *psi);
int erst_writer(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part, int count,
		bool compressed, size_t size, struct pstore_info *psi);
int erst_clearer(enum pstore_type_id type, u64 id, int count, struct timespec time, struct pstore_info *psi);

constinit struct pstore_info erst_info = {
	.owner = nullptr,
	.name = "erst",
	.buf_lock = __SPIN_LOCK_UNLOCKED(erst_info.buf_lock),
	.buf = nullptr,
	.bufsize = 0,
	.read_mutex = {},
	.flags = ERST_PSTORE_FRAGILE,
	.open = erst_open_pstore,
	.close = erst_close_pstore,
	.read = erst_reader,
	.write = erst_writer,
	.write_buf = nullptr,
	.erase = erst_clearer,
	.data = nullptr,
};

// The walk position of the back end; the store serialises its calls.
constinit int reader_pos = 0;

int erst_open_pstore(struct pstore_info *)
{
	if (erst_disable)
		return -ENODEV;
	return erst_get_record_id_begin(&reader_pos);
}

int erst_close_pstore(struct pstore_info *)
{
	erst_get_record_id_end();
	return 0;
}

ssize_t erst_reader(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
		    bool *compressed, struct pstore_info *psi)
{
	const size_t len = sizeof(struct cper_pstore_record) + psi->bufsize;
	auto *rcd = static_cast<struct cper_pstore_record *>(kmalloc(len, GFP_KERNEL));
	if (!rcd)
		return -ENOMEM;
	ssize_t rc;
	u64 record_id;
	for (;;) {
		rc = erst_get_record_id_next(&reader_pos, &record_id);
		if (rc)
			break;
		if (record_id == APEI_ERST_INVALID_RECORD_ID) {
			rc = -EINVAL; // no more records
			break;
		}
		const ssize_t got = erst_read(record_id, &rcd->hdr, len);
		if (got == -ENOENT)
			continue; // cleared meanwhile
		if (got < 0) {
			rc = got;
			break;
		}
		if (got < static_cast<ssize_t>(sizeof(*rcd))) {
			rc = -EIO;
			break;
		}
		// A record too long for the work buffer was not copied: nothing
		// of it may be taken from the buffer, so it is passed over.
		if (static_cast<size_t>(got) > len)
			continue;
		if (!guid_equal(rcd->hdr.creator_id, CPER_CREATOR_VARNO))
			continue;
		const size_t data_len = static_cast<size_t>(got) - sizeof(*rcd);
		*buf = static_cast<char *>(kmalloc(data_len ? data_len : 1, GFP_KERNEL));
		if (!*buf) {
			rc = -ENOMEM;
			break;
		}
		memcpy(*buf, rcd->data, data_len);
		*id = record_id;
		*compressed = false;
		*count = 0;
		const pstore_kind kind = pstore_kind_of(rcd->sec_hdr.section_type);
		*type = kind.type;
		*compressed = kind.compressed;
		time->tv_sec = (rcd->hdr.validation_bits & CPER_VALID_TIMESTAMP) ? static_cast<long>(rcd->hdr.timestamp)
										   : 0;
		time->tv_nsec = 0;
		rc = static_cast<ssize_t>(data_len);
		break;
	}
	kfree(rcd);
	return rc;
}

int erst_writer(enum pstore_type_id type, enum kmsg_dump_reason, u64 *id, unsigned int, int, bool compressed,
		size_t size, struct pstore_info *psi)
{
	auto *rcd = reinterpret_cast<struct cper_pstore_record *>(psi->buf - sizeof(struct cper_pstore_record));
	struct uuid_le section_type;
	if (!pstore_section_type(type, compressed, &section_type))
		return -EINVAL;
	build_pstore_header(rcd, static_cast<u32>(size), section_type, get_seconds(), cper_next_record_id());
	const int rc = erst_write(&rcd->hdr);
	*id = rcd->hdr.record_id;
	return rc;
}

int erst_clearer(enum pstore_type_id, u64 id, int, struct timespec, struct pstore_info *)
{
	return erst_clear(id);
}

int __init setup_erst_disable(char *)
{
	erst_disable = 1;
	return 1;
}

// Everything start-up claimed and mapped, undone in reverse.
struct erst_setup {
	struct apei_resources resources;
	struct apei_exec_context ctx;
	bool claimed = false;
	bool mapped = false;
	bool range_claimed = false;
	void undo()
	{
		if (erst_erange.vaddr) {
			iounmap(erst_erange.vaddr);
			erst_erange.vaddr = nullptr;
		}
		if (range_claimed)
			release_mem_region(erst_erange.base, erst_erange.size);
		if (mapped)
			apei_exec_post_unmap_gars(&ctx);
		if (claimed)
			apei_resources_release(&resources);
		apei_resources_fini(&resources);
		claimed = mapped = range_claimed = false;
	}
};
constinit erst_setup erst_state = {};

int erst_get_erange(struct erst_erange *range)
{
	if (const int rc = erst_get_output(ACPI_ERST_GET_ERROR_RANGE, &range->base))
		return rc;
	if (const int rc = erst_get_output(ACPI_ERST_GET_ERROR_LENGTH, &range->size))
		return rc;
	u64 attr = 0;
	if (const int rc = erst_get_output(ACPI_ERST_GET_ERROR_ATTRIBUTES, &attr))
		return rc;
	range->attr = static_cast<u32>(attr);
	return 0;
}

int erst_setup_table(struct acpi_table_erst *table, bool register_pstore)
{
	if (!apei_rules::erst_table_valid(table->header.length, table->header_length, table->entries)) {
		pr_err("ERST: [Firmware Bug]: ERST table is invalid.\n");
		return -EINVAL;
	}
	erst_tab = table;
	erst_setup &st = erst_state;
	apei_resources_init(&st.resources);
	erst_exec_ctx_init(&st.ctx);
	if (int rc = apei_exec_collect_resources(&st.ctx, &st.resources); rc) {
		st.undo();
		return rc;
	}
	if (int rc = apei_resources_request(&st.resources, "APEI ERST"); rc) {
		st.undo();
		return rc;
	}
	st.claimed = true;
	if (int rc = apei_exec_pre_map_gars(&st.ctx); rc) {
		st.undo();
		return rc;
	}
	st.mapped = true;

	struct erst_erange range = {};
	int rc;
	{
		RawSpinLockIrqSaveGuard guard(erst_lock);
		rc = erst_get_erange(&range);
	}
	if (rc) {
		if (rc == -ENODEV)
			pr_info("ERST: The corresponding hardware device or firmware implementation is not available.\n");
		else
			pr_err("ERST: Failed to get Error Log Address Range.\n");
		st.undo();
		return rc;
	}
	erst_erange.base = range.base;
	erst_erange.size = range.size;
	erst_erange.attr = range.attr;
	if (!range.size || range.base + range.size < range.base ||
	    !request_mem_region(range.base, range.size, "APEI ERST")) {
		pr_err("ERST: Can not request [mem %#010llx-%#010llx] for ERST.\n",
		       static_cast<unsigned long long>(range.base),
		       static_cast<unsigned long long>(range.base + range.size - 1));
		st.undo();
		return -EIO;
	}
	st.range_claimed = true;
	erst_erange.vaddr = ioremap_cache(range.base, range.size);
	if (!erst_erange.vaddr) {
		st.undo();
		return -ENOMEM;
	}
	pr_info("ERST: Error Record Serialization Table (ERST) support is initialized.\n");

	if (!register_pstore)
		return 0;
	if (range.size <= sizeof(struct cper_pstore_record)) {
		pr_err("ERST: Failed to allocate %lld bytes for persistent store error log.\n",
		       static_cast<long long>(range.size));
		return 0;
	}
	auto *buf = static_cast<char *>(kmalloc(range.size, GFP_KERNEL));
	if (!buf) {
		pr_err("ERST: Failed to allocate %lld bytes for persistent store error log.\n",
		       static_cast<long long>(range.size));
		return 0;
	}
	erst_info.buf = buf + sizeof(struct cper_pstore_record);
	erst_info.bufsize = range.size - sizeof(struct cper_pstore_record);
	if (const int prc = pstore_register(&erst_info)) {
		if (prc != -EPERM)
			pr_info("ERST: Could not register with persistent store.\n");
		erst_info.buf = nullptr;
		erst_info.bufsize = 0;
		kfree(buf);
	}
	return 0;
}

int __init erst_init()
{
	if (acpi_disabled)
		return 0;
	if (erst_disable) {
		pr_info("ERST: Error Record Serialization Table (ERST) support is disabled.\n");
		return 0;
	}
	struct acpi_table_header *table = nullptr;
	const acpi_status status = acpi_get_table("ERST", 0, &table);
	if (status == AE_NOT_FOUND) {
		erst_disable = 1;
		return 0;
	}
	if (ACPI_FAILURE(status)) {
		pr_err("ERST: Failed to get table, %s\n", acpi_format_exception(status));
		erst_disable = 1;
		return -EINVAL;
	}
	const int rc = erst_setup_table(reinterpret_cast<struct acpi_table_erst *>(table), true);
	if (rc)
		erst_disable = 1;
	return rc;
}
device_initcall(erst_init);

} // namespace

__setup("erst_disable", setup_erst_disable);

extern "C" {

int erst_init_table(struct acpi_table_erst *table)
{
	erst_disable = 0;
	const int rc = erst_setup_table(table, false);
	if (rc)
		erst_disable = 1;
	return rc;
}

void erst_exit_table(void)
{
	erst_state.undo();
	MutexGuard guard(erst_record_id_cache.lock);
	kvfree(erst_record_id_cache.entries);
	erst_record_id_cache.entries = nullptr;
	erst_record_id_cache.len = erst_record_id_cache.size = 0;
	erst_tab = nullptr;
	erst_erange = {0, 0, nullptr, 0};
	erst_disable = 1;
}

struct pstore_info *erst_pstore_info(void)
{
	return &erst_info;
}

int erst_write(const struct cper_record_header *record)
{
	if (erst_disable)
		return -ENODEV;
	if (memcmp(record->signature, CPER_SIG_RECORD, sizeof(CPER_SIG_RECORD)))
		return -EINVAL;
	if (const struct erst_store_ops *ops = stand_in()) {
		RawSpinLockIrqSaveGuard guard(erst_lock, try_to_lock);
		if (!guard.owns_lock())
			return -EBUSY;
		return ops->write(record);
	}
	if (!erst_tab)
		return -ENODEV;
	if (erange_nvram()) {
		RawSpinLockIrqSaveGuard guard(erst_lock, try_to_lock);
		return guard.owns_lock() ? -ENOSYS : -EBUSY;
	}
	if (record->record_length > erst_erange.size)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(erst_lock, try_to_lock);
	if (!guard.owns_lock())
		return -EBUSY;
	auto *rcd_erange = static_cast<struct cper_record_header *>(erst_erange.vaddr);
	memcpy(rcd_erange, record, record->record_length);
	// Marks the stored copy as written through this interface.
	auto *pi = reinterpret_cast<u8 *>(&rcd_erange->persistence_information);
	pi[0] = 'E';
	pi[1] = 'R';
	return __erst_write_to_storage(0);
}
EXPORT_SYMBOL_GPL(erst_write);

ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen)
{
	if (erst_disable)
		return -ENODEV;
	if (const struct erst_store_ops *ops = stand_in()) {
		RawSpinLockIrqSaveGuard guard(erst_lock);
		return ops->read(record_id, record, buflen);
	}
	if (!erst_tab)
		return -ENODEV;
	RawSpinLockIrqSaveGuard guard(erst_lock);
	if (erange_nvram()) {
		pr_unimpl_nvram();
		return -ENOSYS;
	}
	if (const int rc = __erst_read_from_storage(record_id, 0))
		return rc;
	const auto *rcd_tmp = static_cast<const struct cper_record_header *>(erst_erange.vaddr);
	const u32 len = rcd_tmp->record_length;
	if (len <= buflen && len <= erst_erange.size)
		memcpy(record, rcd_tmp, len);
	return len;
}
EXPORT_SYMBOL_GPL(erst_read);

int erst_clear(u64 record_id)
{
	if (erst_disable)
		return -ENODEV;
	if (const struct erst_store_ops *ops = stand_in()) {
		RawSpinLockIrqSaveGuard guard(erst_lock);
		return ops->clear(record_id);
	}
	if (!erst_tab)
		return -ENODEV;
	InterruptibleMutexGuard cache_guard(erst_record_id_cache.lock);
	if (const int rc = cache_guard.error())
		return rc;
	int rc;
	{
		RawSpinLockIrqSaveGuard guard(erst_lock);
		if (erange_nvram()) {
			pr_unimpl_nvram();
			return -ENOSYS;
		}
		rc = __erst_clear_from_storage(record_id);
	}
	if (rc)
		return rc;
	struct erst_record_id_cache &cache = erst_record_id_cache;
	for (int i = 0; i < cache.len; i++)
		if (cache.entries[i] == record_id)
			cache.entries[i] = APEI_ERST_INVALID_RECORD_ID;
	__erst_record_id_cache_compact();
	return 0;
}
EXPORT_SYMBOL_GPL(erst_clear);

int erst_get_record_count(void)
{
	if (erst_disable)
		return -ENODEV;
	if (const struct erst_store_ops *ops = stand_in()) {
		RawSpinLockIrqSaveGuard guard(erst_lock);
		return ops->count();
	}
	if (!erst_tab)
		return -ENODEV;
	u64 count = 0;
	RawSpinLockIrqSaveGuard guard(erst_lock);
	const int rc = erst_get_output(ACPI_ERST_GET_RECORD_COUNT, &count);
	if (rc)
		return rc;
	return count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count);
}
EXPORT_SYMBOL_GPL(erst_get_record_count);

int erst_get_record_id_begin(int *pos)
{
	if (erst_disable)
		return -ENODEV;
	*pos = 0;
	if (stand_in())
		return 0;
	if (!erst_tab)
		return -ENODEV;
	InterruptibleMutexGuard guard(erst_record_id_cache.lock);
	if (const int rc = guard.error())
		return rc;
	erst_record_id_cache.refcount++;
	return 0;
}
EXPORT_SYMBOL_GPL(erst_get_record_id_begin);

// Ids cleared during the walk are passed over; the end of the records ends
// it with position -1 and the all-ones id.
int erst_get_record_id_next(int *pos, u64 *record_id)
{
	if (erst_disable)
		return -ENODEV;
	if (const struct erst_store_ops *ops = stand_in()) {
		RawSpinLockIrqSaveGuard guard(erst_lock);
		for (; *pos >= 0; (*pos)++) {
			const int rc = ops->id_at(*pos, record_id);
			if (rc == -ENOENT)
				break;
			if (rc < 0)
				return rc;
			if (rc > 0) {
				(*pos)++;
				return 0;
			}
		}
		*pos = -1;
		*record_id = APEI_ERST_INVALID_RECORD_ID;
		return 0;
	}
	if (!erst_tab)
		return -ENODEV;
	if (*pos < 0) {
		*record_id = APEI_ERST_INVALID_RECORD_ID;
		return 0;
	}
	MutexGuard guard(erst_record_id_cache.lock);
	struct erst_record_id_cache &cache = erst_record_id_cache;
	int i = *pos;
	for (; i < cache.len; i++)
		if (cache.entries[i] != APEI_ERST_INVALID_RECORD_ID)
			break;
	if (i < cache.len) {
		*record_id = cache.entries[i];
		*pos = i + 1;
		return 0;
	}
	const int rc = __erst_record_id_cache_add_one();
	if (rc < 0)
		return rc;
	if (rc == 0) {
		*pos = -1;
		*record_id = APEI_ERST_INVALID_RECORD_ID;
		return 0;
	}
	*record_id = cache.entries[i];
	*pos = i + 1;
	return 0;
}
EXPORT_SYMBOL_GPL(erst_get_record_id_next);

void erst_get_record_id_end(void)
{
	if (stand_in() || !erst_tab)
		return;
	// The walk's end must be counted whatever a signal says.
	MutexGuard guard(erst_record_id_cache.lock);
	if (erst_record_id_cache.refcount > 0)
		erst_record_id_cache.refcount--;
	__erst_record_id_cache_compact();
}
EXPORT_SYMBOL_GPL(erst_get_record_id_end);

} // extern "C"
