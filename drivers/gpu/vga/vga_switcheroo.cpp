// The graphics switcheroo: client and handler registration, switching
// the display between the integrated and the discrete adapter (at once,
// or deferred until the clients allow it), powering the idle adapter, the
// debugfs file "vgaswitcheroo/switch", and the power domains that cut an
// adapter's power when it runtime-suspends.
//
// vgasr_mutex serialises registration, the switch file, delayed
// switching and the framebuffer setting; switching runs in the writer's
// context and may sleep. The client state query, the dynamic switch and
// the runtime power operations read the list without it: they are for
// drivers whose clients stay registered while they run.
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/console.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/fs.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vga_switcheroo.h>
#include <varno/vgaarb.h>

#include "vga_switcheroo_rules.h"

namespace {

using namespace vga_switcheroo_rules;

struct vga_switcheroo_client {
	struct pci_dev *pdev;
	struct fb_info *fb_info; // as its driver told it; may be null
	int pwr_state;		 // VGA_SWITCHEROO_OFF or _ON
	const struct vga_switcheroo_client_ops *ops;
	int id;
	bool active; // drives the display
	bool driver_power_control;
	struct list_head list; // in vgasr_priv.clients, in registration order
};

// Everything guarded by vgasr_mutex.
struct vgasr_priv {
	bool active; // switching enabled
	bool delayed_switch_active;
	int delayed_client_id;
	struct dentry *debugfs_root;
	struct dentry *switch_file;
	int registered_clients; // graphics clients
	struct list_head clients;
	const struct vga_switcheroo_handler *handler;
};

constinit DEFINE_MUTEX(vgasr_mutex);
constinit struct vgasr_priv vgasr_priv = {
	false, false, 0, nullptr, nullptr, 0, LIST_HEAD_INIT(vgasr_priv.clients), nullptr};

bool client_is_vga(const struct vga_switcheroo_client *client) { return vga_switcheroo_rules::client_is_vga(client->id); }

struct vga_switcheroo_client *find_client_from_pci(struct pci_dev *pdev)
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list)
		if (client->pdev == pdev)
			return client;
	return nullptr;
}

struct vga_switcheroo_client *find_client_from_id(int id)
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list)
		if (client->id == id)
			return client;
	return nullptr;
}

struct vga_switcheroo_client *find_active_client()
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list)
		if (client->active && client_is_vga(client))
			return client;
	return nullptr;
}

// A handler and exactly two graphics clients.
bool switching_possible()
{
	return !vgasr_priv.active && vgasr_priv.registered_clients == 2 && vgasr_priv.handler;
}

int switch_file_show(struct seq_file *m, void *)
{
	MutexGuard guard(vgasr_mutex);
	int i = 0;
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		seq_printf(m, "%d:%s%s:%c:%s%s:%s\n", i, client_name(client->id),
			   client_is_vga(client) ? "" : "-Audio", client->active ? '+' : ' ',
			   client->driver_power_control ? "Dyn" : "",
			   client->pwr_state == VGA_SWITCHEROO_ON ? "Pwr" : "Off", dev_name(&client->pdev->dev));
		i++;
	}
	return 0;
}

int switch_file_open(struct inode *inode, struct file *file)
{
	return single_open(file, switch_file_show, inode->i_private);
}

// Powering a client, not for one whose driver manages its power.
void power_on_client(struct vga_switcheroo_client *client)
{
	if (client->driver_power_control)
		return;
	if (vgasr_priv.handler->power_state)
		vgasr_priv.handler->power_state(static_cast<vga_switcheroo_client_id>(client->id), VGA_SWITCHEROO_ON);
	client->ops->set_gpu_state(client->pdev, VGA_SWITCHEROO_ON);
	client->pwr_state = VGA_SWITCHEROO_ON;
}

