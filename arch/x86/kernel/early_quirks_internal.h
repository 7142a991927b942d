// What the early chipset quirks' in-kernel tests reach: the accessor the
// quirks read and write configuration space through, the table, the walk
// of bus 0, and the stolen-memory lookup without its memory-map update.
#pragma once

#include <asm/early_quirks_rules.h>
#include <varno/types.h>

extern "C" {
struct early_config_ops {
	u32 (*read32)(u8 bus, u8 slot, u8 func, u8 offset);
	u16 (*read16)(u8 bus, u8 slot, u8 func, u8 offset);
	u8 (*read8)(u8 bus, u8 slot, u8 func, u8 offset);
	void (*write32)(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
	void (*write16)(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
	void (*write8)(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
};

// Ten quirks and the terminating entry.
inline constexpr unsigned int EARLY_QRK_ENTRIES = 11;
extern struct chipset early_qrk[EARLY_QRK_ENTRIES];

// Puts ops in place of the type 1 ports (nullptr puts the ports back);
// returns the accessor that was in use. Only for tests, on one processor.
const struct early_config_ops *early_quirks_set_config_ops(const struct early_config_ops *ops);
void early_quirks_scan(struct chipset *table);
// The accessor in use: the type 1 ports, or a test's stand-in. The GART
// aperture's early scans go through it too.
const struct early_config_ops *early_quirks_config(void);
// The stolen range of the Intel display device at 0:slot.func; false when
// the device is not known or its size or base reads 0.
bool early_quirks_stolen_range(int num, int slot, int func, u64 *start, u64 *size);
}
