// The VGA arbiter: the list of VGA-class PCI functions, which of them
// decodes and owns the legacy VGA resources, the locks on them with the
// wait for a holder, the default (boot) device, and the text protocol of
// /dev/vga_arbiter for display servers.
//
// Ownership moves lazily: a device that unlocks keeps owning until
// another device asks; only then are its decoding and its bridges'
// forwarding switched off and the asker's switched on.
//
// Lock order: vga_user_lock, then a file's own lock, then vga_lock. vga_lock
// is taken with interrupts saved and is held across the configuration
// writes and the clients' callbacks, none of which sleeps; waiters sleep
// on vga_wait_queue with no lock held.
#include <asm/sysfb.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel_buffer.h>
#include <varno/lockdep.h>
#include <varno/miscdevice.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vgaarb.h>
#include <varno/wait.h>

#include "vgaarb_internal.h"
#include "vgaarb_rules.h"

namespace {

using namespace vgaarb_rules;

constinit DEFINE_SPINLOCK(vga_lock);
constinit LIST_HEAD(vga_list);	       // vga_lock
constinit int vga_count;	       // vga_lock: devices in vga_list
constinit int vga_decode_count;	       // vga_lock: devices decoding a legacy resource
constinit bool vga_arbiter_used;       // vga_lock: set by the first get or tryget
constinit struct pci_dev *vga_default; // vga_lock: holds a reference
constinit DECLARE_WAIT_QUEUE_HEAD(vga_wait_queue);

struct vga_device *find_arbitrated_device_locked(struct pci_dev *pdev)
{
	lockdep_assert_held(&vga_lock);
	struct vga_device *vgadev;
	list_for_each_entry(vgadev, &vga_list, list)
		if (vgadev->pdev == pdev)
			return vgadev;
	return nullptr;
}

const char *pci_name_of(const struct pci_dev *pdev) { return dev_name(&pdev->dev); }

// The PCI command bits of a decoding given as legacy bits.
unsigned int command_bits(unsigned int decoding)
{
	return ((decoding & vga_resource::legacy_io) ? PCI_COMMAND_IO : 0u) |
	       ((decoding & vga_resource::legacy_memory) ? PCI_COMMAND_MEMORY : 0u);
}

// Makes pdev the default under vga_lock; the reference on the old
// default is the caller's to drop once the lock is let go.
struct pci_dev *set_default_device_locked(struct pci_dev *pdev)
{
	lockdep_assert_held(&vga_lock);
	if (vga_default == pdev)
		return nullptr;
	struct pci_dev *old = vga_default;
	vga_default = pci_dev_get(pdev);
	return old;
}

// Takes rsrc for vgadev, switching the decoding away from the devices
// that own what it wants: the device holding a lock that keeps it out,
// or null when it now owns and has locked rsrc.
struct vga_device *try_acquire_resources_locked(struct vga_device *vgadev, unsigned int rsrc)
{
	lockdep_assert_held(&vga_lock);
	rsrc = expand_request(rsrc, vgadev->decodes);
	const unsigned int wants = rsrc & ~vgadev->owns;
	if (wants) {
		if (wants & vga_resource::legacy_mask) {
			struct vga_device *conflict;
			list_for_each_entry(conflict, &vga_list, list) {
				if (conflict == vgadev)
					continue;
				const bool other_bus = conflict->pdev->bus != vgadev->pdev->bus;
				const unsigned int at_stake = legacy_at_stake(wants, other_bus);
				if (conflicts(*conflict, at_stake))
					return conflict;
				const unsigned int match = conflict->owns & at_stake;
				if (!match)
					continue;
				WARN_ON(conflict->owns & ~conflict->decodes);
				if (!conflict->bridge_has_one_vga) {
					if (conflict->irq_set_state)
						conflict->irq_set_state(conflict->cookie, false);
					const unsigned int flags = PCI_VGA_STATE_CHANGE_DECODES |
								   (other_bus ? PCI_VGA_STATE_CHANGE_BRIDGES : 0u);
					pci_set_vga_state(conflict->pdev, false, command_bits(decoding_of(match)), flags);
				}
				conflict->owns = owns_after_giving_up(conflict->owns, match);
			}
		}
		unsigned int bits = 0, flags = 0;
		if (!vgadev->bridge_has_one_vga) {
			flags |= PCI_VGA_STATE_CHANGE_DECODES;
			bits = command_bits(decoding_of(wants));
		}
		if (wants & vga_resource::legacy_mask)
			flags |= PCI_VGA_STATE_CHANGE_BRIDGES;
		pci_set_vga_state(vgadev->pdev, true, bits, flags);
		if (!vgadev->bridge_has_one_vga && vgadev->irq_set_state)
			vgadev->irq_set_state(vgadev->cookie, true);
		vgadev->owns |= wants & vgadev->decodes;
	}
	count_lock(*vgadev, rsrc);
	return nullptr;
}

void release_resources_locked(struct vga_device *vgadev, unsigned int rsrc)
{
	lockdep_assert_held(&vga_lock);
	if (count_release(*vgadev, rsrc))
		wake_up_all(&vga_wait_queue);
}

void update_device_decodes_locked(struct vga_device *vgadev, unsigned int new_decodes)
{
	lockdep_assert_held(&vga_lock);
	const decode_change c = change_decodes(*vgadev, new_decodes);
	printk(KERN_INFO "vgaarb: device changed decodes: PCI:%s,olddecodes=%s,decodes=%s:owns=%s\n",
	       pci_name_of(vgadev->pdev), iostate_to_str(c.old_decodes), iostate_to_str(vgadev->decodes),
	       iostate_to_str(vgadev->owns));
	if (c.release)
		release_resources_locked(vgadev, c.release);
	if (c.decode_count_delta) {
		vga_decode_count += c.decode_count_delta;
		pr_debug("vgaarb: decoding count now is: %d\n", vga_decode_count);
	}
}

void set_legacy_decoding_for(struct pci_dev *pdev, unsigned int decodes, bool userspace)
{
	SpinLockIrqSaveGuard guard(vga_lock);
	struct vga_device *vgadev = find_arbitrated_device_locked(pdev ? pdev : vga_default);
	if (!vgadev)
		return;
	// A kernel driver that answers the decode question decides alone.
	if (userspace && vgadev->set_vga_decode)
		return;
	update_device_decodes_locked(vgadev, decodes & vga_resource::legacy_mask);
}

// The first get or tryget in the system lets the clients say what their
// devices decode.
void note_first_use()
{
	bool first;
	{
		SpinLockIrqSaveGuard guard(vga_lock);
		first = !vga_arbiter_used;
		vga_arbiter_used = true;
	}
	if (first)
		vga_arbiter_notify_clients();
}

// Whether a bridge above the device keeps the legacy addresses from it.
bool vga_forwarding_off_above(struct pci_dev *pdev)
{
	for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		u16 ctl = 0;
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
		if (!(ctl & PCI_BRIDGE_CTL_VGA))
			return true;
	}
	return false;
}

