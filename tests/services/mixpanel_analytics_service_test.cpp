#include "common/utils/home_folders.h"
#include "services/mixpanel_analytics_service.h"
#include "settings_sandbox.h"

#include "support/child_test.h"
#include "support/future_wait.h"
#include "support/recording_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QGuiApplication>
#include <QMutex>
#include <QOperatingSystemVersion>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSysInfo>
#include <QTcpServer>
#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using app::standalone::services::MixpanelAnalyticsService;
using velmora::test::HttpAnswer;
using velmora::test::RecordedHttpRequest;
using velmora::test::RecordingHttpServer;
using nlohmann::json;

namespace {

const QString kBuiltInToken = QStringLiteral("5f1e9d07b3a26c48e0f7a1b59d3c6e28");
const QString kIdKey = QStringLiteral("analytics/mixpanelAnonymousDistinctId");
const QString kUrlKey = QStringLiteral("analytics/mixpanelTrackUrl");
const QString kTokenKey = QStringLiteral("analytics/mixpanelToken");
const QRegularExpression kUuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

struct LogLine
{
    QtMsgType type;
    QString text;
};

// Collects the service's log lines (those starting with "Mixpanel") while alive.
class LogCapture
{
public:
    LogCapture()
    {
        QMutexLocker lock(&s_mutex);
        s_lines.clear();
        s_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(s_previous); }

    static QList<LogLine> lines()
    {
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (text.startsWith(u"Mixpanel")) {
            QMutexLocker lock(&s_mutex);
            s_lines.append({type, text});
            return;
        }
        if (s_previous)
            s_previous(type, context, text);
    }

    static inline QMutex s_mutex;
    static inline QList<LogLine> s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

json parseBody(const RecordedHttpRequest& request)
{
    return json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
}

QString text(const json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

class MixpanelAnalytics : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        ASSERT_TRUE(server.listen());
        QSettings().setValue(kUrlKey, server.baseUrl() + QStringLiteral("/track"));
    }

    // One start's event, waited for until its outcome is logged.
    void sendOne()
    {
        const qsizetype before = LogCapture::lines().size();
        MixpanelAnalyticsService service;
        service.trackStandaloneAppStarted();
        ASSERT_TRUE(velmora::test::waitUntil([&] { return LogCapture::lines().size() > before; }, 20000));
    }

    LogCapture log;
    velmora::test::SettingsSandbox sandbox;
    HttpAnswer answer = HttpAnswer::reply(200, R"({"error":null,"status":1})");
    RecordingHttpServer server{[this](const RecordedHttpRequest&) { return answer; }};
};

} // namespace

