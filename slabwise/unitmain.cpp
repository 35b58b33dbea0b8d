/*
 * Starts the main window, gives it its language, captions and pictures, and answers its option
 * radios, picture buttons, tray messages and closing. The constructor builds the form, connects
 * the signals and runs FormCreate, which settles workFolder, toolFolderUsable_, DeviceIdTable and
 * languageIndex; the first showEvent then runs FormShow, which relies on them. toolFolderUsable_
 * decides whether pictures, language and agreement are read from the tool folder or from package_.
 * When the agreement is refused, FormShow sets terminateRequested_ and leaves the rest of the
 * start-up undone. Window messages come in through Dispatch, which picks the handler by message
 * number.
 */
#include "slabwise/unitmain.h"

#include <filesystem>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTimer>

#include "common/discovery.h"
#include "common/picturepackage.h"
#include "platform/platform.h"
#include "slabwise/unitlicense.h"
#include "ui/picturelabel.h"
#include "slabwise/journal.h"
#include "ui/qttexts.h"
#include "ui/toolfolder.h"
#include "ui_slabwise_main.h"

// The pictures live in a static library; their registration must be pulled in by name.
static void initSkinResources() { Q_INIT_RESOURCE(slabwise); }

namespace slabwise {

using kv::SlabwiseText;

namespace {

// The length is passed because a string view need not end in a null character.
QString qs(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// ------------------------------------------------------------------ construction

TFm_Main::TFm_Main(ui::Dialogs& dialogs, QWidget* parent)
    : QMainWindow(parent), dialogs_(dialogs), ui_(std::make_unique<Ui::TFm_Main>()),
      language_(kv::makeSlabwiseLanguageTable()) {
    // Needed before FormCreate loads pictures from the ":/slabwise" resource path. The function
    // stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
    initSkinResources();
    ui_->setupUi(this);
    // Captions come from language files and disc labels: shown as they stand, never as markup.
    for (QLabel* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    // Only created and set up here, not started. The window is its parent and deletes it.
    deviceTimer = new QTimer(this);
    deviceTimer->setObjectName(QStringLiteral("deviceTimer"));
    deviceTimer->setInterval(2000);
    bindEvents();
    bindDriveEvents();
    bindPartitionEvents();
    bindMultiCdEvents();
    bindSliderEvents();
    // Comes last: it needs the widgets from setupUi, and the events are already bound, so a change
    // it makes to a widget reaches its handler.
    FormCreate();
}

// Defaulted here and not in the header, because the unique_ptr can delete Ui::TFm_Main only where
// that type is complete.
TFm_Main::~TFm_Main() = default;

// Looks the key up by languageIndex at the time of the call. Captions already set do not follow a
// later change of the index; setDefaultLanguage has to run again for that.
QString TFm_Main::text(SlabwiseText key) const { return qs(language_.text(key, languageIndex)); }

// Meaningful only once FormCreate has set workFolder; before that the result is just "/Slabwise".
QString TFm_Main::toolFolder() const { return qs(workFolder) + QStringLiteral("/Slabwise"); }

void TFm_Main::bindEvents() {
    Ui::TFm_Main& f = *ui_;
    // The returned closure holds copies of the window pointer and the handler, so it can be kept
    // after bindEvents has returned.
    auto call = [this](void (TFm_Main::*handler)()) { return [this, handler] { (this->*handler)(); }; };

    // A radio's handler runs when it becomes checked, by the user or from code.
    auto onChecked = [&](QRadioButton* button, void (TFm_Main::*handler)()) {
        // toggled also fires when a radio loses its check. Dropping that case keeps the handler of
        // the losing button from running when another one is chosen.
        connect(button, &QRadioButton::toggled, this, [this, handler](bool checked) {
            if (checked) (this->*handler)();
        });
    };
    onChecked(f.RBPublic, &TFm_Main::RBPublicClick);
    onChecked(f.RBSecurity, &TFm_Main::RBSecurityClick);
    onChecked(f.RBReadonly, &TFm_Main::RBReadonlyClick);
    onChecked(f.RBMultiFunction, &TFm_Main::RBMultiFunctionClick);
    onChecked(f.RBTesselDisk, &TFm_Main::RBTesselDiskClick);
    onChecked(f.RBQuickstash, &TFm_Main::RBQuickstashClick);
    onChecked(f.RBSecurityDevice, &TFm_Main::RBSecurityDeviceClick);
    onChecked(f.RBReadonlyhDevice, &TFm_Main::RBReadonlyhDeviceClick);
    ui::watchPicture(f.RBSecurityDevice, {.doubleClick = call(&TFm_Main::RBSecurityDeviceDblClick)});
    ui::watchPicture(f.RBReadonlyhDevice, {.doubleClick = call(&TFm_Main::RBReadonlyhDeviceDblClick)});

    // Pictures 1 and 2 are the normal and highlighted states of one button. Both carry the same
    // handlers, because whichever is visible under the pointer gets the mouse events.
    ui::watchPicture(f.ImagePartition1, {.click = call(&TFm_Main::ImagePartition1Click),
                                         .move = call(&TFm_Main::ImagePartition1MouseMove),
                                         .leave = call(&TFm_Main::ImagePartition1MouseLeave)});
    ui::watchPicture(f.ImagePartition2, {.click = call(&TFm_Main::ImagePartition2Click),
                                         .move = call(&TFm_Main::ImagePartition2MouseMove),
                                         .leave = call(&TFm_Main::ImagePartition2MouseLeave)});
    ui::watchPicture(f.ImageAbout1, {.click = call(&TFm_Main::ImageAbout1Click),
                                     .move = call(&TFm_Main::ImageAbout1MouseMove),
                                     .leave = call(&TFm_Main::ImageAbout1MouseLeave)});
    ui::watchPicture(f.ImageAbout2, {.click = call(&TFm_Main::ImageAbout2Click),
                                     .move = call(&TFm_Main::ImageAbout2MouseMove),
                                     .leave = call(&TFm_Main::ImageAbout2MouseLeave)});

    connect(f.btnRepartitionBack, &QPushButton::clicked, this, &TFm_Main::btnRepartitionBackClick);
    connect(f.btnMCDBack, &QPushButton::clicked, this, &TFm_Main::btnMCDBackClick);
    connect(f.Close1, &QAction::triggered, this, &TFm_Main::Close1Click);

    // A session that ends asks the window as Windows would with WM_QUERYENDSESSION.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] {
        // The answer that QueryendSession puts into result is not read here; what counts is that
        // it ends the message loop.
        ui::Message message{kWmQueryEndSession, 0, nullptr};
        Dispatch(message);
    });
}

// ------------------------------------------------------------------ start-up

void TFm_Main::FormCreate() {
    platform::Platform& p = platform::current();
    DeviceIdTable = {};
    const std::u16string programFolder = p.programFolder();
    workFolder = p.templatesFolder().value_or(std::u16string());
    // Covers both a missing templates folder and one reported as an empty string; otherwise
    // toolFolder() would lie directly below the root.
    if (workFolder.empty()) workFolder = programFolder;

    // A folder the cleaning refuses is never written into nor read from: the package is
    // then kept in memory, its device-ID rows, texts, pictures and agreement used from there.
    // A dump whose journal is still open holds the only copy of fixed images: it stays.
    toolFolderUsable_ = ui::removeFolderFiles(toolFolder(), namesHeldByJournals(toolFolder()));

    // Called whether or not the package exists: it puts the built-in vendor ID into row 0.
    // The package's own name is matched like the names inside it, so a slabwise.pic counts.
    const std::u16string package = kv::packageFilePath(programFolder, u"Slabwise.PIC").u16string();
    // Both branches fill DeviceIdTable; they differ in where the package's files end up, on disk
    // below toolFolder() or in package_. Later reads must follow the same flag, since package_
    // stays empty when the folder is usable.
    if (toolFolderUsable_)
        kv::extractPicturePackage(package, toolFolder().toStdU16String(), DeviceIdTable);
    else
        package_ = ui::PackageInMemory(kv::readPicturePackage(package, DeviceIdTable).files);

    // Must follow the package step, because the choice is made from the files just extracted or
    // held in memory. language_ is handed over as well, and text() reads from it afterwards.
    kv::LanguageChoice choice =
        toolFolderUsable_ ? kv::chooseLanguage(std::filesystem::path(toolFolder().toStdU16String()), language_)
                          : kv::chooseLanguageFromPackage(package_.files(), language_);
    languageIndex = choice.languageIndex;
    const QFont font = ui::languageFont(languageIndex);
    QApplication::setFont(font);
    setFont(font);
    ui::useQtTexts(languageIndex);  // without the translation installed they stay English
    Ui::TFm_Main& f = *ui_;
    // These pictures are set first and need no package. loadSkinPictures later tries the package's
    // own pictures for ImageTitle and ImageAbout; the four button pictures are not touched there.
    ui::showBuiltInPictures(QStringLiteral(":/slabwise"), languageIndex,
                            {{f.ImageTitle, "slabwise_title.png"},
                             {f.ImageAbout, "slabwise_about.png"},
                             {f.ImagePartition1, "partition_1.png"},
                             {f.ImagePartition2, "partition_2.png"},
                             {f.ImageAbout1, "about_1.png"},
                             {f.ImageAbout2, "about_2.png"}});

    openByInterface = kv::canOpenDiskInterface() ? 1 : 0;
}

void TFm_Main::mappingLanguage(std::u16string_view line, uint8_t column) {
    kv::mappingLanguage(language_, line, column);
}

void TFm_Main::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The flag is set before the call because FormShow can run a modal dialog, and a show event
    // arriving meanwhile must not start it again. Showing the window again from the tray does not
    // repeat the start-up either.
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
}

void TFm_Main::loadSkinPictures() {
    const QString tool = toolFolder() + QLatin1Char('/');
    auto picture = [&](QLabel* label, const QString& name) {
        return toolFolderUsable_ ? ui::loadPicture(label, tool + name) : package_.loadPicture(label, name);
    };
    Ui::TFm_Main& f = *ui_;
    // The PNG is tried only when the JPEG does not load, so about.jpg wins when a package has
    // both.
    if (!picture(f.ImageAbout, "about.jpg")) picture(f.ImageAbout, "about.png");
    if (toolFolderUsable_)
        ui::loadWindowIcon(this, tool + "icon.ico");
    else
        package_.loadWindowIcon(this, "icon.ico");
    picture(f.ImageBackground, "SlabwiseBackground.png");
    picture(f.ImageTitle, "SlabwiseTitle.png");
    for (QLabel* logo : {f.ImageLogo1, f.ImageLogo2, f.ImageLogo3}) picture(logo, "SlabwiseLogo.png");
}

std::u16string TFm_Main::agreementValueName() {
    // The version is part of the value's name: a version text of 2.0 gives "License2.0". Another
    // version therefore finds no value of its own and asks again.
    return u"License" + kv::getFileVersionText(platform::current().programFile());
}

int TFm_Main::execLicenseDialog(TFm_License& dialog) { return dialog.exec(); }

// Returns true when there is no agreement file, when this version was agreed to before, or when
// Next is pressed now. Only a dialog that ends in any other way gives false.
bool TFm_Main::agreementStep() {
    // From a refused folder the agreement comes out of memory, read as the file would be.
    std::optional<QString> heldAgreement;
    if (!toolFolderUsable_) {
        const kv::PackageFile* file = kv::findPackageFile(package_.files(), u"License.txt");
        if (file == nullptr) return true;
        // Too large to read: the built-in text, as for a file that cannot be read.
        heldAgreement = TFm_License::builtInAgreement();
        // A file of exactly the limit is still read. Its lines are joined again with single line
        // feeds, the form in which the dialog builds its text from a file on disk.
        if (file->bytes.size() <= kv::kMaxLanguageFileBytes) {
            QStringList lines;
            for (const std::u16string& line : kv::splitLines(kv::decodeTextFile(
                     std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()))))
                lines << qs(line);
            heldAgreement = lines.join(QLatin1Char('\n'));
        }
    } else if (!std::filesystem::exists(kv::packageFilePath(toolFolder().toStdU16String(), u"License.txt"))) {
        return true;
    }
    platform::Platform& p = platform::current();
    const std::u16string value = agreementValueName();
    // Whatever data the value holds counts as agreed; only a missing or empty value asks.
    const std::optional<std::u16string> agreed = p.readRegistryString(platform::Hive::CurrentUser, kAgreementKey, value);
    if (agreed && !agreed->empty()) return true;
    int result = kLicenseCancel;
    {
        TFm_License dialog(this);
        // Has to come before the dialog is shown, since its first show event fills the memo and
        // would otherwise look for the file on disk.
        if (heldAgreement) dialog.useAgreementText(*heldAgreement);
        result = execLicenseDialog(dialog);
    }
    // Tests for Next and not for Cancel, so any other modal result counts as a refusal and nothing
    // is recorded.
    if (result != kLicenseNext) return false;
    // A value that cannot be written only means the dialog comes again next time.
    p.writeRegistryString(platform::Hive::CurrentUser, kAgreementKey, value, kAgreementData);
    return true;
}

