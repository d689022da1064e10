#pragma once

#include <QByteArray>
#include <QFuture>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QNetworkAccessManager>

#include <atomic>

namespace data::network::core {

// One WADO-RS reply: the whole body and its Content-Type ("" when absent).
struct WadorsResponse {
    QByteArray body;
    QString contentType;
};

// The URL as it may appear in messages: no user info, no query, no fragment,
// since tokens and passwords travel there.
QString redactedUrlText(const QUrl& url);

// HTTP client of DICOMweb frame requests. Its network access manager lives on the
// thread of the first request (the GUI thread); replies finish there.
class WadorsClient {
public:
    static constexpr int kDefaultTransferTimeoutMs = 30000;

    static WadorsClient& instance();

    // One GET of a frame resource. The future ends with the reply, or fails with a
    // std::runtime_error "请求影像失败: <reason>" on a network or HTTP error, or when
    // no data moved for the transfer time-out.
    QFuture<WadorsResponse> getFrame(const QUrl& url);

    // Milliseconds without any data before a request is given up; 0 waits forever.
    void setTransferTimeout(int milliseconds);
    int transferTimeout() const;

private:
    WadorsClient();
    ~WadorsClient();
    WadorsClient(const WadorsClient&) = delete;
    WadorsClient& operator=(const WadorsClient&) = delete;

    // Null once the application object, its owner, is gone.
    QPointer<QNetworkAccessManager> manager;
    std::atomic<int> transferTimeoutMs{kDefaultTransferTimeoutMs};
};

} // namespace data::network::core
