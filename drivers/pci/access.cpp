// Configuration-space access: every read and write of a function's
// configuration space goes through its bus's operations, serialised under
// pci_lock, with the register's alignment checked first. Requests from
// user space (sysfs and /proc files) use the user accessors, which wait
// while a reset or an SR-IOV change blocks the device; kernel code is
// never held back, so the holder of the block still reaches the device.
//
// Lock order: pci_lock, then the port mechanisms' own lock. A VPD
// transfer holds its device's VPD mutex and takes pci_lock per access.
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_rules.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

// Serialises every bus operation made here, every change of a bus's ops
// and every device's block_cfg_access; also held by callers that read and
// write a register as one step (the INTx check-and-mask). Raw and taken
// with interrupts off: the accessors are called from any context and
// never sleep.
extern "C" {
constinit DEFINE_RAW_SPINLOCK(pci_lock);
}

namespace {

// User accessors of blocked devices sleep here until an unlock.
constinit DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

template <typename T>
int bus_read(struct pci_bus *bus, unsigned int devfn, int pos, T *value)
{
	constexpr int size = sizeof(T);
	if (!pci_config_aligned(pos, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 data = 0;
	int res;
	{
		RawSpinLockIrqSaveGuard guard(pci_lock);
		res = bus->ops->read(bus, devfn, pos, size, &data);
	}
	*value = static_cast<T>(data);
	return res;
}

template <typename T>
int bus_write(struct pci_bus *bus, unsigned int devfn, int pos, T value)
{
	constexpr int size = sizeof(T);
	if (!pci_config_aligned(pos, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	RawSpinLockIrqSaveGuard guard(pci_lock);
	return bus->ops->write(bus, devfn, pos, size, value);
}

// Waits, uninterruptibly, until the device's configuration access is no
// longer blocked; called and returns with pci_lock held. Every unlock
// wakes all waiters, each of which looks at its own device again.
void pci_wait_cfg_locked(RawSpinLockIrqGuard &guard, struct pci_dev *dev)
{
	lockdep_assert_held(&pci_lock);
	DEFINE_WAIT(wait);
	while (dev->block_cfg_access) {
		prepare_to_wait(&pci_cfg_wait, &wait, TASK_UNINTERRUPTIBLE);
		guard.call_unlocked([] { schedule(); });
	}
	finish_wait(&pci_cfg_wait, &wait);
}

template <typename T>
int user_read(struct pci_dev *dev, int pos, T *value)
{
	constexpr int size = sizeof(T);
	if (!pci_config_aligned(pos, size))
		return -EINVAL;
	u32 data = 0xffffffffu;
	int res;
	{
		RawSpinLockIrqGuard guard(pci_lock);
		pci_wait_cfg_locked(guard, dev);
		res = dev->bus->ops->read(dev->bus, dev->devfn, pos, size, &data);
	}
	*value = static_cast<T>(data);
	return pcibios_err_to_errno(res);
}

template <typename T>
int user_write(struct pci_dev *dev, int pos, T value)
{
	constexpr int size = sizeof(T);
	if (!pci_config_aligned(pos, size))
		return -EINVAL;
	int res;
	{
		RawSpinLockIrqGuard guard(pci_lock);
		pci_wait_cfg_locked(guard, dev);
		res = dev->bus->ops->write(dev->bus, dev->devfn, pos, size, value);
	}
	return pcibios_err_to_errno(res);
}

// The user configuration transfer of the sysfs and /proc files: `count`
// bytes at `pos` in naturally aligned pieces, little-endian in `buf`, with
// the function kept awake. A piece that fails reads as all ones.
template <bool Write, typename Buffer>
void pci_user_config_transfer(struct pci_dev *dev, unsigned int pos, unsigned int count, Buffer *buf)
{
	PciConfigAwake awake(dev);
	while (count) {
		const int piece = pci_proc_piece(pos, count);
		const int where = static_cast<int>(pos);
		if constexpr (Write) {
			u32 val = 0;
			for (int i = 0; i < piece; i++)
				val |= static_cast<u32>(buf[i]) << (8 * i);
			if (piece == 1)
				user_write(dev, where, static_cast<u8>(val));
			else if (piece == 2)
				user_write(dev, where, static_cast<u16>(val));
			else
				user_write(dev, where, val);
		} else {
			u32 val = 0;
			if (piece == 1) {
				u8 b = 0;
				user_read(dev, where, &b);
				val = b;
			} else if (piece == 2) {
				u16 w = 0;
				user_read(dev, where, &w);
				val = w;
			} else {
				user_read(dev, where, &val);
			}
			for (int i = 0; i < piece; i++)
				buf[i] = static_cast<u8>(val >> (8 * i));
		}
		buf += piece;
		pos += static_cast<unsigned int>(piece);
		count -= static_cast<unsigned int>(piece);
	}
}

template <typename T>
int pcie_capability_read(struct pci_dev *dev, int pos, T *val)
{
	*val = 0;
	if (pos & (static_cast<int>(sizeof(T)) - 1))
		return -EINVAL;
	if (pcie_capability_reg_implemented(dev->pcie_cap != 0, dev->pcie_flags_reg, pos)) {
		int ret;
		if constexpr (sizeof(T) == 2)
			ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
		else
			ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
		// A failed read may have stored something: the caller gets 0.
		if (ret)
			*val = 0;
		return ret;
	}
	*val = static_cast<T>(
		pcie_unimplemented_read_value(dev->pcie_cap != 0, dev->pcie_flags_reg, pos, sizeof(T)));
	return 0;
}

template <typename T>
int pcie_capability_write(struct pci_dev *dev, int pos, T val)
{
	if (pos & (static_cast<int>(sizeof(T)) - 1))
		return -EINVAL;
	if (!pcie_capability_reg_implemented(dev->pcie_cap != 0, dev->pcie_flags_reg, pos))
		return 0;
	if constexpr (sizeof(T) == 2)
		return pci_write_config_word(dev, dev->pcie_cap + pos, val);
	else
		return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}

template <typename T>
int pcie_capability_clear_and_set(struct pci_dev *dev, int pos, T clear, T set)
{
	T val;
	if (int ret = pcie_capability_read(dev, pos, &val))
		return ret;
	val = static_cast<T>((val & ~clear) | set);
	return pcie_capability_write(dev, pos, val);
}

} // namespace

extern "C" {

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value)
{
	return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_byte);

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value)
{
	return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_word);

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value)
{
	return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_dword);

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value)
{
	return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_byte);

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value)
{
	return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_word);

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value)
{
	return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_dword);

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_byte);

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_word);

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_dword);

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_byte);

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_word);

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_dword);

