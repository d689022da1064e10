#pragma once

// DICOM date and time texts from the numbers of image descriptions. A number is
// either the text already written as digits (yyyymmdd, hhmmss) or milliseconds
// since the epoch, shown in local time.

#include <QDateTime>
#include <QString>

#include <cmath>
#include <optional>

namespace services::mapper::epochText {

// "hhmmss.ffffff" of the local time; six fraction digits, the last three 0.
inline QString timeFromEpoch(long long msecs)
{
    const QDateTime dateTime = QDateTime::fromMSecsSinceEpoch(msecs);
    if (!dateTime.isValid())
        return {};
    return dateTime.toString(QStringLiteral("hhmmss")) + QLatin1Char('.')
        + QString::number(dateTime.time().msec() * 1000).rightJustified(6, QLatin1Char('0'));
}

inline QString date(long long value)
{
    if (value < 1)
        return {};
    if (value >= 10000000 && value <= 99991231)
        return QString::number(value);
    const QDateTime dateTime = QDateTime::fromMSecsSinceEpoch(value);
    return dateTime.isValid() ? dateTime.toString(QStringLiteral("yyyyMMdd")) : QString();
}

inline QString time(long long value)
{
    if (value < 1)
        return {};
    if (value <= 235959)
        return QString::number(value).rightJustified(6, QLatin1Char('0'));
    return timeFromEpoch(value);
}

// The milliseconds truncated to an integer; nothing when not finite or far outside
// any date (the conversion would overflow).
inline std::optional<long long> truncatedMsecs(double msecs)
{
    if (!std::isfinite(msecs) || std::abs(msecs) > 9.0e15)
        return std::nullopt;
    return static_cast<long long>(msecs);
}

// "yyyyMMddhhmmss.ffffff" of the local time of the truncated milliseconds.
inline QString dateTimeFromEpoch(double msecs)
{
    const std::optional<long long> truncated = truncatedMsecs(msecs);
    if (!truncated)
        return {};
    const QDateTime dateTime = QDateTime::fromMSecsSinceEpoch(*truncated);
    if (!dateTime.isValid())
        return {};
    return dateTime.toString(QStringLiteral("yyyyMMddhhmmss")) + QLatin1Char('.')
        + QString::number(dateTime.time().msec() * 1000).rightJustified(6, QLatin1Char('0'));
}

// Nothing for an absent or non-positive value, or one that gives no valid date-time.
inline std::optional<QString> optionalDateTime(const std::optional<double>& msecs)
{
    if (!msecs || !(*msecs > 0))
        return std::nullopt;
    const QString text = dateTimeFromEpoch(*msecs);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace services::mapper::epochText