// A device's legacy routing can be switched at its bridges alone when no
// other VGA device sits behind a bridge it shares; adding vgadev may also
// take that from the devices already listed.
void note_bridge_sharing_locked(struct vga_device *vgadev)
{
	lockdep_assert_held(&vga_lock);
	vgadev->bridge_has_one_vga = true;
	struct pci_dev *own_bridge = vgadev->pdev->bus->self;
	for (struct pci_bus *new_bus = vgadev->pdev->bus; new_bus; new_bus = new_bus->parent) {
		struct pci_dev *new_bridge = new_bus->self;
		struct vga_device *other;
		list_for_each_entry(other, &vga_list, list) {
			// Two buses without a bridge (root buses) count as the same.
			if (other->pdev->bus->self == new_bridge)
				other->bridge_has_one_vga = false;
			if (!own_bridge)
				continue;
			for (struct pci_bus *bus = other->pdev->bus; bus; bus = bus->parent)
				if (bus->self == own_bridge)
					vgadev->bridge_has_one_vga = false;
		}
	}
}

int pci_notify(struct notifier_block *, unsigned long action, void *data)
{
	struct pci_dev *pdev = to_pci_dev(static_cast<struct device *>(data));
	bool changed = false;
	if (action == BUS_EVENT_DEVICE_ADDED)
		changed = vga_arbiter_add_pci_device(pdev);
	else if (action == BUS_EVENT_DEVICE_REMOVED)
		changed = vga_arbiter_remove_device(pdev);
	if (changed)
		vga_arbiter_notify_clients();
	return NOTIFY_DONE;
}

