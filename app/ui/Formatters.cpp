/*
 * Connects the number formatters to Qt's field validation and picks one of two 16 x 16 images by
 * whether a property value is none. The strict validator answers Acceptable or Invalid, so a
 * refused edit never enters the field. The non-nil one answers Intermediate for text it cannot
 * read, so typing can go on and fixup supplies a number.
 */
#include "app/ui/Formatters.h"

#include "app/ui/Appearance.h"
#include "core/foundation/DebugManager.h"

QValidator::State CStrictNumberValidator::validate(QString& input, int&) const
{
    std::optional<std::string> editing = input.toStdString();
    return _formatter.IsPartialStringValid(input.toStdString(), editing) ? Acceptable : Invalid;
}

QValidator::State CNonNilNumberValidator::validate(QString& input, int&) const
{
    std::optional<double> value;
    if (input.trimmed().isEmpty())
        return Intermediate;
    return formatter.GetObjectValue(input.toStdString(), value) ? Acceptable : Intermediate;
}

void CNonNilNumberValidator::fixup(QString& input) const
{
    std::optional<double> value;
    formatter.GetObjectValue(input.toStdString(), value);
    input = QString::number(value.value_or(0.0));
}

FactoryIconTransformer::FactoryIconTransformer(const QString& imageName)
{
    EnsureUiResources();
    const QImage named(":/ui/" + imageName + ".png");
    // A missing image is only logged: _factoryImage then stays null, and Transform returns that
    // null image.
    if (named.isNull())
        DebugLog("Error! FactoryIconTransformer: no image named \"%s\"", imageName.toUtf8().constData());
    else
        _factoryImage = named.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    _userImage = QImage(16, 16, QImage::Format_ARGB32_Premultiplied);
    _userImage.fill(Qt::transparent);
}

const QImage& FactoryIconTransformer::Transform(const PropertyList::Value& value) const
{
    return value.IsNone() ? _userImage : _factoryImage;
}
