#pragma once
// The interface's text-field validators over the number formatters, and the transformer that
// shows factory items with an icon.

#include "app/ValueTransformers.h"

#include <QImage>
#include <QValidator>

/// Refuses letters and blanks as they are typed; they go to the shared shortcut handler.
class CStrictNumberValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& position) const override;

private:
    StrictNumberFormatter _formatter;
};

/// Accepts what the number formatter reads; an empty field is fixed up to the minimum (when
/// 0 or more) or 0.
class CNonNilNumberValidator : public QValidator {
public:
    explicit CNonNilNumberValidator(QObject* parent = nullptr) : QValidator(parent) {}
    NonNilNumberFormatter formatter;
    State validate(QString& input, int& position) const override;
    void fixup(QString& input) const override;
};

/// The factory icon for any value, an empty 16 x 16 image for none.
class FactoryIconTransformer {
public:
    /// The named image of the program's resources (":/ui/<name>.png"), resized to 16 x 16.
    explicit FactoryIconTransformer(const QString& imageName);
    const QImage& Transform(const PropertyList::Value& value) const;

private:
    QImage _factoryImage;
    QImage _userImage;
};