constinit struct notifier_block pci_notifier = {pci_notify, nullptr, 0};

} // namespace

bool vga_arbiter_has_waiters() { return waitqueue_active(&vga_wait_queue); }

extern "C" {

struct pci_dev *vga_default_device(void)
{
	SpinLockIrqSaveGuard guard(vga_lock);
	return vga_default;
}
EXPORT_SYMBOL(vga_default_device);

void vga_set_default_device(struct pci_dev *pdev)
{
	struct pci_dev *old;
	{
		SpinLockIrqSaveGuard guard(vga_lock);
		old = set_default_device_locked(pdev);
	}
	pci_dev_put(old);
}
EXPORT_SYMBOL(vga_set_default_device);

int vga_get(struct pci_dev *pdev, unsigned int rsrc, int interruptible)
{
	note_first_use();
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return 0;
	const int state = interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE;
	// The waiter is queued before each try, so a put between a failed
	// try and the sleep cannot be missed.
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait(&vga_wait_queue, &wait, state);
		{
			SpinLockIrqSaveGuard guard(vga_lock);
			struct vga_device *vgadev = find_arbitrated_device_locked(pdev);
			if (!vgadev) {
				guard.unlock();
				finish_wait(&vga_wait_queue, &wait);
				return -ENODEV;
			}
			if (!try_acquire_resources_locked(vgadev, rsrc)) {
				guard.unlock();
				finish_wait(&vga_wait_queue, &wait);
				return 0;
			}
		}
		if (interruptible && signal_pending(current)) {
			finish_wait(&vga_wait_queue, &wait);
			return -EINTR;
		}
		schedule();
	}
}
EXPORT_SYMBOL(vga_get);

int vga_tryget(struct pci_dev *pdev, unsigned int rsrc)
{
	note_first_use();
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return 0;
	SpinLockIrqSaveGuard guard(vga_lock);
	struct vga_device *vgadev = find_arbitrated_device_locked(pdev);
	if (!vgadev)
		return -ENODEV;
	return try_acquire_resources_locked(vgadev, rsrc) ? -EBUSY : 0;
}
EXPORT_SYMBOL(vga_tryget);

void vga_put(struct pci_dev *pdev, unsigned int rsrc)
{
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return;
	SpinLockIrqSaveGuard guard(vga_lock);
	if (struct vga_device *vgadev = find_arbitrated_device_locked(pdev))
		release_resources_locked(vgadev, rsrc);
}
EXPORT_SYMBOL(vga_put);

void vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes)
{
	set_legacy_decoding_for(pdev, decodes, false);
}
EXPORT_SYMBOL(vga_set_legacy_decoding);

int vga_client_register(struct pci_dev *pdev, void *cookie, void (*irq_set_state)(void *cookie, bool enable),
			unsigned int (*set_vga_decode)(void *cookie, bool single_vga))
{
	SpinLockIrqSaveGuard guard(vga_lock);
	struct vga_device *vgadev = find_arbitrated_device_locked(pdev ? pdev : vga_default);
	if (!vgadev)
		return -ENODEV;
	vgadev->cookie = cookie;
	vgadev->irq_set_state = irq_set_state;
	vgadev->set_vga_decode = set_vga_decode;
	return 0;
}
EXPORT_SYMBOL(vga_client_register);