void TFm_Main::FormShow() {
    Ui::TFm_Main& f = *ui_;
    const QString title = text(SlabwiseText::UI01) + QLatin1Char(' ') +
                          qs(kv::getFileVersionText(platform::current().programFile()));
    setWindowTitle(title);
    loadSkinPictures();
    // Said once a run: the likely cause, a folder an administrator's run left to root, is
    // for the user to mend.
    if (!toolFolderUsable_)
        dialogs_.showMessage(text(SlabwiseText::MSGZ) + QLatin1Char('\n') + ui::refusedFolderDetail(toolFolder()));

    if (!agreementStep()) {
        // The entry returns without running the message loop; nothing else here runs.
        terminateRequested_ = true;
        return;
    }

    f.ImagePartition1->show();
    f.ImageAbout1->show();
    f.ImagePartition2->hide();
    f.ImageAbout2->hide();
    f.PCPartition->setCurrentWidget(f.TSStatus);
    // The captions come before the drive list: this call puts "N/A" into the size label and
    // empties the preset lists, which would wipe what a drive view had shown there.
    setDefaultLanguage();
    USBDeviceChange();
    takeInterfaceSnapshot();
}

void TFm_Main::takeInterfaceSnapshot() {
    // Both enumerations below receive the same array, so it is emptied once before the first.
    // Clearing it between them would lose the disk records.
    for (kv::StorageInterfaceRecord& record : deviceSnapshot) record = {};
    kv::enumerateDiskInterfaces(deviceSnapshot);
    kv::enumerateCdromInterfaces(deviceSnapshot);
}

