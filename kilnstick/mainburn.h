// Kilnstick's main window: start-up, drive lists, page navigation, the multi-disc
// view and the default-disc setting. The burn flows lock it through setBTNEnable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QString>

#include "common/drivelayout.h"
#include "base/kvtypes.h"
#include "common/language.h"
#include "platform/platform.h"
#include "resources/kilnstick_language.h"
#include "ui/dialogs.h"
#include "ui/message.h"
#include "ui/refusedfolder.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
namespace Ui {
class TFm_Main;
}

namespace kilnstick {

struct ImageError;

// Row i belongs to item i of each of the three drive lists.
struct DriveListRow {
    uint8_t targetDriveIndex;   // CBISDevice item: driveList slot
    uint8_t discNumber;         // CBISDevice item: 1, or 1-6 on a multi-disc drive
    uint8_t sourceDriveIndex;   // CBCDS item: driveList slot
    uint8_t cabinetDriveIndex;  // CBMCDDevice item: driveList slot
    uint64_t areaBytes;         // CBISDevice item: size of the emulated disc
    uint32_t discStartSector;   // CBISDevice item: first sector inside area 1
};

// The open and save dialogs' filter.
inline const QString kIsoFilter = QStringLiteral("ISO File (*.iso)");
// Shown when the Windows version cannot be read; not translated.
inline const QString kOsVersionError = QStringLiteral("Get OS version error.");

// Size texts with the decimals cut off, as the two pickers show them.
struct SizeUnits {
    const char* giga;
    const char* mega;
    const char* kilo;
    const char* bytes;
};
constexpr SizeUnits kImageSizeUnits{"G Bytes", "M Bytes", "K Bytes", " Bytes"};  // Button8
constexpr SizeUnits kPickerSizeUnits{"G", "M", "K", "Bytes"};                    // BtnMCDn
QString truncatedSizeText(int64_t bytes, const SizeUnits& units);

// Discs 1 to 6 by number; place 0 is not used.
using DiscSet = std::array<bool, 7>;
// The discs whose picker the multi-disc view shows for this information sector, drive
// size and settings record 5: the only discs the multi-disc burn may write.
DiscSet pickerDiscs(const uint8_t* sector, uint64_t driveSectors, const uint8_t* settings);

class TFm_Main : public QMainWindow {
    Q_OBJECT
public:
    explicit TFm_Main(ui::Dialogs& dialogs, QWidget* parent = nullptr);
    ~TFm_Main() override;

    // --- fields shared with the burn flows
    std::u16string workFolder;
    uint8_t languageIndex = 0;
    int8_t osVersion = 0;  // major * 10 + minor, kept in 8 bits
    kv::DriveRecord driveList[kv::kDriveSlots]{};
    uint8_t idleFlag = 0;
    DriveListRow driveListRows[kv::kDriveSlots]{};
    kv::DriveLayout DriveLayout{};

    Ui::TFm_Main& form() { return *ui_; }
    ui::Dialogs& dialogs() { return dialogs_; }
    // The current language's text of a key.
    QString text(kv::KilnstickText key) const;
    // The window's title: the program's name and version.
    QString windowTitleText() const;
    const kv::LanguageTable& languageTable() const { return language_; }
    // The tool's folder: workFolder + "/Kilnstick".
    QString toolFolder() const;
    // FormCreate asked the application to end (the Windows version could not be read).
    bool terminateRequested() const { return terminateRequested_; }

    // `Tag` of a control, as the function selectors keep it.
    static int tag(const QObject* control);
    static void setTag(QObject* control, int value);

    void FormCreate();
    void FormShow();
    void warnOfMissingRights();
    void Dispatch(ui::Message& message);
    void OnDeviceChange(ui::Message& message);
    void setBTNEnable(uint8_t enable);
    void setLanguageLabel();
    void burnSelectFunction();
    void multiSelectFunction();
    void isGetCDDevice();
    void CBMCDDeviceChange(QObject* sender);