TEST_F(MixpanelAnalytics, StartEventIsOnePostWithTheDocumentedBody)
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_NO_FATAL_FAILURE(sendOne());
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    ASSERT_EQ(server.requests().size(), 1);
    const RecordedHttpRequest& request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/track?ip=1&verbose=1");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    EXPECT_FALSE(request.headers.contains("authorization"));

    const json body = parseBody(request);
    ASSERT_TRUE(body.is_array()) << request.body.toStdString();
    // Compact, keys in byte order: the sent text is what the parsed value serialises to.
    EXPECT_EQ(request.body.toStdString(), body.dump());
    ASSERT_EQ(body.size(), 1u);
    const json& event = body[0];
    EXPECT_EQ(event.size(), 2u);
    EXPECT_EQ(event.at("event"), "standalone_app_started");
    const json& properties = event.at("properties");

    std::vector<std::string> keys;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        keys.push_back(it.key());
    const std::vector<std::string> expectedKeys = {
        "$app_version_string", "$device_id", "$insert_id", "$os", "$os_version", "$screen_height", "$screen_width",
        "app_variant", "app_version", "distinct_id", "integration", "os", "platform", "qt_version", "time", "token"};
    EXPECT_EQ(keys, expectedKeys);

    const QString storedId = QSettings().value(kIdKey).toString();
    ASSERT_TRUE(storedId.startsWith(u"standalone-"));
    EXPECT_TRUE(kUuid.match(storedId.mid(11)).hasMatch()) << storedId.toStdString();
    EXPECT_EQ(text(properties.at("distinct_id")), storedId);
    EXPECT_EQ(text(properties.at("$device_id")), storedId);
    EXPECT_TRUE(kUuid.match(text(properties.at("$insert_id"))).hasMatch());
    EXPECT_EQ(properties.at("$app_version_string"), "1.0.0");
    EXPECT_EQ(properties.at("app_version"), "1.0.0");
    EXPECT_EQ(properties.at("app_variant"), "standalone");
    EXPECT_EQ(properties.at("integration"), "qt_http");
    EXPECT_EQ(properties.at("platform"), "desktop");
    // The Qt library the program runs on, not a built-in text.
    EXPECT_EQ(text(properties.at("qt_version")), QString::fromLatin1(qVersion()));
    EXPECT_EQ(properties.at("token"), kBuiltInToken.toStdString());
    EXPECT_EQ(text(properties.at("os")), QSysInfo::prettyProductName());
    EXPECT_EQ(text(properties.at("$os")), QOperatingSystemVersion::current().name());
    const QOperatingSystemVersion os = QOperatingSystemVersion::current();
    QStringList version;
    for (const int n : {os.majorVersion(), os.minorVersion(), os.microVersion()}) {
        if (n >= 0)
            version.append(QString::number(n));
    }
    EXPECT_EQ(text(properties.at("$os_version")), version.join(u'.'));
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    const QSize screen = QGuiApplication::primaryScreen()->size();
    EXPECT_TRUE(properties.at("$screen_width").is_number_integer());
    EXPECT_EQ(properties.at("$screen_width"), screen.width());
    EXPECT_EQ(properties.at("$screen_height"), screen.height());
    ASSERT_TRUE(properties.at("time").is_number_integer());
    EXPECT_GE(properties.at("time").get<qint64>(), before);
    EXPECT_LE(properties.at("time").get<qint64>(), after);

    const QList<LogLine> lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].type, QtInfoMsg);
    EXPECT_EQ(lines[0].text, u"Mixpanel 启动事件已发送: standalone_app_started");
}

TEST_F(MixpanelAnalytics, LaterStartsSendTheSameIdWithANewInsertId)
{
    ASSERT_NO_FATAL_FAILURE(sendOne());
    ASSERT_NO_FATAL_FAILURE(sendOne());
    ASSERT_EQ(server.requests().size(), 2);
    const json first = parseBody(server.requests()[0])[0]["properties"];
    const json second = parseBody(server.requests()[1])[0]["properties"];
    EXPECT_EQ(first["distinct_id"], second["distinct_id"]);
    EXPECT_EQ(text(second["distinct_id"]), QSettings().value(kIdKey).toString());
    EXPECT_NE(first["$insert_id"], second["$insert_id"]);
}

TEST_F(MixpanelAnalytics, StoredIdIsSentTrimmedAndABlankOneIsReplaced)
{
    QSettings().setValue(kIdKey, QStringLiteral("  standalone-kept \t"));
    EXPECT_EQ(MixpanelAnalyticsService::anonymousDistinctId(), u"standalone-kept");
    ASSERT_NO_FATAL_FAILURE(sendOne());
    EXPECT_EQ(parseBody(server.requests()[0])[0]["properties"]["distinct_id"], "standalone-kept");
    EXPECT_EQ(QSettings().value(kIdKey).toString(), u"  standalone-kept \t");

    QSettings().setValue(kIdKey, QStringLiteral("   "));
    ASSERT_NO_FATAL_FAILURE(sendOne());
    const QString sent = text(parseBody(server.requests()[1])[0]["properties"]["distinct_id"]);
    EXPECT_TRUE(sent.startsWith(u"standalone-"));
    EXPECT_TRUE(kUuid.match(sent.mid(11)).hasMatch());
    EXPECT_EQ(QSettings().value(kIdKey).toString(), sent);
}

