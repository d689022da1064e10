#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkReply;

namespace app::standalone::services {

// Sends the anonymous start-up usage event to the Mixpanel tracking endpoint. Nothing waits
// for the answer: the outcome is only logged. GUI thread only.
//
// Settings it reads at every event (absent or blank keys take the built-in values):
// "analytics/mixpanelTrackUrl" (an https URL, or http on the loopback host for local tests)
// "analytics/mixpanelToken" and "analytics/mixpanelTimeoutMs" (the request is given up after
// that long without progress; 15000 by default). It writes "analytics/mixpanelAnonymousDistinctId" once.
class MixpanelAnalyticsService : public QObject
{
public:
    explicit MixpanelAnalyticsService(QObject* parent = nullptr);
    // Drops a request still under way without logging it.
    ~MixpanelAnalyticsService() override;

    void trackStandaloneAppStarted();
    // Posts the named event; the reply is handled later on the event loop.
    void trackEvent(const QString& eventName);

    // "standalone-<uuid>", created and stored on first use.
    static QString anonymousDistinctId();

    // The request body of one event: a compact JSON array holding one object with "event" and
    // "properties"; the screen size properties only when a size is given.
    static QByteArray buildTrackRequestBody(const QString& eventName, const QString& distinctId,
                                            const QString& token, std::optional<QSize> screenSize);
    // The configured endpoint with its query items, or an empty URL when the configured text is
    // not an acceptable tracking URL.
    static QUrl trackRequestUrl();
    // The user's settings store can be read, and is the user's: else no event is sent, since
    // the settings that may turn it off are unknown.
    static bool userSettingsReadable();

private:
    void handleReply(QNetworkReply* reply, const QString& token);

    QNetworkAccessManager m_networkAccessManager;
};

} // namespace app::standalone::services
