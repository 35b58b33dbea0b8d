// Slabwise's main window: start-up, the agreement step, the language texts, the drive
// list and view, the three partition flows with their planning sheets, and the small
// handlers of the option radios, picture buttons, tray message and closing.
//
// Each unit file adds its methods inside the block that names its topic. Its own
// signal connections go into its bind...Events() function, which the constructor calls.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QMainWindow>
#include <QPoint>
#include <QString>

#include "common/drivelayout.h"
#include "base/kvtypes.h"
#include "common/language.h"
#include "common/picturepackage.h"
#include "slabwise/partitionplan.h"
#include "resources/slabwise_language.h"
#include "slabwise/multicdplan.h"
#include "slabwise/journal.h"
#include "common/watchedhandle.h"
#include "ui/dialogs.h"
#include "ui/message.h"
#include "ui/refusedfolder.h"

class QComboBox;
class QLabel;
class QRadioButton;
class QSlider;
class QTimer;
namespace Ui {
class TFm_Main;
}

namespace slabwise {

class TFm_License;

// Window messages that Dispatch routes besides the device change.
constexpr uint32_t kWmQueryEndSession = 0x0011;
constexpr uint32_t kWmUser = 0x0400;
constexpr uint32_t kWmTrayCallback = kWmUser + 20;  // 1044
constexpr uint32_t kWmLButtonUp = 0x0202;
constexpr uint32_t kWmRButtonUp = 0x0205;

// The notification-area icon that removeTrayIcon deletes, in the fields of Windows' NOTIFYICONDATAW.
struct TrayIconData {
    uint32_t cbSize = 956;
    const void* hWnd = nullptr;
    uint32_t uID = 1034;
    uint32_t uFlags = 0;
    uint32_t uCallbackMessage = kWmTrayCallback;
    std::u16string tip = u"Slabwise";
};

// The registry place of the agreement value: "License" + program version = "Agree".
inline constexpr std::u16string_view kAgreementKey = u"SOFTWARE\\Corvane\\Slabwise";
inline constexpr std::u16string_view kAgreementData = u"Agree";
inline constexpr std::u16string_view kInstanceName = u"Slabwise.exe";

class TFm_Main : public QMainWindow {
    Q_OBJECT
public:
    explicit TFm_Main(ui::Dialogs& dialogs, QWidget* parent = nullptr);
    ~TFm_Main() override;

    // --- fields shared by the units
    std::u16string workFolder;
    uint8_t languageIndex = 0;
    uint8_t openByInterface = 0;
    kv::DeviceIdTable DeviceIdTable{};
    kv::StorageInterfaceRecord deviceSnapshot[kv::kInterfaceRecords]{};
    kv::DriveRecord driveList[kv::kDriveSlots]{};
    int8_t comboDriveIndex[kv::kDriveSlots]{};
    kv::DriveLayout DriveLayout{};
    QTimer* deviceTimer = nullptr;  // 2000 ms, stopped at start

    Ui::TFm_Main& form() { return *ui_; }
    ui::Dialogs& dialogs() { return dialogs_; }
    // The current language's text of a key.
    QString text(kv::SlabwiseText key) const;
    const kv::LanguageTable& languageTable() const { return language_; }
    // The tool's folder: workFolder + "/Slabwise".
    QString toolFolder() const;
    // The agreement was refused in FormShow: the program ends without its window.
    bool terminateRequested() const { return terminateRequested_; }

    // --- start-up, agreement and language (unitmain.cpp)
    void FormCreate();
    void FormShow();
    void setDefaultLanguage();
    void mappingLanguage(std::u16string_view line, uint8_t column);
    // The registry value name of the agreement: "License" + the program's version text.
    static std::u16string agreementValueName();
    // Runs the agreement dialog when the tool folder holds License.txt; false when refused.
    bool agreementStep();
    // Routes WM_DEVICECHANGE, the tray callback and WM_QUERYENDSESSION.
    void Dispatch(ui::Message& message);