    // --- page navigation
    void ImageMenuOne1MouseMove();
    void ImageMenuMulti1MouseMove();
    void ImageMenuAbout1MouseMove();
    void ImageBackgroundMouseMove();
    void ImageMenuOne2Click();
    void ImageMenuMulti2Click();
    void ImageMenuAbout2Click();
    void ImageMenuMulti2MouseMove() {}
    void ImageMenuAbout2MouseLeave() {}
    void ImageLeftISOBurn1MouseMove();
    void ImageLeftCDBurn1MouseMove();
    void ImageLeftFolderBurn1MouseMove();
    void ImageLeftFileBurn1MouseMove();
    void TSOneCDMouseMove();
    void ImageLeftISOBurn2Click();
    void ImageLeftCDBurn2Click();
    void ImageLeftFolderBurn2Click();
    void ImageLeftFileBurn2Click();
    void ImageLeftMultiISBurn1MouseMove();
    void ImageLeftMultiSetting1MouseMove();
    void TSMultiCDMouseMove();
    void Panel1MouseMove() { TSMultiCDMouseMove(); }
    void TSMultiBurnMouseMove() { TSMultiCDMouseMove(); }
    void ImageLeftMultiISBurn2Click();
    void ImageLeftMultiSetting2Click();
    void Button8Click();
    void Button4Click();

    // --- multi-disc page
    void BtnMCDDefaultSettingClick();
    void BtnMCDClick(int disc);  // BtnMCD1Click .. BtnMCD6Click
    void BtnMCD1Click() { BtnMCDClick(1); }
    void BtnMCD2Click() { BtnMCDClick(2); }
    void BtnMCD3Click() { BtnMCDClick(3); }
    void BtnMCD4Click() { BtnMCDClick(4); }
    void BtnMCD5Click() { BtnMCDClick(5); }
    void BtnMCD6Click() { BtnMCDClick(6); }

    // --- folder burn and multi-disc burn
    void BTNBurnFolderClick();
    void Button1Click();
    void BtnMCDBurnClick();
    // The message for a folder that cannot become an image.
    QString folderScanMessage(const ImageError& error) const;
    // Shown for a file too large for an image; not translated.
    static inline const QString kFolderFileTooLarge = QStringLiteral("檔案大小超過 4G.");
    // The volume label a folder gives: its path after the last separator (empty for a root).
    static QString folderLabel(const QString& folder);

    // --- image burn, disc copy, save to file
    void BTNBurnISOClick();
    void BTNBurnCDClick();
    void BTNBurnToFileClick();

    // The controls of disc row n (1 to 6) of the multi-disc page.
    struct DiscRow {
        QLabel* labelP;
        QLabel* imageP;
        QLineEdit* editMCDBurn;
        QPushButton* btnMCD;
        QLabel* labelD;
        QLabel* labelMP;
        QLabel* imageMP;
        QRadioButton* rbms;
    };
    DiscRow discRow(int n) const;

protected:
    void showEvent(QShowEvent* event) override;
    // The base window's handling of a message after this window's own: none in Qt.
    virtual void inheritedDispatch(ui::Message&) {}

private:
    void bindEvents();
    void listenForDeviceChanges();
    void isExtractPIC();
    void loadSkinPictures();
    void applyLanguageFont();
    void showBuiltInPictures();
    // Sets the selector's Tag and runs it, as the function pictures do.
    void selectFunction(int function);
    void selectMultiPage(int page);
    void listDiscs(std::size_t slot, const uint8_t* sector);
    void readDiscs(platform::DeviceHandle& handle, const kv::DriveRecord& drive, const uint8_t* settings);
    void showDiscRows();
    int addListItem(QComboBox* list, const QString& text);
    bool cabinetSlot(std::size_t& slot) const;
    struct PicturePair {
        QLabel* normal;
        QLabel* highlighted;
    };
    std::vector<PicturePair> menuPairs() const;
    std::vector<PicturePair> functionPairs() const;
    std::vector<PicturePair> multiPairs() const;
    static void highlightOnly(const std::vector<PicturePair>& pairs, int which);

    ui::Dialogs& dialogs_;
    std::unique_ptr<Ui::TFm_Main> ui_;
    kv::LanguageTable language_;
    bool shown_ = false;
    bool rightsWarned_ = false;  // the rights message comes once a run
    bool terminateRequested_ = false;
    bool toolFolderUsable_ = false;  // start-up's cleaning accepted the tool folder
    ui::PackageInMemory package_;    // the picture package, when the tool folder was refused
};

}  // namespace kilnstick
