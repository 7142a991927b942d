// Firmware images that drivers ask for by file name.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

struct device;
struct module;
struct page;

struct firmware {
	size_t size;
	const u8 *data;
	struct page **pages;
	void *priv; // the shared buffer, or null for a built-in image
};

extern "C" {
// 0 with *fw set, or a negative error with *fw null.
int request_firmware(const struct firmware **fw, const char *name, struct device *device);
// The same without falling back to a user-space helper.
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device);
// Runs the request on a work queue and calls cont(firmware or null, context);
// `name` must stay valid until then. 0 once queued.
int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device,
			    gfp_t gfp, void *context, void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);
}