TEST_F(MixpanelAnalytics, EveryReplyOutcomeIsLoggedOnce)
{
    struct Case
    {
        int status;
        QByteArray body;
        QtMsgType type;
        QString prefix;
        QString suffix;
    };
    const QString sent = QStringLiteral("Mixpanel 启动事件已发送: standalone_app_started");
    const QString odd = QStringLiteral("Mixpanel 启动事件返回异常: ");
    const QString failed = QStringLiteral("Mixpanel 启动事件发送失败: ");
    const Case cases[] = {
        {200, R"({"status":1})", QtInfoMsg, sent, ""},
        {200, R"({"status":1.0})", QtInfoMsg, sent, ""},
        {200, R"({"status":0})", QtWarningMsg, odd + R"({"status":0} HTTP 200)", ""},
        {200, "", QtWarningMsg, odd + " HTTP 200", ""},
        {200, "1", QtWarningMsg, odd + "1 HTTP 200", ""},
        {200, R"({"status":"1"})", QtWarningMsg, odd + R"({"status":"1"} HTTP 200)", ""},
        {200, "<html>%1 %2</html>", QtWarningMsg, odd + "<html>%1 %2</html> HTTP 200", ""},
        {500, R"({"status":1})", QtWarningMsg, failed, " HTTP 500"},
        {404, "", QtWarningMsg, failed, " HTTP 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString() + " " + std::to_string(c.status));
        answer = HttpAnswer::reply(c.status, c.body);
        const qsizetype before = LogCapture::lines().size();
        ASSERT_NO_FATAL_FAILURE(sendOne());
        // Let anything else the reply might log arrive.
        QCoreApplication::processEvents();
        const QList<LogLine> lines = LogCapture::lines().mid(before);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].type, c.type);
        if (c.suffix.isEmpty()) {
            EXPECT_EQ(lines[0].text, c.prefix);
        } else {
            EXPECT_TRUE(lines[0].text.startsWith(c.prefix)) << lines[0].text.toStdString();
            EXPECT_TRUE(lines[0].text.endsWith(c.suffix)) << lines[0].text.toStdString();
            EXPECT_GT(lines[0].text.size(), c.prefix.size() + c.suffix.size()) << "no error text";
        }
    }
}

TEST_F(MixpanelAnalytics, ConfiguredTokenIsSentButNeverLogged)
{
    const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
    QSettings().setValue(kTokenKey, QStringLiteral(" %1 ").arg(token));
    // Peers that echo the token back, in an error and in an odd answer.
    const QByteArray echoed = R"({"status":0,"error":"unknown token )" + token.toUtf8() + R"("})";
    for (const HttpAnswer& reply : {HttpAnswer::reply(500, echoed), HttpAnswer::reply(200, echoed)}) {
        answer = reply;
        ASSERT_NO_FATAL_FAILURE(sendOne());
    }
    ASSERT_EQ(server.requests().size(), 2);
    for (const RecordedHttpRequest& request : server.requests()) {
        EXPECT_EQ(text(parseBody(request)[0]["properties"]["token"]), token);
        EXPECT_FALSE(request.target.contains(token.toUtf8()));
    }
    const QList<LogLine> lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 2);
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.type, QtWarningMsg);
        EXPECT_FALSE(line.text.contains(token)) << line.text.toStdString();
        EXPECT_FALSE(line.text.contains(kBuiltInToken));
    }
    EXPECT_TRUE(lines[1].text.contains(u"unknown token ***")) << lines[1].text.toStdString();

    // A blank stored token falls back to the built-in one.
    QSettings().setValue(kTokenKey, QStringLiteral("  "));
    answer = HttpAnswer::reply(200, R"({"status":1})");
    ASSERT_NO_FATAL_FAILURE(sendOne());
    EXPECT_EQ(parseBody(server.requests()[2])[0]["properties"]["token"], kBuiltInToken.toStdString());
}

