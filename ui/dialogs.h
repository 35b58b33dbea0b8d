// Message boxes and file dialogs of both windows, behind one interface so that tests
// can script the answers and see every message in the order it was shown.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include <QString>

class QWidget;

namespace ui {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A plain message with an OK button.
    virtual void showMessage(const QString& text) = 0;
    // OK / Cancel under the caption "confirm"; true for OK.
    virtual bool confirm(const QString& text) = 0;
    // OK / Cancel under a caption of the caller's, without an icon; true for OK. Scripted
    // dialogs record and answer it as a confirmation.
    virtual bool confirmWithCaption(const QString& text, const QString& caption) {
        (void)caption;
        return confirm(text);
    }
    // filter in Qt form, e.g. "ISO File (*.iso)"; nullopt when the user cancels.
    virtual std::optional<QString> openFile(const QString& filter) = 0;
    virtual std::optional<QString> saveFile(const QString& filter) = 0;
    virtual std::optional<QString> chooseFolder() = 0;
};

// The confirmation caption is the same in every language.
inline const QString kConfirmCaption = QStringLiteral("confirm");

class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }

    void showMessage(const QString& text) override;
    bool confirm(const QString& text) override;
    bool confirmWithCaption(const QString& text, const QString& caption) override;
    std::optional<QString> openFile(const QString& filter) override;
    std::optional<QString> saveFile(const QString& filter) override;
    std::optional<QString> chooseFolder() override;

private:
    QWidget* parent_;
};

// Records every dialog and answers from a script; an empty script answers Cancel.
class ScriptedDialogs final : public Dialogs {
public:
    enum class Kind { Message, Confirm, OpenFile, SaveFile, Folder };
    struct Shown {
        Kind kind;
        QString text;  // the message, or the filter of a file dialog
        QString caption = {};  // of a confirmation with its own caption
    };

    void showMessage(const QString& text) override;
    bool confirm(const QString& text) override;
    bool confirmWithCaption(const QString& text, const QString& caption) override;
    std::optional<QString> openFile(const QString& filter) override;
    std::optional<QString> saveFile(const QString& filter) override;
    std::optional<QString> chooseFolder() override;

    // Answers, used in order: true = OK for confirmations; a path, or Cancel, for the
    // file and folder dialogs.
    void answerConfirm(bool ok) { confirms_.push_back(ok); }
    void answerPath(const QString& path) { paths_.push_back({true, path}); }
    void answerCancel() { paths_.push_back({false, QString()}); }

    const std::vector<Shown>& shown() const { return shown_; }
    // The texts of the message boxes only, in order.
    std::vector<QString> messages() const;
    void clear() { shown_.clear(); }

private:
    std::optional<QString> nextPath(Kind kind, const QString& filter);

    std::vector<Shown> shown_;
    std::deque<bool> confirms_;
    struct PathAnswer {
        bool chosen;
        QString path;
    };
    std::deque<PathAnswer> paths_;
};

}  // namespace ui
