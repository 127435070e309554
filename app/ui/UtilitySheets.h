#pragma once
// Two small sheets over an application window: a name entry and a delete confirmation that
// shows a name without letting it be edited. One controller for the program, made on first
// request; its outcome goes to a completion handler.

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class CocoaUtilityController {
public:
    /// Optional keys: "Name", "Title", "Label", "OKButtonLabel".
    using Parameters = std::map<std::string, std::string>;
    using NameHandler = std::function<void(int response, const QString& name)>;
    using DeleteHandler = std::function<void(int response)>;

    static CocoaUtilityController& GetCocoaUtilityController();
    /// The window sheets attach to when none is given.
    static void SetMainWindow(QWidget* window);

    void UpdateParameters(const Parameters& parameters, bool editable);
    void ShowNameDialog(const Parameters& parameters, QWidget* window, NameHandler handler);
    void ShowDeleteDialog(const Parameters& parameters, QWidget* window, DeleteHandler handler);
    void NameDialogOK();
    void NameDialogCancel();

    const QString& Name() const { return _name; }
    void SetName(const QString& name);
    const QString& NameLabel() const { return _nameLabel; }
    const QString& NameTitle() const { return _nameTitle; }
    const QString& NameOKButtonLabel() const { return _nameOKButtonLabel; }
    const QString& NameCancelButtonLabel() const { return _nameCancelButtonLabel; }
    bool NameIsEditable() const { return _nameIsEditable; }
    QDialog* Sheet() const { return _nameDialog; }
    QLineEdit* NameField() const { return _editableName; }

private:
    CocoaUtilityController();
    void BuildSheet();
    void Begin(QWidget* window, std::function<void(int)> completion);

    QDialog* _nameDialog = nullptr;
    QLineEdit* _editableName = nullptr;
    QLabel* _nameLabelField = nullptr;
    QLabel* _titleField = nullptr;
    QPushButton* _okButton = nullptr;
    QPushButton* _cancelButton = nullptr;
    QString _name;
    QString _nameLabel;
    QString _nameTitle;
    QString _nameOKButtonLabel;
    QString _nameCancelButtonLabel;
    bool _nameIsEditable = false;
};