int pcibios_err_to_errno(int err) { return pci_result_to_errno(err); }
EXPORT_SYMBOL(pcibios_err_to_errno);

struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops)
{
	RawSpinLockIrqSaveGuard guard(pci_lock);
	struct pci_ops *old = bus->ops;
	bus->ops = ops;
	return old;
}
EXPORT_SYMBOL(pci_bus_set_ops);

int pci_user_read_config_byte(struct pci_dev *dev, int pos, u8 *val) { return user_read(dev, pos, val); }
EXPORT_SYMBOL_GPL(pci_user_read_config_byte);
int pci_user_read_config_word(struct pci_dev *dev, int pos, u16 *val) { return user_read(dev, pos, val); }
EXPORT_SYMBOL_GPL(pci_user_read_config_word);
int pci_user_read_config_dword(struct pci_dev *dev, int pos, u32 *val) { return user_read(dev, pos, val); }
EXPORT_SYMBOL_GPL(pci_user_read_config_dword);
int pci_user_write_config_byte(struct pci_dev *dev, int pos, u8 val) { return user_write(dev, pos, val); }
EXPORT_SYMBOL_GPL(pci_user_write_config_byte);
int pci_user_write_config_word(struct pci_dev *dev, int pos, u16 val) { return user_write(dev, pos, val); }
EXPORT_SYMBOL_GPL(pci_user_write_config_word);
int pci_user_write_config_dword(struct pci_dev *dev, int pos, u32 val) { return user_write(dev, pos, val); }
EXPORT_SYMBOL_GPL(pci_user_write_config_dword);

