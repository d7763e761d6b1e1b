/*
 * Asks web pages in turn for the public address of this machine and falls back on nothing but an
 * empty result when none helps; the host name comes from a separate local lookup. GetWANIP picks a
 * random starting row and GetWANIPFrom does the work: getHTMLPage fetches a body, the text between
 * the row's markers is cut out, and IsIPv4Address decides whether it counts. Failures travel as
 * empty strings, which the address check refuses, so a dead host simply leads to the next row.
 */
#include "dialogs/netaddress.h"

#include <QByteArray>
#include <QEventLoop>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <random>

#include "foundation/logging.h"

namespace kv {

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Row order matters: GetWANIPFrom uses the body of row 0 without looking at its markers, so
// a page that needs extraction must not stand first.
const std::vector<TWanIpProvider>& DefaultWanIpProviders() {
    // Each host serves a page whose layout matches its row's markers; any
    // page with the same layout would serve as well.
    static const std::vector<TWanIpProvider> providers{
        {"www.whatismyip.com/automation/n09230945.asp", "", ""},
        {"www.myipaddress.com/",
         "Your Current Internet (WAN) IP:<br><b><font size=6 color=#0000FF> ", "</font>"},
        {"www.wieistmeineip.de/IP_adresse/",
         "</div><div id=\"content1\"><h2>Meine IP: ", "</h2><div>"},
        {"www.ipchicken.com/",
         "font-family:Arial, Helvetica, sans-serif; font-size:36px; color:#694404\"><b> ", "</b>"},
        {"www.ip-adress.com/", "Your IP Address is : <b>", "</b>"},
        {"www.myip.dk/", "<h1 align=\"center\" class=\"style2\" >My IP is", "</h1>"},
    };
    return providers;
}

void StripControlChars(std::string& text) {
    // The cast matters where char is signed: bytes above 127 would be negative there, compare
    // below 32 and be removed too.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 32; });
}

std::string getHTMLCodeBetween(const std::string& text, const std::string& startMarker,
                               const std::string& endMarker) {
    if (text.empty()) {
        return {};
    }
    const size_t p = text.find(startMarker);
    if (p == std::string::npos) {
        return {};
    }
    const size_t s = p + startMarker.size();
    const size_t e = text.find(endMarker, s);
    if (e == std::string::npos || e <= s) {
        return {};
    }
    std::string found = text.substr(s, e - s);
    globalLogger().LogFmt(TLogLevel::INFO, "getHTMLCodeBetween found: %s", found);
    return found;
}

namespace {

bool isIPv4Part(std::string part) {
    const size_t first = part.find_first_not_of(' ');
    if (first == std::string::npos) {
        return false;
    }
    part = part.substr(first, part.find_last_not_of(' ') - first + 1);
    // The limit of three characters also keeps std::stoi below from overflowing, and the digit
    // test keeps it from throwing.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return std::stoi(part) <= 255;
}

}  // namespace

bool IsIPv4Address(const std::string& text) {
    int parts = 0;
    size_t from = 0;
    while (true) {
        const size_t dot = text.find('.', from);
        const std::string part =
            text.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        // An empty part fails, so "1.2.3." and an empty text are refused; the fifth part of
        // "1.2.3.4.5" ends the loop at once.
        if (!isIPv4Part(part) || ++parts > 4) {
            return false;
        }
        if (dot == std::string::npos) {
            break;
        }
        from = dot + 1;
    }
    return parts == 4;
}

namespace {

// Whether the reply carries a response of the server (any status), as
// opposed to a failed connection or a timeout before or during the body.
bool responseArrived(QNetworkReply& reply, bool cut) {
    // No status code means that no HTTP response header came. Later, cut tells our own abort at
    // the size limit, whose body is wanted, from a timeout, which is refused even if part of the
    // body was read.
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        return false;
    }
    const int error = reply.error();
    // Codes below 200 are connection and proxy failures (including our own
    // abort and the transfer timeout); from 200 on the server answered with
    // an error status, whose page counts as a response.
    return error == QNetworkReply::NoError || error >= 200 || cut;
}

}  // namespace

