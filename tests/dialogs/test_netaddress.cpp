// The network address lookup against a small HTTP server on the loopback
// address that serves canned provider pages; nothing leaves the machine.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <memory>
#include <string>

#include "dialogs/netaddress.h"
#include "support/logcapture.h"

namespace test_netaddress {

namespace {

using kv::TWanIpProvider;

// Answers each GET with the page registered for its path: a status line,
// a length and the body. A path marked silent gets no answer at all.
class TCannedServer {
public:
    // Listening without naming a port makes the system pick a free one, which host() reads back,
    // so several servers can exist side by side. The sockets belong to the test's thread and are
    // served only while that thread processes Qt events. The check is EXPECT because ASSERT cannot
    // be used in a constructor.
    TCannedServer() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { accept(); });
    }
    void page(const std::string& path, const std::string& body, int status = 200) {
        pages_[path] = {body, status, false};
    }
    // The status 0 is never sent, because answer() returns before it builds a response for such a
    // page.
    void silent(const std::string& path) { pages_[path] = {"", 0, true}; }
    // Carries neither a scheme nor a closing slash, so callers append a path that begins with "/".
    std::string host() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
    int requests() const { return requests_; }

private:
    struct TPage {
        std::string body;
        int status;
        bool silent;
    };

    // Takes connections until nextPendingConnection() returns null. The request buffer is shared
    // because it must outlive this function: the readyRead handler holds it for as long as the
    // connection exists.
    void accept() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                *request += socket->readAll();
                // A request may arrive in several pieces, so nothing is answered before the empty
                // line that ends the header. A GET has no body to wait for.
                if (request->contains("\r\n\r\n")) {
                    answer(*socket, *request);
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    // The path is the second word of the request line: "GET /gone HTTP/1.1" gives "/gone".
    // value(1) yields an empty array when there is no second word, and that ends in the 404 page
    // like any unregistered path.
    void answer(QTcpSocket& socket, const QByteArray& request) {
        // Counted before the lookup, so requests() includes the silent and the unknown paths.
        ++requests_;
        const std::string path = request.split(' ').value(1).toStdString();
        const auto it = pages_.find(path);
        const TPage page = it == pages_.end() ? TPage{"no such page", 404, false} : it->second;
        // The socket stays open, so the client meets a missing answer and not a closed connection.
        if (page.silent) {
            return;
        }
        const std::string response =
            "HTTP/1.1 " + std::to_string(page.status) +
            (page.status == 200 ? " OK" : " Not Found") +
            "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.body.size()) +
            "\r\nConnection: close\r\n\r\n" + page.body;
        socket.write(response.data(), static_cast<qint64>(response.size()));
        // Closes only after the pending bytes are written, so the body is not cut short here.
        socket.disconnectFromHost();
    }

    QTcpServer server_;
    std::map<std::string, TPage> pages_;
    int requests_ = 0;
};

// The default table's paths and markers, on the test server.
std::vector<TWanIpProvider> LoopbackProviders(const TCannedServer& server) {
    std::vector<TWanIpProvider> providers = kv::DefaultWanIpProviders();
    for (TWanIpProvider& provider : providers) {
        provider.address = server.host() + provider.address.substr(provider.address.find('/'));
    }
    return providers;
}

// A page of provider row 1 around the candidate, with line breaks inside the
// markers that only stripping the control characters joins.
std::string Row1Page(const std::string& candidate) {
    return "<html>Your Current Internet (WAN) IP:\r\n<br><b><font size=6 color=#0000FF> " +
           candidate + "</font></b>\n</html>";
}

// The second value caps the body in bytes, as the {500, 1000} call further down shows by getting
// 1000 bytes. The first keeps the wait for a silent page short.
constexpr kv::THttpLimits kQuick{500, 64 * 1024};

// The bytes from 0x80 up must survive: compared as signed char they are negative and would wrongly
// count as below 32. 0x7f stays as well.
TEST(NetAddressText, StripControlCharsRemovesCodesBelow32Only) {
    std::string onlyBreaks = "\r\n\r\n\n";
    kv::StripControlChars(onlyBreaks);
    EXPECT_EQ(onlyBreaks, "");
    std::string mixed = "a\x01\x1f b\x7f\xc3\xa4\tc";
    kv::StripControlChars(mixed);
    // The literal is split because a hex escape takes every hex digit that follows: "\xa4c" would
    // be read as one escape.
    EXPECT_EQ(mixed,
              "a b\x7f\xc3\xa4"
              "c");
}

// A missing marker and an empty text between the markers give the same empty result, so a caller
// cannot tell them apart.
TEST(NetAddressText, CodeBetweenMarkers) {
    EXPECT_EQ(kv::getHTMLCodeBetween("", "<b>", "</b>"), "");
    EXPECT_EQ(kv::getHTMLCodeBetween("x<b>1.2.3.4", "<b>", "</b>"), "");
    EXPECT_EQ(kv::getHTMLCodeBetween("<b></b>", "<b>", "</b>"), "");
    EXPECT_EQ(kv::getHTMLCodeBetween("<b>first</b><b>second</b>", "<b>", "</b>"), "first");
    // The end marker is looked for after the start marker only.
    EXPECT_EQ(kv::getHTMLCodeBetween("</b> <b>x</b>", "<b>", "</b>"), "x");
}

// Spaces around a number and leading zeros pass, but a part has at most three digits, so "0004"
// fails although its value is 4. A line break is not treated as a space, which the first lookup
// test depends on.
TEST(NetAddressText, DottedQuadAsTheLibraryTestsIt) {
    const std::pair<const char*, bool> cases[] = {
        {"1.2.3.4", true},         {"001.2.3.4", true},  {" 1. 2 .3.4 ", true},
        {"255.255.255.255", true}, {"256.1.1.1", false}, {"1.2.3", false},
        {"1.2.3.4.5", false},      {"1.2.3.4\n", false}, {"1..2.3", false},
        {"a.b.c.d", false},        {"", false},          {"1.2.3.-4", false},
        {"1.2.3.0004", false},     {"1.2.3.4 x", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(kv::IsIPv4Address(text), valid) << '"' << text << '"';
    }
}

TEST(NetAddressLookup, AnAddressWithALineBreakFromTheFirstProviderIsRejected) {
    TCannedServer server;
    server.page("/automation/n09230945.asp", "203.0.113.9\n");
    server.page("/", Row1Page("198.51.100.7"));
    kvtest::TLogCapture log;
    EXPECT_EQ(kv::GetWANIPFrom(LoopbackProviders(server), 0, kQuick), "198.51.100.7");
    EXPECT_TRUE(log.sink().HasLine("INFO: GetWANIP: WAN IP provider 1; WAN IP=198.51.100.7"));
    // This is the rejected first page: eleven characters of address and the line feed make 12
    // bytes.
    EXPECT_TRUE(log.sink().HasLine("INFO: Document size=12; ResultCode=200; ResultString=OK"));
}

TEST(NetAddressLookup, InvalidCandidatesAreSkippedAndTheFirstValidOneIsKeptAsWritten) {
    TCannedServer server;
    std::vector<TWanIpProvider> providers = LoopbackProviders(server);
    // Rows 2 to 4 on paths of their own, so that each serves its own page.
    providers[3].address = server.host() + "/row3";
    providers[4].address = server.host() + "/row4";
    server.page("/IP_adresse/", "</div><div id=\"content1\"><h2>Meine IP: 256.1.1.1</h2><div>");
    server.page("/row3",
                "font-family:Arial, Helvetica, sans-serif; font-size:36px; "
                "color:#694404\"><b> 1.2.3.4.5</b>");
    server.page("/row4", "Your IP Address is : <b>001.2.3.4</b>");
    kvtest::TLogCapture log;
    EXPECT_EQ(kv::GetWANIPFrom(providers, 2, kQuick), "001.2.3.4");
    EXPECT_TRUE(log.sink().HasLine("INFO: GetWANIP: WAN IP provider 4; WAN IP=001.2.3.4"));
    EXPECT_EQ(server.requests(), 3);
}

TEST(NetAddressLookup, EveryProviderFailingNamesTheStartIndex) {
    TCannedServer server;
    // Error pages, a page of another layout and a silent provider.
    server.page("/automation/n09230945.asp", "<h1>Not found</h1>", 404);
    // The address itself is valid, but the page lacks the markers of row 1, so it must not be
    // picked up.
    server.page("/", "<html>Your IP: 1.2.3.4</html>");
    server.silent("/IP_adresse/");
    kvtest::TLogCapture log;
    EXPECT_EQ(kv::GetWANIPFrom(LoopbackProviders(server), 3, kQuick), "");
    EXPECT_TRUE(log.sink().HasLine("INFO: GetWANIP: WAN IP provider 3; WAN IP="));
    EXPECT_EQ(server.requests(), 6);
}

// The status does not decide the result: a 404 body comes back like any other. Callers have to
// reject an error page by its content.
TEST(NetAddressPage, ErrorPagesAreReturnedAndFailuresAreEmpty) {
    TCannedServer server;
    server.page("/gone", "the error page", 404);
    server.silent("/silent");
    EXPECT_EQ(kv::getHTMLPage(server.host() + "/gone", kQuick), "the error page");
    // A provider that accepts the connection and never answers is given up
    // after the timeout.
    EXPECT_EQ(kv::getHTMLPage(server.host() + "/silent", kQuick), "");

    // Nobody listens on the port of a server that was closed.
    quint16 closedPort = 0;
    {
        // The inner block obtains a port that was free a moment ago and releases it again, so the
        // connection below is refused.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        closedPort = closed.serverPort();
    }
    EXPECT_EQ(kv::getHTMLPage("127.0.0.1:" + std::to_string(closedPort) + "/", kQuick), "");
}

TEST(NetAddressPage, ABodyBeyondTheCapIsCut) {
    TCannedServer server;
    std::string body;
    // Counting numbers make the text differ from place to place, so a lost or repeated piece would
    // show in the comparison and not only a wrong length.
    for (int i = 0; body.size() < 300 * 1024; ++i) {
        body += std::to_string(i) + ",";
    }
    server.page("/big", body);
    // Exactly 65536 bytes, the default cap: a body of that size must come through whole.
    server.page("/fits", body.substr(0, 64 * 1024));
    const std::string cut = kv::getHTMLPage(server.host() + "/big");
    EXPECT_EQ(cut, body.substr(0, 64 * 1024));
    EXPECT_EQ(kv::getHTMLPage(server.host() + "/fits"), body.substr(0, 64 * 1024));
    EXPECT_EQ(kv::getHTMLPage(server.host() + "/big", {500, 1000}), body.substr(0, 1000));
}

// The name depends on the machine, so the test only asks that it is not empty and that the log
// repeats it. The capture has to exist before the call to receive the line.
TEST(NetAddressLocal, TheHostNameWithoutTraffic) {
    kvtest::TLogCapture log;
    const std::string name = kv::GetLANIP();
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(log.sink().HasLine("INFO: GetLANIP: LAN IP=" + name));
}

}  // namespace

}  // namespace test_netaddress
