// I2C board information: which chips sit on which numbered I2C bus, as
// platform start-up code declares them. The I2C core (a loadable module)
// reads the list, under its lock, when an adapter with a listed number
// registers, and hands out dynamic numbers from __i2c_first_dynamic_bus_num
// upwards.
#pragma once

#include <varno/list.h>
#include <varno/rwsem.h>
#include <varno/types.h>

inline constexpr int I2C_NAME_SIZE = 20;

struct i2c_board_info {
	char type[I2C_NAME_SIZE]; // the chip name
	u16 flags;
	u16 addr; // the chip address
	void *platform_data;
	void *archdata;
	void *of_node;
	void *acpi_node;
	int irq;
};

// One registered entry, never freed.
struct i2c_devinfo {
	struct list_head list; // in __i2c_board_list, under __i2c_board_lock
	int busnum;
	struct i2c_board_info board_info;
};

extern "C" {
extern struct rw_semaphore __i2c_board_lock; // guards __i2c_board_list
extern struct list_head __i2c_board_list;
// Above every statically described bus number.
extern int __i2c_first_dynamic_bus_num;

// Start-up code only. 0, or -ENOMEM (the entries added so far stay).
int i2c_register_board_info(int busnum, struct i2c_board_info const *info, unsigned n);
}
