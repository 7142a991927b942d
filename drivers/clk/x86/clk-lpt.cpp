// The LPT platform clock: the 100 MHz root clock of the ACPI
// low-power-subsystem devices, registered by the "clk-lpt" platform
// driver once the ACPI side creates its device.
#include <varno/clk-provider.h>

#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/platform_device.h>

namespace {

constexpr unsigned long LPT_CLK_RATE = 100000000;

int lpt_clk_probe(struct platform_device *pdev)
{
	auto *drvdata = static_cast<struct lpss_clk_data *>(
		devm_kzalloc(&pdev->dev, sizeof(struct lpss_clk_data), GFP_KERNEL));
	if (!drvdata)
		return -ENOMEM;
	drvdata->name = "lpss_clk";
	struct clk *clk = clk_register_fixed_rate(&pdev->dev, drvdata->name, nullptr, CLK_ROOT, LPT_CLK_RATE);
	if (IS_ERR(clk))
		return static_cast<int>(PTR_ERR(clk));
	drvdata->clk = clk;
	platform_set_drvdata(pdev, drvdata);
	return 0;
}

constinit struct platform_driver lpt_clk_driver = {
	.probe = lpt_clk_probe,
	.driver = {.name = "clk-lpt"},
};

} // namespace

// Registers the driver once: the LPSS set-up does at start-up, and a later
// caller finds it there.
extern "C" int lpt_clk_init(void)
{
	static constinit bool registered = false;
	if (registered)
		return 0;
	const int error = platform_driver_register(&lpt_clk_driver);
	registered = error == 0;
	return error;
}
