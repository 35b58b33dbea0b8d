// Support of the tests of the whole-image flows: images and volumes with known bytes, a
// window fixture that reads a stick's discs back, watches the gauge and counts restarts.
#pragma once

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "kilnstick/burnroad.h"
#include "tests/bytepattern.h"
#include "test_mainburn_support.h"

namespace kstest {

using ui::ScriptedDialogs;

constexpr uint32_t kFloorSectors = 721420288 / 512;
constexpr uint32_t kUnitSectors = 262144;  // 128 MiB
// Two discs of 768 MiB each.
inline CdLayout twoDiscs(std::string fixed = {}) {
    return {.cdSectors = 12 * kUnitSectors, .config = 0x02, .discs = {6, 6}, .fixed = std::move(fixed)};
}

using testbytes::pattern;

// An ISO 9660 volume of `blocks` blocks whose file holds fileBytes bytes (the volume's
// own size unless told otherwise): the primary volume descriptor at block 16.
inline std::vector<uint8_t> isoVolume(uint32_t blocks, std::size_t fileBytes = 0, uint32_t seed = 7) {
    std::vector<uint8_t> bytes = pattern(fileBytes != 0 ? fileBytes : std::size_t{blocks} * 2048, seed);
    if (bytes.size() < 17 * 2048) bytes.resize(17 * 2048);
    uint8_t* pvd = bytes.data() + 16 * 2048;
    std::memset(pvd, 0, 2048);
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    for (int i = 0; i < 4; ++i) {
        pvd[80 + i] = static_cast<uint8_t>(blocks >> (8 * i));
        pvd[87 - i] = static_cast<uint8_t>(blocks >> (8 * i));
    }
    return bytes;
}

// A UDF-only volume: a partition descriptor in block `at` with the identifier given.
inline std::vector<uint8_t> udfVolume(uint32_t at, const char* identifier, uint32_t start, uint32_t length) {
    std::vector<uint8_t> bytes(std::size_t{at + 1} * 2048, 0);
    uint8_t* pd = bytes.data() + std::size_t{at} * 2048;
    pd[0] = 5;
    std::memcpy(pd + 25, identifier, 6);
    for (int i = 0; i < 4; ++i) {
        pd[188 + i] = static_cast<uint8_t>(start >> (8 * i));
        pd[192 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return bytes;
}

class ImageFlows : public MachineFixture {
protected:
    QString text(kv::KilnstickText key) { return window->text(key); }

    kilnstick::TFm_Main& startWatched() {
        machine->pollNotifications();  // the plugging of the devices laid out is past
        kilnstick::TFm_Main& w = start();
        gauge.clear();
        QObject::connect(form().ProgressBar, &QProgressBar::valueChanged, [this](int v) { gauge.push_back(v); });
        return w;
    }

    fs::path file(const std::string& name, const std::vector<uint8_t>& bytes) {
        fs::path p = folder / name;
        writeFile(p, bytes);
        return p;
    }
    static QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

    std::vector<uint8_t> readArea(const std::string& stick, uint32_t sector, std::size_t bytes) {
        OpenStick s = openStick(stick);
        std::vector<uint8_t> out((bytes + 511) / 512 * 512);
        for (std::size_t at = 0; at < out.size(); at += 65536) {
            const auto n = static_cast<uint32_t>(std::min<std::size_t>(65536, out.size() - at));
            EXPECT_TRUE(kv::readAreaSectors(*s.handle, out.data() + at, sector + static_cast<uint32_t>(at / 512), n, 1, 1));
        }
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        out.resize(bytes);
        return out;
    }
    // Whole sectors: a partial last sector goes out padded with zeros.
    void writeArea(const std::string& stick, uint32_t sector, std::vector<uint8_t> bytes) {
        bytes.resize((bytes.size() + 511) / 512 * 512);
        OpenStick s = openStick(stick);
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            const auto n = static_cast<uint32_t>(std::min<std::size_t>(65536, bytes.size() - at));
            ASSERT_TRUE(kv::writeAreaSectors(*s.handle, bytes.data() + at, sector + static_cast<uint32_t>(at / 512), n, 1, 1));
        }
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
    }
    static std::vector<uint8_t> slice(const std::vector<uint8_t>& v, std::size_t from, std::size_t n) {
        return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
    }
    // The file's first `most` bytes (all of it by default).
    static std::vector<uint8_t> readFile(const fs::path& p, std::size_t most = SIZE_MAX) {
        std::vector<uint8_t> bytes;
        FILE* f = std::fopen(p.c_str(), "rb");
        if (f == nullptr) return bytes;
        uint8_t buf[65536];
        for (std::size_t n; bytes.size() < most && (n = std::fread(buf, 1, std::min(sizeof buf, most - bytes.size()), f)) > 0;)
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
        return bytes;
    }

    // Device restarts requested since the last look: a restart takes the device down and
    // up, which the machine announces once as a change of the device nodes. Replaces the
    // window's listener, so it comes last in a test.
    int restarts() {
        int n = 0;
        machine->setDeviceChangeListener([&n](const platform::DeviceChange& c) {
            if (c.event == platform::kDbtDevNodesChanged) ++n;
        });
        machine->pollNotifications();
        return n;
    }

    void faults(const std::string& stick, const std::string& fault) {
        sim::StickFaults f;
        std::string error;
        ASSERT_TRUE(sim::addFaultText(f, fault, &error)) << error;
        ASSERT_TRUE(machine->setFaults(stick, f, &error)) << error;
        machine->pollNotifications();
    }

    void clearFaults(const std::string& stick) { ASSERT_TRUE(machine->setFaults(stick, {})); }

    // Area 1 writes among the commands recorded.
    std::size_t areaWrites(const std::string& stick) {
        std::size_t n = 0;
        for (const sim::CommandRecord& r : machine->commandLog(stick))
            if (std::memcmp(r.cdb.data() + 12, "P.M.", 4) == 0 && r.cdb[2] == 0x00 && r.cdb[3] == 1) ++n;
        return n;
    }

    void burnImage(const QString& name, int item = 0) {
        form().CBISDevice->setCurrentIndex(item);
        form().EditFileName->setText(name);
        dialogs.answerConfirm(true);
        dialogs.clear();
        form().BTNBurnISO->click();
    }

    // Messages and questions in order, as the user met them.
    QStringList seen() const {
        QStringList texts;
        for (const auto& s : dialogs.shown()) texts << s.text;
        return texts;
    }

    std::vector<int> gauge;
};

}  // namespace kstest
