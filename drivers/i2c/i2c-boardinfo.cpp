// The I2C board-information list. Entries are added while the system
// starts and stay for ever; the I2C core reads them under the lock held
// for reading.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/i2c.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>

extern "C" {

DECLARE_RWSEM(__i2c_board_lock);
EXPORT_SYMBOL_GPL(__i2c_board_lock);
LIST_HEAD(__i2c_board_list);
EXPORT_SYMBOL_GPL(__i2c_board_list);
int __i2c_first_dynamic_bus_num;
EXPORT_SYMBOL_GPL(__i2c_first_dynamic_bus_num);

int __init i2c_register_board_info(int busnum, struct i2c_board_info const *info, unsigned len)
{
	WriteSemGuard guard(__i2c_board_lock);
	// Dynamic numbers always lie above every described bus.
	if (busnum >= __i2c_first_dynamic_bus_num)
		__i2c_first_dynamic_bus_num = busnum + 1;
	for (unsigned i = 0; i < len; i++, info++) {
		auto *devinfo = static_cast<struct i2c_devinfo *>(kzalloc(sizeof(struct i2c_devinfo), GFP_KERNEL));
		if (!devinfo) {
			pr_debug("i2c-core: can't register boardinfo!\n");
			return -ENOMEM;
		}
		devinfo->busnum = busnum;
		devinfo->board_info = *info;
		list_add_tail(&devinfo->list, &__i2c_board_list);
	}
	return 0;
}

} // extern "C"