void pci_user_config_read(struct pci_dev *dev, unsigned int pos, unsigned int count, u8 *buf)
{
	pci_user_config_transfer<false>(dev, pos, count, buf);
}

void pci_user_config_write(struct pci_dev *dev, unsigned int pos, unsigned int count, const u8 *buf)
{
	pci_user_config_transfer<true>(dev, pos, count, buf);
}

void pci_cfg_access_lock(struct pci_dev *dev)
{
	might_sleep();
	RawSpinLockIrqGuard guard(pci_lock);
	pci_wait_cfg_locked(guard, dev);
	dev->block_cfg_access = 1;
}
EXPORT_SYMBOL_GPL(pci_cfg_access_lock);

bool pci_cfg_access_trylock(struct pci_dev *dev)
{
	RawSpinLockIrqSaveGuard guard(pci_lock);
	if (dev->block_cfg_access)
		return false;
	dev->block_cfg_access = 1;
	return true;
}
EXPORT_SYMBOL_GPL(pci_cfg_access_trylock);

void pci_cfg_access_unlock(struct pci_dev *dev)
{
	RawSpinLockIrqSaveGuard guard(pci_lock);
	// An unlock without a lock is the caller's bug; the state stays sound.
	WARN_ON(!dev->block_cfg_access);
	dev->block_cfg_access = 0;
	wake_up_all(&pci_cfg_wait);
}
EXPORT_SYMBOL_GPL(pci_cfg_access_unlock);

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val) { return pcie_capability_read(dev, pos, val); }
EXPORT_SYMBOL(pcie_capability_read_word);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val) { return pcie_capability_read(dev, pos, val); }
EXPORT_SYMBOL(pcie_capability_read_dword);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val) { return pcie_capability_write(dev, pos, val); }
EXPORT_SYMBOL(pcie_capability_write_word);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val) { return pcie_capability_write(dev, pos, val); }
EXPORT_SYMBOL(pcie_capability_write_dword);
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	return pcie_capability_clear_and_set(dev, pos, clear, set);
}
EXPORT_SYMBOL(pcie_capability_clear_and_set_word);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set)
{
	return pcie_capability_clear_and_set(dev, pos, clear, set);
}
EXPORT_SYMBOL(pcie_capability_clear_and_set_dword);

} // extern "C"

// Vital Product Data through the VPD capability: an address written with
// the flag F clear starts a read, completed when the device sets F; a
// write of the data then the address with F set starts a write,
// completed when the device clears F.
// The VPD state of a function with the capability; `base` comes first so
// that the device's vpd leads here.
struct pci_vpd_pci22 {
	struct pci_vpd base;
	struct mutex lock; // serialises transfers
	u16 flag;	   // the value bit 15 of the address register reaches on completion
	bool busy;	   // a transfer was started and not yet seen complete
	u8 cap;		   // offset of the VPD capability
};

namespace {

constexpr int PCI_VPD_ADDR = 2;
constexpr u16 PCI_VPD_ADDR_F = 0x8000;
constexpr int PCI_VPD_DATA = 4;
constexpr unsigned int PCI_VPD_PCI22_SIZE = 0x8000;
// A twentieth of a second, plus two ticks for the partial first one.
constexpr unsigned long PCI_VPD_TIMEOUT = HZ / 20 + 2;

// Whether [pos, pos + count) lies in a VPD space of `len` bytes. The
// count is compared unsigned: a count too large for a signed offset must
// be refused, not wrap into a negative one.
constexpr bool vpd_range_fits(loff_t pos, size_t count, unsigned int len)
{
	return pos >= 0 && pos <= len && count <= static_cast<size_t>(len - pos);
}
static_assert(vpd_range_fits(0x7ffe, 2, 0x8000) && !vpd_range_fits(0x7ffe, 3, 0x8000) &&
	      !vpd_range_fits(0, static_cast<size_t>(-4), 0x8000));

struct pci_vpd_pci22 *vpd_state(struct pci_dev *dev) { return container_of(dev->vpd, struct pci_vpd_pci22, base); }

// Waits for the transfer in flight to complete; called with the VPD
// mutex held.
int pci_vpd_pci22_wait(struct pci_dev *dev)
{
	struct pci_vpd_pci22 *vpd = vpd_state(dev);
	lockdep_assert_held(&vpd->lock);
	if (!vpd->busy)
		return 0;
	const unsigned long timeout = jiffies + PCI_VPD_TIMEOUT;
	for (;;) {
		u16 status = 0;
		if (int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status))
			return ret;
		if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
			vpd->busy = false;
			return 0;
		}
		if (time_after(jiffies, timeout)) {
			dev_dbg(&dev->dev, "vpd r/w failed.  This is likely a firmware bug on this device.  Contact the card vendor for a firmware update\n");
			return -ETIMEDOUT;
		}
		if (fatal_signal_pending(current))
			return -EINTR;
		if (!cond_resched())
			udelay(10);
	}
}

