// kvsim as a user runs it: layouts written through the controller, records shown, areas
// extracted, and the usage text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/kvcmd.h"
#include "base/kvtypes.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "tests/tools/tool_run.h"

namespace {

namespace fs = std::filesystem;

// Runs kvsim once for each step and checks its exit status, its printed text and the state it
// leaves in a scratch folder. Data passes from step to step through that folder: one command
// stores a device, then a later command or a newly opened sim::Machine reads it back. Tests that
// access areas themselves install the machine as the platform, open the stick and keep the
// accesses between an opening and a closing handshake.
ToolRun kvsim(const std::string& arguments) { return runTool(KVSIM_TOOL, arguments); }

struct KvsimTool : ::testing::Test {
    sim::ScratchMachine scratch;  // only for its folder; each check opens the machine anew
    fs::path folder = scratch.folder();
    std::string stick = (folder / "stick1").string();

    // Opened on demand, after the tool has run, so that the checks see what is stored in the
    // folder. It uses EXPECT_TRUE because gtest's ASSERT macros work only in functions that return
    // void; a failed open is recorded and the null pointer still goes back to the caller.
    std::unique_ptr<sim::Machine> machine() {
        auto m = sim::Machine::open(folder, true);
        EXPECT_TRUE(m);
        return m;
    }
};

// Seed 5 gives 5, 18, 31 and so on, modulo 256. The step 13 is odd, so all 256 byte values occur
// before the sequence repeats.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// The result is cut to the bytes really read. A file that is missing or too short therefore gives
// a shorter vector and fails the comparison, instead of matching on the zeros the buffer started
// with.
std::vector<uint8_t> fileBytes(const fs::path& p, size_t offset, size_t n) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> v(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
    v.resize(static_cast<size_t>(in.gcount()));
    return v;
}

TEST_F(KvsimTool, DemoFormWritesASingleCdAreaThatTheRecordsReadBack) {
    ToolRun r = kvsim("create " + stick + " --size 4GiB --cd-size 700MiB");
    ASSERT_EQ(r.status, 0) << r.out;
    r = kvsim("show " + stick);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("P.M. index 1, NFTL index 2, controller name \"KV8X\""), std::string::npos) << r.out;
    // 4 GiB is 8388608 sectors. The settings area starts two units below the end, 8388608 - 2 *
    // 8192 = 8372224, and the 700 MiB CD area, 1433600 sectors, ends where the settings begin:
    // 8372224 - 1433600 = 6938624.
    EXPECT_NE(r.out.find("status: last sector 8388607, allocation unit 8192 sectors"), std::string::npos);
    EXPECT_NE(r.out.find("place 0: kind 5, start 8372224, length 8192 sectors"), std::string::npos);
    EXPECT_NE(r.out.find("place 1: kind 1, start 6938624, length 1433600 sectors, extra 01 06"), std::string::npos);
    EXPECT_NE(r.out.find("settings record 5: slot 0, identity marker 0xA5, name \"MULTI MEDIA\", fixed discs: none, "
                         "caching marker 0x00"),
              std::string::npos)
        << r.out;

