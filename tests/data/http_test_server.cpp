/*
 * Serves HTTP over local TCP sockets, driven by Qt signals, so the owning thread must run its
 * event loop. Bytes gather per socket until a request head is complete; the request is then
 * recorded and given to the handler, whose reply is written at once or, if there is none, the
 * request is held for answer(). The open count rises when a request is parsed and falls when it is
 * answered or its held connection closes.
 */
#include "http_test_server.h"

#include <QHostAddress>

#include <algorithm>

namespace velmora::test {

HttpReply HttpReply::ok(const QByteArray& body, const QByteArray& contentType)
{
    HttpReply reply;
    reply.body = body;
    if (!contentType.isEmpty())
        reply.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return reply;
}

HttpReply HttpReply::status404()
{
    HttpReply reply;
    reply.status = 404;
    reply.reason = "Not Found";
    reply.body = "no such frame";
    reply.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/plain")});
    return reply;
}

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {}

HttpTestServer::~HttpTestServer()
{
    for (const auto& server : servers_)
        server->close();
    // Signals are cut before abort(), because the disconnected handler removes the socket from
    // buffers_ and would break this iteration. That handler no longer runs, so deletion is
    // scheduled here.
    for (auto it = buffers_.keyBegin(); it != buffers_.keyEnd(); ++it) {
        (*it)->disconnect();
        (*it)->abort();
        (*it)->deleteLater();
    }
}

bool HttpTestServer::listen(int count)
{
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<QTcpServer>();
        // Port 0 lets the system pick a free port; port() reports which. If a later listener
        // fails, the earlier ones stay open.
        if (!server->listen(QHostAddress::LocalHost, 0))
            return false;
        QTcpServer* raw = server.get();
        QObject::connect(raw, &QTcpServer::newConnection, raw, [this, raw]() { onConnection(raw); });
        servers_.push_back(std::move(server));
    }
    return true;
}

quint16 HttpTestServer::port(int listener) const
{
    return servers_.at(size_t(listener))->serverPort();
}

QString HttpTestServer::baseUrl(int listener) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port(listener));
}

int HttpTestServer::indexOf(const QByteArray& part) const
{
    for (const HttpRequest& request : requests_) {
        if (request.target.contains(part))
            return request.index;
    }
    return -1;
}

bool HttpTestServer::isHeld(int index) const
{
    return held_.contains(index);
}

QList<int> HttpTestServer::heldIndexes() const
{
    QList<int> indexes = held_.keys();
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

void HttpTestServer::onConnection(QTcpServer* server)
{
    // One signal may stand for several pending connections, so the queue is drained.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        socket->setProperty("listenPort", int(server->serverPort()));
        buffers_.insert(socket, QByteArray());
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket]() { onReadable(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket]() {
            // One connection can have several held requests, so the whole table is searched rather
            // than stopping at the first match.
            for (auto it = held_.begin(); it != held_.end();) {
                if (it.value() == socket) {
                    requests_[it.key()].abandoned = true;
                    --open_;
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
            buffers_.remove(socket);
            socket->deleteLater();
        });
    }
}

void HttpTestServer::onReadable(QTcpSocket* socket)
{
    // An incomplete head stays in the buffer for the next readyRead, and the loop takes out each
    // complete one when several arrive together.
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Splitting at the line feed leaves a carriage return, which trimmed() removes. A short
        // request line gives empty strings.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + 4); // GET requests carry no body

        HttpRequest request;
        request.index = int(requests_.size());
        request.port = socket->property("listenPort").toInt();
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        // Recorded and counted before the handler runs, so even a request answered at once raises
        // the peak to at least 1.
        requests_.append(request);
        ++open_;
        maxOpen_ = std::max(maxOpen_, open_);

        if (std::optional<HttpReply> reply = handler_(request)) {
            requests_[request.index].answered = true;
            --open_;
            write(socket, *reply);
        } else {
            held_.insert(request.index, socket);
        }
    }
}

void HttpTestServer::answer(int index, const HttpReply& reply)
{
    // Unknown, already answered and abandoned indexes are not in the table, so answering them does
    // nothing.
    const auto it = held_.find(index);
    if (it == held_.end())
        return;
    const QPointer<QTcpSocket> socket = it.value();
    held_.erase(it);
    --open_;
    requests_[index].answered = true;
    if (socket)
        write(socket, reply);
}

void HttpTestServer::answerAllHeld(const std::function<HttpReply(const HttpRequest&)>& make)
{
    // The loop runs over a sorted copy, because answer() erases from held_; replies go out in
    // arrival order.
    for (const int index : heldIndexes())
        answer(index, make(requests_.at(index)));
}

void HttpTestServer::write(QTcpSocket* socket, const HttpReply& reply)
{
    QByteArray head = QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // The length tells the client where the body ends, as the connection stays open. The 404 body
    // gives 13.
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    socket->write(head + reply.body);
}

} // namespace velmora::test
