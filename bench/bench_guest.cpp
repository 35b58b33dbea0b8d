// Kilnstick through the test guest's real USB storage stack (kvgadget over FunctionFS,
// dummy_hcd, usb-storage, sg): a 700 MiB image burn against dd of the same bytes to the
// same stick's disk unit, as one run each, and the save of a small disc, whose time beyond
// its mandated pauses (every read settles before the next command) is set against dd
// reading the same bytes from the kernel's CD-ROM unit. Each comparison runs several
// rounds, the two sides taking turns to go first, and prints every round's ratio: on a
// loaded machine one round alone says little. Runs only inside the guest: the target
// bench_guest boots it (see README).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "bench/benchutil.h"
#include "kilnstick/mainburn.h"
#include "platform/linux/linux_platform.h"
#include "tests/guest/guest_devices.h"
#include "ui/dialogs.h"
#include "ui_kilnstick_main.h"

namespace {

// 734,003,200 bytes, which has to fit the 720 MiB CD area that main asks for on the big stick; a
// larger burn needs a larger --cd-size there too.
constexpr uint64_t kBurnBytes = 700ull << 20;
// The size of the one file on the small disc. The image around it comes out larger, so the save is
// checked and rated by the image's own size, not by this.
constexpr uint64_t kSaveBytes = 16ull << 20;
// Compared as a whole string in runFlow, full-width exclamation mark included: a plain "!" here
// would turn every good run into a failed one.
const QString kSuccess = QStringLiteral("Burning success！");

// The real platform, with the time spent in the pauses the core asks for added up.
class PauseClock final : public platform::Platform {
public:
    // Only a reference is kept, so the wrapped platform has to outlive this object; main declares
    // it first for that reason.
    explicit PauseClock(platform::Platform& inner) : p_(inner) {}
    // Grows over all sleeps until someone resets it; the save comparison sets it to 0 before each
    // timed run.
    double pausedSeconds = 0;