    // --- option radios, picture buttons, tray and closing (unitmain.cpp)
    void RBPublicClick();
    void RBSecurityClick();
    void RBReadonlyClick();
    void RBMultiFunctionClick();
    void RBTesselDiskClick();
    void RBQuickstashClick();
    void RBSecurityDeviceClick();
    void RBSecurityDeviceDblClick() { RBSecurityDeviceClick(); }
    void RBReadonlyhDeviceClick();
    void RBReadonlyhDeviceDblClick() { RBReadonlyhDeviceClick(); }
    void ImagePartition1Click() { showPartitionPage(); }
    void ImagePartition2Click() { showPartitionPage(); }
    void ImageAbout1Click() { showAboutPage(); }
    void ImageAbout2Click() { showAboutPage(); }
    void ImagePartition1MouseMove() { highlightPartition(true); }
    void ImagePartition2MouseMove() { highlightPartition(true); }
    void ImagePartition1MouseLeave() { highlightPartition(false); }
    void ImagePartition2MouseLeave() { highlightPartition(false); }
    void ImageAbout1MouseMove() { highlightAbout(true); }
    void ImageAbout2MouseMove() { highlightAbout(true); }
    void ImageAbout1MouseLeave() { highlightAbout(false); }
    void ImageAbout2MouseLeave() { highlightAbout(false); }
    void btnRepartitionBackClick();
    void btnMCDBackClick();
    void TRAYCALLBACK(ui::Message& message);
    void QueryendSession(ui::Message& message);
    void FormClose();
    void FormCloseQuery() {}
    void Close1Click() {}
    void removeTrayIcon();
    // The icon record removeTrayIcon filled last; for tests.
    const TrayIconData& lastTrayIcon() const { return trayIcon_; }
    // Where the tray menu last popped up, in screen pixels; for tests.
    QPoint lastPopupPosition() const { return popupAt_; }

    // --- drive list and device change, drive view (unitmain_drive.cpp)
    void bindDriveEvents();
    void OnDeviceChange(ui::Message& message);
    void deviceTimerTimer();
    void USBDeviceChange();
    void CBDeviceChange();
    void initialShowDeviceData();
    void ShowPartitionLabel(int row, uint8_t pictureKind, const QString& title, QString sizeText, uint8_t fixed);
    // Held by a partition flow while it has the drive open: device changes and new
    // selections wait until it is released (the flow's closing USBDeviceChange takes them up).
    class DriveFlowHold {
    public:
        explicit DriveFlowHold(TFm_Main& window);
        ~DriveFlowHold();
        DriveFlowHold(const DriveFlowHold&) = delete;
        DriveFlowHold& operator=(const DriveFlowHold&) = delete;

    private:
        TFm_Main& window_;
    };
    bool driveFlowActive() const { return driveFlowHolds_ > 0; }

    // --- re-partition flows (unitmain_partition.cpp)
    void bindPartitionEvents();
    void btnPartitionPartitionClick();
    void btnStatusPartitionClick();