std::string getHTMLPage(const std::string& address, const THttpLimits& limits) {
    globalLogger().Log(TLogLevel::INFO, "Getting HTML page...");
    try {
        QNetworkAccessManager manager;
        const QString text = QString::fromStdString(address);
        QNetworkRequest request(QUrl(text.contains("://") ? text : "http://" + text));
        request.setTransferTimeout(limits.timeoutMilliseconds);
        QNetworkReply* reply = manager.get(request);
        QByteArray body;
        bool cut = false;
        // Keeps at most the limit; a body beyond it is cut and its transfer
        // stopped.
        const auto readAvailable = [&] {
            // With a limit of 65536 and 60000 bytes kept, room is 5536; if 8000 bytes are waiting,
            // 2464 stay unread and the transfer is aborted. A body of exactly the limit is not
            // cut.
            const qint64 room = static_cast<qint64>(limits.maxBodyBytes) - body.size();
            if (!reply->isOpen()) {
                return;
            }
            if (room > 0) {
                body += reply->read(room);
            }
            if (!cut && reply->bytesAvailable() > 0) {
                cut = true;
                if (!reply->isFinished()) {
                    reply->abort();
                }
            }
        };
        // The loop is also the context object of the readyRead connection. Being declared after
        // body and cut it is destroyed before them, so the callback cannot run on locals that are
        // gone.
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, readAvailable);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that has already finished would not emit finished again, and the loop would
        // never quit.
        if (!reply->isFinished()) {
            loop.exec();
        }
        if (!cut) {
            // Picks up bytes that no readyRead call has taken yet.
            readAvailable();
        }
        std::string result;
        if (responseArrived(*reply, cut)) {
            globalLogger().LogFmt(
                TLogLevel::INFO, "Document size=%d; ResultCode=%d; ResultString=%s",
                static_cast<int64_t>(body.size()),
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute)
                    .toString()
                    .toStdString());
            result = body.toStdString();
        }
        reply->deleteLater();
        return result;
    } catch (const std::exception&) {
        return {};
    }
}

// Tries each row at most once, wrapping round: with six rows and a start of 4 the order is 4, 5,
// 0, 1, 2, 3. The start index must lie inside a table that has rows; an empty table gives an empty
// result without any fetch. If no row succeeds, the log names the starting row.
std::string GetWANIPFrom(const std::vector<TWanIpProvider>& providers, size_t startIndex,
                         const THttpLimits& limits) {
    std::string result;
    size_t index = startIndex;
    size_t found = startIndex;
    for (size_t attempt = 0; attempt < providers.size() && result.empty(); ++attempt) {
        const TWanIpProvider& provider = providers[index];
        std::string candidate = getHTMLPage(provider.address, limits);
        if (index != 0) {
            // Done before the search, so line breaks inside the page cannot split a marker or end
            // up in the address.
            StripControlChars(candidate);
            candidate = getHTMLCodeBetween(candidate, provider.startMarker, provider.endMarker);
        }
        if (IsIPv4Address(candidate)) {
            result = candidate;
            found = index;
        } else {
            index = (index + 1) % providers.size();
        }
    }
    globalLogger().LogFmt(TLogLevel::INFO, "GetWANIP: WAN IP provider %d; WAN IP=%s",
                          static_cast<int64_t>(found), result);
    return result;
}

std::string GetWANIP() {
    const auto& providers = DefaultWanIpProviders();
    // A generator of our own: reseeding a shared one would disturb others.
    std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<size_t> pick(0, providers.size() - 1);
    return GetWANIPFrom(providers, pick(generator));
}

std::string GetLANIP() {
    std::string result;
    try {
        result = QHostInfo::localHostName().toStdString();
    } catch (const std::exception&) {
    }
    // A lookup that threw leaves result empty too and takes the same fall-back.
    if (result.empty()) {
        result = "127.0.0.1";
    }
    globalLogger().LogFmt(TLogLevel::INFO, "GetLANIP: LAN IP=%s", result);
    return result;
}

}  // namespace kv
