/*
 * Shows one shared sheet that either asks for a name or presents a fixed one for a yes-or-no
 * answer. Both requests refill the same widgets through UpdateParameters; Begin then attaches the
 * sheet to a window and opens it without blocking. The answer arrives later through the dialog's
 * finished signal, 1 from the OK button and 0 from the cancel button. As there is a single dialog
 * and a single stored name, a new request replaces the texts and the completion of the one before.
 */
#include "app/ui/UtilitySheets.h"

#include "app/ui/Appearance.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Becomes null by itself when the window is destroyed, so Begin falls back to the active window
// instead of using a dangling pointer.
QPointer<QWidget> gMainWindow;

QString Message(const char* key)
{
    std::string text;
    LocalizeText(key, text);
    return QString::fromStdString(text);
}

// A missing key and an empty value both return an empty string; only the present flag tells them
// apart.
std::string Get(const CocoaUtilityController::Parameters& parameters, const char* key, bool* present = nullptr)
{
    auto found = parameters.find(key);
    if (present != nullptr)
        *present = found != parameters.end();
    return found != parameters.end() ? found->second : std::string();
}

}  // namespace

CocoaUtilityController& CocoaUtilityController::GetCocoaUtilityController()
{
    // Built on the first call, which must come after the QApplication exists because BuildSheet
    // creates widgets. The object is not deleted, so no widget destructor runs during static
    // destruction.
    static CocoaUtilityController* controller = [] {
        auto* made = new CocoaUtilityController();
        made->BuildSheet();
        made->_nameIsEditable = true;
        return made;
    }();
    return *controller;
}

void CocoaUtilityController::SetMainWindow(QWidget* window)
{
    gMainWindow = window;
}

CocoaUtilityController::CocoaUtilityController()
    : _nameOKButtonLabel(Message("Button#0")), _nameCancelButtonLabel(Message("Button#1"))
{
}

// The sheet: a title, the label beside the name field, and the two buttons.
void CocoaUtilityController::BuildSheet()
{
    // Created without a parent; Begin supplies one for each request.
    _nameDialog = new QDialog(nullptr, Qt::Sheet);
    _nameDialog->setObjectName("CocoaUtilities");
    _titleField = new QLabel(_nameDialog);
    _nameLabelField = new QLabel(_nameDialog);
    _nameLabelField->setFixedWidth(80);
    _editableName = new QLineEdit(_nameDialog);
    _okButton = new QPushButton(_nameOKButtonLabel, _nameDialog);
    _cancelButton = new QPushButton(_nameCancelButtonLabel, _nameDialog);
    _okButton->setDefault(true);
    auto* layout = new QVBoxLayout(_nameDialog);
    layout->addWidget(_titleField);
    auto* row = new QHBoxLayout();
    row->addWidget(_nameLabelField);
    row->addWidget(_editableName, 1);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(_cancelButton);
    buttons->addWidget(_okButton);
    layout->addLayout(buttons);
    _nameDialog->resize(320, 120);
    QObject::connect(_okButton, &QPushButton::clicked, [this] { NameDialogOK(); });
    QObject::connect(_cancelButton, &QPushButton::clicked, [this] { NameDialogCancel(); });
    // textEdited reports only the user's typing, not setText, so a name written by SetName does
    // not come back through here.
    QObject::connect(_editableName, &QLineEdit::textEdited, [this](const QString& text) { _name = text; });
    AppearanceController::ApplyToWindow(_nameDialog, _nameDialog);
}

void CocoaUtilityController::SetName(const QString& name)
{
    if (name == _name)
        return;
    _name = name;
    // Rewriting an equal text would still move the cursor, so the field is left alone when it
    // already matches.
    if (_editableName != nullptr && _editableName->text() != name)
        _editableName->setText(name);
}