void TFm_Main::setDefaultLanguage() {
    Ui::TFm_Main& f = *ui_;
    f.LabelUSBDevice->setText(text(SlabwiseText::UI04));
    f.LabelSize->setText(text(SlabwiseText::UI05) + QStringLiteral("N/A"));
    f.ImagePartition1->setToolTip(text(SlabwiseText::UI02));
    f.ImagePartition2->setToolTip(text(SlabwiseText::UI02));
    f.ImageAbout1->setToolTip(text(SlabwiseText::UI03));
    f.ImageAbout2->setToolTip(text(SlabwiseText::UI03));
    f.GBSinglePartition->setTitle(text(SlabwiseText::UI0A));
    f.RBPublic->setText(text(SlabwiseText::UI0D));
    f.RBSecurity->setText(text(SlabwiseText::UI0B));
    f.RBReadonly->setText(text(SlabwiseText::UI0C));
    f.RBMultiFunction->setText(text(SlabwiseText::UI0E));
    f.LabelMultiFunction->setText(text(SlabwiseText::UI0F));
    f.RBTesselDisk->setText(text(SlabwiseText::UI0G));
    f.LabelTesselDisk->setText(text(SlabwiseText::UI0H));
    f.RBQuickstash->setText(text(SlabwiseText::UI10));
    f.LabelQuickstash->setText(text(SlabwiseText::UI11));
    f.RBSecurityDevice->setChecked(true);  // runs its handler when it was not checked before
    f.btnRepartitionBack->setText(text(SlabwiseText::UI0I));
    f.btnMCDBack->setText(text(SlabwiseText::UI0I));
    f.RBSecurityDevice->setText(text(SlabwiseText::UI0B));
    f.RBReadonlyhDevice->setText(text(SlabwiseText::UI0C));
    f.LabelCDPartitionDesc->setText(text(SlabwiseText::UI0K));
    // Set here as well because RBSecurityDevice may already have been checked; then setChecked
    // above changes nothing, its handler does not run, and the label would keep its former text.
    f.LabelSecurityPartitionDesc->setText(text(SlabwiseText::UI0L));
    QLabel* const discLabels[6] = {f.LabelMCD1, f.LabelMCD2, f.LabelMCD3, f.LabelMCD4, f.LabelMCD5, f.LabelMCD6};
    // Relies on six consecutive keys starting at UI0S: n = 0 takes UI0S for LabelMCD1, and n = 5
    // takes the fifth key after it for LabelMCD6. Inserting a key in that range would shift the
    // captions.
    for (int n = 0; n < 6; ++n)
        discLabels[n]->setText(text(static_cast<SlabwiseText>(static_cast<int>(SlabwiseText::UI0S) + n)) +
                               text(SlabwiseText::UI0K));
    for (QPushButton* button : {f.btnMCDDoPartition, f.btnPartitionPartition, f.btnStatusPartition})
        button->setText(text(SlabwiseText::UI0J));
    for (QComboBox* list : {f.CBPartitionCD, f.CBMCDCD1, f.CBMCDCD2, f.CBMCDCD3, f.CBMCDCD4, f.CBMCDCD5, f.CBMCDCD6}) {
        const QSignalBlocker quiet(list);  // filling the list is no choice of the user
        list->clear();
        list->addItems({text(SlabwiseText::UI0O), text(SlabwiseText::UI0P), text(SlabwiseText::UI0Q)});
        // Qt selects the first item when an empty list is filled. Going back to -1 leaves no
        // preset chosen, so that picking the first one later still counts as a change.
        list->setCurrentIndex(-1);
    }
}