    auto m = machine();
    sim::KvController* c = m->controller("stick1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->areaExtent(kv::kKindCdrom), (sim::Extent{6938624, 1433600}));
    // The public disk takes everything below the CD area, so its length equals the CD area's
    // start.
    EXPECT_EQ(c->publicDisk(), (sim::Extent{0, 6938624}));
    // With a single disc, the disc presented to the host is the whole CD area.
    EXPECT_EQ(c->presentedDisc(), c->areaExtent(kv::kKindCdrom));
}

TEST_F(KvsimTool, MultiDiscLayoutIsReadBackThroughTheControllersCommands) {
    ToolRun r = kvsim("create " + stick +
                  " --size 2GiB --allocation-unit 4096 --discs 256MiB,128MiB,384MiB --default-disc 2 --fixed 1,3");
    ASSERT_EQ(r.status, 0) << r.out;
    auto m = machine();
    // The machine has to be installed as the platform before the kv helpers run, and stay so until
    // the last of them.
    platform::ScopedPlatform use(*m);
    platform::Handle h = m->openStick("stick1");
    ASSERT_TRUE(h);
    kv::DriveRecord d{};
    d.pmIndex = 1;
    d.pmInfo[3] = 2;
    // The reads below depend on this opening handshake; the access stays open until the settings
    // record has been read.
    kv::sendPmHandshake(*h, d, kv::kPmOpen);
    uint8_t info[512];
    ASSERT_TRUE(kv::readPartitionInfoSector(*h, info, 512, 1));
    ASSERT_TRUE(kv::hasPartitionMapTag(info));
    auto cd = kv::findPartitionEntry(info, kv::kKindCdrom, 8);
    auto settings = kv::findPartitionEntry(info, kv::kKindSettings, 8);
    ASSERT_TRUE(cd && settings);
    // 2 GiB is 4194304 sectors. The discs add up to 768 MiB, six steps of 128 MiB with 262144
    // sectors each, so the CD area has 1572864 sectors and starts at 4194304 - 8192 - 1572864 =
    // 2613248.
    const uint32_t total = 4194304, unit = 4096, cdSectors = 6 * 262144;
    EXPECT_EQ(settings->start, total - 2 * unit);
    EXPECT_EQ(settings->length, unit);
    EXPECT_EQ(cd->start, total - 2 * unit - cdSectors);
    EXPECT_EQ(cd->length, cdSectors);
    EXPECT_EQ(cd->extra[0], 0x0B);  // three discs, default disc 2, unit code 0
    // From here each extra byte is one disc's size in steps of 128 MiB, in disc order: 256 MiB
    // gives 2, 128 MiB gives 1, 384 MiB gives 3.
    EXPECT_EQ(cd->extra[1], 2);
    EXPECT_EQ(cd->extra[2], 1);
    EXPECT_EQ(cd->extra[3], 3);
    // The big-endian number at byte 4 is the distance from the start of the CD area to the end of
    // the stick: 1572864 + 2 * 4096 = 1581056 sectors.
    EXPECT_EQ(kv::readBe32(info + 4), total - cd->start);
    uint8_t record[512];
    ASSERT_TRUE(kv::readAreaSectors(*h, record, 0, 512, 1, 5));
    kv::sendPmHandshake(*h, d, kv::kPmClose);
    // Id, marker, name, then 'F' for discs 1 and 3.
    const uint8_t head[19] = {5, 0xA5, 'M', 'U', 'L', 'T', 'I', ' ', 'M', 'E', 'D', 'I', 'A', 'F', 0, 'F', 0, 0, 0};
    // Disc n has its mark at byte 12 + n, behind the id, the marker and the eleven letters of the
    // name, so discs 1 and 3 use bytes 13 and 15.
    EXPECT_EQ(0, std::memcmp(record, head, sizeof head));
    EXPECT_TRUE(std::all_of(record + 19, record + 512, [](uint8_t b) { return b == 0; }));
    EXPECT_NE(kvsim("show " + stick).out.find("fixed discs: 1 3, caching marker 0x00"), std::string::npos);
    // Disc 2 is the default, so it is the one presented. It follows the 256 MiB of disc 1, two
    // steps into the area, and is one step long.
    EXPECT_EQ(m->controller("stick1")->presentedDisc(), (sim::Extent{cd->start + 2 * 262144, 262144}));
}

TEST_F(KvsimTool, ExtractGivesBackWhatWasWrittenAndKeepsHoles) {
    // 2 TiB is exactly 2^32 sectors, one more than a 32-bit count can hold, so this size also
    // exercises the wide arithmetic.
    ASSERT_EQ(kvsim("create " + stick + " --size 2TiB --allocation-unit 8192 --discs 128MiB,256MiB").status, 0);
    const auto data = pattern(65536, 5);
    {
        // The inner block ends the handle and the machine before the tool is started on the same
        // folder.
        auto m = machine();
        platform::ScopedPlatform use(*m);
        platform::Handle h = m->openStick("stick1");
        kv::DriveRecord d{};
        d.pmIndex = 1;
        d.pmInfo[3] = 2;
        kv::sendPmHandshake(*h, d, kv::kPmOpen);
        // Disc 2 starts one unit into area 1; write at its sector 1000.
        ASSERT_TRUE(kv::writeAreaSectors(*h, data.data(), 262144 + 1000, 65536, 1, kv::kKindCdrom));
        ASSERT_TRUE(kv::writeAreaSectors(*h, data.data(), 12345, 65536, 1, kv::kKindPublic));
        kv::sendPmHandshake(*h, d, kv::kPmClose);
    }
    struct Case {
        std::string what;
        uint64_t bytes;
        uint64_t at;
    };
    // The public size is computed in 64 bits: the full 2^32 sectors less two units of 8192 and
    // three disc steps of 262144, times 512 bytes.
    const uint64_t publicBytes = ((uint64_t{1} << 32) - 2 * 8192 - 3 * 262144) * 512;
    // The same write is looked for twice: at sector 1000 when disc 2 is extracted alone, and
    // 262144 sectors later in the whole area, where disc 1 comes first.
    for (const Case& k : {Case{"disc 2", 256ull << 20, 1000 * 512}, Case{"area 1", 384ull << 20, (262144 + 1000) * 512ull},
                          Case{"public", publicBytes, 12345 * 512ull}}) {
        SCOPED_TRACE(k.what);
        fs::path out = folder / "out.bin";
        ToolRun r = kvsim("extract " + stick + " " + k.what + " " + out.string());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(fs::file_size(out), k.bytes);
        EXPECT_EQ(fileBytes(out, k.at, data.size()), data);
        // The sector just ahead of the data was never written, so it has to read as zeros.
        EXPECT_EQ(fileBytes(out, k.at - 512, 512), std::vector<uint8_t>(512, 0));
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the file system's block size. Only 64 KiB
        // of data lies in each extract, so 16 MiB leaves ample room for rounding, while a file
        // without holes would need at least 256 MiB.
        EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{16} << 20);  // holes stay holes
    }
    fs::path info = folder / "info.bin";
    ASSERT_EQ(kvsim("extract " + stick + " area 0 " + info.string()).status, 0);
    EXPECT_EQ(fileBytes(info, 0, 4), (std::vector<uint8_t>{'P', '.', 'M', '.'}));
    EXPECT_EQ(kvsim("extract " + stick + " disc 3 " + info.string()).status, 1);  // no third disc
    // The output path here is the stick's own flash image, which an extract must refuse to
    // overwrite.
    EXPECT_EQ(kvsim("extract " + stick + " public " + (folder / "stick1" / "flash.img").string()).status, 1);
}