TEST_F(MixpanelAnalytics, RefusedOrDroppedConnectionsAreLoggedAsFailures)
{
    // A port that was just free: nothing listens there.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    QSettings().setValue(kUrlKey, QStringLiteral("http://127.0.0.1:%1/track").arg(closedPort));
    ASSERT_NO_FATAL_FAILURE(sendOne());

    // The server takes the request and hangs up without an answer.
    QSettings().setValue(kUrlKey, server.baseUrl() + QStringLiteral("/track"));
    answer = HttpAnswer::close();
    ASSERT_NO_FATAL_FAILURE(sendOne());
    // Qt's HTTP layer sends a request again once when the connection closes before any answer;
    // the copy carries the same insert id, by which the service drops duplicates.
    ASSERT_GE(server.requests().size(), 1);
    for (const RecordedHttpRequest& request : server.requests())
        EXPECT_EQ(request.body, server.requests().first().body);

    const QList<LogLine> lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 2);
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.type, QtWarningMsg);
        EXPECT_TRUE(line.text.startsWith(u"Mixpanel 启动事件发送失败: ")) << line.text.toStdString();
        EXPECT_TRUE(line.text.endsWith(u" HTTP 0")) << line.text.toStdString();
        EXPECT_FALSE(line.text.contains(kBuiltInToken));
    }
}

TEST_F(MixpanelAnalytics, UnansweredRequestNeitherBlocksNorLogsAndIsDroppedWithTheService)
{
    answer = HttpAnswer::hold();
    {
        MixpanelAnalyticsService service;
        // The server runs on this thread: were the call to wait for the network, it would never return.
        service.trackStandaloneAppStarted();
        EXPECT_TRUE(server.requests().isEmpty());
        ASSERT_TRUE(velmora::test::waitUntil([&] { return server.requests().size() == 1; }, 20000));
        QCoreApplication::processEvents();
        EXPECT_TRUE(LogCapture::lines().isEmpty());
    }
    ASSERT_TRUE(velmora::test::waitUntil([&] { return server.abandonedCount() == 1; }, 20000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(LogCapture::lines().isEmpty());
}

TEST_F(MixpanelAnalytics, RequestThatIsNeverAnsweredTimesOutAndIsLogged)
{
    answer = HttpAnswer::hold();
    QSettings().setValue(QStringLiteral("analytics/mixpanelTimeoutMs"), 300);
    MixpanelAnalyticsService service;
    service.trackStandaloneAppStarted();
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !LogCapture::lines().isEmpty(); }, 20000))
        << "the unanswered request was never given up";
    ASSERT_EQ(server.requests().size(), 1);
    const QList<LogLine> lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].type, QtWarningMsg);
    EXPECT_EQ(lines[0].text, u"Mixpanel 启动事件发送失败: timed out after 300 ms HTTP 0");
    // The server sees the connection go.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return server.abandonedCount() == 1; }, 20000));
}

