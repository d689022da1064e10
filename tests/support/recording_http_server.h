#pragma once

// An HTTP/1.1 server on 127.0.0.1 for tests of clients that send requests with a body
// (POST, PUT): it records each request whole (method, target, headers, body) and answers
// it at once, never, or by closing the connection, as the test's handler decides.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace velmora::test {

struct RecordedHttpRequest {
    QByteArray method;
    QByteArray target;                     // path and query as sent
    QHash<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
};

struct HttpAnswer {
    enum class Kind { Reply, Hold, Close };
    Kind kind = Kind::Reply;
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static HttpAnswer reply(int status, const QByteArray& body, const QByteArray& contentType = "application/json");
    static HttpAnswer hold();  // never answered; the connection stays open
    static HttpAnswer close(); // the connection is closed without an answer
};

class RecordingHttpServer {
public:
    using Handler = std::function<HttpAnswer(const RecordedHttpRequest&)>;

    explicit RecordingHttpServer(Handler handler);
    ~RecordingHttpServer();

    bool listen();
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    const QList<RecordedHttpRequest>& requests() const { return requests_; }
    // Connections closed by the client while a request on them was held.
    int abandonedCount() const { return abandoned_; }

private:
    void onReadable(QTcpSocket* socket);

    Handler handler_;
    std::unique_ptr<QTcpServer> server_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QList<QTcpSocket*> held_;
    QList<RecordedHttpRequest> requests_;
    int abandoned_ = 0;
};

} // namespace velmora::test