    // Adds the measured time, not ms, because a sleep may overrun: a 10 ms request that takes 10.2
    // ms counts as 10.2. Subtracting the sum then leaves no oversleep in the result.
    void sleepMs(uint32_t ms) override {
        auto start = std::chrono::steady_clock::now();
        p_.sleepMs(ms);
        pausedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // From here on calls are passed through unchanged, so whatever time they take stays in the
    // measured work.
    platform::OpenResult open(std::u16string_view path, platform::Access a, platform::Share s, bool nb) override {
        return p_.open(path, a, s, nb);
    }
    std::vector<char16_t> logicalDrives() override { return p_.logicalDrives(); }
    uint32_t driveType(char16_t l) override { return p_.driveType(l); }
    std::optional<std::u16string> dosDeviceTarget(char16_t l) override { return p_.dosDeviceTarget(l); }
    std::u16string systemDirectory() override { return p_.systemDirectory(); }
    std::optional<std::vector<platform::InterfaceEntry>> presentInterfaces(platform::InterfaceClass c) override {
        return p_.presentInterfaces(c);
    }
    std::optional<std::u16string> deviceProperty(uint32_t d, platform::DeviceProperty p) override {
        return p_.deviceProperty(d, p);
    }
    std::optional<uint32_t> parentDevnode(uint32_t d) override { return p_.parentDevnode(d); }
    std::optional<std::u16string> instanceId(uint32_t d) override { return p_.instanceId(d); }
    bool restartDevice(uint32_t d) override { return p_.restartDevice(d); }
    std::vector<std::u16string> mountedVolumes(uint32_t d) override { return p_.mountedVolumes(d); }
    std::optional<std::u16string> templatesFolder() override { return p_.templatesFolder(); }
    std::u16string programFolder() override { return p_.programFolder(); }
    std::u16string programFile() override { return p_.programFile(); }
    std::optional<std::array<uint16_t, 4>> fileVersion(std::u16string_view f) override { return p_.fileVersion(f); }
    std::optional<platform::OsVersion> osVersion() override { return p_.osVersion(); }
    std::optional<std::u16string> readRegistryString(platform::Hive h, std::u16string_view k,
                                                     std::u16string_view v) override {
        return p_.readRegistryString(h, k, v);
    }
    bool writeRegistryString(platform::Hive h, std::u16string_view k, std::u16string_view v,
                             std::u16string_view d) override {
        return p_.writeRegistryString(h, k, v, d);
    }
    uint32_t probeRegistryWrite(platform::Hive h, std::u16string_view k) override { return p_.probeRegistryWrite(h, k); }
    uint32_t ansiCodePage() override { return p_.ansiCodePage(); }
    std::u16string ansiToWide(std::string_view b) override { return p_.ansiToWide(b); }
    std::string wideToAnsi(std::u16string_view t) override { return p_.wideToAnsi(t); }
    std::unique_ptr<platform::InstanceGuard> acquireInstance(std::u16string_view n) override {
        return p_.acquireInstance(n);
    }
    platform::LocalTime localTime() override { return p_.localTime(); }
    void setDeviceChangeListener(std::function<void(const platform::DeviceChange&)> l) override {
        p_.setDeviceChangeListener(std::move(l));
    }
    int notificationFd() override { return p_.notificationFd(); }
    void pollNotifications() override { p_.pollNotifications(); }

private:
    platform::Platform& p_;
};

// A stick folder made by kvsim and served on a dummy controller; nullopt with a message on failure.
std::optional<guest::Device> serve(const guest::fs::path& machine, const std::string& name,
                                   const std::vector<std::string>& layout, const std::string& udc) {
    std::vector<std::string> args = {KVSIM_TOOL, "create", (machine / name).string()};
    args.insert(args.end(), layout.begin(), layout.end());
    if (peer::Result r = peer::run(args); r.status != 0) {
        std::fprintf(stderr, "kvsim create: %s\n", r.output.c_str());
        return std::nullopt;
    }
    std::string output;
    // A failed gadget command becomes an empty string here, which the d.usb test below reports
    // along with the text collected in output.
    guest::Device d{name, machine / name,
                    guest::gadgetCommand({"stick", name, (machine / name).string(), udc}, &output).value_or(""), {}, {},
                    udc};
    if (d.usb.empty()) {
        std::fprintf(stderr, "gadget.sh stick %s: %s\n", name.c_str(), output.c_str());
        return std::nullopt;
    }
    // Nothing is returned here, so success is judged by the names it leaves in d. Both units are
    // needed: dd writes to the disk unit, and itemOf looks for the CD-ROM unit.
    guest::findUnits(d);
    if (d.disk.empty() || d.cdrom.empty()) {
        std::fprintf(stderr, "%s: the kernel shows no disk and CD-ROM unit\n", name.c_str());
        return std::nullopt;
    }
    return d;
}

// The window's image-target item of a stick's CD-ROM unit; -1 when it lists none.
int itemOf(kilnstick::TFm_Main& w, const guest::Device& d) {
    const std::string node = d.cdromNode();
    // A row of the combo box is not an index into driveList; driveListRows translates one into the
    // other. The node is widened byte by byte, which is right only for ASCII paths such as
    // /dev/sr0.
    for (int i = 0; i < w.form().CBISDevice->count(); ++i)
        if (std::u16string(w.driveList[w.driveListRows[i].targetDriveIndex].interfacePath) ==
            std::u16string(node.begin(), node.end()))
            return i;
    return -1;
}

// Runs one of the window's flows with its question answered; true when it reported success.
bool runFlow(ui::ScriptedDialogs& dialogs, QPushButton* button) {
    // Messages of an earlier run would spoil the comparison below, so they go first. The answer
    // has to be in place before the click, and the messages are read straight after it, so the
    // flow must be finished when click() returns.
    dialogs.clear();
    dialogs.answerConfirm(true);
    button->click();
    const std::vector<QString> shown = dialogs.messages();
    // The success text must be the only message: an extra warning beside it also makes the run
    // fail, and then all of them are printed.
    if (shown == std::vector<QString>{kSuccess}) return true;
    for (const QString& m : shown) std::fprintf(stderr, "the flow said: %s\n", m.toStdString().c_str());
    return false;
}

// Times the whole dd process, its start included. status=none drops the transfer statistics, so
// the output printed on failure is dd's error text.
bench::Seconds dd(const std::string& tool, const std::vector<std::string>& args) {
    return bench::timed([&] {
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("status=none");
        peer::Result r = peer::run(argv);
        if (r.status != 0) std::fprintf(stderr, "dd: %s\n", r.output.c_str());
        return r.status == 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (!guest::inGuest()) {
        std::fprintf(stderr, "bench_guest_flows runs only inside the test guest: build the target bench_guest\n");
        return 1;
    }
    ::setenv("KVGADGET", KVGADGET_TOOL, 1);
    ::setenv("KV_BENCH_ROUNDS", "3", 0);  // a 700 MiB burn through emulated USB takes minutes
    const std::string ddTool = bench::requireTool("dd");
    const std::string iso = bench::requireTool("genisoimage");
    if (ddTool.empty() || iso.empty()) return 1;
    QApplication app(argc, argv);

    peer::TempFolder scratch(bench::scratchParent(), "kvbench-guest");
    const guest::fs::path machine = scratch.path() / "machine";
    guest::fs::create_directories(machine);
    std::optional<guest::Device> big = serve(machine, "big", {"--size", "1600MiB", "--cd-size", "720MiB"}, "dummy_udc.0");
    std::optional<guest::Device> small = serve(machine, "small", {"--size", "1GiB", "--cd-size", "700MiB"}, "dummy_udc.1");
    if (!big || !small) return 1;

    std::unique_ptr<platform::Platform> real = linuxplat::createLinuxPlatform();
    PauseClock clock(*real);
    platform::ScopedPlatform installed(clock);
    ui::ScriptedDialogs dialogs;
    kilnstick::TFm_Main window(dialogs);
    window.show();
    // The first paint decodes the skin and lays out every text: done here, not in the
    // first round's clock.
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    window.repaint();
    QApplication::processEvents();
    const int bigItem = itemOf(window, *big), smallItem = itemOf(window, *small);
    if (bigItem < 0 || smallItem < 0) {
        std::fprintf(stderr, "the window lists the sticks' CD-ROM units as items %d and %d\n", bigItem, smallItem);
        return 1;
    }
    Ui::TFm_Main& f = window.form();

    // --- 700 MiB image burn against dd of the same bytes to the disk unit
    const guest::fs::path image = scratch.path() / "burn.iso";
    if (!guest::writeBytes(image, guest::pattern(kBurnBytes, 1))) return 1;
    bool ok = bench::compare(
        "700 MiB image burn vs dd to the disk unit",
        [&]() -> bench::Seconds {
            // a burn's device changes may rebuild the list: the stick is looked up each round
            const int item = itemOf(window, *big);
            if (item < 0) return std::nullopt;
            f.CBISDevice->setCurrentIndex(item);
            f.EditFileName->setText(QString::fromStdString(image.string()));
            QApplication::processEvents();  // the new texts painted before the clock
            return bench::timed([&] { return runFlow(dialogs, f.BTNBurnISO); });
        },
        [&] {
            return dd(ddTool, {"if=" + image.string(), "of=" + big->diskNode(), "bs=64K", "oflag=direct",
                               "conv=fsync"});
        },
        "dd", kBurnBytes / 1e6, true);

    // --- the save of a small disc, beyond its pauses, against dd from the CD-ROM unit
    const guest::fs::path source = scratch.path() / "disc";
    const guest::fs::path discImage = scratch.path() / "disc.iso";
    const guest::fs::path saved = scratch.path() / "saved.iso";
    const guest::fs::path copied = scratch.path() / "copied.iso";
    guest::writeBytes(source / "data.bin", guest::pattern(kSaveBytes, 2));
    peer::Result made = peer::run({iso, "-quiet", "-V", "SAVEBENCH", "-o", discImage.string(), source.string()});
    f.CBISDevice->setCurrentIndex(itemOf(window, *small));
    f.EditFileName->setText(QString::fromStdString(discImage.string()));
    if (made.status != 0 || !runFlow(dialogs, f.BTNBurnISO)) {
        std::fprintf(stderr, "the small disc could not be burned: %s\n", made.output.c_str());
        return 1;
    }
    const uint64_t discBytes = guest::fs::file_size(discImage);
    double pauses = 0, total = 0;
    ok = bench::compare(
             "save of a " + std::to_string(discBytes >> 20) + " MiB disc beyond its pauses vs dd",
             [&]() -> bench::Seconds {
                 guest::fs::remove(saved);
                 const int item = itemOf(window, *small);
                 if (item < 0) return std::nullopt;
                 f.CBISDevice->setCurrentIndex(item);
                 f.EditSaveFileName->setText(QString::fromStdString(saved.string()));
                 QApplication::processEvents();
                 clock.pausedSeconds = 0;
                 bench::Seconds t = bench::timed([&] { return runFlow(dialogs, f.BTNBurnToFile); });
                 if (!t || guest::fs::file_size(saved) != discBytes) return std::nullopt;
                 total = *t;
                 pauses = clock.pausedSeconds;
                 return *t - clock.pausedSeconds;
             },
             [&] {
                 return dd(ddTool, {"if=" + small->cdromNode(), "of=" + copied.string(), "bs=64K", "iflag=direct,count_bytes",
                                    "count=" + std::to_string(discBytes)});
             },
             "dd", discBytes / 1e6, true) &&
         ok;
    std::printf("  the last save took %.3f s, %.3f s of it in the pauses asked for\n", total, pauses);
    std::fflush(stdout);

    for (const char* name : {"small", "big"}) guest::gadgetCommand({"remove", name});
    return ok ? 0 : 1;
}