void vga_arbiter_notify_clients(void)
{
	SpinLockIrqSaveGuard guard(vga_lock);
	if (!vga_arbiter_used)
		return;
	struct vga_device *vgadev;
	list_for_each_entry(vgadev, &vga_list, list) {
		if (!vgadev->set_vga_decode)
			continue;
		const unsigned int decodes = vgadev->set_vga_decode(vgadev->cookie, vga_count < 2);
		update_device_decodes_locked(vgadev, decodes);
	}
}
EXPORT_SYMBOL(vga_arbiter_notify_clients);

bool vga_arbiter_add_pci_device(struct pci_dev *pdev)
{
	if ((pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA)
		return false;
	auto *vgadev = static_cast<struct vga_device *>(kzalloc(sizeof(struct vga_device), GFP_KERNEL));
	if (!vgadev) {
		printk(KERN_ERR "vgaarb: failed to allocate pci device\n");
		return false;
	}
	SpinLockIrqSaveGuard guard(vga_lock);
	if (find_arbitrated_device_locked(pdev)) {
		guard.unlock();
		kfree(vgadev);
		return false;
	}
	// Read under vga_lock, so that no get switches the decoding or the
	// bridges between the reading and the record's joining the list.
	u16 cmd = 0;
	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	const bool forwarding_off = vga_forwarding_off_above(pdev);
	INIT_LIST_HEAD(&vgadev->list);
	vgadev->pdev = pdev;
	vgadev->decodes = vga_resource::legacy_mask | vga_resource::normal_io | vga_resource::normal_memory;
	vga_decode_count++;
	if (cmd & PCI_COMMAND_IO)
		vgadev->owns |= vga_resource::legacy_io;
	if (cmd & PCI_COMMAND_MEMORY)
		vgadev->owns |= vga_resource::legacy_memory;
	if (forwarding_off)
		vgadev->owns = 0;
	if (!vga_default && (vgadev->owns & vga_resource::legacy_mask) == vga_resource::legacy_mask) {
		printk(KERN_INFO "vgaarb: setting as boot device: PCI:%s\n", pci_name_of(pdev));
		vga_default = pci_dev_get(pdev);
	}
	note_bridge_sharing_locked(vgadev);
	list_add(&vgadev->list, &vga_list);
	vga_count++;
	printk(KERN_INFO "vgaarb: device added: PCI:%s,decodes=%s,owns=%s,locks=%s\n", pci_name_of(pdev),
	       iostate_to_str(vgadev->decodes), iostate_to_str(vgadev->owns), iostate_to_str(vgadev->locks));
	return true;
}
EXPORT_SYMBOL(vga_arbiter_add_pci_device);

bool vga_arbiter_remove_device(struct pci_dev *pdev)
{
	struct vga_device *vgadev;
	struct pci_dev *old_default = nullptr;
	{
		SpinLockIrqSaveGuard guard(vga_lock);
		vgadev = find_arbitrated_device_locked(pdev);
		if (!vgadev)
			return false;
		if (vga_default == pdev) {
			old_default = vga_default;
			vga_default = nullptr;
		}
		if (vgadev->decodes & vga_resource::legacy_mask)
			vga_decode_count--;
		list_del(&vgadev->list);
		vga_count--;
	}
	// A waiter for this device finds it gone and gives up.
	wake_up_all(&vga_wait_queue);
	kfree(vgadev);
	pci_dev_put(old_default);
	return true;
}
EXPORT_SYMBOL(vga_arbiter_remove_device);

} // extern "C"

// ---------------------------------------------------------------------
// /dev/vga_arbiter.

