#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for client tests: it records every GET,
// answers at once or holds a request until the test answers it, and counts the
// requests open at the same time. It can listen on several ports, so a client's
// own per-host connection limit does not hide how many requests it sends at once.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::test {

struct HttpReply {
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static HttpReply ok(const QByteArray& body, const QByteArray& contentType = QByteArray());
    static HttpReply status404();
};

struct HttpRequest {
    int index = 0;          // arrival order, from 0
    int port = 0;           // the listening port it came in on
    QByteArray method;
    QByteArray target;      // path and query as sent
    QHash<QByteArray, QByteArray> headers; // names lower-cased
    bool answered = false;
    bool abandoned = false; // the client closed the connection before an answer
};

class HttpTestServer {
public:
    // Answers a request, or std::nullopt to hold it until answer() is called.
    using Handler = std::function<std::optional<HttpReply>(const HttpRequest&)>;

    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();

    // Listens on `count` ports of 127.0.0.1. False when a port cannot be had.
    bool listen(int count = 1);
    quint16 port(int listener = 0) const;
    QString baseUrl(int listener = 0) const; // "http://127.0.0.1:<port>"

    const QList<HttpRequest>& requests() const { return requests_; }
    // Index of the first request whose target contains `part`, or -1.
    int indexOf(const QByteArray& part) const;
    int openCount() const { return open_; }
    int maxOpenCount() const { return maxOpen_; }
    bool isHeld(int index) const;
    QList<int> heldIndexes() const;

    void answer(int index, const HttpReply& reply);
    void answerAllHeld(const std::function<HttpReply(const HttpRequest&)>& make);

private:
    void onConnection(QTcpServer* server);
    void onReadable(QTcpSocket* socket);
    void write(QTcpSocket* socket, const HttpReply& reply);

    Handler handler_;
    std::vector<std::unique_ptr<QTcpServer>> servers_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QHash<int, QPointer<QTcpSocket>> held_;
    QList<HttpRequest> requests_;
    int open_ = 0;
    int maxOpen_ = 0;
};

} // namespace velmora::test
