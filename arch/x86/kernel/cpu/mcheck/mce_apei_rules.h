// Machine-check records in the firmware's persistent error-record store:
// the 288-byte record a fatal machine check leaves for the next boot, how
// a record read back is recognised as one of ours, and the status a
// firmware-reported memory error is logged with. Pure logic; the kernel
// and the host tests call these.
#pragma once

#include <varno/cper.h>
#include <varno/types.h>

#include "../../../include/uapi/asm/mce.h"
#include "mce_severity_rules.h"

namespace mce_apei_rules {

// The stored record: header, one section descriptor, the machine-check
// record itself byte for byte. The parts fall on their offsets without
// packing (the body on an 8-byte boundary); the asserts keep it so.
struct cper_mce_record {
	struct cper_record_header hdr;
	struct cper_section_descriptor sec_hdr;
	struct mce mce;
};
static_assert(sizeof(struct cper_mce_record) == 288);
static_assert(__builtin_offsetof(struct cper_mce_record, sec_hdr) == 128);
static_assert(__builtin_offsetof(struct cper_mce_record, mce) == 200);

inline constexpr u32 MCE_RECORD_LENGTH = sizeof(struct cper_mce_record);
inline constexpr u32 MCE_SECTION_OFFSET = __builtin_offsetof(struct cper_mce_record, mce);
inline constexpr u32 MCE_SECTION_LENGTH = sizeof(struct mce);


// The record for `m` under `record_id`: fatal, one primary section, and
// flagged as an error of an earlier boot for whoever reads it back.
inline void mce_record_build(struct cper_mce_record *rcd, const struct mce &m, u64 record_id)
{
	*rcd = cper_mce_record{};
	for (int i = 0; i < 4; i++)
		rcd->hdr.signature[i] = CPER_SIG_RECORD[i];
	rcd->hdr.revision = CPER_RECORD_REV;
	rcd->hdr.signature_end = CPER_SIG_END;
	rcd->hdr.section_count = 1;
	rcd->hdr.error_severity = CPER_SEV_FATAL;
	rcd->hdr.record_length = MCE_RECORD_LENGTH;
	rcd->hdr.creator_id = CPER_CREATOR_VARNO;
	rcd->hdr.notification_type = CPER_NOTIFY_MCE;
	rcd->hdr.record_id = record_id;
	rcd->hdr.flags = CPER_HW_ERROR_FLAGS_PREVERR;
	rcd->sec_hdr.section_offset = MCE_SECTION_OFFSET;
	rcd->sec_hdr.section_length = MCE_SECTION_LENGTH;
	rcd->sec_hdr.revision = CPER_RECORD_REV;
	rcd->sec_hdr.flags = CPER_SEC_PRIMARY;
	rcd->sec_hdr.section_type = CPER_SECTION_TYPE_MCE;
	rcd->sec_hdr.section_severity = CPER_SEV_FATAL;
	rcd->mce = m;
}

// Whether `len` bytes read back are one of our machine-check records;
// records of other creators in the same store are passed over.
inline bool mce_record_ours(const struct cper_mce_record &rcd, long len)
{
	return len == static_cast<long>(MCE_RECORD_LENGTH) && guid_equal(rcd.hdr.creator_id, CPER_CREATOR_VARNO);
}

// A firmware-reported memory error's section: physical address valid.
inline constexpr u64 CPER_MEM_VALID_PA = 1ULL << 1;
// Memory read error on an unknown channel.
inline constexpr u64 MEM_READ_ERROR_CODE = 0x9f;

// The status a firmware memory error of severity `sev` (0 none, 1
// corrected, 2 recoverable, 3 and up fatal) is logged with.
constexpr u64 mem_error_status(int sev)
{
	u64 status = mce_rules::MCI_STATUS_VAL | mce_rules::MCI_STATUS_EN | mce_rules::MCI_STATUS_ADDRV | MEM_READ_ERROR_CODE;
	if (sev >= 3)
		status |= mce_rules::MCI_STATUS_UC | mce_rules::MCI_STATUS_PCC;
	else if (sev == 2)
		status |= mce_rules::MCI_STATUS_UC;
	return status;
}
static_assert(mem_error_status(1) == 0x940000000000009fULL);
static_assert(mem_error_status(2) == 0xb40000000000009fULL);
static_assert(mem_error_status(3) == 0xb60000000000009fULL);

} // namespace mce_apei_rules