namespace {

inline constexpr int max_cards_per_file = 16;
// The read's work buffer.
inline constexpr size_t arbiter_read_buffer_bytes = 1024;

// The locks one open file holds on one device.
struct vga_arb_user_card {
	struct pci_dev *pdev;
	unsigned int mem_cnt;
	unsigned int io_cnt;
};

// One open file. Devices are known by identity only: the file holds no
// reference on them.
struct vga_arb_private {
	struct list_head list; // in vga_user_list, under vga_user_lock
	struct pci_dev *target; // lock
	struct vga_arb_user_card cards[max_cards_per_file]; // lock
	spinlock_t lock;	// never taken from interrupts
};

constinit DEFINE_SPINLOCK(vga_user_lock); // never taken from interrupts
constinit LIST_HEAD(vga_user_list);	  // vga_user_lock

struct vga_arb_user_card *find_card_locked(struct vga_arb_private *priv, struct pci_dev *pdev)
{
	lockdep_assert_held(&priv->lock);
	for (struct vga_arb_user_card &card : priv->cards)
		if (card.pdev == pdev)
			return &card;
	return nullptr;
}

struct pci_dev *target_of(struct vga_arb_private *priv)
{
	SpinLockGuard guard(priv->lock);
	return priv->target;
}

void count_card_lock(struct vga_arb_private *priv, struct pci_dev *pdev, unsigned int io_state)
{
	SpinLockGuard guard(priv->lock);
	if (struct vga_arb_user_card *card = find_card_locked(priv, pdev))
		card_count_lock(*card, io_state);
}

bool known_vga_device(struct pci_dev *pdev)
{
	SpinLockIrqSaveGuard guard(vga_lock);
	struct vga_device *vgadev = find_arbitrated_device_locked(pdev);
	pr_debug("vgaarb: vgadev %p\n", vgadev);
	return vgadev != nullptr;
}

// The device a "target " command names: the default, or the one at the
// address; -ENODEV with the command's messages when there is none.
struct pci_dev *target_device(const request &req, const char *text, int *err)
{
	*err = -ENODEV;
	struct pci_dev *pdev = nullptr;
	if (req.target_default) {
		pdev = vga_default_device();
		if (!pdev)
			return nullptr;
	} else {
		const pci_address &a = req.address;
		pr_debug("vgaarb: %s ==> %x:%x:%x.%x\n", text, a.domain, a.bus, a.slot, a.func);
		// Numbers beyond a field's width name no function (the device
		// number must not wrap onto another one).
		const bool fits = a.domain <= 0x7fffffffu && a.bus <= 0xff && a.slot <= 0x1f && a.func <= 7;
		pdev = fits ? pci_get_domain_bus_and_slot(static_cast<int>(a.domain), a.bus, PCI_DEVFN(a.slot, a.func))
			    : nullptr;
		pr_debug("vgaarb: pdev %p\n", pdev);
		if (!pdev) {
			printk(KERN_ERR "vgaarb: invalid PCI address %x:%x:%x\n", a.domain, a.bus,
			       (a.slot << 3) | a.func);
			return nullptr;
		}
		// The file remembers the device by identity alone.
		pci_dev_put(pdev);
	}
	if (!known_vga_device(pdev)) {
		printk(KERN_ERR "vgaarb: this pci device is not a vga device\n");
		return nullptr;
	}
	*err = 0;
	return pdev;
}

int do_target(struct vga_arb_private *priv, const request &req, const char *text)
{
	pr_debug("client 0x%p called 'target'\n", priv);
	int err;
	struct pci_dev *pdev = target_device(req, text, &err);
	if (!pdev)
		return err;
	SpinLockGuard guard(priv->lock);
	if (find_card_locked(priv, pdev)) {
		priv->target = pdev;
		return 0;
	}
	// Without a card the file could not count its locks on the device,
	// and its close would never give them back: the target stays.
	struct vga_arb_user_card *card = find_card_locked(priv, nullptr);
	if (!card) {
		printk(KERN_ERR "vgaarb: maximum user cards (%d) number reached!\n", max_cards_per_file);
		return -ENOMEM;
	}
	*card = {pdev, 0, 0};
	priv->target = pdev;
	return 0;
}

int do_unlock(struct vga_arb_private *priv, unsigned int io_state)
{
	pr_debug("client 0x%p called 'unlock'\n", priv);
	SpinLockGuard guard(priv->lock);
	struct pci_dev *pdev = priv->target;
	if (!pdev)
		return -ENODEV;
	struct vga_arb_user_card *card = find_card_locked(priv, pdev);
	if (const int err = check_unlock(card, io_state))
		return err;
	vga_put(pdev, io_state);
	card_count_unlock(*card, io_state);
	pr_debug("uc->io_cnt == %d, uc->mem_cnt == %d\n", card->io_cnt, card->mem_cnt);
	return 0;
}

// One command; 0 or its error.
int run_arbiter_command(struct vga_arb_private *priv, const char *text)
{
	const request req = parse_request(text);
	if (req.error)
		return req.error;
	switch (req.cmd) {
	case command::lock: {
		pr_debug("client 0x%p called 'lock'\n", priv);
		struct pci_dev *pdev = target_of(priv);
		if (!pdev)
			return -ENODEV;
		// The file's counts follow the command whatever the get says,
		// so that the close gives back what the command took.
		vga_get_uninterruptible(pdev, req.io_state);
		count_card_lock(priv, pdev, req.io_state);
		return 0;
	}
	case command::unlock:
		return do_unlock(priv, req.io_state);
	case command::trylock: {
		pr_debug("client 0x%p called 'trylock'\n", priv);
		struct pci_dev *pdev = target_of(priv);
		if (!pdev)
			return -ENODEV;
		if (vga_tryget(pdev, req.io_state))
			return -EBUSY;
		count_card_lock(priv, pdev, req.io_state);
		return 0;
	}
	case command::target:
		return do_target(priv, req, text + 7);
	case command::decodes: {
		pr_debug("vgaarb: client 0x%p called 'decodes'\n", priv);
		struct pci_dev *pdev = target_of(priv);
		if (!pdev)
			return -ENODEV;
		set_legacy_decoding_for(pdev, req.io_state, true);
		return 0;
	}
	}
	return -EPROTO;
}

ssize_t arbiter_file_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
	// A count whose buffer cannot be had, the ending NUL included.
	if (count >= static_cast<size_t>(INT_MAX))
		return -ENOMEM;
	KernelBuffer text(kmalloc(count + 1, GFP_KERNEL));
	if (!text.get())
		return -ENOMEM;
	if (copy_from_user(text.get(), buf, count))
		return -EFAULT;
	text.get()[count] = '\0';
	const int err = run_arbiter_command(priv, text.get());
	return err ? err : static_cast<ssize_t>(count);
}

