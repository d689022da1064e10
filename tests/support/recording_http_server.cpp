/*
 * Accepts connections on the loopback address and collects each socket's bytes in its own buffer
 * until a whole request is there. The request is then recorded and passed to the handler, whose
 * answer is written back, withheld or turned into a close. The sockets' signals drive all of this,
 * so the thread must run an event loop. The buffer map also serves as the list of open
 * connections, which the destructor walks.
 */
#include "recording_http_server.h"

#include <QHostAddress>

namespace velmora::test {

HttpAnswer HttpAnswer::reply(int status, const QByteArray& body, const QByteArray& contentType)
{
    HttpAnswer answer;
    answer.status = status;
    switch (status) {
    case 200: answer.reason = "OK"; break;
    case 404: answer.reason = "Not Found"; break;
    case 500: answer.reason = "Internal Server Error"; break;
    default: answer.reason = "Status"; break;
    }
    answer.body = body;
    if (!contentType.isEmpty())
        answer.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return answer;
}

HttpAnswer HttpAnswer::hold()
{
    HttpAnswer answer;
    answer.kind = Kind::Hold;
    return answer;
}

HttpAnswer HttpAnswer::close()
{
    HttpAnswer answer;
    answer.kind = Kind::Close;
    return answer;
}

RecordingHttpServer::RecordingHttpServer(Handler handler) : handler_(std::move(handler)) {}

RecordingHttpServer::~RecordingHttpServer()
{
    if (server_)
        server_->close();
    // Signals are cut before abort(), which emits disconnected: the slot from listen() would
    // otherwise remove entries from the map under this iterator and count held sockets as
    // abandoned.
    for (auto it = buffers_.keyBegin(); it != buffers_.keyEnd(); ++it) {
        (*it)->disconnect();
        (*it)->abort();
        (*it)->deleteLater();
    }
}

bool RecordingHttpServer::listen()
{
    server_ = std::make_unique<QTcpServer>();
    // Port 0 lets the system pick a free port, so servers running side by side don't clash; port()
    // gives the one chosen.
    if (!server_->listen(QHostAddress::LocalHost, 0))
        return false;
    QTcpServer* raw = server_.get();
    QObject::connect(raw, &QTcpServer::newConnection, raw, [this, raw]() {
        while (QTcpSocket* socket = raw->nextPendingConnection()) {
            buffers_.insert(socket, QByteArray());
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket]() { onReadable(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket]() {
                // A socket held for several requests is in the list several times; removeAll takes
                // them all out and the connection counts once.
                if (held_.removeAll(socket) > 0)
                    ++abandoned_;
                buffers_.remove(socket);
                socket->deleteLater();
            });
        }
    });
    return true;
}

quint16 RecordingHttpServer::port() const
{
    return server_ ? server_->serverPort() : 0;
}

QString RecordingHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void RecordingHttpServer::onReadable(QTcpSocket* socket)
{
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    // One read may bring part of a request or several. For "POST /a HTTP/1.1" with
    // "Content-Length: 5" and body "hello", headEnd is 35 and 35 + 4 + 5 = 44 bytes are taken;
    // what follows stays for the next round.
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        RecordedHttpRequest request;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer.size() < headEnd + 4 + length)
            return; // the body is still on its way
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        // Recorded before the handler runs, so requests() already includes this one there.
        requests_.append(request);

        const HttpAnswer answer = handler_(request);
        switch (answer.kind) {
        case HttpAnswer::Kind::Hold:
            held_.append(socket);
            break;
        case HttpAnswer::Kind::Close:
            socket->disconnectFromHost();
            // Leaves at once, since the disconnect can remove the entry `buffer` refers to.
            return;
        case HttpAnswer::Kind::Reply: {
            QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + answer.reason + "\r\n";
            for (const auto& [name, value] : answer.headers)
                head += name + ": " + value + "\r\n";
            head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
            socket->write(head + answer.body);
            break;
        }
        }
    }
}

} // namespace velmora::test
