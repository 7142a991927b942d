// The graphics switcheroo: the drivers of a machine's integrated and
// discrete adapters (and of their HDMI audio functions) register as
// clients, the platform's handler drives the display multiplexer and the
// adapters' power, and once both adapters and the handler are there the
// debugfs file "vgaswitcheroo/switch" powers the idle adapter and moves
// the display between them.
#pragma once

#include <varno/types.h>

struct device;
struct dev_pm_domain;
struct fb_info;
struct pci_dev;

enum vga_switcheroo_state {
	VGA_SWITCHEROO_OFF = 0,
	VGA_SWITCHEROO_ON = 1,
	VGA_SWITCHEROO_INIT = 2, // switching is not enabled yet
	VGA_SWITCHEROO_NOT_FOUND = 3,
};

// An audio client carries its adapter's identifier with
// switcheroo_client_id::audio_bit set; a graphics client registers with -1 and
// gets its identifier from the handler when switching is enabled.
enum vga_switcheroo_client_id {
	VGA_SWITCHEROO_IGD = 0,
	VGA_SWITCHEROO_DIS = 1,
	VGA_SWITCHEROO_MAX_CLIENTS = 2,
};
namespace switcheroo_client_id {
inline constexpr int audio_bit = 0x100;
inline constexpr int unknown = -1;
} // namespace switcheroo_client_id

// The platform handler's operations; power_state and init may be null.
struct vga_switcheroo_handler {
	int (*switchto)(enum vga_switcheroo_client_id id);
	int (*power_state)(enum vga_switcheroo_client_id id, enum vga_switcheroo_state state);
	int (*init)(void);
	int (*get_client_id)(struct pci_dev *pdev);
};

// A client driver's operations; reprobe and can_switch may be null (no
// answer counts as agreeing).
struct vga_switcheroo_client_ops {
	void (*set_gpu_state)(struct pci_dev *dev, enum vga_switcheroo_state state);
	void (*reprobe)(struct pci_dev *dev);
	bool (*can_switch)(struct pci_dev *dev);
};

extern "C" {
// -EINVAL when a handler is registered already, else 0.
int vga_switcheroo_register_handler(const struct vga_switcheroo_handler *handler);
void vga_switcheroo_unregister_handler(void);
// 0 or -ENOMEM. A graphics client is active when its device is the VGA
// arbiter's default device.
int vga_switcheroo_register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
				   bool driver_power_control);
int vga_switcheroo_register_audio_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
					 enum vga_switcheroo_client_id id, bool active);
void vga_switcheroo_unregister_client(struct pci_dev *pdev);
void vga_switcheroo_client_fb_set(struct pci_dev *pdev, struct fb_info *info);
// VGA_SWITCHEROO_NOT_FOUND without a client, VGA_SWITCHEROO_INIT while
// switching is not enabled, else the client's power state.
int vga_switcheroo_get_client_state(struct pci_dev *pdev);
// 0 when a delayed switch was carried out, else -EINVAL.
int vga_switcheroo_process_delayed_switch(void);
// For a client whose driver manages its power: the state it is in now.
void vga_switcheroo_set_dynamic_switch(struct pci_dev *pdev, enum vga_switcheroo_state state);
// Power domains whose runtime suspend and resume also cut and restore the
// adapter's power (and move the multiplexer to the integrated adapter):
// -EINVAL, with no domain set, for a device whose bus has no operations.
int vga_switcheroo_init_domain_pm_ops(struct device *dev, struct dev_pm_domain *domain);
void vga_switcheroo_fini_domain_pm_ops(struct device *dev);
// The same for an HDMI audio function, whose resume first wakes the
// graphics function in its slot.
int vga_switcheroo_init_domain_pm_optimus_hdmi_audio(struct device *dev, struct dev_pm_domain *domain);
}