ssize_t arbiter_file_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
	KernelBuffer line(kmalloc(arbiter_read_buffer_bytes, GFP_KERNEL));
	if (!line.get())
		return -ENOMEM;
	struct pci_dev *pdev = target_of(priv);
	size_t len;
	{
		SpinLockIrqSaveGuard guard(vga_lock);
		struct vga_device *vgadev = pdev ? find_arbitrated_device_locked(pdev) : nullptr;
		if (!vgadev) {
			len = 7;
			memcpy(line.get(), "invalid", len);
		} else {
			len = static_cast<size_t>(scnprintf(line.get(), arbiter_read_buffer_bytes,
							    "count:%d,PCI:%s,decodes=%s,owns=%s,locks=%s(%d:%d)\n",
							    vga_decode_count, pci_name_of(pdev),
							    iostate_to_str(vgadev->decodes), iostate_to_str(vgadev->owns),
							    iostate_to_str(vgadev->locks), vgadev->io_lock_cnt,
							    vgadev->mem_lock_cnt));
		}
	}
	if (len > count)
		len = count;
	if (copy_to_user(buf, line.get(), len))
		return -EFAULT;
	return static_cast<ssize_t>(len);
}

unsigned int arbiter_file_poll(struct file *file, poll_table *wait)
{
	if (!file->private_data)
		return static_cast<unsigned int>(-ENODEV);
	poll_wait(file, &vga_wait_queue, wait);
	return POLLIN;
}

