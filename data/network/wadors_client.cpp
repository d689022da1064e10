#include "data/network/wadors_client.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QThread>

#include <memory>
#include <stdexcept>

namespace data::network::core {

namespace {

const QByteArray kAcceptValue = QByteArrayLiteral("multipart/related; type=application/octet-stream; transfer-syntax=*");

// Qt's error texts embed the request URL (e.g. "Error transferring <url> - server
// replied: Not Found"); every spelling of it is replaced by the redacted form.
QString redactErrorText(QString text, const QUrl& url)
{
    const QString safe = redactedUrlText(url);
    const QString spellings[] = {
        url.toString(),
        url.toString(QUrl::FullyEncoded),
        url.toDisplayString(),
        url.toDisplayString(QUrl::FullyEncoded),
    };
    for (const QString& spelling : spellings) {
        if (!spelling.isEmpty() && spelling != safe)
            text.replace(spelling, safe);
    }
    // A text that still carries the query (another spelling) loses everything after '?'.
    const QString query = url.query(QUrl::FullyDecoded);
    const QString encodedQuery = url.query(QUrl::FullyEncoded);
    if ((!query.isEmpty() && text.contains(query)) || (!encodedQuery.isEmpty() && text.contains(encodedQuery))
        || (!url.password().isEmpty() && text.contains(url.password())))
        return QStringLiteral("%1 (%2)").arg(safe, QStringLiteral("请求失败"));
    return text;
}

} // namespace

QString redactedUrlText(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

WadorsClient& WadorsClient::instance()
{
    static WadorsClient client;
    return client;
}

WadorsClient::WadorsClient()
{
    auto* nam = new QNetworkAccessManager();
    // Owned by the application object when created on its thread, so it goes before
    // Qt's own teardown instead of at static destruction.
    if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() == QThread::currentThread())
        nam->setParent(app);
    manager = nam;
}

WadorsClient::~WadorsClient() = default;

void WadorsClient::setTransferTimeout(int milliseconds)
{
    transferTimeoutMs.store(milliseconds < 0 ? 0 : milliseconds);
}

int WadorsClient::transferTimeout() const
{
    return transferTimeoutMs.load();
}

QFuture<WadorsResponse> WadorsClient::getFrame(const QUrl& url)
{
    auto promise = std::make_shared<QPromise<WadorsResponse>>();
    promise->start();
    QFuture<WadorsResponse> future = promise->future();

    const QPointer<QNetworkAccessManager> nam = manager;
    if (!nam) {
        promise->setException(std::make_exception_ptr(
            std::runtime_error(QStringLiteral("请求影像失败: %1").arg(QStringLiteral("网络模块已关闭")).toStdString())));
        promise->finish();
        return future;
    }

    const int timeoutMs = transferTimeoutMs.load();
    auto issue = [nam, url, promise, timeoutMs]() {
        if (!nam) {
            promise->setException(std::make_exception_ptr(std::runtime_error(
                QStringLiteral("请求影像失败: %1").arg(QStringLiteral("网络模块已关闭")).toStdString())));
            promise->finish();
            return;
        }
        QNetworkRequest request(url);
        request.setRawHeader(QByteArrayLiteral("Accept"), kAcceptValue);
        // A server that stops sending would otherwise hold the request, and its gate slot, forever.
        request.setTransferTimeout(timeoutMs);
        QNetworkReply* reply = nam->get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, promise, url]() {
            if (reply->error() != QNetworkReply::NoError) {
                const QString reason = redactErrorText(reply->errorString(), url);
                promise->setException(std::make_exception_ptr(
                    std::runtime_error(QStringLiteral("请求影像失败: %1").arg(reason).toStdString())));
                promise->finish();
                reply->deleteLater();
                return;
            }
            WadorsResponse response;
            if (reply->isOpen() && reply->isReadable())
                response.body = reply->readAll();
            response.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
            promise->addResult(std::move(response));
            promise->finish();
            reply->deleteLater();
        });
    };

    // The manager only works from its own thread.
    if (nam->thread() == QThread::currentThread())
        issue();
    else
        QMetaObject::invokeMethod(nam, issue, Qt::QueuedConnection);
    return future;
}

} // namespace data::network::core
