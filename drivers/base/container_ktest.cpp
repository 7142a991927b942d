// Container devices go offline through their own operation, and freely
// when they have none; going online always succeeds.
#include <varno/container.h>
#include <varno/errno.h>
#include <varno/ktest.h>

namespace {

int offline_calls;
int offline_result;

int test_offline(struct container_dev *)
{
	offline_calls++;
	return offline_result;
}

void no_release(struct device *) {}

} // namespace

KTEST(container, offline_runs_the_container_operation)
{
	struct {
		int (*offline)(struct container_dev *);
		int result;
		int want;
		int calls;
	} const cases[] = {
		{test_offline, 0, 0, 1},
		{test_offline, -EBUSY, -EBUSY, 1},
		{nullptr, 0, 0, 0},
	};
	for (const auto &c : cases) {
		struct container_dev cdev = {};
		device_initialize(&cdev.dev);
		cdev.dev.bus = &container_subsys;
		cdev.dev.id = 9000;
		cdev.dev.release = no_release;
		cdev.offline = c.offline;
		KT_ASSERT_EQ(device_add(&cdev.dev), 0);
		KT_EXPECT_STREQ(dev_name(&cdev.dev), "container9000");
		KT_EXPECT(device_supports_offline(&cdev.dev));
		offline_calls = 0;
		offline_result = c.result;
		KT_EXPECT_EQ(device_offline(&cdev.dev), c.want);
		KT_EXPECT_EQ(offline_calls, c.calls);
		if (c.want == 0)
			KT_EXPECT_EQ(device_online(&cdev.dev), 0);
		device_unregister(&cdev.dev);
	}
}