int arbiter_file_open(struct inode *, struct file *file)
{
	auto *priv = static_cast<struct vga_arb_private *>(kzalloc(sizeof(struct vga_arb_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	spin_lock_init(&priv->lock);
	INIT_LIST_HEAD(&priv->list);
	file->private_data = priv;
	{
		SpinLockGuard guard(vga_user_lock);
		list_add(&priv->list, &vga_user_list);
	}
	struct pci_dev *pdev = vga_default_device();
	SpinLockGuard guard(priv->lock);
	priv->target = pdev;
	priv->cards[0].pdev = pdev;
	return 0;
}

// Gives back every lock the file still holds.
int arbiter_file_release(struct inode *, struct file *file)
{
	auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
	if (!priv)
		return -ENODEV;
	{
		SpinLockGuard guard(vga_user_lock);
		list_del(&priv->list);
		for (struct vga_arb_user_card &card : priv->cards) {
			if (!card.pdev)
				continue;
			for (; card.io_cnt; card.io_cnt--)
				vga_put(card.pdev, vga_resource::legacy_io);
			for (; card.mem_cnt; card.mem_cnt--)
				vga_put(card.pdev, vga_resource::legacy_memory);
		}
	}
	file->private_data = nullptr;
	kfree(priv);
	return 0;
}

constexpr struct file_operations arbiter_file_operations = {
	.llseek = noop_llseek,
	.read = arbiter_file_read,
	.write = arbiter_file_write,
	.poll = arbiter_file_poll,
	.open = arbiter_file_open,
	.release = arbiter_file_release,
};

constinit struct miscdevice arbiter_misc_device = {
	MISC_DYNAMIC_MINOR, "vga_arbiter", &arbiter_file_operations, {nullptr, nullptr}, nullptr, nullptr, nullptr, 0};

// Whether one of the device's memory resources holds the boot
// framebuffer.
bool __init holds_boot_framebuffer(const struct pci_dev *pdev)
{
	for (const struct resource &r : pdev->resource)
		if ((r.flags & RESF_MEM) && holds_framebuffer(r.start, r.end, screen_info.lfb_base, screen_info.lfb_size))
			return true;
	return false;
}

// The device holding the boot framebuffer is the default, whatever the
// command registers said; the last such device in the list wins.
void __init choose_default_device()
{
	struct pci_dev *old = nullptr;
	{
		SpinLockIrqSaveGuard guard(vga_lock);
		struct pci_dev *chosen = vga_default;
		struct vga_device *vgadev;
		list_for_each_entry(vgadev, &vga_list, list) {
			struct pci_dev *pdev = vgadev->pdev;
			if (holds_boot_framebuffer(pdev)) {
				if (!chosen)
					printk(KERN_INFO "vgaarb: setting as boot device: PCI:%s\n", pci_name_of(pdev));
				else if (pdev != chosen)
					printk(KERN_INFO "vgaarb: overriding boot device: PCI:%s\n", pci_name_of(pdev));
				chosen = pdev;
			}
			if (vgadev->bridge_has_one_vga)
				printk(KERN_INFO "vgaarb: bridge control possible %s\n", pci_name_of(pdev));
			else
				printk(KERN_INFO "vgaarb: no bridge control possible %s\n", pci_name_of(pdev));
		}
		old = set_default_device_locked(chosen);
	}
	pci_dev_put(old);
}

} // namespace

extern "C" int __init vga_arb_device_init(void)
{
	const int rc = misc_register(&arbiter_misc_device);
	if (rc < 0)
		printk(KERN_ERR "vgaarb: error %d registering device\n", rc);
	bus_register_notifier(&pci_bus_type, &pci_notifier);
	for (struct pci_dev *pdev = pci_get_subsys(PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr); pdev;
	     pdev = pci_get_subsys(PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, pdev))
		vga_arbiter_add_pci_device(pdev);
	printk(KERN_INFO "vgaarb: loaded\n");
	choose_default_device();
	return rc;
}
subsys_initcall(vga_arb_device_init);
