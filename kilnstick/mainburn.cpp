/*
 * Drives the main window: it finds the CD-ROM drives and sticks on offer, shows the discs of a
 * multi-disc stick, takes image names and sets a stick's default disc. The constructor clears the
 * tool folder, unpacks the picture package and picks the language; the first show then loads
 * pictures, writes captions and scans the drives. A scan fills a table of drives and a table of
 * rows, and the index of a combo box item is its row number, so lists and tables are rebuilt
 * together. Volume events rescan only while the idle flag is set. Raw access to a stick runs
 * between an open and a close handshake on one handle.
 */
#include "kilnstick/mainburn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QLocale>
#include <QPixmap>
#include <QTimer>

#include "common/discovery.h"
#include "common/kvcmd.h"
#include "common/mediumhelpers.h"
#include "common/picturepackage.h"
#include "kilnstick/burnroad.h"
#include "platform/platform.h"
#include "ui/devicechange.h"
#include "ui/picturelabel.h"
#include "ui/qttexts.h"
#include "ui/toolfolder.h"
#include "ui_kilnstick_main.h"

// The pictures live in a static library; their registration must be pulled in by name.
static void initSkinResources() { Q_INIT_RESOURCE(kilnstick); }

namespace kilnstick {

using kv::KilnstickText;

namespace {

// readDiscs sizes its buffer with this count and passes it to both the read and the label search,
// so the three stay in step.
constexpr uint32_t kDiscReadBytes = 65536;

// The length is passed along because a string view need not end in a zero.
QString qs(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

// An array would also convert to a string view, but this template is the closer match, so the
// fixed text fields of records come here.
template <std::size_t N>
QString qs(const char16_t (&field)[N]) {
    // The length is measured rather than taken as N, so the unused tail of the field stays out of
    // the string.
    return QString::fromUtf16(field, static_cast<qsizetype>(kv::fieldLength(field)));
}

// Indexed by disc number minus one. The disc loops stop at 6 to stay inside this table and the six
// rows of the form.
constexpr KilnstickText kDiscNames[6] = {KilnstickText::UI17, KilnstickText::UI18, KilnstickText::UI19,
                                         KilnstickText::UI1A, KilnstickText::UI1B, KilnstickText::UI1C};

// Size numbers in the shortest general form with at most 15 digits, no group separators.
QString floatText(double value) {
    // The decimal sign follows the default locale. Fifteen digits also hide binary noise: 3 * 0.1
    // is 0.30000000000000004 as a double and comes out as 0.3.
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(value, 'g', 15);
}

// The size of a picked image; nothing for what the burns would refuse to read (a pipe
// would block the window until some other program writes to it).
std::optional<uint64_t> pickedImageSize(const QString& name) {
    // A refused open and a failed measurement both come back as no value, so the callers have a
    // single case to test.
    BufferedFile file = openImageForReading(name);
    return file ? measureImage(file.get()) : std::nullopt;
}

}  // namespace

// Sizes are cut, not rounded, so a text does not claim more than the file holds. The limits are
// strict: exactly 1024 is still written in bytes, while 1536 becomes 1.5 in kilo units.
QString truncatedSizeText(int64_t s, const SizeUnits& units) {
    if (s > 1073741824) {
        // Two decimals here, one in the smaller units. For example, 1600000000 bytes are 1562500
        // whole kilobytes, about 1.4901 giga, which is cut to 1.49.
        double g = static_cast<double>(s / 1024) / 1048576.0;
        return floatText(std::trunc(g * 100) * 0.01) + units.giga;
    }
    // Exactly 1073741824 does not pass the test above and ends here as 1024 in mega units.
    if (s > 1048576) return floatText(std::trunc(static_cast<double>(s) / 1048576.0 * 10) * 0.1) + units.mega;
    if (s > 1024) return floatText(std::trunc(static_cast<double>(s) / 1024.0 * 10) * 0.1) + units.kilo;
    // Takes what is left: 0 to 1024, and a negative value as it stands.
    return QString::number(s) + units.bytes;
}

// Tells which discs may have a file picker. The set is indexed by disc number, so places 1 to 6
// are used and place 0 stays false. The caller passes a whole partition info sector and a whole
// settings record. The tests must stay in step with CBMCDDeviceChange, readDiscs and showDiscRows,
// or the page would offer other discs than this set names.
DiscSet pickerDiscs(const uint8_t* sector, uint64_t driveSectors, const uint8_t* settings) {
    // The view's own walk: every kind-1 entry of the seven places redraws the rows it
    // covers, so the last one that covers a disc decides.
    DiscSet shown{};
    for (std::size_t e = 0; e < kv::kLayoutEntryPlaces; ++e) {
        const kv::PartitionEntry entry = kv::PartitionEntry::decode(sector + kv::kInfoEntriesOffset + e * kv::kEntrySize);
        // An entry that does not fit the drive is passed over whole, so it neither sets nor clears
        // a disc.
        if (entry.kind != kv::kKindCdrom || !kv::entryInsideDrive(entry, driveSectors)) continue;
        // The first extra byte packs the disc count and the unit code; the bytes after it give the
        // size of disc n in units at place n.
        const kv::CdAreaConfig cd = kv::CdAreaConfig::decode(entry.extra[0]);
        // An area with fewer than two discs has no rows on the multi-disc page.
        if (cd.discCount < 2) continue;
        const uint64_t slotSectors = kv::cdUnitBytesLinear(cd.unitCode) / kv::kSectorSize;
        // Discs lie one after another, and starts are counted from the start of the area. With
        // sizes of 2, 3 and 1 units the discs start at 0, 2 and 5 units.
        uint64_t cursor = 0;
        for (unsigned n = 1; n <= cd.discCount && n <= 6; ++n) {
            const auto start = static_cast<uint32_t>(cursor);
            const auto size = static_cast<uint32_t>(slotSectors * entry.extra[n]);
            // A fixed disc gets no picker but still moves the cursor below, because it takes up
            // its space all the same.
            shown[n] = !kv::isDiscFixed(settings, n) && kv::discInsideArea(entry, start, size);
            cursor += size;
        }
    }
    return shown;
}

// ------------------------------------------------------------------ construction

TFm_Main::TFm_Main(ui::Dialogs& dialogs, QWidget* parent)
    : QMainWindow(parent), dialogs_(dialogs), ui_(std::make_unique<Ui::TFm_Main>()),
      language_(kv::makeKilnstickLanguageTable()) {
    // Must run before a ":/kilnstick" path is used. The helper stands outside the namespaces
    // because Q_INIT_RESOURCE does not work inside one.
    initSkinResources();
    // Creates the child widgets, so the label loop, the event binding and discRow depend on it
    // having run.
    ui_->setupUi(this);
    // Captions come from language files and disc labels: shown as they stand, never as markup.
    for (QLabel* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    // ImageA and ImageX are never shown themselves. They hold the two disc pictures that the rows
    // copy: ImageA for an ordinary disc, ImageX for one that cannot be burned.
    ui_->ImageA->hide();
    ui_->ImageX->hide();
    // The handlers are bound before FormCreate, which may end in a fatal message; main then asks
    // terminateRequested before it shows the window.
    bindEvents();
    listenForDeviceChanges();
    FormCreate();
}

// The listener's callback holds this window's pointer, so it is taken out before the window goes.
// The platform must still be installed at this point; main declares it ahead of the window, so it
// is destroyed later.
TFm_Main::~TFm_Main() { platform::current().setDeviceChangeListener({}); }

QString TFm_Main::text(KilnstickText key) const { return qs(language_.text(key, languageIndex)); }

QString TFm_Main::toolFolder() const { return qs(workFolder) + QStringLiteral("/Kilnstick"); }

// A control without the property gives an invalid variant, which reads as 0. No function or page
// has the number 0, so that means nothing is selected.
int TFm_Main::tag(const QObject* control) { return control->property("Tag").toInt(); }
void TFm_Main::setTag(QObject* control, int value) { control->setProperty("Tag", value); }

// Finds the eight widgets of a row by object name: row 2 is LabelP2, ImageP2, EditMCDBurn2 and so
// on. The form must hold these names for rows 1 to 6, since the callers use the pointers without
// testing them.
TFm_Main::DiscRow TFm_Main::discRow(int n) const {
    auto name = [n](const char* prefix) { return QLatin1String(prefix) + QString::number(n); };
    return {findChild<QLabel*>(name("LabelP")),         findChild<QLabel*>(name("ImageP")),
            findChild<QLineEdit*>(name("EditMCDBurn")), findChild<QPushButton*>(name("BtnMCD")),
            findChild<QLabel*>(name("LabelD")),         findChild<QLabel*>(name("LabelMP")),
            findChild<QLabel*>(name("ImageMP")),        findChild<QRadioButton*>(name("RBMS"))};
}

void TFm_Main::bindEvents() {
    Ui::TFm_Main& f = *ui_;
    // Wraps a member function as a plain callback, for clicks as well as moves. The inner lambda
    // copies the pointer and the handler, so it stays valid after bindEvents has returned.
    auto move = [this](void (TFm_Main::*handler)()) { return [this, handler] { (this->*handler)(); }; };
    auto onMove = [&](QWidget* w, void (TFm_Main::*handler)()) { ui::watchPicture(w, {.move = move(handler)}); };
    auto onClick = [&](QWidget* w, void (TFm_Main::*handler)()) { ui::watchPicture(w, {.click = move(handler)}); };

    // Pictures come in pairs. Moving over the normal one, numbered 1, swaps in its highlighted
    // twin, numbered 2, in the same group; clicks are bound to the twin because it is the one
    // visible by then. Moving over the background makes the group normal again.
    onMove(f.ImageMenuOne1, &TFm_Main::ImageMenuOne1MouseMove);
    onMove(f.ImageMenuMulti1, &TFm_Main::ImageMenuMulti1MouseMove);
    onMove(f.ImageMenuAbout1, &TFm_Main::ImageMenuAbout1MouseMove);
    onMove(f.ImageBackground, &TFm_Main::ImageBackgroundMouseMove);
    onClick(f.ImageMenuOne2, &TFm_Main::ImageMenuOne2Click);
    ui::watchPicture(f.ImageMenuMulti2, {.click = move(&TFm_Main::ImageMenuMulti2Click),
                                         .move = move(&TFm_Main::ImageMenuMulti2MouseMove)});
    ui::watchPicture(f.ImageMenuAbout2, {.click = move(&TFm_Main::ImageMenuAbout2Click),
                                         .leave = move(&TFm_Main::ImageMenuAbout2MouseLeave)});

    onMove(f.ImageLeftISOBurn1, &TFm_Main::ImageLeftISOBurn1MouseMove);
    onMove(f.ImageLeftCDBurn1, &TFm_Main::ImageLeftCDBurn1MouseMove);
    onMove(f.ImageLeftFolderBurn1, &TFm_Main::ImageLeftFolderBurn1MouseMove);
    onMove(f.ImageLeftFileBurn1, &TFm_Main::ImageLeftFileBurn1MouseMove);
    onMove(f.TSOneCD, &TFm_Main::TSOneCDMouseMove);
    onClick(f.ImageLeftISOBurn2, &TFm_Main::ImageLeftISOBurn2Click);
    onClick(f.ImageLeftCDBurn2, &TFm_Main::ImageLeftCDBurn2Click);
    onClick(f.ImageLeftFolderBurn2, &TFm_Main::ImageLeftFolderBurn2Click);
    onClick(f.ImageLeftFileBurn2, &TFm_Main::ImageLeftFileBurn2Click);

    onMove(f.ImageLeftMultiISBurn1, &TFm_Main::ImageLeftMultiISBurn1MouseMove);
    onMove(f.ImageLeftMultiSetting1, &TFm_Main::ImageLeftMultiSetting1MouseMove);
    onMove(f.TSMultiCD, &TFm_Main::TSMultiCDMouseMove);
    onMove(f.Panel1, &TFm_Main::Panel1MouseMove);
    onMove(f.TSMultiBurn, &TFm_Main::TSMultiBurnMouseMove);
    onClick(f.ImageLeftMultiISBurn2, &TFm_Main::ImageLeftMultiISBurn2Click);
    onClick(f.ImageLeftMultiSetting2, &TFm_Main::ImageLeftMultiSetting2Click);

    connect(f.Button8, &QPushButton::clicked, this, &TFm_Main::Button8Click);
    connect(f.Button4, &QPushButton::clicked, this, &TFm_Main::Button4Click);
    // The activated signal comes from a choice by the user, not from code that fills the list, so
    // a rescan does not run this handler for each item it adds.
    connect(f.CBMCDDevice, &QComboBox::activated, this, [this] { CBMCDDeviceChange(ui_->CBMCDDevice); });
    connect(f.BtnMCDDefaultSetting, &QPushButton::clicked, this, &TFm_Main::BtnMCDDefaultSettingClick);
    connect(f.BTNBurnFolder, &QPushButton::clicked, this, &TFm_Main::BTNBurnFolderClick);
    connect(f.Button1, &QPushButton::clicked, this, &TFm_Main::Button1Click);
    connect(f.BtnMCDBurn, &QPushButton::clicked, this, &TFm_Main::BtnMCDBurnClick);
    connect(f.BTNBurnISO, &QPushButton::clicked, this, &TFm_Main::BTNBurnISOClick);
    connect(f.BTNBurnCD, &QPushButton::clicked, this, &TFm_Main::BTNBurnCDClick);
    connect(f.BTNBurnToFile, &QPushButton::clicked, this, &TFm_Main::BTNBurnToFileClick);
    // The lambda takes n by value; a reference to the loop variable would dangle by the time a
    // button is clicked.
    for (int n = 1; n <= 6; ++n)
        connect(discRow(n).btnMCD, &QPushButton::clicked, this, [this, n] { BtnMCDClick(n); });
}

void TFm_Main::listenForDeviceChanges() {
    ui::listenForDeviceChanges(this, [this](ui::Message& message) { Dispatch(message); });
}

// ------------------------------------------------------------------ start-up

void TFm_Main::FormCreate() {
    // The steps below build on each other: clean the folder, unpack, choose the language, then set
    // the font and pictures that depend on it.
    platform::Platform& p = platform::current();
    workFolder = p.templatesFolder().value_or(std::u16string());

    // Leftovers of an earlier run; subfolders are not ours to touch. A folder refused here
    // is never written into nor read from: the package is then kept in memory.
    toolFolderUsable_ = ui::removeFolderFiles(toolFolder());

    // Comes after the clean-up, which would delete freshly unpacked files, and before the language
    // choice, which reads them.
    isExtractPIC();

    kv::LanguageChoice choice =
        toolFolderUsable_ ? kv::chooseLanguage(std::filesystem::path(toolFolder().toStdU16String()), language_)
                          : kv::chooseLanguageFromPackage(package_.files(), language_);
    // Set before the calls below, as the font, the Qt texts, the built-in pictures and text() all
    // go by this index.
    languageIndex = choice.languageIndex;
    applyLanguageFont();
    ui::useQtTexts(languageIndex);  // without the translation installed they stay English
    showBuiltInPictures();

    std::optional<platform::OsVersion> version = p.osVersion();
    if (!version) {
        dialogs_.showMessage(kOsVersionError);
        terminateRequested_ = true;
        // The constructor runs before the event loop, where a direct quit has no effect, so the
        // call is queued. main tests the flag first and returns without starting the loop.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return;
    }
    // Version 5.1 becomes 51 and 6.0 becomes 60, the limit that warnOfMissingRights compares with.
    osVersion = static_cast<int8_t>(version->major * 10 + version->minor);
}

// Fills one of two stores: the tool folder on disk, or package_ in memory when that folder was
// refused. The language choice and loadSkinPictures test the same flag, so they look where the
// content was put.
void TFm_Main::isExtractPIC() {
    platform::Platform& p = platform::current();
    // The package's own name is matched like the names inside it, so a kilnstick.pic counts.
    const std::filesystem::path package = kv::packageFilePath(p.programFolder(), u"Kilnstick.PIC");
    // With an error code exists() reports trouble as false instead of throwing, so a package that
    // cannot be looked up counts as absent and start-up goes on.
    std::error_code ec;
    if (!std::filesystem::exists(package, ec)) return;
    // What the package could not give leaves the built-in pictures and texts.
    if (toolFolderUsable_)
        kv::extractPictureFiles(package.u16string(), toolFolder().toStdU16String());
    else
        package_ = ui::PackageInMemory(kv::readPictureFiles(package.u16string()).files);
}

// Runs before the first show, when loadSkinPictures lays the package's title and about pictures
// over these. The menu and left-hand pictures are not replaced there.
void TFm_Main::showBuiltInPictures() {
    Ui::TFm_Main& f = *ui_;
    ui::showBuiltInPictures(QStringLiteral(":/kilnstick"), languageIndex,
                            {{f.ImageTitle, "kilnstick_title.png"},
                             {f.ImageAbout, "kilnstick_about.png"},
                             {f.ImageMenuOne1, "menu_one_1.png"},
                             {f.ImageMenuOne2, "menu_one_2.png"},
                             {f.ImageMenuMulti1, "menu_multi_1.png"},
                             {f.ImageMenuMulti2, "menu_multi_2.png"},
                             {f.ImageMenuAbout1, "menu_about_1.png"},
                             {f.ImageMenuAbout2, "menu_about_2.png"},
                             {f.ImageLeftISOBurn1, "left_iso_1.png"},
                             {f.ImageLeftISOBurn2, "left_iso_2.png"},
                             {f.ImageLeftCDBurn1, "left_cd_1.png"},
                             {f.ImageLeftCDBurn2, "left_cd_2.png"},
                             {f.ImageLeftFolderBurn1, "left_folder_1.png"},
                             {f.ImageLeftFolderBurn2, "left_folder_2.png"},
                             {f.ImageLeftFileBurn1, "left_file_1.png"},
                             {f.ImageLeftFileBurn2, "left_file_2.png"},
                             {f.ImageLeftMultiISBurn1, "left_multi_burn_1.png"},
                             {f.ImageLeftMultiISBurn2, "left_multi_burn_2.png"},
                             {f.ImageLeftMultiSetting1, "left_multi_setting_1.png"},
                             {f.ImageLeftMultiSetting2, "left_multi_setting_2.png"}});
}

void TFm_Main::applyLanguageFont() {
    const QFont font = ui::languageFont(languageIndex);
    // The application font reaches message boxes too. The window's own font is set as well, so
    // that its children inherit this one even where the form gave the window another.
    QApplication::setFont(font);
    setFont(font);
}

void TFm_Main::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A window can get several show events in its life, but the start-up work belongs to the first
    // one only.
    if (!shown_) {
        // Set before the call: FormShow may open message boxes, and events handled meanwhile could
        // bring another show event here.
        shown_ = true;
        FormShow();
    }
}

void TFm_Main::loadSkinPictures() {
    const QString tool = toolFolder() + QLatin1Char('/');
    // Hides the choice of store from the calls below, so each picture is asked for by the same
    // name whether it lies on disk or in memory.
    auto picture = [&](QLabel* label, const QString& name) {
        return toolFolderUsable_ ? ui::loadPicture(label, tool + name) : package_.loadPicture(label, name);
    };
    // A file that does not decode leaves the layout's picture.
    if (!picture(ui_->ImageAbout, "about.jpg")) picture(ui_->ImageAbout, "about.png");
    picture(ui_->ImageBackground, "KilnstickBackground.png");
    picture(ui_->ImageTitle, "KilnstickTitle.png");
    if (toolFolderUsable_)
        ui::loadWindowIcon(this, tool + "icon.ico");
    else
        package_.loadWindowIcon(this, "icon.ico");
}

// Second half of start-up, kept for the first show so that the messages below appear over a
// visible window.
void TFm_Main::FormShow() {
    loadSkinPictures();
    // Said once a run: the likely cause, a folder an administrator's run left to root, is
    // for the user to mend.
    if (!toolFolderUsable_)
        dialogs_.showMessage(text(KilnstickText::MSG0U) + QLatin1Char('\n') + ui::refusedFolderDetail(toolFolder()));

    warnOfMissingRights();

    Ui::TFm_Main& f = *ui_;
    f.PageControl->setCurrentWidget(f.TSOneCD);
    for (QWidget* page : {static_cast<QWidget*>(f.PageControl), static_cast<QWidget*>(f.PageControlMulti)}) {
        QPalette palette = page->palette();
        palette.setColor(QPalette::Window, Qt::white);
        page->setPalette(palette);
        // Without this Qt would not paint the white set in the palette, since a plain widget
        // leaves its background to its parent.
        page->setAutoFillBackground(true);
    }

    // These are highlighted twins. They start hidden so that the normal picture of the pair is the
    // one seen until the pointer moves over it.
    for (QLabel* picture : {f.ImageMenuOne2, f.ImageMenuMulti2, f.ImageMenuAbout2, f.ImageLeftISOBurn2,
                            f.ImageLeftCDBurn2, f.ImageLeftFolderBurn2, f.ImageLeftFileBurn2})
        picture->hide();

    setLanguageLabel();
    isGetCDDevice();
    // Set last, after the first scan is complete. A non-zero value lets OnDeviceChange rescan the
    // lists.
    idleFlag = 1;
}

// Systems that raise no rights from the manifest leave the probe to the tool. A drive that
// arrives later may be one this user cannot reach, so arrivals probe again until the
// message has been shown.
void TFm_Main::warnOfMissingRights() {
    // From version 6.0 on, coded as 60, no probe is made. After one warning the rest of the run
    // stays silent.
    if (rightsWarned_ || osVersion >= 60) return;
    platform::Platform& p = platform::current();
    // A trial write shows whether this user has the rights. The two refusals tested next lead to a
    // message; another result, success included, returns with rightsWarned_ still false, so the
    // next arrival probes again.
    const uint32_t probe =
        p.probeRegistryWrite(platform::Hive::LocalMachine, u"SYSTEM\\ControlSet001\\Control\\Nls\\Language\\");
    if (probe != platform::kErrorAccessDenied && probe != platform::kErrorWriteProtect) return;
    // Set before the box opens, so an arrival handled while it is up cannot bring a second one.
    rightsWarned_ = true;
    // The first box of the run carries the title the later ones do.
    QApplication::setApplicationDisplayName(windowTitleText());
    // The most specific cause is named first: write protection, then a problem with the helper,
    // and the general text when neither applies.
    if (probe == platform::kErrorWriteProtect) {
        dialogs_.showMessage(text(KilnstickText::MSGLOCKED));
    } else if (auto problem = p.helperProblem()) {
        using Cause = platform::Platform::HelperProblem::Cause;
        // The last branch also catches a cause that is neither of the two named here.
        const KilnstickText cause = problem->cause == Cause::NosuidMount       ? KilnstickText::MSGNOSUID
                                    : problem->cause == Cause::NoNewPrivileges ? KilnstickText::MSGNONEWPRIVS
                                                                               : KilnstickText::MSGNOCAP;
        // Both values go into one arg() call, which replaces the places in a single pass. A
        // percent sign in the helper's path is therefore not taken for a place of its own.
        dialogs_.showMessage(text(KilnstickText::MSGHELPER).arg(qs(problem->helper), text(cause)));
    } else {
        dialogs_.showMessage(text(KilnstickText::MSG00));
    }
}

QString TFm_Main::windowTitleText() const {
    return text(KilnstickText::UI01) + QLatin1Char(' ') + qs(kv::getFileVersionText(platform::current().programFile()));
}

// ------------------------------------------------------------------ messages

void TFm_Main::Dispatch(ui::Message& message) {
    // OnDeviceChange passes its message on when it is done, so on either branch the inherited
    // handler gets the message once.
    if (message.msg == platform::kWmDeviceChange)
        OnDeviceChange(message);
    else
        inheritedDispatch(message);
}

void TFm_Main::OnDeviceChange(ui::Message& message) {
    // Arrivals and completed removals both change what the lists should show; other device events
    // do not lead to a rescan.
    const bool volumeEvent = message.wParam == platform::kDbtDeviceArrival ||
                             message.wParam == platform::kDbtDeviceRemoveComplete;
    // The order matters: the header is read only after the null test. While idleFlag is 0 the
    // event is not remembered here, and the lists stay as they are until a later event or scan.
    if (volumeEvent && message.header != nullptr && message.header->deviceType == platform::kDbtDevtypVolume &&
        idleFlag != 0) {
        isGetCDDevice();
        // The scan comes first, so the lists are already up to date when a warning box appears.
        if (message.wParam == platform::kDbtDeviceArrival) warnOfMissingRights();
    }
    inheritedDispatch(message);
}

// Locks or frees the window around work that must not be disturbed. Disabling PageControl disables
// its children with it. Clearing idleFlag keeps a volume event from rebuilding the drive and row
// tables, which would change the meaning of a row number in use.
void TFm_Main::setBTNEnable(uint8_t enable) {
    ui_->BTNBurnCD->setEnabled(enable != 0);
    ui_->BTNBurnISO->setEnabled(enable != 0);
    ui_->PageControl->setEnabled(enable != 0);
    idleFlag = enable;
}

// ------------------------------------------------------------------ texts and functions

void TFm_Main::setLanguageLabel() {
    Ui::TFm_Main& f = *ui_;
    const QString title = windowTitleText();
    // The application's display name also titles the error box that main shows for an exception.
    QApplication::setApplicationDisplayName(title);
    setWindowTitle(title);

    // Both calls write captions in the chosen language, so this method must run after
    // languageIndex is set.
    selectFunction(1);
    selectMultiPage(1);

    f.GBBurnUFD->setTitle(text(KilnstickText::UI0B));
    f.GBBurnISO->setTitle(text(KilnstickText::UI0C));
    f.GBBurnCD->setTitle(text(KilnstickText::UI0D));
    f.GBBurnFolder->setTitle(text(KilnstickText::UI0E));
    f.GBBurnToFile->setTitle(text(KilnstickText::UI0F));
    f.LabelBurnFS1->setText(text(KilnstickText::UI0G));
    f.LabelBurnFS2->setText(text(KilnstickText::UI0H));
    f.LabelBurnFS3->setText(text(KilnstickText::UI0I));
    for (QPushButton* burn : {f.BTNBurnISO, f.BTNBurnCD, f.BTNBurnFolder, f.BTNBurnToFile})
        burn->setText(text(KilnstickText::UI0K));
    f.LabelFolderCDTitle->setText(text(KilnstickText::UI0J));
    f.LabelMultiCD->setText(text(KilnstickText::UI11));
    f.BtnMCDBurn->setText(text(KilnstickText::UI12));
}

void TFm_Main::burnSelectFunction() {
    Ui::TFm_Main& f = *ui_;
    struct Function {
        QWidget* group;
        QWidget* button;
        KilnstickText title;
        KilnstickText description;
    };
    // The position in this table is the function number minus one. The numbers come from the
    // left-hand click handlers: 1 image, 2 CD, 3 folder, 4 file.
    const Function functions[] = {
        {f.GBBurnISO, f.BTNBurnISO, KilnstickText::UI02, KilnstickText::UI06},
        {f.GBBurnCD, f.BTNBurnCD, KilnstickText::UI03, KilnstickText::UI07},
        {f.GBBurnFolder, f.BTNBurnFolder, KilnstickText::UI04, KilnstickText::UI08},
        {f.GBBurnToFile, f.BTNBurnToFile, KilnstickText::UI05, KilnstickText::UI09},
    };
    // Everything is hidden first, so at most one group and its button are visible whichever was
    // shown before.
    for (const Function& fn : functions) {
        fn.group->hide();
        fn.button->hide();
    }
    const int selected = tag(f.LabelMenuSelect);
    // Guards the table index below. With a number outside 1 to 4 the groups stay hidden and the
    // two labels keep their text.
    if (selected < 1 || selected > 4) return;
    const Function& fn = functions[selected - 1];
    fn.group->show();
    fn.button->show();
    f.LabelMenuSelect->setText(text(fn.title));
    f.LabelMenuSelectDesc->setText(text(fn.description));
}

void TFm_Main::multiSelectFunction() {
    Ui::TFm_Main& f = *ui_;
    // Reads the number that selectMultiPage has just stored: 1 is the burn page, 2 the settings
    // page. Another value leaves page and captions as they are.
    switch (tag(f.LabelMultiMenuSelect)) {
    case 1:
        f.PageControlMulti->setCurrentWidget(f.TSMultiBurn);
        f.LabelMultiMenuSelect->setText(text(KilnstickText::UI13));
        f.LabelMultiMenuSelectDesc->setText(text(KilnstickText::UI15));
        break;
    case 2:
        f.PageControlMulti->setCurrentWidget(f.TSMultiSetting);
        f.LabelMultiMenuSelect->setText(text(KilnstickText::UI14));
        f.LabelMultiMenuSelectDesc->setText(text(KilnstickText::UI16));
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------------ drive lists

int TFm_Main::addListItem(QComboBox* list, const QString& itemText) {
    // Rows exist for 26 items only; an item without a row could not be burned.
    if (list->count() >= static_cast<int>(kv::kDriveSlots)) return -1;
    list->addItem(itemText);
    // The new item's index is also its row in driveListRows, so a caller may use a result of 0 or
    // more as it is and must skip -1.
    return list->count() - 1;
}

// Rebuilds three lists that share the rows of driveListRows. Row 0 describes the first item of
// each list at once: sourceDriveIndex belongs to CBCDS, targetDriveIndex and the disc fields to
// CBISDevice, cabinetDriveIndex to CBMCDDevice. The three parts of a row may therefore speak of
// different drives.
void TFm_Main::isGetCDDevice() {
    std::memset(driveList, 0, sizeof driveList);
    std::memset(driveListRows, 0, sizeof driveListRows);
    kv::buildDriveList(driveList, 1);

    Ui::TFm_Main& f = *ui_;
    f.CBISDevice->clear();
    f.CBCDS->clear();
    f.CBMCDDevice->clear();

    for (std::size_t s = 0; s < kv::kDriveSlots; ++s) {
        const kv::DriveRecord& drive = driveList[s];
        // The table is taken as filled from the front, so the first empty record ends the scan.
        if (drive.driveType == 0 || drive.interfacePath[0] == 0) break;
        // Drives on the system disk are offered neither as source nor as target.
        if (drive.onSystemDisk) continue;
        // A CD-ROM drive need not be on USB to be a source. The stricter test below is for targets
        // only, so one stick can appear both as source and as target.
        if (drive.driveType == kv::kDriveCdrom) {
            int item = addListItem(f.CBCDS, qs(drive.friendlyName) + "(" + qs(drive.driveLetter) + ")");
            if (item >= 0) driveListRows[item].sourceDriveIndex = static_cast<uint8_t>(s);
        }
        if (!drive.inquiryOk || drive.busType != kv::kBusTypeUsb || drive.driveType != kv::kDriveCdrom) continue;

        platform::Handle handle = kv::openDevicePath(drive.interfacePath);
        // A drive that cannot be opened drops out as a target but stays in the source list, where
        // it was entered above.
        if (!handle) continue;
        kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
        // The result of the read is not tested. The buffer starts as zeros, so a read that fills
        // nothing leaves no bytes of an earlier drive for the tag test.
        uint8_t sector[kv::kSectorSize] = {};
        kv::readPartitionInfoSector(*handle, sector, sizeof sector, drive.pmIndex);
        if (kv::hasPartitionMapTagLoose(sector)) listDiscs(s, sector);
        // Sent whether or not the tag was found, so each open handshake of this loop has its
        // closing one.
        kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    }

    for (QComboBox* list : {f.CBISDevice, f.CBCDS, f.CBMCDDevice})
        if (list->count() > 0 && list->currentIndex() < 0) list->setCurrentIndex(0);
    // Filling the list by code raises no activated signal, so the multi-disc page is brought up to
    // date by hand. With an empty list this call clears the page.
    CBMCDDeviceChange(f.CBMCDDevice);
}

// Adds one stick to the target lists. A single-disc area becomes one item in CBISDevice; a
// multi-disc area becomes one item in CBMCDDevice for the whole stick and one in CBISDevice for
// each disc that lies inside the area.
void TFm_Main::listDiscs(std::size_t slot, const uint8_t* sector) {
    const kv::DriveRecord& drive = driveList[slot];
    const kv::PartitionEntry entry =
        kv::findPartitionEntry(sector, kv::kKindCdrom, 3, drive.bigEndianEntries != 0).value_or(kv::PartitionEntry{});
    // The partition tool writes the length big-endian whatever the stick's flag says: a
    // disc is out of its area only when it is out under both readings.
    const kv::PartitionEntry asWritten =
        kv::findPartitionEntry(sector, kv::kKindCdrom, 3, true).value_or(kv::PartitionEntry{});
    auto insideArea = [&](uint64_t start, uint64_t sectors) {
        return kv::discInsideArea(entry, start, sectors) || kv::discInsideArea(asWritten, start, sectors);
    };
    const uint8_t config = entry.extra[0];
    const kv::CdAreaConfig cd = kv::CdAreaConfig::decode(config);
    // An area the 32-bit sector space cannot hold has sizes nobody can trust: the drive is
    // offered as no target.
    if (!kv::entryInsideDrive(entry, kv::kSectorSpace)) return;
    // Widened before the multiplication, because the byte count of a large area does not fit in 32
    // bits.
    const uint64_t areaBytes = uint64_t{entry.length} * kv::kSectorSize;
    const QString prefix = text(KilnstickText::UI0A) + qs(drive.driveLetter);
    const QString areaText = prefix + " (" + qs(kv::convertUNLOG2DiskSize(areaBytes)) + ")";
    Ui::TFm_Main& f = *ui_;

    // With no configuration or a count of one, the whole area is a single disc: number 1, start 0,
    // and the size of the area.
    if (config == 0 || cd.discCount == 1) {
        int item = addListItem(f.CBISDevice, areaText);
        if (item < 0) return;
        driveListRows[item].targetDriveIndex = static_cast<uint8_t>(slot);
        driveListRows[item].discNumber = 1;
        driveListRows[item].areaBytes = areaBytes;
        driveListRows[item].discStartSector = 0;
        return;
    }

    int cabinet = addListItem(f.CBMCDDevice, areaText);
    // Even when CBMCDDevice is full and no row is written here, the loop below still offers the
    // single discs.
    if (cabinet >= 0) driveListRows[cabinet].cabinetDriveIndex = static_cast<uint8_t>(slot);
    // The size bytes of the entry count in this unit. Sizes of 2, 3 and 1 give discs of that many
    // units, starting at 0, 2 and 5 units from the start of the area.
    const uint64_t unit = kv::cdUnitBytesShifted(cd.unitCode);
    uint64_t cursor = 0;
    for (int n = 1; n <= cd.discCount && n <= 6; ++n) {
        const uint64_t discBytes = entry.extra[n] * unit;
        // A disc reaching past the area's end is not offered: its burn would write beyond it.
        if (!insideArea(cursor, discBytes / kv::kSectorSize)) {
            // The cursor moves past a skipped disc too, so a start always counts the space of the
            // discs before it.
            cursor += discBytes / kv::kSectorSize;
            continue;
        }
        int item = addListItem(f.CBISDevice, prefix + " (" + text(kDiscNames[n - 1]) + ") (" +
                                                 qs(kv::convertUNLOG2DiskSize(discBytes)) + ")");
        if (item >= 0) {
            driveListRows[item].targetDriveIndex = static_cast<uint8_t>(slot);
            driveListRows[item].discNumber = static_cast<uint8_t>(n);
            driveListRows[item].areaBytes = discBytes;
            // Counted in sectors from the start of the CD-ROM area, not from the start of the
            // drive.
            driveListRows[item].discStartSector = static_cast<uint32_t>(cursor);
        }
        cursor += discBytes / kv::kSectorSize;
    }
}

// ------------------------------------------------------------------ page navigation

std::vector<TFm_Main::PicturePair> TFm_Main::menuPairs() const {
    // The order is a contract with the move handlers, which pass 0, 1 or 2 to highlightOnly.
    // Reordering the pairs would light up the wrong picture.
    return {{ui_->ImageMenuOne1, ui_->ImageMenuOne2},
            {ui_->ImageMenuMulti1, ui_->ImageMenuMulti2},
            {ui_->ImageMenuAbout1, ui_->ImageMenuAbout2}};
}

std::vector<TFm_Main::PicturePair> TFm_Main::functionPairs() const {
    // Same rule as for the menu: positions 0 to 3 are passed by the four move handlers of the
    // left-hand column.
    return {{ui_->ImageLeftISOBurn1, ui_->ImageLeftISOBurn2},
            {ui_->ImageLeftCDBurn1, ui_->ImageLeftCDBurn2},
            {ui_->ImageLeftFolderBurn1, ui_->ImageLeftFolderBurn2},
            {ui_->ImageLeftFileBurn1, ui_->ImageLeftFileBurn2}};
}

std::vector<TFm_Main::PicturePair> TFm_Main::multiPairs() const {
    return {{ui_->ImageLeftMultiISBurn1, ui_->ImageLeftMultiISBurn2},
            {ui_->ImageLeftMultiSetting1, ui_->ImageLeftMultiSetting2}};
}

// Highlights pair `which` of a group and makes the others normal (-1: all normal).
void TFm_Main::highlightOnly(const std::vector<PicturePair>& pairs, int which) {
    for (int i = 0; i < static_cast<int>(pairs.size()); ++i) {
        // Both halves of a pair are set from the same comparison, so one is visible exactly when
        // the other is not.
        pairs[i].normal->setVisible(i != which);
        pairs[i].highlighted->setVisible(i == which);
    }
}

void TFm_Main::ImageMenuOne1MouseMove() { highlightOnly(menuPairs(), 0); }
void TFm_Main::ImageMenuMulti1MouseMove() { highlightOnly(menuPairs(), 1); }
void TFm_Main::ImageMenuAbout1MouseMove() { highlightOnly(menuPairs(), 2); }
void TFm_Main::ImageBackgroundMouseMove() { highlightOnly(menuPairs(), -1); }

void TFm_Main::ImageMenuOne2Click() { ui_->PageControl->setCurrentWidget(ui_->TSOneCD); }
void TFm_Main::ImageMenuMulti2Click() { ui_->PageControl->setCurrentWidget(ui_->TSMultiCD); }
void TFm_Main::ImageMenuAbout2Click() { ui_->PageControl->setCurrentWidget(ui_->TSAbout); }

void TFm_Main::ImageLeftISOBurn1MouseMove() { highlightOnly(functionPairs(), 0); }
void TFm_Main::ImageLeftCDBurn1MouseMove() { highlightOnly(functionPairs(), 1); }
void TFm_Main::ImageLeftFolderBurn1MouseMove() { highlightOnly(functionPairs(), 2); }
void TFm_Main::ImageLeftFileBurn1MouseMove() { highlightOnly(functionPairs(), 3); }
void TFm_Main::TSOneCDMouseMove() { highlightOnly(functionPairs(), -1); }
void TFm_Main::ImageLeftMultiISBurn1MouseMove() { highlightOnly(multiPairs(), 0); }
void TFm_Main::ImageLeftMultiSetting1MouseMove() { highlightOnly(multiPairs(), 1); }
void TFm_Main::TSMultiCDMouseMove() { highlightOnly(multiPairs(), -1); }

void TFm_Main::selectFunction(int function) {
    // The number is stored before the call because burnSelectFunction takes no argument and reads
    // it back from the label.
    setTag(ui_->LabelMenuSelect, function);
    burnSelectFunction();
}

void TFm_Main::selectMultiPage(int page) {
    setTag(ui_->LabelMultiMenuSelect, page);
    multiSelectFunction();
}

void TFm_Main::ImageLeftISOBurn2Click() { selectFunction(1); }
void TFm_Main::ImageLeftCDBurn2Click() { selectFunction(2); }
void TFm_Main::ImageLeftFolderBurn2Click() { selectFunction(3); }
void TFm_Main::ImageLeftFileBurn2Click() { selectFunction(4); }
void TFm_Main::ImageLeftMultiISBurn2Click() { selectMultiPage(1); }
void TFm_Main::ImageLeftMultiSetting2Click() { selectMultiPage(2); }

void TFm_Main::Button8Click() {
    std::optional<QString> path = dialogs_.openFile(kIsoFilter);
    // No value means the dialog was cancelled; the name chosen earlier then stays.
    if (!path) return;
    ui_->EditFileName->setText(*path);
    if (std::optional<uint64_t> size = pickedImageSize(ui_->EditFileName->text()))
        ui_->LableBurnISOSize->setText(truncatedSizeText(static_cast<int64_t>(*size), kImageSizeUnits));
}

void TFm_Main::Button4Click() {
    std::optional<QString> path = dialogs_.saveFile(kIsoFilter);
    if (!path) return;
    ui_->EditSaveFileName->setText(*path);
    // An empty name is kept as it is, or it would turn into a file called just ".iso".
    if (path->isEmpty()) return;
    // The comparison ignores case: "disc.Iso" stays, "disc" becomes "disc.iso" and "disc.img"
    // becomes "disc.img.iso".
    if (path->right(3).toUpper() != QLatin1String("ISO")) ui_->EditSaveFileName->setText(*path + ".iso");
}

// ------------------------------------------------------------------ multi-disc page

bool TFm_Main::cabinetSlot(std::size_t& slot) const {
    // Turns the selection on the multi-disc page into an index of driveList. On false, slot is
    // left untouched and the caller must not use it.
    const QComboBox* list = ui_->CBMCDDevice;
    const int index = list->currentIndex();
    if (list->count() == 0 || index < 0 || index > 25) return false;
    // Read as a signed byte, so a stored 128 to 255 turns negative and is refused below. What
    // passes is 0 to 25, the range of the 26 drive slots.
    const auto cabinet = static_cast<int8_t>(driveListRows[index].cabinetDriveIndex);
    if (cabinet < 0 || cabinet > 25) return false;
    slot = static_cast<std::size_t>(cabinet);
    return true;
}

// Redraws the multi-disc page for the selected stick. The rows are cleared before anything can
// fail, so with no selection or an unopened drive the page stays empty instead of showing the
// previous stick.
void TFm_Main::CBMCDDeviceChange(QObject*) {
    const QPixmap discPicture = ui_->ImageA->pixmap();
    for (int n = 1; n <= 6; ++n) {
        DiscRow row = discRow(n);
        for (QWidget* w : std::initializer_list<QWidget*>{row.labelP, row.labelD, row.imageP, row.editMCDBurn,
                                                          row.btnMCD, row.rbms, row.labelMP, row.imageMP})
            w->hide();
        // The previous stick may have left the picture of a disc that cannot be burned in this
        // row.
        row.imageP->setPixmap(discPicture);
        row.imageMP->setPixmap(discPicture);
    }

    std::size_t slot = 0;
    if (!cabinetSlot(slot)) return;
    const kv::DriveRecord& drive = driveList[slot];
    platform::Handle handle = kv::openDevicePath(drive.interfacePath);
    if (!handle) return;

    // Emptied before it is filled, so nothing of the previous stick's layout is mixed into this
    // one.
    DriveLayout = kv::DriveLayout{};
    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
    uint8_t buffer[kv::kSectorSize] = {};
    const bool statusRead = kv::readPmStatus(*handle, buffer, sizeof buffer, drive.pmIndex);
    // Counted in 64 bits: a last sector of 0xFFFFFFFF makes 2^32, which the record's field
    // cannot hold; it keeps the largest count it can.
    const uint64_t statusSectors = uint64_t{kv::statusLastSector(buffer)} + 1;
    DriveLayout.totalSectors = static_cast<uint32_t>(std::min<uint64_t>(statusSectors, UINT32_MAX));
    // Without a status the size of the drive is unknown, so entries are held only to the limit of
    // the 32-bit sector space.
    const uint64_t driveSectors = statusRead ? statusSectors : kv::kSectorSpace;
    DriveLayout.unitSectors = kv::statusAllocationUnit(buffer);
    // The buffer still holds the status. Cleared, it cannot pass those bytes off as partition
    // entries if the next read brings nothing.
    std::memset(buffer, 0, sizeof buffer);
    kv::readPartitionInfoSector(*handle, buffer, sizeof buffer, drive.pmIndex);
    uint8_t settings[kv::kSectorSize] = {};
    kv::findSettingsRecord(*handle, kv::kSettingsIdMedia, settings, drive.pmIndex);

    // The same seven places as in pickerDiscs. Each area of two or more discs redraws its rows, so
    // for a row covered twice the later entry stands.
    for (std::size_t e = 0; e < 7; ++e) {
        const kv::PartitionEntry entry = kv::PartitionEntry::decode(buffer + kv::kInfoEntriesOffset + e * kv::kEntrySize);
        if (entry.kind != kv::kKindCdrom) continue;
        // An area reaching past the drive has sizes nobody can trust: none of its discs is shown.
        if (!kv::entryInsideDrive(entry, driveSectors)) continue;
        kv::applyCdEntry(DriveLayout, entry);
        if (DriveLayout.cdCount >= 2) {
            // The order is needed: showDiscRows prints the labels, sizes and fixed flags that
            // readDiscs stores in DriveLayout.
            readDiscs(*handle, drive, settings);
            showDiscRows();
        }
    }
    // The pickers shown are exactly the discs the burn will write.
    const DiscSet offered = pickerDiscs(buffer, driveSectors, settings);
    // This pass only hides, so it must follow the loop above, which shows rows again for each
    // entry it accepts.
    for (int n = 1; n <= 6; ++n) {
        if (offered[static_cast<std::size_t>(n)]) continue;
        DiscRow row = discRow(n);
        for (QWidget* w : std::initializer_list<QWidget*>{row.editMCDBurn, row.btnMCD, row.labelD}) w->hide();
    }
    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
}

// Reads the label and works out the place of each disc. The caller has opened the handle, sent the
// open handshake and filled DriveLayout with applyCdEntry.
void TFm_Main::readDiscs(platform::DeviceHandle& handle, const kv::DriveRecord& drive, const uint8_t* settings) {
    std::vector<uint8_t> disc(kDiscReadBytes);
    uint64_t cursor = 0;
    for (uint32_t i = 0; i < DriveLayout.cdCount && i < 6; ++i) {
        // Cleared for each disc, so after a failed read the label of the disc before is not found
        // a second time.
        std::fill(disc.begin(), disc.end(), 0);
        kv::readAreaSectors(handle, disc.data(), static_cast<uint32_t>(cursor + 16), kDiscReadBytes, drive.pmIndex,
                            kv::kKindCdrom);
        kv::CdSlot& cd = DriveLayout.cdSlots[i];
        kv::readDiscLabel(disc.data(), kDiscReadBytes, cd.label);
        cd.start = static_cast<uint32_t>(cursor);
        // Multiplied in 64 bits and then cut to the 32-bit field, in the same way as in
        // pickerDiscs, so both reach the same start and size.
        cd.size = static_cast<uint32_t>(uint64_t{DriveLayout.cdSlotBytes / kv::kSectorSize} *
                                        DriveLayout.cdEntry.extra[i + 1]);
        // The settings count discs from 1, the slots from 0, hence i + 1.
        cd.fixed = kv::isDiscFixed(settings, i + 1) ? 1 : 0;
        cursor += cd.size;
    }
}

void TFm_Main::showDiscRows() {
    for (uint32_t n = 1; n <= DriveLayout.cdCount && n <= 6; ++n) {
        const kv::CdSlot& cd = DriveLayout.cdSlots[n - 1];
        QString rowText = text(kDiscNames[n - 1]) + " : ";
        // An empty label shows as (N/A); padding around a stored label is trimmed off.
        rowText += cd.label[0] != 0 ? "(" + qs(cd.label).trimmed() + ")" : QStringLiteral("(N/A)");
        rowText += "(" + qs(kv::convertUNLOG2DiskSize(uint64_t{cd.size} * kv::kSectorSize)) + ")";
        DiscRow row = discRow(static_cast<int>(n));
        // The active disc is counted from 1. Checking its button makes the current default the
        // choice that BtnMCDDefaultSettingClick finds.
        if (DriveLayout.activeCd == n) {
            rowText += "(Active)";
            row.rbms->setChecked(true);
        }
        // The whole row is shown first; the block below then takes away what a disc that cannot be
        // burned must not have.
        for (QWidget* w : std::initializer_list<QWidget*>{row.rbms, row.imageMP, row.labelMP, row.imageP, row.labelP,
                                                          row.labelD, row.editMCDBurn, row.btnMCD})
            w->show();
        row.labelP->setText(rowText);
        row.labelMP->setText(rowText);
        // A disc reaching past the area's end is shown as a fixed one is: it cannot be burned.
        if (cd.fixed == 1 || !kv::discInsideArea(DriveLayout.cdEntry, cd.start, cd.size)) {
            // Only the file picker and its size label go. The radio button stays, so such a disc
            // can still be made the default.
            row.editMCDBurn->hide();
            row.btnMCD->hide();
            row.labelD->hide();
            row.imageP->setPixmap(ui_->ImageX->pixmap());
            row.imageMP->setPixmap(ui_->ImageX->pixmap());
        }
    }
}

void TFm_Main::BtnMCDDefaultSettingClick() {
    std::size_t slot = 0;
    if (!cabinetSlot(slot)) return;
    // 0 stands for no button checked and leads to disc 1 further down.
    int chosen = 0;
    for (int n = 1; n <= 6 && chosen == 0; ++n)
        if (discRow(n).rbms->isChecked()) chosen = n;

    // A copy: a device change during the count message rebuilds the list, and the closing
    // handshake belongs to the drive opened here.
    const kv::DriveRecord drive = driveList[slot];
    platform::Handle handle = kv::openDevicePath(drive.interfacePath);
    if (!handle) return;
    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
    uint8_t sector[kv::kSectorSize] = {};
    kv::readPartitionInfoSector(*handle, sector, sizeof sector, drive.pmIndex);
    if (std::optional<std::size_t> offset = kv::findPartitionEntryOffset(sector, kv::kKindCdrom, 8)) {
        // A reference into the raw sector: the assignment below changes this one byte and the
        // sector goes back whole, with its other bytes as they were read.
        uint8_t& config = sector[*offset + 9];
        const int count = kv::CdAreaConfig::decode(config).discCount;
        // With three discs on the stick and row 5 checked, the message names the range 1 ~ 3 and
        // nothing is written. This early way out has to send the closing handshake itself.
        if (chosen > count) {
            dialogs_.showMessage(text(KilnstickText::MSG01) + "\n" + text(KilnstickText::MSG02) + " 1 ~ " +
                                 QString::number(count) + ".");
            kv::sendPmHandshake(*handle, drive, kv::kPmClose);
            return;
        }
        config = kv::withDefaultDisc(config, chosen == 0 ? 1 : static_cast<unsigned>(chosen));
        kv::writePartitionInfoSector(*handle, sector, drive.pmIndex);
        kv::readPartitionInfoSector(*handle, sector, sizeof sector, drive.pmIndex);
    }
    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    // The device is released before the message, so it is not held open for as long as the box
    // stands.
    handle.reset();
    dialogs_.showMessage(text(KilnstickText::MSG03));
}

void TFm_Main::BtnMCDClick(int disc) {
    DiscRow row = discRow(disc);
    std::optional<QString> path = dialogs_.openFile(kIsoFilter);
    if (!path) return;
    // The field is filled even when the image cannot be measured; only the size text depends on
    // the measurement.
    row.editMCDBurn->setText(*path);
    if (std::optional<uint64_t> size = pickedImageSize(row.editMCDBurn->text()))
        row.labelD->setText(truncatedSizeText(static_cast<int64_t>(*size), kPickerSizeUnits));
}

}  // namespace kilnstick
