// kvgadget's command line: what the gadget's configuration reads, and the errors before any
// USB work starts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/sim/machine.h"
#include "tests/tools/tool_run.h"

namespace {

namespace fs = std::filesystem;

// Hands a command line to the kvgadget tool through runTool and judges it by exit status and
// captured output. The fixture puts simulated devices into a scratch folder and the tests name
// them to the tool by path, so a device has to be added before the run that uses it. One test
// covers a successful query, the other the refusals and the help text.
ToolRun kvgadget(const std::string& arguments) { return runTool(KVGADGET_TOOL, arguments); }

struct KvgadgetTool : ::testing::Test {
    sim::ScratchMachine scratch;
    // Taken from scratch, so it has to be declared after it.
    fs::path folder = scratch.folder();
};

TEST_F(KvgadgetTool, IdsComeFromTheStickDescription) {
    sim::StickConfig c;
    c.controller.totalSectors = 8192;
    c.vendorId = 0x4B56;
    c.productId = 0x1A2B;
    c.serial = "SN-0042";
    c.model = "Kv Twin Disk";
    ASSERT_TRUE(scratch->addStick("stick", c));
    ToolRun r = kvgadget("--ids " + (folder / "stick").string());
    EXPECT_EQ(r.status, 0) << r.out;
    // The whole output is compared, so line order, lower-case hex and the final newline all count.
    EXPECT_EQ(r.out,
              "idVendor=0x4b56\nidProduct=0x1a2b\nserialnumber=SN-0042\nmanufacturer=KV\nproduct=Kv Twin Disk\n");
}

TEST_F(KvgadgetTool, RefusesWhatItCannotServe) {
    sim::StickConfig c;
    c.controller.totalSectors = 8192;
    ASSERT_TRUE(scratch->addStick("stick", c));
    ASSERT_TRUE(scratch->addUsbDisk("disk", sim::UsbDiskConfig{}));
    fs::create_directories(folder / "empty");
    const std::string stick = (folder / "stick").string();
    // Status 2 is for missing arguments, 3 for a device path that cannot be used, 1 for a bad
    // mount. The last row names a usable stick, so only the mount is left to refuse.
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    } cases[] = {
        {"", 2, "usage: kvgadget DEVICE FFS_MOUNT"},
        {stick, 2, "usage:"},
        {(folder / "missing").string() + " " + folder.string(), 3, "no such folder"},
        {folder.string() + " " + folder.string(), 3, "not a simulated device folder"},
        {(folder / "disk").string() + " " + folder.string(), 3, "not a KV stick"},
        {stick + " " + (folder / "empty").string(), 1, "not a FunctionFS mount"},
    };
    for (const auto& c : cases) {
        ToolRun r = kvgadget(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.arguments << "\n" << r.out;
    }
    ToolRun help = kvgadget("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
}

}  // namespace