ssize_t pci_vpd_pci22_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg)
{
	struct pci_vpd_pci22 *vpd = vpd_state(dev);
	if (!vpd_range_fits(pos, count, vpd->base.len))
		return -EINVAL;
	KillableMutexGuard guard(vpd->lock);
	if (guard.error())
		return -EINTR;
	if (int ret = pci_vpd_pci22_wait(dev))
		return ret;
	auto *buf = static_cast<u8 *>(arg);
	const loff_t end = pos + static_cast<loff_t>(count);
	while (pos < end) {
		const unsigned int skip = static_cast<unsigned int>(pos & 3);
		if (int ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, static_cast<u16>(pos & ~3)))
			return ret;
		vpd->busy = true;
		vpd->flag = PCI_VPD_ADDR_F;
		if (int ret = pci_vpd_pci22_wait(dev))
			return ret;
		u32 val = 0;
		if (int ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val))
			return ret;
		for (unsigned int i = 0; i < sizeof(u32); i++) {
			if (i >= skip) {
				*buf++ = static_cast<u8>(val);
				if (++pos == end)
					break;
			}
			val >>= 8;
		}
	}
	return static_cast<ssize_t>(count);
}

ssize_t pci_vpd_pci22_write(struct pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
	struct pci_vpd_pci22 *vpd = vpd_state(dev);
	if ((pos & 3) || (count & 3) || !vpd_range_fits(pos, count, vpd->base.len))
		return -EINVAL;
	KillableMutexGuard guard(vpd->lock);
	if (guard.error())
		return -EINTR;
	if (int ret = pci_vpd_pci22_wait(dev))
		return ret;
	const auto *buf = static_cast<const u8 *>(arg);
	const loff_t end = pos + static_cast<loff_t>(count);
	while (pos < end) {
		const u32 val = static_cast<u32>(buf[0]) | static_cast<u32>(buf[1]) << 8 |
				static_cast<u32>(buf[2]) << 16 | static_cast<u32>(buf[3]) << 24;
		buf += 4;
		if (int ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val))
			return ret;
		if (int ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR,
							 static_cast<u16>(pos | PCI_VPD_ADDR_F)))
			return ret;
		vpd->busy = true;
		vpd->flag = 0;
		if (int ret = pci_vpd_pci22_wait(dev))
			return ret;
		pos += 4;
	}
	return static_cast<ssize_t>(count);
}

void pci_vpd_pci22_release(struct pci_dev *dev) { kfree(vpd_state(dev)); }

} // namespace

extern "C" {

constinit const struct pci_vpd_ops pci_vpd_pci22_ops = {pci_vpd_pci22_read, pci_vpd_pci22_write,
							 pci_vpd_pci22_release};

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->read(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_read_vpd);

ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->write(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_write_vpd);

int pci_vpd_pci22_init(struct pci_dev *dev)
{
	const int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
	if (!cap)
		return -ENODEV;
	auto *vpd = static_cast<struct pci_vpd_pci22 *>(kzalloc(sizeof(struct pci_vpd_pci22), GFP_KERNEL));
	if (!vpd)
		return -ENOMEM;
	vpd->base.len = PCI_VPD_PCI22_SIZE;
	vpd->base.ops = &pci_vpd_pci22_ops;
	mutex_init(&vpd->lock);
	vpd->cap = static_cast<u8>(cap);
	vpd->busy = false;
	dev->vpd = &vpd->base;
	return 0;
}

} // extern "C"