void CocoaUtilityController::UpdateParameters(const Parameters& parameters, bool editable)
{
    bool hasName = false, hasLabel = false, hasTitle = false, hasOk = false;
    const QString name = QString::fromStdString(Get(parameters, "Name", &hasName));
    QString label = QString::fromStdString(Get(parameters, "Label", &hasLabel));
    const QString title = QString::fromStdString(Get(parameters, "Title", &hasTitle));
    const QString ok = QString::fromStdString(Get(parameters, "OKButtonLabel", &hasOk));
    // "Name" becomes "Name:", while a label such as "Delete?" stays as it is.
    if (!label.contains(':') && !label.contains('?'))
        label += ':';
    _nameIsEditable = editable;
    // A request without a name clears what the previous one left in the shared field.
    SetName(hasName ? name : QString());
    _editableName->setReadOnly(!editable);
    // With the whole text selected, the first key typed replaces the suggested name.
    if (editable)
        _editableName->selectAll();
    // The sheet is as wide as its label needs beside the field, and at least as its title.
    const QFontMetrics metrics(_nameLabelField->font());
    // On a sheet 320 wide, a label of 100 pixels gives 100 + 8 - 80 = 28 and so a width of 348; a
    // title of 400 pixels asks for 444 and wins.
    const int extra = metrics.horizontalAdvance(hasLabel ? label : QString()) + 8 - _nameLabelField->width();
    const int byLabel = _nameDialog->width() + extra;
    const int byTitle = metrics.horizontalAdvance(hasTitle ? title : QString()) + 44;
    _nameDialog->resize(std::max(byLabel, byTitle), _nameDialog->height());
    _nameLabel = label;
    _nameTitle = hasTitle ? title : QString();
    // An empty label counts as none. The standard text is looked up again because the member may
    // still hold the previous request's label.
    _nameOKButtonLabel = hasOk && !ok.isEmpty() ? ok : Message("Button#0");
    _nameLabelField->setText(_nameLabel);
    _titleField->setText(_nameTitle);
    _okButton->setText(_nameOKButtonLabel);
    _cancelButton->setText(_nameCancelButtonLabel);
}

void CocoaUtilityController::Begin(QWidget* window, std::function<void(int)> completion)
{
    QWidget* parent = window != nullptr ? window : gMainWindow.data();
    if (parent == nullptr)
        parent = QApplication::activeWindow();
    // setParent replaces the window flags, so the sheet flag is passed again; without a window
    // flag the dialog would be embedded in its parent.
    _nameDialog->setParent(parent, Qt::Sheet);
    _nameDialog->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    // Completions of earlier requests would otherwise stay connected and run again with this
    // request's result.
    QObject::disconnect(_nameDialog, &QDialog::finished, nullptr, nullptr);
    QObject::connect(_nameDialog, &QDialog::finished, [completion = std::move(completion)](int result) {
        if (completion)
            completion(result);
    });
    _nameDialog->open();
}

void CocoaUtilityController::ShowNameDialog(const Parameters& parameters, QWidget* window, NameHandler handler)
{
    UpdateParameters(parameters, true);
    // The name is read when the sheet is answered, not when it is opened, so the handler sees what
    // the user typed.
    Begin(window, [this, handler = std::move(handler)](int response) {
        DebugLog("CocoaUtilityController name sheet returned");
        if (handler)
            handler(response, _name);
    });
}

void CocoaUtilityController::ShowDeleteDialog(const Parameters& parameters, QWidget* window, DeleteHandler handler)
{
    // The name is shown read-only, and the handler receives just the response.
    UpdateParameters(parameters, false);
    Begin(window, std::move(handler));
}

void CocoaUtilityController::NameDialogOK()
{
    _nameDialog->done(1);
}

void CocoaUtilityController::NameDialogCancel()
{
    // Cleared before done, which emits finished and so runs the handler that reads the name; in
    // the other order it would receive the abandoned text.
    SetName(QString());
    _nameDialog->done(0);
}
