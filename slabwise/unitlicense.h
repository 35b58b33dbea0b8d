// The agreement dialog that Slabwise shows before its first use of a program version.
#pragma once

#include <memory>
#include <optional>

#include <QDialog>
#include <QString>

namespace Ui {
class TFm_License;
}

namespace slabwise {

// Modal results, as the caller tells the two ways out apart.
constexpr int kLicenseNext = 1;
constexpr int kLicenseCancel = 2;

class TFm_License : public QDialog {
    Q_OBJECT
public:
    explicit TFm_License(QWidget* parent = nullptr);
    ~TFm_License() override;

    Ui::TFm_License& form() { return *ui_; }
    // Fills the memo: the agreement text given, else the agreement file of the tool
    // folder, else the built-in text.
    void FormShow();
    // The agreement as the package held it in memory, for a tool folder that is refused.
    void useAgreementText(QString text) { agreement_ = std::move(text); }
    // btnNext is usable exactly while "I Agree" is ticked.
    void CBAgreeClick();
    // The agreement shown when no file is found.
    static QString builtInAgreement();

protected:
    void showEvent(QShowEvent* event) override;
    // The close box and Escape answer as Cancel does.
    void reject() override { done(kLicenseCancel); }

private:
    std::unique_ptr<Ui::TFm_License> ui_;
    bool shown_ = false;
    std::optional<QString> agreement_;
};

}  // namespace slabwise