void power_off_client(struct vga_switcheroo_client *client)
{
	if (client->driver_power_control)
		return;
	client->ops->set_gpu_state(client->pdev, VGA_SWITCHEROO_OFF);
	if (vgasr_priv.handler->power_state)
		vgasr_priv.handler->power_state(static_cast<vga_switcheroo_client_id>(client->id), VGA_SWITCHEROO_OFF);
	client->pwr_state = VGA_SWITCHEROO_OFF;
}

// The audio function of the adapter with that identifier follows it.
void set_audio_state(int id, int state)
{
	struct vga_switcheroo_client *client = find_client_from_id(id | switcheroo_client_id::audio_bit);
	if (client && client->pwr_state != state) {
		client->ops->set_gpu_state(client->pdev, static_cast<vga_switcheroo_state>(state));
		client->pwr_state = state;
	}
}

// Before the clients are ready: the new adapter is powered and becomes
// the default VGA device.
int switch_to_client_power_up(struct vga_switcheroo_client *new_client)
{
	if (!find_active_client())
		return 0;
	if (new_client->pwr_state == VGA_SWITCHEROO_OFF)
		power_on_client(new_client);
	vga_set_default_device(new_client->pdev);
	return 0;
}

// The display moves. A failing multiplexer leaves what was done before
// it: the old client inactive with its audio off, the consoles remapped.
int switch_to_client_finish(struct vga_switcheroo_client *new_client)
{
	struct vga_switcheroo_client *active = find_active_client();
	if (!active)
		return 0;
	active->active = false;
	set_audio_state(active->id, VGA_SWITCHEROO_OFF);
	// The framebuffer console moves every console to the new adapter's
	// framebuffer.
	if (new_client->fb_info) {
		struct fb_event event = {new_client->fb_info, nullptr};
		ConsoleLockGuard console;
		fb_notifier_call_chain(FB_NOTIFY_REMAP_ALL_CONSOLES, &event);
	}
	const int ret = vgasr_priv.handler->switchto(static_cast<vga_switcheroo_client_id>(new_client->id));
	if (ret)
		return ret;
	if (new_client->ops->reprobe)
		new_client->ops->reprobe(new_client->pdev);
	if (active->pwr_state == VGA_SWITCHEROO_ON)
		power_off_client(active);
	set_audio_state(new_client->id, VGA_SWITCHEROO_ON);
	new_client->active = true;
	return 0;
}

// Whether every client allows a switch now; the first refusal is logged.
bool check_can_switch()
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		if (client->ops->can_switch && !client->ops->can_switch(client->pdev)) {
			printk(KERN_ERR "vga_switcheroo: client %x refused switch\n", client->id);
			return false;
		}
	}
	return true;
}

void set_all_clients_power(int state)
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		if (client->active || !client_is_vga(client) || client->driver_power_control)
			continue;
		if (state == VGA_SWITCHEROO_OFF) {
			set_audio_state(client->id, VGA_SWITCHEROO_OFF);
			if (client->pwr_state == VGA_SWITCHEROO_ON)
				power_off_client(client);
		} else {
			if (client->pwr_state == VGA_SWITCHEROO_OFF)
				power_on_client(client);
			set_audio_state(client->id, VGA_SWITCHEROO_ON);
		}
	}
}

void perform_switch_locked(const switch_request &req)
{
	lockdep_assert_held(&vgasr_mutex);
	struct vga_switcheroo_client *client = find_client_from_id(req.client_id);
	if (!client)
		return;
	vgasr_priv.delayed_switch_active = false;
	if (req.just_mux) {
		vgasr_priv.handler->switchto(static_cast<vga_switcheroo_client_id>(req.client_id));
		return;
	}
	if (client->active)
		return;
	if (check_can_switch()) {
		int ret = switch_to_client_power_up(client);
		if (ret)
			printk(KERN_ERR "vga_switcheroo: switching failed stage 1 %d\n", ret);
		ret = switch_to_client_finish(client);
		if (ret)
			printk(KERN_ERR "vga_switcheroo: switching failed stage 2 %d\n", ret);
	} else if (req.delay) {
		printk(KERN_INFO "vga_switcheroo: setting delayed switch to client %d\n", req.client_id);
		vgasr_priv.delayed_switch_active = true;
		vgasr_priv.delayed_client_id = req.client_id;
		if (const int ret = switch_to_client_power_up(client))
			printk(KERN_ERR "vga_switcheroo: delayed switching stage 1 failed %d\n", ret);
	}
}