    // The steps that the three partition flows share. A step that stops the run has shown
    // its message and undone what it must; the flow then only returns.
    enum class RepartitionFlow { MultiFunction, MultiCd, SinglePartition };
    // One run's own copy of the drive: a selection or device change while the run lets
    // messages through refills driveList and DriveLayout, never what the run writes by.
    struct RepartitionRun {
        int slot = -1;
        kv::DriveRecord drive{};
        kv::DriveLayout layout{};
        std::array<uint8_t, kv::kSectorSize> savedSettings{};  // record 5 as verified
        std::unique_ptr<kv::WatchedHandle> handle;  // open from the reopening to finishRepartition
        std::optional<DriveFlowHold> hold;  // device changes wait until the run ends
        bool pagesDisabled = false;   // PCMain disabled by the busy state
        std::array<uint8_t, kv::kSectorSize> oldInfo{};  // the information sector as verified
        bool dumpSaved = false;       // the dump holds this run's checked copy
        QByteArray dumpDigest;        // SHA-256 of the images as the drive gave them
        QString dumpName;             // this run's dump, in the tool folder
        QString journalName;          // the run's open journal; empty when none is open
        bool infoWritten = false;     // the new information sector went out
        bool settingsWritten = false; // the new settings record went out
        bool writeFailed = false;     // a write or format after the reopening failed
        bool restoreFailed = false;   // the fixed images did not reach the new CD area
        bool tableRefused = false;    // the entry table did not take: nothing of the new layout follows
    };
    // The selected item's driveList slot, copied into the run, and the drive list held
    // (SLABWISEMSG1/2 otherwise).
    bool selectedDriveSlot(RepartitionRun& run);
    // The drive by interface path or letter; nothing after the message SLABWISEMSG2/K.
    platform::Handle openSelectedDrive(const RepartitionRun& run);
    // Fills savedSettings; false after SLABWISEMSGC when the information sector differs in
    // its first 128 bytes from the one the drive view read.
    bool verifyDriveUnchanged(RepartitionRun& run);
    // SLABWISEMSGE under the caption SLABWISEMSGF, OK and Cancel; true for OK.
    bool confirmRepartition();
    // False after SLABWISEMSGO, which names them, when volumes of the drive are in use
    // (mounted): the new layout would be written underneath their file systems.
    bool volumesNotInUse(const RepartitionRun& run);
    // False after SLABWISEMSGN when a disk area of the plan is too small for FAT32.
    bool planFitsFileSystems(const std::optional<PartitionPlan>& plan);
    // Gauge shown at 0 (and PCMain disabled when asked), messages processed.
    void enterBusyState(RepartitionRun& run, bool disablePages);
    // Gauge reset and hidden, PCMain enabled when the run disabled it.
    void leaveBusyState(RepartitionRun& run);
    // Gauge value, then the pending window messages.
    void setProgress(unsigned percent);
    // The handle for the writes; on failure its message and the busy state undone.
    bool reopenDrive(RepartitionRun& run);
    // A write after the reopening failed: the run is marked, and when the device has gone
    // (its handle says so, or it cannot be opened again) nothing more is sent to it.
    void noteFailedWrite(RepartitionRun& run);
    // The device part of that alone, for a failure the run reports in its own words.
    void checkDeviceAfterFailure(RepartitionRun& run);
    // The device is still there and the entry table took: the new layout may be written.
    static bool mayWrite(const RepartitionRun& run);
    // A dump of the tool folder by its file name.
    QString dumpFilePath(const QString& name) const;
    // Copies the plan's fixed images to a new dump file in one read of the drive, checks the
    // file against a digest of that read, and records the run in a journal beside it
    // (`draft` holds the writes that follow the entry table). True when there is nothing to
    // save or the copy and journal are made; false after closing the drive, undoing the busy
    // state and a message: nothing has been written.
    bool saveFixedCds(RepartitionRun& run, const PartitionPlan& plan, unsigned firstPercent, unsigned percentSpan,
                      RepartitionJournal draft);
    // The journal this run or an earlier one left open for the drive, if any.
    std::optional<OpenJournal> journalForDrive(const kv::DriveRecord& drive, uint32_t totalSectors) const;
    // Finishes what the journal records on the drive in hand: the images go back into the
    // layout the controller really has, or nothing is written when that cannot be told.
    // True when the journal was closed.
    bool resumeRepartition(const kv::DriveRecord& drive, const OpenJournal& open);
    // SHA-256 of a file of exactly expectedBytes; empty when it cannot be read whole.
    static QByteArray fileDigest(const QString& path, uint64_t expectedBytes);
    // Writes this run's CD.DMP to the start of the new CD area, reads it back, and checks
    // the file against the save's digest.
    void restoreFixedCds(RepartitionRun& run, const PartitionPlan& plan, unsigned firstPercent,
                         unsigned percentSpan);
    // writePartitionEntries / writePartitionInfoSector, each followed by 300 ms.
    void writePartitionEntryTable(RepartitionRun& run, const PartitionPlan& plan);
    void writeInfoSector(RepartitionRun& run, const PartitionPlan& plan);
    void formatDiskArea(RepartitionRun& run, const FormatArea& area);
    // 16 zero sectors, the progress value when given, then record 5 in sector 0.
    void resetSettingsArea(RepartitionRun& run, const SettingsChanges& changes,
                           std::optional<unsigned> progressAfterClearing);
    // The flow's closing commands, progress 100, the failure reports, SLABWISEMSG5, the
    // gauge hidden, PCMain enabled and the drive list rebuilt.
    void finishRepartition(RepartitionRun& run, RepartitionFlow flow);
    // Held by a flow for its whole run: while one run lets messages through, a click on a
    // partition button finds it not held and returns at once.
    class RepartitionClaim {
    public:
        explicit RepartitionClaim(TFm_Main& window) : flag_(window.repartitionRunning_), held_(!flag_) {
            if (held_) flag_ = true;
        }
        ~RepartitionClaim() {
            if (held_) flag_ = false;
        }
        RepartitionClaim(const RepartitionClaim&) = delete;
        RepartitionClaim& operator=(const RepartitionClaim&) = delete;
        bool held() const { return held_; }