TEST_F(MixpanelAnalytics, EndpointSettingMustBeHttpsOrLoopbackHttp)
{
    const std::pair<QVariant, QString> cases[] = {
        {QVariant(), "https://api.mixpanel.com/track?ip=1&verbose=1"},
        {QStringLiteral("  "), "https://api.mixpanel.com/track?ip=1&verbose=1"},
        {QStringLiteral(" https://tracking.example/track "), "https://tracking.example/track?ip=1&verbose=1"},
        {QStringLiteral("https://tracking.example/track?ip=0&x=y#part"), "https://tracking.example/track?ip=1&verbose=1"},
        {QStringLiteral("HTTPS://tracking.example/track"), "https://tracking.example/track?ip=1&verbose=1"},
        {QStringLiteral("http://localhost:9/track"), "http://localhost:9/track?ip=1&verbose=1"},
        {QStringLiteral("http://[::1]:9/track"), "http://[::1]:9/track?ip=1&verbose=1"},
        {QStringLiteral("http://127.0.0.2/track"), "http://127.0.0.2/track?ip=1&verbose=1"},
        {QStringLiteral("http://tracking.example/track"), ""},
        {QStringLiteral("http://0.0.0.0:9/track"), ""},
        {QStringLiteral("ftp://127.0.0.1/track"), ""},
        {QStringLiteral("file:///etc/passwd"), ""},
        {QStringLiteral("https://user:secret@tracking.example/track"), ""},
        {QStringLiteral("not a url"), ""},
        {QStringLiteral("https:///track"), ""},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.toString().toStdString());
        if (stored.isValid())
            QSettings().setValue(kUrlKey, stored);
        else
            QSettings().remove(kUrlKey);
        EXPECT_EQ(MixpanelAnalyticsService::trackRequestUrl().toString(QUrl::FullyEncoded), expected);
    }

    // A refused endpoint sends nothing and says so, without naming the URL's credentials.
    QSettings().setValue(kUrlKey, QStringLiteral("http://user:secret@127.0.0.1:%1/track").arg(server.port()));
    MixpanelAnalyticsService service;
    service.trackEvent(QStringLiteral("standalone_app_started"));
    QCoreApplication::processEvents();
    const QList<LogLine> lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].type, QtWarningMsg);
    EXPECT_FALSE(lines[0].text.contains(u"secret"));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(QSettings().contains(kIdKey));
}

TEST_F(MixpanelAnalytics, BodyHasNoScreenSizeWithoutAScreen)
{
    const auto properties = [](const QByteArray& body) { return json::parse(body.toStdString())[0]["properties"]; };
    const json without = properties(MixpanelAnalyticsService::buildTrackRequestBody(
        QStringLiteral("standalone_app_started"), QStringLiteral("standalone-x"), QStringLiteral("t"), std::nullopt));
    EXPECT_FALSE(without.contains("$screen_width"));
    EXPECT_FALSE(without.contains("$screen_height"));
    EXPECT_EQ(without.size(), 14u);

    // Non-ASCII text goes out as UTF-8, not escaped.
    const QByteArray body = MixpanelAnalyticsService::buildTrackRequestBody(
        QStringLiteral("启动"), QStringLiteral("standalone-ü"), QStringLiteral("t"), QSize(1280, 1024));
    EXPECT_TRUE(body.contains("\"event\":\"启动\""));
    EXPECT_TRUE(body.contains("standalone-ü"));
    const json with = properties(body);
    EXPECT_EQ(with["$screen_width"], 1280);
    EXPECT_EQ(with["$screen_height"], 1024);
    EXPECT_EQ(with.size(), 16u);
}

// ---------------------------------------------------------------------------------------
// A home folder whose name is not UTF-8: the program's settings are the user's, read through the
// bytes of the name, so a usage event the user turned off is never sent; settings that cannot be
// read send nothing either. Each case is a child (this program again, the child test alone) whose
// HOME and XDG folders have such a name and whose every network request goes through the counting
// server on 127.0.0.1 as its proxy, so nothing leaves the machine whatever address it would use.

const char* const kHomeChild = "VELMORA_USAGE_HOME_CHILD";

TEST(UsageEventHomeChild, DISABLED_Run)
{
    if (qEnvironmentVariableIsEmpty(kHomeChild))
        GTEST_SKIP() << "runs only as the child of the home-folder usage-event test";
    // As the program's main does first.
    common::utils::followHomeFoldersByTheirBytes();
    LogCapture log;
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(qEnvironmentVariableIntValue(kHomeChild))));
    MixpanelAnalyticsService service;
    service.trackStandaloneAppStarted();
    ASSERT_TRUE(velmora::test::waitUntil([] { return !LogCapture::lines().isEmpty(); }, 60000));
    std::printf("logged %s\n", LogCapture::lines().first().text.toUtf8().constData());
    std::fflush(stdout);
}

