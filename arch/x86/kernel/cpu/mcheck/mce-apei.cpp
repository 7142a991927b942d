// Machine-check records in the firmware's persistent error-record store:
// a fatal machine check leaves its records there before the panic, and
// /dev/mcelog hands them out after the reboot, clearing each once read.
// Records of other creators in the same store are left alone. Firmware
// memory errors come the other way and are logged as machine checks.

#include <acpi/apei.h>
#include <asm/mce.h>
#include <varno/cper.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>

#include "mce-internal.h"
#include "mce_apei_rules.h"

using namespace mce_apei_rules;

namespace {

// Ends a record-id walk however the reading leaves it.
class RecordIdWalk {
public:
	RecordIdWalk() = default;
	RecordIdWalk(const RecordIdWalk &) = delete;
	RecordIdWalk &operator=(const RecordIdWalk &) = delete;
	~RecordIdWalk()
	{
		if (begun_)
			erst_get_record_id_end();
	}
	int begin()
	{
		const int rc = erst_get_record_id_begin(&pos_);
		begun_ = rc == 0;
		return rc;
	}
	int next(u64 *id) { return erst_get_record_id_next(&pos_, id); }

private:
	int pos_ = 0;
	bool begun_ = false;
};

} // namespace

extern "C" {

void apei_mce_report_mem_error(int sev, const struct cper_sec_mem_err *mem_err)
{
	if (!(mem_err->validation_bits & CPER_MEM_VALID_PA))
		return;
	struct mce m;
	mce_setup(&m);
	m.bank = 1;
	m.status = mem_error_status(sev);
	m.addr = mem_err->physical_addr;
	mce_log(&m);
	mce_notify_irq();
}
EXPORT_SYMBOL_GPL(apei_mce_report_mem_error);

int apei_write_mce(struct mce *m)
{
	struct cper_mce_record rcd;
	mce_record_build(&rcd, *m, cper_next_record_id());
	return erst_write(&rcd.hdr);
}

ssize_t apei_read_mce(struct mce *m, u64 *record_id)
{
	RecordIdWalk walk;
	if (const int rc = walk.begin())
		return rc;
	struct cper_mce_record rcd;
	for (;;) {
		u64 id;
		if (const int rc = walk.next(&id))
			return rc;
		if (id == APEI_ERST_INVALID_RECORD_ID)
			return 0;
		const ssize_t len = erst_read(id, &rcd.hdr, sizeof(rcd));
		if (len == -ENOENT)
			continue; // another reader cleared it meanwhile
		if (len < 0)
			return len;
		if (!mce_record_ours(rcd, len))
			continue;
		memcpy(m, &rcd.mce, sizeof(*m));
		*record_id = id;
		return sizeof(*m);
	}
}

int apei_check_mce(void)
{
	return erst_get_record_count();
}

int apei_clear_mce(u64 record_id)
{
	return erst_clear(record_id);
}

} // extern "C"