    private:
        bool& flag_;
        bool held_;
    };
    bool repartitionRunning() const { return repartitionRunning_; }

private:
    bool repartitionRunning_ = false;

public:

    // --- multi-CD flow (unitmain_multicd.cpp)
    void bindMultiCdEvents();
    void btnMCDDoPartitionClick();
    // The positions of TBarMCD1 to TBarMCD6.
    McdPositions multiCdPositions() const;
    // Zeroes the first 4 MiB of every new disc image, with the progress of its band and no
    // message processing; a failed write marks the run.
    void clearNewCdImages(RepartitionRun& run, const McdPositions& positions);

    // --- plan sliders and presets (unitmain_sliders.cpp)
    void bindSliderEvents();
    // Change handlers; each may set a slider and so run that slider's handler nested.
    void TBarCDChage();
    void TBarSecurityChange();
    void TBarMCDChange(unsigned disc);  // disc 1 to 6
    void TBarMCD1Change() { TBarMCDChange(1); }
    void TBarMCD2Change() { TBarMCDChange(2); }
    void TBarMCD3Change() { TBarMCDChange(3); }
    void TBarMCD4Change() { TBarMCDChange(4); }
    void TBarMCD5Change() { TBarMCDChange(5); }
    void TBarMCD6Change() { TBarMCDChange(6); }
    void CBPartitionCDChange();
    void CBMCDCDChange(unsigned disc);  // disc 1 to 6
    void CBMCDCD1Change() { CBMCDCDChange(1); }
    void CBMCDCD2Change() { CBMCDCDChange(2); }
    void CBMCDCD3Change() { CBMCDCDChange(3); }
    void CBMCDCD4Change() { CBMCDCDChange(4); }
    void CBMCDCD5Change() { CBMCDCDChange(5); }
    void CBMCDCD6Change() { CBMCDCDChange(6); }
    // The multi-CD sliders and size labels of disc 1 to 6.
    QSlider* multiCdSlider(unsigned disc) const;
    QComboBox* multiCdPreset(unsigned disc) const;
    QLabel* multiCdSizeLabel(unsigned disc) const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // The base window's handling of a message after this window's own: none in Qt.
    virtual void inheritedDispatch(ui::Message&) {}
    // Shows the agreement dialog modally; its modal result. Tests answer it themselves.
    virtual int execLicenseDialog(TFm_License& dialog);

private:
    void bindEvents();
    void loadSkinPictures();
    void takeInterfaceSnapshot();
    void showPartitionPage();
    void showAboutPage();
    void highlightPartition(bool on);
    void highlightAbout(bool on);
    // Unchecks a radio button even when it is the checked one of its auto-exclusive group.
    static void uncheck(QRadioButton* button);
    // A layout radio's handler: when it is checked, the other group's radios are unchecked.
    static void keepOnlyChecked(QRadioButton* own, std::initializer_list<QRadioButton*> otherGroup);
    void setSmallPicture(QLabel* source);

    ui::Dialogs& dialogs_;
    std::unique_ptr<Ui::TFm_Main> ui_;
    kv::LanguageTable language_;
    TrayIconData trayIcon_;
    QPoint popupAt_;
    bool shown_ = false;
    int driveFlowHolds_ = 0;         // drive list and view
    bool driveRefreshWaiting_ = false;
    bool terminateRequested_ = false;
    bool toolFolderUsable_ = false;  // start-up's cleaning accepted the tool folder
    bool resuming_ = false;          // an unfinished layout change is being finished
    // A stick whose run just left its journal open: it is finished when it comes again
    // (or at the next start), not at once under the fault that stopped the run.
    std::string journalHeldSerial_;
    bool settingsUnread_ = false;    // the shown drive's settings area could not be read
    ui::PackageInMemory package_;    // the picture package, when the tool folder was refused
};

}  // namespace slabwise