// Commands are read from the first 63 bytes written; the count taken is
// returned whatever the command did.
ssize_t switch_file_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *)
{
	char usercmd[64] = {};
	if (cnt > 63)
		cnt = 63;
	if (copy_from_user(usercmd, ubuf, cnt))
		return -EFAULT;
	MutexGuard guard(vgasr_mutex);
	if (!vgasr_priv.active)
		return -EINVAL;
	const switch_command cmd = parse_switch_command(usercmd, cnt);
	if (cmd == switch_command::off)
		set_all_clients_power(VGA_SWITCHEROO_OFF);
	else if (cmd == switch_command::on)
		set_all_clients_power(VGA_SWITCHEROO_ON);
	else if (const switch_request req = request_of(cmd); req.is_switch)
		perform_switch_locked(req);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations switch_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = switch_file_write,
	.open = switch_file_open,
	.release = single_release,
};

void remove_switch_file_locked()
{
	lockdep_assert_held(&vgasr_mutex);
	debugfs_remove_recursive(vgasr_priv.debugfs_root);
	vgasr_priv.debugfs_root = nullptr;
	vgasr_priv.switch_file = nullptr;
}

void create_switch_file_locked()
{
	lockdep_assert_held(&vgasr_mutex);
	// Already there from an earlier enable.
	if (vgasr_priv.debugfs_root)
		return;
	vgasr_priv.debugfs_root = debugfs_create_dir("vgaswitcheroo", nullptr);
	if (!vgasr_priv.debugfs_root) {
		printk(KERN_ERR "vga_switcheroo: Cannot create /sys/kernel/debug/vgaswitcheroo\n");
		return;
	}
	vgasr_priv.switch_file =
		debugfs_create_file("switch", 0644, vgasr_priv.debugfs_root, nullptr, &switch_file_operations);
	if (!vgasr_priv.switch_file) {
		printk(KERN_ERR "vga_switcheroo: cannot create /sys/kernel/debug/vgaswitcheroo/switch\n");
		remove_switch_file_locked();
	}
}

void enable_switching_locked()
{
	lockdep_assert_held(&vgasr_mutex);
	printk(KERN_INFO "vga_switcheroo: enabled\n");
	if (vgasr_priv.handler->init)
		vgasr_priv.handler->init();
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		if (client->id != switcheroo_client_id::unknown)
			continue;
		const int id = vgasr_priv.handler->get_client_id(client->pdev);
		if (id < 0)
			return;
		client->id = id;
	}
	create_switch_file_locked();
	vgasr_priv.active = true;
}

// A delayed switch stays pending: processing it is refused until
// switching (and so a handler) is back.
void disable_switching_locked()
{
	lockdep_assert_held(&vgasr_mutex);
	printk(KERN_INFO "vga_switcheroo: disabled\n");
	remove_switch_file_locked();
	vgasr_priv.active = false;
}

int register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops, int id, bool active,
		    bool driver_power_control)
{
	auto *client =
		static_cast<struct vga_switcheroo_client *>(kzalloc(sizeof(struct vga_switcheroo_client), GFP_KERNEL));
	if (!client)
		return -ENOMEM;
	client->pwr_state = VGA_SWITCHEROO_ON;
	client->pdev = pdev;
	client->ops = ops;
	client->id = id;
	client->active = active;
	client->driver_power_control = driver_power_control;
	INIT_LIST_HEAD(&client->list);
	MutexGuard guard(vgasr_mutex);
	list_add_tail(&client->list, &vgasr_priv.clients);
	if (client_is_vga(client))
		vgasr_priv.registered_clients++;
	if (switching_possible())
		enable_switching_locked();
	return 0;
}