// ------------------------------------------------------------------ messages

void TFm_Main::Dispatch(ui::Message& message) {
    // A message with a case here reaches inheritedDispatch only if its handler passes it on, as
    // TRAYCALLBACK does; all other numbers go there directly.
    switch (message.msg) {
    case platform::kWmDeviceChange:
        OnDeviceChange(message);
        break;
    case kWmTrayCallback:
        TRAYCALLBACK(message);
        break;
    case kWmQueryEndSession:
        QueryendSession(message);
        break;
    default:
        inheritedDispatch(message);
        break;
    }
}

void TFm_Main::TRAYCALLBACK(ui::Message& message) {
    // For a tray callback lParam carries the mouse message: releasing the left button brings the
    // window back, releasing the right one opens the menu.
    if (message.lParam == kWmLButtonUp) {
        show();
        raise();
        activateWindow();
    } else if (message.lParam == kWmRButtonUp) {
        const QPoint cursor = QCursor::pos();
        // The window is activated before the menu opens, as Windows expects of tray menus, so that
        // a click elsewhere closes the menu.
        activateWindow();
        // Three pixels to the right of the pointer: a cursor at (100, 200) opens the menu at (103,
        // 200).
        popupAt_ = QPoint(cursor.x() + 3, cursor.y());
        ui_->PopupMenu->popup(popupAt_);
    }
    inheritedDispatch(message);
}

