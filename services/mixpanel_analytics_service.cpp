/*
 * Builds a usage event as JSON, posts it and logs what came back. trackEvent first checks that the
 * settings can be read and that the tracking URL is acceptable, and only then fetches the
 * installation id and token, builds the body and posts it. handleReply picks up the answer later
 * on the event loop. Configuration lives in QSettings and not in the object, so a changed key
 * takes effect at the next event. The default-constructed QSettings need the application's and
 * organization's names set beforehand.
 */
#include "services/mixpanel_analytics_service.h"

#include "common/utils/home_folders.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QOperatingSystemVersion>
#include <QScreen>
#include <QSettings>
#include <QStringList>
#include <QSysInfo>
#include <QUrlQuery>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace app::standalone::services {

namespace {

const QString kDistinctIdKey = QStringLiteral("analytics/mixpanelAnonymousDistinctId");
const QString kTrackUrlKey = QStringLiteral("analytics/mixpanelTrackUrl");
const QString kTokenKey = QStringLiteral("analytics/mixpanelToken");
const QString kTimeoutKey = QStringLiteral("analytics/mixpanelTimeoutMs");
// A peer that takes the request and never answers would otherwise hold it until the program ends.
constexpr int kDefaultTimeoutMs = 15000;
const QString kDefaultTrackUrl = QStringLiteral("https://api.mixpanel.com/track");
const QString kDefaultToken = QStringLiteral("5f1e9d07b3a26c48e0f7a1b59d3c6e28");
const QString kAppVersion = QStringLiteral("1.0.0");
// Logged reply bodies are cut here: the peer decides their size.
constexpr qsizetype kMaxLoggedBodyChars = 1024;

// A value of blanks only counts as missing: "  " trims to an empty text and the fallback is
// returned.
QString storedTextOr(const QString& key, const QString& fallback)
{
    QSettings settings;
    const QString value = settings.value(key).toString().trimmed();
    return value.isEmpty() ? fallback : value;
}

QString projectToken()
{
    return storedTextOr(kTokenKey, kDefaultToken);
}

int requestTimeoutMs()
{
    bool ok = false;
    const int value = storedTextOr(kTimeoutKey, QString()).toInt(&ok);
    // "2500" gives 2500, while "abc", "0", "-5", a number too large for int and a missing key all
    // give the default. Zero must not pass, because Qt takes a transfer timeout of 0 as no
    // timeout.
    return ok && value > 0 ? value : kDefaultTimeoutMs;
}

bool isLoopbackHost(const QString& host)
{
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The token travels only in the request body, but a peer may echo it; it never reaches a log.
QString redacted(QString text, const QString& token)
{
    // Replacing an empty text would insert the asterisks between all the characters.
    if (!token.isEmpty())
        text.replace(token, QStringLiteral("***"));
    return text;
}

// The JSON library expects its strings in UTF-8, which is what toStdString produces.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

QString osVersionText()
{
    const QOperatingSystemVersion version = QOperatingSystemVersion::current();
    QStringList parts;
    for (const int number : {version.majorVersion(), version.minorVersion(), version.microVersion()}) {
        // Qt reports an unknown part as -1. Version 14, -1, -1 becomes "14", and 10, 0, 19045
        // becomes "10.0.19045".
        if (number >= 0)
            parts.append(QString::number(number));
    }
    return parts.join(u'.');
}

std::optional<QSize> primaryScreenSize()
{
    // Screens exist only under a GUI application. With a plain core application, or none, the cast
    // gives null and the event goes out without a size.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return std::nullopt;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return screen->size();
}

} // namespace

bool MixpanelAnalyticsService::userSettingsReadable()
{
    if (!common::utils::homeFoldersNameable())
        return false;
    QSettings settings;
    settings.value(kTrackUrlKey); // reads the store
    if (settings.status() != QSettings::NoError)
        return false;
    // A store that exists but cannot be opened (no permission, not a file) reads as empty.
    const QFileInfo store(settings.fileName());
    // A store that does not exist yet is accepted: nothing has been configured, so the built-in
    // values apply.
    return !store.exists() || (store.isFile() && store.isReadable());
}

MixpanelAnalyticsService::MixpanelAnalyticsService(QObject* parent) : QObject(parent) {}

MixpanelAnalyticsService::~MixpanelAnalyticsService()
{
    // Replies still under way die with the access manager; cut them loose first so their
    // finished signal does not reach a half-destroyed service.
    const QList<QNetworkReply*> replies = m_networkAccessManager.findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies) {
        // Must come before abort, which emits finished at once and would call handleReply from
        // inside the destructor.
        QObject::disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

void MixpanelAnalyticsService::trackStandaloneAppStarted()
{
    trackEvent(QStringLiteral("standalone_app_started"));
}

QString MixpanelAnalyticsService::anonymousDistinctId()
{
    QSettings settings;
    const QString stored = settings.value(kDistinctIdKey).toString().trimmed();
    if (!stored.isEmpty())
        return stored;
    const QString id = QStringLiteral("standalone-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Stored so that later events, also after a restart, carry the same id.
    settings.setValue(kDistinctIdKey, id);
    return id;
}

QByteArray MixpanelAnalyticsService::buildTrackRequestBody(const QString& eventName, const QString& distinctId,
                                                           const QString& token, std::optional<QSize> screenSize)
{
    // nlohmann's object keeps its keys in byte order, which is the order the body needs.
    nlohmann::json properties = nlohmann::json::object();
    properties["$app_version_string"] = utf8(kAppVersion);
    properties["$device_id"] = utf8(distinctId);
    // New for each body, so the tracking service can tell a repeated delivery of one event from
    // two separate events.
    properties["$insert_id"] = utf8(QUuid::createUuid().toString(QUuid::WithoutBraces));
    properties["$os"] = utf8(QOperatingSystemVersion::current().name());
    properties["$os_version"] = utf8(osVersionText());
    if (screenSize) {
        properties["$screen_height"] = screenSize->height();
        properties["$screen_width"] = screenSize->width();
    }
    properties["app_variant"] = "standalone";
    properties["app_version"] = utf8(kAppVersion);
    properties["distinct_id"] = utf8(distinctId);
    properties["integration"] = "qt_http";
    properties["os"] = utf8(QSysInfo::prettyProductName());
    properties["platform"] = "desktop";
    properties["qt_version"] = qVersion();
    properties["time"] = QDateTime::currentSecsSinceEpoch();
    properties["token"] = utf8(token);

    nlohmann::json event = nlohmann::json::object();
    event["event"] = utf8(eventName);
    event["properties"] = std::move(properties);
    nlohmann::json body = nlohmann::json::array();
    body.push_back(std::move(event));
    // An indent of -1 writes the text without line breaks. The replace handler puts U+FFFD in
    // place of invalid UTF-8, where the default handler would throw.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QUrl MixpanelAnalyticsService::trackRequestUrl()
{
    // Strict mode makes malformed text an invalid URL, where the tolerant mode would try to
    // correct it.
    QUrl url(storedTextOr(kTrackUrlKey, kDefaultTrackUrl), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == u"https";
    // Plain http would carry the token and the installation id in clear: loopback only.
    const bool localPlain = scheme == u"http" && isLoopbackHost(url.host());
    // A setting such as "off" parses as a relative path with no scheme or host, so it ends here
    // and no event is sent. User info is refused as well, so credentials cannot sit in the
    // address.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || !(secure || localPlain))
        return QUrl();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("ip"), QStringLiteral("1"));
    // Asks for a JSON object with a "status" member as the answer, which is what handleReply looks
    // for.
    query.addQueryItem(QStringLiteral("verbose"), QStringLiteral("1"));
    // Replaces the whole query: a configured "x=1" is dropped and "ip=1&verbose=1" takes its
    // place.
    url.setQuery(query);
    url.setFragment(QString());
    return url;
}

void MixpanelAnalyticsService::trackEvent(const QString& eventName)
{
    // The user's settings may turn the event off: settings that cannot be read, or that are not the
    // user's (a home folder the program cannot name), send nothing.
    if (!userSettingsReadable()) {
        qWarning().noquote() << QStringLiteral("Mixpanel 启动事件未发送: reason=设置无法读取");
        return;
    }
    const QUrl url = trackRequestUrl();
    if (url.isEmpty()) {
        qWarning().noquote() << QStringLiteral("Mixpanel 启动事件未发送: reason=跟踪地址无效");
        return;
    }
    // Fetched only after both checks, so an event that is not sent does not create and store an
    // installation id.
    const QString distinctId = anonymousDistinctId();
    const QString token = projectToken();
    const QByteArray body = buildTrackRequestBody(eventName, distinctId, token, primaryScreenSize());

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(requestTimeoutMs());
    QNetworkReply* reply = m_networkAccessManager.post(request, body);
    // The token is captured by value, so the log is redacted with the one that was sent even if
    // the setting changes meanwhile. Naming this object as the context ends the connection when
    // the service goes.
    connect(reply, &QNetworkReply::finished, this, [this, reply, token]() { handleReply(reply, token); });
}

void MixpanelAnalyticsService::handleReply(QNetworkReply* reply, const QString& token)
{
    // Without any HTTP answer, as when the connection is refused, the attribute is empty and the
    // status reads 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    QString errorText = reply->error() != QNetworkReply::NoError ? reply->errorString() : QString();
    // Only the transfer timeout cancels a reply that still reaches this handler (the destructor
    // disconnects before it aborts).
    if (reply->error() == QNetworkReply::OperationCanceledError)
        errorText = QStringLiteral("timed out after %1 ms").arg(reply->request().transferTimeout());
    // This runs inside the reply's own signal, so the reply may not be deleted directly; deletion
    // waits for the event loop.
    reply->deleteLater();

    if (!errorText.isEmpty()) {
        // Passing both texts in one arg call fills the places in a single pass, so a "%2" inside
        // the error text is not taken for a placeholder.
        qWarning().noquote() << QStringLiteral("Mixpanel 启动事件发送失败: %1 HTTP %2").arg(redacted(errorText, token), QString::number(status));
        return;
    }
    // With exceptions turned off, an unparsable body gives a discarded value. It is not an object,
    // so it falls through to the warning below.
    const nlohmann::json parsed = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (parsed.is_object()) {
        const auto it = parsed.find("status");
        // {"status":1} is success. {"status":0}, {"status":"1"} and a bare 1, which is no object,
        // all reach the warning.
        if (it != parsed.end() && it->is_number() && *it == 1) {
            qInfo().noquote() << QStringLiteral("Mixpanel 启动事件已发送: standalone_app_started");
            return;
        }
    }
    // Redact before cutting: a cut through the middle of the token would leave a piece that the
    // replacement no longer finds.
    QString bodyText = redacted(QString::fromUtf8(body), token);
    if (bodyText.size() > kMaxLoggedBodyChars)
        bodyText = bodyText.left(kMaxLoggedBodyChars) + QStringLiteral("…");
    qWarning().noquote() << QStringLiteral("Mixpanel 启动事件返回异常: %1 HTTP %2").arg(bodyText, QString::number(status));
}

} // namespace app::standalone::services
