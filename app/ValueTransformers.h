#pragma once
// Value transformers and number formatters: what the interface's controls show of a stored
// value and how an edited value goes back. Values are property-list values; a value that
// holds nothing plays the part of nil. Transformers are looked up by name, as the controls'
// bindings name them.
//
// Everything here runs on the main thread, except the registry, which is locked.

#include "platform/plist/PropertyList.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

class CValueTransformer {
public:
    virtual ~CValueTransformer();
    virtual PropertyList::Value Transform(const PropertyList::Value& value) const = 0;
    /// Only for transformers that allow it; the others give the value back unchanged.
    virtual PropertyList::Value ReverseTransform(const PropertyList::Value& value) const;
    virtual bool AllowsReverseTransformation() const { return false; }
};

/// Registers the transformer under the name, replacing an earlier one of that name.
void RegisterValueTransformer(const std::string& name, std::shared_ptr<const CValueTransformer> transformer);
/// The transformer of that name; none (logged) for a name never registered.
std::shared_ptr<const CValueTransformer> ValueTransformerForName(const std::string& name);

/// The integer a number value reads as: reals truncated, booleans 0 or 1, anything else 0.
int64_t IntegerOfValue(const PropertyList::Value& value);
/// The double a number value reads as; anything else 0.
double DoubleOfValue(const PropertyList::Value& value);

/// Colour temperature in kelvin to the white-balance slider's step (0 … 156) and back.
class ColorTempTransformer : public CValueTransformer {
public:
    PropertyList::Value Transform(const PropertyList::Value& value) const override;
    PropertyList::Value ReverseTransform(const PropertyList::Value& value) const override;
    bool AllowsReverseTransformation() const override { return true; }
};

/// Times the factor, and divided by it back; nothing counts as 0.
class FactorTransformer : public CValueTransformer {
public:
    explicit FactorTransformer(double factor) : _factor(factor) {}
    PropertyList::Value Transform(const PropertyList::Value& value) const override;
    PropertyList::Value ReverseTransform(const PropertyList::Value& value) const override;
    bool AllowsReverseTransformation() const override { return true; }

private:
    double _factor;
};

/// The same as FactorTransformer, under the name the bindings also use.
class MultiplyTransformer : public FactorTransformer {
public:
    using FactorTransformer::FactorTransformer;
};

/// Whether the value's integer is in the set (or, with inSet false, is not).
class IndexInSetTransformer : public CValueTransformer {
public:
    IndexInSetTransformer(std::set<int64_t> indexSet, bool inSet) : _indexSet(std::move(indexSet)), _inSet(inSet) {}
    PropertyList::Value Transform(const PropertyList::Value& value) const override;

private:
    std::set<int64_t> _indexSet;
    bool _inSet;
};

/// True for nothing, false for any value.
class NotPositiveTransformer : public CValueTransformer {
public:
    PropertyList::Value Transform(const PropertyList::Value& value) const override;
};

/// The stored ISO 8601 text of a date and the text shown and edited in a field.
class DateTransformer : public CValueTransformer {
public:
    /// The current year from the calendar.
    DateTransformer();
    /// A given current year (it decides the century of two-digit years).
    explicit DateTransformer(int32_t currentYear) : _currentYear(currentYear) {}
    PropertyList::Value Transform(const PropertyList::Value& value) const override;
    PropertyList::Value ReverseTransform(const PropertyList::Value& value) const override;
    bool AllowsReverseTransformation() const override { return true; }

    /// Finds the first digit in text and takes it and the digits after it, at most
    /// maxDigits (0: no limit); text becomes what follows them. False, with count 0 and
    /// value and text unchanged, when text holds no digit.
    static bool ExtractValueFromStartOfString(int32_t& value, std::string& text, int32_t& count, int32_t maxDigits);

    std::string Shown(const std::string& stored) const;
    std::string Stored(const std::string& edited) const;

private:
    int32_t _currentYear;
};

/// Receives the texts that strict number fields refuse (a letter or a blank: a shortcut).
class CShortcutHandler {
public:
    virtual ~CShortcutHandler();
    /// keyCode is empty when the refusal comes from text rather than from a key.
    virtual void HandleShortcut(const std::string& text, std::optional<int32_t> keyCode) = 0;
};

/// A plain number parser with an optional minimum and maximum.
class CNumberFormatter {
public:
    virtual ~CNumberFormatter();
    std::optional<double> minimum;
    std::optional<double> maximum;
    /// True with a number for a number inside the limits, true with nothing for an empty
    /// (or blank) text, false otherwise.
    virtual bool GetObjectValue(const std::string& text, std::optional<double>& value) const;
};

/// A number formatter that never gives nothing: an empty or unreadable text reads as the
/// minimum when that is 0 or more, else 0.
class NonNilNumberFormatter : public CNumberFormatter {
public:
    bool GetObjectValue(const std::string& text, std::optional<double>& value) const override;
};

/// A number formatter whose fields refuse letters and blanks and hand them to the shortcut
/// handler, one for all fields.
class StrictNumberFormatter : public CNumberFormatter {
public:
    /// Keeps the handler for every strict formatter, replacing the previous one. It is held
    /// weakly: once destroyed it is no longer called.
    static void RegisterShortcutHandler(std::weak_ptr<CShortcutHandler> handler);
    /// False (and newEditing emptied) for a text holding a blank or a letter, which then goes
    /// to the handler; true otherwise.
    bool IsPartialStringValid(const std::string& partial, std::optional<std::string>& newEditing) const;
};