void TFm_Main::QueryendSession(ui::Message& message) {
    // Ends the message loop without closing the window, so the close handlers do not run.
    QCoreApplication::exit(0);
    // Nonzero is the answer to WM_QUERYENDSESSION that lets the session end.
    message.result = 1;
}

void TFm_Main::closeEvent(QCloseEvent* event) {
    // FormCloseQuery returns nothing and has an empty body, so it cannot hold the window open: the
    // event is accepted every time.
    FormCloseQuery();
    FormClose();
    event->accept();
}

void TFm_Main::FormClose() { removeTrayIcon(); }

void TFm_Main::removeTrayIcon() {
    // Starts from a fresh record, so size, ID and callback message are the defaults of
    // TrayIconData and only the window is filled in.
    trayIcon_ = TrayIconData{};
    trayIcon_.hWnd = this;
    // No icon is ever added, so there is nothing to delete; the windows go back to normal.
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
}

// ------------------------------------------------------------------ option radios

void TFm_Main::uncheck(QRadioButton* button) {
    // Without this check a button that is already off would have its exclusivity switched for
    // nothing.
    if (!button->isChecked()) return;
    // An auto-exclusive radio refuses to be unchecked while it is the group's checked one.
    button->setAutoExclusive(false);
    button->setChecked(false);
    // Switched back on so that the next click in the group is exclusive again. Until then the
    // group may have no checked button at all, which is what keepOnlyChecked wants.
    button->setAutoExclusive(true);
}

