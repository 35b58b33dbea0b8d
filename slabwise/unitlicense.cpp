#include "slabwise/unitlicense.h"

#include <filesystem>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "common/language.h"
#include "common/picturepackage.h"
#include "platform/platform.h"
#include "ui_slabwise_license.h"

namespace slabwise {

TFm_License::TFm_License(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFm_License>()) {
    ui_->setupUi(this);
    ui_->Memo1->setPlainText(builtInAgreement());
    connect(ui_->Button1, &QPushButton::clicked, this, [this] { done(kLicenseCancel); });
    connect(ui_->btnNext, &QPushButton::clicked, this, [this] { done(kLicenseNext); });
    // Every change of the box counts, not only a mouse click: the keyboard, the
    // accessibility toggle and code change it too.
    connect(ui_->CBAgree, &QCheckBox::toggled, this, &TFm_License::CBAgreeClick);
}

TFm_License::~TFm_License() = default;

void TFm_License::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
}

void TFm_License::FormShow() {
    if (agreement_) {
        ui_->Memo1->setPlainText(*agreement_);
        return;
    }
    // Asked anew, without the program-folder fallback of the main window: when the shell
    // has no Templates folder the file is looked for below the empty path.
    const std::u16string templates = platform::current().templatesFolder().value_or(std::u16string());
    const std::filesystem::path file = kv::packageFilePath(std::filesystem::path(templates) / u"Slabwise", u"License.txt");
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return;
    std::optional<std::vector<std::u16string>> lines = kv::readTextFileLines(file);
    if (!lines) return;  // unreadable: the built-in text stays
    QStringList text;
    for (const std::u16string& line : *lines) text << QString::fromStdU16String(line);
    ui_->Memo1->setPlainText(text.join(QLatin1Char('\n')));
}

void TFm_License::CBAgreeClick() {
    ui_->btnNext->setEnabled(false);
    if (ui_->CBAgree->isChecked()) ui_->btnNext->setEnabled(true);
}

QString TFm_License::builtInAgreement() {
    return QStringLiteral(
        "Slabwise 軟體使用授權合約\n"
        "\n"
        "使用本軟體前，請詳細閱讀下列條款。勾選「I Agree」並按「Next」，即表示您同意本合約的全部條款；"
        "若不同意，請按「Cancel」結束程式。\n"
        "\n"
        "一、授權範圍：本公司授權您於您所擁有的電腦上安裝及使用本軟體，以管理本公司隨身碟的分割區。"
        "本軟體之著作權及其他智慧財產權均屬本公司所有。\n"
        "二、使用限制：您不得對本軟體進行反向工程、反編譯或反組譯，亦不得出租、出借或散布本軟體之修改版本。\n"
        "三、資料保護：重新分割將清除隨身碟上的資料。執行前請先備份重要資料；因分割造成之資料遺失，"
        "本公司不負賠償責任。\n"
        "四、免責聲明：本軟體依「現狀」提供，本公司不擔保本軟體完全無誤或適合特定用途。"
        "於法律許可之最大範圍內，本公司對因使用或無法使用本軟體所生之任何損害不負責任。\n"
        "五、合約終止：您違反本合約任一條款時，授權自動終止，您應立即刪除本軟體。\n"
        "六、準據法：本合約以中華民國法律為準據法。\n");
}

}  // namespace slabwise