TEST(UsageEventHome, AHomeOfAnyBytesKeepsTheUsersSettingsAndTheirChoice)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    int requests = 0;
    RecordingHttpServer server{[&requests](const RecordedHttpRequest&) {
        ++requests;
        return HttpAnswer::reply(200, R"({"error":null,"status":1})");
    }};
    ASSERT_TRUE(server.listen());
    const struct {
        const char* name;
        QByteArray settings; // the store's text; empty: a folder stands where the store file goes
        int requests;
    } cases[] = {
        {"off", "[analytics]\nmixpanelTrackUrl=off\n", 0},
        {"unreadable", QByteArray(), 0},
        {"local", "[analytics]\nmixpanelTrackUrl=" + server.baseUrl().toUtf8() + "/track\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "home-<name>-" and two bytes that are no UTF-8.
        const QByteArray home = QFile::encodeName(root.path()) + "/home-" + c.name + "-\xff\xfe";
        const QByteArray config = home + "/.config";
        const QByteArray store = config + "/fenwarden-tests/ardenvue-tests.conf";
        for (const QByteArray& folder : {home, config, config + "/fenwarden-tests"})
            ASSERT_EQ(::mkdir(folder.constData(), 0700), 0) << std::strerror(errno);
        if (c.settings.isEmpty()) {
            ASSERT_EQ(::mkdir(store.constData(), 0700), 0);
        } else {
            const int fd = ::open(store.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, c.settings.constData(), size_t(c.settings.size())), c.settings.size());
            ::close(fd);
        }

        // The child's environment in bytes (QProcessEnvironment holds text): set here around its start.
        const QList<std::pair<const char*, QByteArray>> variables = {
            {"HOME", home},
            {"XDG_CONFIG_HOME", config},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_CACHE_HOME", home + "/.cache"},
            {"VELMORA_TEST_REAL_PROFILE", "1"},
            {kHomeChild, QByteArray::number(server.port())},
        };
        QList<std::optional<QByteArray>> saved;
        for (const auto& [name, value] : variables) {
            const char* before = std::getenv(name);
            saved.append(before ? std::optional<QByteArray>(before) : std::nullopt);
            ::setenv(name, value.constData(), 1);
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    velmora::test::childTestArguments(QStringLiteral("UsageEventHomeChild.DISABLED_Run")));
        for (qsizetype i = 0; i < variables.size(); ++i) {
            if (saved.at(i))
                ::setenv(variables.at(i).first, saved.at(i)->constData(), 1);
            else
                ::unsetenv(variables.at(i).first);
        }
        ASSERT_TRUE(child.waitForStarted(30000));
        // The server answers on this thread's event loop meanwhile.
        ASSERT_TRUE(velmora::test::waitUntil([&child] { return child.state() == QProcess::NotRunning; }, 120000));
        const QByteArray out = child.readAllStandardOutput();
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
        EXPECT_TRUE(out.contains("logged Mixpanel")) << out.toStdString();
        EXPECT_EQ(requests, c.requests) << out.toStdString();
        requests = 0;
        if (c.requests > 0) {
            // The id was kept in the user's own store.
            QByteArray text(4096, '\0');
            const int fd = ::open(store.constData(), O_RDONLY);
            ASSERT_GE(fd, 0);
            text.resize(qsizetype(std::max<ssize_t>(::read(fd, text.data(), size_t(text.size())), 0)));
            ::close(fd);
            EXPECT_TRUE(text.contains("mixpanelAnonymousDistinctId=standalone-")) << text.toStdString();
        }
    }
    // Nothing was made beside the three homes, as under a name read with U+FFFD (listed by bytes:
    // Qt cannot name the homes).
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QFile::encodeName(root.path()).toStdString())))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries.size(), 3u);
    for (const std::string& entry : entries)
        EXPECT_EQ(entry.find("\xef\xbf\xbd"), std::string::npos) << entry;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(root.path()).toStdString()));
}