void TFm_Main::keepOnlyChecked(QRadioButton* own, std::initializer_list<QRadioButton*> otherGroup) {
    // Auto-exclusion works only among radios with the same parent, so the two layout groups clear
    // each other here. With RBSecurity checked, choosing RBMultiFunction unchecks RBSecurity; that
    // emits toggled(false), which onChecked ignores, so the handlers do not call each other in a
    // loop.
    if (!own->isChecked()) return;
    for (QRadioButton* other : otherGroup) uncheck(other);
}

void TFm_Main::RBPublicClick() {
    keepOnlyChecked(ui_->RBPublic, {ui_->RBMultiFunction, ui_->RBTesselDisk, ui_->RBQuickstash});
}

void TFm_Main::RBSecurityClick() {
    keepOnlyChecked(ui_->RBSecurity, {ui_->RBMultiFunction, ui_->RBTesselDisk, ui_->RBQuickstash});
}

void TFm_Main::RBReadonlyClick() {
    keepOnlyChecked(ui_->RBReadonly, {ui_->RBMultiFunction, ui_->RBTesselDisk, ui_->RBQuickstash});
}

void TFm_Main::RBMultiFunctionClick() {
    keepOnlyChecked(ui_->RBMultiFunction, {ui_->RBPublic, ui_->RBSecurity, ui_->RBReadonly});
}

void TFm_Main::RBTesselDiskClick() {
    keepOnlyChecked(ui_->RBTesselDisk, {ui_->RBPublic, ui_->RBSecurity, ui_->RBReadonly});
}

void TFm_Main::RBQuickstashClick() {
    keepOnlyChecked(ui_->RBQuickstash, {ui_->RBPublic, ui_->RBSecurity, ui_->RBReadonly});
}

void TFm_Main::setSmallPicture(QLabel* source) { ui_->ImageSS->setPixmap(source->pixmap()); }

void TFm_Main::RBSecurityDeviceClick() {
    // The double-click handler calls this too, so the check keeps a button that is not selected
    // from changing the description and picture.
    if (!ui_->RBSecurityDevice->isChecked()) return;
    ui_->LabelSecurityPartitionDesc->setText(text(SlabwiseText::UI0L));
    setSmallPicture(ui_->ImageSecurityS);
}

void TFm_Main::RBReadonlyhDeviceClick() {
    if (!ui_->RBReadonlyhDevice->isChecked()) return;
    ui_->LabelSecurityPartitionDesc->setText(text(SlabwiseText::UI0M));
    setSmallPicture(ui_->ImageReadonlyS);
}

// ------------------------------------------------------------------ picture buttons and back buttons

void TFm_Main::showPartitionPage() {
    ui_->PCMain->setCurrentWidget(ui_->TSPartition);
    // Resets the inner pages too, so the partition button leads to the status page even when a
    // planning sheet was open.
    ui_->PCPartition->setCurrentWidget(ui_->TSStatus);
}

void TFm_Main::showAboutPage() { ui_->PCMain->setCurrentWidget(ui_->TSAbout); }

// Repeating a state is harmless, which matters because every mouse move calls this. Once picture 1
// is hidden the pointer is over picture 2, whose leave event ends the highlight.
void TFm_Main::highlightPartition(bool on) {
    (on ? ui_->ImagePartition1 : ui_->ImagePartition2)->hide();
    (on ? ui_->ImagePartition2 : ui_->ImagePartition1)->show();
}

void TFm_Main::highlightAbout(bool on) {
    (on ? ui_->ImageAbout1 : ui_->ImageAbout2)->hide();
    (on ? ui_->ImageAbout2 : ui_->ImageAbout1)->show();
}

// Changes only the visible page; the values set on the planning sheet are not reset here.
void TFm_Main::btnRepartitionBackClick() { ui_->PCPartition->setCurrentWidget(ui_->TSStatus); }

void TFm_Main::btnMCDBackClick() { ui_->PCPartition->setCurrentWidget(ui_->TSStatus); }

}  // namespace slabwise