TEST_F(KvsimTool, DevicesFaultsAndPlugsReachTheMachine) {
    fs::path iso = folder / "disc.iso";
    std::ofstream(iso) << "image";
    ASSERT_EQ(kvsim("create " + stick + " --size 64MiB --no-disk-letter --serial AB-12 --product-id 00F1").status, 0);
    ASSERT_EQ(kvsim("optical " + (folder / "dvd").string() + " " + iso.string()).status, 0);
    ASSERT_EQ(kvsim("usb-disk " + (folder / "usb").string() + " --size 1GiB").status, 0);
    ASSERT_EQ(kvsim("fault " + stick + " fail-write 1 10").status, 0);
    ASSERT_EQ(kvsim("fault " + stick + " unplug-after 3").status, 0);
    ASSERT_EQ(kvsim("fault " + stick + " short-reads P.M. 512").status, 0);
    ASSERT_EQ(kvsim("unplug " + (folder / "usb").string()).status, 0);
    ASSERT_EQ(kvsim("settings " + folder.string() + " language=0804 code-page=936").status, 0);
    auto m = machine();
    EXPECT_FALSE(m->diskLetter("stick1"));
    EXPECT_TRUE(m->cdromLetter("stick1"));
    EXPECT_EQ(m->stickConfig("stick1")->serial, "AB-12");
    EXPECT_EQ(m->stickConfig("stick1")->productId, 0x00F1);
    EXPECT_EQ(sim::faultTexts(m->stickConfig("stick1")->faults),
              (std::vector<std::string>{"fail-write 1 10", "unplug-after 3", "short-reads P.M. 512"}));
    EXPECT_TRUE(m->isPlugged("dvd"));
    EXPECT_FALSE(m->isPlugged("usb"));
    EXPECT_EQ(m->settings().codePage, 936u);
    ToolRun list = kvsim("list " + folder.string());
    EXPECT_NE(list.out.find("usb"), std::string::npos);
    EXPECT_NE(list.out.find("unplugged"), std::string::npos);
    ASSERT_EQ(kvsim("fault " + stick + " clear").status, 0);
    EXPECT_TRUE(machine()->stickConfig("stick1")->faults.any() == false);
    // A mounted public disk is kept in the description and named by the machine.
    EXPECT_FALSE(machine()->stickConfig("stick1")->publicDiskMounted);
    ASSERT_EQ(kvsim("mount " + stick).status, 0);
    auto mounted = machine();
    EXPECT_TRUE(mounted->stickConfig("stick1")->publicDiskMounted);
    ASSERT_EQ(kvsim("unmount " + stick).status, 0);
    EXPECT_FALSE(machine()->stickConfig("stick1")->publicDiskMounted);
    EXPECT_NE(kvsim("mount " + (folder / "dvd").string()).status, 0);
}

