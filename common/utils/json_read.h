#pragma once

// Readers of optional members of stored JSON objects, one tolerance for every stored text: a
// missing or null member is absent, numbers are read where text is expected, numbers
// written as text are read where numbers are expected, and anything else throws
// std::runtime_error naming the kind of field.

#include <QString>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace common::utils::jsonRead {

// The member's value, or null when object is no object, has no such member or it is null.
inline const nlohmann::json* findPresentField(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

inline QString getQString(const nlohmann::json& object, const char* key)
{
    const nlohmann::json* value = findPresentField(object, key);
    if (!value)
        return QString();
    if (value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }
    if (value->is_number_integer() || value->is_number_unsigned())
        return QString::number(value->get<qint64>(), 10);
    if (value->is_number_float())
        return QString::number(value->get<double>(), 'g', 6);
    if (value->is_boolean())
        return value->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Objects, arrays and binary values: their compact text. Replacing invalid UTF-8 keeps the
    // promise never to throw.
    const std::string text = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

inline QString utf8Text(const nlohmann::json& stringValue)
{
    const std::string& text = stringValue.get_ref<const std::string&>();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

inline int jsonValueToInt(const nlohmann::json& value)
{
    static const char* const kError = "数值字段类型不合法";
    if (value.is_number_integer() || value.is_number_unsigned())
        return static_cast<int>(static_cast<quint32>(value.get<qint64>()));
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Beyond int the conversion has no meaning (and is undefined): refused like bad text.
        if (!std::isfinite(number) || number <= double(std::numeric_limits<int>::min()) - 1.0
            || number >= double(std::numeric_limits<int>::max()) + 1.0)
            throw std::runtime_error(kError);
        return static_cast<int>(number);
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 number = utf8Text(value).toLongLong(&ok, 10);
        if (!ok || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
            throw std::runtime_error(kError);
        return static_cast<int>(number);
    }
    throw std::runtime_error(kError);
}

inline double jsonValueToDouble(const nlohmann::json& value)
{
    static const char* const kError = "浮点字段类型不合法";
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        bool ok = false;
        const double number = utf8Text(value).toDouble(&ok);
        if (!ok)
            throw std::runtime_error(kError);
        return number;
    }
    throw std::runtime_error(kError);
}

} // namespace common::utils::jsonRead
