// The folder report: the plain-text and HTML layouts of a known tree, the
// rows of files without a date or number, a writer that could not be made,
// and a cancel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/datetimeext.h"
#include "foundation/generalutils.h"
#include "foundation/stream.h"
#include "foundation/textreader.h"
#include "support_engine.h"
#include "support_fakes.h"

using namespace kv;
using kvtest::TFakeItem;

namespace {

class TReportListener : public kvtest::TRecordingListener {
public:
    void RecoveryTranslate(const std::string& key, std::string& text) override {
        text = key == "ContentOfFolder" ? "Content of %s" : "core_" + key;
    }
    bool RecoveryProgress(double percent) override {
        TRecordingListener::RecoveryProgress(percent);
        return !(cancelAtProgress > 0 && static_cast<int>(progress.size()) >= cancelAtProgress);
    }
    int cancelAtProgress = 0;  // 0: never
};

class FolderReport : public ::testing::Test {
protected:
    FolderReport() {
        engine.setListener(&listener);
        // docs: a.txt, sub/ (b.bin), empty/
        docs = own("docs", true);
        docs->addChild(new TFakeItem("a.txt", &volume, false, 10, 5, 0));
        auto* sub = new TFakeItem("sub", &volume, true);
        docs->addChild(sub);
        docs->addChild(new TFakeItem("empty", &volume, true));
        sub->addChild(new TFakeItem("b.bin", &volume, false, 2048, 7, Stamp));
    }
    TFakeItem* own(const std::string& name, bool folder, int64_t size = 0) {
        owned.push_back(std::make_unique<TFakeItem>(name, &volume, folder, size));
        return owned.back().get();
    }
    std::string report(const TVolumeItemList& list, bool html) {
        TMemoryStream stream;
        {
            TTextReaderWriter writer(stream);
            engine.doCreateFolderReport(list, writer, "Title", "Footer", html);
        }
        return std::string(reinterpret_cast<const char*>(stream.Memory()),
                           static_cast<size_t>(stream.Size()));
    }

    static constexpr uint32_t Stamp = 1600000000;
    kvtest::TManualClock clock = [] {
        kvtest::TManualClock c;
        c.step = 3000000;
        return c;
    }();
    TReportListener listener;
    kvtest::TPatternDisk disk{16};
    kvtest::TFakeVolume volume{&disk};
    std::vector<std::unique_ptr<TFakeItem>> owned;
    TFakeItem* docs = nullptr;
    TRecovery engine{clock.clock()};
};

std::string pad(std::string text, size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

std::string textRow(const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d, const std::string& e) {
    return pad(a, 40) + ",  " + pad(b, 10) + ",  " + pad(c, 10) + ",  " + pad(d, 14) + ",  " +
           pad(e, 8) + "\r\n";
}

TEST_F(FolderReport, PlainTextOfAKnownTree) {
    TVolumeItemList list;
    list.Add(docs);
    const std::string columns =
        textRow("core_Name", "core_Size", "core_Type", "core_DateModified", "core_ID");
    const std::string expected =
        "Title\r\n"
        "\r\nContent of docs\r\n" +
        columns + textRow("a.txt", FormatByteSize(10), "core_File", "core_NotAvailable", "5") +
        "\r\n"
        "\r\nContent of sub\r\n" +
        columns + textRow("b.bin", FormatByteSize(2048), "core_File", UnixTimeToText(Stamp), "7") +
        "\r\n"
        "\r\nContent of empty\r\n" +
        columns + "\r\n" + "\r\n\r\nFooter\r\n";
    EXPECT_EQ(report(list, false), expected);
    EXPECT_EQ(engine.ReportTopCount, 3);
    EXPECT_EQ(engine.ProcessedFiles, 3);
    EXPECT_EQ(listener.infoTexts, (std::vector<std::string>{"core_creatingreport", "core_done"}));
}

TEST_F(FolderReport, HtmlOfAKnownTree) {
    TVolumeItemList list;
    list.Add(docs->getChild(1, true));  // sub
    list.Add(own("loose.dat", false, 3));
    const std::string expected =
        "<html><head><meta http-equiv=\"Content-type\" content=\"text/html;charset=UTF-8\" />"
        "</head><body><h3>Title</h3><small><table border='0'><br>"
        "<tr><td><b>Content of sub</b></td></tr>"
        "<tr><td>core_Name</td><td>core_Size</td><td>core_Type</td><td>core_DateModified</td>"
        "<td>core_ID</td></tr>"
        "<tr> <td><small>b.bin</small></td><td><small>" +
        FormatByteSize(2048) + "</small></td><td><small>core_File</small></td><td><small>" +
        UnixTimeToText(Stamp) +
        "</small></td><td><small>7</small></td> </tr>"
        "<tr><td></td><td></td><td></td><td></td><td></td></tr>"
        "<tr> <td><small>loose.dat</small></td><td><small>" +
        FormatByteSize(3) +
        "</small></td><td><small>core_File</small></td><td><small>core_NotAvailable</small>"
        "</td><td><small>0</small></td> </tr>"
        "</table></small><br><small><br>Footer<br></small></body></html>";
    EXPECT_EQ(report(list, true), expected);
    // sub has a single child: no folder counted progress.
    EXPECT_EQ(engine.ReportTopCount, 0);
}

TEST_F(FolderReport, HtmlShowsNamesFromTheMediumAsText) {
    TFakeItem* folder = own("a<b>&\"c'", true);
    folder->addChild(new TFakeItem("<script>x</script>.jpg", &volume, false, 1, 2, 0));
    TVolumeItemList list;
    list.Add(folder);
    const std::string html = report(list, true);
    EXPECT_NE(html.find("Content of a&lt;b&gt;&amp;&quot;c&#39;"), std::string::npos);
    EXPECT_NE(html.find("<small>&lt;script&gt;x&lt;/script&gt;.jpg</small>"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    // The plain-text report keeps names as they are.
    EXPECT_NE(report(list, false).find("<script>x</script>.jpg"), std::string::npos);
}

TEST_F(FolderReport, LongNamePushesTheColumnsRight) {
    const std::string longName(45, 'n');
    TVolumeItemList list;
    list.Add(own(longName, false, 1));
    const std::string text = report(list, false);
    EXPECT_NE(text.find(longName + ",  " + pad(FormatByteSize(1), 10) + ",  "), std::string::npos);
}

TEST_F(FolderReport, CancelWritesWhatWasCollectedAndTheCancelText) {
    listener.cancelAtProgress = 1;
    TVolumeItemList list;
    list.Add(docs);
    list.Add(own("never.txt", false, 1));
    const std::string text = report(list, false);
    // Cancelled after the first child (a.txt): its row is there, the rest is not.
    EXPECT_NE(text.find("a.txt"), std::string::npos);
    EXPECT_EQ(text.find("Content of sub"), std::string::npos);
    EXPECT_EQ(text.find("never.txt"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\ncore_reportcancel\r\nFooter\r\n")) << text;
    EXPECT_TRUE(engine.isCancelled());
}

TEST_F(FolderReport, WriterThatFailedWritesNothing) {
    TTextReaderWriter writer("/nonexistent-dir/for/report.html", 0);
    ASSERT_TRUE(writer.OpenFailed());
    TVolumeItemList list;
    list.Add(docs);
    engine.doCreateFolderReport(list, writer, "Title", "Footer", true);
    EXPECT_EQ(listener.infoTexts, (std::vector<std::string>{"core_creatingreport"}));
}

}  // namespace