// A batch's texts live in its description; the tools' handshake opens only the batch
// their build was made for.
TEST_F(KvsimTool, AStickOfAnotherBatchKeepsItsTextsAndRefusesTheToolsHandshake) {
    ASSERT_EQ(kvsim("create " + stick + " --size 64MiB --pm-text OTHER-BATCH --nftl-text \"NFTL KEY 02\"").status, 0);
    std::ifstream description(folder / "stick1" / "device.txt");
    std::string text((std::istreambuf_iterator<char>(description)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("pm-text = OTHER-BATCH\n"), std::string::npos) << text;
    EXPECT_NE(text.find("nftl-text = NFTL KEY 02\n"), std::string::npos) << text;
    // The texts are stored as given, yet show cannot get through the handshake, so it reports both
    // the status and the information sector as unreadable.
    ToolRun r = kvsim("show " + stick);
    EXPECT_NE(r.out.find("status: not readable"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("partition information sector: not readable"), std::string::npos) << r.out;
    auto m = machine();
    EXPECT_EQ(m->stickConfig("stick1")->controller.pmText, "OTHER-BATCH");
    EXPECT_EQ(m->stickConfig("stick1")->controller.nftlText, "NFTL KEY 02");

    // The same stick with the default texts answers.
    std::string other = (folder / "stick2").string();
    ASSERT_EQ(kvsim("create " + other + " --size 64MiB").status, 0);
    r = kvsim("show " + other);
    EXPECT_NE(r.out.find("pm-text = KV-PM-OPEN!\n"), std::string::npos) << r.out;
    // 64 MiB is 131072 sectors, and the last one is numbered 131071.
    EXPECT_NE(r.out.find("status: last sector 131071"), std::string::npos) << r.out;
}

TEST_F(KvsimTool, UsageIsTheManualAndBadUsageIsRefused) {
    ToolRun help = kvsim("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"create", "show", "extract", "optical", "usb-disk", "fault", "plug", "unplug", "mount", "unmount", "list",
                             "settings", "--cd-size", "--discs", "--default-disc", "--fixed", "fail-write",
                             "fail-subcode", "no-inquiry", "timeout-after", "unplug-after", "short-reads", "KV_SIM_MACHINE"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const char* const bad[] = {
        "",
        "frobnicate",
        "create",
        "create STICK",                                          // no size
        "create STICK --size 4GiB --cd-size 700MiB --discs 128MiB,128MiB",
        "create STICK --size 4GiB --discs 100MiB,128MiB",        // not whole units
        "create STICK --size 4GiB --discs 128MiB --default-disc 2",
        "create STICK --size 4GiB --fixed 1",                    // no CD area
        "create STICK --size 64MiB --cd-size 1GiB",              // does not fit
        "create STICK --size 3TiB",
        "create STICK --size 4XB",
        "create STICK --size 4GiB --serial bad/serial",
        "create STICK --size 4GiB --pm-text SHORT",
        "create STICK --size 4GiB --nftl-text \"KV-NFTL-KEY \"",  // a blank at the end
        "fault STICK wobble",
        "extract STICK area",
        "settings MACHINE colour=blue",
    };
    for (const char* args : bad) {
        std::string a = args;
        for (auto [from, to] : {std::pair<std::string, std::string>{"STICK", stick}, {"MACHINE", folder.string()}})
            if (auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
        ToolRun r = kvsim(a);
        EXPECT_NE(r.status, 0) << args;
        EXPECT_NE(r.out.find("kvsim: "), std::string::npos) << args;
    }
    EXPECT_FALSE(fs::exists(folder / "stick1" / "device.txt"));
}

}  // namespace