// The handler and client of a device whose runtime power this domain
// switches; null when the switcheroo does not power it.
const struct vga_switcheroo_handler *power_handler_for(struct pci_dev *pdev,
							struct vga_switcheroo_client **client)
{
	const struct vga_switcheroo_handler *handler = vgasr_priv.handler;
	if (!handler || !handler->power_state)
		return nullptr;
	*client = find_client_from_pci(pdev);
	if (!*client || !(*client)->driver_power_control)
		return nullptr;
	return handler;
}

void set_client_power(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
	struct vga_switcheroo_client *client;
	if (const struct vga_switcheroo_handler *handler = power_handler_for(pdev, &client))
		handler->power_state(static_cast<vga_switcheroo_client_id>(client->id), state);
}

int bus_runtime_suspend(struct device *dev)
{
	const struct dev_pm_ops *pm = dev->bus ? dev->bus->pm : nullptr;
	return pm && pm->runtime_suspend ? pm->runtime_suspend(dev) : 0;
}

int bus_runtime_resume(struct device *dev)
{
	const struct dev_pm_ops *pm = dev->bus ? dev->bus->pm : nullptr;
	return pm && pm->runtime_resume ? pm->runtime_resume(dev) : 0;
}

int client_runtime_suspend(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	if (const int ret = bus_runtime_suspend(dev))
		return ret;
	const struct vga_switcheroo_handler *handler = vgasr_priv.handler;
	if (handler && handler->switchto)
		handler->switchto(VGA_SWITCHEROO_IGD);
	set_client_power(pdev, VGA_SWITCHEROO_OFF);
	return 0;
}

int client_runtime_resume(struct device *dev)
{
	set_client_power(to_pci_dev(dev), VGA_SWITCHEROO_ON);
	return bus_runtime_resume(dev);
}

// An HDMI audio function wakes the graphics function of its slot first
// (whatever the bus), and lets it suspend again afterwards.
int audio_client_runtime_resume(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct device *video_dev = nullptr;
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		if (PCI_SLOT(client->pdev->devfn) == PCI_SLOT(pdev->devfn) && client_is_vga(client)) {
			video_dev = &client->pdev->dev;
			break;
		}
	}
	if (video_dev) {
		// 1, already active, is no failure. The reference the failed
		// resume took is given back.
		const int ret = pm_runtime_get_sync(video_dev);
		if (ret < 0) {
			pm_runtime_put_noidle(video_dev);
			return ret;
		}
	}
	const int ret = bus_runtime_resume(dev);
	if (video_dev) {
		pm_runtime_mark_last_busy(video_dev);
		pm_runtime_put_autosuspend(video_dev);
	}
	return ret;
}

// The domain starts as a copy of the bus's operations; a device whose bus
// has none is left without a domain.
bool copy_bus_pm_ops(struct device *dev, struct dev_pm_domain *domain)
{
	if (!dev->bus || !dev->bus->pm) {
		dev->pm_domain = nullptr;
		return false;
	}
	domain->ops = *dev->bus->pm;
	return true;
}

} // namespace

extern "C" {

int vga_switcheroo_register_handler(const struct vga_switcheroo_handler *handler)
{
	MutexGuard guard(vgasr_mutex);
	if (vgasr_priv.handler)
		return -EINVAL;
	vgasr_priv.handler = handler;
	if (switching_possible())
		enable_switching_locked();
	return 0;
}
EXPORT_SYMBOL(vga_switcheroo_register_handler);

void vga_switcheroo_unregister_handler(void)
{
	MutexGuard guard(vgasr_mutex);
	vgasr_priv.handler = nullptr;
	if (vgasr_priv.active)
		disable_switching_locked();
}
EXPORT_SYMBOL(vga_switcheroo_unregister_handler);

int vga_switcheroo_register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
				   bool driver_power_control)
{
	return register_client(pdev, ops, switcheroo_client_id::unknown, pdev == vga_default_device(),
			       driver_power_control);
}
EXPORT_SYMBOL(vga_switcheroo_register_client);

int vga_switcheroo_register_audio_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
					 enum vga_switcheroo_client_id id, bool active)
{
	return register_client(pdev, ops, id | switcheroo_client_id::audio_bit, active, false);
}
EXPORT_SYMBOL(vga_switcheroo_register_audio_client);

void vga_switcheroo_unregister_client(struct pci_dev *pdev)
{
	MutexGuard guard(vgasr_mutex);
	if (struct vga_switcheroo_client *client = find_client_from_pci(pdev)) {
		if (client_is_vga(client))
			vgasr_priv.registered_clients--;
		list_del(&client->list);
		kfree(client);
	}
	if (vgasr_priv.active && vgasr_priv.registered_clients < 2)
		disable_switching_locked();
}
EXPORT_SYMBOL(vga_switcheroo_unregister_client);

void vga_switcheroo_client_fb_set(struct pci_dev *pdev, struct fb_info *info)
{
	MutexGuard guard(vgasr_mutex);
	if (struct vga_switcheroo_client *client = find_client_from_pci(pdev))
		client->fb_info = info;
}
EXPORT_SYMBOL(vga_switcheroo_client_fb_set);

int vga_switcheroo_get_client_state(struct pci_dev *pdev)
{
	struct vga_switcheroo_client *client = find_client_from_pci(pdev);
	if (!client)
		return VGA_SWITCHEROO_NOT_FOUND;
	if (!vgasr_priv.active)
		return VGA_SWITCHEROO_INIT;
	return client->pwr_state;
}
EXPORT_SYMBOL(vga_switcheroo_get_client_state);

int vga_switcheroo_process_delayed_switch(void)
{
	MutexGuard guard(vgasr_mutex);
	if (!vgasr_priv.delayed_switch_active || !vgasr_priv.active)
		return -EINVAL;
	printk(KERN_INFO "vga_switcheroo: processing delayed switch to %d\n", vgasr_priv.delayed_client_id);
	struct vga_switcheroo_client *client = find_client_from_id(vgasr_priv.delayed_client_id);
	if (!client || !check_can_switch())
		return -EINVAL;
	if (const int ret = switch_to_client_finish(client))
		printk(KERN_ERR "vga_switcheroo: delayed switching failed stage 2 %d\n", ret);
	vgasr_priv.delayed_switch_active = false;
	return 0;
}
EXPORT_SYMBOL(vga_switcheroo_process_delayed_switch);

void vga_switcheroo_set_dynamic_switch(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
	struct vga_switcheroo_client *client = find_client_from_pci(pdev);
	if (!client || !client->driver_power_control)
		return;
	client->pwr_state = state;
	set_audio_state(client->id, state);
}
EXPORT_SYMBOL(vga_switcheroo_set_dynamic_switch);

int vga_switcheroo_init_domain_pm_ops(struct device *dev, struct dev_pm_domain *domain)
{
	if (!copy_bus_pm_ops(dev, domain))
		return -EINVAL;
	domain->ops.runtime_suspend = client_runtime_suspend;
	domain->ops.runtime_resume = client_runtime_resume;
	dev->pm_domain = domain;
	return 0;
}
EXPORT_SYMBOL(vga_switcheroo_init_domain_pm_ops);

void vga_switcheroo_fini_domain_pm_ops(struct device *dev) { dev->pm_domain = nullptr; }
EXPORT_SYMBOL(vga_switcheroo_fini_domain_pm_ops);

int vga_switcheroo_init_domain_pm_optimus_hdmi_audio(struct device *dev, struct dev_pm_domain *domain)
{
	if (!copy_bus_pm_ops(dev, domain))
		return -EINVAL;
	domain->ops.runtime_resume = audio_client_runtime_resume;
	dev->pm_domain = domain;
	return 0;
}
EXPORT_SYMBOL(vga_switcheroo_init_domain_pm_optimus_hdmi_audio);

} // extern "C"
